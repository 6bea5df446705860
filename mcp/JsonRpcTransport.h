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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// The JSON text with its number literals made readable as the tools mean
// them, or none when nothing needs changing: a literal beyond the range of a
// double (1e400) becomes the largest double of its sign, and one written
// with an exponent whose value is a whole number within the 64-bit range
// (1e2, 1.5e3) becomes that integer. Strings are left alone.
std::optional<std::string> NormalizeNumberLiterals(std::string_view text);

// The id of a request line that is not valid JSON as a whole, when its start
// can still be read: the last "id" member, a string or a number, of the top
// object up to where the line stops making sense. Null otherwise.
nlohmann::json ReadableRequestId(std::string_view line);

// A line that is not a usable request; carries the id the line still shows
// (null when none can be read), so that its reply reaches the waiting caller.
class RequestParseError : public std::runtime_error {
public:
    RequestParseError(const std::string& text, nlohmann::json id) : std::runtime_error(text), id_(std::move(id)) {}
    const nlohmann::json& Id() const { return id_; }

private:
    nlohmann::json id_;
};

class StdioTransport {
public:
    StdioTransport(Server& server, std::istream& input, std::ostream& output);

    // Handles requests until the input ends.
    void Run();

    // One line as a request; empty at the end of the input. Throws
    // RequestParseError ("JSON parse error: ...") for an unusable line.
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
