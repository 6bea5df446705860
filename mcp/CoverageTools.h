#pragma once
// The pieces of the coverage tools (discover, open_coverage, files, code,
// query, merge, close) that more than one tool, the run tools or the tests use.

#include "database/CoverageDatabase.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Mcp {

// ------------------------------------------------------------ reading limits

// The limits every fixed statement of the reading tools runs under on a
// client's database: the query tool's time limit, with room for the size of
// what those statements legitimately read.
Database::QueryLimits FixedQueryLimits(const Database::QueryLimits& clientLimits);

// ------------------------------------------------------------ files ranking

struct FileLineCounts {
    std::string filePath;
    int32_t linesTotal = 0;
    int32_t linesCovered = 0;
};

struct CoverageTotals {
    int32_t linesTotal = 0;
    int32_t linesCovered = 0;
    int32_t linesUncovered = 0;
    double coveragePercent = 0.0;
    std::optional<int32_t> fileCount;
};

struct RankedFile {
    std::string filePath;
    std::string fileName;
    double coveragePercent = 0.0;
    int32_t linesCovered = 0;
    int32_t linesUncovered = 0;
    int32_t linesTotal = 0;
};

struct RankingOptions {
    std::optional<int32_t> limit;
    std::optional<double> maxCoveragePercent;
};

struct FileRanking {
    CoverageTotals totals;
    int32_t totalIndexedFiles = 0;
    int32_t returnedFileCount = 0;
    std::vector<RankedFile> files;
    int32_t limitOmittedFileCount = 0; // passed the threshold, then cut by the limit
    double threshold = 100.0;          // the maximum coverage percent applied, clamped
};

struct FunctionCounts {
    int32_t totalFunctions = 0;
    int32_t coveredFunctions = 0;
};

inline constexpr int32_t AggregationRowCap = 200000;
inline constexpr const char* LineAggregationSql =
    "SELECT file_path, COUNT(*), SUM(CASE WHEN execution_count > 0 THEN 1 ELSE 0 END) FROM line_coverage WHERE "
    "is_executable = 1 GROUP BY file_path";

std::vector<FileLineCounts> ReadFileLineCounts(const Database::QueryResult& result);
CoverageTotals SummarizeFiles(const std::vector<FileLineCounts>& files);
CoverageTotals MakeCoverageTotals(int32_t linesTotal, int32_t linesCovered, double coveragePercent);
FileRanking RankLeastCoveredFiles(const std::vector<FileLineCounts>& files, const RankingOptions& options);
RankedFile MakeRankedFile(const FileLineCounts& counts);
double RoundPercent(double value);
std::string FileNameOf(std::string_view path);
bool PathLessIgnoreCase(const RankedFile& a, const RankedFile& b);
nlohmann::json CoverageTotalsToJson(const CoverageTotals& totals);
bool ReadFunctionCounts(Database::CoverageDatabase& database, const std::set<std::string>& paths,
                        std::map<std::string, FunctionCounts>& counts, const Database::QueryLimits& limits);

// ------------------------------------------------------------ open_coverage

struct TableEntry {
    std::string name;
    std::vector<std::string> columns;
};

struct CoverageSummary {
    bool perLineDataUnavailable = false;
    bool tablesUnreadable = false;
    CoverageTotals totals;
    std::vector<RankedFile> ranking;
    std::vector<TableEntry> tables;
};

// Every statement runs under limits (the fixed-query limits of the server).
CoverageSummary CollectCoverageSummary(Database::CoverageDatabase& database, const Database::QueryLimits& limits);
std::string BuildCoverageSummary(const std::string& sessionId, const std::string& path,
                                 const CoverageSummary& summary, const std::vector<std::string>& toolNames);
std::optional<int64_t> QueryScalarInt64(Database::CoverageDatabase& database, const std::string& sql,
                                        const Database::QueryLimits& limits);
std::vector<TableEntry> ListTablesAndColumns(Database::CoverageDatabase& database,
                                             const Database::QueryLimits& limits);
std::string QuoteSqlIdentifier(std::string_view name);
// Made safe for one Markdown table cell or code span; at most 200 bytes and
// "...", cut on a character boundary.
std::string MarkdownCell(std::string_view text);

// ------------------------------------------------------------ source segments

struct FileCoverage {
    std::string path;
    std::vector<Database::LineCoverageRecord> lines;
    int32_t linesTotal = 0;
    int32_t linesCovered = 0;
    double coveragePercent = 0.0;
};

struct LineRange {
    int32_t startLine = 0;
    int32_t endLine = 0;
};

struct TruncatedText {
    std::string text;
    bool truncated = false;
};

struct UncoveredSegment {
    int32_t startLine = 0;
    int32_t endLine = 0;
    std::string code;
    std::optional<std::string> reason;
    std::optional<std::string> contextBefore;
    std::optional<std::string> contextAfter;
    bool truncated = false;
};

struct SourceSnippets {
    std::string path;
    CoverageTotals totals;
    std::vector<UncoveredSegment> segments;
    int32_t totalSegmentCount = 0;
    int32_t returnedSegmentCount = 0;
    int32_t omittedSegmentCount = 0;
    bool perFileLimitReached = false;
    std::optional<std::string> sourceWarning;
};

inline constexpr int32_t SegmentRunLength = 20;
inline constexpr int32_t MaxSegmentsPerFile = 25;

// The bytes are taken as UTF-8; bytes that are not are replaced with U+FFFD
// first, so every text of the result is valid UTF-8.
SourceSnippets ReadSourceSnippets(const std::string& path, std::string_view bytes,
                                  const std::optional<FileCoverage>& coverage);
// Every byte sequence that is not well-formed UTF-8 becomes U+FFFD.
std::string ToValidUtf8(std::string_view bytes);
std::vector<std::string> SplitSourceLines(std::string_view bytes);
std::vector<LineRange> GroupUncoveredLines(std::vector<int32_t> numbers, int32_t runLength);
UncoveredSegment BuildUncoveredSegment(const std::vector<std::string>& lines, const LineRange& range);
std::string JoinSourceLines(const std::vector<std::string>& lines, int32_t first, int32_t last);
TruncatedText TruncateSnippet(std::string_view text, int32_t maxCharacters);
std::optional<std::string> ClassifyUncoveredReason(const std::vector<std::string>& lines, int32_t first,
                                                   int32_t last);
// The reason word for one window of text ("exception_path",
// "branch_not_taken"), or none.
std::optional<std::string> ClassifyText(std::string_view window);
bool IsBlankLine(std::string_view line);

// ------------------------------------------------------------ code

bool ReadRecordedPaths(Database::CoverageDatabase& database, std::vector<std::string>& paths,
                       const Database::QueryLimits& limits);
std::optional<std::string> ResolveRecordedPath(const std::string& request, const std::vector<std::string>& recorded);
std::string NormalizeRecordedPath(std::string_view path);
std::optional<std::string> FindUniquePathMatch(const std::vector<std::pair<std::string, std::string>>& pairs,
                                               const std::string& request);
bool IsPathSuffix(std::string_view longer, std::string_view shorter);
std::string DescribeUnresolvedPath(const std::string& request, const std::vector<std::string>& recorded);
std::optional<std::string> ReadSourceFile(const std::string& path);
std::string ReadWholeFile(const std::wstring& path);

// ------------------------------------------------------------ merge

bool IsRegularFile(const std::string& path);
bool HasHitdbExtension(std::string_view path);
// The refusal of an output_path whose file name Windows keeps for a device
// (aux.hitdb, NUL, COM1.hitdb, CONOUT$); empty for any other path.
std::string DeviceNameOutputRefusal(const std::string& outputPath);
// The same for a path the tool reads, named by its argument ("path").
std::string DeviceNameInputRefusal(std::string_view argument, const std::string& path);
bool IsOpenableDatabase(const std::string& path, std::string* error = nullptr);
bool SamePath(const std::string& a, const std::string& b);
std::optional<std::wstring> NormalizePathForCompare(const std::wstring& path);

// ------------------------------------------------------------ discover

struct DiscoveredExecutable {
    std::string path;
    std::string fileName;
    bool hasCoverageConfig = false;
    bool looksLikeTest = false;
    std::string nearestConfigPath;
};

struct DiscoveredDatabase {
    std::string path;
    std::string fileName;
};

struct WorkspaceSearch {
    std::string root;
    std::vector<DiscoveredExecutable> executables;
    std::vector<DiscoveredDatabase> databases;
    int32_t totalExecutables = 0;
    int32_t totalDatabases = 0;
    bool stoppedAtEntryLimit = false;
    std::string error;
};

inline constexpr int32_t DiscoverEntryLimit = 40000;
inline constexpr size_t DiscoverListLimit = 40;

WorkspaceSearch SearchWorkspace(const std::string& root);
std::string FindNearestConfig(const std::filesystem::path& executable, const std::filesystem::path& root,
                              std::map<std::wstring, std::string>& cache);
bool IsSkippedDirectory(std::string_view name);
bool LooksLikeTest(std::string_view name);
std::wstring AsciiLower(std::wstring_view text);

} // namespace Mcp
