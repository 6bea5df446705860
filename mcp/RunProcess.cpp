/*
 * Starts a measurement as a suspended child process, puts it in a kill-on-close job, and collects
 * its printed lines and status texts until it ends. A request is first checked and turned into a
 * run name, a pipe name and an argument list; Start then launches the child, and background
 * readers fill buffers that a mutex shares with the accessors. Wait and Cancel are the two places
 * that record the end and stop the readers. The process handle stays open until the status thread
 * has been joined, because that thread polls it.
 */
#include "mcp/RunProcess.h"

#include "foundation/ChildOutput.h"
#include "foundation/Log.h"
#include "foundation/StatusPipe.h"
#include "foundation/SystemUtils.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utils.h"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace Mcp {

namespace {

constexpr DWORD TerminationExitCode = 1;
// Bounds the wait after a termination, which Windows carries out asynchronously: the process may
// still exist when the call returns.
constexpr DWORD TerminationWaitMs = 5000;

std::atomic<uint32_t> runCounter{0};

namespace fs = std::filesystem;

// False for a missing path, for a folder and for a path that cannot be examined: the error_code
// overload reports such failures there instead of throwing.
bool IsRegularFile(const std::string& utf8Path)
{
    std::error_code error;
    return fs::is_regular_file(fs::path(Utils::FromUtf8(utf8Path)), error);
}

// 64 bits from the system's cryptographic source; the steady clock and the
// address of a local only when that source fails.
uint64_t RandomSuffix()
{
    uint64_t value = 0;
    // The call returns an NTSTATUS, where negative values are failures, hence the comparison with
    // 0. The preferred-RNG flag requires the null algorithm handle.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof(value), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >=
        0)
        return value;
    Log::Warn(__func__, "the system's random source failed; the status pipe name is less random");
    std::random_device device;
    value = (static_cast<uint64_t>(device()) << 32) ^ device();
    value ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    value ^= reinterpret_cast<uintptr_t>(&value);
    return value;
}

} // namespace

// Checks the target, then the configuration, then the output folder. The folder comes last because
// creating it is the only change made on disk, so a request refused for its target or
// configuration leaves nothing behind. An empty configPath is replaced in the caller's request,
// which BuildChildArguments then reads.
RunRequestCheck ValidateRunRequest(RunRequest& request)
{
    if (!IsRegularFile(request.target))
        return {false, fmt::format("The target executable '{}' does not exist. run needs a path to a built "
                                   "executable; build it first, or call discover to see what is available.",
                                   request.target)};
    if (!request.configPath.empty()) {
        if (!IsRegularFile(request.configPath))
            return {false, fmt::format("The configuration file '{}' does not exist.", request.configPath)};
    } else {
        // For a target given as a bare file name the parent is empty, and the candidate becomes a
        // relative .quarrow.yaml, looked up in the current directory.
        const fs::path parent = fs::path(Utils::FromUtf8(request.target)).parent_path();
        const std::string candidate = Utils::ToUtf8((parent / L".quarrow.yaml").wstring());
        if (!IsRegularFile(candidate))
            return {false, fmt::format("No coverage configuration was found for this target. quarrow looks for "
                                       "'{}' beside the executable. Create it, or pass config_path explicitly - "
                                       "without one the run would fail with a bare exit code that says nothing "
                                       "about the cause.",
                                       candidate)};
        request.configPath = candidate;
    }
    const fs::path outputFolder = fs::path(Utils::FromUtf8(request.outputPath)).parent_path();
    // An output path without a folder part needs no folder. One that already exists is no error
    // for create_directories.
    if (!outputFolder.empty()) {
        std::error_code error;
        fs::create_directories(outputFolder, error);
        if (error)
            return {false, fmt::format("The output directory '{}' could not be created: {}",
                                       Utils::ToUtf8(outputFolder.wstring()), error.message())};
    }
    return {true, {}};
}

std::string MakeRunName()
{
    // fetch_add returns the count before the increment, so process 1234 names its runs 1234-0,
    // 1234-1 and so on. The atomic counter keeps names distinct even if two threads ask at once.
    return fmt::format("{}-{}", GetCurrentProcessId(), runCounter.fetch_add(1));
}

std::string MakeStatusPipeName(const std::string& runName)
{
    // The suffix is padded with zeros to 16 digits: run 1234-0 with the value 255 gives
    // quarrow-mcp-1234-0-00000000000000ff.
    return fmt::format("quarrow-mcp-{}-{:016x}", runName, RandomSuffix());
}

std::vector<std::string> BuildChildArguments(const RunRequest& request)
{
    std::vector<std::string> arguments;
    if (!request.configPath.empty()) {
        arguments.emplace_back("--config");
        arguments.push_back(request.configPath);
    }
    arguments.emplace_back("--output");
    arguments.push_back(request.outputPath);
    if (!request.statusPipe.empty()) {
        arguments.emplace_back("--status-pipe");
        arguments.push_back(request.statusPipe);
    }
    if (request.followChildren)
        arguments.emplace_back("--follow-children");
    // Separates quarrow's own options from the target, so that a target argument that looks like
    // an option, such as --output, stays with the target.
    arguments.emplace_back("--");
    arguments.push_back(request.target);
    arguments.insert(arguments.end(), request.targetArguments.begin(), request.targetArguments.end());
    return arguments;
}

std::wstring QuoteArgument(const std::string& argument)
{
    return Utils::QuoteCommandLineArgument(Utils::FromUtf8(argument));
}

std::wstring BuildCommandLine(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::vector<std::wstring> wide;
    wide.reserve(arguments.size());
    for (const std::string& argument : arguments)
        wide.push_back(Utils::FromUtf8(argument));
    return Utils::BuildCommandLine(Utils::FromUtf8(executable), wide);
}

// State shared by the calling thread, the output readers and the status thread. The process and
// job handles are set once by a successful Start and closed by the destructor after the readers
// have stopped, so the status thread can use the process handle without a lock.
struct RunProcess::Impl {
    ChildOutputPipes output;
    PROCESS_INFORMATION process{};
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is also the value
    // for not open.
    HANDLE nullDevice = INVALID_HANDLE_VALUE;
    // Guards outputLines, droppedLines and statusTexts, which reader threads write while the
    // accessors copy them.
    mutable std::mutex lock;
    std::deque<std::string> outputLines;
    uint64_t droppedLines = 0;
    std::vector<std::string> statusTexts;
    // Records that a connection was made at some time; it is not reset when the pipe closes.
    std::atomic<bool> statusConnected{false};
    std::atomic<bool> stopStatusReader{false};
    // Set as the status thread's last step, so that StopStatusReader can wait for it with a time
    // limit, which join does not offer.
    std::atomic<bool> statusReaderDone{false};
    std::thread statusReader;
    HANDLE job = nullptr;
    // The process handle was seen signalled by Wait or Cancel: the run has
    // ended, whether or not its exit code could be read.
    bool ended = false;
    // Stays empty when the code could not be read, even though ended is true. Codes above the
    // signed range turn negative: 0xC0000005 is kept as -1073741819.
    std::optional<int32_t> exitCode;
    std::string lastError;

    // Only for a child whose process handle is signalled: every code it
    // gives is then the real one, 259 (STILL_ACTIVE) included.
    void RecordEnd()
    {
        ended = true;
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code))
            exitCode = static_cast<int32_t>(code);
    }

    // Asks the system with a zero timeout and changes nothing, so the status thread may call it
    // too. The ended flag, in contrast, belongs to the thread that calls Wait and Cancel.
    bool ChildEnded() const
    {
        return process.hProcess && WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    }
};

RunProcess::RunProcess() : impl_(std::make_unique<Impl>()) {}

// Cancel comes first, while the handles are still valid: it ends the child and stops the readers,
// whose callbacks use this object. Closing the process handle before the status thread is joined
// would leave that thread polling a closed handle.
RunProcess::~RunProcess()
{
    if (impl_->process.hProcess)
        Cancel();
    StopStatusReader(std::chrono::steady_clock::now());
    if (impl_->job)
        CloseHandle(impl_->job); // kills whatever the job still holds
    impl_->job = nullptr;
    if (impl_->process.hThread)
        CloseHandle(impl_->process.hThread);
    if (impl_->process.hProcess)
        CloseHandle(impl_->process.hProcess);
    impl_->process = {};
    if (impl_->nullDevice != INVALID_HANDLE_VALUE)
        CloseHandle(impl_->nullDevice);
    impl_->nullDevice = INVALID_HANDLE_VALUE;
}

bool RunProcess::OpenNullDevice()
{
    // TRUE makes the handle inheritable, which a handle must be to appear in the handle list given
    // to CreateProcessW.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    impl_->nullDevice = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return impl_->nullDevice != INVALID_HANDLE_VALUE;
}

// Prepares the pipes, the null device, the job and the handle list, then creates the child. Until
// the child has been resumed, its handles live in locals and the state's process stays empty, so a
// failed start is not taken for a run by Wait, Cancel or the destructor.
bool RunProcess::Start(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& statusPipeName)
{
    Impl& state = *impl_;
    const auto fail = [&state](std::string text) {
        state.lastError = std::move(text);
        return false;
    };
    if (state.process.hProcess)
        return fail("the run was already started");
    if (!state.output.Create())
        return fail("Could not create the pipes for the child's output.");
    if (!OpenNullDevice())
        return fail("Could not open the null device for the child's stdin.");

    // The job comes first: the child is created suspended and joins it before
    // it runs a single instruction, so nothing it starts can escape it.
    Utils::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job)
        return fail(fmt::format("Could not start '{}': CreateJobObject failed with {}", executable, GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit the system ends every process in the job when the last job handle closes,
    // which also covers a server that dies without running its destructors.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        return fail(fmt::format("Could not start '{}': SetInformationJobObject failed with {}", executable,
                                GetLastError()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    state.output.ApplyToStartupInfo(startup.StartupInfo);
    // The server's standard input carries the protocol: the child reads NUL.
    startup.StartupInfo.hStdInput = state.nullDevice;
    // Lists exactly the handles the child may inherit. The server's own input is kept out, and the
    // null device is not entered twice, since the system rejects a list with duplicates.
    std::vector<HANDLE> inherited{state.nullDevice};
    const HANDLE serverInput = GetStdHandle(STD_INPUT_HANDLE);
    for (HANDLE handle : state.output.InheritedHandles()) {
        if (handle != serverInput && handle != state.nullDevice)
            inherited.push_back(handle);
    }

    SIZE_T attributeSize = 0;
    // This first call is expected to fail: without a buffer it only reports the size needed.
    // Success is judged by the second call.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (attributeSize == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize))
        return fail(fmt::format("InitializeProcThreadAttributeList failed: {}", GetLastError()));
    // The attribute list keeps a pointer to the array instead of a copy, so inherited must stay
    // alive and unchanged until the process has been created.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        return fail(fmt::format("UpdateProcThreadAttribute failed: {}", error));
    }
    startup.lpAttributeList = attributes;

    // Not const, because CreateProcessW may write into the command line buffer.
    std::wstring commandLine = BuildCommandLine(executable, arguments);
    const std::wstring application = Utils::FromUtf8(executable);
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &process);
    // Saved before the attribute list is deleted, since a later call may overwrite the thread's
    // last error.
    const DWORD createError = created ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!created)
        return fail(fmt::format("Could not start '{}': CreateProcess failed with {}", executable, createError));

    // Ends a child that exists but is not yet part of the state. It must be terminated explicitly:
    // a child that could not join the job is out of the job's reach, and it would otherwise stay
    // suspended for good.
    const auto abandon = [&](const char* call, DWORD error) {
        TerminateProcess(process.hProcess, TerminationExitCode);
        WaitForSingleObject(process.hProcess, TerminationWaitMs);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return fail(fmt::format("Could not start '{}': {} failed with {}", executable, call, error));
    };
    if (!AssignProcessToJobObject(job.Get(), process.hProcess))
        return abandon("AssignProcessToJobObject", GetLastError());
    if (ResumeThread(process.hThread) == static_cast<DWORD>(-1))
        return abandon("ResumeThread", GetLastError());

    // From here on the destructor owns both handles. They are stored before the readers start,
    // because the status thread needs the process handle and its id.
    state.process = process;
    state.job = job.Release();
    // A pipe reports its end only when the last write handle is closed, copies in this process
    // included, so they are given up before reading starts.
    state.output.CloseChildEnds();
    state.output.StartReaders([this](const std::string& line) { AppendOutputLine(line); });
    Log::Info(__func__, "started run child {}: {}", process.dwProcessId, Utils::ToUtf8(commandLine));
    if (!statusPipeName.empty())
        StartStatusReader(statusPipeName);
    return true;
}

void RunProcess::AppendOutputLine(const std::string& line)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->outputLines.push_back(line);
    while (impl_->outputLines.size() > MaxOutputLines) {
        impl_->outputLines.pop_front();
        ++impl_->droppedLines;
    }
}

// Runs a thread that tries every 100 ms, for at most 120 s, to reach the child's pipe. It gives up
// early on a stop request, on a pipe served by another process, or when the child has ended. A
// thread that cannot be created only costs the status texts; the run goes on.
void RunProcess::StartStatusReader(const std::string& pipeName)
{
    // __func__ has static storage, so the view stays valid in the thread. Taken inside the lambda
    // it would name the lambda's call operator instead.
    const std::string_view tag = __func__;
    const std::wstring name = Utils::FromUtf8(pipeName);
    const uint32_t childId = impl_->process.dwProcessId;
    Impl& state = *impl_;
    try {
        state.statusReader = std::thread([&state, tag, name, childId] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StatusConnectWindowMs);
            Platform::NamedPipeClient client;
            bool connected = false;
            while (!state.stopStatusReader.load() && std::chrono::steady_clock::now() < deadline) {
                // Only the child itself may serve this pipe.
                if (client.Connect(name, childId)) {
                    connected = true;
                    break;
                }
                if (client.LastConnectFailure() == Platform::NamedPipeClient::ConnectFailure::WrongServer) {
                    Log::Warn(tag, "the status pipe of run child {} is served by another process; not reading it",
                              childId);
                    break;
                }
                if (state.ChildEnded())
                    break; // it will never serve the pipe now
                std::this_thread::sleep_for(std::chrono::milliseconds(StatusConnectRetryMs));
            }
            if (connected) {
                state.statusConnected.store(true);
                client.StartReading([&state](const Platform::StatusMessage& message) {
                    std::lock_guard<std::mutex> guard(state.lock);
                    state.statusTexts.push_back(message.text);
                });
                // The callback collects the messages; this loop only keeps the client alive until
                // the other side closes or a stop is requested.
                while (!state.stopStatusReader.load() && client.IsConnected())
                    std::this_thread::sleep_for(std::chrono::milliseconds(StatusConnectRetryMs));
                client.Disconnect();
            } else {
                Log::Debug(tag, "no status pipe connection for run child {}", childId);
            }
            state.statusReaderDone.store(true);
        });
    } catch (const std::system_error& error) {
        Log::Warn(tag, "no status reader for run child {}: {}", childId, error.what());
    }
}

void RunProcess::StopStatusReader(std::chrono::steady_clock::time_point graceEnd)
{
    Impl& state = *impl_;
    if (!state.statusReader.joinable())
        return;
    // A child that has ended closed its pipe: until graceEnd, let the reader
    // take what is still in it and notice the end by itself.
    if (state.ChildEnded()) {
        while (!state.statusReaderDone.load() && std::chrono::steady_clock::now() < graceEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set after the grace period, because the flag makes the reader disconnect even if texts are
    // still unread. For a child that still runs there is no grace. The thread sees the flag at its
    // next check, after a sleep of about 100 ms at most.
    state.stopStatusReader.store(true);
    state.statusReader.join();
}

void RunProcess::DrainOutput()
{
    impl_->output.WaitForReaders(DrainBudgetMs);
}

void RunProcess::StopReaders()
{
    // The output readers and the status reader drain in the same budget, so
    // that a finished run never holds the tool thread longer than that.
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(DrainBudgetMs);
    // drainEnd is fixed before this wait: if the output takes 2000 of the 3000 ms, the status
    // reader has 1000 left.
    DrainOutput();
    impl_->output.Stop();
    StopStatusReader(drainEnd);
}

// Also returns true when no child was started, so true alone does not prove that an exit code
// exists. Once the end is recorded, later calls return at once without stopping the readers again.
bool RunProcess::Wait(int64_t milliseconds)
{
    Impl& state = *impl_;
    if (!state.process.hProcess || state.ended)
        return true;
    // Zero and negative values only poll. Large values stop at INFINITE - 1, because INFINITE
    // itself would wait without end; 30000 passes unchanged.
    const DWORD timeout = milliseconds <= 0 ? 0
                          : milliseconds >= static_cast<int64_t>(INFINITE - 1) ? INFINITE - 1
                                                                               : static_cast<DWORD>(milliseconds);
    if (WaitForSingleObject(state.process.hProcess, timeout) != WAIT_OBJECT_0)
        return false;
    state.RecordEnd();
    StopReaders();
    return true;
}

// Can be called before a start, after the end and repeatedly. A child that ended by itself
// unnoticed keeps its real exit code, while a terminated one gets code 1. The call may block up to
// 5 s for the child and then while the readers drain.
void RunProcess::Cancel()
{
    Impl& state = *impl_;
    if (state.process.hProcess && !state.ended) {
        if (!state.ChildEnded()) {
            // The whole tree: the child quarrow, its target and whatever they started.
            if (!state.job || !TerminateJobObject(state.job, TerminationExitCode))
                TerminateProcess(state.process.hProcess, TerminationExitCode);
            WaitForSingleObject(state.process.hProcess, TerminationWaitMs);
        }
        // A child still not ended stays in flight: no exit code is made up for it.
        if (state.ChildEnded())
            state.RecordEnd();
        Log::Info(__func__, "run child {} cancelled", state.process.dwProcessId);
    }
    // Done even when the child has ended by itself, since processes it started can outlive it and
    // hold the output pipes open.
    if (state.job)
        TerminateJobObject(state.job, TerminationExitCode); // anything the run left behind
    StopReaders();
}

bool RunProcess::IsRunning() const
{
    // Reads only what Wait or Cancel recorded: a child that has exited still counts as running
    // until one of them has seen it.
    return impl_->process.hProcess != nullptr && !impl_->ended;
}

std::optional<int32_t> RunProcess::ExitCode() const
{
    return impl_->exitCode;
}

RunOutput RunProcess::OutputLines() const
{
    // Lines and dropped count are copied under one lock, so they describe the same moment even
    // while the child keeps printing.
    std::lock_guard<std::mutex> guard(impl_->lock);
    return {std::vector<std::string>(impl_->outputLines.begin(), impl_->outputLines.end()), impl_->droppedLines};
}

std::vector<std::string> RunProcess::StatusMessages() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->statusTexts;
}

bool RunProcess::IsStatusConnected() const
{
    return impl_->statusConnected.load();
}

uint32_t RunProcess::ProcessId() const
{
    return impl_->process.dwProcessId;
}

const std::string& RunProcess::LastError() const
{
    return impl_->lastError;
}

} // namespace Mcp
