// The debug loop on real processes: which process is the main one, the order
// of exits, debug strings, a failing handler's tear-down, stopping from
// another thread, and the status before, during and after a run.

#include "engine/Debugger.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using EngineTest::LogCapture;
using EngineTest::ProcessWatch;
using EngineTest::StartDebuggee;

namespace {

// Records what the loop hands it. Every breakpoint is continued (the thread
// is already past an int3); the first one of the main process starts the
// execution clock when startClock is set. `fail` may end the loop.
class RecordingDebugger : public Debugger {
public:
    using Debugger::Debugger;

    // The places where a test can step in: the creation of a process, and the first breakpoint
    // seen in each process.
    enum class Point { CreateProcess, InitialBreakpoint };
    // A nonzero return value is passed on as the handler's status and ends the loop, with Run
    // returning it. Zero, or no hook at all, lets the loop go on.
    std::function<uint32_t(Point, uint32_t processId)> hook;
    bool startClock = true;

    std::vector<uint32_t> created;
    std::vector<std::pair<uint32_t, DWORD>> exited;
    std::vector<std::wstring> messages;
    // The status as seen from inside OnCreateProcess, which is how the tests observe the value
    // during a run without a second thread.
    std::vector<uint32_t> statusInHandlers;
    // Lets a test ask for the end and the exit code of a debuggee after Run has returned, when the
    // debugger no longer has a process handle.
    std::vector<std::unique_ptr<ProcessWatch>> watches;
    // Set on the loop's thread and polled from the stopping thread, hence atomic.
    std::atomic<bool> mainStarted{false};

    void Reserved1() override {}
    void Reserved2() override {}
    void EnableCoverage() override {}
    CoverageTracker* GetCoverageTracker() override { return nullptr; }
    std::vector<BreakpointDescription> GetBreakpoints() const override { return {}; }

    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD*) override
    {
        // The debugger owns the file handle that comes with this event and has to close it. The
        // process handle is left alone, since the system closes that one when the exit event is
        // continued.
        CloseHandle(event.u.CreateProcessInfo.hFile);
        created.push_back(event.dwProcessId);
        watches.push_back(std::make_unique<ProcessWatch>(event.u.CreateProcessInfo.hProcess));
        statusInHandlers.push_back(GetStatus());
        // The hook comes last so that a process is already recorded and watched when the hook
        // fails; the tear-down test relies on finding it in watches.
        return hook ? hook(Point::CreateProcess, event.dwProcessId) : 0;
    }
    uint32_t OnLoadDll(const DEBUG_EVENT& event, DWORD*) override
    {
        // Windows may deliver this event without a file handle, so null has to be allowed for.
        if (event.u.LoadDll.hFile)
            CloseHandle(event.u.LoadDll.hFile);
        return 0;
    }
    uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD*) override
    {
        exited.emplace_back(event.dwProcessId, event.u.ExitProcess.dwExitCode);
        return 0;
    }
    uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        // Other exceptions go back to the target as not handled, so that its own handlers get
        // their turn. For breakpoints the continue status is left as the loop passed it in.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
            *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            return 0;
        }
        // insert reports false for a process already in the set, so later breakpoints neither
        // start the clock nor call the hook again.
        if (!initialSeen_.insert(event.dwProcessId).second)
            return 0;
        if (event.dwProcessId == GetMainProcessId()) {
            if (startClock)
                executionClockRequested_ = true;
            mainStarted = true;
        }
        return hook ? hook(Point::InitialBreakpoint, event.dwProcessId) : 0;
    }
    uint32_t OnCreateThread(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnExitThread(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnUnloadDll(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnRip(const DEBUG_EVENT&, DWORD*) override { return 0; }
    void OnDebugMessage(const std::wstring& line) override { messages.push_back(line); }

private:
    std::set<uint32_t> initialSeen_;
};

TEST(DebugLoop, MainAndChildIdsChildExitsFirstStatusAndClock)
{
    for (bool startClock : {true, false}) {
        // The last argument decides whether child processes are debugged too: with true this
        // program gives two created processes, while RequestStopBeforeRunDoesNotStop passes false
        // and sees one exit.
        LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"", true);
        // The id has to be saved before the move, which hands the process over to the debugger and
        // leaves target with a null handle and id 0.
        const uint32_t mainId = target.processId;
        RecordingDebugger debugger(std::move(target));
        EXPECT_EQ(target.processHandle, nullptr);
        EXPECT_EQ(target.processId, 0u);
        // The status is 0 before the run, 4 inside the handlers and 5 after the run, whether the
        // loop ended normally or not.
        EXPECT_EQ(debugger.GetStatus(), 0u);
        EXPECT_FALSE(debugger.IsRunning());
        debugger.startClock = startClock;

        EXPECT_EQ(debugger.Run(), 0u);

        EXPECT_EQ(debugger.GetStatus(), 5u);
        EXPECT_FALSE(debugger.IsRunning());
        EXPECT_EQ(debugger.GetProcessHandle(), nullptr);
        ASSERT_EQ(debugger.created.size(), 2u);
        EXPECT_EQ(debugger.created[0], mainId);
        EXPECT_NE(debugger.created[1], mainId);
        EXPECT_EQ(debugger.GetMainProcessId(), mainId);
        EXPECT_EQ(debugger.statusInHandlers, (std::vector<uint32_t>{4, 4}));
        // The child exits first and the loop goes on to the main process's exit.
        ASSERT_EQ(debugger.exited.size(), 2u);
        EXPECT_EQ(debugger.exited[0], std::make_pair(debugger.created[1], DWORD{42}));
        EXPECT_EQ(debugger.exited[1], std::make_pair(mainId, DWORD{42}));
        if (startClock)
            EXPECT_GT(debugger.GetMetrics().executionMs, 0);
        else
            EXPECT_EQ(debugger.GetMetrics().executionMs, 0);
    }
}

TEST(DebugLoop, DebugStringsBoundedAndStripped)
{
    LogCapture log;
    RecordingDebugger debugger(StartDebuggee(L"engine_dbgstr.exe", L"", false));
    EXPECT_EQ(debugger.Run(), 0u);
    // Length 0, 4097, only line ends, and line ends with NULs give nothing.
    const std::vector<std::wstring> expected = {std::wstring(4095, L'x'), L"abc", L"done"};
    EXPECT_EQ(debugger.messages, expected);
    ASSERT_EQ(debugger.exited.size(), 1u);
    EXPECT_EQ(debugger.exited[0].second, 0u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Debug string length 4097 exceeds maximum 4096, skipping"), std::string::npos) << text;
    EXPECT_EQ(text.find("Debug string length 4096"), std::string::npos);
}

TEST(DebugLoop, FailingHandlerEndsEveryDebuggee)
{
    // atChild selects the process whose handler fails, and processes is the number created by
    // then. A failure at the main process's creation comes before the child exists, so it counts
    // 1.
    struct Case {
        const char* name;
        RecordingDebugger::Point point;
        bool atChild;
        size_t processes;
    };
    const Case cases[] = {
        {"main process created", RecordingDebugger::Point::CreateProcess, false, 1},
        {"child at its initial breakpoint", RecordingDebugger::Point::InitialBreakpoint, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RecordingDebugger debugger(StartDebuggee(L"engine_spawn.exe", L"engine_sleep.exe 60000", true));
        debugger.hook = [&](RecordingDebugger::Point point, uint32_t processId) -> uint32_t {
            // This works at the first creation event only if the debugger already knows its main
            // process id by then; otherwise the main process would be taken for a child.
            const bool isChild = processId != debugger.GetMainProcessId();
            return point == c.point && isChild == c.atChild ? 0x8007000B : 0;
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(debugger.Run(), 0x8007000Bu);
        // The child would sleep for 60 seconds, so returning within 20 shows that the debuggees
        // were ended rather than waited for. Exit code 1 below, instead of 42, confirms it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(debugger.GetStatus(), 5u);
        ASSERT_EQ(debugger.watches.size(), c.processes);
        for (auto& watch : debugger.watches) {
            EXPECT_TRUE(watch->Exited(2000));
            EXPECT_EQ(watch->ExitCode(), 1u);
        }
        // The tear-down does not report the exits of the processes it ends to OnExitProcess.
        EXPECT_TRUE(debugger.exited.empty());
        // The status in hexadecimal with its meaning, never as a signed number.
        EXPECT_NE(log.Text().find("Error during debugging: 0x8007000B (nothing to measure in the main program)"),
                  std::string::npos)
            << log.Text();
    }
}

TEST(DebugLoop, RequestStopFromAnotherThread)
{
    RecordingDebugger debugger(StartDebuggee(L"engine_sleep.exe", L"60000", false));
    std::atomic<uint32_t> statusDuring{0};
    std::atomic<bool> breakIn{false};
    std::chrono::steady_clock::time_point requested;
    std::thread stopper([&] {
        // A stop requested before the loop runs has no effect, as the next test shows, so the
        // thread waits until the main process has reached its first breakpoint.
        while (!debugger.mainStarted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        statusDuring = debugger.GetStatus();
        requested = std::chrono::steady_clock::now();
        breakIn = debugger.RequestStop();
    });
    EXPECT_EQ(debugger.Run(), 0u);
    const auto took = std::chrono::steady_clock::now() - requested;
    stopper.join();
    EXPECT_EQ(statusDuring.load(), 4u);
    // Read after the join, because Run may return before RequestStop has handed its result to the
    // other thread.
    EXPECT_TRUE(breakIn.load());
    // One wait (100 ms) plus the tear-down, which waits for the target's end.
    EXPECT_LT(took, std::chrono::milliseconds(100 + 2000));
    ASSERT_EQ(debugger.watches.size(), 1u);
    EXPECT_TRUE(debugger.watches[0]->Exited(2000));
    EXPECT_EQ(debugger.watches[0]->ExitCode(), 1u);
    EXPECT_FALSE(debugger.RequestStop());  // no handle any more
    EXPECT_EQ(debugger.GetStatus(), 5u);
}

TEST(DebugLoop, RequestStopBeforeRunDoesNotStop)
{
    RecordingDebugger debugger(StartDebuggee(L"engine_spawn.exe", L"", false));
    // The request is accepted, since the process handle exists, yet Run does not treat it as a
    // stop: the target reaches its own exit code 42 instead of the 1 of a tear-down.
    EXPECT_TRUE(debugger.RequestStop());
    EXPECT_EQ(debugger.Run(), 0u);
    ASSERT_EQ(debugger.exited.size(), 1u);
    EXPECT_EQ(debugger.exited[0].second, 42u);
}

TEST(DebugLoop, FailedWaitIsReportedNotSuccess)
{
    // The target belongs to this thread; a loop run on another thread has no
    // debug object, so its first wait fails.
    LogCapture log;
    LaunchedProcess target = StartDebuggee(L"engine_sleep.exe", L"60000", false);
    const uint32_t processId = target.processId;
    // Made from the handle before the move empties target, so that the end of the process can
    // still be checked at the bottom of the test.
    ProcessWatch watch(target.processHandle);
    RecordingDebugger debugger(std::move(target));
    uint32_t status = 0;
    std::thread other([&] { status = debugger.Run(); });
    other.join();
    // Its own status: the target was attached, so not the set-up failure's.
    EXPECT_EQ(status, kStatusWaitFailed);
    EXPECT_NE(status, kStatusFailed);
    EXPECT_EQ(debugger.GetStatus(), 5u);
    EXPECT_NE(log.Text().find("WaitForDebugEvent failed!"), std::string::npos);
    // Clean up from the owning thread.
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
    if (process) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
    // Detaching has to happen on the thread that started the target, as debugging is tied to it. A
    // terminated process stays held by its undelivered debug events until it is detached, so the
    // wait below comes after this call.
    DebugActiveProcessStop(processId);
    EXPECT_TRUE(watch.Exited(5000));
}

} // namespace
