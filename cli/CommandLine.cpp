/*
 * Turns the wide command line and the QUARROW_ environment variables into argument structs and
 * hands them to the chosen command. QuarrowMain registers the subcommands first, then
 * ParseRunOptions adds the top-level options to the same app and parses everything in one go.
 * CLI11 works on UTF-8 text, so arguments are narrowed before parsing and paths widened again
 * afterwards. Path variables are hidden from CLI11 during the parse and visible again once
 * ParseRunOptions returns. With no subcommand, the run is a version request, the MCP mode by flag,
 * a help text or a measurement, tested in that order.
 */
#include "cli/CommandLine.h"

#include "cli/DatabaseCommands.h"
#include "cli/MeasureRun.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <locale>

namespace {

constexpr const char* kMcpHelp = "Serve the Model Context Protocol over stdin/stdout";

// Environment variables whose values are paths (or are checked by hand):
// CLI11 reads the environment through the narrow C library, which loses
// characters outside the ANSI code page, so these are hidden from it while it
// parses and read here as wide strings instead.
constexpr const wchar_t* kHiddenVariables[] = {
    L"QUARROW_CONFIG",
    L"QUARROW_OUTPUT",
    L"QUARROW_LOG_FILE",
    L"QUARROW_MCP_QUERY_TIMEOUT_MS",
};

std::wstring ReadEnvironment(const wchar_t* name)
{
    // An unset variable and an empty one look the same to the callers.
    const wchar_t* value = _wgetenv(name);
    return value ? std::wstring(value) : std::wstring();
}

// Hides the variables from the C library's environment for its lifetime and
// puts them back afterwards (the target inherits the environment).
class HiddenEnvironment {
public:
    HiddenEnvironment()
    {
        for (const wchar_t* name : kHiddenVariables) {
            std::wstring value = ReadEnvironment(name);
            if (value.empty())
                continue;
            saved_.emplace_back(name, value);
            // Assigning nothing removes the variable from the C library's environment, so CLI11's
            // own lookup by envname finds no value there.
            _wputenv((std::wstring(name) + L"=").c_str());
        }
    }
    ~HiddenEnvironment()
    {
        for (const auto& [name, value] : saved_)
            _wputenv((name + L"=" + value).c_str());
    }
    // A copy would restore the variables at its own end, while the original was still meant to
    // hide them.
    HiddenEnvironment(const HiddenEnvironment&) = delete;
    HiddenEnvironment& operator=(const HiddenEnvironment&) = delete;

    // Reads the saved copies, since the environment no longer holds these variables while the
    // object lives. A name that was unset, or is not in kHiddenVariables, gives an empty string.
    std::wstring Value(const wchar_t* name) const
    {
        for (const auto& [saved, value] : saved_) {
            if (saved == name)
                return value;
        }
        return {};
    }

private:
    std::vector<std::pair<std::wstring, std::wstring>> saved_;
};

std::vector<std::wstring> ToWide(const std::vector<std::string>& texts)
{
    std::vector<std::wstring> wide;
    wide.reserve(texts.size());
    for (const auto& text : texts)
        wide.push_back(Utils::FromUtf8(text));
    return wide;
}

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message, which is the convention CheckExistingFile follows.
CLI::Validator ExistingFileCheck(bool folderAllowed = false)
{
    return CLI::Validator([folderAllowed](std::string& value) { return CheckExistingFile(value, folderAllowed); },
                          "FILE");
}

// A member list applied as a transform without regard to case: the stored
// value is the member's own spelling.
CLI::IsMember MemberOf(std::vector<std::string> members)
{
    return CLI::IsMember(std::move(members), CLI::ignore_case);
}

// Narrow values of the subcommands, converted once parsing is over.
struct SubcommandValues {
    std::string convertInput;
    std::string convertOutput;
    std::string htmlSourceRoot;
    std::vector<std::string> mergeInputs;
    std::string mergeOutput;
    std::string analyzeInput;
    std::string analyzeOutput;
    std::string analyzeConfig;
    std::string analyzeSourceRoot;
};

// The query time limit from QUARROW_MCP_QUERY_TIMEOUT_MS; false (with the
// message printed) when the variable holds no number in range.
bool ReadQueryTimeoutVariable(const std::wstring& text, int64_t& timeoutMs)
{
    // No variable is no error: timeoutMs keeps the value the caller put there. It is also left
    // alone on both failures below.
    if (text.empty())
        return true;
    const std::string value = Utils::ToUtf8(text);
    int64_t parsed = 0;
    if (!CLI::detail::lexical_cast(value, parsed)) {
        std::cerr << "QUARROW_MCP_QUERY_TIMEOUT_MS: " << Utils::ShownText(value) << " is not a number of milliseconds"
                  << std::endl;
        return false;
    }
    // The same limits as the check on --query-timeout, repeated here because the hidden variable
    // does not pass through that check.
    if (parsed < kMinQueryTimeoutMs || parsed > kMaxQueryTimeoutMs) {
        std::cerr << "QUARROW_MCP_QUERY_TIMEOUT_MS: Value " << Utils::ShownText(value) << " not in range "
                  << kMinQueryTimeoutMs << " to " << kMaxQueryTimeoutMs << std::endl;
        return false;
    }
    timeoutMs = parsed;
    return true;
}

// A word without a folder, a drive or an extension: more likely a command
// than a program.
bool LooksLikeCommandWord(const std::string& value)
{
    // "analyse" qualifies; "app.exe", "bin/app" and "C:app" do not, because each holds one of the
    // listed characters.
    return !value.empty() && value.find_first_of("\\/:.") == std::string::npos;
}

std::string JoinShown(const std::vector<std::string>& values)
{
    std::string joined;
    for (const std::string& value : values)
        joined += (joined.empty() ? "" : " ") + Utils::ShownText(value);
    return joined;
}

// One line with the cause and the remedy, for the parse errors whose own
// text says neither: a program path read as a Windows-style option, a
// mistyped command word, and a word after mcp that fell through to the
// program. None for every other error (the parser's text says enough).
std::optional<std::string> ExplainParseError(const CLI::App& app, const CLI::ParseError& error)
{
    if (error.get_exit_code() == 0)
        return std::nullopt;  // help asked for
    // The recursive form also collects what the subcommands could not place, so words left over
    // after mcp are included.
    const std::vector<std::string> unexpected = app.remaining(true);
    // The no-throw lookup gives null for an unknown name, so an app set up without these options
    // is still handled.
    const CLI::Option* programOption = app.get_option_no_throw("program");
    const std::vector<std::string> program =
        programOption && programOption->count() > 0 ? programOption->results() : std::vector<std::string>();
    const auto subcommands = app.get_subcommands();
    const CLI::Option* mcpFlag = app.get_option_no_throw("--mcp");
    // The hidden --mcp flag and the mcp subcommand lead to the same mode and so get the same
    // explanations.
    const bool mcp = (mcpFlag && mcpFlag->count() > 0) ||
                     std::any_of(subcommands.begin(), subcommands.end(),
                                 [](const auto* subcommand) { return subcommand->get_name() == "mcp"; });
    if (mcp) {
        // mcp hands what it does not know to the top level, where a word
        // becomes the program to measure.
        std::vector<std::string> options;
        for (const std::string& argument : unexpected)
            if (!argument.empty() && (argument[0] == '-' || argument[0] == '/'))
                options.push_back(argument);
        // Unknown options are reported before a stray program word: for "mcp --foo bar" the
        // message names --foo.
        if (!options.empty())
            return fmt::format("mcp: {} {} of mcp; its options are --workspace and --query-timeout",
                               JoinShown(options), options.size() == 1 ? "is not an option" : "are not options");
        if (!program.empty())
            return fmt::format("mcp: {} was not expected; mcp takes no program and no other arguments",
                               JoinShown(program));
        return std::nullopt;
    }
    // The remaining explanations concern the program argument of the top level, so errors in
    // convert, merge or analyze keep the parser's own text.
    if (!subcommands.empty())
        return std::nullopt;
    // CLI11 reads "/name" as an option, the way Windows programs spell them.
    for (const std::string& argument : unexpected) {
        // For "quarrow /tmp/app.exe" the path ends up among the unexpected arguments; "quarrow --
        // /tmp/app.exe" makes it positional.
        if (!argument.empty() && argument[0] == '/')
            return fmt::format("The following argument was not expected: {} (an argument that begins with '/' is "
                               "read as an option: give the program after --, as in quarrow [options] -- {})",
                               JoinShown({argument}), JoinShown({argument}));
    }
    // Matches the start of CheckExistingFile's message, so the two texts must change together. A
    // word that names an existing folder gets a different message there and keeps the parser's
    // text. Example: "quarrow analyse" fails the file check on "analyse" and is explained as an
    // unknown command.
    if (dynamic_cast<const CLI::ValidationError*>(&error) && program.size() == 1 &&
        LooksLikeCommandWord(program.front()) && CheckExistingFile(program.front()).rfind("File does not exist", 0) == 0)
        return fmt::format("'{}' is neither a quarrow command (analyze, convert, merge, mcp) nor an existing program",
                           JoinShown(program));
    return std::nullopt;
}

// The one place that starts the MCP mode.
int RunMcpMode(const Mcp::McpCommandArgs& args)
{
    return Mcp::RunMcpCommand(args);
}

} // namespace

void SetupConsole()
{
    SetConsoleOutputCP(CP_UTF8);
    try {
        std::wcout.imbue(std::locale(""));
    } catch (const std::exception&) {
        // The C++ library knows only the "C" locale here; keep it.
    }
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when the output is redirected to a file or a pipe, so only a real
    // console is switched to escape sequence processing. The existing mode bits are kept.
    if (output && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode))
        SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::vector<std::string> ArgumentsToUtf8(int argc, const wchar_t* const* argv)
{
    std::vector<std::string> arguments;
    // A null entry becomes an empty string rather than being dropped, so the positions still match
    // argv.
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i] ? Utils::ToUtf8(argv[i]) : std::string());
    return arguments;
}

// Returns an empty string when the path is acceptable, otherwise the message to show. Device file
// names are accepted before the disk is asked.
std::string CheckExistingFile(const std::string& utf8Path, bool folderAllowed)
{
    const std::wstring path = Utils::FromUtf8(utf8Path);
    if (Utils::PathGrammar::IsDeviceFileName(path))
        return {};
    // An empty path skips the system call and is reported as not existing.
    const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "File does not exist: " + utf8Path;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !folderAllowed)
        return "File is actually a directory: " + utf8Path;
    return {};
}

// Adds the run options to an app that may already hold subcommands, parses, and returns the
// widened values. On a parse error the message has been printed and the result is empty. Values of
// the subcommands are written to the variables their options were bound to, which the caller must
// keep alive.
std::optional<RunCommandArgs> ParseRunOptions(CLI::App& app, int argc, const wchar_t* const* argv)
{
    RunCommandArgs args;
    // Must stay alive until the parse is over; its destructor puts the variables back on every way
    // out, so the caller can read them again afterwards.
    HiddenEnvironment environment;

    // Path options start from their variables; the command line replaces them.
    std::string config = Utils::ToUtf8(environment.Value(L"QUARROW_CONFIG"));
    std::string statusPipe;
    std::string output = Utils::ToUtf8(environment.Value(L"QUARROW_OUTPUT"));
    std::string logFile = Utils::ToUtf8(environment.Value(L"QUARROW_LOG_FILE"));
    std::string program;
    std::vector<std::string> targetArguments;

    app.add_flag("--version", args.versionRequested, "Show quarrow version information and exit");
    // The name given to envname still appears in the help, but supplies no value during the parse
    // because the variable is hidden. The starting value of config does that work, and the same
    // holds for --output and --log-file.
    app.add_option("-c,--config", config, "Path to .quarrow.yaml settings file")->envname("QUARROW_CONFIG");
    app.add_option("--status-pipe", statusPipe, "Named pipe for status updates");
    app.add_option("-o,--output", output,
                   "Output path for .hitdb file (default: .quarrow/coverage.hitdb in the working directory)")
        ->envname("QUARROW_OUTPUT");
    app.add_option("--mode", args.mode, "Execution mode: ONE_SHOT, PERSISTENT")
        ->envname("QUARROW_MODE")
        ->transform(MemberOf({"ONE_SHOT", "PERSISTENT"}));
    app.add_option("--optimization-mode", args.optimizationMode,
                   "How the agent writes probes: FAVOR_SPEED (default; probed code pages stay writable) or "
                   "FAVOR_STABILITY (their protection is restored after every write)")
        ->envname("QUARROW_OPTIMIZATION_MODE")
        ->transform(MemberOf({"FAVOR_SPEED", "FAVOR_STABILITY"}));
    app.add_option("--symbol-engine", args.symbolEngine, "Symbol resolver engine: quarrow (default) or native")
        ->transform(MemberOf({"quarrow", "native"}));
    app.add_flag("--follow-children", args.followChildren,
                 "Follow and instrument child processes spawned by the target")
        ->envname("QUARROW_FOLLOW_CHILDREN");
    app.add_option("--log-level", args.logLevel,
                   "Log file level: TRACE, DEBUG, INFO, WARN, ERROR, NONE (default: DEBUG)")
        ->envname("QUARROW_LOG_LEVEL")
        ->transform(MemberOf({"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "NONE"}));
    app.add_option("--log-file", logFile, "Custom log file path (default: .quarrow/Logs/quarrow.log)")
        ->envname("QUARROW_LOG_FILE");
    // The first positional word is the program and must be an existing file; the words after it go
    // to the target's arguments.
    app.add_option("program", program, "Executable to debug")->check(ExistingFileCheck());
    app.add_option("args", targetArguments, "Arguments for the target program")->expected(-1);

    // A parse error quotes the value given ("--log-level: ... not in {...}"):
    // its control characters are shown escaped, so that it stays one line.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        const std::string text = CLI::FailureMessage::simple(failed, e);
        const std::string_view what = e.what();
        // Only a message that begins with the error text can be rewritten: that prefix is replaced
        // by its escaped form and the rest, such as the hint about help, keeps its line breaks.
        if (text.compare(0, what.size(), what) != 0)
            return text;
        return Utils::EscapeControlCharacters(what) + text.substr(what.size());
    });

    // The pointers below refer into these strings, so the vector is filled completely first and
    // must not change until the parse is done.
    const std::vector<std::string> utf8 = ArgumentsToUtf8(argc, argv);
    std::vector<const char*> pointers;
    for (const auto& argument : utf8)
        pointers.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& e) {
        // One explanation line takes the place of the parser's report where there is one; app.exit
        // prints the parser's own text, or the help, in the other cases.
        if (const std::optional<std::string> line = ExplainParseError(app, e))
            std::cerr << *line << std::endl;
        else
            app.exit(e);
        return std::nullopt;
    }

    // Reached only after a successful parse, when each variable holds either the option's value or
    // its starting value.
    args.configPath = Utils::FromUtf8(config);
    args.programPath = Utils::FromUtf8(program);
    args.targetArguments = ToWide(targetArguments);
    args.statusPipeName = Utils::FromUtf8(statusPipe);
    args.outputPath = Utils::FromUtf8(output);
    args.logFile = Utils::FromUtf8(logFile);
    return args;
}

// The order matters: subcommands are registered, ParseRunOptions parses, and only then do parsed()
// and count() tell which branch to take. Returns 1 when parsing, the timeout variable or the
// logging setup for MCP fails, otherwise the result of the command that ran.
int QuarrowMain(int argc, const wchar_t* const* argv)
{
    SetupConsole();

    CLI::App app{"quarrow - code coverage for native Windows programs", ""};
    // At most one subcommand, and none is needed, since a plain program path starts a measurement.
    app.require_subcommand(0, 1);
    app.positionals_at_end(true);

    // CLI11 keeps references to these variables and writes to them during the parse, so they are
    // declared before the options and live as long as the app is used.
    SubcommandValues values;
    ConvertCommandArgs convertArgs;
    MergeCommandArgs mergeArgs;
    AnalyzeCommandArgs analyzeArgs;
    Mcp::McpCommandArgs mcpArgs;
    bool mcpFlag = false;

    CLI::App* convert = app.add_subcommand("convert", "Convert .hitdb file to other formats");
    convert->add_option("-i,--input", values.convertInput, "Path to input .hitdb file")
        ->required()
        ->check(ExistingFileCheck());
    convert->add_option("-f,--format", convertArgs.format, "Output format: GCOV, LCOV, COBERTURA or HTML")
        ->required()
        ->transform(MemberOf({"GCOV", "LCOV", "COBERTURA", "HTML"}));
    convert->add_option("--html-title", convertArgs.html.title, "HTML report title");
    convert->add_option("--html-source-root", values.htmlSourceRoot,
                        "Local checkout root for recorded relative source paths");
    convert->add_option("-o,--output", values.convertOutput,
                        "Output path (HTML: directory, GCOV: existing directory, LCOV and COBERTURA: file)")
        ->required();

    CLI::App* merge = app.add_subcommand("merge", "Merge multiple .hitdb files into one");
    merge->add_option("-i,--input", values.mergeInputs, "Input .hitdb files to merge (specify multiple times)")
        ->required()
        ->check(ExistingFileCheck())
        ->expected(-1);
    merge->add_option("-o,--output", values.mergeOutput, "Output merged .hitdb file")->required();

    CLI::App* analyze =
        app.add_subcommand("analyze", "Analyze binary and create coverage database (without execution)");
    analyze->add_option("-i,--input", values.analyzeInput, "Path to input executable or DLL")
        ->required()
        ->check(ExistingFileCheck());
    analyze->add_option("-o,--output", values.analyzeOutput, "Output .hitdb file")->required();
    analyze->add_option("-c,--config", values.analyzeConfig, "Path to .quarrow.yaml for filtering");
    analyze->add_option("--source-root", values.analyzeSourceRoot, "Source root for relative paths");
    analyze->add_option("--symbol-engine", analyzeArgs.symbolEngine, "Symbol resolver engine: quarrow or native")
        ->transform(MemberOf({"quarrow", "native"}));

    CLI::App* mcp = app.add_subcommand("mcp", kMcpHelp);
    // Lets options that mcp does not know reach the top level, so "quarrow mcp --log-level INFO"
    // works. Stray words get there too, which is why ExplainParseError treats mcp apart.
    mcp->fallthrough();
    mcp->add_option("--workspace", mcpArgs.workspaceRoot, "Workspace root the client is working in");
    // The option is kept to ask later whether it was given on the command line.
    CLI::Option* queryTimeout =
        mcp->add_option("--query-timeout", mcpArgs.queryTimeoutMs,
                        "Milliseconds one query tool statement may run before it is stopped (default: 5000)")
            ->check(CLI::Range(kMinQueryTimeoutMs, kMaxQueryTimeoutMs))
            ->envname("QUARROW_MCP_QUERY_TIMEOUT_MS");

    // An empty group name leaves the flag out of the help text while it still parses.
    app.add_flag("--mcp", mcpFlag, kMcpHelp)->group("");

    std::optional<RunCommandArgs> parsed = ParseRunOptions(app, argc, argv);
    if (!parsed)
        return 1;
    RunCommandArgs& args = *parsed;

    if (args.versionRequested) {
        std::wcout << L"quarrow " << Utils::FromUtf8(kQuarrowVersion) << std::endl;
        return 0;
    }

    // Each subcommand takes these top-level options, so --log-level and --log-file are read once
    // for all of them.
    const LogOptions logOptions{args.logLevel, args.logFile};
    if (mcp->parsed() || mcpFlag) {
        // The variable counts for the subcommand and the flag alike, and only
        // when the option itself was not given.
        if (queryTimeout->count() == 0 &&
            !ReadQueryTimeoutVariable(ReadEnvironment(L"QUARROW_MCP_QUERY_TIMEOUT_MS"), mcpArgs.queryTimeoutMs))
            return 1;
        // The MCP branch sets up logging itself; the other subcommands are handed logOptions
        // instead.
        if (!InitializeLogging(logOptions))
            return 1;
        return RunMcpMode(mcpArgs);
    }
    if (convert->parsed()) {
        convertArgs.inputPath = Utils::FromUtf8(values.convertInput);
        convertArgs.outputPath = Utils::FromUtf8(values.convertOutput);
        convertArgs.html.sourceRoot = Utils::FromUtf8(values.htmlSourceRoot);
        return RunConvertCommand(convertArgs, logOptions);
    }
    if (merge->parsed()) {
        mergeArgs.inputPaths = ToWide(values.mergeInputs);
        mergeArgs.outputPath = Utils::FromUtf8(values.mergeOutput);
        return RunMergeCommand(mergeArgs, logOptions);
    }
    if (analyze->parsed()) {
        analyzeArgs.inputPath = Utils::FromUtf8(values.analyzeInput);
        analyzeArgs.outputPath = Utils::FromUtf8(values.analyzeOutput);
        analyzeArgs.configPath = Utils::FromUtf8(values.analyzeConfig);
        analyzeArgs.sourceRoot = Utils::FromUtf8(values.analyzeSourceRoot);
        return RunAnalyzeCommand(analyzeArgs, logOptions);
    }
    // Neither a subcommand nor a program was given: this counts as a request for help, not as an
    // error.
    if (args.programPath.empty()) {
        std::cout << app.help() << std::flush;
        return 0;
    }
    return RunMeasure(args);
}
