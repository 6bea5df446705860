#pragma once
// The debugger's side of the four shared-memory regions through which quarrow
// and the agent inside a measured process talk. Their layout is
// engine/AgentLayout.h, which the agent includes too.
//
// The regions are created before the agent is loaded, admit the current user
// alone, and are named after the process id and a random nonce, which the
// agent learns through the bootstrap exchange. The engine writes the
// breakpoints region and the probe address list; the agent writes the
// coverage region and the hit records. A region name that exists already is
// refused, so nobody can hand the engine an object made beforehand.

#include "engine/AgentLayout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CoverageTracker;

class SharedMemoryManager {
public:
    // Fills a buffer with random bytes; false on failure.
    using RandomSource = std::function<bool(uint8_t* buffer, size_t size)>;
    // The system's cryptographic generator.
    static RandomSource SystemRandom();

    enum class Region : uint32_t { Breakpoints = 0, ProbeAddresses = 1, Coverage = 2, HitRecords = 3 };

    explicit SharedMemoryManager(RandomSource random = SystemRandom());
    ~SharedMemoryManager();
    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    // Draws a new nonce, then creates, maps and fills the four regions (after
    // closing any earlier ones). The probes are the tracker's; with
    // sharedLibrariesOnly an uninitialised tracker gives zero probes. False
    // after one ERROR line, everything closed.
    bool Setup(CoverageTracker& tracker, const std::wstring& modulePath, uint32_t processId, uint32_t executionMode,
               uint32_t optimizationMode, bool sharedLibrariesOnly);
    // After the process exited: the agent's hit records into the tracker.
    void RetrieveCoverageData(CoverageTracker& tracker);
    // Logs why the agent did not start and returns true when it did not;
    // agentMapped tells whether the agent's image was ever mapped in the process.
    bool ReportAgentError(const std::string& processName, uint32_t processId, bool agentMapped);
    // The message for an agent that ended at this stage, none when it started.
    static std::optional<std::string> DescribeAgentFailure(const std::string& processName, uint32_t processId,
                                                           uint32_t stage, uint32_t errorCode, bool agentMapped);
    // The coverage region's stage word, 0 while it is not mapped.
    uint32_t GetAgentStage() const;
    // The reply of the bootstrap exchange; present only while all four
    // regions are mapped.
    std::optional<BootstrapBlock> GetBootstrapReply() const;
    // Unmaps and closes everything; safe at any time, more than once.
    void Close();

    // Creates one named region of the paging file that admits the current
    // user alone (owner and only access entry). Null on failure with the
    // system's last error set; a name that exists already fails with
    // ERROR_ALREADY_EXISTS and the existing object is left alone.
    static void* CreateSecuredMapping(const char* name, uint64_t size);

    // Views (null while the region is not mapped).
    BreakpointsRegion* Breakpoints() const { return breakpointsView_; }
    uint64_t* ProbeAddresses() const { return probeAddressView_; }
    CoverageRegion* Coverage() const { return coverageView_; }
    HitRecord* HitRecords() const { return hitRecordView_; }
    uint64_t ProbeCount() const { return probeCount_; }
    uint32_t LayoutVersion() const { return layoutVersion_; }
    // Whether the coverage view holds the whole coverage region (only the
    // region test hook makes it smaller).
    bool CoverageComplete() const { return coverageView_ && coverageSize_ >= sizeof(CoverageRegion); }
    bool AllMapped() const { return breakpointsView_ && probeAddressView_ && coverageView_ && hitRecordView_; }
    // The name of a region as the last Setup built it; empty after Close.
    std::string RegionName(Region region) const;

private:
    // Creates and maps one region and zeroes it; false after the ERROR lines.
    bool CreateRegion(Region region, uint64_t size, void** mapping, void** view);

    void* breakpointsMapping_ = nullptr;
    BreakpointsRegion* breakpointsView_ = nullptr;
    uint64_t probeCount_ = 0;
    uint32_t layoutVersion_ = AgentLayout::kLayoutVersion;
    uint8_t nonce_[16] = {};
    RandomSource random_;
    void* probeAddressMapping_ = nullptr;
    uint64_t* probeAddressView_ = nullptr;
    void* coverageMapping_ = nullptr;
    CoverageRegion* coverageView_ = nullptr;
    uint64_t coverageSize_ = 0;
    void* hitRecordMapping_ = nullptr;
    HitRecord* hitRecordView_ = nullptr;
    char names_[4][AgentLayout::kRegionNameCapacity] = {};
};
