#pragma once
// Symbol resolvers: one module file on disk turned into a SymbolDatabase.
// Two back ends exist: DbgHelp ("native", kind 1) and quarrow's own PDB
// reader (every other kind).

#include "analysis/SymbolDatabase.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class ISymbolResolver {
public:
    virtual ~ISymbolResolver() = default;

    // The module's functions whose source file contains the filter
    // (case-insensitive for ASCII letters); an empty filter keeps every
    // function. Always returns a database (without functions on failure).
    virtual std::unique_ptr<SymbolDatabase> Analyze(const std::wstring& sourceFilter) = 0;

    // Records the source file and line of each address in the database.
    // Addresses are in the space of the base address given to the factory.
    virtual void ResolveSourceLocations(const std::vector<uint64_t>& addresses, SymbolDatabase& database) = 0;

    // The source file and line of each address, in the order of the
    // addresses; {0, 0} for an address without one. The files are interned
    // in the database as ResolveSourceLocations interns them (in the order in
    // which the addresses first name them), but no location is recorded.
    using SourceLines = std::vector<SourceLocation, Platform::UnsetAllocator<SourceLocation>>;
    virtual SourceLines LocateSourceLines(std::span<const uint64_t> addresses, SymbolDatabase& database) = 0;

    // The address of every line record of the module (where its line table
    // says the code of a source line begins), in no particular order; empty
    // when the line table cannot be read.
    virtual std::vector<uint64_t> LineAddresses() = 0;

    // The procedures that Analyze left out because their records place them
    // in no section of the module, or give them no code (the names, once per
    // record): a damaged PDB's functions, which are not measured. A record
    // of no place at all (section and offset 0: a function the linker
    // removed) is not one of them.
    virtual std::vector<std::string> UnplacedFunctions() { return {}; }
};

namespace SymbolResolver {

enum Kind : int {
    KindQuarrow = 0, // own PDB reader
    KindNative = 1,  // DbgHelp
};

// Why Create gave no resolver, for the caller to report (the resolver only
// logs it at WARN and below).
struct CreateFailure {
    enum Kind {
        None,
        ModuleUnreadable,  // the module file is missing or no PE image
        NoPdb,             // no PDB that matches the module was found
        PdbUnreadable,     // a matching PDB could not be read
        PdbMismatch,       // a PDB was found, but from another build (GUID or age differ)
        Other,
    } kind = None;
    std::string detail;   // the failure in a few words, naming the file
    std::string pdbPath;  // PdbMismatch: the PDB found (UTF-8)
};

// An initialized resolver for the module, or an empty pointer (the reason is
// logged, and given in `failure` when that is not null). baseAddress is the
// image base addresses are reported against (normally the preferred image
// base from the module's PE header).
std::shared_ptr<ISymbolResolver> Create(const std::wstring& modulePath, uint64_t baseAddress, int kind,
                                        CreateFailure* failure = nullptr);

} // namespace SymbolResolver
