#pragma once
// Helpers of the pipe tests: a log file the test can read back, the helper
// child program, a launch with a handle list inside a job that ends every
// process the child started.

#include "foundation/ChildOutput.h"
#include "foundation/Log.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace PipeTest {

class LogCapture {
public:
    LogCapture() : file_(dir_ / L"pipes.log") { Start(); }
    ~LogCapture() { Log::Shutdown(); }
    // Everything logged so far (the sinks are flushed first).
    std::string Text()
    {
        Log::Shutdown();
        std::string text = std::filesystem::exists(file_) ? TestSupport::ReadFileText(file_) : std::string();
        Start();
        return text;
    }

private:
    void Start()
    {
        Log::Options options;
        options.level = Log::Level::Debug;
        options.file = file_.wstring();
        Log::Initialize(options);
    }
    TestSupport::TempDir dir_{L"quarrow-pipes"};
    std::filesystem::path file_;
};

inline std::wstring PeerPath() { return (TestSupport::ProgramDir() / L"pipe_peer.exe").wstring(); }

inline int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A job that kills whatever is still in it when it is closed.
class Job {
public:
    Job()
    {
        handle_ = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(handle_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    ~Job() { CloseHandle(handle_); }
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_;
};

struct Child {
    HANDLE process = nullptr;
    DWORD id = 0;
    ~Child()
    {
        if (process)
            CloseHandle(process);
    }
    // The exit code, or -1 when it did not end within ms.
    int Wait(DWORD ms) const
    {
        if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return static_cast<int>(code);
    }
};

// Starts pipe_peer with the arguments in the job, inheriting only the
// handles of the capture (when given), the way the launchers do.
inline bool Launch(const std::wstring& arguments, Job& job, Child& child, ChildOutputPipes* capture = nullptr)
{
    std::wstring commandLine = L"\"" + PeerPath() + L"\" " + arguments;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    std::vector<HANDLE> handles;
    std::vector<char> attributeBuffer;
    DWORD flags = CREATE_SUSPENDED;
    if (capture) {
        capture->ApplyToStartupInfo(startup.StartupInfo);
        handles = capture->InheritedHandles();
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributeBuffer.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size))
            return false;
        if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr))
            return false;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    BOOL created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, capture != nullptr, flags, nullptr,
                                  nullptr, &startup.StartupInfo, &process);
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!created)
        return false;
    AssignProcessToJobObject(job.Handle(), process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    child.process = process.hProcess;
    child.id = process.dwProcessId;
    return true;
}

} // namespace PipeTest
