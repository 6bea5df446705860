// libquarrow's entry, its export, its thread-local storage directory and the
// few runtime routines the compiler may call: the library links no C or C++
// runtime and imports kernel32 alone.

#include "agent/AgentState.h"

// ---------------------------------------------------------------------------
// Runtime routines the compiler may emit calls to (struct copies, zeroing).
// Built with -ffreestanding, so these loops are not turned back into calls.
extern "C" {

void* memset(void* destination, int value, size_t count)
{
    auto* d = static_cast<volatile unsigned char*>(destination);
    for (size_t i = 0; i < count; ++i)
        d[i] = static_cast<unsigned char>(value);
    return destination;
}

void* memcpy(void* destination, const void* source, size_t count)
{
    auto* d = static_cast<volatile unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i)
        d[i] = s[i];
    return destination;
}

void* memmove(void* destination, const void* source, size_t count)
{
    auto* d = static_cast<volatile unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (d < s) {
        for (size_t i = 0; i < count; ++i)
            d[i] = s[i];
    } else {
        for (size_t i = count; i-- > 0;)
            d[i] = s[i];
    }
    return destination;
}

int memcmp(const void* left, const void* right, size_t count)
{
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The TLS directory. Without the C runtime nothing defines it, and every
// thread_local access would silently use the EXE's slot: the per-thread state
// of the handlers needs the library's own.
ULONG _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
static PIMAGE_TLS_CALLBACK tlsCallbacks[] = {nullptr};
// IMAGE_TLS_DIRECTORY is the build's own: IMAGE_TLS_DIRECTORY64 for
// libquarrow, IMAGE_TLS_DIRECTORY32 for libquarrow32 (where the C names get
// the i686 underscore: the linker looks for __tls_used, code for __tls_index).
extern const IMAGE_TLS_DIRECTORY _tls_used = {
    reinterpret_cast<uintptr_t>(&_tls_start), reinterpret_cast<uintptr_t>(&_tls_end),
    reinterpret_cast<uintptr_t>(&_tls_index), reinterpret_cast<uintptr_t>(tlsCallbacks), 0, {}};

// The one export: importing it makes the loader load and start the agent.
void QuarrowAgentImport() {}

} // extern "C"

namespace Agent {

AgentState g_agent;

void* Allocate(uint64_t bytes)
{
    if (TestAllocationFails())
        return nullptr;
    if (bytes == 0 || bytes > static_cast<uint64_t>(static_cast<SIZE_T>(-1)))
        return nullptr;
    return HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes));
}

void Free(void* memory)
{
    if (memory != nullptr)
        HeapFree(GetProcessHeap(), 0, memory);
}

void ZeroBytes(void* memory, uint64_t bytes)
{
    auto* p = static_cast<volatile uint8_t*>(memory);
    for (uint64_t i = 0; i < bytes; ++i)
        p[i] = 0;
}

bool ChangeProtection(uint64_t address, uint64_t size, DWORD protection, DWORD* previous)
{
    if (TestProtectionFails()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    return VirtualProtect(at, static_cast<SIZE_T>(size), protection, previous) != FALSE;
}

void ReportFailure(uint32_t errorCode)
{
    CoverageRegion* coverage = g_agent.core.coverage;
    if (coverage == nullptr)
        return;
    AgentCore::StoreRelease(&coverage->errorCode, errorCode);
    AgentCore::StoreRelease(&coverage->stage, static_cast<uint32_t>(AgentStage::Error));
}

} // namespace Agent

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        if (Agent::ConnectSharedMemory())
            Agent::InstallProbes();
    } else if (reason == DLL_PROCESS_DETACH) {
        Agent::DisconnectAgent();
    }
    return TRUE;
}
