/*
 * Runs the MCP mode from start to end: it switches standard input and output to binary, builds a
 * tool context, and connects it to the protocol server through two callbacks. The transport then
 * drives that server, one request at a time, until the input ends.
 */
#include "mcp/McpCommand.h"

#include "foundation/Log.h"
#include "mcp/JsonRpcTransport.h"
#include "mcp/McpServer.h"
#include "mcp/ToolContext.h"

#include <iostream>

namespace Mcp {

namespace {
constexpr const char* ServerName = "quarrow";
constexpr const char* ServerVersion = "1.5.0";
} // namespace

int RunMcpCommand(const McpCommandArgs& args)
{
    SetBinaryStdio();
    Log::Info(__func__, "quarrow mcp v{} starting", ServerVersion);
    if (!args.workspaceRoot.empty())
        Log::Info(__func__, "workspace root: {}", args.workspaceRoot);
    Log::Info(__func__, "query time limit: {} ms", args.queryTimeoutMs);
    {
        // Both callbacks hold this context by reference, so it is declared before the server and
        // the transport and is destroyed after them.
        ToolContext context(args.workspaceRoot, std::string(), args.queryTimeoutMs);
        MCP::Server server(
            ServerName, ServerVersion,
            [&context](const std::string& name, const nlohmann::json& arguments) {
                return context.Dispatch(name, arguments);
            },
            [&context] { return context.ListTools(); });
        MCP::StdioTransport transport(server, std::cin, std::cout);
        transport.Run();
        Log::Info(__func__, "quarrow mcp stopping");
    }
    return 0;
}

} // namespace Mcp
