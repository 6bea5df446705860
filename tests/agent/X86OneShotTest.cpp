// A 32-bit x86 program with the C runtime of the i686 mingw tool chain,
// measured in one-shot mode end to end: the engine loads libquarrow32 into
// the WOW64 process, answers its bootstrap and reads its hits. The
// expectations are the marks in the fixture's source.

#include "MeasureSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

TEST(X86OneShot, MarkedLinesAndAnUnchangedProgram)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"x86\\crt_marked.exe");
    ASSERT_EQ(plain.output.size(), 1u);
    const auto marks = ReadMarks(L"crt_marked.c");
    for (OptimizationMode optimization : {OptimizationMode::FAVOR_SPEED, OptimizationMode::FAVOR_STABILITY}) {
        SCOPED_TRACE(optimization == OptimizationMode::FAVOR_SPEED ? "favour speed" : "favour stability");
        Options options;
        options.optimization = optimization;
        const Measured m = Measure(L"x86\\crt_marked.exe", L"crt_marked.c", options);
        ASSERT_TRUE(m.started);
        ExpectLikePlainRun(m, plain, marks, false);
        EXPECT_EQ(m.metrics.processesWithoutAgent, 0u);
        EXPECT_GT(m.blocks, 0u);
        EXPECT_EQ(m.maxBlockHits, 1u);
        EXPECT_EQ(m.metrics.totalHits, m.metrics.blocksHit);
        EXPECT_EQ(m.metrics.probesHandedOver, m.blocks);
        // The 32-bit agent, loaded through the WOW64 APC.
        EXPECT_NE(m.log.find("Loading 32-bit coverage agent: "), std::string::npos) << m.log;
        EXPECT_NE(m.log.find("libquarrow32.dll"), std::string::npos);
        EXPECT_NE(m.log.find("agent bootstrap answered."), std::string::npos);
    }
}

// The Visual C++ ABI program with a cleanup funclet and a catch handler that
// only the exception machinery reaches: both lines are hit.
TEST(X86OneShot, CleanupFuncletAndCatchHandlerOfAVisualCxxProgram)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"vc_unwind-x86.exe");
    EXPECT_EQ(plain.exitCode, 6);
    ASSERT_EQ(plain.output, std::vector<std::string>{"caught 6, unwound 6, resumed 17"});
    const Measured m = Measure(L"vc_unwind-x86.exe", L"vc_unwind.cpp", Options{});
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, ReadMarks(L"vc_unwind.cpp"), false);
    EXPECT_EQ(m.maxBlockHits, 1u);
}

// The catch handler of a C++ program with gcc-style tables (three throws, each
// caught) is hit, and the program prints and exits as alone.
TEST(X86OneShot, CatchHandlersOfGccStyleTablesAreHit)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"x86\\crt_catch.exe");
    ASSERT_EQ(plain.output, std::vector<std::string>{"caught 6"});
    ASSERT_EQ(plain.exitCode, 6);
    const Measured m = Measure(L"x86\\crt_catch.exe", L"crt_catch.cpp", Options{});
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, ReadMarks(L"crt_catch.cpp"), false);
    EXPECT_EQ(m.maxBlockHits, 1u);
}

// Switches whose jump table no bounds check sizes, as clang builds them for
// 32-bit x86 at -O0, -O1 and -O2 (blocks_byte_switch.c): every case that runs
// is hit, the one of each switch that never runs is a miss, and the program
// prints and exits as it does alone.
TEST(X86OneShot, CasesOfSwitchesWithoutABoundsCheck)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    for (const wchar_t* fixture :
         {L"blocks_byte_switch_O0-x86.exe", L"blocks_byte_switch_O1-x86.exe", L"blocks_byte_switch_O2-x86.exe"})
        ExpectOneShotRunLikePlainRun(fixture, L"blocks_byte_switch.c");
}
