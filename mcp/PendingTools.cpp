// Handlers of the tools this build does not offer yet: each answers with a
// tool error that says so. A tool's own source file replaces its entry here.

#include "mcp/ToolContext.h"

namespace Mcp {

MCP::ToolExecutorResult ToolContext::Discover(const nlohmann::json&)
{
    return NotAvailableResult("discover");
}

MCP::ToolExecutorResult ToolContext::OpenCoverage(const nlohmann::json&)
{
    return NotAvailableResult("open_coverage");
}

MCP::ToolExecutorResult ToolContext::Files(const nlohmann::json&)
{
    return NotAvailableResult("files");
}

MCP::ToolExecutorResult ToolContext::Code(const nlohmann::json&)
{
    return NotAvailableResult("code");
}

MCP::ToolExecutorResult ToolContext::Query(const nlohmann::json&)
{
    return NotAvailableResult("query");
}

MCP::ToolExecutorResult ToolContext::Close(const nlohmann::json&)
{
    return NotAvailableResult("close");
}

MCP::ToolExecutorResult ToolContext::Merge(const nlohmann::json&)
{
    return NotAvailableResult("merge");
}

} // namespace Mcp
