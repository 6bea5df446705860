#pragma once
// Internal to BinaryAnalyzer: the per-function and per-block tracking state
// of the block walk (value numbering of registers and stack slots, bounds
// checks, jump-table patterns, data references inside the function).

#include "analysis/BinaryAnalyzer.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/ThreadHeap.h"

struct TrackedLocation {
    enum Kind : uint8_t { Register, StackSlot, Constant };
    Kind kind = Register;
    uint8_t width = 0;    // stack slot: bytes
    uint32_t reg = 0;     // register family, or the stack slot's base family
    int64_t disp = 0;     // stack slot displacement
    uint64_t constant = 0;

    static TrackedLocation Reg(uint32_t family) { return {Register, 0, family, 0, 0}; }
    static TrackedLocation Slot(uint32_t base, int64_t disp, uint8_t width) { return {StackSlot, width, base, disp, 0}; }
    static TrackedLocation Const(uint64_t value) { return {Constant, 0, 0, 0, value}; }

    bool operator==(const TrackedLocation& o) const
    {
        if (kind != o.kind)
            return false;
        switch (kind) {
        case Register: return reg == o.reg;
        case StackSlot: return reg == o.reg && disp == o.disp && width == o.width;
        default: return constant == o.constant;
        }
    }
};

struct TrackedFact {
    TrackedLocation location;
    uint32_t value = 0;
};

struct DerivedValue {
    uint32_t value = 0;   // value = source - offset
    int64_t offset = 0;
    uint32_t source = 0;
};

struct BoundSnapshot {
    int64_t count = 0;
    AnalysisVector<TrackedLocation> bounded;
    AnalysisVector<std::pair<TrackedLocation, int64_t>> derived;
    AnalysisVector<std::pair<TrackedLocation, uint64_t>> constants;
};

struct TablePattern {
    uint32_t byteIndexReg = 0;
    uint64_t indexTable = 0;
    int64_t indexCount = -1;
    uint32_t entryReg = 0;
    uint32_t baseReg = 0;
    uint32_t targetReg = 0;
    uint64_t tableAddress = 0;
    uint64_t entryBase = 0;
    uint8_t width = 0;
    bool isSigned = false;
    uint8_t shift = 0;
    int64_t count = -1;
    bool tableRelative = false;
    bool active = false;
};

struct BlockTrackingState {
    AnalysisVector<TrackedFact> facts;
    AnalysisVector<DerivedValue> derived;
    uint32_t nextValue = 1;

    bool compareLive = false;
    uint32_t comparedValue = 0;
    int64_t bound = 0;
    bool replayed = false;

    bool boundActive = false;
    uint32_t boundedValue = 0;
    int64_t boundCount = 0;

    TablePattern pattern;
    AnalysisVector<std::pair<uint32_t, uint64_t>> leaAddresses;  // x64: register family -> rip-relative address

    uint32_t Fresh() { return nextValue++; }

    TrackedFact* Find(const TrackedLocation& location)
    {
        for (TrackedFact& f : facts)
            if (f.location == location)
                return &f;
        return nullptr;
    }

    // The value held at the location; a location without a fact gets a fresh
    // number for its unknown incoming value.
    uint32_t ValueOf(const TrackedLocation& location)
    {
        if (TrackedFact* f = Find(location))
            return f->value;
        const uint32_t v = Fresh();
        facts.push_back({location, v});
        return v;
    }

    void Set(const TrackedLocation& location, uint32_t value)
    {
        if (TrackedFact* f = Find(location))
            f->value = value;
        else
            facts.push_back({location, value});
    }

    template <typename Pred>
    void RemoveIf(Pred pred)
    {
        facts.erase(std::remove_if(facts.begin(), facts.end(), pred), facts.end());
    }

    void RemoveRegister(uint32_t family)
    {
        RemoveIf([&](const TrackedFact& f) { return f.location.kind == TrackedLocation::Register && f.location.reg == family; });
    }

    // The constant that the value stands for, when it is one.
    bool ConstantOf(uint32_t value, uint64_t& constant) const
    {
        for (const TrackedFact& f : facts)
            if (f.location.kind == TrackedLocation::Constant && f.value == value) {
                constant = f.location.constant;
                return true;
            }
        return false;
    }
};

struct DataReference {
    uint64_t address = 0;
    bool fourBytes = false;
    uint32_t reg = 0;
};

struct FunctionTrackingState {
    uint64_t start = 0;
    uint64_t end = 0;
    AnalysisVector<DataReference> dataReferences;
    AnalysisVector<uint32_t> imageBaseRegisters;
    AnalysisVector<JumpTableRecord> jumpTables;
    AnalysisMap<uint64_t, BoundSnapshot> savedFacts;
    bool inheritanceEnabled = false;
    AnalysisVector<uint64_t> splitLeaders;  // sorted
    AnalysisVector<uint64_t> branchTargets;
    AnalysisVector<std::pair<uint64_t, uint64_t>> inheritedRanges;
    AnalysisVector<uint64_t> boundsFallThroughs;
    bool tableMetAfterBoundsCheck = false;
    bool addImageBase = false;
    bool blockDependsOnLimit = false;
    AnalysisVector<uint64_t> savedFactsLog;  // keys inserted into savedFacts, in order

    bool IsSplitLeader(uint64_t address) const
    {
        return std::binary_search(splitLeaders.begin(), splitLeaders.end(), address);
    }
};

// Registers holding addresses, kept while one block is decoded.
struct BlockConstantLists {
    AnalysisVector<std::pair<uint32_t, uint64_t>> pages;      // ARM64 adrp
    AnalysisVector<std::pair<uint32_t, uint64_t>> constants;  // adr, or adrp + add
    AnalysisVector<std::pair<uint32_t, uint64_t>> slots;      // ARM64 ldr from page + displacement
    AnalysisVector<std::pair<uint32_t, uint64_t>> adrs;       // adr alone

    static const uint64_t* Lookup(const AnalysisVector<std::pair<uint32_t, uint64_t>>& list, uint32_t reg)
    {
        for (const auto& e : list)
            if (e.first == reg)
                return &e.second;
        return nullptr;
    }
    static void Erase(AnalysisVector<std::pair<uint32_t, uint64_t>>& list, uint32_t reg)
    {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == reg; }), list.end());
    }
    static void Put(AnalysisVector<std::pair<uint32_t, uint64_t>>& list, uint32_t reg, uint64_t value)
    {
        Erase(list, reg);
        list.emplace_back(reg, value);
    }
};

// Per-thread decoding buffers: an instruction buffer and room for the
// instruction records of one block, reused from block to block (decoding
// nests when a call is explored or a bounds check replayed, hence a small
// stack of them). Allocation is otherwise the most expensive thing the walk
// does.
struct DecodeScratch {
    cs_insn* insn = nullptr;
    std::vector<InstructionRecord> records;
    DecodeScratch() = default;
    DecodeScratch(const DecodeScratch&) = delete;
    DecodeScratch& operator=(const DecodeScratch&) = delete;
    ~DecodeScratch();
};

class ScratchLease {
public:
    explicit ScratchLease(csh handle);
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    DecodeScratch* operator->() const { return scratch_; }

private:
    DecodeScratch* scratch_;
};

// Register families: x86/x64 registers by their 64-bit register, ARM64 W0..W28
// by X0..X28; any other register is its own family.
uint32_t RegisterFamily(MachineKind kind, unsigned reg);

// True for x86/x64 instructions that modify CF or ZF, and ARM64 instructions
// that update the flags.
bool ModifiesFlags(MachineKind kind, const cs_insn& insn);
// The compare forms RecordCompare accepts (without looking at values).
bool IsCompareForm(MachineKind kind, const cs_insn& insn);
// ja (x86/x64) or a conditional b (ARM64).
bool IsBoundsCheckCandidate(MachineKind kind, const cs_insn& insn);
