// analyze, convert and merge through quarrow.exe on real databases: the
// fixtures are analysed, one copy gets hits through the database API, the
// databases are merged and converted to every format. The outputs are left in
// QUARROW_CLI_OUT for the outside readers that run_convert_merge_analyze.sh
// starts afterwards (lcov, genhtml, gcovr, xmllint, Chromium).

#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::RunQuarrow;

namespace {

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

CliTest::Options InOut()
{
    CliTest::Options options;
    options.workingDirectory = OutDir();
    return options;
}

std::string LogText()
{
    const fs::path log = OutDir() / L".quarrow" / L"Logs" / L"quarrow.log";
    return fs::exists(log) ? TestSupport::ReadFileText(log) : std::string();
}

// Gives every second block of the database a hit (and a few a second one).
void AddHits(const fs::path& path)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadWrite(path.wstring())) << db.LastError();
    std::map<std::string, std::unordered_map<uint64_t, uint64_t>> hits;
    size_t i = 0;
    for (const auto& block : db.GetBasicBlocks()) {
        if (i++ % 2 == 0)
            hits[block.module_path][block.start_address] = 1 + (i % 3);
    }
    for (const auto& [module, counts] : hits)
        ASSERT_TRUE(db.RecordCoverageHits(module, counts))
            << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();
}

} // namespace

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
        const std::string log = LogText();
        EXPECT_TRUE(Contains(log, "Analysis complete:"));
        EXPECT_TRUE(Contains(log, ",Basic blocks: " + std::to_string(metrics.total_basic_blocks)));
        EXPECT_TRUE(Contains(log, ",Functions: " + std::to_string(metrics.total_functions)));
        EXPECT_TRUE(Contains(log, "Output: " + U8(output)));
    }
}

TEST_F(CliDatabaseCommands, AnalyzeWithSettingsAndItsErrors)
{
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
    EXPECT_FALSE(fs::exists(OutDir() / L"no"));
    EXPECT_FALSE(fs::exists(OutDir() / L"y.hitdb"));
}

TEST_F(CliDatabaseCommands, MergeAndItsStatistics)
{
    const fs::path hits = OutDir() / L"hits.hitdb";
    fs::copy_file(OutDir() / L"cli_marked-x64.hitdb", hits, fs::copy_options::overwrite_existing);
    AddHits(hits);

    const fs::path merged = OutDir() / L"merged.hitdb";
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
    EXPECT_EQ(doubled.GetCoverageMetrics().total_hits, 2 * once.GetCoverageMetrics().total_hits);

    // The totals the outside readers must find in the exports.
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(merged.wstring()));
    const auto metrics = db.GetCoverageMetrics();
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
    fs::create_directories(OutDir() / L"gcov");
    struct ConvertCase {
        const char* format;
        fs::path output;
    };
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
    TestSupport::WriteFileText(OutDir() / L"plain.txt", "not a directory");
    struct ErrorCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string inErr;
    };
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
