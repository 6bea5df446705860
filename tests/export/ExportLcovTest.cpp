// LCOV export: the tracefile of the report fixture (read afterwards by the
// driver with lcov --summary and genhtml), its exact records, and its failures.
#include "ExportFixtures.h"

#include "database/CoverageDatabase.h"
#include "output/CoverageDatabaseExporter.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ExportFixtures;
using Output::CoverageDatabaseExporter;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

TEST(ExportLcov, ReportFixtureTracefile)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteReportFixture());
    ASSERT_TRUE(db.Compute()) << db.LastError();

    const auto path = OutDir() / L"coverage.info";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToLcov(error, db, path.wstring())) << error;
    EXPECT_EQ(error, "");
    WriteExpectedTotals(db);

    const std::string text = TestSupport::ReadFileText(path);
    const std::string root = OutDirUnix() + "/src";
    // Text mode: every line ends in CR LF.
    EXPECT_THAT(text, HasSubstr("TN:\r\nSF:" + root + "/b/util.cpp\r\nFN:1,mul\r\nFNDA:2,mul\r\nFNF:1\r\nFNH:1\r\n"
                                "DA:1,2\r\nDA:3,2\r\nDA:4,0\r\nLF:3\r\nLH:2\r\nend_of_record\r\n"));
    // FN records in ascending start line, the FNDA records after all of them.
    EXPECT_THAT(text, HasSubstr("SF:" + root + "/main.cpp\r\nFN:2,twice\r\nFN:7,main\r\nFNDA:3,twice\r\n"
                                "FNDA:1,main\r\nFNF:2\r\nFNH:2\r\n"));
    EXPECT_THAT(text, HasSubstr("SF:" + root + "/a/util.cpp\r\nFN:1,add\r\nFN:5,sub\r\nFNDA:0,add\r\nFNDA:5,sub\r\n"
                                "FNF:2\r\nFNH:1\r\nDA:1,0\r\nDA:3,0\r\nDA:5,5\r\nDA:7,5\r\nLF:4\r\nLH:2\r\n"));
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(ExportLcov, EdgeCases)
{
    TestSupport::TempDir dir(L"quarrow-lcov");
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Recording r;
    Module m;
    m.path = "C:\\m.exe";
    // A function without a name has no function row: FNF and FNH are 0.
    m.functions = {{"", 0x1000, 0x10, {{0, 0x10, {{"C:\\s\\x.cpp", 4}}, 9}}}};
    r.modules.push_back(m);
    r.files = {{"C:\\s\\x.cpp", std::nullopt, m.path}, {"C:\\s\\no-rows.cpp", std::nullopt, m.path}};
    Fill(db, r);

    std::string error;
    // Before Compute there are no line rows: a valid, empty tracefile.
    const auto path = dir / L"deep" / L"er" / L"out.info";
    TestSupport::WriteFileText(dir / L"placeholder", "");
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToLcov(error, db, path.wstring())) << error;
    EXPECT_EQ(TestSupport::ReadFileText(path), "");

    ASSERT_TRUE(db.Compute());
    TestSupport::WriteFileText(path, std::string(1000, 'x')); // truncated, never appended to
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToLcov(error, db, path.wstring())) << error;
    EXPECT_EQ(TestSupport::ReadFileText(path), "TN:\r\nSF:C:\\s\\x.cpp\r\nFNF:0\r\nFNH:0\r\nDA:4,9\r\nLF:1\r\nLH:1\r\n"
                                               "end_of_record\r\n");

    struct Failure {
        std::filesystem::path output;
        std::string error;
    };
    const Failure failures[] = {
        {dir.Path(), "Failed to open output file"},                            // a folder
        {dir / L"placeholder" / L"x.info", "Failed to open output file"},      // parent is a file
        {dir / L"placeholder" / L"sub" / L"x.info", "Failed to create output directory: "},
    };
    for (const Failure& f : failures) {
        error.clear();
        EXPECT_FALSE(CoverageDatabaseExporter::ExportToLcov(error, db, f.output.wstring()));
        EXPECT_THAT(error, StartsWith(f.error));
    }

    // A write that fails after the open (Linux's full device under Wine's
    // drive Z:) is an error, not a success.
    if (std::filesystem::exists(L"Z:\\dev\\full")) {
        EXPECT_FALSE(CoverageDatabaseExporter::ExportToLcov(error, db, L"Z:\\dev\\full"));
        EXPECT_EQ(error, "Failed to write output file");
    }

    Database::CoverageDatabase closed;
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToLcov(error, closed, (dir / L"c.info").wstring()));
    EXPECT_EQ(error, "Database not open");
    EXPECT_FALSE(std::filesystem::exists(dir / L"c.info"));
}

// Names read from a PDB or a database may hold anything: line breaks that
// spell records, escape codes, a right-to-left override, bytes of no UTF-8
// character. They are written as the console shows them, each one field of
// its one record (the driver hands the tracefile to lcov and genhtml).
TEST(ExportLcov, NamesAreWrittenAsTheConsoleShowsThem)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteForgedNamesFixture());
    ASSERT_TRUE(db.Compute()) << db.LastError();

    const auto path = OutDir() / L"forged.info";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToLcov(error, db, path.wstring())) << error;
    WriteExpectedTotals(db, L"forged-expected.txt");
    EXPECT_EQ(TestSupport::ReadFileText(path),
              "TN:\r\nSF:" + OutDirUnix() + "/src/line1\\nSF:/etc/passwd\\nend_of_record\\x1b[31m.c\r\n"
              "FN:1,run\\nend_of_record\\nSF:/etc/passwd\r\n"
              "FN:3,x\\r\\nFNDA:99,x\\x1b]0;title\\x07\r\n"
              "FNDA:1,run\\nend_of_record\\nSF:/etc/passwd\r\n"
              "FNDA:0,x\\r\\nFNDA:99,x\\x1b]0;title\\x07\r\n"
              "FNF:2\r\nFNH:1\r\nDA:1,1\r\nDA:3,0\r\nLF:2\r\nLH:1\r\nend_of_record\r\n"
              "TN:\r\nSF:" + OutDirUnix() + "/src/rtl\\u202ec.exe\\xff\\tx.c\r\n"
              "FN:2,f\\u202egnp\r\nFNDA:4,f\\u202egnp\r\nFNF:1\r\nFNH:1\r\nDA:2,4\r\nLF:1\r\nLH:1\r\n"
              "end_of_record\r\n");
}

} // namespace
