/*
 * Settles whether a debugged process is native or a 32-bit one under WOW64, and lets that one flag
 * choose the agent library, injector, probe, relocator and context calls. ThreadRegisters works on
 * a local copy of the thread's context: Read fills it, the setters change only the copy, and
 * nothing reaches the thread until Write. QueueWow64Apc stands apart and queues an APC through
 * whichever ntdll export suits the host.
 */
#include "engine/ProcessMachine.h"

#include "engine/DllInjector.h"

namespace {

constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kSingleStep = 0x80000004;
constexpr DWORD kWow64SingleStep = 0x4000001E;
constexpr DWORD kWow64Breakpoint = 0x4000001F;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);

template <class Traits>
constexpr ProbeUnit ProbeOf()
{
    uint32_t word = 0;
    // Packs the bytes lowest first, to compare with code read as a little-endian word: bytes 0x11,
    // 0x22 would give 0x2211. The word has room for four bytes at most.
    for (size_t i = 0; i < Traits::kProbeLength; ++i)
        word |= static_cast<uint32_t>(Traits::kProbe[i]) << (8 * i);
    return {Traits::kProbeLength, word};
}

constexpr bool kX64Build = Arch::kHost == Arch::Machine::X64;

} // namespace

FARPROC SystemNtdllExport(const char* name)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? GetProcAddress(ntdll, name) : nullptr;
}

ProcessMachine ProcessMachine::ForImage(uint16_t peMachine)
{
    // Off x64 the flag stays false whatever the image is, so an x86 image on an ARM64 build is
    // treated as native.
    return ProcessMachine(kX64Build && peMachine == kMachineI386);
}

// A process that cannot be opened, or whose query fails, is taken for native; the caller gets no
// sign of the failure.
ProcessMachine ProcessMachine::ForProcessId(uint32_t processId)
{
    BOOL wow64 = FALSE;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)) {
        if (!IsWow64Process(process, &wow64))
            wow64 = FALSE;
        CloseHandle(process);
    }
    return ProcessMachine(kX64Build && wow64 != FALSE);
}

const wchar_t* ProcessMachine::AgentFileName() const
{
    return wow64_ ? L"libquarrow32.dll" : L"libquarrow.dll";
}

const char* ProcessMachine::AgentKind() const
{
    return wow64_ ? "32-bit" : "native";
}

std::unique_ptr<IDllInjector> ProcessMachine::MakeInjector() const
{
    if (wow64_)
        return std::make_unique<InjectWithWow64APC>();
    return std::make_unique<InjectWithAPC>();
}

ProbeUnit ProcessMachine::Probe() const
{
    if (wow64_)
        return ProbeOf<Arch::X86Traits>();
    return ProbeOf<Arch::HostTraits>();
}

RelocatorArchitecture ProcessMachine::Relocator() const
{
    switch (Machine()) {
    case Arch::Machine::X86: return RelocatorArchitecture::X86;
    case Arch::Machine::Arm64: return RelocatorArchitecture::Arm64;
    case Arch::Machine::X64: break;
    }
    return RelocatorArchitecture::X64;
}

bool ProcessMachine::PushesFlags(const uint8_t* code, size_t length) const
{
    // The mode matters because the same byte decodes differently: 0x48 is a REX prefix in long
    // mode but a whole instruction, dec eax, in 32-bit code. ARM64 has no pushf, so it falls
    // through to false.
    switch (Machine()) {
    case Arch::Machine::X86: return Arch::X86Traits::PushesFlags(code, length, Arch::X86Traits::kLongMode);
    case Arch::Machine::X64: return Arch::X64Traits::PushesFlags(code, length, Arch::X64Traits::kLongMode);
    case Arch::Machine::Arm64: break;
    }
    return false;
}

// Exceptions from 32-bit code reach a 64-bit debugger under WOW64 codes of their own. Folding them
// here lets callers test one code for each kind: 0x4000001F becomes 0x80000003, and other codes
// pass unchanged.
DWORD ProcessMachine::PlainCode(DWORD code)
{
    if (code == kWow64SingleStep)
        return kSingleStep;
    if (code == kWow64Breakpoint)
        return kBreakpoint;
    return code;
}

// A WOW64 process also runs 64-bit code, whose breakpoints carry the plain code. 32-bit code
// cannot lie above 4 GB, so a breakpoint at 0x7FF812340000 belongs to the native half and one at
// 0x00401000 does not.
bool ProcessMachine::IsNativeHalfBreakpoint(DWORD code, uint64_t address) const
{
    return wow64_ && code == kBreakpoint && address > 0xFFFFFFFFull;
}

// ---- the 32-bit LoadLibraryW APC ---------------------------------------------

Wow64ApcRoute SelectWow64ApcRoute(NtdllExportQuery exports)
{
    // Wine's RtlQueueApcWow64Thread is exported but not implemented: it must
    // never be called there.
    if (exports("wine_get_version"))
        return exports("NtQueueApcThread") ? Wow64ApcRoute::NtQueueApcThread : Wow64ApcRoute::None;
    // There is no fallback to NtQueueApcThread outside Wine: without this export the answer is
    // None, and QueueWow64Apc fails with kStatusNotImplemented.
    return exports("RtlQueueApcWow64Thread") ? Wow64ApcRoute::RtlQueueApcWow64Thread : Wow64ApcRoute::None;
}

LONG QueueWow64Apc(HANDLE thread, uint32_t routine, uint32_t argument)
{
    using QueueFn = LONG(WINAPI*)(HANDLE, PVOID, PVOID, PVOID, PVOID);
    const char* name = nullptr;
    switch (SelectWow64ApcRoute(SystemNtdllExport)) {
    case Wow64ApcRoute::RtlQueueApcWow64Thread: name = "RtlQueueApcWow64Thread"; break;
    case Wow64ApcRoute::NtQueueApcThread: name = "NtQueueApcThread"; break;
    case Wow64ApcRoute::None: return kStatusNotImplemented;
    }
    auto queue = reinterpret_cast<QueueFn>(SystemNtdllExport(name));
    if (!queue)
        return kStatusNotImplemented;
    // Going through uintptr_t widens the 32-bit values without sign extension, so 0x80001000 stays
    // 0x0000000080001000.
    return queue(thread, reinterpret_cast<PVOID>(static_cast<uintptr_t>(routine)),
                 reinterpret_cast<PVOID>(static_cast<uintptr_t>(argument)), nullptr, nullptr);
}

// ---- thread registers ------------------------------------------------------------

template <class F>
auto ThreadRegisters::Select(F f) const
{
#if defined(__x86_64__) || defined(_M_X64)
    // The return type is deduced from both returns, so on x64 f must yield the same type for
    // either context.
    if (wow64_)
        return f(Arch::X86Traits{}, wow64Context_);
#endif
    return f(Arch::HostTraits{}, context_);
}

template <class F>
void ThreadRegisters::Change(F f)
{
#if defined(__x86_64__) || defined(_M_X64)
    if (wow64_) {
        f(Arch::X86Traits{}, wow64Context_);
        return;
    }
#endif
    f(Arch::HostTraits{}, context_);
}

bool ThreadRegisters::Read(bool withIntegers)
{
#if defined(__x86_64__) || defined(_M_X64)
    if (wow64_) {
        // The flags set here also tell Write which register groups to set. A Read therefore has to
        // come first, and after one without integers Write leaves the integer registers alone.
        wow64Context_.ContextFlags =
            Arch::X86Traits::kControlContextFlags | (withIntegers ? Arch::X86Traits::kIntegerContextFlags : 0);
        return Wow64GetThreadContext(thread_, &wow64Context_) != FALSE;
    }
#endif
    context_.ContextFlags =
        Arch::HostTraits::kControlContextFlags | (withIntegers ? Arch::HostTraits::kIntegerContextFlags : 0);
    return GetThreadContext(thread_, &context_) != FALSE;
}

bool ThreadRegisters::Write()
{
#if defined(__x86_64__) || defined(_M_X64)
    if (wow64_)
        return Wow64SetThreadContext(thread_, &wow64Context_) != FALSE;
#endif
    return SetThreadContext(thread_, &context_) != FALSE;
}

uint64_t ThreadRegisters::ProgramCounter() const
{
    return Select([](const auto& t, const auto& c) { return t.ProgramCounter(c); });
}

uint64_t ThreadRegisters::StackPointer() const
{
    return Select([](const auto& t, const auto& c) { return t.StackPointer(c); });
}

bool ThreadRegisters::SingleStep() const
{
    return Select([](const auto& t, const auto& c) { return t.SingleStep(c); });
}

void ThreadRegisters::SetProgramCounter(uint64_t pc)
{
    Change([pc](const auto& t, auto& c) { t.SetProgramCounter(c, pc); });
}

void ThreadRegisters::SetSingleStep(bool on)
{
    Change([on](const auto& t, auto& c) { t.SetSingleStep(c, on); });
}

// Only ARM64 calls leave the return address in a register. On x86 and x64 a call pushes it on the
// stack, so there is no register to set and the address is ignored.
void ThreadRegisters::SetReturnAddress(uint64_t address)
{
#if defined(__aarch64__)
    Arch::Arm64Traits::SetLinkRegister(context_, address);
#else
    (void)address;
#endif
}
