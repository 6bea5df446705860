/*
 * Holds the state behind a server's tool calls and routes each call, by exact name, to a
 * ToolContext member function. Sessions live in two maps, one for coverage databases and one for
 * runs, and are reached through generated string ids that handlers give out and later calls pass
 * back. Handlers read their JSON arguments with the Get...Argument helpers, resolve a session id
 * to a pointer or a ready-made error, and wrap the answer with TextResult, ErrorResult or
 * StructuredResult. A SessionRegistration undoes an Add...Session unless Keep() is called on it,
 * so a reply that fails to build leaves no session behind.
 */
#include "mcp/ToolContext.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace Mcp {

namespace {

using Handler = MCP::ToolExecutorResult (ToolContext::*)(const nlohmann::json&);

// One row of the dispatch table. The handler is a pointer to member, so a new tool needs a
// ToolContext method with exactly this signature as well as its row.
struct ToolEntry {
    std::string_view name;
    Handler handler;
};

// Dispatch order; the catalogue lists the tools in the same order.
constexpr ToolEntry Tools[] = {
    {"guide", &ToolContext::Guide},
    {"discover", &ToolContext::Discover},
    {"open_coverage", &ToolContext::OpenCoverage},
    {"files", &ToolContext::Files},
    {"code", &ToolContext::Code},
    {"query", &ToolContext::Query},
    {"close", &ToolContext::Close},
    {"merge", &ToolContext::Merge},
    {"run", &ToolContext::Run},
    {"wait_run", &ToolContext::WaitRun},
    {"cancel_run", &ToolContext::CancelRun},
};

std::mt19937& IdEngine()
{
    // Seeded once, on the first call, and then shared by every ToolContext in the process.
    static std::mt19937 engine{[] {
        std::random_device source;
        return static_cast<std::mt19937::result_type>(source());
    }()};
    return engine;
}

} // namespace

ToolContext::ToolContext(std::string workspaceRoot, std::string programPath, int64_t queryTimeoutMs)
    : workspaceRoot_(std::move(workspaceRoot)), programPath_(std::move(programPath))
{
    if (programPath_.empty())
        programPath_ = Utils::ToUtf8(Utils::GetExecutablePath());
    // Only the timeout comes from the caller; the other limits are the same for every context.
    queryLimits_.timeoutMs = queryTimeoutMs;
    queryLimits_.sqlLength = 102400;
    queryLimits_.exprDepth = 250;
    queryLimits_.compoundSelect = 100;
    queryLimits_.likePatternLength = 1000;
    queryLimits_.length = 16777216;
}

ToolContext::~ToolContext()
{
    // Runs first (ending children that still run), then the databases.
    runSessions_.clear();
    // Clearing both maps by hand fixes the order here, so it doesn't hinge on the order in which
    // the members are declared.
    coverageSessions_.clear();
}

MCP::ToolExecutorResult ToolContext::Dispatch(const std::string& name, const nlohmann::json& arguments)
{
    for (const ToolEntry& tool : Tools) {
        if (tool.name == name)
            return (this->*tool.handler)(arguments);
    }
    std::string offered;
    // The names come from the catalogue rather than the table, so the reply matches what a client
    // sees when it lists the tools.
    for (const MCP::ToolInfo& info : ListTools()) {
        if (!offered.empty())
            offered += ", ";
        offered += info.name;
    }
    return ErrorResult(fmt::format("Unknown tool '{}'. This server offers: {}.", name, offered));
}

std::string ToolContext::AddCoverageSession(std::unique_ptr<Database::CoverageDatabase> database, std::string path)
{
    if (coverageSessions_.size() >= MaxCoverageSessions) {
        // A by-value parameter may live until the end of the caller's full expression. The
        // explicit reset destroys the database before the caller sees the empty id, which no real
        // session can have because ids start with a prefix.
        database.reset();
        return {};
    }
    std::string id = NewSessionId(SessionKind::Coverage);
    coverageSessions_.emplace(id, CoverageSession{std::move(database), std::move(path)});
    return id;
}

std::string ToolContext::AddRunSession(RunSession session)
{
    // Only runs in flight count, so finished ones stay in the map without using up the limit: with
    // 8 running and 20 finished a new run is refused, and once one of the 8 ends it is accepted.
    if (CountRunsInFlight() >= MaxRunsInFlight) {
        session.process.reset();
        return {};
    }
    std::string id = NewSessionId(SessionKind::Run);
    runSessions_.emplace(id, std::move(session));
    return id;
}

bool ToolContext::RemoveSession(const std::string& id)
{
    // An id is in at most one of the maps, so trying them in turn is enough. Erasing destroys the
    // session, and pointers to it from an earlier lookup must not be used afterwards.
    if (coverageSessions_.erase(id) > 0)
        return true;
    return runSessions_.erase(id) > 0;
}

SessionLookup<CoverageSession> ToolContext::FindCoverageSession(const std::string& id)
{
    // The pointer goes straight into the map node. It stays valid while other sessions are added
    // or removed, until this one is erased.
    if (auto it = coverageSessions_.find(id); it != coverageSessions_.end())
        return {&it->second, {}};
    if (runSessions_.count(id) > 0)
        return {nullptr, fmt::format("session_id '{}' is a run session, not a coverage session. Use wait_run / "
                                     "cancel_run for it, or open_coverage to open a coverage session.",
                                     id)};
    return {nullptr, fmt::format("Unknown session_id '{}'. Open a session first - open_coverage returns a "
                                 "session_id to use here.",
                                 id)};
}

SessionLookup<RunSession> ToolContext::FindRunSession(const std::string& id)
{
    if (auto it = runSessions_.find(id); it != runSessions_.end())
        return {&it->second, {}};
    if (coverageSessions_.count(id) > 0)
        return {nullptr, fmt::format("session_id '{}' is a coverage session, not a run session. Use files / code "
                                     "/ query for it, or the 'run' tool to start a run session.",
                                     id)};
    return {nullptr, fmt::format("Unknown session_id '{}'. Open a session first - the 'run' tool returns a "
                                 "session_id to use here.",
                                 id)};
}

size_t ToolContext::CountRunsInFlight() const
{
    return static_cast<size_t>(std::count_if(runSessions_.begin(), runSessions_.end(), [](const auto& entry) {
        // A session without a process counts as in flight too. RunOutputsInFlight uses the same
        // test, and the two must stay in step.
        return !entry.second.process || entry.second.process->IsRunning();
    }));
}

std::string ToolContext::NewSessionId(SessionKind kind) const
{
    const char* prefix = kind == SessionKind::Coverage ? "hitdb-" : "run-";
    for (;;) {
        // The draw is padded to eight hex digits, so 0x1a2f for a run gives "run-00001a2f". A
        // clash with an open session draws again. The id is not reserved here: it is taken only
        // once the caller inserts it.
        std::string id = fmt::format("{}{:08x}", prefix, static_cast<uint32_t>(IdEngine()()));
        if (coverageSessions_.count(id) == 0 && runSessions_.count(id) == 0)
            return id;
    }
}

std::vector<std::string> ToolContext::OpenCoveragePaths() const
{
    std::vector<std::string> paths;
    paths.reserve(coverageSessions_.size());
    // Paths come out in id order, which is random, not in the order of opening.
    for (const auto& [id, session] : coverageSessions_)
        paths.push_back(session.path);
    return paths;
}

std::vector<std::pair<std::string, std::string>> ToolContext::RunOutputsInFlight() const
{
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& [id, session] : runSessions_) {
        if (!session.process || session.process->IsRunning())
            outputs.emplace_back(id, session.outputPath);
    }
    return outputs;
}

CoverageSessionOrError ToolContext::RequireCoverageSession(const nlohmann::json& arguments)
{
    const std::optional<std::string> id = GetStringArgument(arguments, "session_id");
    // A missing, non-string or empty session_id all end up here, since GetStringArgument reports
    // them alike.
    if (!id)
        return {nullptr, ErrorResult("This tool needs a \"session_id\" argument: the id open_coverage returned for "
                                     "the coverage database to read.")};
    SessionLookup<CoverageSession> found = FindCoverageSession(*id);
    if (!found.session)
        return {nullptr, ErrorResult(std::move(found.error))};
    return {found.session, {}};
}

SessionRegistration::SessionRegistration(ToolContext& context, std::string id)
    : context_(context), id_(std::move(id))
{
}

SessionRegistration::~SessionRegistration()
{
    // An empty id means the Add call was refused, so there is nothing to take back. Otherwise this
    // also runs on an early return or an exception, and the context must still exist then.
    if (!kept_ && !id_.empty())
        context_.RemoveSession(id_);
}

std::optional<std::string> GetStringArgument(const nlohmann::json& arguments, std::string_view key)
{
    if (!arguments.is_object())
        return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string())
        return std::nullopt;
    std::string value = it->get<std::string>();
    if (value.empty())
        return std::nullopt;
    return value;
}

// The caller must pass low <= high, as std::clamp requires. The fallback is returned as given,
// without clamping.
IntegerArgument GetIntegerArgument(const nlohmann::json& arguments, std::string_view key, int64_t low, int64_t high,
                                   int64_t fallback)
{
    if (!arguments.is_object())
        return {ArgumentState::Absent, fallback};
    const auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null())
        return {ArgumentState::Absent, fallback};
    // This test has to come before is_number_integer, which is true for unsigned values as well.
    // Reading 9223372036854775808 as int64_t would turn it negative and clamp it to low instead of
    // high.
    if (it->is_number_unsigned()) {
        // Above the signed range means above any range a tool has.
        const uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return {ArgumentState::Present, high};
        return {ArgumentState::Present, std::clamp(static_cast<int64_t>(value), low, high)};
    }
    if (it->is_number_integer())
        return {ArgumentState::Present, std::clamp(it->get<int64_t>(), low, high)};
    if (it->is_number_float()) {
        // A whole number beyond the 64-bit range can only be read as a
        // double: it is clamped like any other whole number.
        const double value = it->get<double>();
        constexpr double TwoTo63 = 9223372036854775808.0;
        // The bounds differ because int64_t ends at 2^63 - 1 but does include -2^63. So 1e19 gives
        // high and -1e19 gives low, while 5.0 and 1.5 fall through to WrongType.
        if (std::trunc(value) == value && (value >= TwoTo63 || value < -TwoTo63))
            return {ArgumentState::Present, value > 0 ? high : low};
    }
    return {ArgumentState::WrongType, fallback};
}

NumberArgument GetNumberArgument(const nlohmann::json& arguments, std::string_view key, double low, double high,
                                 double fallback)
{
    if (!arguments.is_object())
        return {ArgumentState::Absent, fallback};
    const auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null())
        return {ArgumentState::Absent, fallback};
    if (!it->is_number())
        return {ArgumentState::WrongType, fallback};
    // Integers are accepted here and converted to double, so 5 and 5.0 give the same value. As
    // above, low must not exceed high.
    return {ArgumentState::Present, std::clamp(it->get<double>(), low, high)};
}

MCP::ToolExecutorResult TextResult(std::string text)
{
    return {std::move(text), false, std::nullopt};
}

MCP::ToolExecutorResult ErrorResult(std::string text)
{
    return {std::move(text), true, std::nullopt};
}

MCP::ToolExecutorResult StructuredResult(nlohmann::json object)
{
    // The text has to be made before the object is moved out below. The replace handler
    // substitutes invalid UTF-8, where the default one would throw.
    std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return {std::move(text), false, std::move(object)};
}

std::vector<std::string> ToolNames()
{
    std::vector<std::string> names;
    for (const ToolEntry& tool : Tools)
        names.emplace_back(tool.name);
    return names;
}

nlohmann::json QueryValueToJson(const Database::QueryValue& cell)
{
    // The kind decides which field of the cell is read: 1 integer, 2 real, 3 text, 4 blob. Any
    // other kind becomes JSON null.
    switch (cell.kind) {
    case 1:
        return cell.intValue;
    case 2:
        return cell.realValue;
    case 3:
        return cell.textValue;
    case 4:
        // The inner pair starts with a string, so the library builds an object with the key "blob"
        // rather than an array. That lets a client tell a blob cell from a plain number or text.
        return nlohmann::json{{"blob", cell.blobBytes}};
    default:
        return nullptr;
    }
}

nlohmann::json OptionalTextToJson(const std::optional<std::string>& text)
{
    // An empty string stays an empty JSON string; only a missing value becomes null.
    if (text)
        return *text;
    return nullptr;
}

} // namespace Mcp
