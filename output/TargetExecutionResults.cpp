// The results object of a recorded run, and the exporter operations that
// build it, copy a database and read a source file's time stamp.
#include "output/TargetExecutionResults.h"

#include "output/CoverageDatabaseExporter.h"
#include "output/CoverageDatabaseExporterFiles.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace Output {

namespace {

// Decides by really opening the file, so a missing file and one that this process may not read
// both count as unreadable. The path is UTF-8 and is widened for _wfopen, which keeps names
// outside the ANSI code page usable.
bool CanOpenForReading(const std::string& path)
{
    FILE* file = _wfopen(Utils::FromUtf8(path).c_str(), L"rb");
    if (!file)
        return false;
    fclose(file);
    return true;
}

// Covered lines or blocks as a percentage: 2 of 3 gives about 66.67. A total of zero or less gives
// 0 instead of a division by zero. The cast comes before the multiplication, so covered * 100
// cannot overflow int32_t.
float Percent(int32_t covered, int32_t total)
{
    if (total <= 0)
        return 0.0f;
    return static_cast<float>(covered) * 100.0f / static_cast<float>(total);
}

} // namespace

// A closed database returns before anything is cleared, so earlier records survive that call.
// After this point the old records are gone and valid_ stays false until at least one new record
// is in place.
bool TargetExecutionResults::Load(Database::CoverageDatabase& database)
{
    if (!database.IsOpen())
        return false;
    files_.clear();
    valid_ = false;
    const std::vector<Database::ModuleRecord> modules = database.GetModules();
    // An empty list can mean no rows or a failed query, and only ReadFailed() tells the two apart.
    // It is asked after each query, before the result is used.
    if (database.ReadFailed())
        return false;
    // The first module stands for the measured target. Without modules the path set earlier is
    // kept.
    if (!modules.empty())
        targetPath_ = Utils::FromUtf8(modules.front().path);
    const std::vector<Database::FileCoverageSummary> summaries = database.GetFileCoverageSummaries();
    if (database.ReadFailed())
        return false;
    for (const Database::FileCoverageSummary& summary : summaries) {
        FileRecord record;
        record.filePath = summary.file_path;
        record.totalLines = summary.total_lines;
        record.coveredLines = summary.covered_lines;
        // Opens each source file once per load. The flag is a snapshot that the readableOnly sums
        // use later, so a file that appears afterwards is not noticed until the next load.
        record.sourceReadable = CanOpenForReading(summary.file_path);
        files_.push_back(std::move(record));
    }
    valid_ = !files_.empty();
    return valid_;
}

// The reference and the path are stored before loading, so they stay even when Load returns false.
// ExportToTargetExecutionResults relies on this: a database without file records is still attached
// and can be queried.
bool TargetExecutionResults::AttachDatabase(const std::shared_ptr<Database::CoverageDatabase>& database)
{
    if (!database || !database->IsOpen())
        return false;
    database_ = database;
    databasePath_ = Utils::FromUtf8(database->Path());
    return Load(*database);
}

// In contrast to AttachDatabase, the database and its path are taken over only after Load has
// succeeded. A file without records is let go when the local pointer ends.
bool TargetExecutionResults::OpenDatabase(const std::wstring& path)
{
    auto database = std::make_shared<Database::CoverageDatabase>();
    if (!database->OpenReadWrite(path)) {
        Log::Warn(__func__, "Cannot open {}: {}", Utils::ToUtf8(path), database->LastError());
        return false;
    }
    if (!Load(*database))
        return false;
    databasePath_ = path;
    database_ = std::move(database);
    return true;
}

// The four outputs are zeroed first, so callers may pass uninitialised variables, as
// GetBlockCoveragePercent does. Without an open database the zeros are the result. The figures
// come from the database at each call, not from the loaded file records.
void TargetExecutionResults::GetSummaryCounts(int32_t& totalBlocks, int32_t& coveredBlocks, int32_t& totalFunctions,
                                              int32_t& coveredFunctions) const
{
    totalBlocks = coveredBlocks = totalFunctions = coveredFunctions = 0;
    if (!database_ || !database_->IsOpen())
        return;
    const Database::CoverageMetrics metrics = database_->GetCoverageMetrics();
    totalBlocks = metrics.total_basic_blocks;
    coveredBlocks = metrics.covered_basic_blocks;
    totalFunctions = metrics.total_functions;
    coveredFunctions = metrics.covered_functions;
}

float TargetExecutionResults::GetBlockCoveragePercent() const
{
    int32_t totalBlocks, coveredBlocks, totalFunctions, coveredFunctions;
    GetSummaryCounts(totalBlocks, coveredBlocks, totalFunctions, coveredFunctions);
    return Percent(coveredBlocks, totalBlocks);
}

// Adds up the records that Load made, without another query. With a readable file at 3 of 10 lines
// and an unreadable one at 5 of 10, the result is 2 files and 8 of 20 lines, or 1 file and 3 of 10
// with readableOnly.
void TargetExecutionResults::SumFileCounts(int32_t& fileCount, int32_t& coveredLines, int32_t& totalLines,
                                           bool readableOnly) const
{
    fileCount = coveredLines = totalLines = 0;
    for (const FileRecord& record : files_) {
        if (readableOnly && !record.sourceReadable)
            continue;
        ++fileCount;
        coveredLines += record.coveredLines;
        totalLines += record.totalLines;
    }
}

// Weighs files by their line counts instead of averaging their percentages: 1 of 1 and 0 of 9
// lines give 10 percent, not 50.
float TargetExecutionResults::GetLineCoveragePercent(bool readableOnly) const
{
    int32_t fileCount, coveredLines, totalLines;
    SumFileCounts(fileCount, coveredLines, totalLines, readableOnly);
    return Percent(coveredLines, totalLines);
}

// Queries the database at each call. Without an open database the map carries the path but no
// lines. The path must be spelled as stored, since it goes into the query unchanged.
TargetExecutionResults::LineMap TargetExecutionResults::BuildLineMap(const std::string& filePath) const
{
    LineMap map;
    map.filePath = filePath;
    if (!database_ || !database_->IsOpen())
        return map;
    for (const Database::LineCoverageRecord& row : database_->GetLineCoverage(filePath)) {
        LineEntry entry;
        entry.lineNumber = row.line_number;
        // Keeps the low 32 bits only: a stored count of 4294967301, which is 2^32 + 5, becomes 5.
        entry.executionCount = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(row.execution_count)));
        entry.reserved = 0;
        entry.executable = row.is_executable;
        // The map orders entries by line number, and a later row for the same line replaces the
        // earlier one.
        map.lines[row.line_number] = entry;
    }
    return map;
}

// Cuts after the last slash of either kind: "C:\src\a.cpp" gives "a.cpp", and a path that ends in
// a separator gives an empty name. A name without a separator comes back whole.
std::wstring TargetExecutionResults::FileNameOf(const std::wstring& path)
{
    if (path.empty())
        return {};
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        // A bare drive ("C:") is a root only.
        return path.size() == 2 && path[1] == L':' ? std::wstring() : path;
    }
    return path.substr(separator + 1);
}

// ---------------------------------------------------------------------------

std::shared_ptr<TargetExecutionResults>
CoverageDatabaseExporter::ExportToTargetExecutionResults(std::string& error,
                                                         const std::shared_ptr<Database::CoverageDatabase>& database)
{
    if (!database || !database->IsOpen()) {
        error = "Database not open or invalid";
        return nullptr;
    }
    Log::Info(__func__, "Exporting coverage database to TargetExecutionResults...");
    auto results = std::make_shared<TargetExecutionResults>();
    const std::vector<Database::ModuleRecord> modules = database->GetModules();
    if (auto failure = ExporterFiles::ReadFailure(*database)) {
        error = std::move(*failure);
        return nullptr;
    }
    if (!modules.empty())
        results->SetTargetPath(Utils::FromUtf8(modules.front().path));
    // A database without file records is no failure: the results stay valid
    // and empty. A failed read is one.
    if (!results->AttachDatabase(database)) {
        if (auto failure = ExporterFiles::ReadFailure(*database)) {
            error = std::move(*failure);
            return nullptr;
        }
    }
    // Overrides the false that Load leaves behind when there are no file records.
    results->SetValid(true);
    Log::Info(__func__, "Execution results built successfully");
    return results;
}

// Copies table by table inside one transaction, so a failed read or insert leaves none of the
// copied rows behind. Parents go first: modules, then files, functions, blocks and source
// locations. Of the metadata only creation_time is carried over.
bool CoverageDatabaseExporter::CopyDatabase(std::string& error, Database::CoverageDatabase& source,
                                            const std::wstring& destinationPath)
{
    if (!source.IsOpen()) {
        error = "Source database not open";
        return false;
    }
    Database::CoverageDatabase destination;
    if (!destination.Create(destinationPath)) {
        error = "Failed to create destination database: " + destination.LastError();
        return false;
    }
    if (!destination.BeginTransaction()) {
        error = "Failed to begin transaction: " + destination.LastError();
        return false;
    }

    // Every read and insert is checked: a copy that misses rows must not
    // report success.
    const std::string_view tag = __func__;
    // The message is complete before the rollback, so a rollback that changes the last error
    // cannot alter the reported reason. It returns false so that callers can leave with "return
    // fail(...)". The tag is taken outside because __func__ inside a lambda names the lambda's
    // call operator.
    auto fail = [&](const std::string& what, const std::string& reason) {
        error = "Failed to copy " + what + ": " + reason;
        destination.RollbackTransaction();
        Log::Warn(tag, "{}", error);
        return false;
    };
    auto readFailed = [&]() { return source.ReadFailed(); };

    // A source without a creation time is accepted, and the copy then gets none from here.
    if (const auto created = source.GetMetadataInt64("creation_time")) {
        if (!destination.SetMetadata("creation_time", *created))
            return fail("metadata", destination.LastError());
    }
    const auto modules = source.GetModules();
    if (readFailed())
        return fail("modules", source.LastError());
    for (const auto& module : modules) {
        if (!destination.AddModule(module.path, module.name, module.image_base, module.source_root, module.build))
            return fail("module " + module.path, destination.LastError());
    }
    const auto files = source.GetFiles();
    if (readFailed())
        return fail("files", source.LastError());
    for (const auto& file : files) {
        if (!destination.AddFile(file.path, file.relative_path, file.module_path))
            return fail("file " + file.path, destination.LastError());
    }
    const auto functions = source.GetFunctions();
    if (readFailed())
        return fail("functions", source.LastError());
    for (const auto& function : functions) {
        if (!destination.AddFunction(function))
            return fail("function " + function.name, destination.LastError());
    }
    const auto blocks = source.GetBasicBlocks();
    if (readFailed())
        return fail("basic blocks", source.LastError());
    for (const auto& block : blocks) {
        if (!destination.AddBasicBlock(block))
            return fail("basic block", destination.LastError());
    }
    // Locations are fetched file by file, so only one file's set is held in memory at a time.
    const auto paths = source.GetFilePaths();
    if (readFailed())
        return fail("file paths", source.LastError());
    for (const auto& path : paths) {
        const auto locations = source.GetSourceLocationsOfFile(path);
        if (readFailed())
            return fail("source locations of " + path, source.LastError());
        for (const auto& location : locations) {
            if (!destination.AddSourceLocation(location))
                return fail("source location of " + path, destination.LastError());
        }
    }

    if (!destination.CommitTransaction()) {
        error = "Failed to commit transaction: " + destination.LastError();
        return false;
    }
    return true;
}

// Last write time in whole seconds since 1601 (UTC) as decimal text. An empty path or a file whose
// attributes cannot be read gives an empty string, so callers must not parse the result unchecked.
std::wstring CoverageDatabaseExporter::SourceModificationTime(const std::wstring& path)
{
    // The Windows time stamp itself: the C++ library's file clock counts from
    // another epoch here.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return {};
    // The two 32-bit halves are joined through the union instead of casting the FILETIME pointer,
    // which need not be aligned for a 64-bit read.
    ULARGE_INTEGER ticks;
    ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
    ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
    // FILETIME counts steps of 100 ns, ten million to the second, and the division drops the
    // fraction: 133500000005000000 becomes 13350000000.
    return std::to_wstring(static_cast<int64_t>(ticks.QuadPart / 10000000ULL));
}

} // namespace Output
