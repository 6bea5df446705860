// quarrow.exe with 32-bit x86 programs, the way a user runs it: a 32-bit
// program measured on its own, and followed children across the two
// architectures (a 64-bit parent starting a 32-bit child, a 32-bit parent
// starting a 64-bit child): both processes measured, each with its own
// agent, their databases merged into the output, the marked lines of both
// sources right.

#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::ExpectMarks;
using CliTest::RunQuarrow;

namespace {

// The default entry is left empty in each run here, so the tests rest on what the program does
// without further settings.
constexpr const char* kTrackAll = "coverage:\n  default: {}\n";

std::wstring Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name).wstring();
}

// Reads the names from the block rows, so a module shows up only if at least one of its blocks was
// recorded. A database that cannot be opened gives an empty set, which the caller's comparison
// then reports.
std::set<std::string> ModuleNames(const fs::path& database)
{
    Database::CoverageDatabase db;
    std::set<std::string> names;
    if (!db.OpenReadOnly(database.wstring()))
        return names;
    for (const auto& block : db.GetBasicBlocks()) {
        // Lower case makes the comparison independent of how the path was spelled. Without a
        // separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
        const std::string path = Utils::ToLowerAscii(block.module_path);
        names.insert(path.substr(path.find_last_of("\\/") + 1));
    }
    return names;
}

// The settings file has to lie in the working directory before the program starts, so the
// constructor writes it. dir is declared first because the constructor body takes the paths from
// it.
struct RunFolder {
    TestSupport::TempDir dir{L"quarrow-x86"};
    CliTest::Options options;
    RunFolder()
    {
        options.workingDirectory = dir.Path();
        CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    }
};

} // namespace

// Neither a mode nor an output is given, so this also pins the default output path,
// .quarrow\coverage.hitdb under the working directory.
TEST(X86Children, AUserMeasuresAThirtyTwoBitProgram)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    RunFolder work;
    const auto result = RunQuarrow({Fixture(L"x86\\crt_marked.exe")}, work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "crt_marked: 2236531713, 0 trap flags\n")) << result.out;
    const fs::path output = work.dir / L".quarrow" / L"coverage.hitdb";
    EXPECT_TRUE(Contains(result.out, "quarrow: coverage written to " + Utils::ToUtf8(output.wstring()) + "\n"))
        << result.out;
    const std::regex summary("quarrow: ([0-9]+) of ([0-9]+) basic blocks hit");
    std::smatch match;
    // regex_search, since the summary is one line among others. The match holds iterators into
    // result.out, which must stay unchanged while match is read.
    ASSERT_TRUE(std::regex_search(result.out, match, summary)) << result.out;
    EXPECT_GT(std::stoull(match[1].str()), 0u);
    EXPECT_EQ(result.err, "");
    ExpectMarks(output, "crt_marked.c", false);
}

TEST(X86Children, FollowedAcrossTheArchitectures)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    struct Case {
        const char* name;
        const wchar_t* parent;
        const wchar_t* child;
        const char* childSource;
        const char* childLine;
        const wchar_t* mode;
    };
    // The two directions also use different modes, so persistent and one_shot are both run across
    // architectures.
    const Case cases[] = {
        {"64-bit parent, 32-bit child", L"engine_spawn.exe", L"x86\\crt_marked.exe", "crt_marked.c",
         "crt_marked: 2236531713, 0 trap flags\n", L"persistent"},
        {"32-bit parent, 64-bit child", L"x86\\engine_spawn.exe", L"cli_marked-x64.exe", "cli_marked.c",
         "marked: done\n", L"one_shot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that the database of the first cannot satisfy the
        // checks of the second.
        RunFolder work;
        const fs::path output = work.dir / L"family.hitdb";
        // The child's path follows the parent's as the parent's own argument.
        const auto result = RunQuarrow({L"--follow-children", L"--mode", c.mode, L"-o", output.wstring(),
                                        Fixture(c.parent), Fixture(c.child)},
                                       work.options);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, c.childLine)) << result.out;
        // Both processes measured and merged into the one output.
        const std::set<std::string> modules = ModuleNames(output);
        const std::wstring childName = fs::path(c.child).filename().wstring();
        // Comparing whole sets fails on a missing process and also on an extra module. For the
        // first case the child's name is crt_marked.exe, without its x86 folder.
        EXPECT_EQ(modules, (std::set<std::string>{"engine_spawn.exe", Utils::ToLowerAscii(Utils::ToUtf8(childName))}));
        // Exact marks are expected in persistent mode only, here as in the other tests.
        const bool exact = std::wstring(c.mode) == L"persistent";
        ExpectMarks(output, "engine_spawn.c", exact);
        ExpectMarks(output, c.childSource, exact);
    }
}
