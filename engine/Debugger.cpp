/*
 * Drives the debuggees from one loop: Run waits for an event, Dispatch passes it to a virtual
 * handler, and the status that comes back either continues the target or ends the run. Run keeps
 * the set of live debuggees, from which it learns the main process, when to finish and what
 * TearDown has to end. RequestStop may come from another thread; it shares atomic flags with the
 * loop, and the target lock covers the handles and the count of break-ins. TearDown lets break-ins
 * finish, ends the known debuggees, then searches the system for processes still attached to this
 * thread.
 */
#include "engine/Debugger.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <tlhelp32.h>

#include <chrono>
#include <iostream>
#include <utility>

namespace {

using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtCompareObjectsFn = LONG(WINAPI*)(HANDLE, HANDLE);
using DbgUiGetThreadDebugObjectFn = HANDLE(WINAPI*)();

constexpr ULONG kProcessDebugObjectHandle = 30;

// True when the process is attached to this thread's debug object.
bool IsDebuggedByThisThread(HANDLE process)
{
    // The entry points are looked up at run time; where one is absent the answer is false, and
    // TearDown's search ends nothing on a guess.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return false;
    auto query = reinterpret_cast<NtQueryInformationProcessFn>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
    auto compare = reinterpret_cast<NtCompareObjectsFn>(GetProcAddress(ntdll, "NtCompareObjects"));
    auto threadObject = reinterpret_cast<DbgUiGetThreadDebugObjectFn>(GetProcAddress(ntdll, "DbgUiGetThreadDebugObject"));
    if (!query || !compare || !threadObject)
        return false;
    HANDLE ours = threadObject();
    if (!ours)
        return false;
    // A successful query opens a handle of its own, so it is closed below. Its value differs from
    // this thread's handle even for the same object, hence the comparison by object, which returns
    // 0 for a match.
    HANDLE debugObject = nullptr;
    if (query(process, kProcessDebugObjectHandle, &debugObject, sizeof(debugObject), nullptr) < 0 || !debugObject)
        return false;
    bool same = compare(debugObject, ours) == 0;
    CloseHandle(debugObject);
    return same;
}

// Ends one debuggee: exit code 1, then detached. The handle is kept for the wait.
HANDLE TerminateAndDetach(uint32_t processId)
{
    // The terminate right is for the next step, SYNCHRONIZE for the wait the caller does later in
    // WaitUntil.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    if (!process)
        return nullptr;
    // Terminating comes first: a process detached while alive would run on by itself. The detach
    // then frees the dying process from debug events that nobody answers any more.
    TerminateProcess(process, 1);
    DebugActiveProcessStop(processId);
    return process;
}

// Waits for the handles in turn against one common deadline, not a full timeout each: with 5000 ms
// left and a first process that takes 3000, the second gets at most 2000. Past the deadline the
// wait is 0. A handle is closed whether its process ended or not, and the list is emptied so that
// TearDown can fill it again.
void WaitUntil(std::vector<HANDLE>& handles, uint64_t deadline)
{
    for (HANDLE handle : handles) {
        uint64_t now = GetTickCount64();
        WaitForSingleObject(handle, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
        CloseHandle(handle);
    }
    handles.clear();
}

// The system opens an image file handle for the debugger with these two events. This is for events
// that are answered without a handler seeing them; otherwise the handle would leak.
void CloseEventFile(const DEBUG_EVENT& event)
{
    HANDLE file = nullptr;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT)
        file = event.u.CreateProcessInfo.hFile;
    else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT)
        file = event.u.LoadDll.hFile;
    if (file && file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

} // namespace

std::string DescribeStatus(uint32_t status)
{
    std::string meaning;
    // The words named here have 0x8007 in their upper half too, so they must be matched before the
    // HRESULT test. 0x80070005 matches none of them and gets the system text for error 5.
    switch (status) {
    case kStatusFailed:
        meaning = "the main program could not be set up for measuring";
        break;
    case kStatusNothingToTrack:
        meaning = "nothing to measure in the main program";
        break;
    case kStatusAgentMissing:
        meaning = "the agent library is missing beside quarrow";
        break;
    case kStatusWaitFailed:
        meaning = "waiting for debug events failed";
        break;
    default:
        // A Windows error wrapped as an HRESULT carries its system text.
        meaning = (status & 0xFFFF0000u) == 0x80070000u ? Utils::WindowsErrorText(status & 0xFFFFu)
                                                         : std::string("an unknown status");
        break;
    }
    return fmt::format("0x{:08X} ({})", status, meaning);
}

Debugger::Debugger(LaunchedProcess&& target) : target_(std::move(target)) {}

Debugger::~Debugger()
{
    // Run has already released the target when it was called; this covers a debugger destroyed
    // without a run. Closing a target twice must therefore stay harmless.
    ReleaseTarget();
}

uint32_t Debugger::Run()
{
    running_.store(true, std::memory_order_release);
    finished_.store(false, std::memory_order_release);
    stopRequested_.store(false, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    uint32_t status = 0;
    bool clockStarted = false;
    std::chrono::steady_clock::time_point clockStart;

    for (;;) {
        if (stopRequested_.load(std::memory_order_acquire)) {
            TearDown();
            break;
        }
        DEBUG_EVENT event{};
        // The timeout brings the loop back to the stop flag even when the target causes no events;
        // ERROR_SEM_TIMEOUT is thus the ordinary quiet turn and not a failure.
        if (!WaitForDebugEvent(&event, kWaitMs)) {
            DWORD error = GetLastError();
            if (error == ERROR_SEM_TIMEOUT)
                continue;
            // Leaving the debuggees attached would let them die with this
            // process or hang; end them as after a stop and report the failure.
            Log::Error(__func__, "WaitForDebugEvent failed! {:#x}", error);
            TearDown();
            status = kStatusWaitFailed;
            break;
        }
        // The stop may have come during the wait, and this event is then often the break-in
        // itself. It is answered without a handler, and continued before the tear-down, which
        // waits for further events.
        if (stopRequested_.load(std::memory_order_acquire)) {
            CloseEventFile(event);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            TearDown();
            break;
        }
        // The set is empty only at the first create event, as the loop ends once it empties again.
        // The process is entered before Dispatch, so its handler already sees it as a debuggee,
        // and a failing handler has it torn down with the rest.
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            if (debuggees_.empty())
                mainProcessId_ = event.dwProcessId;
            debuggees_.insert(event.dwProcessId);
        }

        DWORD continueStatus = DBG_CONTINUE;
        uint32_t result = Dispatch(event, &continueStatus);
        if (result != 0) {
            // The handler has reported the failure in its own words; the
            // front end reports how the run ends.
            Log::Info(__func__, "Error during debugging: {}", DescribeStatus(result));
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            TearDown();
            status = result;
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);

        // Started after the event was continued, so the handler's work at the initial breakpoint
        // does not count as execution time.
        if (!clockStarted && executionClockRequested_) {
            clockStart = std::chrono::steady_clock::now();
            clockStarted = true;
        }
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            // Taken at the main process's exit; children that live longer keep the loop going
            // without adding to it. The division truncates: 1,999,999 ns counts as 1 ms.
            if (event.dwProcessId == mainProcessId_ && clockStarted) {
                auto elapsed = std::chrono::steady_clock::now() - clockStart;
                metrics_.executionMs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
            }
            debuggees_.erase(event.dwProcessId);
            if (debuggees_.empty())
                break;
        }
    }

    // The handles go before running_ drops, so a caller that sees IsRunning turn false no longer
    // finds the target's handle open here.
    ReleaseTarget();
    running_.store(false, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return status;
}

uint32_t Debugger::Dispatch(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    switch (event.dwDebugEventCode) {
    case EXCEPTION_DEBUG_EVENT:
        return OnException(event, continueStatus);
    case CREATE_THREAD_DEBUG_EVENT:
        return OnCreateThread(event, continueStatus);
    case CREATE_PROCESS_DEBUG_EVENT:
        return OnCreateProcess(event, continueStatus);
    case EXIT_THREAD_DEBUG_EVENT:
        return OnExitThread(event, continueStatus);
    case EXIT_PROCESS_DEBUG_EVENT:
        return OnExitProcess(event, continueStatus);
    case LOAD_DLL_DEBUG_EVENT:
        return OnLoadDll(event, continueStatus);
    case UNLOAD_DLL_DEBUG_EVENT:
        return OnUnloadDll(event, continueStatus);
    case OUTPUT_DEBUG_STRING_EVENT:
        return OnOutputDebugString(event, continueStatus);
    case RIP_EVENT:
        return OnRip(event, continueStatus);
    default:
        return 0;
    }
}

// A break-in creates a thread in the target from inside the target; the
// caller of DebugBreakProcess waits until the target reports that done. A
// target ended in between never reports it, and under Wine that caller then
// waits for ever (it held the target lock, so the loop could not finish
// either). The tear-down therefore lets every break-in under way finish first,
// answering the events it causes meanwhile, and admits no new ones.
void Debugger::WaitForBreakIns(uint64_t deadline)
{
    {
        // RequestStop tests this flag and raises the count under the same lock, so from here on
        // the count can only fall.
        std::lock_guard<std::mutex> lock(targetLock_);
        breakInsClosed_ = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(targetLock_);
            if (breakInsInFlight_ == 0)
                return;
        }
        // A break-in that hangs must not hold the tear-down for ever; the time spent here comes
        // off the deadline that the later waits share.
        if (GetTickCount64() >= deadline) {
            Log::Warn(__func__, "A break-in into the target did not finish before the tear-down");
            return;
        }
        DEBUG_EVENT event{};
        if (!WaitForDebugEvent(&event, 10)) {
            // Errors other than the timeout return at once; the pause keeps the loop from spinning
            // until the deadline.
            if (GetLastError() != ERROR_SEM_TIMEOUT)
                Sleep(10);
            continue;
        }
        // The set stays current because TearDown ends what it lists: a child born now must be in
        // it, and an exited process must not, as its id can be given to another process.
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT)
            debuggees_.insert(event.dwProcessId);
        else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT)
            debuggees_.erase(event.dwProcessId);
        CloseEventFile(event);
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    }
}

void Debugger::TearDown()
{
    // One deadline covers the break-ins and both waits below, so those waits together take about
    // kTearDownMs at most.
    const uint64_t deadline = GetTickCount64() + kTearDownMs;
    WaitForBreakIns(deadline);
    std::vector<HANDLE> handles;
    for (uint32_t processId : debuggees_) {
        if (HANDLE process = TerminateAndDetach(processId))
            handles.push_back(process);
    }
    debuggees_.clear();
    WaitUntil(handles, deadline);

    // Debuggees whose create event never arrived (a child created just now).
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry{};
    // Process32FirstW refuses an entry whose size is not set.
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0 || entry.th32ProcessID == self)
            continue;
        // Opened for the query alone; TerminateAndDetach opens its own handle with the rights it
        // needs. A process that refuses this access is passed over.
        HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
        if (!query)
            continue;
        bool ours = IsDebuggedByThisThread(query);
        CloseHandle(query);
        if (ours) {
            if (HANDLE process = TerminateAndDetach(entry.th32ProcessID))
                handles.push_back(process);
        }
    }
    CloseHandle(snapshot);
    WaitUntil(handles, deadline);
}

void Debugger::ReleaseTarget()
{
    std::lock_guard<std::mutex> lock(targetLock_);
    target_.Close();
}

bool Debugger::RequestStop()
{
    // Set before the break-in: the event it causes wakes the loop, which must then find the flag.
    // The flag also stands when the break-in fails, and the loop sees it after its current wait.
    stopRequested_.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A handle of our own, taken under the lock (Run cannot close the
    // target's meanwhile); the break-in itself runs without the lock, which
    // the loop needs to finish.
    HANDLE process = nullptr;
    {
        std::lock_guard<std::mutex> lock(targetLock_);
        if (!target_.processHandle)
            return false;
        // The loop is already ending the debuggees: the stop is under way,
        // and a break-in now could outlive its target.
        if (breakInsClosed_)
            return true;
        if (!DuplicateHandle(GetCurrentProcess(), target_.processHandle, GetCurrentProcess(), &process, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return false;
        // Counted under the lock that tested breakInsClosed_. With a gap between the two, the
        // tear-down could read 0 and end the target just before the break-in starts.
        ++breakInsInFlight_;
    }
    const bool brokeIn = DebugBreakProcess(process) != FALSE;
    CloseHandle(process);
    // The count drops after a failed break-in as well; otherwise WaitForBreakIns would sit out its
    // whole deadline.
    std::lock_guard<std::mutex> lock(targetLock_);
    --breakInsInFlight_;
    return brokeIn;
}

bool Debugger::IsRunning() const
{
    return running_.load(std::memory_order_acquire);
}

HANDLE Debugger::GetProcessHandle() const
{
    std::lock_guard<std::mutex> lock(targetLock_);
    return target_.processHandle;
}

// The process id is ignored and the main process's handle returned. OnOutputDebugString reads
// through this overload, so a debugger that follows children has to override it to read their
// strings.
HANDLE Debugger::GetProcessHandle(uint32_t) const
{
    return GetProcessHandle();
}

uint32_t Debugger::GetStatus() const
{
    if (running_.load(std::memory_order_acquire))
        return 4;
    return finished_.load(std::memory_order_acquire) ? 5 : 0;
}

// Copies the string out of the stopped target and hands it to OnDebugMessage. The length counts
// characters, so a Unicode string takes twice as many bytes. An unreadable or overlong string is
// logged and dropped with status 0: a lost message does not end the run.
uint32_t Debugger::OnOutputDebugString(const DEBUG_EVENT& event, DWORD*)
{
    const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
    const uint32_t length = info.nDebugStringLength;
    if (length == 0)
        return 0;
    if (length > kMaxDebugStringLength) {
        Log::Warn(__func__, "Debug string length {} exceeds maximum {}, skipping", length, kMaxDebugStringLength);
        return 0;
    }
    HANDLE process = GetProcessHandle(event.dwProcessId);
    std::wstring text;
    if (info.fUnicode) {
        std::wstring buffer(length, L'\0');
        SIZE_T read = 0;
        if (!ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), length * sizeof(wchar_t), &read)) {
            Log::Warn(__func__, "Failed to read Unicode debug string from debuggee, error: {}", GetLastError());
            return 0;
        }
        // Back from bytes to characters: 10 bytes read leave 5.
        buffer.resize(read / sizeof(wchar_t));
        text = std::move(buffer);
    } else {
        std::string buffer(length, '\0');
        SIZE_T read = 0;
        if (!ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), length, &read)) {
            Log::Warn(__func__, "Failed to read ANSI debug string from debuggee, error: {}", GetLastError());
            return 0;
        }
        buffer.resize(read);
        // One character per byte; bytes above 0x7F keep their value (Latin-1).
        text.reserve(buffer.size());
        for (char c : buffer)
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    // The terminating zero may be part of the length, so it is stripped together with the line
    // ends: "abc\r\n\0" becomes "abc". A string of nothing else is not reported.
    while (!text.empty() && (text.back() == L'\0' || text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    if (!text.empty())
        OnDebugMessage(text);
    return 0;
}

void Debugger::OnDebugMessage(const std::wstring& line)
{
    std::wcout << line << std::endl;
}

// Does nothing by default; 0 lets the loop go on.
uint32_t Debugger::OnInitialBreakpoint(uint32_t, uint32_t)
{
    return 0;
}
