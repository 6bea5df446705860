#pragma once
// The command line of quarrow: the records the parser fills, the start of
// logging shared by the measure run and the subcommands, and the text
// conversions of the front end.
//
// CLI11 parses narrow strings: the wide argument vector is converted to UTF-8
// for parsing, and every parsed path is converted back to a wide string.

#include "mcp/McpCommand.h"
#include "output/HtmlReportWriter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

inline constexpr const char* kQuarrowVersion = "1.5.0";

// The top-level options and positionals (the measure run).
struct RunCommandArgs {
    std::wstring configPath;
    std::wstring programPath;
    std::vector<std::wstring> targetArguments;
    std::wstring statusPipeName;
    std::wstring outputPath;
    std::string mode = "ONE_SHOT";
    std::string optimizationMode = "FAVOR_SPEED";
    std::string symbolEngine = "quarrow";
    bool followChildren = false;
    std::string logLevel;
    std::wstring logFile;
    bool versionRequested = false;
};

struct ConvertCommandArgs {
    std::wstring inputPath;
    std::wstring outputPath;
    std::string format;
    Output::HtmlReportOptions html;
};

struct MergeCommandArgs {
    std::vector<std::wstring> inputPaths;
    std::wstring outputPath;
};

struct AnalyzeCommandArgs {
    std::wstring inputPath;
    std::wstring outputPath;
    std::wstring configPath;
    std::wstring sourceRoot;
    std::string symbolEngine = "quarrow";
};

struct LogOptions {
    std::string level;
    std::wstring file;
};

// Limits of `mcp --query-timeout` and QUARROW_MCP_QUERY_TIMEOUT_MS.
inline constexpr int64_t kMinQueryTimeoutMs = 1;
inline constexpr int64_t kMaxQueryTimeoutMs = 600000;

// Console output in UTF-8 and with escape sequences where the console allows.
// Failures change nothing.
void SetupConsole();

// Turns the options into the log module's configuration and starts logging.
// Never throws: a log folder that cannot be made is reported on standard
// error and logging goes on without a file.
void InitializeLogging(const LogOptions& options);

std::string PathToUtf8String(const std::wstring& path);
std::optional<std::string> ToOptionalUtf8(const std::wstring& text);

// The arguments as UTF-8, in order.
std::vector<std::string> ArgumentsToUtf8(int argc, const wchar_t* const* argv);

// A CLI11 check that the value names an existing file, asked through the
// Windows file API so that non-ASCII names work. Its messages are CLI11's own.
std::string CheckExistingFile(const std::string& utf8Path);

// Declares the top-level options and positionals on the application, parses
// the arguments and returns the filled record; nothing when parsing stopped
// (help requested or a parse error; the parser's text is already printed).
std::optional<RunCommandArgs> ParseRunOptions(CLI::App& app, int argc, const wchar_t* const* argv);

// The whole program: what wmain returns.
int QuarrowMain(int argc, const wchar_t* const* argv);
