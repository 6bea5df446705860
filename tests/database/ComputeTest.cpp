// Line, function and total coverage computed by the database, checked against
// hand-worked values and against SQL written here independently of the
// database's own statements.

#include "database/CoverageDatabase.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace Database;

namespace {

const std::string kM = "C:\\bin\\app.exe";
const std::string kM2 = "C:\\bin\\other.dll";
const std::string kA = "C:\\src\\a.cpp";
const std::string kB = "C:\\src\\b.cpp";

// Runs SQL of the test and returns every cell as text (NULL as "NULL").
std::vector<std::vector<std::string>> Rows(CoverageDatabase& db, const std::string& sql)
{
    // The checks are EXPECT because the ASSERT macros need a function returning void. The row
    // limit is far above what these tests write, and the truncated check makes sure that no
    // comparison runs on a cut result.
    QueryResult result;
    EXPECT_TRUE(db.ExecuteReadOnlyQuery(sql, 10000000, result)) << db.LastError() << "\n" << sql;
    EXPECT_FALSE(result.truncated);
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : result.rows) {
        std::vector<std::string> cells;
        for (const auto& v : row) {
            // A real number becomes text with six decimals, so 118 read as a real is "118.000000"
            // and differs from the integer's "118".
            switch (v.kind) {
            case 1: cells.push_back(std::to_string(v.intValue)); break;
            case 2: cells.push_back(std::to_string(v.realValue)); break;
            case 3: cells.push_back(v.textValue); break;
            default: cells.push_back("NULL"); break;
            }
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Returns -1 when there is no row, a value no count can have. stoll stops at the decimal point, so
// "118.000000" gives 118; a NULL cell would make it throw.
int64_t Scalar(CoverageDatabase& db, const std::string& sql)
{
    auto rows = Rows(db, sql);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// Hand-built recording:
//   app.exe: alpha (2 blocks, hits 3 and 5), beta (hits 1 and 100), a function
//            with an empty name (hits 0), a block without function (hits 7)
//   other.dll: alpha again (hits 0, same file as app's alpha), gamma whose one
//              block maps into both files (hits 2)
void BuildHandDatabase(CoverageDatabase& db)
{
    // A failed ASSERT leaves this helper only. The calling test goes on with a partly filled
    // database and fails again further down.
    ASSERT_TRUE(db.Create(L":memory:")) << db.LastError();
    ASSERT_TRUE(db.AddModule(kM, "app.exe", 0x400000));
    ASSERT_TRUE(db.AddModule(kM2, "other.dll", 0x10000000));
    // Functions come before the blocks that refer to them, and blocks and files before the
    // locations, since foreign keys are enforced.
    ASSERT_TRUE(db.AddFunction({kM, 0x401000, "alpha", 0x20}));
    ASSERT_TRUE(db.AddFunction({kM, 0x402000, "beta", 0x20}));
    ASSERT_TRUE(db.AddFunction({kM, 0x403000, "", 0x10}));
    ASSERT_TRUE(db.AddFunction({kM2, 0x10001000, "alpha", 0x10}));
    ASSERT_TRUE(db.AddFunction({kM2, 0x10002000, "gamma", 0x10}));
    // The last two values of each row are the start of the block's function, 0 for none, and its
    // hits. The hits add up to 3 + 5 + 1 + 100 + 0 + 7 + 0 + 2 = 118.
    ASSERT_TRUE(db.AddBasicBlocks({
        {kM, 0x401000, 0x401010, 16, 4, 0x401000, 3},
        {kM, 0x401010, 0x401020, 16, 4, 0x401000, 5},
        {kM, 0x402000, 0x402010, 16, 4, 0x402000, 1},
        {kM, 0x402010, 0x402020, 16, 4, 0x402000, 100},
        {kM, 0x403000, 0x403010, 16, 4, 0x403000, 0},
        {kM, 0x404000, 0x404010, 16, 4, 0, 7},
        {kM2, 0x10001000, 0x10001010, 16, 4, 0x10001000, 0},
        {kM2, 0x10002000, 0x10002010, 16, 4, 0x10002000, 2},
    })) << db.LastError();
    ASSERT_TRUE(db.AddFile(kA, std::string("a.cpp"), kM));
    ASSERT_TRUE(db.AddFile(kB, std::nullopt, kM));
    ASSERT_TRUE(db.AddSourceLocations({
        {kM, 0x401000, kA, 10},
        {kM, 0x401010, kA, 10},
        {kM, 0x401010, kA, 11},
        {kM, 0x402000, kA, 20},
        {kM, 0x402010, kA, 21},
        {kM, 0x403000, kB, 5},
        {kM, 0x404000, kB, 6},
        {kM2, 0x10001000, kA, 12},
        {kM2, 0x10002000, kB, 30},
        {kM2, 0x10002000, kA, 40},
    })) << db.LastError();
}

// A second row for the same line would overwrite the first in the map and go unnoticed here; the
// comparison of the whole table with kExpectedLines is what catches it.
std::map<int, int64_t> LinesOf(CoverageDatabase& db, const std::string& file)
{
    std::map<int, int64_t> lines;
    for (const auto& r : db.GetLineCoverage(file)) {
        EXPECT_EQ(r.file_path, file);
        EXPECT_TRUE(r.is_executable);
        lines[r.line_number] = r.execution_count;
    }
    return lines;
}

// Independent forms of the derived tables.
const char* kExpectedLines =
    "SELECT file_path, line_number, SUM(h), 1 FROM ("
    "  SELECT DISTINCT sl.file_path, sl.line_number, bb.module_path, bb.start_address, bb.hit_count AS h"
    "  FROM source_locations sl, basic_blocks bb"
    "  WHERE bb.module_path = sl.module_path AND bb.start_address = sl.block_start_address)"
    " GROUP BY file_path, line_number ORDER BY file_path, line_number";
// Both queries sort by the same keys, so their rows can be compared position by position. The
// DISTINCT above includes the block's module and address, so two blocks with equal hits on one
// line are still both added.
const char* kActualLines =
    "SELECT file_path, line_number, execution_count, is_executable FROM line_coverage ORDER BY file_path, line_number";

const char* kExpectedFunctions =
    "WITH cells AS ("
    "  SELECT sl.file_path AS fp, f.name AS fn, sl.line_number AS ln, bb.hit_count AS hc"
    "  FROM functions f, basic_blocks bb, source_locations sl"
    "  WHERE bb.module_path = f.module_path AND bb.function_start_address = f.start_address"
    "    AND sl.module_path = bb.module_path AND sl.block_start_address = bb.start_address"
    "    AND length(f.name) > 0)"
    " SELECT p.fp, p.fn,"
    "  (SELECT MIN(ln) FROM cells c WHERE c.fp = p.fp AND c.fn = p.fn),"
    "  (SELECT MAX(ln) FROM cells c WHERE c.fp = p.fp AND c.fn = p.fn),"
    "  (SELECT MAX(hc) FROM cells c WHERE c.fp = p.fp AND c.fn = p.fn)"
    " FROM (SELECT DISTINCT fp, fn FROM cells) p ORDER BY p.fp, p.fn";
const char* kActualFunctions = "SELECT file_path, function_name, start_line, end_line, hit_count FROM function_coverage "
                               "ORDER BY file_path, function_name";

// Recounts each total from the recorded tables and then checks the stored copy. Call it after
// Compute with no hits recorded in between, or the stored totals lag behind the live counts.
void ExpectMetricsMatchSql(CoverageDatabase& db, const CoverageMetrics& m)
{
    EXPECT_EQ(m.total_basic_blocks, Scalar(db, "SELECT COUNT(*) FROM basic_blocks"));
    // The test is <> 0 and not > 0, so a count large enough to be stored as a negative integer
    // still counts as covered.
    EXPECT_EQ(m.covered_basic_blocks, Scalar(db, "SELECT COUNT(*) FROM basic_blocks WHERE hit_count <> 0"));
    // TOTAL gives 0.0 for an empty table, where SUM would give NULL and Scalar would throw.
    EXPECT_EQ(m.total_hits, Scalar(db, "SELECT TOTAL(hit_count) FROM basic_blocks") );
    EXPECT_EQ(m.total_functions, Scalar(db, "SELECT COUNT(*) FROM functions"));
    // One hit block is enough to cover a function. A block with function start 0 matches no row of
    // functions and so adds nothing.
    EXPECT_EQ(m.covered_functions,
              Scalar(db, "SELECT COUNT(*) FROM functions f WHERE EXISTS (SELECT 1 FROM basic_blocks b "
                         "WHERE b.module_path = f.module_path AND b.function_start_address = f.start_address "
                         "AND b.hit_count <> 0)"));
    EXPECT_EQ(m.total_source_files, Scalar(db, "SELECT COUNT(*) FROM files"));
    EXPECT_EQ(m.total_lines, Scalar(db, "SELECT COUNT(*) FROM (SELECT file_path, line_number FROM source_locations "
                                        "GROUP BY file_path, line_number)"));
    // The hit test runs for each location before grouping, so a line is covered as soon as one of
    // its blocks ran.
    EXPECT_EQ(m.covered_lines,
              Scalar(db, "SELECT COUNT(*) FROM (SELECT file_path, line_number FROM source_locations sl "
                         "WHERE EXISTS (SELECT 1 FROM basic_blocks b WHERE b.module_path = sl.module_path AND "
                         "b.start_address = sl.block_start_address AND b.hit_count <> 0) "
                         "GROUP BY file_path, line_number)"));
    // The stored copy in coverage_metrics says the same.
    const auto stored = Rows(db, "SELECT key, value FROM coverage_metrics ORDER BY rowid");
    // Ordering by rowid also pins the order in which the keys are stored, and the size must be
    // right before the loop indexes the rows.
    ASSERT_EQ(stored.size(), 8u);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"total_basic_blocks", m.total_basic_blocks}, {"covered_basic_blocks", m.covered_basic_blocks},
        {"total_functions", m.total_functions},       {"covered_functions", m.covered_functions},
        {"total_source_files", m.total_source_files}, {"total_lines", m.total_lines},
        {"covered_lines", m.covered_lines},           {"total_hits", m.total_hits},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(stored[i][0], expected[i].first);
        EXPECT_EQ(stored[i][1], std::to_string(expected[i].second));
    }
}

} // namespace

// Follows one database through Compute, new hits, an emptied totals table, a reset and a new
// Create. Each step starts from the state the previous one left, so the order matters.
TEST(DatabaseCompute, HandBuiltDatabase)
{
    CoverageDatabase db;
    BuildHandDatabase(db);
    ASSERT_TRUE(db.Compute()) << db.LastError();

    // Two blocks on line 10 add up (3 + 5); the second block also counts on 11.
    EXPECT_EQ(LinesOf(db, kA), (std::map<int, int64_t>{{10, 8}, {11, 5}, {12, 0}, {20, 1}, {21, 100}, {40, 2}}));
    EXPECT_EQ(LinesOf(db, kB), (std::map<int, int64_t>{{5, 0}, {6, 7}, {30, 2}}));
    EXPECT_TRUE(db.GetLineCoverage("c:\\src\\a.cpp").empty()); // exact, case-sensitive match

    // Functions: largest block count, alpha of both modules in one row, gamma
    // in both files, no row for the empty name.
    const auto fa = db.GetFunctionCoverage(kA);
    ASSERT_EQ(fa.size(), 3u);
    EXPECT_EQ(std::tie(fa[0].function_name, fa[0].start_line, fa[0].end_line, fa[0].hit_count),
              std::make_tuple(std::string("alpha"), 10, 12, int64_t{5}));
    EXPECT_EQ(std::tie(fa[1].function_name, fa[1].start_line, fa[1].end_line, fa[1].hit_count),
              std::make_tuple(std::string("beta"), 20, 21, int64_t{100}));
    EXPECT_EQ(std::tie(fa[2].function_name, fa[2].start_line, fa[2].end_line, fa[2].hit_count),
              std::make_tuple(std::string("gamma"), 40, 40, int64_t{2}));
    const auto fb = db.GetFunctionCoverage(kB);
    // Of the three blocks in b.cpp, one belongs to the unnamed function and one to no function,
    // which leaves gamma.
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].function_name, "gamma");

    const auto m = db.GetCoverageMetrics();
    EXPECT_EQ(m.total_basic_blocks, 8);
    EXPECT_EQ(m.covered_basic_blocks, 6);
    // Here functions are counted by module and address: both alphas and the unnamed one are
    // included, unlike in the table of function coverage.
    EXPECT_EQ(m.total_functions, 5);
    EXPECT_EQ(m.covered_functions, 3); // the hit block without a function does not count
    EXPECT_EQ(m.total_source_files, 2);
    EXPECT_EQ(m.total_lines, 9);
    EXPECT_EQ(m.covered_lines, 7);
    EXPECT_EQ(m.total_hits, 118);
    // 6 of 8 blocks; the function percentage below is 3 of 5.
    EXPECT_FLOAT_EQ(m.block_percent, 75.0f);
    EXPECT_FLOAT_EQ(m.line_percent, 7.0f / 9.0f * 100.0f);
    EXPECT_FLOAT_EQ(m.function_percent, 60.0f);
    ExpectMetricsMatchSql(db, m);
    EXPECT_EQ(Rows(db, kActualLines), Rows(db, kExpectedLines));
    EXPECT_EQ(Rows(db, kActualFunctions), Rows(db, kExpectedFunctions));

    const auto summaries = db.GetFileCoverageSummaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].file_path, kA);
    // The summary counts functions by name within the file: alpha is one function and covered,
    // although the one in other.dll has no hits.
    EXPECT_EQ(std::tie(summaries[0].total_lines, summaries[0].covered_lines, summaries[0].total_functions,
                       summaries[0].covered_functions),
              std::make_tuple(6, 5, 3, 3));
    EXPECT_EQ(std::tie(summaries[1].total_lines, summaries[1].covered_lines, summaries[1].total_functions,
                       summaries[1].covered_functions),
              std::make_tuple(3, 2, 1, 1));
    EXPECT_FLOAT_EQ(summaries[1].line_percent, 2.0f / 3.0f * 100.0f);
    EXPECT_EQ(db.GetPrimaryFileOfFunction(kM, 0x401000), std::optional<std::string>(kA));
    EXPECT_EQ(db.GetFilePaths(), (std::vector<std::string>{kA, kB}));

    // New hits leave the stored totals in place until the next Compute.
    ASSERT_TRUE(db.RecordCoverageHits(kM, {{0x403000, 4}}));
    EXPECT_EQ(db.GetCoverageMetrics().covered_basic_blocks, 6);
    EXPECT_EQ(db.CountMetrics().covered_basic_blocks, 7);
    ASSERT_TRUE(db.Compute());
    EXPECT_EQ(db.GetCoverageMetrics().covered_basic_blocks, 7);
    EXPECT_EQ(LinesOf(db, kB).at(5), 4);

    // An empty coverage_metrics table gives live counts.
    ASSERT_TRUE(db.Execute("DELETE FROM coverage_metrics;"));
    CoverageDatabase moved = std::move(db); // a fresh object without a cache
    // This covers the last block without hits. Compute is not called again, so the 8 below can
    // only come from a live count.
    ASSERT_TRUE(moved.RecordCoverageHits(kM2, {{0x10001000, 1}}));
    EXPECT_EQ(moved.GetCoverageMetrics().covered_basic_blocks, 8);

    ASSERT_TRUE(moved.ResetHitCounts());
    EXPECT_EQ(moved.GetCoverageMetrics().total_hits, 0);
    EXPECT_EQ(moved.GetCoverageMetrics().block_percent, 0.0f);

    // Totals cached for one database never answer for the next one.
    ASSERT_TRUE(moved.RecordCoverageHits(kM, {{0x401000, 2}}));
    // Reading the totals first gives the object something to cache. Create then replaces the
    // database in the same object, and an answer of 8 after it would be the old one.
    EXPECT_EQ(moved.GetCoverageMetrics().total_basic_blocks, 8);
    ASSERT_TRUE(moved.Create(L":memory:"));
    EXPECT_EQ(moved.GetCoverageMetrics().total_basic_blocks, 0);
}

TEST(DatabaseCompute, LocationWithoutBlockCountsOnlyInSummaries)
{
    CoverageDatabase db;
    BuildHandDatabase(db);
    ASSERT_TRUE(db.Execute("PRAGMA foreign_keys = OFF;"));
    ASSERT_TRUE(db.AddSourceLocation({kM, 0x409999, kB, 77}));
    ASSERT_TRUE(db.Execute("PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(db.Compute()) << db.LastError();
    EXPECT_EQ(LinesOf(db, kB).count(77), 0u);
    const auto summaries = db.GetFileCoverageSummaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1].total_lines, 4);
    EXPECT_EQ(summaries[1].covered_lines, 2);
    EXPECT_EQ(Rows(db, kActualLines), Rows(db, kExpectedLines));
}

TEST(DatabaseCompute, GeneratedDatabaseMatchesIndependentSql)
{
    // The seed is fixed and the numbers are taken with % instead of a standard distribution, whose
    // results differ between libraries, so a failure can be repeated.
    std::mt19937 random(20261216);
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    const std::vector<std::string> modules = {"C:\\bin\\gen.exe", "C:\\bin\\gen1.dll", "C:\\bin\\gen2.dll"};
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i)
        files.push_back("C:\\gen\\file" + std::to_string(i) + ".cpp");
    // The modules share one base, and the addresses below start over for each, so a join that left
    // out the module path would mix their blocks.
    for (const auto& m : modules)
        ASSERT_TRUE(db.AddModule(m, m.substr(m.rfind('\\') + 1), 0x140000000));
    for (const auto& f : files)
        ASSERT_TRUE(db.AddFile(f));

    std::vector<BasicBlockRecord> blocks;
    std::vector<SourceLocationRecord> locations;
    const char* names[] = {"", "init", "run", "stop", "parse", "emit", "run"}; // repeats across modules
    for (const auto& m : modules) {
        uint64_t address = 0x140001000;
        for (int f = 0; f < 60; ++f) {
            const uint64_t start = address;
            const int blockCount = 1 + static_cast<int>(random() % 6);
            // The suffix f % 9 repeats over the 60 functions, so names also recur inside a module
            // and their rows have to be merged. The size spans the blocks: three blocks give 0x30.
            ASSERT_TRUE(db.AddFunction({m, start, names[random() % std::size(names)] + std::to_string(f % 9),
                                        static_cast<uint64_t>(blockCount) * 0x10}));
            // An extra function without blocks now and then: it raises the total but can never be
            // covered. The offset is far beyond the addresses a module uses here, so the starts
            // stay unique.
            if (random() % 7 == 0)
                ASSERT_TRUE(db.AddFunction({m, address + 0x8000000, "", 4}));
            const std::string& file = files[random() % files.size()];
            const int firstLine = 1 + static_cast<int>(random() % 500);
            for (int b = 0; b < blockCount; ++b) {
                const uint64_t hits = random() % 3 == 0 ? 0 : random() % 1000;
                // About one block in twenty has no function. It counts for lines and totals but
                // not for function coverage.
                const uint64_t function = random() % 20 == 0 ? 0 : start;
                blocks.push_back({m, address, address + 0x10, 0x10, 3, function, hits});
                // None, one or two locations, so some blocks have no line at all.
                const int mapped = static_cast<int>(random() % 3);
                for (int l = 0; l < mapped; ++l) {
                    // About one location in five picks its file anew, which spreads functions over
                    // several files.
                    const std::string& where = random() % 5 == 0 ? files[random() % files.size()] : file;
                    // Lines come from a range of twelve, so the blocks of a function often share
                    // one. The same location can be drawn twice for a block, and the insert keeps
                    // one.
                    locations.push_back({m, address, where, firstLine + static_cast<int>(random() % 12)});
                }
                address += 0x10;
            }
            address += 0x100;
        }
    }
    ASSERT_TRUE(db.AddBasicBlocks(blocks)) << db.LastError();
    ASSERT_TRUE(db.AddSourceLocations(locations)) << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();

    const auto expectedLines = Rows(db, kExpectedLines);
    // Guards against a comparison that passes because both sides are nearly empty.
    ASSERT_GT(expectedLines.size(), 100u);
    EXPECT_EQ(Rows(db, kActualLines), expectedLines);
    const auto expectedFunctions = Rows(db, kExpectedFunctions);
    ASSERT_GT(expectedFunctions.size(), 20u);
    EXPECT_EQ(Rows(db, kActualFunctions), expectedFunctions);
    ExpectMetricsMatchSql(db, db.GetCoverageMetrics());

    // The per-file readers agree with the table.
    size_t lineRows = 0;
    for (const auto& f : db.GetFilePaths())
        lineRows += db.GetLineCoverage(f).size();
    EXPECT_EQ(lineRows, expectedLines.size());

    // Totals from the generator itself.
    uint64_t totalHits = 0;
    int covered = 0;
    for (const auto& b : blocks) {
        totalHits += b.hit_count;
        covered += b.hit_count > 0;
    }
    const auto m = db.GetCoverageMetrics();
    EXPECT_EQ(m.total_hits, static_cast<int64_t>(totalHits));
    EXPECT_EQ(m.covered_basic_blocks, covered);
    EXPECT_EQ(m.total_basic_blocks, static_cast<int32_t>(blocks.size()));
    // A set of file and line, since blocks, and modules too, can share a line and repeated
    // locations count once.
    std::set<std::pair<std::string, int>> distinctLines;
    for (const auto& l : locations)
        distinctLines.insert({l.file_path, l.line_number});
    EXPECT_EQ(m.total_lines, static_cast<int32_t>(distinctLines.size()));
}

TEST(DatabaseCompute, EmptyAndLocationFreeDatabases)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    ASSERT_TRUE(db.Compute()) << db.LastError();
    auto m = db.GetCoverageMetrics();
    EXPECT_EQ(m.total_hits, 0);
    // With nothing recorded the percentages must be 0 and not the NaN of 0 / 0, which would fail
    // this comparison.
    EXPECT_EQ(m.block_percent, 0.0f);
    EXPECT_EQ(m.line_percent, 0.0f);
    EXPECT_EQ(m.function_percent, 0.0f);
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM coverage_metrics"), 8);

    // The same database now gets a block but no locations: both derived tables stay empty, while
    // function totals still come from the blocks.
    ASSERT_TRUE(db.AddModule(kM, "app.exe", 0x400000));
    ASSERT_TRUE(db.AddFunction({kM, 0x401000, "alpha", 0x20}));
    ASSERT_TRUE(db.AddBasicBlocks({{kM, 0x401000, 0x401010, 16, 4, 0x401000, 2}}));
    ASSERT_TRUE(db.Compute()) << db.LastError();
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM line_coverage"), 0);
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM function_coverage"), 0);
    m = db.GetCoverageMetrics();
    EXPECT_EQ(m.covered_functions, 1);
    EXPECT_EQ(m.total_lines, 0);
    ExpectMetricsMatchSql(db, m);
}

TEST(DatabaseCompute, FailuresAreReported)
{
    CoverageDatabase db;
    BuildHandDatabase(db);
    // This first Compute succeeds, so the failure below comes from the dropped table alone.
    ASSERT_TRUE(db.Compute());

    // The list of files cannot be read: Compute fails instead of writing
    // empty line coverage.
    ASSERT_TRUE(db.Execute("PRAGMA foreign_keys = OFF; DROP TABLE source_locations;"));
    EXPECT_FALSE(db.Compute());
    EXPECT_EQ(db.LastError(), "no such table: source_locations");
    // A failed read returns an empty result, just as a file without locations would. ReadFailed is
    // what tells the two apart, so callers have to ask for it.
    EXPECT_TRUE(db.GetSourceLocationsOfFile(kA).empty());
    EXPECT_TRUE(db.ReadFailed());
    EXPECT_EQ(db.LastError(), "no such table: source_locations");
    EXPECT_FALSE(db.GetPrimaryFileOfFunction(kM, 0x401000).has_value());
    EXPECT_TRUE(db.ReadFailed());

    // Not open: every reader says so.
    CoverageDatabase closed;
    EXPECT_FALSE(closed.Compute());
    EXPECT_EQ(closed.LastError(), "Database not open");
    EXPECT_TRUE(closed.GetLineCoverage(kA).empty());
    EXPECT_TRUE(closed.ReadFailed());
    EXPECT_EQ(closed.GetCoverageMetrics().total_basic_blocks, 0);
}
