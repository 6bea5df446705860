/*
 * Builds the results of the initialize, tools/list and tools/call requests as JSON values, leaving
 * the tools themselves to the two callbacks given at construction. No method checks that
 * Initialize ran first. A std::exception from a callback is rethrown as a runtime_error with a
 * prefix telling which step failed, while a failure that a tool reports itself comes back as an
 * ordinary reply with isError set.
 */
#include "mcp/McpServer.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace MCP {

bool IsSupportedProtocolVersion(std::string_view version)
{
    return version == ProtocolVersion;
}

std::string StringOrDefault(const nlohmann::json& value, const std::string& fallback)
{
    return value.is_string() ? value.get<std::string>() : fallback;
}

Server::Server(std::string name, std::string version, ToolExecutor executor, ToolLister lister)
    : name_(std::move(name)), version_(std::move(version)), executor_(std::move(executor)),
      lister_(std::move(lister))
{
}

nlohmann::json Server::Initialize(const nlohmann::json& params)
{
    // value() throws the library's type error for params that are no object.
    const std::string requested = StringOrDefault(params.value("protocolVersion", nlohmann::json()), "");
    // A missing or non-string version has become empty text by now and is handled like an unknown
    // one: the reply offers this server's own version instead of an error.
    protocolVersion_ = IsSupportedProtocolVersion(requested) ? requested : std::string(ProtocolVersion);
    serverInfo_ = nlohmann::json{{"name", name_}, {"version", version_}};
    nlohmann::json result = nlohmann::json::object();
    result["protocolVersion"] = protocolVersion_;
    result["serverInfo"] = serverInfo_;
    result["capabilities"] = nlohmann::json{{"tools", nlohmann::json::object()}};
    return result;
}

std::vector<nlohmann::json> Server::ListTools()
{
    // The call of the lister sits inside the try, so an empty lister, which throws
    // std::bad_function_call, is reported as a listing failure too.
    try {
        std::vector<nlohmann::json> tools;
        for (const ToolInfo& tool : lister_()) {
            nlohmann::json entry = nlohmann::json::object();
            entry["name"] = tool.name;
            entry["description"] = tool.description;
            if (!tool.inputSchema.empty())
                entry["inputSchema"] = tool.inputSchema;
            if (!tool.outputSchema.empty())
                entry["outputSchema"] = tool.outputSchema;
            tools.push_back(std::move(entry));
        }
        return tools;
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("failed to list tools: {}", e.what()));
    }
}

nlohmann::json Server::CallTool(const std::string& name, const nlohmann::json& arguments)
{
    // Tested before the try so that this message reaches the caller without the "tool execution
    // failed" prefix.
    if (!executor_)
        throw std::runtime_error(fmt::format("tool '{}' not found", name));
    try {
        ToolExecutorResult result = executor_(name, arguments);
        nlohmann::json item = nlohmann::json::object();
        item["type"] = "text";
        item["text"] = std::move(result.text);
        nlohmann::json reply = nlohmann::json::object();
        reply["content"] = nlohmann::json::array({std::move(item)});
        reply["isError"] = result.isError;
        if (result.structuredContent)
            reply["structuredContent"] = std::move(*result.structuredContent);
        return reply;
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("tool execution failed: {}", e.what()));
    }
}

} // namespace MCP
