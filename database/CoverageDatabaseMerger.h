#pragma once
// Merges two or more coverage databases into one new database file.
//
// The result is built in memory: every input is copied in inside its own
// transaction, hit counts of blocks that several inputs share are added up,
// and the derived tables are recomputed before the result is written to the
// output path in one step. Nothing reaches the output path unless every input
// merged, so a failed merge leaves an existing file there untouched.
//
// Inputs recorded in other checkouts of the same sources are matched by the
// module's build key (path below its source root plus the PE build identity)
// and by the files' paths relative to the source root. Another build of a
// module at the same path is kept apart under the path with a build suffix,
// e.g. "C:\bin\app.exe [arm64 0x5f3e2a10]".

#include "database/CoverageDatabase.h"
#include "database/RowIndex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Database {

struct MergeStatistics {
    std::string failureText;        // set only when MergeDatabases returns false
    uint64_t mergedInputs = 0;      // input paths given
    uint64_t modulesAdded = 0;
    uint64_t filesAdded = 0;
    uint64_t functionsAdded = 0;
    uint64_t blocksAdded = 0;
    uint64_t locationsWritten = 0;  // duplicates ignored by the insert count too
    uint64_t overlappingBlocks = 0; // blocks brought again; their hit counts were added
    uint64_t remappedModules = 0;   // matched by build key under another path
    uint64_t remappedFiles = 0;     // matched by relative path under another absolute path
};

// Where the time of the last MergeDatabases call went, in seconds: opening
// and reading the inputs (with the matching of their rows), writing rows into
// the merged database, computing its derived tables, and saving it.
struct MergeTimings {
    double reading = 0;
    double inserting = 0;
    double computing = 0;
    double saving = 0;
};

class CoverageDatabaseMerger {
public:
    using PathMap = std::unordered_map<std::string, std::string>;

    // Read by callers after MergeDatabases: the counters, and the failure text
    // when it returned false.
    MergeStatistics statistics;

    CoverageDatabaseMerger() = default;

    const MergeStatistics& Statistics() const { return statistics; }
    const MergeTimings& Timings() const { return timings_; }

    // Merges the inputs (at least two, in this order) into the output file,
    // replacing what is there. The output may be one of the inputs.
    bool MergeDatabases(const std::vector<std::wstring>& inputs, const std::wstring& output);

    // --- path helpers (pure) ---
    static std::string ForwardSlashes(std::string_view text);
    static std::string RelativePathKey(std::string_view relativePath);
    static std::string NormaliseSourceRoot(const std::optional<std::string>& root);
    static std::string MapPath(const PathMap& map, const std::string& path);

    // --- module helpers (pure) ---
    static std::string MachineName(uint16_t machine);
    static std::string BuildSuffix(const BuildIdentity& build);
    static std::string UnsuffixedModulePath(const ModuleRecord& module);
    static std::string RootRelativeModulePath(const ModuleRecord& module);
    // Only for a module that carries a build identity.
    static std::string BuildKey(const ModuleRecord& module);
    static bool IsDifferentBuild(const ModuleRecord& a, const ModuleRecord& b);

private:
    bool MergeMetadata(CoverageDatabase& input, CoverageDatabase& output, bool first);
    bool MergeModules(CoverageDatabase& input, CoverageDatabase& output);
    bool MergeFiles(CoverageDatabase& input, CoverageDatabase& output, bool first);
    bool MergeFunctions(CoverageDatabase& input, CoverageDatabase& output);
    bool MergeBasicBlocks(CoverageDatabase& input, CoverageDatabase& output);
    bool MergeSourceLocations(CoverageDatabase& input, CoverageDatabase& output);

    std::string DescribeInput(const std::wstring& input, const std::wstring& other) const;
    bool ConflictError(const std::string& modulePath, const std::string& detail);
    bool Fail(std::string text);
    // Fails the current input, which holds a row whose parent it lacks (what).
    bool FailDamagedInput(const std::string& what);
    // Fails with the current input's read error, naming the input.
    bool FailReadingInput(CoverageDatabase& input);
    // After a read of the current input: fails the input when the read did not complete.
    bool InputReadFailed(CoverageDatabase& input);

    std::wstring currentInput_;
    std::unordered_map<std::string, std::wstring> moduleOrigin_; // output module path -> input that added it
    PathMap buildMap_;                                           // build key -> output module path
    PathMap moduleMap_;                                          // current input's module path -> output path
    PathMap relativeFileMap_;                                    // relative-path key -> output file path
    PathMap fileMap_;                                            // current input's file path -> output path
    std::string mergedSourceRoot_;
    bool rootsDiffer_ = false;
    uint64_t filesWithoutRelativePath_ = 0;
    // The functions of the output, per module path, by start address (the
    // merger is the output's only writer). Two recordings of one function
    // (size 0 included) are matched by their start before any range lookup,
    // and the range lookup needs no scan of the table.
    struct ModuleFunctions {
        std::map<uint64_t, FunctionRecord> byStart;
        uint64_t largestSize = 0;
    };
    std::unordered_map<std::string, ModuleFunctions> outputFunctions_;

    // The blocks of the output by (output module id, start); the value is the
    // block's number in the order the merge added blocks, which is its place
    // in blocks_.
    Internal::TextIds outputTexts_;  // output module and file paths
    Internal::AddressIndex outputBlocks_;
    // Every block and source location the merge added, in order; the first
    // blocksWritten_ and locationsWritten_ of them are in the output. While
    // nothing unusual turns up they are all written after the last input, as
    // one image of the output (deferred_); otherwise each input's are written
    // by the end of its own steps, as SQL rows.
    struct Block {
        uint32_t module;
        uint32_t input;  // number of the input that added it
        uint64_t start;
        uint64_t end;
        uint32_t size;
        uint16_t instructions;
        uint64_t functionStart;
        uint64_t hits;
    };
    struct Location {
        uint32_t module;
        uint32_t file;
        uint64_t block;
        int32_t line;
        uint32_t input;
    };
    std::vector<Block> blocks_;
    std::vector<Location> locations_;
    size_t blocksWritten_ = 0;
    size_t locationsWritten_ = 0;
    bool deferred_ = true;
    uint32_t inputNumber_ = 0;
    size_t inputFirstBlock_ = 0;     // the first block the current input added
    size_t inputFirstLocation_ = 0;  // and the first location
    // Output module and file paths (the parents the deferred rows' keys name).
    std::unordered_set<std::string> outputModulePaths_;
    std::unordered_set<std::string> outputFilePaths_;

    // Writes the blocks [blocksWritten_, end) and locations [locationsWritten_, end) as SQL rows.
    bool WriteBlocks(CoverageDatabase& output, size_t end);
    bool WriteLocations(CoverageDatabase& output, size_t end);
    // Leaves the deferred form: the blocks before blockEnd and the locations
    // of earlier inputs are written now, as the per-input form would have them.
    bool StopDeferring(CoverageDatabase& output, size_t blockEnd);
    // After the last input: the deferred rows, as one image or else as SQL rows.
    bool WriteDeferred(CoverageDatabase& output);
    // The id of an output path; false when the path holds a NUL byte (it
    // would be stored shorter than it is compared here).
    bool OutputTextId(const std::string& path, uint32_t& id);
    // The blocks of the current input by (input module id, start): only their
    // source locations are merged.
    Internal::TextIds inputModules_;
    Internal::AddressIndex inputBlocks_;
    // The source locations of the output, so that a row present already is
    // counted without a write.
    struct LocationKey {
        uint32_t module;
        uint32_t file;
        uint64_t block;
        int64_t line;
        bool operator==(const LocationKey&) const = default;
    };
    struct LocationKeyHash {
        size_t operator()(const LocationKey& key) const;
    };
    std::unordered_set<LocationKey, LocationKeyHash> outputLocations_;

    MergeTimings timings_;
    // Time spent writing into the output during the current call.
    double writeSeconds_ = 0;

    // The first function (lowest start) whose range [start, start + size) holds the address.
    static const FunctionRecord* FindFunctionContaining(const ModuleFunctions& functions, uint64_t address);
};

} // namespace Database
