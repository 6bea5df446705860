/*
 * Starts the fixture as a debuggee, drives it with PassingDebugger until the loop ends, and turns
 * the debugger's counters and exit code into a RunResult. The result is ok only when both counts
 * match the ones asked for, so its time means nothing until ok has been checked. FixturesDir
 * resolves the folder of the fixture images from the environment or the build folder.
 */
#include "support/BenchDebug.h"

#include "support/BenchSupport.h"

#include <chrono>
#include <cstdio>

namespace Bench {

using Clock = std::chrono::steady_clock;

RunResult RunFixture(const std::wstring& program, uint64_t breakpoints, uint64_t strings)
{
    std::wstring commandLine =
        L"\"" + program + L"\" " + std::to_wstring(breakpoints) + L" " + std::to_wstring(strings);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    RunResult result;
    const auto start = Clock::now();
    // CreateProcessW may write into the command line, so it gets the mutable buffer of a local
    // string. On failure the result goes back with ok still false.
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


std::filesystem::path FixturesDir()
{
    std::filesystem::path fixtures = Env(L"QUARROW_FIXTURES");
    if (fixtures.empty())
        return BuildDir() / "tests" / "fixtures";
    // The variable is taken as a Unix path: /src/fixtures becomes Z:\src\fixtures.
    return FromUnix(fixtures.string());
}

} // namespace Bench
