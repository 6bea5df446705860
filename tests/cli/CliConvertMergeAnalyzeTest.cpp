// analyze, convert and merge through quarrow.exe on real databases: the
// fixtures are analysed, one copy gets hits through the database API, the
// databases are merged and converted to every format. The outputs are left in
// QUARROW_CLI_OUT for the outside readers that run_convert_merge_analyze.sh
// starts afterwards (lcov, genhtml, gcovr, xmllint, Chromium).

#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::RunQuarrow;

namespace {

// Gives an empty path when QUARROW_CLI_OUT is unset; SetUpTestSuite reports that as a failure.
fs::path OutDir()
{
    const wchar_t* out = _wgetenv(L"QUARROW_CLI_OUT");
    return out ? fs::path(TestSupport::FromUnixPath(out)) : fs::path();
}

fs::path Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name);
}

std::string U8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// Runs the program inside the output folder, which is where LogText looks for .quarrow and where a
// relative output path ends up.
CliTest::Options InOut()
{
    CliTest::Options options;
    options.workingDirectory = OutDir();
    return options;
}

// A missing log reads as empty text, so a check that a message is absent means something only
// beside one that finds a message in the same log.
std::string LogText()
{
    const fs::path log = OutDir() / L".quarrow" / L"Logs" / L"quarrow.log";
    return fs::exists(log) ? TestSupport::ReadFileText(log) : std::string();
}

// Gives every second block of the database a hit (and a few a second one).
void AddHits(const fs::path& path)
{
    // The ASSERT macros return from this function alone: after a failure here the calling test is
    // marked failed but goes on.
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadWrite(path.wstring())) << db.LastError();
    std::map<std::string, std::unordered_map<uint64_t, uint64_t>> hits;
    size_t i = 0;
    for (const auto& block : db.GetBasicBlocks()) {
        // i is already incremented when the count is computed: blocks 0, 2, 4 and 6 get 1 + 1, 1 +
        // 0, 1 + 2 and 1 + 1, that is 2, 1, 3 and 2 hits.
        if (i++ % 2 == 0)
            hits[block.module_path][block.start_address] = 1 + (i % 3);
    }
    for (const auto& [module, counts] : hits)
        ASSERT_TRUE(db.RecordCoverageHits(module, counts))
            << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();
}

} // namespace

// The tests hand files to each other through the output folder and depend on running in the order
// they are declared: AnalyzeGivesAllBlocksWithoutHits writes the databases that
// MergeAndItsStatistics reads, and its merged.hitdb is the input of ConvertToEveryFormat and
// ConvertErrors. Running one of these alone needs the files of an earlier run.
// NamesFromThePdbStayOneFieldInEveryReport makes its own database.
class CliDatabaseCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(OutDir().empty()) << "QUARROW_CLI_OUT must name the output folder";
        fs::create_directories(OutDir());
    }
};

TEST_F(CliDatabaseCommands, AnalyzeGivesAllBlocksWithoutHits)
{
    for (const wchar_t* name : {L"cli_marked-x64.exe", L"simple-x64.exe", L"tracker-a-x64.dll"}) {
        SCOPED_TRACE(U8(name));
        // The stem names the output, so cli_marked-x64.exe gives cli_marked-x64.hitdb, a name the
        // merge test relies on, as it does on simple-x64.hitdb.
        const fs::path output = OutDir() / (fs::path(name).stem().wstring() + L".hitdb");
        const auto result = RunQuarrow({L"analyze", L"-i", Fixture(name).wstring(), L"-o", output.wstring()}, InOut());
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
        Database::CoverageDatabase db;
        ASSERT_TRUE(db.OpenReadOnly(output.wstring())) << db.LastError();
        const auto blocks = db.GetBasicBlocks();
        EXPECT_GT(blocks.size(), 3u);
        for (const auto& block : blocks)
            EXPECT_EQ(block.hit_count, 0u);
        const auto metrics = db.GetCoverageMetrics();
        // The expected numbers come from the database, so the log and the file it describes must
        // agree; the leading comma ties each label to the start of its field.
        const std::string log = LogText();
        EXPECT_TRUE(Contains(log, "Analysis complete:"));
        EXPECT_TRUE(Contains(log, ",Basic blocks: " + std::to_string(metrics.total_basic_blocks)));
        EXPECT_TRUE(Contains(log, ",Functions: " + std::to_string(metrics.total_functions)));
        EXPECT_TRUE(Contains(log, "Output: " + U8(output)));
    }
}

TEST_F(CliDatabaseCommands, AnalyzeWithSettingsAndItsErrors)
{
    // The include list names classify alone, which is why one function is expected in the narrowed
    // database.
    const fs::path settings = CliTest::WriteSettings(OutDir() / L"only-classify.yaml",
                                                     "coverage:\n  default:\n    functions:\n      include: [classify]\n");
    const fs::path narrow = OutDir() / L"narrow.hitdb";
    auto result = RunQuarrow({L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o", narrow.wstring(), L"-c",
                       settings.wstring()},
                      InOut());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(narrow.wstring()));
    EXPECT_EQ(db.GetCoverageMetrics().total_functions, 1);

    struct ErrorCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string inErr;
    };
    const fs::path broken = CliTest::WriteSettings(OutDir() / L"broken.yaml", "coverage: {default: [\n");
    const std::vector<ErrorCase> cases = {
        {"output folder missing",
         {L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o", (OutDir() / L"no" / L"x.hitdb").wstring()},
         "quarrow: the output folder " + U8(OutDir() / L"no") + " does not exist"},
        {"settings not loadable",
         {L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o", narrow.wstring(), L"-c", broken.wstring()},
         "Error: Failed to load configuration file: "},
        {"nothing to analyse in it",
         {L"analyze", L"-i", (OutDir() / L"only-classify.yaml").wstring(), L"-o", (OutDir() / L"y.hitdb").wstring()},
         "quarrow: 'only-classify.yaml' is not a valid Windows executable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result = RunQuarrow(c.arguments, InOut());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
    }
    // A refused command must leave nothing behind: neither the missing folder nor an output file.
    EXPECT_FALSE(fs::exists(OutDir() / L"no"));
    EXPECT_FALSE(fs::exists(OutDir() / L"y.hitdb"));
}

TEST_F(CliDatabaseCommands, MergeAndItsStatistics)
{
    const fs::path hits = OutDir() / L"hits.hitdb";
    // Hits go into a copy, so cli_marked-x64.hitdb keeps its zero counts; overwriting lets the
    // test run again in the same folder with fresh counts.
    fs::copy_file(OutDir() / L"cli_marked-x64.hitdb", hits, fs::copy_options::overwrite_existing);
    AddHits(hits);

    const fs::path merged = OutDir() / L"merged.hitdb";
    // Removing the log first limits the checks below to this merge, above all the two for absent
    // messages; fs::remove accepts a file that is not there.
    fs::remove(OutDir() / L".quarrow" / L"Logs" / L"quarrow.log");
    auto result = RunQuarrow({L"merge", L"-i", hits.wstring(), L"-i", (OutDir() / L"simple-x64.hitdb").wstring(), L"-o",
                       merged.wstring()},
                      InOut());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    std::string log = LogText();
    EXPECT_TRUE(Contains(log, "Merge complete:"));
    EXPECT_TRUE(Contains(log, ",Input databases: 2"));
    EXPECT_TRUE(Contains(log, ",Modules: 2"));
    // The inputs hold different modules, so no block occurs in both and there are no counts to add
    // up.
    EXPECT_FALSE(Contains(log, "Aggregated hit counts"));
    EXPECT_FALSE(Contains(log, "Matched under another source root"));

    // The same input twice is merged, its hits added.
    const fs::path twice = OutDir() / L"twice.hitdb";
    fs::remove(OutDir() / L".quarrow" / L"Logs" / L"quarrow.log");
    result = RunQuarrow({L"merge", L"-i", hits.wstring(), L"-i", hits.wstring(), L"-o", twice.wstring()}, InOut());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Contains(LogText(), ",Aggregated hit counts: "));
    Database::CoverageDatabase once, doubled;
    ASSERT_TRUE(once.OpenReadOnly(hits.wstring()));
    ASSERT_TRUE(doubled.OpenReadOnly(twice.wstring()));
    // Each block meets itself: counts of 2, 1 and 3 become 4, 2 and 6, and the total goes from 6
    // to 12.
    EXPECT_EQ(doubled.GetCoverageMetrics().total_hits, 2 * once.GetCoverageMetrics().total_hits);

    // The totals the outside readers must find in the exports.
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(merged.wstring()));
    const auto metrics = db.GetCoverageMetrics();
    // Half of one module's blocks were hit, so coverage should lie strictly between none and all.
    // Totals at either end would let an export that reports nothing or everything as covered still
    // match.
    EXPECT_GT(metrics.covered_lines, 0);
    EXPECT_LT(metrics.covered_lines, metrics.total_lines);
    TestSupport::WriteFileText(OutDir() / L"expected.txt",
                               "lines " + std::to_string(metrics.covered_lines) + " " +
                                   std::to_string(metrics.total_lines) + "\nfunctions " +
                                   std::to_string(metrics.covered_functions) + " " +
                                   std::to_string(metrics.total_functions) + "\n");

    struct ErrorCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string inErr;
    };
    const std::vector<ErrorCase> cases = {
        {"one input", {L"merge", L"-i", hits.wstring(), L"-o", (OutDir() / L"one.hitdb").wstring()},
         "At least 2 input files are required for merge"},
        {"output folder missing",
         {L"merge", L"-i", hits.wstring(), L"-i", hits.wstring(), L"-o", (OutDir() / L"no" / L"m.hitdb").wstring()},
         "quarrow: the output folder " + U8(OutDir() / L"no") + " does not exist"},
        {"an input that is no database",
         {L"merge", L"-i", hits.wstring(), L"-i", (OutDir() / L"expected.txt").wstring(), L"-o",
          (OutDir() / L"bad.hitdb").wstring()},
         "Failed to merge databases: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result = RunQuarrow(c.arguments, InOut());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
    }
    EXPECT_FALSE(fs::exists(OutDir() / L"bad.hitdb"));
}

TEST_F(CliDatabaseCommands, ConvertToEveryFormat)
{
    const fs::path merged = OutDir() / L"merged.hitdb";
    ASSERT_TRUE(fs::exists(merged)) << "MergeAndItsStatistics runs first";
    // gcov writes into a folder that must exist beforehand, as ConvertErrors checks; the other two
    // formats in the table write a single file.
    fs::create_directories(OutDir() / L"gcov");
    struct ConvertCase {
        const char* format;
        fs::path output;
    };
    // The format names differ in case from those in the other tests, so the option has to be
    // matched without regard to case.
    const std::vector<ConvertCase> cases = {
        {"lcov", OutDir() / L"coverage.info"},
        {"Cobertura", OutDir() / L"coverage.xml"},
        {"gcov", OutDir() / L"gcov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const auto result = RunQuarrow({L"convert", L"-i", merged.wstring(), L"-f", Utils::FromUtf8(c.format), L"-o",
                                 c.output.wstring()},
                                InOut());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_TRUE(fs::exists(c.output));
    }
    EXPECT_FALSE(fs::is_empty(OutDir() / L"gcov"));

    // No folder is made for HTML here, and unlike the other formats it prints one line, the path
    // of the start page.
    const fs::path html = OutDir() / L"html";
    const auto result = RunQuarrow({L"convert", L"-i", merged.wstring(), L"-f", L"HTML", L"--html-title", L"CLI report", L"-o",
                             html.wstring()},
                            InOut());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "HTML coverage report: " + U8(html / L"index.html") + "\n");
    EXPECT_TRUE(Contains(TestSupport::ReadFileText(html / L"index.html"), "CLI report"));

    // No folder part: the working directory.
    const auto relative =
        RunQuarrow({L"convert", L"-i", merged.wstring(), L"-f", L"LCOV", L"-o", L"report.info"}, InOut());
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_TRUE(fs::exists(OutDir() / L"report.info"));
}

TEST_F(CliDatabaseCommands, ConvertErrors)
{
    const fs::path merged = OutDir() / L"merged.hitdb";
    // This file plays two parts: an output that is not a folder, and an input that is not a
    // database. Its text is read again at the end to show that neither use changed it.
    TestSupport::WriteFileText(OutDir() / L"plain.txt", "not a directory");
    struct ErrorCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string inErr;
    };
    // For gcov the output itself must be an existing folder; for LCOV and Cobertura it is the
    // parent that must exist, so their messages name the folder and not the file.
    const std::vector<ErrorCase> cases = {
        {"gcov into a file",
         {L"convert", L"-i", merged.wstring(), L"-f", L"GCOV", L"-o", (OutDir() / L"plain.txt").wstring()},
         "quarrow: the output " + U8(OutDir() / L"plain.txt") + " is a file, not a folder"},
        {"gcov into a missing folder",
         {L"convert", L"-i", merged.wstring(), L"-f", L"GCOV", L"-o", (OutDir() / L"nowhere").wstring()},
         "quarrow: the output folder " + U8(OutDir() / L"nowhere") + " does not exist"},
        {"lcov into a missing folder",
         {L"convert", L"-i", merged.wstring(), L"-f", L"LCOV", L"-o", (OutDir() / L"no" / L"c.info").wstring()},
         "quarrow: the output folder " + U8(OutDir() / L"no") + " does not exist"},
        {"cobertura into a missing folder",
         {L"convert", L"-i", merged.wstring(), L"-f", L"COBERTURA", L"-o", (OutDir() / L"no" / L"c.xml").wstring()},
         "quarrow: the output folder " + U8(OutDir() / L"no") + " does not exist"},
        {"input is no database",
         {L"convert", L"-i", (OutDir() / L"plain.txt").wstring(), L"-f", L"LCOV", L"-o",
          (OutDir() / L"x.info").wstring()},
         "Failed to open coverage database: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = RunQuarrow(c.arguments, InOut());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_EQ(TestSupport::ReadFileText(OutDir() / L"plain.txt"), "not a directory");
    EXPECT_FALSE(fs::exists(OutDir() / L"no"));
    EXPECT_FALSE(fs::exists(OutDir() / L"x.info"));
}

// A PDB whose source paths spell LCOV records with line breaks, carry an
// escape code, a right-to-left override and a byte of no UTF-8 character,
// and whose function name carries the override too: every report writes them
// as the console shows them, so each stays one field of one record and no
// raw control reaches a file. run_convert_merge_analyze.sh then hands the
// reports in forged/ to lcov, genhtml, xmllint and gcovr.
TEST_F(CliDatabaseCommands, NamesFromThePdbStayOneFieldInEveryReport)
{
    const fs::path dir = OutDir() / L"forged";
    fs::create_directories(dir / L"gcov");
    const fs::path database = dir / L"forged.hitdb";
    auto result = RunQuarrow(
        {L"analyze", L"-i", Fixture(L"cli_forged-x64.exe").wstring(), L"-o", database.wstring()}, InOut());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    AddHits(database);

    std::vector<std::string> paths;
    {
        // db lives in this block alone, so it is gone before the conversions open the same file;
        // paths outlives it.
        Database::CoverageDatabase db;
        ASSERT_TRUE(db.OpenReadOnly(database.wstring())) << db.LastError();
        paths = db.GetFilePaths();
        const auto metrics = db.GetCoverageMetrics();
        TestSupport::WriteFileText(dir / L"expected.txt",
                                   "lines " + std::to_string(metrics.covered_lines) + " " +
                                       std::to_string(metrics.total_lines) + "\nfunctions " +
                                       std::to_string(metrics.covered_functions) + " " +
                                       std::to_string(metrics.total_functions) + "\n");
    }
    // The PDB holds the names as written: the fixture is what this test needs.
    const auto recorded = [&](const std::string& tail) {
        // Paths are matched by their ending, as the folder in front is not fixed here. The size
        // check keeps the unsigned subtraction from wrapping on a path shorter than tail. An empty
        // result means no match, which the asserts below turn into a failure.
        for (const std::string& path : paths)
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                return path;
        return std::string();
    };
    const std::string lcovPath = recorded("line1\nSF:/etc/passwd\nend_of_record\x1b[31m.c");
    // The literal is split because a hex escape takes all hex digits that follow: \xAE and c
    // together would be read as \xAEc.
    const std::string rtlPath = recorded("rtl\xE2\x80\xAE" "c.exe\xFF.c");
    ASSERT_FALSE(lcovPath.empty()) << testing::PrintToString(paths);
    ASSERT_FALSE(rtlPath.empty()) << testing::PrintToString(paths);
    // These are the expected forms in the reports. The two checks that follow pin them to literal
    // text, so the later comparisons do not rest on ShownText agreeing with itself.
    const std::string shownLcovPath = Utils::ShownText(lcovPath);
    const std::string shownRtlPath = Utils::ShownText(rtlPath);
    EXPECT_TRUE(Contains(shownLcovPath, "line1\\nSF:/etc/passwd\\nend_of_record\\x1b[31m.c")) << shownLcovPath;
    EXPECT_TRUE(Contains(shownRtlPath, "rtl\\u202ec.exe\\xff.c")) << shownRtlPath;

    // Neither raw controls nor bytes of no character in a report or a line.
    const auto expectClean = [](const std::string& text, const std::string& what) {
        // The last entry is the XML reference to the escape character, which XML 1.0 forbids just
        // as it does the raw byte.
        for (const char* raw : {"\x1b", "\xE2\x80\xAE", "\xFF", "&#27;"})
            EXPECT_FALSE(Contains(text, raw)) << what << " holds " << testing::PrintToString(std::string(raw));
    };
    // Returns the result so that the gcov part can compare its error lines. It uses EXPECT because
    // ASSERT needs a function returning void.
    const auto convert = [&](const wchar_t* format, const fs::path& output) {
        SCOPED_TRACE(Utils::ToUtf8(format));
        const auto converted =
            RunQuarrow({L"convert", L"-i", database.wstring(), L"-f", format, L"-o", output.wstring()}, InOut());
        EXPECT_EQ(converted.exitCode, 0) << converted.out << converted.err;
        EXPECT_TRUE(converted.out.empty()) << converted.out;
        expectClean(converted.err, "standard error");
        return converted;
    };

    // LCOV: one record per source file, each path in its one SF line.
    convert(L"LCOV", dir / L"coverage.info");
    const std::string lcov = TestSupport::ReadFileText(dir / L"coverage.info");
    expectClean(lcov, "the tracefile");
    std::vector<std::string> sfLines;
    size_t records = 0;
    std::istringstream lines(lcov);
    for (std::string line; std::getline(lines, line);) {
        // The tracefile ends its lines with CR LF and getline strips the LF alone, so without this
        // end_of_record would not compare equal.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Left raw, the first path would put SF:/etc/passwd on a line of its own and give three SF
        // lines instead of two.
        if (line.rfind("SF:", 0) == 0)
            sfLines.push_back(line);
        records += line == "end_of_record";
    }
    EXPECT_EQ(sfLines, (std::vector<std::string>{"SF:" + shownLcovPath, "SF:" + shownRtlPath}));
    EXPECT_EQ(records, 2u);
    EXPECT_TRUE(Contains(lcov, ",f\\u202egnp\r\n")) << lcov;

    // Cobertura: the names in attributes, escaped alike.
    convert(L"COBERTURA", dir / L"coverage.xml");
    const std::string cobertura = TestSupport::ReadFileText(dir / L"coverage.xml");
    expectClean(cobertura, "the Cobertura document");
    // The filename attribute holds the path without its first character, hence substr(1).
    EXPECT_TRUE(Contains(cobertura, "filename=\"" + shownLcovPath.substr(1) + "\"")) << cobertura;
    EXPECT_TRUE(Contains(cobertura, "name=\"f\\u202egnp\"")) << cobertura;

    // gcov: a listing per file, its header naming the path escaped. Neither
    // source exists, so each listing holds the header alone and the console
    // says so, once per file.
    const auto gcov = convert(L"GCOV", dir / L"gcov");
    std::vector<std::string> warnings;
    for (const std::string& path : {shownLcovPath, shownRtlPath}) {
        // The file name is derived from the path as recorded, while the text inside shows the
        // escaped one, so the shown path is mapped back to its raw form.
        const fs::path listing =
            dir / L"gcov" / Output::CoverageDatabaseExporter::GcovFileName(path == shownLcovPath ? lcovPath : rtlPath);
        ASSERT_TRUE(fs::is_regular_file(listing)) << U8(listing.filename());
        const std::string text = TestSupport::ReadFileText(listing);
        expectClean(text, U8(listing.filename()));
        // Compared as a whole, so a count line after the five header lines would fail here.
        EXPECT_EQ(text, "        -:    0:Source:" + path + "\r\n        -:    0:Graph:" + path +
                            ".gcno\r\n        -:    0:Data:" + path + ".gcda\r\n        -:    0:Runs:1\r\n"
                            "        -:    0:Programs:1\r\n");
        warnings.push_back("quarrow: warning: cannot read the source file " + path + ", so its gcov listing " +
                           U8(listing.filename()) + " holds no line counts");
    }
    // The order of the warnings and the absence of any other line are checked too.
    EXPECT_EQ(gcov.ErrLines(), warnings) << gcov.err;

    // The HTML report escapes for its own page; the line that names it shows
    // a right-to-left override in the folder's name escaped.
    const fs::path html = dir / L"html\u202Etxt";
    result = RunQuarrow({L"convert", L"-i", database.wstring(), L"-f", L"HTML", L"-o", html.wstring()}, InOut());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "HTML coverage report: " + U8(dir) + "\\html\\u202etxt\\index.html\n");
}
