#pragma once
// Internal to the analysis: the per-architecture rewriting behind
// InstructionRelocator, and the stub emitter the rewriters share.

#include "analysis/Disassembler.h"
#include "analysis/arch/InstructionRelocator.h"

#include <cstddef>
#include <cstdint>

namespace RelocatorRules {

RelocationResult FallBack(RelocationClass instructionClass, RelocationReason reason, uint32_t length);

// Whether value fits in a signed number of the given bits.
constexpr bool FitsSigned(int64_t value, unsigned bits)
{
    const int64_t limit = int64_t{1} << (bits - 1);
    return value >= -limit && value < limit;
}

// Appends pieces of code to a result; the address of the next byte is the
// stub address plus the code emitted so far.
class StubEmitter {
public:
    StubEmitter(RelocationResult& result, uint64_t stubAddress) : result_(result), stub_(stubAddress) {}

    uint64_t Position() const { return stub_ + result_.code.size(); }
    uint32_t Offset() const { return static_cast<uint32_t>(result_.code.size()); }
    // Starts a piece at the current offset.
    void Piece(uint64_t address, bool atInstruction) { result_.map.push_back({Offset(), address, atInstruction}); }
    void Byte(uint8_t value) { result_.code.push_back(value); }
    void Bytes(const uint8_t* data, size_t count) { result_.code.insert(result_.code.end(), data, data + count); }
    void U32(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<uint8_t>(value >> (8 * i)));
    }
    void U64(uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            Byte(static_cast<uint8_t>(value >> (8 * i)));
    }

private:
    RelocationResult& result_;
    uint64_t stub_;
};

// The instruction is decoded into insn (details on) with the handle of its
// mode. x64 selects 64-bit addressing; otherwise 32-bit x86 with every address
// modulo 2^32.
RelocationResult RewriteX86(csh handle, cs_insn* insn, const uint8_t* bytes, size_t count, uint64_t address,
                            uint64_t stub, bool x64);
RelocationResult RewriteArm64(csh handle, cs_insn* insn, const uint8_t* bytes, size_t count, uint64_t address,
                              uint64_t stub);

} // namespace RelocatorRules
