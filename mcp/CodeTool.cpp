// The code tool: one recorded source file's line coverage and its uncovered
// code as segments, bounded in size.

#include "mcp/CoverageTools.h"
#include "mcp/ToolContext.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Mcp {

namespace {

// Row limit for the query that lists the distinct recorded paths. Code runs that query only when
// the requested path has no rows under its exact spelling.
constexpr int32_t RecordedPathCap = 200000;
constexpr size_t UnresolvedCandidates = 5;
// Compared with the size of the printed answer as a std::string, so it counts UTF-8 bytes,
// indentation included.
constexpr size_t ResponseCap = 32768;
// One file's line rows read at most (a source of a million lines is far beyond any real one).
constexpr int32_t FileLineCap = 1000000;

// The replace handler matters: with the default one, dump throws on text that is not valid UTF-8,
// and the answer holds paths taken from the client and the database. Code also uses the length of
// this text to decide how many segments fit.
std::string PrintedAnswer(const nlohmann::json& answer)
{
    return answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json SegmentToJson(const UncoveredSegment& segment)
{
    return {{"startLine", segment.startLine},
            {"endLine", segment.endLine},
            {"code", segment.code},
            {"reason", OptionalTextToJson(segment.reason)},
            {"contextBefore", OptionalTextToJson(segment.contextBefore)},
            {"contextAfter", OptionalTextToJson(segment.contextAfter)},
            {"truncated", segment.truncated}};
}

// Gives the text as a complete SQL literal, outer quotes included, with each inner quote doubled:
// O'Neil.cpp becomes 'O''Neil.cpp'. NUL gets no treatment here, so ReadLineRows turns such paths
// away first.
std::string SqlTextLiteral(std::string_view text)
{
    std::string literal = "'";
    for (char c : text) {
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}

// The rows of one recorded path (exact, case-sensitive), under the limits.
// False when the statement failed; LastError() of the database says why.
bool ReadLineRows(Database::CoverageDatabase& database, const std::string& path,
                  std::vector<Database::LineCoverageRecord>& rows, const Database::QueryLimits& limits)
{
    // Cleared first because Code passes the same vector a second time after resolving the path. An
    // empty vector with a true result means that nothing is recorded under this spelling.
    rows.clear();
    // A NUL cannot be part of a stored path that SQL text can name.
    if (path.find('\0') != std::string::npos)
        return true;
    Database::QueryResult result;
    if (!database.ExecuteReadOnlyQuery("SELECT line_number, execution_count, is_executable FROM line_coverage WHERE "
                                       "file_path = " +
                                           SqlTextLiteral(path) + " ORDER BY line_number",
                                       FileLineCap, result, limits))
        return false;
    rows.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        if (row.size() < 3)
            continue;
        Database::LineCoverageRecord record;
        record.file_path = path;
        // A value is used only when its kind is 1, the kind read through intValue. Otherwise the
        // line number and count fall back to 0 and the line counts as executable, so a row without
        // a usable flag still enters the totals.
        record.line_number = row[0].kind == 1 ? static_cast<int32_t>(row[0].intValue) : 0;
        record.execution_count = row[1].kind == 1 ? row[1].intValue : 0;
        record.is_executable = row[2].kind == 1 ? row[2].intValue != 0 : true;
        rows.push_back(std::move(record));
    }
    return true;
}

// Rewrites both the segment list and the truncation note from the current segments, so it must run
// again after every cut. Total is the number of segments found, produced the number that
// ReadSourceSnippets returned, and segments what is left after the size cuts. With 40 found, 25
// produced and 10 left, the note reports 30 omitted and names both limits.
void BuildSegmentTruncation(nlohmann::json& answer, int32_t total, const SourceSnippets& snippets, size_t produced,
                            const nlohmann::json& segments)
{
    answer["segments"] = segments;
    // Drops the note of an earlier call, so that an answer holding every segment carries none.
    answer.erase("truncation");
    const auto n = static_cast<int32_t>(segments.size());
    if (n >= total)
        return;
    std::string reason;
    if (snippets.perFileLimitReached) {
        // Fewer segments than were produced means the size cap removed some on top of the per-file
        // limit.
        reason = static_cast<size_t>(n) < produced
                     ? fmt::format("Both limits applied: the per-file limit of {} segments, and this server's "
                                   "{}-character cap on the size of one response.",
                                   MaxSegmentsPerFile, ResponseCap)
                     : fmt::format("The per-file limit of {} segments was reached.", MaxSegmentsPerFile);
    } else {
        reason = fmt::format("This server's {}-character cap on the size of one response was reached.", ResponseCap);
    }
    answer["truncation"] = {{"totalSegmentCount", total},
                            {"returnedSegmentCount", n},
                            {"omittedSegmentCount", total - n},
                            {"reason", std::move(reason)}};
}

} // namespace

// Appends to paths without clearing it. The sorted order carries over to the callers: it decides
// which of several equal normal forms wins and which candidates an error message lists.
bool ReadRecordedPaths(Database::CoverageDatabase& database, std::vector<std::string>& paths,
                       const Database::QueryLimits& limits)
{
    Database::QueryResult result;
    if (!database.ExecuteReadOnlyQuery("SELECT DISTINCT file_path FROM line_coverage ORDER BY file_path",
                                       RecordedPathCap, result, limits))
        return false;
    for (const auto& row : result.rows) {
        // Kind 3 is the kind read through textValue; rows of another kind are passed over.
        if (!row.empty() && row[0].kind == 3)
            paths.push_back(row[0].textValue);
    }
    return true;
}

// Builds a form for comparison only: "C:\Src\.\A\..\B.cpp" becomes "c:/src/b.cpp". Queries and
// file access need the recorded spelling, since case is lost here. The work is purely on the text
// and never touches the disk.
std::string NormalizeRecordedPath(std::string_view path)
{
    if (path.empty())
        return {};
    // Lexical normal form on '/'-separated segments; a leading root ("/",
    // "//server", "C:" or "C:/") is kept as written.
    std::string text(path);
    // Has to come before the root is detected and the text is split, as both look only for '/'.
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string root;
    size_t at = 0;
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        root = text.substr(0, 2);
        at = 2;
    }
    // "C:/a" is rooted, while "C:a" keeps the bare root "C:" and comes out as "c:a".
    const bool rooted = at < text.size() && text[at] == '/';
    if (rooted)
        root += '/';
    // These views point into text, which must stay unchanged until the result has been joined.
    std::vector<std::string_view> segments;
    const std::string_view view(text);
    while (at < view.size()) {
        // Runs of separators collapse, also at the front: "a//b" gives "a/b" and "\\server\x"
        // gives "/server/x".
        while (at < view.size() && view[at] == '/')
            ++at;
        if (at >= view.size())
            break;
        const size_t end = std::min(view.find('/', at), view.size());
        const std::string_view segment = view.substr(at, end - at);
        at = end;
        if (segment == ".")
            continue;
        if (segment == "..") {
            // A ".." removes the ordinary segment before it. With none left to remove, it is kept
            // in a path that is not rooted, so "a/../../b" gives "../b", while "/../b" gives "/b".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
                continue;
            }
            if (rooted)
                continue; // ".." directly below a root goes
        }
        segments.push_back(segment);
    }
    std::string normal = root;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            normal += '/';
        normal += segments[i];
    }
    // Reached when the segments cancel out without a root, as in "a/..".
    if (normal.empty())
        normal = ".";
    // Folds ASCII letters only, so names that differ in the case of other letters stay different.
    normal = Utils::ToLowerAscii(normal);
    // Only a root can leave a trailing slash here: "C:/" becomes "c:", while a lone "/" stays.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// True when shorter is a proper tail of longer that starts right after a '/'. "c:/src/main.cpp"
// ends in "main.cpp", but "domain.cpp" does not. Equal texts give false, so callers test equality
// themselves. Both sides must already be in normal form.
bool IsPathSuffix(std::string_view longer, std::string_view shorter)
{
    if (shorter.size() >= longer.size())
        return false;
    // The size check above keeps this offset, and the index of the character before the tail,
    // within range.
    if (longer.substr(longer.size() - shorter.size()) != shorter)
        return false;
    return longer[longer.size() - shorter.size() - 1] == '/';
}

// Each pair holds the recorded spelling and its normal form; request must be in normal form too.
// The suffix test runs both ways, so a short request finds a longer recorded path and an absolute
// request finds a relative one. A second hit gives no value, because choosing one could report the
// coverage of the wrong file.
std::optional<std::string> FindUniquePathMatch(const std::vector<std::pair<std::string, std::string>>& pairs,
                                               const std::string& request)
{
    const std::string* match = nullptr;
    for (const auto& [recorded, form] : pairs) {
        if (form == request || IsPathSuffix(request, form) || IsPathSuffix(form, request)) {
            if (match)
                return std::nullopt;
            match = &recorded;
        }
    }
    if (!match)
        return std::nullopt;
    return *match;
}

// Returns the recorded spelling, which the exact, case-sensitive lookup in ReadLineRows needs.
std::optional<std::string> ResolveRecordedPath(const std::string& request, const std::vector<std::string>& recorded)
{
    const std::string wanted = NormalizeRecordedPath(request);
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(recorded.size());
    for (const auto& path : recorded)
        pairs.emplace_back(path, NormalizeRecordedPath(path));
    // Equal forms are tried before suffixes. With "lib/src/a.cpp" and "src/a.cpp" recorded, the
    // request "src/a.cpp" takes the second here, where the suffix search alone would find two hits
    // and give up.
    for (const auto& [path, form] : pairs) {
        if (form == wanted)
            return path;
    }
    return FindUniquePathMatch(pairs, wanted);
}

// Suggests recorded paths with the same file name, ignoring ASCII case, and falls back to the
// first recorded paths when there are none. The candidates are pointers into recorded, so nothing
// is copied until the message is formatted.
std::string DescribeUnresolvedPath(const std::string& request, const std::vector<std::string>& recorded)
{
    const std::string key = Utils::ToLowerAscii(FileNameOf(request));
    std::vector<const std::string*> candidates;
    for (const auto& path : recorded) {
        if (candidates.size() >= UnresolvedCandidates)
            break;
        if (Utils::ToLowerAscii(FileNameOf(path)) == key)
            candidates.push_back(&path);
    }
    if (candidates.empty()) {
        for (size_t i = 0; i < recorded.size() && i < UnresolvedCandidates; ++i)
            candidates.push_back(&recorded[i]);
    }
    if (candidates.empty())
        return fmt::format("No file matching '{}' is in this coverage database, which holds no per-line coverage for "
                           "any file at all. Call files on this session to see what it does hold.",
                           request);
    std::string listed;
    for (const std::string* path : candidates)
        listed += fmt::format("\n  {}", *path);
    return fmt::format("'{}' does not identify exactly one file in this coverage database - either no file matches "
                       "it, or several match it equally well. Paths it knows, to retry code with one of them "
                       "exactly, or call files for the full ranking:{}",
                       request, listed);
}

// Returns the raw bytes without converting encoding or line ends. An empty string stands both for
// an empty file and for one that could not be opened.
std::string ReadWholeFile(const std::wstring& path)
{
    // Sharing write access lets the open succeed while another process, such as an editor, holds
    // the file open for writing.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

std::optional<std::string> ReadSourceFile(const std::string& path)
{
    const std::wstring wide = Utils::FromUtf8(path);
    if (wide.empty())
        return std::nullopt;
    // The error_code overload reports a missing or inaccessible path through its result instead of
    // throwing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(wide), error) || error)
        return std::nullopt;
    return ReadWholeFile(wide);
}

MCP::ToolExecutorResult ToolContext::Code(const nlohmann::json& arguments)
{
    CoverageSessionOrError found = RequireCoverageSession(arguments);
    if (!found.session)
        return std::move(found.error);
    CoverageSession& session = *found.session;
    Database::CoverageDatabase& database = *session.database;

    const std::optional<std::string> requested = GetStringArgument(arguments, "file_path");
    if (!requested)
        return ErrorResult("code needs a \"file_path\" argument: a source file path from this database, such as one "
                           "the files tool returned.");

    const Database::QueryLimits limits = FixedQueryLimits(QueryLimits());
    // Reads LastError() at the moment of the call, so it has to be called right after the failed
    // statement, before another one runs on this database.
    const auto readFailure = [&] {
        return ErrorResult(
            fmt::format("Could not read line_coverage from '{}': {}", session.path, database.LastError()));
    };

    // The request is first tried exactly as written, which spares listing and normalizing every
    // recorded path when the client repeats a path from the files tool.
    std::string matched = *requested;
    std::vector<Database::LineCoverageRecord> rows;
    if (!ReadLineRows(database, matched, rows, limits))
        return readFailure();
    if (rows.empty()) {
        std::vector<std::string> recorded;
        if (!ReadRecordedPaths(database, recorded, limits))
            return readFailure();
        const std::optional<std::string> resolved = ResolveRecordedPath(*requested, recorded);
        if (!resolved)
            return ErrorResult(DescribeUnresolvedPath(*requested, recorded));
        matched = *resolved;
        if (!ReadLineRows(database, matched, rows, limits))
            return readFailure();
    }

    FileCoverage coverage;
    coverage.path = matched;
    // Lines that are not executable count neither as covered nor as uncovered. The kept records
    // are moved out, so rows must not be used after this loop.
    for (auto& row : rows) {
        if (!row.is_executable)
            continue;
        ++coverage.linesTotal;
        if (row.execution_count != 0)
            ++coverage.linesCovered;
        coverage.lines.push_back(std::move(row));
    }
    // The cast makes this a floating-point division: 3 of 4 lines give 75.0. A file without
    // executable lines reports 0.0 instead of dividing by zero.
    coverage.coveragePercent =
        coverage.linesTotal < 1 ? 0.0 : static_cast<double>(coverage.linesCovered) / coverage.linesTotal * 100.0;

    nlohmann::json answer = nlohmann::json::object();
    answer["requestedPath"] = *requested;
    answer["matchedPath"] = matched;

    const std::optional<std::string> source = ReadSourceFile(matched);
    // The totals come from the database rows alone, so they are still reported without the source.
    // The warning keeps a client from reading the empty list as full coverage.
    if (!source) {
        answer["coverage"] = CoverageTotalsToJson(
            MakeCoverageTotals(coverage.linesTotal, coverage.linesCovered, coverage.coveragePercent));
        answer["sourceWarning"] =
            fmt::format("The coverage figures for this file are complete, but its source could not be read from disk "
                        "at '{}', so no uncovered code could be extracted. The empty segments list means \"source "
                        "unavailable\", not \"nothing uncovered\".",
                        matched);
        answer["segments"] = nlohmann::json::array();
        return StructuredResult(std::move(answer));
    }

    const SourceSnippets snippets = ReadSourceSnippets(matched, *source, coverage);
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& segment : snippets.segments)
        segments.push_back(SegmentToJson(segment));
    answer["coverage"] = CoverageTotalsToJson(snippets.totals);
    if (snippets.sourceWarning)
        answer["sourceWarning"] = *snippets.sourceWarning;

    const size_t produced = snippets.segments.size();
    // When the per-file limit cut the list, produced is too small to serve as the total, so the
    // full count comes from the snippets.
    const int32_t total = snippets.perFileLimitReached ? snippets.totalSegmentCount : static_cast<int32_t>(produced);
    BuildSegmentTruncation(answer, total, snippets, produced, segments);

    // Shrinks the answer until it fits, but keeps at least one segment, so an answer with a single
    // long segment may still exceed the cap.
    if (segments.size() >= 2) {
        size_t length = PrintedAnswer(answer).size();
        if (length > ResponseCap) {
            // A first estimate in proportion to the excess: 20 segments printing at 65536 bytes
            // give 20 * 32768 / 65536 = 10 to keep. This avoids printing the whole answer once for
            // each dropped segment.
            const size_t keep = std::max<size_t>(segments.size() * ResponseCap / length, 1);
            if (keep < segments.size()) {
                segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(keep), segments.end());
                BuildSegmentTruncation(answer, total, snippets, produced, segments);
            }
            // The estimate assumes segments of equal size and ignores the fixed fields and the
            // truncation note, so the rest is dropped one by one from the end. The answer holds
            // its own copy of the list and must be rebuilt before it is measured again.
            while (segments.size() >= 2 && PrintedAnswer(answer).size() > ResponseCap) {
                segments.erase(segments.end() - 1);
                BuildSegmentTruncation(answer, total, snippets, produced, segments);
            }
        }
    }
    return StructuredResult(std::move(answer));
}

} // namespace Mcp
