/*
 * Runs a fixture twice, alone and under the measuring debugger, and compares the two runs. Measure
 * launches the fixture, lets the debugger run it to its end, then reads line and block counts from
 * the coverage database into a Measured. RunPlain gives the exit code and output lines to hold
 * against it. The debugger's overrides pass each event on to AgentDebugger, call a test's hook
 * before or after it, and save the agent's last state for Measure to copy.
 */
#include "MeasureSupport.h"

#include "database/CoverageDatabase.h"
#include "engine/LaunchTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace AgentMeasure {

uint32_t MeasuringDebugger::OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    // The base handler goes first because the record is looked up after it; without a record the
    // hook is skipped.
    const uint32_t status = AgentDebugger::OnCreateProcess(event, continueStatus);
    if (DebuggeeProcess* record = Record(event.dwProcessId); record && onRecordCreated)
        onRecordCreated(*record);
    return status;
}

uint32_t MeasuringDebugger::OnCreateThread(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    if (DebuggeeProcess* record = Record(event.dwProcessId); record && onCreateThread)
        onCreateThread(*record);
    return AgentDebugger::OnCreateThread(event, continueStatus);
}

uint32_t MeasuringDebugger::OnInitialBreakpoint(uint32_t processId, uint32_t threadId)
{
    const uint32_t status = AgentDebugger::OnInitialBreakpoint(processId, threadId);
    if (DebuggeeProcess* record = Record(processId); record && afterInitialBreakpoint)
        afterInitialBreakpoint(*record);
    return status;
}

uint32_t MeasuringDebugger::OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    // The state is taken before the base handler runs, and only for the main process, so a child's
    // exit can't overwrite it.
    if (DebuggeeProcess* record = Record(event.dwProcessId); record && record->isMain) {
        finalStage = record->sharedMemory.GetAgentStage();
        finalErrorCode = record->sharedMemory.Coverage() ? record->sharedMemory.Coverage()->errorCode : 0;
    }
    return AgentDebugger::OnExitProcess(event, continueStatus);
}

DebuggeeProcess* MeasuringDebugger::Record(uint32_t processId)
{
    return FindProcess(processId);
}

Measured Measure(const std::wstring& fixture, const std::wstring& sourceName, const Options& options)
{
    Measured result;
    LaunchTest::LogCapture log;
    LaunchTest::Target target;
    // The variables are set in this process for the child to inherit, and removed right after the
    // launch, even a failed one, so that later launches don't see them.
    for (const auto& [name, value] : options.environment)
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    result.started = LaunchTest::Start(target, TestSupport::Fixture(fixture).wstring(), {});
    for (const auto& entry : options.environment)
        SetEnvironmentVariableW(entry.first.c_str(), nullptr);
    if (!result.started) {
        ADD_FAILURE() << "the fixture did not start";
        return result;
    }
    MeasuringDebugger debugger(std::move(target.process), nullptr, options.mode, false);
    debugger.SetOptimizationMode(options.optimization);
    debugger.EnableCoverage();
    // Runs after the settings above and before Run, so a test can override them.
    if (options.prepare)
        options.prepare(debugger);
    result.status = debugger.Run();
    LaunchTest::FinishOutput(target);
    result.output = target.output.Get();
    result.metrics = debugger.GetMetrics();
    result.finalStage = debugger.finalStage;
    result.finalErrorCode = debugger.finalErrorCode;

    CoverageTracker* tracker = debugger.GetCoverageTracker();
    // Without a database the lines stay empty and the block counts 0.
    if (tracker && tracker->database) {
        Database::CoverageDatabase& database = *tracker->database;
        EXPECT_TRUE(database.Compute());
        std::string narrow(sourceName.begin(), sourceName.end());
        for (const std::string& path : database.GetFilePaths()) {
            // Paths are matched by their ending; the size test comes first because the subtraction
            // would wrap for a shorter path.
            if (path.size() >= narrow.size() && path.compare(path.size() - narrow.size(), narrow.size(), narrow) == 0) {
                for (const auto& record : database.GetLineCoverage(path))
                    result.lines[record.line_number] = record.execution_count;
            }
        }
        for (const auto& block : database.GetBasicBlocks()) {
            // Blocks with hit counts 1, 0 and 4 give maxBlockHits 4 and blocks 3: a block never
            // hit is counted too.
            result.maxBlockHits = std::max(result.maxBlockHits, block.hit_count);
            ++result.blocks;
        }
    }
    result.log = log.Text();
    return result;
}

Plain RunPlain(const std::wstring& fixture)
{
    Plain plain;
    std::string output;
    plain.exitCode = TestSupport::RunProcess(L"\"" + TestSupport::Fixture(fixture).wstring() + L"\"", &output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // getline drops the "\n" but leaves the "\r" of a Windows line end.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        plain.output.push_back(line);
    }
    return plain;
}

void ExpectLikePlainRun(const Measured& m, const Plain& plain, const std::map<int, Mark>& marks, bool exact)
{
    EXPECT_EQ(m.status, 0u) << m.log;
    // A run that recorded no exit code differs even from a plain exit code of 0.
    EXPECT_EQ(m.metrics.mainExitCode, std::optional<uint32_t>(static_cast<uint32_t>(plain.exitCode)));
    EXPECT_EQ(m.output, plain.output);
    EXPECT_EQ(m.finalStage, 5u) << m.log;
    ExpectMarks(marks, m.lines, exact);
}

void ExpectOneShotRunLikePlainRun(const std::wstring& fixture, const std::wstring& sourceName)
{
    SCOPED_TRACE(testing::Message() << std::string(fixture.begin(), fixture.end()));
    const Plain plain = RunPlain(fixture);
    // A failed ASSERT leaves only this function, so a caller's loop goes on to its next fixture.
    ASSERT_EQ(plain.output.size(), 1u);
    const Measured m = Measure(fixture, sourceName, Options{});
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, ReadMarks(sourceName), false);
    EXPECT_EQ(m.maxBlockHits, 1u);
}

} // namespace AgentMeasure
