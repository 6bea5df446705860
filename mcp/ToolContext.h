#pragma once
// The state every tool of one MCP server shares - open coverage databases and
// started runs under their session ids, the workspace root, the program's own
// path and the limits of read-only SQL - and the dispatch of a tool call to
// its handler, with the helpers all handlers use.

#include "database/CoverageDatabase.h"
#include "mcp/McpServer.h"
#include "mcp/RunProcess.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Mcp {

struct CoverageSession {
    std::unique_ptr<Database::CoverageDatabase> database; // opened read-only
    std::string path;                                      // as the caller gave it
};

struct RunSession {
    std::string target;
    std::string outputPath;
    std::unique_ptr<RunProcess> process;
    // The coverage session a successful wait_run opened on outputPath; a
    // later wait_run hands it out again while it is open.
    std::string coverageSessionId;
};

enum class SessionKind { Coverage, Run };

inline constexpr size_t MaxCoverageSessions = 32;
inline constexpr size_t MaxRunsInFlight = 8;

// A session looked up by id: the session, or the text that says why not.
template <typename Session>
struct SessionLookup {
    Session* session = nullptr;
    std::string error;
};

// The coverage session a tool's "session_id" names, or the error result to answer.
struct CoverageSessionOrError {
    CoverageSession* session = nullptr;
    MCP::ToolExecutorResult error;
};

class ToolContext {
public:
    ToolContext(std::string workspaceRoot, std::string programPath, int64_t queryTimeoutMs);
    ~ToolContext();
    ToolContext(const ToolContext&) = delete;
    ToolContext& operator=(const ToolContext&) = delete;

    MCP::ToolExecutorResult Dispatch(const std::string& name, const nlohmann::json& arguments);
    std::vector<MCP::ToolInfo> ListTools() const;

    // The new id, or empty when the limit is reached (what was handed in is
    // destroyed before returning).
    std::string AddCoverageSession(std::unique_ptr<Database::CoverageDatabase> database, std::string path);
    std::string AddRunSession(RunSession session);
    bool RemoveSession(const std::string& id);
    SessionLookup<CoverageSession> FindCoverageSession(const std::string& id);
    SessionLookup<RunSession> FindRunSession(const std::string& id);
    size_t CountRunsInFlight() const;
    size_t CoverageSessionCount() const { return coverageSessions_.size(); }
    size_t RunSessionCount() const { return runSessions_.size(); }
    std::string NewSessionId(SessionKind kind) const;
    std::vector<std::string> OpenCoveragePaths() const;
    // Id and output path of every run in flight, in id order.
    std::vector<std::pair<std::string, std::string>> RunOutputsInFlight() const;
    CoverageSessionOrError RequireCoverageSession(const nlohmann::json& arguments);

    const std::string& WorkspaceRoot() const { return workspaceRoot_; }
    const std::string& ProgramPath() const { return programPath_; }
    const Database::QueryLimits& QueryLimits() const { return queryLimits_; }

    // The tools, one handler each.
    MCP::ToolExecutorResult Guide(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Discover(const nlohmann::json& arguments);
    MCP::ToolExecutorResult OpenCoverage(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Files(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Code(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Query(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Close(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Merge(const nlohmann::json& arguments);
    MCP::ToolExecutorResult Run(const nlohmann::json& arguments);
    MCP::ToolExecutorResult WaitRun(const nlohmann::json& arguments);
    MCP::ToolExecutorResult CancelRun(const nlohmann::json& arguments);

private:
    std::map<std::string, CoverageSession> coverageSessions_;
    std::map<std::string, RunSession> runSessions_;
    std::string workspaceRoot_;
    std::string programPath_;
    Database::QueryLimits queryLimits_;
};

// Keeps a just-registered session only once the reply that announces it has
// been built: unless Keep() is called, the destructor removes it again.
//
//     const std::string id = context.AddCoverageSession(std::move(database), path);
//     SessionRegistration registration(context, id);
//     MCP::ToolExecutorResult reply = StructuredResult(...id...);
//     registration.Keep();
//     return reply;
class SessionRegistration {
public:
    SessionRegistration(ToolContext& context, std::string id);
    ~SessionRegistration();
    SessionRegistration(const SessionRegistration&) = delete;
    SessionRegistration& operator=(const SessionRegistration&) = delete;
    void Keep() { kept_ = true; }

private:
    ToolContext& context_;
    std::string id_;
    bool kept_ = false;
};

// A string argument: present only when arguments is an object holding key as
// a non-empty JSON string.
std::optional<std::string> GetStringArgument(const nlohmann::json& arguments, std::string_view key);

// A numeric argument. Absent: arguments is no object, lacks key, or holds
// null there (value = the fallback). WrongType: any other non-number (and,
// for the integer form, a floating-point number within the 64-bit range);
// value = the fallback. Present: the number clamped into [low, high]; never
// refused for its size (a whole number beyond 64 bits, which the JSON
// library holds as a double, is clamped too).
enum class ArgumentState { Absent, WrongType, Present };
struct IntegerArgument {
    ArgumentState state = ArgumentState::Absent;
    int64_t value = 0;
};
struct NumberArgument {
    ArgumentState state = ArgumentState::Absent;
    double value = 0.0;
};
IntegerArgument GetIntegerArgument(const nlohmann::json& arguments, std::string_view key, int64_t low, int64_t high,
                                   int64_t fallback);
NumberArgument GetNumberArgument(const nlohmann::json& arguments, std::string_view key, double low, double high,
                                 double fallback);

MCP::ToolExecutorResult TextResult(std::string text);
MCP::ToolExecutorResult ErrorResult(std::string text);
// The object as structured content, printed with an indent of 2 as the text.
MCP::ToolExecutorResult StructuredResult(nlohmann::json object);

std::vector<std::string> ToolNames();
nlohmann::json QueryValueToJson(const Database::QueryValue& cell);
nlohmann::json OptionalTextToJson(const std::optional<std::string>& text);

struct GuideTopic {
    std::string_view name;
    std::string_view summary;
    std::string_view body;
};
// The guide's topics, in the order the index lists them.
const std::vector<GuideTopic>& GuideTopics();
const GuideTopic* FindGuideTopic(std::string_view topic);

} // namespace Mcp
