// Planting the main image's probes from inside the process, and taking them
// out again when the process ends.

#include "agent/AgentState.h"

#include <tlhelp32.h>

namespace Agent {
namespace {

struct ThreadList {
    HANDLE* handles;
    uint32_t count;
};

// Suspends every other thread of the process and waits until each has really
// stopped. Threads that cannot be opened or suspended keep running.
void SuspendOtherThreads(ThreadList& list)
{
    list = {};
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    const DWORD processId = GetCurrentProcessId();
    const DWORD selfId = GetCurrentThreadId();
    uint32_t count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == processId && entry.th32ThreadID != selfId)
            ++count;
    }
    if (count != 0)
        list.handles = static_cast<HANDLE*>(Allocate(uint64_t{count} * sizeof(HANDLE)));
    if (list.handles != nullptr) {
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more && list.count < count;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != processId || entry.th32ThreadID == selfId)
                continue;
            HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread != nullptr)
                list.handles[list.count++] = thread;
        }
    }
    CloseHandle(snapshot);
    for (uint32_t i = 0; i < list.count; ++i) {
        if (SuspendThread(list.handles[i]) == static_cast<DWORD>(-1)) {
            CloseHandle(list.handles[i]);
            list.handles[i] = nullptr;
            continue;
        }
        // SuspendThread only asks; reading the context waits for the stop.
        alignas(16) CONTEXT context;
        ZeroBytes(&context, sizeof(context));
        context.ContextFlags = AgentArch::kControlContextFlags;
        GetThreadContext(list.handles[i], &context);
    }
}

void ResumeThreads(ThreadList& list)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        if (list.handles[i] != nullptr) {
            ResumeThread(list.handles[i]);
            CloseHandle(list.handles[i]);
        }
    }
    Free(list.handles);
    list = {};
}

// A failure while planting: reported, and nothing is planted. Handlers,
// tables and regions stay as they are until the process ends: the exception
// handler may already be registered, and the other threads of the process
// may be inside it, reading the regions and tables; removing a handler does
// not wait for them. Shutdown releases everything (DisconnectAgent).
uint32_t FailPlanting(uint32_t errorCode)
{
    ReportFailure(errorCode);
    return 0;
}

// Code around a probe that the ARM64 exclusive-window scan may read: its page
// and the page before it when that still belongs to the main image.
void ReadableAround(uint64_t page, uint64_t pageSize, uint64_t* low, uint64_t* high)
{
    const uint64_t base = g_agent.mainImageBase;
    *low = (base != 0 && page >= base + pageSize) ? page - pageSize : page;
    *high = page + pageSize;
}

} // namespace

uint32_t InstallProbes()
{
    AgentState& a = g_agent;
    AgentCore::State& core = a.core;
    if (core.breakpoints == nullptr || core.coverage == nullptr || core.patchedWords == nullptr)
        return 0;
    if (core.breakpoints->valid == 0)
        return FailPlanting(AgentLayout::kErrorBreakpointsRegionNotValid);
    AgentCore::StoreRelease(&core.coverage->stage, static_cast<uint32_t>(AgentStage::Planting));
    a.optimizationFlag = core.breakpoints->optimizationMode;
    InitializeSRWLock(&a.hitLock);
    InitializeSRWLock(&a.codeWriteLock);
    InstallServices();

    if (a.exceptionHandler == nullptr) {
        a.exceptionHandler = AddVectoredExceptionHandler(
            1, a.optimizationFlag != 0 ? ProbeExceptionHandlerStable : ProbeExceptionHandlerFast);
        if (a.exceptionHandler == nullptr)
            return FailPlanting(AgentLayout::kErrorExceptionHandler);
    }
    const uint64_t n = core.probeCount;
    const bool persistent = core.executionMode == AgentLayout::kPersistent;
    core.stubArea = {};
    if (persistent && core.breakpoints->mainStubArea.stubCount == n)
        core.stubArea = core.breakpoints->mainStubArea;
    if (persistent && a.continueHandler == nullptr) {
        a.continueHandler = AddVectoredContinueHandler(1, ProbeContinueHandler);
        if (a.continueHandler == nullptr)
            return FailPlanting(AgentLayout::kErrorContinueHandler);
    }

    const uint64_t slots = n == 0 ? 1 : n;
    a.sortedIndices = static_cast<uint64_t*>(Allocate(slots * sizeof(uint64_t)));
    if (a.sortedIndices == nullptr)
        return FailPlanting(AgentLayout::kErrorSortedIndexAllocation);
    for (uint64_t i = 0; i < n; ++i)
        a.sortedIndices[i] = i;
    AgentCore::SortProbeIndices(a.sortedIndices, n, core.probeAddresses);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    a.pageSize = system.dwPageSize;
    a.mainImageBase = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));

    // Nothing allocates from here until the threads run again.
    ThreadList threads;
    SuspendOtherThreads(threads);
    uint32_t planted = 0;
    const bool restoreProtection = a.optimizationFlag == AgentLayout::kFavorStability;
    AgentCore::ForEachPlantRun<Arch>(
        a.sortedIndices, n, core.probeAddresses, a.pageSize, [&](const AgentCore::PlantRun& run) {
            AcquireSRWLockExclusive(&a.codeWriteLock);
            DWORD previous = 0;
            if (ChangeProtection(run.base, run.size, PAGE_EXECUTE_READWRITE, &previous)) {
                const uint64_t page = run.base & ~(a.pageSize - 1);
                uint64_t low = 0, high = 0;
                ReadableAround(page, a.pageSize, &low, &high);
                for (uint64_t i = run.first; i < run.last; ++i) {
                    const uint64_t index = a.sortedIndices[i];
                    const uint64_t address = core.probeAddresses[index];
                    if (address == 0)
                        continue;
                    if (AgentCore::InsertProbe<Arch>(core, index, address, low, high) ==
                        AgentCore::InsertResult::Planted)
                        ++planted;
                }
                if (restoreProtection)
                    ChangeProtection(run.base, run.size, previous, &previous);
            }
            ReleaseSRWLockExclusive(&a.codeWriteLock);
        });
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    ResumeThreads(threads);
    // Not one of the probes could be written (every protection change was
    // refused, for example under a dynamic-code policy): nothing is measured.
    if (n != 0 && planted == 0)
        return FailPlanting(AgentLayout::kErrorNothingPlanted);
    AgentCore::StoreRelease(&core.coverage->stage, static_cast<uint32_t>(AgentStage::Ready));
    return planted;
}

namespace {

// FAVOR_STABILITY: writes the replaced units back page by page, one
// protection change per page.
void RestoreProbesByPage()
{
    AgentState& a = g_agent;
    const AgentCore::State& core = a.core;
    uint64_t openPage = 0;
    bool pageOpen = false;
    DWORD previous = 0;
    for (uint64_t i = 0; i < core.probeCount; ++i) {
        const uint64_t index = a.sortedIndices[i];
        const uint64_t address = core.probeAddresses[index];
        const AgentCore::PatchedWord& patched = core.patchedWords[index];
        if (address == 0 || patched.patched == 0)
            continue;
        const uint64_t page = address & ~(a.pageSize - 1);
        if (address + Arch::kProbeSize > page + a.pageSize) {
            WriteCodeWord(address, patched.replacedWord);
            continue;
        }
        if (pageOpen && page == openPage) {
            Arch::WriteUnit(address, patched.replacedWord);
            continue;
        }
        if (pageOpen)
            ChangeProtection(openPage, a.pageSize, previous, &previous);
        pageOpen = ChangeProtection(page, a.pageSize, PAGE_EXECUTE_READWRITE, &previous);
        openPage = page;
        if (pageOpen)
            Arch::WriteUnit(address, patched.replacedWord);
    }
    if (pageOpen)
        ChangeProtection(openPage, a.pageSize, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
}

void UnmapAndClose(HANDLE* mapping, const void* view)
{
    if (view != nullptr)
        UnmapViewOfFile(view);
    if (*mapping != nullptr)
        CloseHandle(*mapping);
    *mapping = nullptr;
}

} // namespace

void DisconnectAgent()
{
    AgentState& a = g_agent;
    AgentCore::State& core = a.core;
    if (core.breakpoints != nullptr && core.patchedWords != nullptr && core.probeAddresses != nullptr) {
        if (core.coverage != nullptr)
            ZeroBytes(core.coverage->probeOut, sizeof(core.coverage->probeOut));
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        bool byPage = a.optimizationFlag == AgentLayout::kFavorStability;
        if (!byPage) {
            for (uint64_t i = 0; i < core.probeCount; ++i) {
                const uint64_t address = core.probeAddresses[i];
                if (address == 0 || core.patchedWords[i].patched == 0)
                    continue;
                // The program made some of its code read-only: the rest
                // goes page by page, with the pages' protection given back.
                if (!StoreCodeUnit(address, core.patchedWords[i].replacedWord)) {
                    byPage = true;
                    break;
                }
                FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), Arch::kProbeSize);
            }
        }
        if (byPage && a.sortedIndices != nullptr)
            RestoreProbesByPage();
    }
    if (a.exceptionHandler != nullptr)
        RemoveVectoredExceptionHandler(a.exceptionHandler);
    a.exceptionHandler = nullptr;
    if (a.continueHandler != nullptr)
        RemoveVectoredContinueHandler(a.continueHandler);
    a.continueHandler = nullptr;

    Free(core.table.entries);
    core.table = {};
    Free(core.patchedWords);
    core.patchedWords = nullptr;
    Free(a.sortedIndices);
    a.sortedIndices = nullptr;

    UnmapAndClose(&a.hitRecordMapping, core.hitRecords);
    core.hitRecords = nullptr;
    if (core.coverage != nullptr) {
        // Detached only over Ready: an error or a half-way start stays visible.
        if (AgentLayout::MayWriteDetached(AgentCore::LoadAcquire(&core.coverage->stage)))
            AgentCore::StoreRelease(&core.coverage->stage, static_cast<uint32_t>(AgentStage::Detached));
    }
    UnmapAndClose(&a.coverageMapping, core.coverage);
    core.coverage = nullptr;
    UnmapAndClose(&a.probeAddressMapping, core.probeAddresses);
    core.probeAddresses = nullptr;
    UnmapAndClose(&a.breakpointsMapping, core.breakpoints);
    core.breakpoints = nullptr;
    core.stubArea = {};
    core.probeCount = 0;
}

} // namespace Agent
