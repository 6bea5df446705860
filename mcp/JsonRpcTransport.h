#pragma once
// Newline-delimited JSON-RPC 2.0 over a pair of streams (standard input and
// output in the MCP mode): one request per input line, one reply per output
// line, one request at a time. Every reply is sorted by key (the JSON
// library's default object type) and always serialises: text that is not
// valid UTF-8 is replaced, and a reply that still cannot be built becomes a
// fixed ASCII error reply carrying the request's id.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace MCP {

class Server;

struct Request {
    std::string jsonrpc = "2.0";
    std::string method;
    nlohmann::json params = nlohmann::json::object();
    nlohmann::json id; // null: a notification
};

// Nesting deeper than this is refused before the line is parsed: every later
// step (copying, printing) walks a value recursively.
inline constexpr size_t MaxRequestDepth = 512;
// The bytes of a parse failure's own text that a -32700 reply quotes.
inline constexpr size_t MaxParseErrorDetailBytes = 1024;

// The reply text of a JSON value: compact, raw UTF-8, invalid UTF-8 replaced
// by U+FFFD. Throws only when the text cannot be built at all.
std::string SerializeJson(const nlohmann::json& value);
// The deepest nesting of arrays and objects in a JSON text (strings skipped).
size_t JsonNestingDepth(std::string_view text);

class StdioTransport {
public:
    StdioTransport(Server& server, std::istream& input, std::ostream& output);

    // Handles requests until the input ends.
    void Run();

    // One line as a request; empty at the end of the input. Throws
    // std::runtime_error ("JSON parse error: ...") for an unusable line.
    std::optional<Request> ReadRequest();
    void HandleInitialize(const Request& request);
    void HandleMethod(const Request& request);
    // Throws when the reply cannot be serialised (nothing is written then).
    void SendResult(const nlohmann::json& id, const nlohmann::json& result);
    // Never throws for serialisation: falls back to a fixed ASCII reply.
    void SendError(const nlohmann::json& id, int code, const std::string& message);

private:
    void Handle(const Request& request);
    void WriteLine(std::string text);

    Server& server_;
    std::istream& input_;
    std::ostream& output_;
    bool initialized_ = false;
};

} // namespace MCP

namespace Mcp {
// Standard input and output in binary mode, decoupled from the C runtime's
// standard I/O, before the loop starts.
void SetBinaryStdio();
} // namespace Mcp
