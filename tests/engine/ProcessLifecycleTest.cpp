// The measuring debugger's process lifecycle on real processes: following
// children or not, the agent file missing for a child or for the main
// process, a main image with nothing to measure, the order in which the
// trackers of a run are collected, and which agent ends count as "no agent".

#include "database/CoverageDatabase.h"
#include "engine/AgentDebugger.h"
#include "engine/EngineTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

using EngineTest::LogCapture;
using EngineTest::ProcessWatch;
using EngineTest::StartDebuggee;

namespace {

// Notes what the debug loop does while Run is under way and forwards each event to the real
// handlers. Making Processes() public lets tests inspect the records afterwards, and also add
// made-up ones.
class TestAgentDebugger : public AgentDebugger {
public:
    using AgentDebugger::AgentDebugger;
    using AgentDebugger::Processes;

    std::vector<uint32_t> created;
    std::vector<uint32_t> statusAtInitialBreakpoint;
    std::function<void(uint32_t processId)> afterInitialBreakpoint;

    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        // Noted for every debugged process, measured or not. This is why created can hold two ids
        // while Processes() holds one record.
        created.push_back(event.dwProcessId);
        return AgentDebugger::OnCreateProcess(event, continueStatus);
    }
    uint32_t OnInitialBreakpoint(uint32_t processId, uint32_t threadId) override
    {
        // Read before the base handler runs, so the value is the status on arrival at the
        // breakpoint and not the one that the handler leaves behind.
        statusAtInitialBreakpoint.push_back(GetStatus());
        uint32_t status = AgentDebugger::OnInitialBreakpoint(processId, threadId);
        // Called once the base handler is through with this process, so a test can change the
        // surroundings for the next process without disturbing this one's set-up.
        if (afterInitialBreakpoint)
            afterInitialBreakpoint(processId);
        return status;
    }
    // Gives null for a process that has no record, such as a debugged child that is not followed.
    DebuggeeProcess* Record(uint32_t processId)
    {
        auto it = Processes().find(processId);
        return it == Processes().end() ? nullptr : it->second.get();
    }
};

// Puts a do-nothing DLL in the agent's place beside the test program (or
// takes the file away), and restores what was there afterwards.
class AgentFile {
public:
    // The file found in place is renamed first, since copy_file refuses to overwrite an existing
    // one. Neither the rename nor the copy is given an error code, so a failure throws and ends
    // the test instead of letting it run with the wrong agent.
    explicit AgentFile(bool present)
        : path_(TestSupport::ProgramDir() / L"libquarrow.dll"), saved_(path_.wstring() + L".saved")
    {
        std::error_code error;
        if (std::filesystem::exists(path_, error))
            std::filesystem::rename(path_, saved_);
        if (present)
            std::filesystem::copy_file(TestSupport::Fixture(L"engine_agent_stub-x64.dll"), path_);
    }
    // Uses the error-code overloads because a destructor must not throw. The tests declare this
    // object ahead of the debugger, so it is destroyed after it; Windows refuses to delete a DLL
    // that a process still has mapped.
    ~AgentFile()
    {
        Remove();
        std::error_code error;
        if (std::filesystem::exists(saved_, error))
            std::filesystem::rename(saved_, path_, error);
    }
    // A file that is already gone is no error, so a test may call this early and the destructor
    // may call it again.
    void Remove()
    {
        std::error_code error;
        std::filesystem::remove(path_, error);
    }

private:
    std::filesystem::path path_;
    std::filesystem::path saved_;
};

// The two switches act at different places: debugChildren decides at launch whether the child's
// events reach the debugger at all, and follow decides whether the debugger keeps a record of the
// child and instruments it. The main process must behave the same in all three cases.
TEST(ProcessLifecycle, FollowChildrenOffAndOn)
{
    struct Case {
        const char* name;
        bool debugChildren;  // the child is a debuggee too
        bool follow;         // and is measured
    };
    const Case cases[] = {
        {"child not debugged", false, false},
        {"child debugged, not followed", true, false},
        {"child followed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentFile agent(true);
        LogCapture log;
        LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"", c.debugChildren);
        // Copied now, because target is moved into the debugger on the next line.
        const uint32_t mainId = target.processId;
        TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, c.follow);
        EXPECT_EQ(debugger.GetStatus(), 0u);

        EXPECT_EQ(debugger.Run(), 0u);

        // The status goes from 0 before the run through 1 at the first initial breakpoint to 5
        // after it.
        EXPECT_EQ(debugger.GetStatus(), 5u);
        EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(42));
        EXPECT_EQ(debugger.GetMetrics().processesWithoutAgent, 0u);
        // An assertion rather than an expectation, since created[1] is read below when the child
        // is followed.
        ASSERT_EQ(debugger.created.size(), c.debugChildren ? 2u : 1u);
        EXPECT_EQ(debugger.created[0], mainId);
        // Before the regions exist the status is 1 while running.
        EXPECT_EQ(debugger.statusAtInitialBreakpoint.front(), 1u);

        DebuggeeProcess* main = debugger.Record(mainId);
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(main->isMain);
        EXPECT_EQ(main->imageFileName, L"engine_spawn.exe");
        EXPECT_TRUE(main->initialBreakpointSeen);
        EXPECT_TRUE(main->injector && main->injector->IsLoaded());
        // The stand-in agent was loaded by the queued call and recognised.
        EXPECT_TRUE(main->agentEverMapped);
        // A child that is debugged but not followed appears in created, yet leaves no record here.
        EXPECT_EQ(debugger.Processes().size(), c.follow ? 2u : 1u);
        if (c.follow) {
            DebuggeeProcess* child = debugger.Record(debugger.created[1]);
            ASSERT_NE(child, nullptr);
            EXPECT_FALSE(child->isMain);
            EXPECT_TRUE(child->ownsHandle);
            EXPECT_EQ(child->imageFileName, L"engine_spawn.exe");
            EXPECT_TRUE(child->agentEverMapped);
        }
        const std::string text = log.Text();
        const size_t ready = text.find("Instrumentation ready for 'engine_spawn.exe'");
        EXPECT_NE(ready, std::string::npos) << text;
        // Searching from ready + 1 skips the main process's own message, so a hit means that a
        // second process was instrumented. That must be so exactly when the child is followed.
        EXPECT_EQ(text.find("Instrumentation ready for", ready + 1) != std::string::npos, c.follow);
    }
}

// A missing agent is fatal for the main process but not for a child: the child runs on without
// instrumentation, the run still returns 0 and the metrics count one process without an agent.
TEST(ProcessLifecycle, AgentMissingForChildRunsIt)
{
    AgentFile agent(true);
    LogCapture log;
    LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"", true);
    const uint32_t mainId = target.processId;
    TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, true);
    // The main process found the file; take it away before the child starts.
    debugger.afterInitialBreakpoint = [&](uint32_t processId) {
        // The hook can fire for other processes too; the file is to go only after the main process
        // has had its turn.
        if (processId == mainId)
            agent.Remove();
    };
    EXPECT_EQ(debugger.Run(), 0u);
    EXPECT_EQ(debugger.GetMetrics().processesWithoutAgent, 1u);
    EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(42));  // the child ran to its end
    ASSERT_EQ(debugger.created.size(), 2u);
    // Two processes were created but one record is left: the un-instrumented child is not kept.
    EXPECT_EQ(debugger.Processes().size(), 1u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Agent DLL not found: "), std::string::npos) << text;
    // Parent and child share the image name, so only the process id shows that the message is
    // about the child.
    EXPECT_NE(text.find("'engine_spawn.exe' (" + std::to_string(debugger.created[1]) + ") runs un-instrumented."),
              std::string::npos)
        << text;
}

// A followed 32-bit child needs libquarrow32.dll beside the program; without
// it the child runs to its end un-instrumented and is counted, and the
// message names the 32-bit agent.
TEST(ProcessLifecycle, ThirtyTwoBitChildWithoutItsAgentRunsAndIsCounted)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    AgentFile agent(true);
    // AgentFile handles libquarrow.dll alone, so the absence of the 32-bit agent is a precondition
    // that the test has to check for itself. With that file in place the child could be
    // instrumented and the count of 1 would not hold.
    ASSERT_FALSE(std::filesystem::exists(TestSupport::ProgramDir() / L"libquarrow32.dll"));
    LogCapture log;
    // The path is quoted because it becomes part of a command line, where a space in the folder
    // name would split it.
    LaunchedProcess target = StartDebuggee(
        L"engine_spawn.exe", L"\"" + TestSupport::Fixture(L"x86\\crt_marked.exe").wstring() + L"\"", true);
    TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, true);
    EXPECT_EQ(debugger.Run(), 0u);
    EXPECT_EQ(debugger.GetMetrics().processesWithoutAgent, 1u);
    // The parent passes on the exit code of the child it started, so 23 here also shows that the
    // child was not cut short.
    EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(23));  // the child's own exit code
    ASSERT_EQ(debugger.created.size(), 2u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("libquarrow32.dll. quarrow loads libquarrow32.dll into every 32-bit process it measures"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("'crt_marked.exe' (" + std::to_string(debugger.created[1]) + ") runs un-instrumented."),
              std::string::npos)
        << text;
}

// What differs for a 32-bit process under WOW64: its agent, pointer width and
// addresses, probe and relocator, and how its breakpoints and single steps
// are reported (Windows: the WOW64 codes, and a breakpoint of the 64-bit
// half above 4 GB first; Wine: the plain codes in 32-bit code).
TEST(ProcessLifecycle, Wow64ProcessesAndTheirExceptionCodes)
{
    // One machine value for each kind of process; the checks below set the two against each other
    // property by property.
    const ProcessMachine wow64 = ProcessMachine::ForImage(0x014C);
    const ProcessMachine native = ProcessMachine::ForImage(0x8664);
    EXPECT_TRUE(wow64.IsWow64());
    EXPECT_FALSE(native.IsWow64());
    EXPECT_EQ(std::wstring(wow64.AgentFileName()), L"libquarrow32.dll");
    EXPECT_EQ(std::wstring(native.AgentFileName()), L"libquarrow.dll");
    EXPECT_EQ(std::string(wow64.AgentKind()), "32-bit");
    EXPECT_EQ(wow64.PointerSize(), 4u);
    EXPECT_EQ(native.PointerSize(), 8u);
    // Only the low 32 bits count for a WOW64 process: 0xFFFFFFFF00401000 becomes 0x401000. A
    // native address such as 0x7FF600401000 is wider than that and must come back unchanged.
    EXPECT_EQ(wow64.Address(0xFFFFFFFF00401000ull), 0x401000u);
    EXPECT_EQ(native.Address(0x7FF600401000ull), 0x7FF600401000u);
    EXPECT_EQ(wow64.Relocator(), RelocatorArchitecture::X86);
    EXPECT_EQ(native.Relocator(), RelocatorArchitecture::X64);
    EXPECT_EQ(wow64.Probe().length, 1u);
    EXPECT_EQ(wow64.Probe().word, 0xCCu);
    // MakeInjector returns an owning temporary that lives until the end of the statement, long
    // enough for the cast to look at its type.
    EXPECT_NE(dynamic_cast<InjectWithWow64APC*>(wow64.MakeInjector().get()), nullptr);
    EXPECT_NE(dynamic_cast<InjectWithAPC*>(native.MakeInjector().get()), nullptr);
    // The test program is itself a 64-bit process, which makes it a handy real process for the
    // look-up by id.
    EXPECT_FALSE(ProcessMachine::ForProcessId(GetCurrentProcessId()).IsWow64());

    struct Case {
        const char* name;
        bool wow64;
        DWORD code;
        uint64_t address;
        DWORD plain;
        bool nativeHalf;
    };
    // The 64-bit half is recognised from three things together: a WOW64 process, the plain
    // breakpoint code and an address above 4 GB. 0x7FFA12345678 qualifies in a WOW64 process,
    // 0x7BC56490 does not, and the same high address in a native process is just an ordinary
    // breakpoint.
    const Case cases[] = {
        {"Windows: WOW64 breakpoint", true, 0x4000001F, 0x7BC56490, 0x80000003, false},
        {"Windows: WOW64 single step", true, 0x4000001E, 0x401000, 0x80000004, false},
        {"Windows: the 64-bit half's breakpoint", true, 0x80000003, 0x7FFA12345678ull, 0x80000003, true},
        {"Wine: breakpoint in 32-bit code", true, 0x80000003, 0x7BC56490, 0x80000003, false},
        {"Wine: single step in 32-bit code", true, 0x80000004, 0x401000, 0x80000004, false},
        {"a native process's breakpoint", false, 0x80000003, 0x7FFA12345678ull, 0x80000003, false},
        {"an access violation", true, 0xC0000005, 0x401000, 0xC0000005, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two WOW64 codes are mapped to their plain counterparts, 0x4000001F to 0x80000003 and
        // 0x4000001E to 0x80000004; other codes, such as the access violation, pass through
        // unchanged.
        EXPECT_EQ(ProcessMachine::PlainCode(c.code), c.plain);
        EXPECT_EQ(ProcessMachine(c.wow64).IsNativeHalfBreakpoint(c.code, c.address), c.nativeHalf);
    }
}

// When the main process cannot be measured there is nothing left to run for: Run returns the
// failure's status, the target is terminated and the log gives the reason.
TEST(ProcessLifecycle, MainProcessFailuresEndTheRun)
{
    struct Case {
        const char* name;
        const wchar_t* fixture;
        bool agentPresent;
        uint32_t status;
        const char* message;
    };
    // The second case has the agent in place, so its failure can come only from the image that has
    // no PDB.
    const Case cases[] = {
        {"agent missing", L"engine_spawn.exe", false, 0x8007000C, "Agent DLL not found: "},
        {"no function to track", L"nodebug-x64.exe", true, 0x8007000B,
         "'nodebug-x64.exe' has no PDB, and quarrow finds functions and lines only in a PDB: build it with "
         "-gcodeview (clang, gcc) or /Zi (MSVC)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentFile agent(c.agentPresent);
        LogCapture log;
        LaunchedProcess target = StartDebuggee(c.fixture, L"", false);
        // Has to be built before target is moved into the debugger, as it takes the handle from
        // it.
        ProcessWatch watch(target.processHandle);
        TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, false);
        debugger.EnableCoverage();
        EXPECT_EQ(debugger.Run(), c.status);
        EXPECT_TRUE(watch.Exited(2000));
        EXPECT_EQ(watch.ExitCode(), 1u);  // terminated by the tear-down
        EXPECT_NE(log.Text().find(c.message), std::string::npos);
    }
}

// A source root that relates nothing (here an empty one; the child's PDB
// also records one path as an empty text) costs the relative paths, never
// the run: the main process and the followed child are both measured and
// the child runs to its end.
TEST(ProcessLifecycle, SourceRootThatRelatesNothingEndsNoProcess)
{
    AgentFile agent(true);
    LogCapture log;
    // Passed to engine_spawn.exe as the command line of the child to start, hence the quotes
    // around the path.
    const std::wstring child = L"\"" + TestSupport::Fixture(L"tracker_unnamed-x64.exe").wstring() + L"\"";
    LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", child, true);
    const uint32_t mainId = target.processId;
    TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, true);
    debugger.SetSourceRoot(std::string());
    debugger.EnableCoverage();
    // Starts as a failure value, so that 0 below can only have come from Run.
    uint32_t status = 1;
    ASSERT_NO_THROW(status = debugger.Run());
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(13));  // the child's own exit code
    ASSERT_EQ(debugger.created.size(), 2u);
    // Both processes must have a database and probe addresses, which shows that they were really
    // measured and did not merely survive.
    for (const uint32_t processId : debugger.created) {
        SCOPED_TRACE(processId == mainId ? "main process" : "child");
        DebuggeeProcess* record = debugger.Record(processId);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->tracker.initialized);
        ASSERT_TRUE(record->tracker.database);
        EXPECT_FALSE(record->tracker.GetProbeAddresses().empty());
    }
    EXPECT_EQ(log.Text().find("Failed to create coverage database"), std::string::npos);
}

// Checks the order on a mixture of one real record and several made-up ones. The expected rule is:
// the main process first, then the others by rising id, each with its own tracker before those of
// its modules. Uninitialised trackers are left out, and so is a tracker whose database was already
// listed.
TEST(ProcessLifecycle, CollectCoverageTrackersOrder)
{
    AgentFile agent(true);
    LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"child", false);
    const uint32_t mainId = target.processId;
    TestAgentDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, true);
    // Coverage is not enabled for this run. It only supplies a genuine main record, whose tracker
    // is filled in by hand below.
    ASSERT_EQ(debugger.Run(), 0u);
    DebuggeeProcess* main = debugger.Record(mainId);
    ASSERT_NE(main, nullptr);

    // Stands for one library measured in two processes that write to the same database.
    auto shared = std::make_shared<Database::CoverageDatabase>();
    auto addModule = [](DebuggeeProcess& process, std::shared_ptr<Database::CoverageDatabase> database) {
        auto module = std::make_unique<InstrumentedModule>();
        module->tracker.initialized = true;
        module->tracker.database = std::move(database);
        // Taken before the module is moved into the list. The pointer stays valid, since moving a
        // unique_ptr does not move the object it owns.
        CoverageTracker* tracker = &module->tracker;
        process.modules.push_back(std::move(module));
        return tracker;
    };
    auto addProcess = [&](uint32_t id, bool initialized) {
        auto record = std::make_unique<DebuggeeProcess>();
        record->processId = id;
        record->tracker.initialized = initialized;
        DebuggeeProcess* process = record.get();
        // The debugger owns the record from here on; the raw pointer returned is valid as long as
        // the entry stays in the map.
        debugger.Processes()[id] = std::move(record);
        return process;
    };
    main->tracker.initialized = true;
    main->tracker.database = std::make_shared<Database::CoverageDatabase>();
    CoverageTracker* mainModule = addModule(*main, shared);
    // The ids are added as 7, 3, 5, 9, so a collection in order of insertion would not match the
    // expected list.
    DebuggeeProcess* seven = addProcess(7, true);
    addModule(*seven, shared);  // same database as the main process's library: dropped
    // A null database is not treated as a duplicate of another null one: this tracker and the one
    // of process 9 must both be listed.
    CoverageTracker* sevenModule = addModule(*seven, nullptr);
    DebuggeeProcess* three = addProcess(3, true);
    DebuggeeProcess* five = addProcess(5, false);  // nothing measured: skipped
    DebuggeeProcess* nine = addProcess(9, false);  // only a library measured
    CoverageTracker* nineModule = addModule(*nine, nullptr);
    (void)five;

    // Process 3 comes before 7 in spite of being added later. Missing are the shared module of 7,
    // everything of 5, and the own tracker of 9, whose module is listed all the same.
    const std::vector<CoverageTracker*> expected = {&main->tracker, mainModule, &three->tracker,
                                                    &seven->tracker, sevenModule, nineModule};
    // Compares pointers, so both the identity and the position of each tracker have to match.
    EXPECT_EQ(debugger.CollectCoverageTrackers(), expected);
}

// Whether an agent counts as failed depends on the last stage it reached and, at stage 0, on
// whether its image was ever mapped. Stages 1 and 2 count as failures, stages 4 and 5 do not, and
// at stage 99 the error code selects the wording.
TEST(ProcessLifecycle, AgentStagesCountedAsNoAgent)
{
    struct Case {
        uint32_t stage;
        uint32_t errorCode;
        bool agentMapped;
        bool counted;
        const char* text;  // part of the message when counted
    };
    const Case cases[] = {
        {0, 0, false, false, nullptr},  // never loaded: not an agent failure
        {0, 0, true, true, "never connected"},
        {1, 0, true, true, "(stage 1)"},
        {2, 0, true, true, "(stage 2)"},
        {2, 0, false, true, "(stage 2)"},  // its mapping went away before the exit
        {4, 0, true, false, nullptr},
        {5, 0, true, false, nullptr},
        {99, 0xC5A70004, true, true, "disagree on the shared-memory layout (agent v4, quarrow v4)"},
        {99, 0xC0000005, true, true, "failed to start (error 0xc0000005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << " mapped " << c.agentMapped);
        auto message = SharedMemoryManager::DescribeAgentFailure("app.exe", 12, c.stage, c.errorCode, c.agentMapped);
        // An assertion, because the message is dereferenced below; c.text is null in the cases
        // that are not counted.
        ASSERT_EQ(message.has_value(), c.counted);
        if (c.counted) {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix.
            EXPECT_EQ(message->rfind("'app.exe' (12): ", 0), 0u) << *message;
            EXPECT_NE(message->find(c.text), std::string::npos) << *message;
        }
    }
}

} // namespace

namespace {

// The bootstrap check against this process's own memory: a 64-byte "agent
// image" whose block is answered only when every check holds.
TEST(ProcessLifecycle, BootstrapRequestChecks)
{
    // Static storage gives the image a fixed address for the whole test. A 24-byte block fits as
    // long as it starts no later than base + 40.
    alignas(8) static uint8_t image[64];
    const uint64_t base = reinterpret_cast<uint64_t>(image);
    std::vector<AgentMapping> mappings;
    RecordAgentMapping(mappings, 0x1000, 0);  // headers unreadable: never matches
    RecordAgentMapping(mappings, base, sizeof(image));
    BootstrapBlock reply{AgentLayout::kBootstrapMagic, AgentLayout::kBootstrapVersion, {}};
    // Fills the nonce with 1 to 16, so that a written reply can be told from the zeroed image.
    for (int i = 0; i < 16; ++i)
        reply.nonce[i] = static_cast<uint8_t>(i + 1);

    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint64_t version;
        DWORD parameters;
        bool firstChance;
        bool withReply;
        BootstrapOutcome outcome;
    };
    // There are three outcomes. A request of the wrong form, or with a block that is not wholly
    // inside a recorded image, is not the agent's. One that is the agent's but has a short block,
    // another version or no regions to offer is recognised without a reply. The rest are answered.
    // At the upper edge, base + 40 + 24 is exactly the image end, while base + 41 + 24 is one byte
    // past it.
    const Case cases[] = {
        {"answered", base + 8, 24, 1, 3, true, true, BootstrapOutcome::Answered},
        {"second chance", base + 8, 24, 1, 3, false, true, BootstrapOutcome::NotAgentRequest},
        {"four parameters", base + 8, 24, 1, 4, true, true, BootstrapOutcome::NotAgentRequest},
        {"two parameters", base + 8, 24, 1, 2, true, true, BootstrapOutcome::NotAgentRequest},
        {"block size 0", base + 8, 0, 1, 3, true, true, BootstrapOutcome::NotAgentRequest},
        {"block in the last 24 bytes", base + 64 - 24, 24, 1, 3, true, true, BootstrapOutcome::Answered},
        {"block size 16", base + 8, 16, 1, 3, true, true, BootstrapOutcome::Recognised},
        {"outside every image", base + 64, 24, 1, 3, true, true, BootstrapOutcome::NotAgentRequest},
        {"block past the image end", base + 64 - 23, 24, 1, 3, true, true, BootstrapOutcome::NotAgentRequest},
        {"version 2", base + 8, 24, 2, 3, true, true, BootstrapOutcome::Recognised},
        {"no regions", base + 8, 24, 1, 3, true, false, BootstrapOutcome::Recognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the reply of an earlier case. Otherwise "block size 16", which uses the same
        // address as "answered", would seem to have been written.
        std::memset(image, 0, sizeof(image));
        EXCEPTION_RECORD record{};
        record.ExceptionCode = kBootstrapRequestCode;
        record.NumberParameters = c.parameters;
        record.ExceptionInformation[0] = c.address;
        record.ExceptionInformation[1] = c.size;
        record.ExceptionInformation[2] = c.version;
        BootstrapRequestContext context = FindAgentMapping(mappings, GetCurrentProcess(), false, record);
        // Starts afresh for each case, since the flag carries the memory of an earlier request
        // from one call to the next.
        bool answered = false;
        const auto outcome = TryAnswerBootstrap(context, answered, record, c.firstChance,
                                                c.withReply ? std::optional<BootstrapBlock>(reply) : std::nullopt);
        EXPECT_EQ(outcome, c.outcome);
        // A request that is recognised but gets no reply also sets the flag, so it uses up the
        // process's one request.
        EXPECT_EQ(answered, c.outcome != BootstrapOutcome::NotAgentRequest);
        // Keeps the comparison below from reading past the image: in the case "outside every
        // image" the block starts at base + 64.
        const bool inside = c.address >= base && c.address + sizeof(reply) <= base + sizeof(image);
        const bool written =
            inside && std::memcmp(reinterpret_cast<const void*>(c.address), &reply, sizeof(reply)) == 0;
        EXPECT_EQ(written, c.outcome == BootstrapOutcome::Answered);
        // A later request of the same process is passed on.
        if (answered)
            EXPECT_EQ(TryAnswerBootstrap(context, answered, record, true, reply), BootstrapOutcome::NotAgentRequest);
    }
    // Only the low 32 bits of a WOW64 process's block address count.
    EXCEPTION_RECORD record{};
    record.NumberParameters = 3;
    // The low half is 0x1010, which lies in the mapping from 0x1000 to 0x10FF; the upper half is
    // there to be ignored.
    record.ExceptionInformation[0] = 0xDEAD000000001010ull;
    std::vector<AgentMapping> low = {{0x1000, 0x100}};
    EXPECT_EQ(FindAgentMapping(low, GetCurrentProcess(), true, record).mapping.size, 0x100u);
    // Read as a native address the full value lies in no mapping, and a mapping of size 0 is how
    // the look-up reports that.
    EXPECT_EQ(FindAgentMapping(low, GetCurrentProcess(), false, record).mapping.size, 0u);
    // The result tells whether a mapping with that base was removed, so the second call for the
    // same base finds nothing.
    EXPECT_TRUE(ForgetAgentMapping(low, 0x1000));
    EXPECT_FALSE(ForgetAgentMapping(low, 0x1000));
}

} // namespace
