#pragma once
// The static HTML coverage report: a directory that a browser opens from disk
// with no server.
//
//   out/index.html          overview page
//   out/navigation.js       list of every source page
//   out/coverage.css        style sheet (fallback and viewer)
//   out/coverage.js         interactive viewer
//   out/licenses.txt        licence notices of the viewer's web components
//   out/files/file-N.html   page of the N-th source file (ascending recorded path)
//   out/data/file-N.js      data script of the N-th source file
//
// Every page is complete HTML without scripts and also embeds its data as a
// JSON document from which the viewer builds its interactive view. Text from
// the database and from source files reaches the pages only escaped.

#include "database/CoverageDatabase.h"
#include "output/HtmlReportData.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace Output {

// Filled by the command line; the writer reads title and sourceRoot.
struct HtmlReportOptions {
    std::string title = "Coverage report"; // report title (UTF-8)
    // Directory under which sources are looked up by their recorded relative
    // path (--html-source-root); empty: read each source from its recorded path.
    std::wstring sourceRoot;
};

class HtmlReportWriter {
public:
    // Line table of one page: executable line records with a line above 0.
    using LineTable = std::map<int32_t, Database::LineCoverageRecord>;

    // Writes the whole report into outputDirectory. The error text is cleared
    // first; on failure it holds the reason (the caller reports it) and what
    // was written stays.
    static bool Write(std::string& error, Database::CoverageDatabase& database, const std::wstring& outputDirectory,
                      const HtmlReportOptions& options);

    // '&' '<' '>' '"' and '\'' as entities; every other byte unchanged.
    static std::string EscapeHtml(std::string_view text);
    // "66.7% <small>2 / 3</small>", or "<span class=muted>N/A</span> <small>0 / 0</small>".
    static std::string FormatPercentCell(uint64_t hit, uint64_t total);
    static std::string AppendSummaryCards(const HtmlReportSummary& summary);
    static std::string AppendPageHead(std::string_view title, std::string_view assetPrefix);
    static std::string AppendDataBlock(const nlohmann::json& document);
    // Appends one line entry to the document and one row to the page.
    static void AppendSourceLine(const LineTable& lines, nlohmann::json& document, std::string& page, uint32_t number,
                                 std::string_view text);
    // Where to read a source file from; empty when it must not be read.
    static std::filesystem::path ResolveSourcePath(const Database::FileRecord& file, const HtmlReportOptions& options);
    // Deletes file-N<extension> entries with N above count (and only those).
    static void RemoveStalePages(const std::filesystem::path& directory, std::string_view extension, size_t count);
    static void WriteTextFile(const std::filesystem::path& path, std::string_view text);
    static void WriteAsset(const std::filesystem::path& path, std::span<const std::string_view> pieces);
};

} // namespace Output
