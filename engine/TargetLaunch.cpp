/*
 * Creates the process to be measured under the debugger and words the messages that refuse or
 * explain one that cannot be started. The image's PE headers are checked before anything is
 * created, so a refused image leaves no process behind. Once created, the process and thread
 * handles pass into a move-only record, and a guard ends the target through that record unless it
 * is released or the record has been moved away. The message builders return an empty optional for
 * "nothing to object to", which lets process creation chain them and stop at the first refusal.
 */
#include "engine/TargetLaunch.h"

#include "analysis/BinaryAnalyzer.h"
#include "foundation/ChildOutput.h"
#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/PeHeader.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <utility>

// ---------------------------------------------------------------------------
// LaunchedProcess

std::wstring ProgramFileName(std::wstring_view path)
{
    // The scan starts behind the root, so separators inside a drive or UNC prefix are never taken
    // for the start of the name.
    const size_t root = Utils::PathGrammar::RootNameLength(path);
    size_t start = root;
    for (size_t i = root; i < path.size(); ++i) {
        if (Utils::PathGrammar::IsSeparator(path[i]))
            start = i + 1;
    }
    // A path ending in a separator leaves `start` equal to the path's length, which `substr`
    // accepts and answers with an empty string.
    return std::wstring(path.substr(start));
}

// Takes over both handles from `info`; the caller must not close them itself, because the
// destructor will.
LaunchedProcess::LaunchedProcess(const PROCESS_INFORMATION& info, const std::wstring& path)
    : processHandle(info.hProcess),
      threadHandle(info.hThread),
      processId(info.dwProcessId),
      threadId(info.dwThreadId),
      programPath(path),
      programFileName(ProgramFileName(path))
{
}

// `std::exchange` nulls the source's handles as it copies them, so that two destructors never
// close the same handle.
LaunchedProcess::LaunchedProcess(LaunchedProcess&& other) noexcept
    : processHandle(std::exchange(other.processHandle, nullptr)),
      threadHandle(std::exchange(other.threadHandle, nullptr)),
      processId(std::exchange(other.processId, 0)),
      threadId(std::exchange(other.threadId, 0)),
      programPath(std::move(other.programPath)),
      programFileName(std::move(other.programFileName))
{
    // A moved-from string is valid but its content is unspecified, so it is cleared explicitly to
    // make the source read as empty.
    other.programPath.clear();
    other.programFileName.clear();
}

LaunchedProcess& LaunchedProcess::operator=(LaunchedProcess&& other) noexcept
{
    // Without this check a self-assignment would close the handles and clear the paths it is about
    // to take.
    if (this != &other) {
        // The old target's handles are closed before they are overwritten; otherwise they would
        // leak.
        Close();
        processHandle = std::exchange(other.processHandle, nullptr);
        threadHandle = std::exchange(other.threadHandle, nullptr);
        processId = std::exchange(other.processId, 0);
        threadId = std::exchange(other.threadId, 0);
        programPath = std::move(other.programPath);
        programFileName = std::move(other.programFileName);
        other.programPath.clear();
        other.programFileName.clear();
    }
    return *this;
}

LaunchedProcess::~LaunchedProcess()
{
    Close();
}

// Can be called repeatedly: each handle is nulled once closed, so the destructor finds nothing
// left to do after an explicit call. Closing the handles does not end the process; that is the
// work of `DebuggeeGuard::Abandon`.
void LaunchedProcess::Close()
{
    if (threadHandle) {
        CloseHandle(threadHandle);
        threadHandle = nullptr;
    }
    if (processHandle) {
        CloseHandle(processHandle);
        processHandle = nullptr;
    }
    processId = 0;
    threadId = 0;
    programPath.clear();
    programFileName.clear();
}

// ---------------------------------------------------------------------------
// DebuggeeGuard

DebuggeeGuard::DebuggeeGuard(LaunchedProcess& process) : process_(&process) {}

// Covers every early exit between creating the target and `Release`. The guard has to be destroyed
// before the record it points to, which declaring it after the record ensures.
DebuggeeGuard::~DebuggeeGuard()
{
    if (!released_)
        Abandon();
}

void DebuggeeGuard::Release()
{
    released_ = true;
}

void DebuggeeGuard::Abandon()
{
    // The handle is read through the guarded record, not from a copy, so a record that was moved
    // from shows null here and its new owner's target is left running.
    if (!process_->processHandle) {
        Log::Debug(__func__, "No target to end: the record was handed over or closed");
        return;
    }
    // Termination is requested before detaching, since detaching resumes a stopped debuggee, which
    // could then run its own code. Detaching has to come before the wait: a process still being
    // debugged does not finish exiting while its debug events go unanswered. The results of both
    // calls are ignored, because the wait alone decides which message is logged.
    TerminateProcess(process_->processHandle, 1);
    DebugActiveProcessStop(process_->processId);
    if (WaitForSingleObject(process_->processHandle, 5000) == WAIT_OBJECT_0)
        Log::Debug(__func__, "{} the target (process {}), which never ran", "Terminated", process_->processId);
    else
        Log::Warn(__func__, "{} the target (process {}), which never ran", "Could not end", process_->processId);
}

// ---------------------------------------------------------------------------
// Command line and process creation

bool InitializeProcThreadAttributes(LPPROC_THREAD_ATTRIBUTE_LIST& attributeList, std::vector<uint8_t>& buffer,
                                    const std::vector<HANDLE>& handles)
{
    SIZE_T size = 0;
    // The first call passes no list and only asks for the size needed for one attribute. It is
    // expected to fail with ERROR_INSUFFICIENT_BUFFER, so success or another error means `size`
    // cannot be relied on.
    if (InitializeProcThreadAttributeList(nullptr, 1, 0, &size)) {
        Log::Error(__func__, "Unexpected success from first InitializeProcThreadAttributeList call");
        return false;
    }
    const DWORD sizeError = GetLastError();
    if (sizeError != ERROR_INSUFFICIENT_BUFFER) {
        Log::Error(__func__, "InitializeProcThreadAttributeList failed with unexpected error: {}", sizeError);
        return false;
    }
    buffer.resize(size);
    // The list lives inside `buffer`, so the caller must not resize or destroy the buffer while
    // the list is in use.
    attributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(attributeList, 1, 0, &size)) {
        Log::Error(__func__, "InitializeProcThreadAttributeList failed. Error: {}", GetLastError());
        return false;
    }
    if (!UpdateProcThreadAttribute(attributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(handles.data()), handles.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
        // The error code is saved first because deleting the list may overwrite it. The list is
        // already initialised here, so it is deleted before the failure is returned and the caller
        // has nothing to clean up.
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributeList);
        Log::Error(__func__, "UpdateProcThreadAttribute failed. Error: {}", error);
        return false;
    }
    return true;
}

DWORD DebugCreationFlags(bool followChildren)
{
    // EXTENDED_STARTUPINFO_PRESENT makes CreateProcessW read the attribute list behind the
    // ordinary startup information; without it the restriction on inherited handles would not
    // apply.
    DWORD flags = DEBUG_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
    if (!followChildren)
        flags |= DEBUG_ONLY_THIS_PROCESS;
    return flags;
}

namespace {

// The system's text for an error of process creation; "%1" in it stands for
// the program ("%1 is not a valid Win32 application").
std::string CreateProcessErrorText(DWORD error, const std::wstring& application)
{
    // Only the first "%1" is replaced, and a text without one is returned unchanged.
    std::string text = Utils::WindowsErrorText(error);
    if (const size_t insert = text.find("%1"); insert != std::string::npos)
        text.replace(insert, 2, Utils::ToUtf8(application));
    return text;
}

} // namespace

// The limit is tested after the call, so `create` runs at least once even when `attempts` is 0.
// With the defaults, three internal errors in a row mean three calls with two pauses of 200 ms
// between them, then false.
bool CreateProcessWithRetries(const std::function<BOOL()>& create, DWORD& error, int attempts, DWORD pauseMs)
{
    for (int attempt = 1;; ++attempt) {
        if (create()) {
            error = 0;
            return true;
        }
        // Read straight after the failed call, before logging or sleeping can change the thread's
        // last error.
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt >= attempts)
            return false;
        Log::Warn(__func__, "Starting the process failed with an internal error (attempt {} of {}); trying again",
                  attempt, attempts);
        Sleep(pauseMs);
    }
}

bool CreateDebuggedProcess(const std::wstring& programPath, const std::wstring& commandLine,
                           const ChildOutputPipes& pipes, PROCESS_INFORMATION& processInfo, bool followChildren)
{
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, as CreateProcessW requires when an attribute
    // list is passed.
    startup.StartupInfo.cb = sizeof(startup);
    pipes.ApplyToStartupInfo(startup.StartupInfo);
    // The attribute list refers to this array instead of copying it, so the vector has to live
    // until the process has been created.
    const std::vector<HANDLE> inherited = pipes.InheritedHandles();

    std::vector<uint8_t> attributeBuffer;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    if (!InitializeProcThreadAttributes(attributes, attributeBuffer, inherited))
        return false;
    startup.lpAttributeList = attributes;

    // CreateProcessW may write into its command line, so it gets a private, null-terminated copy
    // instead of the caller's string.
    std::vector<wchar_t> writableCommandLine(commandLine.begin(), commandLine.end());
    writableCommandLine.push_back(L'\0');
    Log::Debug(__func__, "Creating process with command line: {}", Utils::ToUtf8(commandLine));

    std::wstring application = Utils::PathGrammar::TryFullPath(programPath);
    if (application.empty())
        application = programPath;

    // The header is read before anything starts. A library cannot be started
    // at all, whatever it is built for; an image whose machine field is
    // unknown or contradicts its optional header gets the line that analysing
    // it gives, not the system's "bad EXE format".
    const std::string fileName = Utils::ShownText(ProgramFileName(application));
    const std::optional<PeFileHeaderInfo> header = Utils::ReadPeHeaderFromFile(application);
    // The checks run from the most specific to the most general, and the first message found wins.
    // On the x64 build a sound ARM64 program passes the first two and is refused by the third.
    std::optional<std::string> refusal = LibraryAsProgramMessage(application);
    if (!refusal && header)
        refusal = ImageMachineMessage(fileName, *header);
    // A file without a readable header is passed on as machine 0, which yields no refusal; this is
    // how a batch file gets through to CreateProcessW.
    if (!refusal)
        refusal = ArchitectureMismatchMessage(fileName, header ? header->machine : 0, kBuildArchitecture);
    if (refusal) {
        DeleteProcThreadAttributeList(attributes);
        Log::Error(__func__, "{}", *refusal);
        return false;
    }

    DWORD error = 0;
    const bool created = CreateProcessWithRetries(
        [&] {
            // Handle inheritance must be TRUE for the handle list to work; the list then narrows
            // it to the handles named there.
            return CreateProcessW(application.c_str(), writableCommandLine.data(), nullptr, nullptr, TRUE,
                                  DebugCreationFlags(followChildren), nullptr, nullptr, &startup.StartupInfo,
                                  &processInfo);
        },
        error);
    // Deleted only after the last retry, since every attempt uses the list, and on both outcomes.
    // The failure code is already held in `error`, so this call cannot disturb it.
    DeleteProcThreadAttributeList(attributes);
    if (!created) {
        // A file that is no sound image (text, a PDB, a program cut short)
        // gets the line that analysing it gives; anything the system starts
        // (a batch file, for one) is not judged.
        if (const std::optional<std::string> damaged = DamagedImageMessage(application))
            Log::Error(__func__, "{}", *damaged);
        else
            Log::Error(__func__, "CreateProcess failed. Error: {} ({})", static_cast<unsigned long>(error),
                       CreateProcessErrorText(error, application));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Architectures

std::optional<Architecture> ArchitectureFromMachine(uint16_t machine)
{
    switch (machine) {
    case 0x014C:
        return Architecture::X86;
    case 0x8664:
        return Architecture::X64;
    case 0xAA64:
        return Architecture::Arm64;
    default:
        return std::nullopt;
    }
}

std::string_view ArchitectureName(Architecture architecture)
{
    switch (architecture) {
    case Architecture::Arm64:
        return "ARM64";
    case Architecture::X86:
        return "x86";
    default:
        return "x64";
    }
}

bool IsArchitectureCompatible(Architecture image, Architecture build)
{
    // The relation is one-sided: an x86 image fits the x64 build, but an x64 image does not fit an
    // x86 or ARM64 one.
    return image == build || (build == Architecture::X64 && image == Architecture::X86);
}

std::optional<std::string> ArchitectureMismatchMessage(std::string_view fileName, uint16_t machine,
                                                       Architecture build)
{
    if (machine == 0)
        return std::nullopt;
    const std::optional<Architecture> image = ArchitectureFromMachine(machine);
    if (!image)
        return UnsupportedMachineMessage(fileName, machine);
    if (IsArchitectureCompatible(*image, build))
        return std::nullopt;
    const std::string_view measures =
        build == Architecture::X64 ? "x64 and 32-bit x86 programs" : "ARM64 programs only";
    // The x64 build accepts x64 and x86, so only ARM64 images reach this point there. On the ARM64
    // build an x86 image (0x014C) is pointed to the x64 build, because no build of its own
    // architecture is needed to measure it.
    const std::string_view hint = (machine == 0x014C && build != Architecture::X64)
                                      ? "Use the x64 quarrow build, which measures 32-bit programs too."
                                      : "Use the quarrow build for the program's architecture.";
    return fmt::format("'{}' is built for {}, and this quarrow is the {} build, which measures {}. {}", fileName,
                       MachineDisplayName(machine), ArchitectureName(build), measures, hint);
}

std::string UnsupportedMachineMessage(std::string_view fileName, uint16_t machine)
{
    // The number is shown with at least four hex digits, the width of 6 including the "0x": 0x1C0
    // becomes 0x01c0.
    const std::string_view name = Utils::MachineName(machine);
    return fmt::format("'{}' is built for {} (machine type {:#06x}); quarrow reads only x64, ARM64 and 32-bit x86 "
                       "images",
                       fileName, name.empty() ? std::string("an unknown machine") : std::string(name), machine);
}

std::optional<std::string> LibraryAsProgramMessage(const std::wstring& path)
{
    constexpr uint16_t kImageFileDll = 0x2000;
    const std::optional<Utils::PeFileHeaderInfo> header = Utils::ReadPeHeaderFromFile(path);
    // The flag is a single bit among others: characteristics of 0x2022 mark a library, 0x0022 do
    // not.
    if (!header || (header->characteristics & kImageFileDll) == 0)
        return std::nullopt;
    return fmt::format("'{}' is a library (DLL), not a program: run the program that loads it, with the library "
                       "selected under modules: in the settings, or analyze the library with quarrow analyze",
                       Utils::ShownText(ProgramFileName(path)));
}

std::string EndedWhileLoadingMessage(std::string_view fileName, uint32_t exitCode)
{
    // The status codes with which Windows ends a process it cannot start.
    static constexpr struct {
        uint32_t code;
        const char* meaning;
    } kStartFailures[] = {
        {0xC0000135, "a DLL it needs was not found"},
        {0xC0000139, "a function it imports is missing from a DLL"},
        {0xC000007B, "a DLL it loads is not an image for its machine, or is damaged"},
        {0xC0000142, "a DLL it loads failed to initialise"},
        {0xC0000022, "it may not open a file it needs"},
    };
    // Codes with the top bit set are shown in hex, as status codes are usually written, and
    // smaller ones in decimal: 0xC0000135 gives "0xc0000135: a DLL it needs was not found", while
    // 1 gives just "1". A high code not in the table appears without a meaning.
    std::string code = exitCode >= 0x80000000u ? fmt::format("{:#010x}", exitCode) : std::to_string(exitCode);
    for (const auto& failure : kStartFailures)
        if (failure.code == exitCode)
            code += fmt::format(": {}", failure.meaning);
    return fmt::format("'{}' ended while Windows was loading it, before its own code ran (exit code {}); nothing "
                       "of it was measured",
                       fileName, code);
}

std::optional<std::string> ImageMachineMessage(std::string_view fileName, const Utils::PeHeaderInfo& header)
{
    const std::optional<Architecture> architecture = ArchitectureFromMachine(header.machine);
    if (!architecture)
        return UnsupportedMachineMessage(fileName, header.machine);
    // x64 and ARM64 images need the PE32+ optional header and x86 images the PE32 one, so the two
    // flags must agree. Machine 0x8664 over a PE32 header gives true against false and is reported
    // as damaged.
    const bool wide = *architecture != Architecture::X86;
    if (wide == header.isPe32Plus)
        return std::nullopt;
    return fmt::format("'{}' has {} machine field (machine type {:#06x}) over a {} optional header; the image is "
                       "damaged: build or copy it again",
                       fileName, wide ? fmt::format("an {}", ArchitectureName(*architecture)) : "a 32-bit x86",
                       header.machine, header.isPe32Plus ? "64-bit (PE32+)" : "32-bit (PE32)");
}

std::optional<std::string> DamagedImageMessage(const std::wstring& path)
{
    const std::optional<Utils::PeFileCheck> check = Utils::CheckPeFile(path);
    // A file that could not be checked is treated like a sound one, so the caller falls back to
    // its own error.
    if (!check || check->shape == Utils::PeFileShape::Image)
        return std::nullopt;
    const std::string name = Utils::ToUtf8(ProgramFileName(path));
    if (check->shape == Utils::PeFileShape::CutShort)
        return fmt::format("'{}' is cut short: the file has {} bytes, but its headers and sections need at least "
                           "{}; copy or build it again",
                           name, check->fileSize, check->neededSize);
    return fmt::format("'{}' is not a valid Windows executable (it has no readable PE headers); name the program or "
                       "DLL itself, built for Windows",
                       name);
}
