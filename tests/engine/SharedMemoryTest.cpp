// The engine's shared-memory regions: who may open them, a name somebody
// else created first, a new nonce for every set-up, and how the agent's hit
// records are read back.

#include "analysis/BinaryAnalyzer.h"
#include "engine/CoverageTracker.h"
#include "engine/SharedMemoryManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <vector>

namespace {

using Region = SharedMemoryManager::Region;
// Both the access test and the name-collision test loop over this list, so a region kind left out
// of it would escape both checks.
constexpr Region kRegions[] = {Region::Breakpoints, Region::ProbeAddresses, Region::Coverage, Region::HitRecords};

// The running test executable is a file whose image base can surely be read, which Setup needs
// even in the libraries-only case.
std::wstring ThisProgram()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Returns a copy of the SID bytes, because the SID in TOKEN_USER points into the local token
// buffer, which is gone once the function returns.
std::vector<uint8_t> CurrentUserSid()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD bytes = 0;
    // This call is expected to fail: with no buffer it only stores the needed size in bytes, which
    // then sizes the buffer for the second call.
    GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
    std::vector<uint8_t> buffer(bytes);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), bytes, &bytes));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const uint8_t* begin = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(begin, begin + GetLengthSid(sid));
}

// The checks run in this order because the length of a SID means something only once the SID is
// known to be present and valid, and the byte comparison needs equal lengths.
bool SameSid(PSID sid, const std::vector<uint8_t>& expected)
{
    return sid && IsValidSid(sid) && GetLengthSid(sid) == expected.size() &&
           std::memcmp(sid, expected.data(), expected.size()) == 0;
}

// A random source that hands out the given bytes, then the next pattern.
SharedMemoryManager::RandomSource Counting(uint8_t start)
{
    // The counter sits behind a shared pointer, so copies of the lambda advance the same one. Two
    // separate calls of Counting(0x40) have separate counters and therefore give the same
    // sequence.
    auto next = std::make_shared<uint8_t>(start);
    return [next](uint8_t* buffer, size_t size) {
        for (size_t i = 0; i < size; ++i)
            buffer[i] = static_cast<uint8_t>(*next + i);
        // Each draw starts one higher. From 0x40, a four-byte draw gives 40 41 42 43 and the next
        // one 41 42 43 44.
        ++*next;
        return true;
    };
}

TEST(SharedMemoryRegions, AdmitTheCurrentUserAlone)
{
    SharedMemoryManager manager;
    CoverageTracker tracker;  // not initialised: the libraries-only set-up, zero probes
    ASSERT_TRUE(manager.Setup(tracker, ThisProgram(), GetCurrentProcessId(), AgentLayout::kPersistent,
                              AgentLayout::kFavorStability, true));
    const std::vector<uint8_t> user = CurrentUserSid();
    for (Region region : kRegions) {
        const std::string name = manager.RegionName(region);
        SCOPED_TRACE(name);
        // The region is opened by name, as another process would do it. READ_CONTROL is the right
        // that lets the owner and the DACL be queried.
        HANDLE mapping = OpenFileMappingA(READ_CONTROL | FILE_MAP_READ, FALSE, name.c_str());
        ASSERT_NE(mapping, nullptr) << GetLastError();
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // The owner and DACL pointers lead into the returned descriptor, so LocalFree may come
        // only after the last comparison that uses them.
        ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(SameSid(owner, user));
        // A null DACL grants access to everybody, so it has to fail here before the entries are
        // counted.
        ASSERT_NE(dacl, nullptr);
        // One entry, of the allowing kind and for the current user's SID, means that the list
        // grants nothing to anyone else.
        ASSERT_EQ(dacl->AceCount, 1u);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // SidStart is the first word of the SID stored inside the entry itself, so its address
        // serves as the SID pointer.
        EXPECT_TRUE(SameSid(reinterpret_cast<PSID>(&allowed->SidStart), user));
        LocalFree(descriptor);
        CloseHandle(mapping);
    }
    // The header as the agent reads it, and the zero-probe region sizes.
    const BreakpointsRegion* header = manager.Breakpoints();
    EXPECT_EQ(header->valid, 1u);
    EXPECT_EQ(header->layoutVersion, 4u);
    EXPECT_EQ(header->probeCount, 0u);
    EXPECT_EQ(header->executionMode, AgentLayout::kPersistent);
    EXPECT_EQ(header->optimizationMode, AgentLayout::kFavorStability);
    EXPECT_EQ(header->stubPoolCount, 0u);
    EXPECT_EQ(header->mainStubArea.codeBase, 0u);
    // CreateSecuredMapping refuses a size of zero, so even without probes the region has memory
    // behind it, and its first address reads as zero.
    EXPECT_EQ(manager.ProbeAddresses()[0], 0u);
    EXPECT_EQ(manager.Coverage()->stage, 0u);
    // The reply names the regions: their names end in the nonce's digits.
    auto reply = manager.GetBootstrapReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(AgentLayout::IsValidBootstrapReply(*reply));
    char expected[AgentLayout::kRegionNameCapacity];
    // The name is rebuilt from the prefix, the process id and the nonce in the reply alone, which
    // shows that a reader of the reply can find the regions. The buffer is used again after Close,
    // when the manager no longer serves.
    ASSERT_TRUE(AgentLayout::BuildRegionName(expected, sizeof(expected), AgentLayout::kCoveragePrefix,
                                             GetCurrentProcessId(), reply->nonce));
    EXPECT_EQ(manager.RegionName(Region::Coverage), expected);

    manager.Close();
    EXPECT_FALSE(manager.GetBootstrapReply().has_value());
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, expected), nullptr);  // nothing of them remains
}

TEST(SharedMemoryRegions, ANameCreatedFirstBySomebodyElseFailsSetup)
{
    // Each round takes one region's name and leaves the other three free, so a collision must fail
    // the whole set-up whichever region it hits.
    for (Region taken : kRegions) {
        SCOPED_TRACE(static_cast<int>(taken));
        // Learn the names this nonce gives, then let "somebody else" take one.
        SharedMemoryManager probe(Counting(0x40));
        CoverageTracker tracker;
        ASSERT_TRUE(probe.Setup(tracker, ThisProgram(), 4242, 0, 0, true));
        const std::string name = probe.RegionName(taken);
        // The regions must be closed first. While the mapping still exists, CreateFileMappingA
        // would return a handle to that object instead of creating a foreign one.
        probe.Close();

        HANDLE foreign = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
        ASSERT_NE(foreign, nullptr);
        auto* bytes = static_cast<uint8_t*>(MapViewOfFile(foreign, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(bytes, nullptr);
        // The pattern fills the page, so a manager that wrote its header or cleared the region
        // would change the first or last byte checked below.
        std::memset(bytes, 0xAB, 4096);

        // A fresh Counting(0x40) restarts the sequence, so this manager draws the same nonce as
        // the first one and arrives at the name that is now taken.
        SharedMemoryManager manager(Counting(0x40));
        EXPECT_FALSE(manager.Setup(tracker, ThisProgram(), 4242, 0, 0, true));
        EXPECT_FALSE(manager.AllMapped());
        EXPECT_FALSE(manager.GetBootstrapReply().has_value());
        EXPECT_EQ(manager.Breakpoints(), nullptr);
        EXPECT_EQ(bytes[0], 0xAB);  // the foreign object was not written
        EXPECT_EQ(bytes[4095], 0xAB);
        UnmapViewOfFile(bytes);
        // A named mapping lives until its last view and last handle are gone, so both must go
        // before the retry below can succeed.
        CloseHandle(foreign);

        // Once the name is free again the same nonce works.
        SharedMemoryManager again(Counting(0x40));
        EXPECT_TRUE(again.Setup(tracker, ThisProgram(), 4242, 0, 0, true));
    }
    // The creation itself, without a manager.
    EXPECT_EQ(SharedMemoryManager::CreateSecuredMapping(nullptr, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SharedMemoryManager::CreateSecuredMapping("Local\\quarrow_test_zero", 0), nullptr);
    HANDLE first = SharedMemoryManager::CreateSecuredMapping("Local\\quarrow_test_twice", 64);
    ASSERT_NE(first, nullptr);
    // Windows itself returns a handle to the existing object in this case. The helper has to turn
    // that into null and still leave ERROR_ALREADY_EXISTS as the last error.
    EXPECT_EQ(SharedMemoryManager::CreateSecuredMapping("Local\\quarrow_test_twice", 64), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(first);
}

TEST(SharedMemoryRegions, EverySetupDrawsANewNonceAndFailuresCloseEverything)
{
    CoverageTracker tracker;
    SharedMemoryManager manager;
    ASSERT_TRUE(manager.Setup(tracker, ThisProgram(), 7, 0, 0, true));
    const std::string first = manager.RegionName(Region::Breakpoints);
    // The second Setup runs on the same manager without a Close in between, so Setup itself has to
    // drop the earlier regions.
    ASSERT_TRUE(manager.Setup(tracker, ThisProgram(), 7, 0, 0, true));
    EXPECT_NE(manager.RegionName(Region::Breakpoints), first);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, first.c_str()), nullptr);  // the earlier ones are closed

    struct Case {
        const char* name;
        SharedMemoryManager::RandomSource random;
        bool librariesOnly;
        std::wstring module;
    };
    // The tracker is never initialised, which only the libraries-only set-up accepts. Each row
    // therefore has one reason to fail: the third row turns that flag off, and the last has
    // working random bytes and a path that leads nowhere.
    const Case cases[] = {
        {"random source fails", [](uint8_t*, size_t) { return false; }, true, ThisProgram()},
        {"no random source", nullptr, true, ThisProgram()},
        {"tracker not active", SharedMemoryManager::SystemRandom(), false, ThisProgram()},
        {"module without an image base", SharedMemoryManager::SystemRandom(), true, L"Z:\\no\\such\\file.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMemoryManager failing(c.random);
        EXPECT_FALSE(failing.Setup(tracker, c.module, 7, 0, 0, c.librariesOnly));
        EXPECT_FALSE(failing.AllMapped());
        EXPECT_EQ(failing.Coverage(), nullptr);
        EXPECT_TRUE(failing.RegionName(Region::Coverage).empty());
    }
}

TEST(SharedMemoryRegions, HitRecordsAreReadNoFurtherThanThePublishedProbes)
{
    const std::wstring image = TestSupport::Fixture(L"simple-x64.exe").wstring();
    const uint64_t base = BinaryAnalyzer::ReadImageBase(image);
    CoverageTracker tracker;
    ASSERT_TRUE(tracker.Initialize(base, image, nullptr, "quarrow", std::nullopt, nullptr));
    const std::vector<uint64_t> probes = tracker.GetProbeAddresses();
    // The records below name probes 0, 1 and 2, and slots 0, 1 and n - 1 must be three different
    // ones, so fewer than three probes would not do.
    ASSERT_GE(probes.size(), 3u);
    SharedMemoryManager manager;
    ASSERT_TRUE(manager.Setup(tracker, image, 99, 1, 0, false));
    ASSERT_EQ(manager.ProbeCount(), probes.size());
    EXPECT_EQ(std::vector<uint64_t>(manager.ProbeAddresses(), manager.ProbeAddresses() + probes.size()), probes);

    // As the agent leaves them: a zero count (assigned, not yet counted), the
    // same address twice, and a counter larger than the published probes.
    HitRecord* records = manager.HitRecords();
    const uint64_t n = probes.size();
    // Every slot first gets probe 0 with a count of zero. If zero counts were taken over, probe 0
    // would appear as a third entry in the hit counts.
    for (uint64_t i = 0; i < n; ++i)
        records[i] = HitRecord{probes[0], 0, 1, 0};
    records[0] = HitRecord{probes[1], 5, 1, 0};
    records[1] = HitRecord{probes[1], 2, 1, 0};
    // The last valid slot carries a real hit, so a reader that stops short of n loses the 3
    // expected below.
    records[n - 1] = HitRecord{probes[2], 3, 1, 0};
    manager.Coverage()->stage = static_cast<uint32_t>(AgentStage::Detached);
    // The counter claims 1000 records more than there are probes. The reader has to stop at n,
    // because the records region is only filled that far.
    manager.Coverage()->hitRecordsUsed = n + 1000;
    manager.RetrieveCoverageData(tracker);
    const auto& hits = tracker.GetHitCounts();
    EXPECT_EQ(hits.size(), 2u);
    // Hit counts are keyed by image address, so the probe address is converted first. The two
    // records of this probe add up: 5 + 2 = 7.
    EXPECT_EQ(hits.at(tracker.ToImageAddress(probes[1])), 7u);
    EXPECT_EQ(hits.at(tracker.ToImageAddress(probes[2])), 3u);

    // An agent that stopped with an error leaves nothing to read.
    CoverageTracker other;
    // A second tracker is needed because the first already holds hits, which would hide whether
    // the error stage added any.
    ASSERT_TRUE(other.Initialize(base, image, nullptr, "quarrow", std::nullopt, nullptr));
    manager.Coverage()->stage = static_cast<uint32_t>(AgentStage::Error);
    manager.RetrieveCoverageData(other);
    EXPECT_TRUE(other.GetHitCounts().empty());
    EXPECT_TRUE(manager.ReportAgentError("simple-x64.exe", 99, true));
}

} // namespace
