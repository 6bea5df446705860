// Persistent hits of the probes the engine takes itself in a selected
// library, with and without out-of-line stubs, next to the bare debug-event
// round trip measured in the same run.
//
// tests/fixtures' probes_host_static calls probes_work of probes_lib (selected
// under `modules:`) N times; a run with N = 0 gives the start-up and exit
// cost, which is taken off; what is left, divided by the hits counted, is the
// cost of one hit. The round trip is a breakpoint passed back to the target's
// own handler (engine_breakpoints, as in bench_engine).
//
//   scripts/wine-run.sh build/bin/bench_probes.exe [N]
//
// The program lives beside libquarrow.dll, where the debugger looks for the
// agent. QUARROW_FIXTURES names the fixture folder (default
// <build>/tests/fixtures).

#include "engine/AgentDebugger.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "support/BenchDebug.h"
#include "support/BenchSupport.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

bool Start(const std::wstring& program, const std::wstring& arguments, PROCESS_INFORMATION& info)
{
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &info))
        return true;
    std::fprintf(stderr, "bench_probes: cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
    return false;
}

struct Timed {
    bool ok = false;
    double seconds = 0;
    uint64_t hits = 0;
};

// The bare debug-event round trip: the breakpoint fixture under a debugger
// that passes every breakpoint back to the fixture's own handler.
Timed RoundTrips(const std::wstring& program, uint64_t n)
{
    const Bench::RunResult run = Bench::RunFixture(program, n, 0);
    Timed result;
    result.ok = run.ok;
    result.seconds = run.seconds;
    result.hits = run.breakpoints;
    return result;
}

Timed Measured(const std::wstring& program, const DebuggerFilter& filter, uint64_t calls, bool stubs)
{
    Timed result;
    PROCESS_INFORMATION info{};
    const auto start = Clock::now();
    if (!Start(program, L"repeat " + std::to_wstring(calls), info))
        return result;
    AgentDebugger debugger(LaunchedProcess(info, program), &filter, ExecutionMode::PERSISTENT, false);
    debugger.EnableCoverage();
    debugger.SetOutOfLineStubs(stubs);
    const uint32_t status = debugger.Run();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.hits = debugger.GetMetrics().totalHits;
    result.ok = status == 0 && debugger.GetMetrics().mainExitCode == 0u;
    if (!result.ok)
        std::fprintf(stderr, "bench_probes: the measured run of %llu calls went wrong (status %#x)\n",
                     static_cast<unsigned long long>(calls), status);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
    std::filesystem::path fixtures = Bench::Env(L"QUARROW_FIXTURES");
    if (fixtures.empty())
        fixtures = Bench::BuildDir() / "tests" / "fixtures";
    else
        fixtures = Bench::FromUnix(fixtures.string());
    const std::wstring host = (fixtures / "probes_host_static.exe").wstring();
    const std::wstring breakpoints = (fixtures / "engine_breakpoints.exe").wstring();

    const std::filesystem::path settings = std::filesystem::temp_directory_path() / "quarrow-bench-probes.yaml";
    std::ofstream(settings) << "coverage:\n  default:\n    modules:\n      include: ['*probes_lib.dll']\n"
                               "    files:\n      include: ['*probes_lib.c']\n";
    DebuggerFilter filter;
    filter.SetTargetName(L"probes_host_static.exe");
    if (!filter.LoadFromFile(settings.wstring())) {
        std::fprintf(stderr, "bench_probes: cannot read %ls\n", settings.wstring().c_str());
        return 1;
    }

    const Timed idle = Measured(host, filter, 0, true);
    const Timed withStubs = Measured(host, filter, calls, true);
    const Timed withoutStubs = Measured(host, filter, calls, false);
    const Timed bareIdle = RoundTrips(breakpoints, 0);
    const uint64_t trips = 2000;
    const Timed bare = RoundTrips(breakpoints, trips);
    std::filesystem::remove(settings);
    if (!idle.ok || !withStubs.ok || !withoutStubs.ok || !bareIdle.ok || !bare.ok)
        return 1;

    auto perHit = [&](const Timed& run, const Timed& base) {
        const uint64_t hits = run.hits - base.hits;
        return hits ? (run.seconds - base.seconds) * 1e6 / static_cast<double>(hits) : 0.0;
    };
    const double roundTrip = perHit(bare, bareIdle);
    const double stubbed = perHit(withStubs, idle);
    const double stepped = perHit(withoutStubs, idle);
    std::printf("bare debug-event round trip: %.1f us (%llu)\n", roundTrip, static_cast<unsigned long long>(trips));
    std::printf("persistent library hit with stubs: %.1f us per hit (%llu hits), %.2fx the round trip\n", stubbed,
                static_cast<unsigned long long>(withStubs.hits - idle.hits), stubbed / roundTrip);
    std::printf("persistent library hit without stubs: %.1f us per hit (%llu hits), %.2fx the round trip\n", stepped,
                static_cast<unsigned long long>(withoutStubs.hits - idle.hits), stepped / roundTrip);
    return 0;
}
