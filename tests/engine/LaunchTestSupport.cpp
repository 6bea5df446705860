/*
 * Launches a fixture under the debugger, runs a small debug loop and gathers what the child
 * printed and logged. Start connects the pipes to two line collectors, RunToExit handles debug
 * events until every listed process is gone, and FinishOutput lets the readers end before the
 * lines are read. Start and RunToExit have to run on the same thread, because Windows delivers
 * debug events only to the thread that created the debuggee.
 */
#include "LaunchTestSupport.h"

#include "foundation/Log.h"

#include <algorithm>
#include <chrono>

namespace LaunchTest {

// The returned callback keeps a pointer to this object, so the collector must stay in place until
// its reader has stopped. The lock is needed because lines arrive on the reader thread while a
// test may call Get.
ChildOutputPipes::Callback Lines::Callback()
{
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    };
}

std::vector<std::string> Lines::Get() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool Start(Target& target, const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    if (!target.pipes.Create())
        return false;
    PROCESS_INFORMATION info{};
    if (!CreateDebuggedProcess(program, BuildCommandLine(program, arguments), target.pipes, info, false))
        return false;
    target.process = LaunchedProcess(info, program);
    // A write end still open in this process would keep the readers from seeing end of file after
    // the child exits.
    target.pipes.CloseChildEnds();
    target.pipes.StartReaders(target.output.Callback(), target.error.Callback());
    return true;
}

RunResult RunToExit(const std::vector<const LaunchedProcess*>& processes, const ExceptionHook& hook, DWORD timeoutMs)
{
    RunResult result;
    // A process that had to be terminated at the time-out keeps STILL_ACTIVE here, as its exit
    // event is not read.
    result.exitCodes.assign(processes.size(), STILL_ACTIVE);
    std::vector<bool> exited(processes.size(), false);
    auto indexOf = [&](DWORD processId) -> int {
        for (size_t i = 0; i < processes.size(); ++i)
            if (processes[i]->processId == processId)
                return static_cast<int>(i);
        return -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::find(exited.begin(), exited.end(), false) != exited.end()) {
        // Recomputed for each event, so timeoutMs limits the whole run and not a single wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        DEBUG_EVENT event{};
        // The sign is tested before the cast: -1 ms would turn into 0xFFFFFFFF, which is INFINITE.
        if (left <= 0 || !WaitForDebugEvent(&event, static_cast<DWORD>(left))) {
            for (size_t i = 0; i < processes.size(); ++i) {
                if (!exited[i]) {
                    TerminateProcess(processes[i]->processHandle, 1);
                    DebugActiveProcessStop(processes[i]->processId);
                }
            }
            return result;
        }
        DWORD status = DBG_CONTINUE;
        const int index = indexOf(event.dwProcessId);
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_DEBUG_INFO& info = event.u.Exception;
            result.exceptions.push_back(
                {event.dwProcessId, info.ExceptionRecord.ExceptionCode, info.dwFirstChance != 0});
            if (hook)
                hook(event, index >= 0 ? processes[index]->processHandle : nullptr);
            const bool breakpoint = info.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT;
            // A second-chance breakpoint also goes back unhandled.
            status = (breakpoint && info.dwFirstChance) ? DBG_CONTINUE : DBG_EXCEPTION_NOT_HANDLED;
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            if (index >= 0) {
                exited[index] = true;
                result.exitCodes[index] = event.u.ExitProcess.dwExitCode;
            }
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    result.finished = true;
    return result;
}

void FinishOutput(Target& target)
{
    target.pipes.WaitForReaders(10000);
    target.pipes.Stop();
}

LogCapture::LogCapture() : dir_(L"quarrow-log")
{
    Log::Options options;
    options.level = Log::Level::Debug;
    options.file = (dir_ / L"test.log").wstring();
    Log::Initialize(options);
}

LogCapture::~LogCapture()
{
    // Runs before dir_ is destroyed, so the log is shut down while its folder still exists.
    Log::Shutdown();
}

std::string LogCapture::Text() const
{
    const auto file = dir_ / L"test.log";
    return std::filesystem::exists(file) ? TestSupport::ReadFileText(file) : std::string();
}

} // namespace LaunchTest
