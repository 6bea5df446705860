// The files tool: the files of a coverage session ranked by uncovered lines,
// and the per-file aggregation and totals the other reading tools share.

#include "mcp/CoverageTools.h"
#include "mcp/ToolContext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Mcp {

namespace {

// Ranks the files of a coverage session by uncovered lines and supplies the counting, rounding and
// totals helpers for it. ToolContext::Files finds the session, reads its arguments, runs the
// per-file line aggregation and passes the rows through ReadFileLineCounts to
// RankLeastCoveredFiles, which filters, sorts and cuts the list. Function counts are read
// afterwards, for the files that survived the cut. A failed line query ends the call with an
// error, while a failed function query only adds a warning. Totals are taken over the files the
// aggregation returned, not over the shortened list.
constexpr int32_t DefaultFileLimit = 20;
constexpr int32_t MaxFileLimit = 100;

// A cell that does not hold an integer reads as 0, so a missing sum does not spoil the row.
int32_t IntegerCell(const Database::QueryValue& cell)
{
    return cell.kind == 1 ? static_cast<int32_t>(cell.intValue) : 0;
}

// Bytes outside A to Z pass through unchanged, which keeps multi-byte UTF-8 sequences in paths
// intact.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// Limits are only ever raised: a larger value from the client stays, a smaller one becomes
// 1,048,576 for the statement length, 536,870,912 for the result bytes or 2000 for the columns.
// The remaining limits are the client's own. Use this for built-in statements, not for SQL the
// client wrote.
Database::QueryLimits FixedQueryLimits(const Database::QueryLimits& clientLimits)
{
    Database::QueryLimits limits = clientLimits;
    // Our own statements are short and shallow; what they read can be large
    // (one file's lines, the aggregation of many files).
    limits.sqlLength = std::max<int32_t>(limits.sqlLength, 1 << 20);
    limits.resultBytes = std::max<int64_t>(limits.resultBytes, int64_t{512} << 20);
    limits.columns = std::max<int32_t>(limits.columns, 2000);
    return limits;
}

// Columns are read by position: path, total lines, covered lines. A query passed through here must
// keep that order. Rows that are too short or have no text path are dropped.
std::vector<FileLineCounts> ReadFileLineCounts(const Database::QueryResult& result)
{
    std::vector<FileLineCounts> files;
    files.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        if (row.size() < 3 || row[0].kind != 3)
            continue;
        files.push_back({row[0].textValue, IntegerCell(row[1]), IntegerCell(row[2])});
    }
    return files;
}

// Rounds to two decimals: 66.6666 becomes 6666.66, then 6667, then 66.67.
double RoundPercent(double value)
{
    return std::round(value * 100.0) / 100.0;
}

// The percentage comes from the caller and is only rounded, not worked out from the two counts.
// fileCount stays unset, so a reader has to supply a fallback.
CoverageTotals MakeCoverageTotals(int32_t linesTotal, int32_t linesCovered, double coveragePercent)
{
    CoverageTotals totals;
    totals.linesTotal = linesTotal;
    totals.linesCovered = linesCovered;
    totals.linesUncovered = std::max(linesTotal - linesCovered, 0);
    totals.coveragePercent = RoundPercent(coveragePercent);
    return totals;
}

// The percentage comes from the summed lines, not from the mean of the files' percentages. Files
// with 1 of 10 and 90 of 90 lines covered give 91 of 100, or 91%, where the mean would be 55%.
// With no lines the result is 0, which also avoids dividing by zero.
CoverageTotals SummarizeFiles(const std::vector<FileLineCounts>& files)
{
    int32_t total = 0;
    int32_t covered = 0;
    for (const auto& file : files) {
        total += file.linesTotal;
        covered += file.linesCovered;
    }
    CoverageTotals totals;
    totals.linesTotal = total;
    totals.linesCovered = covered;
    totals.linesUncovered = std::max(total - covered, 0);
    totals.coveragePercent = total >= 1 ? RoundPercent(static_cast<double>(covered) / total * 100.0) : 0.0;
    totals.fileCount = static_cast<int32_t>(files.size());
    return totals;
}

// Accepts both separators, whichever comes last, because recorded paths may mix them. A path that
// ends in a separator gives an empty name.
std::string FileNameOf(std::string_view path)
{
    const size_t at = path.find_last_of("/\\");
    if (at == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(at + 1));
}

// A file without lines gets 0% and 0 uncovered lines, so the ranking leaves it out despite its low
// percentage.
RankedFile MakeRankedFile(const FileLineCounts& counts)
{
    RankedFile file;
    file.filePath = counts.filePath;
    file.fileName = FileNameOf(counts.filePath);
    file.linesTotal = counts.linesTotal;
    file.linesCovered = counts.linesCovered;
    file.linesUncovered = std::max(counts.linesTotal - counts.linesCovered, 0);
    file.coveragePercent = counts.linesTotal < 1
                               ? 0.0
                               : RoundPercent(static_cast<double>(counts.linesCovered) / counts.linesTotal * 100.0);
    return file;
}

// Orders by letters without case, then by length, and by exact bytes only for paths that differ in
// case alone. That last step gives such paths a fixed order. The casts to unsigned char make bytes
// above 127 sort after ASCII instead of before it.
bool PathLessIgnoreCase(const RankedFile& a, const RankedFile& b)
{
    const std::string& x = a.filePath;
    const std::string& y = b.filePath;
    const size_t common = std::min(x.size(), y.size());
    for (size_t i = 0; i < common; ++i) {
        const auto cx = static_cast<unsigned char>(LowerAscii(x[i]));
        const auto cy = static_cast<unsigned char>(LowerAscii(y[i]));
        if (cx != cy)
            return cx < cy;
    }
    if (x.size() != y.size())
        return x.size() < y.size();
    return x < y;
}

FileRanking RankLeastCoveredFiles(const std::vector<FileLineCounts>& files, const RankingOptions& options)
{
    // Out-of-range options are pulled in rather than refused: a threshold of 150 acts as 100, a
    // limit of 0 as 1 and a limit of 500 as 100.
    const double threshold = std::clamp(options.maxCoveragePercent.value_or(100.0), 0.0, 100.0);
    const int32_t count = std::clamp(options.limit.value_or(DefaultFileLimit), 1, MaxFileLimit);

    FileRanking ranking;
    for (const auto& counts : files) {
        RankedFile file = MakeRankedFile(counts);
        // The threshold is compared with the rounded percentage, so 80.004% still passes a
        // threshold of 80. Testing the uncovered count separately keeps a file with 1 uncovered
        // line in 30,000, although its percentage rounds to 100.
        if (file.linesUncovered > 0 && file.coveragePercent <= threshold)
            ranking.files.push_back(std::move(file));
    }
    // Among files with the same number of uncovered lines the less covered one comes first: 50 of
    // 100 covered ranks before 950 of 1000. The path settles what remains, so repeated calls give
    // the same order.
    std::stable_sort(ranking.files.begin(), ranking.files.end(), [](const RankedFile& a, const RankedFile& b) {
        if (a.linesUncovered != b.linesUncovered)
            return a.linesUncovered > b.linesUncovered;
        if (a.coveragePercent != b.coveragePercent)
            return a.coveragePercent < b.coveragePercent;
        return PathLessIgnoreCase(a, b);
    });
    if (ranking.files.size() > static_cast<size_t>(count)) {
        // Counts only the files cut by the limit, not those the threshold removed; Files uses the
        // difference to choose its explanation.
        ranking.limitOmittedFileCount = static_cast<int32_t>(ranking.files.size()) - count;
        ranking.files.resize(static_cast<size_t>(count));
    }
    ranking.threshold = threshold;
    ranking.totals = SummarizeFiles(files);
    ranking.totalIndexedFiles = static_cast<int32_t>(files.size());
    ranking.returnedFileCount = static_cast<int32_t>(ranking.files.size());
    return ranking;
}

nlohmann::json CoverageTotalsToJson(const CoverageTotals& totals)
{
    nlohmann::json object = nlohmann::json::object();
    object["linesTotal"] = totals.linesTotal;
    object["linesCovered"] = totals.linesCovered;
    object["linesUncovered"] = totals.linesUncovered;
    object["coveragePercent"] = totals.coveragePercent;
    return object;
}

// Aggregates the whole table and then keeps the rows whose path is in the given set. The paths
// must match byte for byte. On failure it returns false and leaves the map as it was.
bool ReadFunctionCounts(Database::CoverageDatabase& database, const std::set<std::string>& paths,
                        std::map<std::string, FunctionCounts>& counts, const Database::QueryLimits& limits)
{
    Database::QueryResult result;
    if (!database.ExecuteReadOnlyQuery("SELECT file_path, COUNT(*), SUM(CASE WHEN hit_count > 0 THEN 1 ELSE 0 END) "
                                       "FROM function_coverage GROUP BY file_path",
                                       AggregationRowCap, result, limits))
        return false;
    for (const auto& row : result.rows) {
        if (row.size() < 3 || row[0].kind != 3 || paths.count(row[0].textValue) == 0)
            continue;
        counts[row[0].textValue] = {IntegerCell(row[1]), IntegerCell(row[2])};
    }
    return true;
}

MCP::ToolExecutorResult ToolContext::Files(const nlohmann::json& arguments)
{
    CoverageSessionOrError found = RequireCoverageSession(arguments);
    if (!found.session)
        return std::move(found.error);
    CoverageSession& session = *found.session;

    RankingOptions options;
    // An absent limit leaves the option empty, and RankLeastCoveredFiles then applies the default.
    // Only a value of the wrong type is an error.
    const IntegerArgument limit = GetIntegerArgument(arguments, "limit", 0, MaxFileLimit, DefaultFileLimit);
    if (limit.state == ArgumentState::WrongType)
        return ErrorResult("The \"limit\" argument of files must be a whole number of files.");
    if (limit.state == ArgumentState::Present)
        options.limit = static_cast<int32_t>(limit.value);
    // The bounds here are far wider than 0 to 100 because the ranking does the real clamping.
    const NumberArgument threshold = GetNumberArgument(arguments, "max_coverage_percent", -1e300, 1e300, 100.0);
    if (threshold.state == ArgumentState::WrongType)
        return ErrorResult("The \"max_coverage_percent\" argument of files must be a number between 0 and 100.");
    if (threshold.state == ArgumentState::Present)
        options.maxCoveragePercent = threshold.value;

    const Database::QueryLimits limits = FixedQueryLimits(QueryLimits());
    Database::QueryResult aggregation;
    if (!session.database->ExecuteReadOnlyQuery(LineAggregationSql, AggregationRowCap, aggregation, limits))
        return ErrorResult(
            fmt::format("Could not read line_coverage from '{}': {}", session.path, session.database->LastError()));

    const std::vector<FileLineCounts> counts = ReadFileLineCounts(aggregation);
    const FileRanking ranking = RankLeastCoveredFiles(counts, options);

    std::set<std::string> returned;
    for (const auto& file : ranking.files)
        returned.insert(file.filePath);
    std::map<std::string, FunctionCounts> functions;
    const bool functionsRead = ReadFunctionCounts(*session.database, returned, functions, limits);

    // Counted over the files before threshold and limit, so the gap to the returned number shows
    // how much both of them hid.
    const auto withUncovered = static_cast<int32_t>(std::count_if(
        counts.begin(), counts.end(), [](const FileLineCounts& file) { return file.linesCovered < file.linesTotal; }));

    nlohmann::json answer = nlohmann::json::object();
    nlohmann::json summary = CoverageTotalsToJson(ranking.totals);
    summary["fileCount"] = ranking.totals.fileCount.value_or(ranking.totalIndexedFiles);
    answer["coverageSummary"] = std::move(summary);
    answer["totalIndexedFiles"] = ranking.totalIndexedFiles;
    answer["filesWithUncoveredLines"] = withUncovered;
    answer["returnedFileCount"] = ranking.returnedFileCount;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : ranking.files) {
        const auto it = functions.find(file.filePath);
        // A file without function rows shows zeros, and so does every file after a failed query;
        // the warning below tells the two cases apart.
        const FunctionCounts fn = it != functions.end() ? it->second : FunctionCounts{};
        files.push_back({{"filePath", file.filePath},
                         {"fileName", file.fileName},
                         {"linesTotal", file.linesTotal},
                         {"linesCovered", file.linesCovered},
                         {"linesUncovered", file.linesUncovered},
                         {"coveragePercent", file.coveragePercent},
                         {"totalFunctions", fn.totalFunctions},
                         {"coveredFunctions", fn.coveredFunctions}});
    }
    answer["files"] = std::move(files);
    // Say 50 files have uncovered lines, 30 of them pass the threshold and the limit is 20. Then
    // 20 are returned and omittedFileCount is 30, covering both cuts. The limit is named as the
    // reason because it removed 10 of them; the threshold is named only when the limit removed
    // none.
    if (ranking.returnedFileCount < withUncovered) {
        answer["truncation"] = {
            {"filesWithUncoveredLines", withUncovered},
            {"returnedFileCount", ranking.returnedFileCount},
            {"omittedFileCount", withUncovered - ranking.returnedFileCount},
            {"reason",
             ranking.limitOmittedFileCount > 0
                 ? fmt::format("The limit of {} files was reached. Raise it with the limit argument, up to {}, or "
                               "narrow the list with max_coverage_percent.",
                               ranking.returnedFileCount, MaxFileLimit)
                 : fmt::format("Files covered above max_coverage_percent {} were left out. Raise it, up to 100, to "
                               "list them.",
                               ranking.threshold)}};
    }
    nlohmann::json warnings = nlohmann::json::array();
    if (!functionsRead)
        warnings.push_back("function_coverage could not be read for this database, so every totalFunctions and "
                           "coveredFunctions below is 0 because the query failed, not because the file has no "
                           "functions.");
    // The summary is built from the same rows, so a truncated aggregation affects the totals as
    // well as the ranking.
    if (aggregation.truncated)
        warnings.push_back(fmt::format("The per-file aggregation stopped at {} files, so this ranking covers only the "
                                       "files it reached.",
                                       AggregationRowCap));
    if (!warnings.empty())
        answer["warnings"] = std::move(warnings);
    return StructuredResult(std::move(answer));
}

} // namespace Mcp
