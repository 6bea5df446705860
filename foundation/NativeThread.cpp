/*
 * Runs a function on a raw Windows thread and keeps the handle until the thread is joined. Start
 * passes a heap copy of the function to ThreadEntry, which destroys it once the body returns. Join
 * waits, closes the handle and clears the state, so the object can start another thread.
 */
#include "foundation/NativeThread.h"

#include <windows.h>
#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace Platform {
namespace {

unsigned __stdcall ThreadEntry(void* argument)
{
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return 0;
}

} // namespace

NativeThread::~NativeThread()
{
    // Join would throw on the thread itself, and an exception leaving a destructor ends the
    // program.
    if (handle_ && !IsCurrentThread())
        Join();
}

void NativeThread::Start(std::function<void()> body)
{
    if (handle_)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "NativeThread: previous thread not joined");
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadEntry, owned.get(), 0, &id);
    if (handle == 0)
        throw std::system_error(errno ? errno : EAGAIN, std::generic_category(), "NativeThread: thread creation failed");
    owned.release(); // the thread owns it now
    handle_ = reinterpret_cast<HANDLE>(handle);
    id_ = id;
}

bool NativeThread::IsCurrentThread() const { return handle_ && id_ == GetCurrentThreadId(); }

void NativeThread::Join(const std::function<void()>& nudge)
{
    if (!handle_)
        return;
    if (IsCurrentThread())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "NativeThread: a thread cannot join itself");
    while (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) {
        if (nudge)
            nudge();
        // The result can be ignored: the loop condition tests the handle again, and a thread that
        // ends cuts the wait short.
        WaitForSingleObject(handle_, 10);
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    id_ = 0;
}

} // namespace Platform
