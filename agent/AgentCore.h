#pragma once
// The agent's logic without the operating system: the probe table, the
// planting plan (sorting, page runs, the lone-probe rule), hit counting, and
// the decisions of the probe exception handler and the continue handler.
//
// Everything works on plain memory and on small views of the exception and
// the thread context, and takes the few system services it needs (thread id,
// hit lock, code writes) as function pointers, so that the DLL and the pure
// tests run the same code. It is templated on the instruction-set traits of
// AgentArch.h, so the tests of the x64 build also run the ARM64 paths.
// Header-only and free of library calls: the DLL links no runtime.

#include "agent/AgentArch.h"
#include "engine/AgentLayout.h"

#include <cstdint>

namespace AgentCore {

// ---------------------------------------------------------------------------
// Data

// One slot of the probe table.
struct ProbeEntry {
    uint64_t address;          // 0 = empty; published last by atomic exchange, read with acquire
    uint32_t replacedWord;     // the code unit found at the address before planting
    uint32_t replacedIsBreak;  // that unit is itself a breakpoint
    int32_t hitSlot;           // HitRecord index, -1 until the first counted hit
    uint32_t oneShot;          // restored for good at its first hit even in PERSISTENT mode
    uint64_t outOfLineTarget;  // stub code (relocated) or call target (emulated call); 0 = none
    uint64_t returnAddress;    // emulated call: probe address + instruction length
};
static_assert(sizeof(ProbeEntry) == 40);

// Per probe index: the unit the probe replaced and whether the probe was written.
struct PatchedWord {
    uint32_t replacedWord;
    uint32_t patched;
};

// An action to take if a program handler resumes execution at savedPc.
enum ActionKind : uint32_t {
    kBackIntoStub = 1,
    kResumeStepOver = 2,
    kAcknowledgeFaultedStep = 3,
};

struct ExceptionActionRecord {
    uintptr_t exceptionRecord;  // identifies the dispatch the action belongs to
    uint64_t savedPc;
    uint32_t kind;
    uint32_t sequence;          // kind 3
    int32_t slot;               // kind 3
    uint64_t stubPc;            // kind 1
    ProbeEntry* probe;          // kind 2
};

inline constexpr int32_t kMaxActionRecords = 4;

// The per-thread state (a thread-local variable of the DLL, zero for every new thread).
struct ThreadStepState {
    ProbeEntry* pendingProbe;
    int32_t recordCount;
    uint32_t stepBitWasSet;
    ProbeOutEntry* probeOutEntry;
    ExceptionActionRecord records[kMaxActionRecords];
};

// What the handlers read and change of the exception and of the thread context.
struct ExceptionView {
    uint32_t code;
    uint64_t address;    // may be rewritten (a fault inside a stub is shown at its instruction)
    uintptr_t recordId;  // address of the EXCEPTION_RECORD
};

struct ContextView {
    uint64_t pc;
    uint64_t lr;
    bool stepBit;
    uint64_t sp;
};

inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionSingleStep = 0x80000004;
inline constexpr int32_t kContinueExecution = -1;
inline constexpr int32_t kContinueSearch = 0;

// The open-addressing probe table.
struct ProbeTable {
    ProbeEntry* entries;
    uint64_t capacity;  // a power of two, 0 while not connected
    uint64_t mask;
};

// Services of the system the logic needs.
struct Services {
    uint32_t (*currentThreadId)();
    void (*lockHits)();
    void (*unlockHits)();
};

// The handler's way of writing one code unit (plain store and flush, or with
// protection changes under the code-write lock); false when the unit could
// not be written.
using CodeWriter = bool (*)(uint64_t address, uint32_t unit);

// What the handlers work on: views of the four regions and the tables.
struct State {
    const BreakpointsRegion* breakpoints;
    const uint64_t* probeAddresses;
    CoverageRegion* coverage;
    HitRecord* hitRecords;
    uint64_t probeCount;
    uint32_t executionMode;
    ProbeTable table;
    StubPoolEntry stubArea;  // copy of mainStubArea when it serves every probe, else zero
    PatchedWord* patchedWords;
    Services services;
};

// ---------------------------------------------------------------------------
// Small atomics on shared memory (compiler builtins, no library)
//
// The handlers run on the program's threads, inside its exception dispatch,
// at any instruction of the program: they must leave its x87, MMX and SSE
// state alone. A 32-bit x86 build has no 64-bit load or store outside those
// units: the compiler makes an atomic 64-bit load or store of fild/fistp,
// which read the indefinite value when the program has eight values on the
// x87 stack or is in MMX state, or (with the x87 switched off) of
// lock cmpxchg8b, which writes even when it only reads and so faults on the
// read-only views. In a 32-bit process every 64-bit word the agent shares
// holds an address or a count below 4 GB (apart from the engine's all-ones
// marker of a retired faulted-step slot, which no 32-bit address matches, in
// whatever halves it is read); so there these words are loaded and stored
// through their two 32-bit halves, the low half first on loads and last on
// stores. Read-modify-write operations stay whole (lock cmpxchg8b in a loop,
// on memory the agent may write).

inline constexpr bool kSplitWideWords = sizeof(void*) == 4;

namespace Detail {
template <class T>
inline constexpr bool kSplit = kSplitWideWords && sizeof(T) == 8;

// A half of a 64-bit word, which may alias it.
using Half = uint32_t __attribute__((may_alias));

template <class T>
inline const Half* Halves(const T* p)
{
    return reinterpret_cast<const Half*>(p);
}
template <class T>
inline Half* Halves(T* p)
{
    return reinterpret_cast<Half*>(p);
}
template <class T>
inline T Join(uint32_t low, uint32_t high)
{
    return static_cast<T>((static_cast<uint64_t>(high) << 32) | low);
}
} // namespace Detail

// (Split selects the halves; the tests of the x64 build take that path too.)
template <class T, bool Split = Detail::kSplit<T>>
inline T LoadAcquire(const T* p)
{
    if constexpr (Split) {
        const uint32_t low = __atomic_load_n(Detail::Halves(p), __ATOMIC_ACQUIRE);
        return Detail::Join<T>(low, __atomic_load_n(Detail::Halves(p) + 1, __ATOMIC_RELAXED));
    } else {
        return __atomic_load_n(p, __ATOMIC_ACQUIRE);
    }
}
template <class T, bool Split = Detail::kSplit<T>>
inline T LoadRelaxed(const T* p)
{
    if constexpr (Split) {
        const uint32_t low = __atomic_load_n(Detail::Halves(p), __ATOMIC_RELAXED);
        return Detail::Join<T>(low, __atomic_load_n(Detail::Halves(p) + 1, __ATOMIC_RELAXED));
    } else {
        return __atomic_load_n(p, __ATOMIC_RELAXED);
    }
}
template <class T, bool Split = Detail::kSplit<T>>
inline void StoreRelease(T* p, T v)
{
    if constexpr (Split) {
        const uint64_t value = static_cast<uint64_t>(v);
        __atomic_store_n(Detail::Halves(p) + 1, static_cast<uint32_t>(value >> 32), __ATOMIC_RELAXED);
        __atomic_store_n(Detail::Halves(p), static_cast<uint32_t>(value), __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(p, v, __ATOMIC_RELEASE);
    }
}
template <class T>
inline void AtomicAdd(T* p, T v)
{
    __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T AtomicExchange(T* p, T v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline bool CompareExchange(T* p, T expected, T desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Probe table

// Slots for n probes: the smallest power of two of at least 2n, and at least
// 1024; 0 when the table's byte size would overflow.
constexpr uint64_t ProbeTableCapacity(uint64_t probeCount)
{
    if (probeCount > ~0ull / 2)
        return 0;
    uint64_t need = probeCount * 2;
    if (need <= 1024)
        return 1024;
    uint64_t capacity = 1024;
    while (capacity < need) {
        if (capacity > ~0ull / 2)
            return 0;
        capacity *= 2;
    }
    if (capacity > ~0ull / sizeof(ProbeEntry))
        return 0;
    return capacity;
}

template <class Arch>
constexpr uint64_t ProbeHashSlot(uint64_t address, uint64_t mask)
{
    return (Arch::HashKey(address) * 0x9E3779B97F4A7C15ull) & mask;
}

// The entry of address a, or null (also for a = 0, the key of an empty slot).
template <class Arch>
inline ProbeEntry* FindProbe(const ProbeTable& table, uint64_t address)
{
    if (address == 0 || table.capacity == 0)
        return nullptr;
    uint64_t slot = ProbeHashSlot<Arch>(address, table.mask);
    for (uint64_t i = 0; i < table.capacity; ++i) {
        ProbeEntry* entry = &table.entries[slot];
        const uint64_t key = LoadAcquire(&entry->address);
        if (key == address)
            return entry;
        if (key == 0)
            return nullptr;
        slot = (slot + 1) & table.mask;
    }
    return nullptr;
}

enum class SlotResult { Free, Present, Full };

// The free slot for address a: Present when a is already entered, Full when
// no slot is free.
template <class Arch>
inline SlotResult FindFreeSlot(const ProbeTable& table, uint64_t address, ProbeEntry** out)
{
    *out = nullptr;
    if (address == 0 || table.capacity == 0)
        return SlotResult::Full;
    uint64_t slot = ProbeHashSlot<Arch>(address, table.mask);
    for (uint64_t i = 0; i < table.capacity; ++i) {
        ProbeEntry* entry = &table.entries[slot];
        const uint64_t key = entry->address;
        if (key == 0) {
            *out = entry;
            return SlotResult::Free;
        }
        if (key == address)
            return SlotResult::Present;
        slot = (slot + 1) & table.mask;
    }
    return SlotResult::Full;
}

// Whether the code at `address` is still what the engine's stub was made
// from: every byte of the relocated instruction that the record holds (its
// first four, or all of a shorter one) against the code. `replacedUnit` is
// the unit under the probe, read before the probe was written; the bytes
// after it are read from the code, which planting has not changed yet (probes
// are written in address order).
template <class Arch>
inline bool StubMatchesCode(const StubShadowRecord& record, uint32_t replacedUnit, uint64_t address)
{
    constexpr uint32_t kRecordBytes = sizeof(record.replacedWord);
    const uint32_t length = record.length < kRecordBytes ? record.length : kRecordBytes;
    if (length < Arch::kProbeSize)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t expected = static_cast<uint8_t>(record.replacedWord >> (8 * i));
        const uint8_t actual = i < Arch::kProbeSize ? static_cast<uint8_t>(replacedUnit >> (8 * i))
                                                    : *reinterpret_cast<const volatile uint8_t*>(address + i);
        if (expected != actual)
            return false;
    }
    return true;
}

// Gives the entry an out-of-line target when the engine's stub for this probe
// index was made for the code found there.
template <class Arch>
inline void AttachStubToProbe(const State& state, ProbeEntry& entry, uint64_t index, uint64_t address)
{
    const StubPoolEntry& area = state.stubArea;
    if (area.codeBase == 0 || index >= area.stubCount)
        return;
    const auto* record =
        reinterpret_cast<const StubShadowRecord*>(area.shadowBase + AgentLayout::kStubSize * index);
    if (record->probeAddress != address || !StubMatchesCode<Arch>(*record, entry.replacedWord, address))
        return;
    if (record->kind == static_cast<uint8_t>(StubKind::Relocated)) {
        entry.outOfLineTarget = area.codeBase + AgentLayout::kStubSize * index;
    } else if (record->kind == static_cast<uint8_t>(StubKind::EmulatedCall)) {
        entry.outOfLineTarget = record->target;
        entry.returnAddress = address + record->length;
    }
}

enum class InsertResult { Planted, Duplicate, Refused, TableFull };

// Enters probe `index` at address a into the table and writes the probe over
// its code unit. The page is writable; [readableLow, readableHigh) is code
// that may be read around a. A unit the probe must not replace (ARM64: BRK
// with an immediate other than 0xF000) and an address already entered are
// left alone.
template <class Arch>
inline InsertResult InsertProbe(State& state, uint64_t index, uint64_t address, uint64_t readableLow,
                                uint64_t readableHigh)
{
    ProbeEntry* entry = nullptr;
    const SlotResult found = FindFreeSlot<Arch>(state.table, address, &entry);
    if (found == SlotResult::Present)
        return InsertResult::Duplicate;
    if (found == SlotResult::Full)
        return InsertResult::TableFull;
    const uint32_t unit = Arch::ReadUnit(address);
    if (!Arch::MayPlantOver(unit))
        return InsertResult::Refused;
    entry->replacedWord = unit;
    entry->replacedIsBreak = Arch::IsBreakInstruction(unit) ? 1u : 0u;
    entry->hitSlot = -1;
    entry->oneShot = Arch::InExclusiveWindow(address, readableLow, readableHigh) ? 1u : 0u;
    entry->outOfLineTarget = 0;
    entry->returnAddress = 0;
    if (!entry->replacedIsBreak && !entry->oneShot)
        AttachStubToProbe<Arch>(state, *entry, index, address);
    AtomicExchange(&entry->address, address);
    state.patchedWords[index].replacedWord = unit;
    state.patchedWords[index].patched = 1;
    Arch::WriteUnit(address, Arch::kProbeWord);
    return InsertResult::Planted;
}

// ---------------------------------------------------------------------------
// Planting plan

// Sorts probe indices by their addresses (unsigned), in place: a heap sort,
// no recursion and no allocation.
inline void SortProbeIndices(uint64_t* indices, uint64_t count, const uint64_t* addresses)
{
    auto less = [&](uint64_t a, uint64_t b) { return addresses[indices[a]] < addresses[indices[b]]; };
    auto swap = [&](uint64_t a, uint64_t b) {
        const uint64_t t = indices[a];
        indices[a] = indices[b];
        indices[b] = t;
    };
    auto siftDown = [&](uint64_t root, uint64_t end) {
        for (;;) {
            uint64_t child = 2 * root + 1;
            if (child >= end)
                return;
            if (child + 1 < end && less(child, child + 1))
                ++child;
            if (!less(root, child))
                return;
            swap(root, child);
            root = child;
        }
    };
    if (count < 2)
        return;
    for (uint64_t start = count / 2; start-- > 0;)
        siftDown(start, count);
    for (uint64_t end = count - 1; end > 0; --end) {
        swap(0, end);
        siftDown(0, end);
    }
}

// One protection change of the planting walk: a lone probe (protect
// [base, base + size) = the probe alone) or a page run (the whole page), over
// the sorted positions [first, last).
struct PlantRun {
    bool lone;
    uint64_t base;
    uint64_t size;
    uint64_t first;
    uint64_t last;
};

// The lone-probe rule: a probe whose unit comes within one byte of its page's
// end is planted alone with a protection change of its own size.
template <class Arch>
constexpr bool IsLoneProbe(uint64_t address, uint64_t pageEnd)
{
    return address + Arch::kProbeSize + 1 > pageEnd;
}

// Walks the sorted probes and calls fn(const PlantRun&) once per lone probe
// or page run. Addresses of 0 are skipped before a run starts and carried
// inside a run (the caller skips them).
template <class Arch, class Fn>
inline void ForEachPlantRun(const uint64_t* sortedIndices, uint64_t count, const uint64_t* addresses,
                            uint64_t pageSize, Fn&& fn)
{
    uint64_t i = 0;
    while (i < count) {
        const uint64_t address = addresses[sortedIndices[i]];
        if (address == 0) {
            ++i;
            continue;
        }
        const uint64_t page = address & ~(pageSize - 1);
        const uint64_t end = page + pageSize;
        if (IsLoneProbe<Arch>(address, end)) {
            fn(PlantRun{true, address, Arch::kProbeSize, i, i + 1});
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < count) {
            const uint64_t next = addresses[sortedIndices[j]];
            if (next != 0 && (next < page || next >= end || IsLoneProbe<Arch>(next, end)))
                break;
            ++j;
        }
        fn(PlantRun{false, page, pageSize, i, j});
        i = j;
    }
}

// ---------------------------------------------------------------------------
// Hit counting

inline void RecordHit(State& state, ProbeEntry& entry, uint64_t address)
{
    if (state.coverage == nullptr || state.hitRecords == nullptr)
        return;
    AtomicAdd(&state.coverage->totalHits, uint64_t{1});
    int32_t slot = LoadAcquire(&entry.hitSlot);
    if (slot == -1) {
        state.services.lockHits();
        slot = LoadAcquire(&entry.hitSlot);
        if (slot == -1) {
            const uint64_t used = state.coverage->hitRecordsUsed;
            if (used < state.probeCount && used < AgentLayout::kMaxHitRecords) {
                HitRecord& record = state.hitRecords[used];
                record.probeAddress = address;
                record.firstThreadId = state.services.currentThreadId();
                StoreRelease(&record.hitCount, uint64_t{1});
                StoreRelease(&state.coverage->hitRecordsUsed, used + 1);
                StoreRelease(&entry.hitSlot, static_cast<int32_t>(used));
            }
            state.services.unlockHits();
            return;
        }
        state.services.unlockHits();
    }
    AtomicAdd(&state.hitRecords[slot].hitCount, uint64_t{1});
}

inline bool IsPersistent(const State& state)
{
    return state.executionMode == AgentLayout::kPersistent;
}

// A probe over the program's own breakpoint: counted (every hit in
// PERSISTENT, the first in ONE_SHOT) and passed on to the program.
inline int32_t RecordBreakInstructionHit(State& state, ProbeEntry& entry, uint64_t address)
{
    if (IsPersistent(state) || LoadAcquire(&entry.hitSlot) == -1)
        RecordHit(state, entry, address);
    return kContinueSearch;
}

inline void RedirectToStub(const ProbeEntry& entry, ContextView& context)
{
    if (entry.returnAddress != 0)
        context.lr = entry.returnAddress;
    context.pc = entry.outOfLineTarget;
}

// ---------------------------------------------------------------------------
// Taken-out probes and exception records

inline void PublishProbeOut(State& state, ThreadStepState& thread, uint64_t address)
{
    if (thread.probeOutEntry == nullptr) {
        if (address == 0 || state.coverage == nullptr)
            return;
        const uint32_t threadId = state.services.currentThreadId();
        for (uint32_t i = 0; i < AgentLayout::kProbeOutEntryCount; ++i) {
            ProbeOutEntry* entry = &state.coverage->probeOut[i];
            if (LoadAcquire(&entry->threadId) == 0 && CompareExchange(&entry->threadId, 0u, threadId)) {
                thread.probeOutEntry = entry;
                break;
            }
        }
        if (thread.probeOutEntry == nullptr)
            return;
    }
    AtomicExchange(&thread.probeOutEntry->probeAddress, address);
}

// Keeps only the records of dispatches still under way: those whose exception
// record lies above the current one on the stack.
inline void PruneExceptionRecords(ThreadStepState& thread, uintptr_t current)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < thread.recordCount; ++i) {
        if (thread.records[i].exceptionRecord > current)
            thread.records[kept++] = thread.records[i];
    }
    thread.recordCount = kept;
}

inline ExceptionActionRecord& PushExceptionRecord(ThreadStepState& thread, uintptr_t exceptionRecord,
                                                  uint32_t kind, uint64_t savedPc)
{
    PruneExceptionRecords(thread, exceptionRecord);
    if (thread.recordCount == kMaxActionRecords) {
        for (int32_t i = 1; i < kMaxActionRecords; ++i)
            thread.records[i - 1] = thread.records[i];
        --thread.recordCount;
    }
    ExceptionActionRecord& record = thread.records[thread.recordCount++];
    record = ExceptionActionRecord{};
    record.exceptionRecord = exceptionRecord;
    record.kind = kind;
    record.savedPc = savedPc;
    return record;
}

// Takes the probe e out for one step: the single-step bit is set, e becomes
// the thread's pending probe. A different probe still pending is written back
// first, so that no probe stays out for the rest of the run.
template <class Arch>
inline void ArmStepOverProbe(ThreadStepState& thread, ProbeEntry& entry, ContextView& context, CodeWriter write)
{
    if (thread.pendingProbe == nullptr) {
        thread.stepBitWasSet = context.stepBit ? 1u : 0u;
    } else {
        if (thread.pendingProbe != &entry)
            write(thread.pendingProbe->address, Arch::kProbeWord);
        thread.stepBitWasSet = (thread.stepBitWasSet != 0 && context.stepBit) ? 1u : 0u;
    }
    context.stepBit = true;
    thread.pendingProbe = &entry;
}

// The replaced instruction faulted during a step-over; its probe is already
// back. A program handler that resumes at the probe restarts the step-over.
inline void AbandonStepOverAfterFault(State& state, ThreadStepState& thread, const ExceptionView& exception,
                                      ContextView& context)
{
    if (!thread.stepBitWasSet)
        context.stepBit = false;
    ProbeEntry* probe = thread.pendingProbe;
    ExceptionActionRecord& record =
        PushExceptionRecord(thread, exception.recordId, kResumeStepOver, probe->address);
    record.probe = probe;
    thread.pendingProbe = nullptr;
    thread.stepBitWasSet = 0;
    PublishProbeOut(state, thread, 0);
}

struct StubLocation {
    uint64_t address;  // 0 = none
    StubWhere where;
};

// The program address that an address inside a stub stands for.
inline StubLocation MapStubPcToOriginal(const State& state, uint64_t x)
{
    auto lookIn = [x](const StubPoolEntry& area, StubLocation* out) {
        const uint64_t base = LoadAcquire(&area.codeBase);
        if (base == 0 || x < base)
            return false;
        const uint64_t index = (x - base) / AgentLayout::kStubSize;
        if (index >= LoadRelaxed(&area.stubCount))
            return false;
        const auto* record = reinterpret_cast<const StubShadowRecord*>(
            LoadRelaxed(&area.shadowBase) + AgentLayout::kStubSize * index);
        const uint32_t offset = static_cast<uint32_t>((x - base) % AgentLayout::kStubSize);
        const StubWhere where = AgentLayout::StubWhereAt(*record, offset);
        const uint64_t original = AgentLayout::StubOriginalAddress(*record, offset);
        *out = original != 0 ? StubLocation{original, where} : StubLocation{0, StubWhere::Nothing};
        return true;
    };
    StubLocation found{0, StubWhere::Nothing};
    if (lookIn(state.stubArea, &found))
        return found;
    if (state.breakpoints == nullptr)
        return found;
    uint32_t pools = __atomic_load_n(&state.breakpoints->stubPoolCount, __ATOMIC_ACQUIRE);
    if (pools > AgentLayout::kStubPoolEntryCount)
        pools = AgentLayout::kStubPoolEntryCount;
    for (uint32_t i = 0; i < pools; ++i) {
        if (lookIn(state.breakpoints->stubPools[i], &found))
            return found;
    }
    return found;
}

// Shows an exception inside a stub at the program's own code. Result: the
// context's program counter was inside a stub.
inline bool TranslateStubContext(const State& state, ThreadStepState* thread, ExceptionView& exception,
                                 ContextView& context, bool withRecords)
{
    bool mapped = false;
    const StubLocation pc = MapStubPcToOriginal(state, context.pc);
    if (pc.address != 0) {
        const uint64_t stubPc = context.pc;
        context.pc = pc.address;
        if (pc.where == StubWhere::AtInstruction && withRecords && thread != nullptr) {
            ExceptionActionRecord& record =
                PushExceptionRecord(*thread, exception.recordId, kBackIntoStub, pc.address);
            record.stubPc = stubPc;
        }
        mapped = true;
    }
    const StubLocation at = MapStubPcToOriginal(state, exception.address);
    if (at.address != 0)
        exception.address = at.address;
    return mapped;
}

// The engine left a single-step bit in a thread that faulted while it stepped
// over one of its own probes: clear it before the program's handlers see it.
inline void AcknowledgeFaultedStep(State& state, ThreadStepState* thread, const ExceptionView& exception,
                                   ContextView& context, bool withRecords)
{
    if (!IsPersistent(state) || state.breakpoints == nullptr || state.coverage == nullptr)
        return;
    uint32_t used = __atomic_load_n(&state.breakpoints->faultedStepSlotsUsed, __ATOMIC_ACQUIRE);
    if (used > AgentLayout::kFaultedStepSlotCount)
        used = AgentLayout::kFaultedStepSlotCount;
    if (used == 0)
        return;
    const uint32_t threadId = state.services.currentThreadId();
    for (uint32_t i = 0; i < used; ++i) {
        const FaultedStepSlot& slot = state.breakpoints->faultedStepSlots[i];
        if (__atomic_load_n(&slot.threadId, __ATOMIC_ACQUIRE) != threadId ||
            LoadRelaxed(&slot.probeAddress) != exception.address)
            continue;
        const uint32_t sequence = __atomic_load_n(&slot.sequence, __ATOMIC_RELAXED);
        context.stepBit = false;
        if (withRecords && thread != nullptr) {
            ExceptionActionRecord& record =
                PushExceptionRecord(*thread, exception.recordId, kAcknowledgeFaultedStep, exception.address);
            record.sequence = sequence;
            record.slot = static_cast<int32_t>(i);
        }
        __atomic_store_n(&state.coverage->stepStatus[i], sequence, __ATOMIC_RELEASE);
        return;
    }
}

inline void ApplyContinueAction(State& state, ThreadStepState& thread, const ExceptionActionRecord& record,
                                ContextView& context)
{
    switch (record.kind) {
    case kBackIntoStub:
        context.pc = record.stubPc;
        break;
    case kAcknowledgeFaultedStep:
        if (state.coverage != nullptr && record.slot >= 0 &&
            record.slot < static_cast<int32_t>(AgentLayout::kFaultedStepSlotCount))
            CompareExchange(&state.coverage->stepStatus[record.slot], record.sequence,
                            record.sequence | AgentLayout::kStepStatusContinued);
        break;
    default:
        if (thread.pendingProbe == nullptr) {
            thread.stepBitWasSet = context.stepBit ? 1u : 0u;
            thread.pendingProbe = record.probe;
            context.stepBit = true;
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// The handlers

// The vectored continue handler (PERSISTENT): completes a recorded action
// when a program handler resumes at its address. Always continues the search.
inline int32_t HandleContinue(State& state, ThreadStepState* thread, const ExceptionView& exception,
                              ContextView& context)
{
    if (thread == nullptr || thread->recordCount == 0)
        return kContinueSearch;
    for (int32_t i = thread->recordCount - 1; i >= 0; --i) {
        if (thread->records[i].exceptionRecord != exception.recordId)
            continue;
        if (thread->records[i].savedPc == context.pc)
            ApplyContinueAction(state, *thread, thread->records[i], context);
        thread->recordCount = i;
        break;
    }
    return kContinueSearch;
}

// A thread without agent thread-local storage: never steps over a probe.
template <class Arch>
inline int32_t HandleProbeWithoutThreadState(State& state, ExceptionView& exception, ContextView& context,
                                             CodeWriter write)
{
    if (exception.code != kExceptionBreakpoint) {
        const bool inStub = TranslateStubContext(state, nullptr, exception, context, false);
        if (exception.code != kExceptionSingleStep && !inStub)
            AcknowledgeFaultedStep(state, nullptr, exception, context, false);
        return kContinueSearch;
    }
    const uint64_t address = exception.address;
    ProbeEntry* entry = FindProbe<Arch>(state.table, address);
    if (entry == nullptr)
        return kContinueSearch;
    if (entry->replacedIsBreak)
        return RecordBreakInstructionHit(state, *entry, address);
    if (entry->outOfLineTarget != 0) {
        RecordHit(state, *entry, address);
        RedirectToStub(*entry, context);
        return kContinueExecution;
    }
    // The program's code cannot be put back (its protection cannot be
    // changed): the breakpoint is left to the program, which would otherwise
    // hit it again for ever.
    if (!write(address, entry->replacedWord))
        return kContinueSearch;
    RecordHit(state, *entry, address);
    context.pc = address;
    return kContinueExecution;
}

// The vectored exception handler's decisions (both ways of writing code).
template <class Arch>
inline int32_t HandleException(State& state, ThreadStepState* thread, ExceptionView& exception,
                               ContextView& context, CodeWriter write)
{
    if (thread == nullptr)
        return HandleProbeWithoutThreadState<Arch>(state, exception, context, write);
    if (thread->recordCount != 0)
        PruneExceptionRecords(*thread, exception.recordId);

    if (exception.code == kExceptionSingleStep) {
        if (thread->pendingProbe != nullptr) {
            ProbeEntry& stepped = *thread->pendingProbe;
            // A pushf stepped with the agent's trap flag pushed that flag
            // too; a later popf would raise a single step nobody owns.
            if (!thread->stepBitWasSet && Arch::PushesFlags(stepped.address, stepped.replacedWord))
                Arch::ClearPushedTrapFlag(context.sp);
            write(stepped.address, Arch::kProbeWord);
            thread->pendingProbe = nullptr;
            PublishProbeOut(state, *thread, 0);
            if (!thread->stepBitWasSet) {
                context.stepBit = false;  // the step was the agent's alone
                return kContinueExecution;
            }
            thread->stepBitWasSet = 0;
            return kContinueSearch;
        }
        TranslateStubContext(state, thread, exception, context, true);
        return kContinueSearch;
    }

    if (exception.code != kExceptionBreakpoint) {
        if (TranslateStubContext(state, thread, exception, context, true))
            return kContinueSearch;
        if (thread->pendingProbe != nullptr && exception.address == thread->pendingProbe->address) {
            write(exception.address, Arch::kProbeWord);
            AbandonStepOverAfterFault(state, *thread, exception, context);
            return kContinueSearch;
        }
        AcknowledgeFaultedStep(state, thread, exception, context, true);
        return kContinueSearch;
    }

    const uint64_t address = exception.address;
    ProbeEntry* entry = FindProbe<Arch>(state.table, address);
    if (entry == nullptr)
        return kContinueSearch;
    if (entry->replacedIsBreak)
        return RecordBreakInstructionHit(state, *entry, address);
    if (entry->outOfLineTarget != 0) {
        RecordHit(state, *entry, address);
        RedirectToStub(*entry, context);
        return kContinueExecution;
    }
    const bool stepOver = IsPersistent(state) && !entry->oneShot;
    if (stepOver)
        PublishProbeOut(state, *thread, address);
    if (!write(address, entry->replacedWord)) {
        // As without thread state: the breakpoint is left to the program.
        if (stepOver)
            PublishProbeOut(state, *thread, 0);
        return kContinueSearch;
    }
    if (entry != thread->pendingProbe)
        RecordHit(state, *entry, address);
    // Resume exactly at the probe, whatever the context said (x64 reports A+1
    // to a debugger and A to a handler).
    context.pc = address;
    if (stepOver)
        ArmStepOverProbe<Arch>(*thread, *entry, context, write);
    return kContinueExecution;
}

} // namespace AgentCore
