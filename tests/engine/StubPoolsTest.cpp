// Out-of-line stub pools: the placement window and the map-byte rule as
// tables, pools placed, protected, written and freed in a real process under
// Wine, the pool table at a library's unload, the shadow-stack decision, and
// the main image's stubs built at set-up.
#include "engine/StubPools.h"

#include "engine/LaunchTestSupport.h"
#include "engine/ProbeMeasure.h"
#include "foundation/PeHeader.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace StubPools;
using testing::HasSubstr;

namespace {

// This is 2 GiB less 64 KiB, just inside what a signed 32-bit displacement can span. It is written
// out instead of taken from StubReach, so a change there shows up as failing rows.
constexpr uint64_t kX64Reach = 0x7FFF0000;

// A running program of its own to place pools in.
class Target {
public:
    Target()
    {
        STARTUPINFOW startup{sizeof startup};
        // The command line is a string of its own because CreateProcessW may write into the buffer
        // it is given.
        std::wstring command = L"\"" + TestSupport::Fixture(L"engine_sleep.exe").wstring() + L"\" 60000";
        EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &info_));
        // Wait until the system libraries are mapped in it.
        const uint64_t kernel = reinterpret_cast<uint64_t>(GetModuleHandleW(L"kernel32.dll"));
        // A new process has no system libraries until its loader has run. The header is polled for
        // at most 250 times 20 ms, about five seconds, and the constructor then goes on either
        // way.
        for (int i = 0; i < 250 && info_.hProcess && !Utils::ReadPeHeaderFromProcess(info_.hProcess, kernel); ++i)
            Sleep(20);
    }
    // The wait after TerminateProcess gives the process up to five seconds to end before its
    // handles are closed. Pools still placed in it disappear with it.
    ~Target()
    {
        if (info_.hProcess) {
            TerminateProcess(info_.hProcess, 0);
            WaitForSingleObject(info_.hProcess, 5000);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
    }
    // The handle is only lent: the destructor closes it, so whatever stores it must not use it
    // after the Target is gone.
    HANDLE Handle() const { return info_.hProcess; }
    uint32_t Id() const { return info_.dwProcessId; }

private:
    // Zero-initialised, so a failed launch leaves a null process handle, which both the polling
    // loop and the destructor test for.
    PROCESS_INFORMATION info_{};
};

// A system library lies at the same base in every process.
struct Library {
    uint64_t base;
    uint64_t size;
};
// The size comes from this process's own copy of the library. If the header cannot be read the
// size is 0, which the placement test checks for.
Library SystemLibrary(const wchar_t* name)
{
    const uint64_t base = reinterpret_cast<uint64_t>(GetModuleHandleW(name));
    const auto header = Utils::ReadPeHeaderFromProcess(GetCurrentProcess(), base);
    return {base, header ? header->sizeOfImage : 0};
}

// The result starts zeroed, so a failed query shows a state and protection of 0, which match none
// of the values the tests expect.
MEMORY_BASIC_INFORMATION Query(HANDLE process, uint64_t address)
{
    MEMORY_BASIC_INFORMATION info{};
    VirtualQueryEx(process, reinterpret_cast<LPCVOID>(address), &info, sizeof info);
    return info;
}

// The using declarations make these members of AgentDebugger callable from the tests. The object
// starts from an empty LaunchedProcess, so the tests supply the process records themselves.
class Probes : public AgentDebugger {
public:
    Probes() : AgentDebugger(LaunchedProcess{}, nullptr, ExecutionMode::PERSISTENT, false) {}
    using AgentDebugger::MayRunWithShadowStacks;
    using AgentDebugger::ModulePool;
    using AgentDebugger::Processes;
};

} // namespace

TEST(StubPools, PoolWindow)
{
    struct Case {
        const char* name;
        RelocatorArchitecture architecture;
        uint64_t base, size, total;
        std::optional<PoolRange> window;
    };
    // The window runs from image end minus reach to image base plus reach, cut to the usable
    // addresses. The first row gives 0x140010000 - 0x7FFF0000 = 0xC0020000 up to 0x1BFFF0000. In
    // the second row the lower end would fall below zero, so it becomes 0x10000. The last row asks
    // for one byte more than 0xFFFF0000 - 0x10000 = 0xFFFE0000.
    const Case cases[] = {
        {"x64 image high enough for both sides", RelocatorArchitecture::X64, 0x140000000, 0x10000, 0x2000,
         PoolRange{0x140010000 - kX64Reach, 0x140000000 + kX64Reach}},
        {"x64 image low: the window starts at 64 KiB", RelocatorArchitecture::X64, 0x400000, 0x10000, 0x2000,
         PoolRange{0x10000, 0x400000 + kX64Reach}},
        {"x64 image near the top: the window ends below the last 64 KiB", RelocatorArchitecture::X64,
         0x7FFFA0000000, 0x100000, 0x2000, PoolRange{0x7FFFA0100000 - kX64Reach, 0x7FFFFFFF0000}},
        {"x64 image above the highest pool address", RelocatorArchitecture::X64, 0x7FFFFFFF0001, 0x1000, 0x2000,
         std::nullopt},
        {"x64 image as large as the reach", RelocatorArchitecture::X64, 0x140000000, kX64Reach + 1, 0x2000,
         std::nullopt},
        {"x64 pool larger than reach minus image", RelocatorArchitecture::X64, 0x140000000, kX64Reach - 0x1000,
         0x2000, std::nullopt},
        {"ARM64 image of 200 MiB", RelocatorArchitecture::Arm64, 0x140000000, 200ull << 20, 0x2000, std::nullopt},
        {"ARM64 image of 1 MiB", RelocatorArchitecture::Arm64, 0x140000000, 0x100000, 0x2000,
         PoolRange{0x140100000 - 0x7FF0000, 0x140000000 + 0x7FF0000}},
        {"x86 whatever the base", RelocatorArchitecture::X86, 0x10000000, 0x10000, 0x2000,
         PoolRange{0x10000, 0xFFFF0000}},
        {"x86 high base", RelocatorArchitecture::X86, 0xF0000000, 0x10000, 0x2000, PoolRange{0x10000, 0xFFFF0000}},
        {"x86 pool beyond 4 GiB less 128 KiB", RelocatorArchitecture::X86, 0x10000000, 0x10000, 0xFFFE0001,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = PoolWindow(c.architecture, c.base, c.size, c.total);
        EXPECT_EQ(window, c.window);
        // On x86 a 32-bit displacement wraps around the 4 GiB address space, so distance sets no
        // limit there and the check would not hold.
        if (window && c.architecture != RelocatorArchitecture::X86) {
            // Every byte of a pool in the window reaches every byte of the image.
            const uint64_t reach = StubReach(c.architecture);
            // The longest distances are from the window's end back to the image's start and from
            // the image's end back to the window's start. If both fit, everything between them
            // fits too.
            EXPECT_LE(window->hi - c.base, reach);
            EXPECT_LE(c.base + c.size - window->lo, reach);
        }
    }
}

TEST(StubPools, PoolSizes)
{
    // A stub takes 32 bytes and each half is rounded up to whole 4096-byte pages: 128 stubs fill
    // one page exactly, 129 need 4128 bytes and so two pages, and 1000 need 32000 bytes and so
    // eight.
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 4096}, {128, 4096}, {129, 8192}, {1000, 32768}};
    for (const auto& [count, half] : cases)
        EXPECT_EQ(HalfSize(count), half) << count;
}

TEST(StubPools, MapBytesAndKinds)
{
    constexpr uint64_t A = 0x140001000;
    struct Case {
        const char* name;
        RelocatorArchitecture architecture;
        RelocationResult result;
        bool valid;
        uint8_t kind;
        uint64_t target;
        std::vector<uint8_t> mapBytes;
    };
    // The code is filled with 0x90, which differs from both fill values checked below, so leftover
    // code cannot pass for padding.
    auto result = [](RelocationStatus status, uint32_t length, size_t codeSize, std::vector<StubMapRecord> map) {
        RelocationResult r;
        r.status = status;
        r.length = length;
        r.code.assign(codeSize, 0x90);
        r.map = std::move(map);
        return r;
    };
    // An emulated call without any code is the ARM64 form that the hit handler carries out. Its
    // return address has to be the next instruction, A + 4, and the copy made below breaks just
    // that.
    RelocationResult call = result(RelocationStatus::EmulateCall, 4, 0, {});
    call.callTarget = 0x140200000;
    call.returnAddress = A + 4;
    RelocationResult wrongReturn = call;
    wrongReturn.returnAddress = A + 8;
    // A map byte holds the stub offset in its low five bits and the place above them: 0x20 at the
    // instruction, 0x40 after it, 0x60 at its target. In the first row offsets 0, 4 and 8 give
    // 0x20, 0x44 and 0x68. A record at offset 32 cannot be expressed, and since a stub stores one
    // target address, two different targets are refused while the same one twice is accepted.
    const Case cases[] = {
        {"conditional branch: at, after, target", RelocatorArchitecture::Arm64,
         result(RelocationStatus::Relocate, 4, 12, {{0, A, true}, {4, A + 4, false}, {8, 0x140008000, false}}), true,
         1, 0x140008000, {0x20, 0x44, 0x68}},
        {"plain instruction and a jump back", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 3, 8, {{0, A, true}, {3, A + 3, false}}), true, 1, 0, {0x20, 0x43}},
        {"x64 call emulated in the stub", RelocatorArchitecture::X64,
         result(RelocationStatus::EmulateCall, 5, 19, {{0, A, true}, {14, 0x140300000, false}}), true, 1,
         0x140300000, {0x20, 0x6E}},
        {"ARM64 call handled by the hit handler", RelocatorArchitecture::Arm64, call, true, 2, 0x140200000, {}},
        {"ARM64 call with another return address", RelocatorArchitecture::Arm64, wrongReturn, false, 0, 0, {}},
        {"fall back", RelocatorArchitecture::X64, result(RelocationStatus::FallBack, 2, 0, {}), false, 0, 0, {}},
        {"length 0", RelocatorArchitecture::X64, result(RelocationStatus::Relocate, 0, 8, {{0, A, true}}), false, 0,
         0, {}},
        {"length 17", RelocatorArchitecture::X64, result(RelocationStatus::Relocate, 17, 8, {{0, A, true}}), false, 0,
         0, {}},
        {"code of 33 bytes", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 9, 33, {{0, A, true}, {20, A + 9, false}}), false, 0, 0, {}},
        {"no code", RelocatorArchitecture::X64, result(RelocationStatus::Relocate, 2, 0, {{0, A, true}}), false, 0, 0,
         {}},
        {"no map", RelocatorArchitecture::X64, result(RelocationStatus::Relocate, 2, 4, {}), false, 0, 0, {}},
        {"nine map records", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 2, 16, std::vector<StubMapRecord>(9, StubMapRecord{0, A, true})), false,
         0, 0, {}},
        {"at-instruction record elsewhere", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 2, 8, {{0, A + 1, true}}), false, 0, 0, {}},
        {"two different targets", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 2, 16, {{0, A, true}, {4, 0x5000, false}, {8, 0x6000, false}}), false, 0,
         0, {}},
        {"one target twice", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 2, 16, {{0, A, true}, {4, 0x5000, false}, {8, 0x5000, false}}), true, 1,
         0x5000, {0x20, 0x64, 0x68}},
        {"a record past the slot", RelocatorArchitecture::X64,
         result(RelocationStatus::Relocate, 2, 16, {{0, A, true}, {32, A + 2, false}}), false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StubRecord record = BuildStubRecord(c.result, c.architecture, A, 0xAABBCCDD);
        // Validity is asserted first because the fields compared below are specified only for rows
        // that yield a record.
        ASSERT_EQ(record.valid, c.valid);
        if (!c.valid)
            continue;
        const StubShadowRecord& shadow = record.shadow;
        EXPECT_EQ(shadow.probeAddress, A);
        EXPECT_EQ(shadow.replacedWord, 0xAABBCCDDu);
        EXPECT_EQ(shadow.kind, c.kind);
        EXPECT_EQ(shadow.length, c.result.length);
        EXPECT_EQ(shadow.target, c.target);
        EXPECT_EQ(std::vector<uint8_t>(shadow.mapBytes, shadow.mapBytes + shadow.mapCount), c.mapBytes);
        // The rest of the slot is filled with bytes that trap when executed: 0xCC is the x86
        // breakpoint, and an all-zero word is an undefined instruction on ARM64.
        const uint8_t fill = c.architecture == RelocatorArchitecture::Arm64 ? 0x00 : 0xCC;
        // A kind 2 record has no code in its slot, so the whole slot must be fill.
        for (size_t i = c.kind == 2 ? 0 : c.result.code.size(); i < sizeof record.code; ++i)
            ASSERT_EQ(record.code[i], fill) << i;
        // A reader maps every offset to the last map byte at or below it.
        for (uint32_t offset = 0; offset < 32 && c.kind == 1; ++offset) {
            uint64_t expected = 0;
            for (const StubMapRecord& piece : c.result.map) {
                if (piece.stubOffset <= offset)
                    expected = piece.address;
            }
            EXPECT_EQ(AgentLayout::StubOriginalAddress(shadow, offset), expected) << offset;
        }
    }
}

TEST(StubPools, PlacedProtectedWrittenAndFreedInARealProcess)
{
    Target target;
    const Library kernel = SystemLibrary(L"kernel32.dll");
    ASSERT_NE(kernel.size, 0u);
    // With 129 probes the code needs a second page, so the checks below also cover a half that is
    // larger than one page.
    StubPool pool = FindPoolNear(target.Handle(), RelocatorArchitecture::X64, kernel.base, kernel.size, 129);
    ASSERT_TRUE(pool.valid);
    EXPECT_EQ(pool.allocationSize, 2 * 8192u);
    EXPECT_EQ(pool.codeBase, pool.allocationBase);
    EXPECT_EQ(pool.shadowBase, pool.codeBase + 8192);
    // Windows reserves memory on 64 KiB boundaries, so a pool always begins on one.
    EXPECT_EQ(pool.codeBase % 0x10000, 0u);
    const uint64_t end = pool.allocationBase + pool.allocationSize;
    // This measures from the lowest to the highest byte of pool and library together, so it holds
    // whether the pool landed below or above the library.
    EXPECT_LE(std::max(end, kernel.base + kernel.size) - std::min(pool.allocationBase, kernel.base), kX64Reach)
        << "the pool is out of reach";

    ASSERT_TRUE(ProtectPool(target.Handle(), pool));
    EXPECT_EQ(Query(target.Handle(), pool.codeBase).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    // Protection is kept per page, so the second code page is checked separately from the first.
    EXPECT_EQ(Query(target.Handle(), pool.codeBase + 4096).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(Query(target.Handle(), pool.shadowBase).Protect, static_cast<DWORD>(PAGE_READONLY));

    // A conditional jump of the module relocated into stub 5: jne +0x10.
    const uint64_t at = kernel.base + 0x1000;
    // The bytes come from this array and not from the library. The jump is two bytes long, 75 10,
    // and the two 90 bytes only pad the input to a full word.
    const uint8_t jne[] = {0x75, 0x10, 0x90, 0x90};
    InstructionRelocator relocator(RelocatorArchitecture::X64);
    const uint64_t stub = pool.codeBase + 32 * 5;
    RelocationStatus status = RelocationStatus::FallBack;
    // 0x90901075 is the same four bytes 75 10 90 90 read as a little-endian word, which is the
    // original content that the shadow record keeps.
    const StubRecord record = RelocateProbe(relocator, jne, sizeof jne, at, stub, 0x90901075, &status);
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(status, RelocationStatus::Relocate);
    // The pool is already protected here, so writing has to open the read-only pages for a moment
    // and close them again.
    ASSERT_TRUE(WriteStubRecord(target.Handle(), pool, 5, record));
    // The half of 8192 bytes has room for 256 slots, but the limit is the number of stubs asked
    // for: 128 is the last valid index.
    EXPECT_FALSE(WriteStubRecord(target.Handle(), pool, 129, record)) << "past the pool";
    EXPECT_EQ(Query(target.Handle(), pool.shadowBase).Protect, static_cast<DWORD>(PAGE_READONLY))
        << "the shadow area's protection is restored";

    StubShadowRecord shadow{};
    uint8_t code[32] = {};
    SIZE_T read = 0;
    ASSERT_TRUE(ReadProcessMemory(target.Handle(), reinterpret_cast<LPCVOID>(pool.shadowBase + 32 * 5), &shadow,
                                  sizeof shadow, &read));
    ASSERT_TRUE(ReadProcessMemory(target.Handle(), reinterpret_cast<LPCVOID>(stub), code, sizeof code, &read));
    EXPECT_EQ(std::memcmp(code, record.code, sizeof code), 0);
    EXPECT_EQ(shadow.probeAddress, at);
    EXPECT_EQ(shadow.kind, 1);
    EXPECT_EQ(shadow.length, 2);
    EXPECT_EQ(shadow.replacedWord, 0x90901075u);
    // A relative jump counts from the end of its instruction, hence the 2 bytes of length before
    // the displacement of 0x10.
    EXPECT_EQ(shadow.target, at + 2 + 0x10) << "the jump's destination";
    EXPECT_EQ(AgentLayout::StubOriginalAddress(shadow, 0), at);
    bool reachesTarget = false, reachesNext = false;
    // A conditional jump can leave in two ways, so the stub must have offsets for both. All 32 are
    // scanned because the test does not fix where the relocator puts each exit.
    for (uint32_t offset = 0; offset < 32; ++offset) {
        reachesTarget |= AgentLayout::StubWhereAt(shadow, offset) == StubWhere::AtTarget;
        reachesNext |= AgentLayout::StubWhereAt(shadow, offset) == StubWhere::AfterInstruction;
    }
    EXPECT_TRUE(reachesTarget);
    EXPECT_TRUE(reachesNext);

    // The base is saved because FreePool marks the pool invalid, and the query afterwards still
    // needs the old address.
    const uint64_t base = pool.allocationBase;
    FreePool(target.Handle(), pool);
    EXPECT_FALSE(pool.valid);
    EXPECT_EQ(Query(target.Handle(), base).State, static_cast<DWORD>(MEM_FREE));
}

TEST(StubPools, StubsForManyProbesAtOnce)
{
    Target target;
    const Library kernel = SystemLibrary(L"kernel32.dll");
    // Instruction starts of the library, the same in the target as here.
    std::vector<uint64_t> addresses;
    for (const char* name : {"GetTickCount", "Sleep", "GetCurrentThreadId", "CloseHandle", "GetLastError",
                             "SetLastError", "WaitForSingleObject", "VirtualAlloc"}) {
        const uint64_t address = reinterpret_cast<uint64_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
        // Some exports are forwarded to another library, and GetProcAddress then returns an
        // address outside kernel32. Those are dropped because the pool is placed for kernel32's
        // range only.
        if (address >= kernel.base && address < kernel.base + kernel.size)
            addresses.push_back(address);
    }
    ASSERT_GE(addresses.size(), 4u);
    InstructionRelocator relocator(RelocatorArchitecture::X64);
    StubBuildCounts counts;
    StubPool pool = BuildStubsForProbes(target.Handle(), relocator, kernel.base, kernel.size, addresses.data(),
                                        addresses.size(), counts);
    ASSERT_TRUE(pool.valid);
    // Each probe ends up in just one of the three counts, so together they equal the number of
    // addresses passed in.
    EXPECT_EQ(counts.relocated + counts.callsEmulated + counts.takenOut, addresses.size());
    EXPECT_GT(counts.relocated + counts.callsEmulated, 0u);
    EXPECT_EQ(Query(target.Handle(), pool.codeBase).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(Query(target.Handle(), pool.shadowBase).Protect, static_cast<DWORD>(PAGE_READONLY));
    uint64_t withStub = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
        StubShadowRecord shadow{};
        SIZE_T read = 0;
        ASSERT_TRUE(ReadProcessMemory(target.Handle(), reinterpret_cast<LPCVOID>(pool.shadowBase + 32 * i), &shadow,
                                      sizeof shadow, &read));
        // Kind 0 marks a probe that got no stub. Its slot stays in place and empty, so the stubs
        // of the probes after it keep their index.
        if (shadow.kind == 0) {
            EXPECT_EQ(shadow.probeAddress, 0u);
            continue;
        }
        ++withStub;
        EXPECT_EQ(shadow.probeAddress, addresses[i]) << "stub i belongs to probe i";
        uint32_t word = 0;
        // The original word is read from this process's own copy, which works because the library
        // lies at the same base with the same code in the target.
        std::memcpy(&word, reinterpret_cast<const void*>(addresses[i]), 4);
        EXPECT_EQ(shadow.replacedWord, word);
        EXPECT_EQ(AgentLayout::StubOriginalAddress(shadow, 0), addresses[i]);
    }
    EXPECT_EQ(withStub, counts.relocated + counts.callsEmulated);
    FreePool(target.Handle(), pool);
}

TEST(StubPools, LibraryPoolsInThePoolTable)
{
    Target target;
    LaunchTest::LogCapture log;
    Probes debugger;
    // An ordinary heap object stands for the shared region. The process record only points into
    // it, so it has to outlive the calls that go through the record.
    auto regions = std::make_unique<BreakpointsRegion>();
    auto record = std::make_unique<DebuggeeProcess>();
    // The reference stays good after the record is moved into the debugger's table, because only
    // the owning pointer moves and not the object.
    DebuggeeProcess& process = *record;
    process.processId = target.Id();
    process.processHandle = target.Handle();
    process.imageFileName = L"engine_sleep.exe";
    process.views.stubPools = regions->stubPools;
    process.views.stubPoolCount = &regions->stubPoolCount;
    debugger.Processes()[target.Id()] = std::move(record);

    // The raw pointer stays valid when the module list grows, since the list holds owning pointers
    // and the module itself does not move.
    auto addModule = [&](const wchar_t* name) {
        const Library library = SystemLibrary(name);
        auto module = std::make_unique<InstrumentedModule>();
        module->path = name;
        module->base = library.base;
        module->probeCount = 10;
        InstrumentedModule* raw = module.get();
        process.modules.push_back(std::move(module));
        return raw;
    };
    InstrumentedModule* first = addModule(L"kernel32.dll");
    InstrumentedModule* second = addModule(L"ntdll.dll");
    // The first request for a library places its pool and takes the first free entry of the table.
    // Later requests return the same pointer, as checked below.
    const StubPool* firstPool = debugger.ModulePool(process, *first);
    const StubPool* secondPool = debugger.ModulePool(process, *second);
    ASSERT_NE(firstPool, nullptr) << log.Text();
    ASSERT_NE(secondPool, nullptr);
    EXPECT_EQ(debugger.ModulePool(process, *first), firstPool) << "one pool per library";
    EXPECT_EQ(first->poolIndex, 0);
    EXPECT_EQ(second->poolIndex, 1);
    EXPECT_EQ(regions->stubPoolCount, 2u);
    EXPECT_EQ(regions->stubPools[0].codeBase, first->pool.codeBase);
    EXPECT_EQ(regions->stubPools[0].shadowBase, first->pool.shadowBase);
    EXPECT_EQ(regions->stubPools[0].stubCount, 10u);
    EXPECT_EQ(Query(target.Handle(), first->pool.codeBase).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_THAT(log.Text(), HasSubstr("the stubs of 'kernel32.dll' lie at 0x"));

    // A hand-made debug event stands for the real unload. It identifies the library only by its
    // load address, so each module needs a base of its own.
    auto unload = [&](InstrumentedModule* module) {
        DEBUG_EVENT event{};
        event.dwDebugEventCode = UNLOAD_DLL_DEBUG_EVENT;
        event.dwProcessId = target.Id();
        event.u.UnloadDll.lpBaseOfDll = reinterpret_cast<LPVOID>(module->base);
        DWORD status = DBG_CONTINUE;
        debugger.OnUnloadDll(event, &status);
    };
    // Both bases are read before unloading, since the handler frees the pools and marks them
    // invalid.
    const uint64_t firstBase = first->pool.allocationBase;
    const uint64_t secondBase = second->pool.allocationBase;
    unload(first);
    // A code base of 0 marks a free entry. The entry is cleared in place and not filled by moving
    // entry 1 down, so the poolIndex of the other library stays right.
    EXPECT_EQ(regions->stubPools[0].codeBase, 0u);
    EXPECT_EQ(regions->stubPoolCount, 2u) << "entry 1 is still in use";
    EXPECT_EQ(Query(target.Handle(), firstBase).State, static_cast<DWORD>(MEM_FREE));
    EXPECT_FALSE(first->pool.valid);
    EXPECT_EQ(first->poolIndex, -1);
    unload(second);
    // The count is one past the last used entry and not the number in use. Once entry 1 goes,
    // entry 0 is already free, so the count drops from 2 straight to 0.
    EXPECT_EQ(regions->stubPoolCount, 0u);
    EXPECT_EQ(Query(target.Handle(), secondBase).State, static_cast<DWORD>(MEM_FREE));
}

TEST(StubPools, AllPoolEntriesTakenWarnsOnce)
{
    Target target;
    LaunchTest::LogCapture log;
    Probes debugger;
    auto regions = std::make_unique<BreakpointsRegion>();
    // Any code base other than 0 counts as taken, so this value fills the table without a real
    // pool behind it.
    for (auto& entry : regions->stubPools)
        entry.codeBase = 0x10000;
    regions->stubPoolCount = AgentLayout::kStubPoolEntryCount;
    DebuggeeProcess process;
    process.processId = target.Id();
    process.processHandle = target.Handle();
    process.imageFileName = L"engine_sleep.exe";
    process.views.stubPools = regions->stubPools;
    process.views.stubPoolCount = &regions->stubPoolCount;
    InstrumentedModule first, second;
    first.path = L"first.dll";
    // A real library's base means that a pool could be placed near it, so the null results below
    // come from the full table and not from failed placement.
    first.base = SystemLibrary(L"kernel32.dll").base;
    first.probeCount = 1;
    second.path = L"second.dll";
    second.base = first.base;
    second.probeCount = 1;
    EXPECT_EQ(debugger.ModulePool(process, first), nullptr);
    EXPECT_EQ(debugger.ModulePool(process, second), nullptr);
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("all 1024 stub pool entries are taken; the probes of 'first.dll' and of the libraries "
                                "loaded after it take their probe out"));
    // The first and last occurrence are at the same position, so the warning was logged once,
    // although two libraries asked.
    EXPECT_EQ(text.find("stub pool entries are taken"), text.rfind("stub pool entries are taken"));
    // The handle belongs to the Target, which closes it in its destructor, so the local record
    // gives it up before it is destroyed.
    process.processHandle = nullptr;
}

// A library whose pool cannot be placed stays on the step-over path with one
// WARN line, however many of its probes ask.
TEST(StubPools, UnplaceablePoolWarnsOncePerLibrary)
{
    Target target;
    LaunchTest::LogCapture log;
    Probes debugger;
    auto regions = std::make_unique<BreakpointsRegion>();
    DebuggeeProcess process;
    process.processId = target.Id();
    process.processHandle = target.Handle();
    process.imageFileName = L"engine_sleep.exe";
    process.views.stubPools = regions->stubPools;
    process.views.stubPoolCount = &regions->stubPoolCount;
    InstrumentedModule module;
    module.path = L"nowhere.dll";
    module.base = 0x10000;  // no image there: its header cannot be read
    module.probeCount = 4;
    // Three probes of the same library ask in turn. Each gets null, but only the first may write
    // the warning, so the failure has to be remembered for the library.
    for (int probe = 0; probe < 3; ++probe)
        EXPECT_EQ(debugger.ModulePool(process, module), nullptr);
    const std::string text = log.Text();
    const std::string warning = "cannot place the stubs of the probes of 'nowhere.dll' near it";
    EXPECT_THAT(text, HasSubstr(warning));
    EXPECT_EQ(text.find(warning), text.rfind(warning));
    // A failed placement must not use up a table entry, so both the count and the first entry are
    // unchanged.
    EXPECT_EQ(regions->stubPoolCount, 0u);
    EXPECT_EQ(regions->stubPools[0].codeBase, 0u);
    process.processHandle = nullptr;
}

TEST(StubPools, ShadowStackDecision)
{
    using Outcome = ShadowStackPolicy::Outcome;
    struct Case {
        const char* name;
        ShadowStackPolicy policy;
        bool mayBeOn;
    };
    // Shadow stacks count as off only on a clear answer: the policy is off, or the system does not
    // know it. A query that fails for another reason says nothing about the process, so it is
    // treated as on.
    const Case cases[] = {
        {"policy on", {Outcome::Answered, true, 0}, true},
        {"policy off", {Outcome::Answered, false, 0}, false},
        {"a system that does not know the policy", {Outcome::UnknownPolicy, false, ERROR_INVALID_PARAMETER}, false},
        {"the query failed otherwise", {Outcome::Failed, false, ERROR_ACCESS_DENIED}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShadowStacksMayBeOn(c.policy), c.mayBeOn);
        Probes debugger;
        int queries = 0;
        // The replaced query returns the row's policy and counts its calls. Debugger and process
        // are new in each row, so no remembered answer carries over.
        debugger.SetShadowStackPolicyQuery([&](HANDLE) {
            ++queries;
            return c.policy;
        });
        DebuggeeProcess process;
        EXPECT_EQ(debugger.MayRunWithShadowStacks(process), c.mayBeOn);
        // The second request has to come from the answer remembered for the process, which the
        // count of 1 below confirms.
        EXPECT_EQ(debugger.MayRunWithShadowStacks(process), c.mayBeOn);
        EXPECT_EQ(queries, 1) << "asked once per process";
    }
    // This system answers, and a program here runs without shadow stacks.
    Target target;
    EXPECT_FALSE(ShadowStacksMayBeOn(QueryShadowStackPolicy(target.Handle())));
}

// The main image's stubs are built when its regions are set up, before the
// agent plants: the program measures its own functions as well.
TEST(StubPools, MainImageStubsAtSetUp)
{
    ProbeTest::Options options;
    options.mode = ExecutionMode::PERSISTENT;
    options.program = L"probes_host_static.exe";
    options.arguments = {L"all"};
    options.moreFiles = {"*probes_host.c"};
    // Measure does the whole run, and everything below only reads its results: the exit, the
    // agent's stage, the log and the program's output lines.
    const ProbeTest::Measured measured = ProbeTest::Measure(options);
    EXPECT_EQ(measured.status, 0u);
    EXPECT_EQ(measured.exitCode, 0u);
    EXPECT_TRUE(AgentLayout::AgentRan(measured.census.agentStage)) << measured.census.agentStage;
    // This text shows that stubs were used for the probes. The next check rules out the message
    // about missing stubs, so a run that partly did without them would still fail.
    EXPECT_THAT(measured.log, HasSubstr("probes run the instruction under them out of line ("));
    EXPECT_THAT(measured.log, testing::Not(HasSubstr("no stubs for its")));
    ProbeTest::ExpectMarks(measured.lines, 1, false);
}
