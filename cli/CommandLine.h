#pragma once
// The command line of quarrow: parsing the arguments and handing them to
// the command they name. The records the parser fills and the helpers the
// commands share are in CommandShared.h.
//
// CLI11 parses narrow strings: the wide argument vector is converted to UTF-8
// for parsing, and every parsed path is converted back to a wide string.

#include "cli/CommandShared.h"
#include "mcp/McpCommand.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

// Limits of `mcp --query-timeout` and QUARROW_MCP_QUERY_TIMEOUT_MS.
inline constexpr int64_t kMinQueryTimeoutMs = 1;
inline constexpr int64_t kMaxQueryTimeoutMs = 600000;

// Console output in UTF-8 and with escape sequences where the console allows.
// Failures change nothing.
void SetupConsole();

// The arguments as UTF-8, in order.
std::vector<std::string> ArgumentsToUtf8(int argc, const wchar_t* const* argv);

// A CLI11 check that the value names an existing file, asked through the
// Windows file API so that non-ASCII names work. Its messages are CLI11's own.
// A name Windows keeps for a device passes: the command refuses it with its
// own line before it opens anything. With `folderAllowed`, so does a folder
// (the command says what is wrong with it).
std::string CheckExistingFile(const std::string& utf8Path, bool folderAllowed = false);

// Declares the top-level options and positionals on the application, parses
// the arguments and returns the filled record; nothing when parsing stopped
// (help requested or a parse error; the parser's text is already printed).
std::optional<RunCommandArgs> ParseRunOptions(CLI::App& app, int argc, const wchar_t* const* argv);

// The whole program: what wmain returns.
int QuarrowMain(int argc, const wchar_t* const* argv);
