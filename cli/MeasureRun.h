#pragma once
// The measure run: settings, logging, status pipe, output path, baselines,
// the target under the debugger with its output echoed, the summary, the
// saved database and the exit code (0 success, 1 failure, 2 nothing to
// measure).

#include "cli/CommandShared.h"
#include "engine/Debugger.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DebuggerFilter;
class IDebugger;
struct LaunchedProcess;

int RunMeasure(const RunCommandArgs& args);

// What a debug loop's status (IDebugger::Run) means for the measure run: the
// ERROR line that names it and the exit code. None for 0.
struct RunStatusOutcome {
    std::string message;
    int exitCode = kExitFailure;
};
std::optional<RunStatusOutcome> DescribeRunStatus(uint32_t runStatus);

// How a measure run ended, once its database was saved (or not).
struct RunOutcome {
    uint32_t runStatus = 0;  // what the debug loop returned
    bool interrupted = false;
    bool saveFailed = false;
    // The main program had nothing to measure, and no library it selects
    // nor any child it follows was measured either.
    bool nothingMeasured = false;
    std::optional<DebuggerMetrics> metrics;
    std::wstring outputPath;
};

// The run's last word: its error lines (through the log, which shows ERROR
// on standard error) or result lines (standard output), and its exit code.
int FinishRun(const RunOutcome& outcome);

bool IsPersistentMode(const std::string& mode);
bool IsFavorStability(const std::string& optimizationMode);

// The summary block of a run, logged at INFO.
void PrintSummary(const DebuggerMetrics& metrics);
// Blocks hit as a percentage of the basic blocks; 0 without blocks.
double CoveragePercent(const DebuggerMetrics& metrics);

// The measuring debugger for the launched target (taken by move). Throws what
// the debugger's constructor throws.
std::unique_ptr<IDebugger> CreateDebugger(LaunchedProcess& target, const DebuggerFilter& filter, bool persistent,
                                          bool favorStability, const std::string& symbolEngine,
                                          const std::wstring& sourceRoot, bool followChildren);
