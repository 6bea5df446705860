#pragma once
// Starting the target for debugging: its command line, the process created
// with only the wanted handles inherited and its output captured, the record
// of the created target, the guard that ends a target never handed to the
// debugger, and the architecture checks that decide whether this build can
// measure an image.
//
// Everything here runs on the thread that later runs the debug loop: a
// debuggee belongs to the thread that created it.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
class ChildOutputPipes;
}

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
