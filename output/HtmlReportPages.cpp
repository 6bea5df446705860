// Rendering of the HTML report: the source pages with their data scripts, the
// navigation script and the overview page, as text.

#include "output/HtmlReportInternal.h"

#include <fmt/format.h>

namespace Output {

using namespace HtmlReport;

namespace {

// The cast restores large counts: a stored -1 prints as 18446744073709551615.
std::string CountText(int64_t count)
{
    // Counts are unsigned in the database; SQLite hands them over as 64-bit signed values.
    return std::to_string(static_cast<uint64_t>(count));
}

// Closes the main and div elements that AppendPageHead opened. The body stays open for the data
// block, so a page is built in the order head, content, footer, data block.
void AppendFooter(std::string& page)
{
    page += "<footer>Coverage reflects the recorded run. Source text is read at export time.</footer></main></div>";
}

// Serves both navigation.js and the overview's own document, so the two hold the same entries in
// the same order.
nlohmann::json NavigationJson(const std::vector<NavigationItem>& items)
{
    nlohmann::json list = nlohmann::json::array();
    for (const NavigationItem& item : items) {
        nlohmann::json entry = nlohmann::json::object();
        entry["directory"] = item.directory;
        entry["href"] = item.href;
        entry["name"] = item.name;
        entry["summary"] = SummaryJson(item.summary);
        list.push_back(std::move(entry));
    }
    return list;
}

// The data block around a document's JSON text (as made by EscapeJson).
std::string DataBlockOf(std::string_view jsonText)
{
    std::string html = "<script type=\"application/json\" id=\"coverage-data\">";
    html += jsonText;
    html += "</script></body></html>";
    return html;
}

} // namespace

// Both kinds of quotes are replaced too, so the result fits element text as well as quoted
// attribute values. The bytes of multi-byte UTF-8 characters match none of the cases and pass
// unchanged.
std::string HtmlReportWriter::EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string HtmlReportWriter::FormatPercentCell(uint64_t hit, uint64_t total)
{
    // Nothing to cover shows as N/A rather than 0%, and the division by zero is avoided.
    if (total == 0)
        return "<span class=muted>N/A</span> <small>0 / 0</small>";
    // 2 of 3 gives "66.7%". Rounding can show 9999 of 10000 as "100.0%", but the counts beside it
    // still tell the difference.
    const double percent = static_cast<double>(hit) * 100.0 / static_cast<double>(total);
    return fmt::format("{:.1f}% <small>{} / {}</small>", percent, hit, total);
}

// Returns the cards as text; the caller appends them to its page.
std::string HtmlReportWriter::AppendSummaryCards(const HtmlReportSummary& summary)
{
    std::string html = "<div class=cards><div class=card>Line coverage<strong>";
    html += FormatPercentCell(summary.hitLines, summary.lines);
    html += "</strong></div><div class=card>Function coverage<strong>";
    html += FormatPercentCell(summary.hitFunctions, summary.functions);
    html += "</strong></div><div class=card>Uncovered lines<strong>";
    // This unsigned subtraction needs hitLines to be no larger than lines. LoadSourcePage ensures
    // it by raising hitLines only for records it has also counted in lines, and adding summaries
    // keeps it so.
    html += std::to_string(summary.lines - summary.hitLines);
    html += "</strong></div></div>";
    return html;
}

// assetPrefix leads from the page to the report's root: "../" for pages in files/, empty for
// index.html. It goes into the markup unescaped, unlike the title.
std::string HtmlReportWriter::AppendPageHead(std::string_view title, std::string_view assetPrefix)
{
    const std::string prefix(assetPrefix);
    const std::string escapedTitle = EscapeHtml(title);
    std::string html = "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
                       "content=\"width=device-width,initial-scale=1\"><title>";
    html += escapedTitle;
    html += " \u00b7 quarrow</title><link rel=stylesheet href=\"";
    html += prefix;
    // Deferred scripts run in document order once the page is parsed, so navigation.js runs before
    // coverage.js and the data block at the end of the page already exists by then.
    html += "coverage.css\"><script defer src=\"";
    html += prefix;
    html += "navigation.js\"></script><script defer src=\"";
    html += prefix;
    html += "coverage.js\"></script></head><body><div id=\"report-app\" hidden></div><div id=\"report-fallback\">"
            "<header><a class=brand href=\"";
    html += prefix;
    html += "index.html\">quarrow</a> <small>/ coverage review</small></header><main><h1>";
    html += escapedTitle;
    html += "</h1>";
    return html;
}

std::string HtmlReportWriter::AppendDataBlock(const nlohmann::json& document)
{
    return DataBlockOf(EscapeJson(document));
}

// Adds one source line twice, as an entry in the document's "lines" and as a table row in the
// page, so that both views hold the same lines in the same order.
void HtmlReportWriter::AppendSourceLine(const LineTable& lines, nlohmann::json& document, std::string& page,
                                        uint32_t number, std::string_view text)
{
    // Larger numbers cannot be keys of the table; the cast would turn them into negative ones.
    const auto found = number <= static_cast<uint32_t>(INT32_MAX) ? lines.find(static_cast<int32_t>(number))
                                                                   : lines.end();
    const char* rowClass = "neutral";
    std::string countText;
    // Null means that there is no executable record for the line, which differs from "0" for a
    // line that was never reached.
    nlohmann::json hits = nullptr;
    if (found != lines.end()) {
        const int64_t count = found->second.execution_count;
        // Counts travel as strings because a JavaScript number loses digits above 2^53.
        hits = CountText(count);
        if (count != 0) {
            rowClass = "hit";
            countText = "+ " + CountText(count);
        } else {
            rowClass = "miss";
            countText = "\u2212 " + CountText(count);
        }
    }

    nlohmann::json entry = nlohmann::json::object();
    entry["hits"] = std::move(hits);
    entry["number"] = static_cast<int64_t>(number);
    // The text goes in raw, as EscapeJson treats it when the document is serialised; the HTML copy
    // below is escaped separately.
    entry["text"] = std::string(text);
    document["lines"].push_back(std::move(entry));

    const std::string n = std::to_string(number);
    // The id is the target of "#L12" style links, both from the line number in this row and from
    // the function table.
    page += "<tr id=\"L";
    page += n;
    page += "\" class=\"";
    page += rowClass;
    page += "\"><td class=number><a href=\"#L";
    page += n;
    page += "\">";
    page += n;
    page += "</a></td><td class=count>";
    page += countText;
    page += "</td><td><pre>";
    page += EscapeHtml(text);
    page += "</pre></td></tr>";
}

namespace HtmlReport {

// Builds the page and its JSON document side by side. The document is serialised after the last
// row has been added, since AppendSourceLine keeps extending it.
RenderedSource RenderSourcePage(const SourcePage& source, const HtmlReportOptions& options)
{
    nlohmann::json document = nlohmann::json::object();
    document["href"] = source.pageReference;
    document["kind"] = "source";
    document["name"] = source.displayPath;
    document["summary"] = SummaryJson(source.summary);
    document["title"] = options.title;
    document["functions"] = nlohmann::json::array();
    document["lines"] = nlohmann::json::array();
    for (const Database::FunctionCoverageRecord& function : source.functions) {
        nlohmann::json entry = nlohmann::json::object();
        entry["hits"] = CountText(function.hit_count);
        entry["line"] = function.start_line;
        entry["name"] = function.function_name;
        document["functions"].push_back(std::move(entry));
    }

    std::string page = HtmlReportWriter::AppendPageHead(source.displayPath, "../");
    page += "<a href=../index.html>\u2190 All files</a>";
    page += HtmlReportWriter::AppendSummaryCards(source.summary);
    if (!source.functions.empty()) {
        page += "<details><summary>Functions (";
        page += std::to_string(source.functions.size());
        page += ")</summary><div class=scroll><table><thead><tr><th>Function</th><th>Hits</th></tr></thead><tbody>";
        for (const Database::FunctionCoverageRecord& function : source.functions) {
            page += "<tr><td>";
            // A start line below 1 has no row to jump to, so the name stands without a link.
            if (function.start_line < 1) {
                page += HtmlReportWriter::EscapeHtml(function.function_name);
            } else {
                page += "<a href=\"#L";
                page += std::to_string(function.start_line);
                page += "\">";
                page += HtmlReportWriter::EscapeHtml(function.function_name);
                page += "</a>";
            }
            page += "</td><td>";
            page += CountText(function.hit_count);
            page += "</td></tr>";
        }
        page += "</tbody></table></div></details>";
    }

    const bool available = source.sourceLines.has_value();
    document["available"] = available;
    if (!available) {
        page += "<p class=notice>Source unavailable. Recorded coverage is shown below. "
                "Use --html-source-root to locate a moved checkout.</p>";
    }
    page += "<div class=toolbar><button id=previous>Previous uncovered</button><button id=next>Next "
            "uncovered</button><span class=muted>+ covered \u00b7 \u2212 uncovered \u00b7 blank: "
            "non-executable / no data</span></div><div class=scroll><table class=source "
            "aria-label=\"Source coverage\"><thead><tr><th>Line</th><th>Hits</th><th>Source</th></tr></thead>"
            "<tbody>";

    // Counts the rows written from the source text. It stays 0 when the source is unavailable, so
    // each recorded line then gets a placeholder row below.
    uint64_t linesRead = 0;
    if (available) {
        for (const std::string& line : *source.sourceLines) {
            ++linesRead;
            HtmlReportWriter::AppendSourceLine(source.lines, document, page, static_cast<uint32_t>(linesRead), line);
        }
    }
    const std::string_view placeholder = available ? "[Line beyond current source]" : "[Source unavailable]";
    for (int32_t recorded : source.recordedLines) {
        if (static_cast<uint64_t>(recorded) > linesRead)
            HtmlReportWriter::AppendSourceLine(source.lines, document, page, static_cast<uint32_t>(recorded),
                                               placeholder);
    }

    page += "</tbody></table></div>";
    AppendFooter(page);
    // The page and the data script carry the same JSON text: serialise it once.
    const std::string documentText = EscapeJson(document);
    page += DataBlockOf(documentText);
    // The same form as MakeSourceDataScript produces, built from the finished text; a change to
    // the call must be made in both places.
    std::string script = "window.quarrowSource(";
    script += EscapeJson(nlohmann::json(source.pageReference));
    script += ",";
    script += documentText;
    script += ");\n";
    return {std::move(page), std::move(script)};
}

std::string RenderNavigationScript(const ReportOverview& overview)
{
    return MakeNavigationScript(NavigationJson(overview.files));
}

std::string RenderIndexPage(const ReportOverview& overview, const HtmlReportOptions& options)
{
    nlohmann::json overviewDocument = nlohmann::json::object();
    nlohmann::json directoryList = nlohmann::json::array();
    std::string index = HtmlReportWriter::AppendPageHead(options.title, "");
    index += "<p class=muted>Explore coverage, review source, and find the paths still untested.</p>";
    index += HtmlReportWriter::AppendSummaryCards(overview.total);
    index += "<details><summary>Directories (";
    index += std::to_string(overview.directories.size());
    index += ")</summary><div class=scroll><table><thead><tr><th>Directory</th><th>Lines</th><th>Functions</th>"
             "</tr></thead><tbody>";
    // One pass fills both the table and the JSON list, so they agree in order and numbers.
    for (const auto& [name, summary] : overview.directories) {
        index += "<tr><td>";
        index += HtmlReportWriter::EscapeHtml(name);
        index += "</td><td>";
        index += HtmlReportWriter::FormatPercentCell(summary.hitLines, summary.lines);
        index += "</td><td>";
        index += HtmlReportWriter::FormatPercentCell(summary.hitFunctions, summary.functions);
        index += "</td></tr>";
        nlohmann::json entry = nlohmann::json::object();
        entry["name"] = name;
        entry["summary"] = SummaryJson(summary);
        directoryList.push_back(std::move(entry));
    }
    index += "</tbody></table></div></details><h2>Files</h2><div class=toolbar><label>Find file <input id=search "
             "type=search placeholder=\"Filter by path\"></label><label><input id=missed type=checkbox> With "
             "uncovered lines</label><button id=sort>Most uncovered first</button><span id=results role=status>";
    index += std::to_string(overview.files.size());
    index += " files shown</span></div>";
    if (overview.files.empty())
        index += "<p class=notice>No source files in this coverage database.</p>";
    index += "<div class=scroll><table id=files><thead><tr><th>Source file</th><th>Lines</th><th>Functions</th>"
             "</tr></thead><tbody>";
    for (const NavigationItem& file : overview.files) {
        // The number of uncovered lines in the file, kept on the row as a plain number apart from
        // the formatted cells.
        index += "<tr data-missing=\"";
        index += std::to_string(file.summary.lines - file.summary.hitLines);
        index += "\"><td><a href=\"";
        // Needs no escaping, because LoadSourcePage builds the reference from fixed text and a
        // number.
        index += file.href;
        index += "\">";
        index += HtmlReportWriter::EscapeHtml(file.name);
        index += "</a></td><td>";
        index += HtmlReportWriter::FormatPercentCell(file.summary.hitLines, file.summary.lines);
        index += "</td><td>";
        index += HtmlReportWriter::FormatPercentCell(file.summary.hitFunctions, file.summary.functions);
        index += "</td></tr>";
    }
    index += "</tbody></table></div>";
    AppendFooter(index);
    overviewDocument["directories"] = std::move(directoryList);
    overviewDocument["files"] = NavigationJson(overview.files);
    overviewDocument["kind"] = "overview";
    overviewDocument["summary"] = SummaryJson(overview.total);
    overviewDocument["title"] = options.title;
    // The data block also closes body and html, so nothing may be appended after it.
    index += HtmlReportWriter::AppendDataBlock(overviewDocument);
    return index;
}

} // namespace HtmlReport
} // namespace Output
