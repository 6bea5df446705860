// BinaryAnalyzer: the functions given, held against where the image says its
// code and data are (CodeEvidence.cpp) before they are walked, and the block
// starts held against the instructions that other places where code begins
// start.
//
// A function's start (the PDB's record, with the line records that follow
// it) that the evidence contradicts is never probed:
//  - in data: the function is dropped;
//  - inside the first instruction at a place where code begins: it moves
//    there; deeper inside an instruction: it is dropped;
//  - in the padding (int3, nop) just before such a place: it moves there.
// Where the image says nothing, the symbols' own records (line records, the
// other functions' starts) serve as before, as far as no evidence
// contradicts them. Each conflict is one DEBUG line naming both addresses,
// and a place of the module's console warning.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

constexpr uint32_t kExecutableSection = 0x20000000; // IMAGE_SCN_MEM_EXECUTE
// How far padding before a place where code begins may reach.
constexpr uint64_t kLongestPadding = 64;
// Starts below an address that the symbols name and the evidence
// contradicts, passed over before giving up.
constexpr int kSymbolStartTries = 8;

} // namespace

void BinaryAnalyzer::SetSymbols(const std::vector<FunctionInfo>& all, std::vector<uint64_t> lineAddresses)
{
    symbolFunctions_ = all;
    lineAddresses_ = std::move(lineAddresses);
    settle_ = true;
}

std::string BinaryAnalyzer::Naming(uint8_t by)
{
    if (by & kByExceptionTable)
        return "the exception table";
    if (by & kByEntry)
        return "the entry point";
    if (by & kByExport)
        return "the export table";
    if (by & kByBranch)
        return "a direct call or jump";
    if (by & kByRelocation)
        return "a relocation";
    if (by & kByLine)
        return "a line record";
    return "another function";
}

void BinaryAnalyzer::CollectSymbolStarts()
{
    symbolStarts_.clear();
    symbolStarts_.reserve(symbolFunctions_.size() + functions_.size());
    for (const std::vector<FunctionInfo>* list : {&symbolFunctions_, &functions_})
        for (const FunctionInfo& function : *list)
            if (function.size != 0)
                symbolStarts_.push_back(function.address);
    for (std::vector<uint64_t>* list : {&lineAddresses_, &symbolStarts_}) {
        if (!std::is_sorted(list->begin(), list->end()))
            std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

// ---------------------------------------------------------------- straight runs

void BinaryAnalyzer::DecodeRun(uint64_t start, uint64_t limit,
                               const std::function<bool(uint64_t, uint16_t)>& visit) const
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

// ---------------------------------------------------------------- what the symbols say

bool BinaryAnalyzer::ContradictedByEvidence(uint64_t address, bool withWalks) const
{
    if ((CodeStartNames(address) & kNamedAsCode) != 0)
        return false;
    if (DataAt(address) != nullptr)
        return true;
    const std::optional<ConfirmedInstruction> at =
        withWalks ? ConfirmedInstructionAt(address) : StraightInstructionAt(address);
    return at && at->start != address;
}

std::optional<uint64_t> BinaryAnalyzer::NearestSymbolStartBelow(uint64_t address) const
{
    std::optional<uint64_t> nearest;
    for (const std::vector<uint64_t>* list : {&lineAddresses_, &symbolStarts_}) {
        const auto it = std::lower_bound(list->begin(), list->end(), address);
        if (it != list->begin() && (!nearest || *std::prev(it) > *nearest))
            nearest = *std::prev(it);
    }
    if (!nearest || !IsCode(*nearest))
        return std::nullopt;
    return nearest;
}

std::optional<BinaryAnalyzer::CodeStart> BinaryAnalyzer::SymbolStartBelow(uint64_t address) const
{
    uint64_t bound = address;
    for (int tries = 0; tries < kSymbolStartTries; ++tries) {
        const std::optional<uint64_t> best = NearestSymbolStartBelow(bound);
        if (!best)
            return std::nullopt;
        if (!ContradictedByEvidence(*best))
            return CodeStart{*best, 0};
        bound = *best;
    }
    return std::nullopt;
}

std::optional<BinaryAnalyzer::Straddle> BinaryAnalyzer::SymbolStraddleOf(uint64_t address) const
{
    // The nearest start below that the symbols name decodes over the
    // address, unless the evidence contradicts that start (then the next one
    // below tells). Most decodes hold nothing: the evidence is asked only
    // about a start whose decode would count.
    uint64_t bound = address;
    for (int tries = 0; tries < kSymbolStartTries; ++tries) {
        const std::optional<uint64_t> from = NearestSymbolStartBelow(bound);
        if (!from)
            return std::nullopt;
        std::optional<Straddle> found;
        DecodeRun(*from, address + kLongestInstruction, [&](uint64_t at, uint16_t size) {
            if (at >= address)
                return false;
            if (at + size > address) {
                found = Straddle{*from, at, 0};
                return false;
            }
            return true;
        });
        if (!found)
            return std::nullopt;
        if (!ContradictedByEvidence(*from)) {
            found->by = (std::binary_search(lineAddresses_.begin(), lineAddresses_.end(), *from) ? kByLine : 0) |
                        (std::binary_search(symbolStarts_.begin(), symbolStarts_.end(), *from) ? kBySymbols : 0);
            return found;
        }
        bound = *from;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- judging a start

std::optional<uint64_t> BinaryAnalyzer::PaddingBefore(uint64_t address) const
{
    const std::optional<uint64_t> next = ConfirmedStartAbove(address);
    if (!next || *next - address > kLongestPadding)
        return std::nullopt;
    const ImageSection* section = FindSection(address);
    if (section == nullptr)
        return std::nullopt;
    const InstructionSet& isa = *isa_;
    const csh handle = isa.Handle();
    ScratchLease scratch(handle);
    cs_insn* const insn = scratch->insn;
    if (insn == nullptr)
        return std::nullopt;
    // The padding may begin before the address (the address inside a long
    // nop): some start at most one instruction's length below it decodes
    // as padding only, up to exactly the next place where code begins.
    const uint64_t lowest = std::max<uint64_t>(section->virtualAddress,
                                               address >= kLongestInstruction ? address - kLongestInstruction : 0);
    for (uint64_t from = address + 1; from-- > lowest;) {
        size_t available = 0;
        const uint8_t* code = FileBytesAt(from, available);
        if (code == nullptr)
            return std::nullopt;
        size_t size = static_cast<size_t>(std::min<uint64_t>(available, *next - from));
        uint64_t at = from;
        bool padding = true;
        while (size > 0 && padding) {
            if (!cs_disasm_iter(handle, &code, &size, &at, insn))
                padding = false;
            else
                padding = isa.IsFill(*insn);
        }
        if (padding && at == *next)
            return next;
    }
    return std::nullopt;
}

BinaryAnalyzer::Judgement BinaryAnalyzer::JudgeStart(const FunctionInfo& function, std::vector<uint64_t>* needWalks,
                                                     bool withSymbols) const
{
    const uint64_t start = function.address;
    Judgement judgement;
    auto conclude = [&](Judgement::Kind kind, std::string why, uint64_t to = 0, bool intoInstruction = false) {
        judgement.kind = kind;
        judgement.why = std::move(why);
        judgement.to = to;
        judgement.intoInstruction = intoInstruction;
        return judgement;
    };
    const ImageSection* section = FindSection(start);
    if (section == nullptr || (section->characteristics & kExecutableSection) == 0 || VaToFileOffset(start) < 0)
        return conclude(Judgement::Drop, "lies outside the image's code");
    const uint8_t names = CodeStartNames(start);
    if ((names & kNamedAsCode) == 0) {
        if (const DataRange* data = DataAt(start))
            return conclude(Judgement::Drop, fmt::format("lies in the {} at {:#x} that the code at {:#x} reads",
                                                         data->table ? "jump table" : "data", data->start,
                                                         data->origin));
    }
    if (names != 0)
        return judgement;  // the image says code begins there

    const std::optional<ConfirmedInstruction> at = ConfirmedInstructionAt(start);
    if (!at && needWalks != nullptr) {
        // Inside a runtime function its own walk from its begin tells;
        // elsewhere the walk of the nearest confirmed code below.
        const std::optional<std::pair<uint64_t, uint64_t>> runtime = RuntimeFunctionHolding(start);
        std::optional<uint64_t> wanted;
        if (runtime) {
            if (runtime->first != start)
                wanted = runtime->first;
        } else if (const std::optional<CodeStart> below = ConfirmedStartBelow(start);
                   below && !RuntimeFunctionHolding(below->address) &&
                   functionResults_.count(below->address) == 0) {
            wanted = below->address;
        }
        if (wanted && evidenceWalks_.count(*wanted) == 0 && EvidenceWalkEnd(*wanted) > start) {
            needWalks->push_back(*wanted);
            return judgement;
        }
    }
    if (at) {
        if (at->start == start)
            return judgement;  // an instruction of confirmed code begins there
        const uint8_t holderNames = CodeStartNames(at->start);
        if (IsConfirmedStart(at->start))
            return conclude(Judgement::Move,
                            fmt::format("starts inside the instruction at {:#x} where {} says code begins", at->start,
                                        Naming(holderNames)),
                            at->start, true);
        return conclude(Judgement::Drop, fmt::format("starts inside the instruction at {:#x} of the code at {:#x}",
                                                     at->start, at->from));
    }
    if (const std::optional<uint64_t> next = PaddingBefore(start))
        return conclude(Judgement::Move,
                        fmt::format("lies in the padding before {:#x} where {} says code begins", *next,
                                    Naming(CodeStartNames(*next))),
                        *next);

    // Where the image says nothing, the symbols' own records.
    if (!withSymbols)
        return judgement;
    if (const std::optional<Straddle> straddle = SymbolStraddleOf(start)) {
        if (straddle->instruction == straddle->from && (straddle->by & kByLine) != 0)
            return conclude(Judgement::Move,
                            fmt::format("starts inside the instruction at {:#x} that a line record names",
                                        straddle->from),
                            straddle->from, true);
        return conclude(Judgement::Drop, fmt::format("starts inside the instruction at {:#x} decoded from {:#x} ({})",
                                                     straddle->instruction, straddle->from, Naming(straddle->by)));
    }
    return judgement;
}

// ---------------------------------------------------------------- settling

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

bool BinaryAnalyzer::SettleFunctions(bool withSymbols)
{
    const std::string_view tag = __func__;
    std::vector<Judgement> judged(functions_.size());
    // Before the functions are walked, the walks they ask for wait: the
    // functions' own walks may tell.
    std::vector<uint64_t> needWalks;
    std::vector<uint64_t>* asked = functionResults_.empty() ? nullptr : &needWalks;
    for (size_t i = 0; i < functions_.size(); ++i)
        if (functions_[i].size != 0)
            judged[i] = JudgeStart(functions_[i], asked, withSymbols);
    if (!needWalks.empty()) {
        // Walk what the starts in doubt ask for (with what it names), then
        // judge again.
        WalkWanted(std::move(needWalks));
        for (size_t i = 0; i < functions_.size(); ++i)
            if (functions_[i].size != 0)
                judged[i] = JudgeStart(functions_[i], nullptr, withSymbols);
    }

    // Once settled, the functions change only where a start moves or goes.
    if (settled_ && std::none_of(judged.begin(), judged.end(),
                                 [](const Judgement& j) { return j.kind != Judgement::Keep; }))
        return false;
    settled_ = true;
    const std::vector<FunctionInfo> before = functions_;
    const size_t givenUpBefore = givenUp_.size();
    std::vector<FunctionInfo> settled;
    settled.reserve(functions_.size());
    for (size_t i = 0; i < functions_.size(); ++i) {
        FunctionInfo function = functions_[i];
        if (function.size == 0) {
            settled.push_back(std::move(function));
            continue;
        }
        const Judgement& judgement = judged[i];
        if (judgement.kind == Judgement::Drop) {
            Log::Debug(tag, "Function '{}' at {:#x} {}; it is not measured", function.name, function.address,
                       judgement.why);
            givenUp_.push_back(function.address);
            // A start moved before and given up now is one place.
            if (const auto moved = std::find(movedTo_.begin(), movedTo_.end(), function.address);
                moved != movedTo_.end()) {
                movedTo_.erase(moved);
                --repairs_.movedStarts;
            }
            repairs_.dropped.push_back(function.name);
            continue;
        }
        if (judgement.kind == Judgement::Move) {
            Log::Debug(tag, "Function '{}' at {:#x} {}; it is measured from {:#x}", function.name, function.address,
                       judgement.why, judgement.to);
            givenUp_.push_back(function.address);
            if (judgement.intoInstruction)
                repairs_.movedIntoInstructions.push_back({function.address, judgement.to});
            movedTo_.push_back(judgement.to);
            ++repairs_.movedStarts;
            function.address = judgement.to;
        }
        BoundRange(function);
        settled.push_back(std::move(function));
    }

    // One function per start: the longest range (identical code folded into
    // one, or a damaged record), which holds the others' code; it takes the
    // place of the first of them in the list. A shorter one was given
    // another function's start: its own code is not named.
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
        for (size_t j = k; j < e; ++j) {
            const size_t index = order[j];
            if (index == longest)
                continue;
            kept[index] = 0;
            const FunctionInfo& other = settled[index];
            if (other.size == settled[longest].size) {
                Log::Debug(tag, "Functions '{}' and '{}' ({} bytes each) both start at {:#x}; measured as '{}'",
                           settled[longest].name, other.name, other.size, other.address, settled[longest].name);
                continue;
            }
            Log::Debug(tag, "Function '{}' ({} bytes) is given the start {:#x} of '{}' ({} bytes); it is not "
                       "measured",
                       other.name, other.size, other.address, settled[longest].name, settled[longest].size);
            repairs_.dropped.push_back(other.name);
        }
        if (longest != first) {
            std::swap(settled[first], settled[longest]);
            kept[first] = 1;
            kept[longest] = 0;
        }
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
    return functions_.size() != before.size() ||
           !std::equal(functions_.begin(), functions_.end(), before.begin(),
                       [](const FunctionInfo& a, const FunctionInfo& b) {
                           return a.address == b.address && a.size == b.size;
                       });
}

// ---------------------------------------------------------------- functions not measured

void BinaryAnalyzer::ReportUnmeasurableFunctions()
{
    // The symbols' procedures without source lines are not measured; one
    // whose records contradict the code is named among those dropped: a
    // start the evidence moves or drops, or any of them when the module has
    // line records that lie in no function (a start moved away from its
    // lines, lines moved into padding or data).
    auto given = [&](const FunctionInfo& function) {
        return std::binary_search(given_.begin(), given_.end(), std::make_pair(function.address, function.name));
    };
    std::vector<const FunctionInfo*> candidates;
    for (const FunctionInfo& function : symbolFunctions_)
        if (function.sourceFile == 0 && function.size != 0 && !function.publicSymbol && !given(function))
            candidates.push_back(&function);
    if (candidates.empty())
        return;

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(symbolFunctions_.size());
    for (const FunctionInfo& function : symbolFunctions_)
        if (function.size != 0)
            ranges.emplace_back(function.address, function.address + function.size);
    std::sort(ranges.begin(), ranges.end());
    std::vector<uint64_t> reach(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        reach[i] = std::max(i == 0 ? 0 : reach[i - 1], ranges[i].second);
    std::optional<uint64_t> strayLine;
    for (const uint64_t line : lineAddresses_) {
        const auto it = std::upper_bound(ranges.begin(), ranges.end(),
                                         std::make_pair(line, std::numeric_limits<uint64_t>::max()));
        const size_t i = static_cast<size_t>(it - ranges.begin());
        if (i == 0 || reach[i - 1] <= line) {
            strayLine = line;
            break;
        }
    }

    const std::string_view tag = "SettleFunctions";
    std::vector<uint64_t> needWalks;
    std::vector<Judgement> judged(candidates.size());
    if (!strayLine) {
        for (size_t i = 0; i < candidates.size(); ++i)
            judged[i] = JudgeStart(*candidates[i], &needWalks, true);
        if (!needWalks.empty()) {
            WalkWanted(std::move(needWalks));
            for (size_t i = 0; i < candidates.size(); ++i)
                judged[i] = JudgeStart(*candidates[i], nullptr, true);
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const FunctionInfo& function = *candidates[i];
        if (strayLine) {
            Log::Debug(tag, "Function '{}' at {:#x} has no line records, and the line record at {:#x} lies in no "
                       "function; it is not measured",
                       function.name, function.address, *strayLine);
        } else if (judged[i].kind != Judgement::Keep) {
            Log::Debug(tag, "Function '{}' at {:#x} (without line records) {}; it is not measured", function.name,
                       function.address, judged[i].why);
        } else {
            continue;
        }
        repairs_.dropped.push_back(function.name);
    }
}

// ---------------------------------------------------------------- the last guard

std::vector<BinaryAnalyzer::ForeignInstruction> BinaryAnalyzer::ForeignInstructions(
    uint64_t start, uint64_t end, const std::function<bool(uint64_t)>& walkBegins,
    const std::function<bool(uint64_t)>& walkHolds, bool withStart) const
{
    std::vector<ForeignInstruction> foreign;
    std::vector<uint64_t> decoded;  // starts already run from (one may be named twice)
    auto decodeFrom = [&](uint64_t from) {
        if (walkBegins(from) || std::find(decoded.begin(), decoded.end(), from) != decoded.end())
            return;
        decoded.push_back(from);
        DecodeRun(from, end, [&](uint64_t at, uint16_t size) {
            if (at != from && walkBegins(at))
                return false;  // from here on the run decodes what the walk did
            foreign.push_back({at, at + size, from});
            return true;
        });
    };
    // Where the image says code begins ...
    for (auto it = std::upper_bound(codeStarts_.begin(), codeStarts_.end(), start,
                                    [](uint64_t a, const CodeStart& s) { return a < s.address; });
         it != codeStarts_.end() && it->address < end; ++it)
        if (IsConfirmedStart(it->address))
            decodeFrom(it->address);
    // ... and where the symbols say so and nothing contradicts them (the
    // walk's own instructions, where its start is confirmed, among them).
    for (const std::vector<uint64_t>* list : {&lineAddresses_, &symbolStarts_})
        for (auto it = std::upper_bound(list->begin(), list->end(), start); it != list->end() && *it < end; ++it)
            if (!walkBegins(*it) && !walkHolds(*it) && !ContradictedByEvidence(*it, false))
                decodeFrom(*it);
    if (withStart) {
        std::optional<uint64_t> below;
        if (const std::optional<CodeStart> confirmed = ConfirmedStartBelow(start))
            below = confirmed->address;
        if (const std::optional<CodeStart> symbol = SymbolStartBelow(start); symbol && (!below || symbol->address > *below))
            below = symbol->address;
        if (below) {
            DecodeRun(*below, start + kLongestInstruction, [&](uint64_t at, uint16_t size) {
                if (at >= start)
                    return false;
                if (at + size > start)
                    foreign.push_back({at, at + size, *below});
                return true;
            });
        }
    }
    std::sort(foreign.begin(), foreign.end(),
              [](const ForeignInstruction& a, const ForeignInstruction& b) { return a.start < b.start; });
    return foreign;
}
