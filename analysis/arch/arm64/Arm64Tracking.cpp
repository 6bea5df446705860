// ARM64: register value tracking, bounds checks, the jump-table patterns of
// MSVC and clang, and data references inside functions.

#include "analysis/arch/arm64/Arm64InstructionSet.h"

#include <algorithm>

namespace {

// x0..x28 and w0..w28 (not fp, lr, sp or the zero registers).
bool IsArm64GeneralRegister(unsigned reg)
{
    return (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W28) || (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28);
}

bool IsArm64W(unsigned reg)
{
    return reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30;
}

} // namespace

uint32_t Arm64InstructionSet::RegisterFamily(unsigned reg) const
{
    // W0..W28 are the low halves of X0..X28.
    if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W28)
        return ARM64_REG_X0 + (reg - ARM64_REG_W0);
    return reg;
}

void Arm64InstructionSet::WrittenRegisters(const cs_insn& insn, RegisterList& out) const
{
    out.clear();
    const cs_detail* d = insn.detail;
    for (unsigned i = 0; i < d->regs_write_count; ++i)
        out.push_back(RegisterFamily(d->regs_write[i]));
    const cs_arm64& a = d->arm64;
    const bool bogus = CapstoneCompat::Arm64OperandWriteIsBogus(insn.id);
    for (unsigned i = 0; i < a.op_count; ++i) {
        const cs_arm64_op& op = a.operands[i];
        if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE) && !bogus)
            out.push_back(RegisterFamily(op.reg));
        // Pre- and post-indexed addressing writes the base back.
        if (op.type == ARM64_OP_MEM && a.writeback && op.mem.base != ARM64_REG_INVALID)
            out.push_back(RegisterFamily(op.mem.base));
    }
}

bool Arm64InstructionSet::ModifiesFlags(const cs_insn& insn) const
{
    return insn.detail->arm64.update_flags;
}

bool Arm64InstructionSet::IsCompareForm(const cs_insn& insn) const
{
    // "cmp wN, #imm", "cmp wN, wM" (wM a known constant), "cmn", and
    // "subs wD, wN, #imm".
    const cs_arm64& a = insn.detail->arm64;
    const bool compare = insn.id == ARM64_INS_CMP || insn.id == ARM64_INS_CMN ||
                         (insn.id == ARM64_INS_SUB && a.update_flags && a.op_count == 3);
    if (!compare || a.op_count < 2)
        return false;
    const cs_arm64_op& last = a.operands[a.op_count - 1];
    return last.type == ARM64_OP_IMM || last.type == ARM64_OP_REG;
}

bool Arm64InstructionSet::IsBoundsCheckCandidate(const cs_insn& insn) const
{
    // Any conditional b ("b.hi default" is the usual bounds check).
    if (insn.id != ARM64_INS_B)
        return false;
    const arm64_cc cc = insn.detail->arm64.cc;
    return cc != ARM64_CC_INVALID && cc != ARM64_CC_AL && cc != ARM64_CC_NV;
}

void Arm64InstructionSet::RecordCompare(const cs_insn& insn, BlockTrackingState& bs) const
{
    if (!IsCompareForm(insn))
        return;
    const cs_arm64& a = insn.detail->arm64;
    const cs_arm64_op& last = a.operands[a.op_count - 1];
    int64_t k = 0;
    if (last.type == ARM64_OP_IMM) {
        k = last.imm;
        if (last.shift.type == ARM64_SFT_LSL && last.shift.value < 63)
            k = static_cast<int64_t>(static_cast<uint64_t>(k) << last.shift.value);
    } else {
        // A bound too large for an immediate is loaded first:
        // "mov w9, #300; cmp w8, w9".
        uint64_t constant = 0;
        if (!bs.ConstantOf(bs.ValueOf(TrackedLocation::Reg(RegisterFamily(last.reg))), constant))
            return;
        k = static_cast<int64_t>(constant);
    }
    const cs_arm64_op& source = insn.id == ARM64_INS_SUB ? a.operands[1] : a.operands[0];
    if (source.type != ARM64_OP_REG)
        return;
    bs.comparedValue = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(source.reg)));
    bs.bound = insn.id == ARM64_INS_CMN ? -k : k;
    bs.compareLive = true;
}

// Values follow loads and stores of stack slots ("str w8, [sp, #12]" ...
// "ldr w8, [sp, #12]" at -O0), register moves and extensions, constants
// ("mov w9, #300"), and additions of constants: "sub w8, w0, #2" makes w8
// the switch value less 2, so a bound proved for w0 carries over to w8 with
// its offset.
void Arm64InstructionSet::TrackValues(const cs_insn& insn, BlockTrackingState& bs) const
{
    const cs_arm64& a = insn.detail->arm64;
    const unsigned id = insn.id;

    // The new fact, worked out before anything is removed.
    bool haveFact = false;
    TrackedLocation target;
    uint32_t value = 0;
    bool derivedFromBound = false;
    int64_t derivedOffset = 0;

    if ((id == ARM64_INS_LDR || id == ARM64_INS_LDUR || id == ARM64_INS_STR || id == ARM64_INS_STUR) && !a.writeback &&
        a.op_count == 2 && a.operands[0].type == ARM64_OP_REG && IsArm64GeneralRegister(a.operands[0].reg) &&
        a.operands[1].type == ARM64_OP_MEM && a.operands[1].mem.index == ARM64_REG_INVALID &&
        a.operands[1].mem.base != ARM64_REG_INVALID) {
        const TrackedLocation reg = TrackedLocation::Reg(RegisterFamily(a.operands[0].reg));
        const TrackedLocation slot = TrackedLocation::Slot(RegisterFamily(a.operands[1].mem.base),
                                                           a.operands[1].mem.disp,
                                                           IsArm64W(a.operands[0].reg) ? 4 : 8);
        const bool load = id == ARM64_INS_LDR || id == ARM64_INS_LDUR;
        haveFact = true;
        target = load ? reg : slot;
        value = bs.ValueOf(load ? slot : reg);
    } else if ((id == ARM64_INS_MOV || id == ARM64_INS_MOVZ || id == ARM64_INS_MOVN) && a.op_count == 2 &&
               a.operands[0].type == ARM64_OP_REG) {
        const cs_arm64_op& src = a.operands[1];
        if (src.type == ARM64_OP_REG) {
            haveFact = true;
            target = TrackedLocation::Reg(RegisterFamily(a.operands[0].reg));
            value = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(src.reg)));
        } else if (src.type == ARM64_OP_IMM) {
            uint64_t constant = static_cast<uint64_t>(src.imm);
            if (src.shift.type == ARM64_SFT_LSL && src.shift.value < 64)
                constant <<= src.shift.value;
            if (IsArm64W(a.operands[0].reg))
                constant &= 0xFFFFFFFFull;
            haveFact = true;
            target = TrackedLocation::Reg(RegisterFamily(a.operands[0].reg));
            value = bs.ValueOf(TrackedLocation::Const(constant));
        }
    } else if ((id == ARM64_INS_SXTB || id == ARM64_INS_SXTH || id == ARM64_INS_UXTB || id == ARM64_INS_UXTH) &&
               a.op_count == 2 && a.operands[0].type == ARM64_OP_REG && a.operands[1].type == ARM64_OP_REG) {
        haveFact = true;
        target = TrackedLocation::Reg(RegisterFamily(a.operands[0].reg));
        value = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(a.operands[1].reg)));
    } else if ((id == ARM64_INS_ADD || id == ARM64_INS_SUB) && a.op_count == 3 && a.operands[0].type == ARM64_OP_REG &&
               a.operands[1].type == ARM64_OP_REG) {
        const cs_arm64_op& third = a.operands[2];
        bool known = false;
        int64_t k = 0;
        if (third.type == ARM64_OP_IMM) {
            k = third.imm;
            if (third.shift.type == ARM64_SFT_LSL && third.shift.value < 63)
                k = static_cast<int64_t>(static_cast<uint64_t>(k) << third.shift.value);
            known = true;
        } else if (third.type == ARM64_OP_REG) {
            uint64_t constant = 0;
            const TrackedFact* f = bs.Find(TrackedLocation::Reg(RegisterFamily(third.reg)));
            if (f != nullptr && bs.ConstantOf(f->value, constant)) {
                k = static_cast<int64_t>(constant);
                known = true;
            }
        }
        if (known) {
            const uint32_t source = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(a.operands[1].reg)));
            const int64_t offset = id == ARM64_INS_ADD ? -k : k;
            value = bs.Fresh();
            bs.derived.push_back({value, offset, source});
            haveFact = true;
            target = TrackedLocation::Reg(RegisterFamily(a.operands[0].reg));
            if (bs.boundActive && source == bs.boundedValue) {
                derivedFromBound = true;
                derivedOffset = offset;
            }
        }
    }

    // Remove what the instruction overwrites.
    RegisterList written;
    WrittenRegisters(insn, written);
    for (uint32_t r : written)
        bs.RemoveRegister(r);
    // A store (str, stur, stp, strb, ...) overwrites the slots its bytes
    // overlap.
    if (insn.mnemonic[0] == 's' && insn.mnemonic[1] == 't') {
        int64_t bytes = 0;
        const cs_arm64_op* mem = nullptr;
        for (unsigned i = 0; i < a.op_count; ++i) {
            const cs_arm64_op& op = a.operands[i];
            if (op.type == ARM64_OP_REG)
                bytes += IsArm64W(op.reg) ? 4 : 8;
            else if (op.type == ARM64_OP_MEM)
                mem = &op;
        }
        if (mem != nullptr && mem->mem.base != ARM64_REG_INVALID) {
            const uint32_t base = RegisterFamily(mem->mem.base);
            const int64_t lo = mem->mem.disp;
            const int64_t hi = lo + std::max<int64_t>(bytes, 1);
            bs.RemoveIf([&](const TrackedFact& f) {
                return f.location.kind == TrackedLocation::StackSlot && f.location.reg == base &&
                       f.location.disp < hi && f.location.disp + f.location.width > lo;
            });
        }
    }
    if (haveFact) {
        bs.Set(target, value);
        if (derivedFromBound) {
            bs.boundedValue = value;
            bs.boundCount -= derivedOffset;
        }
    }
}

// The table patterns followed here:
//
// clang and MSVC, entries relative to the table or to a label:
//     adrp  x9, TABLE@PAGE
//     add   x9, x9, TABLE@PAGEOFF        ; constants: x9 = TABLE
//     ldrsw x8, [x9, x8, lsl #2]         ; entry load (width 4, signed)
//     add   x8, x9, x8                   ; entry + base (x9, or an adr label)
//     br    x8
// clang's compressed tables (the default): byte or halfword entries that
// count instructions from a label, scaled by 4:
//     adrp  x9, TABLE@PAGE ; add x9, x9, TABLE@PAGEOFF
//     adr   x10, LABEL
//     ldrb  w11, [x9, x8]                ; or ldrh w11, [x9, x8, lsl #1]
//     add   x10, x10, x11, lsl #2
//     br    x10
//
// The entry count comes from the bounds check before the load
// ("cmp w8, #N-1; b.hi default"), followed through the value tracking.
void Arm64InstructionSet::TrackJumpTable(uint64_t imageBase, const cs_insn& insn, const BlockConstantLists& lists,
                                         BlockTrackingState& bs, FunctionTrackingState& fs) const
{
    const bool compare = IsCompareForm(insn);
    if (!compare && ModifiesFlags(insn))
        bs.compareLive = false;
    TablePattern& p = bs.pattern;
    const cs_arm64& a = insn.detail->arm64;
    const unsigned id = insn.id;
    uint8_t width = 0;
    bool isSigned = false;
    switch (id) {
    case ARM64_INS_LDRSW: width = 4; isSigned = true; break;
    case ARM64_INS_LDRB: width = 1; break;
    case ARM64_INS_LDRSB: width = 1; isSigned = true; break;
    case ARM64_INS_LDRH: width = 2; break;
    case ARM64_INS_LDRSH: width = 2; isSigned = true; break;
    default: break;
    }
    if (width != 0 && a.op_count == 2 && a.operands[0].type == ARM64_OP_REG && a.operands[1].type == ARM64_OP_MEM &&
        a.operands[1].mem.index != ARM64_REG_INVALID) {
        if (const uint64_t* table =
                BlockConstantLists::Lookup(lists.constants, RegisterFamily(a.operands[1].mem.base))) {
            p = TablePattern{};
            p.active = true;
            p.tableAddress = *table;
            p.width = width;
            p.isSigned = isSigned;
            p.entryReg = RegisterFamily(a.operands[0].reg);
            p.count = BoundCount(bs, RegisterFamily(a.operands[1].mem.index));
        }
    } else if (id == ARM64_INS_ADD && p.active && a.op_count == 3 && a.operands[0].type == ARM64_OP_REG &&
               a.operands[1].type == ARM64_OP_REG && a.operands[2].type == ARM64_OP_REG &&
               RegisterFamily(a.operands[2].reg) == p.entryReg &&
               (a.operands[2].shift.type == ARM64_SFT_INVALID || a.operands[2].shift.type == ARM64_SFT_LSL)) {
        if (const uint64_t* base = BlockConstantLists::Lookup(lists.constants, RegisterFamily(a.operands[1].reg))) {
            p.entryBase = *base;
            p.shift = a.operands[2].shift.type == ARM64_SFT_LSL ? static_cast<uint8_t>(a.operands[2].shift.value) : 0;
            p.targetReg = RegisterFamily(a.operands[0].reg);
        }
    } else if (id == ARM64_INS_BR && p.active && p.targetReg != 0 && a.op_count >= 1 &&
               a.operands[0].type == ARM64_OP_REG && RegisterFamily(a.operands[0].reg) == p.targetReg) {
        RecordJumpTable(fs, insn.address, p.tableAddress, p.entryBase, p.width, p.isSigned, p.shift, p.count, 0, -1);
    } else if (compare) {
        RecordCompare(insn, bs);
    } else if (IsBoundsCheckCandidate(insn)) {
        const arm64_cc cc = a.cc;
        // b.hi (unsigned) or b.gt (signed) to the default; with any other
        // condition the block's facts hold on the fall-through path as well.
        const bool check = cc == ARM64_CC_GT || (cc == ARM64_CC_HI && bs.bound >= 0);
        if (!SaveBoundsCheck(insn, check, bs, fs) && bs.boundActive)
            StoreBoundFacts(fs, insn.address + insn.size, SaveBoundFacts(bs, bs.boundedValue, bs.boundCount));
    }
}

void Arm64InstructionSet::RecordDataReferences(uint64_t imageBase, const cs_insn& insn, BlockConstantLists& lists,
                                               FunctionTrackingState& fs) const
{
    // Tables placed inside the function's code: literal loads ("ldr w8,
    // LABEL"), and indexed loads from an adr address ("adr x9, TABLE;
    // ldrb w8, [x9, x8]").
    auto inside = [&](uint64_t a) { return a >= fs.start && a < fs.end; };
    switch (insn.id) {
    case ARM64_INS_LDRB: case ARM64_INS_LDR: case ARM64_INS_LDRH:
    case ARM64_INS_LDRSB: case ARM64_INS_LDRSH: case ARM64_INS_LDRSW: break;
    default: return;
    }
    const cs_arm64& a = insn.detail->arm64;
    for (unsigned i = 0; i < a.op_count; ++i) {
        const cs_arm64_op& op = a.operands[i];
        if (op.type != ARM64_OP_MEM)
            continue;
        if (op.mem.base == ARM64_REG_INVALID) {
            if (inside(static_cast<uint64_t>(op.mem.disp)))
                fs.dataReferences.push_back({static_cast<uint64_t>(op.mem.disp), false, 0});
        } else if (op.mem.index != ARM64_REG_INVALID) {
            const uint32_t base = RegisterFamily(op.mem.base);
            if (const uint64_t* adr = BlockConstantLists::Lookup(lists.adrs, base))
                if (inside(*adr))
                    fs.dataReferences.push_back({*adr, false, base});
        }
    }
}
