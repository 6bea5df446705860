// Agent start failures end to end: the measuring debugger with the agent's
// test variant (this program lives beside it, in the test runtime folder), one
// region made wrong on purpose or a failure hook of the agent switched on
// through the target's environment. The agent must report stage 99 with its
// own code, the engine must count the process as one without agent and say
// why, and the program must run exactly as it does without quarrow.

#include "MeasureSupport.h"

#include "engine/SharedMemoryTestHook.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <string>

using namespace AgentMeasure;

TEST(AgentFailures, EachStartFailureIsReportedAndChangesNothing)
{
    using Hook = SharedMemoryTestHook::RegionTestHook;
    using Region = SharedMemoryManager::Region;
    struct Case {
        const char* name;
        const wchar_t* fixture = L"agent_marked-x64.exe";
        const wchar_t* source = L"agent_marked.c";
        std::optional<Hook> hook;
        bool layoutVersion3 = false;
        std::map<std::wstring, std::wstring> environment;
        uint32_t errorCode = 0;
        const char* message = "";
    };
    const wchar_t* marked = L"agent_marked-x64.exe";
    const Case cases[] = {
        {"layout version 3", marked, L"agent_marked.c", std::nullopt, true, {}, AgentLayout::kLayoutMismatchError,
         "the agent and quarrow.exe disagree on the shared-memory layout (agent v4, quarrow v4); the process ran "
         "un-instrumented."},
        {"coverage region of 4096 bytes", marked, L"agent_marked.c", Hook{Region::Coverage, 4096, false}, false,
         {}, AgentLayout::kErrorCoverageRegionTooSmall, "the agent failed to start (error 0xc5a80004)"},
        {"hit record region missing", marked, L"agent_marked.c", Hook{Region::HitRecords, 0, true}, false, {},
         AgentLayout::kErrorHitRecordRegionMissing, "the agent failed to start (error 0xc5a80007)"},
        {"allocation failure", marked, L"agent_marked.c", std::nullopt, false,
         {{L"QUARROW_AGENT_FAIL_ALLOCATION", L"1"}}, AgentLayout::kErrorPatchedWordsAllocation,
         "the agent failed to start (error 0xc5a8000a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plain plain = RunPlain(c.fixture);
        Options options;
        options.environment = c.environment;
        options.prepare = [&](MeasuringDebugger& debugger) {
            debugger.afterInitialBreakpoint = [&](DebuggeeProcess& process) {
                if (c.layoutVersion3 && process.sharedMemory.Breakpoints())
                    process.sharedMemory.Breakpoints()->layoutVersion = 3;
            };
        };
        SharedMemoryTestHook::SetRegionTestHook(c.hook);
        const Measured m = Measure(c.fixture, c.source, options);
        SharedMemoryTestHook::SetRegionTestHook(std::nullopt);
        ASSERT_TRUE(m.started);
        EXPECT_EQ(m.status, 0u) << m.log;
        EXPECT_EQ(m.finalStage, 99u);
        EXPECT_EQ(m.finalErrorCode, c.errorCode) << std::hex << m.finalErrorCode;
        EXPECT_EQ(m.metrics.processesWithoutAgent, 1u);
        const std::string name = Utils::ToUtf8(c.fixture);
        const size_t at = m.log.find(c.message);
        EXPECT_NE(at, std::string::npos) << m.log;
        EXPECT_NE(m.log.rfind("'" + name + "' (", at), std::string::npos);
        // Nothing of the program changed and nothing was counted.
        EXPECT_EQ(m.metrics.mainExitCode, std::optional<uint32_t>(static_cast<uint32_t>(plain.exitCode)));
        EXPECT_EQ(m.output, plain.output);
        EXPECT_EQ(m.metrics.blocksHit, 0u);
        EXPECT_EQ(m.maxBlockHits, 0u);
        EXPECT_FALSE(m.lines.empty());
    }
}
