#include "engine/DllInjector.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

namespace {

using RtlQueueApcWow64ThreadFn = LONG(WINAPI*)(HANDLE, PVOID, PVOID, PVOID, PVOID);

// Address of LoadLibraryW in the process's 32-bit kernel32. Finding it needs
// the export walk of the 32-bit kernel32 and the module list of the target,
// which this build does not have yet: no address, so nothing is queued.
uint32_t GetLoadLibraryAddress(HANDLE)
{
    Log::Error(__func__, "Failed to find LoadLibraryW in the 32-bit kernel32.dll.");
    return 0;
}

uint64_t WritePath(HANDLE process, const std::wstring& path, bool* written)
{
    const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    *written = false;
    if (!remote)
        return 0;
    SIZE_T count = 0;
    *written = WriteProcessMemory(process, remote, path.c_str(), bytes, &count) && count == bytes;
    return reinterpret_cast<uint64_t>(remote);
}

} // namespace

bool InjectWithAPC::Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath)
{
    Log::Debug(__func__, "Loading coverage agent: {}", Utils::ToUtf8(libraryPath));
    bool written = false;
    pathAddress_ = WritePath(process, libraryPath, &written);
    if (!pathAddress_) {
        Log::Error(__func__, "Failed to allocate memory for remote path address.");
        return false;
    }
    auto fail = [&]() {
        VirtualFreeEx(process, reinterpret_cast<LPVOID>(pathAddress_), 0, MEM_RELEASE);
        pathAddress_ = 0;
        return false;
    };
    if (!written) {
        Log::Error(__func__, "Failed to write remote path address.");
        return fail();
    }
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC loadLibrary = kernel32 ? GetProcAddress(kernel32, "LoadLibraryW") : nullptr;
    if (!loadLibrary) {
        Log::Error(__func__, "Failed to get LoadLibraryW address. {:#x}", GetLastError());
        return fail();
    }
    HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, threadId);
    if (!thread) {
        Log::Error(__func__, "Failed to open thread for APC. ThreadId: {}. Error: {:#x}", threadId, GetLastError());
        return fail();
    }
    if (!QueueUserAPC(reinterpret_cast<PAPCFUNC>(loadLibrary), thread, static_cast<ULONG_PTR>(pathAddress_))) {
        Log::Error(__func__, "QueueUserAPC failed. Error: {:#x}", GetLastError());
        CloseHandle(thread);
        return fail();
    }
    CloseHandle(thread);
    queued_ = true;
    Log::Debug(__func__, "Coverage agent loaded");
    return true;
}

bool InjectWithWow64APC::Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath)
{
    Log::Debug(__func__, "Loading 32-bit coverage agent: {}", Utils::ToUtf8(libraryPath));
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto queueApc = ntdll ? reinterpret_cast<RtlQueueApcWow64ThreadFn>(GetProcAddress(ntdll, "RtlQueueApcWow64Thread"))
                          : nullptr;
    if (!queueApc) {
        Log::Error(__func__, "RtlQueueApcWow64Thread is not available.");
        return false;
    }
    const uint32_t target = GetLoadLibraryAddress(process);
    if (target == 0)
        return false;
    const SIZE_T bytes = (libraryPath.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    if (!remote) {
        Log::Error(__func__, "Failed to allocate memory for the remote path. Error: {}", GetLastError());
        return false;
    }
    HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, threadId);
    SIZE_T count = 0;
    bool ok = thread && WriteProcessMemory(process, remote, libraryPath.c_str(), bytes, &count) && count == bytes &&
              queueApc(thread, reinterpret_cast<PVOID>(static_cast<uintptr_t>(target)), remote, nullptr, nullptr) >= 0;
    if (!ok) {
        DWORD error = GetLastError();
        if (thread)
            CloseHandle(thread);
        Log::Error(__func__, "Failed to queue the LoadLibraryW APC. ThreadId: {}. Error: {}", threadId, error);
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
        return false;
    }
    CloseHandle(thread);
    queued_ = true;
    Log::Debug(__func__, "Coverage agent loaded");
    return true;
}
