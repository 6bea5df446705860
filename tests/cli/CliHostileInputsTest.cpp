// Bad inputs to quarrow.exe: broken databases, monstrous settings files and
// output paths that cannot be written. Each gives one clear message and exit
// code 1, never a crash, and leaves existing files as they were.

#include "CliTestSupport.h"

#include "foundation/Utils.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::RunQuarrow;

namespace {

fs::path Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name);
}

// Exit code 1 with at least one "quarrow: " or "Error: " line on standard
// error: a message, not a crash (a crash gives an exception code).
void ExpectCleanFailure(const CliTest::Result& result, const char* inErr)
{
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, inErr)) << result.err;
    EXPECT_LT(result.err.size(), 4000u) << "one clear message, not a flood";
}

class CliHostileInputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        good_ = dir_ / L"good.hitdb";
        const auto result = RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", good_.wstring()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        options_.workingDirectory = dir_.Path();
    }

    TestSupport::TempDir dir_{L"quarrow-cli-hostile"};
    fs::path good_;
    CliTest::Options options_;
};

} // namespace

TEST_F(CliHostileInputs, BrokenDatabases)
{
    const auto bytes = TestSupport::ReadFileBytes(good_);
    ASSERT_GT(bytes.size(), 8192u);

    const fs::path truncated = dir_ / L"truncated.hitdb";
    TestSupport::WriteFileBytes(truncated, bytes.data(), 3000);

    const fs::path otherVersion = dir_ / L"version7.hitdb";
    fs::copy_file(good_, otherVersion);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Utils::ToUtf8(otherVersion.wstring()).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE metadata SET value = '7' WHERE key = 'schema_version'", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    const fs::path text = dir_ / L"notes.hitdb";
    TestSupport::WriteFileText(text, "These are notes, not a database.\n");

    for (const fs::path& input : {truncated, otherVersion, text}) {
        SCOPED_TRACE(Utils::ToUtf8(input.filename().wstring()));
        const auto before = TestSupport::ReadFileBytes(input);
        ExpectCleanFailure(RunQuarrow({L"convert", L"-i", input.wstring(), L"-f", L"LCOV", L"-o",
                                (dir_ / L"out.info").wstring()},
                               options_),
                           "Failed to open coverage database: ");
        ExpectCleanFailure(RunQuarrow({L"convert", L"-i", input.wstring(), L"-f", L"HTML", L"-o", (dir_ / L"html").wstring()},
                               options_),
                           "Failed to open coverage database: ");
        ExpectCleanFailure(
            RunQuarrow({L"merge", L"-i", good_.wstring(), L"-i", input.wstring(), L"-o", (dir_ / L"m.hitdb").wstring()},
                options_),
            "Failed to merge databases: ");
        EXPECT_EQ(TestSupport::ReadFileBytes(input), before);
        EXPECT_FALSE(fs::exists(dir_ / L"out.info"));
        EXPECT_FALSE(fs::exists(dir_ / L"m.hitdb"));
    }
}

TEST_F(CliHostileInputs, MonstrousSettingsFiles)
{
    struct SettingsCase {
        const char* name;
        std::function<void(const fs::path&)> write;
    };
    const std::vector<SettingsCase> cases = {
        {"a million levels of nesting",
         [](const fs::path& path) { TestSupport::WriteFileText(path, std::string(1000000, '[')); }},
        {"a million nested mappings",
         [](const fs::path& path) {
             std::string text;
             text.reserve(3000000);
             for (int i = 0; i < 1000000; ++i)
                 text += "{a:";
             TestSupport::WriteFileText(path, text);
         }},
        {"100 MB of text",
         [](const fs::path& path) {
             std::string text = "coverage:\n  default:\n    files:\n      include: [\"";
             text.append(100u * 1024 * 1024, 'x');
             text += "\"\n";  // the flow sequence is never closed
             TestSupport::WriteFileText(path, text);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path settings = dir_ / L"monster.yaml";
        c.write(settings);
        const auto size = fs::file_size(settings);
        auto result = RunQuarrow({L"--config", settings.wstring(), L"-o", (dir_ / L"out.hitdb").wstring(),
                           Fixture(L"cli_marked-x64.exe").wstring()},
                          options_);
        ExpectCleanFailure(result, "Error: Failed to load configuration file: ");
        EXPECT_FALSE(Contains(result.out, "collecting coverage"));
        result = RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", (dir_ / L"a.hitdb").wstring(),
                      L"-c", settings.wstring()},
                     options_);
        ExpectCleanFailure(result, "Error: Failed to load configuration file: ");
        EXPECT_EQ(fs::file_size(settings), size);
        EXPECT_FALSE(fs::exists(dir_ / L"out.hitdb"));
        EXPECT_FALSE(fs::exists(dir_ / L"a.hitdb"));
        fs::remove(settings);
    }
}

TEST_F(CliHostileInputs, OutputPathsThatCannotBeWritten)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    const fs::path folder = dir_ / L"existing-folder";
    fs::create_directories(folder);
    TestSupport::WriteFileText(folder / L"keep.txt", "keep");
    const fs::path missing = dir_ / L"missing" / L"out";

    struct OutputCase {
        const char* name;
        std::function<std::vector<std::wstring>(const fs::path& output)> arguments;
    };
    const std::wstring good = good_.wstring();
    const std::vector<OutputCase> commands = {
        {"measure",
         [](const fs::path& output) {
             return std::vector<std::wstring>{L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()};
         }},
        {"analyze",
         [](const fs::path& output) {
             return std::vector<std::wstring>{L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o",
                                              output.wstring()};
         }},
        {"merge",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"merge", L"-i", good, L"-i", good, L"-o", output.wstring()};
         }},
        {"convert LCOV",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"convert", L"-i", good, L"-f", L"LCOV", L"-o", output.wstring()};
         }},
        {"convert COBERTURA",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"convert", L"-i", good, L"-f", L"COBERTURA", L"-o", output.wstring()};
         }},
    };
    const auto goodBytes = TestSupport::ReadFileBytes(good_);
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        {
            SCOPED_TRACE("in a missing folder");
            const auto result = RunQuarrow(command.arguments(missing), options_);
            ExpectCleanFailure(result, "does not exist: ");
            EXPECT_TRUE(Contains(result.err, Utils::ToUtf8(missing.parent_path().wstring()))) << result.err;
        }
        {
            SCOPED_TRACE("a directory");
            const auto result = RunQuarrow(command.arguments(folder), options_);
            ExpectCleanFailure(result, "Output path is a directory, not a file: ");
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / L"missing"));
    EXPECT_EQ(TestSupport::ReadFileText(folder / L"keep.txt"), "keep");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(TestSupport::ReadFileBytes(good_), goodBytes);
}
