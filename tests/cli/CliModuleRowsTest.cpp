// quarrow.exe on modules whose rows could not all be written to a database:
//  - a PDB in which one function's recorded size runs into the next
//    functions (changed here, as a damaged PDB or hand-written assembly
//    records it): analysed and measured, every block once, at the starts the
//    fixture's code has (read from llvm-objdump's listing of
//    tests/fixtures/cli_overlap.c), with its marked lines;
//  - quarrow_rows_fault, quarrow.exe with the store's rows test hook, which
//    refuses one kind of rows of one module: analyze and measure runs onto
//    an existing database exit 1 with one line naming the module, and the
//    database keeps every byte.

#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "support/FixtureMarks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::BlockStarts;
using CliTest::Contains;
using CliTest::FindProcedure;
using CliTest::FunctionNamed;
using CliTest::ImageLayout;
using CliTest::Procedure;
using CliTest::ReadLayout;
using CliTest::RunQuarrow;

namespace {

constexpr const char* kTrackAll = "coverage:\n  default: {}\n";

fs::path Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name);
}

// The fixture's code as llvm-objdump lists it: each function's block starts,
// as offsets from its start (a branch, a branch target or the instruction
// after a branch begins a block; calls do not end one).
const std::map<std::string, std::vector<uint64_t>> kBlockOffsets = {
    {"helper", {0x0}},
    {"runs_on", {0x0, 0x9, 0x17}},
    {"next_one", {0x0, 0x8, 0x11, 0x1B}},
    {"after_next", {0x0}},
    {"mainCRTStartup", {0x0, 0x2D, 0x36}},
};

struct OverlapFixture {
    fs::path exe;
    std::map<std::string, uint64_t> starts;  // function -> address
    std::set<uint64_t> blockStarts;          // every block start the code has
};

// A copy of cli_overlap-x64 in the folder whose PDB records runs_on's size
// as reaching `beyond` bytes past the start of `into`.
OverlapFixture OverlappingCopy(const fs::path& folder, const std::string& into, uint32_t beyond)
{
    OverlapFixture fixture;
    fs::create_directories(folder);
    fixture.exe = folder / L"cli_overlap-x64.exe";
    fs::copy_file(Fixture(L"cli_overlap-x64.exe"), fixture.exe);
    const ImageLayout layout = ReadLayout(TestSupport::ReadFileBytes(fixture.exe));
    std::vector<uint8_t> pdb = TestSupport::ReadFileBytes(Fixture(L"cli_overlap-x64.pdb"));
    std::map<std::string, Procedure> procedures;
    for (const auto& [name, offsets] : kBlockOffsets) {
        const std::optional<Procedure> procedure = FindProcedure(pdb, name);
        EXPECT_TRUE(procedure) << "no single procedure record of " << name;
        if (!procedure)
            return fixture;
        procedures[name] = *procedure;
        fixture.starts[name] = layout.Address(*procedure);
        for (const uint64_t offset : offsets)
            fixture.blockStarts.insert(fixture.starts[name] + offset);
    }
    const Procedure& runsOn = procedures["runs_on"];
    const uint32_t length = procedures[into].offset + beyond - runsOn.offset;
    EXPECT_GT(length, runsOn.length);
    std::memcpy(pdb.data() + runsOn.record + 16, &length, sizeof length);
    TestSupport::WriteFileBytes(folder / L"cli_overlap-x64.pdb", pdb.data(), pdb.size());
    return fixture;
}

fs::path RowsFaultExe()
{
    return TestSupport::BinaryDir() / L"test-bin" / L"quarrow_rows_fault.exe";
}

} // namespace

TEST(CliModuleRows, OverlappingFunctionsAreCutWhereTheNextBegins)
{
    struct OverlapCase {
        const char* name;
        const char* into;
        uint32_t beyond;
    };
    // A range that holds the start of another function's unwind data takes
    // that function for a funclet of its own: here once just past the next
    // function's first instruction, once over two functions into the
    // program's entry.
    const OverlapCase cases[] = {
        {"into the next function", "next_one", 4},
        {"over two functions into a third", "mainCRTStartup", 8},
    };
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir(L"quarrow-cli-overlap");
        const OverlapFixture fixture = OverlappingCopy(dir / L"image", c.into, c.beyond);
        ASSERT_EQ(fixture.blockStarts.size(), 12u);
        CliTest::Options options;
        options.workingDirectory = dir.Path();
        const fs::path settings = CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);

        const fs::path analyzed = dir / L"analyzed.hitdb";
        const auto analysis = RunQuarrow(
            {L"analyze", L"-c", settings.wstring(), L"-i", fixture.exe.wstring(), L"-o", analyzed.wstring()}, options);
        ASSERT_EQ(analysis.exitCode, 0) << analysis.out << analysis.err;
        EXPECT_EQ(analysis.err, "");
        EXPECT_EQ(BlockStarts(analyzed), fixture.blockStarts);
        // runs_on ends where next_one begins.
        const auto runsOn = FunctionNamed(analyzed, "runs_on");
        ASSERT_TRUE(runsOn);
        EXPECT_EQ(runsOn->size, fixture.starts.at("next_one") - fixture.starts.at("runs_on"));

        const fs::path measured = dir / L"measured.hitdb";
        const auto run = RunQuarrow({L"-o", measured.wstring(), fixture.exe.wstring()}, options);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(Contains(run.out, "quarrow: 8 of 12 basic blocks hit")) << run.out;
        EXPECT_EQ(BlockStarts(measured), fixture.blockStarts);
        ASSERT_GE(TestSupport::ReadMarks(L"cli_overlap.c").size(), 8u);
        CliTest::ExpectMarks(measured, "cli_overlap.c", true);
    }
}

TEST(CliModuleRows, RowsThatCannotBeWrittenLeaveTheDatabaseAsItWas)
{
    TestSupport::TempDir dir(L"quarrow-cli-rows");
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    options.program = RowsFaultExe();
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const std::wstring library = CliTest::WriteSettings(dir / L"library.yaml",
                                                        "coverage:\n  default:\n    modules:\n      include: "
                                                        "['*probes_lib.dll']\n    files:\n      include: "
                                                        "['*probes_lib.c']\n")
                                     .wstring();
    const std::wstring marked = Fixture(L"cli_marked-x64.exe").wstring();
    const fs::path good = dir / L"good.hitdb";
    const std::wstring output = good.wstring();

    // Without a fault the test program is quarrow.exe.
    const auto made = RunQuarrow({L"-o", output, marked}, options);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::vector<uint8_t> old = TestSupport::ReadFileBytes(good);
    ASSERT_GT(old.size(), 4096u);

    struct RowsCase {
        const char* name;
        std::vector<std::wstring> arguments;
        const wchar_t* fault;  // module:rows
        const char* line;      // the console's one line
        const char* printed = nullptr;  // by the target, when it ran
    };
    const RowsCase cases[] = {
        {"analyze: functions", {L"analyze", L"-i", marked, L"-o", output}, L"cli_marked-x64.exe:functions",
         "Cannot write the coverage rows of 'cli_marked-x64.exe' (functions: disk I/O error (rows test hook)); no "
         "coverage database is written"},
        {"analyze: source files", {L"analyze", L"-i", marked, L"-o", output}, L"cli_marked-x64.exe:files",
         "rows of 'cli_marked-x64.exe' (source files: disk I/O error"},
        {"analyze: basic blocks", {L"analyze", L"-i", marked, L"-o", output}, L"cli_marked-x64.exe:blocks",
         "rows of 'cli_marked-x64.exe' (basic blocks: disk I/O error"},
        {"analyze: source locations", {L"analyze", L"-i", marked, L"-o", output}, L"cli_marked-x64.exe:locations",
         "rows of 'cli_marked-x64.exe' (source locations: disk I/O error"},
        {"measure: basic blocks", {L"-o", output, marked}, L"cli_marked-x64.exe:blocks",
         "rows of 'cli_marked-x64.exe' (basic blocks: disk I/O error"},
        {"measure, children followed: the program's basic blocks", {L"--follow-children", L"-o", output, marked},
         L"cli_marked-x64.exe:blocks", "rows of 'cli_marked-x64.exe' (basic blocks: disk I/O error"},
        // Its hits are lost at its end.
        {"measure: hits", {L"-o", output, marked}, L"cli_marked-x64.exe:hits",
         "Cannot write the coverage hits of 'cli_marked-x64.exe' (disk I/O error (rows test hook)); no coverage "
         "database is written"},
        // The child and the library run on un-instrumented; what the rest of
        // the run measured is not the run's coverage.
        {"measure: a followed child's basic blocks",
         {L"--follow-children", L"-o", output, Fixture(L"engine_spawn.exe").wstring(), marked},
         L"cli_marked-x64.exe:blocks", "rows of 'cli_marked-x64.exe' (basic blocks: disk I/O error", "marked: done\n"},
        {"measure: a selected library's basic blocks",
         {L"--config", library, L"-o", output, Fixture(L"probes_host.exe").wstring()}, L"probes_lib.dll:blocks",
         "rows of 'probes_lib.dll' (basic blocks: disk I/O error"},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        options.environment[L"QUARROW_TEST_ROWS_FAULT"] = c.fault;
        const CliTest::Result result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        const auto lines = result.ErrLines();
        EXPECT_EQ(lines.size(), 1u) << result.err;
        EXPECT_TRUE(Contains(result.err, c.line)) << result.err;
        if (c.printed)
            EXPECT_TRUE(Contains(result.out, c.printed)) << result.out;
        if (c.arguments.front() != L"analyze")
            EXPECT_TRUE(Contains(result.out, "quarrow: the run failed; no coverage database was written to " +
                                                 Utils::ToUtf8(output) + "\n"))
                << result.out;
        EXPECT_TRUE(TestSupport::ReadFileBytes(good) == old) << "the database at the output path changed";
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::wstring name = entry.path().filename().wstring();
            EXPECT_TRUE(name == L"good.hitdb" || name == L".quarrow.yaml" || name == L"library.yaml" ||
                        name == L".quarrow")
                << "left behind: " << Utils::ToUtf8(name);
        }
    }
}
