#pragma once
// Owned Capstone handles and instruction buffers. Every decoder in quarrow
// opens its handle through MakeCapstoneHandle, so a caller either holds a
// working handle with instruction details switched on, or is unwinding.

#include "analysis/CapstoneCompat.h"
#include "analysis/arch/MachineKind.h"

#include <cstdint>
#include <memory>

struct CapstoneHandleDeleter {
    void operator()(csh* handle) const;
};
struct CapstoneInstructionDeleter {
    void operator()(cs_insn* instruction) const;
};

using CapstoneHandle = std::unique_ptr<csh, CapstoneHandleDeleter>;
using CapstoneInstruction = std::unique_ptr<cs_insn, CapstoneInstructionDeleter>;

struct CapstoneTarget {
    cs_arch architecture;
    cs_mode mode;
};

// ARM64 little-endian; x86 32-bit; x64 (and any other value) 64-bit.
CapstoneTarget CapstoneTargetFor(MachineKind kind);

// Throws std::runtime_error "Requested Capstone architecture is not supported"
// or "Failed to initialize Capstone disassembler: Error 0x..".
CapstoneHandle MakeCapstoneHandle(cs_arch architecture, cs_mode mode);
inline CapstoneHandle MakeCapstoneHandle(MachineKind kind)
{
    const CapstoneTarget target = CapstoneTargetFor(kind);
    return MakeCapstoneHandle(target.architecture, target.mode);
}

// A buffer for cs_disasm_iter; null when Capstone cannot allocate one.
CapstoneInstruction MakeCapstoneInstruction(csh handle);
