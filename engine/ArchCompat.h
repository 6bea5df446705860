#pragma once
// The few instruction-set facts the debugger needs, in one place: the size of
// the breakpoint instruction, the program counter and the single-step bit of
// a thread context, and the context flags the debugger reads. The x64 build
// (and the 32-bit x86 code it meets under WOW64) uses int3 and EFlags.TF.

#include <windows.h>

#include <cstdint>

namespace EngineArch {

// Breakpoint instruction (int3) and its length in bytes.
inline constexpr uint8_t kBreakpointByte = 0xCC;
inline constexpr uint64_t kBreakpointSize = 1;
// Trap flag in EFlags: one single-step exception after the next instruction.
inline constexpr uint32_t kSingleStepBit = 0x100;
// Context groups read and written to move a thread.
inline constexpr DWORD kControlContext = CONTEXT_CONTROL;

inline uint64_t ProgramCounter(const CONTEXT& context)
{
    return context.Rip;
}

inline void SetProgramCounter(CONTEXT& context, uint64_t address)
{
    context.Rip = address;
}

inline bool SingleStepSet(const CONTEXT& context)
{
    return (context.EFlags & kSingleStepBit) != 0;
}

} // namespace EngineArch
