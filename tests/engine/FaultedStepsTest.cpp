// The engine's half of the faulted-step protocol on hand-filled regions, the
// single steps and thread exits that it decides, and one real run in which a
// thread exits while the engine steps it over a probe.
#include "engine/FaultedSteps.h"
#include "engine/LaunchTestSupport.h"
#include "engine/ProbeMeasure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using namespace FaultedSteps;
using testing::HasSubstr;

namespace {

constexpr uint32_t kThread = 0x1234;
constexpr DWORD kSingleStep = 0x80000004;

// A process record whose views point at regions made here.
struct HandFilled {
    std::unique_ptr<BreakpointsRegion> breakpoints = std::make_unique<BreakpointsRegion>();
    std::unique_ptr<CoverageRegion> coverage = std::make_unique<CoverageRegion>();
    std::vector<uint64_t> mainProbes;
    DebuggeeProcess process;

    // Without regions the views keep their defaults, and a published step gets no slot: its slot
    // number is -1.
    explicit HandFilled(bool withRegions = true)
    {
        process.processId = 77;
        // The target is the test program itself, so a probe the engine writes into the target
        // lands in the static byte arrays that some tests use as code.
        process.processHandle = GetCurrentProcess();
        if (!withRegions)
            return;
        process.views.faultedStepSlots = breakpoints->faultedStepSlots;
        process.views.faultedStepSlotsUsed = &breakpoints->faultedStepSlotsUsed;
        process.views.stubPools = breakpoints->stubPools;
        process.views.stubPoolCount = &breakpoints->stubPoolCount;
        process.views.stepStatus = coverage->stepStatus;
        process.views.probeOut = coverage->probeOut;
        process.views.coverage = coverage.get();
    }
    // The view holds just a pointer and a count, so the addresses are kept in mainProbes for as
    // long as the process record uses them.
    void SetMainProbes(std::vector<uint64_t> addresses)
    {
        mainProbes = std::move(addresses);
        process.views.probeAddresses = mainProbes.data();
        process.views.probeAddressCount = mainProbes.size();
    }
    // Indexing the map adds an empty list for a thread that has none. Tests that a thread's entry
    // is gone therefore use count() on the map instead.
    const std::vector<FaultedStep>& Steps(uint32_t thread = kThread) { return process.faultedSteps[thread]; }
    // The agent's answer for an entry: acknowledged, and optionally resumed.
    void Acknowledge(const FaultedStep& step, bool resumed = false)
    {
        // The answer goes into the status word with the same index as the step's slot and carries
        // the step's own sequence number, which ties it to this use of the slot.
        coverage->stepStatus[step.slot] = step.sequence | (resumed ? AgentLayout::kStepStatusContinued : 0);
    }
};

// Opens two handlers of AgentDebugger to direct calls. It is built on an empty LaunchedProcess, so
// no debug loop runs and the tests pass in the process record and the event themselves.
class Probes : public AgentDebugger {
public:
    Probes() : AgentDebugger(LaunchedProcess{}, nullptr, ExecutionMode::PERSISTENT, false) {}
    using AgentDebugger::HandleModuleBreakpoint;
    using AgentDebugger::HandleThreadExit;
};

// Builds a first-chance single-step exception. The process id 77 is the one HandFilled gives its
// record.
DEBUG_EVENT SingleStepEvent(uint32_t thread, uint64_t address)
{
    DEBUG_EVENT event{};
    event.dwDebugEventCode = EXCEPTION_DEBUG_EVENT;
    event.dwProcessId = 77;
    event.dwThreadId = thread;
    event.u.Exception.ExceptionRecord.ExceptionCode = kSingleStep;
    event.u.Exception.ExceptionRecord.ExceptionAddress = reinterpret_cast<PVOID>(address);
    event.u.Exception.dwFirstChance = 1;
    return event;
}

} // namespace

// Zero in a status word means the agent has not answered, and bit 31 marks a resumed step, so a
// sequence number can use neither. From counter 0x7FFFFFFF the next value would be 0x80000000; the
// published sequence is 1 instead, while the counter itself still moves on by one.
TEST(FaultedSteps, SequenceNumbersSkipZeroAndBit31)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 2}, {0x7FFFFFFE, 0x7FFFFFFF}, {0x7FFFFFFF, 1}};
    for (const auto& [counter, sequence] : cases) {
        SCOPED_TRACE(counter);
        HandFilled regions;
        regions.process.faultedStepSequence = counter;
        PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
        ASSERT_EQ(regions.Steps().size(), 1u);
        EXPECT_EQ(regions.Steps()[0].sequence, sequence);
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].sequence, sequence);
        EXPECT_EQ(regions.process.faultedStepSequence, counter + 1);
    }
}

// A thread id of 0 marks a free slot. With slot 0 taken the step lands in slot 1, and the used
// count rises from 1 to 2. The stack pointer is checked in the engine's own entry, where later
// pruning needs it.
TEST(FaultedSteps, PublicationFillsTheFirstFreeSlot)
{
    HandFilled regions;
    regions.breakpoints->faultedStepSlots[0].threadId = 99;  // taken by another thread
    regions.breakpoints->faultedStepSlotsUsed = 1;
    PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
    const FaultedStepSlot& slot = regions.breakpoints->faultedStepSlots[1];
    EXPECT_EQ(slot.threadId, kThread);
    EXPECT_EQ(slot.probeAddress, 0x401000u);
    EXPECT_EQ(slot.sequence, 1u);
    EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, 2u);
    const FaultedStep& step = regions.Steps()[0];
    EXPECT_EQ(step.slot, 1);
    EXPECT_EQ(step.stackPointer, 0x7000u);
}

// Acknowledged and resumed exclude each other, and seen is true for either. For sequence 5, status
// 5 is acknowledged and 5 with bit 31 is resumed. Status 4, with or without the bit, is left from
// an earlier use of the slot and must match nothing.
TEST(FaultedSteps, StatusWordTests)
{
    struct Case {
        const char* name;
        uint32_t status;
        bool acknowledged, resumed, seen;
    };
    HandFilled regions;
    regions.process.faultedStepSequence = 4;  // the entry's sequence is 5
    PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
    const FaultedStep step = regions.Steps()[0];
    ASSERT_EQ(step.sequence, 5u);
    const Case cases[] = {
        {"not seen", 0, false, false, false},
        {"acknowledged", 5, true, false, true},
        {"resumed", 5 | 0x80000000u, false, true, true},
        {"an earlier use of the slot", 4, false, false, false},
        {"an earlier use, resumed", 4 | 0x80000000u, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regions.coverage->stepStatus[step.slot] = c.status;
        EXPECT_EQ(IsStepAcknowledged(regions.process, step), c.acknowledged);
        EXPECT_EQ(IsStepResumed(regions.process, step), c.resumed);
        EXPECT_EQ(IsStepSeen(regions.process, step), c.seen);
    }
    // Without a slot every test is false.
    HandFilled none(false);
    PublishFaultedStep(none.process, kThread, 0x401000, 0x7000);
    const FaultedStep& bare = none.Steps()[0];
    EXPECT_EQ(bare.slot, -1);
    EXPECT_FALSE(IsStepAcknowledged(none.process, bare));
    EXPECT_FALSE(IsStepResumed(none.process, bare));
    EXPECT_FALSE(IsStepSeen(none.process, bare));
}

// The older entry stays in the engine's list and keeps its slot, but the slot's address is
// overwritten with kRetiredSlotAddress. A search by thread and probe address can then match just
// slot 1, which belongs to the newer fault.
TEST(FaultedSteps, TwoFaultsAtOneProbeLeaveOnlyTheNewestFindable)
{
    HandFilled regions;
    PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
    // Unacknowledged entries are dropped at the thread's next publication, so without this the
    // list would hold one entry and slot 0 would be reused rather than retired.
    regions.Acknowledge(regions.Steps()[0]);
    // The handler of the first fault is still running deeper in the stack.
    PublishFaultedStep(regions.process, kThread, 0x401000, 0x6000);
    ASSERT_EQ(regions.Steps().size(), 2u);
    EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].probeAddress, kRetiredSlotAddress);
    EXPECT_EQ(regions.breakpoints->faultedStepSlots[1].probeAddress, 0x401000u);
    EXPECT_EQ(regions.breakpoints->faultedStepSlots[1].threadId, kThread);
}

// Publishing a second fault first prunes the thread's older entries. One recorded at stack 0x7000
// survives if it was acknowledged and the stack is now lower, as at 0x6000. At 0x8000 the thread
// has left the fault's frame. A stack of 0 means unreadable and must not pass for a very deep one.
TEST(FaultedSteps, PruningByStack)
{
    struct Case {
        const char* name;
        bool acknowledged;
        uint64_t stackNow;
        bool kept;
    };
    const Case cases[] = {
        {"acknowledged, deeper now", true, 0x6000, true},
        {"acknowledged, back above the fault", true, 0x8000, false},
        {"acknowledged, stack unreadable now", true, 0, false},
        {"not acknowledged", false, 0x6000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFilled regions;
        PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
        if (c.acknowledged)
            regions.Acknowledge(regions.Steps()[0]);
        // The second fault is at another probe address, so a kept first slot still shows 0x401000
        // instead of the retired address.
        PublishFaultedStep(regions.process, kThread, 0x402000, c.stackNow);
        EXPECT_EQ(regions.Steps().size(), c.kept ? 2u : 1u);
        // A released slot is the first free one again.
        EXPECT_EQ(regions.Steps().back().slot, c.kept ? 1 : 0);
        EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, c.kept ? 2u : 1u);
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].probeAddress, c.kept ? 0x401000u : 0x402000u);
        EXPECT_EQ(regions.Steps().back().probeAddress, 0x402000u);
    }
}

// Each fault is acknowledged and lies 0x100 deeper than the last, from 0x9000 down to 0x8C00, so
// pruning by stack would keep all five. It is the limit of four per thread that drops the first.
// The list then starts at 0x401010, and the fifth fault, at 0x401040, takes the freed slot 0.
TEST(FaultedSteps, FiveFaultsKeepFourEntries)
{
    HandFilled regions;
    uint64_t stack = 0x9000;
    for (int i = 0; i < 5; ++i) {
        PublishFaultedStep(regions.process, kThread, 0x401000 + 0x10 * i, stack);
        regions.Acknowledge(regions.Steps().back());
        stack -= 0x100;
    }
    const auto& steps = regions.Steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps.front().probeAddress, 0x401010u);
    // The oldest entry's slot was released and taken again by the newest.
    EXPECT_EQ(steps.back().slot, 0);
    EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].probeAddress, 0x401040u);
    EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].sequence, steps.back().sequence);
    for (int slot = 1; slot < 4; ++slot)
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[slot].threadId, kThread);
}

// Slots 5 and 6 are already free below slot 7. Releasing 7 must therefore lower the mark past them
// to 5, one more than the last taken slot, 4, and not merely to 7.
TEST(FaultedSteps, ReleasingLowersTheHighWaterMark)
{
    HandFilled regions;
    FaultedStepSlot* slots = regions.breakpoints->faultedStepSlots;
    for (int i = 0; i < 8; ++i)
        slots[i].threadId = (i == 5 || i == 6) ? 0 : 100 + i;
    regions.breakpoints->faultedStepSlotsUsed = 8;
    // The entry is made by hand with just a slot number, since the release is checked here through
    // the slots and their mark alone.
    FaultedStep step;
    step.slot = 7;
    ReleaseFaultedStepSlot(regions.process, step);
    EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, 5u);
    EXPECT_EQ(slots[7].threadId, 0u);
    // Releasing an inner slot leaves the mark alone.
    step.slot = 2;
    ReleaseFaultedStepSlot(regions.process, step);
    EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, 5u);
}

// Two threads fault while no slot is free. Both publications go without a slot, but just the first
// may write the warning. Thread 4660 in the text is kThread, 0x1234, in decimal.
TEST(FaultedSteps, AllSlotsTakenWarnsOnce)
{
    // The capture comes before the publications, so that their warning goes into its file.
    LaunchTest::LogCapture log;
    HandFilled regions;
    for (auto& slot : regions.breakpoints->faultedStepSlots)
        slot.threadId = 5;
    regions.breakpoints->faultedStepSlotsUsed = AgentLayout::kFaultedStepSlotCount;
    PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
    PublishFaultedStep(regions.process, kThread + 1, 0x402000, 0x7000);
    EXPECT_EQ(regions.Steps().back().slot, -1);
    const std::string text = log.Text();
    const std::string warning = "All 4096 faulted-step slots of process 77 are taken: thread 4660 faulted on the "
                                "instruction under the probe at 0x401000 without one.";
    EXPECT_THAT(text, HasSubstr(warning));
    // The first and the last occurrence are at the same position, so the text appears once. The
    // check above has already ruled out that it is missing altogether.
    EXPECT_EQ(text.find("faulted-step slots of process"), text.rfind("faulted-step slots of process"));
}

// No step over a probe is in progress here, so the thread's newest entry decides whose single step
// it is. If the agent has not seen the fault, the engine takes the event and drops the entry with
// its slot. Otherwise the event is left to the target and the entry stays.
TEST(FaultedSteps, SingleStepsOfTheEnginesStrayBit)
{
    struct Case {
        const char* name;
        uint32_t status;  // of the thread's newest entry
        bool wow64;
        bool taken;
    };
    const Case cases[] = {
        {"the agent has not seen the fault: the engine's own bit", 0, false, true},
        {"acknowledged: the target's", 1, false, false},
        {"resumed: the target's", 1 | 0x80000000u, false, false},
        {"a WOW64 process is never asked", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFilled regions;
        regions.process.isWow64 = c.wow64;
        PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
        // A new record counts from 0, so the entry has sequence 1 and slot 0. The statuses in the
        // table are written for that number.
        regions.coverage->stepStatus[0] = c.status;
        Probes probes;
        EXPECT_EQ(probes.HandleModuleBreakpoint(regions.process, SingleStepEvent(kThread, 0x401002), kSingleStep),
                  c.taken);
        // A taken step removes the thread's key from the map, not just the entry from its list,
        // and brings the used count back to 0.
        EXPECT_EQ(regions.process.faultedSteps.count(kThread), c.taken ? 0u : 1u);
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].threadId, c.taken ? 0u : kThread);
        EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, c.taken ? 0u : 1u);
    }
    // A thread without entries: not the engine's.
    HandFilled regions;
    Probes probes;
    EXPECT_FALSE(probes.HandleModuleBreakpoint(regions.process, SingleStepEvent(kThread, 0x401002), kSingleStep));
}

// When a step over ends, the probe must go back into the code whoever set the trap bit. The bit's
// owner changes just the return value: true if the engine alone asked for the step, false if the
// target did too and still has to get the exception.
TEST(FaultedSteps, SingleStepAfterAStepOver)
{
    // Code of this process stands in for the target's: the probe goes back
    // into it when the step ends.
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "the target's bit was set too" : "the engine's bit alone");
        alignas(16) static uint8_t code[16] = {0x90, 0x90};
        // The array is static and the previous round left 0xCC in it, so the original byte is put
        // back before each round.
        code[0] = 0x8B;
        HandFilled regions;
        InstrumentedModule module;
        const uint64_t address = reinterpret_cast<uint64_t>(code);
        ModuleProbe probe;
        probe.module = &module;
        probe.replacedWord = 0x8B;
        // The probe is out of the code while its thread steps over it, and steppingOver names the
        // address to restore.
        probe.armed = false;
        regions.process.probes[address] = probe;
        regions.process.steppingOver[kThread] = address;
        if (foreign)
            regions.process.foreignStepThreads.insert(kThread);
        Probes probes;
        EXPECT_EQ(probes.HandleModuleBreakpoint(regions.process, SingleStepEvent(kThread, address + 2), kSingleStep),
                  !foreign);
        // 0xCC is the breakpoint instruction, so the engine has written the probe over the
        // original byte 0x8B.
        EXPECT_EQ(code[0], 0xCC);
        EXPECT_TRUE(regions.process.probes[address].armed);
        EXPECT_TRUE(regions.process.steppingOver.empty());
        EXPECT_TRUE(regions.process.foreignStepThreads.empty());
    }
}

// A thread can exit while owing three things: a library probe it was stepping over, its
// faulted-step slots, and a main-image probe the agent took out for it. The handler has to settle
// them all without touching those of another thread.
TEST(FaultedSteps, ThreadExit)
{
    alignas(16) static uint8_t libraryCode[8] = {0x8B, 0x01, 0xC3};
    alignas(16) static uint8_t mainCode[8] = {0x55, 0x48};
    struct Case {
        const char* name;
        uint64_t probeOut;  // the exiting thread's probe-out entry
        bool written;       // the main-image probe is written back
    };
    const uint64_t mainProbe = reinterpret_cast<uint64_t>(mainCode);
    // Just the first case may change the main code. Address 0 names no probe, and mainProbe + 1 is
    // missing from the main-image list, so writing a breakpoint there would damage an instruction.
    const Case cases[] = {
        {"the agent's probe out at a main-image probe", mainProbe, true},
        {"an entry with address 0", 0, false},
        {"an address that is no main-image probe", mainProbe + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both arrays are static, so the breakpoints written in an earlier case are undone here.
        libraryCode[0] = 0x8B;
        mainCode[0] = 0x55;
        HandFilled regions;
        regions.SetMainProbes({0x1000, mainProbe, 0x3000});
        InstrumentedModule module;
        const uint64_t libraryProbe = reinterpret_cast<uint64_t>(libraryCode);
        ModuleProbe probe;
        probe.module = &module;
        probe.replacedWord = 0x8B;
        regions.process.probes[libraryProbe] = probe;
        regions.process.steppingOver[kThread] = libraryProbe;
        regions.process.foreignStepThreads.insert(kThread);
        // This step gets slot 0 and the other thread's gets slot 1. After the exit slot 0 is free,
        // but the used count stays at 2 because slot 1 is still taken.
        PublishFaultedStep(regions.process, kThread, 0x401000, 0x7000);
        PublishFaultedStep(regions.process, kThread + 1, 0x402000, 0x7000);  // another thread's
        // This entry names the same main-image probe for another thread. In the two cases where
        // the main code must stay unchanged, it also shows that the handler goes by the exiting
        // thread's entry alone.
        regions.coverage->probeOut[3] = {kThread + 1, 0, mainProbe};
        // The entry sits behind empty ones and another thread's, so the handler has to search by
        // thread id instead of stopping at the first entry.
        regions.coverage->probeOut[5] = {kThread, 0, c.probeOut};

        Probes probes;
        probes.HandleThreadExit(regions.process, kThread);
        EXPECT_EQ(libraryCode[0], 0xCC) << "the library probe is back";
        EXPECT_TRUE(regions.process.probes[libraryProbe].armed);
        EXPECT_TRUE(regions.process.steppingOver.empty());
        EXPECT_TRUE(regions.process.foreignStepThreads.empty());
        EXPECT_EQ(regions.process.faultedSteps.count(kThread), 0u);
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[0].threadId, 0u);
        EXPECT_EQ(regions.breakpoints->faultedStepSlots[1].threadId, kThread + 1);
        EXPECT_EQ(regions.breakpoints->faultedStepSlotsUsed, 2u);
        EXPECT_EQ(mainCode[0], c.written ? 0xCC : 0x55);
        // The entry is cleared in all three cases, including those where no probe is written back.
        EXPECT_EQ(regions.coverage->probeOut[5].threadId, 0u);
        EXPECT_EQ(regions.coverage->probeOut[5].probeAddress, 0u);
        EXPECT_EQ(regions.coverage->probeOut[3].threadId, kThread + 1) << "another thread's entry stays";
    }
}

// A real run: the debugger ends a thread of the program while the engine
// steps it over a restored library probe. At the thread's exit the probe goes
// back, so the other threads' passes are still counted. Without stubs, so
// that the engine steps over its probes.
TEST(FaultedSteps, ThreadEndedInTheMiddleOfAStepOver)
{
    ProbeTest::Options options;
    options.mode = ExecutionMode::PERSISTENT;
    options.stubs = false;
    options.arguments = {L"threads"};
    uint32_t ended = 0;
    uint64_t endedAt = 0;
    uint64_t armedAtExit = 0;
    uint64_t probesAtExit = 0;
    options.prepare = [&](ProbeTest::ProbeDebugger& debugger) {
        // Runs after the engine has handled an exception. The first breakpoint that leaves its
        // thread in steppingOver picks the thread to end; once ended is set, later calls return at
        // once.
        debugger.afterException = [&](ProbeTest::ProbeDebugger&, DebuggeeProcess& process, const DEBUG_EVENT& event,
                                      DWORD) {
            if (ended != 0 || event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                return;
            auto it = process.steppingOver.find(event.dwThreadId);
            if (it == process.steppingOver.end())
                return;
            HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, event.dwThreadId);
            // ASSERT_NE returns from the enclosing function, here the lambda alone, so a failure
            // leaves ended at 0 and the test stops at its own check of that value.
            ASSERT_NE(thread, nullptr);
            EXPECT_TRUE(TerminateThread(thread, 0));
            CloseHandle(thread);
            ended = event.dwThreadId;
            // The address is kept now because the engine drops the steppingOver entry when the
            // thread exits, and the expected log line needs it.
            endedAt = it->second;
        };
        // Counts at the first call that finds any probes, before they are gone with the module.
        // Each armed flag adds 0 or 1, so the two totals agree only if no probe was left out.
        debugger.beforeUnload = [&](ProbeTest::ProbeDebugger&, DebuggeeProcess& process) {
            if (process.probes.empty() || probesAtExit != 0)
                return;
            for (const auto& [address, probe] : process.probes) {
                ++probesAtExit;
                armedAtExit += probe.armed;
            }
            EXPECT_TRUE(process.steppingOver.empty());
        };
    };
    const ProbeTest::Measured measured = ProbeTest::Measure(options);
    // If no thread was caught in a step over, the remaining checks would say nothing about the
    // exit, so the test ends here.
    ASSERT_NE(ended, 0u) << "no thread was stepped over a probe";
    EXPECT_EQ(measured.status, 0u);
    EXPECT_THAT(measured.output, testing::Contains("threads: done"));
    char expected[160];
    snprintf(expected, sizeof expected, "thread %u exited in the middle of its step over the probe at 0x%llx.", ended,
             static_cast<unsigned long long>(endedAt));
    EXPECT_THAT(measured.log, HasSubstr(expected));
    // With no probes counted, the comparison below would hold as 0 equal to 0 and prove nothing.
    EXPECT_GT(probesAtExit, 0u);
    EXPECT_EQ(armedAtExit, probesAtExit) << "a probe stayed out of the code";
}
