#pragma once
// One measurement run: a child quarrow process started in the background,
// held in a job object that ends it when the server goes away.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Mcp {

class RunProcess {
public:
    RunProcess();
    ~RunProcess(); // ends a child that still runs
    RunProcess(const RunProcess&) = delete;
    RunProcess& operator=(const RunProcess&) = delete;

    // Starts executable (UTF-8) with the arguments; true when the child runs,
    // else false with LastError set. Called at most once.
    bool Start(const std::string& executable, const std::vector<std::string>& arguments,
               const std::string& statusPipeName);
    // Waits up to milliseconds for the child to end; true when it has ended
    // (its exit code is then recorded).
    bool Wait(int64_t milliseconds);
    // Ends the child if it still runs and records its exit code.
    void Cancel();
    // A child was started and no exit code has been recorded yet.
    bool IsRunning() const;
    std::optional<int32_t> ExitCode() const;
    // The child's process id, 0 before a successful Start.
    uint32_t ProcessId() const;
    const std::string& LastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One argument as the C runtime's command-line parser reads it back.
std::wstring QuoteArgument(const std::string& argument);
// The quoted executable followed by the quoted arguments.
std::wstring BuildCommandLine(const std::string& executable, const std::vector<std::string>& arguments);

} // namespace Mcp
