/*
 * Answers JSON-RPC 2.0 requests read one per line from an input stream, with each reply written as
 * one line. Run loops over ReadRequest, which checks nesting depth, rewrites some number literals
 * and only then parses; Handle then picks the reply, and all output leaves through WriteLine. When
 * a line is rejected, a tolerant scan of its raw text tries to recover the id so that the client
 * can match the error to its request. The one piece of session state is initialized_: until
 * initialize has succeeded, only initialize and ping are served.
 */
#include "mcp/JsonRpcTransport.h"

#include "mcp/McpServer.h"
#include "mcp/Utf8Text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <io.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace Mcp {

void SetBinaryStdio()
{
    // Has a dependable effect only before the first stream input or output, so call this function
    // at startup.
    std::ios_base::sync_with_stdio(false);
    // In text mode Windows turns "\n" into "\r\n" on output and treats Ctrl-Z as end of input;
    // binary mode passes the bytes through unchanged.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace Mcp

namespace MCP {

namespace {

// Codes defined by JSON-RPC 2.0. SendError's fallback text spells out the value of InternalError,
// so the two must stay equal.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int InternalError = -32603;

} // namespace

std::string SerializeJson(const nlohmann::json& value)
{
    // Indent -1 gives compact output, and dump escapes line breaks inside strings, so the result
    // is a single line as the framing needs. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Scans the raw text without building a document, so a too deep request is refused before the
// parser sees it. Brackets inside strings do not count: [[],{"a":"["}] gives 2. The text need not
// be valid JSON, and bracket kinds are not matched against each other.
size_t JsonNestingDepth(std::string_view text)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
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
            // A stray closing bracket must not wrap the unsigned counter round to a huge value.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

namespace {

constexpr size_t NotFound = std::string_view::npos;

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The end of the string that starts with the double quote at `start`, just
// past its closing quote; NotFound when the text ends first.
size_t StringEnd(std::string_view text, size_t start)
{
    // A backslash consumes the character after it, so in "a\"b" the middle quote is passed over
    // and the last one ends the string.
    for (size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return NotFound;
}

// The end of a run of characters that may belong to a number literal.
size_t NumberRunEnd(std::string_view text, size_t start)
{
    // Deliberately loose: a run such as 1-2 is taken whole, then refused by IsJsonNumber and left
    // for the parser to report.
    size_t i = start;
    while (i < text.size() && (IsDigit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                               text[i] == 'e' || text[i] == 'E'))
        ++i;
    return i;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? exactly; sets hasExponent.
bool IsJsonNumber(std::string_view token, bool& hasExponent)
{
    size_t i = 0;
    const auto digits = [&] {
        const size_t first = i;
        while (i < token.size() && IsDigit(token[i]))
            ++i;
        return i > first;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    // A leading zero must stand alone: for 01 the scan stops after the 0, and the final length
    // check fails.
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    hasExponent = i < token.size() && (token[i] == 'e' || token[i] == 'E');
    if (hasExponent) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == token.size();
}

// The replacement of one number literal, or none when it stays as written.
std::optional<std::string> NormalizedNumber(std::string_view token)
{
    bool hasExponent = false;
    // Without an exponent only a literal of hundreds of digits can leave the
    // range of a double; every other one is read as written.
    if (!IsJsonNumber(token, hasExponent) || (!hasExponent && token.size() < 300))
        return std::nullopt;
    const std::string literal(token);
    const double value = std::strtod(literal.c_str(), nullptr);
    // strtod returns infinity on overflow, and the JSON parser would reject such a literal. The
    // largest finite double stands in for it, so 1e400 becomes 1.7976931348623157e308 and -1e400
    // its negative.
    if (!std::isfinite(value))
        return std::string(token[0] == '-' ? "-" : "") + "1.7976931348623157e308";
    constexpr double TwoTo63 = 9223372036854775808.0;
    // The parser reads any literal with an exponent as floating point, so a whole value is
    // rewritten as plain digits to arrive as an integer: 1.5e1 becomes 15, while 1e-1 stays. The
    // bounds, -2^63 up to but not including 2^64, keep both casts below defined.
    if (!hasExponent || std::trunc(value) != value || value < -TwoTo63 || value >= 2 * TwoTo63)
        return std::nullopt;
    if (value < 0)
        return std::to_string(static_cast<int64_t>(value));
    return std::to_string(static_cast<uint64_t>(value));
}

// The end of the value that starts at `start` (a string, an array or object,
// or a literal up to the next separator); NotFound when the text ends first.
size_t ValueEnd(std::string_view text, size_t start)
{
    if (start >= text.size())
        return NotFound;
    if (text[start] == '"')
        return StringEnd(text, start);
    // Counts both bracket kinds together, which is enough to find the end. The first character is
    // an opener, so depth is at least 1 before any decrement.
    if (text[start] == '{' || text[start] == '[') {
        size_t depth = 0;
        for (size_t i = start; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = StringEnd(text, i);
                if (i == NotFound)
                    return NotFound;
                // StringEnd points past the closing quote; stepping back one offsets the loop's
                // own increment, so the next character is not skipped.
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return NotFound;
    }
    size_t i = start;
    while (i < text.size() && !IsJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    // An empty run means that no value is there, as in {"id":}.
    return i > start ? i : NotFound;
}

bool IsIdKey(std::string_view key)
{
    if (key == "\"id\"")
        return true;
    if (key.find('\\') == NotFound)
        return false;
    try {
        return nlohmann::json::parse(key) == "id"; // written with escapes
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

// Returns nothing when no literal changes, which spares the caller a copy. For {"n":1e3,"m":2} the
// text before offset 5 is copied, 1000 is appended, copied moves to 8, and the rest follows at the
// end. Strings are skipped, so digits inside them stay untouched.
std::optional<std::string> NormalizeNumberLiterals(std::string_view text)
{
    std::optional<std::string> out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const size_t end = StringEnd(text, i);
            // An unterminated string leaves nothing more to rewrite; the tail is kept as it is and
            // the parser reports the error.
            if (end == NotFound)
                break;
            i = end;
            continue;
        }
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
        const size_t end = NumberRunEnd(text, i);
        if (std::optional<std::string> replacement = NormalizedNumber(text.substr(i, end - i))) {
            if (!out)
                out.emplace();
            out->append(text.substr(copied, i - copied));
            out->append(*replacement);
            copied = end;
        }
        i = end;
    }
    if (out)
        out->append(text.substr(copied));
    return out;
}

// Walks the top-level members of a line that may be broken and returns the id found before the
// walk had to stop, or null. {"id":7,"params":[1, still gives 7. Nested values are stepped over
// whole, so an id inside params is never mistaken for the request's. With duplicates, the last
// string or number wins.
nlohmann::json ReadableRequestId(std::string_view line)
{
    nlohmann::json id;
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < line.size() && IsJsonSpace(line[i]))
            ++i;
    };
    skipSpace();
    if (i >= line.size() || line[i] != '{')
        return id;
    ++i;
    for (;;) {
        skipSpace();
        if (i >= line.size() || line[i] != '"')
            return id;
        const size_t keyEnd = StringEnd(line, i);
        if (keyEnd == NotFound)
            return id;
        const std::string_view key = line.substr(i, keyEnd - i);
        i = keyEnd;
        skipSpace();
        if (i >= line.size() || line[i] != ':')
            return id;
        ++i;
        skipSpace();
        const size_t valueEnd = ValueEnd(line, i);
        if (valueEnd == NotFound)
            return id;
        if (IsIdKey(key)) {
            const std::string_view value = line.substr(i, valueEnd - i);
            try {
                // Applies the same rewriting as ReadRequest, so an id of 1e3 is echoed as 1000 on
                // either path.
                const std::optional<std::string> number = NormalizeNumberLiterals(value);
                nlohmann::json parsed = nlohmann::json::parse(number ? std::string_view(*number) : value);
                if (parsed.is_string() || parsed.is_number())
                    id = std::move(parsed);
            } catch (const nlohmann::json::exception&) {
            }
        }
        i = valueEnd;
        skipSpace();
        if (i >= line.size() || line[i] != ',')
            return id;
        ++i;
    }
}

StdioTransport::StdioTransport(Server& server, std::istream& input, std::ostream& output)
    : server_(server), input_(input), output_(output)
{
}

std::optional<Request> StdioTransport::ReadRequest()
{
    std::string line;
    std::getline(input_, line);
    // getline fails only if it extracted nothing, so a last line without a newline is still
    // handled. An empty line is no end of input: it goes on to the parser and is reported as an
    // error.
    if (input_.fail() || input_.bad())
        return std::nullopt;
    if (JsonNestingDepth(line) > MaxRequestDepth)
        throw RequestParseError(
            fmt::format("JSON parse error: the request nests arrays and objects deeper than {} levels", MaxRequestDepth),
            ReadableRequestId(line));
    if (std::optional<std::string> normalized = NormalizeNumberLiterals(line))
        line = std::move(*normalized);
    try {
        const nlohmann::json document = nlohmann::json::parse(line, nullptr, true, false);
        // Frees the text, which the document no longer needs. If value() below throws because the
        // document is no object, the recovery scan sees an empty line and yields null, as it would
        // have for the full text.
        line.clear();
        line.shrink_to_fit();
        Request request;
        // A json default lets value() return whatever type the client sent; a string default would
        // make it throw on a mismatch.
        request.jsonrpc = StringOrDefault(document.value("jsonrpc", nlohmann::json()), "2.0");
        request.method = StringOrDefault(document.value("method", nlohmann::json()), "");
        request.params = document.value("params", nlohmann::json::object());
        request.id = document.value("id", nlohmann::json());
        return request;
    } catch (const nlohmann::json::exception& e) {
        // The library quotes what it last read, which may be most of a huge
        // line: keep the start of it.
        throw RequestParseError(fmt::format("JSON parse error: {}", Mcp::CutUtf8(e.what(), MaxParseErrorDetailBytes)),
                                ReadableRequestId(line));
    }
}

void StdioTransport::Run()
{
    for (;;) {
        std::optional<Request> request;
        try {
            request = ReadRequest();
        } catch (const RequestParseError& e) {
            SendError(e.Id(), ParseError, fmt::format("failed to parse request: {}", e.what()));
            continue;
        } catch (const std::exception& e) {
            // Failures that carry no id, such as running out of memory, are answered with a null
            // id and the loop goes on.
            SendError(nullptr, ParseError, fmt::format("failed to parse request: {}", e.what()));
            continue;
        }
        if (!request)
            return;
        // An absent id and an explicit null look the same here. The request is dropped before
        // Handle, so its method is not run either.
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
    // The order matters: initialize and ping are tested before the initialized_ gate, so they work
    // on a fresh session, while any other method is refused until then.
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
        // Set only after the result has been sent, so a failed attempt leaves the session
        // uninitialized and the client may try again.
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
            // Absent params default to an empty object, so they end up here as well.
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
        // Builds the reply by hand when the normal way throws. The id is kept if it can still be
        // dumped, otherwise null is sent; the caller's code and message give way to a fixed
        // internal error.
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
    // The newline ends the message for the reader, and the flush keeps a client that waits for the
    // reply from blocking on buffered output.
    text.push_back('\n');
    output_.write(text.data(), static_cast<std::streamsize>(text.size()));
    output_.flush();
}

} // namespace MCP
