// BinaryAnalyzer: where the image itself says its code and its data are.
//
// A PDB is a file from outside: its records may be wrong, and wrong all
// together (every record moved by a byte, a start moved with its line
// records). What decides where code begins is what the image says:
//  - the begin of every runtime function of the exception table;
//  - the targets of base relocations in executable sections (tables of
//    function pointers, vtables; a relocated operand of an instruction counts
//    where a walk of confirmed code reads it as an immediate);
//  - the entry point and the exported functions;
//  - the direct call and jump targets of code walked from such a place.
// The walks of confirmed code also say where instructions lie (an address
// strictly inside one is no start of code) and what is data: the bytes of
// the jump tables they resolve, and what their rip-relative (x64) or absolute
// (x86) memory operands read where nothing branches or calls, up to the next
// place where code begins. Evidence of data beats a relocation target: on
// x86 the relocations also name jump tables and data placed among the code.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"
#include "foundation/ParallelFor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

namespace {

constexpr uint16_t kRelocationHighLow = 3;            // IMAGE_REL_BASED_HIGHLOW
constexpr uint16_t kRelocationDir64 = 10;             // IMAGE_REL_BASED_DIR64
// How far a walk of confirmed code outside the functions given may reach.
constexpr uint64_t kEvidenceWalkReach = 256 * 1024;
// Passes of following walks to the code they name; each pass walks what the
// one before found, so this only bounds a mistake.
constexpr int kEvidencePasses = 64;
// Relocation targets in data passed over in a search for the nearest
// confirmed start (a crafted image could hold any number).
constexpr int kDataStartsPassed = 64;
// How far above a confirmed start an instruction decoded straight on from it
// counts (the first instructions of a function; further on, walks tell).
constexpr uint64_t kStraightReach = 64;

} // namespace

// ---------------------------------------------------------------- the image's tables

void BinaryAnalyzer::CollectImageEvidence()
{
    codeStarts_.clear();
    runtimeFunctions_.clear();
    relocationsInCode_.clear();
    dataRanges_.clear();
    evidenceWalks_.clear();
    trustedWalks_.clear();
    harvested_.clear();
    {
        std::lock_guard<CacheMutex> lock(extentsMutex_);
        extents_.clear();
    }
    auto inCode = [&](uint64_t address) { return IsCode(address) && VaToFileOffset(address) >= 0; };
    std::vector<CodeStart> starts;

    const uint32_t entrySize = isa_->RuntimeFunctionSize();
    if (exceptionDirectoryRva_ != 0 && entrySize != 0) {
        const uint64_t table = imageBase_ + exceptionDirectoryRva_;
        const uint64_t entries = exceptionDirectorySize_ / entrySize;
        for (uint64_t i = 0; i < entries; ++i) {
            const std::optional<uint32_t> begin = ReadU32(table + i * entrySize);
            const std::optional<uint32_t> second = ReadU32(table + i * entrySize + 4);
            if (!begin || !second)
                break;  // the rest of the table is not in the file
            starts.push_back({imageBase_ + *begin, kByExceptionTable});
            const std::optional<uint64_t> end = isa_->RuntimeFunctionEnd(*this, *begin, *second);
            if (end && *end > *begin)
                runtimeFunctions_.emplace_back(imageBase_ + *begin, imageBase_ + *end);
        }
        std::sort(runtimeFunctions_.begin(), runtimeFunctions_.end());
    }

    if (entryPointRva_ != 0 && inCode(imageBase_ + entryPointRva_))
        starts.push_back({imageBase_ + entryPointRva_, kByEntry});

    // Exported functions (an RVA inside the export directory is a forwarder,
    // a name of another module's function).
    if (exportDirectoryRva_ != 0 && exportDirectorySize_ >= 40) {
        const uint64_t directory = imageBase_ + exportDirectoryRva_;
        const std::optional<uint32_t> count = ReadU32(directory + 20);
        const std::optional<uint32_t> functions = ReadU32(directory + 28);
        if (count && functions) {
            const uint64_t limit = std::min<uint64_t>(*count, image_.size() / 4);
            for (uint64_t i = 0; i < limit; ++i) {
                const std::optional<uint32_t> rva = ReadU32(imageBase_ + *functions + 4 * i);
                if (!rva)
                    break;
                if (*rva == 0 || (*rva >= exportDirectoryRva_ && *rva - exportDirectoryRva_ < exportDirectorySize_))
                    continue;
                if (inCode(imageBase_ + *rva))
                    starts.push_back({imageBase_ + *rva, kByExport});
            }
        }
    }

    // Base relocations: blocks of (page RVA, block size, 16-bit entries of
    // type and offset). The relocated value is an address at the preferred
    // base.
    if (relocationDirectoryRva_ != 0 && relocationDirectorySize_ >= 8) {
        const uint64_t directory = imageBase_ + relocationDirectoryRva_;
        size_t available = 0;
        const uint8_t* bytes = FileBytesAt(directory, available);
        const uint64_t size = bytes == nullptr ? 0 : std::min<uint64_t>(relocationDirectorySize_, available);
        for (uint64_t at = 0; at + 8 <= size;) {
            uint32_t page = 0;
            uint32_t blockSize = 0;
            std::memcpy(&page, bytes + at, 4);
            std::memcpy(&blockSize, bytes + at + 4, 4);
            if (blockSize < 8 || blockSize > size - at)
                break;
            for (uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
                uint16_t entry = 0;
                std::memcpy(&entry, bytes + e, 2);
                const uint16_t type = entry >> 12;
                const uint64_t location = imageBase_ + page + (entry & 0xFFF);
                uint64_t target = 0;
                if (type == kRelocationDir64) {
                    if (!ReadBytes(location, &target, 8))
                        continue;
                } else if (type == kRelocationHighLow) {
                    const std::optional<uint32_t> value = ReadU32(location);
                    if (!value)
                        continue;
                    target = *value;
                } else {
                    continue;
                }
                if (target < codeLow_ || target >= codeHigh_ || !inCode(target))
                    continue;
                if (IsCode(location))
                    relocationsInCode_.push_back(target);
                else
                    starts.push_back({target, kByRelocation});
            }
            at += blockSize;
        }
        std::sort(relocationsInCode_.begin(), relocationsInCode_.end());
        relocationsInCode_.erase(std::unique(relocationsInCode_.begin(), relocationsInCode_.end()),
                                 relocationsInCode_.end());
    }
    AddCodeStarts(std::move(starts));
}

bool BinaryAnalyzer::AddCodeStarts(std::vector<CodeStart> starts)
{
    if (starts.empty())
        return false;
    std::sort(starts.begin(), starts.end(),
              [](const CodeStart& a, const CodeStart& b) { return a.address < b.address; });
    std::vector<CodeStart> merged;
    merged.reserve(codeStarts_.size() + starts.size());
    bool changed = false;
    auto put = [&](const CodeStart& s, bool fresh) {
        if (!merged.empty() && merged.back().address == s.address) {
            const uint8_t before = merged.back().by;
            merged.back().by |= s.by;
            changed = changed || (fresh && merged.back().by != before);
        } else {
            merged.push_back(s);
            changed = changed || fresh;
        }
    };
    size_t i = 0;
    size_t k = 0;
    while (i < codeStarts_.size() || k < starts.size()) {
        if (k == starts.size() || (i < codeStarts_.size() && codeStarts_[i].address <= starts[k].address))
            put(codeStarts_[i++], false);
        else
            put(starts[k++], true);
    }
    codeStarts_ = std::move(merged);
    return changed;
}

uint8_t BinaryAnalyzer::CodeStartNames(uint64_t address) const
{
    const auto it = std::lower_bound(codeStarts_.begin(), codeStarts_.end(), address,
                                     [](const CodeStart& s, uint64_t a) { return s.address < a; });
    return it != codeStarts_.end() && it->address == address ? it->by : 0;
}

bool BinaryAnalyzer::IsConfirmedStart(uint64_t address) const
{
    const uint8_t by = CodeStartNames(address);
    return by != 0 && ((by & kNamedAsCode) != 0 || DataAt(address) == nullptr);
}

std::optional<BinaryAnalyzer::CodeStart> BinaryAnalyzer::ConfirmedStartBelow(uint64_t address) const
{
    auto it = std::lower_bound(codeStarts_.begin(), codeStarts_.end(), address,
                               [](const CodeStart& s, uint64_t a) { return s.address < a; });
    for (int passed = 0; it != codeStarts_.begin() && passed < kDataStartsPassed; ++passed) {
        --it;
        if (IsConfirmedStart(it->address))
            return *it;
    }
    return std::nullopt;
}

std::optional<uint64_t> BinaryAnalyzer::ConfirmedStartAbove(uint64_t address) const
{
    auto it = std::upper_bound(codeStarts_.begin(), codeStarts_.end(), address,
                               [](uint64_t a, const CodeStart& s) { return a < s.address; });
    for (int passed = 0; it != codeStarts_.end() && passed < kDataStartsPassed; ++it, ++passed)
        if (IsConfirmedStart(it->address))
            return it->address;
    return std::nullopt;
}

const BinaryAnalyzer::DataRange* BinaryAnalyzer::DataAt(uint64_t address) const
{
    auto it = std::upper_bound(dataRanges_.begin(), dataRanges_.end(), address,
                               [](uint64_t a, const DataRange& r) { return a < r.start; });
    if (it == dataRanges_.begin())
        return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

std::optional<std::pair<uint64_t, uint64_t>> BinaryAnalyzer::RuntimeFunctionHolding(uint64_t address) const
{
    auto it = std::upper_bound(runtimeFunctions_.begin(), runtimeFunctions_.end(),
                               std::make_pair(address, std::numeric_limits<uint64_t>::max()));
    if (it == runtimeFunctions_.begin())
        return std::nullopt;
    --it;
    if (address >= it->second)
        return std::nullopt;
    return *it;
}

// ---------------------------------------------------------------- instructions of confirmed code

const std::vector<std::pair<uint64_t, uint16_t>>& BinaryAnalyzer::WalkExtents(const FunctionBlocks& walk) const
{
    std::lock_guard<CacheMutex> lock(extentsMutex_);
    auto [it, fresh] = extents_.try_emplace(&walk);
    if (fresh) {
        std::vector<std::pair<uint64_t, uint16_t>>& extents = it->second;
        for (const auto& entry : walk.blocks)
            for (const InstructionRecord& r : entry.second.instructions)
                extents.emplace_back(r.address, r.size);
        std::sort(extents.begin(), extents.end());
        extents.erase(std::unique(extents.begin(), extents.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      extents.end());
    }
    return it->second;
}

void BinaryAnalyzer::ForEachWalkOver(uint64_t address, const WalkVisit& visit) const
{
    auto it = std::upper_bound(trustedWalks_.begin(), trustedWalks_.end(), address,
                               [](uint64_t a, const TrustedWalk& w) { return a < w.start; });
    while (it != trustedWalks_.begin()) {
        --it;
        if (it->reach <= address)
            break;
        if (it->end > address && !visit(*it->walk, WalkExtents(*it->walk)))
            return;
    }
}

std::optional<BinaryAnalyzer::ConfirmedInstruction> BinaryAnalyzer::WalkInstructionAt(uint64_t address) const
{
    std::optional<ConfirmedInstruction> found;
    ForEachWalkOver(address, [&](const FunctionBlocks& walk, const std::vector<std::pair<uint64_t, uint16_t>>& extents) {
        auto e = std::upper_bound(extents.begin(), extents.end(), std::make_pair(address, uint16_t(0xFFFF)));
        if (e == extents.begin() || address >= std::prev(e)->first + std::prev(e)->second)
            return true;
        found = ConfirmedInstruction{std::prev(e)->first, std::prev(e)->second, walk.address};
        return false;
    });
    return found;
}

std::optional<BinaryAnalyzer::ConfirmedInstruction> BinaryAnalyzer::ConfirmedInstructionAt(uint64_t address) const
{
    if (std::optional<ConfirmedInstruction> walked = WalkInstructionAt(address))
        return walked;
    return StraightInstructionAt(address);
}

std::optional<BinaryAnalyzer::ConfirmedInstruction> BinaryAnalyzer::StraightInstructionAt(uint64_t address) const
{
    // Straight on from the nearest place below where code begins (a leaf
    // that no walk covered, or the first instructions of one).
    const std::optional<CodeStart> from = ConfirmedStartBelow(address + 1);
    if (!from || address - from->address > kStraightReach)
        return std::nullopt;
    std::optional<ConfirmedInstruction> found;
    DecodeRun(from->address, address + kLongestInstruction, [&](uint64_t at, uint16_t size) {
        if (at > address)
            return false;
        if (at + size > address) {
            found = ConfirmedInstruction{at, size, from->address};
            return false;
        }
        return true;
    });
    return found;
}

// ---------------------------------------------------------------- walks of confirmed code

void BinaryAnalyzer::WalkEvidence(const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    std::vector<FunctionBlocks> walks(ranges.size());
    const std::string_view tag = __func__;
    Platform::ParallelFor(ranges.size(), threadCount_, [&](size_t i) {
        FunctionInfo code;
        code.name = fmt::format("code at {:#x}", ranges[i].first);
        code.address = ranges[i].first;
        code.size = ranges[i].second - ranges[i].first;
        try {
            walks[i] = AnalyzeFunction(code);
        } catch (const std::exception& e) {
            walks[i] = FunctionBlocks{};
            Log::Debug(tag, "Walk of the code at {:#x} failed: {}", code.address, e.what());
        } catch (...) {
            walks[i] = FunctionBlocks{};
        }
    });
    for (size_t i = 0; i < ranges.size(); ++i) {
        walks[i].address = ranges[i].first;
        walks[i].size = ranges[i].second - ranges[i].first;
        evidenceWalks_[ranges[i].first] = std::move(walks[i]);
    }
}

void BinaryAnalyzer::IndexTrustedWalks()
{
    trustedWalks_.clear();
    auto span = [](const FunctionBlocks& walk) {
        uint64_t lo = std::numeric_limits<uint64_t>::max();
        uint64_t hi = 0;
        for (const auto& entry : walk.blocks)
            if (!entry.second.instructions.empty()) {
                lo = std::min(lo, entry.second.instructions.front().address);
                const InstructionRecord& last = entry.second.instructions.back();
                hi = std::max(hi, last.address + last.size);
            }
        return std::make_pair(lo, hi);
    };
    auto sortAndReach = [&]() {
        std::sort(trustedWalks_.begin(), trustedWalks_.end(),
                  [](const TrustedWalk& a, const TrustedWalk& b) { return a.start < b.start; });
        uint64_t reach = 0;
        for (TrustedWalk& w : trustedWalks_) {
            reach = std::max(reach, w.end);
            w.reach = reach;
        }
    };
    for (const auto& [start, walk] : evidenceWalks_) {
        if (!IsConfirmedStart(start))
            continue;  // data, it turned out
        const auto [lo, hi] = span(walk);
        if (lo < hi)
            trustedWalks_.push_back({lo, hi, 0, &walk});
    }
    // A walk of a function given counts when its start is a confirmed one,
    // or an instruction's start in code already confirmed (walked, or
    // decoded straight on from a confirmed start).
    std::vector<const FunctionBlocks*> pending;
    for (const auto& [start, walk] : functionResults_) {
        if (walk.blocks.empty())
            continue;
        if (IsConfirmedStart(start))
            trustedWalks_.push_back({walk.address, walk.address + walk.size, 0, &walk});
        else
            pending.push_back(&walk);
    }
    sortAndReach();
    for (bool grew = true; grew && !pending.empty();) {
        grew = false;
        for (const FunctionBlocks*& walk : pending) {
            if (walk == nullptr)
                continue;
            const std::optional<ConfirmedInstruction> at = ConfirmedInstructionAt(walk->address);
            if (!at || at->start != walk->address)
                continue;
            trustedWalks_.push_back({walk->address, walk->address + walk->size, 0, walk});
            walk = nullptr;
            grew = true;
        }
        if (grew)
            sortAndReach();
    }
}

void BinaryAnalyzer::GatherWalkEvidence()
{
    const bool hasRuntimeFunctions = !runtimeFunctions_.empty();
    for (int pass = 0; pass < kEvidencePasses; ++pass) {
        IndexTrustedWalks();
        // Their direct call and jump targets, and (where relocations lie in
        // the code) the relocated immediates they read, are places where
        // code begins.
        std::vector<CodeStart> found;
        for (const TrustedWalk& trusted : trustedWalks_) {
            const FunctionBlocks& walk = *trusted.walk;
            if (!harvested_.insert(walk.address).second)
                continue;
            for (const uint64_t target : walk.branchTargets)
                if (target >= codeLow_ && target < codeHigh_ && IsCode(target) && VaToFileOffset(target) >= 0)
                    found.push_back({target, kByBranch});
            if (relocationsInCode_.empty())
                continue;
            for (const auto& entry : walk.blocks)
                for (const InstructionRecord& r : entry.second.instructions) {
                    if (!r.hasImmediate)
                        continue;
                    const uint64_t value = machine_ == MachineKind::X86 ? static_cast<uint32_t>(r.immediate)
                                                                        : static_cast<uint64_t>(r.immediate);
                    if (std::binary_search(relocationsInCode_.begin(), relocationsInCode_.end(), value))
                        found.push_back({value, kByRelocation});
                }
        }
        const bool grew = AddCodeStarts(std::move(found));

        // Places where code begins that no walk covers yet, followed on an
        // image without an exception table (32-bit x86): there the calls of
        // code walked from the entry point and the exports name the
        // functions that no relocation names. Elsewhere, and for a place that
        // only a relocation names, a place is walked when a start near it is
        // in doubt (SettleFunctions).
        // That stops once every function given starts where the image says
        // code begins.
        const bool inDoubt = !hasRuntimeFunctions &&
                             std::any_of(functions_.begin(), functions_.end(), [&](const FunctionInfo& function) {
                                 return function.size != 0 && !IsConfirmedStart(function.address);
                             });
        std::vector<std::pair<uint64_t, uint64_t>> wanted;
        for (const CodeStart& start : codeStarts_) {
            if (!inDoubt)
                break;
            if ((start.by & kNamedAsCode) == 0)
                continue;
            const uint64_t address = start.address;
            if (evidenceWalks_.count(address) != 0 || functionResults_.count(address) != 0)
                continue;
            if (!IsConfirmedStart(address) || WalkInstructionAt(address))
                continue;
            const uint64_t end = EvidenceWalkEnd(address);
            if (end > address)
                wanted.emplace_back(address, end);
        }
        if (wanted.empty()) {
            if (!grew)
                break;
            continue;
        }
        WalkEvidence(wanted);
    }
    // The data found may take the trust from a walk of a place that a
    // relocation alone named; what that walk read is then no evidence.
    for (int settle = 0; settle < 2; ++settle) {
        IndexTrustedWalks();
        ComputeDataRanges();
    }
}

uint64_t BinaryAnalyzer::EvidenceWalkEnd(uint64_t address) const
{
    if (const std::optional<std::pair<uint64_t, uint64_t>> runtime = RuntimeFunctionHolding(address);
        runtime && runtime->first == address)
        return runtime->second;
    const ImageSection* section = FindSection(address);
    if (section == nullptr)
        return address;
    uint64_t end = section->virtualAddress + std::min(section->virtualSize, section->rawDataSize);
    end = std::min(end, address + kEvidenceWalkReach);
    // Up to the next place that the image names as a function's code.
    for (auto it = std::upper_bound(codeStarts_.begin(), codeStarts_.end(), address,
                                    [](uint64_t a, const CodeStart& s) { return a < s.address; });
         it != codeStarts_.end() && it->address < end; ++it)
        if ((it->by & kNamedAsCode) != 0) {
            end = it->address;
            break;
        }
    auto next = std::upper_bound(runtimeFunctions_.begin(), runtimeFunctions_.end(),
                                 std::make_pair(address, std::numeric_limits<uint64_t>::max()));
    if (next != runtimeFunctions_.end())
        end = std::min(end, next->first);
    return std::max(end, address);
}

void BinaryAnalyzer::WalkWanted(std::vector<uint64_t> starts)
{
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const uint64_t start : starts)
        if (evidenceWalks_.count(start) == 0)
            if (const uint64_t end = EvidenceWalkEnd(start); end > start)
                ranges.emplace_back(start, end);
    WalkEvidence(ranges);
    GatherWalkEvidence();
}

void BinaryAnalyzer::ComputeDataRanges()
{
    std::vector<DataRange> ranges;
    for (const TrustedWalk& trusted : trustedWalks_) {
        const FunctionBlocks& walk = *trusted.walk;
        for (const auto& [start, end] : walk.tables)
            if (end > start && IsCode(start))
                ranges.push_back({start, end, walk.address, true});
        for (const uint64_t read : walk.dataReads) {
            // Read where code is said to begin (a call, a jump, the entry, an
            // export), or at an instruction's start: that is code.
            if ((CodeStartNames(read) & kNamedAsCode) != 0)
                continue;
            const std::optional<ConfirmedInstruction> at = WalkInstructionAt(read);
            if (at && at->start == read)
                continue;
            const ImageSection* section = FindSection(read);
            if (section == nullptr)
                continue;
            uint64_t end = section->virtualAddress + std::min(section->virtualSize, section->rawDataSize);
            // Up to the next place where code begins, or where a walk of
            // confirmed code has an instruction.
            auto next = std::upper_bound(codeStarts_.begin(), codeStarts_.end(), read,
                                         [](uint64_t a, const CodeStart& s) { return a < s.address; });
            if (next != codeStarts_.end())
                end = std::min(end, next->address);
            auto walkAbove = std::upper_bound(trustedWalks_.begin(), trustedWalks_.end(), read,
                                              [](uint64_t a, const TrustedWalk& w) { return a < w.start; });
            if (walkAbove != trustedWalks_.end())
                end = std::min(end, walkAbove->start);
            ForEachWalkOver(read, [&](const FunctionBlocks&, const std::vector<std::pair<uint64_t, uint16_t>>& extents) {
                auto e = std::upper_bound(extents.begin(), extents.end(), std::make_pair(read, uint16_t(0xFFFF)));
                if (e != extents.end())
                    end = std::min(end, e->first);
                return true;
            });
            if (end > read)
                ranges.push_back({read, end, walk.address, false});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const DataRange& a, const DataRange& b) { return a.start < b.start; });
    std::vector<DataRange> merged;
    for (const DataRange& range : ranges) {
        if (!merged.empty() && range.start < merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
            continue;
        }
        merged.push_back(range);
    }
    dataRanges_ = std::move(merged);
}
