// Rewriting of one ARM64 instruction for an out-of-line stub.
//
// Every instruction is one 4-byte word; the stub branches back with a B,
// which reaches +-128 MiB. pc-relative address computations and literal
// loads are re-aimed from the stub, or, when the stub is too far away, load
// the absolute address with MOVZ/MOVK into the instruction's own register.

#include "analysis/arch/RelocatorRules.h"

#include <utility>

namespace RelocatorRules {
namespace {

constexpr uint32_t kNop = 0xD503201F;

bool InGroupOf(const cs_insn& insn, uint8_t group)
{
    const cs_detail* detail = insn.detail;
    for (uint8_t i = 0; i < detail->groups_count; ++i)
        if (detail->groups[i] == group)
            return true;
    return false;
}

// A detour between an exclusive load and its store can lose the monitor, so the store fails and a
// retry loop may never finish. RewriteArm64 therefore refuses to move these.
bool IsExclusive(unsigned id)
{
    switch (id) {
    case ARM64_INS_LDAXP:
    case ARM64_INS_LDAXR:
    case ARM64_INS_LDAXRB:
    case ARM64_INS_LDAXRH:
    case ARM64_INS_LDXP:
    case ARM64_INS_LDXR:
    case ARM64_INS_LDXRB:
    case ARM64_INS_LDXRH:
    case ARM64_INS_STLXP:
    case ARM64_INS_STLXR:
    case ARM64_INS_STLXRB:
    case ARM64_INS_STLXRH:
    case ARM64_INS_STXP:
    case ARM64_INS_STXR:
    case ARM64_INS_STXRB:
    case ARM64_INS_STXRH:
        return true;
    default: return false;
    }
}

// Bits above the field are masked off first, so callers can pass word_ >> 5 as it is. With 19
// bits, 0x7FFFF ^ 0x40000 is 0x3FFFF, and minus 0x40000 gives -1.
int64_t SignExtend(uint64_t value, unsigned bits)
{
    const uint64_t sign = uint64_t{1} << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int64_t>((value ^ sign) - sign);
}

// Holds one instruction word, its original address and the stub address. Address and LiteralLoad
// measure distances from stub_, so the word they re-aim has to be the first one emitted.
class Arm64Rewriter {
public:
    Arm64Rewriter(uint32_t word, uint64_t address, uint64_t stub) : word_(word), address_(address), stub_(stub) {}

    RelocationResult Relocate(RelocationClass instructionClass)
    {
        RelocationResult result;
        result.status = RelocationStatus::Relocate;
        result.instructionClass = instructionClass;
        result.reason = RelocationReason::None;
        result.length = 4;
        return result;
    }

    // A B from the current position; false when it does not reach.
    static bool EmitBranch(StubEmitter& out, uint64_t destination, uint64_t mapAddress, bool atInstruction)
    {
        // The 28-bit limit is in bytes, for a 26-bit count of words: 0x7FFFFFC is the furthest
        // forward. Nothing is emitted when this returns false.
        const int64_t delta = static_cast<int64_t>(destination - out.Position());
        if (!FitsSigned(delta, 28))
            return false;
        out.Piece(mapAddress, atInstruction);
        out.U32(0x14000000u | (static_cast<uint32_t>(delta >> 2) & 0x3FFFFFFu));
        return true;
    }

    void EmitWord(StubEmitter& out, uint32_t word) const
    {
        out.Piece(address_, true);
        out.U32(word);
    }

    // MOVZ, then MOVK for every further non-zero 16-bit chunk.
    void EmitLoadConstant(StubEmitter& out, uint64_t value, uint32_t reg) const
    {
        // MOVZ clears the rest of the register, which is why zero chunks can be left out.
        // 0x7FF612345678 takes three words: 0x5678, 0x1234 at k = 1 and 0x7FF6 at k = 2.
        EmitWord(out, 0xD2800000u | static_cast<uint32_t>(value & 0xFFFF) << 5 | reg);
        for (uint32_t k = 1; k <= 3; ++k) {
            const uint32_t chunk = static_cast<uint32_t>(value >> (16 * k)) & 0xFFFF;
            if (chunk != 0)
                EmitWord(out, 0xF2800000u | k << 21 | chunk << 5 | reg);
        }
    }

    // Adds the branch back to the next instruction, or turns the result into
    // a fall back when it does not reach.
    RelocationResult Finish(RelocationResult& result, StubEmitter& out) const
    {
        // Has to come last, since the distance is taken from the code emitted so far. It maps to
        // address_ + 4 because the original instruction is complete by then.
        if (!EmitBranch(out, address_ + 4, address_ + 4, false))
            return FallBack(result.instructionClass, RelocationReason::OutOfReach, 4);
        return std::move(result);
    }

    RelocationResult Unchanged(RelocationClass instructionClass, bool branchBack)
    {
        RelocationResult result = Relocate(instructionClass);
        StubEmitter out(result, stub_);
        EmitWord(out, word_);
        // Without a branch back the word must leave the stub itself, as br and ret do.
        return branchBack ? Finish(result, out) : result;
    }

    RelocationResult Branch();
    RelocationResult ConditionalBranch();
    RelocationResult Address();
    RelocationResult LiteralLoad();

    uint32_t word_;
    uint64_t address_;
    uint64_t stub_;
};

RelocationResult Arm64Rewriter::Branch()
{
    // The offset counts words from the original address: 0x97FFFFFF at 0x1000 holds -1 and targets
    // 0xFFC.
    const uint64_t target = address_ + static_cast<uint64_t>(SignExtend(word_ & 0x3FFFFFF, 26) * 4);
    // Bit 31 marks BL. Run in the stub, it would leave a stub address in x30, so no code is
    // emitted and the result carries the target and the original return address instead.
    if ((word_ & 0x80000000u) != 0) {
        RelocationResult result;
        result.status = RelocationStatus::EmulateCall;
        result.instructionClass = RelocationClass::DirectCall;
        result.reason = RelocationReason::None;
        result.length = 4;
        result.callTarget = target;
        result.returnAddress = address_ + 4;
        return result;
    }
    RelocationResult result = Relocate(RelocationClass::Jump);
    StubEmitter out(result, stub_);
    if (!EmitBranch(out, target, address_, true))
        return FallBack(RelocationClass::Jump, RelocationReason::OutOfReach, 4);
    return result;
}

RelocationResult Arm64Rewriter::ConditionalBranch()
{
    // tbz and tbnz have only 14 offset bits, because part of the tested bit's number sits where
    // cbz, cbnz and b.cond keep the top of their 19.
    const bool testBit = ((word_ >> 25) & 0x3F) == 0x1B;
    const int64_t offset = testBit ? SignExtend(word_ >> 5, 14) * 4 : SignExtend(word_ >> 5, 19) * 4;
    const uint64_t target = address_ + static_cast<uint64_t>(offset);
    // Stub layout: the condition at +0, B to the next instruction at +4, B to the target at +8.
    // The 0x40 is an offset of two words at bit 5, so a taken branch lands on +8; swapping the two
    // B's would invert the condition.
    RelocationResult result = Relocate(RelocationClass::ConditionalJump);
    StubEmitter out(result, stub_);
    // The same branch, now skipping the branch back when taken.
    EmitWord(out, (word_ & (testBit ? 0xFFF8001Fu : 0xFF00001Fu)) | 0x40u);
    if (!EmitBranch(out, address_ + 4, address_ + 4, false) || !EmitBranch(out, target, target, false))
        return FallBack(RelocationClass::ConditionalJump, RelocationReason::OutOfReach, 4);
    return result;
}

RelocationResult Arm64Rewriter::Address()
{
    const uint32_t reg = word_ & 0x1F;
    const int64_t immediate = SignExtend(((word_ >> 5) & 0x7FFFF) << 2 | ((word_ >> 29) & 3), 21);
    const bool page = (word_ & 0x80000000u) != 0;
    uint64_t value = 0;
    int64_t moved = 0;
    // adrp counts pages from the page of the instruction. At 0x140001234 with immediate 2 the
    // value is 0x140003000; from a stub at 0x140010000 that is 0x140003 - 0x140010, or -13 pages.
    if (page) {
        value = (address_ & ~uint64_t{0xFFF}) + static_cast<uint64_t>(immediate * 4096);
        moved = static_cast<int64_t>(value >> 12) - static_cast<int64_t>(stub_ >> 12);
    } else {
        value = address_ + static_cast<uint64_t>(immediate);
        moved = static_cast<int64_t>(value - stub_);
    }
    RelocationResult result = Relocate(RelocationClass::PcRelative);
    StubEmitter out(result, stub_);
    // 21 signed bits reach +-1 MiB for adr and, counted in pages, +-4 GiB for adrp.
    if (FitsSigned(moved, 21)) {
        const uint32_t bits = static_cast<uint32_t>(moved);
        EmitWord(out, (word_ & 0x9F00001Fu) | (bits & 3) << 29 | ((bits >> 2) & 0x7FFFF) << 5);
    } else {
        EmitLoadConstant(out, value, reg);
    }
    return Finish(result, out);
}

RelocationResult Arm64Rewriter::LiteralLoad()
{
    const uint64_t literal = address_ + static_cast<uint64_t>(SignExtend(word_ >> 5, 19) * 4);
    const uint32_t reg = word_ & 0x1F;
    const uint32_t opc = word_ >> 30;
    const bool simd = (word_ & (1u << 26)) != 0;
    const int64_t moved = static_cast<int64_t>(literal - stub_);
    RelocationResult result = Relocate(RelocationClass::PcRelative);
    StubEmitter out(result, stub_);
    // The 19-bit field counts words, hence 21 bits in bytes. Dropping the low two bits relies on
    // address_ and stub_ both being 4-byte aligned.
    if (FitsSigned(moved, 21)) {
        EmitWord(out, (word_ & 0xFF00001Fu) | (static_cast<uint32_t>(moved >> 2) & 0x7FFFF) << 5);
    } else if (simd) {
        // The destination is a vector register, which cannot serve as the base for an absolute
        // address.
        return FallBack(RelocationClass::PcRelative, RelocationReason::OutOfReach, 4);
    } else if (opc == 3) {
        EmitWord(out, kNop);  // a prefetch that cannot be aimed is dropped
    } else if (reg == 31) {
        // Register 31 is the zero register as a destination but sp as a base, so it cannot carry
        // the address. Prefetches are handled before this because their low five bits are not a
        // register.
        return FallBack(RelocationClass::PcRelative, RelocationReason::OutOfReach, 4);
    } else {
        // Indexed by opc: ldr w, ldr x, ldrsw, with offset 0; opc 3 would run past the table but
        // is taken above. The register is both base and destination, so x3 with opc 1 gives
        // 0xF9400063.
        static constexpr uint32_t loads[] = {0xB9400000u, 0xF9400000u, 0xB9800000u};
        EmitLoadConstant(out, literal, reg);
        EmitWord(out, loads[opc] | reg << 5 | reg);
    }
    return Finish(result, out);
}

} // namespace

RelocationResult RewriteArm64(csh handle, cs_insn* insn, const uint8_t* bytes, size_t count, uint64_t address,
                              uint64_t stub)
{
    if (count < 4)
        return FallBack(RelocationClass::Undecodable, RelocationReason::Undecodable, 0);
    const uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    Arm64Rewriter rewriter(word, address, stub);

    const uint8_t* code = bytes;
    size_t size = 4;
    uint64_t at = address;
    if (!cs_disasm_iter(handle, &code, &size, &at, insn) || insn->detail == nullptr) {
        // Encodings this Capstone does not decode, by their encoding.
        switch (CapstoneCompat::DecodeArm64Unsupported(word).kind) {
        case CapstoneCompat::Arm64Unsupported::IndirectCall:
            return FallBack(RelocationClass::IndirectCall, RelocationReason::IndirectCall, 4);
        case CapstoneCompat::Arm64Unsupported::IndirectJump:
            return rewriter.Unchanged(RelocationClass::IndirectJump, false);
        case CapstoneCompat::Arm64Unsupported::Return:
            // retaa and retab return; eretaa and eretab leave an exception level.
            if ((word & 0xFFFFFBFFu) == 0xD65F0BFFu)
                return rewriter.Unchanged(RelocationClass::Return, false);
            return FallBack(RelocationClass::IndirectJump, RelocationReason::Unsupported, 4);
        case CapstoneCompat::Arm64Unsupported::Undefined:
            return FallBack(RelocationClass::Trap, RelocationReason::Trap, 4);
        case CapstoneCompat::Arm64Unsupported::None: break;
        }
        return FallBack(RelocationClass::Undecodable, RelocationReason::Undecodable, 0);
    }

    const unsigned id = insn->id;
    if (id == ARM64_INS_BLR)
        return FallBack(RelocationClass::IndirectCall, RelocationReason::IndirectCall, 4);
    if (id == ARM64_INS_BR)
        return rewriter.Unchanged(RelocationClass::IndirectJump, false);
    if (id == ARM64_INS_RET)
        return rewriter.Unchanged(RelocationClass::Return, false);
    if (id == ARM64_INS_BRK || id == ARM64_INS_HLT)
        return FallBack(RelocationClass::Trap, RelocationReason::Trap, 4);
    if (IsExclusive(id))
        return FallBack(RelocationClass::Exclusive, RelocationReason::Exclusive, 4);
    // Bit 31 is ignored, so B and BL both match. The encoding tests from here on must precede the
    // group test below, which would turn ordinary branches into fall backs.
    if (((word >> 26) & 0x1F) == 0b00101)
        return rewriter.Branch();
    const uint32_t branchKind = (word >> 25) & 0x3F;
    if ((word >> 24) == 0x54 || branchKind == 0x1A || branchKind == 0x1B)
        return rewriter.ConditionalBranch();
    if (((word >> 24) & 0x1F) == 0x10)
        return rewriter.Address();
    // The mask leaves out opc and the vector bit; LiteralLoad tells those forms apart.
    if ((word & 0x3B000000u) == 0x18000000u)
        return rewriter.LiteralLoad();
    // Exception returns leave the stub for good; this Capstone puts them in no
    // group, newer releases in the return group.
    if (id == ARM64_INS_ERET || id == ARM64_INS_DRPS)
        return FallBack(RelocationClass::IndirectJump, RelocationReason::Unsupported, 4);
    // svc is let through because the system resumes at the following instruction, which in the
    // stub is the branch back. Other control transfers that got past the tests above are refused.
    if (id != ARM64_INS_SVC &&
        (InGroupOf(*insn, ARM64_GRP_JUMP) || InGroupOf(*insn, ARM64_GRP_CALL) || InGroupOf(*insn, ARM64_GRP_RET)))
        return FallBack(RelocationClass::IndirectJump, RelocationReason::Unsupported, 4);
    return rewriter.Unchanged(RelocationClass::Plain, true);
}

} // namespace RelocatorRules
