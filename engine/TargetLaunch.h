#pragma once
// Starting the target for debugging: its command line, the process created
// with only the wanted handles inherited and its output captured, the record
// of the created target, the guard that ends a target never handed to the
// debugger, and the architecture checks that decide whether this build can
// measure an image.
//
// Everything here runs on the thread that later runs the debug loop: a
// debuggee belongs to the thread that created it.
//
// Order of use when measuring:
//     auto commandLine = BuildCommandLine(program, arguments);
//     ChildOutputPipes pipes; pipes.Create();
//     PROCESS_INFORMATION info{};
//     if (!CreateDebuggedProcess(program, commandLine, pipes, info, followChildren)) ...;
//     LaunchedProcess target(info, program);
//     DebuggeeGuard guard(target);
//     pipes.CloseChildEnds(); pipes.StartReaders(...);
//     ... build the debugger (it takes `target` by move), enable coverage ...
//     guard.Release();
//     ... run the debug loop ...

#include "foundation/PeHeader.h"
#include "foundation/SystemUtils.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ChildOutputPipes;

enum class Architecture : uint32_t {
    X64 = 0,
    Arm64 = 1,
    X86 = 2,
};

// The architecture this build measures.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr Architecture kBuildArchitecture = Architecture::Arm64;
#else
inline constexpr Architecture kBuildArchitecture = Architecture::X64;
#endif

// The created target. Owns both handles; moving leaves the source empty
// (null handles, zero ids, empty strings).
struct LaunchedProcess {
    HANDLE processHandle = nullptr;
    HANDLE threadHandle = nullptr;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    std::wstring programPath;      // as the user gave it
    std::wstring programFileName;  // last component of programPath

    LaunchedProcess() = default;
    LaunchedProcess(const PROCESS_INFORMATION& info, const std::wstring& path);
    LaunchedProcess(LaunchedProcess&& other) noexcept;
    LaunchedProcess& operator=(LaunchedProcess&& other) noexcept;
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;
    ~LaunchedProcess();

    void Close();
};

// The last component of a program path: what follows the last '\' or '/'
// after the path's root (a drive, UNC or device prefix is never part of it).
// Empty for a path that ends in a separator or is only a root.
std::wstring ProgramFileName(std::wstring_view path);

// Ends a created target unless released: armed from just after creation
// until the debugger owns the target. The guarded record is not owned and
// must outlive the guard.
class DebuggeeGuard {
public:
    explicit DebuggeeGuard(LaunchedProcess& process);
    ~DebuggeeGuard();
    DebuggeeGuard(const DebuggeeGuard&) = delete;
    DebuggeeGuard& operator=(const DebuggeeGuard&) = delete;

    void Release();
    // Terminates the target with exit code 1, detaches from it and waits up
    // to 5 s for it to end. Never fails; a record already emptied (its
    // target handed over) is left alone.
    void Abandon();

private:
    LaunchedProcess* process_;
    bool released_ = false;
};

// The target's command line: the program path in double quotes, then each
// argument quoted so that the target's CommandLineToArgvW gives back exactly
// the arguments passed (Utils::BuildCommandLine).
using Utils::BuildCommandLine;

// Prepares a thread-attribute list with one attribute, the list of handles
// to inherit, in `buffer`. On success `attributeList` points into `buffer`;
// the caller deletes the list (DeleteProcThreadAttributeList) once the
// process exists. `handles` must stay alive as long as the list is used.
bool InitializeProcThreadAttributes(LPPROC_THREAD_ATTRIBUTE_LIST& attributeList, std::vector<uint8_t>& buffer,
                                    const std::vector<HANDLE>& handles);

// Creation flags of a debugged target: DEBUG_PROCESS | EXTENDED_STARTUPINFO_PRESENT,
// plus DEBUG_ONLY_THIS_PROCESS when child processes are not followed.
DWORD DebugCreationFlags(bool followChildren);

// Creates the target for debugging on the calling thread, with its standard
// output and error going to `pipes` (already created) and only the standard
// handles inherited. An image this build cannot measure is refused before
// anything is created; an image whose machine cannot be read is started (a
// failure to start a damaged image is reported as DamagedImageMessage says).
bool CreateDebuggedProcess(const std::wstring& programPath, const std::wstring& commandLine,
                           const ChildOutputPipes& pipes, PROCESS_INFORMATION& processInfo, bool followChildren);

// Runs `create` (a CreateProcessW call) and, while it fails with
// ERROR_INTERNAL_ERROR, tries again, `attempts` times in all, `pauseMs`
// apart: Wine now and then fails to start a process that way while the
// machine is busy, having started nothing. True once `create` succeeds; on
// failure `error` holds the last error code.
bool CreateProcessWithRetries(const std::function<BOOL()>& create, DWORD& error, int attempts = 3,
                              DWORD pauseMs = 200);

// Architecture of a PE machine value (0x14C x86, 0x8664 x64, 0xAA64 ARM64);
// none for every other value.
std::optional<Architecture> ArchitectureFromMachine(uint16_t machine);
// "x64", "ARM64" or "x86".
std::string_view ArchitectureName(Architecture architecture);
// "x86 (32-bit)", "x64", "ARM64EC", "ARM64", else "unknown".
using Utils::MachineDisplayName;
// An image can be measured by a build of its own architecture; the x64
// build also measures 32-bit x86 images.
bool IsArchitectureCompatible(Architecture image, Architecture build);
// The message that refuses an image this build cannot measure, or none when
// it can (also when its machine could not be read: machine 0).
std::optional<std::string> ArchitectureMismatchMessage(std::string_view fileName, uint16_t machine,
                                                       Architecture build);
// The message that refuses an image built for a machine quarrow reads no
// code of (anything but x64, ARM64 and 32-bit x86), naming the machine
// value: the same line whether it is analysed or measured.
std::string UnsupportedMachineMessage(std::string_view fileName, uint16_t machine);
// The message that refuses a DLL given as the program (Windows starts none):
// it names the library and the two ways to measure it. None for anything
// else, and when the file cannot be read.
std::optional<std::string> LibraryAsProgramMessage(const std::wstring& path);
// The message for a program that ended while Windows was still loading it
// (before its first instruction ran, so nothing of it could be measured):
// its exit code, and what the usual ones of a failed start mean.
std::string EndedWhileLoadingMessage(std::string_view fileName, uint32_t exitCode);
// The message that refuses an image whose header names a machine quarrow
// reads no code of (UnsupportedMachineMessage, also for the machine value 0),
// or a machine that its optional header contradicts: a 32-bit x86 machine
// field over the 64-bit (PE32+) optional header, or a 64-bit one over the
// 32-bit (PE32) header. None for a sound header. The same line whether the
// image is analysed or measured.
std::optional<std::string> ImageMachineMessage(std::string_view fileName, const Utils::PeHeaderInfo& header);
// The message that refuses a file that is no sound image, judged by its PE
// headers and sections: "'<name>' is not a valid Windows executable ..." or
// "'<name>' is cut short ...". None for a sound image, and when the file
// cannot be read (whoever opens it then says why).
std::optional<std::string> DamagedImageMessage(const std::wstring& path);
