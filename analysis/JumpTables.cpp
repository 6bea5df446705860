// BinaryAnalyzer: what the jump-table search shares between machines: the
// facts that a bounds check proves, carried into the blocks after it, the
// tables placed inside functions, and reading the entries of a table found
// by the instruction set's patterns (analysis/arch).

#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

} // namespace

BoundSnapshot SaveBoundFacts(const BlockTrackingState& bs, uint32_t value, int64_t count)
{
    BoundSnapshot s;
    s.count = count;
    for (const TrackedFact& f : bs.facts) {
        if (f.location.kind == TrackedLocation::Constant)
            continue;
        if (f.range > 0)
            s.ranges.emplace_back(f.location, f.range);
        uint64_t constant = 0;
        if (f.value != value && bs.ConstantOf(f.value, constant)) {
            // A register or slot holding a known constant.
            s.constants.emplace_back(f.location, constant);
            continue;
        }
        if (f.value == value) {
            s.bounded.push_back(f.location);
            continue;
        }
        for (const DerivedValue& d : bs.derived)
            if (d.source == value && d.value == f.value) {
                s.derived.emplace_back(f.location, d.offset);
                break;
            }
    }
    return s;
}

int64_t BoundCount(BlockTrackingState& bs, uint32_t family)
{
    if (!bs.boundActive || bs.boundCount <= 0)
        return -1;
    const TrackedFact* f = bs.Find(TrackedLocation::Reg(family));
    if (f == nullptr || f->value != bs.boundedValue)
        return -1;
    return bs.boundCount;
}

int64_t IndexCount(BlockTrackingState& bs, uint32_t family, bool& fromRange)
{
    fromRange = false;
    const int64_t bound = BoundCount(bs, family);
    if (bs.factsWithheld || !bs.Tracked())
        return bound;
    const int64_t range = bs.RangeOf(TrackedLocation::Reg(family));
    if (range <= 0 || (bound > 0 && bound <= range))
        return bound;
    fromRange = true;
    return range;
}

void StoreBoundFacts(FunctionTrackingState& fs, uint64_t fallThrough, BoundSnapshot snapshot)
{
    fs.savedFacts[fallThrough] = std::move(snapshot);
    fs.savedFactsLog.push_back(fallThrough);
    fs.boundsFallThroughs.push_back(fallThrough);
}

void SaveRanges(const cs_insn& insn, bool unequalFallThrough, BlockTrackingState& bs, FunctionTrackingState& fs)
{
    if (!bs.Tracked())
        return;
    // "cmp idx, 255; je default": on the way on, the index is not 255.
    const bool excluding =
        unequalFallThrough && bs.compareLive && bs.comparedRange > 0 && bs.bound == bs.comparedRange - 1;
    // Ranges only: a bounded value is not passed on.
    BoundSnapshot s;
    s.count = -1;
    s.rangesOnly = true;
    for (const TrackedFact& f : bs.facts) {
        if (f.range <= 0 || f.location.kind == TrackedLocation::Constant)
            continue;
        const bool excluded = excluding && f.value == bs.comparedValue && f.range == bs.comparedRange;
        s.ranges.emplace_back(f.location, excluded ? bs.bound : f.range);
    }
    if (!s.ranges.empty())
        StoreBoundFacts(fs, insn.address + insn.size, std::move(s));
}

bool SaveBoundsCheck(const cs_insn& insn, bool isCheck, BlockTrackingState& bs, FunctionTrackingState& fs)
{
    const uint64_t fallThrough = insn.address + insn.size;
    if (isCheck && bs.compareLive && (bs.boundActive || bs.replayed)) {
        StoreBoundFacts(fs, fallThrough, SaveBoundFacts(bs, bs.comparedValue, bs.bound + 1));
        return true;
    }
    return false;
}

JumpTableRecord& RecordJumpTable(FunctionTrackingState& fs, uint64_t branchAddress, uint64_t table, uint64_t base,
                                 uint8_t width, bool isSigned, uint8_t shift, int64_t count, uint64_t indexTable,
                                 int64_t indexCount)
{
    JumpTableRecord r;
    r.branchAddress = branchAddress;
    r.tableAddress = table;
    r.indexTableAddress = indexTable;
    r.base = base;
    r.entryWidth = width;
    r.isSigned = isSigned;
    r.shift = shift;
    r.entryCount = indexTable != 0 ? indexCount : count;
    r.indexCount = indexCount;
    fs.jumpTables.push_back(r);
    return fs.jumpTables.back();
}

// A block that starts on the in-bounds path of a bounds check begins with
// the facts saved there: the bounded value (and values derived from it) where
// the check left them. A compiler may load the table entry blocks later, after
// further tests of the switch value ("cmp w8, #7; b.hi default; cmp w8, #3;
// b.eq case3; ldrsw ..."). The range of blocks decoded with inherited facts is
// noted, since a branch into that range from elsewhere makes the facts
// unsound there; the walk then restarts with that target as a leader.
// A block after any other conditional branch begins with the ranges of the
// numbers that registers and stack slots held there (an unoptimised switch
// zero-extends its byte, spills it and tests it before the block that reloads
// it and jumps through the table).
BlockTrackingState BinaryAnalyzer::InheritBoundFacts(FunctionTrackingState& state, uint64_t blockStart)
{
    BlockTrackingState bs;
    if (state.savedFacts.empty())
        return bs;
    auto it = state.savedFacts.find(blockStart);
    if (it == state.savedFacts.end())
        return bs;
    const BoundSnapshot& s = it->second;
    if (s.rangesOnly) {
        // Ranges hold whichever way the block is reached: a table sized by
        // one holds every number the index can take on any path to it.
        for (const auto& r : s.ranges)
            bs.Set(r.first, bs.Fresh(), r.second);
        bs.tracking = true;
        ++state.rangeInheritances;
        return bs;
    }
    if (!state.inheritanceEnabled || state.IsSplitLeader(blockStart)) {
        bs.factsWithheld = true;
        return bs;
    }
    state.inheritedRanges.emplace_back(blockStart, blockStart);
    const uint32_t bounded = bs.Fresh();
    for (const TrackedLocation& l : s.bounded)
        bs.Set(l, bounded);
    for (const auto& d : s.derived) {
        const uint32_t v = bs.Fresh();
        bs.derived.push_back({v, d.second, bounded});
        bs.Set(d.first, v);
    }
    for (const auto& c : s.constants)
        bs.Set(c.first, bs.ValueOf(TrackedLocation::Const(c.second)));
    for (const auto& r : s.ranges) {
        if (TrackedFact* f = bs.Find(r.first))
            f->range = r.second;
        else
            bs.Set(r.first, bs.Fresh(), r.second);
    }
    bs.boundActive = true;
    bs.boundedValue = bounded;
    bs.boundCount = s.count;
    return bs;
}

// Starts of tables placed inside the function (MSVC puts x86 tables and byte
// index tables after the code): the walk never decodes past them. A 4-byte
// reference counts only when the word there names an address inside the
// function, as a table entry would.
std::vector<uint64_t> BinaryAnalyzer::CollectTableBarriers(const FunctionTrackingState& fs) const
{
    std::vector<std::pair<uint64_t, bool>> refs;
    for (const DataReference& r : fs.dataReferences) {
        if (!isa_->IsTableReference(r, fs))
            continue;
        refs.emplace_back(r.address, r.fourBytes);
    }
    std::sort(refs.begin(), refs.end());
    std::vector<uint64_t> barriers;
    for (size_t i = 0; i < refs.size();) {
        const uint64_t address = refs[i].first;
        bool four = false;
        for (; i < refs.size() && refs[i].first == address; ++i)
            four = four || refs[i].second;
        if (four) {
            const std::optional<uint32_t> word = ReadU32(address);
            if (!word)
                continue;
            const uint64_t target = isa_->TableEntryTarget(imageBase_, *word);
            if (target < fs.start || target >= fs.end)
                continue;
        }
        barriers.push_back(address);
    }
    return barriers;
}

// The targets of a table jump: entry i is at table + i * width, and names
// base + (sign- or zero-extended entry << shift). Entries are read up to the
// count the bounds check proved (or the index's range, or, with an index
// table, up to the largest index it holds), and never past the next barrier
// or data reference, into the table itself, or outside the function.
std::vector<uint64_t> BinaryAnalyzer::ResolveJumpTable(const JumpTableRecord& record,
                                                       const std::vector<uint64_t>& barriers,
                                                       const FunctionTrackingState& fs) const
{
    std::vector<uint64_t> targets;
    const uint64_t table = record.tableAddress;
    // A table whose first entry does not fit before the function's end lies
    // after it (a range recorded a little off).
    const bool insideFunction = fs.start <= table && table < fs.end && fs.end - table >= record.entryWidth;
    uint64_t windowLo = fs.start;
    uint64_t windowHi = fs.end;
    if (insideFunction) {
        auto barrier = std::upper_bound(barriers.begin(), barriers.end(), table);
        if (barrier != barriers.end() && *barrier < windowHi)
            windowHi = *barrier;
    } else {
        const ImageSection* s = FindSection(table);
        if (s == nullptr)
            return targets;
        // A table in read-only data, or in the code section just after its
        // function (where clang puts x64 tables); both are read only with a
        // known entry count, so code is never taken for entries.
        const uint32_t ch = s->characteristics;
        if (!(ch & kSectionRead) || (ch & kSectionWrite))
            return targets;
        if (!isa_->ReadsTableOutsideFunction(record))
            return targets;
        if (record.entryCount < 0 && record.indexTableAddress == 0)
            return targets;
        windowLo = table;
        windowHi = s->virtualAddress + s->virtualSize;
    }

    int64_t count = record.entryCount;
    if (record.countFromRange)
        if (const int64_t* cap = fs.TableCap(record.branchAddress))
            count = *cap == FunctionTrackingState::kRangeWithdrawn ? -1 : std::min(count, *cap);
    if (record.indexTableAddress != 0 && count > 0) {
        int64_t largest = 0;
        for (int64_t i = 0; i < count; ++i) {
            const uint64_t at = record.indexTableAddress + static_cast<uint64_t>(i);
            uint8_t b = 0;
            int64_t v = 0;
            if (at >= fs.start && at < fs.end && ReadBytes(at, &b, 1))
                v = static_cast<int64_t>(b) + 1;
            largest = std::max(largest, v);
        }
        count = largest;
        if (count == 0)
            return targets;
    } else if (record.indexTableAddress != 0) {
        count = -1;
    }
    if (!insideFunction && count < 0)
        return targets;

    for (const DataReference& r : fs.dataReferences)
        if (r.address > table && r.address < windowHi)
            windowHi = r.address;

    const uint64_t width = record.entryWidth;
    for (uint64_t i = 0; count < 0 || static_cast<int64_t>(i) < count; ++i) {
        const uint64_t entry = table + i * width;
        if (entry < windowLo || entry + width > windowHi)
            break;
        uint8_t raw[8] = {};
        if (width == 0 || width > 8 || !ReadBytes(entry, raw, width))
            break;
        uint64_t value = 0;
        std::memcpy(&value, raw, width);
        if (record.isSigned && width < 8 && (value >> (width * 8 - 1)) & 1)
            value |= ~0ull << (width * 8);
        const uint64_t target = record.base + (value << record.shift);
        if (target < fs.start || target >= fs.end)
            break;
        if (target >= table && target < entry + width)
            break;
        if (std::binary_search(barriers.begin(), barriers.end(), target))
            break;
        targets.push_back(target);
    }
    return targets;
}

// A table sized by its index's range alone may be longer than the compiler's
// (a bounds check the walk did not see, a value excluded in a way it does not
// follow): what lies past the real entries must not become code. Each target
// must begin an instruction of the walk that no other instruction of it runs
// through; the table is cut before the first one that does not, and a table
// whose block a bounds check falls through to, without passing its facts on,
// is not sized by the range at all. Answers whether a table was cut (the walk
// is then done again).
bool LimitRangeTables(const FunctionBlocks& result, const FunctionTrackingState& fs,
                      AnalysisVector<std::pair<uint64_t, int64_t>>& caps)
{
    if (fs.rangeTables.empty())
        return false;
    const AnalysisVector<std::pair<uint64_t, uint16_t>> extents = InstructionExtents(result);
    auto begins = [&](uint64_t a) {
        auto it = result.blocks.find(a);
        return it != result.blocks.end() && !it->second.instructions.empty() &&
               it->second.instructions.front().address == a;
    };

    bool changed = false;
    for (const FunctionTrackingState::RangeTable& table : fs.rangeTables) {
        std::optional<int64_t> cap;
        if (!table.factsInherited && fs.BoundsCheckFallsThroughTo(table.blockStart))
            cap = FunctionTrackingState::kRangeWithdrawn;
        for (size_t i = 0; !cap && i < table.targets.size(); ++i)
            if (!begins(table.targets[i]) || InsideAnInstruction(extents, table.targets[i]))
                cap = static_cast<int64_t>(i);
        if (!cap)
            continue;
        auto it = std::find_if(caps.begin(), caps.end(), [&](const auto& c) { return c.first == table.branchAddress; });
        if (it == caps.end()) {
            caps.emplace_back(table.branchAddress, *cap);
            changed = true;
        } else if (it->second != FunctionTrackingState::kRangeWithdrawn &&
                   (*cap == FunctionTrackingState::kRangeWithdrawn || *cap < it->second)) {
            it->second = *cap;
            changed = true;
        }
    }
    return changed;
}
