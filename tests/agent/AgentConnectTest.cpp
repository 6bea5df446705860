// libquarrow inside a real process under a small debugger of the test's own:
// the test creates the four regions, answers the bootstrap request, passes
// probe exceptions on to the agent, and reads stage, error code and hit
// records after the process has exited. The probes are the entries of the
// target's exported functions, found in its export table; the expected counts
// come from the target's arguments.

#include "engine/AgentLayout.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The regular agent, loaded by cases without a hook and by the plain reference run.
std::wstring AgentPath()
{
    return (TestSupport::BinaryDir() / L"bin" / L"libquarrow.dll").wstring();
}
// The agent's test variant, which has the failure hooks.
std::wstring TestAgentPath()
{
    return (TestSupport::BinaryDir() / L"test-bin" / L"libquarrow.dll").wstring();
}
std::wstring TargetPath()
{
    return (TestSupport::ProgramDir() / L"agent_target.exe").wstring();
}

// RVAs of a PE file's named exports.
std::map<std::string, uint32_t> ExportRvas(const std::wstring& path)
{
    const std::vector<uint8_t> file = TestSupport::ReadFileBytes(path);
    // Bounds check behind the u32 and u16 readers: a truncated file ends in an exception instead
    // of a read past the buffer.
    auto at = [&](size_t offset, size_t size) {
        if (offset + size > file.size())
            throw std::runtime_error("export table outside the file");
        return file.data() + offset;
    };
    // Copies the bytes, because a field at an arbitrary file offset need not be aligned.
    auto u32 = [&](size_t offset) { uint32_t v; std::memcpy(&v, at(offset, 4), 4); return v; };
    auto u16 = [&](size_t offset) { uint16_t v; std::memcpy(&v, at(offset, 2), 2); return v; };
    // The word at 0x3C holds the offset of the PE signature. Four signature bytes and a 20-byte
    // file header follow, which puts the optional header at pe + 24 and the section table behind
    // it.
    const uint32_t pe = u32(0x3C);
    const uint16_t sections = u16(pe + 6);
    const uint16_t optionalSize = u16(pe + 20);
    const size_t optional = pe + 24;
    const uint32_t exportRva = u32(optional + 112);  // PE32+ data directory 0
    const size_t sectionTable = optional + optionalSize;
    // Turns an address in the loaded image into an offset in the file. With a section at RVA
    // 0x2000 whose data starts at 0x600 in the file, RVA 0x2010 becomes 0x610. The raw size is the
    // limit, since memory beyond it has no bytes in the file.
    auto fileOffset = [&](uint32_t rva) -> size_t {
        for (uint16_t i = 0; i < sections; ++i) {
            const size_t s = sectionTable + 40 * i;
            const uint32_t va = u32(s + 12), size = u32(s + 16), raw = u32(s + 20);
            if (rva >= va && rva < va + size)
                return raw + (rva - va);
        }
        throw std::runtime_error("RVA outside every section");
    };
    std::map<std::string, uint32_t> result;
    // From the export directory come the number of names at 24 and the RVAs of the function, name
    // and ordinal tables at 28, 32 and 36.
    const size_t dir = fileOffset(exportRva);
    const uint32_t names = u32(dir + 24);
    const size_t functions = fileOffset(u32(dir + 28)), nameTable = fileOffset(u32(dir + 32)),
                 ordinals = fileOffset(u32(dir + 36));
    for (uint32_t i = 0; i < names; ++i) {
        const char* name = reinterpret_cast<const char*>(at(fileOffset(u32(nameTable + 4 * i)), 1));
        // The name table and the ordinal table run in parallel, and the ordinal is a plain index
        // into the function table: if entry 0 of the ordinals is 2, the first name belongs to the
        // function RVA at functions + 8.
        result[name] = u32(functions + 4 * u16(ordinals + 2 * i));
    }
    return result;
}

// Owns one shared memory section and its view. Pass it by reference, because a copy would release
// the same view and handle a second time.
struct Region {
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    ~Region()
    {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
    }
};

// Creates a named section backed by the paging file and maps all of it. The name is built from
// prefix, process id and nonce, so regions of different target processes stay apart. After a
// failure halfway, the destructor of Region releases what was created.
bool CreateRegion(Region& region, const char* prefix, uint32_t processId, const uint8_t* nonce, uint64_t size)
{
    char name[AgentLayout::kRegionNameCapacity];
    if (!AgentLayout::BuildRegionName(name, sizeof(name), prefix, processId, nonce))
        return false;
    // The size is passed as two 32-bit halves: 4096 becomes 0 and 4096.
    region.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size), name);
    if (region.mapping == nullptr)
        return false;
    region.view = static_cast<uint8_t*>(MapViewOfFile(region.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (region.view)
        std::memset(region.view, 0, size);
    return region.view != nullptr;
}

// One run and what it should lead to. The defaults describe an agent that starts properly, so a
// test sets only what differs. Several cases are initialised by position (name, execution mode,
// optimization mode), so these three members must keep their order.
struct Case {
    const char* name;
    uint32_t executionMode = AgentLayout::kOneShot;
    uint32_t optimizationMode = AgentLayout::kFavorSpeed;
    uint32_t layoutVersion = 4;
    uint64_t coverageSize = AgentLayout::kCoverageRegionSize;
    bool hitRegion = true;
    // A failure hook of the agent's test variant, set in the target's
    // environment (the test variant is loaded only with a hook).
    const wchar_t* hook = nullptr;
    const wchar_t* hookValue = nullptr;
    int threads = 1;
    // expected
    uint32_t stage = 5;
    uint32_t errorCode = 0;
};

// What is left of a run after the process has exited. Hits are keyed by absolute address, so a
// test finds a function's count through the address that probes holds for its name.
struct Outcome {
    DWORD exitCode = 0;
    uint32_t stage = 0;
    uint32_t errorCode = 0;
    uint64_t totalHits = 0;
    std::map<uint64_t, uint64_t> hits;  // probe address -> count
    std::map<std::string, uint64_t> probes;
    // Exceptions handed to the target. The initial breakpoint also sets it to 1, so it serves as a
    // marker as well as a count.
    uint32_t passedOn = 0;
};

// Passed to the target on its command line and used as the expected count for Work in persistent
// mode.
constexpr unsigned kWorkCalls = 1000;

// Runs the target under this test's debugger with the agent loaded.
Outcome RunUnderDebugger(const Case& c)
{
    Outcome outcome;
    const auto rvas = ExportRvas(TargetPath());
    const std::wstring agent = c.hook ? TestAgentPath() : AgentPath();
    std::wstring commandLine = L"\"" + TargetPath() + L"\" \"" + agent + L"\" " + std::to_wstring(kWorkCalls) +
                               L" " + std::to_wstring(c.threads);
    // The target inherits this process's environment, so the hook must be set before
    // CreateProcessW. It is removed straight after, or later runs would inherit it too.
    if (c.hook)
        SetEnvironmentVariableW(c.hook, c.hookValue);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The command line is passed through data() because CreateProcessW may write into that buffer,
    // so it must not be a constant.
    const BOOL created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                                        nullptr, nullptr, &startup, &info);
    if (c.hook)
        SetEnvironmentVariableW(c.hook, nullptr);
    if (!created) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return outcome;
    }
    // A fixed value is enough here: the same bytes go into the region names and into the bootstrap
    // reply.
    const uint8_t nonce[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                               0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
    // Declared outside the loop so that the views outlive the target: stage, error code and hits
    // are read from them after it has exited.
    Region breakpoints, addresses, coverage, hits;
    uint64_t n = 0;
    bool running = true;
    while (running) {
        DEBUG_EVENT event{};
        // The limit is in milliseconds. On a timeout the target is terminated and the loop left,
        // so a hanging target fails the test instead of blocking it.
        if (!WaitForDebugEvent(&event, 60000)) {
            ADD_FAILURE() << "no debug event within a minute";
            TerminateProcess(info.hProcess, 1);
            break;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        // This event arrives before the target runs any code of its own. The load address is known
        // by now, and the regions are complete before the agent can look for them.
        case CREATE_PROCESS_DEBUG_EVENT: {
            const uint64_t base = reinterpret_cast<uint64_t>(event.u.CreateProcessInfo.lpBaseOfImage);
            // The debugger owns the file handle that comes with this event and has to close it;
            // the same goes for each loaded DLL.
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            std::vector<uint64_t> probeAddresses;
            for (const char* name : {"Work", "Once", "Never"}) {
                // The image may be loaded at a different address in each run, so the RVA is added
                // to the actual base: 0x140000000 and 0x1010 give 0x140001010.
                probeAddresses.push_back(base + rvas.at(name));
                outcome.probes[name] = probeAddresses.back();
            }
            n = probeAddresses.size();
            const uint32_t pid = event.dwProcessId;
            EXPECT_TRUE(CreateRegion(breakpoints, AgentLayout::kBreakpointsPrefix, pid, nonce,
                                     AgentLayout::kBreakpointsRegionSize));
            EXPECT_TRUE(CreateRegion(addresses, AgentLayout::kProbeAddressPrefix, pid, nonce,
                                     AgentLayout::ProbeAddressRegionSize(n)));
            EXPECT_TRUE(CreateRegion(coverage, AgentLayout::kCoveragePrefix, pid, nonce, c.coverageSize));
            // Left out on purpose in the case that expects the error for a missing hit record
            // region.
            if (c.hitRegion)
                EXPECT_TRUE(CreateRegion(hits, AgentLayout::kHitRecordPrefix, pid, nonce,
                                         AgentLayout::HitRecordRegionSize(n)));
            auto* header = reinterpret_cast<BreakpointsRegion*>(breakpoints.view);
            header->valid = 1;
            header->layoutVersion = c.layoutVersion;
            header->probeCount = n;
            header->executionMode = c.executionMode;
            header->optimizationMode = c.optimizationMode;
            // Each address takes 8 bytes, and the region was sized for the same n.
            std::memcpy(addresses.view, probeAddresses.data(), n * 8);
            break;
        }
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
            // The bootstrap request is recognised by its code, by being a first-chance exception,
            // and by three parameters of which the last two must be 24 and 1. Parameter 0 is the
            // address in the target where the reply goes.
            if (record.ExceptionCode == AgentLayout::kBootstrapExceptionCode && event.u.Exception.dwFirstChance &&
                record.NumberParameters == 3 && record.ExceptionInformation[1] == 24 &&
                record.ExceptionInformation[2] == 1) {
                // The reply is written into the target while it is stopped at the exception, so
                // the nonce is in place when it runs on. DBG_CONTINUE then marks the exception as
                // handled.
                BootstrapBlock reply{AgentLayout::kBootstrapMagic, AgentLayout::kBootstrapVersion, {}};
                std::memcpy(reply.nonce, nonce, 16);
                SIZE_T written = 0;
                EXPECT_TRUE(WriteProcessMemory(info.hProcess, reinterpret_cast<void*>(record.ExceptionInformation[0]),
                                               &reply, sizeof(reply), &written));
                status = DBG_CONTINUE;
            } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && outcome.passedOn == 0 &&
                       reinterpret_cast<uint64_t>(record.ExceptionAddress) != outcome.probes["Work"] &&
                       reinterpret_cast<uint64_t>(record.ExceptionAddress) != outcome.probes["Once"]) {
                status = DBG_CONTINUE;  // the initial breakpoint
                // Non-zero from here on, so a later breakpoint goes to the target whatever its
                // address is.
                outcome.passedOn = 1;
            } else {
                // With this status Windows goes on to look for a handler in the target itself.
                // DBG_CONTINUE would swallow the probe's breakpoint before the agent saw it.
                status = DBG_EXCEPTION_NOT_HANDLED;  // probes and single steps go to the agent
                ++outcome.passedOn;
            }
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            outcome.exitCode = event.u.ExitProcess.dwExitCode;
            running = false;
            break;
        default:
            break;
        }
        // The target's threads stay suspended until the event is continued, so this also runs for
        // the exit event, after which the loop ends.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // This process still maps the section, so its contents remain after the target is gone.
    if (coverage.view) {
        const auto* region = reinterpret_cast<const CoverageRegion*>(coverage.view);
        outcome.stage = region->stage;
        outcome.errorCode = region->errorCode;
        // Stage and error code are read whatever the region's size. The total and the records
        // count only when the region holds the whole structure, as a read beyond a smaller mapping
        // could fault.
        if (c.coverageSize >= sizeof(CoverageRegion)) {
            outcome.totalHits = region->totalHits;
            if (hits.view) {
                const auto* records = reinterpret_cast<const HitRecord*>(hits.view);
                // Limited by n as well as by the count the agent wrote, since the region has room
                // for n records. Records with the same address are added together.
                for (uint64_t i = 0; i < region->hitRecordsUsed && i < n; ++i)
                    outcome.hits[records[i].probeAddress] += records[i].hitCount;
            }
        }
    }
    return outcome;
}

// Reference exit code: the same target and arguments, but without this test's debug loop. The
// thread count must match that of the run it is compared with.
DWORD PlainExitCode(int threads = 1)
{
    std::wstring commandLine = L"\"" + TargetPath() + L"\" \"" + AgentPath() + L"\" " +
                               std::to_wstring(kWorkCalls) + L" " + std::to_wstring(threads);
    return static_cast<DWORD>(TestSupport::RunProcess(commandLine));
}

} // namespace

// Runs both execution modes with both optimization modes. The target's exit code must equal that
// of the plain run, which shows that the probes did not change its result.
TEST(AgentConnect, ProbesAreCountedAndTheProgramIsUnchanged)
{
    const DWORD plain = PlainExitCode();
    ASSERT_LT(plain, 191u) << "the target did not run plainly";
    const Case cases[] = {
        {"one-shot"},
        {"persistent", AgentLayout::kPersistent},
        {"persistent, favour stability", AgentLayout::kPersistent, AgentLayout::kFavorStability},
        {"one-shot, favour stability", AgentLayout::kOneShot, AgentLayout::kFavorStability},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunUnderDebugger(c);
        EXPECT_EQ(o.exitCode, plain);
        EXPECT_EQ(o.stage, 5u);
        // A one-shot probe is counted at its first hit only, so 1000 calls of Work give 1; a
        // persistent probe gives 1000.
        const uint64_t work = c.executionMode == AgentLayout::kPersistent ? kWorkCalls : 1;
        EXPECT_EQ(o.hits[o.probes["Work"]], work);
        EXPECT_EQ(o.hits[o.probes["Once"]], 1u);
        // Asks with count() because no record may exist for this address at all; operator[] would
        // insert a zero and hide the difference.
        EXPECT_EQ(o.hits.count(o.probes["Never"]), 0u);
        // Work's hits plus the single one of Once: 1001 in persistent mode and 2 in one-shot mode.
        EXPECT_EQ(o.totalHits, o.hits[o.probes["Work"]] + 1);
    }
}

TEST(AgentConnect, TwoThreadsOnOneProbeWithoutStubs)
{
    // Without a stub a probe is taken out while one thread steps over it, so
    // another thread running the block then is not counted: the count may
    // fall short, never exceed the calls, and the program is unchanged.
    Case two{"persistent, two threads", AgentLayout::kPersistent};
    two.threads = 2;
    Outcome o = RunUnderDebugger(two);
    // The reference also runs with two threads, so that both exit codes come from the same
    // arguments.
    EXPECT_EQ(o.exitCode, PlainExitCode(2));
    EXPECT_EQ(o.stage, 5u);
    EXPECT_GE(o.hits[o.probes["Work"]], 1u);
    EXPECT_LE(o.hits[o.probes["Work"]], kWorkCalls);
    EXPECT_EQ(o.hits[o.probes["Once"]], 1u);
}

// Each case breaks one condition of the agent's start. The agent must report its own code, and the
// target must still finish with its plain exit code.
TEST(AgentConnect, StartFailuresAreReportedWithStage99AndTheirOwnCode)
{
    const DWORD plain = PlainExitCode();
    Case layout{"layout version 3"};
    layout.layoutVersion = 3;
    layout.stage = 99;
    layout.errorCode = AgentLayout::kLayoutMismatchError;
    Case small{"coverage region of 4096 bytes"};
    small.coverageSize = 4096;
    small.stage = 99;
    small.errorCode = AgentLayout::kErrorCoverageRegionTooSmall;
    Case noHits{"no hit record region"};
    noHits.hitRegion = false;
    noHits.stage = 99;
    noHits.errorCode = AgentLayout::kErrorHitRecordRegionMissing;
    Case allocation{"first allocation fails"};
    allocation.hook = L"QUARROW_AGENT_FAIL_ALLOCATION";
    allocation.hookValue = L"1";
    allocation.stage = 99;
    allocation.errorCode = AgentLayout::kErrorPatchedWordsAllocation;
    // Same hook as the case before; the value picks the allocation that fails. With 1 the patched
    // words are expected to be missing, with 2 the probe table.
    Case table{"probe table allocation fails"};
    table.hook = L"QUARROW_AGENT_FAIL_ALLOCATION";
    table.hookValue = L"2";
    table.stage = 99;
    table.errorCode = AgentLayout::kErrorProbeTableAllocation;
    // The modes are given by position here, since this case needs persistent mode and the
    // stability setting together with the hook.
    Case protection{"every page protection change fails, favour stability",
                    AgentLayout::kPersistent, AgentLayout::kFavorStability};
    protection.hook = L"QUARROW_AGENT_FAIL_PROTECTION";
    protection.hookValue = L"1";
    protection.stage = 99;
    protection.errorCode = AgentLayout::kErrorNothingPlanted;
    for (const Case& c : {layout, small, noHits, allocation, table, protection}) {
        SCOPED_TRACE(c.name);
        Outcome o = RunUnderDebugger(c);
        EXPECT_EQ(o.exitCode, plain);
        EXPECT_EQ(o.stage, c.stage);
        EXPECT_EQ(o.errorCode, c.errorCode) << std::hex << o.errorCode;
        // A failed start must leave no hit records, not even ones with a count of zero.
        EXPECT_TRUE(o.hits.empty());
    }
}
