#pragma once
// The few instruction-set facts the debugger needs, in one place: the size of
// the breakpoint instruction, the program counter and the single-step bit of
// a thread context, and the context flags the debugger reads. The x64 build
// (and the 32-bit x86 code it meets under WOW64) uses int3 and EFlags.TF; the
// ARM64 build uses BRK and Cpsr.SS.

#include <windows.h>

#include <cstdint>

namespace EngineArch {

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr uint64_t kBreakpointSize = 4;
inline constexpr uint32_t kSingleStepBit = 0x200000;
#else
// int3, one byte; the trap flag in EFlags.
inline constexpr uint64_t kBreakpointSize = 1;
inline constexpr uint32_t kSingleStepBit = 0x100;
#endif
// Context groups read and written to move a thread.
inline constexpr DWORD kControlContext = CONTEXT_CONTROL;

inline uint64_t ProgramCounter(const CONTEXT& context)
{
#if defined(__aarch64__) || defined(_M_ARM64)
    return context.Pc;
#else
    return context.Rip;
#endif
}

inline void SetProgramCounter(CONTEXT& context, uint64_t address)
{
#if defined(__aarch64__) || defined(_M_ARM64)
    context.Pc = address;
#else
    context.Rip = address;
#endif
}

inline bool SingleStepSet(const CONTEXT& context)
{
#if defined(__aarch64__) || defined(_M_ARM64)
    return (context.Cpsr & kSingleStepBit) != 0;
#else
    return (context.EFlags & kSingleStepBit) != 0;
#endif
}

} // namespace EngineArch
