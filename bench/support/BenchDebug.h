#pragma once
// The bare debug loop of the engine benchmarks: a debugger that passes every
// breakpoint but each process's first back to the target, and a run of the
// engine_breakpoints fixture under it. bench_engine prints its round trip;
// bench_measure sets persistent probe hits against the same round trip.

#include "engine/Debugger.h"

#include <windows.h>

#include <cstdint>
#include <set>
#include <filesystem>
#include <string>

namespace Bench {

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

// Runs engine_breakpoints with the counts under PassingDebugger, timed from
// the creation of the process to the end of the loop.
RunResult RunFixture(const std::wstring& program, uint64_t breakpoints, uint64_t strings);

// The folder of the fixture images: QUARROW_FIXTURES, else <build>/tests/fixtures.
std::filesystem::path FixturesDir();

} // namespace Bench
