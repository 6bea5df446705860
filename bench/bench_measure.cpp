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
// Both are measured twice: through quarrow.exe, the way a user runs it (a
// process of its own writing the coverage database; the split comes from its
// summary line), and with the engine driven in this process (the split from
// the debugger's metrics). All of it for the x64 programs, then for the same
// programs built for 32-bit x86 (measured with libquarrow32 under WOW64, their
// persistent hits set against a 32-bit program's own round trip).
//
// Targets, each a figure line with its verdict for scripts/bench.sh:
//  - one-shot: the measured run takes at most 1.2 times the plain run. Every
//    first hit of a one-shot probe is one debug-event round trip, and under
//    Wine those round trips alone (the floor: first hits x the round trip
//    measured here) come to about a third of this program's plain run, so the
//    target is not met on this platform. It is stated as measured all the
//    same, and again with the floor taken off the measured time: the same
//    allowance of 0.2 of the plain run on top of what the debug events cost.
//    Where a round trip costs next to nothing the two are one.
//  - persistent: a counted hit costs at most 2.5 bare round trips.
//
//   scripts/wine-run.sh build/bin/bench_measure.exe [scale] [hits]
//
// scale multiplies the compute-heavy program's work (default 1.5); hits is
// the number of calls of the hot loop (default 2000).
//
// The program lives beside quarrow.exe, libquarrow.dll and libquarrow32.dll,
// which the debugger loads. QUARROW_FIXTURES names the fixture folder (default
// <build>/tests/fixtures).

#include "database/CoverageDatabase.h"
#include "engine/AgentDebugger.h"
#include "engine/TargetLaunch.h"
#include "foundation/ChildOutput.h"
#include "foundation/Utils.h"
#include "support/BenchDebug.h"
#include "support/BenchSupport.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr double kOneShotTarget = 1.2;     // measured run / plain run, at most
constexpr double kPersistentTarget = 2.5;  // per counted hit / bare round trip, at most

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

// ---- through quarrow.exe

std::filesystem::path OwnFolder()
{
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

struct CliRun {
    bool ok = false;
    double seconds = 0;       // from the start of quarrow.exe to its end
    DWORD exitCode = 0;       // of quarrow.exe
    uint64_t blocks = 0;      // from the summary line
    uint64_t blocksHit = 0;
    int64_t analysisMs = 0;
    int64_t runMs = 0;
    uint64_t totalHits = 0;   // the sum of the written database's hit counts
    std::string out;
};

// Runs quarrow.exe in `folder` (its settings file there, the database written
// there) and reads what it printed and wrote.
CliRun RunQuarrowExe(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments)
{
    CliRun result;
    const std::wstring quarrow = (OwnFolder() / L"quarrow.exe").wstring();
    const std::filesystem::path database = folder / L"bench.hitdb";
    std::error_code ignored;
    std::filesystem::remove(database, ignored);
    std::vector<std::wstring> all = {L"--log-level", L"NONE", L"-o", database.wstring()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring commandLine = BuildCommandLine(quarrow, all);

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0))
        return result;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = outWrite;
    PROCESS_INFORMATION info{};
    const std::wstring directory = folder.wstring();
    const auto start = Clock::now();
    const BOOL created = CreateProcessW(quarrow.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        directory.c_str(), &startup, &info);
    CloseHandle(outWrite);
    if (!created) {
        std::fprintf(stderr, "bench_measure: cannot start %ls (error %lu)\n", quarrow.c_str(), GetLastError());
        CloseHandle(outRead);
        return result;
    }
    ReadPipesUntilExit(info.hProcess, {{outRead, &result.out}}, INFINITE);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    GetExitCodeProcess(info.hProcess, &result.exitCode);
    CloseHandle(outRead);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    static const std::regex summary(
        "quarrow: ([0-9]+) of ([0-9]+) basic blocks hit \\([0-9.]+%\\), analysis ([0-9]+) ms, run ([0-9]+) ms");
    std::smatch match;
    if (result.exitCode != 0 || !std::regex_search(result.out, match, summary)) {
        std::fprintf(stderr, "bench_measure: quarrow.exe exited %lu:\n%s\n", result.exitCode, result.out.c_str());
        return result;
    }
    result.blocksHit = std::stoull(match[1].str());
    result.blocks = std::stoull(match[2].str());
    result.analysisMs = std::stoll(match[3].str());
    result.runMs = std::stoll(match[4].str());
    Database::CoverageDatabase written;
    if (!written.OpenReadOnly(database.wstring())) {
        std::fprintf(stderr, "bench_measure: cannot open %ls\n", database.c_str());
        return result;
    }
    for (const auto& block : written.GetBasicBlocks())
        result.totalHits += block.hit_count;
    result.ok = true;
    return result;
}

// A work folder of this run, with a settings file that tracks the main image.
struct WorkFolder {
    std::filesystem::path path;
    WorkFolder()
    {
        path = std::filesystem::temp_directory_path() /
               (L"quarrow-bench-measure-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
        std::ofstream(path / L".quarrow.yaml") << "coverage:\n  default: {}\n";
    }
    ~WorkFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The programs of one machine's measurements.
struct Programs {
    const char* machine;  // in the names of the figures
    const char* heading;
    std::wstring compute;      // compute-heavy, one-shot
    std::wstring hot;          // hot loop, persistent
    std::wstring breakpoints;  // the bare round trip
};

// Measures one machine's programs and prints its figures.
bool MeasureMachine(const Programs& programs, const std::wstring& scale, uint64_t hits)
{
    std::printf("%s\n", programs.heading);
    // ---- one-shot on the compute-heavy program
    const std::wstring& compute = programs.compute;
    const Plain plain = RunPlain(compute, scale);
    const Measured oneShot = RunMeasured(compute, scale, ExecutionMode::ONE_SHOT);
    if (!plain.ok || !oneShot.ok)
        return false;

    // ---- the same through quarrow.exe
    WorkFolder work;
    const CliRun cliOneShot = RunQuarrowExe(work.path, {compute, scale});
    const std::wstring& hot = programs.hot;
    const CliRun cliIdle = RunQuarrowExe(work.path, {L"--mode", L"persistent", hot, L"0"});
    const CliRun cliLoop = RunQuarrowExe(work.path, {L"--mode", L"persistent", hot, std::to_wstring(hits)});
    if (!cliOneShot.ok || !cliIdle.ok || !cliLoop.ok)
        return false;
    if (oneShot.metrics.mainExitCode != std::optional<uint32_t>(plain.exitCode)) {
        std::fprintf(stderr, "bench_measure: the measured program exited %u, the plain one %lu\n",
                     oneShot.metrics.mainExitCode.value_or(0xFFFFFFFF), plain.exitCode);
        return false;
    }
    const DebuggerMetrics& m = oneShot.metrics;
    std::printf("quarrow.exe, one-shot, compute-heavy program (%llu blocks, %llu hit):\n",
                static_cast<unsigned long long>(cliOneShot.blocks), static_cast<unsigned long long>(cliOneShot.blocksHit));
    std::printf("  plain %.0f ms, quarrow.exe %.0f ms: ratio %.2f\n", plain.seconds * 1e3,
                cliOneShot.seconds * 1e3, cliOneShot.seconds / plain.seconds);
    const double cliRestMs = cliOneShot.seconds * 1e3 - static_cast<double>(cliOneShot.analysisMs + cliOneShot.runMs);
    std::printf("  split: analysis %lld ms, run %lld ms, the rest (start-up, shared memory, agent load, saving) "
                "%.0f ms\n",
                static_cast<long long>(cliOneShot.analysisMs), static_cast<long long>(cliOneShot.runMs), cliRestMs);
    std::printf("in-process engine, one-shot, compute-heavy program (%llu blocks, %llu hit):\n",
                static_cast<unsigned long long>(m.basicBlocks), static_cast<unsigned long long>(m.blocksHit));
    std::printf("  plain %.0f ms, measured %.0f ms: ratio %.2f\n", plain.seconds * 1e3,
                oneShot.seconds * 1e3, oneShot.seconds / plain.seconds);
    std::printf("  split: analysis %lld ms, shared memory %lld ms, agent load %lld ms, execution %lld ms\n",
                static_cast<long long>(m.analysisMs), static_cast<long long>(m.sharedMemoryMs),
                static_cast<long long>(m.agentLoadMs), static_cast<long long>(m.executionMs));

    // ---- persistent hot loop against the bare round trip
    const Measured idle = RunMeasured(hot, L"0", ExecutionMode::PERSISTENT);
    const Measured loop = RunMeasured(hot, std::to_wstring(hits), ExecutionMode::PERSISTENT);
    const Bench::RunResult bareIdle = Bench::RunFixture(programs.breakpoints, 0, 0);
    const Bench::RunResult bare = Bench::RunFixture(programs.breakpoints, hits, 0);
    if (!idle.ok || !loop.ok || !bareIdle.ok || !bare.ok)
        return false;
    if (loop.metrics.totalHits < hits) {
        std::fprintf(stderr, "bench_measure: %llu hits counted of at least %llu\n",
                     static_cast<unsigned long long>(loop.metrics.totalHits), static_cast<unsigned long long>(hits));
        return false;
    }
    // Every counted hit of the loop run beyond the idle run's (the loop's own
    // blocks are probed too, not just the called function).
    const uint64_t counted = loop.metrics.totalHits - std::min(loop.metrics.totalHits, idle.metrics.totalHits);
    const double perHit = (loop.seconds - idle.seconds) * 1e6 / static_cast<double>(counted ? counted : 1);
    const double roundTrip = (bare.seconds - bareIdle.seconds) * 1e6 / static_cast<double>(hits);
    if (cliLoop.totalHits < hits) {
        std::fprintf(stderr, "bench_measure: quarrow.exe wrote %llu hits of at least %llu\n",
                     static_cast<unsigned long long>(cliLoop.totalHits), static_cast<unsigned long long>(hits));
        return false;
    }
    const uint64_t cliCounted = cliLoop.totalHits - std::min(cliLoop.totalHits, cliIdle.totalHits);
    const double cliPerHit =
        (cliLoop.seconds - cliIdle.seconds) * 1e6 / static_cast<double>(cliCounted ? cliCounted : 1);
    std::printf("bare debug-event round trip (engine_breakpoints, %llu breakpoints passed on): %.1f us\n",
                static_cast<unsigned long long>(hits), roundTrip);
    std::printf("quarrow.exe, persistent, hot loop of %llu calls (%llu hits in the database beyond the idle run's):\n",
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(cliCounted));
    std::printf("  %.1f us per counted hit: ratio %.2f to the round trip\n", cliPerHit,
                cliPerHit / roundTrip);
    std::printf("in-process engine, persistent, hot loop of %llu calls (%llu hits counted beyond the idle run's):\n",
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(counted));
    std::printf("  %.1f us per counted hit: ratio %.2f to the round trip\n", perHit,
                perHit / roundTrip);
    // Every first hit of a one-shot probe is one such round trip as well.
    std::printf("one-shot floor: %llu first hits x %.1f us = %.0f ms of the %.0f ms that measuring added\n",
                static_cast<unsigned long long>(m.blocksHit), roundTrip,
                static_cast<double>(m.blocksHit) * roundTrip / 1e3, (oneShot.seconds - plain.seconds) * 1e3);

    const auto figure = [&](const std::string& what, double value, const char* unit, const char* target = nullptr,
                            bool met = true) {
        Bench::Figure(fmt::format("measure {}: {}", programs.machine, what).c_str(), value, unit, target, met);
    };
    const std::string oneShotTarget = fmt::format("<= {}", kOneShotTarget);
    const std::string persistentTarget = fmt::format("<= {}", kPersistentTarget);
    figure("bare debug-event round trip", roundTrip, "us");
    const auto oneShotFigures = [&](const char* way, double seconds, uint64_t firstHits) {
        const double floor = static_cast<double>(firstHits) * roundTrip / 1e6;
        const double ratio = seconds / plain.seconds;
        const double restated = (seconds - floor) / plain.seconds;
        figure(fmt::format("one-shot {}, floor: {} first hits x round trip", way, firstHits), floor * 1e3, "ms");
        figure(fmt::format("one-shot {} / plain run", way), ratio, "x", oneShotTarget.c_str(), ratio <= kOneShotTarget);
        figure(fmt::format("one-shot {} less the floor / plain run", way), restated, "x", oneShotTarget.c_str(),
               restated <= kOneShotTarget);
        figure(fmt::format("one-shot {}, time added / floor", way), (seconds - plain.seconds) / floor, "x");
    };
    oneShotFigures("through quarrow.exe", cliOneShot.seconds, cliOneShot.blocksHit);
    oneShotFigures("in-process engine", oneShot.seconds, m.blocksHit);
    const auto persistentFigure = [&](const char* way, double microsecondsPerHit) {
        const double ratio = microsecondsPerHit / roundTrip;
        figure(fmt::format("persistent {}, per counted hit / round trip", way), ratio, "x", persistentTarget.c_str(),
               ratio <= kPersistentTarget);
    };
    persistentFigure("through quarrow.exe", cliPerHit);
    persistentFigure("in-process engine", perHit);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Scale 1.5 gives about a second of plain work on these machines.
    const std::wstring scale = argc > 1 ? std::wstring(argv[1], argv[1] + std::strlen(argv[1])) : L"1.5";
    const uint64_t hits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const std::filesystem::path fixtures = Bench::FixturesDir();
    const Programs x64{"x64", "x64 programs:", (fixtures / "bench_compute.exe").wstring(),
                       (fixtures / "bench_hot_loop-x64.exe").wstring(), (fixtures / "engine_breakpoints.exe").wstring()};
    // The same programs built for 32-bit x86, measured with libquarrow32 and
    // set against a 32-bit program's own round trip.
    const Programs x86{"x86", "32-bit x86 programs (WOW64):", (fixtures / "x86" / "bench_compute.exe").wstring(),
                       (fixtures / "bench_hot_loop-x86.exe").wstring(),
                       (fixtures / "x86" / "engine_breakpoints.exe").wstring()};
    if (!MeasureMachine(x64, scale, hits))
        return 1;
    // scripts/wine-run.sh says where the machine runs no 32-bit program.
    if (const char* why = std::getenv("QUARROW_NO_32BIT_PROGRAMS"); why != nullptr && *why != '\0') {
        std::printf("%s not measured: %s\n", x86.heading, why);
        return 0;
    }
    return MeasureMachine(x86, scale, hits) ? 0 : 1;
}
