// The one console line of quarrow.exe for inputs and paths it cannot use:
// it names what is wrong and what to do, and analyze and a measure run give
// the same line and the same exit code for the same cause. Output and log
// paths named like Windows devices are refused before anything runs; a log
// path that is a folder and a status pipe nobody reads each get a line, and
// the run goes on.

#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/StatusPipe.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::RunQuarrow;
using TestSupport::Fixture;

namespace {

constexpr const char* kTrackAll = "coverage:\n  default: {}\n";
constexpr const char* kTrackNothing = "coverage:\n  default:\n    functions:\n      include: [no_such_function]\n";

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
         "in SETTINGS \\(functions include 'no_such_function'\\) - nothing to track",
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
        {"x64 image whose machine field is 0",
         [](const fs::path& dir) {
             Copy(Fixture(L"cli_marked-x64.pdb"), dir / L"bin" / L"cli_marked-x64.pdb");
             return WithMachine(Fixture(L"cli_marked-x64.exe"), dir / L"bin" / L"app.exe", 0x0000);
         },
         kTrackAll, L"quarrow",
         "quarrow: 'app\\.exe' is built for an unknown machine \\(machine type 0x0000\\); quarrow reads only x64, "
         "ARM64 and 32-bit x86 images",
         1},
        {"x64 image whose machine field says 32-bit x86",
         [](const fs::path& dir) {
             Copy(Fixture(L"cli_marked-x64.pdb"), dir / L"bin" / L"cli_marked-x64.pdb");
             return WithMachine(Fixture(L"cli_marked-x64.exe"), dir / L"bin" / L"app.exe", 0x014C);
         },
         kTrackAll, L"quarrow",
         "quarrow: 'app\\.exe' has a 32-bit x86 machine field \\(machine type 0x014c\\) over a 64-bit \\(PE32\\+\\) "
         "optional header; the image is damaged: build or copy it again",
         1},
    };
    // A database written earlier at the output path, which no case changes.
    TestSupport::TempDir earlierDir(L"quarrow-cli-messages-earlier");
    const fs::path earlier = earlierDir / L"earlier.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", earlier.wstring()}).exitCode,
              0);
    const std::vector<uint8_t> earlierBytes = TestSupport::ReadFileBytes(earlier);
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir(L"quarrow-cli-messages");
        const fs::path settings = CliTest::WriteSettings(dir / L".quarrow.yaml", c.settings);
        if (const size_t at = c.line.find("SETTINGS"); at != std::string::npos)
            c.line.replace(at, 8, Literal(U8(settings)));
        const fs::path output = dir / L"out.hitdb";
        fs::copy_file(earlier, output);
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
        // and exit code, and one more line that says nothing else was
        // measured either (with a library, then one that its pattern matched
        // nothing). The program may run (un-instrumented); no database is
        // written and nothing points to the log.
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
                // The program ran, un-instrumented, and never loaded the
                // library: its pattern matched nothing, which is said last.
                std::vector<std::string> expected = {lines[0], "quarrow: Nothing was measured: " +
                                                                   std::string(variant.nothingElse) +
                                                                   " had functions to track either."};
                if (variant.settings != c.settings)
                    expected.push_back("quarrow: warning: " + U8(settings) +
                                       ": no library that the run loaded matches the modules: pattern "
                                       "'never_loaded.dll'; check its name (a pattern with a '/' is a path from the "
                                       "settings file's folder)");
                EXPECT_EQ(lines, expected) << result.err;
            } else {
                EXPECT_EQ(lines.size(), 1u) << result.err;
            }
            EXPECT_FALSE(CliTest::Contains(result.out, "no coverage database")) << result.out;
            EXPECT_FALSE(CliTest::Contains(result.out + result.err, "see the log")) << result.out << result.err;
        }

        EXPECT_TRUE(TestSupport::ReadFileBytes(output) == earlierBytes) << "the earlier database stays as it was";
    }
}

// Command lines that cannot run get one line on standard error that names
// the cause and what to do, exit code 1, and nothing runs: a program path
// that begins with '/' (read as a Windows-style option), a word that is
// neither a command nor a program, what mcp does not take (it handed it to
// the top level, where it became the program), and a DLL given as the
// program (Windows starts none: refused before anything is started).
TEST(CliMessages, MistakesOnTheCommandLineNameTheRemedy)
{
    TestSupport::TempDir dir(L"quarrow-cli-mistakes");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    // The program as a Unix shell names it (Wine reads such a path as a
    // Unix one, and shows the Unix root as Z:).
    const fs::path program = Fixture(L"cli_marked-x64.exe");
    ASSERT_EQ(Utils::ToLowerAscii(Utils::ToUtf8(program.root_name().wstring())), "z:");
    std::wstring slashed = program.relative_path().wstring();
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    slashed = L"/" + slashed;
    const std::string shownSlashed = Utils::ToUtf8(slashed);
    const std::string slashLine = "The following argument was not expected: " + shownSlashed +
                                  " (an argument that begins with '/' is read as an option: give the program after "
                                  "--, as in quarrow [options] -- " +
                                  shownSlashed + ")";
    const std::wstring output = (dir / L"out.hitdb").wstring();
    const fs::path library = Fixture(L"tracker-a-x64.dll");
    const std::string mcpOptions = "; its options are --workspace and --query-timeout";

    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string line;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"a program path that begins with '/'", {slashed}, slashLine, {}},
        {"the same after an option, with an argument", {L"-o", output, slashed, L"an-argument"}, slashLine, {}},
        {"a word that is no command", {L"query", L"x.hitdb"},
         "'query' is neither a quarrow command (analyze, convert, merge, mcp) nor an existing program", {}},
        {"mcp with an option it does not take", {L"mcp", L"--timeout", L"5"},
         "mcp: --timeout is not an option of mcp" + mcpOptions, {}},
        {"mcp with two options it does not take", {L"mcp", L"--port", L"--verbose"},
         "mcp: --port --verbose are not options of mcp" + mcpOptions, {}},
        {"the mcp flag with an option mcp does not take", {L"--mcp", L"--timeout", L"5"},
         "mcp: --timeout is not an option of mcp" + mcpOptions, {}},
        {"mcp with a word after it", {L"mcp", L"serve"},
         "mcp: serve was not expected; mcp takes no program and no other arguments", {}},
        {"a DLL given as the program", {L"-o", output, library.wstring()},
         "quarrow: 'tracker-a-x64.dll' is a library (DLL), not a program: run the program that loads it, with the "
         "library selected under modules: in the settings, or analyze the library with quarrow analyze",
         {"quarrow: collecting coverage for " + U8(library)}},
    };
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    options.closedInput = true;
    options.timeoutMs = 60000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliTest::Result result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(), std::vector<std::string>{c.line}) << result.err;
        EXPECT_EQ(result.OutLines(), c.out) << result.out;
        EXPECT_FALSE(fs::exists(output));
    }

    // What the lines say to do works.
    const CliTest::Result afterDashes = RunQuarrow({L"-o", output, L"--", slashed}, options);
    EXPECT_EQ(afterDashes.exitCode, 0) << afterDashes.out << afterDashes.err;
    EXPECT_TRUE(CliTest::Contains(afterDashes.out, "quarrow: coverage written to " + Utils::ToUtf8(output)))
        << afterDashes.out;
    const CliTest::Result analyzed = RunQuarrow({L"analyze", L"-i", library.wstring(), L"-o", output}, options);
    EXPECT_EQ(analyzed.exitCode, 0) << analyzed.out << analyzed.err;
}

// A program that Windows cannot start (here: a DLL it imports is missing)
// ends before its first instruction runs. The run says so and why, besides
// the line that no database was written; an earlier database stays.
TEST(CliMessages, AProgramThatEndsWhileLoadingSaysWhy)
{
    TestSupport::TempDir dir(L"quarrow-cli-unstarted");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    for (const wchar_t* name : {L"probes_host_static.exe", L"probes_host_static.pdb"})
        fs::copy_file(Fixture(name), dir / name);
    const fs::path program = dir / L"probes_host_static.exe";
    const fs::path output = dir / L"out.hitdb";
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o", output.wstring()},
                         options)
                  .exitCode,
              0);
    const std::vector<uint8_t> earlier = TestSupport::ReadFileBytes(output);

    const CliTest::Result result = RunQuarrow({L"-o", output.wstring(), program.wstring()}, options);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.ErrLines(),
              std::vector<std::string>{"quarrow: 'probes_host_static.exe' ended while Windows was loading it, before "
                                       "its own code ran (exit code 0xc0000135: a DLL it needs was not found); "
                                       "nothing of it was measured"})
        << result.err;
    EXPECT_EQ(result.OutLines(),
              (std::vector<std::string>{"quarrow: collecting coverage for " + U8(program),
                                        "quarrow: no coverage database was written to " + U8(output) +
                                            " - see the log for the reason"}))
        << result.out;
    EXPECT_TRUE(TestSupport::ReadFileBytes(output) == earlier) << "the earlier database stays as it was";
}

// A path whose file name Windows keeps for a device (in any letter case,
// with any extension, the console's CONIN$ and CONOUT$ included) opens the
// device: reading one hung, writing one failed with a system message after
// the target ran. Every path quarrow is given, input or output, is refused at
// once, before anything runs, with one line and exit code 1.
TEST(CliMessages, DeviceNamesAreRefusedBeforeAnythingRuns)
{
    TestSupport::TempDir dir(L"quarrow-cli-devices");
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    const fs::path database = dir / L"in.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", program, L"-o", database.wstring()}).exitCode, 0);
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const fs::path logInSettings = dir / L"settings-log";
    fs::create_directories(logInSettings);
    CliTest::WriteSettings(logInSettings / L".quarrow.yaml",
                           "settings:\n  log_file: 'Lpt1.log'\n" + std::string(kTrackAll));
    const fs::path baselineInSettings = dir / L"settings-baseline";
    fs::create_directories(baselineInSettings);
    CliTest::WriteSettings(baselineInSettings / L".quarrow.yaml", "baseline: ['Aux.dll']\n" + std::string(kTrackAll));

    struct Case {
        std::vector<std::wstring> arguments;
        fs::path workingDirectory;
        std::string name;
        const char* kind;
        const char* what;
    };
    const std::wstring in = database.wstring();
    const fs::path& here = dir.Path();
    const std::vector<Case> cases = {
        // Outputs.
        {{L"-o", L"aux.hitdb", program}, here, "aux.hitdb", "file", "the output"},
        {{L"-o", (dir / L"COM1.hitdb").wstring(), program}, here, "COM1.hitdb", "file", "the output"},
        {{L"-o", L"con", program}, here, "con", "file", "the output"},
        {{L"-o", L"CONIN$", program}, here, "CONIN$", "file", "the output"},
        {{L"-o", L"CONOUT$", program}, here, "CONOUT$", "file", "the output"},
        {{L"-o", L"conin$.hitdb", program}, here, "conin$.hitdb", "file", "the output"},
        {{L"analyze", L"-i", program, L"-o", L"Aux.x.y"}, here, "Aux.x.y", "file", "the output"},
        {{L"analyze", L"-i", program, L"-o", L"Conout$.hitdb"}, here, "Conout$.hitdb", "file", "the output"},
        {{L"merge", L"-i", in, L"-i", in, L"-o", L"com9.hitdb"}, here, "com9.hitdb", "file", "the output"},
        {{L"convert", L"-i", in, L"-f", L"LCOV", L"-o", L"lpt2.info"}, here, "lpt2.info", "file", "the output"},
        {{L"convert", L"-i", in, L"-f", L"COBERTURA", L"-o", L"nul.xml"}, here, "nul.xml", "file", "the output"},
        {{L"convert", L"-i", in, L"-f", L"HTML", L"-o", L"aux"}, here, "aux", "folder", "the output"},
        {{L"convert", L"-i", in, L"-f", L"GCOV", L"-o", L"CON"}, here, "CON", "folder", "the output"},
        // Log files, given and in the settings.
        {{L"--log-file", L"nul.log", program}, here, "nul.log", "file", "the log file"},
        {{L"--log-file", L"CONOUT$", program}, here, "CONOUT$", "file", "the log file"},
        {{program}, logInSettings, "Lpt1.log", "file", "the log file"},
        {{L"--log-file", L"Prn", L"analyze", L"-i", program, L"-o", L"x.hitdb"}, here, "Prn", "file", "the log file"},
        // The program.
        {{L"aux"}, here, "aux", "file", "the program"},
        {{L"COM1", L"an-argument"}, here, "COM1", "file", "the program"},
        {{L"-o", L"x.hitdb", L"conin$.exe"}, here, "conin$.exe", "file", "the program"},
        // Settings files, given and their baselines.
        {{L"-c", L"aux", program}, here, "aux", "file", "the settings file"},
        {{L"--config", L"com1", program}, here, "com1", "file", "the settings file"},
        {{L"-c", L"nul", program}, here, "nul", "file", "the settings file"},
        {{L"analyze", L"-i", program, L"-o", L"x.hitdb", L"-c", L"lpt1"}, here, "lpt1", "file", "the settings file"},
        {{L"analyze", L"-i", program, L"-o", L"x.hitdb", L"-c", L"AUX"}, here, "AUX", "file", "the settings file"},
        {{L"-o", L"x.hitdb", program}, baselineInSettings, "Aux.dll", "file", "the baseline binary"},
        // Inputs of the database commands.
        {{L"analyze", L"-i", L"com2.dll", L"-o", L"x.hitdb"}, here, "com2.dll", "file", "the input"},
        {{L"merge", L"-i", in, L"-i", L"aux", L"-o", L"m.hitdb"}, here, "aux", "file", "the input"},
        {{L"convert", L"-i", L"CONIN$", L"-f", L"LCOV", L"-o", L"x.info"}, here, "CONIN$", "file", "the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utils::ToUtf8(c.arguments.front()) + " ... " + c.name);
        CliTest::Options options;
        options.workingDirectory = c.workingDirectory;
        options.timeoutMs = 30000;
        const CliTest::Result result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        ExpectOneErrorLine(result, "quarrow: " + Literal("'" + c.name + "' is a Windows device name and cannot be used "
                                                         "as a " + c.kind + ": give " + c.what + " another name"));
        // Nothing ran: no target started, nothing written.
        EXPECT_EQ(result.out, "");
    }
    for (const wchar_t* name : {L"x.hitdb", L"m.hitdb", L"x.info"})
        EXPECT_FALSE(fs::exists(dir / name)) << Utils::ToUtf8(name);
}

// Every path option of every command, against a few spellings of device
// names (a bare one, another letter case, an extension, a detour through a
// folder): each ends within seconds with the device-name line and exit code
// 1, before the path or any other is opened. Before, analyze read the
// input's CodeView records first and waited forever on AUX (COM1 under Wine).
TEST(CliMessages, EveryPathOfEveryCommandRefusesDeviceNamesAtOnce)
{
    TestSupport::TempDir dir(L"quarrow-cli-every-device");
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    const fs::path database = dir / L"in.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", program, L"-o", database.wstring()}).exitCode, 0);
    const fs::path work = dir / L"work";
    fs::create_directories(work);
    CliTest::WriteSettings(work / L".quarrow.yaml", kTrackAll);
    const std::wstring in = database.wstring();
    const std::wstring out = (dir / L"out.hitdb").wstring();

    // A path option: the arguments with the device spelling in its place,
    // and what the line calls the path.
    struct Slot {
        const char* name;
        std::function<std::vector<std::wstring>(const std::wstring& device)> arguments;
        const char* what;
        bool folder = false;
    };
    const auto inSettings = [&](const std::string& key, const std::wstring& device) {
        const fs::path path = work / L"settings.yaml";
        CliTest::WriteSettings(path, key + CliTest::YamlPath(device) + "\n" + kTrackAll);
        return path.wstring();
    };
    const std::vector<Slot> slots = {
        {"measure: program", [&](const std::wstring& d) { return std::vector<std::wstring>{L"-o", out, L"--", d}; },
         "the program"},
        {"measure: -c", [&](const std::wstring& d) { return std::vector<std::wstring>{L"-c", d, L"-o", out, program}; },
         "the settings file"},
        {"measure: -o", [&](const std::wstring& d) { return std::vector<std::wstring>{L"-o", d, program}; },
         "the output"},
        {"measure: --log-file",
         [&](const std::wstring& d) { return std::vector<std::wstring>{L"--log-file", d, L"-o", out, program}; },
         "the log file"},
        {"measure: the settings' log_file",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"-c", inSettings("settings:\n  log_file: ", d), L"-o", out, program};
         },
         "the log file"},
        {"measure: the settings' baseline",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"-c", inSettings("baseline:\n  - ", d), L"-o", out, program};
         },
         "the baseline binary"},
        {"analyze: -i",
         [&](const std::wstring& d) { return std::vector<std::wstring>{L"analyze", L"-i", d, L"-o", out}; },
         "the input"},
        {"analyze: -o",
         [&](const std::wstring& d) { return std::vector<std::wstring>{L"analyze", L"-i", program, L"-o", d}; },
         "the output"},
        {"analyze: -c",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"analyze", L"-i", program, L"-o", out, L"-c", d};
         },
         "the settings file"},
        {"analyze: --log-file",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"--log-file", d, L"analyze", L"-i", program, L"-o", out};
         },
         "the log file"},
        {"merge: -i",
         [&](const std::wstring& d) { return std::vector<std::wstring>{L"merge", L"-i", in, L"-i", d, L"-o", out}; },
         "the input"},
        {"merge: -o",
         [&](const std::wstring& d) { return std::vector<std::wstring>{L"merge", L"-i", in, L"-i", in, L"-o", d}; },
         "the output"},
        {"merge: --log-file",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"--log-file", d, L"merge", L"-i", in, L"-i", in, L"-o", out};
         },
         "the log file"},
        {"convert: -i",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"convert", L"-i", d, L"-f", L"LCOV", L"-o", L"x.info"};
         },
         "the input"},
        {"convert: -o LCOV",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"LCOV", L"-o", d};
         },
         "the output"},
        {"convert: -o COBERTURA",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"COBERTURA", L"-o", d};
         },
         "the output"},
        {"convert: -o HTML",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"HTML", L"-o", d};
         },
         "the output", true},
        {"convert: -o GCOV",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"GCOV", L"-o", d};
         },
         "the output", true},
        {"convert: --log-file",
         [&](const std::wstring& d) {
             return std::vector<std::wstring>{L"--log-file", d, L"convert", L"-i", in, L"-f", L"LCOV", L"-o",
                                              L"x.info"};
         },
         "the log file"},
    };
    const struct {
        std::wstring spelling;
        std::string name;  // as the line names it
    } devices[] = {
        {L"aux", "aux"}, {L"com1", "com1"}, {L"Aux.yaml", "Aux.yaml"}, {L"Com1.hitdb", "Com1.hitdb"},
        {L"sub/../AUX.info", "AUX.info"},
    };
    for (const Slot& slot : slots) {
        for (const auto& device : devices) {
            SCOPED_TRACE(std::string(slot.name) + " " + Utils::ToUtf8(device.spelling));
            CliTest::Options options;
            options.workingDirectory = work;
            options.timeoutMs = 15000;
            const CliTest::Result result = RunQuarrow(slot.arguments(device.spelling), options);
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            const std::string line = "quarrow: '" + device.name +
                                     "' is a Windows device name and cannot be used as a " +
                                     (slot.folder ? "folder" : "file") + ": give " + slot.what + " another name";
            EXPECT_EQ(result.ErrLines(), std::vector<std::string>{line}) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(work / L"x.info"));
}

namespace {

// Every file below the folder with its content, to compare before and after.
std::map<fs::path, std::vector<uint8_t>> Contents(const fs::path& folder)
{
    std::map<fs::path, std::vector<uint8_t>> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            contents[entry.path()] = TestSupport::ReadFileBytes(entry.path());
    }
    return contents;
}

// A command that is refused with one line.
struct Refusal {
    std::string name;
    std::vector<std::wstring> arguments;
    std::string line;  // without "quarrow: "
    fs::path program;  // quarrow.exe to run; empty: the build's
};

// Runs each in the working directory: exit code 1, the line alone on
// standard error, nothing run, and every file below `kept` as it was.
void ExpectRefusals(const std::vector<Refusal>& cases, const fs::path& work, const fs::path& kept)
{
    const auto before = Contents(kept);
    ASSERT_GT(before.size(), 10u);
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        CliTest::Options options;
        options.workingDirectory = work;
        options.program = c.program;
        const CliTest::Result result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(), std::vector<std::string>{"quarrow: " + c.line}) << result.err;
        // The program did not run.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(Contents(kept) == before) << "every file stays as it was";
    }
}

} // namespace

// An output that is one of the run's own inputs would destroy it: the
// program, its PDB (beside it under its own name or under the name the image
// records), the settings file, a baseline binary or its PDB, a library the
// settings select, the database a report is made from. Other spellings of
// the same file (letter case, ".\\", a hard link) count. The log file is
// an output too, and never one of the command's own files. Each is refused
// at once with one line and exit code 1, nothing runs, and every input
// stays byte for byte. A merge into one of its inputs stays allowed.
TEST(CliMessages, AnOutputThatIsAnInputIsRefused)
{
    TestSupport::TempDir dir(L"quarrow-cli-sameoutput");
    const fs::path data = dir / L"data";
    const fs::path bin = data / L"bin";
    const fs::path app = Copy(Fixture(L"cli_marked-x64.exe"), bin / L"app.exe");
    Copy(Fixture(L"cli_marked-x64.pdb"), bin / L"cli_marked-x64.pdb");
    Copy(Fixture(L"cli_marked-x64.pdb"), bin / L"app.pdb");
    fs::create_hard_link(app, bin / L"linked.hitdb");
    Copy(Fixture(L"tracker-a-x64.dll"), data / L"base" / L"old.dll");
    Copy(Fixture(L"tracker-a-x64.pdb"), data / L"base" / L"tracker-a-x64.pdb");
    Copy(Fixture(L"tracker-b-x64.dll"), data / L"lib" / L"helper.dll");
    const fs::path all = CliTest::WriteSettings(data / L"all.yaml", kTrackAll);
    const fs::path withBaseline =
        CliTest::WriteSettings(data / L"baseline.yaml", "baseline: ['base\\old.dll']\n" + std::string(kTrackAll));
    const fs::path withModules = CliTest::WriteSettings(
        data / L"modules.yaml", "coverage:\n  default:\n    modules:\n      include: ['*helper.dll']\n");
    const fs::path database = data / L"in.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", app.wstring(), L"-o", database.wstring()}).exitCode, 0);
    const fs::path work = dir / L"work";
    fs::create_directories(work);
    CliTest::WriteSettings(work / L".quarrow.yaml", kTrackAll);
    const std::wstring program = app.wstring();
    const std::string databaseOutput = "give the coverage database another name";
    const std::string logFile = "give the log file another name";
    const fs::path selfLogged = data / L"self-logged.yaml";
    CliTest::WriteSettings(selfLogged, "settings:\n  log_file: " + CliTest::YamlPath(selfLogged) + "\n" + kTrackAll);

    const std::vector<Refusal> cases = {
        {"analyze onto the binary",
         {L"analyze", L"-i", program, L"-o", program},
         "'app.exe' is the binary being analyzed; " + databaseOutput},
        {"analyze onto the binary in other letters",
         {L"analyze", L"-i", program, L"-o", (bin / L"APP.EXE").wstring()},
         "'app.exe' is the binary being analyzed; " + databaseOutput},
        {"analyze onto the PDB beside it",
         {L"analyze", L"-i", program, L"-o", (bin / L"sub" / L".." / L".\\app.pdb").wstring()},
         "'app.pdb' is the PDB of the binary being analyzed; " + databaseOutput},
        {"analyze onto its settings file",
         {L"analyze", L"-c", all.wstring(), L"-i", program, L"-o", all.wstring()},
         "'all.yaml' is the settings file in use; " + databaseOutput},
        {"analyze onto a library selected under modules:",
         {L"analyze", L"-c", withModules.wstring(), L"-i", program, L"-o", (data / L"lib" / L"helper.dll").wstring()},
         "'helper.dll' is a module that the settings select under modules:; " + databaseOutput},
        {"measure onto the program",
         {L"-c", all.wstring(), L"-o", program, program},
         "'app.exe' is the program being measured; " + databaseOutput},
        {"measure onto a hard link of the program",
         {L"-c", all.wstring(), L"-o", (bin / L"linked.hitdb").wstring(), program},
         "'app.exe' is the program being measured; " + databaseOutput},
        {"measure onto the PDB the image names",
         {L"-c", all.wstring(), L"-o", (bin / L"cli_marked-x64.pdb").wstring(), program},
         "'cli_marked-x64.pdb' is the PDB of the program being measured; " + databaseOutput},
        {"measure onto the settings file given",
         {L"-c", all.wstring(), L"-o", all.wstring(), program},
         "'all.yaml' is the settings file in use; " + databaseOutput},
        {"measure onto the settings file found",
         {L"-o", L".quarrow.yaml", program},
         "'.quarrow.yaml' is the settings file in use; " + databaseOutput},
        {"measure onto a baseline binary",
         {L"-c", withBaseline.wstring(), L"-o", (data / L"base" / L"OLD.dll").wstring(), program},
         "'old.dll' is a baseline binary of the settings; " + databaseOutput},
        {"measure onto a baseline binary's PDB",
         {L"-c", withBaseline.wstring(), L"-o", (data / L"base" / L"tracker-a-x64.pdb").wstring(), program},
         "'tracker-a-x64.pdb' is the PDB of a baseline binary of the settings; " + databaseOutput},
        {"measure onto a library selected under modules:",
         {L"-c", withModules.wstring(), L"-o", (data / L"lib" / L"helper.dll").wstring(), program},
         "'helper.dll' is a module that the settings select under modules:; " + databaseOutput},
        {"LCOV onto the database it is made from",
         {L"convert", L"-i", database.wstring(), L"-f", L"LCOV", L"-o", database.wstring()},
         "'in.hitdb' is the coverage database being converted; give the report another name"},
        {"Cobertura onto the database in other letters",
         {L"convert", L"-i", database.wstring(), L"-f", L"COBERTURA", L"-o", (data / L"IN.HITDB").wstring()},
         "'in.hitdb' is the coverage database being converted; give the report another name"},
        // The log file is written from the start: its lines would be
        // appended to the program, a PDB, the settings or a database.
        {"log of a measure run onto the program",
         {L"-c", all.wstring(), L"--log-file", program, L"-o", (work / L"x.hitdb").wstring(), program},
         "'app.exe' is the program being measured; " + logFile},
        {"log of a measure run onto its output",
         {L"-c", all.wstring(), L"--log-file", (data / L"In.hitdb").wstring(), L"-o", database.wstring(), program},
         "'in.hitdb' is the coverage database being written; " + logFile},
        {"log named by the settings onto the settings file", {L"-c", selfLogged.wstring(), program},
         "'self-logged.yaml' is the settings file in use; " + logFile},
        {"log of analyze onto the PDB",
         {L"--log-file", (bin / L"app.pdb").wstring(), L"analyze", L"-i", program, L"-o",
          (work / L"x.hitdb").wstring()},
         "'app.pdb' is the PDB of the binary being analyzed; " + logFile},
        {"log of a merge onto an input",
         {L"--log-file", database.wstring(), L"merge", L"-i", database.wstring(), L"-i", database.wstring(), L"-o",
          (work / L"m.hitdb").wstring()},
         "'in.hitdb' is a coverage database being merged; " + logFile},
        {"log of convert onto its input",
         {L"--log-file", database.wstring(), L"convert", L"-i", database.wstring(), L"-f", L"LCOV", L"-o",
          (work / L"x.info").wstring()},
         "'in.hitdb' is the coverage database being converted; " + logFile},
    };
    ExpectRefusals(cases, work, data);
    EXPECT_EQ(TestSupport::ReadFileText(work / L".quarrow.yaml"), kTrackAll);

    // A merge is made apart and replaces its output only when complete, so
    // one of its inputs may be the output.
    const fs::path other = data / L"other.hitdb";
    fs::copy_file(database, other);
    CliTest::Options options;
    options.workingDirectory = work;
    const CliTest::Result merged =
        RunQuarrow({L"merge", L"-i", database.wstring(), L"-i", other.wstring(), L"-o", database.wstring()}, options);
    EXPECT_EQ(merged.exitCode, 0) << merged.out << merged.err;
    EXPECT_EQ(merged.err, "");
    Database::CoverageDatabase reopened;
    ASSERT_TRUE(reopened.OpenReadOnly(database.wstring())) << reopened.LastError();
    EXPECT_GT(reopened.GetCoverageMetrics().total_basic_blocks, 0);
}

namespace {

// The short 8.3 name of an existing file's last element, in its folder.
fs::path ShortName(const fs::path& path)
{
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return path.parent_path() / fs::path(buffer).filename();
}

} // namespace

// What a command writes never takes the place of what it must not keep
// whole otherwise: the PDB the resolver loads for a program named by its
// short 8.3 name; the PDB of a library selected under modules:; quarrow's
// own program and agents; the log file, also when neither it nor the output
// exists yet, and the default log; and any existing file that is not a
// database (for a database) or that is a program, a PDB or a database (for
// a report). Each is refused with one line and exit code 1, nothing runs,
// and every file stays byte for byte.
TEST(CliMessages, WhatACommandWritesNeverReplacesWhatItMustNot)
{
    TestSupport::TempDir dir(L"quarrow-cli-replaces");
    const fs::path data = dir / L"data";
    const fs::path bin = data / L"bin";
    const fs::path program = Copy(Fixture(L"cli_marked-x64.exe"), bin / L"longprogramname.exe");
    Copy(Fixture(L"cli_marked-x64.pdb"), bin / L"longprogramname.pdb");
    const fs::path shortProgram = ShortName(program);
    ASSERT_NE(shortProgram.filename(), program.filename()) << "no short name here";
    const fs::path lib = data / L"lib";
    const fs::path mylib = Copy(Fixture(L"tracker-b-x64.dll"), lib / L"mylib.dll");
    const fs::path mylibPdb = Copy(Fixture(L"tracker-b-x64.pdb"), lib / L"mylib.pdb");
    const fs::path otherLib = Copy(Fixture(L"tracker-a-x64.dll"), lib / L"otherlib.dll");
    const fs::path otherPdb = Copy(Fixture(L"tracker-a-x64.pdb"), data / L"other.pdb");
    const fs::path notes = data / L"notes.txt";
    TestSupport::WriteFileText(notes, "a user's notes\n");
    const fs::path modules = CliTest::WriteSettings(
        data / L"modules.yaml", "coverage:\n  default:\n    modules:\n      include: ['*mylib.dll']\n");
    const fs::path database = data / L"in.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", program.wstring(), L"-o", database.wstring()}).exitCode, 0);
    const fs::path otherDatabase = Copy(database, data / L"other.hitdb");
    // A copy of quarrow with its agents, whose own files the cases name.
    const fs::path tool = data / L"tool";
    const fs::path quarrow = Copy(CliTest::QuarrowExe(), tool / L"quarrow.exe");
    for (const wchar_t* agent : {L"libquarrow.dll", L"libquarrow32.dll"})
        Copy(CliTest::QuarrowExe().parent_path() / agent, tool / agent);
    // The gcov file and the HTML page of the report of the database, each
    // with a PE image or a PDB at its name.
    const fs::path gcovOut = data / L"gcov";
    const fs::path htmlOut = data / L"html";
    {
        TestSupport::TempDir scratch(L"quarrow-cli-replaces-gcov");
        ASSERT_EQ(RunQuarrow({L"convert", L"-i", database.wstring(), L"-f", L"GCOV", L"-o", scratch.Path().wstring()})
                      .exitCode,
                  0);
        for (const auto& entry : fs::directory_iterator(scratch.Path()))
            Copy(Fixture(L"tracker-a-x64.dll"), gcovOut / entry.path().filename());
        ASSERT_FALSE(fs::is_empty(gcovOut));
    }
    Copy(Fixture(L"tracker-a-x64.pdb"), htmlOut / L"index.html");

    const fs::path work = dir / L"work";
    fs::create_directories(work / L".quarrow" / L"Logs");
    CliTest::WriteSettings(work / L".quarrow.yaml", kTrackAll);
    const fs::path defaultLog = work / L".quarrow" / L"Logs" / L"quarrow.log";
    const fs::path settingsLog = CliTest::WriteSettings(
        data / L"log.yaml",
        "settings:\n  log_file: " + CliTest::YamlPath(work / L"from-settings.hitdb") + "\n" + kTrackAll);
    const fs::path logToDefaultOutput = CliTest::WriteSettings(
        data / L"default-output-log.yaml",
        "settings:\n  log_file: " + CliTest::YamlPath(work / L".quarrow" / L"Coverage.hitdb") + "\n" + kTrackAll);

    const std::string databaseOutput = "give the coverage database another name";
    const std::string logFile = "give the log file another name";
    const auto notADatabase = [&](const fs::path& path, const std::string& what) {
        return "the output " + U8(path) + " " + what + "; quarrow does not replace it: " + databaseOutput;
    };
    const auto notAReport = [&](const fs::path& path, const std::string& what) {
        return "the output " + U8(path) + " is " + what + ", not a report; quarrow does not replace it: give the "
               "report another name";
    };
    const std::wstring in = database.wstring();
    const std::vector<Refusal> cases = {
        // The PDB loaded for the program under its final name.
        {"measure of the program's short name onto its PDB",
         {L"-o", (bin / L"longprogramname.pdb").wstring(), L"--", shortProgram.wstring()},
         "'longprogramname.pdb' is the PDB of the program being measured; " + databaseOutput},
        {"analyze of the program's short name onto its PDB",
         {L"analyze", L"-i", shortProgram.wstring(), L"-o", (bin / L"LongProgramName.pdb").wstring()},
         "'longprogramname.pdb' is the PDB of the binary being analyzed; " + databaseOutput},
        // The PDB of a library selected under modules:.
        {"measure onto a selected library's PDB",
         {L"-c", modules.wstring(), L"-o", mylibPdb.wstring(), program.wstring()},
         "'mylib.pdb' is the PDB of 'mylib.dll', a module that the settings select under modules:; " +
             databaseOutput},
        {"log of a measure run onto a selected library's PDB",
         {L"-c", modules.wstring(), L"--log-file", mylibPdb.wstring(), L"-o", (work / L"x.hitdb").wstring(),
          program.wstring()},
         "'mylib.pdb' is the PDB of 'mylib.dll', a module that the settings select under modules:; " + logFile},
        {"log of a measure run onto a selected library",
         {L"-c", modules.wstring(), L"--log-file", mylib.wstring(), L"-o", (work / L"x.hitdb").wstring(),
          program.wstring()},
         "'mylib.dll' is a module that the settings select under modules:; " + logFile},
        // The log file and the output, neither of which exists yet.
        {"measure run with its log as its output",
         {L"--log-file", (work / L"new.hitdb").wstring(), L"-o", (work / L"NEW.hitdb").wstring(), program.wstring()},
         "'NEW.hitdb' is the coverage database being written; " + logFile},
        {"measure run with its log as its output, spelt another way",
         {L"--log-file", L"sub\\..\\trailing.hitdb", L"-o", (work / L"trailing.hitdb.").wstring(), program.wstring()},
         "'trailing.hitdb.' is the coverage database being written; " + logFile},
        {"measure run with the settings' log as its output",
         {L"-c", settingsLog.wstring(), L"-o", (work / L"from-settings.hitdb").wstring(), program.wstring()},
         "'from-settings.hitdb' is the coverage database being written; " + logFile},
        {"measure run with the settings' log as its default output",
         {L"-c", logToDefaultOutput.wstring(), program.wstring()},
         "'coverage.hitdb' is the coverage database being written; " + logFile},
        {"analyze with its log as its output",
         {L"--log-file", L"a.hitdb", L"analyze", L"-i", program.wstring(), L"-o", (work / L".\\A.hitdb").wstring()},
         "'A.hitdb' is the coverage database being written; " + logFile},
        {"merge with its log as its output",
         {L"--log-file", L"m.hitdb", L"merge", L"-i", in, L"-i", in, L"-o", (work / L"m.hitdb").wstring()},
         "'m.hitdb' is the coverage database being written; " + logFile},
        {"LCOV with its log as the report",
         {L"--log-file", L"r.info", L"convert", L"-i", in, L"-f", L"LCOV", L"-o", (work / L"r.info").wstring()},
         "'r.info' is the report being written; " + logFile},
        // The default log.
        {"measure run onto the default log",
         {L"-o", L".quarrow\\Logs\\quarrow.log", program.wstring()},
         "'quarrow.log' is quarrow's log file; " + databaseOutput},
        {"analyze onto the default log",
         {L"analyze", L"-i", program.wstring(), L"-o", defaultLog.wstring()},
         "'quarrow.log' is quarrow's log file; " + databaseOutput},
        // quarrow's own files.
        {"measure onto quarrow's agent",
         {L"-o", (tool / L"libquarrow.dll").wstring(), program.wstring()},
         "'libquarrow.dll' is quarrow's agent; " + databaseOutput, quarrow},
        {"merge onto quarrow's 32-bit agent",
         {L"merge", L"-i", in, L"-i", in, L"-o", (tool / L"LIBQUARROW32.DLL").wstring()},
         "'libquarrow32.dll' is quarrow's 32-bit agent; " + databaseOutput, quarrow},
        {"analyze onto quarrow itself",
         {L"analyze", L"-i", program.wstring(), L"-o", (tool / L"quarrow.exe").wstring()},
         "'quarrow.exe' is quarrow's own program; " + databaseOutput, quarrow},
        {"log onto quarrow's agent",
         {L"--log-file", (tool / L"libquarrow.dll").wstring(), L"-o", (work / L"x.hitdb").wstring(),
          program.wstring()},
         "'libquarrow.dll' is quarrow's agent; " + logFile, quarrow},
        // Files that are not databases, of any name, whether or not the run
        // would read them.
        {"merge onto a program", {L"merge", L"-i", in, L"-i", in, L"-o", program.wstring()},
         notADatabase(program, "is a Windows program or library, not a coverage database")},
        {"merge onto a text file", {L"merge", L"-i", in, L"-i", in, L"-o", notes.wstring()},
         notADatabase(notes, "is not a coverage database")},
        {"measure onto a text file", {L"-o", notes.wstring(), program.wstring()},
         notADatabase(notes, "is not a coverage database")},
        {"measure onto a library nothing selects", {L"-o", otherLib.wstring(), program.wstring()},
         notADatabase(otherLib, "is a Windows program or library, not a coverage database")},
        {"analyze onto another program's PDB", {L"analyze", L"-i", program.wstring(), L"-o", otherPdb.wstring()},
         notADatabase(otherPdb, "is a PDB, not a coverage database")},
        // Reports.
        {"LCOV onto a library", {L"convert", L"-i", in, L"-f", L"LCOV", L"-o", mylib.wstring()},
         notAReport(mylib, "a Windows program or library")},
        {"Cobertura onto a PDB", {L"convert", L"-i", in, L"-f", L"COBERTURA", L"-o", otherPdb.wstring()},
         notAReport(otherPdb, "a PDB")},
        {"LCOV onto another database", {L"convert", L"-i", in, L"-f", L"LCOV", L"-o", otherDatabase.wstring()},
         notAReport(otherDatabase, "a database")},
    };
    TestSupport::WriteFileText(defaultLog, "an earlier log\n");
    const auto before = Contents(data);
    ExpectRefusals(cases, work, data);
    for (const wchar_t* name : {L"new.hitdb", L"trailing.hitdb", L"from-settings.hitdb", L"A.hitdb", L"m.hitdb",
                                L"r.info", L"x.hitdb"})
        EXPECT_FALSE(fs::exists(work / name)) << Utils::ToUtf8(name);
    EXPECT_FALSE(fs::exists(work / L".quarrow" / L"coverage.hitdb"));

    // Reports of many files check each one before they write it: a report
    // file never takes the place of a program, a PDB or a database.
    const struct {
        const char* format;
        fs::path output;
        std::string line;
    } reports[] = {
        {"GCOV", gcovOut, " is a Windows program or library, not a report; a report never replaces one"},
        {"HTML", htmlOut, U8(htmlOut / L"index.html") + " is a PDB, not a report; a report never replaces one"},
    };
    for (const auto& report : reports) {
        SCOPED_TRACE(report.format);
        CliTest::Options options;
        options.workingDirectory = work;
        const CliTest::Result result = RunQuarrow(
            {L"convert", L"-i", in, L"-f", Utils::FromUtf8(report.format), L"-o", report.output.wstring()}, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_TRUE(CliTest::Contains(result.err, report.line)) << result.err;
        for (const auto& [path, bytes] : before) {
            if (path.parent_path() == report.output)
                EXPECT_TRUE(TestSupport::ReadFileBytes(path) == bytes) << U8(path);
        }
    }
    // The log grew by the lines of the commands that started it, and was
    // never replaced.
    EXPECT_EQ(TestSupport::ReadFileText(defaultLog).rfind("an earlier log\n", 0), 0u);
}

// Where an output cannot be written, analyze, merge, convert and a measure
// run say why in the same one line, with exit code 1, before anything is
// analysed or run: a missing folder, a folder that is a file, an output that
// is a folder (a drive's root too), a folder nobody may write in, a name
// with a character Windows does not allow or too long for a file name. A
// settings path that is a folder gets one line from analyze and a run alike.
TEST(CliMessages, AnOutputThatCannotBeWrittenGetsOneLinePerCause)
{
    TestSupport::TempDir dir(L"quarrow-cli-outputs");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const fs::path good = dir / L"good.hitdb";
    ASSERT_EQ(RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", good.wstring()}).exitCode, 0);
    TestSupport::WriteFileText(dir / L"plain.txt", "a file");
    fs::create_directories(dir / L"folder.hitdb");

    struct Command {
        const char* name;
        std::function<std::vector<std::wstring>(const std::wstring& output)> arguments;
    };
    const std::wstring in = good.wstring();
    const std::vector<Command> commands = {
        {"measure", [](const std::wstring& output) {
             return std::vector<std::wstring>{L"-o", output, Fixture(L"cli_marked-x64.exe").wstring()};
         }},
        {"analyze", [](const std::wstring& output) {
             return std::vector<std::wstring>{L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", output};
         }},
        {"merge", [in](const std::wstring& output) {
             return std::vector<std::wstring>{L"merge", L"-i", in, L"-i", in, L"-o", output};
         }},
        {"convert LCOV", [in](const std::wstring& output) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"LCOV", L"-o", output};
         }},
        {"convert COBERTURA", [in](const std::wstring& output) {
             return std::vector<std::wstring>{L"convert", L"-i", in, L"-f", L"COBERTURA", L"-o", output};
         }},
    };
    struct Cause {
        std::string name;
        std::wstring output;
        std::string line;
    };
    std::vector<Cause> causes = {
        {"a missing folder", (dir / L"missing" / L"out.x").wstring(),
         "the output folder " + U8(dir / L"missing") + " does not exist"},
        {"a folder that is a file", (dir / L"plain.txt" / L"out.x").wstring(),
         "the output folder " + U8(dir / L"plain.txt") + " is a file"},
        {"a folder", (dir / L"folder.hitdb").wstring(),
         "the output " + U8(dir / L"folder.hitdb") + " is a folder, not a file"},
        {"a drive's root", L"Z:\\", "the output Z:\\ is a folder, not a file"},
        {"a name of 256 characters", (dir / std::wstring(256, L'n')).wstring(),
         "the output's name is 256 characters long, and Windows allows at most 255 in a file name"},
    };
    for (const wchar_t c : std::wstring(L"|<>*?\"")) {
        const std::wstring name = std::wstring(L"a") + c + L"b.x";
        causes.push_back({"the character " + Utils::ToUtf8(std::wstring(1, c)), (dir / name).wstring(),
                          "'" + Utils::ToUtf8(name) + "' contains the character '" + Utils::ToUtf8(std::wstring(1, c)) +
                              "', which Windows does not allow in a file name"});
    }
    // A folder of the system's that nobody may write in (Wine shows the
    // Unix root as Z:).
    const fs::path locked = L"Z:\\sys";
    const HANDLE probe = CreateFileW((locked / L"quarrow-probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const DWORD lockedError = GetLastError();
    if (fs::is_directory(locked) && probe == INVALID_HANDLE_VALUE && lockedError == ERROR_ACCESS_DENIED)
        causes.push_back({"a folder nobody may write in", (locked / L"out.x").wstring(),
                          "cannot write in the output folder " + U8(locked) + ": " +
                              Utils::WindowsErrorText(ERROR_ACCESS_DENIED)});
    else
        ADD_FAILURE() << "Z:\\sys is writable here; the unwritable folder was not tried";
    if (probe != INVALID_HANDLE_VALUE)
        CloseHandle(probe);

    CliTest::Options options;
    options.workingDirectory = dir.Path();
    for (const Cause& cause : causes) {
        SCOPED_TRACE(cause.name);
        for (const Command& command : commands) {
            SCOPED_TRACE(command.name);
            const CliTest::Result result = RunQuarrow(command.arguments(cause.output), options);
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.ErrLines(), std::vector<std::string>{"quarrow: " + cause.line}) << result.err;
            // The program did not run.
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(dir / L"missing"));
    EXPECT_TRUE(fs::is_empty(dir / L"folder.hitdb"));

    const std::vector<std::wstring> readSettingsFolder[] = {
        {L"-c", dir.Path().wstring(), L"-o", (dir / L"run.hitdb").wstring(), Fixture(L"cli_marked-x64.exe").wstring()},
        {L"analyze", L"-c", dir.Path().wstring(), L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o",
         (dir / L"a.hitdb").wstring()},
    };
    for (const auto& arguments : readSettingsFolder) {
        SCOPED_TRACE(Utils::ToUtf8(arguments.front()));
        const CliTest::Result result = RunQuarrow(arguments, options);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(),
                  std::vector<std::string>{"quarrow: the settings file " + U8(dir.Path()) + " is a folder, not a file"})
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// A log path that cannot be used (a folder, a name with a character Windows
// does not allow): one line that says why, in the words an output gets, and
// the command goes on without a log file.
TEST(CliMessages, AnUnusableLogPathGetsOneLineAndTheCommandGoesOn)
{
    TestSupport::TempDir dir(L"quarrow-cli-logfolder");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    const fs::path folder = dir / L"logs";
    fs::create_directories(folder);
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    const struct {
        std::wstring log;
        std::string line;
    } cases[] = {
        {folder.wstring(),
         "quarrow: cannot write the log to " + U8(folder) + ": it is a folder; going on without a log file"},
        {L"a<b.log",
         "quarrow: cannot write the log to a<b.log: 'a<b.log' contains the character '<', which Windows does not "
         "allow in a file name; going on without a log file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utils::ToUtf8(c.log));
        fs::remove(dir / L"run.hitdb");
        fs::remove(dir / L"a.hitdb");
        const CliTest::Result measured =
            RunQuarrow({L"--log-file", c.log, L"-o", (dir / L"run.hitdb").wstring(), program}, options);
        EXPECT_EQ(measured.exitCode, 0) << measured.out << measured.err;
        EXPECT_EQ(measured.ErrLines(), std::vector<std::string>{c.line}) << measured.err;
        EXPECT_TRUE(fs::is_regular_file(dir / L"run.hitdb"));

        const CliTest::Result analyzed =
            RunQuarrow({L"--log-file", c.log, L"analyze", L"-i", program, L"-o", (dir / L"a.hitdb").wstring()},
                       options);
        EXPECT_EQ(analyzed.exitCode, 0) << analyzed.out << analyzed.err;
        // The settings file in the working directory is not analyze's: said too.
        const std::string unused = U8(dir / L".quarrow.yaml");
        EXPECT_EQ(analyzed.ErrLines(),
                  (std::vector<std::string>{c.line, "quarrow: warning: analyze reads settings only from -c, so " +
                                                        unused + " is not used and its filters do not apply; give -c " +
                                                        unused + " to apply them"}))
            << analyzed.err;
        EXPECT_TRUE(fs::is_regular_file(dir / L"a.hitdb"));
    }
    EXPECT_TRUE(fs::is_empty(folder));
}

// A settings file that cannot be read: analyze and a measure run give the
// same lines, which name the cause, and exit code 1, before anything runs:
// a file that is not there, a device file that is no regular file, lists or
// maps nested deeper than the reader allows.
TEST(CliMessages, ASettingsFileThatCannotBeReadGetsTheSameLinesFromAnalyzeAndARun)
{
    TestSupport::TempDir dir(L"quarrow-cli-settings");
    const fs::path lists = dir / L"lists.yaml";
    TestSupport::WriteFileText(lists, std::string(100000, '['));
    const fs::path maps = dir / L"maps.yaml";
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "{a: ";
    TestSupport::WriteFileText(maps, nested);
    const std::string tooDeep = " at line [0-9]+, column [0-9]+: lists and maps are nested [0-9]+ levels deep here, "
                                "and a settings file may nest them at most [0-9]+ levels deep";
    const struct {
        fs::path settings;
        std::vector<std::string> lines;  // regular expressions
    } cases[] = {
        {dir / L"missing.yaml",
         {Literal("quarrow: the settings file " + U8(dir / L"missing.yaml") + " does not exist")}},
        {L"Z:\\dev\\zero", {Literal("quarrow: the settings file Z:\\dev\\zero is not a regular file")}},
        {lists,
         {Literal("Error: Failed to load configuration file: " + U8(lists)),
          Literal("YAML error in " + U8(lists)) + tooDeep}},
        {maps,
         {Literal("Error: Failed to load configuration file: " + U8(maps)),
          Literal("YAML error in " + U8(maps)) + tooDeep}},
    };
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.settings));
        const CliTest::Result analyzed =
            RunQuarrow({L"analyze", L"-c", c.settings.wstring(), L"-i", Fixture(L"cli_marked-x64.exe").wstring(), L"-o",
                        (dir / L"a.hitdb").wstring()},
                       options);
        const CliTest::Result measured =
            RunQuarrow({L"-c", c.settings.wstring(), L"-o", (dir / L"run.hitdb").wstring(),
                        Fixture(L"cli_marked-x64.exe").wstring()},
                       options);
        for (const CliTest::Result* result : {&analyzed, &measured}) {
            EXPECT_EQ(result->exitCode, 1) << result->out << result->err;
            const std::vector<std::string> lines = result->ErrLines();
            EXPECT_EQ(lines.size(), c.lines.size()) << result->err;
            for (size_t i = 0; i < lines.size() && i < c.lines.size(); ++i)
                EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
            EXPECT_EQ(result->out, "");
        }
        EXPECT_EQ(analyzed.err, measured.err);
    }
    EXPECT_FALSE(fs::exists(dir / L"a.hitdb"));
    EXPECT_FALSE(fs::exists(dir / L"run.hitdb"));
}

// A status pipe that nobody reads: after the pipe's wait, one line says so
// on standard error, and the run goes on to its usual end. A name with an
// escape code and a line break is shown escaped, so the line stays one.
TEST(CliMessages, StatusPipeThatNobodyReadsGetsOneLine)
{
    TestSupport::TempDir dir(L"quarrow-cli-lonelypipe");
    CliTest::WriteSettings(dir / L".quarrow.yaml", kTrackAll);
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    const std::wstring plain = Platform::MakeStatusPipeName();
    struct PipeCase {
        std::wstring name;
        std::string shown;
    };
    for (const PipeCase& c : {PipeCase{plain, Utils::ToUtf8(plain)},
                              PipeCase{plain + L"p\x1b[31mipe\n", Utils::ToUtf8(plain) + "p\\x1b[31mipe\\n"}}) {
        SCOPED_TRACE(c.shown);
        const fs::path output = dir / L"run.hitdb";
        const CliTest::Result result = RunQuarrow(
            {L"--status-pipe", c.name, L"-o", output.wstring(), Fixture(L"cli_marked-x64.exe").wstring()}, options);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(result.ErrLines(), std::vector<std::string>{"quarrow: nobody connected to the status pipe " + c.shown +
                                                              " within 10 s; going on, and status messages are sent "
                                                              "only once a reader connects"})
            << result.err;
        EXPECT_TRUE(fs::is_regular_file(output));
        EXPECT_TRUE(CliTest::Contains(result.out, "quarrow: coverage written to " + U8(output))) << result.out;
    }
}
