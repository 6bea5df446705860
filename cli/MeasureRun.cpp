#include "cli/MeasureRun.h"

#include "cli/DatabaseCommands.h"
#include "cli/PathChecks.h"
#include "cli/SaveCoverage.h"
#include "engine/AgentDebugger.h"
#include "engine/CoverageTracker.h"
#include "engine/Debugger.h"
#include "engine/TargetLaunch.h"
#include "foundation/ChildOutput.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/StatusPipe.h"
#include "foundation/TemporaryFile.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kSettingsFileName = L".quarrow.yaml";

// Ctrl+C (or Ctrl+Break, or the console closing) during a run: the debug
// loop is asked to stop, which ends every debuggee, and the run then exits 1
// without writing the output database.
class Interruption {
public:
    static Interruption& Instance()
    {
        static Interruption instance;
        return instance;
    }

    void Install() { SetConsoleCtrlHandler(&Interruption::Handler, TRUE); }
    void Uninstall() { SetConsoleCtrlHandler(&Interruption::Handler, FALSE); }

    void Watch(IDebugger* debugger)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        debugger_ = debugger;
        if (debugger_ && requested_.load())
            debugger_->RequestStop();
    }

    bool Requested() const { return requested_.load(); }

private:
    static BOOL WINAPI Handler(DWORD type)
    {
        switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            Instance().Request();
            return TRUE;
        default:
            return FALSE;
        }
    }

    void Request()
    {
        requested_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        if (debugger_)
            debugger_->RequestStop();
    }

    std::mutex mutex_;
    IDebugger* debugger_ = nullptr;
    std::atomic<bool> requested_{false};
};

// Installed for the life of a run; the debugger is unhooked before it goes.
class InterruptionScope {
public:
    InterruptionScope() { Interruption::Instance().Install(); }
    ~InterruptionScope()
    {
        Interruption::Instance().Watch(nullptr);
        Interruption::Instance().Uninstall();
    }
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;
};

// Everything a run owns that must be released (or cleaned up) on every exit.
struct RunState {
    std::unique_ptr<Platform::NamedPipeServer> pipeServer;
    TemporaryDatabases temporaries;
    std::vector<std::wstring> mergeSources;

    void Send(const char* text)
    {
        if (pipeServer)
            pipeServer->SendStatus(text);
    }

    // An exit with code 1 once temporaries exist removes them first (on
    // any other way out, their owners do).
    int Fail()
    {
        CleanupTemporaryFiles(temporaries);
        return kExitFailure;
    }

    ~RunState()
    {
        if (pipeServer)
            pipeServer->Close();
    }
};

void WriteResultLine(const std::string& line)
{
    StandardOutputLines().WriteLine(line);
}

std::wstring CurrentDirectoryOrEmpty()
{
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? std::wstring() : current.wstring();
}

bool IsRegularFile(const std::wstring& path)
{
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error);
}

bool LoadSettings(DebuggerFilter& filter, const std::wstring& path)
{
    try {
        return filter.LoadFromFile(path);
    } catch (const std::exception& e) {
        filter.GetSettings().lastError = e.what();
        return false;
    }
}

// Steps 2 and 3: the settings file given or found. Empty when the run must
// stop (the message is already on standard error).
std::optional<std::wstring> FindSettings(const RunCommandArgs& args, DebuggerFilter& filter)
{
    const std::string_view tag = __func__;
    if (!args.configPath.empty()) {
        if (const std::optional<std::string> problem = SettingsFileProblem(args.configPath)) {
            std::cerr << "quarrow: " << *problem << std::endl;
            return std::nullopt;
        }
        if (!LoadSettings(filter, args.configPath)) {
            ReportConfigurationLoadError(args.configPath, filter);
            return std::nullopt;
        }
        Log::Debug(tag, "Using config from --config or QUARROW_CONFIG: {}", PathToUtf8String(args.configPath));
        return args.configPath;
    }

    std::vector<std::wstring> candidates;
    const std::wstring current = CurrentDirectoryOrEmpty();
    if (!current.empty())
        candidates.push_back((fs::path(current) / kSettingsFileName).wstring());
    std::error_code error;
    const fs::path program = fs::absolute(fs::path(args.programPath), error);
    if (!error) {
        const std::wstring beside = (program.parent_path() / kSettingsFileName).wstring();
        if (candidates.empty() || fs::path(beside).lexically_normal() != fs::path(candidates.front()).lexically_normal())
            candidates.push_back(beside);
    }

    for (const auto& candidate : candidates) {
        if (IsRegularFile(candidate) && LoadSettings(filter, candidate)) {
            Log::Debug(tag, "Auto-discovered config file: {}", PathToUtf8String(candidate));
            return candidate;
        }
        if (!filter.GetSettings().lastError.empty()) {
            ReportConfigurationLoadError(candidate, filter);
            return std::nullopt;
        }
    }

    std::cerr << "Error: No configuration file found." << std::endl;
    std::cerr << "Looked for " << PathToUtf8String(kSettingsFileName) << " in:" << std::endl;
    for (const auto& candidate : candidates)
        std::cerr << "  " << ShownText(fs::path(candidate).parent_path().wstring()) << std::endl;
    std::cerr << "Please create a .quarrow.yaml file in the repository or specify one with --config." << std::endl;
    return std::nullopt;
}

// The main tracker list after the run.
std::vector<CoverageTracker*> CollectTrackers(IDebugger& debugger)
{
    if (auto* agentDebugger = dynamic_cast<AgentDebugger*>(&debugger))
        return agentDebugger->CollectCoverageTrackers();
    std::vector<CoverageTracker*> trackers;
    if (CoverageTracker* tracker = debugger.GetCoverageTracker())
        trackers.push_back(tracker);
    return trackers;
}

void WarnOfUnmatchedModulePatterns(IDebugger& debugger, const DebuggerFilter& filter)
{
    auto* agentDebugger = dynamic_cast<AgentDebugger*>(&debugger);
    if (!agentDebugger)
        return;
    for (const std::wstring& pattern : agentDebugger->UnmatchedModulePatterns())
        Log::ConsoleWarning(__func__,
                            "{}: no library that the run loaded matches the modules: pattern '{}'; check its name "
                            "(a pattern with a '/' is a path from the settings file's folder)",
                            ShownText(filter.GetSettingsPath()), ShownText(pattern));
}

// The files a run reads: the program and its PDBs, the settings file, the
// baselines and their PDBs. Its outputs never replace or append to them.
std::vector<ProtectedFile> RunInputs(const std::wstring& programPath, const DebuggerFilter& filter,
                                     const std::vector<std::wstring>& baselines)
{
    std::vector<ProtectedFile> inputs;
    AddBinaryAndItsPdbs(inputs, programPath, "the program being measured");
    inputs.push_back({filter.GetSettingsPath(), "the settings file in use"});
    for (const std::wstring& baseline : baselines)
        AddBinaryAndItsPdbs(inputs, baseline, "a baseline binary of the settings");
    return inputs;
}

// The database's place without --output: ".quarrow\coverage.hitdb" in the
// working directory; empty when that cannot be read.
std::wstring DefaultOutputPath()
{
    const std::wstring current = CurrentDirectoryOrEmpty();
    if (current.empty())
        return {};
    return (fs::path(current) / L".quarrow" / L"coverage.hitdb").wstring();
}

// Where the database goes, checked before anything runs, as the save will
// use it: never one of the run's own inputs (the program, its PDB, the
// settings file, the baselines and their PDBs, a module the settings select),
// never a file that is not a database, and a place where a file can be
// written. A problem found only after the target ran to its end would lose
// the whole run's coverage.
bool CheckOutputPath(const char* tag, const CommandFiles& files)
{
    if (const std::optional<std::string> refusal = OutputRefusal(files)) {
        Log::Error(tag, "{}", *refusal);
        return false;
    }
    ReportLeftoverTemporaries(files.output);
    return true;
}

int RunMeasureSteps(const RunCommandArgs& args)
{
    const std::string_view tag = __func__;
    RunState state;

    // A path named like a device would open the device: reading one hangs,
    // writing one fails only after the target ran. Refused before anything.
    if (const std::optional<std::string> refusal =
            FirstDeviceNameRefusal({{args.programPath, "the program"},
                                    {args.configPath, "the settings file"},
                                    {args.outputPath, "the output"},
                                    {args.logFile, "the log file"}})) {
        std::cerr << "quarrow: " << *refusal << std::endl;
        return kExitFailure;
    }

    // 1-3: target name and settings.
    DebuggerFilter filter;
    const std::wstring targetName = fs::path(Utils::GetLongPath(args.programPath)).filename().wstring();
    filter.SetTargetName(targetName);
    const std::optional<std::wstring> settingsPath = FindSettings(args, filter);
    if (!settingsPath)
        return kExitFailure;
    const CoverageSettings& settings = filter.GetSettings();
    PrintSettingsWarnings(filter);

    // 4: logging.
    LogOptions logOptions;
    logOptions.level = !args.logLevel.empty() ? args.logLevel : settings.logLevel;
    logOptions.file = !args.logFile.empty() ? args.logFile : settings.logFile;
    const std::vector<std::wstring> baselines = settings.GetBaselineTargets(targetName);
    std::vector<GivenPath> settingsPaths = {{logOptions.file, "the log file"}};
    for (const std::wstring& baseline : baselines)
        settingsPaths.push_back({baseline, "the baseline binary"});
    if (const std::optional<std::string> refusal = FirstDeviceNameRefusal(settingsPaths)) {
        std::cerr << "quarrow: " << *refusal << std::endl;
        return kExitFailure;
    }
    CommandFiles files;
    files.reads = RunInputs(args.programPath, filter, baselines);
    files.output = args.outputPath.empty() ? DefaultOutputPath() : args.outputPath;
    files.filter = &filter;
    if (!StartCommandLogging(logOptions, files))
        return kExitFailure;
    const std::string rule(80, '=');
    Log::Info(tag, "{}", rule);
    Log::Info(tag, "Starting quarrow v{}", kQuarrowVersion);
    Log::Info(tag, "{}", rule);
    LogSettingsWarnings(filter);

    // 5: status pipe.
    if (!args.statusPipeName.empty()) {
        state.pipeServer = std::make_unique<Platform::NamedPipeServer>();
        if (!state.pipeServer->Create(args.statusPipeName)) {
            state.pipeServer.reset();
            Log::Error(tag, "Failed to create status pipe: {}", PathToUtf8String(args.statusPipeName));
            return kExitFailure;
        }
        Log::Debug(tag, "Status pipe created: {}", PathToUtf8String(args.statusPipeName));
        if (!state.pipeServer->IsConnected()) {
            std::cerr << "quarrow: nobody connected to the status pipe " << ShownText(args.statusPipeName)
                      << " within " << Platform::NamedPipeServer::kDefaultConnectWaitMs / 1000
                      << " s; going on, and status messages are sent only once a reader connects" << std::endl;
        }
    }

    // 6-7: settings echoed, source root, baselines.
    Log::Debug(tag, "Loaded coverage settings from: {}", PathToUtf8String(filter.GetSettingsPath()));
    if (!settings.logLevel.empty())
        Log::Debug(tag, "YAML settings.log_level: {}", settings.logLevel);
    if (!settings.logFile.empty())
        Log::Debug(tag, "YAML settings.log_file: {}", PathToUtf8String(settings.logFile));
    const std::wstring sourceRoot = settings.sourceRoot;
    const std::optional<std::string> sourceRootUtf8 = ToOptionalUtf8(sourceRoot);

    // 8: output path.
    std::wstring outputPath = args.outputPath;
    if (outputPath.empty()) {
        outputPath = DefaultOutputPath();
        if (!outputPath.empty()) {
            std::error_code ignored;
            fs::create_directories(fs::path(outputPath).parent_path(), ignored);
            Log::Debug(tag, "No --output given; the database goes to {}", PathToUtf8String(outputPath));
        }
    }
    // 9: a run without a place for its database is refused before anything
    // starts.
    if (outputPath.empty()) {
        if (!baselines.empty())
            Log::Error(tag, "Configuration contains baseline entries, but no --output path was provided");
        else
            Log::Error(tag, "No output path: the working directory cannot be read, so the default "
                            ".quarrow\\coverage.hitdb cannot be used; give one with --output");
        return kExitFailure;
    }
    files.output = outputPath;
    if (!CheckOutputPath(__func__, files))
        return kExitFailure;

    // 10: modes.
    const bool persistent = IsPersistentMode(args.mode);
    const bool favorStability = IsFavorStability(args.optimizationMode);
    Log::Info(tag, "Optimization mode: {}", args.optimizationMode);
    const std::wstring commandLine = BuildCommandLine(args.programPath, args.targetArguments);
    const bool followChildren = args.followChildren || filter.FollowChildren();
    if (followChildren)
        Log::Info(tag, "Following child processes for coverage instrumentation");

    InterruptionScope interruption;

    // 11: baselines.
    if (!baselines.empty()) {
        state.Send("Analyzing baseline binaries");
        Log::Info(tag, "Generating {} baseline coverage database(s)", baselines.size());
        for (size_t i = 0; i < baselines.size(); ++i) {
            // The same file again: its warnings were reported above.
            DebuggerFilter baselineFilter;
            baselineFilter.SetTargetName(fs::path(Utils::GetLongPath(baselines[i])).filename().wstring());
            if (!LoadSettings(baselineFilter, filter.GetSettingsPath())) {
                Log::Error(tag, "Failed to reload configuration file for baseline analysis: {}",
                           PathToUtf8String(filter.GetSettingsPath()));
                return state.Fail();
            }
            Utils::TemporaryFile* temporary = MakeTemporaryDatabase(outputPath, state.temporaries);
            if (!temporary ||
                !AnalyzeBinaryToHitdb(baselines[i], *temporary, baselineFilter, args.symbolEngine, sourceRootUtf8))
                return state.Fail();
            state.mergeSources.push_back(temporary->Path());
            if (Interruption::Instance().Requested())
                break;
        }
    }
    if (Interruption::Instance().Requested()) {
        Log::Error(tag, "Interrupted before the target started; no coverage database was written");
        return state.Fail();
    }

    // 12-15: the target, created for debugging with its output echoed.
    ChildOutputPipes pipes;
    if (!pipes.Create()) {
        Log::Error(tag, "Failed to create output capture pipes");
        return state.Fail();
    }
    state.Send("Starting application");
    Log::Debug(tag, "Creating debugged process: {}", PathToUtf8String(args.programPath));
    WriteResultLine("quarrow: collecting coverage for " + ShownText(args.programPath));

    PROCESS_INFORMATION processInfo{};
    if (!CreateDebuggedProcess(args.programPath, commandLine, pipes, processInfo, followChildren)) {
        state.Send("Failed to create process");
        return state.Fail();
    }
    LaunchedProcess target(processInfo, args.programPath);
    DebuggeeGuard guard(target);
    pipes.CloseChildEnds();
    pipes.StartReaders(StandardOutputLines().Callback());

    // 16-17: the debugger and the debug loop.
    std::unique_ptr<IDebugger> debugger;
    try {
        debugger = CreateDebugger(target, filter, persistent, favorStability, args.symbolEngine, sourceRoot,
                                  followChildren);
    } catch (const std::exception& e) {
        Log::Error(tag, "Failed to set up the debugger: {}", e.what());
        state.Send("Failed to set up the debugger");
        return state.Fail();
    }
    debugger->EnableCoverage();
    guard.Release();
    state.Send("Running target application");
    Interruption::Instance().Watch(debugger.get());
    const uint32_t runStatus = debugger->Run();
    Interruption::Instance().Watch(nullptr);
    const bool interrupted = Interruption::Instance().Requested();

    // 18: no agent file: the target never ran.
    if (runStatus == kStatusAgentMissing) {
        pipes.WaitForReaders(3000);
        pipes.Stop();
        WriteResultLine("quarrow: the target was not run and no coverage database was written");
        state.Send("Agent DLL not found");
        return state.Fail();
    }

    // 19: summary.
    std::optional<DebuggerMetrics> metrics;
    if (auto* agentDebugger = dynamic_cast<AgentDebugger*>(debugger.get())) {
        metrics = agentDebugger->GetMetrics();
        PrintSummary(*metrics);
    }
    state.Send("Processing coverage data");

    // 20: what was measured. A module whose rows or hits could not be
    // written has been named by the engine; the run then fails for that.
    const bool modulesNotWritten = metrics && metrics->modulesNotWritten > 0;
    const std::vector<CoverageTracker*> trackers = CollectTrackers(*debugger);
    if (trackers.empty() && (filter.HasModuleSelections() || followChildren) && !modulesNotWritten) {
        // The program's own reason first, as a run without libraries or
        // children gives it (a missing or mismatched PDB has said so).
        if (metrics && !metrics->mainNothingToMeasureText.empty())
            Log::Error(tag, "{}", metrics->mainNothingToMeasureText);
        const bool libraries = filter.HasModuleSelections();
        Log::Error(tag, "Nothing was measured: {} had functions to track either.",
                   libraries && followChildren ? "neither a library selected under modules: nor a followed child "
                                                 "process"
                   : libraries                 ? "no library selected under modules:"
                                               : "no followed child process");
    }
    // A modules: pattern that no library matched selected nothing, most
    // likely through a slip in its name or folder. A run cut short may not
    // have loaded them all.
    if (runStatus == 0 && !interrupted)
        WarnOfUnmatchedModulePatterns(*debugger, filter);

    // 21-22: the database. A run that failed or was interrupted, or lost a
    // module's rows, writes nothing: its coverage is incomplete, and a
    // database already at the output path stays as it was.
    const bool runFailed = (runStatus != 0 && runStatus != kStatusNothingToTrack) || modulesNotWritten;
    // The main program had nothing to measure, and nothing else was: the
    // engine has said why, and there is no database to save.
    const bool mainNothingToMeasure =
        runStatus == kStatusNothingToTrack || (metrics && metrics->mainNothingToMeasure);
    const bool nothingMeasured = mainNothingToMeasure && trackers.empty();
    const bool nothingToSave = nothingMeasured && state.mergeSources.empty();
    bool saveFailed = false;
    if (interrupted) {
        Log::Error(tag, "Interrupted: the target was ended and no coverage database was written to {}",
                   PathToUtf8String(outputPath));
    } else if (runFailed) {
        Log::Warn(tag, "The run failed; no coverage database was written to {}", PathToUtf8String(outputPath));
    } else if (nothingToSave) {
        Log::Info(tag, "Nothing was measured; no coverage database was written to {}", PathToUtf8String(outputPath));
    } else {
        saveFailed = SaveRunCoverage(*debugger, trackers, state.mergeSources, state.temporaries, outputPath,
                                     state.pipeServer.get());
        // Success is said only of a file found under the very name given.
        if (!saveFailed) {
            if (const std::optional<std::string> problem = SavedOutputProblem(outputPath)) {
                Log::Error(tag, "{}", *problem);
                saveFailed = true;
            }
        }
    }
    CleanupTemporaryFiles(state.temporaries);

    // 23-24: the rest of the target's output, then done.
    pipes.WaitForReaders(3000);
    pipes.Stop();
    state.Send("Completed");

    // 25: the exit code.
    RunOutcome outcome;
    outcome.runStatus = runStatus;
    outcome.interrupted = interrupted;
    outcome.saveFailed = saveFailed;
    outcome.nothingMeasured = nothingMeasured;
    outcome.metrics = metrics;
    outcome.outputPath = outputPath;
    return FinishRun(outcome);
}

} // namespace

std::optional<RunStatusOutcome> DescribeRunStatus(uint32_t runStatus)
{
    switch (runStatus) {
    case 0:
        return std::nullopt;
    case kStatusFailed:
        return RunStatusOutcome{"Error: Failed to attach to process", kExitFailure};
    case kStatusWaitFailed:
        return RunStatusOutcome{"Error: Waiting for debug events failed during the run; the measured processes "
                                "were ended",
                                kExitFailure};
    case kStatusNothingToTrack:
        return RunStatusOutcome{"Error: No functions passed the coverage filter - nothing to track",
                                kExitNothingToTrack};
    default:
        return RunStatusOutcome{
            fmt::format("Debugging session ended with errors: status {}", DescribeStatus(runStatus)), kExitFailure};
    }
}

int RunMeasure(const RunCommandArgs& args)
{
    try {
        return RunMeasureSteps(args);
    } catch (const std::exception& e) {
        // A file-system error while a path is made, or another surprise: one
        // message, exit code 1, never a crash.
        Log::Error(__func__, "The measure run stopped: {}", e.what());
        std::cerr << "quarrow: the measure run stopped: " << ShownText(e.what()) << std::endl;
        return kExitFailure;
    }
}

int FinishRun(const RunOutcome& outcome)
{
    const std::string output = ShownText(outcome.outputPath);
    if (outcome.interrupted)
        return kExitFailure;
    if (outcome.metrics && outcome.metrics->modulesNotWritten > 0) {
        // The engine has named each module on the console, which is why the
        // run failed (however the debug loop ended after it).
        WriteResultLine("quarrow: the run failed; no coverage database was written to " + output);
        return kExitFailure;
    }
    // The main program had nothing to measure, and neither had anything
    // else: the same exit code as a run without libraries or children, whose
    // lines are said already.
    if (outcome.nothingMeasured && outcome.runStatus == 0)
        return kExitNothingToTrack;
    if (const std::optional<RunStatusOutcome> status = DescribeRunStatus(outcome.runStatus)) {
        // Nothing to track: the engine has named the program and said why,
        // in the run's one line on the console.
        if (outcome.runStatus == kStatusNothingToTrack)
            Log::Info(__func__, "{}", status->message);
        else
            Log::Error(__func__, "{}", status->message);
        // The target ran, but its coverage is incomplete: nothing was saved,
        // and a database already at the output path stays as it was.
        if (outcome.runStatus != kStatusNothingToTrack)
            WriteResultLine("quarrow: the run failed; no coverage database was written to " + output);
        return status->exitCode;
    }
    if (outcome.saveFailed) {
        WriteResultLine("quarrow: no coverage database was written to " + output + " - see the log for the reason");
        return kExitFailure;
    }
    if (outcome.metrics && outcome.metrics->processesWithoutAgent > 0) {
        Log::Error(__func__,
                   "The agent did not start in {} measured process(es), which ran un-instrumented (see above); the "
                   "coverage database written to {} lacks their coverage.",
                   outcome.metrics->processesWithoutAgent, output);
        return kExitFailure;
    }
    WriteResultLine("quarrow: coverage written to " + output);
    if (outcome.metrics) {
        const DebuggerMetrics& metrics = *outcome.metrics;
        WriteResultLine(fmt::format("quarrow: {} of {} basic blocks hit ({:.1f}%), analysis {} ms, run {} ms",
                                    metrics.blocksHit, metrics.basicBlocks, CoveragePercent(metrics),
                                    metrics.analysisMs, metrics.executionMs));
    }
    return kExitSuccess;
}

bool IsPersistentMode(const std::string& mode)
{
    return mode == "PERSISTENT";
}

bool IsFavorStability(const std::string& optimizationMode)
{
    return optimizationMode == "FAVOR_STABILITY";
}

double CoveragePercent(const DebuggerMetrics& metrics)
{
    if (metrics.basicBlocks == 0)
        return 0.0;
    return static_cast<double>(metrics.blocksHit) / static_cast<double>(metrics.basicBlocks) * 100.0;
}

void PrintSummary(const DebuggerMetrics& metrics)
{
    Log::Info(__func__, "");
    Log::Info(__func__, "=== Coverage Summary ===");
    Log::Info(__func__, "  Basic blocks:     {:>8}", metrics.basicBlocks);
    Log::Info(__func__, "  Blocks hit:       {:>8} ({:.1f}%)", metrics.blocksHit, CoveragePercent(metrics));
    Log::Info(__func__, "  Analysis time:    {:>8} ms", metrics.analysisMs);
    Log::Info(__func__, "  Execution time:   {:>8} ms", metrics.executionMs);
    Log::Info(__func__, "");
}

std::unique_ptr<IDebugger> CreateDebugger(LaunchedProcess& target, const DebuggerFilter& filter, bool persistent,
                                          bool favorStability, const std::string& symbolEngine,
                                          const std::wstring& sourceRoot, bool followChildren)
{
    if (!symbolEngine.empty())
        Log::Info(__func__, "Using symbol engine: {}", symbolEngine);
    std::optional<std::string> root;
    if (!sourceRoot.empty()) {
        root = PathToUtf8String(sourceRoot);
        Log::Info(__func__, "Using source root: {}", *root);
    }
    auto debugger = std::make_unique<AgentDebugger>(
        std::move(target), &filter, persistent ? ExecutionMode::PERSISTENT : ExecutionMode::ONE_SHOT, followChildren);
    debugger->SetOptimizationMode(favorStability ? OptimizationMode::FAVOR_STABILITY : OptimizationMode::FAVOR_SPEED);
    if (!symbolEngine.empty())
        debugger->SetSymbolEngine(symbolEngine);
    if (root)
        debugger->SetSourceRoot(root);
    return debugger;
}
