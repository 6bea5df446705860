// One-shot measurement end to end: the real agent in a fixture under the
// measuring debugger. The expectations are the marks in the fixture's source.

#include "MeasureSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

TEST(AgentOneShot, MarkedLinesAndAnUnchangedProgram)
{
    const Plain plain = RunPlain(L"agent_marked-x64.exe");
    ASSERT_EQ(plain.output.size(), 1u);
    const auto marks = ReadMarks(L"agent_marked.c");
    for (OptimizationMode optimization : {OptimizationMode::FAVOR_SPEED, OptimizationMode::FAVOR_STABILITY}) {
        SCOPED_TRACE(optimization == OptimizationMode::FAVOR_SPEED ? "favour speed" : "favour stability");
        Options options;
        options.optimization = optimization;
        const Measured m = Measure(L"agent_marked-x64.exe", L"agent_marked.c", options);
        ASSERT_TRUE(m.started);
        ExpectLikePlainRun(m, plain, marks, false);
        EXPECT_EQ(m.metrics.processesWithoutAgent, 0u);
        // A one-shot probe is gone after its first hit.
        EXPECT_GT(m.blocks, 0u);
        EXPECT_EQ(m.maxBlockHits, 1u);
        EXPECT_GT(m.metrics.blocksHit, 0u);
        EXPECT_EQ(m.metrics.totalHits, m.metrics.blocksHit);
        EXPECT_EQ(m.metrics.basicBlocks, m.blocks);
        EXPECT_EQ(m.metrics.probesHandedOver, m.blocks);
        EXPECT_NE(m.log.find("Resuming target execution."), std::string::npos);
    }
}

// A `break;` line whose only code is a jmp that the run reaches by a jump
// alone (another block, never run, falls through into it): its marks hold,
// the break line's above all.
TEST(AgentOneShot, LineReachedOnlyByAJumpIsCovered)
{
    const Plain plain = RunPlain(L"agent_jump_line-x64.exe");
    ASSERT_EQ(plain.exitCode, 8);
    const Measured m = Measure(L"agent_jump_line-x64.exe", L"agent_jump_line.c", Options{});
    ASSERT_TRUE(m.started);
    EXPECT_EQ(m.status, 0u) << m.log;
    EXPECT_EQ(m.metrics.mainExitCode, std::optional<uint32_t>(8u));
    EXPECT_EQ(m.finalStage, 5u) << m.log;
    ExpectMarks(ReadMarks(L"agent_jump_line.c"), m.lines, false);
}

// Switches whose jump table no bounds check sizes (blocks_byte_switch.c: 256
// and 255 cases on an unsigned char, the low six bits of an int) and a
// 200-case control with one, unoptimised and optimised: every case that runs
// is hit, the one of each switch that never runs is a miss, and the program
// prints and exits as it does alone.
TEST(AgentOneShot, CasesOfSwitchesWithoutABoundsCheck)
{
    for (const wchar_t* fixture : {L"blocks_byte_switch_O0-x64.exe", L"blocks_byte_switch_O2-x64.exe"})
        ExpectOneShotRunLikePlainRun(fixture, L"blocks_byte_switch.c");
}
