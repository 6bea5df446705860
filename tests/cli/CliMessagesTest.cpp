// The one console line of quarrow.exe for inputs and paths it cannot use:
// it names what is wrong and what to do, and analyze and a measure run give
// the same line and the same exit code for the same cause. Output and log
// paths named like Windows devices are refused before anything runs; a log
// path that is a folder and a status pipe nobody reads each get a line, and
// the run goes on.

#include "CliTestSupport.h"

#include "foundation/StatusPipe.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::RunQuarrow;
using TestSupport::Fixture;

namespace {

constexpr const char* kTrackAll = "coverage:\n  default: {}\n";
constexpr const char* kTrackNothing = "coverage:\n  default:\n    functions:\n      include: [no_such_function]\n";
constexpr const char* kEarlierDatabase = "an earlier database";

std::string U8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// A regular expression that matches the text as it stands.
std::string Literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

fs::path Copy(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

// The first bytes of a file, written to another.
fs::path CutShort(const fs::path& from, const fs::path& to, size_t bytes)
{
    std::vector<uint8_t> data = TestSupport::ReadFileBytes(from);
    data.resize(bytes);
    TestSupport::WriteFileBytes(to, data.data(), data.size());
    return to;
}

// A copy of a program whose header names another machine.
fs::path WithMachine(const fs::path& from, const fs::path& to, uint16_t machine)
{
    std::vector<uint8_t> data = TestSupport::ReadFileBytes(from);
    const uint32_t header = static_cast<uint32_t>(data.at(0x3C)) | static_cast<uint32_t>(data.at(0x3D)) << 8 |
                            static_cast<uint32_t>(data.at(0x3E)) << 16 | static_cast<uint32_t>(data.at(0x3F)) << 24;
    data.at(header + 4) = static_cast<uint8_t>(machine);
    data.at(header + 5) = static_cast<uint8_t>(machine >> 8);
    fs::create_directories(to.parent_path());
    TestSupport::WriteFileBytes(to, data.data(), data.size());
    return to;
}

// The same settings with a library selected under modules: that the
// programs never load.
std::string WithLibrarySelected(const std::string& settings)
{
    const std::string library = "    modules:\n      include: [never_loaded.dll]\n";
    if (settings == kTrackAll)
        return "coverage:\n  default:\n" + library;
    return settings + library;
}

// One line on standard error that matches the expression, and nothing else there.
void ExpectOneErrorLine(const CliTest::Result& result, const std::string& pattern)
{
    const std::vector<std::string> lines = result.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0] << "\n  expected: " << pattern;
}

} // namespace

// Programs that cannot be measured: analyze and a measure run name the
// cause in the same one line and exit with the same code. A PDB problem
// and settings that leave no function give 2 (nothing could be measured); a
// file that is no program gives 1. The database at the output path stays as
// it was.
TEST(CliMessages, AnalyzeAndMeasureRunGiveTheSameLineAndExitCode)
{
    const std::string anotherBuild = "does not match this program \\(another build, or another program's PDB\\): "
                                     "rebuild the program, or fetch the PDB written with this build of it";
    struct Case {
        const char* name;
        // Puts the program (and what lies beside it) into the folder.
        std::function<fs::path(const fs::path& dir)> program;
        const char* settings;
        const wchar_t* symbolEngine;
        std::string line;  // a regular expression for the one line on standard error
        int exitCode;
    };
    // simple-x64.pdb comes from the same sources as moved-x64.exe, but from
    // another link; moved-x64.exe records a PDB path that names nothing, so
    // the PDB beside it is the one found.
    const auto stalePdb = [](const wchar_t* pdb) {
        return [pdb](const fs::path& dir) {
            Copy(Fixture(pdb), dir / L"bin" / L"moved-x64.pdb");
            return Copy(Fixture(L"moved-x64.exe"), dir / L"bin" / L"app.exe");
        };
    };
    const std::vector<Case> cases = {
        {"PDB of another build of the program", stalePdb(L"simple-x64.pdb"), kTrackAll, L"quarrow",
         "quarrow: The PDB found for 'app\\.exe', '.*\\\\bin\\\\moved-x64\\.pdb', " + anotherBuild, 2},
        {"another program's PDB renamed beside it", stalePdb(L"symbols-cpp-x64.pdb"), kTrackAll, L"quarrow",
         "quarrow: The PDB found for 'app\\.exe', '.*\\\\bin\\\\moved-x64\\.pdb', " + anotherBuild, 2},
        {"PDB of another build, DbgHelp", stalePdb(L"simple-x64.pdb"), kTrackAll, L"native",
         "quarrow: The PDB found for 'app\\.exe', '.*\\\\bin\\\\moved-x64\\.pdb', " + anotherBuild, 2},
        {"settings that leave no function", [](const fs::path&) { return Fixture(L"cli_marked-x64.exe"); },
         kTrackNothing, L"quarrow",
         "quarrow: None of the [0-9]+ functions of 'cli_marked-x64\\.exe' passed the coverage filter of the settings "
         "- nothing to track",
         2},
        {"program cut short",
         [](const fs::path& dir) {
             Copy(Fixture(L"cli_echo.pdb"), dir / L"bin" / L"cli_echo.pdb");
             return CutShort(Fixture(L"cli_echo.exe"), dir / L"bin" / L"cli_echo.exe", 5241);
         },
         kTrackAll, L"quarrow",
         "quarrow: 'cli_echo\\.exe' is cut short: the file has 5241 bytes, but its headers and sections need at least "
         "[0-9]+; copy or build it again",
         1},
        {"text file named .exe",
         [](const fs::path& dir) {
             TestSupport::WriteFileText(dir / L"text.exe", "echo this is no program\r\n");
             return dir / L"text.exe";
         },
         kTrackAll, L"quarrow",
         "quarrow: 'text\\.exe' is not a valid Windows executable \\(it has no readable PE headers\\); name the "
         "program or DLL itself, built for Windows",
         1},
        {"PDB given as the program", [](const fs::path&) { return Fixture(L"cli_marked-x64.pdb"); }, kTrackAll,
         L"quarrow",
         "quarrow: 'cli_marked-x64\\.pdb' is not a valid Windows executable \\(it has no readable PE headers\\); name "
         "the program or DLL itself, built for Windows",
         1},
        {"image of an unknown machine",
         [](const fs::path& dir) {
             Copy(Fixture(L"cli_marked-x64.pdb"), dir / L"bin" / L"cli_marked-x64.pdb");
             return WithMachine(Fixture(L"cli_marked-x64.exe"), dir / L"bin" / L"app.exe", 0x1234);
         },
         kTrackAll, L"quarrow",
         "quarrow: 'app\\.exe' is built for an unknown machine \\(machine type 0x1234\\); quarrow reads only x64, "
         "ARM64 and 32-bit x86 images",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir(L"quarrow-cli-messages");
        const fs::path settings = CliTest::WriteSettings(dir / L".quarrow.yaml", c.settings);
        const fs::path output = dir / L"out.hitdb";
        TestSupport::WriteFileText(output, kEarlierDatabase);
        const fs::path program = c.program(dir.Path());
        CliTest::Options options;
        options.workingDirectory = dir.Path();

        const CliTest::Result analyzed =
            RunQuarrow({L"analyze", L"-i", program.wstring(), L"-o", output.wstring(), L"-c", settings.wstring(),
                        L"--symbol-engine", c.symbolEngine},
                       options);
        EXPECT_EQ(analyzed.exitCode, c.exitCode) << analyzed.out << analyzed.err;
        ExpectOneErrorLine(analyzed, c.line);

        const CliTest::Result measured =
            RunQuarrow({L"--symbol-engine", c.symbolEngine, L"-o", output.wstring(), program.wstring()}, options);
        EXPECT_EQ(measured.exitCode, c.exitCode) << measured.out << measured.err;
        ExpectOneErrorLine(measured, c.line);
        EXPECT_EQ(measured.OutLines(), std::vector<std::string>{"quarrow: collecting coverage for " + U8(program)})
            << measured.out;

        // Following children, or selecting a library that never loads, the
        // program itself is still what could not be measured: the same line
        // and exit code, and at most one more line that says nothing else
        // was measured either. The program may run (un-instrumented); no
        // database is written and nothing points to the log.
        struct Variant {
            const char* name;
            std::vector<std::wstring> options;
            std::string settings;
            const char* nothingElse;
        };
        const std::vector<Variant> variants = {
            {"--follow-children", {L"--follow-children"}, c.settings, "no followed child process"},
            {"a library under modules:", {}, WithLibrarySelected(c.settings), "no library selected under modules:"},
            {"both", {L"--follow-children"}, WithLibrarySelected(c.settings),
             "neither a library selected under modules: nor a followed child process"},
        };
        for (const Variant& variant : variants) {
            SCOPED_TRACE(variant.name);
            CliTest::WriteSettings(settings, variant.settings);
            std::vector<std::wstring> arguments = {L"--symbol-engine", c.symbolEngine, L"-o", output.wstring()};
            arguments.insert(arguments.end(), variant.options.begin(), variant.options.end());
            arguments.push_back(program.wstring());
            const CliTest::Result result = RunQuarrow(arguments, options);
            EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
            const std::vector<std::string> lines = result.ErrLines();
            ASSERT_FALSE(lines.empty()) << result.out;
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0] << "\n  expected: " << c.line;
            if (c.exitCode == 2) {
                EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "quarrow: Nothing was measured: " +
                                                                         std::string(variant.nothingElse) +
                                                                         " had functions to track either."}))
                    << result.err;
            } else {
                EXPECT_EQ(lines.size(), 1u) << result.err;
            }
            EXPECT_FALSE(CliTest::Contains(result.out, "no coverage database")) << result.out;
            EXPECT_FALSE(CliTest::Contains(result.out + result.err, "see the log")) << result.out << result.err;
        }

        EXPECT_EQ(TestSupport::ReadFileText(output), kEarlierDatabase);
    }
}

// An output or log path whose file name Windows keeps for a device (in any
// letter case, with any extension) opens the device: it hung or failed with
// a system message. Every command refuses it at once, before anything runs,
// with one line and exit code 1.
TEST(CliMessages, DeviceNamesAreRefusedBeforeAnythingRuns)
{
    TestSupport::TempDir dir(L"quarrow-cli-devices");
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    const fs::path database = dir / L"in.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", program, L"-o", database.wstring()}).exitCode, 0);
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const fs::path logInSettings = dir / L"settings-log";
    fs::create_directories(logInSettings);
    CliTest::WriteSettings(logInSettings / L".quarrow.yaml", "settings:\n  log_file: 'Lpt1.log'\n" + std::string(kTrackAll));

    struct Case {
        std::vector<std::wstring> arguments;
        fs::path workingDirectory;
        std::string name;
        const char* kind;
        const char* what;
    };
    const std::wstring in = database.wstring();
    const std::vector<Case> cases = {
        {{L"-o", L"aux.hitdb", program}, dir.Path(), "aux.hitdb", "file", "the output"},
        {{L"-o", (dir / L"COM1.hitdb").wstring(), program}, dir.Path(), "COM1.hitdb", "file", "the output"},
        {{L"-o", L"con", program}, dir.Path(), "con", "file", "the output"},
        {{L"--log-file", L"nul.log", program}, dir.Path(), "nul.log", "file", "the log file"},
        {{program}, logInSettings, "Lpt1.log", "file", "the log file"},
        {{L"--log-file", L"Prn", L"analyze", L"-i", program, L"-o", L"x.hitdb"}, dir.Path(), "Prn", "file",
         "the log file"},
        {{L"analyze", L"-i", program, L"-o", L"Aux.x.y"}, dir.Path(), "Aux.x.y", "file", "the output"},
        {{L"merge", L"-i", in, L"-i", in, L"-o", L"com9.hitdb"}, dir.Path(), "com9.hitdb", "file", "the output"},
        {{L"convert", L"-i", in, L"-f", L"LCOV", L"-o", L"lpt2.info"}, dir.Path(), "lpt2.info", "file", "the output"},
        {{L"convert", L"-i", in, L"-f", L"COBERTURA", L"-o", L"nul.xml"}, dir.Path(), "nul.xml", "file",
         "the output"},
        {{L"convert", L"-i", in, L"-f", L"HTML", L"-o", L"aux"}, dir.Path(), "aux", "folder", "the output"},
        {{L"convert", L"-i", in, L"-f", L"GCOV", L"-o", L"CON"}, dir.Path(), "CON", "folder", "the output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliTest::Options options;
        options.workingDirectory = c.workingDirectory;
        options.timeoutMs = 60000;
        const CliTest::Result result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        ExpectOneErrorLine(result, "quarrow: " + Literal("'" + c.name + "' is a Windows device name and cannot be used "
                                                         "as a " + c.kind + ": give " + c.what + " another name"));
        // Nothing ran: no target started, nothing written.
        EXPECT_EQ(result.out, "");
    }
}

// A log path that names a folder: one line that says so, and the command
// goes on without a log file, as when the log's folder cannot be made.
TEST(CliMessages, LogFileThatIsAFolderGetsOneLine)
{
    TestSupport::TempDir dir(L"quarrow-cli-logfolder");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const fs::path folder = dir / L"logs";
    fs::create_directories(folder);
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    const std::string line =
        "quarrow: cannot write the log to " + U8(folder) + ": it is a folder; going on without a log file";
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();

    const CliTest::Result measured =
        RunQuarrow({L"--log-file", folder.wstring(), L"-o", (dir / L"run.hitdb").wstring(), program}, options);
    EXPECT_EQ(measured.exitCode, 0) << measured.out << measured.err;
    EXPECT_EQ(measured.ErrLines(), std::vector<std::string>{line}) << measured.err;
    EXPECT_TRUE(fs::is_regular_file(dir / L"run.hitdb"));

    const CliTest::Result analyzed = RunQuarrow(
        {L"--log-file", folder.wstring(), L"analyze", L"-i", program, L"-o", (dir / L"a.hitdb").wstring()}, options);
    EXPECT_EQ(analyzed.exitCode, 0) << analyzed.out << analyzed.err;
    EXPECT_EQ(analyzed.ErrLines(), std::vector<std::string>{line}) << analyzed.err;
    EXPECT_TRUE(fs::is_regular_file(dir / L"a.hitdb"));
    EXPECT_TRUE(fs::is_empty(folder));
}

// A status pipe that nobody reads: after the pipe's wait, one line says so
// on standard error, and the run goes on to its usual end.
TEST(CliMessages, StatusPipeThatNobodyReadsGetsOneLine)
{
    TestSupport::TempDir dir(L"quarrow-cli-lonelypipe");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    const std::wstring name = Platform::MakeStatusPipeName();
    const fs::path output = dir / L"run.hitdb";
    const CliTest::Result result = RunQuarrow(
        {L"--status-pipe", name, L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.ErrLines(), std::vector<std::string>{"quarrow: nobody connected to the status pipe " +
                                                          Utils::ToUtf8(name) +
                                                          " within 10 s; going on, and status messages are sent only "
                                                          "once a reader connects"})
        << result.err;
    EXPECT_TRUE(fs::is_regular_file(output));
    EXPECT_TRUE(CliTest::Contains(result.out, "quarrow: coverage written to " + U8(output))) << result.out;
}
