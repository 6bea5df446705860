// The tool context: session limits and ids, dispatch, argument reading, the
// catalogue and the guide.

#include "mcp/ToolContext.h"

#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace {

// The timeout is the one setting the tests vary. The catalogue test builds one context with 250
// and one with the default, and expects to read both numbers back in the description of the query
// tool.
Mcp::ToolContext MakeContext(int64_t timeoutMs = 5000)
{
    // Returned as a prvalue, so the context is built directly in the caller's variable and nothing
    // is copied or moved.
    return Mcp::ToolContext("", "", timeoutMs);
}

// EXPECT stands here instead of ASSERT because a fatal gtest assertion contains a bare return,
// which does not compile in a function that returns a value. A failed Create therefore marks the
// test as failed and still hands the database back.
std::unique_ptr<Database::CoverageDatabase> MemoryDatabase()
{
    auto database = std::make_unique<Database::CoverageDatabase>();
    EXPECT_TRUE(database->Create(L":memory:")) << database->LastError();
    return database;
}

// A started sleeper child.
std::unique_ptr<Mcp::RunProcess> StartSleeper(int milliseconds)
{
    // The sleeper is looked up beside the test program, so the working directory does not matter.
    // Its one argument is the sleeping time in milliseconds, passed as decimal text.
    auto process = std::make_unique<Mcp::RunProcess>();
    const std::string sleeper = Utils::ToUtf8((TestSupport::ProgramDir() / L"mcp_sleeper.exe").wstring());
    EXPECT_TRUE(process->Start(sleeper, {std::to_string(milliseconds)}, "")) << process->LastError();
    return process;
}

// The session owns its process. A test that needs the process id must read it before moving the
// session into the context, because the moved-from session no longer holds the process.
Mcp::RunSession SleeperSession(int milliseconds)
{
    return Mcp::RunSession{"mcp_sleeper.exe", "out.hitdb", StartSleeper(milliseconds)};
}

// Whether the process with this id ends within the time (or is gone already).
bool ProcessEnds(uint32_t processId, DWORD milliseconds = 10000)
{
    // SYNCHRONIZE is the access right a wait needs. An id that cannot be opened counts as ended.
    // An ended child whose handle is still held elsewhere can still be opened, and the wait below
    // then returns at once.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process)
        return true;
    // A process handle becomes signalled when the process ends. With a time of 0 this merely
    // polls, and a timeout or a failed wait both count as not ended.
    const bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Polls without waiting, so the answer holds for this moment only: a child that is about to end
// still counts as running.
bool ProcessRuns(uint32_t processId)
{
    return !ProcessEnds(processId, 0);
}

} // namespace

// Fills the context to its limit, offers one database too many, then frees one place and uses it
// again. The count must read the limit after the refusal and again after the replacement.
TEST(McpSessions, CoverageSessionsStopAtThirtyTwoAndCloseWhatWasRefused)
{
    TestSupport::TempDir dir;
    auto context = MakeContext();
    std::set<std::string> ids;
    // regex_match must cover the whole string, so exactly eight lowercase hex digits have to
    // follow the prefix.
    const std::regex idPattern("hitdb-[0-9a-f]{8}");
    for (size_t i = 0; i < Mcp::MaxCoverageSessions; ++i) {
        const std::string id = context.AddCoverageSession(MemoryDatabase(), "db" + std::to_string(i));
        EXPECT_TRUE(std::regex_match(id, idPattern)) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so a size equal to the number of additions proves that no id was
    // given out twice.
    EXPECT_EQ(ids.size(), Mcp::MaxCoverageSessions);

    // The 33rd is refused and its database is closed: the file can be removed.
    const std::filesystem::path file = dir / L"refused.hitdb";
    {
        // The writer lives in its own block so that it is destroyed before the file is opened
        // again. From then on the refused database is the one whose open handle could keep the
        // file from being deleted.
        Database::CoverageDatabase writer;
        ASSERT_TRUE(writer.Create(L":memory:")) << writer.LastError();
        ASSERT_TRUE(writer.SaveToFile(file.wstring())) << writer.LastError();
    }
    auto refused = std::make_unique<Database::CoverageDatabase>();
    ASSERT_TRUE(refused->OpenReadOnly(file.wstring())) << refused->LastError();
    // The refusal shows as an empty id. The unique_ptr has been moved into the call, so closing
    // the database is up to the context and the test has nothing left to close.
    EXPECT_EQ(context.AddCoverageSession(std::move(refused), Utils::ToUtf8(file.wstring())), "");
    EXPECT_EQ(context.CoverageSessionCount(), Mcp::MaxCoverageSessions);
    std::error_code removeError;
    // Windows does not delete a file that is held open without delete sharing, so a successful
    // removal is the evidence that the refused database was closed. A false result would also mean
    // the file was not there.
    EXPECT_TRUE(std::filesystem::remove(file, removeError)) << removeError.message();

    // One closed, one more accepted.
    ASSERT_TRUE(context.RemoveSession(*ids.begin()));
    // Removing the same id a second time finds no session and answers false, while the call before
    // it answered true.
    EXPECT_FALSE(context.RemoveSession(*ids.begin()));
    const std::string again = context.AddCoverageSession(MemoryDatabase(), "again");
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(context.CoverageSessionCount(), Mcp::MaxCoverageSessions);

    // The paths, in id order.
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
        if (id != *ids.begin())
            expected.push_back(context.FindCoverageSession(id).session->path);
    }
    auto paths = context.OpenCoveragePaths();
    EXPECT_EQ(paths.size(), Mcp::MaxCoverageSessions);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "again"), paths.end());
}

// The count in flight goes 1 (quick run), 2 (no process), 8 (six sleepers), stays 8 at the
// refusal, then 7 (quick run's end seen), 8 (tenth added) and 7 (first sleeper cancelled). Each
// step builds on the one before, so the order of the blocks matters.
TEST(McpSessions, RunsInFlightStopAtEight)
{
    auto context = MakeContext();
    const std::regex idPattern("run-[0-9a-f]{8}");

    // A child that ended by itself, unobserved, still counts.
    Mcp::RunSession quick = SleeperSession(0);
    // Moving the session passes on ownership of the process object but not its address, so this
    // pointer stays usable as long as the context keeps the session.
    Mcp::RunProcess* quickProcess = quick.process.get();
    const uint32_t quickId = quickProcess->ProcessId();
    const std::string quickSession = context.AddRunSession(std::move(quick));
    EXPECT_TRUE(std::regex_match(quickSession, idPattern)) << quickSession;
    // The end is watched through a separate handle and not through the process object. The child
    // is really gone here, yet the object has not been asked, so the count below still includes
    // it.
    ASSERT_TRUE(ProcessEnds(quickId));
    EXPECT_EQ(context.CountRunsInFlight(), 1u);

    // A session without a process object counts too.
    EXPECT_FALSE(context.AddRunSession(Mcp::RunSession{"t", "o", nullptr}).empty());

    std::vector<std::string> sessions;
    std::vector<uint32_t> children;
    // Two minutes is far longer than the waits in this test, so a sleeper that ends does so
    // because it was ended. With the quick run and the session without a process, six of them make
    // 1 + 1 + 6 = 8.
    for (int i = 0; i < 6; ++i) {
        Mcp::RunSession session = SleeperSession(120000);
        children.push_back(session.process->ProcessId());
        sessions.push_back(context.AddRunSession(std::move(session)));
        EXPECT_TRUE(std::regex_match(sessions.back(), idPattern)) << sessions.back();
    }
    EXPECT_EQ(context.CountRunsInFlight(), 8u);

    // The ninth is refused and its child ended.
    Mcp::RunSession ninth = SleeperSession(120000);
    // The id is taken before the move, since it is the only way left to find the child after the
    // session has been refused and destroyed.
    const uint32_t ninthId = ninth.process->ProcessId();
    ASSERT_TRUE(ProcessRuns(ninthId));
    EXPECT_EQ(context.AddRunSession(std::move(ninth)), "");
    EXPECT_TRUE(ProcessEnds(ninthId));
    EXPECT_EQ(context.RunSessionCount(), 8u);

    // Once the quick run's end has been seen, a new run is accepted.
    EXPECT_TRUE(quickProcess->Wait(5000));
    EXPECT_EQ(quickProcess->ExitCode(), 0);
    EXPECT_EQ(context.CountRunsInFlight(), 7u);
    Mcp::RunSession tenth = SleeperSession(120000);
    children.push_back(tenth.process->ProcessId());
    EXPECT_FALSE(context.AddRunSession(std::move(tenth)).empty());
    EXPECT_EQ(context.CountRunsInFlight(), 8u);

    // A cancelled run no longer counts; its session stays registered.
    Mcp::SessionLookup<Mcp::RunSession> first = context.FindRunSession(sessions[0]);
    ASSERT_NE(first.session, nullptr);
    first.session->process->Cancel();
    // The time of 0 demands that the child is already gone when Cancel returns, in contrast to the
    // refusal above, where up to ten seconds are allowed.
    EXPECT_TRUE(ProcessEnds(children[0], 0));
    EXPECT_EQ(first.session->process->ExitCode(), 1);
    EXPECT_EQ(context.CountRunsInFlight(), 7u);
    // Registered are the quick run, the one without a process, six sleepers and the tenth run,
    // which makes 9. In flight are 7 of them, without the quick run and the cancelled one. The
    // limit of eight therefore applies to runs in flight and not to registered sessions.
    EXPECT_EQ(context.RunSessionCount(), 9u);

    // Closing a running run ends its child.
    ASSERT_TRUE(ProcessRuns(children[1]));
    // RemoveSession takes ids of both kinds; the coverage test above closes its databases through
    // the same call.
    EXPECT_TRUE(context.RemoveSession(sessions[1]));
    EXPECT_TRUE(ProcessEnds(children[1]));
}

// The process ids are kept outside the inner block, because the sessions are destroyed together
// with the context at its end. The children would sleep for two minutes and the check waits ten
// seconds, so they cannot pass it by finishing on their own.
TEST(McpSessions, EndingTheContextEndsEveryRunningChild)
{
    std::vector<uint32_t> children;
    {
        auto context = MakeContext();
        for (int i = 0; i < 2; ++i) {
            Mcp::RunSession session = SleeperSession(120000);
            children.push_back(session.process->ProcessId());
            EXPECT_FALSE(context.AddRunSession(std::move(session)).empty());
        }
        EXPECT_FALSE(context.AddCoverageSession(MemoryDatabase(), "x").empty());
    }
    for (uint32_t child : children)
        EXPECT_TRUE(ProcessEnds(child));
}

// A lookup separates three outcomes: the session with an empty error, an id that belongs to the
// other kind, and an unknown id. The second names the tools that fit the id, so the exact wording
// is compared.
TEST(McpSessions, IdsOfOneKindGivenToTheOtherAreNamedAsSuch)
{
    auto context = MakeContext();
    const std::string coverage = context.AddCoverageSession(MemoryDatabase(), "c.hitdb");
    const std::string run = context.AddRunSession(Mcp::RunSession{"t", "o", nullptr});
    ASSERT_NE(coverage, run);

    EXPECT_NE(context.FindCoverageSession(coverage).session, nullptr);
    EXPECT_EQ(context.FindCoverageSession(coverage).error, "");
    EXPECT_EQ(context.FindCoverageSession(run).error,
              "session_id '" + run +
                  "' is a run session, not a coverage session. Use wait_run / cancel_run for it, or open_coverage "
                  "to open a coverage session.");
    EXPECT_EQ(context.FindCoverageSession("hitdb-00000000x").error,
              "Unknown session_id 'hitdb-00000000x'. Open a session first - open_coverage returns a session_id to "
              "use here.");
    EXPECT_NE(context.FindRunSession(run).session, nullptr);
    EXPECT_EQ(context.FindRunSession(coverage).error,
              "session_id '" + coverage +
                  "' is a coverage session, not a run session. Use files / code / query for it, or the 'run' tool "
                  "to start a run session.");
    EXPECT_EQ(context.FindRunSession("nope").error,
              "Unknown session_id 'nope'. Open a session first - the 'run' tool returns a session_id to use here.");

    const std::string needsId = "This tool needs a \"session_id\" argument: the id open_coverage returned for the "
                                "coverage database to read.";
    // A missing member, an empty string, a number, a null and arguments that are no object at all
    // must give the same text. The caller is told what to pass and not how the reading failed.
    for (const json& arguments : {json::object(), json{{"session_id", ""}}, json{{"session_id", 5}},
                                  json{{"session_id", nullptr}}, json::array(), json("hitdb-1")}) {
        Mcp::CoverageSessionOrError found = context.RequireCoverageSession(arguments);
        EXPECT_EQ(found.session, nullptr) << arguments;
        EXPECT_TRUE(found.error.isError);
        EXPECT_EQ(found.error.text, needsId) << arguments;
    }
    // A non-empty string gets past the argument check and goes on to the lookup, whose message
    // about the wrong kind must reach the caller instead of the general one.
    EXPECT_TRUE(context.RequireCoverageSession(json{{"session_id", run}}).error.text.find("is a run session") !=
                std::string::npos);
    EXPECT_NE(context.RequireCoverageSession(json{{"session_id", coverage}}).session, nullptr);
}

TEST(McpSessions, NewIdsAreFreshAndWellFormed)
{
    // No session is registered here, so the ids differ by their random part alone. 200 rounds give
    // 400 ids, and the bound of more than 390 tolerates up to nine repeats. The prefixes keep the
    // two kinds from colliding with each other.
    auto context = MakeContext();
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string coverage = context.NewSessionId(Mcp::SessionKind::Coverage);
        const std::string run = context.NewSessionId(Mcp::SessionKind::Run);
        EXPECT_TRUE(std::regex_match(coverage, std::regex("hitdb-[0-9a-f]{8}"))) << coverage;
        EXPECT_TRUE(std::regex_match(run, std::regex("run-[0-9a-f]{8}"))) << run;
        seen.insert(coverage);
        seen.insert(run);
    }
    EXPECT_GT(seen.size(), 390u); // 32-bit random values: repeats are next to impossible
}

TEST(McpSessions, ASessionIsKeptOnlyOnceItsReplyIsBuilt)
{
    auto context = MakeContext();
    // Follows the order a tool needs: add the session, guard it, build the reply, then keep it.
    // Without the guard, a failure while building the reply would leave a session open whose id
    // the client never received.
    const auto buildReply = [&](bool fail) {
        const std::string id = context.AddCoverageSession(MemoryDatabase(), "p");
        // Unless Keep is called, the destructor takes the session out of the context again. The
        // exception below triggers that while the stack unwinds, which is why the count afterwards
        // is 0.
        Mcp::SessionRegistration registration(context, id);
        if (fail)
            throw std::runtime_error("reply failed");
        MCP::ToolExecutorResult reply = Mcp::StructuredResult(json{{"session_id", id}});
        // Must stay after the reply is built. Called earlier, it would keep the session even when
        // building the reply throws.
        registration.Keep();
        return reply;
    };
    EXPECT_THROW(buildReply(true), std::runtime_error);
    EXPECT_EQ(context.CoverageSessionCount(), 0u);
    const MCP::ToolExecutorResult kept = buildReply(false);
    ASSERT_EQ(context.CoverageSessionCount(), 1u);
    EXPECT_NE(context.FindCoverageSession(kept.structuredContent->at("session_id")).session, nullptr);
}

TEST(McpDispatch, UnknownToolsListTheCatalogueAndToolsWithoutArgumentsSaySo)
{
    auto context = MakeContext();
    const std::string offered =
        "guide, discover, open_coverage, files, code, query, close, merge, run, wait_run, cancel_run";
    // Tool names are matched exactly: a capital letter or a trailing space makes a name unknown,
    // and the message quotes it unchanged so that the space can be seen.
    for (const std::string name : {"Guide", "", "guide ", "nope"}) {
        const MCP::ToolExecutorResult result = context.Dispatch(name, json::object());
        EXPECT_TRUE(result.isError);
        EXPECT_FALSE(result.structuredContent);
        EXPECT_EQ(result.text, "Unknown tool '" + name + "'. This server offers: " + offered + ".");
    }
    // Every tool but guide, called without its arguments, says what it needs.
    const std::string needsSession = "This tool needs a \"session_id\" argument: the id open_coverage returned for "
                                     "the coverage database to read.";
    // Holds the arguments to send and the full text expected back. The tools not listed are
    // handled in the loop. discover has no required argument, so a folder that does not exist is
    // what makes it fail.
    const std::map<std::string, std::pair<json, std::string>> built = {
        {"discover",
         {json{{"root", "Z:\\no\\such\\folder"}},
          "'Z:\\no\\such\\folder' is not a directory that could be searched."}},
        {"open_coverage",
         {json::object(),
          "open_coverage needs a \"path\" argument: the absolute path to a .hitdb coverage database file."}},
        {"files", {json::object(), needsSession}},
        {"code", {json::object(), needsSession}},
        {"query", {json::object(), needsSession}},
        {"close",
         {json::object(), "close needs a \"session_id\" argument: the id of the session to release, of either kind."}},
        {"merge",
         {json::object(), "merge needs an \"input_paths\" argument: an array of at least 2 paths to existing .hitdb "
                          "coverage database files to combine."}},
    };
    // Walks the real list of tools and not the map, so a tool added later without an expectation
    // ends in the failure at the bottom instead of going unnoticed.
    for (const std::string& name : Mcp::ToolNames()) {
        const auto known = built.find(name);
        const MCP::ToolExecutorResult result =
            context.Dispatch(name, known != built.end() ? known->second.first : json::object());
        // Without a topic the guide answers with its index, so an empty call is a success here.
        if (name == "guide") {
            EXPECT_FALSE(result.isError);
            continue;
        }
        EXPECT_TRUE(result.isError) << name;
        // Tools in the map are compared word for word. For the run tools only the beginning is
        // checked: rfind with position 0 can match at the start alone, so a result of 0 means that
        // the text begins with the phrase.
        if (known != built.end())
            EXPECT_EQ(result.text, known->second.second);
        // The run tools answer their own refusal of the missing argument.
        else if (name == "run")
            EXPECT_EQ(result.text.rfind("run needs a \"target\" argument", 0), 0u) << result.text;
        else if (name == "wait_run" || name == "cancel_run")
            EXPECT_EQ(result.text.rfind("This tool needs a \"session_id\" argument", 0), 0u) << result.text;
        else
            ADD_FAILURE() << "no expectation for " << name;
    }
}

TEST(McpArguments, StringsThatAreMissingNotStringsOrEmptyAreAbsent)
{
    // An empty optional stands for absent. The cases fix the borders: the key is case-sensitive,
    // an empty string is absent, a single space is a value, and arguments that are no object are
    // absent instead of an error.
    struct Case {
        json arguments;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {json::object(), std::nullopt},
        {json{{"k", nullptr}}, std::nullopt},
        {json{{"k", 1}}, std::nullopt},
        {json{{"k", true}}, std::nullopt},
        {json{{"k", json::array({"a"})}}, std::nullopt},
        {json{{"k", json{{"a", "b"}}}}, std::nullopt},
        {json{{"k", ""}}, std::nullopt},
        {json{{"K", "x"}}, std::nullopt},
        {json::array({"k", "x"}), std::nullopt},
        {json("k"), std::nullopt},
        {json(), std::nullopt},
        {json{{"k", "x"}}, "x"},
        {json{{"k", " "}}, " "},
        {json{{"k", "\xC3\xA9"}}, "\xC3\xA9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mcp::GetStringArgument(c.arguments, "k"), c.expected) << c.arguments;
}

TEST(McpArguments, NumbersAreClampedNeverRefusedForTheirSize)
{
    using State = Mcp::ArgumentState;
    // The JSON library holds whole numbers as signed, unsigned or double, and the cases cover all
    // three. 18446744073709551615 fits only the unsigned form: cast to int64_t it would be -1 and
    // clamp to 1, where 100 is expected.
    struct Case {
        json arguments;
        State state;
        int64_t value;
    };
    // Range 1..100, fallback 20.
    const Case integers[] = {
        {json::object(), State::Absent, 20},
        {json{{"n", nullptr}}, State::Absent, 20},
        {json::array(), State::Absent, 20},
        {json{{"n", 5}}, State::Present, 5},
        {json{{"n", 1}}, State::Present, 1},
        {json{{"n", 100}}, State::Present, 100},
        {json{{"n", 0}}, State::Present, 1},
        {json{{"n", -7}}, State::Present, 1},
        {json{{"n", 101}}, State::Present, 100},
        {json{{"n", std::numeric_limits<int64_t>::min()}}, State::Present, 1},
        {json{{"n", std::numeric_limits<int64_t>::max()}}, State::Present, 100},
        {json::parse(R"({"n":18446744073709551615})"), State::Present, 100},
        {json::parse(R"({"n":9223372036854775808})"), State::Present, 100},
        // Whole numbers beyond 64 bits, which the JSON library holds as doubles.
        {json::parse(R"({"n":1e30})"), State::Present, 100},
        {json::parse(R"({"n":-1e30})"), State::Present, 1},
        {json::parse(R"({"n":123456789012345678901234567890})"), State::Present, 100},
        {json::parse(R"({"n":-123456789012345678901234567890})"), State::Present, 1},
        {json::parse(R"({"n":18446744073709551616})"), State::Present, 100},
        {json::parse(R"({"n":1.7976931348623157e308})"), State::Present, 100},
        {json{{"n", 5.0}}, State::WrongType, 20},
        {json{{"n", 2.5}}, State::WrongType, 20},
        {json{{"n", "5"}}, State::WrongType, 20},
        {json{{"n", true}}, State::WrongType, 20},
        {json{{"n", json::array({5})}}, State::WrongType, 20},
    };
    // The state and the value are checked separately because the value is filled in every case: an
    // absent or wrongly typed argument carries the fallback of 20. A fraction, and even 5.0, is
    // the wrong type, while 1e30 is present and clamped to 100.
    for (const Case& c : integers) {
        const Mcp::IntegerArgument got = Mcp::GetIntegerArgument(c.arguments, "n", 1, 100, 20);
        EXPECT_EQ(got.state, c.state) << c.arguments;
        EXPECT_EQ(got.value, c.value) << c.arguments;
    }

    // Here fractions and whole numbers are both accepted. The fallback equals the upper bound, so
    // a value of 100 can come from 1e300 or from the text "50"; the state alone tells the two
    // apart.
    struct NumberCase {
        json arguments;
        State state;
        double value;
    };
    // Range 0..100, fallback 100.
    const NumberCase numbers[] = {
        {json::object(), State::Absent, 100},
        {json{{"n", nullptr}}, State::Absent, 100},
        {json{{"n", 50.5}}, State::Present, 50.5},
        {json{{"n", 7}}, State::Present, 7},
        {json{{"n", -0.01}}, State::Present, 0},
        {json{{"n", 1e300}}, State::Present, 100},
        {json{{"n", -1e300}}, State::Present, 0},
        {json::parse(R"({"n":18446744073709551615})"), State::Present, 100},
        {json{{"n", "50"}}, State::WrongType, 100},
        {json{{"n", false}}, State::WrongType, 100},
    };
    for (const NumberCase& c : numbers) {
        const Mcp::NumberArgument got = Mcp::GetNumberArgument(c.arguments, "n", 0.0, 100.0, 100.0);
        EXPECT_EQ(got.state, c.state) << c.arguments;
        EXPECT_DOUBLE_EQ(got.value, c.value) << c.arguments;
    }
}

TEST(McpResults, BuildersAndCellConversion)
{
    const MCP::ToolExecutorResult structured = Mcp::StructuredResult(json{{"b", 1}, {"a", "\xC3\xA9"}});
    // The JSON object sorts its keys, so "a" is printed first although "b" was given first. The
    // text is indented by two spaces and keeps the accented letter as UTF-8 instead of escaping
    // it.
    EXPECT_EQ(structured.text, "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": 1\n}");
    EXPECT_FALSE(structured.isError);
    EXPECT_EQ(*structured.structuredContent, (json{{"a", "\xC3\xA9"}, {"b", 1}}));
    // Invalid UTF-8 in the object does not make the result throw.
    const MCP::ToolExecutorResult invalid = Mcp::StructuredResult(json{{"a", "x\xFFy"}});
    // The lone byte FF is not valid UTF-8 and comes out as the replacement character U+FFFD, which
    // is EF BF BD in UTF-8. With its default error handling the JSON library would throw while
    // printing this string.
    EXPECT_EQ(invalid.text, "{\n  \"a\": \"x\xEF\xBF\xBDy\"\n}");

    // One cell is reused throughout, so the fields of earlier steps stay filled. That shows that
    // kind alone decides which field is read. A fresh cell converts to null.
    Database::QueryValue cell;
    EXPECT_EQ(Mcp::QueryValueToJson(cell), json(nullptr));
    cell.kind = 1;
    cell.intValue = -5;
    EXPECT_EQ(Mcp::QueryValueToJson(cell), json(-5));
    cell.kind = 2;
    cell.realValue = 2.5;
    EXPECT_EQ(Mcp::QueryValueToJson(cell), json(2.5));
    cell.kind = 3;
    cell.textValue = "t";
    EXPECT_EQ(Mcp::QueryValueToJson(cell), json("t"));
    cell.kind = 4;
    cell.blobBytes = 10;
    // A blob is reported by its size in bytes and not by its content.
    EXPECT_EQ(Mcp::QueryValueToJson(cell).dump(), R"({"blob":10})");
    cell.kind = 9;
    // A kind without a conversion of its own gives null, although the number, text and blob fields
    // still hold values from the steps above.
    EXPECT_EQ(Mcp::QueryValueToJson(cell), json(nullptr));

    // Missing text and empty text stay distinguishable: the first becomes null, the second an
    // empty string.
    EXPECT_EQ(Mcp::OptionalTextToJson(std::nullopt), json(nullptr));
    EXPECT_EQ(Mcp::OptionalTextToJson(std::string()), json(""));
}

namespace {

// Every member name a schema object may use.
void ExpectOnlySchemaMembers(const json& schema, const std::string& where)
{
    // Static, so the recursive calls share one set instead of building it again for each nested
    // schema.
    static const std::set<std::string> allowed = {"description", "items", "minItems", "properties", "required",
                                                  "type"};
    // A fatal failure returns from this call only. The caller goes on with the next member or
    // tool.
    ASSERT_TRUE(schema.is_object()) << where;
    for (const auto& [key, value] : schema.items()) {
        EXPECT_TRUE(allowed.count(key)) << where << " has " << key;
        if (key == "properties") {
            // The keys under "properties" are names chosen by the tool, so they are not held
            // against the allowed set; the schemas below them are. The path grows on the way down,
            // for example to "code output.segments[].reason".
            for (const auto& [name, property] : value.items()) {
                EXPECT_TRUE(property.contains("description")) << where << "." << name;
                ExpectOnlySchemaMembers(property, where + "." + name);
            }
        } else if (key == "items") {
            EXPECT_FALSE(value.contains("description")) << where << "[]";
            ExpectOnlySchemaMembers(value, where + "[]");
        } else if (key == "required") {
            // A required name must be described beside it in the same schema. "properties" is
            // looked up inside the loop, so a schema with an empty "required" list does not need
            // it.
            for (const json& name : value)
                EXPECT_TRUE(schema.at("properties").contains(name)) << where << " requires " << name;
        }
    }
}

} // namespace

TEST(McpCatalogue, ElevenToolsInDispatchOrderWithWellFormedSchemas)
{
    // 250 differs from the default of MakeContext, so finding it in a description shows that the
    // text is filled from the context and is not fixed.
    const auto context = MakeContext(250);
    const std::vector<MCP::ToolInfo> tools = context.ListTools();
    ASSERT_EQ(tools.size(), 11u);
    std::vector<std::string> names;
    std::vector<std::string> withOutput;
    for (const MCP::ToolInfo& tool : tools) {
        names.push_back(tool.name);
        // A null output schema marks a tool that declares no structured answer; the list collected
        // here is compared in full below.
        if (!tool.outputSchema.is_null())
            withOutput.push_back(tool.name);
        EXPECT_EQ(tool.inputSchema.at("type"), "object");
        ExpectOnlySchemaMembers(tool.inputSchema, tool.name + " input");
        if (!tool.outputSchema.is_null())
            ExpectOnlySchemaMembers(tool.outputSchema, tool.name + " output");
        const std::string printed = json{{"d", tool.description}, {"i", tool.inputSchema}, {"o", tool.outputSchema}}.dump();
        // The compact dump also prints an empty JSON object as {}, so a schema with an empty
        // object in it fails here just like a text whose placeholder was never replaced.
        EXPECT_EQ(printed.find("{}"), std::string::npos) << tool.name << " has an unfilled placeholder";
    }
    EXPECT_EQ(names, Mcp::ToolNames());
    EXPECT_EQ(withOutput, (std::vector<std::string>{"discover", "files", "code", "query", "merge"}));

    // Returns a copy of the tool. Because the copy is not const, operator[] on its schemas gives
    // null for a missing member, and the comparison then fails in the normal way.
    const auto find = [&](const std::string& name) { return *std::find_if(tools.begin(), tools.end(), [&](auto& t) { return t.name == name; }); };
    // Tools without required arguments still carry the member, as an empty array; at() would throw
    // if it were left out.
    EXPECT_EQ(find("guide").inputSchema.at("required"), json::array());
    EXPECT_EQ(find("discover").inputSchema.at("required"), json::array());
    EXPECT_EQ(find("files").inputSchema["properties"]["limit"]["description"],
              "How many files to return. Clamped to 1-100; defaults to 20.");
    EXPECT_EQ(find("query").inputSchema["properties"]["max_rows"]["description"].get<std::string>().rfind(
                  "How many rows to return. Clamped to 1-1000; defaults to 200.", 0),
              0u);
    EXPECT_NE(find("query").description.find("A statement still running after 250 ms is stopped"), std::string::npos);
    // Index 5 is query in catalogue order: guide, discover, open_coverage, files, code, query.
    // Moving a tool in the list means changing this number too.
    EXPECT_NE(MakeContext().ListTools()[5].description.find("after 5000 ms"), std::string::npos);
    for (const char* property : {"reason", "contextBefore", "contextAfter"})
        EXPECT_EQ(find("code").outputSchema["properties"]["segments"]["items"]["properties"][property]["type"],
                  json::array({"string", "null"}));
    const json inputPaths = find("merge").inputSchema["properties"]["input_paths"];
    // Agrees with the refusal text of merge, which asks for an array of at least 2 paths.
    EXPECT_EQ(inputPaths["minItems"], 2);
    EXPECT_EQ(inputPaths["items"], json({{"type", "string"}}));
    EXPECT_EQ(find("merge").outputSchema["required"],
              json::array({"outputPath", "inputDatabases", "totalModules", "totalFiles", "totalFunctions",
                           "totalBasicBlocks", "mergedHitCounts", "remappedModules", "remappedFiles", "nextStep"}));
    EXPECT_EQ(find("run").inputSchema["properties"]["target_arguments"]["items"], json({{"type", "string"}}));
}

// The guide names each tool argument as the tools take it: the camel-case
// form of an argument appears only where an answer has a member of that name.
TEST(McpGuide, ArgumentsAreNamedAsTheToolsTakeThem)
{
    auto context = MakeContext();
    std::set<std::string> arguments;
    std::set<std::string> answerMembers;
    // A std::function and not a plain lambda, because it has to call itself by name. It gathers
    // member names at every depth, through nested objects as well as array items.
    const std::function<void(const json&)> collectMembers = [&](const json& schema) {
        if (!schema.is_object())
            return;
        if (const auto properties = schema.find("properties"); properties != schema.end()) {
            for (const auto& [name, member] : properties->items()) {
                answerMembers.insert(name);
                collectMembers(member);
            }
        }
        if (const auto items = schema.find("items"); items != schema.end())
            collectMembers(*items);
    };
    for (const MCP::ToolInfo& tool : context.ListTools()) {
        for (const auto& [name, property] : tool.inputSchema["properties"].items())
            arguments.insert(name);
        collectMembers(tool.outputSchema);
    }
    const auto camel = [](const std::string& name) {
        std::string out;
        // An underscore followed by another character is dropped and that character is raised, so
        // max_coverage_percent becomes maxCoveragePercent. The ++i skips the character just used,
        // and an underscore at the very end is kept.
        for (size_t i = 0; i < name.size(); ++i)
            out += name[i] == '_' && i + 1 < name.size() ? static_cast<char>(std::toupper(name[++i])) : name[i];
        return out;
    };
    for (const char* topic : {"workflow", "config", "excludes", "baseline", "merging", "uncovered", "children",
                              "libraries"}) {
        const std::string body = context.Guide(json{{"topic", topic}}).text;
        for (const std::string& argument : arguments) {
            const std::string wrong = "`" + camel(argument) + "`";
            // Arguments without an underscore look the same in both forms and prove nothing, so
            // they are skipped. So are names that an answer really has as a member, since the
            // guide may rightly mention those.
            if (camel(argument) != argument && answerMembers.count(camel(argument)) == 0)
                EXPECT_EQ(body.find(wrong), std::string::npos) << topic << " names " << wrong;
        }
    }
    // The loop above only shows that wrong names are missing, which a guide naming no argument at
    // all would also satisfy. This checks that a right one is there.
    EXPECT_NE(context.Guide(json{{"topic", "uncovered"}}).text.find("`max_coverage_percent`"), std::string::npos);
}

TEST(McpGuide, IndexTopicsAndUnknownTopics)
{
    auto context = MakeContext();
    const std::string index =
        "# quarrow guide\n\nCall `guide` again with one of these as `topic`.\n\n"
        "- **`workflow`** - The whole loop, and the things that mislead. Start here.\n"
        "- **`config`** - Writing a .quarrow.yaml, and the pattern rules that actually bite.\n"
        "- **`excludes`** - Keeping the CRT, STL and Windows SDK out of the report.\n"
        "- **`baseline`** - Static libraries, base symbols, and code no test binary links.\n"
        "- **`merging`** - Measuring a suite: several runs, one merged database.\n"
        "- **`uncovered`** - Finding uncovered and dead code systematically, with SQL.\n"
        "- **`children`** - Targets whose real work happens in a child process.\n"
        "- **`libraries`** - Measuring code in DLLs: selecting shared libraries under modules:.\n";
    // No topic, an empty one, a number and a null in place of the arguments all lead to the index
    // instead of an error, in line with how string arguments are read elsewhere.
    for (const json& arguments : {json::object(), json{{"topic", ""}}, json{{"topic", 3}}, json()}) {
        const MCP::ToolExecutorResult result = context.Guide(arguments);
        EXPECT_FALSE(result.isError);
        EXPECT_EQ(result.text, index);
    }

    const std::pair<const char*, const char*> titles[] = {
        {"workflow", "# The whole loop\n"},
        {"config", "# Writing a .quarrow.yaml\n"},
        {"excludes", "# Excluding SDK, CRT and other external code\n"},
        {"baseline", "# Baselines, static libraries and base symbols\n"},
        {"merging", "# Measuring a whole suite and merging the results\n"},
        {"uncovered", "# Finding uncovered and dead code systematically\n"},
        {"children", "# Targets that do their work in a child process\n"},
        {"libraries", "# Code that lives in a DLL\n"},
    };
    size_t total = 0;
    for (const auto& [topic, title] : titles) {
        const MCP::ToolExecutorResult result = context.Guide(json{{"topic", topic}});
        EXPECT_FALSE(result.isError) << topic;
        EXPECT_EQ(result.text.rfind(title, 0), 0u) << topic;
        // The sizes are in bytes. Eight topics at the lower bound would make 11200, so the total
        // demanded below, above 16000, also asks for an average of more than 2000 for each topic.
        EXPECT_GE(result.text.size(), 1400u) << topic;
        EXPECT_LE(result.text.size(), 3500u) << topic;
        total += result.text.size();
    }
    EXPECT_GT(total, 16000u);

    const std::string topics =
        "'workflow', 'config', 'excludes', 'baseline', 'merging', 'uncovered', 'children', 'libraries'";
    // Topics are matched exactly, without trimming or ignoring case. The quoted topic in the
    // message shows a stray space to the caller.
    for (const char* topic : {"Workflow", " workflow", "workflow ", "nope"}) {
        const MCP::ToolExecutorResult result = context.Guide(json{{"topic", topic}});
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(result.text, std::string("There is no guide topic '") + topic + "'. The topics are: " + topics +
                                   ". Call guide with no topic for a summary of each.");
    }
}
