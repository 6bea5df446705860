// BinaryAnalyzer: the functions given, held against what the image says of
// its own code before they are walked, and the block starts held against the
// instructions that other known starts begin.
//
// A PDB is a file from outside; a damaged or wrong one must never make a
// probe land inside an instruction, or anywhere but code. Besides the
// functions' own starts, these records say where instructions begin:
//  - the image's exception table (the begin of every runtime function),
//  - direct call and jump targets in code walked from a start that the
//    exception table or the line records confirm,
//  - the PDB's line records, and the start of every function it lists.
// Decoding straight on from such a start (until an instruction after which
// execution does not fall through) gives instructions that no probe may cut.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

constexpr uint32_t kExecutableSection = 0x20000000; // IMAGE_SCN_MEM_EXECUTE

// What names a known start, weakest last: a start that only the symbols name
// is not trusted to take another function's place.
constexpr uint8_t kByExceptionTable = 1;
constexpr uint8_t kByBranch = 2;
constexpr uint8_t kByLine = 4;
constexpr uint8_t kBySymbols = 8;
constexpr uint8_t kNamedByCode = kByExceptionTable | kByBranch | kByLine;

const char* Naming(uint8_t by)
{
    if (by & kByExceptionTable)
        return "the exception table";
    if (by & kByBranch)
        return "a direct branch";
    if (by & kByLine)
        return "a line record";
    return "another function";
}

} // namespace

void BinaryAnalyzer::SetSymbols(const std::vector<FunctionInfo>& all, std::vector<uint64_t> lineAddresses)
{
    symbolFunctions_ = all;
    lineAddresses_ = std::move(lineAddresses);
    settle_ = true;
}

// ---------------------------------------------------------------- known starts
//
// Kept apart by the record that names them, each list sorted and without
// repeats; nothing is merged.

void BinaryAnalyzer::CollectKnownStarts()
{
    exceptionStarts_.clear();
    const uint32_t entrySize = isa_->RuntimeFunctionSize();
    if (exceptionDirectoryRva_ != 0 && entrySize != 0) {
        const uint64_t table = imageBase_ + exceptionDirectoryRva_;
        const uint64_t entries = exceptionDirectorySize_ / entrySize;
        for (uint64_t i = 0; i < entries; ++i) {
            const std::optional<uint32_t> begin = ReadU32(table + i * entrySize);
            if (!begin)
                break;  // the rest of the table is not in the file
            exceptionStarts_.push_back(imageBase_ + *begin);
        }
    }
    symbolStarts_.clear();
    symbolStarts_.reserve(symbolFunctions_.size() + functions_.size());
    for (const std::vector<FunctionInfo>* list : {&symbolFunctions_, &functions_})
        for (const FunctionInfo& function : *list)
            if (function.size != 0)
                symbolStarts_.push_back(function.address);
    for (std::vector<uint64_t>* list : {&exceptionStarts_, &lineAddresses_, &symbolStarts_}) {
        if (!std::is_sorted(list->begin(), list->end()))
            std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    branchTargets_.clear();
}

std::optional<BinaryAnalyzer::KnownStart> BinaryAnalyzer::KnownStartBelow(uint64_t address) const
{
    std::optional<uint64_t> best;
    for (const std::vector<uint64_t>* list : {&exceptionStarts_, &lineAddresses_, &symbolStarts_, &branchTargets_}) {
        const auto it = std::lower_bound(list->begin(), list->end(), address);
        if (it != list->begin() && (!best || *std::prev(it) > *best))
            best = *std::prev(it);
    }
    if (!best || !IsCode(*best))
        return std::nullopt;
    return KnownStart{*best, KnownStartNames(*best)};
}

uint8_t BinaryAnalyzer::KnownStartNames(uint64_t address) const
{
    auto in = [&](const std::vector<uint64_t>& list) { return std::binary_search(list.begin(), list.end(), address); };
    uint8_t by = 0;
    if (in(exceptionStarts_))
        by |= kByExceptionTable;
    if (in(lineAddresses_))
        by |= kByLine;
    if (in(symbolStarts_))
        by |= kBySymbols;
    if (in(branchTargets_))
        by |= kByBranch;
    return by;
}

bool BinaryAnalyzer::IsKnownStart(uint64_t address) const
{
    for (const std::vector<uint64_t>* list : {&symbolStarts_, &exceptionStarts_, &lineAddresses_, &branchTargets_})
        if (std::binary_search(list->begin(), list->end(), address))
            return true;
    return false;
}

template <typename Visit>
void BinaryAnalyzer::ForEachKnownStartIn(uint64_t start, uint64_t end, const Visit& visit) const
{
    for (const std::vector<uint64_t>* list : {&exceptionStarts_, &lineAddresses_, &symbolStarts_, &branchTargets_})
        for (auto it = std::lower_bound(list->begin(), list->end(), start); it != list->end() && *it < end; ++it)
            visit(*it);
}

// ---------------------------------------------------------------- straight runs

template <typename Visit>
void BinaryAnalyzer::DecodeRun(uint64_t start, uint64_t limit, const Visit& visit) const
{
    const ImageSection* section = FindSection(start);
    if (section == nullptr)
        return;
    // The bytes the section holds in the file (beyond them it is zeros in
    // memory, and the file holds the next section's bytes).
    const uint64_t sectionEnd = section->virtualAddress + std::min(section->virtualSize, section->rawDataSize);
    limit = std::min(limit, sectionEnd);
    size_t available = 0;
    const uint8_t* code = FileBytesAt(start, available);
    if (code == nullptr || limit <= start)
        return;
    size_t size = static_cast<size_t>(std::min<uint64_t>(available, limit - start));
    const InstructionSet& isa = *isa_;
    const csh handle = isa.Handle();
    ScratchLease scratch(handle);
    cs_insn* const insn = scratch->insn;
    if (insn == nullptr)
        return;
    uint64_t address = start;
    while (size > 0) {
        const uint64_t at = address;
        if (!cs_disasm_iter(handle, &code, &size, &address, insn))
            return;
        InstructionRecord record;
        isa.FillRecord(*insn, record);
        const InstructionClass c = isa.Classify(*insn, record);
        if (!visit(at, insn->size))
            return;
        const bool indirect = c.isJump && (!record.hasImmediate || c.isFar);
        if (c.noFallThrough || c.isBreakPoint || (c.isJump && (c.unconditional || indirect)))
            return;
    }
}

std::optional<BinaryAnalyzer::Straddle> BinaryAnalyzer::StraddleOf(uint64_t address) const
{
    const std::optional<KnownStart> from = KnownStartBelow(address);
    if (!from)
        return std::nullopt;
    std::optional<Straddle> found;
    DecodeRun(from->address, address + kLongestInstruction, [&](uint64_t at, uint16_t size) {
        if (at >= address)
            return false;
        if (at + size > address) {
            found = Straddle{from->address, at, from->by};
            return false;
        }
        return true;
    });
    return found;
}

// ---------------------------------------------------------------- settling

bool BinaryAnalyzer::SettleStart(FunctionInfo& function)
{
    const std::string_view tag = "SettleFunctions";
    const ImageSection* section = FindSection(function.address);
    if (section == nullptr || (section->characteristics & kExecutableSection) == 0 ||
        VaToFileOffset(function.address) < 0) {
        Log::Debug(tag, "Function '{}' at {:#x} lies outside the image's code; it is not measured", function.name,
                   function.address);
        repairs_.dropped.push_back(function.name);
        givenUp_.push_back(function.address);
        return false;
    }
    // A start inside the first instruction of a start that the image or the
    // line records name moves there (its length stays: only the start is in
    // doubt); deeper inside, or inside one that only the symbols name, the
    // function cannot be placed. A moved start is held against its own
    // neighbours once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<Straddle> straddle = StraddleOf(function.address);
        if (!straddle)
            return true;
        givenUp_.push_back(function.address);
        if (attempt == 0 && straddle->instruction == straddle->from && (straddle->by & kNamedByCode) != 0) {
            Log::Debug(tag, "Function '{}' at {:#x} starts inside the instruction at {:#x} that {} names; it is "
                       "measured from there",
                       function.name, function.address, straddle->from, Naming(straddle->by));
            function.address = straddle->from;
            ++repairs_.movedStarts;
            continue;
        }
        Log::Debug(tag, "Function '{}' at {:#x} starts inside the instruction at {:#x} decoded from {:#x} ({}); it "
                   "is not measured",
                   function.name, function.address, straddle->instruction, straddle->from, Naming(straddle->by));
        if (attempt != 0)
            --repairs_.movedStarts;  // one place, counted as the drop
        repairs_.dropped.push_back(function.name);
        return false;
    }
    return true;
}

void BinaryAnalyzer::BoundRange(FunctionInfo& function) const
{
    const std::string_view tag = "SettleFunctions";
    const ImageSection* section = FindSection(function.address);
    if (section == nullptr)
        return;
    const uint64_t sectionEnd = section->virtualAddress + section->virtualSize;
    if (function.size > sectionEnd - function.address) {
        Log::Debug(tag, "Function '{}' at {:#x} ({} bytes) runs past the end of its section at {:#x}", function.name,
                   function.address, function.size, sectionEnd);
        function.size = sectionEnd - function.address;
    }
    if (machine_ != MachineKind::X64)
        return;
    const uint64_t other = OtherCodeInRange(function);
    if (other < function.address + function.size) {
        Log::Debug(tag, "Function '{}' at {:#x} ({} bytes) runs into other code at {:#x} that the exception table "
                   "names",
                   function.name, function.address, function.size, other);
        function.size = other - function.address;
    }
}

uint64_t BinaryAnalyzer::OtherCodeInRange(const FunctionInfo& function) const
{
    const uint64_t end = function.address + function.size;
    constexpr uint32_t kEntrySize = 12;  // x64 RUNTIME_FUNCTION
    if (exceptionDirectoryRva_ == 0 || exceptionDirectorySize_ < kEntrySize || function.address < imageBase_)
        return end;
    const uint64_t rva = function.address - imageBase_;
    const uint64_t table = imageBase_ + exceptionDirectoryRva_;
    const uint64_t entries = exceptionDirectorySize_ / kEntrySize;
    const std::optional<uint64_t> atOrBefore = RuntimeFunctionAtOrBefore(rva);
    const std::optional<uint32_t> atOrBeforeBegin = atOrBefore ? ReadU32(*atOrBefore) : std::nullopt;
    const std::optional<uint64_t> own =
        atOrBeforeBegin && *atOrBeforeBegin == rva ? atOrBefore : std::optional<uint64_t>();
    // The code that the function's own exception data names (funclets,
    // __except blocks), read when first needed.
    std::optional<std::vector<uint64_t>> named;
    for (uint64_t i = atOrBefore ? (*atOrBefore - table) / kEntrySize + 1 : 0; i < entries; ++i) {
        const uint64_t entry = table + i * kEntrySize;
        const std::optional<uint32_t> begin = ReadU32(entry);
        if (!begin || imageBase_ + *begin >= end)
            break;
        if (*begin <= rva)
            continue;
        if (own) {
            if (BelongsToFunction(entry, *own, static_cast<uint32_t>(rva)))
                continue;
            if (!named)
                named = HandlerCode(function, *own);
            if (std::find(named->begin(), named->end(), imageBase_ + *begin) != named->end())
                continue;
        }
        return imageBase_ + *begin;
    }
    return end;
}

std::vector<uint64_t> BinaryAnalyzer::HandlerCode(const FunctionInfo& function, uint64_t entry) const
{
    std::vector<uint64_t> code = HandlerDataEntries(function, entry);
    // A scope table's filters and termination handlers (__finally) are
    // funclets that the unwinder calls; HandlerAddress 1 is no code.
    const std::optional<uint64_t> data = isa_->HandlerData(*this, entry);
    const std::optional<uint32_t> count = data ? ReadU32(*data) : std::nullopt;
    if (!count || *count < 1 || *count > 1024)
        return code;
    for (uint32_t i = 0; i < *count; ++i) {
        const std::optional<uint32_t> handler = ReadU32(*data + 4 + 16ull * i + 8);
        if (!handler)
            break;
        if (*handler > 1)
            code.push_back(imageBase_ + *handler);
    }
    return code;
}

bool BinaryAnalyzer::BelongsToFunction(uint64_t entry, uint64_t own, uint32_t functionRva) const
{
    // A part of the function described by unwind information chained to its
    // own (UNW_FLAG_CHAININFO: the RUNTIME_FUNCTION of the entry it extends
    // follows the unwind codes).
    std::optional<uint32_t> unwind = ReadU32(entry + 8);
    for (int link = 0; unwind && link < 8; ++link) {
        const std::optional<uint32_t> header = ReadU32(imageBase_ + *unwind);
        if (!header || (*header & 0x20) == 0)
            break;
        const uint32_t codes = (*header >> 16) & 0xFF;
        const uint64_t chained = imageBase_ + *unwind + 4 + ((codes + 1) / 2) * 4ull;
        if (ReadU32(chained) == functionRva)
            return true;
        unwind = ReadU32(chained + 8);
    }
    // A catch funclet placed in the function's range has the function's C++
    // frame handler with the same data: the RVA of the function's EH
    // information (a scope table's small count does not name one function,
    // so it does not count). Cleanup funclets have no handler; the EH
    // information names them (OtherCodeInRange).
    const std::optional<uint64_t> mine = isa_->HandlerData(*this, own);
    const std::optional<uint64_t> theirs = isa_->HandlerData(*this, entry);
    if (!mine || !theirs)
        return false;
    if (*mine == *theirs)
        return true;
    const std::optional<uint32_t> myHandler = ReadU32(*mine - 4);
    const std::optional<uint32_t> myData = ReadU32(*mine);
    return myHandler && myData && *myData > 1024 && ReadU32(*theirs - 4) == myHandler && ReadU32(*theirs) == myData;
}

bool BinaryAnalyzer::SettleFunctions(bool onlyNearAddedStarts)
{
    const std::string_view tag = __func__;
    // Which starts lie outside the code or inside another instruction; with
    // onlyNearAddedStarts, of the functions that an added start is the
    // nearest known start below.
    std::vector<char> check(functions_.size(), onlyNearAddedStarts ? 0 : 1);
    if (onlyNearAddedStarts) {
        std::vector<std::pair<uint64_t, size_t>> byStart;
        for (size_t i = 0; i < functions_.size(); ++i)
            byStart.emplace_back(functions_[i].address, i);
        std::sort(byStart.begin(), byStart.end());
        for (const uint64_t added : branchTargets_) {
            for (auto it = std::upper_bound(byStart.begin(), byStart.end(), std::make_pair(added, SIZE_MAX));
                 it != byStart.end(); ++it) {
                const std::optional<KnownStart> below = KnownStartBelow(it->first);
                if (!below || below->address != added)
                    break;
                check[it->second] = 1;
            }
        }
    }
    std::vector<char> straddled(functions_.size(), 0);
    for (size_t i = 0; i < functions_.size(); ++i) {
        const FunctionInfo& function = functions_[i];
        if (function.size == 0 || !check[i])
            continue;
        // A start that the exception table names is the image's own: no
        // record that only says where an instruction begins overrides it.
        straddled[i] = !IsCode(function.address) || VaToFileOffset(function.address) < 0 ||
                       ((KnownStartNames(function.address) & kByExceptionTable) == 0 &&
                        StraddleOf(function.address).has_value());
    }
    if (onlyNearAddedStarts && std::find(straddled.begin(), straddled.end(), 1) == straddled.end())
        return false;
    const std::vector<FunctionInfo> before = onlyNearAddedStarts ? functions_ : std::vector<FunctionInfo>();
    const size_t givenUpBefore = givenUp_.size();
    std::vector<FunctionInfo> settled;
    settled.reserve(functions_.size());
    for (size_t i = 0; i < functions_.size(); ++i) {
        FunctionInfo& function = functions_[i];
        if (function.size == 0) {
            settled.push_back(std::move(function));
            continue;
        }
        if (straddled[i] && !SettleStart(function))
            continue;
        BoundRange(function);
        settled.push_back(std::move(function));
    }

    // One function per start: the longest range (identical code folded into
    // one, or a damaged record), which holds the others' code; it takes the
    // place of the first of them in the list.
    std::vector<size_t> order;
    order.reserve(settled.size());
    for (size_t i = 0; i < settled.size(); ++i)
        if (settled[i].size != 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return settled[a].address != settled[b].address ? settled[a].address < settled[b].address : a < b;
    });
    std::vector<char> kept(settled.size(), 1);
    for (size_t k = 0, e = 0; k < order.size(); k = e) {
        const size_t first = order[k];
        size_t longest = first;
        for (e = k + 1; e < order.size() && settled[order[e]].address == settled[first].address; ++e)
            if (settled[order[e]].size > settled[longest].size)
                longest = order[e];
        for (size_t j = k + 1; j < e; ++j) {
            const FunctionInfo& other = settled[order[j]];
            Log::Debug(tag, "Functions '{}' ({} bytes) and '{}' ({} bytes) both start at {:#x}; measured as '{}'",
                       settled[first].name, settled[first].size, other.name, other.size, other.address,
                       settled[longest].name);
            kept[order[j]] = 0;
        }
        if (longest != first)
            std::swap(settled[first], settled[longest]);
    }
    std::vector<FunctionInfo> unique;
    unique.reserve(settled.size());
    for (size_t i = 0; i < settled.size(); ++i)
        if (kept[i])
            unique.push_back(std::move(settled[i]));

    // The starts given up are no starts of code: they neither cut another
    // range nor count as known starts from now on.
    const bool gaveUp = givenUp_.size() != givenUpBefore;
    std::sort(givenUp_.begin(), givenUp_.end());
    givenUp_.erase(std::unique(givenUp_.begin(), givenUp_.end()), givenUp_.end());
    std::vector<uint64_t> measuredStarts;
    measuredStarts.reserve(unique.size());
    for (const FunctionInfo& function : unique)
        measuredStarts.push_back(function.address);
    std::sort(measuredStarts.begin(), measuredStarts.end());
    auto givenUpStart = [&](uint64_t address) {
        return std::binary_search(givenUp_.begin(), givenUp_.end(), address) &&
               !std::binary_search(measuredStarts.begin(), measuredStarts.end(), address);
    };
    if (gaveUp) {
        symbolStarts_.erase(std::remove_if(symbolStarts_.begin(), symbolStarts_.end(), givenUpStart),
                            symbolStarts_.end());
        symbolStarts_.insert(symbolStarts_.end(), measuredStarts.begin(), measuredStarts.end());
        std::sort(symbolStarts_.begin(), symbolStarts_.end());
        symbolStarts_.erase(std::unique(symbolStarts_.begin(), symbolStarts_.end()), symbolStarts_.end());
    }

    // No range runs into the next function's start (the symbols' starts,
    // less those given up, with the starts moved to).
    if (givenUp_.empty()) {
        CutOverlappingFunctions(unique, symbolFunctions_, std::numeric_limits<uint64_t>::max());
    } else {
        std::vector<FunctionInfo> starts;
        starts.reserve(symbolFunctions_.size() + unique.size());
        for (const FunctionInfo& function : symbolFunctions_)
            if (!givenUpStart(function.address))
                starts.push_back(function);
        starts.insert(starts.end(), unique.begin(), unique.end());
        CutOverlappingFunctions(unique, starts, std::numeric_limits<uint64_t>::max());
    }
    functions_ = std::move(unique);
    return !onlyNearAddedStarts || functions_.size() != before.size() ||
           !std::equal(functions_.begin(), functions_.end(), before.begin(),
                       [](const FunctionInfo& a, const FunctionInfo& b) {
                           return a.address == b.address && a.size == b.size;
                       });
}

// ---------------------------------------------------------------- branch targets

bool BinaryAnalyzer::AddBranchTargets()
{
    // Only code walked from a start that a record other than the symbols
    // names: a walk from a start inside an instruction decodes anything.
    std::vector<uint64_t> added;
    for (const auto& [start, function] : functionResults_) {
        if ((KnownStartNames(start) & (kByExceptionTable | kByLine)) == 0)
            continue;
        added.insert(added.end(), function.branchTargets.begin(), function.branchTargets.end());
    }
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    added.erase(std::remove_if(added.begin(), added.end(),
                               [&](uint64_t target) { return IsKnownStart(target) || !IsCode(target); }),
                added.end());
    branchTargets_ = std::move(added);
    return !branchTargets_.empty();
}

// ---------------------------------------------------------------- the last guard

std::vector<BinaryAnalyzer::ForeignInstruction> BinaryAnalyzer::ForeignInstructions(
    uint64_t start, uint64_t end, const std::function<bool(uint64_t)>& walkBegins, bool withStart) const
{
    std::vector<ForeignInstruction> foreign;
    std::vector<uint64_t> decoded;  // starts already run from (one may be named twice)
    ForEachKnownStartIn(start + 1, end, [&](uint64_t from) {
        if (walkBegins(from) || std::find(decoded.begin(), decoded.end(), from) != decoded.end())
            return;
        decoded.push_back(from);
        DecodeRun(from, end, [&](uint64_t at, uint16_t size) {
            if (at != from && walkBegins(at))
                return false;  // from here on the run decodes what the walk did
            foreign.push_back({at, at + size, from});
            return true;
        });
    });
    if (const std::optional<KnownStart> below = withStart ? KnownStartBelow(start) : std::nullopt) {
        DecodeRun(below->address, start + kLongestInstruction, [&](uint64_t at, uint16_t size) {
            if (at >= start)
                return false;
            if (at + size > start)
                foreign.push_back({at, at + size, below->address});
            return true;
        });
    }
    std::sort(foreign.begin(), foreign.end(),
              [](const ForeignInstruction& a, const ForeignInstruction& b) { return a.start < b.start; });
    return foreign;
}
