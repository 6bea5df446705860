#pragma once
// One measurement run: a child quarrow process in measure mode, started in
// the background inside a job object that ends it (and everything it started)
// when the run goes away. Its standard output and error are kept as lines,
// and the status texts it sends over its status pipe are collected.
//
// The pieces before a start are free functions: the checks of a request, the
// names of a run and of its status pipe, and the child's command line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Mcp {

// One run as the run tool assembles it (all texts UTF-8).
struct RunRequest {
    std::string configPath;  // empty: the .quarrow.yaml beside the target (filled in by the checks)
    std::string outputPath;  // the .hitdb the child writes
    std::string statusPipe;  // without the \\.\pipe\ prefix; empty: none
    std::string target;
    std::vector<std::string> targetArguments;
    bool followChildren = false;
};

struct RunRequestCheck {
    bool ok = false;
    std::string error;
};

// The checks made before anything starts (target, settings file, output
// folder, created when missing). Fills in configPath when it was empty.
RunRequestCheck ValidateRunRequest(RunRequest& request);
// "<server process id>-<n>", n counting this server's runs from 0.
std::string MakeRunName();
// "quarrow-mcp-<run name>-<16 random hexadecimal digits>": nobody can guess
// the name in advance and take it first.
std::string MakeStatusPipeName(const std::string& runName);
// --config, --output, --status-pipe, --follow-children, "--", the target and
// its arguments.
std::vector<std::string> BuildChildArguments(const RunRequest& request);

// One argument as the C runtime's command-line parser reads it back
// (Utils::QuoteCommandLineArgument).
std::wstring QuoteArgument(const std::string& argument);
// The executable in double quotes followed by the quoted arguments
// (Utils::BuildCommandLine).
std::wstring BuildCommandLine(const std::string& executable, const std::vector<std::string>& arguments);

struct RunOutput {
    std::vector<std::string> lines; // newest kept lines, oldest first
    uint64_t droppedCount = 0;      // earlier lines no longer kept
};

class RunProcess {
public:
    static constexpr size_t MaxOutputLines = 500;
    static constexpr int64_t StatusConnectRetryMs = 100;
    static constexpr int64_t StatusConnectWindowMs = 120000;
    static constexpr int64_t DrainBudgetMs = 3000;

    RunProcess();
    ~RunProcess(); // ends a child that still runs, and everything in its job
    RunProcess(const RunProcess&) = delete;
    RunProcess& operator=(const RunProcess&) = delete;

    // Starts executable (UTF-8) with the arguments; true when the child runs,
    // else false with LastError set. Called at most once. With a pipe name,
    // a reader connects to the child's status pipe once the child serves it.
    bool Start(const std::string& executable, const std::vector<std::string>& arguments,
               const std::string& statusPipeName);
    // Waits up to milliseconds for the child to end; true when it has ended
    // (its exit code is then recorded, and the readers are stopped within
    // DrainBudgetMs more).
    bool Wait(int64_t milliseconds);
    // Ends the child and every process of its job if it still runs, records
    // its exit code and stops the readers.
    void Cancel();
    // A child was started and neither Wait nor Cancel has seen it end yet.
    bool IsRunning() const;
    std::optional<int32_t> ExitCode() const;
    RunOutput OutputLines() const;
    std::vector<std::string> StatusMessages() const;
    bool IsStatusConnected() const;
    // The child's process id, 0 before a successful Start.
    uint32_t ProcessId() const;
    const std::string& LastError() const;

private:
    struct Impl;
    void StartStatusReader(const std::string& pipeName);
    // Stops the status reader; a reader of a child that has ended may first
    // read on by itself until graceEnd.
    void StopStatusReader(std::chrono::steady_clock::time_point graceEnd);
    void AppendOutputLine(const std::string& line);
    void DrainOutput();
    bool OpenNullDevice();
    void StopReaders();

    std::unique_ptr<Impl> impl_;
};

} // namespace Mcp
