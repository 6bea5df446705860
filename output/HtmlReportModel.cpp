// The HTML report's model: the files of the database in page order, each
// with its coverage records, summary and source text.

#include "output/HtmlReportInternal.h"

#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporterFiles.h"

#include <algorithm>

namespace Output {

namespace fs = std::filesystem;

namespace {

std::string DisplayPathOf(const Database::FileRecord& file)
{
    std::string display = file.relative_path ? *file.relative_path : file.path;
    // With one kind of separator, DirectoryOf has to look for '/' alone.
    std::replace(display.begin(), display.end(), '\\', '/');
    return display;
}

// "src/a/b.cpp" gives "src/a" and "main.cpp" gives ".".
std::string DirectoryOf(const std::string& displayPath)
{
    const size_t slash = displayPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return displayPath.substr(0, slash);
}

// A reader that fails gives no rows; a report built from them would silently
// miss coverage, so the export ends instead.
void ThrowIfReadFailed(const Database::CoverageDatabase& database)
{
    if (auto failure = ExporterFiles::ReadFailure(database))
        throw HtmlReport::ExportFailure(*failure);
}

} // namespace

namespace HtmlReport {

std::vector<Database::FileRecord> ReportFiles(Database::CoverageDatabase& database)
{
    std::vector<Database::FileRecord> files = database.GetFiles();
    ThrowIfReadFailed(database);
    // Sorting by recorded path makes the page order independent of the order in which the database
    // returns its rows; files with equal paths keep that order.
    std::stable_sort(files.begin(), files.end(),
                     [](const Database::FileRecord& a, const Database::FileRecord& b) { return a.path < b.path; });
    return files;
}

SourcePage LoadSourcePage(Database::CoverageDatabase& database, const Database::FileRecord& file, size_t number,
                          const HtmlReportOptions& options)
{
    SourcePage page;
    const std::string numberText = std::to_string(number);
    page.displayPath = DisplayPathOf(file);
    page.directory = DirectoryOf(page.displayPath);
    page.pageName = "file-" + numberText + ".html";
    page.pageReference = "files/" + page.pageName;
    page.dataName = "file-" + numberText + ".js";

    const std::vector<Database::LineCoverageRecord> lineRecords = database.GetLineCoverage(file.path);
    ThrowIfReadFailed(database);
    for (const Database::LineCoverageRecord& record : lineRecords) {
        // Lines left out here are missing from page.lines, so AppendSourceLine shows them as
        // neutral.
        if (record.line_number <= 0 || !record.is_executable)
            continue;
        ++page.summary.lines;
        // Compare with zero, not "greater than": counts are unsigned values held in signed ones,
        // so a huge count looks negative and is still a hit.
        if (record.execution_count != 0)
            ++page.summary.hitLines;
        page.lines[record.line_number] = record;
        page.recordedLines.insert(record.line_number);
    }
    page.functions = database.GetFunctionCoverage(file.path);
    ThrowIfReadFailed(database);
    for (const Database::FunctionCoverageRecord& function : page.functions) {
        ++page.summary.functions;
        if (function.hit_count != 0)
            ++page.summary.hitFunctions;
        // A function without a valid start line still counts in the summary but asks for no row.
        if (function.start_line > 0)
            page.recordedLines.insert(function.start_line);
    }

    // An empty path from ResolveSourcePath leaves sourceLines absent, and the page then shows the
    // recorded lines without their text.
    page.sourceLines = ReadSourceLines(HtmlReportWriter::ResolveSourcePath(file, options), file.path);
    return page;
}

// Call this in page order, since files keeps the order of the calls. A directory seen for the
// first time starts at zero; two files in src with 3 of 10 and 2 of 5 lines hit give it 5 of 15.
void ReportOverview::Add(const SourcePage& page)
{
    AddSummary(total, page.summary);
    AddSummary(directories[page.directory], page.summary);
    files.push_back({page.directory, page.pageReference, page.displayPath, page.summary});
}

} // namespace HtmlReport

// Without a source root the recorded path is used as it is. With the root C:\work, the recorded
// src\a.cpp becomes C:\work\src\a.cpp; an empty result means that no source can be located.
std::filesystem::path HtmlReportWriter::ResolveSourcePath(const Database::FileRecord& file,
                                                          const HtmlReportOptions& options)
{
    if (options.sourceRoot.empty())
        return fs::path(Utils::FromUtf8(file.path));

    const std::string& recorded = file.relative_path ? *file.relative_path : file.path;
    const fs::path relative = fs::path(Utils::FromUtf8(recorded)).lexically_normal();
    // Joining a path that has its own root would drop all or part of the source root, so such a
    // path is refused.
    if (relative.empty() || relative == fs::path(L".") || relative.has_root_name() || relative.has_root_directory())
        return {};
    // Normalising has already folded "src/../a.cpp" into "a.cpp". A ".." that is still here, as in
    // "../a.cpp", would lead out of the source root.
    for (const fs::path& element : relative) {
        if (element == fs::path(L".."))
            return {};
    }
    return fs::path(options.sourceRoot) / relative;
}

} // namespace Output
