#pragma once
// The contract between quarrow and libquarrow, the agent inside each measured
// process: the four shared-memory regions (names, sizes, field layout of
// layout version 4), the stub pool table and the stub shadow records the
// engine writes near each module, the bootstrap request and its reply block,
// and the agent's stage word with its error codes.
//
// Both sides include this header: the engine (a normal C++ program) and the
// agent (built without any C or C++ runtime). It therefore uses <cstdint>
// alone and every helper is constexpr or inline code without library calls.
// All integers are little-endian; offsets are bytes from a region's start.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Records inside the regions

// One faulted-step slot (breakpoints region). The engine publishes a slot by
// writing the address, then the sequence, then the thread id.
struct FaultedStepSlot {
    uint32_t threadId;      // 0 = free
    uint32_t sequence;
    uint64_t probeAddress;
};
static_assert(sizeof(FaultedStepSlot) == 16);
static_assert(offsetof(FaultedStepSlot, threadId) == 0);
static_assert(offsetof(FaultedStepSlot, sequence) == 4);
static_assert(offsetof(FaultedStepSlot, probeAddress) == 8);

// One stub pool as published: stub i has its 32 code bytes at
// codeBase + 32 * i and its shadow record at shadowBase + 32 * i.
struct StubPoolEntry {
    uint64_t codeBase;      // 0 = unused entry
    uint64_t shadowBase;
    uint64_t stubCount;
};
static_assert(sizeof(StubPoolEntry) == 24);
static_assert(offsetof(StubPoolEntry, codeBase) == 0);
static_assert(offsetof(StubPoolEntry, shadowBase) == 8);
static_assert(offsetof(StubPoolEntry, stubCount) == 16);

// A thread that has taken a probe out to step over it (coverage region).
struct ProbeOutEntry {
    uint32_t threadId;      // claimed by compare-and-swap from 0
    uint32_t padding;
    uint64_t probeAddress;  // 0 = none; written by atomic exchange
};
static_assert(sizeof(ProbeOutEntry) == 16);
static_assert(offsetof(ProbeOutEntry, threadId) == 0);
static_assert(offsetof(ProbeOutEntry, probeAddress) == 8);

// One counted probe (hit record region); entries are assigned in the order
// of first hits and entry i is valid for i < hitRecordsUsed.
struct HitRecord {
    uint64_t probeAddress;  // runtime address; 0 = unused
    uint64_t hitCount;      // atomic increments
    uint32_t firstThreadId;
    uint32_t padding;
};
static_assert(sizeof(HitRecord) == 24);
static_assert(offsetof(HitRecord, probeAddress) == 0);
static_assert(offsetof(HitRecord, hitCount) == 8);
static_assert(offsetof(HitRecord, firstThreadId) == 16);

// ---------------------------------------------------------------------------
// Stub shadow records

// The shadow record of one stub (32 bytes at shadowBase + 32 * i).
struct StubShadowRecord {
    uint64_t probeAddress;  // 0 for a slot without a stub
    uint64_t target;        // kind 1: where-3 destination (0 when none); kind 2: the call's destination
    uint32_t replacedWord;  // first 4 bytes of the instruction when the stub was made
    uint8_t kind;           // StubKind
    uint8_t length;         // length of the replaced instruction, 1 to 16
    uint8_t mapCount;       // valid map bytes, 0 to 8
    uint8_t reserved;
    uint8_t mapBytes[8];    // where << 5 | threshold, in stub order
};
static_assert(sizeof(StubShadowRecord) == 32);
static_assert(offsetof(StubShadowRecord, probeAddress) == 0);
static_assert(offsetof(StubShadowRecord, target) == 8);
static_assert(offsetof(StubShadowRecord, replacedWord) == 16);
static_assert(offsetof(StubShadowRecord, kind) == 20);
static_assert(offsetof(StubShadowRecord, length) == 21);
static_assert(offsetof(StubShadowRecord, mapCount) == 22);
static_assert(offsetof(StubShadowRecord, reserved) == 23);
static_assert(offsetof(StubShadowRecord, mapBytes) == 24);

enum class StubKind : uint8_t {
    None = 0,
    Relocated = 1,      // a relocated copy of the instruction runs in the stub
    EmulatedCall = 2,   // ARM64 only: the call is emulated, the code slot stays filled
};

// Where a stub offset stands in the program's own code.
enum class StubWhere : uint8_t {
    Nothing = 0,
    AtInstruction = 1,     // the probe address
    AfterInstruction = 2,  // probe address + length
    AtTarget = 3,          // the record's target
};

// ---------------------------------------------------------------------------
// Bootstrap exchange

// The reply the debugger writes over the agent's block.
struct BootstrapBlock {
    uint32_t magic;
    uint32_t version;
    uint8_t nonce[16];
};
static_assert(sizeof(BootstrapBlock) == 24);
static_assert(offsetof(BootstrapBlock, magic) == 0);
static_assert(offsetof(BootstrapBlock, version) == 4);
static_assert(offsetof(BootstrapBlock, nonce) == 8);

// ---------------------------------------------------------------------------
// Agent stage and error codes

enum class AgentStage : uint32_t {
    Untouched = 0,  // the agent never connected (the engine's zero fill)
    Connected = 1,  // regions opened and checked, coverage region zeroed
    Planting = 2,   // planting the main image's probes
    Ready = 4,      // probes planted
    Detached = 5,   // detached at process end (only after Ready)
    Error = 99,     // errorCode tells which
};

namespace AgentLayout {

inline constexpr uint32_t kLayoutVersion = 4;

// ---- error codes written with stage 99
// A code whose high half is kLayoutErrorHigh is a layout mismatch; its low
// half is the agent's layout version.
inline constexpr uint32_t kLayoutErrorHigh = 0xC5A7;
inline constexpr uint32_t kLayoutMismatchError = (kLayoutErrorHigh << 16) | kLayoutVersion;
// Every other failure after a successful bootstrap has a code of its own,
// outside the layout range.
enum AgentError : uint32_t {
    kErrorRegionName = 0xC5A80001,              // a region name could not be built
    kErrorBreakpointsRegionMissing = 0xC5A80002,
    kErrorBreakpointsRegionTooSmall = 0xC5A80003,
    kErrorCoverageRegionTooSmall = 0xC5A80004,
    kErrorProbeAddressRegionMissing = 0xC5A80005,
    kErrorProbeAddressRegionTooSmall = 0xC5A80006,
    kErrorHitRecordRegionMissing = 0xC5A80007,
    kErrorHitRecordRegionTooSmall = 0xC5A80008,
    kErrorTooManyProbes = 0xC5A80009,           // probeCount beyond kMaxProbeCount, or a size overflow
    kErrorPatchedWordsAllocation = 0xC5A8000A,
    kErrorProbeTableAllocation = 0xC5A8000B,
    kErrorSortedIndexAllocation = 0xC5A8000C,
    kErrorBreakpointsRegionNotValid = 0xC5A8000D,  // `valid` was 0 when planting began
    kErrorExceptionHandler = 0xC5A8000E,        // the vectored exception handler was refused
    kErrorContinueHandler = 0xC5A8000F,         // the vectored continue handler was refused
    kErrorNothingPlanted = 0xC5A80010,          // none of n > 0 probes could be written
};

constexpr bool IsLayoutMismatch(uint32_t errorCode)
{
    return (errorCode >> 16) == kLayoutErrorHigh;
}

// Whether a process's final stage means the agent ran (planted its probes).
constexpr bool AgentRan(uint32_t finalStage)
{
    return finalStage == static_cast<uint32_t>(AgentStage::Ready) ||
           finalStage == static_cast<uint32_t>(AgentStage::Detached);
}

// The agent writes Detached at shutdown only over Ready: never over an error,
// and never for an agent that stopped half-way.
constexpr bool MayWriteDetached(uint32_t currentStage)
{
    return currentStage == static_cast<uint32_t>(AgentStage::Ready);
}

// ---- region names
inline constexpr size_t kRegionNameCapacity = 128;
inline constexpr char kBreakpointsPrefix[] = "Local\\quarrow_breakpoints_";
inline constexpr char kProbeAddressPrefix[] = "Local\\quarrow_breakpoint_addresses_";
inline constexpr char kCoveragePrefix[] = "Local\\quarrow_coverage_";
inline constexpr char kHitRecordPrefix[] = "Local\\quarrow_coverage_data_";

// Writes prefix, the process id in decimal, "_" and the 16 nonce bytes as 32
// lowercase hexadecimal digits (byte 0 first, high nibble first), and a NUL.
// Fails for a missing buffer, capacity 0, prefix or nonce, and when the name
// and its terminator do not fit; a failure leaves an empty string whenever
// there is a buffer.
constexpr bool BuildRegionName(char* buffer, size_t capacity, const char* prefix, uint32_t processId,
                               const uint8_t* nonce)
{
    if (buffer == nullptr || capacity == 0)
        return false;
    buffer[0] = '\0';
    if (prefix == nullptr || nonce == nullptr)
        return false;
    char digits[10] = {};
    size_t digitCount = 0;
    do {
        digits[digitCount++] = static_cast<char>('0' + processId % 10);
        processId /= 10;
    } while (processId != 0);
    size_t prefixLength = 0;
    while (prefix[prefixLength] != '\0')
        ++prefixLength;
    const size_t length = prefixLength + digitCount + 1;
    if (length + 32 >= capacity)
        return false;
    size_t at = 0;
    for (size_t i = 0; i < prefixLength; ++i)
        buffer[at++] = prefix[i];
    while (digitCount != 0)
        buffer[at++] = digits[--digitCount];
    buffer[at++] = '_';
    constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        buffer[at++] = kHex[nonce[i] >> 4];
        buffer[at++] = kHex[nonce[i] & 0xF];
    }
    buffer[at] = '\0';
    return true;
}

// ---- bootstrap
inline constexpr uint32_t kBootstrapExceptionCode = 0xE0C5A701;
inline constexpr uint32_t kBootstrapParameterCount = 3;  // block address, block size, version
inline constexpr uint32_t kBootstrapBlockSize = sizeof(BootstrapBlock);
inline constexpr uint32_t kBootstrapVersion = 1;
inline constexpr uint32_t kBootstrapMagic = 0x425A514B;  // "KQZB" in memory order

// The agent accepts a reply with the magic, version 1 and a nonce that is not
// all zero.
constexpr bool IsValidBootstrapReply(const BootstrapBlock& block)
{
    if (block.magic != kBootstrapMagic || block.version != kBootstrapVersion)
        return false;
    for (uint8_t byte : block.nonce) {
        if (byte != 0)
            return true;
    }
    return false;
}

// ---- fixed sizes
inline constexpr uint32_t kFaultedStepSlotCount = 4096;
inline constexpr uint32_t kStubPoolEntryCount = 1024;
inline constexpr uint32_t kProbeOutEntryCount = 4096;
inline constexpr uint32_t kStubSize = 32;  // code slot and shadow record alike
inline constexpr uint32_t kStepStatusContinued = 0x80000000;  // OR-ed into a step status word

enum ExecutionMode : uint32_t { kOneShot = 0, kPersistent = 1 };
enum OptimizationMode : uint32_t { kFavorSpeed = 0, kFavorStability = 1 };

// The largest probe count whose 24-byte hit records still fit a 64-bit size.
inline constexpr uint64_t kMaxProbeCount = 0x0AAAAAAAAAAAAAAAull;
// Readers never assign more hit records than this.
inline constexpr uint64_t kMaxHitRecords = 0x7FFFFFFF;

// Sizes of the regions that depend on the probe count n (n <= kMaxProbeCount).
constexpr uint64_t ProbeAddressRegionSize(uint64_t probeCount)
{
    return 8 * (probeCount == 0 ? 1 : probeCount);
}
constexpr uint64_t HitRecordRegionSize(uint64_t probeCount)
{
    return sizeof(HitRecord) * (probeCount == 0 ? 1 : probeCount);
}

} // namespace AgentLayout

// ---------------------------------------------------------------------------
// The two fixed-size regions

// Breakpoints region: written by the engine, read by the agent.
struct BreakpointsRegion {
    uint32_t valid;                 // 1 once the engine has filled the header
    uint32_t layoutVersion;         // AgentLayout::kLayoutVersion
    uint64_t probeCount;            // n
    uint32_t executionMode;         // AgentLayout::ExecutionMode
    uint32_t optimizationMode;      // AgentLayout::OptimizationMode
    uint32_t faultedStepSlotsUsed;  // 1 + highest slot in use; readers use at most 4096
    uint32_t stubPoolCount;         // 1 + highest stubPools entry in use; readers use at most 1024
    FaultedStepSlot faultedStepSlots[AgentLayout::kFaultedStepSlotCount];
    StubPoolEntry mainStubArea;     // the main image's stubs
    StubPoolEntry stubPools[AgentLayout::kStubPoolEntryCount];
};
static_assert(sizeof(BreakpointsRegion) == 90168);
static_assert(offsetof(BreakpointsRegion, valid) == 0);
static_assert(offsetof(BreakpointsRegion, layoutVersion) == 4);
static_assert(offsetof(BreakpointsRegion, probeCount) == 8);
static_assert(offsetof(BreakpointsRegion, executionMode) == 16);
static_assert(offsetof(BreakpointsRegion, optimizationMode) == 20);
static_assert(offsetof(BreakpointsRegion, faultedStepSlotsUsed) == 24);
static_assert(offsetof(BreakpointsRegion, stubPoolCount) == 28);
static_assert(offsetof(BreakpointsRegion, faultedStepSlots) == 32);
static_assert(offsetof(BreakpointsRegion, mainStubArea) == 65568);
static_assert(offsetof(BreakpointsRegion, stubPools) == 65592);

// Coverage region: written by the agent (the engine reads it, and touches
// stepStatus and probeOut as its protocol says).
struct CoverageRegion {
    uint32_t stage;           // AgentStage
    uint32_t errorCode;       // written with stage 99
    uint64_t hitRecordsUsed;  // assigned under the agent's hit lock
    uint64_t totalHits;       // atomic increments
    uint32_t stepStatus[AgentLayout::kFaultedStepSlotCount];
    ProbeOutEntry probeOut[AgentLayout::kProbeOutEntryCount];
};
static_assert(sizeof(CoverageRegion) == 81944);
static_assert(offsetof(CoverageRegion, stage) == 0);
static_assert(offsetof(CoverageRegion, errorCode) == 4);
static_assert(offsetof(CoverageRegion, hitRecordsUsed) == 8);
static_assert(offsetof(CoverageRegion, totalHits) == 16);
static_assert(offsetof(CoverageRegion, stepStatus) == 24);
static_assert(offsetof(CoverageRegion, probeOut) == 16408);

namespace AgentLayout {

inline constexpr uint64_t kBreakpointsRegionSize = sizeof(BreakpointsRegion);
inline constexpr uint64_t kCoverageRegionSize = sizeof(CoverageRegion);

// The stub location of a stub offset d (0 to 31): the where-value of the last
// map byte whose threshold is at most d, walking at most mapCount and at most
// 8 bytes; Nothing for a record that is not a relocated stub with a probe
// address and map bytes, or when the first threshold is already above d.
constexpr StubWhere StubWhereAt(const StubShadowRecord& record, uint32_t offset)
{
    if (record.kind != static_cast<uint8_t>(StubKind::Relocated) || record.probeAddress == 0 ||
        record.mapCount == 0)
        return StubWhere::Nothing;
    uint32_t where = 0;
    const uint32_t count = record.mapCount < 8 ? record.mapCount : 8;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t byte = record.mapBytes[i];
        if ((byte & 0x1Fu) > offset)
            break;
        where = byte >> 5;
    }
    return where >= 1 && where <= 3 ? static_cast<StubWhere>(where) : StubWhere::Nothing;
}

// The program address that stub offset d stands for, 0 when none.
constexpr uint64_t StubOriginalAddress(const StubShadowRecord& record, uint32_t offset)
{
    switch (StubWhereAt(record, offset)) {
    case StubWhere::AtInstruction: return record.probeAddress;
    case StubWhere::AfterInstruction: return record.probeAddress + record.length;
    case StubWhere::AtTarget: return record.target;
    default: return 0;
    }
}

// Map byte for a where-value and a threshold.
constexpr uint8_t MakeMapByte(StubWhere where, uint32_t threshold)
{
    return static_cast<uint8_t>((static_cast<uint32_t>(where) << 5) | (threshold & 0x1F));
}

} // namespace AgentLayout
