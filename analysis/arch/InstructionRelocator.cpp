/*
 * Checks a relocation request and hands it to the rewriting rules of the chosen instruction set,
 * RewriteArm64 or RewriteX86, which produce the result. The constructor opens one Capstone handle
 * and one instruction buffer, and each Relocate call lends both to the rules, so the object
 * carries that scratch state from call to call. The name functions at the end turn numeric result
 * values into text and need no object.
 */
#include "analysis/arch/InstructionRelocator.h"

#include "analysis/Disassembler.h"
#include "analysis/arch/RelocatorRules.h"

#include <array>
#include <stdexcept>
#include <utility>

// Members are destroyed in reverse order, so the buffer goes before the handle it was made with.
struct InstructionRelocator::Decoder {
    CapstoneHandle handle;
    CapstoneInstruction instruction;
};

namespace {

MachineKind MachineOf(RelocatorArchitecture architecture)
{
    switch (architecture) {
    case RelocatorArchitecture::Arm64: return MachineKind::Arm64;
    case RelocatorArchitecture::X86: return MachineKind::X86;
    case RelocatorArchitecture::X64: return MachineKind::X64;
    }
    // Reached only by a number cast to the enumeration, since each enumerator returns above.
    throw std::invalid_argument("Unknown instruction relocator architecture");
}

} // namespace

namespace RelocatorRules {

RelocationResult FallBack(RelocationClass instructionClass, RelocationReason reason, uint32_t length)
{
    // The code, map and call addresses keep their empty defaults, so a fall back carries only its
    // class, reason and length.
    RelocationResult result;
    result.status = RelocationStatus::FallBack;
    result.instructionClass = instructionClass;
    result.reason = reason;
    result.length = length;
    return result;
}

} // namespace RelocatorRules

InstructionRelocator::InstructionRelocator(RelocatorArchitecture architecture)
    : architecture_(architecture), decoder_(std::make_unique<Decoder>())
{
    decoder_->handle = MakeCapstoneHandle(MachineOf(architecture));
    decoder_->instruction = MakeCapstoneInstruction(*decoder_->handle);
    if (!decoder_->instruction)
        throw std::runtime_error("Failed to allocate a Capstone instruction buffer");
}

// Defaulted here, where Decoder is a complete type, because unique_ptr needs that to delete it.
InstructionRelocator::~InstructionRelocator() = default;
InstructionRelocator::InstructionRelocator(InstructionRelocator&&) noexcept = default;
InstructionRelocator& InstructionRelocator::operator=(InstructionRelocator&&) noexcept = default;

RelocationResult InstructionRelocator::Relocate(const uint8_t* bytes, size_t count, uint64_t instructionAddress,
                                                uint64_t stubAddress)
{
    // A move leaves decoder_ null, and the lines below dereference it.
    if (!decoder_)
        throw std::logic_error("Instruction relocator used after it was moved from");
    // A null pointer counts as an empty range, whatever count says.
    if (bytes == nullptr)
        count = 0;
    csh handle = *decoder_->handle;
    cs_insn* insn = decoder_->instruction.get();
    switch (architecture_) {
    case RelocatorArchitecture::Arm64:
        // Either address with a low bit set is refused: 0x1002 & 3 is 2 and throws, 0x1004 passes.
        if ((instructionAddress & 3) != 0 || (stubAddress & 3) != 0)
            throw std::invalid_argument("ARM64 instructions and stubs are 4-byte aligned");
        return RelocatorRules::RewriteArm64(handle, insn, bytes, count, instructionAddress, stubAddress);
    case RelocatorArchitecture::X86:
        if (instructionAddress > 0xFFFFFFFFull || stubAddress > 0xFFFFFFFFull)
            throw std::invalid_argument("32-bit x86 addresses fit in 32 bits");
        return RelocatorRules::RewriteX86(handle, insn, bytes, count, instructionAddress, stubAddress, false);
    case RelocatorArchitecture::X64:
        return RelocatorRules::RewriteX86(handle, insn, bytes, count, instructionAddress, stubAddress, true);
    }
    return RelocatorRules::FallBack(RelocationClass::Undecodable, RelocationReason::Undecodable, 0);
}

std::string_view InstructionRelocator::StatusName(uint32_t status)
{
    switch (status) {
    case 0: return "relocate";
    case 1: return "emulate call";
    default: return "fall back";
    }
}

std::string_view InstructionRelocator::ClassName(uint32_t instructionClass)
{
    // Indexed by the RelocationClass values, so the order must match the enumeration: 6 gives
    // "direct call". A number past the end, such as 12, reads as the last name.
    static constexpr std::array<std::string_view, 12> names = {
        "plain",       "pc-relative",   "jump",      "conditional jump", "indirect jump", "return",
        "direct call", "indirect call", "exclusive", "transaction",      "trap",          "undecodable"};
    return instructionClass < names.size() ? names[instructionClass] : names.back();
}

std::string_view InstructionRelocator::ReasonName(uint32_t reason)
{
    static constexpr std::array<std::string_view, 8> names = {
        "none", "undecodable", "trap", "indirect call", "exclusive", "transaction", "out of reach", "unsupported"};
    return reason < names.size() ? names[reason] : names.back();
}
