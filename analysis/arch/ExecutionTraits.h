#pragma once
// Execution traits of the machines quarrow measures: what a probe looks like,
// how a thread's context holds the program counter, stack pointer and step
// flag, and the context flags to ask for. Header only, with no library code
// and no decoder, so that the in-process agent can use it as well as the
// engine.
//
// The byte patterns and constants of every machine are usable on any host
// (the engine reads and writes probes of the images it analyses). The context
// accessors need the machine's own context structure and exist only where the
// build has it: x64 (CONTEXT) and x86 under WOW64 (WOW64_CONTEXT) on an x64
// build, x86 (CONTEXT) in the 32-bit agent's i686 build, ARM64 (CONTEXT) on an
// aarch64 build.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Arch {

enum class Machine : uint8_t { X64, X86, Arm64 };

// Shared by x64 and x86: int3 as the probe.
struct IntelProbeTraits {
    static constexpr uint8_t kProbe[] = {0xCC};  // int3
    static constexpr size_t kProbeLength = sizeof kProbe;
    // Whether the replaced code is itself a breakpoint (int3).
    static constexpr bool IsBreakpoint(const uint8_t* code) { return code[0] == 0xCC; }
    static constexpr uint32_t kSingleStepFlag = 0x100;  // EFlags TF
    static constexpr uint8_t kStubFill = 0xCC;          // stubs are padded with int3

    // Prefixes that may stand before pushf and leave it a pushf: operand and
    // address size, segments, rep and, in 64-bit code, REX (lock makes it
    // undefined).
    static constexpr bool IsPushFlagsPrefix(uint8_t byte, bool longMode)
    {
        return byte == 0x66 || byte == 0x67 || byte == 0x26 || byte == 0x2E || byte == 0x36 || byte == 0x3E ||
               byte == 0x64 || byte == 0x65 || byte == 0xF2 || byte == 0xF3 || (longMode && (byte & 0xF0) == 0x40);
    }
    static constexpr uint8_t kPushFlagsOpcode = 0x9C;
    static constexpr size_t kMaxInstructionLength = 15;
    // Whether the instruction whose bytes byteAt(0), byteAt(1), ... gives (at
    // most `length` of them) pushes the flags register: pushf, pushfd or
    // pushfq. Stepped with the trap flag set, such an instruction pushes that
    // flag too, and a later popf would raise a single step that nobody asked
    // for. A byte is asked for only while those before it are prefixes, so
    // nothing beyond the instruction is read.
    template <class ByteAt>
    static constexpr bool PushesFlagsAt(ByteAt byteAt, size_t length, bool longMode)
    {
        for (size_t i = 0; i < length && i < kMaxInstructionLength; ++i) {
            const uint8_t byte = byteAt(i);
            if (byte == kPushFlagsOpcode)
                return true;
            if (!IsPushFlagsPrefix(byte, longMode))
                return false;
        }
        return false;
    }
    // The same for the instruction in `code`.
    static constexpr bool PushesFlags(const uint8_t* code, size_t length, bool longMode)
    {
        return PushesFlagsAt([code](size_t i) { return code[i]; }, length, longMode);
    }
    // The byte of a pushed flags word that holds the trap flag, counted from
    // the stack pointer after the push (TF is bit 8, bit 0 of that byte).
    static constexpr size_t kPushedTrapFlagByte = 1;
    static constexpr uint8_t kPushedTrapFlagBit = 0x01;
};

struct X64Traits : IntelProbeTraits {
    static constexpr Machine kMachine = Machine::X64;
    static constexpr const char* kName = "x64";
    static constexpr bool kLongMode = true;
    // TEB field ThreadLocalStoragePointer.
    static constexpr size_t kTebThreadLocalStoragePointer = 0x58;
    // A stub within rel32 reach of the code that jumps to it.
    static constexpr uint64_t kStubReach = 0x7FFF0000;
    static constexpr uint32_t kControlContextFlags = 0x00100001;  // CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1)
    static constexpr uint32_t kIntegerContextFlags = 0x00100002;  // CONTEXT_INTEGER
    static constexpr uint32_t kDumpContextFlags = 0x0010001F;     // CONTEXT_ALL
#if defined(__x86_64__) || defined(_M_X64)
    using Context = CONTEXT;
    static uint64_t ProgramCounter(const Context& c) { return c.Rip; }
    static void SetProgramCounter(Context& c, uint64_t pc) { c.Rip = pc; }
    static uint64_t StackPointer(const Context& c) { return c.Rsp; }
    static void SetStackPointer(Context& c, uint64_t sp) { c.Rsp = sp; }
    static bool SingleStep(const Context& c) { return (c.EFlags & kSingleStepFlag) != 0; }
    static void SetSingleStep(Context& c, bool on)
    {
        c.EFlags = on ? (c.EFlags | kSingleStepFlag) : (c.EFlags & ~kSingleStepFlag);
    }
#endif
};

// 32-bit x86: a process under WOW64 as the x64 engine sees it (its threads'
// WOW64_CONTEXT), or the 32-bit agent's own process (CONTEXT of i686).
struct X86Traits : IntelProbeTraits {
    static constexpr Machine kMachine = Machine::X86;
    static constexpr const char* kName = "x86";
    static constexpr bool kLongMode = false;
    static constexpr size_t kTebThreadLocalStoragePointer = 0x2C;
    static constexpr uint64_t kStubReach = 0x7FFF0000;
    static constexpr uint32_t kControlContextFlags = 0x00010001;  // WOW64_CONTEXT_CONTROL, i386 CONTEXT_CONTROL
    static constexpr uint32_t kIntegerContextFlags = 0x00010002;  // WOW64_CONTEXT_INTEGER, i386 CONTEXT_INTEGER
    static constexpr uint32_t kDumpContextFlags = 0x0001003F;     // WOW64_CONTEXT_ALL, i386 CONTEXT_ALL
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#if defined(__x86_64__) || defined(_M_X64)
    using Context = WOW64_CONTEXT;
#else
    using Context = CONTEXT;
#endif
    static uint64_t ProgramCounter(const Context& c) { return c.Eip; }
    static void SetProgramCounter(Context& c, uint64_t pc) { c.Eip = static_cast<DWORD>(pc); }
    static uint64_t StackPointer(const Context& c) { return c.Esp; }
    static void SetStackPointer(Context& c, uint64_t sp) { c.Esp = static_cast<DWORD>(sp); }
    static bool SingleStep(const Context& c) { return (c.EFlags & kSingleStepFlag) != 0; }
    static void SetSingleStep(Context& c, bool on)
    {
        c.EFlags = on ? (c.EFlags | kSingleStepFlag) : (c.EFlags & ~kSingleStepFlag);
    }
#endif
};

struct Arm64Traits {
    static constexpr Machine kMachine = Machine::Arm64;
    static constexpr const char* kName = "ARM64";
    static constexpr size_t kTebThreadLocalStoragePointer = 0x58;
    // brk #0xF000, the instruction compilers emit for __debugbreak, as one
    // little-endian word.
    static constexpr uint32_t kProbeWord = 0xD43E0000;
    static constexpr uint8_t kProbe[] = {0x00, 0x00, 0x3E, 0xD4};
    static constexpr size_t kProbeLength = sizeof kProbe;
    // Whether a code word is a breakpoint: brk with any immediate
    // (1101 0100 001 imm16 00000).
    static constexpr bool IsBreakpointWord(uint32_t word) { return (word & 0xFFE0001F) == 0xD4200000; }
    static constexpr bool IsBreakpoint(const uint8_t* code)
    {
        return IsBreakpointWord(static_cast<uint32_t>(code[0]) | (static_cast<uint32_t>(code[1]) << 8) |
                                (static_cast<uint32_t>(code[2]) << 16) | (static_cast<uint32_t>(code[3]) << 24));
    }
    static constexpr uint32_t kSingleStepFlag = 0x200000;  // Cpsr SS
    static constexpr uint8_t kStubFill = 0x00;              // udf #0
    // A stub within reach of b (+-128 MB).
    static constexpr uint64_t kStubReach = 0x7FF0000;
    static constexpr uint32_t kControlContextFlags = 0x00400001;  // CONTEXT_CONTROL (CONTEXT_ARM64 | 0x1)
    static constexpr uint32_t kIntegerContextFlags = 0x00400002;  // CONTEXT_INTEGER
    // A crash dump records the control, integer, floating-point, debug and
    // x18 groups (0x1F) and the bits 0x40 and 0x80.
    static constexpr uint32_t kDumpContextFlags = 0x004000DF;
#if defined(__aarch64__)
    using Context = CONTEXT;
    static uint64_t ProgramCounter(const Context& c) { return c.Pc; }
    static void SetProgramCounter(Context& c, uint64_t pc) { c.Pc = pc; }
    static uint64_t StackPointer(const Context& c) { return c.Sp; }
    static void SetStackPointer(Context& c, uint64_t sp) { c.Sp = sp; }
    static uint64_t LinkRegister(const Context& c) { return c.Lr; }
    static void SetLinkRegister(Context& c, uint64_t lr) { c.Lr = lr; }
    static bool SingleStep(const Context& c) { return (c.Cpsr & kSingleStepFlag) != 0; }
    static void SetSingleStep(Context& c, bool on)
    {
        c.Cpsr = on ? (c.Cpsr | kSingleStepFlag) : (c.Cpsr & ~kSingleStepFlag);
    }
#endif
};

template <Machine M>
struct Traits;
template <>
struct Traits<Machine::X64> : X64Traits {};
template <>
struct Traits<Machine::X86> : X86Traits {};
template <>
struct Traits<Machine::Arm64> : Arm64Traits {};

// The machine this build runs on.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr Machine kHost = Machine::Arm64;
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr Machine kHost = Machine::X86;  // the 32-bit agent
#else
inline constexpr Machine kHost = Machine::X64;
#endif
using HostTraits = Traits<kHost>;

// The constants above are spelled out so that every machine's are available
// on any host; the host's own must agree with its SDK.
#if defined(__x86_64__) || defined(_M_X64)
static_assert(X64Traits::kControlContextFlags == CONTEXT_CONTROL);
static_assert(X64Traits::kDumpContextFlags == CONTEXT_ALL);
static_assert(X64Traits::kIntegerContextFlags == CONTEXT_INTEGER);
static_assert(X86Traits::kControlContextFlags == WOW64_CONTEXT_CONTROL);
static_assert(X86Traits::kDumpContextFlags == WOW64_CONTEXT_ALL);
static_assert(X86Traits::kIntegerContextFlags == WOW64_CONTEXT_INTEGER);
#elif defined(__i386__) || defined(_M_IX86)
static_assert(X86Traits::kControlContextFlags == CONTEXT_CONTROL);
static_assert(X86Traits::kIntegerContextFlags == CONTEXT_INTEGER);
static_assert(X86Traits::kDumpContextFlags == CONTEXT_ALL);
#elif defined(__aarch64__)
static_assert(Arm64Traits::kControlContextFlags == CONTEXT_CONTROL);
static_assert(Arm64Traits::kIntegerContextFlags == CONTEXT_INTEGER);
static_assert((Arm64Traits::kDumpContextFlags & CONTEXT_ALL) == CONTEXT_ALL);
#endif

} // namespace Arch
