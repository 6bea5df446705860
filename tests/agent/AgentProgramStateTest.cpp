// The program's own state, which the agent's handler meets at a probe: the
// x87 and MMX registers (the handler runs on them), and code pages the
// program made read-only after the agent planted its probes. Measured end to
// end, x64 and 32-bit x86 (the 32-bit runs skip on machines that run no
// 32-bit program); the expectations are the plain run and the marks in the
// fixtures' sources.

#include "MeasureSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

namespace {

struct Way {
    const char* name;
    ExecutionMode mode;
    OptimizationMode optimization;
    bool stubs;
};

// One fixture, x64 first (it runs wherever the 32-bit one cannot), in each
// way: output and exit code as in the plain run, marks met (exactly when
// persistent).
void MeasureBothBuilds(const wchar_t* fixture, const wchar_t* source, std::initializer_list<Way> ways)
{
    for (const bool thirtyTwoBit : {false, true}) {
        if (thirtyTwoBit)
            QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
        const std::wstring image = (thirtyTwoBit ? L"x86\\" : L"") + std::wstring(fixture);
        SCOPED_TRACE(thirtyTwoBit ? "32-bit" : "x64");
        const Plain plain = RunPlain(image);
        ASSERT_EQ(plain.output.size(), 1u);
        const auto marks = ReadMarks(source);
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            Options options;
            options.mode = way.mode;
            options.optimization = way.optimization;
            if (!way.stubs)
                options.prepare = [](MeasuringDebugger& debugger) { debugger.SetOutOfLineStubs(false); };
            const Measured m = Measure(image, source, options);
            ASSERT_TRUE(m.started);
            ExpectLikePlainRun(m, plain, marks, way.mode == ExecutionMode::PERSISTENT);
            EXPECT_EQ(m.metrics.processesWithoutAgent, 0u);
        }
    }
}

} // namespace

// A block that starts with eight values on the x87 stack and one that starts
// in MMX state: the handler must neither read through the x87 (it would find
// no probe, and the program would die of the breakpoint) nor change what the
// program holds there (the sums would differ). Persistent mode runs the
// handler at every pass: from stubs, and stepped over (which writes code at
// both exceptions, here the favour-stability way).
TEST(AgentProgramState, BlocksThatStartInX87AndMmxState)
{
    MeasureBothBuilds(L"crt_fpu_state.exe", L"crt_fpu_state.c",
                      {{"one-shot", ExecutionMode::ONE_SHOT, OptimizationMode::FAVOR_SPEED, true},
                       {"persistent, stubs", ExecutionMode::PERSISTENT, OptimizationMode::FAVOR_SPEED, true},
                       {"persistent, stepped over", ExecutionMode::PERSISTENT, OptimizationMode::FAVOR_STABILITY,
                        false}});
}

// The program makes its code PAGE_EXECUTE_READ, then runs functions whose
// probes are still planted: in favour-speed mode the agent's plain store
// cannot be made there, and the write goes with a protection change, after
// which the program's protection is back (the fixture prints whether its
// code is still sealed). Persistent mode without stubs writes at every pass.
TEST(AgentProgramState, CodeTheProgramMadeReadOnly)
{
    MeasureBothBuilds(L"crt_sealed.exe", L"crt_sealed.c",
                      {{"one-shot", ExecutionMode::ONE_SHOT, OptimizationMode::FAVOR_SPEED, true},
                       {"persistent, stepped over", ExecutionMode::PERSISTENT, OptimizationMode::FAVOR_SPEED,
                        false}});
}
