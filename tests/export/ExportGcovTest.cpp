// gcov export: the listings of the report fixture (read afterwards by the
// driver with gcovr), the count column rules and the failures.
#include "ExportFixtures.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporter.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ExportFixtures;
using Output::CoverageDatabaseExporter;
using testing::StartsWith;

namespace {

// Builds the five lines that open a listing, so the tests can compare whole files instead of
// searching in them. The count column is nine characters wide with "-" in it, and the line number
// is 0. Every line ends in CR LF, as in the exported files. The path goes in unchanged, so a
// caller passes the form that the listing shows, with escapes already applied.
std::string Header(const std::string& path)
{
    return "        -:    0:Source:" + path + "\r\n        -:    0:Graph:" + path + ".gcno\r\n        -:    0:Data:" +
           path + ".gcda\r\n        -:    0:Runs:1\r\n        -:    0:Programs:1\r\n";
}

TEST(ExportGcov, ReportFixtureListings)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteReportFixture());
    // Compute has to run before the export: line rows are a derived table, and without them the
    // export succeeds but writes no listing.
    ASSERT_TRUE(db.Compute()) << db.LastError();
    WriteExpectedTotals(db);

    const auto dir = OutDir() / L"gcov";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToGcov(error, db, dir.wstring())) << error;

    // Each listing is named by the whole source path: the two util.cpp files
    // keep a listing each.
    const std::string root = OutDirUnix() + "/src";
    const std::string b = root + "/b/util.cpp";
    const auto bListing = dir / CoverageDatabaseExporter::GcovFileName(b);
    const auto aListing = dir / CoverageDatabaseExporter::GcovFileName(root + "/a/util.cpp");
    EXPECT_NE(aListing, bListing);
    EXPECT_TRUE(std::filesystem::exists(aListing));
    // The expected name is worked out here by hand, so that GcovFileName is not only compared with
    // itself: each "/" becomes "#" and ".gcov" is added, so a path ending in "/b/util.cpp" gives a
    // name ending in "#b#util.cpp.gcov".
    std::string mangled = b;
    for (char& c : mangled)
        if (c == '/')
            c = '#';
    EXPECT_EQ(bListing.filename().wstring(), Utils::FromUtf8(mangled) + L".gcov");
    EXPECT_EQ(TestSupport::ReadFileText(bListing), Header(b) + "        2:    1:int mul(int a, int b)\r\n"
                                                               "        -:    2:{\r\n"
                                                               "        2:    3:    int r = a * b;\r\n"
                                                               "    #####:    4:    return r;\r\n"
                                                               "        -:    5:}\r\n");
    // One listing for each of the three sources. Any other .gcov file in this folder would be
    // counted too, so no other test should export into it.
    size_t listings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        listings += entry.path().extension() == L".gcov";
    EXPECT_EQ(listings, 3u);
}

TEST(ExportGcov, CountColumnRules)
{
    TestSupport::TempDir dir(L"quarrow-gcov");
    const std::string source = Utils::ToUtf8((dir / L"rules.cpp").wstring());
    TestSupport::WriteFileText(dir / L"rules.cpp", "  }  \n"   // a lone brace: not executable
                                                   "};\n"      // brace and code: counted
                                                   "\n"        // empty line with a zero row
                                                   "big();\n"  // ten-digit count
                                                   "no_row();\n");
    const std::string missing = "C:\\gone\\missing.cpp";
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Recording r;
    Module m;
    m.path = "C:\\m.exe";
    m.functions = {{"f",
                    0x1000,
                    0x40,
                    {{0x0, 4, {{source, 1}, {source, 2}}, 7},
                     {0x4, 4, {{source, 3}}, 0},
                     {0x8, 4, {{source, 4}, {source, 40}}, 1234567890},
                     {0xC, 4, {{missing, 1}}, 1}}}};
    r.modules.push_back(m);
    r.files = {{source, std::nullopt, m.path}, {missing, std::nullopt, m.path}};
    Fill(db, r);
    ASSERT_TRUE(db.Compute());

    // Neither folder level exists yet, so the export has to create both.
    const auto out = dir / L"out" / L"listings";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToGcov(error, db, out.wstring())) << error;
    EXPECT_EQ(TestSupport::ReadFileText(out / CoverageDatabaseExporter::GcovFileName(source)),
              Header(source) + "        -:    1:  }  \r\n"
                               "        7:    2:};\r\n"
                               "    #####:    3:\r\n"
                               "1234567890:    4:big();\r\n"
                               "        -:    5:no_row();\r\n");
    // A source that is gone: the header alone.
    EXPECT_EQ(TestSupport::ReadFileText(out / L"C~#gone#missing.cpp.gcov"), Header(missing));
}

// Windows file names usually ignore case, so two paths that differ only in "Src" and "src" would
// end up in the same file. The second listing therefore gets "~2" before ".gcov", while both
// headers keep the exact spelling of their path.
TEST(ExportGcov, NamesThatDifferOnlyInCaseKeepTheirOwnListing)
{
    TestSupport::TempDir dir(L"quarrow-gcov");
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Recording r;
    Module m;
    m.path = "C:\\m.exe";
    // One block for each spelling, so that both paths get a line row and with it a listing.
    m.functions = {{"f", 0x1000, 0x10, {{0x0, 4, {{"C:\\Src\\u.cpp", 1}}, 1}, {0x4, 4, {{"C:\\src\\u.cpp", 1}}, 2}}}};
    r.modules.push_back(m);
    r.files = {{"C:\\Src\\u.cpp", std::nullopt, m.path}, {"C:\\src\\u.cpp", std::nullopt, m.path}};
    Fill(db, r);
    ASSERT_TRUE(db.Compute());
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToGcov(error, db, dir.Path().wstring())) << error;
    EXPECT_EQ(TestSupport::ReadFileText(dir / L"C~#Src#u.cpp.gcov"), Header("C:\\Src\\u.cpp"));
    EXPECT_EQ(TestSupport::ReadFileText(dir / L"C~#src#u.cpp~2.gcov"), Header("C:\\src\\u.cpp"));
}

// Names read from a PDB or a database may hold anything. The listings'
// headers and names hold the paths as the console shows them: each header
// stays one line, and a listing's name is one Windows allows (the driver
// hands the folder to gcovr).
TEST(ExportGcov, NamesAreWrittenAsTheConsoleShowsThem)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteForgedNamesFixture());
    ASSERT_TRUE(db.Compute()) << db.LastError();
    // A folder of its own: in "gcov" these two listings would raise the count that the report
    // fixture test expects from three to five.
    const auto dir = OutDir() / L"forged-gcov";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToGcov(error, db, dir.wstring())) << error;

    const std::string root = OutDirUnix() + "/src/";
    std::string mangledRoot = root;
    for (char& c : mangledRoot)
        if (c == '/')
            c = '#';
    // The path as it appears in the header, and the file name the listing must have on disk.
    struct Listing {
        std::string shown;
        std::wstring name;
    };
    // Two steps lead to the name. First the path is escaped as for the console, so a line break
    // becomes a backslash and "n"; then backslashes and slashes become "#" and colons become "~".
    // The line break followed by "SF:/etc" thus ends up as "#nSF~#etc".
    const Listing listings[] = {
        {root + "line1\\nSF:/etc/passwd\\nend_of_record\\x1b[31m.c",
         Utils::FromUtf8(mangledRoot + "line1#nSF~#etc#passwd#nend_of_record#x1b[31m.c.gcov")},
        {root + "rtl\\u202ec.exe\\xff\\tx.c", Utils::FromUtf8(mangledRoot + "rtl#u202ec.exe#xff#tx.c.gcov")},
    };
    for (const Listing& listing : listings) {
        // Neither source exists: the header alone.
        EXPECT_EQ(TestSupport::ReadFileText(dir / listing.name), Header(listing.shown)) << listing.shown;
    }
    // Counts every entry, whatever its extension, so a file written under an unexpected name fails
    // the test too.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST(ExportGcov, Failures)
{
    TestSupport::TempDir dir(L"quarrow-gcov");
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Recording r;
    Module m;
    m.path = "C:\\m.exe";
    m.functions = {{"f", 0x1000, 0x10, {{0x0, 4, {{"C:\\s\\a.cpp", 1}}, 1}}}};
    r.modules.push_back(m);
    r.files = {{"C:\\s\\a.cpp", std::nullopt, m.path}};
    Fill(db, r);
    std::string error;

    // No line rows before Compute: no listing, success.
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToGcov(error, db, dir.Path().wstring())) << error;
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // From here on there is a line row, so the export has a listing to open; without it the next
    // call would succeed as the one above did.
    ASSERT_TRUE(db.Compute());

    // A listing that cannot be opened fails the export.
    std::filesystem::create_directories(dir / L"C~#s#a.cpp.gcov");
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToGcov(error, db, dir.Path().wstring()));
    EXPECT_THAT(error, StartsWith("Failed to open output file: "));

    // A regular file stands where a parent folder is needed, so the output folder cannot be
    // created.
    TestSupport::WriteFileText(dir / L"file", "");
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToGcov(error, db, (dir / L"file" / L"sub").wstring()));
    EXPECT_THAT(error, StartsWith("Failed to create output directory: "));

    // This database was neither created nor opened. The exact comparison also shows that the
    // message of the failure before it is replaced, not added to.
    Database::CoverageDatabase closed;
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToGcov(error, closed, dir.Path().wstring()));
    EXPECT_EQ(error, "Database not open");
}

} // namespace
