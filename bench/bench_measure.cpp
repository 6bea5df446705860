// What measuring costs, end to end under Wine:
//  - one-shot mode on a compute-heavy program (sorting and a byte-code
//    interpreter, a few thousand blocks): the measured run against the plain
//    run, with the split the debugger's metrics give (analysis, shared memory,
//    agent load, execution);
//  - persistent mode on a hot loop: microseconds per counted hit, next to the
//    bare debug-event round trip (a breakpoint passed back to the target's own
//    handler) measured in the same run. A persistent hit without an
//    out-of-line stub takes two such round trips (the probe and the single
//    step).
//
//   scripts/wine-run.sh build/bin/bench_measure.exe [scale] [hits]
//
// scale multiplies the compute-heavy program's work (default 1.5); hits is
// the number of calls of the hot loop (default 2000).
//
// The program lives beside libquarrow.dll, which the debugger loads.
// QUARROW_FIXTURES names the fixture folder (default <build>/tests/fixtures).

#include "engine/AgentDebugger.h"
#include "support/BenchDebug.h"
#include "support/BenchSupport.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

bool Create(const std::wstring& program, const std::wstring& arguments, DWORD flags, PROCESS_INFORMATION& info)
{
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "bench_measure: cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
        return false;
    }
    return true;
}

struct Plain {
    bool ok = false;
    double seconds = 0;
    DWORD exitCode = 0;
};

Plain RunPlain(const std::wstring& program, const std::wstring& arguments)
{
    Plain result;
    PROCESS_INFORMATION info{};
    const auto start = Clock::now();
    if (!Create(program, arguments, 0, info))
        return result;
    WaitForSingleObject(info.hProcess, INFINITE);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    GetExitCodeProcess(info.hProcess, &result.exitCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    result.ok = true;
    return result;
}

struct Measured {
    bool ok = false;
    double seconds = 0;
    DebuggerMetrics metrics;
};

Measured RunMeasured(const std::wstring& program, const std::wstring& arguments, ExecutionMode mode)
{
    Measured result;
    PROCESS_INFORMATION info{};
    const auto start = Clock::now();
    if (!Create(program, arguments, DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS, info))
        return result;
    AgentDebugger debugger(LaunchedProcess(info, program), nullptr, mode, false);
    debugger.EnableCoverage();
    const uint32_t status = debugger.Run();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.metrics = debugger.GetMetrics();
    result.ok = status == 0 && result.metrics.processesWithoutAgent == 0;
    if (!result.ok)
        std::fprintf(stderr, "bench_measure: the measured run of %ls went wrong (status %#x)\n", program.c_str(),
                     status);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Scale 1.5 gives about a second of plain work on these machines.
    const std::wstring scale = argc > 1 ? std::wstring(argv[1], argv[1] + std::strlen(argv[1])) : L"1.5";
    const uint64_t hits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const std::filesystem::path fixtures = Bench::FixturesDir();

    // ---- one-shot on the compute-heavy program
    const std::wstring compute = (fixtures / "bench_compute.exe").wstring();
    const Plain plain = RunPlain(compute, scale);
    const Measured oneShot = RunMeasured(compute, scale, ExecutionMode::ONE_SHOT);
    if (!plain.ok || !oneShot.ok)
        return 1;
    if (oneShot.metrics.mainExitCode != std::optional<uint32_t>(plain.exitCode)) {
        std::fprintf(stderr, "bench_measure: the measured program exited %u, the plain one %lu\n",
                     oneShot.metrics.mainExitCode.value_or(0xFFFFFFFF), plain.exitCode);
        return 1;
    }
    const DebuggerMetrics& m = oneShot.metrics;
    std::printf("one-shot, compute-heavy program (%llu blocks, %llu hit):\n",
                static_cast<unsigned long long>(m.basicBlocks), static_cast<unsigned long long>(m.blocksHit));
    std::printf("  plain %.0f ms, measured %.0f ms: ratio %.2f (target at most 1.2)\n", plain.seconds * 1e3,
                oneShot.seconds * 1e3, oneShot.seconds / plain.seconds);
    std::printf("  split: analysis %lld ms, shared memory %lld ms, agent load %lld ms, execution %lld ms\n",
                static_cast<long long>(m.analysisMs), static_cast<long long>(m.sharedMemoryMs),
                static_cast<long long>(m.agentLoadMs), static_cast<long long>(m.executionMs));

    // ---- persistent hot loop against the bare round trip
    const std::wstring hot = (fixtures / "bench_hot_loop-x64.exe").wstring();
    const Measured idle = RunMeasured(hot, L"0", ExecutionMode::PERSISTENT);
    const Measured loop = RunMeasured(hot, std::to_wstring(hits), ExecutionMode::PERSISTENT);
    const std::wstring breakpoints = (fixtures / "engine_breakpoints.exe").wstring();
    const Bench::RunResult bareIdle = Bench::RunFixture(breakpoints, 0, 0);
    const Bench::RunResult bare = Bench::RunFixture(breakpoints, hits, 0);
    if (!idle.ok || !loop.ok || !bareIdle.ok || !bare.ok)
        return 1;
    if (loop.metrics.totalHits < hits) {
        std::fprintf(stderr, "bench_measure: %llu hits counted of at least %llu\n",
                     static_cast<unsigned long long>(loop.metrics.totalHits), static_cast<unsigned long long>(hits));
        return 1;
    }
    // Every counted hit of the loop run beyond the idle run's (the loop's own
    // blocks are probed too, not just the called function).
    const uint64_t counted = loop.metrics.totalHits - std::min(loop.metrics.totalHits, idle.metrics.totalHits);
    const double perHit = (loop.seconds - idle.seconds) * 1e6 / static_cast<double>(counted ? counted : 1);
    const double roundTrip = (bare.seconds - bareIdle.seconds) * 1e6 / static_cast<double>(hits);
    std::printf("persistent, hot loop of %llu calls (%llu hits counted beyond the idle run's):\n",
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(counted));
    std::printf("  %.1f us per counted hit, bare debug-event round trip %.1f us: ratio %.2f (target at most 2.5)\n",
                perHit, roundTrip, perHit / roundTrip);
    // Every first hit of a one-shot probe is one such round trip as well.
    std::printf("one-shot floor: %llu first hits x %.1f us = %.0f ms of the %.0f ms that measuring added\n",
                static_cast<unsigned long long>(m.blocksHit), roundTrip,
                static_cast<double>(m.blocksHit) * roundTrip / 1e3, (oneShot.seconds - plain.seconds) * 1e3);
    return 0;
}
