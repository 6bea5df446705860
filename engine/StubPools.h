#pragma once
// Out-of-line stub pools: memory placed in the target within branch reach of
// a module, holding one 32-byte stub per probe (the relocated instruction
// under the probe) and, right after the code area, one 32-byte shadow record
// per stub that tells the agent and the engine what each stub stands for.
//
// Everything here runs on the debug loop's thread and touches the target only
// through the debugging interface's memory functions.

#include "analysis/arch/InstructionRelocator.h"
#include "engine/AgentLayout.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One pool in the target: 2 x H bytes, the code area first.
struct StubPool {
    uint64_t allocationBase = 0;
    uint64_t allocationSize = 0;  // 2 x H
    uint64_t codeBase = 0;
    uint64_t shadowBase = 0;      // codeBase + H
    uint64_t stubCount = 0;
    bool valid = false;
};

// What one probe gets: its code slot and its shadow record.
struct StubRecord {
    uint8_t code[AgentLayout::kStubSize] = {};
    StubShadowRecord shadow = {};
    bool valid = false;
};

// The counts of one main-image build.
struct StubBuildCounts {
    uint64_t relocated = 0;
    uint64_t callsEmulated = 0;
    uint64_t takenOut = 0;
};

// The address range [lo, hi] in which a pool may lie.
struct PoolRange {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool operator==(const PoolRange&) const = default;
};

namespace StubPools {

inline constexpr uint64_t kAllocationGranularity = 0x10000;
inline constexpr uint64_t kPageSize = 0x1000;
inline constexpr uint64_t kHighestPoolAddress = 0x7FFFFFFF0000ull;
inline constexpr uint64_t kMaxStubCount = 0x1FFFFFFFC00ull;
inline constexpr uint32_t kMaxQueries = 4096;

// Branch reach and fill byte of an instruction set's stubs.
uint64_t StubReach(RelocatorArchitecture architecture);
uint8_t StubFill(RelocatorArchitecture architecture);

// H: the stub count x 32 rounded up to whole pages.
uint64_t HalfSize(uint64_t stubCount);

// Where a pool of totalSize bytes may lie so that every byte of it is within
// reach of every byte of the module [base, base + imageSize).
std::optional<PoolRange> PoolWindow(RelocatorArchitecture architecture, uint64_t base, uint64_t imageSize,
                                    uint64_t totalSize);

// Reserves and commits a read-write pool of stubCount stubs at address.
StubPool AllocatePoolAt(HANDLE process, uint64_t address, uint64_t stubCount);
// Finds free memory in the window of the module, above it first, and
// allocates the pool there; an invalid pool when nothing fits.
StubPool FindPoolNear(HANDLE process, RelocatorArchitecture architecture, uint64_t base, uint64_t imageSize,
                      uint64_t stubCount);
// Code area execute-read, shadow area read-only, code flushed.
bool ProtectPool(HANDLE process, const StubPool& pool);
void FreePool(HANDLE process, StubPool& pool);

// WriteProcessMemory that counts only when every byte was written.
bool WriteAll(HANDLE process, uint64_t address, const void* data, size_t size);
// 16 bytes of code at address, or what lies up to the end of its page, or none.
std::vector<uint8_t> ReadCodeBytes(HANDLE process, uint64_t address);

// The stub record for a relocation of the instruction at probeAddress whose
// first 4 bytes are replacedWord; invalid when the result cannot be a stub.
StubRecord BuildStubRecord(const RelocationResult& result, RelocatorArchitecture architecture, uint64_t probeAddress,
                           uint32_t replacedWord);
StubRecord RelocateProbe(InstructionRelocator& relocator, const uint8_t* bytes, size_t count, uint64_t probeAddress,
                         uint64_t stubAddress, uint32_t replacedWord, RelocationStatus* status = nullptr);
// Writes stub `index` of a pool: its shadow record, then its code.
bool WriteStubRecord(HANDLE process, const StubPool& pool, uint64_t index, const StubRecord& record);

// Places a pool near the image [base, base + imageSize) and fills it with a
// stub for each of the probes at once; invalid when it cannot be placed or
// written.
StubPool BuildStubsForProbes(HANDLE process, InstructionRelocator& relocator, uint64_t base, uint64_t imageSize,
                             const uint64_t* addresses, uint64_t count, StubBuildCounts& counts);

// ---- hardware shadow stacks
// The answer of the system to the question whether a process runs with
// user-mode shadow stacks.
struct ShadowStackPolicy {
    enum class Outcome { Answered, UnknownPolicy, Failed } outcome = Outcome::UnknownPolicy;
    bool enabled = false;  // Answered: the policy's enable bit
    uint32_t error = 0;    // Failed: the system's error code
};
using ShadowStackPolicyQuery = std::function<ShadowStackPolicy(HANDLE process)>;
// The system's query (the user shadow-stack mitigation policy of the process).
ShadowStackPolicy QueryShadowStackPolicy(HANDLE process);
// Whether stubs must be avoided: the policy is on, or the query failed in a
// way that does not say the system lacks shadow stacks.
bool ShadowStacksMayBeOn(const ShadowStackPolicy& policy);

} // namespace StubPools
