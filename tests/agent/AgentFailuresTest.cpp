// Agent start failures end to end: the measuring debugger with the agent's
// test variant (this program lives beside it, in the test runtime folder), one
// region made wrong on purpose or a failure hook of the agent switched on
// through the target's environment. The agent must report stage 99 with its
// own code, the engine must count the process as one without agent and say
// why, and the program must run exactly as it does without quarrow. A failure
// after the agent's exception handler is in place must leave the handler's
// regions mapped while the program runs: its threads may be inside the
// handler.

#include "MeasureSupport.h"

#include "engine/SharedMemoryTestHook.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace AgentMeasure;

namespace {

// Which of the engine's region views the target has mapped too: a mapped view
// of the target (its own allocation) whose first bytes are the region's.
// Compared are the breakpoints, probe address and coverage regions; the hit
// record region holds only zeros here, which would not tell it apart.
struct MappedRegions {
    bool breakpoints = false;
    bool probeAddresses = false;
    bool coverage = false;
};

MappedRegions FindAgentViews(HANDLE process, const SharedMemoryManager& regions)
{
    struct Wanted {
        const void* view;
        size_t size;
        bool* found;
    };
    MappedRegions result;
    const uint64_t n = regions.ProbeCount();
    std::vector<Wanted> wanted = {
        {regions.Breakpoints(), AgentLayout::kBreakpointsRegionSize, &result.breakpoints},
        {regions.ProbeAddresses(), static_cast<size_t>(AgentLayout::ProbeAddressRegionSize(n)), &result.probeAddresses},
        {regions.Coverage(), AgentLayout::kCoverageRegionSize, &result.coverage},
    };
    std::vector<uint8_t> bytes;
    uint64_t at = 0x10000;
    MEMORY_BASIC_INFORMATION info{};
    while (at < 0x7FFFFFFF0000ull &&
           VirtualQueryEx(process, reinterpret_cast<void*>(at), &info, sizeof(info)) == sizeof(info)) {
        const uint64_t next = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
        if (info.Type == MEM_MAPPED && info.State == MEM_COMMIT && info.BaseAddress == info.AllocationBase) {
            for (Wanted& w : wanted) {
                if (w.view == nullptr || *w.found || info.RegionSize < w.size)
                    continue;
                const size_t compared = std::min<size_t>(w.size, 4096);
                bytes.assign(compared, 0);
                SIZE_T read = 0;
                if (ReadProcessMemory(process, info.BaseAddress, bytes.data(), compared, &read) && read == compared &&
                    std::memcmp(bytes.data(), w.view, compared) == 0)
                    *w.found = true;
            }
        }
        if (next <= at)
            break;
        at = next;
    }
    return result;
}

} // namespace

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
        // The failure comes after the exception handler was registered: the
        // agent's views must still be mapped while the program's threads run.
        bool afterHandler = false;
    };
    const wchar_t* marked = L"agent_marked-x64.exe";
    const wchar_t* threads = L"agent_threads-x64.exe";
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
        {"sorted index allocation fails after the handler was registered", threads, L"agent_threads.c",
         std::nullopt, false, {{L"QUARROW_AGENT_FAIL_ALLOCATION", L"3"}},
         AgentLayout::kErrorSortedIndexAllocation, "the agent failed to start (error 0xc5a8000c)", true},
        {"every page protection change fails", threads, L"agent_threads.c", std::nullopt, false,
         {{L"QUARROW_AGENT_FAIL_PROTECTION", L"1"}}, AgentLayout::kErrorNothingPlanted,
         "the agent failed to start (error 0xc5a80010)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plain plain = RunPlain(c.fixture);
        Options options;
        options.environment = c.environment;
        bool checkedViews = false;
        MappedRegions views;
        options.prepare = [&](MeasuringDebugger& debugger) {
            debugger.afterInitialBreakpoint = [&](DebuggeeProcess& process) {
                if (c.layoutVersion3 && process.sharedMemory.Breakpoints())
                    process.sharedMemory.Breakpoints()->layoutVersion = 3;
            };
            // The program's threads start after the agent has given up.
            debugger.onCreateThread = [&](DebuggeeProcess& process) {
                if (checkedViews || process.sharedMemory.GetAgentStage() != 99)
                    return;
                checkedViews = true;
                views = FindAgentViews(process.processHandle, process.sharedMemory);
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
        if (c.afterHandler) {
            ASSERT_TRUE(checkedViews) << "no thread was created after the agent's report";
            EXPECT_TRUE(views.breakpoints);
            EXPECT_TRUE(views.probeAddresses);
            EXPECT_TRUE(views.coverage);
        }
    }
}

// quarrow.exe itself, beside the agent's test variant, on a target in which
// the agent cannot write one probe: the run ends with the agent's report and
// exit code 1, not with a database of zero coverage reported as success.
TEST(AgentFailures, NothingPlantedEndsTheMeasureRunWithExitCode1)
{
    namespace fs = std::filesystem;
    TestSupport::TempDir dir(L"quarrow-agent-failures");
    fs::copy_file(TestSupport::BinaryDir() / L"bin" / L"quarrow.exe", dir / L"quarrow.exe");
    fs::copy_file(TestSupport::ProgramDir() / L"libquarrow.dll", dir / L"libquarrow.dll");
    TestSupport::WriteFileText(dir / L"all.yaml", "coverage:\n  default: {}\n");
    const fs::path output = dir / L"out.hitdb";
    const std::wstring commandLine = L"\"" + (dir / L"quarrow.exe").wstring() + L"\" --config \"" +
                                     (dir / L"all.yaml").wstring() + L"\" --output \"" + output.wstring() + L"\" \"" +
                                     TestSupport::Fixture(L"agent_marked-x64.exe").wstring() + L"\"";
    SetEnvironmentVariableW(L"QUARROW_AGENT_FAIL_PROTECTION", L"1");
    std::string text;
    const int exitCode = TestSupport::RunProcess(commandLine, &text, 300000);
    SetEnvironmentVariableW(L"QUARROW_AGENT_FAIL_PROTECTION", nullptr);
    EXPECT_EQ(exitCode, 1) << text;
    EXPECT_NE(text.find("'agent_marked-x64.exe' ("), std::string::npos) << text;
    EXPECT_NE(text.find("): the agent failed to start (error 0xc5a80010); the process ran un-instrumented."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("The agent did not start in 1 measured process(es), which ran un-instrumented"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("quarrow: coverage written to "), std::string::npos) << text;
}
