#pragma once
// The debug loop. IDebugger is what the front end drives: enable coverage,
// run, stop, ask how far the run got and take the trackers afterwards.
// Debugger owns the launched target, waits for debug events on the thread
// that created the target, hands each event to its handler and continues it
// with the status the handler chose. It handles debug strings itself; every
// other event goes to the handlers of the concrete debugger.
//
// Handlers take the event and a pointer to the continue status (DBG_CONTINUE
// when called; DBG_EXCEPTION_NOT_HANDLED passes an exception to the target)
// and return a status word: 0 goes on, anything else ends the loop, tears
// every debuggee down and becomes the result of Run.

#include "engine/TargetLaunch.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class CoverageTracker;

// What a run measured, printed by the front end after the run.
struct DebuggerMetrics {
    int64_t analysisMs = 0;
    int64_t sharedMemoryMs = 0;
    int64_t agentLoadMs = 0;
    int64_t executionMs = 0;
    std::optional<uint32_t> mainExitCode;
    uint64_t processesWithoutAgent = 0;
    // Modules whose rows or hits could not be written to their coverage
    // database: the run fails and writes no database.
    uint64_t modulesNotWritten = 0;
    // The main program had nothing to measure (no usable PDB, or the
    // settings leave none of its functions), and the run went on for the
    // libraries it selects or the children it follows. The reason, when it
    // is not on the console already: the front end says it when nothing
    // else was measured either.
    bool mainNothingToMeasure = false;
    std::string mainNothingToMeasureText;
    uint64_t basicBlocks = 0;
    uint64_t probesHandedOver = 0;
    uint64_t blocksHit = 0;
    uint64_t totalHits = 0;
};

// One probe of the main module as the front end lists it.
struct BreakpointDescription {
    uint64_t address = 0;
    uint32_t kind = 4;
    std::string method = "VEH";
};

// Status words that end the loop.
inline constexpr uint32_t kStatusFailed = 0x80070001;          // set-up of the main process failed
inline constexpr uint32_t kStatusNothingToTrack = 0x8007000B;  // main image has no function to measure
inline constexpr uint32_t kStatusAgentMissing = 0x8007000C;    // agent file missing beside quarrow
inline constexpr uint32_t kStatusWaitFailed = 0x8007000D;      // waiting for debug events failed mid-run

// A status word as messages show it: "0x8007000B (nothing to measure in the
// main program)", the word in hexadecimal with its meaning.
std::string DescribeStatus(uint32_t status);

class IDebugger {
public:
    virtual ~IDebugger() = default;

    virtual uint32_t Run() = 0;
    virtual bool RequestStop() = 0;
    virtual bool IsRunning() const = 0;
    virtual HANDLE GetProcessHandle() const = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void EnableCoverage() = 0;
    virtual CoverageTracker* GetCoverageTracker() = 0;
    // 0 before the run, 5 after it; in between what the debugger knows.
    virtual uint32_t GetStatus() const = 0;
    virtual std::vector<BreakpointDescription> GetBreakpoints() const = 0;

    virtual uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnCreateThread(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnExitThread(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnLoadDll(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnUnloadDll(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
    virtual uint32_t OnRip(const DEBUG_EVENT& event, DWORD* continueStatus) = 0;
};

class Debugger : public IDebugger {
public:
    // Takes the target over; the source is left empty.
    explicit Debugger(LaunchedProcess&& target);
    ~Debugger() override;
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    // Runs the debug loop until every debuggee has exited, a stop was
    // requested or a handler failed. Returns 0 or the failing handler's status
    // (kStatusWaitFailed when waiting for events failed). Call once.
    uint32_t Run() override;
    // Any thread: the loop tears down at its next turn (within one 100 ms
    // wait); the main process is broken into so that the wait returns at once.
    // Returns whether the break-in was made.
    bool RequestStop() override;
    bool IsRunning() const override;
    // Main process handle; null once the run has ended. Owned by the debugger.
    HANDLE GetProcessHandle() const override;
    // Status: 4 while running, 5 after the loop ended, else 0.
    uint32_t GetStatus() const override;

    virtual HANDLE GetProcessHandle(uint32_t processId) const;
    virtual uint32_t OnOutputDebugString(const DEBUG_EVENT& event, DWORD* continueStatus);
    // One debug string of the target, trailing line ends removed.
    virtual void OnDebugMessage(const std::wstring& line);
    virtual uint32_t OnInitialBreakpoint(uint32_t processId, uint32_t threadId);

    const DebuggerMetrics& GetMetrics() const { return metrics_; }
    uint32_t GetMainProcessId() const { return mainProcessId_; }

    static constexpr uint32_t kMaxDebugStringLength = 4096;
    static constexpr DWORD kWaitMs = 100;
    static constexpr uint64_t kTearDownMs = 5000;

protected:
    bool IsFinished() const { return finished_.load(std::memory_order_acquire); }
    const std::wstring& ProgramPath() const { return target_.programPath; }
    bool IsDebuggee(uint32_t processId) const { return debuggees_.count(processId) != 0; }

    // Set when the main process reaches its initial breakpoint; the loop then
    // starts the execution clock.
    bool executionClockRequested_ = false;
    DebuggerMetrics metrics_;

private:
    uint32_t Dispatch(const DEBUG_EVENT& event, DWORD* continueStatus);
    void TearDown();
    void WaitForBreakIns(uint64_t deadline);
    void ReleaseTarget();

    // Guards the target's handles against RequestStop on another thread, and
    // the break-in bookkeeping below.
    mutable std::mutex targetLock_;
    LaunchedProcess target_;
    // Break-ins RequestStop has under way (DebugBreakProcess not yet
    // returned), and whether the tear-down has begun and allows no more.
    int breakInsInFlight_ = 0;
    bool breakInsClosed_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::unordered_set<uint32_t> debuggees_;
    uint32_t mainProcessId_ = 0;
};
