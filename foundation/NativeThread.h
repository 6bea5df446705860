#pragma once
// A thread with a real Windows thread handle, for readers whose blocking I/O
// another thread may have to cancel (CancelSynchronousIo needs that handle;
// std::thread on this runtime does not expose one).

#include <functional>

typedef void* HANDLE;

namespace Platform {

class NativeThread {
public:
    NativeThread() = default;
    // Joins a thread that still runs (its owner should have asked it to end).
    ~NativeThread();
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Starts body on a new thread. Throws std::system_error when the thread
    // cannot be created, or when a previous thread was never joined.
    void Start(std::function<void()> body);
    bool Joinable() const { return handle_ != nullptr; }
    bool IsCurrentThread() const;
    HANDLE NativeHandle() const { return handle_; }

    // Waits until the thread has ended, calling nudge (when set) at once and
    // then every 10 ms while it still runs, e.g. to cancel a read it is
    // blocked in. Throws std::system_error (resource deadlock) when called
    // from the thread itself. Does nothing when no thread runs.
    void Join(const std::function<void()>& nudge = {});

private:
    HANDLE handle_ = nullptr;
    unsigned long id_ = 0;
};

} // namespace Platform
