#include "mcp/RunProcess.h"

#include "foundation/Log.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <fmt/format.h>

namespace Mcp {

namespace {
constexpr DWORD TerminationExitCode = 1;
constexpr DWORD TerminationWaitMs = 5000;
} // namespace

struct RunProcess::Impl {
    PROCESS_INFORMATION process{};
    HANDLE job = nullptr;
    std::optional<int32_t> exitCode;
    std::string lastError;

    void RecordExitCode()
    {
        DWORD code = 0;
        if (process.hProcess && GetExitCodeProcess(process.hProcess, &code) && code != STILL_ACTIVE)
            exitCode = static_cast<int32_t>(code);
    }

    ~Impl()
    {
        if (process.hProcess && !exitCode) {
            TerminateProcess(process.hProcess, TerminationExitCode);
            WaitForSingleObject(process.hProcess, TerminationWaitMs);
        }
        if (process.hThread)
            CloseHandle(process.hThread);
        if (process.hProcess)
            CloseHandle(process.hProcess);
        if (job)
            CloseHandle(job); // kills whatever the job still holds
    }
};

RunProcess::RunProcess() : impl_(std::make_unique<Impl>()) {}

RunProcess::~RunProcess() = default;

bool RunProcess::Start(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& statusPipeName)
{
    if (impl_->process.hProcess) {
        impl_->lastError = "the run was already started";
        return false;
    }
    std::wstring commandLine = BuildCommandLine(executable, arguments);
    const std::wstring application = Utils::FromUtf8(executable);

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        const DWORD error = GetLastError();
        impl_->lastError = fmt::format("Could not start '{}': {}", executable, Utils::WindowsErrorText(error));
        Log::Error(__func__, "{}", impl_->lastError);
        if (job)
            CloseHandle(job);
        return false;
    }
    if (job && !AssignProcessToJobObject(job, process.hProcess))
        Log::Warn(__func__, "the run's child {} could not join its job object: {}", process.dwProcessId,
                  Utils::WindowsErrorText(GetLastError()));
    ResumeThread(process.hThread);
    impl_->process = process;
    impl_->job = job;
    Log::Info(__func__, "started run child {} (status pipe '{}')", process.dwProcessId, statusPipeName);
    return true;
}

bool RunProcess::Wait(int64_t milliseconds)
{
    if (!impl_->process.hProcess)
        return true;
    if (impl_->exitCode)
        return true;
    const DWORD timeout = milliseconds <= 0 ? 0
                          : milliseconds >= static_cast<int64_t>(INFINITE - 1) ? INFINITE - 1
                                                                               : static_cast<DWORD>(milliseconds);
    if (WaitForSingleObject(impl_->process.hProcess, timeout) != WAIT_OBJECT_0)
        return false;
    impl_->RecordExitCode();
    return impl_->exitCode.has_value();
}

void RunProcess::Cancel()
{
    if (!impl_->process.hProcess || impl_->exitCode)
        return;
    if (WaitForSingleObject(impl_->process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(impl_->process.hProcess, TerminationExitCode);
        WaitForSingleObject(impl_->process.hProcess, TerminationWaitMs);
    }
    impl_->RecordExitCode();
}

bool RunProcess::IsRunning() const
{
    return impl_->process.hProcess != nullptr && !impl_->exitCode;
}

std::optional<int32_t> RunProcess::ExitCode() const
{
    return impl_->exitCode;
}

uint32_t RunProcess::ProcessId() const
{
    return impl_->process.dwProcessId;
}

const std::string& RunProcess::LastError() const
{
    return impl_->lastError;
}

std::wstring QuoteArgument(const std::string& argument)
{
    const std::wstring text = Utils::FromUtf8(argument);
    if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return text;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring BuildCommandLine(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::wstring commandLine = QuoteArgument(executable);
    for (const std::string& argument : arguments) {
        commandLine.push_back(L' ');
        commandLine += QuoteArgument(argument);
    }
    return commandLine;
}

} // namespace Mcp
