/*
 * Runs one fixture under the coverage debugger and flattens the outcome into a plain Measured
 * record that tests can check after the debugger is gone. Measure writes a settings file, loads
 * the filter from it, starts the target, runs the debugger, drains the output and then sums the
 * line counts of the collected trackers. The probe census is taken through the beforeExit hook
 * during the run, while the process record can still be read.
 */
#include "engine/ProbeMeasure.h"

#include "database/CoverageDatabase.h"
#include "engine/LaunchTestSupport.h"
#include "foundation/DebuggerFilter.h"
#include "support/FixtureMarks.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace ProbeTest {

uint32_t ProbeDebugger::OnException(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    const uint32_t status = AgentDebugger::OnException(event, continueStatus);
    // The hook comes after the base handler, so it sees the continue status that was decided. The
    // process is looked up only then, and an unknown one is skipped.
    if (DebuggeeProcess* process = FindProcess(event.dwProcessId); process && afterException)
        afterException(*this, *process, event, *continueStatus);
    return status;
}

uint32_t ProbeDebugger::OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    if (DebuggeeProcess* process = FindProcess(event.dwProcessId); process && beforeExit)
        beforeExit(*this, *process);
    return AgentDebugger::OnExitProcess(event, continueStatus);
}

uint32_t ProbeDebugger::OnUnloadDll(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    if (DebuggeeProcess* process = FindProcess(event.dwProcessId); process && beforeUnload)
        beforeUnload(*this, *process);
    return AgentDebugger::OnUnloadDll(event, continueStatus);
}

Measured Measure(const Options& options)
{
    Measured result;
    TestSupport::TempDir dir(L"quarrow-probes");
    const std::filesystem::path settings = dir / L".quarrow.yaml";
    // Spliced into a YAML flow list: with moreFiles {"a.c"} the include list becomes
    // ['*probes_lib.c', 'a.c'].
    std::string files = "'*probes_lib.c'";
    for (const std::string& file : options.moreFiles)
        files += ", '" + file + "'";
    TestSupport::WriteFileText(settings, "coverage:\n  default:\n    modules:\n      include: ['*probes_lib.dll']\n"
                                         "    files:\n      include: [" + files + "]\n");
    DebuggerFilter filter;
    filter.SetTargetName(options.program);
    EXPECT_TRUE(filter.LoadFromFile(settings.wstring())) << filter.GetSettings().lastError;

    LaunchTest::LogCapture log;
    LaunchTest::Target target;
    if (!LaunchTest::Start(target, TestSupport::Fixture(options.program).wstring(), options.arguments)) {
        ADD_FAILURE() << "the fixture did not start";
        return result;
    }
    // Only the process record is moved out; the pipes and line collectors stay in target, which
    // has to outlive the run.
    ProbeDebugger debugger(std::move(target.process), &filter, options.mode, false);
    debugger.EnableCoverage();
    debugger.SetOutOfLineStubs(options.stubs);
    auto census = [&result](ProbeDebugger&, DebuggeeProcess& process) {
        // Children exit through the same hook and would otherwise add to the main process's
        // numbers.
        if (!process.isMain)
            return;
        ProbeCensus& c = result.census;
        for (const auto& [address, probe] : process.probes) {
            ++c.probes;
            c.stubsReady += probe.stubState == kStubReady;
            c.stubsImpossible += probe.stubState == kStubImpossible;
        }
        for (const auto& module : process.modules)
            c.poolValid = c.poolValid || module->pool.valid;
        // The view is a pointer that may be null; the count then stays 0.
        if (process.views.stubPoolCount)
            c.stubPoolCount = *process.views.stubPoolCount;
        c.agentStage = process.sharedMemory.GetAgentStage();
    };
    debugger.beforeExit = census;
    // Called after the census is installed, so a prepare function that assigns beforeExit replaces
    // it and leaves the census at its defaults.
    if (options.prepare)
        options.prepare(debugger);
    result.status = debugger.Run();
    LaunchTest::FinishOutput(target);
    result.output = target.output.Get();
    result.metrics = debugger.GetMetrics();
    result.exitCode = result.metrics.mainExitCode;

    for (CoverageTracker* tracker : debugger.CollectCoverageTrackers()) {
        if (!tracker->database)
            continue;
        Database::CoverageDatabase& database = *tracker->database;
        EXPECT_TRUE(database.Compute());
        for (const std::string& path : database.GetFilePaths()) {
            // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps
            // the whole path.
            const std::string name = path.substr(path.find_last_of("\\/") + 1);
            for (const auto& record : database.GetLineCoverage(path))
                result.files[name][record.line_number] += record.execution_count;
        }
    }
    result.lines = result.files["probes_lib.c"];
    result.log = log.Text();
    return result;
}

void ExpectMarks(const std::map<int, int64_t>& lines, uint64_t times, bool oneShot, const std::string& source)
{
    SCOPED_TRACE(source);
    TestSupport::ExpectMarks(TestSupport::ReadMarks(source), lines, [&](int64_t count, uint64_t marked) {
        // A line marked with 3 hits and times = 2 must count 6 with persistent probes, but 2 with
        // one-shot probes.
        EXPECT_EQ(count, static_cast<int64_t>(oneShot ? times : marked * times));
    });
}

} // namespace ProbeTest
