// Start-up: the bootstrap request to the debugger, then the four regions the
// engine created for this process, opened by name and checked.

#include "agent/AgentState.h"

namespace Agent {
namespace {

BootstrapBlock* volatile g_pendingBootstrap = nullptr;
volatile LONG g_bootstrapUnanswered = 0;

// Catches the agent's own bootstrap request when no debugger dismissed it
// (none attached, or it passed the request on): the raise returns and the
// agent stays idle. Any other exception goes on.
LONG CALLBACK BootstrapGuard(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != AgentLayout::kBootstrapExceptionCode || record->NumberParameters < 1 ||
        record->ExceptionInformation[0] != reinterpret_cast<ULONG_PTR>(g_pendingBootstrap) ||
        g_pendingBootstrap == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    g_bootstrapUnanswered = 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}

template <class T>
bool OpenRegion(const char* name, DWORD access, uint64_t minimum, HANDLE* mapping, T** view)
{
    *mapping = OpenFileMappingA(access, FALSE, name);
    if (*mapping == nullptr)
        return false;
    *view = static_cast<T*>(MapViewOfFile(*mapping, access, 0, 0, 0));
    if (*view != nullptr && IsMappedViewOfSize(*view, minimum))
        return true;
    if (*view != nullptr)
        UnmapViewOfFile(const_cast<void*>(static_cast<const void*>(*view)));
    CloseHandle(*mapping);
    *mapping = nullptr;
    *view = nullptr;
    return false;
}

template <class T>
void CloseRegion(HANDLE* mapping, T** view)
{
    if (*view != nullptr)
        UnmapViewOfFile(const_cast<void*>(static_cast<const void*>(*view)));
    *view = nullptr;
    if (*mapping != nullptr)
        CloseHandle(*mapping);
    *mapping = nullptr;
}

// Reports the failure (when the coverage region is mapped) and releases
// whatever start-up opened.
bool FailConnect(uint32_t errorCode)
{
    AgentState& a = g_agent;
    if (errorCode != 0)
        ReportFailure(errorCode);
    Free(a.core.table.entries);
    a.core.table = {};
    Free(a.core.patchedWords);
    a.core.patchedWords = nullptr;
    CloseRegion(&a.hitRecordMapping, &a.core.hitRecords);
    CloseRegion(&a.coverageMapping, &a.core.coverage);
    CloseRegion(&a.probeAddressMapping, &a.core.probeAddresses);
    CloseRegion(&a.breakpointsMapping, &a.core.breakpoints);
    a.core.probeCount = 0;
    return false;
}

} // namespace

bool RequestBootstrap(BootstrapBlock* block)
{
    if (block == nullptr)
        return false;
    ZeroBytes(block, sizeof(*block));
    // A vectored guard in place of a frame-based one: a frame-based handler
    // needs the C runtime's language handler, which this library does not link.
    void* guard = AddVectoredExceptionHandler(1, BootstrapGuard);
    if (guard == nullptr)
        return false;
    g_pendingBootstrap = block;
    g_bootstrapUnanswered = 0;
    const ULONG_PTR parameters[AgentLayout::kBootstrapParameterCount] = {
        reinterpret_cast<ULONG_PTR>(block), AgentLayout::kBootstrapBlockSize, AgentLayout::kBootstrapVersion};
    RaiseException(AgentLayout::kBootstrapExceptionCode, 0, AgentLayout::kBootstrapParameterCount, parameters);
    const bool unanswered = g_bootstrapUnanswered != 0;
    g_pendingBootstrap = nullptr;
    RemoveVectoredExceptionHandler(guard);
    if (unanswered)
        return false;
    // The block's address went out with the raise, so it is read anew here.
    return AgentLayout::IsValidBootstrapReply(*block);
}

bool IsMappedViewOfSize(const void* view, uint64_t expected)
{
    if (view == nullptr)
        return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info))
        return false;
    return info.BaseAddress == view && info.AllocationBase == view && info.State == MEM_COMMIT &&
           info.Type == MEM_MAPPED && info.RegionSize >= expected;
}

bool ConnectSharedMemory()
{
    AgentState& a = g_agent;
    if (!RequestBootstrap(&a.bootstrap))
        return false;
    // From here on the agent was answered by its own debugger: it may keep
    // itself loaded, and every failure is reported with stage 99.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&QuarrowAgentImport), &self);
    ReadTestHooks();

    char breakpointsName[AgentLayout::kRegionNameCapacity];
    char probeAddressName[AgentLayout::kRegionNameCapacity];
    char coverageName[AgentLayout::kRegionNameCapacity];
    char hitRecordName[AgentLayout::kRegionNameCapacity];
    const uint32_t processId = GetCurrentProcessId();
    const uint8_t* nonce = a.bootstrap.nonce;
    const bool named =
        AgentLayout::BuildRegionName(breakpointsName, sizeof(breakpointsName), AgentLayout::kBreakpointsPrefix,
                                     processId, nonce) &&
        AgentLayout::BuildRegionName(probeAddressName, sizeof(probeAddressName),
                                     AgentLayout::kProbeAddressPrefix, processId, nonce) &&
        AgentLayout::BuildRegionName(coverageName, sizeof(coverageName), AgentLayout::kCoveragePrefix, processId,
                                     nonce) &&
        AgentLayout::BuildRegionName(hitRecordName, sizeof(hitRecordName), AgentLayout::kHitRecordPrefix,
                                     processId, nonce);
    ZeroBytes(&a.bootstrap, sizeof(a.bootstrap));
    if (!named)
        return FailConnect(0);

    // The coverage region first: it carries the report of every later failure.
    if (!OpenRegion(coverageName, FILE_MAP_READ | FILE_MAP_WRITE, 8, &a.coverageMapping, &a.core.coverage))
        return FailConnect(0);
    if (!OpenRegion(breakpointsName, FILE_MAP_READ, 8, &a.breakpointsMapping, &a.core.breakpoints))
        return FailConnect(AgentLayout::kErrorBreakpointsRegionMissing);
    // The layout check comes before the size checks: a region of another
    // layout is reported even when it is smaller than this one.
    if (a.core.breakpoints->layoutVersion != AgentLayout::kLayoutVersion)
        return FailConnect(AgentLayout::kLayoutMismatchError);
    if (!IsMappedViewOfSize(a.core.breakpoints, AgentLayout::kBreakpointsRegionSize))
        return FailConnect(AgentLayout::kErrorBreakpointsRegionTooSmall);
    if (!IsMappedViewOfSize(a.core.coverage, AgentLayout::kCoverageRegionSize))
        return FailConnect(AgentLayout::kErrorCoverageRegionTooSmall);

    const uint64_t n = a.core.breakpoints->probeCount;
    if (n > AgentLayout::kMaxProbeCount)
        return FailConnect(AgentLayout::kErrorTooManyProbes);
    {
        HANDLE mapping = nullptr;
        const uint64_t* view = nullptr;
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, probeAddressName);
        if (mapping == nullptr)
            return FailConnect(AgentLayout::kErrorProbeAddressRegionMissing);
        a.probeAddressMapping = mapping;
        view = static_cast<const uint64_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        a.core.probeAddresses = view;
        if (view == nullptr)
            return FailConnect(AgentLayout::kErrorProbeAddressRegionMissing);
        if (!IsMappedViewOfSize(view, AgentLayout::ProbeAddressRegionSize(n)))
            return FailConnect(AgentLayout::kErrorProbeAddressRegionTooSmall);
    }

    a.core.probeCount = n;
    a.core.executionMode = a.core.breakpoints->executionMode;
    ZeroBytes(a.core.coverage, AgentLayout::kCoverageRegionSize);
    AgentCore::StoreRelease(&a.core.coverage->stage, static_cast<uint32_t>(AgentStage::Connected));

    {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, hitRecordName);
        if (mapping == nullptr)
            return FailConnect(AgentLayout::kErrorHitRecordRegionMissing);
        a.hitRecordMapping = mapping;
        auto* view = static_cast<HitRecord*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        a.core.hitRecords = view;
        if (view == nullptr)
            return FailConnect(AgentLayout::kErrorHitRecordRegionMissing);
        if (!IsMappedViewOfSize(view, AgentLayout::HitRecordRegionSize(n)))
            return FailConnect(AgentLayout::kErrorHitRecordRegionTooSmall);
        ZeroBytes(view, AgentLayout::HitRecordRegionSize(n));
    }

    const uint64_t slots = n == 0 ? 1 : n;
    a.core.patchedWords = static_cast<AgentCore::PatchedWord*>(Allocate(slots * sizeof(AgentCore::PatchedWord)));
    if (a.core.patchedWords == nullptr)
        return FailConnect(AgentLayout::kErrorPatchedWordsAllocation);
    ZeroBytes(a.core.patchedWords, slots * sizeof(AgentCore::PatchedWord));

    const uint64_t capacity = AgentCore::ProbeTableCapacity(n);
    if (capacity == 0)
        return FailConnect(AgentLayout::kErrorTooManyProbes);
    auto* entries = static_cast<AgentCore::ProbeEntry*>(Allocate(capacity * sizeof(AgentCore::ProbeEntry)));
    if (entries == nullptr)
        return FailConnect(AgentLayout::kErrorProbeTableAllocation);
    ZeroBytes(entries, capacity * sizeof(AgentCore::ProbeEntry));
    a.core.table = AgentCore::ProbeTable{entries, capacity, capacity - 1};
    a.exceptionHandler = nullptr;
    return true;
}

} // namespace Agent
