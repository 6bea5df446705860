// Bad inputs to quarrow.exe: broken databases, monstrous settings files and
// output paths that cannot be written. Each gives one clear message and exit
// code 1, never a crash, and leaves existing files as they were.

#include "CliTestSupport.h"

#include "foundation/SystemUtils.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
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

// A command that writes its output to the path given.
struct OutputCommand {
    const char* name;
    std::function<std::vector<std::wstring>(const fs::path& output)> arguments;
    // A run whose program has nothing to measure saves its baselines and
    // exits 2.
    int exitCode = 0;
};

// The commands that save a database: a measure run, analyze (with the
// settings file the measure run finds in the working directory), and the
// merge of a good database with itself.
std::vector<OutputCommand> SavingCommands(const std::wstring& good)
{
    return {
        {"measure",
         [](const fs::path& output) {
             return std::vector<std::wstring>{L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()};
         }},
        {"analyze",
         [](const fs::path& output) {
             return std::vector<std::wstring>{L"analyze", L"-c", L".quarrow.yaml", L"-i",
                                              Fixture(L"simple-x64.exe").wstring(), L"-o", output.wstring()};
         }},
        {"merge",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"merge", L"-i", good, L"-i", good, L"-o", output.wstring()};
         }},
    };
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

    const std::wstring good = good_.wstring();
    std::vector<OutputCommand> commands = SavingCommands(good);
    commands.insert(commands.end(), {
        {"convert LCOV",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"convert", L"-i", good, L"-f", L"LCOV", L"-o", output.wstring()};
         }},
        {"convert COBERTURA",
         [good](const fs::path& output) {
             return std::vector<std::wstring>{L"convert", L"-i", good, L"-f", L"COBERTURA", L"-o", output.wstring()};
         }},
    });
    const auto goodBytes = TestSupport::ReadFileBytes(good_);
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        {
            SCOPED_TRACE("in a missing folder");
            const auto result = RunQuarrow(command.arguments(missing), options_);
            ExpectCleanFailure(result, "does not exist");
            EXPECT_TRUE(Contains(result.err, Utils::ToUtf8(missing.parent_path().wstring()))) << result.err;
        }
        {
            SCOPED_TRACE("a directory");
            const auto result = RunQuarrow(command.arguments(folder), options_);
            ExpectCleanFailure(result, " is a folder, not a file");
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

// One failure, one message: the line that says what went wrong and names the
// file, once, on standard error; nothing else there, exit code 1 (2 when
// nothing in the program can be measured), and the files involved as they
// were.
TEST_F(CliHostileInputs, OneFailureOneMessage)
{
    const std::string good = Utils::ToUtf8(good_.wstring());
    const fs::path text = dir_ / L"notes.hitdb";
    TestSupport::WriteFileText(text, "These are notes, not a database.\n");
    const fs::path existingFile = dir_ / L"report.html";
    TestSupport::WriteFileText(existingFile, "an earlier report");
    const fs::path badSettings = dir_ / L"bad.yaml";
    TestSupport::WriteFileText(badSettings, "coverage:\n  default: {files: [\n");
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    // A database that another program holds open and lets nobody write:
    // every command that would save to locked.hitdb is refused before it
    // analyses or runs anything.
    const fs::path locked = dir_ / L"locked.hitdb";
    fs::copy_file(good_, locked);
    const auto lockedBefore = TestSupport::ReadFileBytes(locked);
    const std::string lockedLine = "quarrow: the output " + Utils::ToUtf8(locked.wstring()) +
                                   " is open in another program that lets no one else write it; close it there, or "
                                   "give the output another name";
    Utils::UniqueHandle lockedHolder(CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(lockedHolder.Valid());
    // A text file under a program's name: the system cannot start it.
    const fs::path notAProgram = dir_ / L"notes.exe";
    TestSupport::WriteFileText(notAProgram, "These are notes, not a program.\n");
    const std::string notAnExecutable = "quarrow: 'notes.exe' is not a valid Windows executable (it has no readable PE "
                                        "headers); name the program or DLL itself, built for Windows";

    const auto u8 = [](const fs::path& path) { return Utils::ToUtf8(path.wstring()); };
    struct MessageCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::vector<std::string> err;  // standard error, line by line
        std::string outLine;           // a line expected on standard output, or empty
        int exitCode = 1;
    };
    const std::vector<MessageCase> cases = {
        {"convert of a file that is not a database",
         {L"convert", L"-i", text.wstring(), L"-f", L"LCOV", L"-o", (dir_ / L"out.info").wstring()},
         {"quarrow: Failed to open coverage database: " + u8(text) + " - file is not a database"},
         ""},
        {"HTML onto an existing file",
         {L"convert", L"-i", good_.wstring(), L"-f", L"HTML", L"-o", existingFile.wstring()},
         {"quarrow: the output " + u8(existingFile) + " is a file, not a folder"},
         ""},
        {"merge with an input that is not a database",
         {L"merge", L"-i", good_.wstring(), L"-i", text.wstring(), L"-o", (dir_ / L"m.hitdb").wstring()},
         {"quarrow: Failed to merge databases: Failed to open input database " + u8(text) +
          ": file is not a database"},
         ""},
        {"analyze with a settings file that is not YAML",
         {L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", (dir_ / L"a.hitdb").wstring(), L"-c",
          badSettings.wstring()},
         {"Error: Failed to load configuration file: " + u8(badSettings),
          "YAML error in " + u8(badSettings) + " at line 3, column 1: end of sequence flow not found"},
         ""},
        {"analyze of a file that is not a program",
         {L"analyze", L"-i", notAProgram.wstring(), L"-o", (dir_ / L"a.hitdb").wstring()},
         {notAnExecutable},
         ""},
        {"analyze of a program without a PDB",
         {L"analyze", L"-i", Fixture(L"cli_nopdb.exe").wstring(), L"-o", (dir_ / L"a.hitdb").wstring()},
         {"quarrow: 'cli_nopdb.exe' has no PDB, and quarrow finds functions and lines only in a PDB: build it with "
          "-gcodeview (clang, gcc) or /Zi (MSVC), link it with a full PDB (/DEBUG:FULL), and keep the PDB beside "
          "the program"},
         "",
         2},
        {"analyze whose save would fail",
         {L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", locked.wstring()}, {lockedLine}, ""},
        {"merge whose save would fail",
         {L"merge", L"-i", good_.wstring(), L"-i", good_.wstring(), L"-o", locked.wstring()}, {lockedLine}, ""},
        {"measure run whose save would fail", {L"-o", locked.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
         {lockedLine}, ""},
        {"measure run of a file that is not a program",
         {L"-o", (dir_ / L"n.hitdb").wstring(), notAProgram.wstring()},
         {notAnExecutable},
         "quarrow: collecting coverage for " + u8(notAProgram)},
    };
    const auto textBefore = TestSupport::ReadFileBytes(text);
    const auto goodBefore = TestSupport::ReadFileBytes(good_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = RunQuarrow(c.arguments, options_);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(), c.err) << result.err;
        if (!c.outLine.empty()) {
            const auto lines = result.OutLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.outLine), lines.end()) << result.out;
        } else {
            EXPECT_EQ(result.out, "") << "nothing ran";
        }
    }
    EXPECT_EQ(TestSupport::ReadFileBytes(text), textBefore);
    EXPECT_EQ(TestSupport::ReadFileBytes(good_), goodBefore);
    EXPECT_EQ(TestSupport::ReadFileText(existingFile), "an earlier report");
    lockedHolder.Reset();
    EXPECT_EQ(TestSupport::ReadFileBytes(locked), lockedBefore);
    EXPECT_TRUE(TestSupport::TemporariesBeside(locked).empty());
    for (const wchar_t* name : {L"out.info", L"m.hitdb", L"a.hitdb", L"n.hitdb"})
        EXPECT_FALSE(fs::exists(dir_ / name)) << Utils::ToUtf8(name);
}

namespace {

// A connection of another process to a database, as a viewer or a script
// has one: this test program is a Windows process of its own, so its locks
// are the ones quarrow.exe meets.
class OtherConnection {
public:
    explicit OtherConnection(const fs::path& path)
    {
        if (sqlite3_open(Utils::ToUtf8(path.wstring()).c_str(), &db_) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << Utils::ToUtf8(path.wstring()) << ": " << sqlite3_errmsg(db_);
    }
    ~OtherConnection() { Close(); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    void Exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
    }
    void Close()
    {
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// The first column of the rows of a query on a database file, one line each.
std::string QueryFile(const fs::path& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(Utils::ToUtf8(path.wstring()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        text = std::string("cannot open: ") + sqlite3_errmsg(db);
    else if (sqlite3_stmt* stmt = nullptr; sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        text = std::string("cannot prepare: ") + sqlite3_errmsg(db);
    else {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(stmt, 0);
            text += (text.empty() ? "" : "\n") + std::string(value ? reinterpret_cast<const char*>(value) : "NULL");
        }
        if (rc != SQLITE_DONE)
            text += std::string(text.empty() ? "" : "\n") + "error: " + sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return text;
}

} // namespace

// An output database that another process holds open in a transaction: the
// save never writes over it. A writer's lock (BEGIN EXCLUSIVE with a change
// not yet committed) makes every save fail with one line that names the file
// and says another process is using it, exit code 1, the file exactly as it
// was; once the other process commits, the file is sound and holds its
// change. A reader's lock ends the same way or the save waits and writes the
// new file; the file is sound either way. A database that another program
// lets nobody write is found before anything is analysed, and stays as it
// was. An empty file is still replaced while another process has it open.
TEST_F(CliHostileInputs, OutputDatabaseHeldByAnotherProcess)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    const fs::path held = dir_ / L"held.hitdb";
    const std::string heldText = Utils::ToUtf8(held.wstring());
    const std::string inUse = "The file is in use by another process; it was left as it was";
    struct SaveCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string errLine;
    };
    const std::vector<SaveCase> saves = {
        {"measure run",
         {L"-o", held.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
         "quarrow: Failed to save coverage database to: " + heldText + " - " + inUse},
        {"analyze",
         {L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", held.wstring()},
         "quarrow: Failed to save database to " + heldText + ": " + inUse},
        {"merge",
         {L"merge", L"-i", good_.wstring(), L"-i", good_.wstring(), L"-o", held.wstring()},
         "quarrow: Failed to merge databases: Failed to write the merged database " + heldText + ": " + inUse},
    };
    const char* holderMark = "SELECT value FROM metadata WHERE key = 'holder';";
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        {
            SCOPED_TRACE("a writer holds the file");
            fs::remove(held);
            fs::copy_file(good_, held);
            {
                // Work of the other program's own in the file, which makes it
                // larger than the new database.
                OtherConnection viewer(held);
                viewer.Exec("CREATE TABLE viewer_notes (note BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                            "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO viewer_notes SELECT randomblob(1000) "
                            "FROM n;");
            }
            const auto before = TestSupport::ReadFileBytes(held);
            ASSERT_GT(before.size(), 2000000u);
            OtherConnection writer(held);
            writer.Exec("BEGIN EXCLUSIVE; INSERT INTO metadata (key, value) VALUES ('holder', 'its own work'); "
                        "INSERT INTO viewer_notes VALUES (randomblob(1000));");
            const auto result = RunQuarrow(save.arguments, options_);
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(), std::vector<std::string>{save.errLine}) << result.err;
            EXPECT_EQ(TestSupport::ReadFileBytes(held), before) << "the file is left exactly as it was";
            EXPECT_TRUE(TestSupport::TemporariesBeside(held).empty());
            writer.Exec("COMMIT;");
            writer.Close();
            EXPECT_EQ(QueryFile(held, "PRAGMA integrity_check;"), "ok");
            EXPECT_EQ(QueryFile(held, holderMark), "its own work");
            EXPECT_EQ(QueryFile(held, "SELECT COUNT(*) FROM viewer_notes;"), "2001");
        }
        {
            SCOPED_TRACE("a reader holds the file");
            fs::remove(held);
            fs::copy_file(good_, held);
            {
                OtherConnection marker(held);
                marker.Exec("INSERT INTO metadata (key, value) VALUES ('holder', 'the old file');");
            }
            const auto before = TestSupport::ReadFileBytes(held);
            OtherConnection reader(held);
            reader.Exec("BEGIN; SELECT COUNT(*) FROM basic_blocks;");
            const auto result = RunQuarrow(save.arguments, options_);
            if (result.exitCode == 0) {
                // It waited for the reader and wrote the new database.
                EXPECT_EQ(QueryFile(held, holderMark), "");
            } else {
                EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
                EXPECT_EQ(result.ErrLines(), std::vector<std::string>{save.errLine}) << result.err;
                EXPECT_EQ(TestSupport::ReadFileBytes(held), before) << "the file is left exactly as it was";
            }
            EXPECT_TRUE(TestSupport::TemporariesBeside(held).empty());
            reader.Exec("COMMIT;");
            reader.Close();
            EXPECT_EQ(QueryFile(held, "PRAGMA integrity_check;"), "ok");
        }
    }
    {
        // Open for reading by a program that lets others only read it (a
        // backup tool, a scanner): neither the move nor SQLite may write it.
        SCOPED_TRACE("a database another process lets nobody write");
        fs::remove(held);
        fs::copy_file(good_, held);
        const auto before = TestSupport::ReadFileBytes(held);
        const HANDLE other = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto result =
            RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", held.wstring()}, options_);
        CloseHandle(other);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(),
                  std::vector<std::string>{"quarrow: the output " + heldText +
                                           " is open in another program that lets no one else write it; close it "
                                           "there, or give the output another name"})
            << result.err;
        EXPECT_EQ(TestSupport::ReadFileBytes(held), before) << "the file is left exactly as it was";
        EXPECT_TRUE(TestSupport::TemporariesBeside(held).empty());
    }
    {
        SCOPED_TRACE("an empty file, open in another process");
        TestSupport::WriteFileText(held, "");
        // Open as an editor has it: others may read and write it, but not
        // rename or delete it, so the move over it is refused.
        const HANDLE other = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto result =
            RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", held.wstring()}, options_);
        CloseHandle(other);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(QueryFile(held, "PRAGMA integrity_check;"), "ok");
        EXPECT_EQ(QueryFile(held, "SELECT COUNT(*) > 0 FROM functions;"), "1");
        EXPECT_TRUE(TestSupport::TemporariesBeside(held).empty());
    }
}

namespace {

// What is at a path, to compare before and after: a file's content, or a
// folder's entries with their contents.
std::string Snapshot(const fs::path& path)
{
    if (fs::is_regular_file(path))
        return "file: " + TestSupport::ReadFileText(path);
    if (!fs::is_directory(path))
        return "nothing";
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(path))
        entries.push_back(Utils::ToUtf8(entry.path().filename().wstring()) + ": " + Snapshot(entry.path()));
    std::sort(entries.begin(), entries.end());
    std::string text = "folder";
    for (const auto& entry : entries)
        text += "\n  " + entry;
    return text;
}

std::vector<std::wstring> Names(const fs::path& folder)
{
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A user's file or folder under the name "<output>.tmp" (the name a save
// once gave its new file), beside the output or as an input of the merge:
// every save goes through, leaves it exactly as it was, and leaves nothing
// of its own beside the output but the output.
TEST_F(CliHostileInputs, FilesNamedLikeTheSavesNewFileAreLeftAlone)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    // The one-baseline run: the target measures nothing (exit code 2), and
    // the baseline's database is copied to the output.
    const fs::path oneBaseline = CliTest::WriteSettings(
        dir_ / L"one-baseline.yaml",
        "baseline: [" + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) +
            "]\ncoverage:\n  targets:\n    - target: cli_marked-x64.exe\n      functions: {include: "
            "[no_such_function]}\n");
    const fs::path beside = dir_ / L"beside";
    std::vector<OutputCommand> saves = SavingCommands(good_.wstring());
    saves.push_back({"measure run whose one baseline is copied", [&](const fs::path& output) {
                         return std::vector<std::wstring>{L"--config", oneBaseline.wstring(), L"--follow-children",
                                                          L"-o", output.wstring(),
                                                          Fixture(L"cli_marked-x64.exe").wstring()};
                     }, 2});
    struct InTheWay {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<InTheWay> things = {
        {"a file", [](const fs::path& path) { TestSupport::WriteFileText(path, "a user's notes\n"); }},
        {"a folder",
         [](const fs::path& path) {
             fs::create_directories(path);
             TestSupport::WriteFileText(path / L"keep.txt", "keep");
         }},
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        for (const auto& thing : things) {
            SCOPED_TRACE(thing.name);
            fs::remove_all(beside);
            fs::create_directories(beside);
            const fs::path output = beside / L"out.hitdb";
            const fs::path users = beside / L"out.hitdb.tmp";
            thing.make(users);
            const std::string before = Snapshot(users);
            const auto result = RunQuarrow(save.arguments(output), options_);
            EXPECT_EQ(result.exitCode, save.exitCode) << result.out << result.err;
            EXPECT_EQ(Snapshot(users), before);
            EXPECT_EQ(Names(beside), (std::vector<std::wstring>{L"out.hitdb", L"out.hitdb.tmp"}));
            EXPECT_EQ(QueryFile(output, "PRAGMA integrity_check;"), "ok");
        }
    }
    {
        SCOPED_TRACE("merge of an input named like the output's new file");
        fs::remove_all(beside);
        fs::create_directories(beside);
        const fs::path input = beside / L"run.hitdb.tmp";
        fs::copy_file(good_, input);
        fs::copy_file(good_, beside / L"b.hitdb");
        const auto before = TestSupport::ReadFileBytes(input);
        const fs::path output = beside / L"run.hitdb";
        const auto result =
            RunQuarrow({L"merge", L"-i", input.wstring(), L"-i", (beside / L"b.hitdb").wstring(), L"-o",
                        output.wstring()},
                       options_);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(TestSupport::ReadFileBytes(input), before);
        EXPECT_EQ(Names(beside), (std::vector<std::wstring>{L"b.hitdb", L"run.hitdb", L"run.hitdb.tmp"}));
        EXPECT_EQ(QueryFile(output, "PRAGMA integrity_check;"), "ok");
        EXPECT_EQ(QueryFile(output, "SELECT COUNT(*) > 0 FROM basic_blocks;"), "1");
    }
}

// A merge input whose rows name a parent it lacks (its foreign keys broken):
// the merge stops with one line that names the input and what is wrong,
// exit code 1, and the existing output exactly as it was.
TEST_F(CliHostileInputs, MergeOfADamagedDatabaseNamesIt)
{
    struct DamageCase {
        const char* name;
        const char* sql;    // run on a copy of the good database
        const char* what;   // what the line says is wrong; {} the query below gives
        const char* query;  // or empty
        bool damagedFirst;
    };
    const std::vector<DamageCase> cases = {
        {"a block whose function is missing",
         "DELETE FROM functions WHERE start_address = (SELECT function_start_address FROM basic_blocks WHERE "
         "function_start_address IS NOT NULL ORDER BY rowid LIMIT 1);",
         "its basic block at {}, which it does not hold",
         "SELECT printf('0x%x of ''%s'' belongs to a function at 0x%x', start_address, module_path, "
         "function_start_address) FROM basic_blocks WHERE function_start_address IS NOT NULL ORDER BY rowid LIMIT 1;",
         true},
        {"a block whose module is missing",
         "INSERT INTO basic_blocks VALUES ('C:\\gone\\gone.exe', 4096, 4112, 16, 3, NULL, 0);",
         "its basic block at 0x1000 names the module 'C:\\gone\\gone.exe', which it does not hold", "", false},
        {"a function whose module is missing",
         "INSERT INTO functions VALUES ('C:\\gone\\gone.exe', 4096, 'lost', 16);",
         "its function 'lost' at 0x1000 names the module 'C:\\gone\\gone.exe', which it does not hold", "", false},
        {"a file whose module is missing",
         "INSERT INTO files VALUES ('C:\\gone\\lost.c', NULL, 'C:\\gone\\gone.exe');",
         "its file 'C:\\gone\\lost.c' names the module 'C:\\gone\\gone.exe', which it does not hold", "", false},
    };
    const fs::path existing = dir_ / L"existing.hitdb";
    fs::copy_file(good_, existing);
    const auto existingBefore = TestSupport::ReadFileBytes(existing);
    const fs::path damaged = dir_ / L"damaged.hitdb";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(damaged);
        fs::copy_file(good_, damaged);
        std::string what = c.what;
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(Utils::ToUtf8(damaged.wstring()).c_str(), &db), SQLITE_OK);
            if (*c.query)
                what.replace(what.find("{}"), 2, QueryFile(damaged, c.query));
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys = OFF;", nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        const auto damagedBefore = TestSupport::ReadFileBytes(damaged);
        std::vector<std::wstring> arguments = {L"merge", L"-i", good_.wstring(), L"-i", damaged.wstring()};
        if (c.damagedFirst)
            std::swap(arguments[2], arguments[4]);
        arguments.insert(arguments.end(), {L"-o", existing.wstring()});
        const auto result = RunQuarrow(arguments, options_);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(), std::vector<std::string>{"quarrow: Failed to merge databases: Input database " +
                                                              Utils::ToUtf8(damaged.wstring()) + " is damaged: " +
                                                              what + "; merge without it, or make it again"})
            << result.err;
        EXPECT_EQ(TestSupport::ReadFileBytes(existing), existingBefore) << "the output is left exactly as it was";
        EXPECT_EQ(TestSupport::ReadFileBytes(damaged), damagedBefore);
        EXPECT_TRUE(TestSupport::TemporariesBeside(existing).empty());
    }
}

// An output whose name is 243 to 255 characters long: the save's new file
// beside it would need a name longer than a file name may be, so its name is
// cut short. Every save goes through and leaves only the output behind.
TEST_F(CliHostileInputs, OutputsWithLongNamesAreSaved)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    const fs::path folder = dir_ / L"long";
    for (const size_t length : {243u, 250u, 255u}) {
        const std::wstring name = std::wstring(length - 6, L'n') + L".hitdb";
        for (const auto& save : SavingCommands(good_.wstring())) {
            SCOPED_TRACE(std::string(save.name) + ", a name of " + std::to_string(length) + " characters");
            fs::remove_all(folder);
            fs::create_directories(folder);
            const auto result = RunQuarrow(save.arguments(folder / name), options_);
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(Names(folder), std::vector<std::wstring>{name});
            EXPECT_EQ(QueryFile(folder / name, "PRAGMA integrity_check;"), "ok");
            EXPECT_EQ(QueryFile(folder / name, "SELECT COUNT(*) > 0 FROM basic_blocks;"), "1");
        }
    }
}

// An output that the save could not replace is found before anything is
// analysed or run, with one line that names the cause and exit code 1: a
// file with the read-only attribute (which keeps it, and every byte), a
// file that another program holds open letting no one else write it, and a
// name the file system cannot keep (90 CJK characters are 276 bytes of
// UTF-8, past Wine's 255: the file would be stored under a cut name, and
// success reported of a name that names nothing).
TEST_F(CliHostileInputs, AnOutputThatCannotBeReplacedIsFoundBeforeTheRun)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    const std::wstring good = good_.wstring();
    std::vector<OutputCommand> commands = SavingCommands(good);
    commands.push_back({"convert LCOV", [good](const fs::path& output) {
                            return std::vector<std::wstring>{L"convert", L"-i", good, L"-f", L"LCOV", L"-o",
                                                             output.wstring()};
                        }});
    const std::wstring cjk(90, L'\u4E2D');
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        const bool report = std::string(command.name) == "convert LCOV";
        const std::wstring extension = report ? L".info" : L".hitdb";
        const fs::path folder = dir_ / L"outputs";
        fs::remove_all(folder);
        fs::create_directories(folder);
        // What is there: a database, or a report of an earlier export.
        const auto existing = [&](const wchar_t* stem) {
            const fs::path path = folder / (stem + extension);
            if (report)
                TestSupport::WriteFileText(path, "TN:\nend_of_record\n");
            else
                fs::copy_file(good_, path);
            return path;
        };
        {
            SCOPED_TRACE("read-only");
            const fs::path output = existing(L"read-only");
            const auto before = TestSupport::ReadFileBytes(output);
            ASSERT_TRUE(SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
            const auto result = RunQuarrow(command.arguments(output), options_);
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(),
                      std::vector<std::string>{"quarrow: the output " + Utils::ToUtf8(output.wstring()) +
                                               " is read-only, and quarrow does not replace a read-only file"})
                << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(GetFileAttributesW(output.c_str()) & FILE_ATTRIBUTE_READONLY);
            SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
            EXPECT_EQ(TestSupport::ReadFileBytes(output), before);
        }
        {
            SCOPED_TRACE("held open by another program that lets no one else write it");
            const fs::path output = existing(L"held");
            const auto before = TestSupport::ReadFileBytes(output);
            Utils::UniqueHandle holder(CreateFileW(output.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(holder.Valid());
            const auto result = RunQuarrow(command.arguments(output), options_);
            holder.Reset();
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(),
                      std::vector<std::string>{"quarrow: the output " + Utils::ToUtf8(output.wstring()) +
                                               " is open in another program that lets no one else write it; close it "
                                               "there, or give the output another name"})
                << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(TestSupport::ReadFileBytes(output), before);
        }
        {
            SCOPED_TRACE("a name the file system cannot keep");
            const fs::path names = folder / L"names";
            fs::create_directories(names);
            const fs::path output = names / (cjk + extension);
            const auto result = RunQuarrow(command.arguments(output), options_);
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(),
                      std::vector<std::string>{"quarrow: the file system does not keep the name of the output " +
                                               Utils::ToUtf8(output.wstring()) +
                                               ": a file made under it is not found again under that name; give the "
                                               "output a shorter name"})
                << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(fs::is_empty(names)) << "nothing is left under a cut name";
        }
    }
}

namespace {

// The files a save leaves when it is cut short: "<output's name>.<8 hex
// digits>.tmp", where a long name is cut to its first 242 characters.
bool IsLeftoverOf(const std::wstring& name, const std::wstring& outputName)
{
    static const std::wregex added(L"\\.[0-9a-f]{8}\\.tmp");
    const std::wstring kept = outputName.substr(0, 242);
    return name.size() == kept.size() + 13 && name.compare(0, kept.size(), kept) == 0 &&
           std::regex_match(name.substr(kept.size()), added);
}

std::string LeftoverWarning(const std::vector<fs::path>& leftovers, const fs::path& output)
{
    std::string names;
    for (const auto& leftover : leftovers)
        names += (names.empty() ? "" : ", ") + Utils::ToUtf8(leftover.wstring());
    return "quarrow: warning: " + names + (leftovers.size() == 1 ? " is" : " are") +
           " left from an interrupted save of " + Utils::ToUtf8(output.wstring()) + " and can be removed";
}

} // namespace

// Files that an interrupted save of the output left beside it: the next save
// onto the output names them in one warning line and removes none. A user's
// files of other names, and a folder, are not named.
TEST_F(CliHostileInputs, LeftoversOfAnInterruptedSaveAreNamedAndKept)
{
    CliTest::WriteSettings(dir_ / L".quarrow.yaml", "coverage:\n  default: {}\n");
    const fs::path baselineSettings = CliTest::WriteSettings(
        dir_ / L"baseline.yaml",
        "baseline: [" + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) + "]\ncoverage:\n  default: {}\n");
    std::vector<OutputCommand> saves = SavingCommands(good_.wstring());
    saves.push_back({"measure run with a baseline", [&](const fs::path& output) {
                         return std::vector<std::wstring>{L"--config", baselineSettings.wstring(), L"-o",
                                                          output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()};
                     }});
    int round = 0;
    for (const std::wstring& outputName : {std::wstring(L"out.hitdb"), std::wstring(244, L'o') + L".hitdb"}) {
        const std::wstring kept = outputName.substr(0, 242);
        const std::vector<std::wstring> leftoverNames = {kept + L".0123abcd.tmp", kept + L".fedcba98.tmp"};
        const std::vector<std::wstring> usersNames = {
            kept + L".tmp",          kept + L".1234.tmp",     kept + L".0123abcd.txt",
            L"notes.0123abcd.tmp", kept + L".0123abcg.tmp", kept.substr(0, 238) + L".0123abcd.tmp.bak"};
        for (const auto& save : saves) {
            SCOPED_TRACE(std::string(save.name) + ", a name of " + std::to_string(outputName.size()) + " characters");
            const fs::path folder = dir_ / (L"beside-" + std::to_wstring(++round));
            fs::create_directories(folder);
            std::vector<fs::path> leftovers;
            for (const auto& name : leftoverNames) {
                ASSERT_TRUE(IsLeftoverOf(name, outputName));
                TestSupport::WriteFileText(folder / name, "part of an earlier save");
                leftovers.push_back(folder / name);
            }
            for (const auto& name : usersNames) {
                ASSERT_FALSE(IsLeftoverOf(name, outputName));
                TestSupport::WriteFileText(folder / name, "a user's file");
            }
            fs::create_directories(folder / (kept + L".00000000.tmp"));
            const fs::path output = folder / outputName;

            const auto result = RunQuarrow(save.arguments(output), options_);
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(), std::vector<std::string>{LeftoverWarning(leftovers, output)}) << result.err;
            for (const auto& leftover : leftovers)
                EXPECT_EQ(TestSupport::ReadFileText(leftover), "part of an earlier save");
            for (const auto& name : usersNames)
                EXPECT_EQ(TestSupport::ReadFileText(folder / name), "a user's file");
            EXPECT_TRUE(fs::is_directory(folder / (kept + L".00000000.tmp")));
            EXPECT_EQ(Names(folder).size(), leftoverNames.size() + usersNames.size() + 2);
            EXPECT_EQ(QueryFile(output, "PRAGMA integrity_check;"), "ok");
        }
    }
}

namespace {

// quarrow.exe started and left running, in a job that ends it and the
// program it measures.
class RunningQuarrow {
public:
    explicit RunningQuarrow(const std::vector<std::wstring>& arguments, const fs::path& workingDirectory)
        : job_(CreateJobObjectW(nullptr, nullptr))
    {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
        std::wstring commandLine = Utils::BuildCommandLine(CliTest::QuarrowExe().wstring(), arguments);
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            workingDirectory.c_str(), &startup, &process)) {
            ADD_FAILURE() << "quarrow.exe did not start: " << Utils::WindowsErrorText(GetLastError());
            return;
        }
        process_.Reset(process.hProcess);
        AssignProcessToJobObject(job_.Get(), process.hProcess);
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
    }

    bool Running() const { return process_.Valid() && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }

    // Ends it at once, as a user's kill or a power cut does.
    void Kill()
    {
        TerminateJobObject(job_.Get(), 1);
        if (process_.Valid())
            WaitForSingleObject(process_.Get(), 30000);
    }

private:
    Utils::UniqueHandle job_;
    Utils::UniqueHandle process_;
};

} // namespace

// A run with a baseline that is ended while its program runs leaves the
// baseline's temporary database, made under the save's own scheme beside the
// output; the next save onto the output names it and leaves it there.
TEST_F(CliHostileInputs, AKilledRunLeavesFilesTheNextSaveNames)
{
    const fs::path settings = CliTest::WriteSettings(
        dir_ / L"baseline.yaml",
        "baseline: [" + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) + "]\ncoverage:\n  default: {}\n");
    const fs::path folder = dir_ / L"killed";
    fs::create_directories(folder);
    const fs::path output = folder / L"out.hitdb";
    const auto leftoversNow = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code error;
            if (IsLeftoverOf(entry.path().filename().wstring(), L"out.hitdb") && fs::file_size(entry.path(), error) > 0)
                found.push_back(entry.path());
        }
        return found;
    };
    {
        RunningQuarrow run({L"--config", settings.wstring(), L"-o", output.wstring(), L"--",
                            Fixture(L"mcp_runner-x64.exe").wstring(), L"60000"},
                           dir_.Path());
        // The baseline's database is written before the program starts.
        for (int i = 0; i < 1200 && run.Running() && leftoversNow().empty(); ++i)
            Sleep(100);
        ASSERT_TRUE(run.Running()) << "the run ended before it could be killed";
        run.Kill();
    }
    const std::vector<fs::path> leftovers = leftoversNow();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(Names(folder), std::vector<std::wstring>{leftovers.front().filename().wstring()})
        << "nothing else of the run is left";

    const auto result = RunQuarrow(
        {L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", output.wstring()}, options_);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.ErrLines(), std::vector<std::string>{LeftoverWarning(leftovers, output)}) << result.err;
    EXPECT_TRUE(fs::exists(leftovers.front()));
    EXPECT_EQ(QueryFile(output, "PRAGMA integrity_check;"), "ok");
}
