// 32-bit x86 programs with the C runtime in persistent mode end to end,
// with libquarrow32 in the WOW64 process: exact counts in both write
// strategies, eight threads on one loop counted exactly (the main image's
// probes run out of line from stubs the x86 relocator made), and a block that
// starts with pushf stepped over without stubs, in 32-bit and in x64: the
// flags it pushes must not carry the agent's trap flag.

#include "MeasureSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

TEST(X86Persistent, ExactCountsInBothWriteStrategies)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"x86\\crt_marked.exe");
    const auto marks = ReadMarks(L"crt_marked.c");
    std::map<int, int64_t> first;
    for (OptimizationMode optimization : {OptimizationMode::FAVOR_SPEED, OptimizationMode::FAVOR_STABILITY}) {
        SCOPED_TRACE(optimization == OptimizationMode::FAVOR_SPEED ? "favour speed" : "favour stability");
        Options options;
        options.mode = ExecutionMode::PERSISTENT;
        options.optimization = optimization;
        const Measured m = Measure(L"x86\\crt_marked.exe", L"crt_marked.c", options);
        ASSERT_TRUE(m.started);
        ExpectLikePlainRun(m, plain, marks, true);
        EXPECT_NE(m.log.find("probes run the instruction under them out of line"), std::string::npos) << m.log;
        if (first.empty())
            first = m.lines;
        else
            EXPECT_EQ(m.lines, first);
    }
}

// A C++ program that throws three times and catches each time: no branch
// reaches its catch handler, only the gcc-style exception tables name it, and
// its lines count exactly while the program prints and exits as alone.
TEST(X86Persistent, CatchHandlersOfGccStyleTablesCountExactly)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"x86\\crt_catch.exe");
    ASSERT_EQ(plain.output, std::vector<std::string>{"caught 6"});
    ASSERT_EQ(plain.exitCode, 6);
    const auto marks = ReadMarks(L"crt_catch.cpp");
    Options options;
    options.mode = ExecutionMode::PERSISTENT;
    const Measured m = Measure(L"x86\\crt_catch.exe", L"crt_catch.cpp", options);
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, marks, true);
}

TEST(X86Persistent, EightThreadsOnOneLoop)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"x86\\crt_threads.exe");
    const auto marks = ReadMarks(L"crt_threads.c");
    Options options;
    options.mode = ExecutionMode::PERSISTENT;
    const Measured m = Measure(L"x86\\crt_threads.exe", L"crt_threads.c", options);
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, marks, true);
}

// Without stubs every probe is taken out and the thread single-steps the
// instruction under it; the pushf block's flags (and the program's exit)
// must be those of the plain run. The x64 program first: it runs wherever
// the 32-bit one cannot.
TEST(X86Persistent, PushfSteppedOverWithoutStubs)
{
    for (const wchar_t* fixture : {L"crt_marked.exe", L"x86\\crt_marked.exe"}) {
        const bool thirtyTwoBit = fixture[0] == L'x';
        if (thirtyTwoBit)
            QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
        SCOPED_TRACE(testing::Message() << (thirtyTwoBit ? "32-bit" : "x64"));
        const Plain plain = RunPlain(fixture);
        ASSERT_EQ(plain.output.size(), 1u);
        ASSERT_NE(plain.output[0].find(", 0 trap flags"), std::string::npos) << plain.output[0];
        Options options;
        options.mode = ExecutionMode::PERSISTENT;
        options.prepare = [](MeasuringDebugger& debugger) { debugger.SetOutOfLineStubs(false); };
        const Measured m = Measure(fixture, L"crt_marked.c", options);
        ASSERT_TRUE(m.started);
        ExpectLikePlainRun(m, plain, ReadMarks(L"crt_marked.c"), true);
        EXPECT_EQ(m.log.find("out of line"), std::string::npos);
    }
}

// A Visual C++ ABI program (vcruntime140's frame handler and throw): thrower's
// cleanup funclet and run's catch handler, which only the exception
// machinery reaches, each run three times and are counted exactly.
TEST(X86Persistent, CleanupFuncletAndCatchHandlerOfAVisualCxxProgram)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const Plain plain = RunPlain(L"vc_unwind-x86.exe");
    EXPECT_EQ(plain.exitCode, 6);
    ASSERT_EQ(plain.output, std::vector<std::string>{"caught 6, unwound 6, resumed 17"});
    Options options;
    options.mode = ExecutionMode::PERSISTENT;
    const Measured m = Measure(L"vc_unwind-x86.exe", L"vc_unwind.cpp", options);
    ASSERT_TRUE(m.started);
    ExpectLikePlainRun(m, plain, ReadMarks(L"vc_unwind.cpp"), true);
}
