// A small stand-in for the command line that starts the MCP mode, for the
// tests that drive the server over real pipes:
//
//     mcp_host [mcp] [--workspace DIR] [--query-timeout MS]
//
// QUARROW_MCP_QUERY_TIMEOUT_MS gives the query time limit when the option is
// absent; QUARROW_LOG_FILE names the log file (none without it).

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "mcp/McpCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

bool ParseTimeout(const std::wstring& text, int64_t& value)
{
    wchar_t* end = nullptr;
    const long long parsed = std::wcstoll(text.c_str(), &end, 10);
    if (text.empty() || *end != L'\0' || parsed < 1 || parsed > 600000)
        return false;
    value = parsed;
    return true;
}

int Usage(const char* problem)
{
    std::fprintf(stderr, "mcp_host: %s\nusage: mcp_host [mcp] [--workspace DIR] [--query-timeout MS]\n", problem);
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    Mcp::McpCommandArgs args;
    if (const wchar_t* fromEnvironment = _wgetenv(L"QUARROW_MCP_QUERY_TIMEOUT_MS")) {
        if (!ParseTimeout(fromEnvironment, args.queryTimeoutMs))
            return Usage("QUARROW_MCP_QUERY_TIMEOUT_MS must be a whole number from 1 to 600000");
    }
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (i == 1 && argument == L"mcp")
            continue;
        if (argument == L"--workspace" && i + 1 < argc) {
            args.workspaceRoot = Utils::ToUtf8(argv[++i]);
        } else if (argument == L"--query-timeout" && i + 1 < argc) {
            if (!ParseTimeout(argv[++i], args.queryTimeoutMs))
                return Usage("--query-timeout must be a whole number from 1 to 600000");
        } else {
            return Usage("unknown argument");
        }
    }

    Log::Options logging;
    logging.level = Log::Level::Debug;
    if (const wchar_t* file = _wgetenv(L"QUARROW_LOG_FILE"))
        logging.file = file;
    Log::Initialize(logging);
    const int result = Mcp::RunMcpCommand(args);
    Log::Shutdown();
    return result;
}
