#pragma once
// The two kinds of process this engine measures, native ones and 32-bit x86
// ones under WOW64, and everything the engine does differently for the
// second kind. Every WOW64 specific of the engine is here: which agent file
// and which way of loading it a process gets, how wide its pointers are, what
// its probe and its instruction relocator are, how its breakpoints and
// single steps are reported, and how a thread's registers are read and
// changed (Wow64GetThreadContext/Wow64SetThreadContext for a 32-bit thread).
//
// The rest of the engine asks a process's ProcessMachine and never tests for
// WOW64 itself.

#include "analysis/arch/ExecutionTraits.h"
#include "analysis/arch/InstructionRelocator.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class IDllInjector;

// A probe: its first `length` bytes as a little-endian word.
struct ProbeUnit {
    size_t length;
    uint32_t word;
};

class ProcessMachine {
public:
    // A process whose image is built for `peMachine`: 0x14C (32-bit x86)
    // runs under WOW64, anything this build admits otherwise runs natively.
    static ProcessMachine ForImage(uint16_t peMachine);
    // The process with this id, asked through IsWow64Process (native when it
    // cannot be opened).
    static ProcessMachine ForProcessId(uint32_t processId);

    explicit constexpr ProcessMachine(bool wow64) : wow64_(wow64) {}

    bool IsWow64() const { return wow64_; }
    Arch::Machine Machine() const { return wow64_ ? Arch::Machine::X86 : Arch::kHost; }

    // The agent: "libquarrow32.dll" (32-bit) or "libquarrow.dll" (native),
    // the kind named in messages, and the injector that loads it.
    const wchar_t* AgentFileName() const;
    const char* AgentKind() const;
    std::unique_ptr<IDllInjector> MakeInjector() const;

    // Pointers in the process: 4 bytes under WOW64.
    size_t PointerSize() const { return wow64_ ? 4 : sizeof(void*); }
    // An address as the process itself sees it: under WOW64 only the low 32
    // bits count (a 64-bit debugger may read garbage in the upper half).
    uint64_t Address(uint64_t value) const { return wow64_ ? (value & 0xFFFFFFFFull) : value; }

    ProbeUnit Probe() const;
    RelocatorArchitecture Relocator() const;
    // Whether the instruction in `code` pushes the flags register (pushf).
    bool PushesFlags(const uint8_t* code, size_t length) const;

    // The plain code of a breakpoint or single step: Windows reports those of
    // a WOW64 process's 32-bit code as 0x4000001F and 0x4000001E, Wine as the
    // plain 0x80000003 and 0x80000004; both read as the plain ones.
    static DWORD PlainCode(DWORD code);
    // A breakpoint of a WOW64 process's native 64-bit half (its 64-bit ntdll
    // breaks in once before the 32-bit half runs, on Windows): the plain
    // 0x80000003 at an address above 4 GB, where no 32-bit code runs. Such a
    // breakpoint is only continued; the 32-bit initial breakpoint follows.
    bool IsNativeHalfBreakpoint(DWORD code, uint64_t address) const;
    // Whether a single step raised by the bit the engine left in a thread
    // that faulted while it stepped over a library probe, and that the agent
    // did not acknowledge, is dropped as the engine's own. In a WOW64 process
    // it goes on to the target: the engine does not rely on the 32-bit
    // agent's acknowledgement there.
    bool DropsStrayStepBits() const { return !wow64_; }

private:
    bool wow64_;
};

// Queues the 32-bit routine at `routine` with `argument` as an asynchronous
// procedure call on a thread of a 32-bit process under WOW64. On Windows
// through RtlQueueApcWow64Thread; where the system's ntdll is Wine's (it
// exports wine_get_version), whose RtlQueueApcWow64Thread is an unimplemented
// stub that would abort this process, through NtQueueApcThread, which Wine
// delivers to the 32-bit routine. Returns the NTSTATUS (negative on failure;
// STATUS_NOT_IMPLEMENTED when neither way exists).
LONG QueueWow64Apc(HANDLE thread, uint32_t routine, uint32_t argument);

// Which of the two ways QueueWow64Apc takes, decided from the exports of the
// system's ntdll as `exports` tells them.
enum class Wow64ApcRoute { RtlQueueApcWow64Thread, NtQueueApcThread, None };
using NtdllExportQuery = FARPROC (*)(const char* name);
Wow64ApcRoute SelectWow64ApcRoute(NtdllExportQuery exports);
// An export of this process's ntdll, null when it has none of that name.
FARPROC SystemNtdllExport(const char* name);

// The registers of one thread of a process of either kind, read and written
// as one context (a WOW64_CONTEXT for a 32-bit thread under WOW64).
class ThreadRegisters {
public:
    ThreadRegisters(HANDLE thread, ProcessMachine machine) : thread_(thread), wow64_(machine.IsWow64()) {}

    // The control registers, and the integer ones when asked.
    bool Read(bool withIntegers);
    bool Write();

    uint64_t ProgramCounter() const;
    uint64_t StackPointer() const;
    bool SingleStep() const;
    void SetProgramCounter(uint64_t pc);
    void SetSingleStep(bool on);
    // The return address of an emulated call on machines with a link
    // register (ARM64); x86 and x64 stubs push it themselves.
    void SetReturnAddress(uint64_t address);

private:
    template <class F>
    auto Select(F f) const;
    template <class F>
    void Change(F f);

    HANDLE thread_;
    bool wow64_;
    CONTEXT context_{};
#if defined(__x86_64__) || defined(_M_X64)
    WOW64_CONTEXT wow64Context_{};
#endif
};
