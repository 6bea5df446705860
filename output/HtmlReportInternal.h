#pragma once
// The parts of the HTML report writer (not part of the output library's
// interface): the report model read from the database and the sources, the
// rendering of its pages and scripts, and the report's files on disk.
//
// A failure anywhere ends the export with an ExportFailure whose text follows
// "Failed to export HTML report: ".

#include "database/CoverageDatabase.h"
#include "output/HtmlReportData.h"
#include "output/HtmlReportWriter.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Output::HtmlReport {

class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- model

// One source file of the report: its page names, what the database records
// for it and its text as read at export time.
struct SourcePage {
    std::string displayPath;   // relative path if recorded, else the path; '/'-separated
    std::string directory;     // displayPath up to its last '/', "." when none
    std::string pageName;      // file-N.html
    std::string pageReference; // files/file-N.html
    std::string dataName;      // file-N.js
    HtmlReportSummary summary;
    HtmlReportWriter::LineTable lines;
    std::vector<Database::FunctionCoverageRecord> functions;
    // Lines that must have a row even beyond the source text: executable
    // line records and function start lines.
    std::set<int32_t> recordedLines;
    // Absent when the source could not be opened.
    std::optional<std::vector<std::string>> sourceLines;
};

// The report's files in ascending recorded path. A failed read throws.
std::vector<Database::FileRecord> ReportFiles(Database::CoverageDatabase& database);

// The page of the number-th file (counted from 1). A failed read of its
// coverage throws.
SourcePage LoadSourcePage(Database::CoverageDatabase& database, const Database::FileRecord& file, size_t number,
                          const HtmlReportOptions& options);

// One entry of the navigation list and of the overview's file table.
struct NavigationItem {
    std::string directory;
    std::string href;
    std::string name;
    HtmlReportSummary summary;
};

// What the overview shows: totals, directories in byte order of their names
// and the files in page order.
struct ReportOverview {
    HtmlReportSummary total;
    std::map<std::string, HtmlReportSummary> directories;
    std::vector<NavigationItem> files;

    void Add(const SourcePage& page);
};

// ---------------------------------------------------------------- rendering

struct RenderedSource {
    std::string page;       // files/file-N.html
    std::string dataScript; // data/file-N.js
};

RenderedSource RenderSourcePage(const SourcePage& page, const HtmlReportOptions& options);
// navigation.js
std::string RenderNavigationScript(const ReportOverview& overview);
// index.html
std::string RenderIndexPage(const ReportOverview& overview, const HtmlReportOptions& options);

// ---------------------------------------------------------------- files

// The text of a source file split into lines: lines end at '\n', one trailing
// '\r' is dropped, a last line without '\n' still counts. Absent when the path
// is empty or the file cannot be opened; a read error throws, naming
// recordedPath.
std::optional<std::vector<std::string>> ReadSourceLines(const std::filesystem::path& path,
                                                        const std::string& recordedPath);

// Creates the report's sub-directories; refuses any that is a link.
void PrepareDirectories(std::initializer_list<std::filesystem::path> directories);

// coverage.css, coverage.js and licenses.txt.
void WriteViewerAssets(const std::filesystem::path& outputDirectory);

} // namespace Output::HtmlReport
