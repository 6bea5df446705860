#pragma once
// The engine's half of the faulted-step protocol. When the instruction under
// a library probe faults while the engine steps a thread over it, the
// thread's context still carries the engine's single-step bit. The engine
// publishes a faulted-step slot; the agent's vectored handler clears the bit
// and acknowledges the slot (status word = sequence), and flags a handler
// that resumed at the probe (bit 31). The engine reads these answers so as
// not to count a re-executed probe twice and to swallow its own stray single
// steps.
//
// These functions work on the process record and its region views only; the
// target is not touched, so they are tested on hand-filled regions.

#include "engine/EngineProbes.h"

#include <cstdint>

struct DebuggeeProcess;

namespace FaultedSteps {

inline constexpr uint64_t kRetiredSlotAddress = ~0ull;

// The agent has cleared the engine's step bit for this fault, and no handler
// has resumed at the probe since.
bool IsStepAcknowledged(const DebuggeeProcess& process, const FaultedStep& step);
// A handler resumed at the probe after the fault.
bool IsStepResumed(const DebuggeeProcess& process, const FaultedStep& step);
// Either of the two: the agent has seen the fault.
bool IsStepSeen(const DebuggeeProcess& process, const FaultedStep& step);

// The thread's newest entry, null when it has none.
const FaultedStep* LatestFaultedStep(const DebuggeeProcess& process, uint32_t threadId);
// Whether the thread has an entry for the address that a handler resumed at.
bool HasResumedStep(const DebuggeeProcess& process, uint32_t threadId, uint64_t address);

// Keeps the acknowledged entries, releases and removes the others.
void PruneFaultedSteps(DebuggeeProcess& process, uint32_t threadId);
// Releases and removes the thread's newest entry.
void DropLatestFaultedStep(DebuggeeProcess& process, uint32_t threadId);
// Frees the entry's slot and lowers faultedStepSlotsUsed past free slots.
void ReleaseFaultedStepSlot(DebuggeeProcess& process, const FaultedStep& step);
// Releases every entry of the thread and forgets its list.
void ReleaseThreadSteps(DebuggeeProcess& process, uint32_t threadId);

// Records a fault of the thread at the probe address, taken with the given
// stack pointer (0 when it could not be read), and publishes a slot for it
// when the process has regions.
void PublishFaultedStep(DebuggeeProcess& process, uint32_t threadId, uint64_t address, uint64_t stackPointer);

// The probe the agent had taken out for an exiting thread: clears the
// thread's probe-out entry and returns the address to write the probe back
// at, 0 when there is none (no entry, address 0, or not a main-image probe).
uint64_t TakeAgentProbeOut(DebuggeeProcess& process, uint32_t threadId);

} // namespace FaultedSteps
