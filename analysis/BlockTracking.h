#pragma once
// Internal to BinaryAnalyzer: the per-function and per-block tracking state
// of the block walk (value numbering of registers and stack slots, bounds
// checks, jump-table patterns, data references inside the function).

#include "analysis/BinaryAnalyzer.h"
#include "analysis/Disassembler.h"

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
    // The location holds a number below this (zero-extended from a byte or
    // a halfword, or masked by a constant); 0 when nothing is known.
    int64_t range = 0;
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
    // Locations whose number lies below a known range.
    AnalysisVector<std::pair<TrackedLocation, int64_t>> ranges;
    // Kept at a branch that is no bounds check: the ranges alone count.
    bool rangesOnly = false;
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
    bool countFromRange = false;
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
    int64_t comparedRange = 0;  // the compared location's range (0: none known)
    bool replayed = false;

    bool boundActive = false;
    uint32_t boundedValue = 0;
    int64_t boundCount = 0;

    // Values are tracked without bound facts, from an instruction that gives
    // a register a range on (the index of a table without a bounds check).
    bool tracking = false;
    // A bounds check falls through to this block, but its facts were not
    // taken over (the walk does not inherit them, or other paths join here):
    // the index's range alone must not size a table then.
    bool factsWithheld = false;

    TablePattern pattern;
    AnalysisVector<std::pair<uint32_t, uint64_t>> leaAddresses;  // x64: register family -> rip-relative address

    uint32_t Fresh() { return nextValue++; }

    // Whether the facts follow the block's values (inherited facts, a
    // replayed block, or tracking from a range on).
    bool Tracked() const { return boundActive || tracking || replayed; }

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

    void Set(const TrackedLocation& location, uint32_t value, int64_t range = 0)
    {
        if (TrackedFact* f = Find(location)) {
            f->value = value;
            f->range = range;
        } else {
            facts.push_back({location, value, range});
        }
    }

    // The range of the location's number, 0 when none is known.
    int64_t RangeOf(const TrackedLocation& location)
    {
        const TrackedFact* f = Find(location);
        return f != nullptr ? f->range : 0;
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
    // The bytes of the tables the walk read targets from, [start, end).
    AnalysisVector<std::pair<uint64_t, uint64_t>> resolvedTables;
    // Addresses in executable sections read or written through rip-relative
    // or absolute memory operands.
    AnalysisVector<uint64_t> dataReads;
    // Tables sized by their index's range: at most this many entries are
    // read (kept across walks; kRangeWithdrawn: the range does not size it).
    AnalysisVector<std::pair<uint64_t, int64_t>> tableCaps;  // branch address -> entries
    // What the walk read from such tables, checked once it is done.
    struct RangeTable {
        uint64_t branchAddress = 0;
        uint64_t blockStart = 0;
        bool factsInherited = false;
        AnalysisVector<uint64_t> targets;
    };
    AnalysisVector<RangeTable> rangeTables;

    static constexpr int64_t kRangeWithdrawn = -1;
    size_t rangeInheritances = 0;  // blocks decoded with inherited ranges

    // Whether a bounds check falls through to the address (rather than a
    // branch that only passes ranges on).
    bool BoundsCheckFallsThroughTo(uint64_t address) const
    {
        auto it = savedFacts.find(address);
        return it != savedFacts.end() && !it->second.rangesOnly;
    }

    const int64_t* TableCap(uint64_t branchAddress) const
    {
        for (const auto& c : tableCaps)
            if (c.first == branchAddress)
                return &c.second;
        return nullptr;
    }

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
    DecodeScratch& operator*() const { return *scratch_; }

private:
    DecodeScratch* scratch_;
};

// A small fixed set of register families (no heap: this is filled per
// instruction).
struct RegisterList {
    uint32_t items[48];
    unsigned count = 0;
    void clear() { count = 0; }
    void push_back(uint32_t r)
    {
        if (count < 48)
            items[count++] = r;
    }
    const uint32_t* begin() const { return items; }
    const uint32_t* end() const { return items + count; }
    bool Contains(uint32_t r) const { return std::find(begin(), end(), r) != end(); }
};

// Every instruction of the function's blocks as (address, size), sorted.
AnalysisVector<std::pair<uint64_t, uint16_t>> InstructionExtents(const FunctionBlocks& function);
// Whether one of the (sorted) instructions begins below the address and runs
// past it.
bool InsideAnInstruction(const AnalysisVector<std::pair<uint64_t, uint16_t>>& extents, uint64_t address);
// Cuts the tables sized by their index's range (function.rangeTables) before
// a target that is not an instruction start of the walk (caps: branch address
// -> entries, kept across walks); answers whether a cut changed.
bool LimitRangeTables(const FunctionBlocks& blocks, const FunctionTrackingState& function,
                      AnalysisVector<std::pair<uint64_t, int64_t>>& caps);

// The facts of a block at a bounds check, for the path on which the value
// (compared against count - 1) is in bounds: where the value, values derived
// from it and known constants are held.
BoundSnapshot SaveBoundFacts(const BlockTrackingState& block, uint32_t value, int64_t count);
// Keeps a snapshot for the block that starts at the fall-through address.
void StoreBoundFacts(FunctionTrackingState& function, uint64_t fallThrough, BoundSnapshot snapshot);
// The entry count that a bounds check proved for the register's value, or -1.
int64_t BoundCount(BlockTrackingState& block, uint32_t family);
// The number of entries a table indexed by the register can have: the bound
// a check proved, or the index's own range where that is smaller or no check
// was seen (fromRange then), or -1.
int64_t IndexCount(BlockTrackingState& block, uint32_t family, bool& fromRange);
// At a conditional branch that is no bounds check: keeps the ranges known at
// the branch for the block it falls through to. A branch taken on equality
// (unequalFallThrough) after a compare with the largest number of the
// compared location's range takes that number out of the range.
void SaveRanges(const cs_insn& branch, bool unequalFallThrough, BlockTrackingState& block,
                FunctionTrackingState& function);
// At a bounds check (isCheck) with a compare still live: keeps the facts for
// the fall-through path and answers true.
bool SaveBoundsCheck(const cs_insn& branch, bool isCheck, BlockTrackingState& block, FunctionTrackingState& function);
// A table jump at the branch; with an index table (a byte table that maps the
// switch value to an entry), its entry count stands for the table's.
JumpTableRecord& RecordJumpTable(FunctionTrackingState& function, uint64_t branchAddress, uint64_t table,
                                 uint64_t base, uint8_t width, bool isSigned, uint8_t shift, int64_t count,
                                 uint64_t indexTable, int64_t indexCount);
