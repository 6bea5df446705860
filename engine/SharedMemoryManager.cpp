#include "engine/SharedMemoryManager.h"

#include "engine/CoverageTracker.h"
#include "foundation/Log.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <unordered_map>

SharedMemoryManager::RandomSource SharedMemoryManager::SystemRandom()
{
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

bool SharedMemoryManager::Setup(CoverageTracker&, const std::wstring&, uint32_t processId, uint32_t, uint32_t, bool)
{
    // The regions arrive together with the agent that reads them; until then
    // no process gets any, and none is reported as set up.
    Close();
    Log::Error(__func__, "Shared memory for process {} cannot be created: this build has no agent regions yet.",
               processId);
    return false;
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
    const uint32_t stage = coverageView_->stage;
    const uint64_t used = coverageView_->hitRecordsUsed;
    if (stage == kAgentUntouched) {
        Log::Warn(__func__, "Coverage data not initialized by DLL!");
        return;
    }
    if (stage == kAgentError)
        return;
    std::unordered_map<uint64_t, uint64_t> hits;
    uint64_t total = 0;
    for (uint64_t i = 0; hitRecordView_ && i < used && i < probeCount_; ++i) {
        const HitRecord& record = hitRecordView_[i];
        if (record.probeAddress == 0 || record.hitCount == 0)
            continue;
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
    if (stage == kAgentError) {
        if ((errorCode >> 16) == kLayoutMismatchTag)
            return fmt::format("'{}' ({}): the agent and quarrow.exe disagree on the shared-memory layout (agent v{}, "
                               "quarrow v{}); the process ran un-instrumented. Use the agent DLLs that ship with this "
                               "quarrow.exe.",
                               processName, processId, errorCode & 0xFFFF, kRegionLayoutVersion);
        return fmt::format("'{}' ({}): the agent failed to start (error {:#x}); the process ran un-instrumented.",
                           processName, processId, errorCode);
    }
    if (stage == kAgentReady || stage == kAgentDetached)
        return std::nullopt;
    // Stage 0 means the agent never connected: a failure only when its image
    // was there. Any other stage means it stopped half-way.
    if (stage == kAgentUntouched && !agentMapped)
        return std::nullopt;
    if (stage == kAgentUntouched)
        return fmt::format("'{}' ({}): the agent was loaded but never connected to quarrow; the process ran "
                           "un-instrumented.",
                           processName, processId);
    return fmt::format("'{}' ({}): the agent stopped before its probes were planted (stage {}); the process ran "
                       "un-instrumented.",
                       processName, processId, stage);
}

bool SharedMemoryManager::ReportAgentError(const std::string& processName, uint32_t processId, bool agentMapped)
{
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
    return coverageView_ ? coverageView_->stage : 0;
}

std::optional<BootstrapBlock> SharedMemoryManager::GetBootstrapReply() const
{
    if (!AllMapped())
        return std::nullopt;
    BootstrapBlock block;
    std::memcpy(block.nonce, nonce_, sizeof(nonce_));
    return block;
}

void SharedMemoryManager::Close()
{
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
    SecureZeroMemory(nonce_, sizeof(nonce_));
}
