// The debug loop's cost per event: a fixture raises N breakpoints, each passed
// back to the fixture's own vectored handler (DBG_EXCEPTION_NOT_HANDLED), and
// writes N debug strings. A run with nothing to raise gives the start-up and
// exit cost, which is taken off; what is left, divided by N, is the time of
// one round trip from the target through the debugger and back.
//
//   scripts/wine-run.sh build/bench/bench_engine.exe [N]
//
// QUARROW_FIXTURES names the fixture folder (default <build>/tests/fixtures).

#include "engine/Debugger.h"
#include "support/BenchSupport.h"

#include <fmt/format.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "bench_engine_tracker.h"

using Clock = std::chrono::steady_clock;

namespace {

// Passes every breakpoint but each process's first back to the target and
// counts the events it saw.
class PassingDebugger : public Debugger {
public:
    using Debugger::Debugger;

    uint64_t breakpoints = 0;
    uint64_t strings = 0;
    DWORD mainExitCode = 0;

    void Reserved1() override {}
    void Reserved2() override {}
    void EnableCoverage() override {}
    CoverageTracker* GetCoverageTracker() override { return nullptr; }
    std::vector<BreakpointDescription> GetBreakpoints() const override { return {}; }
    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD*) override
    {
        CloseHandle(event.u.CreateProcessInfo.hFile);
        return 0;
    }
    uint32_t OnLoadDll(const DEBUG_EVENT& event, DWORD*) override
    {
        if (event.u.LoadDll.hFile)
            CloseHandle(event.u.LoadDll.hFile);
        return 0;
    }
    uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        if (event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT &&
            initialSeen_.insert(event.dwProcessId).second)
            return 0;
        if (event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT)
            ++breakpoints;
        *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        return 0;
    }
    uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD*) override
    {
        if (event.dwProcessId == GetMainProcessId())
            mainExitCode = event.u.ExitProcess.dwExitCode;
        return 0;
    }
    uint32_t OnCreateThread(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnExitThread(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnUnloadDll(const DEBUG_EVENT&, DWORD*) override { return 0; }
    uint32_t OnRip(const DEBUG_EVENT&, DWORD*) override { return 0; }
    void OnDebugMessage(const std::wstring&) override { ++strings; }

private:
    std::set<uint32_t> initialSeen_;
};

struct RunResult {
    bool ok = false;
    double seconds = 0;
    uint64_t breakpoints = 0;
    uint64_t strings = 0;
};

RunResult RunFixture(const std::wstring& program, uint64_t breakpoints, uint64_t strings)
{
    std::wstring commandLine =
        L"\"" + program + L"\" " + std::to_wstring(breakpoints) + L" " + std::to_wstring(strings);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    RunResult result;
    const auto start = Clock::now();
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &info)) {
        std::fprintf(stderr, "bench_engine: cannot start the fixture (error %lu)\n", GetLastError());
        return result;
    }
    PassingDebugger debugger(LaunchedProcess(info, program));
    const uint32_t status = debugger.Run();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.breakpoints = debugger.breakpoints;
    result.strings = debugger.strings;
    // The fixture exits 0 only when its handler saw every breakpoint.
    result.ok = status == 0 && debugger.mainExitCode == 0 && result.breakpoints == breakpoints &&
                result.strings == strings;
    if (!result.ok)
        std::fprintf(stderr, "bench_engine: run with %llu breakpoints and %llu strings went wrong (status %#x, exit %lu, "
                     "saw %llu and %llu)\n",
                     static_cast<unsigned long long>(breakpoints), static_cast<unsigned long long>(strings), status,
                     debugger.mainExitCode, static_cast<unsigned long long>(result.breakpoints),
                     static_cast<unsigned long long>(result.strings));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    std::filesystem::path fixtures = Bench::Env(L"QUARROW_FIXTURES");
    if (fixtures.empty())
        fixtures = Bench::BuildDir() / "tests" / "fixtures";
    else
        fixtures = Bench::FromUnix(fixtures.string());
    const std::wstring program = (fixtures / "engine_breakpoints.exe").wstring();

    const RunResult idle = RunFixture(program, 0, 0);
    const RunResult breaks = RunFixture(program, n, 0);
    const RunResult strings = RunFixture(program, 0, n);
    if (!idle.ok || !breaks.ok || !strings.ok)
        return 1;
    auto perEvent = [&](const RunResult& run) { return (run.seconds - idle.seconds) * 1e6 / static_cast<double>(n); };
    std::printf("debug loop, start-up and exit of the fixture: %.1f ms\n", idle.seconds * 1e3);
    std::printf("debug loop, breakpoint passed back to the target's handler: %.1f us per round trip (%llu)\n",
                perEvent(breaks), static_cast<unsigned long long>(n));
    std::printf("debug loop, debug string read and delivered: %.1f us per round trip (%llu)\n", perEvent(strings),
                static_cast<unsigned long long>(n));

    // The tracker's Initialize on the largest test executable.
    return BenchTrackerInitialize();
}
