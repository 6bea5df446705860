/*
 * Keeps, for each thread, a list of the faults taken while a probe was stepped over, and mirrors
 * an entry in a slot that the agent can read. Publishing appends the entry and fills a free slot;
 * the agent's answer comes back in the status word of the same index, which the queries compare
 * with the entry's sequence. Code that removes an entry releases its slot first, while the entry
 * still holds the slot number. TakeAgentProbeOut works on a separate table, the agent's probe-out
 * entries.
 */
#include "engine/FaultedSteps.h"

#include "engine/DebuggeeProcess.h"
#include "foundation/Log.h"

namespace FaultedSteps {

namespace {

// The status word of the entry's slot; none without a slot or regions.
bool StatusWord(const DebuggeeProcess& process, const FaultedStep& step, uint32_t* status)
{
    // An entry that got no slot keeps -1 here, so the queries below answer false for it, just as
    // for a fault the agent has not answered yet.
    if (step.slot < 0 || step.slot >= static_cast<int32_t>(AgentLayout::kFaultedStepSlotCount) ||
        !process.views.stepStatus)
        return false;
    *status = __atomic_load_n(&process.views.stepStatus[step.slot], __ATOMIC_ACQUIRE);
    return true;
}

} // namespace

bool IsStepAcknowledged(const DebuggeeProcess& process, const FaultedStep& step)
{
    uint32_t status = 0;
    return StatusWord(process, step, &status) && status == step.sequence;
}

bool IsStepResumed(const DebuggeeProcess& process, const FaultedStep& step)
{
    uint32_t status = 0;
    // For sequence 5 the acknowledged word is 5 and the resumed word is 0x80000005, so one value
    // of the word never satisfies both this and IsStepAcknowledged.
    return StatusWord(process, step, &status) && status == (step.sequence | AgentLayout::kStepStatusContinued);
}

bool IsStepSeen(const DebuggeeProcess& process, const FaultedStep& step)
{
    uint32_t status = 0;
    // Masking the flag accepts both forms from a single load. Asking the two questions in turn
    // would load the word twice, and the agent may change it in between.
    return StatusWord(process, step, &status) && (status & ~AgentLayout::kStepStatusContinued) == step.sequence;
}

// The pointer leads into the thread's vector, so it is good only until the next publish, prune,
// drop or release for that thread.
const FaultedStep* LatestFaultedStep(const DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.faultedSteps.find(threadId);
    if (it == process.faultedSteps.end() || it->second.empty())
        return nullptr;
    return &it->second.back();
}

bool HasResumedStep(const DebuggeeProcess& process, uint32_t threadId, uint64_t address)
{
    auto it = process.faultedSteps.find(threadId);
    if (it == process.faultedSteps.end())
        return false;
    for (const FaultedStep& step : it->second) {
        if (step.probeAddress == address && IsStepResumed(process, step))
            return true;
    }
    return false;
}

// The entry itself is not changed and still names the slot, so the caller has to remove it: the
// slot may go to another thread from here on.
void ReleaseFaultedStepSlot(DebuggeeProcess& process, const FaultedStep& step)
{
    if (step.slot < 0 || step.slot >= static_cast<int32_t>(AgentLayout::kFaultedStepSlotCount) ||
        !process.views.faultedStepSlots || !process.views.faultedStepSlotsUsed)
        return;
    FaultedStepSlot* slots = process.views.faultedStepSlots;
    // PublishFaultedStep takes a zero thread id for a free slot, so this store alone releases it.
    // The old address and sequence stay until the slot is filled again.
    __atomic_store_n(&slots[step.slot].threadId, 0u, __ATOMIC_RELEASE);
    uint32_t used = *process.views.faultedStepSlotsUsed;
    if (used > AgentLayout::kFaultedStepSlotCount)
        used = AgentLayout::kFaultedStepSlotCount;
    // With slots 0, 1 and 2 taken and a count of 3, freeing slot 1 leaves the count at 3; freeing
    // slot 2 afterwards lowers it to 1 in one go.
    while (used > 0 && slots[used - 1].threadId == 0)
        --used;
    __atomic_store_n(process.views.faultedStepSlotsUsed, used, __ATOMIC_RELEASE);
}

// An entry that a handler resumed at no longer counts as acknowledged and is removed too, so
// HasResumedStep has to be asked before this call.
void PruneFaultedSteps(DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.faultedSteps.find(threadId);
    if (it == process.faultedSteps.end())
        return;
    std::vector<FaultedStep> kept;
    for (const FaultedStep& step : it->second) {
        if (IsStepAcknowledged(process, step))
            kept.push_back(step);
        else
            ReleaseFaultedStepSlot(process, step);
    }
    if (kept.empty())
        process.faultedSteps.erase(it);
    else
        it->second = std::move(kept);
}

void DropLatestFaultedStep(DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.faultedSteps.find(threadId);
    if (it == process.faultedSteps.end())
        return;
    if (!it->second.empty()) {
        ReleaseFaultedStepSlot(process, it->second.back());
        it->second.pop_back();
    }
    if (it->second.empty())
        process.faultedSteps.erase(it);
}

void ReleaseThreadSteps(DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.faultedSteps.find(threadId);
    if (it == process.faultedSteps.end())
        return;
    for (const FaultedStep& step : it->second)
        ReleaseFaultedStepSlot(process, step);
    process.faultedSteps.erase(it);
}

void PublishFaultedStep(DebuggeeProcess& process, uint32_t threadId, uint64_t address, uint64_t stackPointer)
{
    // Creates the list at the thread's first fault. It cannot stay empty, because the new entry is
    // appended on every path.
    std::vector<FaultedStep>& list = process.faultedSteps[threadId];

    // Keep only faults whose handlers are still running deeper in the stack.
    std::vector<FaultedStep> kept;
    for (const FaultedStep& step : list) {
        // The stack grows down, so a fault inside a handler has the lower stack pointer. With an
        // entry at 0x9000, a new fault at 0x8000 keeps it, and one at 0x9000 or above drops it. A
        // pointer of 0 on either side drops the entry as well.
        if (IsStepAcknowledged(process, step) && stackPointer != 0 && stackPointer < step.stackPointer)
            kept.push_back(step);
        else
            ReleaseFaultedStepSlot(process, step);
    }
    list = std::move(kept);
    // Makes room before the append, so the list never ends up longer than the limit. The oldest
    // entry is given up first.
    while (list.size() >= kMaxFaultedStepsPerThread) {
        ReleaseFaultedStepSlot(process, list.front());
        list.erase(list.begin());
    }
    // The agent finds a slot by thread and address: only the newest may match.
    for (const FaultedStep& step : list) {
        // The older entry keeps its slot and sequence, so its status word can still be read; only
        // the address the agent compares is overwritten.
        if (step.probeAddress == address && step.slot >= 0 && process.views.faultedStepSlots)
            __atomic_store_n(&process.views.faultedStepSlots[step.slot].probeAddress, kRetiredSlotAddress,
                             __ATOMIC_RELEASE);
    }
    // The fault is recorded even if no slot can be had. Such an entry is never acknowledged, so
    // the thread's next publish or prune removes it.
    list.push_back(FaultedStep{address, -1, 0, stackPointer});
    FaultedStep& entry = list.back();

    if (!process.views.faultedStepSlots || !process.views.faultedStepSlotsUsed)
        return;
    FaultedStepSlot* slots = process.views.faultedStepSlots;
    for (uint32_t i = 0; i < AgentLayout::kFaultedStepSlotCount; ++i) {
        if (slots[i].threadId != 0)
            continue;
        // Keeps the sequence within 1 to 0x7FFFFFFF: a counter of 0 gives 1, 0x7FFFFFFE gives
        // 0x7FFFFFFF, and 0x7FFFFFFF gives 1 again. Bit 31 stays free for the resumed flag, and a
        // status word of 0 matches no published entry.
        const uint32_t sequence = process.faultedStepSequence % 0x7FFFFFFFu + 1;
        ++process.faultedStepSequence;
        entry.slot = static_cast<int32_t>(i);
        entry.sequence = sequence;
        // The thread id goes last: the agent matches a slot by it.
        __atomic_store_n(&slots[i].probeAddress, address, __ATOMIC_RELAXED);
        __atomic_store_n(&slots[i].sequence, sequence, __ATOMIC_RELAXED);
        __atomic_store_n(&slots[i].threadId, threadId, __ATOMIC_RELEASE);
        if (*process.views.faultedStepSlotsUsed < i + 1)
            __atomic_store_n(process.views.faultedStepSlotsUsed, i + 1, __ATOMIC_RELEASE);
        return;
    }
    if (!process.faultedStepsExhaustedReported) {
        process.faultedStepsExhaustedReported = true;
        Log::Warn(__func__,
                  "All {} faulted-step slots of process {} are taken: thread {} faulted on the instruction under the "
                  "probe at {:#x} without one. quarrow's trap flag may stay in the context the target's handlers see, "
                  "and the thread's next single step may be taken for quarrow's (#328). Logged once per process.",
                  AgentLayout::kFaultedStepSlotCount, process.processId, threadId, address);
    }
}

uint64_t TakeAgentProbeOut(DebuggeeProcess& process, uint32_t threadId)
{
    ProbeOutEntry* table = process.views.probeOut;
    if (!table)
        return 0;
    for (uint32_t i = 0; i < AgentLayout::kProbeOutEntryCount; ++i) {
        ProbeOutEntry& entry = table[i];
        if (__atomic_load_n(&entry.threadId, __ATOMIC_ACQUIRE) != threadId)
            continue;
        const uint64_t address = __atomic_load_n(&entry.probeAddress, __ATOMIC_ACQUIRE);
        bool mainImageProbe = false;
        // Only an address in the process's own probe list is handed back. For an address not
        // listed there the entry is still cleared, but the answer is 0.
        if (address != 0 && process.views.probeAddresses) {
            for (uint64_t k = 0; k < process.views.probeAddressCount && !mainImageProbe; ++k)
                mainImageProbe = process.views.probeAddresses[k] == address;
        }
        // The address was read above, before this wipes it. It is cleared ahead of the thread id,
        // so an entry seen without an owner no longer shows the old address.
        __atomic_store_n(&entry.probeAddress, 0ull, __ATOMIC_RELEASE);
        __atomic_store_n(&entry.threadId, 0u, __ATOMIC_RELEASE);
        return mainImageProbe ? address : 0;
    }
    return 0;
}

} // namespace FaultedSteps
