#pragma once
// The protocol-level MCP server: the initialize handshake, the tools/list
// result and the tools/call result. It knows no tool itself; a lister and an
// executor callback supply the catalogue and run the calls.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MCP {

// The outcome of one tool call.
struct ToolExecutorResult {
    std::string text;                             // always sent, even when empty
    bool isError = false;                         // a failure the client sees as a tool error
    std::optional<nlohmann::json> structuredContent; // sent only when present
};

// One entry of the tool catalogue. An empty schema (null, or an object or
// array without members) is left out of the list.
struct ToolInfo {
    std::string name;
    std::string description;
    nlohmann::json inputSchema = nlohmann::json::object();
    nlohmann::json outputSchema; // null: no output schema
};

using ToolExecutor = std::function<ToolExecutorResult(const std::string& name, const nlohmann::json& arguments)>;
using ToolLister = std::function<std::vector<ToolInfo>()>;

// The one protocol version this server speaks; also the answer to a client
// that asks for another.
inline constexpr std::string_view ProtocolVersion = "2025-06-18";

bool IsSupportedProtocolVersion(std::string_view version);
// The value's text when it is a JSON string, else the default.
std::string StringOrDefault(const nlohmann::json& value, const std::string& fallback);

class Server {
public:
    Server(std::string name, std::string version, ToolExecutor executor, ToolLister lister);

    // Throws the JSON library's type error when params is not an object.
    nlohmann::json Initialize(const nlohmann::json& params);
    // One descriptor per tool, in the lister's order. Throws std::runtime_error.
    std::vector<nlohmann::json> ListTools();
    // The tools/call result. Throws std::runtime_error.
    nlohmann::json CallTool(const std::string& name, const nlohmann::json& arguments);

    const std::string& NegotiatedProtocolVersion() const { return protocolVersion_; }

private:
    std::string name_;
    std::string version_;
    std::string protocolVersion_{ProtocolVersion};
    nlohmann::json serverInfo_ = nlohmann::json::object();
    ToolExecutor executor_;
    ToolLister lister_;
};

} // namespace MCP
