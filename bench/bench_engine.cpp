// The debug loop's cost per event: a fixture raises N breakpoints, each passed
// back to the fixture's own vectored handler (DBG_EXCEPTION_NOT_HANDLED), and
// writes N debug strings. A run with nothing to raise gives the start-up and
// exit cost, which is taken off; what is left, divided by N, is the time of
// one round trip from the target through the debugger and back.
//
//   scripts/wine-run.sh build/bench/bench_engine.exe [N]
//
// QUARROW_FIXTURES names the fixture folder (default <build>/tests/fixtures).

#include "support/BenchDebug.h"
#include "support/BenchSupport.h"

#include <fmt/format.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_engine_tracker.h"


int main(int argc, char** argv)
{
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const std::wstring program = (Bench::FixturesDir() / "engine_breakpoints.exe").wstring();

    const Bench::RunResult idle = Bench::RunFixture(program, 0, 0);
    const Bench::RunResult breaks = Bench::RunFixture(program, n, 0);
    const Bench::RunResult strings = Bench::RunFixture(program, 0, n);
    if (!idle.ok || !breaks.ok || !strings.ok)
        return 1;
    auto perEvent = [&](const Bench::RunResult& run) { return (run.seconds - idle.seconds) * 1e6 / static_cast<double>(n); };
    std::printf("debug loop, start-up and exit of the fixture: %.1f ms\n", idle.seconds * 1e3);
    std::printf("debug loop, breakpoint passed back to the target's handler: %.1f us per round trip (%llu)\n",
                perEvent(breaks), static_cast<unsigned long long>(n));
    std::printf("debug loop, debug string read and delivered: %.1f us per round trip (%llu)\n", perEvent(strings),
                static_cast<unsigned long long>(n));

    // The tracker's Initialize on the largest test executable.
    return BenchTrackerInitialize();
}
