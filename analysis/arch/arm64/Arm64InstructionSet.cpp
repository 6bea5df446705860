// ARM64: decoding, control flow, branch targets and the exception data that
// names handler entries.

#include "analysis/arch/arm64/Arm64InstructionSet.h"
#include "analysis/arch/ExecutionTraits.h"

#include <algorithm>
#include <cstring>

void Arm64InstructionSet::FillRecord(const cs_insn& insn, InstructionRecord& rec) const
{
    FillCommonRecord(insn, rec);
    // The last immediate ("brk #imm", "b.cond target", "tbz x0, #bit, target").
    const cs_arm64& a = insn.detail->arm64;
    for (unsigned i = 0; i < a.op_count; ++i)
        if (a.operands[i].type == ARM64_OP_IMM || a.operands[i].type == ARM64_OP_CIMM) {
            rec.immediate = a.operands[i].imm;
            rec.hasImmediate = true;
        }
}

UndecodedInstruction Arm64InstructionSet::DecodeUnsupported(const uint8_t* code, size_t size) const
{
    if (size < 4)
        return {};
    uint32_t word;
    std::memcpy(&word, code, 4);
    const CapstoneCompat::Arm64UnsupportedInfo info = CapstoneCompat::DecodeArm64Unsupported(word);
    UndecodedInstruction result;
    result.mnemonic = info.mnemonic;
    result.size = 4;
    switch (info.kind) {
    case CapstoneCompat::Arm64Unsupported::None: return {};
    case CapstoneCompat::Arm64Unsupported::Return: result.kind = UndecodedInstruction::Kind::Return; break;
    case CapstoneCompat::Arm64Unsupported::IndirectJump: result.kind = UndecodedInstruction::Kind::IndirectJump; break;
    case CapstoneCompat::Arm64Unsupported::IndirectCall: result.kind = UndecodedInstruction::Kind::IndirectCall; break;
    case CapstoneCompat::Arm64Unsupported::Undefined: result.kind = UndecodedInstruction::Kind::Undefined; break;
    }
    return result;
}

InstructionClass Arm64InstructionSet::Classify(const cs_insn& insn, const InstructionRecord& rec) const
{
    InstructionClass c = ClassifyGroups(rec);
    switch (insn.id) {
    case ARM64_INS_BL:
    case ARM64_INS_BLR:
        // Capstone 4 files these under JUMP: they are calls.
        c = InstructionClass{};
        c.isCall = true;
        break;
    case ARM64_INS_RET:
    case ARM64_INS_ERET:
        c.endsBlock = true;
        c.noFallThrough = true;
        c.isReturn = true;
        c.isJump = false;
        break;
    case ARM64_INS_BRK:
        // brk #0xf000 is __debugbreak: execution may go on after it. Any
        // other brk (#1 is __fastfail's assertion) ends the path.
        c.endsBlock = true;
        if (rec.hasImmediate && rec.immediate == 0xF000) {
            c.isBreakPoint = true;
            c.noFallThrough = false;
        } else {
            c.noFallThrough = true;
        }
        break;
    case ARM64_INS_HLT:
        c.endsBlock = true;
        c.noFallThrough = true;
        break;
    case ARM64_INS_B: {
        const arm64_cc cc = insn.detail->arm64.cc;
        c.unconditional = cc == ARM64_CC_INVALID || cc == ARM64_CC_AL || cc == ARM64_CC_NV;
        break;
    }
    case ARM64_INS_BR:
        c.unconditional = true;
        break;
    default:
        break;
    }
    return c;
}

// Addresses that registers hold within a block, for call and jump targets:
//     adrp x16, PAGE                 ; pages
//     ldr  x16, [x16, #:lo12:SLOT]   ; slots: an import slot read
//     br   x16                       ; a call or jump through the slot
// and
//     adrp x8, PAGE ; add x8, x8, #:lo12:SYM   ; constants
//     adr  x8, SYM                              ; constants and adrs
//     blr  x8 / br x8                           ; a call or jump to SYM
CallTarget Arm64InstructionSet::BranchTarget(const cs_insn& insn, BlockConstantLists& lists) const
{
    CallTarget result;
    const cs_arm64& a = insn.detail->arm64;
    const unsigned id = insn.id;
    if ((id == ARM64_INS_BL || id == ARM64_INS_B) && a.op_count >= 1 && a.operands[0].type == ARM64_OP_IMM) {
        result = {static_cast<uint64_t>(a.operands[0].imm), false, true};
    } else if ((id == ARM64_INS_BLR || id == ARM64_INS_BR) && a.op_count >= 1 && a.operands[0].type == ARM64_OP_REG) {
        const uint32_t reg = RegisterFamily(a.operands[0].reg);
        if (const uint64_t* slot = BlockConstantLists::Lookup(lists.slots, reg))
            result = {*slot, true, true};
        else if (const uint64_t* constant = BlockConstantLists::Lookup(lists.constants, reg))
            result = {*constant, false, true};
    }

    if (a.op_count >= 1 && a.operands[0].type == ARM64_OP_REG) {
        const uint32_t reg = RegisterFamily(a.operands[0].reg);
        bool havePage = false, haveConstant = false, haveSlot = false, haveAdr = false;
        uint64_t page = 0, constant = 0, slot = 0, adr = 0;
        if (id == ARM64_INS_ADRP && a.op_count == 2 && a.operands[1].type == ARM64_OP_IMM) {
            havePage = true;
            page = static_cast<uint64_t>(a.operands[1].imm);
        } else if (id == ARM64_INS_ADR && a.op_count == 2 && a.operands[1].type == ARM64_OP_IMM) {
            haveConstant = haveAdr = true;
            constant = adr = static_cast<uint64_t>(a.operands[1].imm);
        } else if (id == ARM64_INS_LDR && a.op_count == 2 && a.operands[1].type == ARM64_OP_MEM &&
                   a.operands[1].mem.index == ARM64_REG_INVALID && a.operands[1].mem.base != ARM64_REG_INVALID) {
            if (const uint64_t* p = BlockConstantLists::Lookup(lists.pages, RegisterFamily(a.operands[1].mem.base))) {
                haveSlot = true;
                slot = *p + a.operands[1].mem.disp;
            }
        } else if (id == ARM64_INS_ADD && a.op_count == 3 && a.operands[1].type == ARM64_OP_REG &&
                   a.operands[2].type == ARM64_OP_IMM) {
            if (const uint64_t* p = BlockConstantLists::Lookup(lists.pages, RegisterFamily(a.operands[1].reg))) {
                uint64_t imm = static_cast<uint64_t>(a.operands[2].imm);
                if (a.operands[2].shift.type == ARM64_SFT_LSL && a.operands[2].shift.value < 64)
                    imm <<= a.operands[2].shift.value;
                haveConstant = true;
                constant = *p + imm;
            }
        }
        // Any other write of the register forgets what it held.
        BlockConstantLists::Erase(lists.pages, reg);
        BlockConstantLists::Erase(lists.constants, reg);
        BlockConstantLists::Erase(lists.slots, reg);
        BlockConstantLists::Erase(lists.adrs, reg);
        if (havePage)
            lists.pages.emplace_back(reg, page);
        if (haveConstant)
            lists.constants.emplace_back(reg, constant);
        if (haveSlot)
            lists.slots.emplace_back(reg, slot);
        if (haveAdr)
            lists.adrs.emplace_back(reg, adr);
    }
    return result;
}

bool Arm64InstructionSet::IsPadding(const uint8_t* unit) const
{
    // More brk #0xf000, or udf #0 (zero words), after a __debugbreak.
    uint32_t word;
    std::memcpy(&word, unit, 4);
    return word == Arch::Arm64Traits::kProbeWord || word == 0;
}

bool Arm64InstructionSet::IsBareJump(const InstructionRecord& only, size_t successors) const
{
    return only.id == ARM64_INS_B && successors == 1;
}

std::optional<uint64_t> Arm64InstructionSet::RuntimeFunctionEnd(const BinaryAnalyzer& image, uint32_t begin,
                                                                uint32_t unwind) const
{
    // The ARM64 RUNTIME_FUNCTION: BeginAddress, then either packed unwind
    // data (Flag, bits 0..1, non-zero; FunctionLength in instructions at bits
    // 2..12) or the RVA of the .xdata record, whose first word holds the
    // function length in instructions at bits 0..17.
    if ((unwind & 3) != 0)
        return begin + 4ull * ((unwind >> 2) & 0x7FF);
    const std::optional<uint32_t> xdata = image.ReadU32(image.GetImageBase() + unwind);
    if (!xdata)
        return std::nullopt;
    return begin + 4ull * (*xdata & 0x3FFFF);
}

std::optional<uint64_t> Arm64InstructionSet::HandlerData(const BinaryAnalyzer& image, uint64_t entry) const
{
    // The .xdata header: function length (bits 0..17), version (18..19), X
    // (20: an exception handler follows), E (21: one epilog packed into the
    // header), epilog count (22..26), code words (27..31); both counts zero
    // means an extension word holds them (16 and 8 bits). Then the epilog
    // scopes (unless E), the unwind codes, the handler RVA, and its data.
    const std::optional<uint32_t> unwind = image.ReadU32(entry + 4);
    if (!unwind || (*unwind & 3) != 0)
        return std::nullopt;
    const uint64_t xdata = image.GetImageBase() + *unwind;
    const std::optional<uint32_t> header = image.ReadU32(xdata);
    if (!header || !((*header >> 20) & 1))
        return std::nullopt;
    uint32_t epilogs = (*header >> 22) & 0x1F;
    uint32_t codeWords = (*header >> 27) & 0x1F;
    uint64_t cursor = xdata + 4;
    if (epilogs == 0 && codeWords == 0) {
        const std::optional<uint32_t> extended = image.ReadU32(cursor);
        if (!extended)
            return std::nullopt;
        epilogs = *extended & 0xFFFF;
        codeWords = (*extended >> 16) & 0xFF;
        cursor += 4;
    }
    if (!((*header >> 21) & 1))
        cursor += 4ull * epilogs;
    cursor += 4ull * codeWords;
    return cursor + 4;
}

std::optional<uint64_t> Arm64InstructionSet::CatchContinuation(const BinaryAnalyzer& image,
                                                               const BlockRecord& block) const
{
    // An ARM64 catch funclet returns the continuation in x0: "adrp x0, page;
    // add x0, x0, offset", then its epilogue, then ret (the two instructions
    // decoded from their encodings). A call or any other write to x0 forgets
    // the value.
    if (block.instructions.size() < 3)
        return std::nullopt;
    const uint32_t x0 = RegisterFamily(ARM64_REG_X0);
    RegisterList written;
    return ReturnedAddress(
        image, block, [](const cs_insn& insn) { return insn.id == ARM64_INS_RET; },
        [](const cs_insn& insn, std::optional<uint64_t>& value) {
            uint32_t word = 0;
            std::memcpy(&word, insn.bytes, sizeof(word));
            if ((word & 0x9F00001Fu) == 0x90000000u) { // adrp x0, page
                const uint64_t immediate =
                    (static_cast<uint64_t>((word >> 5) & 0x7FFFFu) << 2) | ((word >> 29) & 3u);
                const int64_t pages = static_cast<int64_t>(immediate << 43) >> 43;
                value = (insn.address & ~0xFFFull) + static_cast<uint64_t>(pages) * 4096u;
                return true;
            }
            if ((word & 0xFF8003FFu) == 0x91000000u && value) { // add x0, x0, #imm{, lsl 12}
                *value += static_cast<uint64_t>((word >> 10) & 0xFFFu) << (((word >> 22) & 1u) ? 12 : 0);
                return true;
            }
            return false;
        },
        [&](const cs_insn& insn) {
            WrittenRegisters(insn, written);
            return insn.id == ARM64_INS_BL || insn.id == ARM64_INS_BLR || written.Contains(x0);
        });
}
