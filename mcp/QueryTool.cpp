// The query tool: one guarded read-only SQL statement over a coverage
// session, answered as columns and typed rows within a row and a size cap.

#include "mcp/ToolContext.h"

#include <fmt/format.h>

namespace Mcp {

namespace {

constexpr int64_t DefaultRowCap = 200;
constexpr int64_t MaxRowCap = 1000;
constexpr size_t ResponseCap = 32768;

// Measures the answer in bytes of UTF-8, printed with an indent of 2. Invalid UTF-8 is replaced
// instead of making dump throw, so a stored text in another encoding cannot end the query here.
size_t PrintedLength(const nlohmann::json& answer)
{
    return answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// Writes the rows and the fields derived from their number, so it has to run again after each
// change to rows. With 200 rows read and 120 left, dropped is 80 and truncated is true even when
// the row cap was not reached. rows must not hold more than rowsRead entries, or the unsigned
// difference wraps around.
void BuildRowTruncation(uint64_t rowsRead, nlohmann::json& answer, const Database::QueryResult& result,
                        int32_t rowCap, const nlohmann::json& rows)
{
    const uint64_t n = rows.size();
    const uint64_t dropped = rowsRead - n;
    answer["rows"] = rows;
    answer["rowCount"] = n;
    answer["truncated"] = result.truncated || n != rowsRead;
    // An earlier call may have left a truncation object; it is removed first so that a complete
    // answer carries none.
    answer.erase("truncation");
    if (!result.truncated && dropped == 0)
        return;
    std::string reason;
    if (result.truncated && dropped == 0)
        reason = fmt::format("The row cap of {} rows was reached, so more rows match this statement than are shown. "
                             "Raise max_rows up to {}, or narrow the question with WHERE, LIMIT or an aggregate.",
                             rowCap, MaxRowCap);
    else if (result.truncated)
        reason = fmt::format("Both limits applied: the query stopped at the row cap of {} rows, so more rows match "
                             "than were read, and this server's {}-character cap on the size of one response then "
                             "dropped {} of the rows it did read.",
                             rowCap, ResponseCap, dropped);
    else
        reason = fmt::format("Every matching row was read, but this server's {}-character cap on the size of one "
                             "response dropped {} of them. Select fewer columns, or shorten long text values with "
                             "substr(), to see the rest.",
                             ResponseCap, dropped);
    if (n == 0)
        reason += " Not one row fitted: the first row alone is larger than the response cap.";
    answer["truncation"] = {{"rowCapReached", result.truncated}, {"maxRows", rowCap},
                            {"rowsRead", rowsRead},              {"returnedRowCount", n},
                            {"rowsDroppedForSize", dropped},     {"reason", std::move(reason)}};
}

} // namespace

MCP::ToolExecutorResult ToolContext::Query(const nlohmann::json& arguments)
{
    CoverageSessionOrError found = RequireCoverageSession(arguments);
    if (!found.session)
        return std::move(found.error);
    Database::CoverageDatabase& database = *found.session->database;

    const std::optional<std::string> sql = GetStringArgument(arguments, "sql");
    if (!sql)
        return ErrorResult("query needs a \"sql\" argument: one read-only SQL statement over the tables open_coverage "
                           "listed for this session.");
    const IntegerArgument maxRows = GetIntegerArgument(arguments, "max_rows", 1, MaxRowCap, DefaultRowCap);
    if (maxRows.state == ArgumentState::WrongType)
        return ErrorResult("The \"max_rows\" argument of query must be a whole number of rows.");
    const auto rowCap = static_cast<int32_t>(maxRows.value);

    Database::QueryResult result;
    if (!database.ExecuteReadOnlyQuery(*sql, rowCap, result, QueryLimits()))
        return ErrorResult(database.LastError());

    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : result.rows) {
        nlohmann::json cells = nlohmann::json::array();
        for (const auto& cell : row)
            cells.push_back(QueryValueToJson(cell));
        rows.push_back(std::move(cells));
    }
    // Taken before any trimming: later calls subtract the rows that are left from this number to
    // report how many the size cap dropped.
    const uint64_t rowsRead = rows.size();
    nlohmann::json answer = nlohmann::json::object();
    answer["columns"] = result.columns;
    BuildRowTruncation(rowsRead, answer, result, rowCap, rows);

    const size_t length = PrintedLength(answer);
    if (length > ResponseCap && !rows.empty()) {
        // A first cut in proportion to the size: 200 rows printed as 65536 bytes give 200 * 32768
        // / 65536 = 100 rows to keep. This avoids printing the whole answer again for each of the
        // rows dropped here.
        const size_t keep = rows.size() * ResponseCap / length;
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
        BuildRowTruncation(rowsRead, answer, result, rowCap, rows);
        // The proportional cut treats all rows as equally long and leaves out the columns and the
        // truncation text, so the result may still be too long. Rows then go one at a time from
        // the end, and the answer is rebuilt before it is measured again. With no rows left the
        // loop ends, whatever the length.
        while (!rows.empty() && PrintedLength(answer) > ResponseCap) {
            rows.erase(rows.end() - 1);
            BuildRowTruncation(rowsRead, answer, result, rowCap, rows);
        }
    }
    return StructuredResult(std::move(answer));
}

} // namespace Mcp
