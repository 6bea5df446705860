// libquarrow loaded without a debugger: its bootstrap request gets no answer,
// so it must stay idle: the load succeeds, nothing escapes as an exception,
// no code of the process changes, no handler stays behind, and it unloads.
// libquarrow32 likewise, in a 32-bit program that checks the same itself.

#include "engine/AgentLayout.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace {

std::wstring AgentPath()
{
    return (TestSupport::BinaryDir() / L"bin" / L"libquarrow.dll").wstring();
}

// A copy of every executable section of a loaded module.
std::vector<uint8_t> ExecutableBytes(HMODULE module)
{
    auto* base = reinterpret_cast<const uint8_t*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    std::vector<uint8_t> bytes;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if ((section->Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0)
            continue;
        const uint8_t* start = base + section->VirtualAddress;
        bytes.insert(bytes.end(), start, start + section->Misc.VirtualSize);
    }
    return bytes;
}

LONG g_bootstrapSeen = 0;
LONG g_breakpointsSeen = 0;

LONG CALLBACK CountExceptions(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == AgentLayout::kBootstrapExceptionCode)
        InterlockedIncrement(&g_bootstrapSeen);
    if (code == EXCEPTION_BREAKPOINT) {
        InterlockedIncrement(&g_breakpointsSeen);
        // Step over the INT3 this test raises itself.
        pointers->ContextRecord->Rip += 1;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

TEST(AgentIdle, LoadedWithoutADebuggerItChangesNothingAndUnloads)
{
    ASSERT_FALSE(IsDebuggerPresent()) << "this test needs a process without a debugger";
    ASSERT_EQ(GetModuleHandleW(L"libquarrow.dll"), nullptr);
    const std::vector<uint8_t> exeBefore = ExecutableBytes(GetModuleHandleW(nullptr));
    const std::vector<uint8_t> kernelBefore = ExecutableBytes(GetModuleHandleW(L"kernel32.dll"));
    // A handler of the program, registered last: the agent's bootstrap
    // request must not reach it (the agent's own guard ends it).
    void* handler = AddVectoredExceptionHandler(0, CountExceptions);
    ASSERT_NE(handler, nullptr);

    for (int round = 0; round < 2; ++round) {
        HMODULE agent = LoadLibraryW(AgentPath().c_str());
        ASSERT_NE(agent, nullptr) << "LoadLibraryW failed: " << GetLastError();
        EXPECT_NE(GetProcAddress(agent, "QuarrowAgentImport"), nullptr);
        EXPECT_EQ(GetProcAddress(agent, MAKEINTRESOURCEA(1)), GetProcAddress(agent, "QuarrowAgentImport"));
        // The idle agent took no handler: the program's own breakpoint still
        // reaches the program's handler unchanged.
        const LONG before = g_breakpointsSeen;
        __debugbreak();
        EXPECT_EQ(g_breakpointsSeen, before + 1);
        // An idle agent does not pin itself: it unloads.
        const std::vector<uint8_t> agentCode = ExecutableBytes(agent);
        EXPECT_FALSE(agentCode.empty());
        EXPECT_TRUE(FreeLibrary(agent));
        EXPECT_EQ(GetModuleHandleW(L"libquarrow.dll"), nullptr) << "round " << round;
    }
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(g_bootstrapSeen, 0);
    EXPECT_EQ(ExecutableBytes(GetModuleHandleW(nullptr)), exeBefore);
    EXPECT_EQ(ExecutableBytes(GetModuleHandleW(L"kernel32.dll")), kernelBefore);
}

TEST(AgentIdle, TheThirtyTwoBitAgentLoadedWithoutADebuggerStaysIdleToo)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    const std::wstring agent = (TestSupport::BinaryDir() / L"bin" / L"libquarrow32.dll").wstring();
    std::string output;
    const int exitCode = TestSupport::RunProcess(
        L"\"" + TestSupport::Fixture(L"x86\\crt_agent_idle.exe").wstring() + L"\" \"" + agent + L"\"", &output);
    EXPECT_EQ(exitCode, 0) << "the first check that failed, in crt_agent_idle.c; output: " << output;
    EXPECT_NE(output.find("crt_agent_idle: idle"), std::string::npos) << output;
}
