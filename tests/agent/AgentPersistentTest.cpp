// Persistent measurement end to end: every execution of a probed block is
// counted, so the marks' exact counts must come back, in both write
// strategies. Eight threads on one loop count exactly too: the main image's
// probes run the replaced instruction out of line from stubs, so no thread
// passes a probe while another has it taken out. (A probe taken out to step
// over it lets the other threads run through the restored instruction
// uncounted: without stubs this loop counted 1458 to 2734 of 4000 here, at
// load averages from 7 to 38.)

#include "MeasureSupport.h"

#include <gtest/gtest.h>

using namespace AgentMeasure;

TEST(AgentPersistent, ExactCountsInBothWriteStrategies)
{
    const Plain plain = RunPlain(L"agent_marked-x64.exe");
    const auto marks = ReadMarks(L"agent_marked.c");
    std::map<int, int64_t> first;
    for (OptimizationMode optimization : {OptimizationMode::FAVOR_SPEED, OptimizationMode::FAVOR_STABILITY}) {
        SCOPED_TRACE(optimization == OptimizationMode::FAVOR_SPEED ? "favour speed" : "favour stability");
        Options options;
        options.mode = ExecutionMode::PERSISTENT;
        options.optimization = optimization;
        const Measured m = Measure(L"agent_marked-x64.exe", L"agent_marked.c", options);
        ASSERT_TRUE(m.started);
        ExpectLikePlainRun(m, plain, marks, true);
        EXPECT_GE(m.metrics.totalHits, 1000u + 500u + 100u);
        if (first.empty())
            first = m.lines;
        else
            EXPECT_EQ(m.lines, first);
    }
}

TEST(AgentPersistent, EightThreadsOnOneLoop)
{
    const Plain plain = RunPlain(L"agent_threads-x64.exe");
    const auto marks = ReadMarks(L"agent_threads.c");
    Options options;
    options.mode = ExecutionMode::PERSISTENT;
    const Measured m = Measure(L"agent_threads-x64.exe", L"agent_threads.c", options);
    ASSERT_TRUE(m.started);
    // What the exact count rests on: no probe of the program is taken out.
    EXPECT_NE(m.log.find("; 0 take the probe out."), std::string::npos)
        << "a probe runs without a stub, so threads may pass it uncounted while another has it out:\n"
        << m.log;
    ExpectLikePlainRun(m, plain, marks, true);
}
