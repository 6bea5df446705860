#pragma once
// Starting fixtures for debugging from the test's own thread (the thread that
// then runs the debug loop), watching them after the debugger has closed its
// handles, and reading the log file a test writes.

#include "engine/TargetLaunch.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace EngineTest {

// Creates the fixture for debugging (DEBUG_PROCESS, plus
// DEBUG_ONLY_THIS_PROCESS unless children are to be debugged too).
LaunchedProcess StartDebuggee(const std::wstring& fixture, const std::wstring& arguments, bool debugChildren);

// A handle of its own on a process, for checks after the run.
class ProcessWatch {
public:
    explicit ProcessWatch(uint32_t processId);
    explicit ProcessWatch(HANDLE process);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    bool Exited(DWORD waitMs = 0) const;
    DWORD ExitCode() const;  // STILL_ACTIVE while running

private:
    HANDLE handle_ = nullptr;
};

// Logs into a fresh file for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string Text() const;

private:
    std::filesystem::path path_;
};

// Puts a file in the agent's place beside the test program (nothing when the
// source is empty) and restores what was there when it goes away.
class AgentFile {
public:
    explicit AgentFile(const std::filesystem::path& source);
    ~AgentFile();
    AgentFile(const AgentFile&) = delete;
    AgentFile& operator=(const AgentFile&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path saved_;
};

// The real agent, libquarrow.dll, as built beside the program.
std::filesystem::path BuiltAgent();

} // namespace EngineTest
