// Handlers of the tools this build does not offer yet: each answers with a
// tool error that says so. A tool's own source file replaces its entry here.

#include "mcp/ToolContext.h"

namespace Mcp {

MCP::ToolExecutorResult ToolContext::Run(const nlohmann::json&)
{
    return NotAvailableResult("run");
}

MCP::ToolExecutorResult ToolContext::WaitRun(const nlohmann::json&)
{
    return NotAvailableResult("wait_run");
}

MCP::ToolExecutorResult ToolContext::CancelRun(const nlohmann::json&)
{
    return NotAvailableResult("cancel_run");
}

} // namespace Mcp
