#pragma once
// The measuring debugger's records: one per measured process, one per
// library the engine instruments itself, and the process's views of its
// shared-memory regions. The debugger and the parts it uses (engine-side
// probes, faulted steps, stub pools) work on them.

#include "engine/AgentBootstrap.h"
#include "engine/AgentLayout.h"
#include "engine/CoverageTracker.h"
#include "engine/DllInjector.h"
#include "engine/EngineProbes.h"
#include "engine/ProcessMachine.h"
#include "engine/SharedMemoryManager.h"
#include "engine/StubPools.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// A library the engine instruments itself.
struct InstrumentedModule {
    std::wstring path;
    uint64_t base = 0;
    bool loaded = true;
    uint64_t importBlock = 0;  // agent import block in the target, 0 = none
    uint64_t probeCount = 0;
    StubPool pool;              // the library's stub pool, invalid while none
    int32_t poolIndex = -1;     // its entry in the breakpoints region's pool table, -1 = none
    bool poolAttempted = false; // placing the pool failed; it is not tried again
    CoverageTracker tracker;
    std::unordered_map<uint64_t, uint64_t> hits;  // runtime probe address -> hits taken by the engine
};

// Pointers into a process's regions, null while they are not mapped.
struct RegionViews {
    FaultedStepSlot* faultedStepSlots = nullptr;
    uint32_t* faultedStepSlotsUsed = nullptr;
    StubPoolEntry* stubPools = nullptr;
    uint32_t* stubPoolCount = nullptr;
    uint32_t* stepStatus = nullptr;
    ProbeOutEntry* probeOut = nullptr;
    uint64_t* probeAddresses = nullptr;
    uint64_t probeAddressCount = 0;
    CoverageRegion* coverage = nullptr;
};

// A measured process. Records outlive their processes until the debugger
// goes away, so that the trackers can be collected after the run.
struct DebuggeeProcess {
    DebuggeeProcess() = default;
    ~DebuggeeProcess();
    DebuggeeProcess(const DebuggeeProcess&) = delete;
    DebuggeeProcess& operator=(const DebuggeeProcess&) = delete;

    uint32_t processId = 0;
    HANDLE processHandle = nullptr;
    bool ownsHandle = false;  // a child's duplicated handle; the main process uses the launched one
    bool isMain = false;
    std::wstring imagePath;
    std::wstring imageFileName;
    uint64_t imageBase = 0;
    bool isWow64 = false;
    bool initialBreakpointSeen = false;
    // The main image's tracker and the regions were prepared (at the initial
    // breakpoint, or earlier when the agent asked first).
    bool measuringPrepared = false;
    bool agentReadyReported = false;
    bool coverageActive = false;
    std::vector<AgentMapping> agentMappings;
    bool agentEverMapped = false;
    bool bootstrapAnswered = false;
    CoverageTracker tracker;
    SharedMemoryManager sharedMemory;
    std::unique_ptr<IDllInjector> injector;
    std::wstring agentPath;
    std::vector<std::unique_ptr<InstrumentedModule>> modules;  // in load order
    std::unordered_map<uint64_t, ModuleProbe> probes;
    std::unordered_map<uint32_t, uint64_t> steppingOver;
    std::unordered_set<uint32_t> foreignStepThreads;
    FaultedStepLists faultedSteps;
    RegionViews views;
    uint32_t faultedStepSequence = 0;
    bool faultedStepsExhaustedReported = false;
    std::optional<bool> shadowStackAnswer;
    bool stubPoolsExhaustedReported = false;
    StubPool mainPool;  // the main image's stubs, invalid while none
    // The thread handles of the debug events (owned by the system, valid
    // until the thread's exit event): no open and close per probe hit.
    std::unordered_map<uint32_t, HANDLE> threads;

    std::string Name() const;  // the image file name in UTF-8
    // Native, or 32-bit under WOW64: everything that differs between them.
    ProcessMachine Machine() const { return ProcessMachine(isWow64); }
};
