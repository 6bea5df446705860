#pragma once
// The symbols of one module: its functions (name, address, size, source
// file), its source files stored once each and named by a SourceFileId, and
// the source line of instruction addresses.
//
// A symbol resolver builds one database per ISymbolResolver::Analyze call.
// The engine then installs a source-path mapper, filters the functions, lets
// the resolver record the lines of every instruction address, drops the
// interning index and from then on only reads.
//
// Not thread-safe: built on one thread, read-only afterwards.

#include "foundation/UnsetAllocator.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Bits 48..63: the tag of the database that issued the id; bits 0..47: the
// 1-based index of the path in that database. 0 means "no file".
using SourceFileId = uint64_t;

struct FunctionInfo {
    std::string name;          // as the resolver reports it
    uint64_t address = 0;      // resolver base address + offset in the image
    uint64_t size = 0;         // code size in bytes; 0 is allowed
    SourceFileId sourceFile = 0;
    // Listed from a public symbol (DbgHelp lists those a procedure does not
    // cover: code without debug information, and data), not a procedure.
    bool publicSymbol = false;
};

// Made with both values (a plain declaration leaves them unset, so that
// large arrays of them can be filled without clearing them first).
struct SourceLocation {
    SourceFileId sourceFile;
    uint32_t line;
};

// The location of one address, as many are recorded at once.
struct AddressLocation {
    uint64_t address;
    SourceLocation location;
};

// Interned source paths. The key is the path as a resolver first gave it; the
// stored path may be its mapped form.
class SourceFileTable {
public:
    explicit SourceFileTable(uint16_t tag = 0) : tag_(tag) {}

    // Id of the key, storing `stored` on first sight. An empty key gives 0.
    SourceFileId Intern(const std::string& key, const std::string& stored);
    SourceFileId Intern(const std::string& key) { return Intern(key, key); }
    // Id of the key, 0 when it was never interned (or the index was cleared).
    SourceFileId Find(const std::string& key) const;
    void ClearIndex();

    uint16_t Tag() const { return tag_; }
    const std::vector<std::string>& Paths() const { return paths_; }
    std::vector<std::string>& MutablePaths() { return paths_; }

private:
    uint16_t tag_ = 0;
    uint64_t nextIndex_ = 1;
    std::vector<std::string> paths_;
    std::unordered_map<std::string, SourceFileId> index_;
};

class SymbolDatabase {
public:
    // (function name, source path, code size) -> keep?
    using FunctionPredicate = std::function<bool(const std::string& name, const std::string& sourcePath, uint64_t size)>;
    // recorded source path -> path to store
    using PathMapper = std::function<std::string(const std::string& path)>;

    // Locations by address; new elements are left unset, to be filled.
    using LocationTable = std::vector<AddressLocation, Platform::UnsetAllocator<AddressLocation>>;

    static constexpr uint64_t kIndexMask = 0x0000FFFFFFFFFFFFull;
    static constexpr unsigned kTagShift = 48;

    explicit SymbolDatabase(uint16_t tag = 0);
    SymbolDatabase(const SymbolDatabase&) = delete;
    SymbolDatabase& operator=(const SymbolDatabase&) = delete;

    void AddFunction(const FunctionInfo& function);
    void AddFunction(FunctionInfo&& function);

    // The path's id, storing it (through the mapper, when one is installed)
    // on first sight. The empty path gives 0 and stores nothing.
    SourceFileId InternSourceFile(const std::string& path);

    // Sets the location of exactly this address, replacing an earlier one.
    void AddSourceLocation(uint64_t address, SourceFileId file, uint32_t line);
    // Sets the locations of many addresses at once (in ascending order of
    // address, each address once), replacing earlier ones of the same
    // addresses. They are kept in one sorted array rather than one by one.
    void AddSourceLocations(LocationTable sorted);

    // The stored path of an id of this database; a shared empty string for 0,
    // for ids of another tag and for indices out of range.
    const std::string& GetSourceFile(SourceFileId id) const;

    // The location recorded for exactly this address.
    std::optional<SourceLocation> GetSourceLocation(uint64_t address) const;
    // The locations set through AddSourceLocations (and later replaced one
    // by one), in ascending order of address.
    const LocationTable& GetLocationTable() const { return table_; }

    // Copies of the functions for which the predicate is true, in list order.
    std::vector<FunctionInfo> FilterFunctions(const FunctionPredicate& predicate) const;

    // Drops the path-to-id index; paths, ids, functions and locations stay.
    void ReleaseSourceFileIndex();

    // Rewrites every stored path with the mapper and keeps it for paths
    // interned later. Lookups by the original path keep finding their ids.
    void ApplySourcePathMapper(PathMapper mapper);

    const std::vector<FunctionInfo>& GetFunctions() const { return functions_; }
    const std::vector<std::string>& GetSourceFiles() const { return sourceFiles_.Paths(); }
    uint16_t GetTag() const { return sourceFiles_.Tag(); }

private:
    std::vector<FunctionInfo> functions_;
    SourceFileTable sourceFiles_;
    // Locations set one by one; an address is either here or in table_.
    std::unordered_map<uint64_t, SourceLocation> locations_;
    // Locations set many at once, by address.
    LocationTable table_;
    PathMapper pathMapper_;
};

// Cuts the functions whose recorded range [address, address + size) runs
// past the start of the next function of the module, so that no code lies in
// the ranges of two functions (a damaged PDB, or hand-written assembly whose
// recorded size is wrong): such a function ends where the next one begins.
// `all` is the module's whole function list, filtered or not; its functions
// with a size from 1 to maxSize are the ones whose starts count. Functions
// that share a start address (identical code folded into one) are left as
// they are. Logs one DEBUG line per cut, naming both functions; returns the
// number of functions cut.
//
// Cutting keeps the most code measured: the later function keeps its own
// entry and body, which the earlier one's control flow does not reach when
// only its size is wrong; dropping the later function instead would lose
// that code and its row. What the cut loses is code of the earlier function
// past the later one's start, which only an alias label inside a function
// has, and compilers emit none.
size_t CutOverlappingFunctions(std::vector<FunctionInfo>& functions, const std::vector<FunctionInfo>& all,
                               uint64_t maxSize);
