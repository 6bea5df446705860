#pragma once
// Helpers of the launch and crash-dump tests: a target started through
// CreateDebuggedProcess with its output collected as lines, and a minimal
// debug loop that runs debugged processes to their end.

#include "engine/TargetLaunch.h"
#include "foundation/ChildOutput.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace LaunchTest {

// Lines of one stream, collected from its reader thread.
class Lines {
public:
    ChildOutputPipes::Callback Callback();
    std::vector<std::string> Get() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A started target: its record, its output pipes and the lines they gave.
struct Target {
    LaunchedProcess process;
    ChildOutputPipes pipes;
    Lines output;
    Lines error;
};

// Builds the command line, creates the target for debugging (children not
// followed) and starts the output readers. False when the creation failed.
bool Start(Target& target, const std::wstring& program, const std::vector<std::wstring>& arguments);

struct ExceptionSeen {
    DWORD processId = 0;
    DWORD code = 0;
    bool firstChance = false;
};

struct RunResult {
    bool finished = false;            // every process exited within the time
    std::vector<DWORD> exitCodes;     // in the order of the given processes
    std::vector<ExceptionSeen> exceptions;
};

// Called at every exception event before it is continued.
using ExceptionHook = std::function<void(const DEBUG_EVENT& event, HANDLE process)>;

// Runs the debug loop of the calling thread until each of the given
// processes has exited: breakpoints are continued as handled, every other
// exception is passed back to the target. On time-out the processes are
// terminated.
RunResult RunToExit(const std::vector<const LaunchedProcess*>& processes, const ExceptionHook& hook = {},
                    DWORD timeoutMs = 60000);

// Waits for the output readers and stops them.
void FinishOutput(Target& target);

// Sends the log to a file in a fresh folder (level DEBUG) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string Text() const;

private:
    TestSupport::TempDir dir_;
};

} // namespace LaunchTest
