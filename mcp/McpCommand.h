#pragma once
// The MCP mode of quarrow: what `quarrow mcp` (and `--mcp`) runs.

#include <cstdint>
#include <string>

namespace Mcp {

// What the command line hands to the MCP mode.
struct McpCommandArgs {
    std::string workspaceRoot;     // UTF-8; empty when none was given
    int64_t queryTimeoutMs = 5000; // time limit of one query tool statement
};

// Serves the Model Context Protocol over standard input and output until the
// client closes standard input; returns 0. Logging must already be set up; it
// never writes to standard output.
int RunMcpCommand(const McpCommandArgs& args);

} // namespace Mcp
