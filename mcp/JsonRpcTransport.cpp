#include "mcp/JsonRpcTransport.h"

#include "mcp/McpServer.h"
#include "mcp/Utf8Text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace Mcp {

void SetBinaryStdio()
{
    std::ios_base::sync_with_stdio(false);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace Mcp

namespace MCP {

namespace {

constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int InternalError = -32603;

} // namespace

std::string SerializeJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t JsonNestingDepth(std::string_view text)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest)
                deepest = depth;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

StdioTransport::StdioTransport(Server& server, std::istream& input, std::ostream& output)
    : server_(server), input_(input), output_(output)
{
}

std::optional<Request> StdioTransport::ReadRequest()
{
    std::string line;
    std::getline(input_, line);
    if (input_.fail() || input_.bad())
        return std::nullopt;
    if (JsonNestingDepth(line) > MaxRequestDepth)
        throw std::runtime_error(
            fmt::format("JSON parse error: the request nests arrays and objects deeper than {} levels", MaxRequestDepth));
    try {
        const nlohmann::json document = nlohmann::json::parse(line, nullptr, true, false);
        line.clear();
        line.shrink_to_fit();
        Request request;
        request.jsonrpc = StringOrDefault(document.value("jsonrpc", nlohmann::json()), "2.0");
        request.method = StringOrDefault(document.value("method", nlohmann::json()), "");
        request.params = document.value("params", nlohmann::json::object());
        request.id = document.value("id", nlohmann::json());
        return request;
    } catch (const nlohmann::json::exception& e) {
        // The library quotes what it last read, which may be most of a huge
        // line: keep the start of it.
        throw std::runtime_error(
            fmt::format("JSON parse error: {}", Mcp::CutUtf8(e.what(), MaxParseErrorDetailBytes)));
    }
}

void StdioTransport::Run()
{
    for (;;) {
        std::optional<Request> request;
        try {
            request = ReadRequest();
        } catch (const std::exception& e) {
            SendError(nullptr, ParseError, fmt::format("failed to parse request: {}", e.what()));
            continue;
        }
        if (!request)
            return;
        if (request->id.is_null())
            continue; // a notification is never answered
        try {
            Handle(*request);
        } catch (const std::exception& e) {
            // Only a reply that could not be written ends up here.
            SendError(request->id, InternalError, fmt::format("internal error: {}", e.what()));
        }
    }
}

void StdioTransport::Handle(const Request& request)
{
    if (request.method.empty())
        SendError(request.id, InvalidRequest, "method field is required");
    else if (request.method == "initialize")
        HandleInitialize(request);
    else if (request.method == "ping")
        SendResult(request.id, nlohmann::json::object());
    else if (!initialized_)
        SendError(request.id, InvalidRequest, "server not initialized");
    else
        HandleMethod(request);
}

void StdioTransport::HandleInitialize(const Request& request)
{
    if (initialized_) {
        SendError(request.id, InvalidRequest, "server already initialized");
        return;
    }
    try {
        const nlohmann::json result = server_.Initialize(request.params);
        SendResult(request.id, result);
        initialized_ = true;
    } catch (const std::exception& e) {
        SendError(request.id, InternalError, fmt::format("initialize failed: {}", e.what()));
    }
}

void StdioTransport::HandleMethod(const Request& request)
{
    if (request.method == "tools/list") {
        try {
            nlohmann::json tools = nlohmann::json::array();
            for (auto& tool : server_.ListTools())
                tools.push_back(std::move(tool));
            SendResult(request.id, nlohmann::json{{"tools", std::move(tools)}});
        } catch (const std::exception& e) {
            SendError(request.id, InternalError, fmt::format("tools/list failed: {}", e.what()));
        }
        return;
    }
    if (request.method == "tools/call") {
        try {
            // value() throws for params that are no object.
            const std::string name = StringOrDefault(request.params.value("name", nlohmann::json()), "");
            const nlohmann::json arguments = request.params.value("arguments", nlohmann::json::object());
            if (name.empty()) {
                SendError(request.id, InvalidParams, "tools/call requires 'name' parameter");
                return;
            }
            SendResult(request.id, server_.CallTool(name, arguments));
        } catch (const std::exception& e) {
            SendError(request.id, InternalError, fmt::format("tools/call failed: {}", e.what()));
        }
        return;
    }
    SendError(request.id, MethodNotFound, fmt::format("method '{}' not found", request.method));
}

void StdioTransport::SendResult(const nlohmann::json& id, const nlohmann::json& result)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = result;
    WriteLine(SerializeJson(reply));
}

void StdioTransport::SendError(const nlohmann::json& id, int code, const std::string& message)
{
    std::string text;
    try {
        nlohmann::json reply = nlohmann::json::object();
        reply["jsonrpc"] = "2.0";
        reply["error"] = nlohmann::json{{"code", code}, {"message", message}};
        reply["id"] = id;
        text = SerializeJson(reply);
    } catch (const std::exception&) {
        std::string idText = "null";
        try {
            idText = id.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception&) {
        }
        text = "{\"error\":{\"code\":-32603,\"message\":\"internal error: the reply could not be built\"},\"id\":" +
               idText + ",\"jsonrpc\":\"2.0\"}";
    }
    WriteLine(std::move(text));
}

void StdioTransport::WriteLine(std::string text)
{
    text.push_back('\n');
    output_.write(text.data(), static_cast<std::streamsize>(text.size()));
    output_.flush();
}

} // namespace MCP
