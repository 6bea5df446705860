/*
 * Places a pool of instruction stubs near a module in another process and fills it with relocated
 * copies of the probed instructions. A pool has two halves of equal size: code, which ends up
 * executable, and shadow records, which end up read-only and describe the stub at the same index.
 * BuildStubsForProbes runs the whole path: it finds room within branch reach, relocates each probe
 * into local buffers, writes both halves and then protects them. WriteStubRecord replaces a single
 * stub in a finished pool. Failures come back as an invalid pool or record, not as exceptions from
 * the relocator.
 */
#include "engine/StubPools.h"

#include "analysis/arch/ExecutionTraits.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace StubPools {

namespace {

uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    // Rounds up to a multiple of unit and leaves exact multiples alone: 0x1001 with unit 0x1000
    // gives 0x2000, and 0x2000 stays. The sum must not pass 64 bits.
    return (value + unit - 1) / unit * unit;
}

uint64_t RoundDown(uint64_t value, uint64_t unit)
{
    return value / unit * unit;
}

LPVOID Pointer(uint64_t address)
{
    return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(address));
}

uint32_t LittleEndianWord(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

} // namespace

uint64_t StubReach(RelocatorArchitecture architecture)
{
    switch (architecture) {
    case RelocatorArchitecture::Arm64: return Arch::Arm64Traits::kStubReach;
    case RelocatorArchitecture::X86: return Arch::X86Traits::kStubReach;
    case RelocatorArchitecture::X64: break;
    }
    return Arch::X64Traits::kStubReach;
}

uint8_t StubFill(RelocatorArchitecture architecture)
{
    // x86 shares the x64 fill. It covers the bytes of a stub that its code leaves over, and whole
    // stubs whose probe was taken out.
    return architecture == RelocatorArchitecture::Arm64 ? Arch::Arm64Traits::kStubFill : Arch::X64Traits::kStubFill;
}

uint64_t HalfSize(uint64_t stubCount)
{
    // Rounded to whole pages because the two halves get different protection, which Windows sets
    // by page.
    return RoundUp(stubCount * AgentLayout::kStubSize, kPageSize);
}

std::optional<PoolRange> PoolWindow(RelocatorArchitecture architecture, uint64_t base, uint64_t imageSize,
                                    uint64_t totalSize)
{
    if (architecture == RelocatorArchitecture::X86) {
        // A 32-bit relative branch wraps around at 4 GB, so on x86 the module's place does not
        // matter. The limit is the width of the window: 0xFFFF0000 - 0x10000 = 0xFFFE0000.
        if (totalSize > 0xFFFE0000ull)
            return std::nullopt;
        return PoolRange{0x10000, 0xFFFF0000ull};
    }
    const uint64_t reach = StubReach(architecture);
    // The farthest branch spans the image and the pool together, so both must fit in the reach.
    // Comparing in this order keeps the subtraction from going below zero.
    if (reach < imageSize || reach - imageSize < totalSize || base > kHighestPoolAddress)
        return std::nullopt;
    // The top is measured from the module's first byte and the bottom from its end, so that any
    // stub reaches any instruction. If the reach were 0x70000000, an image at 0x140000000 of size
    // 0x100000 would give lo = 0x140100000 - 0x70000000 = 0xD0100000 and hi = 0x1B0000000.
    const uint64_t hi = std::min(base + reach, kHighestPoolAddress);
    const uint64_t end = base + imageSize;
    // The lowest 64 KiB of a Windows process cannot be allocated. When the image ends closer to
    // zero than the reach, that floor alone applies.
    const uint64_t lo = std::max<uint64_t>(0x10000, end > reach ? end - reach : 0);
    if (hi < lo || hi - lo < totalSize)
        return std::nullopt;
    return PoolRange{lo, hi};
}

StubPool AllocatePoolAt(HANDLE process, uint64_t address, uint64_t stubCount)
{
    const uint64_t half = HalfSize(stubCount);
    // Stays writable but not executable until ProtectPool has run.
    void* placed = VirtualAllocEx(process, Pointer(address), 2 * half, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!placed)
        return {};
    if (reinterpret_cast<uint64_t>(placed) != address) {
        // Never keep memory the system put elsewhere: it may be out of reach.
        VirtualFreeEx(process, placed, 0, MEM_RELEASE);
        return {};
    }
    return StubPool{address, 2 * half, address, address + half, stubCount, true};
}

StubPool FindPoolNear(HANDLE process, RelocatorArchitecture architecture, uint64_t base, uint64_t imageSize,
                      uint64_t stubCount)
{
    // Zero probes therefore give an invalid pool, which BuildStubsForProbes passes on.
    if (stubCount == 0 || stubCount > kMaxStubCount)
        return {};
    const uint64_t total = 2 * HalfSize(stubCount);
    const std::optional<PoolRange> window = PoolWindow(architecture, base, imageSize, total);
    if (!window)
        return {};
    const uint64_t lo = window->lo;
    const uint64_t hi = window->hi;

    // Above the module first.
    uint64_t at = std::max(lo, base + imageSize);
    for (uint32_t queries = 0; at < hi && queries < kMaxQueries; ++queries) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQueryEx(process, Pointer(at), &region, sizeof region) == 0)
            break;
        const uint64_t start = reinterpret_cast<uint64_t>(region.BaseAddress);
        const uint64_t end = start + region.RegionSize;
        const uint64_t limit = std::min(hi, end);
        const uint64_t candidate = RoundUp(std::max(at, start), kAllocationGranularity);
        // The candidate is compared with the limit first, since rounding up may carry it past the
        // end and the unsigned difference would then be huge. A failed allocation just moves on to
        // the next region.
        if (region.State == MEM_FREE && candidate < limit && limit - candidate >= total) {
            StubPool pool = AllocatePoolAt(process, candidate, stubCount);
            if (pool.valid)
                return pool;
        }
        // A region that does not end above the current address would make the loop stand still or
        // wrap around.
        if (end <= at)
            break;
        at = end;
    }

    // Then below it.
    uint64_t top = std::min(hi, base);
    for (uint32_t queries = 0; queries < kMaxQueries; ++queries) {
        if (top < total)
            break;
        const uint64_t candidate = RoundDown(top - total, kAllocationGranularity);
        if (candidate < lo)
            break;
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQueryEx(process, Pointer(candidate), &region, sizeof region) == 0)
            break;
        const uint64_t end = reinterpret_cast<uint64_t>(region.BaseAddress) + region.RegionSize;
        uint64_t next;
        if (region.State == MEM_FREE) {
            // The query begins at the candidate's page, so this is the free room from there
            // upwards. If it is too small, something occupied lies above it, and the end of the
            // free part becomes the new top.
            if (end - candidate >= total) {
                StubPool pool = AllocatePoolAt(process, candidate, stubCount);
                if (pool.valid)
                    return pool;
                // There was room but the allocation failed, so the next try ends where this one
                // began.
                next = candidate;
            } else {
                next = end;
            }
        } else {
            // Skips the whole allocation rather than only the queried region, because its other
            // regions cannot be used either.
            next = reinterpret_cast<uint64_t>(region.AllocationBase);
        }
        if (next >= top)
            next = top - 1;  // always move down, whatever the query said
        top = next;
        // Keeps top - total from falling below lo on the next round.
        if (top < lo + total)
            break;
    }
    return {};
}

// To be called after both halves are written. The instruction cache is flushed last, so that the
// process does not run stale bytes from the code half.
bool ProtectPool(HANDLE process, const StubPool& pool)
{
    const uint64_t half = pool.shadowBase - pool.codeBase;
    DWORD previous = 0;
    if (!VirtualProtectEx(process, Pointer(pool.codeBase), half, PAGE_EXECUTE_READ, &previous))
        return false;
    if (!VirtualProtectEx(process, Pointer(pool.shadowBase), pool.allocationBase + pool.allocationSize - pool.shadowBase,
                          PAGE_READONLY, &previous))
        return false;
    return FlushInstructionCache(process, Pointer(pool.codeBase), half) != FALSE;
}

void FreePool(HANDLE process, StubPool& pool)
{
    if (pool.allocationBase)
        VirtualFreeEx(process, Pointer(pool.allocationBase), 0, MEM_RELEASE);
    pool = StubPool{};
}

bool WriteAll(HANDLE process, uint64_t address, const void* data, size_t size)
{
    SIZE_T written = 0;
    return WriteProcessMemory(process, Pointer(address), data, size, &written) && written == size;
}

std::vector<uint8_t> ReadCodeBytes(HANDLE process, uint64_t address)
{
    std::vector<uint8_t> bytes(16);
    SIZE_T read = 0;
    if (ReadProcessMemory(process, Pointer(address), bytes.data(), bytes.size(), &read) && read == bytes.size())
        return bytes;
    // The 16 bytes may run into an unreadable page, so only those up to the page end are tried.
    // With 4 KiB pages, an address ending in 0xFF8 gives 8 bytes. With 16 or more left on the page
    // a shorter read would not help, and the result is empty.
    const uint64_t toPageEnd = kPageSize - (address & (kPageSize - 1));
    if (toPageEnd < 16 && ReadProcessMemory(process, Pointer(address), bytes.data(), toPageEnd, &read) &&
        read == toPageEnd) {
        bytes.resize(toPageEnd);
        return bytes;
    }
    return {};
}

// Turns a relocation into the bytes and the shadow record of one stub. valid is set only at the
// two successful ends; whatever the record cannot express gives an invalid one.
StubRecord BuildStubRecord(const RelocationResult& result, RelocatorArchitecture architecture, uint64_t probeAddress,
                           uint32_t replacedWord)
{
    StubRecord record;
    if (result.length < 1 || result.length > 16)
        return record;
    std::memset(record.code, StubFill(architecture), sizeof record.code);
    record.shadow.probeAddress = probeAddress;
    record.shadow.replacedWord = replacedWord;
    record.shadow.length = static_cast<uint8_t>(result.length);

    switch (result.status) {
    case RelocationStatus::FallBack:
        return StubRecord{};
    case RelocationStatus::EmulateCall:
        if (architecture == RelocatorArchitecture::Arm64) {
            // The record has no field set for a return address here, only probe address and
            // length, so the address must be exactly the one that follows the instruction. No stub
            // code is copied, and the fill remains.
            if (result.returnAddress != probeAddress + result.length)
                return StubRecord{};
            record.shadow.kind = static_cast<uint8_t>(StubKind::EmulatedCall);
            record.shadow.target = result.callTarget;
            record.valid = true;
            return record;
        }
        break;  // x86 and x64 emulate the call in the stub's own code
    case RelocationStatus::Relocate:
        break;
    }

    // Checked before any copying: the code must fit in one stub, and the map in the fixed array
    // that the loop below fills without further tests.
    if (result.code.empty() || result.code.size() > AgentLayout::kStubSize || result.map.empty() ||
        result.map.size() > sizeof record.shadow.mapBytes)
        return StubRecord{};
    std::memcpy(record.code, result.code.data(), result.code.size());
    const uint64_t after = probeAddress + result.length;
    uint64_t target = 0;
    // Each piece says which original address a stub offset stands for. For a 5-byte probe at
    // 0x401000, a piece for 0x401005 is AfterInstruction, and one for 0x402000 is AtTarget.
    for (const StubMapRecord& piece : result.map) {
        StubWhere where;
        if (piece.atInstruction) {
            if (piece.address != probeAddress)
                return StubRecord{};
            where = StubWhere::AtInstruction;
        } else if (piece.address == after) {
            where = StubWhere::AfterInstruction;
        } else {
            // The record has room for a single target, so a second, different one cannot be
            // described.
            if (target != 0 && piece.address != target)
                return StubRecord{};
            target = piece.address;
            where = StubWhere::AtTarget;
        }
        if (piece.stubOffset > AgentLayout::kStubSize - 1)
            return StubRecord{};
        record.shadow.mapBytes[record.shadow.mapCount++] = AgentLayout::MakeMapByte(where, piece.stubOffset);
    }
    record.shadow.target = target;
    record.shadow.kind = static_cast<uint8_t>(StubKind::Relocated);
    record.valid = true;
    return record;
}

StubRecord RelocateProbe(InstructionRelocator& relocator, const uint8_t* bytes, size_t count, uint64_t probeAddress,
                         uint64_t stubAddress, uint32_t replacedWord, RelocationStatus* status)
{
    RelocationResult result;
    // An instruction the relocator throws on is treated like one it declines, so one odd probe
    // does not end the whole build.
    try {
        result = relocator.Relocate(bytes, count, probeAddress, stubAddress);
    } catch (const std::exception& error) {
        Log::Debug(__func__, "The instruction at {:#x} cannot be relocated: {}", probeAddress, error.what());
        if (status)
            *status = RelocationStatus::FallBack;
        return {};
    }
    if (status)
        *status = result.status;
    return BuildStubRecord(result, relocator.Architecture(), probeAddress, replacedWord);
}

bool WriteStubRecord(HANDLE process, const StubPool& pool, uint64_t index, const StubRecord& record)
{
    // The index is that of the probe, as in BuildStubsForProbes, and selects the same slot in both
    // halves.
    if (index >= pool.stubCount)
        return false;
    const uint64_t shadow = pool.shadowBase + AgentLayout::kStubSize * index;
    DWORD previous = 0;
    if (!VirtualProtectEx(process, Pointer(shadow), AgentLayout::kStubSize, PAGE_READWRITE, &previous))
        return false;
    const bool shadowWritten = WriteAll(process, shadow, &record.shadow, sizeof record.shadow);
    DWORD ignored = 0;
    // Restored even when the write failed. Protection applies to whole pages, so the neighbouring
    // records were writable for this moment too.
    VirtualProtectEx(process, Pointer(shadow), AgentLayout::kStubSize, previous, &ignored);
    // The record goes in before the code, and if it fails the old code is left untouched.
    if (!shadowWritten)
        return false;
    const uint64_t code = pool.codeBase + AgentLayout::kStubSize * index;
    return WriteAll(process, code, record.code, sizeof record.code) &&
           FlushInstructionCache(process, Pointer(code), sizeof record.code) != FALSE;
}

StubPool BuildStubsForProbes(HANDLE process, InstructionRelocator& relocator, uint64_t base, uint64_t imageSize,
                             const uint64_t* addresses, uint64_t count, StubBuildCounts& counts)
{
    const RelocatorArchitecture architecture = relocator.Architecture();
    StubPool pool = FindPoolNear(process, architecture, base, imageSize, count);
    if (!pool.valid)
        return pool;
    const uint64_t half = pool.shadowBase - pool.codeBase;
    // Fills the whole half, including the slack after the last stub, so that no unset bytes become
    // executable.
    std::vector<uint8_t> code(half, StubFill(architecture));
    std::vector<uint8_t> shadow(count * AgentLayout::kStubSize, 0);

    // Probes are visited by rising address so that neighbours share one read, but index stays the
    // caller's position, which fixes the stub's slot and must not follow the sorted order.
    std::vector<uint64_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return addresses[a] < addresses[b]; });

    // Code is read in windows of a little more than 64 KiB.
    uint64_t windowStart = 0;
    std::vector<uint8_t> window;
    for (uint64_t index : order) {
        const uint64_t address = addresses[index];
        const bool inside =
            !window.empty() && address >= windowStart && address - windowStart + 16 <= window.size();
        if (!inside) {
            windowStart = address;
            const uint64_t boundary = (address & ~(kPageSize - 1)) + kPageSize;
            // Ends on a page boundary. With 4 KiB pages, address 0x401234 gives the boundary
            // 0x402000 and a window of 0x10DCC bytes.
            window.assign(boundary + 0x10000 - address, 0);
            SIZE_T read = 0;
            if (!ReadProcessMemory(process, Pointer(address), window.data(), window.size(), &read) ||
                read != window.size()) {
                // A large read fails as a whole when one of its pages is unreadable, so the rest
                // of the probe's own page is tried alone.
                window.assign(boundary - address, 0);
                if (!ReadProcessMemory(process, Pointer(address), window.data(), window.size(), &read) ||
                    read != window.size())
                    window.clear();
            }
        }
        std::vector<uint8_t> bytes;
        if (!window.empty() && address >= windowStart && address - windowStart + 16 <= window.size()) {
            const uint8_t* from = window.data() + (address - windowStart);
            bytes.assign(from, from + 16);
        } else {
            // Reached when there is no window or fewer than 16 bytes remain in it, as just before
            // an unreadable page.
            bytes = ReadCodeBytes(process, address);
        }
        StubRecord record;
        RelocationStatus status = RelocationStatus::FallBack;
        // LittleEndianWord reads four bytes, so a probe with fewer readable ones is taken out. The
        // stub's final address is passed because relocated branches depend on where they will run.
        if (bytes.size() >= 4)
            record = RelocateProbe(relocator, bytes.data(), bytes.size(), address,
                                   pool.codeBase + AgentLayout::kStubSize * index, LittleEndianWord(bytes.data()),
                                   &status);
        if (!record.valid) {
            ++counts.takenOut;
            // The slot keeps its fill and an all-zero shadow record; later probes do not move up.
            continue;
        }
        if (status == RelocationStatus::EmulateCall)
            ++counts.callsEmulated;
        else
            ++counts.relocated;
        std::memcpy(code.data() + AgentLayout::kStubSize * index, record.code, AgentLayout::kStubSize);
        std::memcpy(shadow.data() + AgentLayout::kStubSize * index, &record.shadow, AgentLayout::kStubSize);
    }

    // Both halves are written while still writable and protected afterwards. If one step fails the
    // whole pool is released, so no half-finished one is returned.
    if (!WriteAll(process, pool.codeBase, code.data(), code.size()) ||
        !WriteAll(process, pool.shadowBase, shadow.data(), shadow.size()) || !ProtectPool(process, pool)) {
        FreePool(process, pool);
        return {};
    }
    return pool;
}

ShadowStackPolicy QueryShadowStackPolicy(HANDLE process)
{
    using Query = BOOL(WINAPI*)(HANDLE, int, PVOID, SIZE_T);
    constexpr int kUserShadowStackPolicy = 15;  // ProcessUserShadowStackPolicy
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // Looked up at run time, so that the program also starts on a system without this function;
    // its absence is reported as an unknown policy.
    auto query = kernel ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                              GetProcAddress(kernel, "GetProcessMitigationPolicy")))
                        : nullptr;
    if (!query)
        return {ShadowStackPolicy::Outcome::UnknownPolicy, false, 0};
    DWORD flags = 0;
    // Bit 0 of the flags tells whether user shadow stacks are enabled.
    if (query(process, kUserShadowStackPolicy, &flags, sizeof flags))
        return {ShadowStackPolicy::Outcome::Answered, (flags & 1) != 0, 0};
    const DWORD error = GetLastError();
    // These errors mean that the system does not know the policy, and thus has no such stacks to
    // enable. Other errors leave the question open.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED)
        return {ShadowStackPolicy::Outcome::UnknownPolicy, false, error};
    return {ShadowStackPolicy::Outcome::Failed, false, error};
}

bool ShadowStacksMayBeOn(const ShadowStackPolicy& policy)
{
    // A failed query counts as on. Stubs that push a return address themselves leave no matching
    // entry on a hardware shadow stack, and the later return would fault, so doubt is settled on
    // that side.
    switch (policy.outcome) {
    case ShadowStackPolicy::Outcome::Answered: return policy.enabled;
    case ShadowStackPolicy::Outcome::UnknownPolicy: return false;
    case ShadowStackPolicy::Outcome::Failed: break;
    }
    return true;
}

} // namespace StubPools
