#include "output/HtmlReportWriter.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "output/HtmlReportAssets.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Output {
namespace {

namespace fs = std::filesystem;

// A failure that ends the export; its text follows "Failed to export HTML report: ".
class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string SystemMessage(DWORD code)
{
    std::string text = std::system_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

[[noreturn]] void FailWithLastError(std::string_view what, const fs::path& path)
{
    const DWORD code = GetLastError();
    throw ExportFailure(fmt::format("{} {}: {}", what, Utils::ToUtf8(path.wstring()), SystemMessage(code)));
}

[[noreturn]] void FailWithCode(std::string_view what, const fs::path& path, const std::error_code& ec)
{
    throw ExportFailure(fmt::format("{} {}: {}", what, Utils::ToUtf8(path.wstring()), ec.message()));
}

// The final path of an existing entry (links resolved), empty when it cannot be opened.
std::wstring FinalPathOf(const fs::path& path)
{
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    std::wstring final(1024, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
    if (length >= final.size()) {
        final.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
    }
    CloseHandle(handle);
    if (length == 0 || length >= final.size())
        return {};
    final.resize(length);
    return final;
}

// A symbolic link, junction or any other reparse point, judged without
// following it; a missing entry is none. Besides the reparse attribute, an
// entry whose resolved path is not its folder's resolved path plus its own
// name counts as a link too: Wine shows links to files as plain files.
bool IsLinkEntry(const fs::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true;
    const std::wstring self = FinalPathOf(path);
    const std::wstring parent = FinalPathOf(path.parent_path());
    if (self.empty() || parent.empty())
        return true;
    const std::wstring expected = (fs::path(parent) / path.filename()).wstring();
    return CompareStringOrdinal(self.c_str(), static_cast<int>(self.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL;
}

// Closes a Windows handle when it goes away.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle()
    {
        if (Valid())
            CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    HANDLE Release()
    {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE handle_;
};

class OutputFile {
public:
    explicit OutputFile(const fs::path& path)
        : path_(path),
          file_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        if (!file_.Valid())
            FailWithLastError("Cannot open", path_);
    }

    void Write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_.Get(), bytes.data(), chunk, &written, nullptr) || written == 0)
                FailWithLastError("Cannot write", path_);
            bytes.remove_prefix(written);
        }
    }

    void Close()
    {
        if (!CloseHandle(file_.Release()))
            FailWithLastError("Cannot close", path_);
    }

private:
    fs::path path_;
    FileHandle file_;
};

// Reads a source file line by line: lines end at '\n', one trailing '\r' is
// dropped, a last line without '\n' still counts.
class SourceReader {
public:
    explicit SourceReader(const fs::path& path)
        : file_(path.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                           nullptr))
    {
    }

    bool IsOpen() const { return file_.Valid(); }

    // False at the end. Returns false and sets failed() on a read error.
    bool NextLine(std::string& line)
    {
        line.clear();
        for (;;) {
            if (position_ == buffer_.size()) {
                if (atEnd_)
                    break;
                Fill();
                if (failed_)
                    return false;
                continue;
            }
            const auto begin = buffer_.begin() + static_cast<ptrdiff_t>(position_);
            const auto newline = std::find(begin, buffer_.end(), '\n');
            line.append(begin, newline);
            if (newline != buffer_.end()) {
                position_ = static_cast<size_t>(newline - buffer_.begin()) + 1;
                haveText_ = false;
                TrimCarriageReturn(line);
                return true;
            }
            position_ = buffer_.size();
            haveText_ = true;
        }
        if (haveText_) {
            haveText_ = false;
            TrimCarriageReturn(line);
            return true;
        }
        return false;
    }

    bool Failed() const { return failed_; }

private:
    static void TrimCarriageReturn(std::string& line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }

    void Fill()
    {
        buffer_.resize(64 * 1024);
        DWORD read = 0;
        if (!ReadFile(file_.Get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &read, nullptr)) {
            failed_ = true;
            buffer_.clear();
            position_ = 0;
            return;
        }
        buffer_.resize(read);
        position_ = 0;
        if (read == 0)
            atEnd_ = true;
    }

    FileHandle file_;
    std::vector<char> buffer_;
    size_t position_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool haveText_ = false;
};

std::string DisplayPathOf(const Database::FileRecord& file)
{
    std::string display = file.relative_path ? *file.relative_path : file.path;
    std::replace(display.begin(), display.end(), '\\', '/');
    return display;
}

std::string DirectoryOf(const std::string& displayPath)
{
    const size_t slash = displayPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return displayPath.substr(0, slash);
}

std::string CountText(int64_t count)
{
    // Counts are unsigned in the database; SQLite hands them over as 64-bit signed values.
    return std::to_string(static_cast<uint64_t>(count));
}

void AppendFooter(std::string& page)
{
    page += "<footer>Coverage reflects the recorded run. Source text is read at export time.</footer></main></div>";
}

struct NavigationItem {
    std::string directory;
    std::string href;
    std::string name;
    HtmlReportSummary summary;
};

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

} // namespace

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
    if (total == 0)
        return "<span class=muted>N/A</span> <small>0 / 0</small>";
    const double percent = static_cast<double>(hit) * 100.0 / static_cast<double>(total);
    return fmt::format("{:.1f}% <small>{} / {}</small>", percent, hit, total);
}

std::string HtmlReportWriter::AppendSummaryCards(const HtmlReportSummary& summary)
{
    std::string html = "<div class=cards><div class=card>Line coverage<strong>";
    html += FormatPercentCell(summary.hitLines, summary.lines);
    html += "</strong></div><div class=card>Function coverage<strong>";
    html += FormatPercentCell(summary.hitFunctions, summary.functions);
    html += "</strong></div><div class=card>Uncovered lines<strong>";
    html += std::to_string(summary.lines - summary.hitLines);
    html += "</strong></div></div>";
    return html;
}

std::string HtmlReportWriter::AppendPageHead(std::string_view title, std::string_view assetPrefix)
{
    const std::string prefix(assetPrefix);
    const std::string escapedTitle = EscapeHtml(title);
    std::string html = "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
                       "content=\"width=device-width,initial-scale=1\"><title>";
    html += escapedTitle;
    html += " \u00b7 quarrow</title><link rel=stylesheet href=\"";
    html += prefix;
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

namespace {

// The data block around a document's JSON text (as made by EscapeJson).
std::string DataBlockOf(std::string_view jsonText)
{
    std::string html = "<script type=\"application/json\" id=\"coverage-data\">";
    html += jsonText;
    html += "</script></body></html>";
    return html;
}

} // namespace

std::string HtmlReportWriter::AppendDataBlock(const nlohmann::json& document)
{
    return DataBlockOf(EscapeJson(document));
}

void HtmlReportWriter::AppendSourceLine(const LineTable& lines, nlohmann::json& document, std::string& page,
                                        uint32_t number, std::string_view text)
{
    const auto found = number <= static_cast<uint32_t>(INT32_MAX) ? lines.find(static_cast<int32_t>(number))
                                                                   : lines.end();
    const char* rowClass = "neutral";
    std::string countText;
    nlohmann::json hits = nullptr;
    if (found != lines.end()) {
        const int64_t count = found->second.execution_count;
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
    entry["text"] = std::string(text);
    document["lines"].push_back(std::move(entry));

    const std::string n = std::to_string(number);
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

std::filesystem::path HtmlReportWriter::ResolveSourcePath(const Database::FileRecord& file,
                                                          const HtmlReportOptions& options)
{
    if (options.sourceRoot.empty())
        return fs::path(Utils::FromUtf8(file.path));

    const std::string& recorded = file.relative_path ? *file.relative_path : file.path;
    const fs::path relative = fs::path(Utils::FromUtf8(recorded)).lexically_normal();
    if (relative.empty() || relative == fs::path(L".") || relative.has_root_name() || relative.has_root_directory())
        return {};
    for (const fs::path& element : relative) {
        if (element == fs::path(L".."))
            return {};
    }
    return fs::path(options.sourceRoot) / relative;
}

void HtmlReportWriter::RemoveStalePages(const std::filesystem::path& directory, std::string_view extension,
                                        size_t count)
{
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        FailWithCode("Cannot list", directory, ec);

    std::vector<fs::path> stale;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = Utils::ToUtf8(path.filename().wstring());
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        const std::string_view stem = std::string_view(name).substr(0, dot);
        const std::string_view ext = std::string_view(name).substr(dot);
        if (ext != extension || stem.size() < 6 || stem.substr(0, 5) != "file-" || stem[5] == '0')
            continue;
        if (!std::all_of(stem.begin() + 5, stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Kept names are file-1 .. file-count; longer digit strings are beyond any count.
        const std::string_view digits = stem.substr(5);
        if (digits.size() <= 19 && std::stoull(std::string(digits)) <= count)
            continue;
        std::error_code statusError;
        if (!fs::is_regular_file(fs::status(path, statusError)) || IsLinkEntry(path))
            continue;
        stale.push_back(path);
    }
    if (ec)
        FailWithCode("Cannot list", directory, ec);

    for (const fs::path& path : stale) {
        if (!DeleteFileW(path.c_str()))
            FailWithLastError("Cannot delete", path);
    }
}

void HtmlReportWriter::WriteTextFile(const std::filesystem::path& path, std::string_view text)
{
    OutputFile file(path);
    file.Write(text);
    file.Close();
}

void HtmlReportWriter::WriteAsset(const std::filesystem::path& path, std::span<const std::string_view> pieces)
{
    OutputFile file(path);
    for (std::string_view piece : pieces)
        file.Write(piece);
    file.Close();
}

bool HtmlReportWriter::Write(std::string& error, Database::CoverageDatabase& database,
                             const std::wstring& outputDirectory, const HtmlReportOptions& options)
{
    error.clear();
    if (!database.IsOpen()) {
        error = "Database not open";
        Log::Error("Write", "HTML report not written: {}", error);
        return false;
    }
    if (outputDirectory.empty()) {
        error = "HTML output directory must not be empty";
        Log::Error("Write", "HTML report not written: {}", error);
        return false;
    }

    try {
        const fs::path out(outputDirectory);
        const fs::path filesDir = out / L"files";
        const fs::path dataDir = out / L"data";
        for (const fs::path& dir : {filesDir, dataDir}) {
            if (IsLinkEntry(dir))
                throw ExportFailure("Report source directories must not be symbolic links");
        }
        for (const fs::path& dir : {filesDir, dataDir}) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec)
                FailWithCode("Cannot create directory", dir, ec);
        }

        WriteAsset(out / L"coverage.css", HtmlReportAssets::CoverageCss());
        WriteAsset(out / L"coverage.js", HtmlReportAssets::CoverageJs());
        WriteAsset(out / L"licenses.txt", HtmlReportAssets::Licenses());

        std::vector<Database::FileRecord> files = database.GetFiles();
        std::stable_sort(files.begin(), files.end(),
                         [](const Database::FileRecord& a, const Database::FileRecord& b) { return a.path < b.path; });

        HtmlReportSummary total;
        std::map<std::string, HtmlReportSummary> directories;
        std::vector<NavigationItem> navigation;
        std::string indexRows;
        std::string line;

        for (size_t index = 0; index < files.size(); ++index) {
            const Database::FileRecord& file = files[index];
            const std::string number = std::to_string(index + 1);

            const std::vector<Database::LineCoverageRecord> lineRecords = database.GetLineCoverage(file.path);
            const std::vector<Database::FunctionCoverageRecord> functions = database.GetFunctionCoverage(file.path);

            HtmlReportSummary summary;
            LineTable lineTable;
            std::set<int32_t> recordedLines;
            for (const Database::LineCoverageRecord& record : lineRecords) {
                if (record.line_number <= 0 || !record.is_executable)
                    continue;
                ++summary.lines;
                if (record.execution_count != 0)
                    ++summary.hitLines;
                lineTable[record.line_number] = record;
                recordedLines.insert(record.line_number);
            }
            for (const Database::FunctionCoverageRecord& function : functions) {
                ++summary.functions;
                if (function.hit_count != 0)
                    ++summary.hitFunctions;
                if (function.start_line > 0)
                    recordedLines.insert(function.start_line);
            }

            AddSummary(total, summary);
            const std::string displayPath = DisplayPathOf(file);
            const std::string directory = DirectoryOf(displayPath);
            AddSummary(directories[directory], summary);

            const std::string pageName = "file-" + number + ".html";
            const std::string pageReference = "files/" + pageName;
            navigation.push_back({directory, pageReference, displayPath, summary});

            indexRows += "<tr data-missing=\"";
            indexRows += std::to_string(summary.lines - summary.hitLines);
            indexRows += "\"><td><a href=\"files/";
            indexRows += pageName;
            indexRows += "\">";
            indexRows += EscapeHtml(displayPath);
            indexRows += "</a></td><td>";
            indexRows += FormatPercentCell(summary.hitLines, summary.lines);
            indexRows += "</td><td>";
            indexRows += FormatPercentCell(summary.hitFunctions, summary.functions);
            indexRows += "</td></tr>";

            nlohmann::json document = nlohmann::json::object();
            document["href"] = pageReference;
            document["kind"] = "source";
            document["name"] = displayPath;
            document["summary"] = SummaryJson(summary);
            document["title"] = options.title;
            document["functions"] = nlohmann::json::array();
            document["lines"] = nlohmann::json::array();
            for (const Database::FunctionCoverageRecord& function : functions) {
                nlohmann::json entry = nlohmann::json::object();
                entry["hits"] = CountText(function.hit_count);
                entry["line"] = function.start_line;
                entry["name"] = function.function_name;
                document["functions"].push_back(std::move(entry));
            }

            std::string page = AppendPageHead(displayPath, "../");
            page += "<a href=../index.html>\u2190 All files</a>";
            page += AppendSummaryCards(summary);
            if (!functions.empty()) {
                page += "<details><summary>Functions (";
                page += std::to_string(functions.size());
                page += ")</summary><div class=scroll><table><thead><tr><th>Function</th><th>Hits</th></tr></thead><tbody>";
                for (const Database::FunctionCoverageRecord& function : functions) {
                    page += "<tr><td>";
                    if (function.start_line < 1) {
                        page += EscapeHtml(function.function_name);
                    } else {
                        page += "<a href=\"#L";
                        page += std::to_string(function.start_line);
                        page += "\">";
                        page += EscapeHtml(function.function_name);
                        page += "</a>";
                    }
                    page += "</td><td>";
                    page += CountText(function.hit_count);
                    page += "</td></tr>";
                }
                page += "</tbody></table></div></details>";
            }

            SourceReader source(ResolveSourcePath(file, options));
            const bool available = source.IsOpen();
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

            uint64_t linesRead = 0;
            if (available) {
                while (source.NextLine(line)) {
                    ++linesRead;
                    AppendSourceLine(lineTable, document, page, static_cast<uint32_t>(linesRead), line);
                }
                if (source.Failed())
                    throw ExportFailure("Failed to read source: " + file.path);
            }
            const std::string_view placeholder = available ? "[Line beyond current source]" : "[Source unavailable]";
            for (int32_t recorded : recordedLines) {
                if (static_cast<uint64_t>(recorded) > linesRead)
                    AppendSourceLine(lineTable, document, page, static_cast<uint32_t>(recorded), placeholder);
            }

            page += "</tbody></table></div>";
            AppendFooter(page);
            // The page and the data script carry the same JSON text: serialise it once.
            const std::string documentText = EscapeJson(document);
            page += DataBlockOf(documentText);
            WriteTextFile(filesDir / Utils::FromUtf8(pageName), page);
            std::string script = "window.quarrowSource(";
            script += EscapeJson(nlohmann::json(pageReference));
            script += ",";
            script += documentText;
            script += ");\n";
            WriteTextFile(dataDir / Utils::FromUtf8("file-" + number + ".js"), script);
        }

        WriteTextFile(out / L"navigation.js", MakeNavigationScript(NavigationJson(navigation)));

        nlohmann::json overview = nlohmann::json::object();
        nlohmann::json directoryList = nlohmann::json::array();
        std::string index = AppendPageHead(options.title, "");
        index += "<p class=muted>Explore coverage, review source, and find the paths still untested.</p>";
        index += AppendSummaryCards(total);
        index += "<details><summary>Directories (";
        index += std::to_string(directories.size());
        index += ")</summary><div class=scroll><table><thead><tr><th>Directory</th><th>Lines</th><th>Functions</th>"
                 "</tr></thead><tbody>";
        for (const auto& [name, summary] : directories) {
            index += "<tr><td>";
            index += EscapeHtml(name);
            index += "</td><td>";
            index += FormatPercentCell(summary.hitLines, summary.lines);
            index += "</td><td>";
            index += FormatPercentCell(summary.hitFunctions, summary.functions);
            index += "</td></tr>";
            nlohmann::json entry = nlohmann::json::object();
            entry["name"] = name;
            entry["summary"] = SummaryJson(summary);
            directoryList.push_back(std::move(entry));
        }
        index += "</tbody></table></div></details><h2>Files</h2><div class=toolbar><label>Find file <input id=search "
                 "type=search placeholder=\"Filter by path\"></label><label><input id=missed type=checkbox> With "
                 "uncovered lines</label><button id=sort>Most uncovered first</button><span id=results role=status>";
        index += std::to_string(files.size());
        index += " files shown</span></div>";
        if (files.empty())
            index += "<p class=notice>No source files in this coverage database.</p>";
        index += "<div class=scroll><table id=files><thead><tr><th>Source file</th><th>Lines</th><th>Functions</th>"
                 "</tr></thead><tbody>";
        index += indexRows;
        index += "</tbody></table></div>";
        AppendFooter(index);
        overview["directories"] = std::move(directoryList);
        overview["files"] = NavigationJson(navigation);
        overview["kind"] = "overview";
        overview["summary"] = SummaryJson(total);
        overview["title"] = options.title;
        index += AppendDataBlock(overview);
        WriteTextFile(out / L"index.html", index);

        RemoveStalePages(filesDir, ".html", files.size());
        RemoveStalePages(dataDir, ".js", files.size());
    } catch (const std::exception& failure) {
        error = std::string("Failed to export HTML report: ") + failure.what();
        Log::Error("Write", "{}", error);
        return false;
    }
    Log::Info("Write", "HTML report written to {}", Utils::ToUtf8(outputDirectory));
    return true;
}

} // namespace Output
