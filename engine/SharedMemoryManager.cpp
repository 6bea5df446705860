/*
 * Creates the four named shared-memory regions for one measured process, fills them, and later
 * turns what the agent wrote there into coverage hits or a failure message. Setup draws a nonce,
 * derives the names from it, creates the regions one after another and sets the valid word last.
 * After that the stage word in the coverage region tells how far the agent came, and
 * RetrieveCoverageData and ReportAgentError both judge by it. Close undoes everything and is also
 * the first step of Setup, so one manager can serve several processes in turn but holds the
 * regions of only one.
 */
#include "engine/SharedMemoryManager.h"

#include "analysis/BinaryAnalyzer.h"
#include "engine/CoverageTracker.h"
#include "foundation/Log.h"
#if defined(QUARROW_REGION_TEST_HOOK)
#include "engine/SharedMemoryTestHook.h"
#endif

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Indexed by the value of Region, as are names_ and the two message tables in CreateRegion; a
// change in the order of the enum must be made in all of them.
constexpr const char* kPrefixes[4] = {AgentLayout::kBreakpointsPrefix, AgentLayout::kProbeAddressPrefix,
                                      AgentLayout::kCoveragePrefix, AgentLayout::kHitRecordPrefix};

// The string form of the user SID of this process's token; empty when the
// token cannot be asked or the SID not converted.
std::string CurrentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD bytes = 0;
    // The first call passes no buffer and only learns the size needed; it leaves 0 in bytes when
    // even that fails, which the test below catches.
    GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
    std::vector<uint8_t> buffer(bytes ? bytes : 1);
    std::string result;
    if (bytes != 0 && GetTokenInformation(token, TokenUser, buffer.data(), bytes, &bytes)) {
        // The SID lies inside buffer, so buffer must live until the conversion is done. The text
        // is the system's allocation and is copied before LocalFree.
        char* text = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            result = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return result;
}

#if defined(QUARROW_REGION_TEST_HOOK)
// Shared by all managers of the process and kept until it is set again; an empty optional turns
// the hook off.
std::optional<SharedMemoryTestHook::RegionTestHook> g_regionTestHook;
#endif

} // namespace

#if defined(QUARROW_REGION_TEST_HOOK)
void SharedMemoryTestHook::SetRegionTestHook(std::optional<RegionTestHook> hook)
{
    g_regionTestHook = hook;
}
#endif

SharedMemoryManager::RandomSource SharedMemoryManager::SystemRandom()
{
    // BCryptGenRandom takes a 32-bit length, so a larger size is refused rather than cut short. It
    // returns an NTSTATUS, where negative values are failures.
    return [](uint8_t* buffer, size_t size) {
        if (size > 0xFFFFFFFFull)
            return false;
        return BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
    };
}

SharedMemoryManager::SharedMemoryManager(RandomSource random) : random_(std::move(random)) {}

SharedMemoryManager::~SharedMemoryManager()
{
    Close();
}

void* SharedMemoryManager::CreateSecuredMapping(const char* name, uint64_t size)
{
    // An unnamed mapping could not be opened by name from the other process, and a mapping backed
    // by the paging file cannot have size 0.
    if (name == nullptr || name[0] == '\0' || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Owner and the only access entry: the current user; protected, so that
    // nothing is inherited.
    const std::string sid = CurrentUserSid();
    // For the SID S-1-5-18 this gives "O:S-1-5-18D:P(A;;GA;;;S-1-5-18)": owner, then a protected
    // access list with one entry that allows generic all. Without a SID the text stays empty and
    // creation fails, instead of falling back to the default security of the process.
    const std::string text = sid.empty() ? std::string() : "O:" + sid + "D:P(A;;GA;;;" + sid + ")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (text.empty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        // Callers log the last error after a null result, so it must not read as success here.
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // CreateFileMapping also succeeds for an existing name and tells so only through the last
    // error. It is cleared before the call and saved before LocalFree, so that neither an older
    // nor a later value is taken for the answer.
    SetLastError(ERROR_SUCCESS);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE,
                                        static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), name);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (mapping != nullptr && error == ERROR_ALREADY_EXISTS) {
        // Somebody else made it first: never share it.
        CloseHandle(mapping);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    SetLastError(error);
    return mapping;
}

std::string SharedMemoryManager::RegionName(Region region) const
{
    return names_[static_cast<uint32_t>(region)];
}

// On failure *mapping may already hold an open handle. Setup passes the address of the member
// itself, so its Close releases that handle.
bool SharedMemoryManager::CreateRegion(Region region, uint64_t size, void** mapping, void** view)
{
    static constexpr const char* kCreateFailed[4] = {
        "Failed to create breakpoint shared memory. Error: {:#x}",
        "Failed to create breakpoint addresses shared memory. Error: {:#x}",
        "Failed to create coverage shared memory! {:#x}",
        "Failed to create coverage hits shared memory! {:#x}",
    };
    static constexpr const char* kMapFailed[4] = {
        "Failed to map breakpoint shared memory view. Error: {:#x}",
        "Failed to map breakpoint addresses shared memory view. Error: {:#x}",
        "Failed to create coverage shared memory view! {:#x}",
        "Failed to create coverage hits shared memory view! {:#x}",
    };
    const uint32_t index = static_cast<uint32_t>(region);
    std::string name = names_[index];
#if defined(QUARROW_REGION_TEST_HOOK)
    // Only the local size and name change. names_ keeps the normal name, so a hidden region exists
    // but not under the name that RegionName reports.
    if (g_regionTestHook && g_regionTestHook->region == region) {
        if (g_regionTestHook->size != 0)
            size = g_regionTestHook->size;
        if (g_regionTestHook->hidden)
            name += "_hidden";
        Log::Warn(__func__, "SetRegionTestHook: region {} created as '{}' with {} bytes", index, name, size);
    }
#endif
    *mapping = CreateSecuredMapping(name.c_str(), size);
    if (*mapping == nullptr) {
        Log::Error(__func__, fmt::runtime(kCreateFailed[index]), GetLastError());
        return false;
    }
    *view = MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (*view == nullptr) {
        Log::Error(__func__, fmt::runtime(kMapFailed[index]), GetLastError());
        return false;
    }
    std::memset(*view, 0, static_cast<size_t>(size));
    // This is the size really used, including one set by the test hook; CoverageComplete compares
    // it with the full structure.
    if (region == Region::Coverage)
        coverageSize_ = size;
    return true;
}

// Everything that can be checked without shared memory is checked first, then the regions follow
// in the order of the enum. Each failure path calls Close, so a partly built set never remains.
bool SharedMemoryManager::Setup(CoverageTracker& tracker, const std::wstring& modulePath, uint32_t processId,
                                uint32_t executionMode, uint32_t optimizationMode, bool sharedLibrariesOnly)
{
    Close();
    // An empty random source counts as failure. Once named is false the loop stops, and no region
    // is created under a half-built name.
    bool named = random_ && random_(nonce_, sizeof(nonce_));
    for (uint32_t i = 0; named && i < 4; ++i)
        named = AgentLayout::BuildRegionName(names_[i], sizeof(names_[i]), kPrefixes[i], processId, nonce_);
    if (!named) {
        Log::Error(__func__, "Failed to draw the nonce or build the shared memory region names.");
        Close();
        return false;
    }
    if (!tracker.initialized && !sharedLibrariesOnly) {
        Log::Error(__func__, "Coverage tracker is not active. Cannot setup shared memory.");
        Close();
        return false;
    }
    const std::vector<uint64_t> probes = tracker.initialized ? tracker.GetProbeAddresses() : std::vector<uint64_t>();
    const uint64_t n = probes.size();
    // The image base itself is not used here; a zero result only shows that the module file cannot
    // be read as a binary.
    if (BinaryAnalyzer::ReadImageBase(modulePath) == 0) {
        Log::Error(__func__, "Failed to read image base from binary file.");
        Close();
        return false;
    }
    Log::Debug(__func__, "Found {} basic blocks to monitor", n);
    // The largest count whose list of 8-byte addresses still has a 64-bit size: 0x1FFFFFFFFFFFFFFF
    // * 8 = 0xFFFFFFFFFFFFFFF8. The next check is the limit of the layout.
    if (n > 0x1FFFFFFFFFFFFFFFull) {
        Log::Error(__func__, "Too many breakpoints to monitor.");
        Close();
        return false;
    }
    if (n > AgentLayout::kMaxProbeCount) {
        Log::Error(__func__, "Too many coverage hits to monitor.");
        Close();
        return false;
    }

    void* view = nullptr;
    if (!CreateRegion(Region::Breakpoints, AgentLayout::kBreakpointsRegionSize, &breakpointsMapping_, &view)) {
        Close();
        return false;
    }
    // Stored in the member at once, so that Close unmaps this view if a later region fails.
    breakpointsView_ = static_cast<BreakpointsRegion*>(view);
    layoutVersion_ = AgentLayout::kLayoutVersion;
    probeCount_ = n;
    breakpointsView_->layoutVersion = layoutVersion_;
    breakpointsView_->probeCount = n;
    breakpointsView_->executionMode = executionMode;
    breakpointsView_->optimizationMode = optimizationMode;
    // Stub tables and faulted-step slots stay zero until they are used.

    view = nullptr;
    if (!CreateRegion(Region::ProbeAddresses, AgentLayout::ProbeAddressRegionSize(n), &probeAddressMapping_,
                      &view)) {
        Close();
        return false;
    }
    probeAddressView_ = static_cast<uint64_t*>(view);
    // With zero probes the region is still created, because AllMapped asks for all four views;
    // there is just nothing to copy.
    if (n != 0)
        std::memcpy(probeAddressView_, probes.data(), static_cast<size_t>(n * sizeof(uint64_t)));

    view = nullptr;
    if (!CreateRegion(Region::Coverage, AgentLayout::kCoverageRegionSize, &coverageMapping_, &view)) {
        Close();
        return false;
    }
    coverageView_ = static_cast<CoverageRegion*>(view);

    view = nullptr;
    if (!CreateRegion(Region::HitRecords, AgentLayout::HitRecordRegionSize(n), &hitRecordMapping_, &view)) {
        Close();
        return false;
    }
    hitRecordView_ = static_cast<HitRecord*>(view);

    // The header is complete: the agent may plant once it sees this.
    MemoryBarrier();
    // Must stay the last write. The barrier keeps the writes to the header and the address list
    // from being ordered after it.
    breakpointsView_->valid = 1;
    Log::Debug(__func__, "Shared memory setup complete. {} breakpoints ready", n);
    return true;
}

void SharedMemoryManager::RetrieveCoverageData(CoverageTracker& tracker)
{
    if (!coverageView_) {
        Log::Error(__func__, "Coverage data pointer is null.");
        return;
    }
    if (!tracker.initialized) {
        Log::Error(__func__, "Coverage tracker is not active.");
        return;
    }
    Log::Debug(__func__, "Retrieving coverage results from shared memory...");
    // Stage and counter are read once, so that the checks, the loop and the final warning all
    // speak of the same values.
    const uint32_t stage = coverageView_->stage;
    const uint64_t used = coverageView_->hitRecordsUsed;
    if (stage == static_cast<uint32_t>(AgentStage::Untouched)) {
        Log::Warn(__func__, "Coverage data not initialized by DLL!");
        return;
    }
    // Silent here, because ReportAgentError is what logs this stage.
    if (stage == static_cast<uint32_t>(AgentStage::Error))
        return;
    std::unordered_map<uint64_t, uint64_t> hits;
    uint64_t total = 0;
    // Never more records than were published, whatever the agent's counter says.
    for (uint64_t i = 0; hitRecordView_ && i < used && i < probeCount_; ++i) {
        const HitRecord& record = hitRecordView_[i];
        // A record without an address or without a count carries no hit and is passed over; the
        // records after it are still read.
        if (record.probeAddress == 0 || record.hitCount == 0)
            continue;
        // Several records may name the same probe, and their counts add up: (0x401000, 2) and
        // (0x401000, 3) give one block with 5 executions.
        hits[record.probeAddress] += record.hitCount;
        total += record.hitCount;
    }
    if (!hits.empty()) {
        tracker.RecordHits(hits);
        Log::Info(__func__, "Retrieved coverage data: {} unique blocks hit, {} total executions", hits.size(), total);
        return;
    }
    Log::Warn(__func__, "NO COVERAGE DATA COLLECTED! Check:");
    Log::Warn(__func__, "  1) Is VEH handler installed in DLL?");
    Log::Warn(__func__, "  2) Are breakpoints being hit?");
    Log::Warn(__func__, "  3) Is shared memory synchronized?");
    Log::Warn(__func__, "  Stage: {}, hit_count: {}", stage, used);
}

std::optional<std::string> SharedMemoryManager::DescribeAgentFailure(const std::string& processName,
                                                                     uint32_t processId, uint32_t stage,
                                                                     uint32_t errorCode, bool agentMapped)
{
    // The error stage is decided first, since it is a failure whether or not the image was seen.
    // Then come the stages that count as started, and what is left is an agent that never
    // connected or stopped early.
    if (stage == static_cast<uint32_t>(AgentStage::Error)) {
        // In a mismatch code the low 16 bits are the agent's layout version, so a code ending in
        // 0x0003 is reported as agent v3.
        if (AgentLayout::IsLayoutMismatch(errorCode))
            return fmt::format("'{}' ({}): the agent and quarrow.exe disagree on the shared-memory layout (agent v{}, "
                               "quarrow v{}); the process ran un-instrumented. Use the agent DLLs that ship with this "
                               "quarrow.exe.",
                               processName, processId, errorCode & 0xFFFF, AgentLayout::kLayoutVersion);
        return fmt::format("'{}' ({}): the agent failed to start (error {:#x}); the process ran un-instrumented.",
                           processName, processId, errorCode);
    }
    if (AgentLayout::AgentRan(stage))
        return std::nullopt;
    // Stage 0 means the agent never connected: a failure only when its image
    // was there. Any other stage means it stopped half-way.
    if (stage == static_cast<uint32_t>(AgentStage::Untouched) && !agentMapped)
        return std::nullopt;
    const std::string code = errorCode != 0 ? fmt::format(" (error {:#x})", errorCode) : std::string();
    if (stage == static_cast<uint32_t>(AgentStage::Untouched))
        return fmt::format("'{}' ({}): the agent was loaded but never connected to quarrow{}; the process ran "
                           "un-instrumented.",
                           processName, processId, code);
    return fmt::format("'{}' ({}): the agent stopped before its probes were planted (stage {}){}; the process ran "
                       "un-instrumented.",
                       processName, processId, stage, code);
}

bool SharedMemoryManager::ReportAgentError(const std::string& processName, uint32_t processId, bool agentMapped)
{
    // False here means only that there is nothing to judge, not that the agent started.
    if (!coverageView_)
        return false;
    auto message =
        DescribeAgentFailure(processName, processId, coverageView_->stage, coverageView_->errorCode, agentMapped);
    if (!message)
        return false;
    Log::Error(__func__, "{}", *message);
    return true;
}

uint32_t SharedMemoryManager::GetAgentStage() const
{
    // An unmapped region gives the same 0 as an agent that never connected; a caller that must
    // tell them apart has to ask Coverage() too.
    return coverageView_ ? coverageView_->stage : 0;
}

std::optional<BootstrapBlock> SharedMemoryManager::GetBootstrapReply() const
{
    // Close wipes the nonce along with the views, so this test also keeps an all-zero nonce from
    // being handed out.
    if (!AllMapped())
        return std::nullopt;
    BootstrapBlock block{AgentLayout::kBootstrapMagic, AgentLayout::kBootstrapVersion, {}};
    std::memcpy(block.nonce, nonce_, sizeof(nonce_));
    return block;
}

void SharedMemoryManager::Close()
{
    // Takes both pointers by reference and nulls them, which makes a second Close do nothing. The
    // view and the handle each keep the mapping object alive, so both must go before its name is
    // free again.
    auto release = [](void*& mapping, auto*& view) {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
        view = nullptr;
        mapping = nullptr;
    };
    release(hitRecordMapping_, hitRecordView_);
    release(coverageMapping_, coverageView_);
    release(probeAddressMapping_, probeAddressView_);
    release(breakpointsMapping_, breakpointsView_);
    probeCount_ = 0;
    coverageSize_ = 0;
    // SecureZeroMemory is not optimised away, as a plain memset of a buffer that is not read again
    // may be. Clearing names_ makes RegionName return empty strings.
    SecureZeroMemory(nonce_, sizeof(nonce_));
    std::memset(names_, 0, sizeof(names_));
}
