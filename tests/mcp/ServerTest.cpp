// The protocol server and the transport in-process, where a test can hand
// the server tools that misbehave: results that are not valid UTF-8, throwing
// tools and listers, empty schemas. Also the cutting of UTF-8 text.

#include "mcp/JsonRpcTransport.h"
#include "mcp/McpServer.h"
#include "mcp/Utf8Text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace {

// Replies to the given input lines, from a transport over string streams.
std::vector<std::string> Exchange(MCP::Server& server, const std::string& input)
{
    // Input and output are in-memory streams, so Run returns once the input is used up and the
    // whole exchange is finished before the replies are read back.
    std::istringstream in(input);
    std::ostringstream out;
    MCP::StdioTransport transport(server, in, out);
    transport.Run();
    std::vector<std::string> lines;
    std::istringstream replies(out.str());
    for (std::string line; std::getline(replies, line);)
        lines.push_back(line);
    // getline returns a last line the same way with or without its newline, so the raw output is
    // checked here: a final reply without its terminator would leave a client waiting. No output
    // at all passes, and the callers assert the number of replies.
    EXPECT_EQ(out.str().empty() ? '\n' : out.str().back(), '\n');
    return lines;
}

// Carries its own newline so that it can be put in front of further requests. Its reply takes
// index 0, which is why tests that send it look at their own replies from lines[1] on.
const std::string Initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                               "\n";
// Sends no "arguments" member. dump() without an indent writes no raw line break, so the request
// stays on one line of the transport's input.
std::string Call(int id, const std::string& name)
{
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}}}}.dump() + "\n";
}

bool IsValidUtf8(const std::string& text)
{
    // With no output buffer the call only counts the UTF-16 units needed, and MB_ERR_INVALID_CHARS
    // makes it return 0 on a malformed sequence instead of replacing it. It also returns 0 for a
    // zero length, so empty text has to be accepted before the call.
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

} // namespace

TEST(McpServer, InitializeNegotiatesTheOneVersion)
{
    MCP::Server server("quarrow", "1.5.0", nullptr, [] { return std::vector<MCP::ToolInfo>(); });
    const json expected = json::parse(R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
                                      R"("serverInfo":{"name":"quarrow","version":"1.5.0"}})");
    // The answer must not depend on what the client asks for: a missing version, the supported
    // one, an older one, a later one, a number and null all get the same result. Only params that
    // are not an object, such as the array below, raise an exception.
    for (const json& params : {json::object(), json{{"protocolVersion", "2025-06-18"}},
                               json{{"protocolVersion", "2024-11-05"}}, json{{"protocolVersion", "2099-01-01"}},
                               json{{"protocolVersion", 20250618}}, json{{"protocolVersion", nullptr}}}) {
        EXPECT_EQ(server.Initialize(params), expected) << params;
        EXPECT_EQ(server.NegotiatedProtocolVersion(), "2025-06-18");
    }
    EXPECT_THROW(server.Initialize(json::array()), json::exception);
    EXPECT_TRUE(MCP::IsSupportedProtocolVersion("2025-06-18"));
    EXPECT_FALSE(MCP::IsSupportedProtocolVersion("2025-06-18 "));
    // The explicit length of 11 keeps the trailing NUL in the view. A comparison that stopped at
    // the NUL would see the ten supported characters and accept it.
    EXPECT_FALSE(MCP::IsSupportedProtocolVersion(std::string_view("2025-06-18\0", 11)));
}

TEST(McpServer, ListAndCallShapes)
{
    // The entries cover the schema values that count as absent (null, {} and []) and two that are
    // odd but not empty, the string "s" and the number 0. The lister captures this vector by
    // reference, so it must outlive the server's use of it.
    std::vector<MCP::ToolInfo> catalogue(4);
    catalogue[0] = {"a", "da", json{{"type", "object"}}, json()};
    catalogue[1] = {"b", "db", json{{"type", "object"}}, json::object()};
    catalogue[2] = {"c", "dc", json::object(), json::array()};
    catalogue[3] = {"d", "dd", json("s"), json(0)};
    MCP::Server server(
        "quarrow", "1.5.0",
        [](const std::string& name, const json& arguments) -> MCP::ToolExecutorResult {
            if (name == "throw")
                throw std::runtime_error("boom");
            if (name == "empty")
                return {"", true, std::nullopt};
            return {"t", false, json{{"echo", arguments}}};
        },
        [&] { return catalogue; });
    const std::vector<json> listed = server.ListTools();
    ASSERT_EQ(listed.size(), 4u);
    // Tool a has a null output schema and tool b an empty object, and neither shows an
    // outputSchema key. Tool c loses both schemas, while tool d keeps "s" and 0 as they are.
    // Comparing dumped text works because this json type keeps object keys sorted.
    EXPECT_EQ(listed[0].dump(), R"({"description":"da","inputSchema":{"type":"object"},"name":"a"})");
    EXPECT_EQ(listed[1].dump(), R"({"description":"db","inputSchema":{"type":"object"},"name":"b"})");
    EXPECT_EQ(listed[2].dump(), R"({"description":"dc","name":"c"})");
    EXPECT_EQ(listed[3].dump(), R"({"description":"dd","inputSchema":"s","name":"d","outputSchema":0})");

    EXPECT_EQ(server.CallTool("x", json{{"k", 1}}).dump(),
              R"({"content":[{"text":"t","type":"text"}],"isError":false,"structuredContent":{"echo":{"k":1}}})");
    // Empty text still produces one content entry, the tool's error flag is passed through, and a
    // nullopt structure leaves structuredContent out instead of writing null.
    EXPECT_EQ(server.CallTool("empty", json()).dump(), R"({"content":[{"text":"","type":"text"}],"isError":true})");
    // The catch block is needed to compare the message, which EXPECT_THROW alone would not do.
    // FAIL() is reached only if the call returns normally.
    try {
        server.CallTool("throw", json());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tool execution failed: boom");
    }

    // Both callbacks are unusable here: the executor is null and the lister throws. CallTool must
    // still name the missing tool, so its message shows that the lister's "x" does not leak into
    // it, while ListTools wraps that "x" in its own prefix.
    MCP::Server noExecutor("quarrow", "1.5.0", nullptr, [] () -> std::vector<MCP::ToolInfo> { throw std::runtime_error("x"); });
    try {
        noExecutor.CallTool("guide", json());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tool 'guide' not found");
    }
    try {
        noExecutor.ListTools();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to list tools: x");
    }
}

TEST(McpTransport, EveryReplySerialisesAndTheLoopGoesOn)
{
    MCP::Server server(
        "quarrow", "1.5.0",
        [](const std::string& name, const json&) -> MCP::ToolExecutorResult {
            // C3 opens a two-byte character but a space follows, and FF and FE never occur in
            // UTF-8. The reply expected below therefore holds three replacement characters, one
            // for each bad byte, with the valid text around them kept.
            if (name == "bad-text")
                return {"caf\xC3 \xFF\xFE end", false, std::nullopt};
            // The bad bytes sit in a key as well as in a value, so cleaning only the values would
            // not be enough. C0 AF is an overlong form and becomes two replacement characters.
            if (name == "bad-structure")
                return {"ok", false, json{{"k\xFF", "v\xC0\xAF"}}};
            throw std::runtime_error("broken \xFF tool");
        },
        [] () -> std::vector<MCP::ToolInfo> { throw std::runtime_error("lister \xE2\x82 failed"); });
    const std::string input = Initialize + Call(1, "bad-text") + Call(2, "bad-structure") + Call(3, "throws") +
                              R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" "\n" +
                              R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n";
    const std::vector<std::string> lines = Exchange(server, input);
    // Six requests must give six replies, including the failed ones. This is an ASSERT because the
    // checks below index up to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(IsValidUtf8(line)) << line;
        EXPECT_NO_THROW(static_cast<void>(json::parse(line))) << line;
    }
    EXPECT_EQ(lines[1], "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"caf\xEF\xBF\xBD "
                        "\xEF\xBF\xBD\xEF\xBF\xBD end\",\"type\":\"text\"}],\"isError\":false}}");
    EXPECT_EQ(json::parse(lines[2])["result"]["structuredContent"],
              json::parse("{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\xEF\xBF\xBD\"}"));
    // Two prefixes are stacked here: the server adds "tool execution failed: " to the tool's own
    // message and the transport adds "tools/call failed: " in front.
    EXPECT_EQ(lines[3], "{\"error\":{\"code\":-32603,\"message\":\"tools/call failed: tool execution failed: broken "
                        "\xEF\xBF\xBD tool\"},\"id\":3,\"jsonrpc\":\"2.0\"}");
    // E2 82 is the start of a three-byte character that was never finished. The two bytes together
    // give a single replacement character, unlike C0 AF above, which gives two.
    EXPECT_EQ(json::parse(lines[4])["error"]["message"], "tools/list failed: failed to list tools: lister \xEF\xBF\xBD failed");
    // The ping comes after every failing request, so its plain result shows that none of them
    // ended the loop.
    EXPECT_EQ(lines[5], R"({"id":5,"jsonrpc":"2.0","result":{}})");
}

TEST(McpTransport, ParseErrorsQuoteABoundedStartOfTheLine)
{
    MCP::Server server("quarrow", "1.5.0", nullptr, [] { return std::vector<MCP::ToolInfo>(); });
    // An unterminated string of two-byte characters, long enough to be cut.
    std::string line = "{\"x\":\"";
    // 5000 characters of two bytes each, after the six bytes that open the object, make a line of
    // 10006 bytes. A cut counted in bytes can thus easily land in the middle of a character.
    for (int i = 0; i < 5000; ++i)
        line += "\xC3\xA9";
    const std::vector<std::string> lines = Exchange(server, line + "\n" + line + "x\n");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& reply : lines) {
        const json parsed = json::parse(reply);
        const std::string message = parsed["error"]["message"];
        EXPECT_EQ(parsed["error"]["code"], -32700);
        // rfind with position 0 can match only at the start, so it serves as a starts-with test.
        EXPECT_EQ(message.rfind("failed to parse request: JSON parse error: ", 0), 0u);
        // The allowance of 100 bytes is for text around the bounded detail; the fixed prefix takes
        // 43 of them.
        EXPECT_LE(message.size(), 100 + MCP::MaxParseErrorDetailBytes);
        // Half a character left by the cut would be turned into U+FFFD when the reply is
        // serialised, so finding that character here reveals a bad cut.
        EXPECT_EQ(message.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
        EXPECT_EQ(message.substr(message.size() - 3), "...");
    }
}

// Numbers reach the tools readable: one beyond the range of a double is the
// largest double of its sign, and a whole number written with an exponent is
// that integer. Every other literal is read as written.
TEST(McpTransport, NumberLiteralsAreReadAsTheToolsMeanThem)
{
    MCP::Server server(
        "quarrow", "1.5.0",
        [](const std::string&, const json& arguments) -> MCP::ToolExecutorResult {
            // Echoing the arguments as structured content lets the test read back from the reply
            // how each literal was parsed.
            return {"t", false, json{{"echo", arguments}}};
        },
        [] { return std::vector<MCP::ToolInfo>(); });
    const std::string input =
        Initialize +
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"e","arguments":{)"
        R"("a":1e2,"b":1e400,"c":-1E+400,"d":20.0,"e":1.5e3,"f":123456789012345678901234567890,"g":1e-2,)"
        R"("h":"1e400","i":2.5e0,"j":[-1e2,1e19,1e20],"k":5,"l":-0e0,"m":1e308}}})" "\n"
        R"({"jsonrpc":"2.0","id":1e2,"method":"ping","params":{"x":1e999}})" "\n";
    const std::vector<std::string> lines = Exchange(server, input);
    ASSERT_EQ(lines.size(), 3u);
    // 1.5e3 is whole and becomes 1500, but 2.5e0 is not and stays 2.5. 20.0 has no exponent and
    // stays a double. 1e19 fits an unsigned 64-bit integer and is written out in full, whereas
    // 1e20 and 1e308 do not fit and stay doubles. -0e0 becomes 0 without its sign, and the string
    // "1e400" is left alone.
    EXPECT_EQ(lines[1], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"t","type":"text"}],"isError":false,)"
                        R"("structuredContent":{"echo":{"a":100,"b":1.7976931348623157e+308,)"
                        R"("c":-1.7976931348623157e+308,"d":20.0,"e":1500,"f":1.2345678901234568e+29,"g":0.01,)"
                        R"("h":"1e400","i":2.5,"j":[-100,10000000000000000000,1e+20],"k":5,"l":0,"m":1e+308}}}})");
    // The same reading applies outside tool arguments: the id 1e2 comes back as 100, and an
    // out-of-range number in the params of a ping does not stop its reply.
    EXPECT_EQ(lines[2], R"({"id":100,"jsonrpc":"2.0","result":{}})");
}

// A line that is not a usable request is answered -32700 with the id that
// its start still shows, so that a caller waiting for that id gets its reply.
TEST(McpTransport, ParseErrorsCarryTheIdTheLineShows)
{
    MCP::Server server("quarrow", "1.5.0", nullptr, [] { return std::vector<MCP::ToolInfo>(); });
    // Balanced brackets, so the depth of 600 alone is what makes this line unacceptable.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // An id counts only as a member of the outermost object, read before the point where the line
    // breaks; of two ids the later one wins, and -1e400 is clamped as in a valid request. A null
    // id is expected where none can be used. The line with the NUL byte needs its explicit length
    // of 26, since a plain literal would end at that byte.
    const struct {
        const char* label;
        std::string line;
        json id;
    } cases[] = {
        {"invalid UTF-8 in a string after the id", "{\"jsonrpc\":\"2.0\",\"id\":60,\"params\":{\"x\":\"\xFF\xFE\"}}",
         60},
        {"an overlong encoding in the method", "{\"id\":\"abc\",\"method\":\"p\xC0\xAF\"}", "abc"},
        {"a truncated object", R"({"jsonrpc":"2.0","id":68,"method":"pi)", 68},
        {"nesting beyond the limit after the id", R"({"id":7,"method":"ping","params":)" + deep + "}", 7},
        {"the last of two ids", R"({"id":1,"id":2,"method":"ping","x":tru})", 2},
        {"an id key written with an escape", R"({"\u0069d":9,"method":"ping",})", 9},
        {"an id beyond the range of a double", R"({"id":-1e400,"method":"ping")", -1.7976931348623157e308},
        {"two requests on one line", R"({"id":65,"method":"ping"}{"id":66,"method":"ping"})", 65},
        {"an id that is no string or number", R"({"id":[1],"method":"ping")", nullptr},
        {"an id that is null", R"({"id":null,"method":"ping")", nullptr},
        {"the id after a broken member", R"({"a":1 "id":5})", nullptr},
        {"a NUL byte before the id", std::string("{\"jsonrpc\":\"2.0\",\0\"id\":63}", 26), nullptr},
        {"an id inside a nested object only", R"({"params":{"id":3},"method":)", nullptr},
        {"a batch", R"([{"jsonrpc":"2.0","id":64,"method":"ping"}])", nullptr},
        {"a comment first", R"(/* c */ {"id":69,"method":"ping"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The ping that follows shows that an unusable line costs only itself and that reading
        // resumes at the next newline. Exactly two replies also means that the second request on a
        // shared line, id 66, is not answered separately.
        const std::vector<std::string> lines = Exchange(server, c.line + "\n" + R"({"id":99,"method":"ping"})" "\n");
        ASSERT_EQ(lines.size(), 2u);
        const json reply = json::parse(lines[0]);
        EXPECT_EQ(reply["error"]["code"], -32700);
        EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("failed to parse request: JSON parse error: ", 0),
                  0u);
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(lines[1], R"({"id":99,"jsonrpc":"2.0","result":{}})");
    }
}

TEST(McpTransport, NestingDepthIgnoresStrings)
{
    EXPECT_EQ(MCP::JsonNestingDepth(""), 0u);
    EXPECT_EQ(MCP::JsonNestingDepth(R"({"a":[1,{"b":[]}]})"), 4u);
    EXPECT_EQ(MCP::JsonNestingDepth(R"({"a":"[[[[{{{{"})"), 1u);
    // The escaped quote does not close the string, so the brackets after it are still text and
    // only the outer brace counts.
    EXPECT_EQ(MCP::JsonNestingDepth(R"({"a":"\"[[[["})"), 1u);
    // Here the backslash is itself escaped, so the next quote does close the string: one brace and
    // three brackets give 4. Treating every quote after a backslash as escaped would give 1.
    EXPECT_EQ(MCP::JsonNestingDepth(R"({"a":"\\",[[[1]]]})"), 4u);
    // Closing brackets without an opener must not push the count below zero, or the two real
    // openings after them would be hidden.
    EXPECT_EQ(MCP::JsonNestingDepth("]]]][[]"), 2u);
}

TEST(Utf8Text, CutsNeverSplitACharacter)
{
    // Oracle: the longest prefix within the budget that the system's decoder
    // accepts as valid UTF-8 (for valid input).
    const std::string samples[] = {
        "plain ascii text",
        "a\xC3\xA9" "b\xC3\xA9\xC3\xA9",
        "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
        "x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
    };
    for (const std::string& sample : samples) {
        // Running one past the sample's size covers the exact fit and a budget larger than the
        // text, both of which return it whole.
        for (size_t budget = 0; budget <= sample.size() + 1; ++budget) {
            size_t expected = std::min(budget, sample.size());
            // For a sample of euro signs, three bytes each, a budget of 4 steps back to 3, and a
            // budget of 2 steps back to the empty string.
            while (expected > 0 && !IsValidUtf8(sample.substr(0, expected)))
                --expected;
            EXPECT_EQ(Mcp::Utf8Prefix(sample, budget), sample.substr(0, expected)) << sample << " / " << budget;
        }
    }
    // Bytes that are not UTF-8 are cut like any byte.
    EXPECT_EQ(Mcp::Utf8Prefix("\xFF\xFE\xFD", 2), "\xFF\xFE");
    // Only continuation bytes, with no lead byte to step back to. Searching backwards for a
    // character start must not swallow the whole text.
    EXPECT_EQ(Mcp::Utf8Prefix("\x80\x80\x80\x80\x80", 2), "\x80\x80");
    // The literal is in two parts because b is a hex digit and would otherwise be read as part of
    // the \x82 escape. The budget of 2 falls between E2 and 82, so E2 is dropped as well.
    EXPECT_EQ(Mcp::Utf8Prefix("a\xE2\x82" "b", 2), "a"); // a truncated sequence that the cut would end inside

    EXPECT_EQ(Mcp::CutUtf8("short", 10), "short");
    // The marker counts towards the budget: 8 minus 3 for the dots leaves 5 bytes, which hold one
    // whole three-byte character, so the result has 6 bytes. Text that already fits, as above,
    // gets no marker.
    EXPECT_EQ(Mcp::CutUtf8("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 8), "\xE2\x82\xAC...");
    // A one-byte marker leaves five of the six bytes for text.
    EXPECT_EQ(Mcp::CutUtf8("abcdefgh", 6, "~"), "abcde~");
}
