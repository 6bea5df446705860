// The run, wait_run and cancel_run tools: measurements started as background
// child quarrow processes, waited for a bounded time, cancelled, and - once
// one has succeeded - its database opened as a coverage session.

#include "mcp/RunTools.h"

#include "mcp/CoverageTools.h"

#include "foundation/FileKind.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "mcp/RunProcess.h"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <utility>

namespace Mcp {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Serves both as the default and as the upper limit of one wait_run call.
constexpr int64_t MaxWaitSeconds = 30;

const char* const NeedsSessionIdText = "This tool needs a \"session_id\" argument: the id run returned for the run "
                                       "to wait for or cancel.";

// The refusal of a run beyond the limit of runs in flight.
MCP::ToolExecutorResult RunLimitReached()
{
    return ErrorResult(fmt::format("This server already has {} runs in flight, which is its limit. Call wait_run on "
                                   "one until it reports finished, or cancel_run on a run you no longer need.",
                                   MaxRunsInFlight));
}

// Either session is set, or error holds the reply to send. The id is kept as well, because the
// answers repeat it.
struct RunSessionOrError {
    RunSession* session = nullptr;
    std::string id;
    MCP::ToolExecutorResult error;
};

// Keeps the two failures apart: a missing session_id gets the text that explains the argument, an
// unknown one gets the text from the lookup.
RunSessionOrError RequireRunSession(ToolContext& context, const json& arguments)
{
    const std::optional<std::string> id = GetStringArgument(arguments, "session_id");
    if (!id)
        return {nullptr, {}, ErrorResult(NeedsSessionIdText)};
    SessionLookup<RunSession> found = context.FindRunSession(*id);
    if (!found.session)
        return {nullptr, *id, ErrorResult(std::move(found.error))};
    return {found.session, *id, {}};
}

// The summary open_coverage answers for a session, for a run's database.
std::string CoverageBanner(const ToolContext& context, const std::string& sessionId, const std::string& path,
                           Database::CoverageDatabase& database)
{
    // The figures are queried anew on each call, under limits derived from the context's own, so
    // repeating wait_run on a finished run costs these queries again.
    const CoverageSummary summary = CollectCoverageSummary(database, FixedQueryLimits(context.QueryLimits()));
    return BuildCoverageSummary(sessionId, path, summary, ToolNames());
}

} // namespace

// Turns the exit code into the outcome WaitRun reports; only 0 counts as success and leads to
// opening the database. An empty value means the end was seen but no code could be read. Code 2
// has a text of its own, and the others, such as the 1 left by a termination, become error with
// the number in the text.
RunOutcome MapExitCode(std::optional<int32_t> exitCode)
{
    if (!exitCode)
        return {false, "unknown", "The run finished but its exit code could not be read."};
    if (*exitCode == 0)
        return {true, "success", "quarrow completed the run and wrote its coverage database."};
    if (*exitCode == 2)
        return {false, "no_functions_to_track",
                "Nothing in the target could be measured: no function passed the coverage filter, or the target's "
                "PDB is missing, cannot be read, holds no functions or does not match it. outputLines "
                "holds the one line that says which and what to do - widen the include patterns of the "
                ".quarrow.yaml, or rebuild the executable with the debug information quarrow needs."};
    return {false, "error",
            fmt::format("quarrow exited with code {}. Read outputLines for what it reported; a run can fail for "
                        "reasons that have nothing to do with coverage, such as a missing dependency of the target.",
                        *exitCode)};
}

// If the system names no temporary folder, the result is the relative path quarrow-mcp-runs under
// the current directory. Nothing is created here; ValidateRunRequest creates the folder of the
// output path it is given.
std::string RunsDirectory()
{
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    return Utils::ToUtf8(((error ? fs::path() : temporary) / L"quarrow-mcp-runs").wstring());
}

std::string DefaultRunOutputPath(const std::string& runsDirectory, const std::string& runName,
                                 const std::string& outputSetting)
{
    if (outputSetting.empty())
        return Utils::ToUtf8((fs::path(Utils::FromUtf8(runsDirectory)) / Utils::FromUtf8(runName + ".hitdb")).wstring());
    // One setting for every run: each run still writes a file of its own, so
    // that concurrent runs never overwrite each other.
    const fs::path setting(Utils::FromUtf8(outputSetting));
    std::wstring stem = setting.stem().wstring();
    // A setting that ends in a separator, such as out\, has no stem; the file is then called
    // coverage-1234-0.hitdb.
    if (stem.empty())
        stem = L"coverage";
    return Utils::ToUtf8((setting.parent_path() / (stem + L"-" + Utils::FromUtf8(runName) + L".hitdb")).wstring());
}

// Returns an empty text for a variable that is unset, empty or unreadable, so callers cannot tell
// these apart.
std::string GetEnvironmentValue(const std::string& name)
{
    const std::wstring wideName = Utils::FromUtf8(name);
    // With no buffer the call returns the size including the terminating null, while the second
    // call returns the length without it: the value abc gives 4 and then 3.
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    // A result of at least size means the value grew between the two calls and the buffer was not
    // filled. It is treated like a missing value instead of being cut.
    if (written == 0 || written >= size)
        return {};
    value.resize(written);
    return Utils::ToUtf8(value);
}

// Returns the reason for a refusal, or an empty text when the run may write there. The child
// replaces whatever is at the path, so the name, the open sessions, the runs in flight and the
// existing file are all checked before anything is started.
std::string CheckRunOutputPath(const ToolContext& context, const std::string& outputPath)
{
    if (std::string refusal = DeviceNameOutputRefusal(outputPath); !refusal.empty())
        return refusal;
    if (!HasHitdbExtension(outputPath))
        return fmt::format("output_path '{}' does not end in .hitdb. A run writes a coverage database there and "
                           "replaces whatever is already at that path, so it will only write to a path named like "
                           "one. Give the output a .hitdb name.",
                           outputPath);
    // Compared with SamePath rather than as text, since one file can be spelled in several ways.
    for (const std::string& open : context.OpenCoveragePaths()) {
        if (SamePath(open, outputPath))
            return fmt::format("output_path '{}' is a coverage database this server currently has open as a "
                               "session. The run would replace that file while the session still reads it. Close "
                               "that session first, or give the run a different output_path.",
                               outputPath);
    }
    // A run in flight may not have written its file yet, so looking at the disk would not reveal
    // this conflict; the registered output paths do.
    for (const auto& [id, output] : context.RunOutputsInFlight()) {
        if (SamePath(output, outputPath))
            return fmt::format("output_path '{}' is the output of run '{}', which is still in flight. Two runs "
                               "writing one file destroy each other's coverage. Wait for that run with wait_run or "
                               "stop it with cancel_run first, or give this run a different output_path.",
                               outputPath, id);
    }
    // A .hitdb name does not prove what a file holds, so an existing file is also judged by its
    // kind before the run may replace it.
    if (!Utils::DatabaseMayReplace(Utils::KindOfFile(Utils::FromUtf8(outputPath))))
        return fmt::format("output_path '{}' already exists and is not a coverage database this build can open. The "
                           "run would replace it. Refusing, in case that file is not what the name suggests - give "
                           "the run a new path instead.",
                           outputPath);
    return {};
}

// Goes from checks without side effects to those with them: arguments, run limit, output path,
// then ValidateRunRequest, which may create a folder, and last the start of the child. It answers
// as soon as the child is running; the result is fetched with WaitRun.
MCP::ToolExecutorResult ToolContext::Run(const json& arguments)
{
    const std::optional<std::string> target = GetStringArgument(arguments, "target");
    if (!target)
        return ErrorResult("run needs a \"target\" argument: the path to the test executable to measure coverage "
                           "for.");
    // The limit is checked before anything is created or started.
    if (CountRunsInFlight() >= MaxRunsInFlight)
        return RunLimitReached();

    RunRequest request;
    request.target = *target;
    request.configPath = GetStringArgument(arguments, "config_path").value_or("");
    // Both input paths are checked for device names before ValidateRunRequest looks them up on
    // disk. The argument's name goes along so that the refusal can say which one is meant.
    for (const auto& [argument, path] :
         {std::pair{"target", &request.target}, std::pair{"config_path", &request.configPath}}) {
        if (std::string refusal = DeviceNameInputRefusal(argument, *path); !refusal.empty())
            return ErrorResult(std::move(refusal));
    }
    // Optional values of the wrong type are passed over without an error: follow_children given as
    // a text leaves the default false, and the list a, 5, b passes only a and b to the target.
    if (arguments.is_object()) {
        if (const auto it = arguments.find("follow_children"); it != arguments.end() && it->is_boolean())
            request.followChildren = it->get<bool>();
        if (const auto it = arguments.find("target_arguments"); it != arguments.end() && it->is_array()) {
            for (const json& item : *it) {
                if (item.is_string())
                    request.targetArguments.push_back(item.get<std::string>());
            }
        }
    }

    // The name is used up even when the request is refused further down, so the numbers of started
    // runs can have gaps.
    const std::string runName = MakeRunName();
    const std::string runsDirectory = RunsDirectory();
    const std::optional<std::string> outputPath = GetStringArgument(arguments, "output_path");
    // A path from the caller is used exactly as given. Only the default gets the run name added,
    // which is why the explicit one relies on the conflict checks below.
    request.outputPath =
        outputPath ? *outputPath : DefaultRunOutputPath(runsDirectory, runName, GetEnvironmentValue("QUARROW_OUTPUT"));
    // Must come before ValidateRunRequest, which creates the output folder: a refused path should
    // leave no folder behind.
    if (std::string refusal = CheckRunOutputPath(*this, request.outputPath); !refusal.empty())
        return ErrorResult(std::move(refusal));

    // Also fills in the configuration file found beside the target, so the child's arguments and
    // the configPath in the answer name the file really used.
    const RunRequestCheck check = ValidateRunRequest(request);
    if (!check.ok)
        return ErrorResult(check.error);
    request.statusPipe = MakeStatusPipeName(runName);

    auto process = std::make_unique<RunProcess>();
    if (!process->Start(ProgramPath(), BuildChildArguments(request), request.statusPipe)) {
        Log::Error(__func__, "run {} could not start: {}", runName, process->LastError());
        return ErrorResult(fmt::format("The coverage run could not be started: {}", process->LastError()));
    }
    // The process is handed over already running. From here on the session owns it, and its
    // destructor ends the child when the session goes away.
    const std::string id = AddRunSession(RunSession{request.target, request.outputPath, std::move(process), {}});
    // The limit was checked at the top, but registering has the final say: an empty id means the
    // run got no session.
    if (id.empty())
        return RunLimitReached();
    // Keep is called only when the reply is complete. If building it throws, the client never
    // learns the id, and the registration is left without Keep.
    SessionRegistration registration(*this, id);
    json answer = {
        {"sessionId", id},
        {"target", request.target},
        {"configPath", request.configPath},
        {"outputPath", request.outputPath},
        {"nextStep", fmt::format("The run is under way. Call wait_run with session_id '{}' to wait for it; a "
                                 "successful wait opens the coverage it produced and hands back a hitdb session. "
                                 "cancel_run stops it, which discards its coverage entirely.",
                                 id)},
    };
    MCP::ToolExecutorResult reply = StructuredResult(std::move(answer));
    registration.Keep();
    return reply;
}

// Can be called again for the same run. While the child works, each call waits a bounded time and
// returns the output so far; once it has ended, the wait returns at once and the outcome is
// reported again. After a success the run's database is opened, or the session already open on it
// is reused.
MCP::ToolExecutorResult ToolContext::WaitRun(const json& arguments)
{
    RunSessionOrError found = RequireRunSession(*this, arguments);
    if (!found.session)
        return std::move(found.error);
    RunSession& session = *found.session;
    if (!session.process)
        return ErrorResult("That run session has no process associated with it.");

    // The full integer range is allowed so that the number asked for survives until the limit is
    // applied below, where the two are compared to choose the hint.
    const IntegerArgument timeout = GetIntegerArgument(arguments, "timeout_seconds",
                                                       std::numeric_limits<int64_t>::min(),
                                                       std::numeric_limits<int64_t>::max(), MaxWaitSeconds);
    // A missing, mistyped or non-positive timeout falls back to 30 s. Asking for 120 gives
    // requested 120 and waited 30, and the hint then explains the limit; asking for 10 gives 10
    // for both.
    const int64_t requested =
        timeout.state != ArgumentState::Present || timeout.value < 1 ? MaxWaitSeconds : timeout.value;
    const int64_t waited = std::min(requested, MaxWaitSeconds);
    // Blocks the tool thread for up to 30 s, plus the time the readers need to drain when the
    // child ends within the wait.
    const bool finished = session.process->Wait(waited * 1000);

    // Read after the wait, so that for a finished run the lines include what the readers took in
    // while draining.
    const RunOutput output = session.process->OutputLines();
    const bool connected = session.process->IsStatusConnected();
    json answer = {
        {"sessionId", found.id},
        {"target", session.target},
        {"outputPath", session.outputPath},
        {"finished", finished},
        {"outputLines", output.lines},
        {"droppedOutputLineCount", output.droppedCount},
        {"statusMessages", session.process->StatusMessages()},
        {"statusConnected", connected},
    };
    if (!connected)
        answer["statusNote"] =
            "No status messages were collected for this run. quarrow creates its status pipe only after its own "
            "start-up work is done (reading the configuration among it) and stops waiting for a reader shortly "
            "after, so a run that ended early, or a reader that came late, leaves this list empty; missing it costs "
            "nothing that matters, since the outcome below comes from the exit code and the output.";

    // Leaves before any exit code or outcome is added, and without touching the database, which
    // the child may still be about to write.
    if (!finished) {
        answer["stillRunning"] = true;
        answer["waitedSeconds"] = waited;
        answer["nextStep"] =
            requested > waited
                ? fmt::format("The run is still going. This server waits at most {} seconds per call, however large a "
                              "timeout_seconds it is given, because it answers nothing else while it waits - including "
                              "cancel_run. Call wait_run again to keep waiting, or cancel_run to stop the run.",
                              waited)
                : fmt::format("The run has not finished within {} seconds and is still going. Call wait_run again, "
                              "or cancel_run to stop it.",
                              waited);
        return StructuredResult(std::move(answer));
    }

    const std::optional<int32_t> exitCode = session.process->ExitCode();
    const RunOutcome outcome = MapExitCode(exitCode);
    // null tells the client that the code could not be read, which differs from a code of 0.
    answer["exitCode"] = exitCode ? json(*exitCode) : json(nullptr);
    answer["outcome"] = outcome.outcome;
    answer["outcomeDetail"] = outcome.detail;
    answer["targetOutcomeUnknown"] =
        "This is quarrow's exit code, not the target's. quarrow does not propagate the debuggee's exit code, so a "
        "successful run here does NOT mean the tests passed - read outputLines for what the target reported.";
    // A failed run still gets a structured answer with its output lines, but its output path is
    // not opened, because a file found there need not come from this run.
    if (!outcome.success)
        return StructuredResult(std::move(answer));

    // The coverage session an earlier wait opened is handed out again rather
    // than a second one opened on the same file.
    if (!session.coverageSessionId.empty()) {
        // The client may have closed that coverage session since, so the remembered id has to be
        // looked up again. If it is gone, the id is cleared and the file is opened anew below.
        SessionLookup<CoverageSession> open = FindCoverageSession(session.coverageSessionId);
        if (open.session) {
            answer["hitdbSessionId"] = session.coverageSessionId;
            answer["coverageBanner"] = CoverageBanner(*this, session.coverageSessionId, session.outputPath,
                                                      *open.session->database);
            answer["nextStep"] = fmt::format("The coverage this run produced is open as session_id '{}'. Pass that "
                                             "to files, code or query.",
                                             session.coverageSessionId);
            return StructuredResult(std::move(answer));
        }
        session.coverageSessionId.clear();
    }

    auto database = std::make_unique<Database::CoverageDatabase>();
    // Failing to open the file is reported in nextStep instead of as a tool error, so the exit
    // code and the output lines still reach the client.
    if (!database->OpenReadOnly(Utils::FromUtf8(session.outputPath))) {
        answer["nextStep"] = fmt::format("The run finished, but the coverage database at '{}' could not be opened: {}",
                                         session.outputPath, database->LastError());
        return StructuredResult(std::move(answer));
    }
    // The pointer is moved into the session on the next line. This reference to the object itself
    // remains usable for the banner as long as the session keeps the database.
    Database::CoverageDatabase& opened = *database;
    const std::string hitdbId = AddCoverageSession(std::move(database), session.outputPath);
    // An empty id means there was no room for another coverage session. The run's result stays on
    // disk, so the answer names the path to open later.
    if (hitdbId.empty()) {
        answer["nextStep"] = fmt::format("The run succeeded and wrote '{}', but this server already has {} coverage "
                                         "databases open and could not open it. Call close on one you are finished "
                                         "with, then open_coverage with that path.",
                                         session.outputPath, MaxCoverageSessions);
        return StructuredResult(std::move(answer));
    }
    // Guards the new session while the banner is queried and the reply is built, as either may
    // throw; Keep follows once the reply exists.
    SessionRegistration registration(*this, hitdbId);
    answer["hitdbSessionId"] = hitdbId;
    answer["coverageBanner"] = CoverageBanner(*this, hitdbId, session.outputPath, opened);
    answer["nextStep"] = fmt::format("The coverage this run produced is open as session_id '{}'. Pass that to files, "
                                     "code or query.",
                                     hitdbId);
    MCP::ToolExecutorResult reply = StructuredResult(std::move(answer));
    registration.Keep();
    // Remembered only after Keep, so the run does not point to a coverage session whose
    // registration was never completed. The next wait_run finds this id and reuses the session.
    session.coverageSessionId = hitdbId;
    return reply;
}

// Stops the child but leaves the run session registered, so its lines and exit code can still be
// read with wait_run until the session is closed.
MCP::ToolExecutorResult ToolContext::CancelRun(const json& arguments)
{
    RunSessionOrError found = RequireRunSession(*this, arguments);
    if (!found.session)
        return std::move(found.error);
    RunSession& session = *found.session;
    // Returns after the child has ended or the wait for that has run out, and after the readers
    // have stopped. For a run whose end is already recorded, the exit code stays as it was.
    if (session.process)
        session.process->Cancel();
    // outputExists is looked up on disk after Cancel has returned, so it shows whether a file is
    // at the path now, whichever run wrote it.
    json answer = {
        {"sessionId", found.id},
        {"target", session.target},
        {"cancelled", true},
        {"coverageDiscarded",
         "Cancelling destroys this run's coverage entirely. quarrow saves the .hitdb only after the target has run "
         "to completion, so nothing was written and there is nothing to open. Run it again to measure it."},
        {"outputExists", IsRegularFile(session.outputPath)},
        {"nextStep", fmt::format("Call close with session_id '{}' to release the session.", found.id)},
    };
    return StructuredResult(std::move(answer));
}

} // namespace Mcp
