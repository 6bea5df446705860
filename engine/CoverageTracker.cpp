/*
 * Measures the basic-block coverage of one loaded module, from its image and PDB to rows in a
 * database. Initialize checks the image, takes the module's analysis from a process-wide cache or
 * makes it, then creates the coverage database or shares one through the registry. After that,
 * GetProbeAddresses gives the runtime addresses of the blocks, RecordHits adds up counts under
 * image addresses, and SaveToDatabase writes them. An analysis is constant once cached, so
 * trackers can share it between threads, while moduleBase_ and hitCounts_ belong to one tracker. A
 * failed Initialize leaves a failure kind and a text for the user.
 */
#include "engine/CoverageTracker.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"
#include "engine/InstructionLines.h"
#include "engine/SourcePathResolution.h"
#include "engine/TargetLaunch.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/ParallelFor.h"
#include "foundation/UnsetAllocator.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

ModuleAnalysis::ModuleAnalysis() = default;
ModuleAnalysis::~ModuleAnalysis() = default;

namespace {

// Source paths kept as samples of included and excluded functions.
constexpr size_t kFilterSampleSize = 10;

// ---------------------------------------------------------------- failures

std::string FileNameOf(const std::wstring& path)
{
    return Utils::ToUtf8(std::filesystem::path(path).filename().wstring());
}

// "program" for an .exe, else "library".
const char* ModuleKind(const std::string& name)
{
    // The length test comes first because size() - 4 would wrap around for a shorter name.
    // "Tool.EXE" is a program; "core.dll" and "abc" are libraries.
    const bool program = name.size() >= 4 && Utils::ToLowerAscii(name.substr(name.size() - 4)) == ".exe";
    return program ? "program" : "library";
}

// What the user does about a module whose functions a PDB does not give.
std::string PdbAdvice(const std::string& name)
{
    return fmt::format("build it with -gcodeview (clang, gcc) or /Zi (MSVC), link it with a full PDB (/DEBUG:FULL), "
                       "and keep the PDB beside the {}",
                       ModuleKind(name));
}

std::string NoPdbText(const std::string& name)
{
    return fmt::format("'{}' has no PDB, and quarrow finds functions and lines only in a PDB: {}", name,
                       PdbAdvice(name));
}

std::string UnreadablePdbText(const std::string& name, const std::string& detail)
{
    return fmt::format("The PDB of '{}' cannot be read ({}): {}", name, detail, PdbAdvice(name));
}

std::string MismatchedPdbText(const std::string& name, const std::string& pdbPath)
{
    const char* kind = ModuleKind(name);
    return fmt::format("The PDB found for '{}', '{}', does not match this {} (another build, or another {}'s PDB): "
                       "rebuild the {}, or fetch the PDB written with this build of it",
                       name, pdbPath, kind, kind, kind);
}

std::string PdbWithoutFunctionsText(const std::string& name)
{
    return fmt::format("The PDB of '{}' holds no functions with source lines (a /DEBUG:FASTLINK link writes such a "
                       "PDB): {}",
                       name, PdbAdvice(name));
}

// Whether every function the analysis was to measure lay where no code is
// (it dropped them all, and measures none).
bool NoneLeftWhereCodeIs(const FunctionRepairs& repairs, const std::vector<FunctionInfo>& measured)
{
    // Over an empty measured list none_of is true, so a non-empty dropped list then decides alone.
    // With nothing dropped the answer is false, even when nothing was measured: the cause then
    // lies elsewhere.
    return !repairs.dropped.empty() &&
           std::none_of(measured.begin(), measured.end(), [](const FunctionInfo& f) { return f.size != 0; });
}

std::string PdbAgainstCodeText(const std::string& name)
{
    return fmt::format("None of the functions that the PDB of '{}' lists lies where the module's code is (a damaged "
                       "PDB, or one of another build): {}",
                       name, PdbAdvice(name));
}

// ---------------------------------------------------------------- analysis cache

// The analyses of module files, for the life of the process. Entries are
// never removed; the first insert under a key wins.
class AnalysisCache {
public:
    static AnalysisCache& Instance()
    {
        // A function-local static is initialised once, even when several threads arrive together,
        // so every tracker in the process sees the same cache.
        static AnalysisCache cache;
        return cache;
    }

    std::shared_ptr<const ModuleAnalysis> Find(const std::wstring& key)
    {
        // The lock covers only the lookup. The returned shared_ptr keeps the analysis alive by
        // itself, and as the pointee is const it can be read after the lock is gone.
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second;
    }

    // The entry the cache holds under the key afterwards.
    std::shared_ptr<const ModuleAnalysis> Insert(const std::wstring& key, std::shared_ptr<const ModuleAnalysis> analysis)
    {
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing entry as it is, so the result may be another thread's
        // analysis and not the one passed in. Callers must go on with the returned pointer.
        return entries_.try_emplace(key, std::move(analysis)).first->second;
    }

private:
    // Guards entries_, which trackers on different threads may search and extend at the same time.
    std::mutex mutex_;
    std::unordered_map<std::wstring, std::shared_ptr<const ModuleAnalysis>> entries_;
};

// ---------------------------------------------------------------- keys

// Size and last-write time of the file; the extreme values when unreadable,
// so that an unreadable file still gets a key.
std::pair<uint64_t, int64_t> FileSizeAndTime(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()};
    // The two 32-bit halves are widened before the shift; shifting the DWORD itself by 32 would be
    // undefined. A high part of 1 and a low part of 5 give 4294967301.
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const uint64_t time =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return {size, static_cast<int64_t>(time)};
}

// path|size|time|backend[|settings path|target name]|source root
std::wstring MakeAnalysisKey(const std::wstring& modulePath, const DebuggerFilter* filter, const std::string& backend,
                             const std::optional<std::string>& sourceRoot)
{
    // Size and time are read anew for each key, so a module rebuilt at the same path gets a new
    // key and a fresh analysis instead of the old one. The separator cannot occur in a Windows
    // file name, which keeps the path apart from the fields after it.
    const auto [size, time] = FileSizeAndTime(modulePath);
    std::wstring key = modulePath;
    key += L'|';
    key += std::to_wstring(size);
    key += L'|';
    key += std::to_wstring(time);
    key += L'|';
    key += Utils::FromUtf8(backend);
    // The filter decides which functions are analysed, so runs with different settings paths or
    // targets must not share an entry. Without a filter both fields are absent: the key is then
    // path|size|time|backend|root, with two separators fewer.
    if (filter) {
        key += L'|';
        key += filter->GetSettingsPath();
        key += L'|';
        key += filter->GetTargetName();
    }
    key += L'|';
    // The separator above is written even when there is no root. The root belongs in the key
    // because source paths are resolved with it before the analysis is stored.
    if (sourceRoot)
        key += Utils::FromUtf8(*sourceRoot);
    return key;
}

std::wstring MakeRegistryKey(const std::wstring& analysisKey, const Database::BuildIdentity& build)
{
    // Adds the machine, time stamp and image size from the image header, so a database is shared
    // only between trackers whose module has the same build identity as well as the same analysis
    // key.
    return analysisKey + L'|' + std::to_wstring(build.machine) + L'|' + std::to_wstring(build.time_date_stamp) +
           L'|' + std::to_wstring(build.image_size);
}

// ---------------------------------------------------------------- helpers

// Names the settings file and the patterns that left every function out,
// so that the user sees what to change.
std::string NothingPassedText(size_t functions, const std::string& name, const DebuggerFilter& filter)
{
    const CoverageSettings& settings = filter.GetSettings();
    // The filter's own settings path wins; the one recorded in the settings is the fallback. If
    // both are empty, the message leaves the path out.
    const std::wstring& path = filter.GetSettingsPath().empty() ? settings.settingsPath : filter.GetSettingsPath();
    const std::string patterns = settings.DescribeCodePatterns(filter.GetTargetName());
    return fmt::format("None of the {} functions of '{}' passed the coverage filter of the settings{}{} - nothing to "
                       "track",
                       functions, name, path.empty() ? std::string() : " in " + Utils::ShownText(path),
                       patterns.empty() ? std::string() : " (" + patterns + ")");
}

// Settings without anything in them: every function of every file counts.
bool SettingsAreEmpty(const CoverageSettings& settings)
{
    // Every field has to be unset. A single one, even just a log level, makes this false, and
    // Initialize then puts each function to the filter instead of letting all pass.
    return settings.version == 0 && !settings.defaultFilters.HasAny() && settings.targets.empty() &&
           settings.logLevel.empty() && settings.logFile.empty() && !settings.followChildren &&
           settings.baseline.empty();
}

// The file-name part of a path: after the last '\' or '/', or after a drive
// prefix such as "C:".
std::string ModuleNameOf(const std::string& path)
{
    // "C:\bin\app.exe" and "bin/app.exe" both give "app.exe". "C:app.exe" has no separator and
    // loses only its drive prefix. A path that ends in a separator gives an empty name.
    const size_t separator = path.find_last_of("\\/");
    if (separator != std::string::npos)
        return path.substr(separator + 1);
    if (path.size() >= 2 && path[1] == ':')
        return path.substr(2);
    return path;
}

double Percent(uint64_t count, uint64_t total)
{
    // An empty total counts as 0 percent, which avoids a division by zero; 1 of 4 gives 25.0.
    return total == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(total);
}

// Which passed function holds an address: the first in list order whose range
// [start, start + size) contains it. The ranges are cut into elementary
// segments, each labelled with the lowest list index that covers it, so that
// a lookup is a binary search instead of a scan over every function.
class FunctionRangeIndex {
public:
    // Sweeps over the starts and ends of the ranges in address order and keeps the set of
    // functions open at each point. With function 0 at [10, 30) and function 1 at [20, 40), the
    // segments are 10 to 0, 20 to 0, 30 to 1 and 40 to none: where both overlap, the lower list
    // index wins. The index holds positions, so it is only good for the list it was built from, in
    // that order.
    explicit FunctionRangeIndex(const std::vector<FunctionInfo>& functions)
    {
        struct Event {
            uint64_t at;
            bool opens;
            size_t index;
        };
        std::vector<Event> events;
        events.reserve(functions.size() * 2);
        for (size_t i = 0; i < functions.size(); ++i) {
            const FunctionInfo& function = functions[i];
            // The end is held at the highest address when start plus size would overflow; a
            // wrapped end would lie below the start and the function would be lost.
            const uint64_t end = function.size > std::numeric_limits<uint64_t>::max() - function.address
                                     ? std::numeric_limits<uint64_t>::max()
                                     : function.address + function.size;
            // A function of size zero holds no address. Leaving it out also ensures that each
            // opening event lies strictly before its closing one, which the sweep relies on.
            if (end <= function.address)
                continue;
            events.push_back({function.address, true, i});
            events.push_back({end, false, i});
        }
        // Events at the same address may come in any order, since the sweep applies all of them
        // before it records a segment.
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

        // Ordered, so that begin() is the lowest list index among the functions open at this
        // point.
        std::multiset<size_t> open;
        for (size_t e = 0; e < events.size();) {
            const uint64_t at = events[e].at;
            for (; e < events.size() && events[e].at == at; ++e) {
                // The find for a closing event succeeds because the same index was opened at a
                // lower address, in an earlier round of the outer loop.
                if (events[e].opens)
                    open.insert(events[e].index);
                else
                    open.erase(open.find(events[e].index));
            }
            // One segment for each distinct address, so the starts strictly ascend as the binary
            // search needs. After the last event nothing is open, so the final segment says none
            // for all addresses above it.
            segments_.push_back({at, open.empty() ? kNone : *open.begin()});
        }
    }

    // The list index of the function, or nothing.
    std::optional<size_t> Find(uint64_t address) const
    {
        // Finds the first segment that starts above the address; the one before it holds the
        // address. With starts 10, 20, 30 and 40, address 25 finds 30 and steps back to 20, while
        // address 5 finds the first segment and has no owner.
        auto it = std::upper_bound(segments_.begin(), segments_.end(), address,
                                   [](uint64_t a, const Segment& s) { return a < s.start; });
        if (it == segments_.begin())
            return std::nullopt;
        --it;
        if (it->index == kNone)
            return std::nullopt;
        return it->index;
    }

private:
    // Marks a gap between functions. It can't be mistaken for a list index, as no vector has that
    // many elements.
    static constexpr size_t kNone = static_cast<size_t>(-1);
    struct Segment {
        uint64_t start;  // the segment runs up to the next one's start
        size_t index;
    };
    std::vector<Segment> segments_;
};

// Counters of one filter pass.
struct FilterStatistics {
    uint64_t total = 0;
    uint64_t zeroSize = 0;
    uint64_t withoutSource = 0;
    uint64_t excluded = 0;
    uint64_t included = 0;
    std::set<std::string> includedSample;
    std::set<std::string> excludedSample;
    // The file verdict by source path, so that the file patterns are matched once for each path
    // and not for each of its functions.
    std::unordered_map<std::string, bool> fileDecisions;
};

void AddSample(std::set<std::string>& sample, const std::string& path)
{
    // The set ignores repeated paths, so the sample holds the first ten distinct ones met, and
    // later paths are passed over.
    if (sample.size() < kFilterSampleSize)
        sample.insert(path);
}

// Says on the console, once per analysis of a module, where its PDB and its
// code disagree, naming the functions left out (for whatever cause: a start
// in no section, inside an instruction or in data, another function's start,
// line records away from the code).
void ReportRepairs(const std::string& name, const FunctionRepairs& repairs)
{
    if (repairs.Places() != 0)
        Log::ConsoleWarning(__func__,
                            "{}: its PDB does not match its code at {} place{}; those functions are measured as "
                            "far as the code allows",
                            name, repairs.Places(), repairs.Places() == 1 ? "" : "s");
    const std::vector<std::string>& dropped = repairs.dropped;
    if (dropped.empty())
        return;
    // Limits the names in the warning: with 12 functions dropped it quotes the first ten and ends
    // with "and 2 more". The count in the message is still the full 12.
    constexpr size_t kNamed = 10;
    std::string names;
    for (size_t i = 0; i < dropped.size() && i < kNamed; ++i)
        names += (i == 0 ? "'" : ", '") + dropped[i] + "'";
    if (dropped.size() > kNamed)
        names += fmt::format(" and {} more", dropped.size() - kNamed);
    if (dropped.size() == 1)
        Log::ConsoleWarning(__func__, "{}: function {} is not measured: its PDB records do not match the module's "
                                      "code",
                            name, names);
    else
        Log::ConsoleWarning(__func__, "{}: {} functions are not measured: their PDB records do not match the "
                                      "module's code: {}",
                            name, dropped.size(), names);
}

} // namespace

// ---------------------------------------------------------------- registry

std::shared_ptr<const CoverageDatabaseRegistry::Entry> CoverageDatabaseRegistry::Find(const std::wstring& key) const
{
    // Unlike the analysis cache, the registry takes no lock here or in Insert, so calls on one
    // registry must not overlap between threads.
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<const CoverageDatabaseRegistry::Entry> CoverageDatabaseRegistry::Insert(
    const std::wstring& key, std::shared_ptr<const Entry> entry)
{
    // The first entry under a key stays. The return value is the entry the registry now holds,
    // which may differ from the one passed in.
    return entries_.try_emplace(key, std::move(entry)).first->second;
}

std::vector<CoverageTracker*> KeepOneTrackerPerDatabase(const std::vector<CoverageTracker*>& trackers)
{
    // Keeps the order of the list and the first tracker of each database. If A and B share a
    // database and C has none, the result is A and C. The pointers are passed on without
    // ownership.
    std::vector<CoverageTracker*> kept;
    std::unordered_set<const Database::CoverageDatabase*> seen;
    for (CoverageTracker* tracker : trackers) {
        if (!tracker)
            continue;
        // The database is identified by its address. Trackers without one are not duplicates of
        // each other, so they skip this test and are all kept.
        if (tracker->database && !seen.insert(tracker->database.get()).second)
            continue;
        kept.push_back(tracker);
    }
    return kept;
}

// ---------------------------------------------------------------- tracker

CoverageTracker::CoverageTracker() = default;
CoverageTracker::~CoverageTracker() = default;

bool CoverageTracker::Fail(Failure failure, std::string text)
{
    // Stores kind and text before anything is logged, as FailureReported is asked about the stored
    // state. The result is false in every case, so that Initialize can end with "return
    // Fail(...)".
    failure_ = failure;
    failureText_ = std::move(text);
    if (FailureReported())
        Log::Error("Initialize", "{}", failureText_);
    return false;
}

// Works in a fixed order: image checks, analysis, registry lookup, database. Each step that cannot
// go on ends in Fail, which records the reason. On success the tracker holds the analysis, a
// database and the list of block addresses, whether these were made here or taken over from an
// earlier tracker.
bool CoverageTracker::Initialize(uint64_t moduleBase, const std::wstring& modulePath, const DebuggerFilter* filter,
                                 const std::string& symbolBackend, const std::optional<std::string>& sourceRoot,
                                 CoverageDatabaseRegistry* registry)
{
    const std::string_view tag = __func__;
    const std::string pathUtf8 = Utils::ToUtf8(modulePath);
    const std::string name = FileNameOf(modulePath);
    // Clears the outcome of an earlier call, so that a later success does not still show an old
    // failure.
    failure_ = Failure::None;
    failureText_.clear();

    const std::optional<ImageInfo> image = BinaryAnalyzer::ReadImageInfo(modulePath);
    const std::optional<std::string> damaged = DamagedImageMessage(modulePath);
    // An image base of zero counts as unreadable. The text about the damage is passed on if there
    // is one; otherwise the failure has no text.
    if (!image || image->imageBase == 0) {
        Log::Warn(tag, "Failed to read image base from binary file");
        return Fail(Failure::Image, damaged.value_or(""));
    }
    if (damaged) {
        Log::Warn(tag, "{}", *damaged);
        return Fail(Failure::Image, *damaged);
    }
    // A header that cannot be read here is no failure by itself; only a header that
    // ImageMachineMessage objects to stops the module.
    if (const std::optional<PeFileHeaderInfo> header = Utils::ReadPeHeaderFromFile(modulePath)) {
        if (std::optional<std::string> problem = ImageMachineMessage(name, *header))
            return Fail(Failure::Image, std::move(*problem));
    }
    // Has to be set before the registry key is made, which dereferences it, and before the
    // database is created, which stores it with the module.
    buildIdentity_ = Database::BuildIdentity{image->machine, image->timeDateStamp, image->sizeOfImage};

    const std::wstring analysisKey = MakeAnalysisKey(modulePath, filter, symbolBackend, sourceRoot);
    std::shared_ptr<const ModuleAnalysis> analysis = AnalysisCache::Instance().Find(analysisKey);

    // A hit skips AnalyzeBinary, the place where imageBase_ and initialized are otherwise set, so
    // both are set here.
    if (analysis) {
        Log::Info(tag, "Reusing the analysis of '{}' from an earlier process", pathUtf8);
        imageBase_ = analysis->imageBase;
        initialized = true;
    } else {
        try {
            Log::Info(tag, "Using symbol backend: {}", symbolBackend);
            // "native" selects the native resolver; any other name, even an unknown one, selects
            // the quarrow kind.
            const int kind = symbolBackend == "native" ? SymbolResolver::KindNative : SymbolResolver::KindQuarrow;
            SymbolResolver::CreateFailure why;
            std::shared_ptr<ISymbolResolver> resolver =
                SymbolResolver::Create(modulePath, image->imageBase, kind, &why);
            if (!resolver) {
                Log::Warn(tag, "Failed to initialize symbol resolver");
                // Turns the resolver's reason into the failure kind and the advice for the user.
                // Reasons without a case of their own become Analysis, with the resolver's detail
                // after the module name if it gave one.
                switch (why.kind) {
                case SymbolResolver::CreateFailure::NoPdb:
                    return Fail(Failure::NoPdb, NoPdbText(name));
                case SymbolResolver::CreateFailure::PdbUnreadable:
                    return Fail(Failure::PdbUnreadable, UnreadablePdbText(name, why.detail));
                case SymbolResolver::CreateFailure::PdbMismatch:
                    return Fail(Failure::PdbMismatch, MismatchedPdbText(name, why.pdbPath));
                case SymbolResolver::CreateFailure::ModuleUnreadable:
                    return Fail(Failure::Image, "");
                default:
                    return Fail(Failure::Analysis, why.detail.empty() ? std::string() : name + ": " + why.detail);
                }
            }

            std::unique_ptr<SymbolDatabase> symbols = resolver->Analyze(std::wstring());
            if (!symbols || symbols->GetFunctions().empty()) {
                Log::Warn(tag, "No functions found in symbol database");
                return Fail(Failure::PdbWithoutFunctions, PdbWithoutFunctionsText(name));
            }
            Log::Info(tag, "Symbol database created: {} functions, {} source files", symbols->GetFunctions().size(),
                      symbols->GetSourceFiles().size());

            // Comes before the filter and before the lines are located, so that both work with the
            // paths as they stand after this step.
            Engine::ResolveSourcePaths(*symbols, sourceRoot);

            // Which functions are measured.
            const bool everything = !filter || SettingsAreEmpty(filter->GetSettings());
            FilterStatistics stats;
            stats.total = symbols->GetFunctions().size();
            const auto filterStart = std::chrono::steady_clock::now();
            // The predicate both decides and counts. Functions without size or source are turned
            // away first and counted apart, so included plus excluded is the number that really
            // reached the filter; the empty-result case below depends on that.
            std::vector<FunctionInfo> functions = symbols->FilterFunctions(
                [&](const std::string& name, const std::string& sourcePath, uint64_t size) {
                    if (size == 0) {
                        ++stats.zeroSize;
                        return false;
                    }
                    if (sourcePath.empty()) {
                        ++stats.withoutSource;
                        return false;
                    }
                    bool passes = true;
                    if (!everything) {
                        // The try_emplace inserts a placeholder and reports whether the path is
                        // new; only then are the file patterns matched and the placeholder
                        // overwritten. A null filter never gets here, because everything is true
                        // in that case.
                        auto [decision, first] = stats.fileDecisions.try_emplace(sourcePath, false);
                        if (first)
                            decision->second = filter->IsFileIncluded(Utils::FromUtf8(sourcePath));
                        // Both must agree: the file has to be included and the function not
                        // filtered out. For an excluded file the function patterns are not
                        // consulted.
                        passes = decision->second && !filter->IsFunctionFiltered(Utils::FromUtf8(name));
                    }
                    if (passes) {
                        ++stats.included;
                        AddSample(stats.includedSample, sourcePath);
                    } else {
                        ++stats.excluded;
                        AddSample(stats.excludedSample, sourcePath);
                    }
                    return passes;
                });
            const auto filterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - filterStart)
                                      .count();

            Log::Debug(tag, "Function filtering statistics:");
            Log::Debug(tag, "  - Total functions in PDB: {}", stats.total);
            Log::Debug(tag, "  - Functions with zero size: {}", stats.zeroSize);
            Log::Debug(tag, "  - Functions without source file: {}", stats.withoutSource);
            Log::Debug(tag, "  - Functions excluded by pattern: {} ({:.1f}%)", stats.excluded,
                       Percent(stats.excluded, stats.total));
            Log::Debug(tag, "  - Functions included: {} ({:.1f}%)", stats.included, Percent(stats.included, stats.total));
            for (const auto& path : stats.includedSample)
                Log::Trace(tag, "[FILTER] Included: {}", path);
            for (const auto& path : stats.excludedSample)
                Log::Trace(tag, "[FILTER] Excluded: {}", path);

            if (functions.empty()) {
                Log::Warn(tag, "No functions passed the filter (0 of {})", stats.total);
                // No function had both a size and a source file, so the PDB is at fault and not
                // the patterns. Otherwise some function was excluded, which takes a filter, so
                // dereferencing the filter below is sound.
                if (stats.included + stats.excluded == 0)
                    return Fail(Failure::PdbWithoutFunctions, PdbWithoutFunctionsText(name));
                return Fail(Failure::NothingPassedFilter,
                            NothingPassedText(stats.included + stats.excluded, name, *filter));
            }
            Log::Debug(tag, "Filtered to {} of {} functions for coverage tracking ({} ms)", functions.size(),
                       stats.total, filterMs);
            // Calls to functions that never return end a block.
            std::unordered_set<uint64_t> noReturn;
            // Searches all functions of the module and not only those that passed, since a
            // measured function may call one that the filter left out.
            for (const FunctionInfo& function : symbols->FilterFunctions(
                     [](const std::string& name, const std::string&, uint64_t) {
                         return BinaryAnalyzer::IsNoReturnName(name);
                     }))
                noReturn.insert(function.address);
            BinaryAnalyzer analyzer;
            analyzer.SetNoReturnFunctions(std::move(noReturn));
            // The analysis holds the functions against the image's own code
            // (a PDB may be damaged or wrong): it moves or drops starts that
            // lie inside instructions, bounds their ranges and keeps one
            // function per start; the functions it measured are stored.
            analyzer.SetSymbols(symbols->GetFunctions(), resolver->LineAddresses());

            std::unique_ptr<BasicBlockSet> blocks = AnalyzeBinary(modulePath, functions, analyzer);
            // Procedures the resolver could not place at all are left out
            // too.
            FunctionRepairs repairs = analyzer.GetRepairs();
            // Added before the report and before the test for an empty result, so that both count
            // these functions as dropped.
            for (std::string& unplaced : resolver->UnplacedFunctions())
                repairs.dropped.push_back(std::move(unplaced));
            // Comes before the null check on the blocks, so the user learns which functions were
            // dropped even when the analysis as a whole fails.
            ReportRepairs(name, repairs);
            // From here on the list is the analyzer's, with corrected starts and sizes, and no
            // longer the filter's. The function rows and the owners of the blocks come from it.
            functions = analyzer.GetFunctions();
            if (!blocks) {
                // Tells a PDB that does not fit the code, for which there is advice, from any
                // other failure of the analysis.
                if (NoneLeftWhereCodeIs(repairs, functions))
                    return Fail(Failure::PdbAgainstCode, PdbAgainstCodeText(name));
                Log::Error(tag, "Failed to analyze binary");
                return Fail(Failure::Analysis, "");
            }

            std::vector<std::pair<uint64_t, uint64_t>> movedStarts;
            // The measured start goes first, because PrecomputeSourceLocations uses the first
            // member as its lookup key and the recorded start as the replacement.
            for (const FunctionRepairs::MovedStart& start : repairs.movedIntoInstructions)
                movedStarts.emplace_back(start.measured, start.recorded);
            // Must run while the analyzer still holds its function analyses and the symbols are
            // still writable: both are moved into the shared analysis below, which is constant
            // from then on.
            PrecomputeSourceLocations(resolver.get(), analyzer.GetFunctionAnalyses(), *symbols, movedStarts);

            auto fresh = std::make_shared<ModuleAnalysis>();
            fresh->functions = std::move(functions);
            fresh->functionAnalyses = analyzer.TakeFunctionAnalyses();
            fresh->symbols = std::move(symbols);
            fresh->blocks = std::move(blocks);
            fresh->imageBase = imageBase_;
            // Another thread may have analysed the same file meanwhile: the
            // entry the cache holds is the one to work with.
            analysis = AnalysisCache::Instance().Insert(analysisKey, std::move(fresh));
            // The entry in the cache may come from another thread, so the image base is taken from
            // it and not from this thread's own run.
            imageBase_ = analysis->imageBase;
        } catch (const std::exception& e) {
            Log::Error(tag, "Failed to analyze binary: {} ({})", pathUtf8, e.what());
            // AnalyzeBinary may already have set the flag to true before a later step threw.
            initialized = false;
            return Fail(Failure::Analysis, "");
        }
    }
    // Shares ownership of the analysis for as long as the tracker holds it, whether it was found
    // or freshly made.
    analysis_ = analysis;
    moduleBase_ = moduleBase;

    std::wstring registryKey;
    if (registry) {
        registryKey = MakeRegistryKey(analysisKey, *buildIdentity_);
        // A hit takes over the database, module path and block list, the same members that
        // creating a database would set. The block list holds image addresses, so it suits this
        // process even if the module is loaded at another base. KeepOneTrackerPerDatabase later
        // picks one of the trackers that share a database.
        if (const auto entry = registry->Find(registryKey)) {
            Log::Info(tag, "Sharing the coverage database of '{}' with an earlier process", pathUtf8);
            database = entry->database;
            modulePath_ = entry->modulePath;
            blockAddresses_ = entry->blockAddresses;
            sourceRoot_ = sourceRoot;
            return true;
        }
    }

    // A module whose rows cannot all be written gets no database at all: a
    // part of one would be saved as if it were whole.
    bool created = false;
    std::string why;
    try {
        created = CreateCoverageDatabase(modulePath, *analysis, sourceRoot, why);
    } catch (const std::exception& e) {
        // An exception is treated like a false result: its text becomes the reason and the same
        // cleanup follows.
        why = e.what();
    }
    if (!created) {
        // CreateCoverageDatabase may have set the member before its rows failed, so it is dropped
        // here. GetProbeAddresses then returns nothing and SaveToDatabase refuses.
        database.reset();
        blockAddresses_.reset();
        initialized = false;
        return Fail(Failure::Rows, fmt::format("Cannot write the coverage rows of '{}' ({}); no coverage database "
                                               "is written",
                                               name, why));
    }
    if (registry) {
        // Registered only after all rows are written, so a later tracker cannot come to share an
        // incomplete database.
        registry->Insert(registryKey, std::make_shared<const CoverageDatabaseRegistry::Entry>(
                                          CoverageDatabaseRegistry::Entry{database, modulePath_, blockAddresses_}));
    }
    return true;
}

// Runs the analyzer and returns its blocks, or null on failure. On success it also sets imageBase_
// and the initialized flag. The analyzer stays with the caller, which reads the repairs, functions
// and function analyses from it afterwards.
std::unique_ptr<BasicBlockSet> CoverageTracker::AnalyzeBinary(const std::wstring& modulePath,
                                                              const std::vector<FunctionInfo>& functions,
                                                              BinaryAnalyzer& analyzer)
{
    const std::string pathUtf8 = Utils::ToUtf8(modulePath);
    Log::Info(__func__, "Analyzing: {}", pathUtf8);
    if (!functions.empty())
        analyzer.SetFunctions(functions);
    if (!analyzer.AnalyzeFile(modulePath)) {
        // With every function given dropped, the caller says why.
        if (!NoneLeftWhereCodeIs(analyzer.GetRepairs(), analyzer.GetFunctions()))
            Log::Error(__func__, "Failed to analyze binary: {}", pathUtf8);
        return nullptr;
    }
    std::unique_ptr<BasicBlockSet> blocks = analyzer.TakeBasicBlocks();
    if (!blocks) {
        Log::Error(__func__, "Failed to analyze binary: {}", pathUtf8);
        return nullptr;
    }
    imageBase_ = blocks->imageBase;
    initialized = true;
    Log::Debug(__func__, "Found {} basic blocks", blocks->blocks.size());
    Log::Debug(__func__, "Image base: {:#x}", imageBase_);
    return blocks;
}

// Finds the source line of every analysed instruction and stores the result in the symbol
// database. Two passes over the same maps do the gathering: the first counts blocks and
// instructions, the second writes each function's share at the place computed from the counts. The
// maps must not change in between, or the places would no longer fit.
void CoverageTracker::PrecomputeSourceLocations(ISymbolResolver* resolver,
                                                const std::unordered_map<uint64_t, FunctionBlocks>& functionAnalyses,
                                                SymbolDatabase& symbols,
                                                const std::vector<std::pair<uint64_t, uint64_t>>& movedStarts)
{
    if (!resolver)
        return;
    // The instruction addresses in the order of the maps, which is the order
    // in which they are resolved (the files are interned in the order in
    // which they are first met). Each function's blocks are counted, then
    // written at their place, side by side.
    std::vector<const FunctionBlocks*> functions;
    functions.reserve(functionAnalyses.size());
    for (const auto& [start, function] : functionAnalyses)
        functions.push_back(&function);
    struct Counts {
        size_t blocks = 0;
        size_t instructions = 0;
    };
    // Has one element more than there are functions. After the summing below, element f is where
    // function f begins and the last element is the total. Functions with 2 blocks and 5
    // instructions, then 3 and 7, give {0, 0}, {2, 5}, {5, 12}.
    std::vector<Counts> starts(functions.size() + 1);
    const Platform::Ranges functionRanges = Platform::SplitRanges(functions.size(), 16);
    Platform::ParallelForRanges(functionRanges, [&](size_t, size_t first, size_t last) {
        for (size_t f = first; f < last; ++f) {
            size_t instructions = 0;
            for (const auto& [blockStart, block] : functions[f]->blocks)
                instructions += block.instructions.size();
            // Each worker writes only the elements of its own functions, so no lock is needed. The
            // count goes one place further on, which leaves element 0 at zero for the running sum.
            starts[f + 1] = {functions[f]->blocks.size(), instructions};
        }
    });
    // Runs on one thread, since each element needs the finished sum of the one before.
    for (size_t f = 0; f < functions.size(); ++f) {
        starts[f + 1].blocks += starts[f].blocks;
        starts[f + 1].instructions += starts[f].instructions;
    }
    // Each block's instructions, in the order of the maps.
    Engine::InstructionRuns runs(starts.back().blocks);
    // Sized to the exact total, and the loop below writes each element before any is read.
    std::vector<uint64_t, Platform::UnsetAllocator<uint64_t>> addresses(starts.back().instructions);
    Platform::ParallelForRanges(functionRanges, [&](size_t, size_t first, size_t last) {
        for (size_t f = first; f < last; ++f) {
            // The summed counts give every function a stretch of both arrays that overlaps no
            // other, so the workers write side by side. In the example of 2 and 3 blocks, the
            // second function starts at run 2 and address 5.
            Engine::InstructionRun* run = runs.data() + starts[f].blocks;
            uint64_t* out = addresses.data() + starts[f].instructions;
            for (const auto& [blockStart, block] : functions[f]->blocks) {
                *run++ = {block.start, static_cast<size_t>(out - addresses.data()), block.instructions.size()};
                for (const InstructionRecord& instruction : block.instructions)
                    *out++ = instruction.address;
            }
        }
    });
    // A function's start that was moved back to the instruction holding it
    // takes the line of the start recorded (its line records may have moved
    // with it).
    std::span<const uint64_t> lookups(addresses.data(), addresses.size());
    // Only the addresses looked up are replaced; the list in addresses stays as measured. If a
    // start recorded at 0x1003 was moved to 0x1000, the line is looked up for 0x1003 but stored
    // under 0x1000, where the instruction is. Length and order stay the same, so results and
    // addresses still match by position.
    std::vector<uint64_t> remapped;
    if (!movedStarts.empty()) {
        const std::unordered_map<uint64_t, uint64_t> recorded(movedStarts.begin(), movedStarts.end());
        remapped.assign(addresses.begin(), addresses.end());
        for (uint64_t& address : remapped)
            if (const auto it = recorded.find(address); it != recorded.end())
                address = it->second;
        lookups = remapped;
    }
    const ISymbolResolver::SourceLines located = resolver->LocateSourceLines(lookups, symbols);
    Log::Debug(__func__, "Pre-computed source locations for {} addresses", addresses.size());
    symbols.ReleaseSourceFileIndex();
    // CollectSourceLines later searches this table by bisection, so it has to be in ascending
    // order of address.
    symbols.AddSourceLocations(Engine::LinesByAddress(std::move(runs), addresses, located));
}

namespace {

using Triple = std::tuple<uint64_t, SourceFileId, uint32_t>;  // block start, file, line

// Every (block start, file, line) of the instructions with a line that lie
// in one of the blocks, and the files met. The work is cut into ranges of
// blocks; each range's triples are in the order of their block starts.
// ranges: the blocks' [start, end), by start.
struct SourceLines {
    std::vector<SourceFileId> files;  // ascending, distinct
    // One list for each range of blocks, so that the workers do not write to a common list.
    std::vector<std::vector<Triple>> triples;
};

// Walks the blocks and the address table side by side, both in ascending order. With blocks [0x10,
// 0x18) and [0x20, 0x28), an entry at 0x14 goes to the first, one at 0x1a to neither and one at
// 0x20 to the second. The ranges must be sorted by start, as SortedRanges leaves them.
SourceLines CollectSourceLines(const ModuleAnalysis& analysis, const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    const SymbolDatabase::LocationTable& table = analysis.symbols->GetLocationTable();
    auto firstAt = [&](size_t block) {
        // Past the last block the answer is the end of the table, so the last part takes all
        // remaining entries.
        if (block == ranges.size())
            return table.size();
        return static_cast<size_t>(
            std::lower_bound(table.begin(), table.end(), ranges[block].first,
                             [](const AddressLocation& entry, uint64_t address) { return entry.address < address; }) -
            table.begin());
    };
    const Platform::Ranges blockRanges = Platform::SplitRanges(ranges.size(), 1024);
    SourceLines lines;
    lines.triples.resize(blockRanges.parts);
    std::vector<std::vector<SourceFileId>> files(blockRanges.parts);
    Platform::ParallelForRanges(blockRanges, [&](size_t range, size_t firstBlock, size_t lastBlock) {
        std::vector<Triple>& triples = lines.triples[range];
        std::vector<SourceFileId>& met = files[range];
        // The block with the last start at or below the address: the
        // instructions come by address, so it only moves forward.
        size_t block = firstBlock;
        // The end of one part is found in the same way as the beginning of the next, so no entry
        // is handled twice or lost between two parts.
        const size_t end = firstAt(lastBlock);
        for (size_t i = firstAt(firstBlock); i < end; ++i) {
            const AddressLocation& entry = table[i];
            while (block + 1 < lastBlock && ranges[block + 1].first <= entry.address)
                ++block;
            // The entry lies in a gap after the block's end, for example in code that belongs to
            // no measured block.
            if (entry.address >= ranges[block].second)
                continue;
            const SourceFileId file = entry.location.sourceFile;
            // Neighbouring instructions mostly share a file, so comparing with the last one keeps
            // the list short; the sort below removes the remaining repeats.
            if (met.empty() || met.back() != file)
                met.push_back(file);
            const Triple triple{ranges[block].first, file, entry.location.line};
            if (triples.empty() || triples.back() != triple)
                triples.push_back(triple);
        }
        std::sort(met.begin(), met.end());
        met.erase(std::unique(met.begin(), met.end()), met.end());
    });
    for (const auto& met : files)
        lines.files.insert(lines.files.end(), met.begin(), met.end());
    std::sort(lines.files.begin(), lines.files.end());
    lines.files.erase(std::unique(lines.files.begin(), lines.files.end()), lines.files.end());
    return lines;
}

// The files of the module's database, in ascending order of identifier, and
// for each identifier the first identifier with the same path (whose row
// the others share).
struct FileRow {
    SourceFileId id;
    // Points at the string held by the symbol database, so a row must not outlive it.
    const std::string* path;
    // Empty without a source root, or when the path cannot be made relative to it.
    std::optional<std::string> relative;
};

// Returns a row for each identifier, even when paths repeat, and fills canonical on the way. With
// ids 3 and 7 for one path, both map to 3. The files must come in ascending order for the lowest
// identifier to be the one chosen.
std::vector<FileRow> FileRows(const SymbolDatabase& symbols, const std::vector<SourceFileId>& files,
                              const std::optional<std::string>& sourceRoot,
                              std::unordered_map<SourceFileId, SourceFileId>& canonical)
{
    std::vector<FileRow> rows;
    std::unordered_map<std::string_view, SourceFileId> byPath;
    for (const SourceFileId id : files) {
        const std::string& path = symbols.GetSourceFile(id);
        canonical[id] = byPath.try_emplace(path, id).first->second;
        std::optional<std::string> relative;
        if (sourceRoot) {
            if (auto made = Utils::MakeRelativePath(Utils::FromUtf8(path), Utils::FromUtf8(*sourceRoot)))
                relative = Utils::ToUtf8(*made);
        }
        rows.push_back({id, &path, std::move(relative)});
    }
    return rows;
}

// The distinct (block start, file, line) rows in their order of insertion:
// by block start, then file identifier, then line; ids sharing a path as one.
std::vector<Triple> DistinctLocations(std::vector<std::vector<Triple>>& parts,
                                      const std::unordered_map<SourceFileId, SourceFileId>& canonical)
{
    // Each part holds blocks of its own, in order: sorted one by one, the
    // parts follow each other.
    std::vector<size_t> start(parts.size() + 1, 0);
    // Each part is mapped, sorted and thinned out by itself, and its size is noted for the copying
    // below. The lists are changed in place, so the caller's parts are not as they were
    // afterwards.
    Platform::ParallelFor(parts.size(), 0, [&](size_t p) {
        std::vector<Triple>& triples = parts[p];
        // Remembers the last file looked up, as runs of triples share one. Starting with 0 to 0
        // needs no lookup: identifier 0 is the lowest, hence the first of its path, and maps to
        // itself.
        SourceFileId from = 0;
        SourceFileId to = 0;
        for (auto& [blockStart, file, line] : triples) {
            if (file != from) {
                from = file;
                const auto found = canonical.find(file);  // every file met is there
                to = found != canonical.end() ? found->second : file;
            }
            file = to;
        }
        // Has to follow the mapping, which can create new repeats: (0x10, 3, 5) and (0x10, 7, 5)
        // become the same row once 7 is replaced by 3.
        std::sort(triples.begin(), triples.end());
        triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
        start[p + 1] = triples.size();
    });
    // Turns the sizes into offsets: parts of 4 and 6 rows give 0, 4 and 10, so the second part is
    // copied to place 4 and 10 is the total.
    for (size_t p = 0; p < parts.size(); ++p)
        start[p + 1] += start[p];
    std::vector<Triple> all(start.back());
    Platform::ParallelFor(parts.size(), 0, [&](size_t p) {
        std::copy(parts[p].begin(), parts[p].end(), all.begin() + static_cast<std::ptrdiff_t>(start[p]));
    });
    return all;
}

std::vector<std::pair<uint64_t, uint64_t>> SortedRanges(const std::vector<Database::BasicBlockRecord>& blocks)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end), by start
    ranges.reserve(blocks.size());
    for (const auto& block : blocks)
        ranges.emplace_back(block.start_address, block.end_address);
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

} // namespace

// Tries the one-step way first and falls back to writing the rows table by table. A refused first
// attempt leaves the tracker's members unchanged, so the fallback starts clean. If the fallback
// fails, why holds the reason and the database member may be partly filled; Initialize then
// discards it.
bool CoverageTracker::CreateCoverageDatabase(const std::wstring& modulePath, const ModuleAnalysis& analysis,
                                             const std::optional<std::string>& sourceRoot, std::string& why)
{
    Log::Debug(__func__, "Creating coverage database for: {}", Utils::ToUtf8(modulePath));
    if (CreateDatabaseInOneStep(Utils::ToUtf8(modulePath), analysis, sourceRoot)) {
        Log::Debug(__func__, "Coverage database created with {} basic blocks", blockAddresses_->size());
        return true;
    }

    auto created = std::make_shared<Database::CoverageDatabase>();
    if (!created->Create(L":memory:")) {
        why = "the database: " + created->LastError();
        return false;
    }
    database = std::move(created);
    if (sourceRoot)
        database->SetMetadata("source_root", *sourceRoot);

    // Set before any row is written, since function, block, file and location rows all name their
    // module by this string.
    modulePath_ = Utils::ToUtf8(modulePath);
    if (!database->AddModule(modulePath_, ModuleNameOf(modulePath_), imageBase_, sourceRoot, buildIdentity_)) {
        why = "module: " + database->LastError();
        return false;
    }
    // Has to be set before the rows are written, because PopulateDatabaseFromAnalysis makes the
    // relative file paths from this member.
    sourceRoot_ = sourceRoot;

    if (!PopulateDatabaseFromAnalysis(analysis, why))
        return false;

    // The block list, unless populating made it already.
    if (!blockAddresses_) {
        auto addresses = std::make_shared<std::vector<uint64_t>>();
        for (const auto& block : database->GetBasicBlocks())
            addresses->push_back(block.start_address);
        blockAddresses_ = std::move(addresses);
    }
    Log::Debug(__func__, "Coverage database created with {} basic blocks", blockAddresses_->size());
    return true;
}

// Gathers all rows of the module in memory and hands them over in a single call. The tracker's
// members change only after that call succeeds, so false means nothing has happened yet and the
// caller can take the slower way.
bool CoverageTracker::CreateDatabaseInOneStep(const std::string& modulePath, const ModuleAnalysis& analysis,
                                              const std::optional<std::string>& sourceRoot)
{
    // What the writers would store when every passed function's row is
    // stored; the database declines anything else (a start twice, ...), and
    // the writers then run as they always did.
    if (!analysis.blocks || analysis.blocks->blocks.empty())
        return false;
    Database::ModuleContent content;
    content.modulePath = modulePath;
    content.moduleName = ModuleNameOf(modulePath);
    content.imageBase = imageBase_;
    content.sourceRoot = sourceRoot;
    content.build = buildIdentity_;
    content.functions.reserve(analysis.functions.size());
    for (const FunctionInfo& function : analysis.functions)
        content.functions.push_back({function.address, function.name, function.size});

    const FunctionRangeIndex owners(analysis.functions);
    const std::vector<BasicBlock>& blocks = analysis.blocks->blocks;
    std::vector<std::pair<uint64_t, uint64_t>> ranges(blocks.size());
    content.blocks.resize(blocks.size());
    // Each worker fills only its own positions in the two arrays, which already have their full
    // size.
    Platform::ParallelForRanges(Platform::SplitRanges(blocks.size(), 4096), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const BasicBlock& block = blocks[i];
            const std::optional<size_t> owner = owners.Find(block.start);
            // The owner is stored as the function's start address, with 0 for a block that no
            // function holds.
            content.blocks[i] = {block.start, block.end, block.byteSize, block.instructionCount,
                                 owner ? analysis.functions[*owner].address : 0};
            ranges[i] = {block.start, block.end};
        }
    });
    // Only this copy is sorted, for the walk over the address table; content.blocks keeps the
    // order of the analysis.
    std::sort(ranges.begin(), ranges.end());

    SourceLines lines = CollectSourceLines(analysis, ranges);
    std::unordered_map<SourceFileId, SourceFileId> canonical;
    std::unordered_map<SourceFileId, uint32_t> position;  // of a row's file in content.files
    for (FileRow& row : FileRows(*analysis.symbols, lines.files, sourceRoot, canonical)) {
        // Only the first identifier of a path gets a row and a position. With ids 3, 5 and 7,
        // where 7 has the path of 3, the positions are 0 for 3 and 1 for 5. No location will ask
        // for 7, as DistinctLocations replaces it with 3.
        if (canonical[row.id] != row.id)
            continue;  // its path has a row already
        position[row.id] = static_cast<uint32_t>(content.files.size());
        content.files.push_back({*row.path, std::move(row.relative)});
    }
    // Needs the canonical map that FileRows has just filled.
    const auto locations = DistinctLocations(lines.triples, canonical);
    content.locations.resize(locations.size());
    Platform::ParallelForRanges(Platform::SplitRanges(locations.size(), 4096), [&](size_t, size_t first, size_t last) {
        // Starting with 0 to 0 is right without a lookup: if identifier 0 was met it is the
        // lowest, so its row was added first, at position 0.
        SourceFileId from = 0;
        uint32_t to = 0;
        for (size_t i = first; i < last; ++i) {
            const auto& [blockStart, file, line] = locations[i];
            if (file != from) {
                from = file;
                const auto found = position.find(file);  // every file's row is there
                to = found != position.end() ? found->second : UINT32_MAX;
            }
            content.locations[i] = {blockStart, to, static_cast<int32_t>(line)};
        }
    });

    auto created = std::make_shared<Database::CoverageDatabase>();
    if (!created->CreateModuleDatabase(content))
        return false;
    database = std::move(created);
    modulePath_ = modulePath;
    sourceRoot_ = sourceRoot;
    // Takes the addresses in the order of the block rows, so that the probe list follows the same
    // order.
    auto addresses = std::make_shared<std::vector<uint64_t>>();
    addresses->reserve(content.blocks.size());
    for (const auto& block : content.blocks)
        addresses->push_back(block.start);
    blockAddresses_ = std::move(addresses);
    Log::Debug("PopulateDatabaseFromAnalysis", "Added {} source locations to database ({} unique files)",
               content.locations.size(), lines.files.size());
    return true;
}

// Writes the tables in the order functions, blocks, files, locations, so that the rows named by
// later ones are there first. Every failure sets why and returns at once, leaving the rows written
// so far for the caller to discard. Needs modulePath_ and sourceRoot_ to be set already.
bool CoverageTracker::PopulateDatabaseFromAnalysis(const ModuleAnalysis& analysis, std::string& why)
{
    if (!database || !database->IsOpen()) {
        why = "the database is not open";
        return false;
    }

    // Functions. A second function at one start address (identical code
    // folded into one) gets no row; its blocks then name the first.
    std::vector<bool> stored(analysis.functions.size(), false);
    std::unordered_set<uint64_t> starts;
    // If no transaction could be begun the rows are still written, and the commit below is left
    // out.
    const bool batched = database->BeginTransaction();
    for (size_t i = 0; i < analysis.functions.size(); ++i) {
        const FunctionInfo& function = analysis.functions[i];
        // The starts are gathered as the list is read, so the first function at an address gets
        // the row and later ones leave their stored flag false.
        if (!starts.insert(function.address).second)
            continue;
        if (!database->AddFunction({modulePath_, function.address, function.name, function.size})) {
            why = "functions: " + database->LastError();
            return false;
        }
        stored[i] = true;
    }
    if (batched)
        database->CommitTransaction();

    // Blocks, each with the start of the first passed function that holds it.
    const FunctionRangeIndex owners(analysis.functions);
    std::vector<Database::BasicBlockRecord> rows;
    if (analysis.blocks) {
        rows.reserve(analysis.blocks->blocks.size());
        for (const BasicBlock& block : analysis.blocks->blocks) {
            const std::optional<size_t> owner = owners.Find(block.start);
            // Names only functions that have a row. Take A at [0x10, 0x18) and after it B at
            // [0x10, 0x20): a block at 0x10 belongs to A, while one at 0x18 is held by B alone,
            // which has no row, and gets 0.
            const uint64_t functionStart = owner && stored[*owner] ? analysis.functions[*owner].address : 0;
            rows.push_back({modulePath_, block.start, block.end, block.byteSize, block.instructionCount,
                            functionStart, 0});
        }
    }
    if (!database->AddBasicBlocks(rows)) {
        why = "basic blocks: " + database->LastError();
        return false;
    }
    database->SetMetadata("total_basic_blocks", static_cast<uint64_t>(rows.size()));
    database->SetMetadata("total_functions", static_cast<uint64_t>(analysis.functions.size()));

    // The database holds exactly these rows, in this order: the block list
    // comes from them, with no second read of the table.
    auto addresses = std::make_shared<std::vector<uint64_t>>();
    addresses->reserve(rows.size());
    for (const auto& block : rows)
        addresses->push_back(block.start_address);
    blockAddresses_ = std::move(addresses);
    // A module without blocks is a success with an empty block list, which was set just above;
    // there is nothing to attach source lines to.
    if (rows.empty()) {
        Log::Warn(__func__, "No basic blocks in database for source location mapping");
        return true;
    }

    // Source locations: every distinct (block, file, line) among the
    // instructions that lie in a stored block.
    SourceLines lines = CollectSourceLines(analysis, SortedRanges(rows));
    std::unordered_map<SourceFileId, SourceFileId> canonical;
    for (const FileRow& row : FileRows(*analysis.symbols, lines.files, sourceRoot_, canonical)) {
        // Files go in before the locations, which refer to them by path.
        if (!database->AddFile(*row.path, row.relative, modulePath_)) {
            why = "source files: " + database->LastError();
            return false;
        }
    }

    const SymbolDatabase& symbols = *analysis.symbols;
    std::vector<Database::SourceLocationRecord> locations;
    // After this the triples carry only the first identifier of each path, so two identifiers of
    // one file cannot give a location twice.
    const auto distinct = DistinctLocations(lines.triples, canonical);
    locations.reserve(distinct.size());
    for (const auto& [blockStart, file, line] : distinct)
        locations.push_back({modulePath_, blockStart, symbols.GetSourceFile(file), static_cast<int32_t>(line), {}});
    if (!database->AddSourceLocations(locations)) {
        why = "source locations: " + database->LastError();
        return false;
    }
    Log::Debug(__func__, "Added {} source locations to database ({} unique files)", locations.size(),
               lines.files.size());
    return true;
}

// Converts the block starts from image addresses to those of this process, in the order of the
// block list. The list is empty unless Initialize succeeded, so a failed module gets no probes.
std::vector<uint64_t> CoverageTracker::GetProbeAddresses() const
{
    std::vector<uint64_t> probes;
    if (!initialized || !database || !blockAddresses_)
        return probes;
    probes.reserve(blockAddresses_->size());
    for (const uint64_t address : *blockAddresses_)
        probes.push_back(ToRuntimeAddress(address));
    return probes;
}

void CoverageTracker::RecordHits(const std::unordered_map<uint64_t, uint64_t>& runtimeHits)
{
    if (!initialized)
        return;
    // Adds to what is there, so counts from several calls accumulate and the same map passed twice
    // counts twice. Keys are changed to image addresses, the form in which the block rows are
    // stored.
    for (const auto& [address, count] : runtimeHits)
        hitCounts_[ToImageAddress(address)] += count;
}

bool CoverageTracker::SaveToDatabase()
{
    if (!database || !database->IsOpen()) {
        Log::Warn(__func__, "Cannot save to database: not open");
        return false;
    }
    Log::Debug(__func__, "Saving coverage data to database...");
    // A run without hits is no error: it returns true and leaves the database as it is, without an
    // update time.
    if (hitCounts_.empty()) {
        Log::Debug(__func__, "No coverage hits to save");
        return true;
    }
    try {
        // Uses the module path under which the block rows were written, so the hits are recorded
        // for the same module.
        if (!database->RecordCoverageHits(modulePath_, hitCounts_)) {
            Log::Error(__func__, "Cannot write the coverage hits of '{}' ({}); no coverage database is written",
                       ModuleNameOf(modulePath_), database->LastError());
            return false;
        }
        // Whole seconds since the Unix epoch, from the system clock. The time is written only
        // after the hits were accepted, so a failed save does not look like an update.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        database->SetMetadata("last_update_time", now);
    } catch (const std::exception& e) {
        // An exception from the hits or the metadata is reported like a refused write, so callers
        // need to check only the return value.
        Log::Error(__func__, "Cannot write the coverage hits of '{}' ({}); no coverage database is written",
                   ModuleNameOf(modulePath_), e.what());
        return false;
    }
    Log::Debug(__func__, "Saved {} coverage hits to database", hitCounts_.size());
    return true;
}
