// The open_coverage tool: opens a coverage database read-only as a session
// and answers a Markdown summary of what it holds.

#include "mcp/CoverageTools.h"
#include "mcp/ToolContext.h"
#include "mcp/Utf8Text.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace Mcp {

namespace {

// Counts bytes of the source text, not characters. The dots that mark a cut come on top, so a cell
// may be three bytes longer than this.
constexpr size_t MarkdownCellBytes = 200;
constexpr int32_t SummaryRankingLimit = 10;

// Takes a path that is already converted to wide text. A file system error counts as "no regular
// file" and does not throw.
bool IsRegularFile(const std::wstring& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error) && !error;
}

bool HasTool(const std::vector<std::string>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// None covers a failed query, a result without rows and a first value that is not an integer, such
// as NULL. Callers can thus tell "could not be read" from a real 0. The kind tested here, 1, is
// the one whose value sits in intValue; text has kind 3.
std::optional<int64_t> QueryScalarInt64(Database::CoverageDatabase& database, const std::string& sql,
                                        const Database::QueryLimits& limits)
{
    Database::QueryResult result;
    if (!database.ExecuteReadOnlyQuery(sql, 1, result, limits))
        return std::nullopt;
    if (result.rows.empty() || result.rows[0].empty() || result.rows[0][0].kind != 1)
        return std::nullopt;
    return result.rows[0][0].intValue;
}

// Doubling an embedded quote keeps it part of the name instead of ending it: the name a"b becomes
// "a""b". Needed because table names come from the opened file and are pasted into SQL, where
// identifiers cannot be bound as parameters.
std::string QuoteSqlIdentifier(std::string_view name)
{
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// If the list of names cannot be read, the result is empty, which the summary words as an
// unreadable table list. If only one table's columns cannot be read, that table is left out and
// the others remain. At most 1000 names are requested.
std::vector<TableEntry> ListTablesAndColumns(Database::CoverageDatabase& database,
                                             const Database::QueryLimits& limits)
{
    std::vector<TableEntry> tables;
    Database::QueryResult names;
    if (!database.ExecuteReadOnlyQuery("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1000,
                                       names, limits))
        return tables;
    for (const auto& row : names.rows) {
        if (row.empty() || row[0].kind != 3)
            continue;
        const std::string& name = row[0].textValue;
        // SQLite reserves this prefix for its own internal tables, which would only be noise in a
        // list meant for writing queries.
        if (name.rfind("sqlite_", 0) == 0)
            continue;
        Database::QueryResult columns;
        // LIMIT 0 fetches no row, yet the result still carries the column names, so the cost does
        // not depend on the size of the table.
        if (!database.ExecuteReadOnlyQuery("SELECT * FROM " + QuoteSqlIdentifier(name) + " LIMIT 0", 1, columns,
                                           limits))
            continue;
        tables.push_back({name, std::move(columns.columns)});
    }
    return tables;
}

// Replaces the characters that would break the surrounding Markdown: a backtick would end the code
// span, and a line break or a pipe would split the table row. "a|b" is shown as "a/b", so the
// result is for display only and must not be used as a path or name again.
std::string MarkdownCell(std::string_view text)
{
    // The text is cut first and replaced afterwards. Each replacement swaps one ASCII byte for
    // another, so the length stays the same and the bytes of multi-byte characters pass through
    // the default branch unchanged.
    const std::string_view kept = Utf8Prefix(text, MarkdownCellBytes);
    std::string cell;
    cell.reserve(kept.size() + 3);
    for (char c : kept) {
        switch (c) {
        case '`':
            cell += '\'';
            break;
        case '\n':
        case '\r':
            cell += ' ';
            break;
        case '|':
            cell += '/';
            break;
        default:
            cell += c;
        }
    }
    if (kept.size() < text.size())
        cell += "...";
    return cell;
}

// Query failures do not stop the collection. Each one leaves its part empty or zero and is
// recorded in a flag, so that a partly readable database still gets a summary with a warning.
CoverageSummary CollectCoverageSummary(Database::CoverageDatabase& database, const Database::QueryLimits& limits)
{
    CoverageSummary summary;
    // Only "none" against "some" matters here, which needs no count of every row.
    const std::optional<int64_t> lines =
        QueryScalarInt64(database, "SELECT EXISTS (SELECT 1 FROM line_coverage)", limits);
    const std::optional<int64_t> locations =
        QueryScalarInt64(database, "SELECT EXISTS (SELECT 1 FROM source_locations)", limits);
    summary.perLineDataUnavailable = lines && locations && *lines == 0 && *locations > 0;

    Database::QueryResult aggregation;
    const bool aggregated = database.ExecuteReadOnlyQuery(LineAggregationSql, AggregationRowCap, aggregation, limits);
    // A failed table listing is not part of this flag; it shows only as an empty table list
    // further down the summary.
    summary.tablesUnreadable = !aggregated || !lines || !locations;

    const std::vector<FileLineCounts> files =
        aggregated ? ReadFileLineCounts(aggregation) : std::vector<FileLineCounts>{};
    summary.totals = SummarizeFiles(files);
    RankingOptions options;
    options.limit = SummaryRankingLimit;
    summary.ranking = RankLeastCoveredFiles(files, options).files;
    summary.tables = ListTablesAndColumns(database, limits);
    return summary;
}

// Works from its arguments alone and runs no query, so everything it prints must have been
// collected beforehand. The warnings stand above the figures because they change how the zeroes
// below them are to be read.
std::string BuildCoverageSummary(const std::string& sessionId, const std::string& path,
                                 const CoverageSummary& summary, const std::vector<std::string>& toolNames)
{
    std::string text = fmt::format("# Coverage database: {}\n\n", MarkdownCell(path));
    text += fmt::format("Session id: `{}`\n\n", sessionId);
    if (summary.perLineDataUnavailable)
        text += "> **WARNING - per-line data unavailable.** `line_coverage` is empty while `source_locations` is not, "
                "so coverage was never computed for this database, or computing it failed - quarrow treats that as "
                "non-fatal. Per-line results will be empty for every file and the totals below are all zero. This is "
                "\"never measured\", not \"nothing covered\".\n\n";
    if (summary.tablesUnreadable)
        text += "> **WARNING - coverage tables could not be read.** At least one query this summary needs failed to "
                "run against this file, so the totals and the ranking below are incomplete or absent and must not be "
                "read as real zeroes.\n\n";

    const CoverageTotals& totals = summary.totals;
    text += "## Summary\n\n";
    text += fmt::format("- Files: {}\n", totals.fileCount.value_or(0));
    text += fmt::format("- Lines total: {}\n", totals.linesTotal);
    text += fmt::format("- Lines covered: {}\n", totals.linesCovered);
    text += fmt::format("- Lines uncovered: {}\n", totals.linesUncovered);
    text += fmt::format("- Coverage: {:.2f}%\n\n", totals.coveragePercent);

    text += "## Least-covered files\n\n";
    // An empty ranking has two causes, and the flag tells them apart: either the data could not be
    // read, or no file has uncovered lines.
    if (summary.ranking.empty()) {
        text += summary.tablesUnreadable ? "No ranking is available, because the coverage tables could not be read.\n\n"
                                         : "Nothing to rank: no file in this database has uncovered lines.\n\n";
    } else {
        text += "| File | Uncovered lines | Coverage |\n";
        text += "| --- | --- | --- |\n";
        for (const auto& file : summary.ranking)
            text += fmt::format("| `{}` | {} | {:.2f}% |\n", MarkdownCell(file.filePath), file.linesUncovered,
                                file.coveragePercent);
        text += "\n";
    }

    text += "## Tables\n\n";
    if (summary.tables.empty()) {
        text += "The table list could not be read for this database.\n\n";
    } else {
        for (const auto& table : summary.tables) {
            std::string columns;
            for (const auto& column : table.columns) {
                if (!columns.empty())
                    columns += ", ";
                columns += MarkdownCell(column);
            }
            text += fmt::format("- `{}`: {}\n", MarkdownCell(table.name), columns.empty() ? "(no columns)" : columns);
        }
        text += "\n";
    }

    text += "## Next\n\n";
    // A follow-up step is suggested only when its tool is in the given list, so the client is not
    // sent to a tool that is not offered.
    if (HasTool(toolNames, "files"))
        text += fmt::format("- `files` with session_id `{}` for the full least-covered ranking.\n", sessionId);
    if (HasTool(toolNames, "code"))
        text += fmt::format("- `code` with session_id `{}` and a file_path from that ranking, for its uncovered "
                            "lines.\n",
                            sessionId);
    if (HasTool(toolNames, "query"))
        text += fmt::format("- `query` with session_id `{}` for read-only SQL over the tables above.\n", sessionId);
    if (HasTool(toolNames, "close"))
        text += fmt::format("- `close` with session_id `{}` when finished.\n", sessionId);
    text += fmt::format("\nEvery tool above takes session_id `{}`.\n", sessionId);
    return text;
}

// The database stays owned by this function until it has been opened and summarised; only then
// does it move into a session. A refusal or a failed opening therefore leaves no session behind
// for the client to close.
MCP::ToolExecutorResult ToolContext::OpenCoverage(const nlohmann::json& arguments)
{
    const std::optional<std::string> path = GetStringArgument(arguments, "path");
    if (!path)
        return ErrorResult(
            "open_coverage needs a \"path\" argument: the absolute path to a .hitdb coverage database file.");
    if (std::string refusal = DeviceNameInputRefusal("path", *path); !refusal.empty())
        return ErrorResult(std::move(refusal));
    const std::wstring widePath = Utils::FromUtf8(*path);
    if (widePath.empty() || !IsRegularFile(widePath))
        return ErrorResult(fmt::format(
            "No file at '{}'. open_coverage takes the path of an existing .hitdb coverage database file.", *path));

    // The guarded reader: views or triggers in place of our tables are refused here.
    auto database = std::make_unique<Database::CoverageDatabase>();
    if (!database->OpenReadOnly(widePath)) {
        // The message is copied out before the reset, because the object it is asked from is gone
        // afterwards.
        std::string error = database->LastError();
        database.reset();
        return ErrorResult(fmt::format("Could not open '{}' as a coverage database: {}", *path, error));
    }
    // The reading tools scan whole tables; read them through a memory map and
    // keep more of them cached than the default. Neither writes to the file,
    // and a connection that refuses them reads as before.
    database->Execute("PRAGMA mmap_size = 268435456; PRAGMA cache_size = -65536;");
    // Collected before the session is added, since the pointer is moved away in that step and the
    // database can no longer be reached through it here.
    const CoverageSummary summary = CollectCoverageSummary(*database, FixedQueryLimits(QueryLimits()));

    const std::string id = AddCoverageSession(std::move(database), *path);
    // An empty id is the sign that the session limit is reached, and the client is told how to
    // make room.
    if (id.empty())
        return ErrorResult(fmt::format("This server already has {} coverage databases open, which is its limit. Call "
                                       "close with a session_id you are finished with and try again - a session left "
                                       "open holds its database file open too.",
                                       MaxCoverageSessions));
    // Keep() is reached only once the reply has been built. An exception before that leaves the
    // function without it, at a point where the client has not yet been told the session id.
    SessionRegistration registration(*this, id);
    MCP::ToolExecutorResult reply = TextResult(BuildCoverageSummary(id, *path, summary, ToolNames()));
    registration.Keep();
    return reply;
}

} // namespace Mcp
