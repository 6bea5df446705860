// Cobertura export: the document of the report fixture (validated afterwards
// by the driver with xmllint and read with cobertura-parse), its structure,
// and the source, package and rate rules.
#include "ExportFixtures.h"

#include "database/CoverageDatabase.h"
#include "output/CoverageDatabaseExporter.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

using namespace ExportFixtures;
using Output::CoverageDatabaseExporter;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

// Names come back in document order, so ElementsAre pins the sequence of the attributes as well as
// their presence.
std::vector<std::string> AttributeNames(const pugi::xml_node& node)
{
    std::vector<std::string> names;
    for (const auto& a : node.attributes())
        names.push_back(a.name());
    return names;
}

// Reads one value per direct child: the named attribute, or the child's text when attribute is
// null, as for the source elements. A child that lacks the attribute gives an empty string and is
// not skipped, so the result still shows how many children there are.
std::vector<std::string> Children(const pugi::xml_node& node, const char* attribute)
{
    std::vector<std::string> values;
    for (const auto& child : node.children())
        values.push_back(attribute ? child.attribute(attribute).value() : child.text().get());
    return values;
}

// The doctype and the declaration are not in pugixml's default flags; with them both become nodes
// beside the root, so the tests look up coverage by name instead of taking the first child. A
// failed load records a non-fatal failure and the test goes on; looking up a missing node then
// gives a null node and empty strings.
pugi::xml_document Load(const std::filesystem::path& path)
{
    pugi::xml_document doc;
    const auto result = doc.load_file(path.wstring().c_str(), pugi::parse_default | pugi::parse_doctype |
                                                                   pugi::parse_declaration);
    EXPECT_TRUE(result) << result.description();
    return doc;
}

// The expected figures can be counted by hand from WriteReportFixture. Changing a block there
// means changing the rates, hits and line numbers here.
TEST(ExportCobertura, ReportFixtureDocument)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteReportFixture());
    ASSERT_TRUE(db.Compute()) << db.LastError();
    WriteExpectedTotals(db);

    const auto path = OutDir() / L"coverage.xml";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToCobertura(error, db, path.wstring())) << error;

    const std::string text = TestSupport::ReadFileText(path);
    // The three files have 7 of 8, 2 of 4 and 2 of 3 lines covered, together 11 of 15, which is
    // 0.7333. The prefix stops at the opening quote of timestamp because the value after it is not
    // fixed.
    EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE coverage SYSTEM 'http://cobertura.sourceforge.net/xml/coverage-04.dtd'>\n"
                                 "<coverage line-rate=\"0.7333\" branch-rate=\"0.0\" lines-covered=\"11\" "
                                 "lines-valid=\"15\" branches-covered=\"0\" branches-valid=\"0\" complexity=\"0\" "
                                 "version=\"quarrow\" timestamp=\""));
    // Checked on the raw text because the parser turns CR LF into LF and would hide a carriage
    // return.
    EXPECT_EQ(text.find('\r'), std::string::npos);

    const pugi::xml_document doc = Load(path);
    const pugi::xml_node coverage = doc.child("coverage");
    // The recorded source root is the one source, and the class filenames below are relative to
    // it.
    EXPECT_THAT(Children(coverage.child("sources"), nullptr), ElementsAre(OutDirUnix() + "/src"));
    const pugi::xml_node package = coverage.child("packages").child("package");
    EXPECT_THAT(AttributeNames(package), ElementsAre("name", "line-rate", "branch-rate", "complexity"));
    EXPECT_STREQ(package.attribute("name").value(), "C:/app/app.exe");
    EXPECT_STREQ(package.attribute("line-rate").value(), "0.7333");
    EXPECT_TRUE(package.next_sibling().empty());

    const pugi::xml_node classes = package.child("classes");
    EXPECT_THAT(Children(classes, "filename"), ElementsAre("a/util.cpp", "b/util.cpp", "main.cpp"));
    EXPECT_THAT(Children(classes, "name"), ElementsAre("util.cpp", "util.cpp", "main.cpp"));
    EXPECT_THAT(Children(classes, "line-rate"), ElementsAre("0.5000", "0.6667", "0.8750"));
    const pugi::xml_node mainClass = classes.last_child();
    EXPECT_THAT(AttributeNames(mainClass), ElementsAre("name", "filename", "line-rate", "branch-rate", "complexity"));

    const pugi::xml_node methods = mainClass.child("methods");
    // The order is not alphabetical: twice has the lower address and the earlier line, so it
    // precedes main.
    EXPECT_THAT(Children(methods, "name"), ElementsAre("twice", "main"));
    EXPECT_THAT(Children(methods, "line-rate"), ElementsAre("1.0000", "0.8000"));
    EXPECT_THAT(AttributeNames(methods.first_child()),
                ElementsAre("name", "signature", "line-rate", "branch-rate", "complexity"));
    EXPECT_THAT(Children(methods.last_child().child("lines"), "number"), ElementsAre("7", "9", "10", "11", "12"));
    // A line takes the hits of its block: 2, 4 and 5 have 3, then 7, 9 and 10 have 1, 11 has 0 and
    // 12 has 1. The missed line must be listed with 0, or it would be lost from the valid lines.
    EXPECT_THAT(Children(mainClass.child("lines"), "hits"), ElementsAre("3", "3", "3", "1", "1", "1", "0", "1"));
    const pugi::xml_node line = mainClass.child("lines").first_child();
    EXPECT_THAT(AttributeNames(line), ElementsAre("number", "hits", "branch"));
    EXPECT_STREQ(line.attribute("branch").value(), "false");

    // A database without line rows: empty sources and packages, rate 1.
    Database::CoverageDatabase empty;
    // Compute is not called here: the export needs an open database, not a filled one.
    ASSERT_TRUE(empty.Create(L":memory:"));
    const auto emptyPath = OutDir() / L"empty.xml";
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToCobertura(error, empty, emptyPath.wstring())) << error;
    const pugi::xml_document emptyDoc = Load(emptyPath);
    EXPECT_STREQ(emptyDoc.child("coverage").attribute("line-rate").value(), "1.0000");
    EXPECT_STREQ(emptyDoc.child("coverage").attribute("lines-valid").value(), "0");
    EXPECT_TRUE(emptyDoc.child("coverage").child("packages").first_child().empty());
}

// No source root is recorded here, so the sources have to be worked out from the file paths
// themselves.
TEST(ExportCobertura, SourcesPackagesAndPaths)
{
    TestSupport::TempDir dir(L"quarrow-cobertura");
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Recording r;
    Module z;
    z.path = "C:\\bin\\z.exe";
    // One block carries lines of two files, so a single function feeds two classes of the same
    // package.
    z.functions = {{"zf", 0x1000, 0x10, {{0x0, 4, {{"D:\\lib\\z.cpp", 1}, {"/work/x.c", 5}}, 1}}}};
    Module a;
    a.path = "C:\\bin\\a.exe";
    a.functions = {{"af", 0x1000, 0x10, {{0x0, 4, {{"C:\\src\\a.cpp", 2}, {"main.cpp", 3}}, 0}}},
                   // Two functions whose ranges share line 9.
                   {"g1", 0x2000, 0x10, {{0x0, 4, {{"C:\\src\\a.cpp", 8}, {"C:\\src\\a.cpp", 9}}, 2}}},
                   {"g2", 0x3000, 0x10, {{0x0, 4, {{"C:\\src\\a.cpp", 9}, {"C:\\src\\a.cpp", 10}}, 0}}}};
    r.modules = {z, a};
    // The file row decides the package: main.cpp names no module here, although a block of a.exe
    // refers to it. No block refers to unused.cpp, so it must add nothing to the line count.
    r.files = {{"D:\\lib\\z.cpp", std::nullopt, z.path},
               {"C:\\src\\a.cpp", std::nullopt, a.path},
               {"main.cpp", std::nullopt, std::nullopt},
               {"C:\\src\\unused.cpp", std::nullopt, a.path},
               // A root directory without a drive, as a PDB built on Linux records.
               {"/work/x.c", std::nullopt, z.path}};
    Fill(db, r);
    ASSERT_TRUE(db.Compute());

    // Neither new nor dir exists yet; the export has to create both.
    const auto path = dir / L"new" / L"dir" / L"cov.xml";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToCobertura(error, db, path.wstring())) << error;
    const pugi::xml_document doc = Load(path);
    const pugi::xml_node coverage = doc.child("coverage");
    // Files without relative paths: their drives are the sources, and the
    // root directory for a path that names no drive.
    EXPECT_THAT(Children(coverage.child("sources"), nullptr), ElementsAre("/", "C:", "D:"));
    // Packages in byte order of their names; a file without a module lands in ".".
    EXPECT_THAT(Children(coverage.child("packages"), "name"), ElementsAre(".", "C:/bin/a.exe", "C:/bin/z.exe"));
    // The first package is ".", so its next sibling is the one for a.exe.
    const pugi::xml_node aClass = coverage.child("packages").child("package").next_sibling().child("classes").child(
        "class");
    // C:\src\a.cpp is split into the source C: and the filename src/a.cpp; joined with a slash
    // they give the path again.
    EXPECT_STREQ(aClass.attribute("filename").value(), "src/a.cpp");
    EXPECT_STREQ(aClass.attribute("name").value(), "a.cpp");
    const pugi::xml_node zClasses = coverage.child("packages").last_child().child("classes");
    // Classes follow the order of the full recorded paths, not of the filenames written: the slash
    // that starts /work/x.c is 0x2F and sorts before the D of D:\lib\z.cpp, 0x44.
    EXPECT_THAT(Children(zClasses, "filename"), ElementsAre("work/x.c", "lib/z.cpp"));
    const pugi::xml_node methods = aClass.child("methods");
    EXPECT_THAT(Children(methods, "name"), ElementsAre("af", "g1", "g2"));
    EXPECT_THAT(Children(methods.child("method").next_sibling().child("lines"), "number"), ElementsAre("8", "9"));
    EXPECT_THAT(Children(methods.last_child().child("lines"), "number"), ElementsAre("9", "10"));
    EXPECT_STREQ(coverage.attribute("lines-valid").value(), "7");

    // Failures.
    TestSupport::WriteFileText(dir / L"file", "");
    // The parent path exists but is a regular file, so the failure shows when the output is
    // written. One level deeper a directory would have to be made first, which gives the other
    // error.
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToCobertura(error, db, (dir / L"file" / L"c.xml").wstring()));
    EXPECT_EQ(error, "Failed to write output file");
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToCobertura(error, db, (dir / L"file" / L"d" / L"c.xml").wstring()));
    EXPECT_THAT(error, StartsWith("Failed to create output directory: "));
    // Create was not called on this one. The same error string serves all three failures, so each
    // call must replace the previous text.
    Database::CoverageDatabase closed;
    EXPECT_FALSE(CoverageDatabaseExporter::ExportToCobertura(error, closed, (dir / L"c.xml").wstring()));
    EXPECT_EQ(error, "Database not open");
}

// Names read from a PDB or a database may hold anything; the document holds
// them as the console shows them, so that it stays XML 1.0 (the driver
// validates it with xmllint) and each name stays one attribute value.
TEST(ExportCobertura, NamesAreWrittenAsTheConsoleShowsThem)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db, WriteForgedNamesFixture());
    ASSERT_TRUE(db.Compute()) << db.LastError();
    const auto path = OutDir() / L"forged.xml";
    std::string error;
    ASSERT_TRUE(CoverageDatabaseExporter::ExportToCobertura(error, db, path.wstring())) << error;

    const pugi::xml_document doc = Load(path);
    const pugi::xml_node coverage = doc.child("coverage");
    EXPECT_THAT(Children(coverage.child("sources"), nullptr), ElementsAre("/"));
    const pugi::xml_node classes = coverage.child("packages").child("package").child("classes");
    // The source is the root directory, so a filename is the recorded path without its leading
    // slash, which substr(1) drops.
    const std::string folder = OutDirUnix().substr(1) + "/src/";
    EXPECT_THAT(Children(classes, "filename"),
                ElementsAre(folder + "line1\\nSF:/etc/passwd\\nend_of_record\\x1b[31m.c",
                            folder + "rtl\\u202ec.exe\\xff\\tx.c"));
    // The name starts after the last slash, and in the first path that slash lies inside the
    // forged SF:/etc/passwd, so the class name begins with passwd and not with line1.
    EXPECT_THAT(Children(classes, "name"),
                ElementsAre("passwd\\nend_of_record\\x1b[31m.c", "rtl\\u202ec.exe\\xff\\tx.c"));
    EXPECT_THAT(Children(classes.first_child().child("methods"), "name"),
                ElementsAre("run\\nend_of_record\\nSF:/etc/passwd", "x\\r\\nFNDA:99,x\\x1b]0;title\\x07"));
    EXPECT_THAT(Children(classes.last_child().child("methods"), "name"), ElementsAre("f\\u202egnp"));
    const std::string text = TestSupport::ReadFileText(path);
    // Searched in the raw text because the parser would turn character references back into the
    // characters. Newline is not in the list, since the document's own line breaks use it.
    for (const char* raw : {"&#", "\x1b", "\xE2\x80\xAE", "\xFF", "\t"})
        EXPECT_EQ(text.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
}

TEST(ExportCobertura, FormatRate)
{
    struct Case {
        uint64_t covered, total;
        const char* text;
    };
    // 2 of 3 and 1 of 20000 pin the rounding: 0.00005 becomes 0.0001, so it does not read as no
    // coverage. Zero of zero must not divide and counts as full.
    for (const Case& c : {Case{3, 4, "0.7500"}, Case{0, 5, "0.0000"}, Case{2, 3, "0.6667"}, Case{0, 0, "1.0000"},
                          Case{5, 5, "1.0000"}, Case{1, 20000, "0.0001"}}) {
        EXPECT_EQ(CoverageDatabaseExporter::FormatRate(c.covered, c.total), c.text) << c.covered << "/" << c.total;
    }
}

} // namespace
