#pragma once
// Measurements of the engine-side probe tests: a program driving
// tests/fixtures/probes_lib.c, measured by AgentDebugger with that library
// selected under `modules:` (and nothing of the program itself), and the
// library's line coverage set against the marks in its source ("// hit",
// "// miss", "// hits: N" per call of probes_work).
//
// The test programs live beside libquarrow.dll, where the debugger looks for
// the agent.

#include "engine/AgentDebugger.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ProbeTest {

// The measuring debugger with hooks for the tests.
class ProbeDebugger : public AgentDebugger {
public:
    using AgentDebugger::AgentDebugger;
    using AgentDebugger::FindProcess;

    // After every exception event was handled, with the continue status.
    std::function<void(ProbeDebugger&, DebuggeeProcess&, const DEBUG_EVENT&, DWORD)> afterException;
    // Before a process's exit is handled.
    std::function<void(ProbeDebugger&, DebuggeeProcess&)> beforeExit;
    // Before a module's unload is handled.
    std::function<void(ProbeDebugger&, DebuggeeProcess&)> beforeUnload;

    uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnUnloadDll(const DEBUG_EVENT& event, DWORD* continueStatus) override;
};

struct Options {
    ExecutionMode mode = ExecutionMode::ONE_SHOT;
    bool stubs = true;
    std::wstring program = L"probes_host.exe";
    std::vector<std::wstring> arguments;
    // Source files measured besides the library's own.
    std::vector<std::string> moreFiles;
    std::function<void(ProbeDebugger&)> prepare;
};

// What the probes of the library looked like at the main process's exit.
struct ProbeCensus {
    uint64_t probes = 0;
    uint64_t stubsReady = 0;
    uint64_t stubsImpossible = 0;
    bool poolValid = false;
    uint32_t stubPoolCount = 0;
    uint32_t agentStage = 0;
};

struct Measured {
    uint32_t status = 0;
    std::optional<uint32_t> exitCode;
    DebuggerMetrics metrics;
    std::vector<std::string> output;
    std::map<int, int64_t> lines;  // line of probes_lib.c -> execution count
    // The same for every source file of the measured modules, by file name.
    std::map<std::string, std::map<int, int64_t>> files;
    ProbeCensus census;
    std::string log;
};

Measured Measure(const Options& options);

// Checks the counts after `times` calls of probes_work (or library
// lifetimes): a "hits: N" line counts N x times, or just `times` with
// one-shot probes; a "hit" line ran, a "miss" line did not.
void ExpectMarks(const std::map<int, int64_t>& lines, uint64_t times, bool oneShot,
                 const std::string& source = "probes_lib.c");

} // namespace ProbeTest
