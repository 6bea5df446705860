// The probes the engine plants and takes itself in a 32-bit library selected
// under `modules:`, in a 32-bit process under WOW64: one-shot, and persistent
// with and without stubs (the same exact counts), the import rewrite of a
// 32-bit library (4-byte thunks) that brings libquarrow32 in with it, and the
// x86 relocator's rewrites run for real in the stubs (probes_lib_x86.c: a
// conditional jump, a call, jecxz, loop and an absolute load at block
// starts; a wrong rewrite changes the program's result).
#include "engine/ProbeMeasure.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using ProbeTest::ExpectMarks;
using ProbeTest::Measure;
using ProbeTest::Measured;
using ProbeTest::Options;
using testing::HasSubstr;
using testing::Not;

namespace {

std::vector<std::string> RunPlain(const std::wstring& program)
{
    std::string output;
    const int exitCode = TestSupport::RunProcess(
        L"\"" + TestSupport::Fixture(program).wstring() + L"\" all", &output);
    EXPECT_EQ(exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST(X86Libraries, OneShotAndPersistentWithAndWithoutStubs)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    struct Case {
        const char* name;
        ExecutionMode mode;
        const wchar_t* program;
        bool stubs;
    };
    const Case cases[] = {
        {"one-shot, loaded at run time", ExecutionMode::ONE_SHOT, L"x86\\probes_host.exe", true},
        {"persistent, imported, stubs", ExecutionMode::PERSISTENT, L"x86\\probes_host_static.exe", true},
        {"persistent, imported, no stubs", ExecutionMode::PERSISTENT, L"x86\\probes_host_static.exe", false},
    };
    const std::vector<std::string> plain = RunPlain(L"x86\\probes_host_static.exe");
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(plain[1], "fault: 1");
    std::map<std::string, std::map<int, int64_t>> persistentFiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool oneShot = c.mode == ExecutionMode::ONE_SHOT;
        Options options;
        options.mode = c.mode;
        options.program = c.program;
        options.arguments = {L"all"};
        options.stubs = c.stubs;
        options.moreFiles = {"*probes_lib_x86.c"};
        const Measured measured = Measure(options);
        EXPECT_EQ(measured.status, 0u) << measured.log;
        EXPECT_EQ(measured.exitCode, 0u);
        // The library computed what it computes without any probe: the
        // relocated stubs ran its code right, and no trap flag leaked.
        EXPECT_EQ(measured.output, plain);
        EXPECT_THAT(measured.log, HasSubstr("probes_lib.dll' (")) << measured.log;
        ExpectMarks(measured.lines, 1, oneShot);
        auto relocated = measured.files.find("probes_lib_x86.c");
        ASSERT_NE(relocated, measured.files.end());
        ExpectMarks(relocated->second, 1, oneShot, "probes_lib_x86.c");
        if (oneShot) {
            EXPECT_EQ(measured.census.agentStage, 0u) << "no agent in a process without functions of its own";
            continue;
        }
        // The import rewrite: the library names libquarrow32, which the
        // loader brings in with it; nothing is queued on the initial thread.
        EXPECT_THAT(measured.log, HasSubstr("probes_lib.dll' imports the agent."));
        EXPECT_THAT(measured.log, HasSubstr("Instrumentation ready for 'probes_host_static.exe'"));
        EXPECT_THAT(measured.log, Not(HasSubstr("Loading 32-bit coverage agent")));
        EXPECT_TRUE(AgentLayout::AgentRan(measured.census.agentStage)) << measured.census.agentStage;
        if (c.stubs) {
            EXPECT_TRUE(measured.census.poolValid);
            EXPECT_GT(measured.census.stubsReady, 0u);
            // Every probe that ran got its stub: the x86 relocator rewrote
            // all of them, none fell back to the step over the probe.
            EXPECT_EQ(measured.census.stubsImpossible, 0u);
        } else {
            EXPECT_EQ(measured.census.stubsReady, 0u);
            EXPECT_FALSE(measured.census.poolValid);
        }
        if (persistentFiles.empty())
            persistentFiles = measured.files;
        else
            EXPECT_EQ(measured.files, persistentFiles) << "stubs on and off differ";
    }
}
