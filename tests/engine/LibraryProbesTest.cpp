// The probes that the engine plants and takes itself in a library selected
// under `modules:`, on real processes under Wine.
#include "engine/ProbeMeasure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using ProbeTest::ExpectMarks;
using ProbeTest::Measure;
using ProbeTest::Measured;
using ProbeTest::Options;
using testing::Contains;
using testing::HasSubstr;

namespace {

bool HasLine(const Measured& measured, const std::string& line)
{
    return std::find(measured.output.begin(), measured.output.end(), line) != measured.output.end();
}

} // namespace

// The program has nothing of its own to measure and loads the library at run
// time. In one-shot mode the engine takes every probe alone; in persistent
// mode the library imports the agent, which the engine's probes then share
// the process with.
TEST(LibraryProbes, CountsOfALibraryLoadedAtRunTime)
{
    struct Case {
        const char* name;
        ExecutionMode mode;
        const wchar_t* argument;
        uint64_t times;
    };
    const Case cases[] = {
        {"one-shot", ExecutionMode::ONE_SHOT, L"all", 1},
        {"one-shot, the library loaded twice", ExecutionMode::ONE_SHOT, L"reload", 2},
        {"persistent, stepping over restored probes", ExecutionMode::PERSISTENT, L"all", 1},
        {"persistent, the library loaded twice", ExecutionMode::PERSISTENT, L"reload", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.mode = c.mode;
        options.arguments = {c.argument};
        const Measured measured = Measure(options);
        EXPECT_EQ(measured.status, 0u);
        EXPECT_EQ(measured.exitCode, 0u);
        EXPECT_GT(measured.metrics.probesHandedOver, 0u);
        if (c.mode == ExecutionMode::ONE_SHOT) {
            EXPECT_EQ(measured.census.agentStage, 0u) << "no agent in a process without functions of its own";
            EXPECT_EQ(measured.census.stubsReady, 0u);
        } else {
            // In persistent mode the library imports the agent, which then
            // serves the library's probes alone.
            EXPECT_TRUE(AgentLayout::AgentRan(measured.census.agentStage)) << measured.census.agentStage;
        }
        EXPECT_THAT(measured.log, HasSubstr("Instrumented '"));
        ExpectMarks(measured.lines, c.times, c.mode == ExecutionMode::ONE_SHOT);
        if (std::wstring(c.argument) == L"reload") {
            const auto works = std::count_if(measured.output.begin(), measured.output.end(),
                                             [](const std::string& line) { return line.rfind("work: ", 0) == 0; });
            EXPECT_EQ(works, 2);
        }
        if (c.mode == ExecutionMode::ONE_SHOT) {
            EXPECT_FALSE(HasLine(measured, "fault: 2")) << "the handler saw another address";
            EXPECT_FALSE(HasLine(measured, "fault: 3")) << "the handler saw a trap flag";
            EXPECT_TRUE(HasLine(measured, "fault: 1"));
        } else {
            // Without the agent nobody in the target clears the engine's step
            // bit before the program's handlers run: they may see it, but the
            // address is right and the program goes on.
            EXPECT_TRUE(HasLine(measured, "fault: 1") || HasLine(measured, "fault: 3"));
        }
    }
}

// The program imports the library, so its probes exist at the initial
// breakpoint and the agent is loaded for them alone: persistent probes run
// out of line once the agent is ready, and give the same counts as without
// stubs.
TEST(LibraryProbes, PersistentWithAndWithoutStubs)
{
    for (const bool stubs : {true, false}) {
        SCOPED_TRACE(stubs ? "stubs" : "no stubs");
        Options options;
        options.mode = ExecutionMode::PERSISTENT;
        options.program = L"probes_host_static.exe";
        options.arguments = {L"all"};
        options.stubs = stubs;
        const Measured measured = Measure(options);
        EXPECT_EQ(measured.status, 0u);
        EXPECT_EQ(measured.exitCode, 0u);
        EXPECT_TRUE(HasLine(measured, "fault: 1")) << "the handler saw another address or a trap flag";
        ExpectMarks(measured.lines, 1, false);
        EXPECT_TRUE(AgentLayout::AgentRan(measured.census.agentStage)) << measured.census.agentStage;
        if (stubs) {
            EXPECT_GT(measured.census.stubsReady, 0u) << "no probe ran out of line";
            EXPECT_TRUE(measured.census.poolValid);
            EXPECT_EQ(measured.census.stubPoolCount, 1u);
            EXPECT_THAT(measured.log, HasSubstr("probes_lib.dll' lie at 0x"));
        } else {
            EXPECT_EQ(measured.census.stubsReady, 0u);
            EXPECT_FALSE(measured.census.poolValid);
        }
    }
}

// Eight threads in one loop of the library at once: with stubs no thread
// ever finds a probe taken out, so every pass is counted.
TEST(LibraryProbes, EightThreadsWithStubsCountExactly)
{
    Options options;
    options.mode = ExecutionMode::PERSISTENT;
    options.program = L"probes_host_static.exe";
    options.arguments = {L"threads"};
    const Measured measured = Measure(options);
    EXPECT_EQ(measured.status, 0u);
    EXPECT_TRUE(HasLine(measured, "threads: done"));
    EXPECT_GT(measured.census.stubsReady, 0u);
    ExpectMarks(measured.lines, 8, false);
}
