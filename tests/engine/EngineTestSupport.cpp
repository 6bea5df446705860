/*
 * Starts fixture programs under a debugger and gives tests the means to check on them.
 * StartDebuggee returns a LaunchedProcess, empty after a recorded test failure. ProcessWatch,
 * LogCapture and AgentFile each tie a resource to an object's lifetime: a process handle, the log
 * output and the agent file. Construct a LogCapture or AgentFile before the run it should affect,
 * and keep it until the checks are done.
 */
#include "engine/EngineTestSupport.h"

#include "foundation/Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace EngineTest {

LaunchedProcess StartDebuggee(const std::wstring& fixture, const std::wstring& arguments, bool debugChildren)
{
    const std::wstring program = TestSupport::Fixture(fixture).wstring();
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    DWORD flags = DEBUG_PROCESS | (debugChildren ? 0 : DEBUG_ONLY_THIS_PROCESS);
    // Wine now and then fails to start a process with an internal error
    // while the machine is busy (nothing started, nothing to undo): such a
    // start is tried again, a few times; any other failure is the test's.
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer.
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                           &startup, &info))
            return LaunchedProcess(info, program);
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR)
            break;
        Sleep(200);
    }
    ADD_FAILURE() << "cannot start the fixture, error " << error;
    return LaunchedProcess();
}

ProcessWatch::ProcessWatch(uint32_t processId)
    : handle_(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId))
{
}

ProcessWatch::ProcessWatch(HANDLE process)
{
    // The duplicate has the same access rights and stays valid after the caller closes the
    // original.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &handle_, 0, FALSE, DUPLICATE_SAME_ACCESS);
}

ProcessWatch::~ProcessWatch()
{
    if (handle_)
        CloseHandle(handle_);
}

bool ProcessWatch::Exited(DWORD waitMs) const
{
    // With no handle the answer is false, the same as for a running process. A wait of 0 only
    // polls.
    return handle_ && WaitForSingleObject(handle_, waitMs) == WAIT_OBJECT_0;
}

DWORD ProcessWatch::ExitCode() const
{
    DWORD code = STILL_ACTIVE;
    if (handle_)
        GetExitCodeProcess(handle_, &code);
    return code;
}

LogCapture::LogCapture()
{
    // The process id separates test programs running at once; the counter separates captures
    // within one program.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (L"quarrow-engine-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
             L".log");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    Log::Options options;
    options.level = Log::Level::Trace;
    options.file = path_.wstring();
    Log::Initialize(options);
}

LogCapture::~LogCapture()
{
    // Logging ends before the removal, as Windows may refuse to delete a file still open.
    Log::Shutdown();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string LogCapture::Text() const
{
    return TestSupport::ReadFileText(path_);
}

AgentFile::AgentFile(const std::filesystem::path& source)
    : path_(TestSupport::ProgramDir() / L"libquarrow.dll"), saved_(path_.wstring() + L".saved")
{
    std::error_code error;
    if (std::filesystem::exists(path_, error))
        std::filesystem::rename(path_, saved_, error);
    if (!source.empty())
        std::filesystem::copy_file(source, path_, std::filesystem::copy_options::overwrite_existing);
}

AgentFile::~AgentFile()
{
    std::error_code error;
    std::filesystem::remove(path_, error);
    if (std::filesystem::exists(saved_, error))
        std::filesystem::rename(saved_, path_, error);
}

std::filesystem::path BuiltAgent()
{
    return TestSupport::BinaryDir() / L"bin" / L"libquarrow.dll";
}

} // namespace EngineTest
