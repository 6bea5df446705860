/*
 * Writes a full-memory minidump of another process for one exception on one of its threads. Create
 * reads the thread's context first, then settles on a file name, and only then calls
 * MiniDumpWriteDump, so a failure to get the context leaves no file behind. The name is the
 * caller's path or a default built from UTC time and process id; if it is taken, numbered variants
 * are tried, so an existing file is not overwritten.
 */
#include "engine/CrashDump.h"

#include "analysis/arch/ExecutionTraits.h"

#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <windows.h>
#include <dbghelp.h>

#include <ctime>
#include <string_view>

namespace {

// The thread-context groups the dump records: the whole context on x64.
constexpr DWORD kDumpContextFlags = Arch::HostTraits::kDumpContextFlags;

constexpr MINIDUMP_TYPE kDumpType = static_cast<MINIDUMP_TYPE>(
    MiniDumpWithFullMemory | MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
    MiniDumpWithProcessThreadData | MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo | MiniDumpWithCodeSegs);
// The flags sum to 0x2 + 0x4 + 0x20 + 0x100 + 0x800 + 0x1000 + 0x2000 = 0x3926; changing the set
// above stops the build until this value is changed too.
static_assert(kDumpType == 0x3926);

// Numbered names tried after the first one is taken.
constexpr unsigned kMaxNumberedNames = 1000;

bool NameTaken(DWORD error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Creates a new file at `path` or, when that is taken, at the first free
// numbered name. On failure returns INVALID_HANDLE_VALUE; `name` then holds
// the last name tried.
HANDLE CreateNewFile(const std::wstring& path, std::wstring& name)
{
    name = path;
    for (unsigned n = 0; n <= kMaxNumberedNames; ++n) {
        if (n > 0)
            name = Minidump::NumberedFileName(path, n);
        // CREATE_NEW makes the existence check and the creation one step, so two processes cannot
        // both claim a name. An error other than a taken name ends the search at once.
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || !NameTaken(GetLastError()))
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

namespace Minidump {

std::wstring DefaultFileName(DWORD processId, long long utcSeconds)
{
    const std::time_t time = static_cast<std::time_t>(utcSeconds);
    std::tm utc{};
    // This all-zero stamp stays in the name when the time cannot be converted.
    char stamp[32] = "00000000_000000";
    if (gmtime_s(&utc, &time) == 0)
        std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &utc);
    return L"crash_dump_" + Utils::FromUtf8(stamp) + L"_" + std::to_wstring(processId) + L".dmp";
}

// Puts the number before the extension: "crash.dmp" with 2 gives "crash_2.dmp".
std::wstring NumberedFileName(const std::wstring& path, unsigned n)
{
    size_t nameStart = Utils::PathGrammar::RootNameLength(path);
    for (size_t i = nameStart; i < path.size(); ++i) {
        if (Utils::PathGrammar::IsSeparator(path[i]))
            nameStart = i + 1;
    }
    size_t dot = path.rfind(L'.');
    // A dot in a directory name or at the start of the file name is no extension: "d.x\dump" with
    // 1 becomes "d.x\dump_1".
    if (dot == std::wstring::npos || dot <= nameStart)
        dot = path.size();
    return path.substr(0, dot) + L"_" + std::to_wstring(n) + path.substr(dot);
}

bool Create(HANDLE process, DWORD processId, DWORD threadId, const EXCEPTION_RECORD& exception,
            const std::wstring& path, std::wstring* written)
{
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT, FALSE, threadId);
    if (!thread) {
        Log::Error(__func__, "Failed to open thread for minidump context, error: {:#x}", GetLastError());
        return false;
    }
    CONTEXT context{};
    // GetThreadContext reads this field to decide which registers to fetch, so it must be set
    // before the call.
    context.ContextFlags = kDumpContextFlags;
    const BOOL haveContext = GetThreadContext(thread, &context);
    CloseHandle(thread);
    if (!haveContext) {
        Log::Error(__func__, "Failed to get thread context for minidump");
        return false;
    }

    EXCEPTION_RECORD record = exception;
    EXCEPTION_POINTERS pointers{&record, &context};
    MINIDUMP_EXCEPTION_INFORMATION information{};
    information.ThreadId = threadId;
    information.ExceptionPointers = &pointers;
    // FALSE because the record and context are locals of this process, not addresses in the dumped
    // one.
    information.ClientPointers = FALSE;

    const std::wstring requested = path.empty() ? DefaultFileName(processId, std::time(nullptr)) : path;
    std::wstring name;
    HANDLE file = CreateNewFile(requested, name);
    if (file == INVALID_HANDLE_VALUE) {
        Log::Fatal(__func__, "Failed to create minidump file: {}", Utils::ToUtf8(name));
        return false;
    }

    Log::Info(__func__, "Writing full crash dump to {}", Utils::ToUtf8(name));
    const BOOL dumped = MiniDumpWriteDump(process, processId, file, kDumpType, &information, nullptr, nullptr);
    // Saved before CloseHandle, which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!dumped) {
        Log::Error(__func__, "Failed to write minidump, error: {:#x}", error);
        return false;
    }
    Log::Info(__func__, "Minidump created successfully");
    if (written) {
        const std::wstring full = Utils::PathGrammar::TryFullPath(name);
        *written = full.empty() ? name : full;
    }
    return true;
}

} // namespace Minidump
