// The command line of quarrow.exe, run as a separate process: version, help,
// exit codes of the parser, arguments after the program, member lists in any
// letter case, environment variables and their precedence, the MCP entry and
// non-ASCII paths.

#include "CliTestSupport.h"

#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::RunQuarrow;

namespace {

// Starts quarrow.exe through RunQuarrow and judges it from outside by its exit code, its two
// output streams and its log file. The table tests walk a list of rows: they delete the log that
// the rows share, build new options, run the process and compare. An empty expected text turns its
// check off, except that an empty log text in the query timeout table means the server must not
// have started. Measure runs borrow NothingToTrack, whose settings make a run that got through the
// command line end with 2, while a refused command line ends with 1.
fs::path Fixture(const wchar_t* name)
{
    return TestSupport::Fixture(name);
}

// A folder with a settings file that tracks nothing in the target: a measure
// run of cli_marked then ends at once with exit code 2, after the command
// line, the settings, logging and the debugger have done their part.
struct NothingToTrack {
    TestSupport::TempDir dir{L"quarrow-cli-options"};
    fs::path settings;
    fs::path log;
    NothingToTrack()
    {
        // The include list names a function the target does not have, so the filter leaves nothing
        // to instrument.
        settings = CliTest::WriteSettings(dir / L"nothing.yaml",
                                          "coverage:\n  default:\n    functions:\n      include: [no_such_function]\n");
        // Only the path is set here. The file appears when a run is told to log to it, through
        // --log-file for instance.
        log = dir / L"run.log";
    }
    // A missing log reads as empty text, so a row that expects a log line fails on the comparison
    // and shows what was there instead of failing on the read.
    std::string Log() const { return fs::exists(log) ? TestSupport::ReadFileText(log) : std::string(); }
};

// Sets only the working directory and leaves the other options at their defaults. Relative paths
// and the default .quarrow folder then land in the temporary folder, not where the tests were
// started.
CliTest::Options Here(const NothingToTrack& run)
{
    CliTest::Options options;
    options.workingDirectory = run.dir.Path();
    return options;
}

// One row of the parser table. The loop reads the first character of each text to see whether it
// is empty, so the pointers must not be null. The two log fields default to "" so that rows
// without a log check can leave them out.
struct ParseCase {
    const char* name;
    std::vector<std::wstring> arguments;
    int exitCode;
    const char* inOut;  // expected on standard output ("" for nothing to check)
    const char* inErr;  // expected on standard error
    const char* inLog = "";     // expected in the log file QUARROW_LOG_FILE names
    const char* notInLog = "";  // must not be in it
};

} // namespace

TEST(CliOptions, ParserOutcomesTable)
{
    // An existing file for the rows that need one. Merge accepts it as an input although it is no
    // database, because the parser checks only that the path exists. The row with a single input
    // therefore gets as far as the handler's own count of inputs.
    const std::wstring simple = Fixture(L"simple-x64.exe").wstring();
    // The timeout rows sit on both sides of each limit: 0 and 600001 are refused, 1 and 600000 are
    // accepted, so the range includes both ends. Without the option the log shows 5000 ms.
    const std::vector<ParseCase> cases = {
        {"version alone", {L"--version"}, 0, "quarrow 1.5.0\n", ""},
        {"version before other options", {L"--mode", L"persistent", L"--version"}, 0, "quarrow 1.5.0\n", ""},
        {"version beats a subcommand", {L"--version", L"merge", L"-i", simple, L"-o", L"x.hitdb"}, 0,
         "quarrow 1.5.0\n", ""},
        {"no arguments print help", {}, 0, "Usage:", ""},
        {"help exits 1", {L"--help"}, 1, "Usage:", ""},
        {"short help exits 1", {L"-h"}, 1, "Usage:", ""},
        {"subcommand help exits 1", {L"convert", L"--help"}, 1, "--format", ""},
        {"unknown option", {L"--no-such-option"}, 1, "", "--no-such-option"},
        {"mode outside its members", {L"--mode", L"sometimes", simple}, 1, "", "sometimes"},
        {"missing program", {L"C:\\no\\such\\program.exe"}, 1, "", "File does not exist"},
        {"program is a folder", {fs::path(simple).parent_path().wstring()}, 1, "", "is actually a directory"},
        {"convert needs its options", {L"convert"}, 1, "", "required"},
        {"convert format member", {L"convert", L"-i", simple, L"-f", L"pdf", L"-o", L"x"}, 1, "", "pdf"},
        {"merge input must exist", {L"merge", L"-i", L"C:\\nope.hitdb", L"-i", simple, L"-o", L"x"}, 1, "",
         "File does not exist"},
        {"merge with one input fails in its handler", {L"merge", L"-i", simple, L"-o", L"x.hitdb"}, 1, "",
         "At least 2 input files are required for merge"},
        {"two subcommands", {L"convert", L"merge"}, 1, "", ""},
        {"query timeout 0", {L"mcp", L"--query-timeout", L"0"}, 1, "", "not in range"},
        {"query timeout 600001", {L"mcp", L"--query-timeout", L"600001"}, 1, "", "not in range"},
        {"query timeout not a number", {L"mcp", L"--query-timeout", L"soon"}, 1, "", "soon"},
        // The MCP server starts, sees the end of its input and ends with 0;
        // its log shows what reached it.
        {"query timeout 1", {L"mcp", L"--query-timeout", L"1"}, 0, "", "", "query time limit: 1 ms"},
        {"query timeout 600000", {L"mcp", L"--query-timeout", L"600000"}, 0, "", "",
         "query time limit: 600000 ms"},
        {"query timeout by default", {L"mcp"}, 0, "", "", "query time limit: 5000 ms", "workspace root: "},
        {"mcp hands top-level options on", {L"mcp", L"--log-level", L"TRACE"}, 0, "", "", "query time limit: 5000 ms"},
        {"mcp hands a lower level on", {L"mcp", L"--log-level", L"WARN"}, 0, "", "", "", "query time limit"},
        {"mcp workspace", {L"mcp", L"--workspace", L"C:\\repo"}, 0, "", "", "workspace root: C:\\repo"},
        {"hidden --mcp flag", {L"--mcp"}, 0, "", "", "query time limit: 5000 ms"},
    };
    TestSupport::TempDir work(L"quarrow-cli-parse");
    const fs::path log = work / L"parse.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // All rows log to the same path, so a line left by an earlier row could satisfy or break
        // the log check of this one. The error_code overload keeps a failed removal from throwing.
        fs::remove(log, ignored);
        CliTest::Options options;
        // Relative outputs in the table, such as x.hitdb, resolve inside the temporary folder.
        options.workingDirectory = work.Path();
        // The log path goes in through the environment so that the arguments stay exactly those of
        // the row. The row without arguments would no longer be one if --log-file were added.
        options.environment[L"QUARROW_LOG_FILE"] = log.wstring();
        // The rows that start the MCP server depend on this: with an open input it would wait for
        // requests instead of ending with 0.
        options.closedInput = true;
        options.timeoutMs = 60000;
        const auto result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        // An empty text starts with its terminating zero, so the condition is false and the check
        // is skipped.
        if (*c.inOut)
            EXPECT_TRUE(Contains(result.out, c.inOut)) << result.out;
        if (*c.inErr)
            EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
        // Version rows must print that line and nothing else. Output of the version followed by
        // the help would pass the search above but fails here. The conversion to std::string makes
        // this a comparison of text, not of pointers.
        if (std::string(c.inOut) == "quarrow 1.5.0\n")
            EXPECT_EQ(result.out, "quarrow 1.5.0\n");
        // A row that ends before logging begins may leave no file, which counts as an empty log.
        const std::string text = fs::exists(log) ? TestSupport::ReadFileText(log) : std::string();
        if (*c.inLog)
            EXPECT_TRUE(Contains(text, c.inLog)) << text;
        // For the row with --log-level WARN this is the real check: the time limit line, present
        // in the TRACE row, must be gone, which shows that the subcommand passed the level on.
        if (*c.notInLog)
            EXPECT_FALSE(Contains(text, c.notInLog)) << text;
    }
}

TEST(CliOptions, HelpListsTheSubcommandsButNotTheMcpFlag)
{
    const auto result = RunQuarrow({});
    // The checks below search the help text, so there is no point in going on without it.
    ASSERT_EQ(result.exitCode, 0);
    for (const char* name : {"convert", "merge", "analyze", "mcp", "--follow-children", "--status-pipe"})
        EXPECT_TRUE(Contains(result.out, name)) << name;
    // The list above looks for "mcp" without dashes, which "--mcp" would also satisfy. Only this
    // check tells the subcommand from the flag, which still works, as the parser table shows.
    EXPECT_FALSE(Contains(result.out, "--mcp"));
    EXPECT_TRUE(Contains(result.out, "quarrow - "));
    // Help that was not asked for by an option is still normal output, so nothing may reach
    // standard error.
    EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST(CliOptions, ArgumentsAfterTheProgramGoToTheTarget)
{
    // The target runs un-instrumented (nothing tracked in it, children
    // followed), so its own output shows the arguments it received.
    NothingToTrack run;
    // Everything up to the path of launch_args.exe belongs to quarrow and everything after it to
    // the target. The arguments are picked to be tempting: --help is an option of quarrow itself,
    // -- normally ends options, and the last one holds a space.
    const auto result = RunQuarrow({L"--config", run.settings.wstring(), L"--follow-children", L"--log-level", L"NONE",
                             Fixture(L"launch_args.exe").wstring(), L"--help", L"-x", L"--", L"two words"},
                            Here(run));
    EXPECT_TRUE(Contains(result.out, "arg:[--help]\n")) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "arg:[-x]\n")) << result.out;
    EXPECT_TRUE(Contains(result.out, "arg:[--]\n")) << result.out;
    // The brackets show where an argument begins and ends. If the space were not quoted on the
    // way, the target would print arg:[two] and arg:[words] instead.
    EXPECT_TRUE(Contains(result.out, "arg:[two words]\n")) << result.out;
    // The usage text would mean that quarrow had taken --help for itself.
    EXPECT_FALSE(Contains(result.out, "Usage:"));
}

TEST(CliOptions, DoubleDashEndsTheOptions)
{
    NothingToTrack run;
    // Here -- stands before the program, so quarrow reads it as the end of its own options. In the
    // test above it follows the program and is passed on to the target.
    const auto result = RunQuarrow({L"--config", run.settings.wstring(), L"--follow-children", L"--log-level", L"NONE", L"--",
                             Fixture(L"launch_args.exe").wstring(), L"--version"},
                            Here(run));
    EXPECT_TRUE(Contains(result.out, "arg:[--version]\n")) << result.out << result.err;
    EXPECT_FALSE(Contains(result.out, "quarrow 1.5.0"));
}

TEST(CliOptions, MembersInAnyLetterCaseAreStoredInTheirOwnSpelling)
{
    NothingToTrack run;
    // The level, the optimization mode and the symbol engine are typed in a different case from
    // the one the log is expected to show. The run needs the INFO level, since the lines checked
    // below are written at startup.
    const auto result =
        RunQuarrow({L"--config", run.settings.wstring(), L"--log-file", run.log.wstring(), L"--log-level", L"info",
             L"--optimization-mode", L"favor_stability", L"--symbol-engine", L"NATIVE", L"--mode", L"persistent",
             Fixture(L"cli_marked-x64.exe").wstring()},
            Here(run));
    // Exit code 2 means that all the members were accepted and the run got as far as finding
    // nothing to track. A refused member would give 1.
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    const std::string log = run.Log();
    EXPECT_TRUE(Contains(log, "Optimization mode: FAVOR_STABILITY")) << log;
    EXPECT_TRUE(Contains(log, "Using symbol engine: native")) << log;
    // INFO was taken: no DEBUG lines.
    EXPECT_FALSE(Contains(log, ",DEBUG,")) << log;
    // The level column is five characters wide, so INFO carries a trailing space while DEBUG and
    // ERROR fill it.
    EXPECT_TRUE(Contains(log, ",INFO ,")) << log;
}

TEST(CliOptions, EnvironmentVariablesAndTheirPrecedence)
{
    NothingToTrack run;
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    // The folder is never created. A run that takes this path as its output ends with 1 and names
    // the output folder, which makes the choice of output visible from outside.
    const fs::path missingFolderOutput = run.dir / L"missing" / L"out.hitdb";
    const fs::path goodOutput = run.dir / L"out.hitdb";

    struct EnvCase {
        const char* name;
        // Variables set for this row alone.
        std::map<std::wstring, std::wstring> environment;
        std::vector<std::wstring> arguments;
        int exitCode;
        const char* inLog;    // expected in the log file ("" none)
        const char* notInLog; // must not be in the log file
        const char* inErr;
    };
    const std::wstring log = run.log.wstring();
    // The rows in which an option beats a variable rely on values whose effect would show.
    // QUARROW_OUTPUT in the missing folder gives 1 in its own row, so 2 in the next row proves
    // that --output was used. With --log-level DEBUG over the variable's ERROR, a DEBUG line in
    // the log proves the same for the level.
    const std::vector<EnvCase> cases = {
        {"QUARROW_CONFIG names the settings", {{L"QUARROW_CONFIG", run.settings.wstring()}},
         {L"--log-file", log, program}, 2, "Loaded coverage settings from: ", "", ""},
        {"--config beats QUARROW_CONFIG", {{L"QUARROW_CONFIG", L"C:\\no\\such.yaml"}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 2, "", "", ""},
        {"QUARROW_FOLLOW_CHILDREN=1 follows", {{L"QUARROW_FOLLOW_CHILDREN", L"1"}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 2,
         "Following child processes for coverage instrumentation", "", ""},
        {"QUARROW_FOLLOW_CHILDREN=0 does not", {{L"QUARROW_FOLLOW_CHILDREN", L"0"}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 2, "", "Following child processes", ""},
        {"QUARROW_OUTPUT is used", {{L"QUARROW_OUTPUT", missingFolderOutput.wstring()}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 1, "the output folder", "",
         "the output folder"},
        {"--output beats QUARROW_OUTPUT", {{L"QUARROW_OUTPUT", missingFolderOutput.wstring()}},
         {L"--config", run.settings.wstring(), L"--output", goodOutput.wstring(), L"--log-file", log, program}, 2, "",
         "the output folder", ""},
        {"QUARROW_LOG_LEVEL=WARN", {{L"QUARROW_LOG_LEVEL", L"warn"}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 2, ",ERROR,", ",INFO ,", ""},
        {"--log-level beats QUARROW_LOG_LEVEL", {{L"QUARROW_LOG_LEVEL", L"ERROR"}},
         {L"--config", run.settings.wstring(), L"--log-level", L"DEBUG", L"--log-file", log, program}, 2, ",DEBUG,",
         "", ""},
        {"QUARROW_OPTIMIZATION_MODE", {{L"QUARROW_OPTIMIZATION_MODE", L"Favor_Stability"}},
         {L"--config", run.settings.wstring(), L"--log-file", log, program}, 2, "Optimization mode: FAVOR_STABILITY",
         "", ""},
        {"QUARROW_MODE outside its members", {{L"QUARROW_MODE", L"twice"}},
         {L"--config", run.settings.wstring(), program}, 1, "", "", "twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The rows share run.log, so the checks for absent text would otherwise see what an
        // earlier row logged.
        fs::remove(run.log, ignored);
        CliTest::Options options;
        options.workingDirectory = run.dir.Path();
        // Replaces the whole map, so no variable of one row reaches the next.
        options.environment = c.environment;
        const auto result = RunQuarrow(c.arguments, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        const std::string text = run.Log();
        if (*c.inLog)
            EXPECT_TRUE(Contains(text, c.inLog)) << text;
        if (*c.notInLog)
            EXPECT_FALSE(Contains(text, c.notInLog)) << text;
        if (*c.inErr)
            EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
    }
}

TEST(CliOptions, QueryTimeoutVariableCountsForTheSubcommandAndTheFlag)
{
    // An empty inLog has a meaning here: the loop then requires that the time limit line is
    // missing from the log.
    struct TimeoutCase {
        const char* name;
        std::vector<std::wstring> arguments;
        std::wstring variable;
        int exitCode;
        const char* inErr;  // on standard error when the variable is refused
        const char* inLog;  // in the server's log when it starts
    };
    // The variable has the same limits as the option, 1 to 600000. In the last row the variable is
    // 0, which alone is refused with 1. Ending with 0 and a limit of 10 ms shows that the option
    // wins before the variable's value can cause an error.
    const std::vector<TimeoutCase> cases = {
        {"subcommand, variable 0", {L"mcp"}, L"0", 1, "QUARROW_MCP_QUERY_TIMEOUT_MS", ""},
        {"flag, variable 0", {L"--mcp"}, L"0", 1, "QUARROW_MCP_QUERY_TIMEOUT_MS", ""},
        {"flag, variable 600001", {L"--mcp"}, L"600001", 1, "not in range", ""},
        {"flag, variable not a number", {L"--mcp"}, L"later", 1, "later", ""},
        // The value is echoed as the console shows it: one line, no escape code.
        {"subcommand, variable with an escape code and a line break", {L"mcp"}, L"5\x1b[2J\nFAKE", 1,
         "QUARROW_MCP_QUERY_TIMEOUT_MS: 5\\x1b[2J\\nFAKE is not a number of milliseconds\n", ""},
        {"flag, variable with a right-to-left override", {L"--mcp"}, L"\u202E9", 1,
         "QUARROW_MCP_QUERY_TIMEOUT_MS: \\u202e9 is not a number of milliseconds\n", ""},
        {"flag, variable 250", {L"--mcp"}, L"250", 0, "", "query time limit: 250 ms"},
        {"subcommand, variable 600000", {L"mcp"}, L"600000", 0, "", "query time limit: 600000 ms"},
        {"option beats the variable", {L"mcp", L"--query-timeout", L"10"}, L"0", 0, "", "query time limit: 10 ms"},
    };
    TestSupport::TempDir work(L"quarrow-cli-timeout");
    const fs::path log = work / L"mcp.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(log, ignored);
        CliTest::Options options;
        options.workingDirectory = work.Path();
        options.environment[L"QUARROW_MCP_QUERY_TIMEOUT_MS"] = c.variable;
        // Rows with an accepted value start the server, which ends by itself only once its input
        // ends.
        options.closedInput = true;
        options.timeoutMs = 60000;
        std::vector<std::wstring> arguments = c.arguments;
        // The option is added behind mcp or --mcp, so in the subcommand rows it also depends on
        // mcp handing top-level options on. Without it the log checks below would have no file to
        // read.
        arguments.insert(arguments.end(), {L"--log-file", log.wstring()});
        const auto result = RunQuarrow(arguments, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (*c.inErr)
            EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
        // A raw escape byte would let the variable's value act on the console. The message must
        // contain the four visible characters \x1b in its place.
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
        // These three bytes are U+202E in UTF-8, the override that reverses the order of the text
        // displayed after it.
        EXPECT_EQ(result.err.find("\xE2\x80\xAE"), std::string::npos) << result.err;
        const std::string text = fs::exists(log) ? TestSupport::ReadFileText(log) : std::string();
        if (*c.inLog)
            EXPECT_TRUE(Contains(text, c.inLog)) << text;
        else
            EXPECT_FALSE(Contains(text, "query time limit")) << text;
    }
    // A bad variable does not concern the other commands.
    CliTest::Options options;
    // The value 0 stops both forms of the MCP entry with 1 in the table, so ending with 0 here
    // shows that the variable is not even looked at.
    options.environment[L"QUARROW_MCP_QUERY_TIMEOUT_MS"] = L"0";
    EXPECT_EQ(RunQuarrow({L"--version"}, options).exitCode, 0);
    EXPECT_EQ(RunQuarrow({}, options).exitCode, 0);
}

TEST(CliOptions, NonAsciiPathsInArgumentsAndVariables)
{
    TestSupport::TempDir dir(L"quarrow-cli-\u00fcnic\u00f6de");
    // Accented Latin letters and Chinese characters together cannot pass through a Western
    // single-byte code page without loss, so a narrow conversion anywhere on the way breaks the
    // path.
    const fs::path folder = dir / L"pr\u00fcf \u6d4b\u8bd5";
    fs::create_directories(folder);
    const fs::path program = folder / L"m\u00e4rked.exe";
    fs::copy_file(Fixture(L"cli_marked-x64.exe"), program);
    // The PDB keeps its name although the executable is renamed, because the executable records
    // the name of its PDB inside itself.
    fs::copy_file(Fixture(L"cli_marked-x64.pdb"), folder / L"cli_marked-x64.pdb");
    const fs::path settings = CliTest::WriteSettings(
        folder / L"s\u00e9ttings.yaml", "coverage:\n  default:\n    functions:\n      include: [no_such_function]\n");
    const fs::path log = folder / L"l\u00f6g.txt";

    // Through the arguments.
    auto result = RunQuarrow({L"--config", settings.wstring(), L"--log-file", log.wstring(), program.wstring()});
    // The code also proves that the settings were read from their path: without their filter this
    // program has code to track and the run would not end with 2.
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_TRUE(fs::exists(log));
    // The console gets the path as UTF-8, so the wide path is converted before the comparison.
    EXPECT_TRUE(Contains(result.out, "quarrow: collecting coverage for " + Utils::ToUtf8(program.wstring())))
        << result.out;

    // Through the variables.
    fs::remove(log);
    CliTest::Options options;
    // Now only the program is an argument. The settings and the log are found through the
    // environment, which is a separate way into the process.
    options.environment[L"QUARROW_CONFIG"] = settings.wstring();
    options.environment[L"QUARROW_LOG_FILE"] = log.wstring();
    result = RunQuarrow({program.wstring()}, options);
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    // The log of the first run was removed above, so this file comes from the second run.
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(Contains(TestSupport::ReadFileText(log), Utils::ToUtf8(settings.wstring())));

    // A subcommand's existing-file check.
    result = RunQuarrow({L"analyze", L"-i", program.wstring(), L"-o", (folder / L"\u00e5.hitdb").wstring()});
    // No settings are given here, so analyze covers the program instead of ending with 2.
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(folder / L"\u00e5.hitdb"));
}

TEST(CliOptions, LoggingOptions)
{
    NothingToTrack run;
    const std::wstring program = Fixture(L"cli_marked-x64.exe").wstring();
    CliTest::Options options;
    options.workingDirectory = run.dir.Path();

    // NONE: no log file anywhere, the default one included.
    auto result = RunQuarrow({L"--config", run.settings.wstring(), L"--log-level", L"NONE", program}, options);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    // This run has to come first. The next one creates this very file in the same folder, and the
    // check would then fail whatever NONE did.
    EXPECT_FALSE(fs::exists(run.dir / L".quarrow" / L"Logs" / L"quarrow.log"));

    // The default log file.
    result = RunQuarrow({L"--config", run.settings.wstring(), program}, options);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_TRUE(fs::exists(run.dir / L".quarrow" / L"Logs" / L"quarrow.log"));

    // A log file whose folder cannot be made: a message, and the run goes on.
    TestSupport::WriteFileText(run.dir / L"blocker", "a file, not a folder");
    // A folder cannot be created below a regular file, so this path fails regardless of the
    // account's rights.
    const fs::path unusable = run.dir / L"blocker" / L"sub" / L"q.log";
    result = RunQuarrow({L"--config", run.settings.wstring(), L"--log-file", unusable.wstring(), program}, options);
    // The result is still 2, the code of a run with nothing to track, so the log failure did not
    // change the outcome.
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_TRUE(Contains(result.err, "quarrow: Failed to create log directory for path: " +
                                         Utils::ToUtf8(unusable.wstring())))
        << result.err;
}

TEST(CliOptions, DefaultLogFolderThatCannotBeMadeIsNoCrash)
{
    // ".quarrow" is a file in the working directory: the default log folder
    // .quarrow\Logs cannot be made. The command still works, logging without
    // a file.
    TestSupport::TempDir dir(L"quarrow-cli-nolog");
    TestSupport::WriteFileText(dir / L".quarrow", "in the way");
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    // The output path is relative, so the database is expected in the working directory, next to
    // the file that blocks the log folder.
    const auto result = RunQuarrow({L"analyze", L"-i", Fixture(L"simple-x64.exe").wstring(), L"-o", L"simple.hitdb"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "quarrow: Failed to create log directory for path: ")) << result.err;
    EXPECT_TRUE(fs::exists(dir / L"simple.hitdb"));
    // The file in the way must be left alone, neither replaced by a folder nor written to.
    EXPECT_EQ(TestSupport::ReadFileText(dir / L".quarrow"), "in the way");
}
