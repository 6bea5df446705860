// quarrow.exe measuring the x64 fixtures end to end: settings discovery, the
// output path, result lines, exit codes, status texts on the status pipe,
// whole echoed lines, baselines, and the coverage of the written database
// checked against the marked lines of the fixture's source (the runs of a
// followed child and of a baseline included).

#include "CliTestSupport.h"

#include "cli/MeasureRun.h"
#include "engine/Debugger.h"
#include "database/CoverageDatabase.h"
#include "foundation/Log.h"
#include "foundation/StatusPipe.h"
#include "foundation/Utils.h"
#include "support/FixtureMarks.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::RunQuarrow;

namespace {

// An include list keeps just the functions it matches, and no fixture function has this name, so
// the filter leaves nothing. The text is valid YAML: the settings load, and the run ends later
// with exit code 2, which the tests tell apart from the 1 of a file that cannot be loaded.
constexpr const char* kTrackNothing = "coverage:\n  default:\n    functions:\n      include: [no_such_function]\n";
// The default entry is there but empty, so no pattern filters anything out. A run of the marked
// fixture with these settings measures it and ends with 0, which is why DiscoveryOrder can pair
// this text with kTrackNothing to see which of two files was used.
constexpr const char* kTrackAll = "coverage:\n  default: {}\n";

fs::path Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name);
}

// Console and log lines are compared as UTF-8, and wstring() keeps the path's native backslashes
// and letters; path.string() would go through a narrow code page. Control characters and direction
// marks stay raw here, so tests whose paths hold them spell the escaped form out or use
// Utils::ShownText.
std::string U8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// A database saved earlier, which a run that fails or saves nothing leaves
// as it was (quarrow replaces nothing else at its output path).
const std::vector<uint8_t>& EarlierDatabase()
{
    // The static runs its lambda on the first call, so one analyze run serves the whole test
    // process. The bytes are read before the temporary folder goes out of scope. EXPECT is used
    // because ASSERT returns without a value and cannot stand in a function that returns one; a
    // failure here shows up in the test that called first.
    static const std::vector<uint8_t> bytes = [] {
        TestSupport::TempDir dir(L"quarrow-cli-measure-earlier");
        const fs::path path = dir / L"earlier.hitdb";
        const CliTest::Result result =
            RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", path.wstring()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return TestSupport::ReadFileBytes(path);
    }();
    return bytes;
}

// Puts the shared bytes at a run's output path. The test compares the file with EarlierDatabase()
// afterwards, so a run that rewrote the file with other content, truncated it or removed it is
// noticed.
void WriteEarlierDatabase(const fs::path& path)
{
    TestSupport::WriteFileBytes(path, EarlierDatabase().data(), EarlierDatabase().size());
}

// Runs quarrow with --status-pipe and collects the status texts through the
// foundation's pipe client.
struct PipedRun {
    // Filled by the thread that runs quarrow, while texts is filled by the pipe client's callback.
    // They are separate members, so the two threads need no common lock.
    CliTest::Result result;
    // Kept in order of arrival, repeats included; the tests compare the whole sequence through
    // Join.
    std::vector<std::string> texts;
};

// RunQuarrow comes back when the process has ended, so it runs on a second thread while this one
// connects to the pipe and collects. The steps depend on their order: connect, start reading, join
// the runner, let the reader drain, disconnect, and then hand out the texts.
PipedRun RunWithStatusPipe(std::vector<std::wstring> arguments, CliTest::Options options = {})
{
    const std::wstring name = Platform::MakeStatusPipeName();
    // The option goes in front because words after the program's path belong to the measured
    // program and would not reach quarrow.
    arguments.insert(arguments.begin(), {L"--status-pipe", name});
    PipedRun run;
    // The lambda holds references to run, arguments and options, so the thread must be joined
    // before this function returns.
    std::thread runner([&] { run.result = RunQuarrow(arguments, options); });

    // Guards run.texts against the reader's callback. It is declared before the client and so
    // destroyed after it, which keeps it alive for as long as the client exists.
    std::mutex mutex;
    Platform::NamedPipeClient client;
    // The pipe exists only once the new process has created it, so early attempts are expected to
    // fail. With a pause of 50 ms after each failure, 20 seconds allow at most about 400 attempts;
    // a steady clock keeps the limit right if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        connected = client.Connect(name);
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A client that did not connect skips the reading but still goes on to the join: destroying a
    // joinable std::thread would end the whole test process. The missing pipe is reported at the
    // end as an ordinary failure, with the run's result still returned.
    if (connected) {
        client.StartReading([&](const Platform::StatusMessage& message) {
            std::lock_guard<std::mutex> lock(mutex);
            run.texts.push_back(message.text);
        });
    }
    runner.join();
    // The server waits for its reader before it closes; give the last line a moment.
    for (int i = 0; i < 100 && client.IsConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait before this lasts at most 100 times 20 ms, two seconds, and ends early when the
    // server closes its side. Callers read texts without the lock, so collecting has to be over
    // before run is returned.
    client.Disconnect();
    EXPECT_TRUE(connected) << "no status pipe " << Utils::ToUtf8(name);
    return run;
}

// The brackets keep the borders between texts visible: {"a", "b"} gives "[a][b]" and {"ab"} gives
// "[ab]". Comparing the joined strings checks order, number and repeats at once, and a failure
// prints both sequences in full.
std::string Join(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const auto& text : texts)
        joined += "[" + text + "]";
    return joined;
}

// Temporary databases of a run beside the output: <stem>.run.* or <stem>.baseline.*
std::vector<fs::path> Temporaries(const fs::path& folder)
{
    // Looks at the folder itself, not below it, so callers pass the folder that holds the output.
    // The iterator throws if the folder does not exist. Names with ".tmp" count as leftovers too,
    // while an output such as out.hitdb contains none of the three parts.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = U8(entry.path().filename());
        if (Contains(name, ".run.") || Contains(name, ".baseline.") || Contains(name, ".tmp"))
            found.push_back(entry.path());
    }
    return found;
}

// Takes the module paths from the basic blocks, so a module counts when it has at least one block,
// hit or not, and many blocks of one module count once. A database that cannot be opened gives an
// empty set, which fails the tests that expect one or two modules.
std::set<std::string> ModulesOf(const fs::path& database)
{
    Database::CoverageDatabase db;
    std::set<std::string> modules;
    if (!db.OpenReadOnly(database.wstring()))
        return modules;
    for (const auto& block : db.GetBasicBlocks())
        modules.insert(block.module_path);
    return modules;
}

// Lists the recorded functions whether they ran or not, so a measured database and one from
// analyze can be held against the same expected set. A database that cannot be opened gives an
// empty set.
std::set<std::string> FunctionsOf(const fs::path& database)
{
    Database::CoverageDatabase db;
    std::set<std::string> names;
    if (!db.OpenReadOnly(database.wstring()))
        return names;
    for (const auto& function : db.GetFunctions())
        names.insert(function.name);
    return names;
}

// A copy of the fixture with its PDB in a folder of its own.
fs::path CopyFixture(const fs::path& folder, const wchar_t* exe, const wchar_t* pdb)
{
    // The copy gives a test a program folder it can write to: a settings file can be put beside
    // the program without touching the shared fixtures. Missing parent folders are created, and a
    // copy already there is replaced.
    fs::create_directories(folder);
    fs::copy_file(Fixture(exe), folder / exe, fs::copy_options::overwrite_existing);
    // A null pdb copies the program alone; ProgramWithNothingToMeasureGetsOneLine uses that to put
    // a file of its own in the PDB's place.
    if (pdb)
        fs::copy_file(Fixture(pdb), folder / pdb, fs::copy_options::overwrite_existing);
    return folder / exe;
}

// The log lies below the working directory, also when the settings came from beside the program. A
// missing file gives an empty string, so an empty result stands for a run that ended before it
// wrote a log; DiscoveryOrder checks for that.
std::string DefaultLog(const fs::path& workingDirectory)
{
    const fs::path log = workingDirectory / L".quarrow" / L"Logs" / L"quarrow.log";
    return fs::exists(log) ? TestSupport::ReadFileText(log) : std::string();
}

// Checks the database's line coverage of the marked source against its
// "// hit" and "// miss" marks.
void ExpectMarkedCoverage(const fs::path& database)
{
    // Checked first, because a source whose marks were not found would leave nothing to compare
    // and the check would pass without meaning. ASSERT leaves just this helper; the calling test
    // goes on and is reported as failed.
    ASSERT_GE(TestSupport::ReadMarks(L"cli_marked.c").size(), 8u);
    CliTest::ExpectMarks(database, "cli_marked.c", true);
}

// A folder for one run: its working directory, with the settings in it.
struct RunFolder {
    // Declared before options, so the folder exists when the constructor body takes its path.
    // quarrow looks for .quarrow.yaml in the working directory and puts its default log and
    // database below it, so a folder per run keeps tests from finding each other's files.
    TestSupport::TempDir dir{L"quarrow-cli-measure"};
    CliTest::Options options;
    // Without a text no settings file is written, for tests that check the search itself, write
    // their own file or pass --config.
    explicit RunFolder(const char* yaml = nullptr)
    {
        options.workingDirectory = dir.Path();
        if (yaml)
            CliTest::WriteSettings(dir / L".quarrow.yaml", yaml);
    }
};

} // namespace

// ------------------------------------------------------------ settings discovery

TEST(CliMeasureSettings, NoSettingsFileAnywhere)
{
    // The program goes into a subfolder so that the two places searched differ: first the working
    // directory, then the folder of the program.
    RunFolder work;
    const fs::path program = CopyFixture(work.dir / L"bin", L"cli_marked-x64.exe", L"cli_marked-x64.pdb");
    auto result = RunQuarrow({program.wstring()}, work.options);
    EXPECT_EQ(result.exitCode, 1);
    // The message is compared as one piece from "Error:" to "--config.", so the order of the two
    // folders is checked along with the wording.
    EXPECT_TRUE(Contains(result.err, "Error: No configuration file found.\nLooked for .quarrow.yaml in:\n  " +
                                         U8(work.dir.Path()) + "\n  " + U8(work.dir / L"bin") +
                                         "\nPlease create a .quarrow.yaml file in the repository or specify one with "
                                         "--config.\n"))
        << result.err;
    // quarrow prints this line when it turns to the program, so its absence shows that the run
    // stopped before that.
    EXPECT_FALSE(Contains(result.out, "collecting coverage"));

    // The program in the working directory: one folder listed.
    const fs::path local = CopyFixture(work.dir.Path(), L"cli_marked-x64.exe", L"cli_marked-x64.pdb");
    // Both places searched are now the same folder. The expected text runs from "in:" to "Please
    // create" with a single path between, so listing the folder twice would fail.
    result = RunQuarrow({local.wstring()}, work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "in:\n  " + U8(work.dir.Path()) + "\nPlease create")) << result.err;

    // A folder whose name holds a right-to-left override is listed as the
    // console shows it.
    const fs::path turned = CopyFixture(work.dir / L"bin\u202Etxt", L"cli_marked-x64.exe", L"cli_marked-x64.pdb");
    result = RunQuarrow({turned.wstring()}, work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "in:\n  " + U8(work.dir.Path()) + "\n  " + U8(work.dir.Path()) +
                                         "\\bin\\u202etxt\nPlease create"))
        << result.err;
}

// Shows which file was used in two ways: by the exit code, as the texts lead to different ones,
// and by the log line that names the loaded file. In the first row a run with the program's file
// would measure the fixture and end with 0; the expected 2 can come only from the working
// directory's file.
TEST(CliMeasureSettings, DiscoveryOrder)
{
    struct DiscoveryCase {
        const char* name;
        const char* inWorkingDirectory;  // settings text, "" none, "DIR" a folder of that name
        // Settings text, or "" for no file. "DIR" has no special meaning in this field.
        const char* besideProgram;
        int exitCode;
        const char* used;  // "work", "program" or "" (none loaded)
    };
    // The last row has a usable file beside the program, which would give exit code 2. The
    // expected 1 shows that a broken file in the working directory ends the search and is not
    // passed over as the folder in the third row is.
    const std::vector<DiscoveryCase> cases = {
        {"working directory first", kTrackNothing, kTrackAll, 2, "work"},
        {"beside the program", "", kTrackNothing, 2, "program"},
        {"a folder named .quarrow.yaml is skipped", "DIR", kTrackNothing, 2, "program"},
        {"invalid YAML stops the search", "coverage: [unclosed\n", kTrackNothing, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolder work;
        const fs::path programFolder = work.dir / L"bin";
        const fs::path program = CopyFixture(programFolder, L"cli_marked-x64.exe", L"cli_marked-x64.pdb");
        const fs::path workSettings = work.dir / L".quarrow.yaml";
        const fs::path programSettings = programFolder / L".quarrow.yaml";
        // Both sides are C strings, so the std::string is needed to compare their text; a plain ==
        // would compare addresses. The next branch looks at the first character, which is the
        // terminator when the row wants no file.
        if (std::string(c.inWorkingDirectory) == "DIR")
            fs::create_directories(workSettings);
        else if (*c.inWorkingDirectory)
            CliTest::WriteSettings(workSettings, c.inWorkingDirectory);
        if (*c.besideProgram)
            CliTest::WriteSettings(programSettings, c.besideProgram);

        const auto result = RunQuarrow({program.wstring()}, work.options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        const std::string log = DefaultLog(work.dir.Path());
        const std::string used = c.used;
        if (used == "work")
            EXPECT_TRUE(Contains(log, "Loaded coverage settings from: " + U8(workSettings))) << log;
        if (used == "program")
            EXPECT_TRUE(Contains(log, "Loaded coverage settings from: " + U8(programSettings))) << log;
        if (used.empty()) {
            // The message has to name the file in the working directory, not the good one beside
            // the program.
            EXPECT_TRUE(Contains(result.err, "Error: Failed to load configuration file: " + U8(workSettings)))
                << result.err;
            EXPECT_FALSE(Contains(result.out, "collecting coverage"));
            // Stopped before logging started.
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST(CliMeasureSettings, MisspeltKeyIsReportedOnceAndTheRunGoesOn)
{
    // "file:" for "files:": the defaults' list is not read, so the whole
    // fixture is measured (read as files, it would leave nothing to measure).
    // The baseline reloads the same settings file; the warning still shows
    // once on the console and once in the log.
    RunFolder work;
    const fs::path settings = CliTest::WriteSettings(
        work.dir / L".quarrow.yaml", std::string("baseline: [") + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) +
                                         "]\ncoverage:\n  default:\n    file:\n      include: [no_such_file.c]\n");
    const std::string warning = "unknown key 'file' at line 4 (did you mean 'files'?); it is ignored";
    const std::string line = "quarrow: warning: " + U8(settings) + ": " + warning;
    const fs::path output = work.dir / L"out.hitdb";
    const auto result = RunQuarrow({L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // The whole list is compared, so a second copy of the warning or any other line on standard
    // error fails the test.
    EXPECT_EQ(result.ErrLines(), std::vector<std::string>{line}) << result.err;
    EXPECT_TRUE(Contains(result.out, "quarrow: coverage written to " + U8(output) + "\n")) << result.out;
    // One module is the baseline DLL, the other the measured fixture; a baseline that was dropped
    // in the merge would leave one.
    EXPECT_EQ(ModulesOf(output).size(), 2u);
    ExpectMarkedCoverage(output);
    const std::string log = DefaultLog(work.dir.Path());
    // The second search starts one character after the first hit, so it finds a repeat and not the
    // same place again. If the first search finds nothing, npos + 1 wraps to 0 and the second
    // search is still valid.
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;

    // analyze -c gives the same line.
    const auto analyzed = RunQuarrow({L"analyze", L"-c", settings.wstring(), L"-i",
                                      Fixture(L"cli_marked-x64.exe").wstring(), L"-o",
                                      (work.dir / L"analyzed.hitdb").wstring()},
                                     work.options);
    EXPECT_EQ(analyzed.exitCode, 0) << analyzed.out << analyzed.err;
    EXPECT_EQ(analyzed.ErrLines(), std::vector<std::string>{line}) << analyzed.err;

    // A file full of unknown keys: the first twenty are listed, then how many more.
    std::string manyKeys;
    // One key per line, so key and line numbers agree. Of 23 keys the first 20 get a line each and
    // one more line counts the other 3, which makes the 21 lines expected below.
    for (int i = 1; i <= 23; ++i)
        manyKeys += "key" + std::to_string(i) + ": 1\n";
    const fs::path many = CliTest::WriteSettings(work.dir / L"many.yaml", manyKeys);
    const auto crowded = RunQuarrow({L"analyze", L"-c", many.wstring(), L"-i", Fixture(L"cli_marked-x64.exe").wstring(),
                                     L"-o", (work.dir / L"crowded.hitdb").wstring()},
                                    work.options);
    EXPECT_EQ(crowded.exitCode, 0) << crowded.out << crowded.err;
    const auto lines = crowded.ErrLines();
    ASSERT_EQ(lines.size(), 21u) << crowded.err;
    // rfind with position 0 compares the start of the line alone. The wording after the line
    // number is left open, since a warning may carry a suggestion there, as the one for 'file'
    // does.
    EXPECT_EQ(lines[19].rfind("quarrow: warning: " + U8(many) + ": unknown key 'key20' at line 20 ", 0), 0u) << lines[19];
    EXPECT_EQ(lines[20], "quarrow: warning: " + U8(many) + ": 3 more keys or values are ignored");
}

// A list where a number is wanted, a word where true or false is, a map
// written twice: one warning line each, naming the key and its line; the
// value is passed over and the rest of the file steers the run (the first
// coverage map leaves never_called out; the second would measure nothing).
TEST(CliMeasureSettings, ScalarsOfTheWrongKindAndRepeatedKeysAreReportedAndTheRunGoesOn)
{
    RunFolder work;
    const fs::path settings = CliTest::WriteSettings(work.dir / L".quarrow.yaml",
                                                     "version: [1]\n"
                                                     "coverage:\n"
                                                     "  default:\n"
                                                     "    functions:\n"
                                                     "      exclude: [never_called]\n"
                                                     "settings:\n"
                                                     "  follow_children: maybe\n"
                                                     "coverage:\n"
                                                     "  default:\n"
                                                     "    functions:\n"
                                                     "      include: [no_such_function]\n");
    const std::string prefix = "quarrow: warning: " + U8(settings) + ": ";
    // Listed in the order of the lines in the file, and compared in that order for the run and for
    // analyze.
    const std::vector<std::string> warnings = {
        prefix + "'version' at line 1 must be a whole number; it is ignored",
        prefix + "'follow_children' at line 7 must be true or false; it is ignored",
        prefix + "'coverage' at line 8 repeats the key of line 2; the later one is ignored",
    };
    // The fixture has five functions with source lines; the exclude list takes never_called away
    // and leaves these four.
    const std::set<std::string> measured = {"mainCRTStartup", "classify", "sum_to", "say"};

    const fs::path output = work.dir / L"out.hitdb";
    const auto result = RunQuarrow({L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.ErrLines(), warnings) << result.err;
    EXPECT_TRUE(Contains(result.out, "quarrow: coverage written to " + U8(output) + "\n")) << result.out;
    EXPECT_EQ(FunctionsOf(output), measured);
    const std::string log = DefaultLog(work.dir.Path());
    EXPECT_TRUE(Contains(log, "'coverage' at line 8 repeats the key of line 2; the later one is ignored")) << log;

    // analyze is given the same file with -c and starts no program, so the same warnings and the
    // same four functions show that both commands read the settings alike.
    const fs::path analyzed = work.dir / L"analyzed.hitdb";
    const auto analysis = RunQuarrow({L"analyze", L"-c", settings.wstring(), L"-i",
                                      Fixture(L"cli_marked-x64.exe").wstring(), L"-o", analyzed.wstring()},
                                     work.options);
    EXPECT_EQ(analysis.exitCode, 0) << analysis.out << analysis.err;
    EXPECT_EQ(analysis.ErrLines(), warnings) << analysis.err;
    EXPECT_EQ(FunctionsOf(analyzed), measured);
}

// A value of the settings file or the command line that a message quotes
// stays on its one line and sends no escape sequence to the terminal: a
// value made to look like a line of quarrow's own shows as what it is.
TEST(CliMeasureSettings, EchoedValuesShowControlCharactersEscaped)
{
    RunFolder work;
    // Begins with the opening quote of a YAML string and leaves out the closing one, so that each
    // use can add its own ending, such as ".log", first. The backslashes are in the file's text;
    // the YAML reader turns \e into the escape character and \n into a line break.
    const std::string spoof = "\"\\e[31mRED\\e[0m\\nFAKE: coverage written";
    // What a message must show for that value: the escape character as the four characters \x1b
    // and the line break as \n, so the value takes up one line.
    const std::string shown = "\\x1b[31mRED\\x1b[0m\\nFAKE: coverage written";
    // Two signs of an unescaped value: an escape character anywhere on standard error, or a line
    // that begins with FAKE, which would mean that the line break in the value had split the
    // message.
    const auto expectNoControl = [](const CliTest::Result& result) {
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
        for (const auto& line : result.ErrLines())
            EXPECT_NE(line.rfind("FAKE", 0), 0u) << result.err;
    };

    // An invalid log level fails the load, quoting the value escaped.
    const fs::path level = CliTest::WriteSettings(work.dir / L"level.yaml", "settings:\n  log_level: " + spoof + "\"\n");
    // Exactly two lines. Had the line break in the value come through, a third one would appear
    // and the lists would differ.
    const std::vector<std::string> levelLines = {
        "Error: Failed to load configuration file: " + U8(level),
        "Invalid settings.log_level '" + shown +
            "'. Valid values (case-insensitive): TRACE, DEBUG, INFO, WARN, ERROR, NONE",
    };
    const fs::path output = work.dir / L"out.hitdb";
    auto result = RunQuarrow({L"-c", level.wstring(), L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                             work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.ErrLines(), levelLines) << result.err;
    EXPECT_FALSE(fs::exists(output));
    result = RunQuarrow({L"analyze", L"-c", level.wstring(), L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o",
                         output.wstring()},
                        work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.ErrLines(), levelLines) << result.err;

    // The same value given to --log-level or QUARROW_LOG_LEVEL.
    const std::wstring wideSpoof = L"\x1b[31mRED\x1b[0m\nFAKE: coverage written";
    // wideSpoof holds the escape character and the line break themselves, since no YAML reader
    // stands between; the text shown must still be the same as for the settings file. The exit
    // code is only required not to be 0.
    result = RunQuarrow({L"--log-level", wideSpoof, L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                        work.options);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(Contains(result.err, "--log-level: " + shown + " not in {")) << result.err;
    expectNoControl(result);
    // A copy, so that the variable is set for this one run and not for those that go on using
    // work.options.
    CliTest::Options variable = work.options;
    variable.environment[L"QUARROW_LOG_LEVEL"] = wideSpoof;
    result = RunQuarrow({L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, variable);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(Contains(result.err, shown + " not in {")) << result.err;
    expectNoControl(result);

    // A log file whose name Windows does not allow is named escaped; the run
    // goes on.
    const fs::path logFile =
        CliTest::WriteSettings(work.dir / L"logfile.yaml", "coverage:\n  default: {}\nsettings:\n  log_file: " + spoof +
                                                               ".log\"\n");
    result = RunQuarrow({L"-c", logFile.wstring(), L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                        work.options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The name holds two characters that Windows refuses, and the message names the first, the
    // escape character. The line shows the value twice, as the path and within the reason, both
    // times escaped.
    EXPECT_EQ(result.ErrLines(),
              std::vector<std::string>{"quarrow: cannot write the log to " + shown + ".log: '" + shown +
                                       ".log' contains the character U+001B, which Windows does not allow in a file "
                                       "name; going on without a log file"})
        << result.err;
    ExpectMarkedCoverage(output);

    // A key, and a baseline path in an error line (one line; its line break a blank).
    const fs::path baseline = CliTest::WriteSettings(
        work.dir / L"baseline.yaml", spoof + "\": 1\nbaseline: [" + spoof + ".dll\"]\ncoverage:\n  default: {}\n");
    result = RunQuarrow({L"-c", baseline.wstring(), L"-o", (work.dir / L"base.hitdb").wstring(),
                         Fixture(L"cli_marked-x64.exe").wstring()},
                        work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.err, "quarrow: warning: " + U8(baseline) + ": unknown key '" + shown + "' at line 1 "))
        << result.err;
    EXPECT_TRUE(Contains(result.err, "\\x1b[31mRED\\x1b[0m FAKE: coverage written.dll\n")) << result.err;
    expectNoControl(result);

    // A right-to-left override (it turns "gpj.exe" round on the screen) and
    // a byte of no UTF-8 character, in a key, in a value and in the output's
    // name: shown escaped on both streams.
    const std::string rtl = "\xE2\x80\xAE" "gpj.exe\xFF";
    // The character is shown by its code point and the stray byte by its value, so the two escapes
    // have different forms.
    const std::string rtlShown = "\\u202egpj.exe\\xff";
    // Searches for the raw bytes on both streams, as paths appear on standard output as well as on
    // standard error.
    const auto expectNoOverride = [](const CliTest::Result& result) {
        for (const std::string& text : {result.out, result.err}) {
            EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
            EXPECT_EQ(text.find('\xFF'), std::string::npos) << text;
        }
    };
    const fs::path rtlValue = CliTest::WriteSettings(work.dir / L"rtl-value.yaml",
                                                     "settings:\n  log_level: \"" + rtl + "\"\n");
    result = RunQuarrow({L"-c", rtlValue.wstring(), L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                        work.options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.ErrLines(), (std::vector<std::string>{
                                     "Error: Failed to load configuration file: " + U8(rtlValue),
                                     "Invalid settings.log_level '" + rtlShown +
                                         "'. Valid values (case-insensitive): TRACE, DEBUG, INFO, WARN, ERROR, NONE",
                                 }))
        << result.err;
    expectNoOverride(result);
    const fs::path rtlKey =
        CliTest::WriteSettings(work.dir / L"rtl-key.yaml", "\"" + rtl + "\": 1\ncoverage:\n  default: {}\n");
    // Windows allows U+202E in file names, so the output and the program really carry these names.
    // Only the console text is escaped: the database must be at the raw path, where
    // ExpectMarkedCoverage opens it at the end.
    const fs::path rtlOutput = work.dir / L"run\u202Egpj.hitdb";
    const fs::path rtlProgram = work.dir / L"cli\u202Egpj.exe";
    fs::copy_file(Fixture(L"cli_marked-x64.exe"), rtlProgram);
    result = RunQuarrow({L"-c", rtlKey.wstring(), L"-o", rtlOutput.wstring(), rtlProgram.wstring()}, work.options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "quarrow: collecting coverage for " + U8(work.dir.Path()) + "\\cli\\u202egpj.exe\n"))
        << result.out;
    EXPECT_TRUE(Contains(result.err, "quarrow: warning: " + U8(rtlKey) + ": unknown key '" + rtlShown + "' at line 1"))
        << result.err;
    // The expectation uses the same Utils::ShownText that could be behind the message, so a
    // further check below pins what that function gives for this path.
    EXPECT_TRUE(Contains(result.out, "quarrow: coverage written to " + Utils::ShownText(rtlOutput.wstring()) + "\n"))
        << result.out;
    EXPECT_TRUE(Contains(Utils::ShownText(rtlOutput.wstring()), "run\\u202egpj.hitdb"));
    expectNoOverride(result);
    ExpectMarkedCoverage(rtlOutput);
}

// Patterns under modules: that begin with "./" or "../" are paths from the
// settings file's folder, as those with a '/' inside are; a pattern that no
// library of the run matched gets one warning line that names it, and the
// run goes on. damaged_host loads damaged_lib.dll from its own folder, bin.
TEST(CliMeasureSettings, ModulePatternsFromTheSettingsFolderAndThoseThatMatchNothing)
{
    // The host and its library go into bin and the settings file goes into bin, cfg or the folder
    // above, so the same pattern text can lead to different places.
    RunFolder work;
    const fs::path bin = work.dir / L"bin";
    const fs::path program = CopyFixture(bin, L"damaged_host.exe", L"damaged_host.pdb");
    CopyFixture(bin, L"damaged_lib.dll", L"damaged_lib.pdb");
    const fs::path cfg = work.dir / L"cfg";
    fs::create_directories(cfg);

    struct PatternCase {
        const char* name;
        fs::path folder;  // where the settings file is
        const char* patterns;
        bool libraryMeasured;
        // The patterns that must be warned about, in the order of their warnings; empty when
        // standard error must stay empty.
        std::vector<std::string> unmatched;
    };
    // From cfg, '../bin/damaged_lib.dll' leads up and into bin and finds the library, while
    // './damaged_lib.dll' means a file in cfg, where there is none. In the last row the second
    // pattern takes the library in and the '!' pattern takes it out again: it is not measured, yet
    // both patterns matched it, so only the misspelt name gets a warning.
    const std::vector<PatternCase> cases = {
        {"./ beside the library", bin, "['./damaged_lib.dll']", true, {}},
        {".\\ beside the library", bin, "['.\\damaged_lib.dll']", true, {}},
        {"../ from a folder beside its own", cfg, "['../bin/damaged_lib.dll']", true, {}},
        {"a name alone, in other letters", cfg, "['DAMAGED_LIB.DLL']", true, {}},
        {"./ from another folder", cfg, "['./damaged_lib.dll']", false, {"./damaged_lib.dll"}},
        {"a path below the settings folder", work.dir.Path(), "['BIN/damaged_lib.dll']", true, {}},
        {"a path below the settings folder that is not there", work.dir.Path(), "['lib/damaged_lib.dll']", false,
         {"lib/damaged_lib.dll"}},
        {"a slip in one of two names", bin, "['damged_lib.dll', 'damaged_lib.dll', '!damaged_lib.dll']",
         false, {"damged_lib.dll"}},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The patterns stand in single quotes, in which YAML knows no backslash escapes, so
        // '.\damaged_lib.dll' arrives with its backslash. Rows with the same folder overwrite each
        // other's file.
        const fs::path settings = CliTest::WriteSettings(
            c.folder / L"modules.yaml", std::string("coverage:\n  default:\n    modules:\n      include: ") +
                                            c.patterns + "\n");
        const fs::path output = work.dir / L"out.hitdb";
        const auto result =
            RunQuarrow({L"-c", settings.wstring(), L"-o", output.wstring(), program.wstring()}, work.options);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        std::vector<std::string> warnings;
        for (const std::string& pattern : c.unmatched)
            warnings.push_back("quarrow: warning: " + U8(settings) +
                               ": no library that the run loaded matches the modules: pattern '" + pattern +
                               "'; check its name (a pattern with a '/' is a path from the settings file's folder)");
        EXPECT_EQ(result.ErrLines(), warnings) << result.err;
        // The host's own line shows that the program ran, also in the rows where a pattern matched
        // nothing.
        EXPECT_TRUE(Contains(result.out, "\nhost ")) << result.out;
        const std::set<std::string> modules = ModulesOf(output);
        // A module path ends in the library's name, which is 15 characters long. The size is
        // compared first because size() - 15 is unsigned and would wrap round for a shorter path.
        const bool library = std::any_of(modules.begin(), modules.end(), [](const std::string& module) {
            return module.size() >= 15 && module.compare(module.size() - 15, 15, "damaged_lib.dll") == 0;
        });
        EXPECT_EQ(library, c.libraryMeasured) << modules.size() << " modules";
    }
}

// A measure run finds a settings file by itself, analyze reads one only with
// -c: analyze names the file it does not read, in the working directory
// first (where a measure run looks first), else beside the input.
TEST(CliMeasureSettings, AnalyzeWithoutConfigNamesTheSettingsFileItDoesNotRead)
{
    struct NoteCase {
        const char* name;
        bool inWorkingDirectory;
        bool besideInput;
        bool givenWithC;
        const char* named;  // "work", "input" or "" (no line)
    };
    // The last row has the same two files as the one before it and differs only in -c, so the
    // missing line comes from the option and not from a missing file.
    const std::vector<NoteCase> cases = {
        {"none anywhere", false, false, false, ""},
        {"in the working directory", true, false, false, "work"},
        {"beside the input", false, true, false, "input"},
        {"in both: the working directory's", true, true, false, "work"},
        {"read with -c", true, true, true, ""},
    };
    for (const NoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolder work;
        const fs::path input = CopyFixture(work.dir / L"bin", L"cli_marked-x64.exe", L"cli_marked-x64.pdb");
        const fs::path inWork = work.dir / L".quarrow.yaml";
        const fs::path beside = work.dir / L"bin" / L".quarrow.yaml";
        if (c.inWorkingDirectory)
            CliTest::WriteSettings(inWork, kTrackAll);
        if (c.besideInput)
            CliTest::WriteSettings(beside, kTrackAll);
        std::vector<std::wstring> arguments = {L"analyze", L"-i", input.wstring(), L"-o",
                                               (work.dir / L"a.hitdb").wstring()};
        if (c.givenWithC)
            arguments.insert(arguments.end(), {L"-c", inWork.wstring()});
        const auto result = RunQuarrow(arguments, work.options);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        std::vector<std::string> lines;
        // The message gives the path twice, once as the file left aside and once in the advice.
        // With files in both places only the working directory's is named, so one line is expected
        // at most.
        if (*c.named) {
            const std::string named = U8(std::string(c.named) == "work" ? inWork : beside);
            lines.push_back("quarrow: warning: analyze reads settings only from -c, so " + named +
                            " is not used and its filters do not apply; give -c " + named + " to apply them");
        }
        EXPECT_EQ(result.ErrLines(), lines) << result.err;
    }
    // A folder of that name is no settings file.
    RunFolder work;
    // The input is the shared fixture here, and the folder stands where a settings file would be
    // looked for first. Standard error must be empty as a whole.
    fs::create_directories(work.dir / L".quarrow.yaml");
    const auto result = RunQuarrow({L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o",
                                    (work.dir / L"a.hitdb").wstring()},
                                   work.options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
}

// --------------------------------------------------------------- exit codes

TEST(CliMeasureExitCodes, Table)
{
    struct ExitCase {
        const char* name;
        // A function and not a list, because the paths lie in a temporary folder that the loop
        // makes for each row.
        std::function<std::vector<std::wstring>(const fs::path& dir)> arguments;
        int exitCode;
        const char* inOut;
        const char* inErr;
        // Show how far the run came, as the texts are sent step by step. Empty means that the row
        // runs without the status pipe.
        std::vector<std::string> statusTexts;
        std::function<fs::path(const fs::path& dir)> program;  // empty: the build's quarrow.exe
    };
    // Exit code 2 stands for a run that went through to "Completed" but had nothing to track; the
    // other rows are failures with 1. The text sequences tell these apart: the ARM64 image stops
    // right after "Starting application", the missing agent one step later.
    const std::vector<ExitCase> cases = {
        {"nothing to track",
         [](const fs::path& dir) {
             return std::vector<std::wstring>{L"--config", (dir / L"nothing.yaml").wstring(),
                                              Fixture(L"cli_marked-x64.exe").wstring()};
         },
         2, "quarrow: collecting coverage for ",
         "functions of 'cli_marked-x64.exe' passed the coverage filter of the settings in ",
         {"Starting application", "Running target application", "Processing coverage data", "Completed"},
         {}},
        {"agent file missing",
         [](const fs::path& dir) {
             return std::vector<std::wstring>{L"--config", (dir / L"all.yaml").wstring(),
                                              Fixture(L"cli_marked-x64.exe").wstring()};
         },
         1, "quarrow: the target was not run and no coverage database was written\n", "Agent DLL not found",
         {"Starting application", "Running target application", "Agent DLL not found"},
         [](const fs::path& dir) {
             // quarrow.exe is copied into a folder by itself, so the agent DLL that it needs to
             // measure is not beside it. The settings must be all.yaml, as a run with nothing to
             // track would not show this error.
             const fs::path alone = dir / L"alone";
             fs::create_directories(alone);
             fs::copy_file(CliTest::QuarrowExe(), alone / L"quarrow.exe", fs::copy_options::overwrite_existing);
             return alone / L"quarrow.exe";
         }},
        {"settings file not loadable",
         [](const fs::path& dir) {
             return std::vector<std::wstring>{L"--config", (dir / L"broken.yaml").wstring(),
                                              Fixture(L"cli_marked-x64.exe").wstring()};
         },
         1, "", "Error: Failed to load configuration file: ", {}, {}},
        {"settings file is a folder",
         [](const fs::path& dir) {
             return std::vector<std::wstring>{L"--config", dir.wstring(), Fixture(L"cli_marked-x64.exe").wstring()};
         },
         1, "", " is a folder, not a file", {}, {}},
        {"ARM64 image",
         [](const fs::path& dir) {
             // The settings load and are not the reason for the stop: the image's architecture is
             // found not to fit when the process should be created.
             return std::vector<std::wstring>{L"--config", (dir / L"all.yaml").wstring(),
                                              Fixture(L"cli_marked-arm64.exe").wstring()};
         },
         1, "",
         "'cli_marked-arm64.exe' is built for ARM64, and this quarrow is the x64 build, which measures x64 and 32-bit "
         "x86 programs. Use the quarrow build for the program's architecture.",
         {"Starting application", "Failed to create process"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolder work;
        // All three settings files are written for each row, so a row picks its file by name
        // alone. The third has a list and a map that are not closed, which makes it unreadable as
        // YAML.
        CliTest::WriteSettings(work.dir / L"nothing.yaml", kTrackNothing);
        CliTest::WriteSettings(work.dir / L"all.yaml", kTrackAll);
        CliTest::WriteSettings(work.dir / L"broken.yaml", "coverage:\n  default: {files: [\n");
        const fs::path output = work.dir / L"out.hitdb";
        WriteEarlierDatabase(output);
        auto arguments = c.arguments(work.dir.Path());
        // Inserted in front of the row's words, since they end with the program's path and what
        // follows that path goes to the program.
        arguments.insert(arguments.begin(), {L"--output", output.wstring()});
        if (c.program)
            work.options.program = c.program(work.dir.Path());
        // RunWithStatusPipe records a failure when it finds no pipe to connect to, so rows that
        // expect no status text are run directly and get an empty list of texts.
        const PipedRun run = c.statusTexts.empty() ? PipedRun{RunQuarrow(arguments, work.options), {}}
                                                   : RunWithStatusPipe(arguments, work.options);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.out << run.result.err;
        if (*c.inOut)
            EXPECT_TRUE(Contains(run.result.out, c.inOut)) << run.result.out;
        if (*c.inErr)
            EXPECT_TRUE(Contains(run.result.err, c.inErr)) << run.result.err;
        if (!c.statusTexts.empty())
            EXPECT_EQ(Join(run.texts), Join(c.statusTexts));
        // A failed run leaves what was at the output path.
        EXPECT_TRUE(TestSupport::ReadFileBytes(output) == EarlierDatabase());
        // The output path lies in the working directory itself, so temporaries made beside it
        // would be found here.
        EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
        EXPECT_FALSE(Contains(run.result.out, "quarrow: coverage written to"));
    }
}

// The debug loop's statuses as the measure run reports them. A wait for
// debug events that failed mid-run is not reported as a failed attach.
TEST(CliMeasureExitCodes, LoopStatusesAndTheirMessages)
{
    struct StatusCase {
        uint32_t status;
        std::string message;
        int exitCode;
    };
    // In 0x80070005 the upper half marks a wrapped Windows error and the lower half is its code,
    // 5, access denied. 0x80004005 wraps none and is called unknown. The expected Windows text is
    // fetched from the same system, so the test holds for other display languages.
    const StatusCase cases[] = {
        {kStatusFailed, "Error: Failed to attach to process", 1},
        {kStatusWaitFailed, "Error: Waiting for debug events failed during the run; the measured processes were ended",
         1},
        {kStatusNothingToTrack, "Error: No functions passed the coverage filter - nothing to track", 2},
        {0x80004005, "Debugging session ended with errors: status 0x80004005 (an unknown status)", 1},
        {0x80070005,
         "Debugging session ended with errors: status 0x80070005 (" + Utils::WindowsErrorText(ERROR_ACCESS_DENIED) + ")",
         1},
    };
    // Status 0 gives no outcome at all: a run that went well has neither a message nor an exit
    // code of its own here.
    EXPECT_FALSE(DescribeRunStatus(0).has_value());
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        const auto outcome = DescribeRunStatus(c.status);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_EQ(outcome->exitCode, c.exitCode);
    }
}

// Uses settings that would measure the fixture, so it is the output path alone that stops these
// runs, before the line that announces the program.
TEST(CliMeasureOutput, OutputPathProblemsStopTheRunBeforeTheTargetStarts)
{
    RunFolder work;
    CliTest::WriteSettings(work.dir / L"all.yaml", kTrackAll);
    const fs::path folderOutput = work.dir / L"a-folder.hitdb";
    fs::create_directories(folderOutput);
    struct OutputCase {
        const char* name;
        fs::path output;
        std::string inErr;
    };
    const std::vector<OutputCase> cases = {
        {"missing folder", work.dir / L"missing" / L"out.hitdb",
         "quarrow: the output folder " + U8(work.dir / L"missing") + " does not exist"},
        {"a folder", folderOutput, "quarrow: the output " + U8(folderOutput) + " is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = RunQuarrow({L"--config", (work.dir / L"all.yaml").wstring(), L"--output", c.output.wstring(),
                                 Fixture(L"cli_marked-x64.exe").wstring()},
                                work.options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
        EXPECT_FALSE(Contains(result.out, "collecting coverage")) << result.out;
    }
    // Checked after both runs: the missing folder must not have been created on the way, and the
    // folder in the output's place must hold no temporary or database.
    EXPECT_FALSE(fs::exists(work.dir / L"missing"));
    EXPECT_TRUE(fs::is_directory(folderOutput));
    EXPECT_TRUE(fs::is_empty(folderOutput));
}

// Follows the dump from the console line to the file: the line is taken apart, the path in it must
// lead to the working directory, the name must carry the same process id, and the file must begin
// like a minidump.
TEST(CliMeasureOutput, CrashOfTheTargetNamesItsDumpOnTheConsole)
{
    RunFolder work(kTrackAll);
    // The word after the program's path is passed on to launch_crash.exe and picks the crash it
    // makes.
    const auto result = RunQuarrow({L"--output", (work.dir / L"out.hitdb").wstring(),
                                    Fixture(L"launch_crash.exe").wstring(), L"access-violation"},
                                   work.options);
    // The crash is the one line on standard error, and it says where the dump is.
    const auto lines = result.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // The first group is the process id, the second the rest of the line, which is the dump's
    // path. 0xc0000005 is the Windows code for an access violation.
    const std::regex crashLine(
        "quarrow: 'launch_crash\\.exe' \\(([0-9]+)\\) crashed with exception 0xc0000005; crash dump written to (.+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, crashLine)) << lines[0];
    const fs::path dump = Utils::FromUtf8(match[2].str());
    EXPECT_TRUE(dump.is_absolute()) << match[2].str();
    // fs::equivalent asks whether both paths lead to the same folder, so a different spelling,
    // such as a short name, does not matter.
    EXPECT_TRUE(fs::equivalent(dump.parent_path(), work.dir.Path())) << match[2].str();
    const std::string name = U8(dump.filename());
    EXPECT_EQ(name.rfind("crash_dump_", 0), 0u) << name;
    // Ties the file to the crash reported on the line: for process 1234 the name has to contain
    // "_1234.dmp".
    EXPECT_TRUE(Contains(name, "_" + match[1].str() + ".dmp")) << name;
    // A minidump file begins with these four characters, so an empty or unfinished file under the
    // right name is not enough.
    EXPECT_EQ(TestSupport::ReadFileText(dump).substr(0, 4), "MDMP");
}

// A program in which quarrow finds no function to measure gets one line on
// the console, the most specific: it names the program and says why (no PDB,
// a PDB that cannot be read, a PDB without functions, or settings that leave
// none) and, for the PDB,
// what to do. Exit code 2, no status number, no save message, and a database
// already at the output path stays as it was.
TEST(CliMeasureOutput, ProgramWithNothingToMeasureGetsOneLine)
{
    // Part of a regular expression, which is why its parentheses are escaped. The three rows about
    // the PDB end with it; the rows about settings must not.
    const std::string advice = ": build it with -gcodeview \\(clang, gcc\\) or /Zi \\(MSVC\\), link it with a full PDB "
                               "\\(/DEBUG:FULL\\), and keep the PDB beside the program";
    struct NothingCase {
        const char* name;
        std::function<fs::path(const fs::path& dir)> program;
        const char* settings;
        std::string errLine;  // a regular expression for the one line on standard error
    };
    // Makes a program function for rows that use a shared fixture as it is. It ignores the row's
    // folder, and it can keep the bare pointer because the names are string literals.
    const auto fixture = [](const wchar_t* name) { return [name](const fs::path&) { return Fixture(name); }; };
    const std::vector<NothingCase> cases = {
        {"gcc -g build, DWARF only", fixture(L"cli_nopdb.exe"), kTrackAll,
         "quarrow: 'cli_nopdb\\.exe' has no PDB, and quarrow finds functions and lines only in a PDB" + advice},
        {"PDB that is no PDB",
         [](const fs::path& dir) {
             // Its recorded PDB path names nothing: the file beside it is the one.
             const fs::path program = CopyFixture(dir / L"bin", L"moved-x64.exe", nullptr);
             // A text file under the PDB's name makes the read fail. The row's pattern asks for
             // the file's name in the reason and leaves the rest of its wording open.
             TestSupport::WriteFileText(dir / L"bin" / L"moved-x64.pdb", "not a PDB at all");
             return program;
         },
         kTrackAll, "quarrow: The PDB of 'moved-x64\\.exe' cannot be read \\(.*moved-x64\\.pdb.*\\)" + advice},
        {"PDB without functions", fixture(L"cli_pdb_without_functions-x64.exe"), kTrackAll,
         "quarrow: The PDB of 'cli_pdb_without_functions-x64\\.exe' holds no functions with source lines \\(a "
         "/DEBUG:FASTLINK link writes such a PDB\\)" +
             advice},
        // The line names the settings file and the patterns that applied
        // to the program, a target entry's in place of the defaults.
        {"settings that leave no function", fixture(L"cli_marked-x64.exe"),
         "coverage:\n  default:\n    files:\n      exclude: ['*.h']\n    functions:\n      include: "
         "[no_such_function, 'other*']\n",
         "quarrow: None of the [0-9]+ functions of 'cli_marked-x64\\.exe' passed the coverage filter of the "
         "settings in .*\\\\\\.quarrow\\.yaml \\(files exclude '\\*\\.h'; functions include 'no_such_function', "
         "'other\\*'\\) - nothing to track"},
        {"a target entry that leaves no function", fixture(L"cli_marked-x64.exe"),
         "coverage:\n  default:\n    functions: {exclude: ['*']}\n  targets:\n    - target: cli_marked-x64.exe\n"
         "      type: override\n      functions: {include: [no_such_function]}\n",
         "quarrow: None of the [0-9]+ functions of 'cli_marked-x64\\.exe' passed the coverage filter of the "
         "settings in .*\\\\\\.quarrow\\.yaml \\(functions include 'no_such_function'\\) - nothing to track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolder work(c.settings);
        const fs::path output = work.dir / L"out.hitdb";
        WriteEarlierDatabase(output);
        const fs::path program = c.program(work.dir.Path());
        const PipedRun run = RunWithStatusPipe({L"--output", output.wstring(), program.wstring()}, work.options);
        EXPECT_EQ(run.result.exitCode, 2) << run.result.out << run.result.err;
        const auto err = run.result.ErrLines();
        ASSERT_EQ(err.size(), 1u) << run.result.err;
        // regex_match needs the pattern to cover the whole line, so extra text before or after the
        // message, such as a status number, fails as well.
        EXPECT_TRUE(std::regex_match(err[0], std::regex(c.errLine))) << err[0];
        // The announcement is the one line on standard output. In the rows with cli_marked-x64.exe
        // its "marked: done" would appear here too if the program had run through.
        EXPECT_EQ(run.result.OutLines(), std::vector<std::string>{"quarrow: collecting coverage for " + U8(program)})
            << run.result.out;
        // Nothing was due to be saved, so no save was tried.
        EXPECT_EQ(Join(run.texts), Join({"Starting application", "Running target application",
                                         "Processing coverage data", "Completed"}));
        EXPECT_TRUE(TestSupport::ReadFileBytes(output) == EarlierDatabase());
        EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
    }
}

namespace {

// The last step of a run, with the console captured in this process: result
// lines through std::cout, ERROR lines through the standard error handle the
// log's console sink writes to.
struct FinishedRun {
    // Stays -1 when the pipe cannot be created. No row expects that value, so a capture that did
    // not work shows as a failure.
    int exitCode = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// A line break at the end adds no empty last line, while an empty line in the middle is kept. The
// carriage return is taken off, so "a\r\nb" gives "a" and "b", the same as "a\nb".
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

FinishedRun Finish(const RunOutcome& outcome)
{
    FinishedRun run;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // FinishRun writes before anything is read, on this same thread, so what it writes must fit
    // into the pipe's 64 KiB (1 << 16); a write into a full pipe would wait for a reader that does
    // not come.
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16))
        return run;
    const HANDLE previous = GetStdHandle(STD_ERROR_HANDLE);
    // Done before the log is initialised, so that its console sink finds the pipe as the standard
    // error handle.
    SetStdHandle(STD_ERROR_HANDLE, writeEnd);
    Log::Options options;
    options.level = Log::Level::None;  // no file: ERROR records reach standard error only
    Log::Initialize(options);
    std::ostringstream out;
    // std::cout borrows the buffer of out; it has to be given back before out is destroyed, or
    // later output would go to a dead buffer.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    run.exitCode = FinishRun(outcome);
    std::cout.rdbuf(saved);
    // Ends the log while standard error is still the pipe, so that nothing it writes on closing
    // goes to the test's own console.
    Log::Shutdown();
    SetStdHandle(STD_ERROR_HANDLE, previous);
    // Closed before the read loop, which needs it: ReadFile reports the end of a pipe when no
    // write handle is left open, and would otherwise wait for more once the data has been read.
    CloseHandle(writeEnd);
    std::string err;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        err.append(buffer, got);
    CloseHandle(readEnd);
    run.out = LinesOf(out.str());
    run.err = LinesOf(err);
    return run;
}

} // namespace

// Starts no quarrow process. A RunOutcome is filled by hand and given to FinishRun, which makes
// endings testable that are hard to bring about with a real program; the output path is just text
// for the messages.
TEST(CliMeasureOutput, RunThatFailedAfterTheTargetStartedSaysNoDatabaseWasWritten)
{
    const std::wstring output = L"C:\\work\\out.hitdb";
    const std::string notWritten = "quarrow: the run failed; no coverage database was written to C:\\work\\out.hitdb";
    struct OutcomeCase {
        const char* name;
        uint32_t runStatus;
        bool saveFailed;
        int exitCode;
        std::vector<std::string> err;
        std::vector<std::string> out;
    };
    // A failed run puts its reason on standard error and the notice about the database on standard
    // output. A failed save has run status 0 and still ends with 1, so the exit code depends on
    // both fields. Nothing to track keeps its 2 and prints nothing.
    const std::vector<OutcomeCase> cases = {
        {"main process not measurable", kStatusFailed, false, 1, {"quarrow: Error: Failed to attach to process"},
         {notWritten}},
        {"another failure of the debug loop", 0x80004005, false, 1,
         {"quarrow: Debugging session ended with errors: status 0x80004005 (an unknown status)"}, {notWritten}},
        {"a failed save says so in its own words", 0, true, 1, {},
         {"quarrow: no coverage database was written to C:\\work\\out.hitdb - see the log for the reason"}},
        // The engine has said why in the run's one line: nothing more here.
        {"nothing to track", kStatusNothingToTrack, false, 2, {}, {}},
        {"success", 0, false, 0, {}, {"quarrow: coverage written to C:\\work\\out.hitdb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOutcome outcome;
        outcome.runStatus = c.runStatus;
        outcome.saveFailed = c.saveFailed;
        outcome.outputPath = output;
        const FinishedRun run = Finish(outcome);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, c.out);
    }
}

// --------------------------------------------------------------- echoed output

TEST(CliMeasureEcho, WholeLinesFromBothStreams)
{
    // The target runs un-instrumented (nothing tracked in it, children
    // followed) and floods both streams from two threads at once.
    RunFolder work(kTrackNothing);
    const auto result =
        RunQuarrow({L"--follow-children", L"--output", (work.dir / L"out.hitdb").wstring(), Fixture(L"cli_echo.exe").wstring()},
            work.options);
    // Nothing was measured, so nothing was saved: the program's own line
    // and one that no child was measured either, and no save failure.
    EXPECT_EQ(result.exitCode, 2);
    // Exactly two lines on standard error also show that what the program writes to its own error
    // stream is echoed on quarrow's standard output, where the loop below looks for it.
    EXPECT_EQ(result.ErrLines().size(), 2u) << result.err;
    EXPECT_TRUE(Contains(result.err, "functions of 'cli_echo.exe' passed the coverage filter")) << result.err;
    EXPECT_TRUE(Contains(result.err, "Nothing was measured: no followed child process had functions to track either."))
        << result.err;
    EXPECT_FALSE(Contains(result.out, "quarrow: no coverage database was written to ")) << result.out;
    // A line has its stream's name, a number and 700 equal letters. regex_match takes whole lines
    // only, so a line cut in two, or two lines run together, does not fit.
    const std::regex fixtureLine("(out|err) ([0-9]+) (o{700}|e{700})");
    std::set<std::string> seen;
    for (const auto& line : result.OutLines()) {
        // quarrow's own lines share the stream with the echoed ones and are told apart by their
        // prefix.
        if (line.rfind("quarrow: ", 0) == 0)
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, fixtureLine)) << "broken line: " << line.substr(0, 120);
        // The name at the front must agree with the letters behind it, o for out and e for err, so
        // a front and a tail from different streams are noticed.
        EXPECT_EQ(match[1].str() == "out", match[3].str()[0] == 'o') << line.substr(0, 40);
        // Stream and number make the key, such as "out12" or "err12"; insert gives false in second
        // when the key was there before, which means that a line was echoed twice.
        EXPECT_TRUE(seen.insert(match[1].str() + match[2].str()).second) << "twice: " << line.substr(0, 20);
    }
    // Both streams together. With repeats ruled out above, this count shows that no line was lost.
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_TRUE(Contains(result.out, "quarrow: collecting coverage for "));
}

// ----------------------------------------------------------------- baselines

TEST(CliMeasureBaselines, OneBaselineIsCopiedToTheDefaultOutput)
{
    // The target itself tracks nothing and runs un-instrumented; the
    // baseline's analysis becomes the database. Nothing was measured, so
    // the exit code says so, as without children followed.
    RunFolder work;
    // The filter stands in an entry for cli_marked-x64.exe and not under default, so that it
    // empties the program's list while the baseline DLL keeps its functions.
    const std::string yaml = std::string("baseline: [") + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) +
                             "]\ncoverage:\n  targets:\n    - target: cli_marked-x64.exe\n      functions: {include: "
                             "[no_such_function]}\n";
    const fs::path settings = CliTest::WriteSettings(work.dir / L".quarrow.yaml", yaml);
    const PipedRun run = RunWithStatusPipe({L"--follow-children", Fixture(L"cli_marked-x64.exe").wstring()}, work.options);
    // No output option is given, so this is the default place below the working directory.
    const fs::path output = work.dir / L".quarrow" / L"coverage.hitdb";
    EXPECT_EQ(run.result.exitCode, 2) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.ErrLines(),
              (std::vector<std::string>{"quarrow: None of the 5 functions of 'cli_marked-x64.exe' passed the coverage "
                                        "filter of the settings in " +
                                            U8(settings) + " (functions include 'no_such_function') - nothing to track",
                                        "quarrow: Nothing was measured: no followed child process had functions to "
                                        "track either."}))
        << run.result.err;
    // "Coverage database saved" is in the list although the exit code is 2: the baseline left
    // something to save. The baseline's text comes before "Starting application", so it is
    // analysed before the program starts.
    EXPECT_EQ(Join(run.texts), Join({"Analyzing baseline binaries", "Starting application",
                                     "Running target application", "Processing coverage data",
                                     "Coverage database saved", "Completed"}));
    const auto modules = ModulesOf(output);
    ASSERT_EQ(modules.size(), 1u);
    // Lowered first, because the letters of a recorded path need not be those of the name used
    // here.
    EXPECT_TRUE(Contains(Utils::ToLowerAscii(*modules.begin()), "tracker-a-x64.dll"));
    EXPECT_TRUE(Temporaries(output.parent_path()).empty());
    const std::string log = DefaultLog(work.dir.Path());
    EXPECT_TRUE(Contains(log, "Generating 1 baseline coverage database(s)")) << log;
    EXPECT_TRUE(Contains(log, "=== Coverage Summary ===")) << log;
}

// With two sources the database comes from a merge and not from a copy. The program's own filter
// leaves nothing, so both modules and both sources in the log line are baselines, and the run
// itself is not counted among them.
TEST(CliMeasureBaselines, TwoBaselinesAreMergedAndTheirTemporariesRemoved)
{
    RunFolder work;
    const std::string yaml = std::string("baseline: [") + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) + ", " +
                             CliTest::YamlPath(Fixture(L"tracker-b-x64.dll")) +
                             "]\ncoverage:\n  targets:\n    - target: cli_marked-x64.exe\n      functions: {include: "
                             "[no_such_function]}\n";
    CliTest::WriteSettings(work.dir / L".quarrow.yaml", yaml);
    const fs::path output = work.dir / L"merged.hitdb";
    const auto result = RunQuarrow({L"--follow-children", L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                            work.options);
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_EQ(ModulesOf(output).size(), 2u);
    EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
    EXPECT_TRUE(Contains(DefaultLog(work.dir.Path()), "Merged coverage from 2 source(s) into "));
}

// The settings have no filter that could stop the run, so the missing baseline is the sole reason
// for the 1. One status text and no announcement show that the program was not reached.
TEST(CliMeasureBaselines, BaselineThatCannotBeAnalysedEndsTheRun)
{
    RunFolder work;
    const std::string yaml = std::string("baseline: [") + CliTest::YamlPath(work.dir / L"missing.dll") + "]\n";
    CliTest::WriteSettings(work.dir / L".quarrow.yaml", yaml);
    const PipedRun run = RunWithStatusPipe({L"-o", (work.dir / L"out.hitdb").wstring(),
                                            Fixture(L"cli_marked-x64.exe").wstring()},
                                           work.options);
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_TRUE(Contains(run.result.err, "Input file not found: ")) << run.result.err;
    EXPECT_EQ(Join(run.texts), Join({"Analyzing baseline binaries"}));
    EXPECT_FALSE(Contains(run.result.out, "collecting coverage"));
    EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
}

// The plain case from start to end, with the default output path: program output, result lines,
// status texts and the lines in the database are all checked for the same run.
TEST(CliMeasureCoverage, MarkedLinesOfTheWrittenDatabase)
{
    RunFolder work(kTrackAll);
    const PipedRun run = RunWithStatusPipe({Fixture(L"cli_marked-x64.exe").wstring()}, work.options);
    const fs::path output = work.dir / L".quarrow" / L"coverage.hitdb";
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_TRUE(Contains(run.result.out, "marked: done\n")) << run.result.out;
    EXPECT_TRUE(Contains(run.result.out, "quarrow: coverage written to " + U8(output) + "\n")) << run.result.out;
    // The groups are the blocks hit and the blocks in total. Times and percentage are checked for
    // their form alone, as they change from run to run.
    const std::regex summary("quarrow: ([0-9]+) of ([0-9]+) basic blocks hit \\([0-9]+\\.[0-9]%\\), analysis [0-9]+ "
                             "ms, run [0-9]+ ms");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.result.out, match, summary)) << run.result.out;
    // Some blocks but not all must be hit, because the fixture has lines marked as missed. The
    // texts are turned into numbers first: compared as text, "9" would be greater than "10".
    EXPECT_GT(std::stoull(match[1].str()), 0u);
    EXPECT_LT(std::stoull(match[1].str()), std::stoull(match[2].str()));
    EXPECT_EQ(Join(run.texts), Join({"Starting application", "Running target application", "Processing coverage data",
                                     "Coverage database saved", "Completed"}));
    ExpectMarkedCoverage(output);
    EXPECT_TRUE(Temporaries(output.parent_path()).empty());
}

// The marks are the same ones that the default mode is checked against, so both optimisation
// settings must come to the same covered and missed lines.
TEST(CliMeasureCoverage, PersistentModeMarksTheSameLines)
{
    for (const wchar_t* optimization : {L"FAVOR_SPEED", L"FAVOR_STABILITY"}) {
        SCOPED_TRACE(Utils::ToUtf8(optimization));
        RunFolder work(kTrackAll);
        const fs::path output = work.dir / L"persistent.hitdb";
        const auto result = RunQuarrow({L"--mode", L"persistent", L"--optimization-mode", optimization, L"-o",
                                        output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
                                       work.options);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "marked: done\n")) << result.out;
        ExpectMarkedCoverage(output);
    }
}

// Compares the blocks as pairs of start and end address, so their order in the database does not
// matter. This needs recorded addresses that do not depend on where Windows loaded the program, as
// analyze does not load it for a run.
TEST(CliMeasureCoverage, AnalyzeGivesTheBlocksOfAMeasuredRun)
{
    RunFolder work(kTrackAll);
    const fs::path measured = work.dir / L"measured.hitdb";
    const fs::path analyzed = work.dir / L"analyzed.hitdb";
    ASSERT_EQ(RunQuarrow({L"-o", measured.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, work.options).exitCode, 0);
    // analyze does not read the .quarrow.yaml in the working directory without -c. That makes no
    // difference to the comparison, because those settings filter nothing out.
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o", analyzed.wstring()},
                  work.options)
                  .exitCode,
              0);
    Database::CoverageDatabase a, m;
    ASSERT_TRUE(a.OpenReadOnly(analyzed.wstring()));
    ASSERT_TRUE(m.OpenReadOnly(measured.wstring()));
    std::set<std::pair<uint64_t, uint64_t>> analyzedBlocks, measuredBlocks;
    uint64_t measuredHits = 0;
    for (const auto& block : a.GetBasicBlocks()) {
        analyzedBlocks.insert({block.start_address, block.end_address});
        // No program ran for this database, so a hit count other than 0 would be wrong.
        EXPECT_EQ(block.hit_count, 0u);
    }
    for (const auto& block : m.GetBasicBlocks()) {
        measuredBlocks.insert({block.start_address, block.end_address});
        measuredHits += block.hit_count;
    }
    // Two empty sets would be equal, so the comparison below means something only if there are
    // blocks.
    EXPECT_FALSE(analyzedBlocks.empty());
    EXPECT_EQ(analyzedBlocks, measuredBlocks);
    EXPECT_GT(measuredHits, 0u);
}

TEST(CliMeasureCoverage, FollowedChildIsMergedIntoTheOutput)
{
    // engine_spawn starts the marked fixture as its child: two modules, two
    // trackers, merged through temporaries that are removed afterwards.
    RunFolder work(kTrackAll);
    const fs::path output = work.dir / L"family.hitdb";
    // The second path comes after the program's and so is an argument of engine_spawn.exe, which
    // starts it.
    const auto result = RunQuarrow({L"--follow-children", L"-o", output.wstring(), Fixture(L"engine_spawn.exe").wstring(),
                             Fixture(L"cli_marked-x64.exe").wstring()},
                            work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "marked: done\n"));
    const auto modules = ModulesOf(output);
    EXPECT_EQ(modules.size(), 2u);
    EXPECT_TRUE(Contains(DefaultLog(work.dir.Path()), "Merged coverage from 2 source(s) into "));
    EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
    // The marked source belongs to the child, so this checks that its hits came through the merge
    // and not just its module.
    ExpectMarkedCoverage(output);
}

// Here the program itself is measured too, so the two modules are the DLL and the fixture. The
// marks are checked on the merged database, which shows that adding the baseline's blocks, which
// did not run, leaves the run's hits in place.
TEST(CliMeasureCoverage, BaselineAndRunAreMergedBaselineFirst)
{
    RunFolder work;
    const std::string yaml =
        std::string("baseline: [") + CliTest::YamlPath(Fixture(L"tracker-a-x64.dll")) + "]\ncoverage:\n  default: {}\n";
    CliTest::WriteSettings(work.dir / L".quarrow.yaml", yaml);
    const fs::path output = work.dir / L"with-baseline.hitdb";
    const auto result = RunQuarrow({L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(ModulesOf(output).size(), 2u);
    EXPECT_TRUE(Temporaries(work.dir.Path()).empty());
    ExpectMarkedCoverage(output);
}

// ------------------------------------------------------------------ the demo

// The demo measures the sample the way scripts/demo.sh does; its report must
// show every function of the sample's sources with lines of its own, as a
// program built for coverage (no optimisation, full debug information) gives.
// The functions are read from the sources: a definition is a line at the
// left margin that names a function and is followed by a line "{".
TEST(CliMeasureSample, TheDemoReportShowsEveryFunctionWithItsLines)
{
    const fs::path sources = TestSupport::SourceDir() / L"samples" / L"wordstat";
    // One function of the sample as its source shows it. The lines from firstLine up to but not
    // including endLine count as its own.
    struct Definition {
        std::string name;
        int firstLine = 0;
        int endLine = 0;  // the next definition's line, or past the file's end
    };
    std::map<std::string, std::vector<Definition>> expected;  // source file name -> definitions
    // Matches a line from its first column: type words, then a blank or a star, the name, and a
    // closing parenthesis at the very end. "static int count(const char* s)" gives the name count;
    // a prototype does not match because of its semicolon, nor does an indented line.
    const std::regex header("[A-Za-z_][A-Za-z_0-9 *]*[ *]([A-Za-z_][A-Za-z_0-9]*)\\(.*\\)");
    for (const wchar_t* file : {L"main.c", L"stats.c", L"report.c"}) {
        std::istringstream text(TestSupport::ReadFileText(sources / file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            lines.push_back(line.empty() || line.back() != '\r' ? line : line.substr(0, line.size() - 1));
        std::vector<Definition>& definitions = expected[U8(file)];
        // The bound leaves room for the line after i, which the test below reads, and it holds for
        // a file without lines as well.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            std::smatch match;
            if (lines[i + 1] == "{" && std::regex_match(lines[i], match, header)) {
                if (!definitions.empty())
                    definitions.back().endLine = static_cast<int>(i + 1);
                definitions.push_back({match[1].str(), static_cast<int>(i + 1), 0});
            }
        }
        ASSERT_FALSE(definitions.empty()) << U8(file);
        definitions.back().endLine = static_cast<int>(lines.size()) + 1;
    }

    RunFolder work;
    const fs::path database = work.dir / L"wordstat.hitdb";
    // The settings are the sample's own and are named with --config, since the working directory
    // is an empty temporary folder. "--format text" follows the program's path and is meant for
    // wordstat, not for quarrow.
    const auto result = RunQuarrow({L"--config", (sources / L".quarrow.yaml").wstring(), L"--output",
                                    database.wstring(), (TestSupport::BinaryDir() / L"samples" / L"wordstat.exe").wstring(),
                                    L"--format", L"text"},
                                   work.options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(database.wstring())) << db.LastError();
    for (const auto& [file, definitions] : expected) {
        SCOPED_TRACE(file);
        std::string recorded;
        for (const auto& path : db.GetFilePaths()) {
            // The database holds whole paths as the compiler recorded them, which need not be
            // those of this source folder, so files are matched by name alone.
            if (U8(fs::path(Utils::FromUtf8(path)).filename()) == file)
                recorded = path;
        }
        ASSERT_FALSE(recorded.empty()) << "not in the database";
        std::set<std::string> names;
        for (const auto& function : db.GetFunctionCoverage(recorded))
            names.insert(function.function_name);
        // An ordered set, because lower_bound below looks for the first line from a given one on.
        std::set<int> executable;
        for (const auto& row : db.GetLineCoverage(recorded)) {
            if (row.is_executable)
                executable.insert(row.line_number);
        }
        for (const Definition& definition : definitions) {
            SCOPED_TRACE(definition.name);
            EXPECT_TRUE(names.count(definition.name)) << "no function of that name";
            const auto inside = executable.lower_bound(definition.firstLine);
            EXPECT_TRUE(inside != executable.end() && *inside < definition.endLine) << "no executable line of its own";
        }
    }
}
