#pragma once
// Records of the probes that the debugger plants and takes itself, in the
// libraries the settings select (the agent handles the main image's).

#include <cstdint>
#include <unordered_map>
#include <vector>

struct InstrumentedModule;

// One planted probe, the value of a process's probe map (keyed by its
// runtime address).
struct ModuleProbe {
    InstrumentedModule* module = nullptr;
    uint32_t replacedWord = 0;     // the code the probe replaced
    bool armed = false;            // the probe is in the target's code
    bool replacedIsBreak = false;  // the replaced code is itself a breakpoint
    uint64_t probeIndex = 0;       // index in the module's sorted probe list and its stub pool
    uint8_t stubState = 0;         // 0 untried, 1 ready, 2 impossible
    uint64_t stubTarget = 0;
    uint64_t returnAddress = 0;
};

// A library's out-of-line stub pool in the target.
struct StubPool {
    uint64_t codeBase = 0;
    uint64_t shadowBase = 0;
    uint64_t capacity = 0;
    int32_t tableIndex = -1;  // entry in the breakpoints region's pool table, -1 = none
};

// A faulted step the engine published for the agent.
struct FaultedStep {
    uint32_t slot = 0;
    uint32_t sequence = 0;
    uint64_t probeAddress = 0;
};
using FaultedStepLists = std::unordered_map<uint32_t, std::vector<FaultedStep>>;
