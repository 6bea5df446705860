#pragma once
// One measured module in one process: the analysis of its file (the functions
// that pass the settings' filters and their basic blocks), the in-memory
// coverage database that describes it, the probe addresses derived from that
// database and the hits counted so far.
//
// Two kinds of address meet here. The database stores image addresses (the
// module's preferred image base + RVA); probes, shared memory and hit records
// carry runtime addresses (the load address in the measured process + RVA).
// The tracker converts between them with wrapping 64-bit arithmetic.
//
// Two sharing mechanisms save repeated work when a run meets one module more
// than once:
//  - the analysis cache: one per quarrow process; it keeps the analysis of a
//    module file for the life of the process, shared by every tracker of the
//    same file, settings and symbol backend;
//  - CoverageDatabaseRegistry: one per run (owned by its debugger); the
//    trackers of several processes of the run share one database per module
//    build through it, so that all their hits land in the same database.
//
// A tracker and a registry are used on one thread (the debug-loop thread, or
// the thread of the analyze command); the analysis cache is guarded by a lock.

#include "analysis/SymbolDatabase.h"
#include "database/CoverageDatabase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class BinaryAnalyzer;
class DebuggerFilter;
class ISymbolResolver;
struct BasicBlockSet;
// The analyzer's result for one function (its blocks and their instructions).
// Code that reads ModuleAnalysis::functionAnalyses includes
// analysis/BinaryAnalyzer.h, where the type is complete.
struct FunctionBlocks;

// The analysis of one module file; immutable once it is in the analysis cache.
struct ModuleAnalysis {
    // The functions that passed the filter, in symbol-database order, as the
    // analysis settled them against the image's code (starts moved or
    // dropped, ranges bounded, one per start): their ranges do not overlap.
    std::vector<FunctionInfo> functions;
    // Per analysed function (by start address): its blocks and, per block,
    // its instruction records.
    std::unordered_map<uint64_t, FunctionBlocks> functionAnalyses;
    // Functions, interned source-file paths, address -> source location. Its
    // location table (SymbolDatabase::GetLocationTable) holds the source
    // line of every instruction of the analysed functions that names a file.
    std::unique_ptr<SymbolDatabase> symbols;
    // The basic blocks of the passed functions.
    std::unique_ptr<BasicBlockSet> blocks;
    // Preferred image base.
    uint64_t imageBase = 0;

    ModuleAnalysis();
    ~ModuleAnalysis();
    ModuleAnalysis(const ModuleAnalysis&) = delete;
    ModuleAnalysis& operator=(const ModuleAnalysis&) = delete;
};

// The databases of one run, one per module build, so that the trackers of
// several processes of the run share them. No lock: used on the debug-loop
// thread only.
class CoverageDatabaseRegistry {
public:
    struct Entry {
        std::shared_ptr<Database::CoverageDatabase> database;
        std::string modulePath;  // UTF-8, as stored in the database
        std::shared_ptr<const std::vector<uint64_t>> blockAddresses;
    };

    // The entry under the key, or null.
    std::shared_ptr<const Entry> Find(const std::wstring& key) const;
    // Stores the entry unless the key is present; returns the entry the
    // registry holds under the key afterwards.
    std::shared_ptr<const Entry> Insert(const std::wstring& key, std::shared_ptr<const Entry> entry);
    size_t Size() const { return entries_.size(); }

private:
    std::unordered_map<std::wstring, std::shared_ptr<const Entry>> entries_;
};

class CoverageTracker {
public:
    CoverageTracker();
    ~CoverageTracker();
    CoverageTracker(const CoverageTracker&) = delete;
    CoverageTracker& operator=(const CoverageTracker&) = delete;

    // Analyses the module (or reuses the cached analysis of the same file),
    // then makes its in-memory database, or shares the one an earlier process
    // of the run registered. moduleBase is the load address in the measured
    // process (0 when nothing runs); the filter and the registry may be null;
    // symbolBackend "native" selects DbgHelp, any other text quarrow's own PDB
    // reader; sourceRoot is UTF-8. False when the module cannot be analysed,
    // nothing in it is to be measured or its rows cannot all be written to
    // its database (the tracker then has no database and no probes).
    bool Initialize(uint64_t moduleBase, const std::wstring& modulePath, const DebuggerFilter* filter,
                    const std::string& symbolBackend, const std::optional<std::string>& sourceRoot,
                    CoverageDatabaseRegistry* registry);

    // The runtime address of every stored block start, in the database's
    // order: the index of an address is its probe index. Empty unless the
    // tracker is initialized and has a database and a block list.
    std::vector<uint64_t> GetProbeAddresses() const;

    // Adds each count to the hits of the block start at ToImageAddress(address).
    // Does nothing before Initialize succeeded.
    void RecordHits(const std::unordered_map<uint64_t, uint64_t>& runtimeHits);

    // Adds the counted hits to the database's blocks. Counts are added, so a
    // second save adds them again; the hit map is kept.
    bool SaveToDatabase();

    uint64_t ToImageAddress(uint64_t runtimeAddress) const { return imageBase_ + (runtimeAddress - moduleBase_); }
    uint64_t ToRuntimeAddress(uint64_t imageAddress) const { return moduleBase_ + (imageAddress - imageBase_); }

    uint64_t GetImageBase() const { return imageBase_; }
    uint64_t GetModuleBase() const { return moduleBase_; }
    const std::optional<Database::BuildIdentity>& GetBuildIdentity() const { return buildIdentity_; }
    const std::string& GetModulePath() const { return modulePath_; }
    const std::optional<std::string>& GetSourceRoot() const { return sourceRoot_; }
    const std::unordered_map<uint64_t, uint64_t>& GetHitCounts() const { return hitCounts_; }
    const std::shared_ptr<const std::vector<uint64_t>>& GetBlockAddresses() const { return blockAddresses_; }
    // The analysis the tracker works with (the cache's entry); null before
    // Initialize found or made one.
    const std::shared_ptr<const ModuleAnalysis>& GetAnalysis() const { return analysis_; }

    // Why Initialize returned false.
    enum class Failure {
        None,
        Image,                // the file cannot be read as a PE image, or is cut short
        NoPdb,                // no PDB that matches it
        PdbUnreadable,        // its PDB cannot be read
        PdbMismatch,          // the only PDB found is from another build of it
        PdbWithoutFunctions,  // its PDB lists no function with source lines
        PdbAgainstCode,       // none of the functions of its PDB lies where its code is
        NothingPassedFilter,  // the settings leave none of its functions
        Analysis,             // its basic blocks could not be found
        Rows,                 // its rows could not all be written to its database
    };
    Failure GetFailure() const { return failure_; }
    // The failure in one line that names the module and, for the PDB and
    // image failures, says what to do; empty when Initialize did not fail or
    // has nothing to add to the log.
    const std::string& GetFailureText() const { return failureText_; }
    // True when Initialize has logged its failure at ERROR itself, as it
    // does for the PDB failures and for rows it could not write (whoever
    // analyses or measures the module wants to know): the caller then does
    // not repeat it.
    bool FailureReported() const
    {
        return failure_ == Failure::NoPdb || failure_ == Failure::PdbUnreadable ||
               failure_ == Failure::PdbMismatch || failure_ == Failure::PdbWithoutFunctions ||
               failure_ == Failure::PdbAgainstCode || failure_ == Failure::Rows;
    }
    // True when the module is a sound image in which nothing can be measured:
    // its PDB is missing, unreadable, from another build, without functions
    // or without one where its code is, or the settings leave none of its
    // functions.
    bool NothingToMeasure() const
    {
        return failure_ == Failure::NoPdb || failure_ == Failure::PdbUnreadable || failure_ == Failure::PdbMismatch ||
               failure_ == Failure::PdbWithoutFunctions || failure_ == Failure::PdbAgainstCode ||
               failure_ == Failure::NothingPassedFilter;
    }

    // Read by the owners: which trackers to collect, and the database to
    // compute, save or merge.
    bool initialized = false;

private:
    std::unique_ptr<BasicBlockSet> AnalyzeBinary(const std::wstring& modulePath,
                                                 const std::vector<FunctionInfo>& functions, BinaryAnalyzer& analyzer);
    // The module's database with every row of its analysis; false with the
    // rows that could not be written and the database's reason in why.
    bool CreateCoverageDatabase(const std::wstring& modulePath, const ModuleAnalysis& analysis,
                                const std::optional<std::string>& sourceRoot, std::string& why);
    bool PopulateDatabaseFromAnalysis(const ModuleAnalysis& analysis, std::string& why);
    // The module's database written in one step from the rows of its
    // analysis (Database::CoverageDatabase::CreateModuleDatabase); false when
    // that declines, with nothing changed.
    bool CreateDatabaseInOneStep(const std::string& modulePath, const ModuleAnalysis& analysis,
                                 const std::optional<std::string>& sourceRoot);
    // movedStarts: (start measured, start recorded) of the functions whose
    // start the analysis moved back to the instruction that held it.
    static void PrecomputeSourceLocations(ISymbolResolver* resolver,
                                          const std::unordered_map<uint64_t, FunctionBlocks>& functionAnalyses,
                                          SymbolDatabase& symbols,
                                          const std::vector<std::pair<uint64_t, uint64_t>>& movedStarts = {});

    bool Fail(Failure failure, std::string text);

    uint64_t imageBase_ = 0;
    Failure failure_ = Failure::None;
    std::string failureText_;
    std::optional<Database::BuildIdentity> buildIdentity_;
    uint64_t moduleBase_ = 0;
    std::string modulePath_;
    std::optional<std::string> sourceRoot_;
    std::unordered_map<uint64_t, uint64_t> hitCounts_;

public:
    // The module's in-memory database; shared with the trackers of other
    // processes through the registry.
    std::shared_ptr<Database::CoverageDatabase> database;

private:
    // Image addresses of the stored blocks, in the order the database returns them.
    std::shared_ptr<const std::vector<uint64_t>> blockAddresses_;
    std::shared_ptr<const ModuleAnalysis> analysis_;
};

// The trackers of a run reduced to one per database, in their order: a
// tracker whose database an earlier tracker of the list holds is dropped;
// trackers without a database all stay.
std::vector<CoverageTracker*> KeepOneTrackerPerDatabase(const std::vector<CoverageTracker*>& trackers);
