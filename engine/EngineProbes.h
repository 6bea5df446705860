#pragma once
// Records of the probes that the debugger plants and takes itself, in the
// libraries the settings select (the agent handles the main image's), and of
// the faulted steps it publishes for the agent.

#include "engine/StubPools.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

struct InstrumentedModule;

// One planted probe, the value of a process's probe map (keyed by its
// runtime address).
struct ModuleProbe {
    InstrumentedModule* module = nullptr;
    // The code the probe replaced: its first probe-length bytes, little-endian
    // (one byte on x64 and x86, the whole word on ARM64).
    uint32_t replacedWord = 0;
    bool armed = false;            // the probe is in the target's code
    bool replacedIsBreak = false;  // the replaced code is itself a breakpoint
    uint64_t probeIndex = 0;       // index in the module's sorted probe list and its stub pool
    uint8_t stubState = 0;         // StubState
    uint64_t stubTarget = 0;       // where the thread resumes out of line
    uint64_t returnAddress = 0;    // emulated call (ARM64): the link register; else 0
    bool oneShot = false;          // taken out for good at its first hit even in persistent mode
    int8_t pushesFlags = -1;       // the instruction under it pushes the flags (pushf): 1, 0, or -1 not yet read
};
inline constexpr int8_t kPushesFlagsUnknown = -1;

enum StubState : uint8_t {
    kStubUntried = 0,
    kStubReady = 1,
    kStubImpossible = 2,
};

// A faulted step the engine published for the agent: the instruction under
// the probe faulted while the engine stepped the thread over it.
struct FaultedStep {
    uint64_t probeAddress = 0;
    int32_t slot = -1;         // faulted-step slot, -1 = none
    uint32_t sequence = 0;
    uint64_t stackPointer = 0; // the thread's stack pointer at the fault, 0 when unreadable
};
// Per thread, oldest first; at most kMaxFaultedStepsPerThread entries.
using FaultedStepLists = std::unordered_map<uint32_t, std::vector<FaultedStep>>;
inline constexpr size_t kMaxFaultedStepsPerThread = 4;
