/*
 * Combines several coverage databases into one. Each input is opened in turn, and its metadata,
 * modules, files, functions, basic blocks and source locations are carried in that order into an
 * in-memory database, which is computed and saved to the output path at the end. Earlier stages
 * leave the path maps and sets of held paths with which later ones translate and check names. New
 * blocks and locations collect in vectors and go in as one image after the last input, unless
 * deferral has to stop; from then on they are written as rows within each input's transaction. A
 * stage that fails stores its message in the statistics and returns false, which ends the merge
 * before the output is saved.
 */
#include "database/CoverageDatabaseMerger.h"

#include "database/BulkLoad.h"
#include "foundation/Log.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace Database {

namespace {

// Either separator ends the directory part, so "runs\a/cov.db" gives "cov.db". A path that ends in
// a separator gives an empty name.
std::wstring FileNameOfPath(const std::wstring& path)
{
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds the time from its construction to its destruction to a total.
class Stopwatch {
public:
    explicit Stopwatch(double& total) : total_(total) {}
    // The total grows only when the scope closes. Code that reads the total or returns on the
    // result of the timed call therefore puts the stopwatch and the call in their own braces
    // first.
    ~Stopwatch() { total_ += SecondsSince(start_); }
    // A copy would add the same stretch of time to the total a second time.
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

private:
    double& total_;
    Clock::time_point start_ = Clock::now();
};

bool IsDecimalDigits(std::string_view text)
{
    // Without this an empty text would pass the loop and count as a number.
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Pure helpers

std::string CoverageDatabaseMerger::ForwardSlashes(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c == '\\')
            c = '/';
    }
    return result;
}

// Makes differently written relative paths comparable: ".\src\a.cpp" becomes "./src/a.cpp" and
// then "src/a.cpp". Repeated "./" prefixes all go, while a leading "../" stays because its first
// two characters are "..". Letter case is kept, so paths that differ in case have different keys.
std::string CoverageDatabaseMerger::RelativePathKey(std::string_view relativePath)
{
    std::string key = ForwardSlashes(relativePath);
    size_t start = 0;
    // start never passes the end of key, so the unsigned subtraction cannot wrap.
    while (key.size() - start >= 2 && key.compare(start, 2, "./") == 0)
        start += 2;
    return key.substr(start);
}

// A missing root, an empty one and one made of slashes alone all give an empty string, so they
// compare equal. "C:\work\" and "C:/work" both give "C:/work".
std::string CoverageDatabaseMerger::NormaliseSourceRoot(const std::optional<std::string>& root)
{
    if (!root)
        return {};
    std::string result = ForwardSlashes(*root);
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

// A path without an entry stands for itself, so the maps need to hold only the paths that have
// another name in the output.
std::string CoverageDatabaseMerger::MapPath(const PathMap& map, const std::string& path)
{
    const auto found = map.find(path);
    return found == map.end() ? path : found->second;
}

std::string CoverageDatabaseMerger::MachineName(uint16_t machine)
{
    // Merged databases keep this text in their module paths, so it stays as
    // they have always spelled it: the display name in lower case, and
    // "machine 0x<hex>" for a machine without one.
    const std::string_view name = Utils::MachineName(machine);
    if (name.empty())
        return fmt::format("machine 0x{:04x}", machine);
    return Utils::ToLowerAscii(name);
}

// The closing bracket is left to the caller, which ends the name with either "]" or " #2]". A
// stamp of 0x5f3a is written as 0x00005f3a. The image size is not part of the text, so two
// different builds can share a suffix and then need the number.
std::string CoverageDatabaseMerger::BuildSuffix(const BuildIdentity& build)
{
    return fmt::format(" [{} 0x{:08x}", MachineName(build.machine), build.time_date_stamp);
}

// Takes off the ending that MergeModules gives a renamed module, so that a merged database can
// itself be an input. The ending has to match the module's own build; a path that merely ends in a
// bracket comes back unchanged.
std::string CoverageDatabaseMerger::UnsuffixedModulePath(const ModuleRecord& module)
{
    const std::string& path = module.path;
    if (!module.build || path.empty() || path.back() != ']')
        return path;
    const std::string suffix = BuildSuffix(*module.build);
    const auto at = path.rfind(suffix);
    if (at == std::string::npos)
        return path;
    // What follows the suffix must finish the path, either as "]" or as a number in the form "
    // #2]". For " #2]" the digits checked are the one character from position 2, as 4 - 3 = 1.
    const std::string_view rest = std::string_view(path).substr(at + suffix.size());
    if (rest == "]")
        return path.substr(0, at);
    if (rest.size() >= 4 && rest.substr(0, 2) == " #" && rest.back() == ']' &&
        IsDecimalDigits(rest.substr(2, rest.size() - 3)))
        return path.substr(0, at);
    return path;
}

// With the root "C:/work", "C:\work\bin\a.dll" becomes "./bin/a.dll". A module outside its root,
// or one without a root, keeps its whole path with forward slashes.
std::string CoverageDatabaseMerger::RootRelativeModulePath(const ModuleRecord& module)
{
    const std::string path = ForwardSlashes(UnsuffixedModulePath(module));
    // The slash added at the end keeps "C:/work" from matching "C:/work2/a.dll". An empty root
    // becomes a single "/", which the size test below rules out.
    const std::string root = NormaliseSourceRoot(module.source_root) + "/";
    if (root.size() > 1 && path.size() > root.size() && path.compare(0, root.size(), root) == 0)
        return "./" + path.substr(root.size());
    return path;
}

// Equal keys mean the same binary at the same place below its source root, whatever the root is.
// Because the path is part of the key, identical builds at different relative places stay separate
// modules.
std::string CoverageDatabaseMerger::BuildKey(const ModuleRecord& module)
{
    const BuildIdentity build = module.build.value_or(BuildIdentity{});
    return fmt::format("{}|{:04x}|{:08x}|{:x}", RootRelativeModulePath(module), build.machine, build.time_date_stamp,
                       build.image_size);
}

// An identity missing on either side counts as no known difference, so the two modules are merged
// by path. MergeFunctions then reports a conflict if their functions do not fit together. A true
// result also tells the caller that both modules have a build.
bool CoverageDatabaseMerger::IsDifferentBuild(const ModuleRecord& a, const ModuleRecord& b)
{
    if (!a.build || !b.build)
        return false;
    return a.build->machine != b.build->machine || a.build->time_date_stamp != b.build->time_date_stamp ||
           a.build->image_size != b.build->image_size;
}

// ---------------------------------------------------------------------------
// Messages

bool CoverageDatabaseMerger::Fail(std::string text)
{
    // The caller reports the failure to the user; the log keeps it too.
    Log::Warn(__func__, "Merge failed: {}", text);
    // The text is moved only after the log has used it. The fixed result lets callers write
    // "return Fail(...)".
    statistics.failureText = std::move(text);
    return false;
}

bool CoverageDatabaseMerger::FailReadingInput(CoverageDatabase& input)
{
    return Fail(
        fmt::format("Failed to read input database {}: {}", Utils::ToUtf8(currentInput_), input.LastError()));
}

// The text passed in continues the sentence after the colon, so it starts with "its ...". It names
// paths as the input spells them, not as the merge has mapped them.
bool CoverageDatabaseMerger::FailDamagedInput(const std::string& what)
{
    return Fail(fmt::format("Input database {} is damaged: {}; merge without it, or make it again",
                            Utils::ToUtf8(currentInput_), what));
}

// The getters return plain lists, in which a failed read may look like an empty table. Callers ask
// here before they use the list, so that an input is not merged with rows missing.
bool CoverageDatabaseMerger::InputReadFailed(CoverageDatabase& input)
{
    if (!input.ReadFailed())
        return false;
    FailReadingInput(input);
    return true;
}

// Two inputs are often called the same in different directories. For "a/cov.db" and "b/cov.db" the
// whole path is given, because the file name alone would not tell them apart.
std::string CoverageDatabaseMerger::DescribeInput(const std::wstring& input, const std::wstring& other) const
{
    const std::wstring name = FileNameOfPath(input);
    if (name == FileNameOfPath(other))
        return Utils::ToUtf8(input);
    return Utils::ToUtf8(name);
}

// The module path is the one used in the output, since moduleOrigin_ is keyed by it. That map
// names the input which first added the module, not later ones that reused it.
bool CoverageDatabaseMerger::ConflictError(const std::string& modulePath, const std::string& detail)
{
    std::string origin = "an earlier input";
    std::string current = Utils::ToUtf8(FileNameOfPath(currentInput_));
    const auto found = moduleOrigin_.find(modulePath);
    if (found != moduleOrigin_.end()) {
        origin = DescribeInput(found->second, currentInput_);
        current = DescribeInput(currentInput_, found->second);
    }
    return Fail(fmt::format("Cannot merge '{}': its module '{}' is a different binary from the module at that path "
                            "in '{}' ({}). One of them records no build identity, so the module is known by its "
                            "path alone, and coverage of two builds made at the same path cannot be merged; record "
                            "them from different directories.",
                            current, modulePath, origin, detail));
}

// ---------------------------------------------------------------------------
// The merge

bool CoverageDatabaseMerger::MergeDatabases(const std::vector<std::wstring>& inputs, const std::wstring& output)
{
    if (inputs.empty())
        return Fail("No input databases provided");
    if (inputs.size() < 2)
        return Fail("At least two input databases are required for merge");

    // State left by an earlier merge with this object is dropped, because its maps and indexes
    // describe another output. The maps that belong to a single input are cleared in the loop
    // below.
    statistics.mergedInputs = inputs.size();
    statistics.modulesAdded = statistics.filesAdded = statistics.functionsAdded = statistics.blocksAdded = 0;
    statistics.locationsWritten = statistics.overlappingBlocks = 0;
    statistics.remappedModules = statistics.remappedFiles = 0;
    moduleOrigin_.clear();
    buildMap_.clear();
    relativeFileMap_.clear();
    outputFunctions_.clear();
    outputTexts_.Clear();
    outputBlocks_.Clear();
    blocks_.clear();
    locations_.clear();
    blocksWritten_ = locationsWritten_ = 0;
    deferred_ = true;
    inputNumber_ = 0;
    outputModulePaths_.clear();
    outputFilePaths_.clear();
    outputLocations_.clear();
    timings_ = {};
    writeSeconds_ = 0;
    mergedSourceRoot_.clear();
    rootsDiffer_ = false;
    filesWithoutRelativePath_ = 0;

    CoverageDatabase merged;
    // The merge is built in memory, so the file at the output path is not written before
    // SaveToFile, and a merge that fails earlier leaves it as it was.
    if (!merged.Create(L":memory:"))
        return Fail("Failed to create the merge database: " + merged.LastError());

    Log::Info(__func__, "Merging {} databases into {}", inputs.size(), Utils::ToUtf8(output));

    const auto mergeStart = Clock::now();
    // Reading is whatever is not writing: of 10 seconds with 3 spent in the stopwatches on
    // writeSeconds_, 7 count as reading. It must run after those stopwatches have closed.
    auto endOfInputs = [&] {
        timings_.inserting = writeSeconds_;
        timings_.reading = SecondsSince(mergeStart) - writeSeconds_;
    };
    bool first = true;
    for (const std::wstring& inputPath : inputs) {
        Log::Debug(__func__, "Processing: {}", Utils::ToUtf8(inputPath));
        currentInput_ = inputPath;
        // These translate the names of one input only. The same path in the next input may belong
        // to another build or file, so nothing may carry over.
        moduleMap_.clear();
        fileMap_.clear();
        inputModules_.Clear();
        inputBlocks_.Clear();
        ++inputNumber_;
        // Entries from these positions on come from the current input and those before them from
        // earlier ones. StopDeferring relies on these marks to write the earlier entries alone.
        inputFirstBlock_ = blocks_.size();
        inputFirstLocation_ = locations_.size();

        CoverageDatabase input;
        if (!input.OpenReadWrite(inputPath))
            return Fail(
                fmt::format("Failed to open input database {}: {}", Utils::ToUtf8(inputPath), input.LastError()));
        // Each input is read from start to end once: mapped into memory, its
        // pages are read without a system call each.
        input.Execute("PRAGMA mmap_size = 4294967296;");
        if (!merged.BeginTransaction())
            return Fail("Failed to begin transaction: " + merged.LastError());

        // The first failure stops the chain. Files, functions and blocks need moduleMap_ and
        // outputModulePaths_ from MergeModules, blocks need outputFunctions_ from MergeFunctions,
        // and locations need fileMap_ from MergeFiles and inputBlocks_ from MergeBasicBlocks.
        const bool ok = MergeMetadata(input, merged, first) && MergeModules(input, merged) &&
                        MergeFiles(input, merged, first) && MergeFunctions(input, merged) &&
                        MergeBasicBlocks(input, merged) && MergeSourceLocations(input, merged);
        // The rollback undoes only the database. The indexes in this object still list the failed
        // input's rows, so the merge ends here instead of going on with the next input.
        if (!ok) {
            merged.RollbackTransaction();
            endOfInputs();
            return false;
        }
        bool committed = false;
        {
            Stopwatch writing(writeSeconds_);
            committed = merged.CommitTransaction();
        }
        if (!committed)
            return Fail("Failed to commit transaction: " + merged.LastError());
        first = false;
    }
    bool written = false;
    {
        Stopwatch writing(writeSeconds_);
        // This runs after the last input's commit, because WriteDeferred may have to open a
        // transaction of its own.
        written = WriteDeferred(merged);
    }
    endOfInputs();
    if (!written)
        return false;

    // Differing roots alone do no harm when the files can be matched by relative path, and missing
    // relative paths matter little under one root. Only both together can list a file twice.
    if (rootsDiffer_ && filesWithoutRelativePath_ > 0) {
        Log::Warn(__func__,
                  "The inputs were recorded under different source roots, and {} files had no path relative to their "
                  "root (no source_root was set, or they lie outside it). They were matched by their absolute path "
                  "alone and may appear twice.",
                  filesWithoutRelativePath_);
    }

    Log::Debug(__func__, "Computing derived coverage data...");
    bool computed = false;
    {
        Stopwatch computing(timings_.computing);
        computed = merged.Compute();
    }
    // The merged rows are complete without the derived data, so a failure here is only logged and
    // the database is still saved.
    if (!computed)
        Log::Warn(__func__, "Failed to compute derived coverage data: {}", merged.LastError());

    Log::Info(__func__, "Merge complete: {} modules, {} files, {} functions, {} blocks, {} locations",
              statistics.modulesAdded, statistics.filesAdded, statistics.functionsAdded, statistics.blocksAdded,
              statistics.locationsWritten);
    if (statistics.overlappingBlocks > 0)
        Log::Info(__func__, "Aggregated hit counts for {} overlapping basic blocks",
                  statistics.overlappingBlocks);

    bool saved = false;
    {
        Stopwatch saving(timings_.saving);
        saved = merged.SaveToFile(output);
    }
    if (!saved)
        return Fail(
            fmt::format("Failed to write the merged database {}: {}", Utils::ToUtf8(output), merged.LastError()));
    return true;
}

// The first input sets the creation time and the source root of the output; later ones are only
// compared with that root. The update time is written for each input, so the last one stands.
bool CoverageDatabaseMerger::MergeMetadata(CoverageDatabase& input, CoverageDatabase& output, bool first)
{
    const std::optional<std::string> root = input.GetMetadata("source_root");
    if (first) {
        if (const auto created = input.GetMetadataInt64("creation_time");
            created && !output.SetMetadata("creation_time", *created))
            return Fail("Failed to add metadata: " + output.LastError());
        if (root && !output.SetMetadata("source_root", *root))
            return Fail("Failed to add metadata: " + output.LastError());
        // The output keeps the root as it was recorded, while comparisons use the normalised form,
        // so a trailing slash or the other separator does not count as a different root.
        mergedSourceRoot_ = NormaliseSourceRoot(root);
    } else if (NormaliseSourceRoot(root) != mergedSourceRoot_) {
        rootsDiffer_ = true;
        Log::Info(__func__, "'{}' was recorded under the source root '{}'; its files are matched by their path "
                                   "relative to it",
                  Utils::ToUtf8(currentInput_), root ? *root : std::string("(none)"));
    }
    if (!output.SetMetadata("last_update_time", Utils::CurrentUnixSeconds()))
        return Fail("Failed to add metadata: " + output.LastError());
    return true;
}

// A module ends up in one of three ways: a build already known under its key is reused, a path
// that is free or held by no known different build is kept, and a path held by another build leads
// to a new name. Modules without a build skip the first way.
bool CoverageDatabaseMerger::MergeModules(CoverageDatabase& input, CoverageDatabase& output)
{
    const std::vector<ModuleRecord> modules = input.GetModules();
    if (InputReadFailed(input))
        return false;

    for (const ModuleRecord& module : modules) {
        std::optional<std::string> key;
        if (module.build) {
            key = BuildKey(module);
            const auto known = buildMap_.find(*key);
            if (known != buildMap_.end()) {
                const std::string& existing = known->second;
                // Only a differing path needs an entry, because MapPath returns an unmapped path
                // unchanged.
                if (module.path != existing) {
                    moduleMap_.emplace(module.path, existing);
                    ++statistics.remappedModules;
                    Log::Debug(__func__, "'{}' is the same build as '{}' under another source root", module.path,
                               existing);
                }
                Log::Debug(__func__, "Reusing existing module: {}", existing);
                continue;
            }
        }

        std::string candidate = module.path;
        std::optional<ModuleRecord> present = output.GetModule(candidate);
        // The path alone does not decide: a rebuilt binary at the same place has other addresses,
        // and mixing its blocks with those of the earlier build would give wrong counts.
        if (present && IsDifferentBuild(*present, module)) {
            // Starting from the path without its suffix keeps names from growing when a merged
            // database is merged again. The build can be dereferenced here because
            // IsDifferentBuild is true only when both modules have one.
            const std::string base = UnsuffixedModulePath(module);
            const std::string suffix = BuildSuffix(*module.build);
            candidate = base + suffix + "]";
            // Each round tests the current name before making the next. If "a.dll" is taken by
            // another build, the name with the plain suffix is tried, then the one with " #2]",
            // then " #3]". The loop stops at a free name or at one whose module is not known to
            // differ, and present then tells the code below which it was.
            for (int n = 2;; ++n) {
                present = output.GetModule(candidate);
                if (!present || !IsDifferentBuild(*present, module))
                    break;
                candidate = fmt::format("{}{} #{}]", base, suffix, n);
            }
            moduleMap_.emplace(module.path, candidate);
            Log::Info(__func__, "'{}' in '{}' is another build than the module at that path; it is merged as '{}'",
                      module.path, Utils::ToUtf8(currentInput_), candidate);
        }
        // A failed lookup looks like a free path. One test after all lookups of the module keeps
        // such a failure from leading to a wrong name or a second AddModule.
        if (output.ReadFailed())
            return Fail("Failed to read the merge database: " + output.LastError());

        outputModulePaths_.insert(candidate);
        if (present) {
            // A root already recorded for the module stays; this only fills a gap left by an
            // earlier input.
            if (module.source_root && !module.source_root->empty() &&
                !output.SetModuleSourceRootIfEmpty(candidate, *module.source_root))
                return Fail("Failed to record a module's source root: " + output.LastError());
            Log::Debug(__func__, "Reusing existing module: {}", candidate);
        } else {
            if (!output.AddModule(candidate, module.name, module.image_base, module.source_root, module.build))
                return Fail("Failed to add module: " + output.LastError());
            ++statistics.modulesAdded;
            moduleOrigin_.emplace(candidate, currentInput_);
            Log::Debug(__func__, "Added new module: {}", candidate);
        }
        // Later inputs find the build by this key, even when their path differs or this module was
        // renamed.
        if (key)
            buildMap_.emplace(*key, candidate);
    }
    return true;
}

// A file is looked up by its exact path first, then by its relative path, and is added only if
// both fail. The exact path comes first so that a file already in the output keeps its own row
// even if its key leads to another.
bool CoverageDatabaseMerger::MergeFiles(CoverageDatabase& input, CoverageDatabase& output, bool first)
{
    const std::vector<FileRecord> files = input.GetFiles();
    if (InputReadFailed(input))
        return false;

    for (const FileRecord& file : files) {
        // An empty relative path counts as none; otherwise files without one would match each
        // other under the empty key.
        const bool hasRelative = file.relative_path && !file.relative_path->empty();
        std::optional<std::string> key;
        if (hasRelative)
            key = RelativePathKey(*file.relative_path);

        const std::optional<FileRecord> present = output.GetFile(file.path);
        if (output.ReadFailed())
            return Fail("Failed to read the merge database: " + output.LastError());
        if (present) {
            if (hasRelative && !output.SetFileRelativePathIfEmpty(file.path, *file.relative_path))
                return Fail("Failed to record a file's relative path: " + output.LastError());
        } else {
            // "C:/a/src/x.cpp" and "D:/b/src/x.cpp" share the key "src/x.cpp", so the second is
            // mapped to the first and gets no row. MergeSourceLocations later follows fileMap_ to
            // attach its lines to the first path.
            const auto known = key ? relativeFileMap_.find(*key) : relativeFileMap_.end();
            if (known != relativeFileMap_.end()) {
                fileMap_.emplace(file.path, known->second);
                ++statistics.remappedFiles;
                Log::Debug(__func__, "'{}' is '{}' under another source root", file.path, known->second);
                continue;
            }
            // Files of the first input have no earlier input to be matched with, so they are not
            // counted.
            if (!key && !first)
                ++filesWithoutRelativePath_;
            std::optional<std::string> modulePath;
            if (file.module_path && !file.module_path->empty()) {
                modulePath = MapPath(moduleMap_, *file.module_path);
                // MergeModules has put each of the input's modules into this set under its output
                // name, so a name not found here is one the input itself does not list.
                if (!outputModulePaths_.count(*modulePath))
                    return FailDamagedInput(fmt::format("its file '{}' names the module '{}', which it does not hold",
                                                        file.path, *file.module_path));
            }
            if (!output.AddFile(file.path, file.relative_path, modulePath))
                return Fail("Failed to add file: " + output.LastError());
            ++statistics.filesAdded;
        }
        outputFilePaths_.insert(file.path);
        // The first path stored for a key stays, so later inputs are all mapped to the same file.
        if (key)
            relativeFileMap_.emplace(*key, file.path);
    }
    return true;
}

// Returns the function with the lowest start whose range holds the address, or null. The end is
// exclusive: with a largest size of 0x40 and the address 0x1050 the search begins at 0x1011, since
// a function at 0x1010 would end just before 0x1050.
const FunctionRecord* CoverageDatabaseMerger::FindFunctionContaining(const ModuleFunctions& functions,
                                                                     uint64_t address)
{
    // A function that holds the address starts no more than its size below
    // it, so only starts in (address - largest size, address] need a look.
    const uint64_t lowest = address >= functions.largestSize ? address - functions.largestSize + 1 : 0;
    for (auto it = functions.byStart.lower_bound(lowest); it != functions.byStart.end() && it->first <= address;
         ++it) {
        // Comparing the distance with the size, instead of adding the size to the start, cannot
        // overflow at the top of the address space. A size of 0 never matches.
        if (address - it->first < it->second.size)
            return &it->second;
    }
    return nullptr;
}

// A function is added when neither its start nor a range around it is known, skipped when start
// and size are both equal, and otherwise reported as a conflict. Names are not compared, so two
// names for the same range do not stop the merge. Functions are written at once, even while blocks
// and locations are deferred.
bool CoverageDatabaseMerger::MergeFunctions(CoverageDatabase& input, CoverageDatabase& output)
{
    const std::vector<FunctionRecord> functions = input.GetFunctions();
    if (InputReadFailed(input))
        return false;

    for (const FunctionRecord& function : functions) {
        const std::string modulePath = MapPath(moduleMap_, function.module_path);
        if (!outputModulePaths_.count(modulePath))
            return FailDamagedInput(fmt::format("its function '{}' at 0x{:x} names the module '{}', which it does "
                                                "not hold",
                                                function.name, function.start_address, function.module_path));
        ModuleFunctions& known = outputFunctions_[modulePath];

        // The same start first: a function of size 0 has an empty range and is
        // found by no range lookup.
        const FunctionRecord* found = nullptr;
        if (const auto same = known.byStart.find(function.start_address); same != known.byStart.end())
            found = &same->second;
        else
            found = FindFunctionContaining(known, function.start_address);

        if (!found) {
            FunctionRecord added = function;
            added.module_path = modulePath;
            bool written = false;
            {
                Stopwatch writing(writeSeconds_);
                written = output.AddFunction(added);
            }
            if (!written)
                return Fail("Failed to add function: " + output.LastError());
            // The largest size has to grow with each function added, or FindFunctionContaining
            // would begin its search too high and miss a large one. It is taken before the record
            // is moved into the map.
            known.largestSize = std::max(known.largestSize, added.size);
            known.byStart.emplace(added.start_address, std::move(added));
            ++statistics.functionsAdded;
            continue;
        }
        if (found->start_address == function.start_address && found->size == function.size)
            continue;
        return ConflictError(modulePath,
                             fmt::format("function '{}' at 0x{:x}, size 0x{:x}, overlaps '{}' at 0x{:x}, size 0x{:x}",
                                         function.name, function.start_address, function.size, found->name,
                                         found->start_address, found->size));
    }
    return true;
}

// The id is set even when the result is false. False means that the stored text would be shorter
// than the path, and callers then stop deferring.
bool CoverageDatabaseMerger::OutputTextId(const std::string& path, uint32_t& id)
{
    id = outputTexts_.Id(path);
    return Internal::StoredTextBytes(path) == path.size();
}

bool CoverageDatabaseMerger::MergeBasicBlocks(CoverageDatabase& input, CoverageDatabase& output)
{
    // The blocks of the input are streamed once. Whether the output holds a
    // block already is answered from the merger's own index of the output
    // (the merger is its only writer). A block brought again adds its hits to
    // the row not written yet, or through SQL to the stored one.
    std::string lastModule;
    std::string outputModule;
    uint32_t outputModuleId = 0;
    uint32_t inputModuleId = 0;
    const ModuleFunctions* functions = nullptr;
    // The translated path and the ids are worked out again only when the module changes from one
    // block to the next. The flag is needed for the first block, whose module path could equal the
    // empty lastModule.
    bool haveModule = false;
    bool failed = false;
    auto stopDeferring = [&] {
        // Only blocks of earlier inputs are written here. Those of the current input stay in
        // memory, where repeated blocks can still add their hits, and go in when the scan is over.
        if (!StopDeferring(output, inputFirstBlock_))
            failed = true;
        return !failed;
    };
    const bool read = input.ScanBasicBlocks([&](const BasicBlockRecord& block) {
        if (!haveModule || block.module_path != lastModule) {
            lastModule = block.module_path;
            outputModule = MapPath(moduleMap_, lastModule);
            inputModuleId = inputModules_.Id(lastModule);
            const auto known = outputFunctions_.find(outputModule);
            functions = known == outputFunctions_.end() ? nullptr : &known->second;
            haveModule = true;
            // The input's blocks name modules and functions of the input
            // itself, all of them in the output by now: a block that names
            // another one shows a damaged input.
            if (!outputModulePaths_.count(outputModule)) {
                failed = true;
                FailDamagedInput(fmt::format("its basic block at 0x{:x} names the module '{}', which it does not hold",
                                             block.start_address, lastModule));
                return false;
            }
            // A path that is stored shorter than it reads is left to SQL and
            // its foreign keys.
            if (!OutputTextId(outputModule, outputModuleId) && deferred_ && !stopDeferring())
                return false;
        }
        // The index is keyed by the input's own module path, not the mapped one.
        // MergeSourceLocations asks it only whether a block exists, so the stored value just has
        // to differ from kNone.
        inputBlocks_.Insert(inputModuleId, block.start_address, 0);
        const uint32_t found = outputBlocks_.Find(outputModuleId, block.start_address);
        if (found == Internal::kNone) {
            // A function start of 0 means that the block belongs to no function, so there is
            // nothing to check.
            if (block.function_start_address != 0 &&
                (!functions || !functions->byStart.count(block.function_start_address))) {
                failed = true;
                FailDamagedInput(fmt::format("its basic block at 0x{:x} of '{}' belongs to a function at 0x{:x}, "
                                             "which it does not hold",
                                             block.start_address, lastModule, block.function_start_address));
                return false;
            }
            // The index stores the position the block is about to take in blocks_, so it must be
            // inserted before the push_back.
            outputBlocks_.Insert(outputModuleId, block.start_address, static_cast<uint32_t>(blocks_.size()));
            blocks_.push_back({outputModuleId, inputNumber_, block.start_address, block.end_address, block.size,
                               block.instruction_count, block.function_start_address, block.hit_count});
            return true;
        }
        ++statistics.overlappingBlocks;
        // Positions from blocksWritten_ on exist only in memory, so their hits can be changed
        // there. Lower ones are rows in the database and are updated through AddHitCount.
        if (found >= blocksWritten_) {
            Block& known = blocks_[found];
            // A block of an earlier input would have been written by now and
            // its hits added by SQL, whose sum of two integers that leaves
            // 64 bits is a real number: such a sum is left to SQL.
            int64_t sum;
            // Hits of 5 and 7 from two inputs become 12 in memory. If the sum passes
            // 9223372036854775807, deferral stops, which writes the earlier input's row, and the
            // update below adds the hits to it. Once deferral is off, the rows still in memory are
            // those of the current input.
            if (!deferred_ || known.input == inputNumber_ ||
                !__builtin_add_overflow(static_cast<int64_t>(known.hits), static_cast<int64_t>(block.hit_count), &sum)) {
                known.hits += block.hit_count;
                return true;
            }
            if (!stopDeferring())
                return false;
        }
        if (block.hit_count == 0)
            return true; // adding nothing changes nothing
        Stopwatch writing(writeSeconds_);
        if (!output.AddHitCount(outputModule, block.start_address, block.hit_count)) {
            failed = true;
            Fail("Failed to update hit count: " + output.LastError());
            return false;
        }
        return true;
    });
    // This is tested before the scan's own result, so that the message stored by the callback is
    // not replaced by one about a failed read.
    if (failed)
        return false;
    if (!read)
        return FailReadingInput(input);
    statistics.blocksAdded += blocks_.size() - inputFirstBlock_;
    if (deferred_)
        return true;
    // With deferral off the input's blocks are written before MergeSourceLocations runs, since the
    // locations written there refer to them.
    Stopwatch writing(writeSeconds_);
    return WriteBlocks(output, blocks_.size());
}

// Writes the blocks from blocksWritten_ up to, but not including, end; an end already reached is a
// success with nothing to do. Ids are turned back into paths on the way.
bool CoverageDatabaseMerger::WriteBlocks(CoverageDatabase& output, size_t end)
{
    if (end <= blocksWritten_)
        return true;
    std::vector<BasicBlockRecord> rows;
    rows.reserve(end - blocksWritten_);
    for (size_t i = blocksWritten_; i < end; ++i) {
        const Block& b = blocks_[i];
        rows.push_back({outputTexts_.Text(b.module), b.start, b.end, b.size, b.instructions, b.functionStart, b.hits});
    }
    if (!output.InsertBasicBlocks(rows))
        return Fail("Failed to add basic block: " + output.LastError());
    // The mark moves only after the rows are in. The blocks stay in the vector, because
    // outputBlocks_ refers to them by position.
    blocksWritten_ = end;
    return true;
}

bool CoverageDatabaseMerger::WriteLocations(CoverageDatabase& output, size_t end)
{
    if (end <= locationsWritten_)
        return true;
    std::vector<SourceLocationRecord> rows;
    rows.reserve(end - locationsWritten_);
    for (size_t i = locationsWritten_; i < end; ++i) {
        const Location& l = locations_[i];
        rows.push_back({outputTexts_.Text(l.module), l.block, outputTexts_.Text(l.file), l.line, {}});
    }
    if (!output.InsertSourceLocations(rows)) {
        // A location that cannot be written fails the merge: it must not
        // report success with part of the line map missing. The rows are
        // tried one by one to name the first that fails (rows already in are ignored).
        const std::string batchError = output.LastError();
        // The retry serves only to find a better message. Even if each row goes in on its own, the
        // merge fails with the error of the batch.
        for (const SourceLocationRecord& location : rows) {
            if (!output.AddSourceLocation(location))
                return Fail(fmt::format("Failed to add source location of {} line {}: {}", location.file_path,
                                        location.line_number, output.LastError()));
        }
        return Fail("Failed to add source locations: " + batchError);
    }
    locationsWritten_ = end;
    return true;
}

// Deferral never resumes within a merge. Both callers run inside the input's transaction, so the
// rows written here are committed or rolled back with it. Blocks go before locations, which refer
// to them, and the current input's locations are left to MergeSourceLocations.
bool CoverageDatabaseMerger::StopDeferring(CoverageDatabase& output, size_t blockEnd)
{
    if (!deferred_)
        return true;
    deferred_ = false;
    Stopwatch writing(writeSeconds_);
    return WriteBlocks(output, blockEnd) && WriteLocations(output, inputFirstLocation_);
}

// With deferral off there is nothing left to write, as each input has already put in its own rows.
bool CoverageDatabaseMerger::WriteDeferred(CoverageDatabase& output)
{
    if (!deferred_ || (blocks_.empty() && locations_.empty()))
        return true;
    // The output as one image, its blocks and locations from memory.
    Internal::ImageTable blocks = Internal::TableLayout("basic_blocks");
    blocks.Reserve(blocks_.size());
    // Rows carry the ids given out by outputTexts_, not the paths, so that same table has to be
    // handed to ReplaceWithImage below.
    for (const Block& b : blocks_)
        Internal::SetBlockRow(blocks.AddRow(), Internal::ImageValue::TextId(b.module), b.start, b.end, b.size,
                              b.instructions, b.functionStart, b.hits);
    Internal::ImageTable locations = Internal::TableLayout("source_locations");
    locations.Reserve(locations_.size());
    for (const Location& l : locations_)
        Internal::SetLocationRow(locations.AddRow(), Internal::ImageValue::TextId(l.module), l.block,
                                 Internal::ImageValue::TextId(l.file), l.line);
    if (output.ReplaceWithImage({&blocks, &locations}, outputTexts_)) {
        blocksWritten_ = blocks_.size();
        locationsWritten_ = locations_.size();
        return true;
    }
    // Something the image does not cover: the rows go in as SQL rows.
    deferred_ = false;
    // The transactions of the inputs are closed by now, so the rows need one of their own.
    // WriteBlocks and WriteLocations start from their marks, which are still 0 if deferral lasted
    // until here.
    if (!output.BeginTransaction())
        return Fail("Failed to begin transaction: " + output.LastError());
    if (!WriteBlocks(output, blocks_.size()) || !WriteLocations(output, locations_.size())) {
        output.RollbackTransaction();
        return false;
    }
    if (!output.CommitTransaction())
        return Fail("Failed to commit transaction: " + output.LastError());
    return true;
}

size_t CoverageDatabaseMerger::LocationKeyHash::operator()(const LocationKey& key) const
{
    uint64_t h = key.block * 0x9E3779B97F4A7C15ull;
    // Module and file fill separate halves of one 64-bit value: module 1 and file 2 give
    // 0x0000000100000002, while the swapped pair gives another value.
    h ^= (static_cast<uint64_t>(key.module) << 32 | key.file) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.line) * 0xFF51AFD7ED558CCDull;
    // Folds high bits into the low ones, which matter most where a table picks its bucket from the
    // low bits.
    h ^= h >> 29;
    return static_cast<size_t>(h);
}

// A location is kept when its file is among the input's files and its block was seen by
// MergeBasicBlocks, so that stage must have run for the same input. Paths are translated through
// fileMap_ and moduleMap_, which lets inputs with different roots share rows.
bool CoverageDatabaseMerger::MergeSourceLocations(CoverageDatabase& input, CoverageDatabase& output)
{
    // The locations read are those of the input's files whose block exists
    // in the input; rows the output holds already are counted without a write.
    const std::vector<std::string> paths = input.GetFilePaths();
    if (InputReadFailed(input))
        return false;
    std::unordered_set<std::string> inputFiles(paths.begin(), paths.end());

    std::string lastModule;
    std::string outputModule;
    uint32_t inputModuleId = 0;
    uint32_t outputModuleId = 0;
    bool haveModule = false;
    std::string lastFile;
    std::string outputFile;
    uint32_t outputFileId = 0;
    bool fileIncluded = false;
    bool haveFile = false;
    bool failed = false;
    auto stopDeferring = [&] {
        // All blocks can go out here, unlike in MergeBasicBlocks, because the current input's
        // blocks are complete and no more hits will be added to them.
        if (!StopDeferring(output, blocks_.size()))
            failed = true;
        return !failed;
    };
    const bool read = input.ScanSourceLocations([&](const SourceLocationRecord& location) {
        if (!haveFile || location.file_path != lastFile) {
            lastFile = location.file_path;
            fileIncluded = inputFiles.count(lastFile) != 0;
            outputFile = MapPath(fileMap_, lastFile);
            haveFile = true;
            // A file the output does not hold is left to SQL and its foreign key.
            if ((!OutputTextId(outputFile, outputFileId) || !outputFilePaths_.count(outputFile)) && fileIncluded &&
                deferred_ && !stopDeferring())
                return false;
        }
        // Module and block are not looked at for a file that is left out, so such a location
        // cannot stop deferring either.
        if (!fileIncluded)
            return true;
        if (!haveModule || location.module_path != lastModule) {
            lastModule = location.module_path;
            outputModule = MapPath(moduleMap_, lastModule);
            inputModuleId = inputModules_.Id(lastModule);
            if (!OutputTextId(outputModule, outputModuleId) && deferred_ && !stopDeferring())
                return false;
            haveModule = true;
        }
        if (inputBlocks_.Find(inputModuleId, location.block_start_address) == Internal::kNone)
            return true;
        // Counted before the test for repeats: a location found in two inputs adds 2 to the
        // statistics but gives one row.
        ++statistics.locationsWritten;
        const LocationKey key{outputModuleId, outputFileId, location.block_start_address, location.line_number};
        // The set covers all inputs so far, written or not, so a location is appended only the
        // first time it is met.
        if (!outputLocations_.insert(key).second)
            return true;
        locations_.push_back(
            {outputModuleId, outputFileId, location.block_start_address, location.line_number, inputNumber_});
        return true;
    });
    // As with the blocks, a message already stored by the callback takes precedence over the one
    // for a failed read.
    if (failed)
        return false;
    if (!read)
        return FailReadingInput(input);
    // While deferring, the locations stay in memory until WriteDeferred puts them in after the
    // last input.
    if (deferred_)
        return true;
    Stopwatch writing(writeSeconds_);
    return WriteLocations(output, locations_.size());
}

} // namespace Database
