// Agent start failures end to end: the measuring debugger with the real
// agent, one region made wrong on purpose (or an allocation of the agent made
// to fail). The agent must report stage 99 with its own code, the engine must
// count the process as one without agent and say why, and the program must
// run exactly as it does without quarrow.

#include "MeasureSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

TEST(AgentFailures, EachStartFailureIsReportedAndChangesNothing)
{
    using Hook = SharedMemoryManager::RegionTestHook;
    using Region = SharedMemoryManager::Region;
    struct Case {
        const char* name;
        std::optional<Hook> hook;
        bool layoutVersion3 = false;
        const wchar_t* failAllocation = nullptr;
        uint32_t errorCode;
        const char* message;
    };
    const Case cases[] = {
        {"layout version 3", std::nullopt, true, nullptr, AgentLayout::kLayoutMismatchError,
         "the agent and quarrow.exe disagree on the shared-memory layout (agent v4, quarrow v4); the process ran "
         "un-instrumented."},
        {"coverage region of 4096 bytes", Hook{Region::Coverage, 4096, false}, false, nullptr,
         AgentLayout::kErrorCoverageRegionTooSmall, "the agent failed to start (error 0xc5a80004)"},
        {"hit record region missing", Hook{Region::HitRecords, 0, true}, false, nullptr,
         AgentLayout::kErrorHitRecordRegionMissing, "the agent failed to start (error 0xc5a80007)"},
        {"allocation failure", std::nullopt, false, L"1", AgentLayout::kErrorPatchedWordsAllocation,
         "the agent failed to start (error 0xc5a8000a)"},
    };
    const Plain plain = RunPlain(L"agent_marked-x64.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.failAllocation = c.failAllocation;
        options.prepare = [&](MeasuringDebugger& debugger) {
            debugger.onRecordCreated = [&](DebuggeeProcess& process) {
                process.sharedMemory.SetRegionTestHook(c.hook);
            };
            debugger.afterInitialBreakpoint = [&](DebuggeeProcess& process) {
                if (c.layoutVersion3 && process.sharedMemory.Breakpoints())
                    process.sharedMemory.Breakpoints()->layoutVersion = 3;
            };
        };
        const Measured m = Measure(L"agent_marked-x64.exe", L"agent_marked.c", options);
        ASSERT_TRUE(m.started);
        EXPECT_EQ(m.status, 0u) << m.log;
        EXPECT_EQ(m.finalStage, 99u);
        EXPECT_EQ(m.finalErrorCode, c.errorCode) << std::hex << m.finalErrorCode;
        EXPECT_EQ(m.metrics.processesWithoutAgent, 1u);
        const std::string expected = "'agent_marked-x64.exe' (";
        const size_t at = m.log.find(c.message);
        EXPECT_NE(at, std::string::npos) << m.log;
        EXPECT_NE(m.log.rfind(expected, at), std::string::npos);
        // Nothing of the program changed and nothing was counted.
        EXPECT_EQ(m.metrics.mainExitCode, std::optional<uint32_t>(static_cast<uint32_t>(plain.exitCode)));
        EXPECT_EQ(m.output, plain.output);
        EXPECT_EQ(m.metrics.blocksHit, 0u);
        EXPECT_EQ(m.maxBlockHits, 0u);
        EXPECT_FALSE(m.lines.empty());
    }
}
