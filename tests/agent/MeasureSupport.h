#pragma once
// End-to-end measurements for the agent tests: a fixture started through
// CreateDebuggedProcess, measured by AgentDebugger with the real libquarrow,
// and the database's line coverage of the fixture's source set against the
// marks written in that source ("// hit", "// miss", "// hits: N").
//
// The test programs live beside libquarrow.dll (the debugger loads the agent
// from the folder of the running executable).

#include "engine/AgentDebugger.h"
#include "support/FixtureMarks.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace AgentMeasure {

// The fixture sources' marks and their checks (ExpectMarks(marks, lines,
// exact): "hits: N" exactly N, or else 1 to N).
using TestSupport::ExpectMarks;
using TestSupport::Mark;
using TestSupport::ReadMarks;

// The measuring debugger with hooks for the tests.
class MeasuringDebugger : public AgentDebugger {
public:
    using AgentDebugger::AgentDebugger;

    // After a process record was made (before its initial breakpoint).
    std::function<void(DebuggeeProcess&)> onRecordCreated;
    // After the initial breakpoint was handled (regions set up, agent queued).
    std::function<void(DebuggeeProcess&)> afterInitialBreakpoint;
    // At a thread's creation event, before the engine handles it.
    std::function<void(DebuggeeProcess&)> onCreateThread;

    // Read at the main process's exit, before its regions are closed.
    uint32_t finalStage = 0;
    uint32_t finalErrorCode = 0;

    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnCreateThread(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnInitialBreakpoint(uint32_t processId, uint32_t threadId) override;
    uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    DebuggeeProcess* Record(uint32_t processId);
};

struct Options {
    ExecutionMode mode = ExecutionMode::ONE_SHOT;
    OptimizationMode optimization = OptimizationMode::FAVOR_SPEED;
    // Variables set in the target's environment, for example the failure
    // hooks of the agent's test variant.
    std::map<std::wstring, std::wstring> environment;
    std::function<void(MeasuringDebugger&)> prepare;
};

struct Measured {
    bool started = false;
    uint32_t status = 0;
    DebuggerMetrics metrics;
    uint32_t finalStage = 0;
    uint32_t finalErrorCode = 0;
    std::vector<std::string> output;
    std::map<int, int64_t> lines;   // line of the fixture source -> execution count
    uint64_t maxBlockHits = 0;      // over every block of the database
    uint64_t blocks = 0;
    std::string log;
};

// Measures tests/fixtures' <fixture> (an image in the fixture folder) and
// reads the line coverage of its source file sourceName.
Measured Measure(const std::wstring& fixture, const std::wstring& sourceName, const Options& options);

struct Plain {
    int exitCode = -1;
    std::vector<std::string> output;
};
// The same fixture without any debugger.
Plain RunPlain(const std::wstring& fixture);

// A measured run that went like the plain run of its fixture: the debugger
// ended without error, the program exited and printed as it does alone, the
// agent reached its final stage, and the line counts meet the marks (see
// ExpectMarks for exact). Whether the fixture started at all is for the test
// to assert first.
void ExpectLikePlainRun(const Measured& m, const Plain& plain, const std::map<int, Mark>& marks, bool exact);

// A fixture that prints one line, run alone and then measured in one-shot
// mode: the measured run goes like the plain one (ExpectLikePlainRun, counts
// from 1 to N) and no probe is hit twice.
void ExpectOneShotRunLikePlainRun(const std::wstring& fixture, const std::wstring& sourceName);

} // namespace AgentMeasure
