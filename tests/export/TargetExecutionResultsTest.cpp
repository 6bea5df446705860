// Target execution results of a fixture database: per-file figures, line
// maps, percentages, the database copy and source modification times.
#include "ExportFixtures.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporter.h"
#include "output/TargetExecutionResults.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

using namespace ExportFixtures;
using Output::CoverageDatabaseExporter;
using Output::TargetExecutionResults;
using testing::StartsWith;

namespace {

// Gives each test its own temporary folder, recording and computed in-memory database, so a test
// may change the database without affecting another. The recording pairs a source that exists on
// disk with one that does not, which lets the tests tell figures over all files from figures over
// readable ones. Tests that need a second database to damage call MakeDatabase, which builds it
// from the same recording.
class TargetResults : public testing::Test {
protected:
    void SetUp() override
    {
        readable = Utils::ToUtf8((dir / L"readable.cpp").wstring());
        TestSupport::WriteFileText(dir / L"readable.cpp", "int f();\n");
        gone = "C:\\nowhere\\gone.cpp";
        // readable.cpp: 8 lines, 3 hit; gone.cpp: 2 lines, 2 hit.
        Module m;
        m.path = "C:\\bin\\target.exe";
        m.functions = {
            {"f",
             0x1000,
             0x40,
             {{0x0, 4, {{readable, 1}, {readable, 2}}, 4294967297ULL}, // 2^32 + 1 hits
              {0x4, 4, {{readable, 3}}, 2},
              {0x8, 4, {{readable, 4}, {readable, 5}, {readable, 6}}, 0},
              {0xC, 4, {{readable, 7}, {readable, 8}}, 0},
              {0x10, 4, {{readable, 2}}, 6}}},
            {"g", 0x2000, 0x10, {{0x0, 4, {{gone, 10}, {gone, 11}}, 1}}},
        };
        // A second module without functions. It must not change the figures or replace target.exe
        // as the target path.
        Module other;
        other.path = "C:\\bin\\z-helper.dll";
        recording.modules = {m, other};
        recording.files = {{readable, std::nullopt, m.path}, {gone, std::nullopt, m.path}};
        recording.sourceRoot = "C:\\src";
        // Comes last, since MakeDatabase reads the finished recording.
        database = MakeDatabase();
    }

    // A computed in-memory database of the recording.
    std::shared_ptr<Database::CoverageDatabase> MakeDatabase() const
    {
        auto made = std::make_shared<Database::CoverageDatabase>();
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
        // compile in a function that returns one.
        EXPECT_TRUE(made->Create(L":memory:")) << made->LastError();
        Fill(*made, recording);
        EXPECT_TRUE(made->Compute()) << made->LastError();
        return made;
    }

    TestSupport::TempDir dir{L"quarrow-results"};
    std::string readable;
    std::string gone;
    Recording recording;
    std::shared_ptr<Database::CoverageDatabase> database;
};

TEST_F(TargetResults, FiguresOfAnAttachedDatabase)
{
    std::string error;
    auto results = CoverageDatabaseExporter::ExportToTargetExecutionResults(error, database);
    ASSERT_TRUE(results) << error;
    EXPECT_TRUE(results->IsValid());
    EXPECT_EQ(results->TargetPath(), L"C:\\bin\\target.exe");
    EXPECT_EQ(results->DatabasePath(), L":memory:");
    // The results share the caller's database object instead of holding a copy of it.
    EXPECT_EQ(results->GetDatabase(), database);

    // Records in ascending path order.
    const auto& files = results->Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_LT(files[0].filePath, files[1].filePath);
    // Which file comes first depends on where the temporary folder lies, so the records are picked
    // by path and not by index.
    const auto& g = files[0].filePath == gone ? files[0] : files[1];
    const auto& r = files[0].filePath == readable ? files[0] : files[1];
    EXPECT_EQ(g.filePath, gone);
    EXPECT_FALSE(g.sourceReadable);
    EXPECT_EQ(std::vector<int32_t>({g.totalLines, g.coveredLines}), std::vector<int32_t>({2, 2}));
    EXPECT_EQ(r.filePath, readable);
    EXPECT_TRUE(r.sourceReadable);
    EXPECT_EQ(std::vector<int32_t>({r.totalLines, r.coveredLines}), std::vector<int32_t>({8, 3}));

    int32_t fileCount, covered, total;
    results->SumFileCounts(fileCount, covered, total);
    EXPECT_EQ(std::vector<int32_t>({fileCount, covered, total}), std::vector<int32_t>({2, 5, 10}));
    // With true, files whose source cannot be read are left out: gone.cpp takes its 2 lines away,
    // so 5 of 10 lines (50%) become 3 of 8 (37.5%).
    results->SumFileCounts(fileCount, covered, total, true);
    EXPECT_EQ(std::vector<int32_t>({fileCount, covered, total}), std::vector<int32_t>({1, 3, 8}));
    EXPECT_FLOAT_EQ(results->GetLineCoveragePercent(), 50.0f);
    EXPECT_FLOAT_EQ(results->GetLineCoveragePercent(true), 37.5f);

    int32_t blocks, coveredBlocks, functions, coveredFunctions;
    results->GetSummaryCounts(blocks, coveredBlocks, functions, coveredFunctions);
    EXPECT_EQ(std::vector<int32_t>({blocks, coveredBlocks, functions, coveredFunctions}),
              std::vector<int32_t>({6, 4, 2, 2}));
    EXPECT_FLOAT_EQ(results->GetBlockCoveragePercent(), 400.0f / 6.0f);

    // The line map: line 2 sums 2^32 + 1 and 6 hits; the entry keeps the low 32 bits.
    const auto map = results->BuildLineMap(readable);
    EXPECT_EQ(map.filePath, readable);
    ASSERT_EQ(map.lines.size(), 8u);
    EXPECT_EQ(map.lines.at(1).executionCount, 1);
    EXPECT_EQ(map.lines.at(2).executionCount, 7);
    EXPECT_EQ(map.lines.at(3).executionCount, 2);
    EXPECT_EQ(map.lines.at(4).executionCount, 0);
    EXPECT_TRUE(map.lines.at(8).executable);
    EXPECT_EQ(map.lines.at(8).lineNumber, 8);
    // A path without records gives an empty map that still carries the requested path, not an
    // error.
    const auto none = results->BuildLineMap("C:\\not\\recorded.cpp");
    EXPECT_EQ(none.filePath, "C:\\not\\recorded.cpp");
    EXPECT_TRUE(none.lines.empty());

    auto failed = CoverageDatabaseExporter::ExportToTargetExecutionResults(
        error, std::shared_ptr<Database::CoverageDatabase>());
    EXPECT_FALSE(failed);
    EXPECT_EQ(error, "Database not open or invalid");
}

TEST_F(TargetResults, OpenDatabaseAndLoadFailures)
{
    const auto file = dir / L"recording.hitdb";
    ASSERT_TRUE(database->SaveToFile(file.wstring()));

    // One object goes through every failure and is then opened for real, which shows that a failed
    // attempt does not keep it from being used later.
    TargetExecutionResults results;
    EXPECT_FALSE(results.IsValid());
    EXPECT_FALSE(results.OpenDatabase((dir / L"missing.hitdb").wstring()));
    EXPECT_FALSE(results.AttachDatabase(std::make_shared<Database::CoverageDatabase>()));
    EXPECT_TRUE(results.Files().empty());

    ASSERT_TRUE(results.OpenDatabase(file.wstring()));
    EXPECT_TRUE(results.IsValid());
    // A database opened from a file reports that file's path, whereas the attached one above
    // reports ":memory:".
    EXPECT_EQ(results.DatabasePath(), file.wstring());
    EXPECT_EQ(results.Files().size(), 2u);

    // A database without source locations: Load fails, but the export still
    // gives a valid object without records.
    auto bare = std::make_shared<Database::CoverageDatabase>();
    ASSERT_TRUE(bare->Create(L":memory:"));
    ASSERT_TRUE(bare->AddModule("C:\\a.exe", "a.exe", 0x400000));
    TargetExecutionResults loaded;
    EXPECT_FALSE(loaded.Load(*bare));
    EXPECT_FALSE(loaded.IsValid());
    std::string error;
    auto exported = CoverageDatabaseExporter::ExportToTargetExecutionResults(error, bare);
    ASSERT_TRUE(exported);
    EXPECT_TRUE(exported->IsValid());
    EXPECT_TRUE(exported->Files().empty());
    EXPECT_EQ(exported->TargetPath(), L"C:\\a.exe");
    // There are no lines at all here, so the percentage must be 0 and not the result of dividing
    // by zero.
    EXPECT_FLOAT_EQ(exported->GetLineCoveragePercent(true), 0.0f);
}

// A table that cannot be read is a failure, not a database without records:
// the export gives no object and says why, and Load keeps no records.
TEST_F(TargetResults, DatabaseReadFailuresAreReported)
{
    for (const char* table : {"modules", "function_coverage", "source_locations"}) {
        SCOPED_TRACE(table);
        // A fresh database for each table, because dropping it ruins the database; the fixture's
        // own stays whole for the comparison below.
        auto broken = MakeDatabase();
        // With foreign keys on, SQLite deletes a table's rows before dropping it, and rows in
        // other tables that refer to them could make the drop fail.
        ASSERT_TRUE(broken->Execute(std::string("PRAGMA foreign_keys = OFF; DROP TABLE ") + table + ";"))
            << broken->LastError();
        const std::string expected = std::string("Failed to read the coverage database: no such table: ") + table;

        std::string error;
        EXPECT_FALSE(CoverageDatabaseExporter::ExportToTargetExecutionResults(error, broken));
        EXPECT_EQ(error, expected);

        TargetExecutionResults results;
        // Attaching a good database first gives the object two records, so the checks below prove
        // that the failed attach clears them and does not leave the old figures in place.
        ASSERT_TRUE(results.AttachDatabase(database));
        ASSERT_EQ(results.Files().size(), 2u);
        EXPECT_FALSE(results.AttachDatabase(broken));
        EXPECT_FALSE(results.IsValid());
        EXPECT_TRUE(results.Files().empty());
        EXPECT_TRUE(broken->ReadFailed());
        // The database keeps SQLite's bare message; the prefix in the expected text above is added
        // by the export.
        EXPECT_EQ(broken->LastError(), std::string("no such table: ") + table);
    }
}

// The name is whatever follows the last slash or backslash. A path that ends in a separator gives
// an empty name, and one without a separator is returned whole.
TEST(TargetResultsFileName, LastComponent)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    };
    for (const Case& c : {Case{L"", L""}, Case{L"C:\\dir\\a.cpp", L"a.cpp"}, Case{L"C:/dir/b.h", L"b.h"},
                          Case{L"C:\\dir\\", L""}, Case{L"C:\\", L""}, Case{L"plain.cpp", L"plain.cpp"}}) {
        EXPECT_EQ(TargetExecutionResults::FileNameOf(c.path), c.name) << Utils::ToUtf8(c.path);
    }
}

TEST_F(TargetResults, CopyDatabaseKeepsEveryRow)
{
    const auto copy = dir / L"copy.hitdb";
    // The existing file is no SQLite database, so opening the copy below can only work if the old
    // content was replaced.
    TestSupport::WriteFileText(copy, "old content");
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::CopyDatabase(error, *database, copy.wstring())) << error;

    Database::CoverageDatabase copied;
    // Opened for writing because Compute fills the derived tables of the copy further down.
    ASSERT_TRUE(copied.OpenReadWrite(copy.wstring())) << copied.LastError();
    EXPECT_EQ(copied.GetModules().size(), 2u);
    EXPECT_EQ(copied.GetFiles().size(), 2u);
    EXPECT_EQ(copied.GetFunctions().size(), 2u);
    EXPECT_TRUE(copied.GetLineCoverage(readable).empty()); // derived tables are not computed
    // The metadata is carried over: the copy keeps the creation time of the recording instead of
    // getting its own.
    EXPECT_EQ(copied.GetMetadataInt64("creation_time"), database->GetMetadataInt64("creation_time"));
    // Computing the copy from its own rows must give the same totals as the source, which would
    // differ if blocks, lines or hits had been lost on the way.
    ASSERT_TRUE(copied.Compute());
    const auto a = database->GetCoverageMetrics();
    const auto b = copied.GetCoverageMetrics();
    EXPECT_EQ(std::vector<int64_t>({a.total_basic_blocks, a.covered_basic_blocks, a.total_lines, a.covered_lines,
                                    a.total_hits}),
              std::vector<int64_t>({b.total_basic_blocks, b.covered_basic_blocks, b.total_lines, b.covered_lines,
                                    b.total_hits}));

    Database::CoverageDatabase closed;
    EXPECT_FALSE(CoverageDatabaseExporter::CopyDatabase(error, closed, copy.wstring()));
    EXPECT_EQ(error, "Source database not open");
}

TEST_F(TargetResults, CopyDatabaseRollsBackWhenAnInsertFails)
{
    // A block naming no function (written with foreign keys off) cannot be
    // inserted into the copy: the copy fails and keeps none of its rows.
    ASSERT_TRUE(database->Execute("PRAGMA foreign_keys = OFF;"));
    // No function of the recording starts at 0x9000; f and g start at 0x1000 and 0x2000. The
    // foreign key setting belongs to one SQLite connection, so the copy's own connection can still
    // refuse this row.
    ASSERT_TRUE(database->AddBasicBlock({"C:\\bin\\target.exe", 0x9000, 0x9004, 4, 1, 0x9000, 0}));
    const auto copy = dir / L"copy.hitdb";
    std::string error;
    EXPECT_FALSE(CoverageDatabaseExporter::CopyDatabase(error, *database, copy.wstring()));
    EXPECT_THAT(error, StartsWith("Failed to copy basic block: "));

    // The file still opens as a database after the failure, but even the valid modules and
    // functions are not in it.
    Database::CoverageDatabase copied;
    ASSERT_TRUE(copied.OpenReadOnly(copy.wstring())) << copied.LastError();
    EXPECT_TRUE(copied.GetModules().empty());
    EXPECT_TRUE(copied.GetFunctions().empty());
}

// Windows counts file times in units of 100 ns from 1601-01-01 UTC. The result is that count in
// whole seconds, as decimal text: 1577836800 seconds from 1970 to 2020 plus 11644473600 from 1601
// to 1970 make 13222310400. A missing file gives an empty string.
TEST(SourceModificationTime, WindowsFileTimeInSeconds)
{
    TestSupport::TempDir dir(L"quarrow-mtime");
    const auto file = dir / L"source.cpp";
    TestSupport::WriteFileText(file, "int x;\n");
    {
        // 2020-01-01 00:00:00 UTC.
        HANDLE handle = CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The third field is the day of the week (3 is Wednesday), which SystemTimeToFileTime
        // ignores; the day of the month is the fourth.
        SYSTEMTIME st{2020, 1, 3, 1, 0, 0, 0, 0};
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        // The two null pointers leave the creation and access times as they are; only the
        // modification time is set.
        ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &ft));
        CloseHandle(handle);
    }
    EXPECT_EQ(CoverageDatabaseExporter::SourceModificationTime(file.wstring()), L"13222310400");
    EXPECT_EQ(CoverageDatabaseExporter::SourceModificationTime((dir / L"missing.cpp").wstring()), L"");
}

} // namespace
