// Rewriting of one x64 or 32-bit x86 instruction for an out-of-line stub.
//
// Direct branches are re-aimed from the stub, conditional ones become a short
// branch over a jump back to the next instruction followed by a jump to the
// target, a direct call pushes its return address and jumps to the callee,
// and rip-relative operands are re-based. In 32-bit mode every address is
// taken modulo 2^32, so a rel32 jump reaches everywhere; in x64 mode a jump
// that a rel32 cannot carry becomes jmp [rip+0] followed by the address.

#include "analysis/arch/RelocatorRules.h"
#include "foundation/LittleEndian.h"

#include <optional>

namespace RelocatorRules {
namespace {

constexpr uint8_t kOperandSizePrefix = 0x66;

bool InGroupOf(const cs_insn& insn, uint8_t group)
{
    const cs_detail* detail = insn.detail;
    for (uint8_t i = 0; i < detail->groups_count; ++i)
        if (detail->groups[i] == group)
            return true;
    return false;
}

bool IsTrap(unsigned id)
{
    switch (id) {
    case X86_INS_HLT:
    case X86_INS_INT:
    case X86_INS_INT1:
    case X86_INS_INT3:
    case X86_INS_INTO:
    case X86_INS_UD0:
    case X86_INS_UD2:
    case X86_INS_UD2B:  // ud1 under this Capstone's name
        return true;
    default: return false;
    }
}

bool IsCounterJump(unsigned id)
{
    switch (id) {
    case X86_INS_JCXZ:
    case X86_INS_JECXZ:
    case X86_INS_JRCXZ:
    case X86_INS_LOOP:
    case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
        return true;
    default: return false;
    }
}

std::optional<uint8_t> ConditionCode(unsigned id)
{
    switch (id) {
    case X86_INS_JO: return 0;
    case X86_INS_JNO: return 1;
    case X86_INS_JB: return 2;
    case X86_INS_JAE: return 3;
    case X86_INS_JE: return 4;
    case X86_INS_JNE: return 5;
    case X86_INS_JBE: return 6;
    case X86_INS_JA: return 7;
    case X86_INS_JS: return 8;
    case X86_INS_JNS: return 9;
    case X86_INS_JP: return 10;
    case X86_INS_JNP: return 11;
    case X86_INS_JL: return 12;
    case X86_INS_JGE: return 13;
    case X86_INS_JLE: return 14;
    case X86_INS_JG: return 15;
    default: return std::nullopt;
    }
}

bool HasOperandSizePrefix(const cs_insn& insn)
{
    return insn.detail->x86.prefix[2] == kOperandSizePrefix;
}

// Where the 32-bit displacement of a rip-relative operand sits in the
// instruction, or none when the encoding is not the one expected. In 64-bit
// mode a ModRM byte with mod 00 and r/m 101 (no SIB byte) names rip + disp32,
// and the displacement follows the ModRM byte, whatever the operand size.
// The size is therefore taken from the encoding: this Capstone reports a
// disp_size of 2 whenever a 0x66 prefix (or a VEX/EVEX pp of 66) is present.
std::optional<uint32_t> RipDisplacementOffset(const cs_x86& x86, const uint8_t* bytes, uint32_t length)
{
    const uint32_t offset = x86.encoding.disp_offset;
    if (offset == 0 || offset + 4u > length)
        return std::nullopt;
    const uint8_t modrm = bytes[offset - 1];
    if (modrm != x86.modrm || (modrm & 0xC7) != 0x05)
        return std::nullopt;
    return offset;
}

// The single immediate operand of a direct branch or call, if that is all it has.
std::optional<uint64_t> SingleImmediate(const cs_insn& insn)
{
    const cs_x86& x86 = insn.detail->x86;
    if (x86.op_count != 1 || x86.operands[0].type != X86_OP_IMM)
        return std::nullopt;
    return static_cast<uint64_t>(x86.operands[0].imm);
}

class X86Rewriter {
public:
    X86Rewriter(const cs_insn& insn, const uint8_t* bytes, uint64_t address, uint64_t stub, bool x64)
        : insn_(insn), bytes_(bytes), x64_(x64), address_(Wrap(address)), stub_(Wrap(stub)),
          length_(insn.size), next_(Wrap(address + insn.size))
    {
    }

    RelocationResult Rewrite();

private:
    uint64_t Wrap(uint64_t value) const { return x64_ ? value : value & 0xFFFFFFFFull; }

    RelocationResult Start(RelocationStatus status, RelocationClass instructionClass) const
    {
        RelocationResult result;
        result.status = status;
        result.instructionClass = instructionClass;
        result.reason = RelocationReason::None;
        result.length = length_;
        return result;
    }

    // Whether a jump emitted at position needs the 14-byte absolute form.
    bool NeedsAbsoluteJump(uint64_t position, uint64_t destination) const
    {
        return x64_ && !FitsSigned(static_cast<int64_t>(destination - position - 5), 32);
    }
    static uint8_t JumpLength(bool absolute) { return absolute ? 14 : 5; }

    void EmitJump(StubEmitter& out, uint64_t destination, uint64_t mapAddress, bool atInstruction) const
    {
        const uint64_t position = Wrap(out.Position());
        out.Piece(mapAddress, atInstruction);
        if (NeedsAbsoluteJump(position, destination)) {
            static constexpr uint8_t absolute[] = {0xFF, 0x25, 0, 0, 0, 0};
            out.Bytes(absolute, sizeof absolute);
            out.U64(destination);
            return;
        }
        out.Byte(0xE9);
        out.U32(static_cast<uint32_t>(destination - position - 5));
    }

    RelocationResult DirectCall(uint64_t callee) const;
    RelocationResult DirectJump(uint64_t destination) const;
    RelocationResult Copied(bool isJump) const;

    const cs_insn& insn_;
    const uint8_t* bytes_;
    bool x64_;
    uint64_t address_;
    uint64_t stub_;
    uint32_t length_;
    uint64_t next_;
};

RelocationResult X86Rewriter::Rewrite()
{
    const unsigned id = insn_.id;
    if (IsTrap(id))
        return FallBack(RelocationClass::Trap, RelocationReason::Trap, length_);
    if (id == X86_INS_XBEGIN)
        return FallBack(RelocationClass::Transaction, RelocationReason::Transaction, length_);

    if (InGroupOf(insn_, X86_GRP_CALL)) {
        const std::optional<uint64_t> callee = SingleImmediate(insn_);
        if (id != X86_INS_CALL || !callee)
            return FallBack(RelocationClass::IndirectCall, RelocationReason::IndirectCall, length_);
        if (HasOperandSizePrefix(insn_))
            return FallBack(RelocationClass::DirectCall, RelocationReason::Unsupported, length_);
        return DirectCall(Wrap(*callee));
    }

    if (InGroupOf(insn_, X86_GRP_RET) || InGroupOf(insn_, X86_GRP_IRET)) {
        if (id != X86_INS_RET)
            return FallBack(RelocationClass::Return, RelocationReason::Unsupported, length_);
        RelocationResult result = Start(RelocationStatus::Relocate, RelocationClass::Return);
        StubEmitter out(result, stub_);
        out.Piece(address_, true);
        out.Bytes(bytes_, length_);
        return result;
    }

    if (InGroupOf(insn_, X86_GRP_JUMP) || IsCounterJump(id)) {
        const cs_x86& x86 = insn_.detail->x86;
        const bool farIndirect = x86.opcode[0] == 0xFF && ((x86.modrm >> 3) & 7) == 5;
        if (id == X86_INS_LJMP || farIndirect)
            return FallBack(RelocationClass::IndirectJump, RelocationReason::Unsupported, length_);
        if (const std::optional<uint64_t> destination = SingleImmediate(insn_)) {
            const RelocationClass jumpClass =
                id == X86_INS_JMP ? RelocationClass::Jump : RelocationClass::ConditionalJump;
            if (HasOperandSizePrefix(insn_))
                return FallBack(jumpClass, RelocationReason::Unsupported, length_);
            return DirectJump(Wrap(*destination));
        }
        return Copied(true);
    }

    return Copied(false);
}

RelocationResult X86Rewriter::DirectCall(uint64_t callee) const
{
    RelocationResult result = Start(RelocationStatus::EmulateCall, RelocationClass::DirectCall);
    result.callTarget = callee;
    result.returnAddress = next_;
    StubEmitter out(result, stub_);
    out.Piece(address_, true);
    if (!x64_) {
        out.Byte(0x68);  // push imm32
        out.U32(static_cast<uint32_t>(next_));
        EmitJump(out, callee, callee, false);
        return result;
    }
    // push qword [rip + d], where d skips the jump that follows and lands on
    // the return address stored after it.
    const bool absolute = NeedsAbsoluteJump(stub_ + 6, callee);
    out.Byte(0xFF);
    out.Byte(0x35);
    out.U32(JumpLength(absolute));
    EmitJump(out, callee, callee, false);
    out.U64(next_);
    return result;
}

RelocationResult X86Rewriter::DirectJump(uint64_t destination) const
{
    const unsigned id = insn_.id;
    if (id == X86_INS_JMP) {
        RelocationResult result = Start(RelocationStatus::Relocate, RelocationClass::Jump);
        StubEmitter out(result, stub_);
        EmitJump(out, destination, address_, true);
        return result;
    }

    // The branch itself (short form) skips the jump back when taken and lands
    // on the jump to the target.
    RelocationResult result = Start(RelocationStatus::Relocate, RelocationClass::ConditionalJump);
    StubEmitter out(result, stub_);
    const std::optional<uint8_t> condition = ConditionCode(id);
    uint32_t branchLength = 2;
    if (!condition) {
        if (!IsCounterJump(id))
            return FallBack(RelocationClass::ConditionalJump, RelocationReason::Unsupported, length_);
        branchLength = length_;  // the instruction's own bytes, prefixes included
    }
    // The skip distance is decided where the jump back really starts.
    const uint8_t skip = JumpLength(NeedsAbsoluteJump(Wrap(stub_ + branchLength), next_));
    out.Piece(address_, true);
    if (condition) {
        out.Byte(static_cast<uint8_t>(0x70 + *condition));
        out.Byte(skip);
    } else {
        out.Bytes(bytes_, length_ - 1);
        out.Byte(skip);
    }
    EmitJump(out, next_, next_, false);
    EmitJump(out, destination, destination, false);
    return result;
}

RelocationResult X86Rewriter::Copied(bool isJump) const
{
    RelocationClass instructionClass = isJump ? RelocationClass::IndirectJump : RelocationClass::Plain;
    std::vector<uint8_t> copy(bytes_, bytes_ + length_);
    if (x64_) {
        const cs_x86& x86 = insn_.detail->x86;
        bool pcRelative = false;
        for (uint8_t i = 0; i < x86.op_count && !pcRelative; ++i) {
            const cs_x86_op& op = x86.operands[i];
            if (op.type != X86_OP_MEM || (op.mem.base != X86_REG_RIP && op.mem.base != X86_REG_EIP))
                continue;
            pcRelative = true;
            const RelocationClass failClass = isJump ? RelocationClass::IndirectJump : RelocationClass::PcRelative;
            const std::optional<uint32_t> at = RipDisplacementOffset(x86, bytes_, length_);
            if (!at)
                return FallBack(failClass, RelocationReason::Unsupported, length_);
            const int32_t recorded = static_cast<int32_t>(Utils::ReadU32(bytes_ + *at));
            const uint64_t operand = next_ + static_cast<uint64_t>(static_cast<int64_t>(recorded));
            const int64_t moved = static_cast<int64_t>(operand - (stub_ + length_));
            uint32_t displacement = static_cast<uint32_t>(moved);
            if (op.mem.base == X86_REG_RIP && !FitsSigned(moved, 32))
                return FallBack(failClass, RelocationReason::OutOfReach, length_);
            // eip-relative addressing wraps at 2^32, so the low 32 bits always
            // name the same address from anywhere.
            for (int b = 0; b < 4; ++b)
                copy[*at + b] = static_cast<uint8_t>(displacement >> (8 * b));
        }
        if (pcRelative && !isJump)
            instructionClass = RelocationClass::PcRelative;
    }
    RelocationResult result = Start(RelocationStatus::Relocate, instructionClass);
    StubEmitter out(result, stub_);
    out.Piece(address_, true);
    out.Bytes(copy.data(), copy.size());
    if (!isJump)
        EmitJump(out, next_, next_, false);
    return result;
}

} // namespace

RelocationResult RewriteX86(csh handle, cs_insn* insn, const uint8_t* bytes, size_t count, uint64_t address,
                            uint64_t stub, bool x64)
{
    const uint8_t* code = bytes;
    size_t size = count;
    uint64_t at = address;
    if (count == 0 || !cs_disasm_iter(handle, &code, &size, &at, insn) || insn->detail == nullptr)
        return FallBack(RelocationClass::Undecodable, RelocationReason::Undecodable, 0);
    X86Rewriter rewriter(*insn, bytes, address, stub, x64);
    return rewriter.Rewrite();
}

} // namespace RelocatorRules
