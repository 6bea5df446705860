#pragma once
// The four shared-memory regions through which quarrow and the agent inside
// a measured process talk: their layout (version 4), and the manager of one
// process's regions on the debugger's side.
//
// The regions are created before the agent is loaded and named after the
// process id and a random nonce, which the agent learns through the
// bootstrap exchange. The engine writes the breakpoints region and the probe
// address list; the agent writes the coverage region and the hit records.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CoverageTracker;

inline constexpr uint32_t kRegionLayoutVersion = 4;
inline constexpr uint32_t kFaultedStepSlotCount = 4096;
inline constexpr uint32_t kStubPoolTableSize = 1024;
inline constexpr uint32_t kProbeOutCount = 4096;

// The agent's progress, in the coverage region's stage word.
enum AgentStage : uint32_t {
    kAgentUntouched = 0,
    kAgentConnected = 1,
    kAgentPlanting = 2,
    kAgentReady = 4,
    kAgentDetached = 5,
    kAgentError = 99,
};

// Error codes with this high half are layout mismatches; the low half is the
// agent's layout version.
inline constexpr uint32_t kLayoutMismatchTag = 0xC5A7;

struct FaultedStepSlot {
    uint32_t threadId;  // 0 = free; written last
    uint32_t sequence;
    uint64_t probeAddress;
};
static_assert(sizeof(FaultedStepSlot) == 16);

struct StubPoolEntry {
    uint64_t codeBase;  // 0 = unused
    uint64_t shadowBase;
    uint64_t stubCount;
};
static_assert(sizeof(StubPoolEntry) == 24);

struct ProbeOutEntry {
    uint32_t threadId;
    uint32_t padding;
    uint64_t probeAddress;
};
static_assert(sizeof(ProbeOutEntry) == 16);

struct HitRecord {
    uint64_t probeAddress;  // runtime address; 0 = unused
    uint64_t hitCount;
    uint32_t firstThreadId;
    uint32_t padding;
};
static_assert(sizeof(HitRecord) == 24);

struct BreakpointsRegion {
    uint32_t valid;
    uint32_t layoutVersion;
    uint64_t probeCount;
    uint32_t executionMode;
    uint32_t optimizationMode;
    uint32_t faultedStepSlotsUsed;
    uint32_t stubPoolCount;
    FaultedStepSlot faultedStepSlots[kFaultedStepSlotCount];
    StubPoolEntry mainStubArea;
    StubPoolEntry stubPools[kStubPoolTableSize];
};
static_assert(sizeof(BreakpointsRegion) == 90168);
static_assert(offsetof(BreakpointsRegion, mainStubArea) == 65568);
static_assert(offsetof(BreakpointsRegion, stubPools) == 65592);

struct CoverageRegion {
    uint32_t stage;
    uint32_t errorCode;
    uint64_t hitRecordsUsed;
    uint64_t totalHits;
    uint32_t stepStatus[kFaultedStepSlotCount];
    ProbeOutEntry probeOut[kProbeOutCount];
};
static_assert(sizeof(CoverageRegion) == 81944);
static_assert(offsetof(CoverageRegion, probeOut) == 16408);

// The bootstrap reply written into the agent's block.
struct BootstrapBlock {
    uint32_t magic = 0x425A514B;  // "KQZB"
    uint32_t version = 1;
    uint8_t nonce[16] = {};
};
static_assert(sizeof(BootstrapBlock) == 24);

class SharedMemoryManager {
public:
    // Fills a buffer with random bytes; false on failure.
    using RandomSource = std::function<bool(uint8_t* buffer, size_t size)>;
    // The system's cryptographic generator.
    static RandomSource SystemRandom();

    explicit SharedMemoryManager(RandomSource random = SystemRandom());
    ~SharedMemoryManager();
    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    // Creates, maps and fills the four regions. Not available in this build
    // yet: logs why and returns false, leaving everything closed.
    bool Setup(CoverageTracker& tracker, const std::wstring& modulePath, uint32_t processId, uint32_t executionMode,
               uint32_t optimizationMode, bool sharedLibrariesOnly);
    // After the process exited: the agent's hit records into the tracker.
    void RetrieveCoverageData(CoverageTracker& tracker);
    // Logs why the agent did not start and returns true when it did not;
    // agentMapped tells whether the agent's image was ever mapped in the process.
    bool ReportAgentError(const std::string& processName, uint32_t processId, bool agentMapped);
    // The message for an agent that ended at this stage, none when it started.
    static std::optional<std::string> DescribeAgentFailure(const std::string& processName, uint32_t processId,
                                                           uint32_t stage, uint32_t errorCode, bool agentMapped);
    uint32_t GetAgentStage() const;
    std::optional<BootstrapBlock> GetBootstrapReply() const;
    void Close();

    // Views (null while the region is not mapped).
    BreakpointsRegion* Breakpoints() const { return breakpointsView_; }
    uint64_t* ProbeAddresses() const { return probeAddressView_; }
    CoverageRegion* Coverage() const { return coverageView_; }
    HitRecord* HitRecords() const { return hitRecordView_; }
    uint64_t ProbeCount() const { return probeCount_; }
    bool AllMapped() const { return breakpointsView_ && probeAddressView_ && coverageView_ && hitRecordView_; }

private:
    void* breakpointsMapping_ = nullptr;
    BreakpointsRegion* breakpointsView_ = nullptr;
    uint64_t probeCount_ = 0;
    uint8_t nonce_[16] = {};
    RandomSource random_;
    void* probeAddressMapping_ = nullptr;
    uint64_t* probeAddressView_ = nullptr;
    void* coverageMapping_ = nullptr;
    CoverageRegion* coverageView_ = nullptr;
    void* hitRecordMapping_ = nullptr;
    HitRecord* hitRecordView_ = nullptr;
};
