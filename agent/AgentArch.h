#pragma once
// Everything of the agent that depends on the instruction set: the probe and
// how it is stored, which replaced code is itself a breakpoint, the probe
// table's hash key, the single-step bit, the program counter, stack pointer
// and link register of a thread context, and the ARM64 exclusive-monitor
// windows.
//
// The traits of every instruction set are plain constexpr code, so the pure
// tests of this x64 build exercise the ARM64 and x86 ones too; `Native` is the
// set this build runs (x64 for libquarrow, x86 for libquarrow32, chosen by
// the execution traits' host). The probe bytes, step bits, TEB offsets and
// context accessors come from the shared execution traits.

#include "analysis/arch/ExecutionTraits.h"

#include <cstdint>

namespace AgentArch {

// x64 and 32-bit x86: the probe is the one-byte INT3.
template <class Traits>
struct Intel {
    static constexpr const char* kName = Traits::kName;
    static constexpr uint32_t kProbeSize = Traits::kProbeLength;
    static constexpr uint32_t kProbeWord = Traits::kProbe[0];
    static constexpr uint32_t kSingleStepBit = Traits::kSingleStepFlag;
    static constexpr bool kHasLinkRegister = false;

    // Code units are bytes: a probe's replaced code is one byte.
    static uint32_t ReadUnit(uint64_t address)
    {
        return *reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(address));
    }
    static void WriteUnit(uint64_t address, uint32_t unit)
    {
        *reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(address)) = static_cast<uint8_t>(unit);
    }

    static constexpr bool IsBreakInstruction(uint32_t unit)
    {
        const uint8_t byte = static_cast<uint8_t>(unit);
        return Traits::IsBreakpoint(&byte);
    }
    // The replaced byte 0xCC is planted over like any other (its hits are
    // passed on to the program).
    static constexpr bool MayPlantOver(uint32_t) { return true; }
    // Probes are byte-granular: the whole address is the key.
    static constexpr uint64_t HashKey(uint64_t address) { return address; }
    // No exclusive monitor: nothing is one-shot for that reason.
    static bool InExclusiveWindow(uint64_t, uint64_t, uint64_t) { return false; }

    // Whether the instruction at `address`, whose first byte (under the
    // probe) is `first`, pushes the flags. The bytes after the first are read
    // only while they are prefixes, so nothing beyond the instruction is read.
    static bool PushesFlags(uint64_t address, uint32_t first)
    {
        return Traits::PushesFlagsAt(
            [&](size_t i) { return static_cast<uint8_t>(i == 0 ? first : ReadUnit(address + i)); },
            Traits::kMaxInstructionLength, Traits::kLongMode);
    }
    // Takes the trap flag out of the flags word a pushf left at `stackPointer`.
    static void ClearPushedTrapFlag(uint64_t stackPointer)
    {
        auto* byte = reinterpret_cast<volatile uint8_t*>(
            static_cast<uintptr_t>(stackPointer + Traits::kPushedTrapFlagByte));
        *byte = static_cast<uint8_t>(*byte & ~Traits::kPushedTrapFlagBit);
    }
};

using X64 = Intel<Arch::X64Traits>;
using X86 = Intel<Arch::X86Traits>;

// ARM64: the probe is the word BRK #0xF000.
struct Arm64 {
    static constexpr const char* kName = Arch::Arm64Traits::kName;
    static constexpr uint32_t kProbeSize = Arch::Arm64Traits::kProbeLength;
    static constexpr uint32_t kProbeWord = Arch::Arm64Traits::kProbeWord;
    static constexpr uint32_t kSingleStepBit = Arch::Arm64Traits::kSingleStepFlag;
    static constexpr bool kHasLinkRegister = true;

    static uint32_t ReadUnit(uint64_t address)
    {
        return *reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(address));
    }
    static void WriteUnit(uint64_t address, uint32_t unit)
    {
        *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address)) = unit;
    }

    // BRK #imm16, any immediate.
    static constexpr bool IsBreakInstruction(uint32_t word) { return Arch::Arm64Traits::IsBreakpointWord(word); }
    static constexpr uint32_t BreakImmediate(uint32_t word) { return (word >> 5) & 0xFFFF; }
    // BRK's immediate selects the exception (0xF003 fast fail, 0xF004 division
    // by zero, ...): a probe may replace only BRK #0xF000, the debugger's own.
    static constexpr bool MayPlantOver(uint32_t word)
    {
        return !IsBreakInstruction(word) || BreakImmediate(word) == 0xF000;
    }
    // Fibonacci hashing of the word index.
    static constexpr uint64_t HashKey(uint64_t address) { return address >> 2; }

    // Load/store exclusive class with o2 = 0 (bits 29-23 = 0010000); CASP
    // shares the encoding with o1 = 1 and size bit 31 = 0.
    static constexpr bool IsExclusiveClass(uint32_t word)
    {
        return (word & 0x3F800000) == 0x08000000 && !((word & 0x00200000) != 0 && (word & 0x80000000) == 0);
    }
    static constexpr bool IsLoadExclusive(uint32_t word) { return IsExclusiveClass(word) && (word & 0x00400000) != 0; }
    static constexpr bool IsStoreExclusive(uint32_t word) { return IsExclusiveClass(word) && (word & 0x00400000) == 0; }
    // B, BR, BLR, RET and their authenticated forms: control leaves for good.
    static constexpr bool IsUnconditionalTransfer(uint32_t word)
    {
        return (word & 0x7C000000) == 0x14000000 || (word & 0xFE000000) == 0xD6000000;
    }
    // The longest distance, in instructions, between a load-exclusive and the
    // probe that the scan below looks back over.
    static constexpr uint32_t kExclusiveWindowWords = 16;

    // Whether a probe at `address` would break an exclusive-monitor window if
    // it were re-armed on every pass: the instruction under it is a
    // load-exclusive (the step over it raises an exception before the store),
    // or a load-exclusive precedes it within kExclusiveWindowWords with no
    // store-exclusive or unconditional transfer in between. Only the words in
    // [readableLow, readableHigh) are read.
    static bool InExclusiveWindow(uint64_t address, uint64_t readableLow, uint64_t readableHigh)
    {
        if (address < readableLow || address + 4 > readableHigh || (address & 3) != 0)
            return false;
        if (IsLoadExclusive(ReadUnit(address)))
            return true;
        uint64_t at = address;
        for (uint32_t i = 0; i < kExclusiveWindowWords; ++i) {
            if (at < readableLow + 4)
                return false;
            at -= 4;
            const uint32_t word = ReadUnit(at);
            if (IsLoadExclusive(word))
                return true;
            if (IsStoreExclusive(word) || IsUnconditionalTransfer(word))
                return false;
        }
        return false;
    }

    // The flags are no stack word on ARM64: a step never leaves its bit in memory.
    static bool PushesFlags(uint64_t, uint32_t) { return false; }
    static void ClearPushedTrapFlag(uint64_t) {}
};

// The instruction set of a machine, and the one this build runs.
template <Arch::Machine M>
struct ForMachine;
template <>
struct ForMachine<Arch::Machine::X64> {
    using Type = X64;
};
template <>
struct ForMachine<Arch::Machine::X86> {
    using Type = X86;
};
template <>
struct ForMachine<Arch::Machine::Arm64> {
    using Type = Arm64;
};
using Native = ForMachine<Arch::kHost>::Type;

} // namespace AgentArch

#if defined(_WIN32)
#include <windows.h>

namespace AgentArch {

// Program counter, stack pointer, link register and single-step bit of this
// build's thread context.
using HostTraits = Arch::HostTraits;
inline uint64_t ContextPc(const CONTEXT& c) { return HostTraits::ProgramCounter(c); }
inline void SetContextPc(CONTEXT& c, uint64_t pc) { HostTraits::SetProgramCounter(c, pc); }
inline uint64_t ContextSp(const CONTEXT& c) { return HostTraits::StackPointer(c); }
template <class T = HostTraits>
inline uint64_t ContextLr(const CONTEXT& c)
{
    if constexpr (requires { T::LinkRegister(c); })
        return T::LinkRegister(c);
    else
        return 0;
}
template <class T = HostTraits>
inline void SetContextLr(CONTEXT& c, uint64_t lr)
{
    if constexpr (requires { T::SetLinkRegister(c, lr); })
        T::SetLinkRegister(c, lr);
}
inline bool ContextStepBit(const CONTEXT& c) { return HostTraits::SingleStep(c); }
inline void SetContextStepBit(CONTEXT& c, bool on) { HostTraits::SetSingleStep(c, on); }
// Context flags that make GetThreadContext wait until a suspended thread has
// really stopped.
inline constexpr DWORD kControlContextFlags = HostTraits::kControlContextFlags;
// TEB field ThreadLocalStoragePointer of this build.
inline constexpr size_t kTebThreadLocalStoragePointer = HostTraits::kTebThreadLocalStoragePointer;

} // namespace AgentArch
#endif
