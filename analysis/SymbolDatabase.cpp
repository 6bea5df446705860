/*
 * Holds a module's functions, source paths and line locations, and trims functions whose ranges
 * overlap. Paths are interned into tagged ids, which functions and locations carry in place of the
 * text. Locations recorded in bulk live in a sorted array and those recorded singly in a hash map;
 * both writers keep an address out of the second store. Interning must be finished before the
 * index is released, because a known path would get a second id afterwards.
 */
#include "analysis/SymbolDatabase.h"

#include "foundation/Log.h"

#include <algorithm>
#include <utility>

namespace {

// GetSourceFile returns a reference, so its empty result needs an object that outlives the call.
const std::string& SharedEmptyString()
{
    static const std::string empty; // thread-safe initialisation
    return empty;
}

bool AddressBefore(const AddressLocation& entry, uint64_t address)
{
    return entry.address < address;
}

} // namespace

SourceFileId SourceFileTable::Intern(const std::string& key, const std::string& stored)
{
    if (key.empty())
        return 0;
    if (auto it = index_.find(key); it != index_.end())
        return it->second;
    // Ids count from 1, so the path of index i sits at paths_[i - 1] and 0 stays free for "no
    // file" even when the tag is 0. With tag 2 the first path gets 0x0002000000000001.
    const uint64_t i = nextIndex_++;
    paths_.push_back(stored);
    const SourceFileId id = (static_cast<uint64_t>(tag_) << SymbolDatabase::kTagShift) | (i & SymbolDatabase::kIndexMask);
    index_.emplace(key, id);
    return id;
}

SourceFileId SourceFileTable::Find(const std::string& key) const
{
    auto it = index_.find(key);
    return it == index_.end() ? 0 : it->second;
}

void SourceFileTable::ClearIndex()
{
    // The swap hands the buckets to a temporary that frees them; clear() need not give that memory
    // back.
    std::unordered_map<std::string, SourceFileId>().swap(index_);
}

SymbolDatabase::SymbolDatabase(uint16_t tag) : sourceFiles_(tag) {}

void SymbolDatabase::AddFunction(const FunctionInfo& function)
{
    functions_.push_back(function);
}

void SymbolDatabase::AddFunction(FunctionInfo&& function)
{
    functions_.push_back(std::move(function));
}

SourceFileId SymbolDatabase::InternSourceFile(const std::string& path)
{
    if (pathMapper_ && !path.empty()) {
        // Looking up the original path first spares a mapper call for a path already stored.
        if (SourceFileId id = sourceFiles_.Find(path))
            return id;
        return sourceFiles_.Intern(path, pathMapper_(path));
    }
    return sourceFiles_.Intern(path, path);
}

void SymbolDatabase::AddSourceLocation(uint64_t address, SourceFileId file, uint32_t line)
{
    const auto it = std::lower_bound(table_.begin(), table_.end(), address, AddressBefore);
    if (it != table_.end() && it->address == address) {
        // Replaced in place: a map entry for this address would stay hidden, since
        // GetSourceLocation looks in the table first.
        it->location = SourceLocation{file, line};
        return;
    }
    locations_[address] = SourceLocation{file, line};
}

void SymbolDatabase::AddSourceLocations(LocationTable sorted)
{
    if (table_.empty() && locations_.empty()) {
        table_ = std::move(sorted);
        return;
    }
    for (const AddressLocation& entry : sorted)
        locations_.erase(entry.address);
    // Both in address order: merged, the new location of an address wins.
    LocationTable merged;
    merged.reserve(table_.size() + sorted.size());
    auto older = table_.begin();
    // Example: a table of 10, 20, 30 merged with new entries 20, 25 gives 10, 20 (new), 25, 30.
    // The old 20 is stepped over, and 30 is appended after the loop.
    for (const AddressLocation& entry : sorted) {
        for (; older != table_.end() && older->address < entry.address; ++older)
            merged.push_back(*older);
        if (older != table_.end() && older->address == entry.address)
            ++older;
        merged.push_back(entry);
    }
    merged.insert(merged.end(), older, table_.end());
    table_ = std::move(merged);
}

const std::string& SymbolDatabase::GetSourceFile(SourceFileId id) const
{
    if (id == 0 || (id >> kTagShift) != sourceFiles_.Tag())
        return SharedEmptyString();
    const uint64_t i = id & kIndexMask;
    const auto& paths = sourceFiles_.Paths();
    // An id with the right tag but index 0 must stop here, or i - 1 would wrap around.
    if (i == 0 || i > paths.size())
        return SharedEmptyString();
    return paths[i - 1];
}

std::optional<SourceLocation> SymbolDatabase::GetSourceLocation(uint64_t address) const
{
    const auto entry = std::lower_bound(table_.begin(), table_.end(), address, AddressBefore);
    if (entry != table_.end() && entry->address == address)
        return entry->location;
    auto it = locations_.find(address);
    if (it == locations_.end())
        return std::nullopt;
    return it->second;
}

std::vector<FunctionInfo> SymbolDatabase::FilterFunctions(const FunctionPredicate& predicate) const
{
    std::vector<FunctionInfo> result;
    result.reserve(functions_.size());
    for (const FunctionInfo& function : functions_) {
        // The predicate sees the stored path, so one written for mapped paths needs
        // ApplySourcePathMapper to run first.
        if (predicate(function.name, GetSourceFile(function.sourceFile), function.size))
            result.push_back(function);
    }
    return result;
}

void SymbolDatabase::ReleaseSourceFileIndex()
{
    sourceFiles_.ClearIndex();
}

void SymbolDatabase::ApplySourcePathMapper(PathMapper mapper)
{
    // Ids are positions and the index is keyed by original paths, so both survive the rewrite. A
    // second call would map paths that are already mapped.
    for (std::string& path : sourceFiles_.MutablePaths())
        path = mapper(path);
    pathMapper_ = std::move(mapper);
}

size_t CutOverlappingFunctions(std::vector<FunctionInfo>& functions, const std::vector<FunctionInfo>& all,
                               uint64_t maxSize)
{
    // Every start once, ascending, with the first function of the list that
    // begins there (the one a message names).
    std::vector<std::pair<uint64_t, size_t>> starts;
    starts.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // A record outside these limits cuts no other function, but an oversized one can still be
        // cut itself.
        if (all[i].size != 0 && all[i].size <= maxSize)
            starts.emplace_back(all[i].address, i);
    }
    // Pairs sort by address, then by list index, so unique() keeps the lowest index of each
    // address. The binary search below needs this order too.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 starts.end());

    size_t cut = 0;
    for (FunctionInfo& function : functions) {
        // Finds the first start strictly above the function's own, so the distance is at least 1
        // and a cut never leaves size 0. Example: 0x80 bytes at 0x1000 with the next start at
        // 0x1040 become 0x40 bytes; a function of exactly 0x40 bytes is left alone.
        const auto next = std::upper_bound(starts.begin(), starts.end(), function.address,
                                           [](uint64_t address, const auto& start) { return address < start.first; });
        if (next == starts.end() || function.size <= next->first - function.address)
            continue;
        const uint64_t size = next->first - function.address;
        const FunctionInfo& other = all[next->second];
        // Logged before the assignment, because the message gives the old size.
        Log::Debug(__func__, "Function '{}' at {:#x} ({} bytes) runs into '{}' at {:#x}: cut to {} bytes", function.name,
                   function.address, function.size, other.name, other.address, size);
        function.size = size;
        ++cut;
    }
    return cut;
}
