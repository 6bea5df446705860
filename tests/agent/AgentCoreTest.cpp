// The agent's pure logic on plain memory: region names and layout rules, the
// probe table, the planting plan, and the handler decisions for x64 and ARM64.
// Code "pages" are byte arrays of the test; probe addresses point into them.

#include "agent/AgentArch.h"
#include "agent/AgentCore.h"
#include "engine/AgentLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace AgentCore;

namespace {

// ---------------------------------------------------------------------------
// Layout helpers

TEST(AgentLayoutRules, RegionNamesMatchTheFormattedPattern)
{
    // The bytes 0x00 and 0x01 need their leading zeros: printed without padding they would give
    // fewer than 32 digits and shift the rest of the name.
    const uint8_t nonce[16] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                               0xef, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0xa5};
    std::string digits;
    for (uint8_t b : nonce) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        digits += two;
    }
    struct Row {
        const char* prefix;
        uint32_t pid;
    } rows[] = {{AgentLayout::kBreakpointsPrefix, 0},
                {AgentLayout::kProbeAddressPrefix, 4294967295u},
                {AgentLayout::kCoveragePrefix, 1234},
                {AgentLayout::kHitRecordPrefix, 7}};
    // The process ids run from 0 to 4294967295 because the name carries them in decimal without
    // padding, so its length changes with the id.
    for (const Row& row : rows) {
        char expected[256];
        std::snprintf(expected, sizeof(expected), "%s%lu_%s", row.prefix, static_cast<unsigned long>(row.pid),
                      digits.c_str());
        char name[AgentLayout::kRegionNameCapacity];
        ASSERT_TRUE(AgentLayout::BuildRegionName(name, sizeof(name), row.prefix, row.pid, nonce));
        EXPECT_STREQ(name, expected);
    }
    // The longest prefix with ten digits is 78 characters.
    char name[AgentLayout::kRegionNameCapacity];
    // The 78 characters are a 35-character prefix, ten digits of process id, one underscore and 32
    // nonce digits.
    ASSERT_TRUE(
        AgentLayout::BuildRegionName(name, sizeof(name), AgentLayout::kProbeAddressPrefix, 4294967295u, nonce));
    EXPECT_EQ(std::strlen(name), 78u);
    // The name with its terminator must fit: 79 bytes do, 78 do not.
    EXPECT_TRUE(AgentLayout::BuildRegionName(name, 79, AgentLayout::kProbeAddressPrefix, 4294967295u, nonce));
    // The buffer still holds a good name from the call before. Filling it with 'x' shows that the
    // failing call itself empties the string, so a caller that ignores the result cannot use a
    // stale or cut-off name.
    std::memset(name, 'x', sizeof(name));
    EXPECT_FALSE(AgentLayout::BuildRegionName(name, 78, AgentLayout::kProbeAddressPrefix, 4294967295u, nonce));
    EXPECT_EQ(name[0], '\0');
    std::memset(name, 'x', sizeof(name));
    EXPECT_FALSE(AgentLayout::BuildRegionName(name, sizeof(name), nullptr, 1, nonce));
    EXPECT_EQ(name[0], '\0');
    std::memset(name, 'x', sizeof(name));
    EXPECT_FALSE(AgentLayout::BuildRegionName(name, sizeof(name), "p", 1, nullptr));
    EXPECT_EQ(name[0], '\0');
    // With a capacity of 0 there is no room even for the terminator, so this failure must leave
    // the buffer alone. The 'x' has to survive, unlike in the failures above.
    name[0] = 'x';
    EXPECT_FALSE(AgentLayout::BuildRegionName(name, 0, "p", 1, nonce));
    EXPECT_EQ(name[0], 'x');
    EXPECT_FALSE(AgentLayout::BuildRegionName(nullptr, 128, "p", 1, nonce));
}

TEST(AgentLayoutRules, BootstrapReplyNeedsMagicVersionAndANonZeroNonce)
{
    // The good reply differs from an all-zero nonce in its last byte alone, so a check that
    // stopped before byte 15 would reject it.
    BootstrapBlock good{AgentLayout::kBootstrapMagic, 1, {}};
    good.nonce[15] = 1;
    BootstrapBlock zeroNonce{AgentLayout::kBootstrapMagic, 1, {}};
    BootstrapBlock badMagic = good;
    // These are the letters K, Q, Z, B as they read from the highest byte down. In little-endian
    // memory that value lies as B, Z, Q, K, so it stands for a magic written in the wrong byte
    // order.
    badMagic.magic = 0x4B515A42;
    BootstrapBlock version2 = good;
    version2.version = 2;
    EXPECT_TRUE(AgentLayout::IsValidBootstrapReply(good));
    EXPECT_FALSE(AgentLayout::IsValidBootstrapReply(zeroNonce));
    EXPECT_FALSE(AgentLayout::IsValidBootstrapReply(badMagic));
    EXPECT_FALSE(AgentLayout::IsValidBootstrapReply(version2));
    // Pins the bytes in memory rather than the number, since the two sides exchange the block as
    // raw memory.
    EXPECT_EQ(std::memcmp(&good.magic, "KQZB", 4), 0);
}

TEST(AgentLayoutRules, StagesAndErrorCodes)
{
    // Having run and being detachable are separate answers: stages 4 and 5 both count as run, but
    // a detached mark may be written at 4 and not at 5. Stage 3 and the unknown stage 99 get false
    // for both.
    struct Row {
        uint32_t stage;
        bool ran;
        bool detachable;
    } rows[] = {{0, false, false}, {1, false, false}, {2, false, false}, {4, true, true},
                {5, true, false},  {99, false, false}, {3, false, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(AgentLayout::AgentRan(row.stage), row.ran) << row.stage;
        EXPECT_EQ(AgentLayout::MayWriteDetached(row.stage), row.detachable) << row.stage;
    }
    EXPECT_EQ(AgentLayout::kLayoutMismatchError, 0xC5A70004u);
    // The mismatch test is wider than a comparison with this build's own constant: a code ending
    // in 3 is recognised although the constant here ends in 4.
    EXPECT_TRUE(AgentLayout::IsLayoutMismatch(0xC5A70003));
    const uint32_t codes[] = {
        AgentLayout::kErrorRegionName,
        AgentLayout::kErrorBreakpointsRegionMissing,
        AgentLayout::kErrorBreakpointsRegionTooSmall,
        AgentLayout::kErrorCoverageRegionTooSmall,
        AgentLayout::kErrorProbeAddressRegionMissing,
        AgentLayout::kErrorProbeAddressRegionTooSmall,
        AgentLayout::kErrorHitRecordRegionMissing,
        AgentLayout::kErrorHitRecordRegionTooSmall,
        AgentLayout::kErrorTooManyProbes,
        AgentLayout::kErrorPatchedWordsAllocation,
        AgentLayout::kErrorProbeTableAllocation,
        AgentLayout::kErrorSortedIndexAllocation,
        AgentLayout::kErrorBreakpointsRegionNotValid,
        AgentLayout::kErrorExceptionHandler,
        AgentLayout::kErrorContinueHandler,
        AgentLayout::kErrorNothingPlanted,
    };
    // The set merges equal values, so its size falls below the number of codes as soon as two
    // errors share one. A new error code belongs in the list above to be covered.
    std::set<uint32_t> distinct(std::begin(codes), std::end(codes));
    EXPECT_EQ(distinct.size(), std::size(codes));
    // An ordinary error that fell into the mismatch range would be reported as a layout
    // disagreement, so none of them may be recognised as one.
    for (uint32_t code : codes)
        EXPECT_FALSE(AgentLayout::IsLayoutMismatch(code)) << std::hex << code;
}

TEST(AgentLayoutRules, MapBytesGiveTheLastThresholdAtOrBelowTheOffset)
{
    // A conditional branch stub: at the instruction from 0, after it from 4,
    // at the target from 8.
    StubShadowRecord record{};
    record.probeAddress = 0x140001000;
    record.target = 0x140002000;
    record.kind = 1;
    record.length = 4;
    record.mapCount = 3;
    // A map byte holds the place in its top three bits and the first stub offset it covers in the
    // low five. 0x20 is place 1 from offset 0, 0x44 is place 2 from offset 4, and 0x68 is place 3
    // from offset 8.
    record.mapBytes[0] = 0x20;
    record.mapBytes[1] = 0x44;
    record.mapBytes[2] = 0x68;
    EXPECT_EQ(AgentLayout::MakeMapByte(StubWhere::AtTarget, 8), 0x68);
    struct Row {
        uint32_t offset;
        uint64_t expected;
    } rows[] = {{0, 0x140001000}, {3, 0x140001000}, {4, 0x140001004}, {7, 0x140001004},
                {8, 0x140002000}, {31, 0x140002000}};
    // Offset 7 shows the lookup: the thresholds are 0, 4 and 8, the last one not above 7 is 4, and
    // its place is after the instruction, so the answer is 0x140001000 plus the length 4. From 8
    // onward the target holds, up to the largest offset tested, 31.
    for (const Row& row : rows)
        EXPECT_EQ(AgentLayout::StubOriginalAddress(record, row.offset), row.expected) << row.offset;

    StubShadowRecord late = record;
    late.mapBytes[0] = 0x22;  // first threshold 2: offsets 0 and 1 stand for nothing
    EXPECT_EQ(AgentLayout::StubOriginalAddress(late, 1), 0u);
    StubShadowRecord fewer = record;
    // With one byte in use, offset 9 falls back to the entry from 0 and gives the probe address,
    // although the third byte would have given the target.
    fewer.mapCount = 1;  // bytes beyond the count are ignored
    EXPECT_EQ(AgentLayout::StubOriginalAddress(fewer, 9), 0x140001000u);
    StubShadowRecord call = record;
    // The map is still filled in, but a record of kind 2 has no relocated code that an offset
    // could lie in, so the lookup must give 0 whatever the bytes say.
    call.kind = 2;
    EXPECT_EQ(AgentLayout::StubOriginalAddress(call, 0), 0u);
    StubShadowRecord badWhere = record;
    // The places in use end at 3. A value beyond them must give 0 rather than some address,
    // because the result can end up as a thread's program counter.
    badWhere.mapBytes[0] = 0x80;  // where 4
    EXPECT_EQ(AgentLayout::StubOriginalAddress(badWhere, 0), 0u);
}

// ---------------------------------------------------------------------------
// Probe table

// The 32-bit agent's 64-bit words, through their halves: what the halves
// store is the word's own little-endian image, and they read back any word,
// the engine's all-ones marker included.
TEST(AgentAtomics, SplitWordsAreTheWholeWord)
{
    // The values put zeros, ones and mixed bits in either half, and 0x100000000 has its one set
    // bit just above the boundary. Swapped halves or a carried sign would change at least one of
    // them.
    for (uint64_t value : {0ull, 1ull, 0x7FFFFFFFull, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEF0ull, ~0ull}) {
        SCOPED_TRACE(testing::Message() << std::hex << value);
        // The filler makes a half that was not written visible. The template argument true forces
        // the split path, so a 64-bit build tests it as well.
        uint64_t split = 0xA5A5A5A5A5A5A5A5ull;
        StoreRelease<uint64_t, true>(&split, value);
        EXPECT_EQ(std::memcmp(&split, &value, sizeof(value)), 0);
        EXPECT_EQ((LoadAcquire<uint64_t, true>(&value)), value);
        EXPECT_EQ((LoadRelaxed<uint64_t, true>(&value)), value);
    }
    // The build's own choice: halves only where pointers are 32 bits wide.
    EXPECT_EQ(kSplitWideWords, sizeof(void*) == 4);
}

TEST(AgentProbeTable, CapacityIsAPowerOfTwoOfAtLeastTwiceTheProbes)
{
    // 512 probes doubled are exactly 1024 and still fit the smallest table. 513 need 1026 slots
    // and move up to 2048, and 1025 need 2050 and move up to 4096. At the maximum probe count the
    // result is 0, which callers must take as a refusal and not as a size.
    struct Row {
        uint64_t n;
        uint64_t capacity;
    } rows[] = {{0, 1024}, {1, 1024}, {512, 1024}, {513, 2048}, {1000, 2048}, {1025, 4096},
                {AgentLayout::kMaxProbeCount, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(ProbeTableCapacity(row.n), row.capacity) << row.n;
}

TEST(AgentProbeTable, HashKeys)
{
    // x64 probes are byte-granular: neighbouring bytes must not share a key.
    EXPECT_NE(AgentArch::X64::HashKey(0x1000), AgentArch::X64::HashKey(0x1001));
    // ARM64 hashes the word index.
    EXPECT_EQ(AgentArch::Arm64::HashKey(0x1000), AgentArch::Arm64::HashKey(0x1003));
    // The mask keeps the low ten bits, and an odd multiplier maps different low bits to different
    // slots. Without the shift by two, word-aligned addresses would have keys divisible by four
    // and could reach just 256 of the 1024 slots.
    EXPECT_EQ(ProbeHashSlot<AgentArch::Arm64>(0x1004, 1023), ((0x1004ull >> 2) * 0x9E3779B97F4A7C15ull) & 1023);
    EXPECT_EQ(ProbeHashSlot<AgentArch::X64>(0x1005, 1023), (0x1005ull * 0x9E3779B97F4A7C15ull) & 1023);
}

// A State over test memory with n probe slots.
struct TestAgent {
    // The state below holds raw pointers into these vectors, so none of them may reallocate once
    // the agent is built. Tests that fill in addresses assign exactly n of them, which fits the
    // storage already there.
    std::vector<ProbeEntry> entries;
    std::vector<PatchedWord> patched;
    std::vector<HitRecord> hits;
    std::vector<uint64_t> addresses;
    // Owned by this struct and freed in its destructor. The empty braces zero the regions, so
    // counters and slots start from nothing.
    BreakpointsRegion* breakpoints = new BreakpointsRegion{};
    CoverageRegion* coverage = new CoverageRegion{};
    State state{};
    // The service callbacks capture nothing and can reach static data only. The value is shared by
    // all agents of the test program, and hit records and probe-out entries are expected to carry
    // this 77.
    static inline uint32_t threadId = 77;
    // Goes up on lock and down on unlock, so any value other than 0 after a handler call means
    // that a path left without releasing the lock.
    static inline int locks = 0;

    // With n of 0 the vectors still get one element, so their data pointers can be stored in the
    // state like those of a larger agent.
    explicit TestAgent(uint64_t n, uint32_t mode = AgentLayout::kOneShot)
        : entries(ProbeTableCapacity(n)), patched(n ? n : 1), hits(n ? n : 1), addresses(n ? n : 1)
    {
        breakpoints->layoutVersion = 4;
        breakpoints->probeCount = n;
        breakpoints->executionMode = mode;
        state.breakpoints = breakpoints;
        state.coverage = coverage;
        state.hitRecords = hits.data();
        state.probeAddresses = addresses.data();
        state.probeCount = n;
        state.executionMode = mode;
        // The last field is the mask for a slot number. It works as a remainder because the
        // capacity is a power of two: 1024 slots give the mask 1023.
        state.table = ProbeTable{entries.data(), entries.size(), entries.size() - 1};
        state.patchedWords = patched.data();
        // The order is thread id, lock, unlock. Swapping the last two would still bring the
        // counter back to 0, so the test on it would not notice.
        state.services = {[] { return threadId; }, [] { ++locks; }, [] { --locks; }};
    }
    ~TestAgent()
    {
        delete breakpoints;
        delete coverage;
    }
    // A copy would delete both regions a second time, and its state would still point into the
    // vectors of the first agent.
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;
};

template <class Arch>
uint64_t Address(std::vector<uint8_t>& code, size_t offset)
{
    // The result is a plain number that does not follow the vector. The buffer must keep its place
    // as long as a probe in it can be hit or restored.
    return reinterpret_cast<uint64_t>(code.data() + offset);
}
// The readable bounds of a code buffer.
uint64_t Low(const std::vector<uint8_t>& code)
{
    return reinterpret_cast<uint64_t>(code.data());
}
uint64_t High(const std::vector<uint8_t>& code)
{
    // One past the last byte, so the readable range includes Low and excludes High.
    return reinterpret_cast<uint64_t>(code.data() + code.size());
}

TEST(AgentProbeTable, X64InsertFindAndDuplicates)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(4096);
    // Stepping by 7 gives neighbouring bytes different values, so a probe that remembered the byte
    // next to its own would be noticed.
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7 + 1);
    code[100] = 0xCC;  // the program's own breakpoint
    TestAgent agent(6);
    const size_t offsets[] = {10, 11, 12, 100, 4000, 11};  // probes one byte apart; 11 twice
    // Taken after the program's breakpoint is in place and before planting, because planting
    // overwrites the code. Offset 100 therefore has 0xCC as its original byte.
    std::vector<uint8_t> original = code;
    InsertResult results[6];
    // The last index repeats offset 11 of index 1. By then that byte is already 0xCC, so a second
    // planting would remember the probe itself as the program's code.
    for (uint64_t i = 0; i < 6; ++i)
        results[i] = InsertProbe<Arch>(agent.state, i, Address<Arch>(code, offsets[i]), Low(code), High(code));
    EXPECT_EQ(results[5], InsertResult::Duplicate);
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i], InsertResult::Planted);
        const uint64_t a = Address<Arch>(code, offsets[i]);
        ProbeEntry* e = FindProbe<Arch>(agent.state.table, a);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->address, a);
        EXPECT_EQ(e->replacedWord, original[offsets[i]]);
        EXPECT_EQ(e->replacedIsBreak, offsets[i] == 100 ? 1u : 0u);
        // Minus one means that no hit record is assigned yet. Slots are handed out at the first
        // hit, not at planting.
        EXPECT_EQ(e->hitSlot, -1);
        EXPECT_EQ(code[offsets[i]], 0xCC);
        EXPECT_EQ(agent.patched[i].patched, 1u);
        EXPECT_EQ(agent.patched[i].replacedWord, original[offsets[i]]);
    }
    // The duplicate remembers nothing, so shutdown cannot write a probe back.
    EXPECT_EQ(agent.patched[5].patched, 0u);
    // Offsets 10, 11 and 12 hold probes, so an x64 planting that wrote more than its one byte
    // would show here.
    EXPECT_EQ(code[13], original[13]);
    EXPECT_EQ(FindProbe<Arch>(agent.state.table, 0), nullptr);
    EXPECT_EQ(FindProbe<Arch>(agent.state.table, Address<Arch>(code, 13)), nullptr);
}

TEST(AgentProbeTable, EmptySlotKeyZeroIsNeverFound)
{
    TestAgent agent(1);
    // A table with every slot empty: address 0 would match an empty key.
    EXPECT_EQ(FindProbe<AgentArch::X64>(agent.state.table, 0), nullptr);
    EXPECT_EQ(FindProbe<AgentArch::Arm64>(agent.state.table, 0), nullptr);
    // This table has no slots at all. The lookup must give up before it reads an entry, since
    // there is no memory behind the table.
    ProbeTable none{};
    EXPECT_EQ(FindProbe<AgentArch::X64>(none, 0x1000), nullptr);
}

TEST(AgentProbeTable, FullTableRefusesWithoutPlanting)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(64, 0x90);
    std::vector<ProbeEntry> entries(2);
    TestAgent agent(3);
    // Two slots and the mask 1 replace the large table. Two inserts fill it, so the third finds no
    // empty slot and the search must end after one round instead of circling for ever.
    agent.state.table = ProbeTable{entries.data(), 2, 1};
    EXPECT_EQ(InsertProbe<Arch>(agent.state, 0, Address<Arch>(code, 1), Low(code), High(code)), InsertResult::Planted);
    EXPECT_EQ(InsertProbe<Arch>(agent.state, 1, Address<Arch>(code, 2), Low(code), High(code)), InsertResult::Planted);
    EXPECT_EQ(InsertProbe<Arch>(agent.state, 2, Address<Arch>(code, 3), Low(code), High(code)), InsertResult::TableFull);
    // The refusal has to come before the write. A breakpoint in the code without a table entry
    // could not be recognised when it is hit, and its original byte would be lost.
    EXPECT_EQ(code[3], 0x90);
}

// ARM64 words in little-endian test memory.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    // The allocator aligns the buffer for ordinary types, so the words start on four-byte
    // boundaries. ARM64 keys drop the two low address bits and rely on that.
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        std::memcpy(&bytes[at], &w, 4);
        at += 4;
    }
    return bytes;
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t index)
{
    // The index counts words, not bytes: index 1 reads bytes 4 to 7. Copying the bytes avoids
    // reading a byte buffer through a pointer of another type.
    uint32_t w;
    std::memcpy(&w, &bytes[index * 4], 4);
    return w;
}

TEST(AgentProbeTable, Arm64PlantsOverNoBreakWithAnotherImmediate)
{
    using Arch = AgentArch::Arm64;
    // nop, BRK #1, BRK #0xF003 (fast fail), BRK #0xF000, add
    std::vector<uint8_t> code = Words({0xD503201F, 0xD4200020, 0xD43E0060, 0xD43E0000, 0x91000400});
    TestAgent agent(5);
    // The immediate decides. Breakpoints 1 and 0xF003 are refused, while 0xD43E0000 is already the
    // probe's own word and is accepted.
    const InsertResult expected[] = {InsertResult::Planted, InsertResult::Refused, InsertResult::Refused,
                                     InsertResult::Planted, InsertResult::Planted};
    const uint32_t before[] = {0xD503201F, 0xD4200020, 0xD43E0060, 0xD43E0000, 0x91000400};
    for (uint64_t i = 0; i < 5; ++i) {
        const uint64_t a = Address<Arch>(code, i * 4);
        EXPECT_EQ(InsertProbe<Arch>(agent.state, i, a, Low(code), High(code)), expected[i]) << i;
        if (expected[i] == InsertResult::Refused) {
            // A refused probe leaves no trace in the three places that planting touches: the code,
            // the table and the list used to put words back.
            EXPECT_EQ(WordAt(code, i), before[i]);
            EXPECT_EQ(FindProbe<Arch>(agent.state.table, a), nullptr);
            EXPECT_EQ(agent.patched[i].patched, 0u);
        } else {
            EXPECT_EQ(WordAt(code, i), 0xD43E0000u);
            // For index 3 the code looks the same before and after planting. This flag alone tells
            // the handler that the breakpoint was the program's own.
            EXPECT_EQ(FindProbe<Arch>(agent.state.table, a)->replacedIsBreak, i == 3 ? 1u : 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// ARM64 exclusive-monitor windows

TEST(AgentExclusiveWindow, ProbesInsideALoadStoreExclusiveLoopAreOneShot)
{
    using Arch = AgentArch::Arm64;
    // retry: ldaxr w8,[x0]; cmp w8,w1; b.ne out; stlxr w9,w2,[x0]; cbnz w9,retry; out: ret
    // then an unrelated block: add; stxr (a store without load); add
    std::vector<uint8_t> code = Words({0x885FFC08, 0x6B01011F, 0x54000061, 0x8809FC02, 0x35FFFF89, 0xD65F03C0,
                                       0x91000400, 0x8809FC02, 0x91000400, 0xC85F7C08, 0x91000400});
    const uint64_t low = Address<Arch>(code, 0);
    const uint64_t high = low + code.size();
    // A window runs from the load exclusive through the store exclusive that closes it, both
    // included: words 0 to 3. The branch at word 2 does not end it. The store at word 7 has no
    // load before it and opens nothing, while the load at word 9 has no store after it and still
    // covers word 10.
    struct Row {
        size_t word;
        bool inWindow;
    } rows[] = {{0, true},  {1, true},  {2, true},  {3, true}, {4, false}, {5, false},
                {6, false}, {7, false}, {8, false}, {9, true}, {10, true}};
    for (const Row& row : rows)
        EXPECT_EQ(Arch::InExclusiveWindow(low + row.word * 4, low, high), row.inWindow) << row.word;
    // Nothing is read outside the readable range.
    EXPECT_FALSE(Arch::InExclusiveWindow(low + 4, low + 4, high));
    EXPECT_TRUE(Arch::IsLoadExclusive(0xC85F7C08));   // ldxr x8
    EXPECT_TRUE(Arch::IsLoadExclusive(0xC87F2041));   // ldxp x1, x8, [x2]
    EXPECT_FALSE(Arch::IsLoadExclusive(0x08A07C41));  // casp (not exclusive)
    EXPECT_FALSE(Arch::IsLoadExclusive(0x88DFFC08));  // ldar
    EXPECT_FALSE(AgentArch::X64::InExclusiveWindow(low, low, high));

    // In PERSISTENT mode such a probe is restored for good at its first hit.
    TestAgent agent(2, AgentLayout::kPersistent);
    // Taking an exception and returning from it clears the exclusive monitor, so a probe hit on
    // every pass would make the store fail each time and the loop would never finish. Byte 12 is
    // the store at word 3, inside the window; byte 24 is word 6, outside it.
    EXPECT_EQ(InsertProbe<Arch>(agent.state, 0, low + 12, low, high), InsertResult::Planted);
    EXPECT_EQ(InsertProbe<Arch>(agent.state, 1, low + 24, low, high), InsertResult::Planted);
    EXPECT_EQ(FindProbe<Arch>(agent.state.table, low + 12)->oneShot, 1u);
    EXPECT_EQ(FindProbe<Arch>(agent.state.table, low + 24)->oneShot, 0u);
}

// ---------------------------------------------------------------------------
// Planting plan

template <class Arch>
std::vector<PlantRun> Runs(const std::vector<uint64_t>& addresses, uint64_t pageSize)
{
    // The planner works on an index list and leaves the addresses in place, so the list starts as
    // 0, 1, 2 and so on, and the sort must come before the runs are formed.
    std::vector<uint64_t> sorted(addresses.size());
    for (uint64_t i = 0; i < sorted.size(); ++i)
        sorted[i] = i;
    SortProbeIndices(sorted.data(), sorted.size(), addresses.data());
    std::vector<PlantRun> runs;
    ForEachPlantRun<Arch>(sorted.data(), sorted.size(), addresses.data(), pageSize,
                          [&](const PlantRun& run) { runs.push_back(run); });
    return runs;
}

TEST(AgentPlantPlan, SortOrdersIndicesByAddress)
{
    // A fixed seed gives the same addresses in each run, so a failure can be repeated.
    std::mt19937_64 random(5);
    for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 17ull, 1000ull}) {
        std::vector<uint64_t> addresses(n);
        for (auto& a : addresses)
            a = random() % 64;  // many equal addresses
        std::vector<uint64_t> indices(n);
        for (uint64_t i = 0; i < n; ++i)
            indices[i] = i;
        SortProbeIndices(indices.data(), n, addresses.data());
        // Sorting a copy of the result must give 0 to n-1 again. This proves that no index was
        // lost or doubled, which the order check below would not notice.
        std::vector<uint64_t> seen = indices;
        std::sort(seen.begin(), seen.end());
        for (uint64_t i = 0; i < n; ++i)
            EXPECT_EQ(seen[i], i);
        // Equal addresses may come in any order, so the comparison allows ties.
        for (uint64_t i = 1; i < n; ++i)
            EXPECT_LE(addresses[indices[i - 1]], addresses[indices[i]]);
    }
}

TEST(AgentPlantPlan, PageRunsAndLoneProbes)
{
    const uint64_t page = 0x10000;
    struct Expected {
        bool lone;
        uint64_t base;
        uint64_t size;
        uint64_t count;
    };
    // ARM64: the last word of a page is planted alone; the word before it
    // belongs to the page run.
    {
        // Sorted, the list is 0, 0x10010, 0x10FF8, 0x10FFC, 0x11004. The first page run takes
        // positions 1 and 2, the lone word is position 3, and the next page has position 4.
        auto runs = Runs<AgentArch::Arm64>({page + 0x10, 0, page + 0xFF8, page + 0xFFC, page + 0x1000 + 4}, 0x1000);
        const Expected expected[] = {{false, page, 0x1000, 2}, {true, page + 0xFFC, 4, 1}, {false, page + 0x1000, 0x1000, 1}};
        ASSERT_EQ(runs.size(), std::size(expected));
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].lone, expected[i].lone) << i;
            EXPECT_EQ(runs[i].base, expected[i].base) << i;
            EXPECT_EQ(runs[i].size, expected[i].size) << i;
        }
        // The zero address is skipped before the first run.
        EXPECT_EQ(runs[0].first, 1u);
        // The end of a run is one past its last position: here first is 1 and last is 3.
        EXPECT_EQ(runs[0].last - runs[0].first, 2u);
    }
    // x64: bytes; probes one byte apart share the run, the last byte of a page
    // is alone.
    {
        // Here the unit is one byte, so 0x10FFE still belongs to the page run, which takes three
        // probes. The lone entry is 0x10FFF with size 1, and 0x11000 opens the next page.
        auto runs = Runs<AgentArch::X64>({page + 0x10, page + 0x11, page + 0xFFE, page + 0xFFF, page + 0x1000}, 0x1000);
        const Expected expected[] = {{false, page, 0x1000, 3}, {true, page + 0xFFF, 1, 1}, {false, page + 0x1000, 0x1000, 1}};
        ASSERT_EQ(runs.size(), std::size(expected));
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].lone, expected[i].lone) << i;
            EXPECT_EQ(runs[i].base, expected[i].base) << i;
            EXPECT_EQ(runs[i].size, expected[i].size) << i;
            EXPECT_EQ(runs[i].last - runs[i].first, expected[i].count) << i;
        }
    }
    // Zero marks an address that is not to be planted. A list of nothing else must produce no run,
    // not an empty one.
    EXPECT_TRUE(Runs<AgentArch::X64>({0, 0}, 0x1000).empty());
}

// ---------------------------------------------------------------------------
// Handler decisions

// Writes of the handler go straight into test memory.
template <class Arch>
bool Write(uint64_t address, uint32_t unit)
{
    Arch::WriteUnit(address, unit);
    // The result tells the handler whether the unit was really written. A handler that is told
    // false must not go on as if the code had been restored.
    return true;
}

template <class Arch>
struct Hit {
    TestAgent& agent;
    // May be null, which stands for a thread that has no step state.
    ThreadStepState* thread;
    // The address of the exception record identifies one dispatch. The handler stores it with what
    // it did, and the continue handler compares it to find its own records again.
    uintptr_t record = 0x7000;

    int32_t Raise(uint32_t code, uint64_t address, ContextView& context)
    {
        // The exception is a local copy, so a change the handler makes to its address is lost on
        // return. Tests that check that address call HandleException directly.
        ExceptionView exception{code, address, record};
        return HandleException<Arch>(agent.state, thread, exception, context, Write<Arch>);
    }
    // A breakpoint at A, as a probe hit arrives (x64: a context that says A+1).
    int32_t Break(uint64_t a, ContextView& context)
    {
        context.pc = Arch::kProbeSize == 1 ? a + 1 : a;
        return Raise(kExceptionBreakpoint, a, context);
    }
};

TEST(AgentHandler, OneShotCountsOnceAndRestoresTheCode)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(64, 0x90);
    // Differs from the surrounding 0x90, so the check after the hit proves that the remembered
    // byte came back and not just some filler.
    code[5] = 0x55;
    TestAgent agent(2);
    // Only the first address gets a probe. The second is used further down as a breakpoint that
    // belongs to the program.
    agent.addresses = {Address<Arch>(code, 5), Address<Arch>(code, 6)};
    ASSERT_EQ(InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code)), InsertResult::Planted);
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{};
    EXPECT_EQ(hit.Break(agent.addresses[0], context), kContinueExecution);
    EXPECT_EQ(context.pc, agent.addresses[0]);  // never A+1
    EXPECT_FALSE(context.stepBit);
    EXPECT_EQ(code[5], 0x55);
    EXPECT_EQ(agent.coverage->hitRecordsUsed, 1u);
    EXPECT_EQ(agent.coverage->totalHits, 1u);
    EXPECT_EQ(agent.hits[0].probeAddress, agent.addresses[0]);
    EXPECT_EQ(agent.hits[0].hitCount, 1u);
    EXPECT_EQ(agent.hits[0].firstThreadId, 77u);
    // A second thread that hit the probe before it was restored adds to the record.
    ThreadStepState other{};
    Hit<Arch> second{agent, &other};
    EXPECT_EQ(second.Break(agent.addresses[0], context), kContinueExecution);
    EXPECT_EQ(agent.hits[0].hitCount, 2u);
    EXPECT_EQ(agent.coverage->hitRecordsUsed, 1u);
    EXPECT_EQ(TestAgent::locks, 0);
    // A breakpoint that is no probe is passed on untouched.
    ContextView untouched{0x1234, 0, false};
    EXPECT_EQ(hit.Raise(kExceptionBreakpoint, agent.addresses[1], untouched), kContinueSearch);
    EXPECT_EQ(untouched.pc, 0x1234u);
}

template <class Arch>
void PersistentLoop(uint32_t runs)
{
    std::vector<uint8_t> code(64, 0x11);
    TestAgent agent(1, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 8)};
    // Must be read before planting, because afterwards the same address holds the probe word.
    const uint32_t original = Arch::ReadUnit(agent.addresses[0]);
    ASSERT_EQ(InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code)), InsertResult::Planted);
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    // One pass is two exceptions: the breakpoint takes the probe out and sets the step bit, then
    // the single step puts the probe back. The loop checks both states so that nothing carries
    // over from one pass to the next.
    for (uint32_t i = 0; i < runs; ++i) {
        ContextView context{};
        ASSERT_EQ(hit.Break(agent.addresses[0], context), kContinueExecution);
        EXPECT_EQ(context.pc, agent.addresses[0]);
        EXPECT_TRUE(context.stepBit);
        EXPECT_EQ(Arch::ReadUnit(agent.addresses[0]), original);
        // While the original code is in place, the address is published in the coverage region.
        // The step clears it again, so a nonzero address means that this probe is out at the
        // moment.
        EXPECT_EQ(thread.probeOutEntry->probeAddress, agent.addresses[0]);
        // Nothing is executed here. Moving the program counter by one unit, 1 byte on x64 and 4 on
        // ARM64, stands in for the stepped instruction.
        context.pc += Arch::kProbeSize;
        ASSERT_EQ(hit.Raise(kExceptionSingleStep, context.pc, context), kContinueExecution);
        EXPECT_FALSE(context.stepBit);
        EXPECT_EQ(Arch::ReadUnit(agent.addresses[0]), Arch::kProbeWord);
        EXPECT_EQ(thread.pendingProbe, nullptr);
        EXPECT_EQ(thread.probeOutEntry->probeAddress, 0u);
    }
    EXPECT_EQ(agent.hits[0].hitCount, runs);
    EXPECT_EQ(agent.coverage->totalHits, runs);
    // The address goes back to 0 after each step but the thread id stays, so the thread keeps
    // using slot 0 through all passes.
    EXPECT_EQ(agent.coverage->probeOut[0].threadId, 77u);
}

TEST(AgentHandler, PersistentWithoutStubCountsEveryPassAndRearms)
{
    PersistentLoop<AgentArch::X64>(1000);
    PersistentLoop<AgentArch::Arm64>(1000);
}

// A probe over pushf (with its prefixes): the step over it pushed the flags
// with the agent's trap flag; the single step takes that flag out of the
// pushed word, unless the trap flag was the program's own. Other code, and
// prefixes that are not prefixes in the instruction set, leave it alone.
template <class Arch>
void PushfStep(std::vector<uint8_t> instruction, bool programTraces, bool pushes)
{
    std::vector<uint8_t> code(32, 0x90);
    std::copy(instruction.begin(), instruction.end(), code.begin() + 4);
    TestAgent agent(1, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 4)};
    ASSERT_EQ(InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code)), InsertResult::Planted);
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    // The stack after the push: flags with TF (bit 8) and IF (bit 9) set.
    uint8_t stack[8] = {0x46, 0x03, 0, 0, 0, 0, 0, 0};
    ContextView context{0, 0, programTraces};
    ASSERT_EQ(hit.Break(agent.addresses[0], context), kContinueExecution);
    // The program counter moves past the whole instruction, prefixes included, and the stack
    // pointer names the word just pushed. The handler changes the flags through that pointer.
    context.pc = agent.addresses[0] + instruction.size();
    context.sp = reinterpret_cast<uintptr_t>(stack);
    // The result is not checked because it differs by case: a program that traces itself gets the
    // step passed on, otherwise the agent consumes it. The checks below hold for both.
    hit.Raise(kExceptionSingleStep, context.pc, context);
    EXPECT_EQ(stack[0], 0x46);
    EXPECT_EQ(stack[1], pushes && !programTraces ? 0x02 : 0x03);
    EXPECT_EQ(code[4], 0xCC);
}

TEST(AgentHandler, PushfSteppedOverLeavesNoTrapFlagInThePushedFlags)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool x64;
        bool programTraces;
        bool pushes;
    };
    // 0x48 appears twice on purpose. In 64-bit code it is a prefix and belongs to the pushf after
    // it; in 32-bit code it is an instruction of its own, so the step ended before any flags were
    // pushed and the stack must not be touched.
    std::vector<Case> cases = {
        {"pushfq", {0x9C}, true, false, true},
        {"pushfd", {0x9C}, false, false, true},
        {"pushfw (operand size)", {0x66, 0x9C}, false, false, true},
        {"REX.W pushfq", {0x48, 0x9C}, true, false, true},
        {"segment prefix", {0x2E, 0x9C}, false, false, true},
        {"0x48 is dec eax in 32-bit code", {0x48, 0x9C}, false, false, false},
        {"push eax", {0x50}, false, false, false},
        {"popf", {0x9D}, true, false, false},
        {"the program's own trap flag", {0x9C}, false, true, true},
    };
    // The longest instruction is 15 bytes: 14 prefixes and pushf still push
    // the flags; a 16th byte is beyond any instruction.
    std::vector<uint8_t> longest(14, 0x66);
    longest.push_back(0x9C);
    std::vector<uint8_t> tooLong(15, 0x66);
    tooLong.push_back(0x9C);
    cases.push_back({"14 prefixes (x64)", longest, true, false, true});
    cases.push_back({"14 prefixes (x86)", longest, false, false, true});
    cases.push_back({"15 prefixes (x64)", tooLong, true, false, false});
    cases.push_back({"15 prefixes (x86)", tooLong, false, false, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.x64)
            PushfStep<AgentArch::X64>(c.bytes, c.programTraces, c.pushes);
        else
            PushfStep<AgentArch::X86>(c.bytes, c.programTraces, c.pushes);
    }
}

TEST(AgentHandler, SingleStepSetByTheProgramIsPassedOn)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(16, 0x90);
    TestAgent agent(1, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 3)};
    InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{0, 0, true};  // the program traces itself
    ASSERT_EQ(hit.Break(agent.addresses[0], context), kContinueExecution);
    // The agent sets the same bit for its own step, so it must remember that the bit was already
    // set. Otherwise it would swallow a step the program is waiting for.
    EXPECT_EQ(thread.stepBitWasSet, 1u);
    // Both sides get what they need from this one step: the probe is planted again, and the
    // exception still goes on to the program.
    EXPECT_EQ(hit.Raise(kExceptionSingleStep, agent.addresses[0] + 1, context), kContinueSearch);
    EXPECT_EQ(code[3], 0xCC);
    // Left set, this mark would make the next step of the agent look like one of the program's.
    EXPECT_EQ(thread.stepBitWasSet, 0u);
    // A single step the agent did not cause is passed on.
    ContextView plain{0x99, 0, true};
    EXPECT_EQ(hit.Raise(kExceptionSingleStep, 0x99, plain), kContinueSearch);
}

TEST(AgentHandler, ADifferentPendingProbeIsRearmedBeforeTheNextIsTakenOut)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(16, 0x90);
    TestAgent agent(2, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 2), Address<Arch>(code, 9)};
    InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
    InsertProbe<Arch>(agent.state, 1, agent.addresses[1], Low(code), High(code));
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{};
    hit.Break(agent.addresses[0], context);
    // The first probe is out now, and the thread's single pending entry names it.
    EXPECT_EQ(code[2], 0x90);
    // Before the step completes the thread reaches the second probe.
    hit.Break(agent.addresses[1], context);
    EXPECT_EQ(code[2], 0xCC);  // the first probe is back
    EXPECT_EQ(code[9], 0x90);
    EXPECT_EQ(thread.pendingProbe->address, agent.addresses[1]);
    EXPECT_EQ(thread.probeOutEntry->probeAddress, agent.addresses[1]);
    hit.Raise(kExceptionSingleStep, agent.addresses[1] + 1, context);
    EXPECT_EQ(code[9], 0xCC);
    // Re-entering the own pending probe is not counted twice.
    hit.Break(agent.addresses[0], context);
    // The total of 3 comes from one hit on each probe and one more on the first. The repeated
    // break at the first finds that probe already pending, so it counts as the same pass.
    hit.Break(agent.addresses[0], context);
    EXPECT_EQ(code[2], 0x90);
    EXPECT_EQ(agent.coverage->totalHits, 3u);
}

TEST(AgentHandler, StubsRedirectTheThread)
{
    using Arch = AgentArch::Arm64;
    std::vector<uint8_t> code = Words({0x91000400, 0x94000010});  // add; bl +0x40
    std::vector<uint8_t> stubs(64, 0);
    std::vector<StubShadowRecord> shadow(2);
    const uint64_t a0 = Address<Arch>(code, 0), a1 = Address<Arch>(code, 4);
    // Two map bytes are in use: the instruction itself from stub offset 0 and the place after it
    // from offset 4. The third field is the original word, which is compared with the code when
    // the probe is planted.
    shadow[0] = StubShadowRecord{a0, 0, 0x91000400, 1, 4, 2, 0, {0x20, 0x44}};
    // Kind 2 is a call that needs no relocated code. The handler performs it itself by setting the
    // program counter to the target and the link register to the next instruction.
    shadow[1] = StubShadowRecord{a1, a1 + 0x40, 0x94000010, 2, 4, 0, 0, {}};
    TestAgent agent(2, AgentLayout::kPersistent);
    agent.addresses = {a0, a1};
    // Must be set before the probes are inserted, because the choice of a stub is made at planting
    // and stored in the entry.
    agent.state.stubArea = StubPoolEntry{reinterpret_cast<uint64_t>(stubs.data()),
                                         reinterpret_cast<uint64_t>(shadow.data()), 2};
    InsertProbe<Arch>(agent.state, 0, a0, Low(code), High(code));
    InsertProbe<Arch>(agent.state, 1, a1, Low(code), High(code));
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{};
    EXPECT_EQ(hit.Break(a0, context), kContinueExecution);
    EXPECT_EQ(context.pc, reinterpret_cast<uint64_t>(stubs.data()));
    // This is the gain over stepping: the original word need not come back, so no other thread can
    // pass the address uncounted in the meantime.
    EXPECT_EQ(WordAt(code, 0), Arch::kProbeWord);  // the probe stays
    EXPECT_EQ(hit.Break(a1, context), kContinueExecution);
    EXPECT_EQ(context.pc, a1 + 0x40);
    // The return address is the word after the call, as the real instruction would leave it.
    // Without it the called function would return to a stale address.
    EXPECT_EQ(context.lr, a1 + 4);
    EXPECT_EQ(agent.coverage->totalHits, 2u);

    // A fault inside the relocated stub is shown at the instruction; a
    // handler that resumes there goes back into the stub.
    ContextView fault{reinterpret_cast<uint64_t>(stubs.data()), 0, false};
    // The record address 0x6000 ties the two calls below together. It differs from the
    // breakpoints' 0x7000, so this counts as a dispatch of its own.
    ExceptionView av{0xC0000005, fault.pc, 0x6000};
    EXPECT_EQ(HandleException<Arch>(agent.state, &thread, av, fault, Write<Arch>), kContinueSearch);
    EXPECT_EQ(fault.pc, a0);
    // The context and the exception must both name the original instruction, because the program's
    // handlers may look at either.
    EXPECT_EQ(av.address, a0);
    EXPECT_EQ(HandleContinue(agent.state, &thread, av, fault), kContinueSearch);
    EXPECT_EQ(fault.pc, reinterpret_cast<uint64_t>(stubs.data()));
    // The record is used up by the continue. One left behind could redirect a later exception that
    // happens to have the same record address.
    EXPECT_EQ(thread.recordCount, 0);

    // A stub made for other code is not used.
    std::vector<uint8_t> changed = Words({0x91000800});
    TestAgent other(1, AgentLayout::kPersistent);
    // The record now names the right address but still holds 0x91000400, while the code there is
    // 0x91000800. Matching the address alone would run the wrong instruction.
    shadow[0].probeAddress = Address<Arch>(changed, 0);
    other.state.stubArea = agent.state.stubArea;
    InsertProbe<Arch>(other.state, 0, Address<Arch>(changed, 0), Low(changed), High(changed));
    EXPECT_EQ(FindProbe<Arch>(other.state.table, Address<Arch>(changed, 0))->outOfLineTarget, 0u);
}

TEST(AgentHandler, X64StubIsUsedOnlyWhenEveryRelocatedByteIsUnchanged)
{
    using Arch = AgentArch::X64;
    // mov rax, [rip+0x12345678]: seven bytes, of which the record holds the first four.
    const uint8_t instruction[] = {0x48, 0x8B, 0x05, 0x78, 0x56, 0x34, 0x12};
    // An all-ones value cannot be an offset into the instruction, so it marks the rows that leave
    // the code alone.
    constexpr size_t kUnchanged = ~size_t{0};
    struct Row {
        const char* name;
        uint8_t length;  // the record's instruction length
        size_t changed;  // the byte of the code changed since the engine read it
        bool used;
    } rows[] = {
        {"unchanged", 7, kUnchanged, true},
        {"first byte changed", 7, 0, false},
        {"second byte changed", 7, 1, false},
        {"third byte changed", 7, 2, false},
        {"fourth byte changed", 7, 3, false},
        {"second byte of a two-byte instruction changed", 2, 1, false},
        {"third byte, after a two-byte instruction, changed", 2, 2, true},
        {"one-byte instruction, the next byte changed", 1, 1, true},
        {"record without a length", 0, kUnchanged, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> code(32, 0x90);
        std::memcpy(&code[8], instruction, sizeof(instruction));
        const uint64_t a = Address<Arch>(code, 8);
        std::vector<uint8_t> stubs(32, 0xCC);
        std::vector<StubShadowRecord> shadow(1);
        // 0x78058B48 is the first four bytes, 48 8B 05 78, read as a little-endian word. How many
        // of them are compared depends on the length: with 2, a change at byte 2 lies outside the
        // instruction and the stub is still used.
        shadow[0] = StubShadowRecord{a, 0, 0x78058B48, 1, row.length, 1, 0, {0x20}};
        // The change is made before planting, as if the program had altered its code after the
        // record was written.
        if (row.changed != kUnchanged)
            code[8 + row.changed] ^= 0x01;
        TestAgent agent(1, AgentLayout::kPersistent);
        agent.addresses = {a};
        agent.state.stubArea = StubPoolEntry{reinterpret_cast<uint64_t>(stubs.data()),
                                             reinterpret_cast<uint64_t>(shadow.data()), 1};
        ASSERT_EQ(InsertProbe<Arch>(agent.state, 0, a, Low(code), High(code)), InsertResult::Planted);
        const ProbeEntry* entry = FindProbe<Arch>(agent.state.table, a);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->outOfLineTarget, row.used ? reinterpret_cast<uint64_t>(stubs.data()) : 0u);
        // Refusing the stub does not refuse the probe. It is planted all the same, without an
        // address to redirect to.
        EXPECT_EQ(code[8], 0xCC);
    }
}

TEST(AgentHandler, AFaultDuringAStepOverIsAbandonedAndResumedByTheContinueHandler)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(16, 0x90);
    TestAgent agent(1, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 4)};
    const uint64_t a = agent.addresses[0];
    InsertProbe<Arch>(agent.state, 0, a, Low(code), High(code));
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{};
    hit.Break(a, context);
    // The replaced instruction faults.
    ContextView fault{a, 0, true};
    ExceptionView av{0xC0000005, a, 0x6000};
    EXPECT_EQ(HandleException<Arch>(agent.state, &thread, av, fault, Write<Arch>), kContinueSearch);
    EXPECT_EQ(code[4], 0xCC);
    // The program's handler must not see a step bit it did not set, and no single step will arrive
    // to finish the work. The probe therefore goes back now, and a record keeps what is needed to
    // resume.
    EXPECT_FALSE(fault.stepBit);
    EXPECT_EQ(thread.pendingProbe, nullptr);
    EXPECT_EQ(thread.probeOutEntry->probeAddress, 0u);
    ASSERT_EQ(thread.recordCount, 1);
    // The program's handler resumes at the probe: the step-over starts again.
    HandleContinue(agent.state, &thread, av, fault);
    EXPECT_TRUE(fault.stepBit);
    EXPECT_EQ(thread.pendingProbe->address, a);
    // ... the probe is hit again and not counted again.
    hit.Break(a, fault);
    // The pending entry marks this hit as the continuation of the pass already counted.
    EXPECT_EQ(agent.coverage->totalHits, 1u);
    // A continue for another dispatch leaves the records alone.
    thread.recordCount = 0;
    // The record is pushed by hand for dispatch 0x6000, while the continue below comes from
    // 0x5000. That is a nested exception, and the outer one still needs its record.
    ExceptionActionRecord& record = PushExceptionRecord(thread, 0x6000, kResumeStepOver, a);
    record.probe = thread.pendingProbe;
    ExceptionView otherDispatch{0xC0000005, a, 0x5000};
    HandleContinue(agent.state, &thread, otherDispatch, fault);
    EXPECT_EQ(thread.recordCount, 1);
}

TEST(AgentHandler, FaultedStepIsAcknowledged)
{
    using Arch = AgentArch::Arm64;
    TestAgent agent(1, AgentLayout::kPersistent);
    // The slot names the thread, a number to acknowledge and the address. The thread and address
    // match what the exception below reports, and index 3 needs a used count of at least 4.
    agent.breakpoints->faultedStepSlots[3] = FaultedStepSlot{77, 41, 0x5000};
    agent.breakpoints->faultedStepSlotsUsed = 4;
    ThreadStepState thread{};
    ContextView context{0x5000, 0, true};
    ExceptionView av{0xC0000005, 0x5000, 0x6000};
    HandleException<Arch>(agent.state, &thread, av, context, Write<Arch>);
    EXPECT_FALSE(context.stepBit);
    // The handler first copies the number alone, and the continue handler then adds the top bit,
    // giving 0x80000029. A reader can tell from that bit whether the thread has got past the
    // exception.
    EXPECT_EQ(agent.coverage->stepStatus[3], 41u);
    HandleContinue(agent.state, &thread, av, context);
    EXPECT_EQ(agent.coverage->stepStatus[3], 41u | 0x80000000u);
    // Beyond the used slots, or in ONE_SHOT mode, nothing is acknowledged.
    agent.breakpoints->faultedStepSlotsUsed = 3;
    ContextView again{0x5000, 0, true};
    HandleException<Arch>(agent.state, &thread, av, again, Write<Arch>);
    EXPECT_TRUE(again.stepBit);
}

TEST(AgentHandler, ProbeOverTheProgramsOwnBreakpoint)
{
    using Arch = AgentArch::X64;
    for (uint32_t mode : {AgentLayout::kOneShot, AgentLayout::kPersistent}) {
        // Each byte is a breakpoint, so the byte the probe replaces equals the probe. Restoring it
        // changes nothing, and each hit must reach the program.
        std::vector<uint8_t> code(8, 0xCC);
        TestAgent agent(1, mode);
        agent.addresses = {Address<Arch>(code, 1)};
        InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
        ThreadStepState thread{};
        Hit<Arch> hit{agent, &thread};
        for (int i = 0; i < 3; ++i) {
            ContextView context{};
            EXPECT_EQ(hit.Break(agent.addresses[0], context), kContinueSearch);
        }
        EXPECT_EQ(code[1], 0xCC);
        // A one-shot probe counts its first hit only, although the breakpoint keeps firing. In
        // persistent mode all three passes count, with no step in between because there is nothing
        // to step over.
        EXPECT_EQ(agent.coverage->totalHits, mode == AgentLayout::kPersistent ? 3u : 1u);
    }
}

TEST(AgentHandler, ThreadWithoutStateRestoresForGood)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(8, 0x90);
    TestAgent agent(1, AgentLayout::kPersistent);
    agent.addresses = {Address<Arch>(code, 2)};
    InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
    // Without a thread state there is no place to note a pending probe, so no later step could put
    // it back. The handler therefore treats this hit as final even in persistent mode.
    Hit<Arch> hit{agent, nullptr};
    ContextView context{};
    EXPECT_EQ(hit.Break(agent.addresses[0], context), kContinueExecution);
    EXPECT_EQ(context.pc, agent.addresses[0]);
    EXPECT_FALSE(context.stepBit);
    EXPECT_EQ(code[2], 0x90);
    EXPECT_EQ(agent.coverage->totalHits, 1u);
}

// A code unit that cannot be put back (the page's protection cannot be
// changed): the breakpoint goes on to the program, which would otherwise
// hit it for ever; nothing is counted and no probe is left published as out.
TEST(AgentHandler, AUnitThatCannotBePutBackLeavesTheBreakpointToTheProgram)
{
    using Arch = AgentArch::X64;
    for (uint32_t mode : {AgentLayout::kOneShot, AgentLayout::kPersistent}) {
        for (bool withThreadState : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (withThreadState ? "" : ", no thread state"));
            std::vector<uint8_t> code(8, 0x90);
            TestAgent agent(1, mode);
            agent.addresses = {Address<Arch>(code, 2)};
            InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
            ThreadStepState thread{};
            ExceptionView exception{kExceptionBreakpoint, agent.addresses[0], 0x7000};
            ContextView context{agent.addresses[0] + 1, 0, false};
            // Planting does not go through this writer, so the probe gets in and only the
            // handler's attempt to restore the byte fails.
            const CodeWriter refused = [](uint64_t, uint32_t) { return false; };
            EXPECT_EQ(HandleException<Arch>(agent.state, withThreadState ? &thread : nullptr, exception, context,
                                            refused),
                      kContinueSearch);
            EXPECT_EQ(code[2], 0xCC);
            // The program counter must stay at one past the breakpoint, because the program
            // receives the exception just as the processor reported it.
            EXPECT_EQ(context.pc, agent.addresses[0] + 1);
            EXPECT_FALSE(context.stepBit);
            EXPECT_EQ(agent.coverage->totalHits, 0u);
            EXPECT_EQ(thread.pendingProbe, nullptr);
            // The pointer can still be null, for example when the handler was given no thread
            // state. If an entry was taken, its address must be back at 0.
            if (thread.probeOutEntry != nullptr)
                EXPECT_EQ(thread.probeOutEntry->probeAddress, 0u);
        }
    }
}

TEST(AgentHandler, HitRecordsStopAtTheProbeCount)
{
    using Arch = AgentArch::X64;
    std::vector<uint8_t> code(8, 0x90);
    TestAgent agent(2);
    // Lowers the limit below the two slots the vector really has, so a record written past it
    // shows up in the counters instead of damaging memory.
    agent.state.probeCount = 1;  // only one record
    agent.addresses = {Address<Arch>(code, 1), Address<Arch>(code, 2)};
    InsertProbe<Arch>(agent.state, 0, agent.addresses[0], Low(code), High(code));
    InsertProbe<Arch>(agent.state, 1, agent.addresses[1], Low(code), High(code));
    ThreadStepState thread{};
    Hit<Arch> hit{agent, &thread};
    ContextView context{};
    hit.Break(agent.addresses[0], context);
    hit.Break(agent.addresses[1], context);
    EXPECT_EQ(agent.coverage->hitRecordsUsed, 1u);
    // The total still counts a hit that gets no record of its own, so it can be larger than the
    // sum over the records.
    EXPECT_EQ(agent.coverage->totalHits, 2u);
    EXPECT_EQ(FindProbe<Arch>(agent.state.table, agent.addresses[1])->hitSlot, -1);
}

TEST(AgentHandler, RecordsArePrunedAndCappedAtFour)
{
    ThreadStepState thread{};
    // Sixteen records are pushed, from 0x9000 down to 0x8100, as nested exceptions on a stack that
    // grows downward. When the four places are full the oldest entry gives way, so 0x8400 to
    // 0x8100 remain with the oldest first.
    for (uintptr_t r = 0x9000; r > 0x8000; r -= 0x100)
        PushExceptionRecord(thread, r, kBackIntoStub, r);
    EXPECT_EQ(thread.recordCount, 4);
    EXPECT_EQ(thread.records[0].exceptionRecord, 0x8400u);
    EXPECT_EQ(thread.records[3].exceptionRecord, 0x8100u);
    // A later dispatch above the older records ends them.
    PruneExceptionRecords(thread, 0x8300);
    EXPECT_EQ(thread.recordCount, 1);
    EXPECT_EQ(thread.records[0].exceptionRecord, 0x8400u);
}

} // namespace
