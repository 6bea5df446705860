// x64 and 32-bit x86: register value tracking, bounds checks, the jump-table
// patterns of MSVC and clang, and data references inside functions.

#include "analysis/arch/x86/X86InstructionSet.h"
#include "analysis/arch/x86/X86Flags.h"

#include <algorithm>

namespace {

uint32_t X86Family(unsigned reg)
{
    switch (reg) {
    case X86_REG_RAX: case X86_REG_EAX: case X86_REG_AX: case X86_REG_AL: return X86_REG_RAX;
    case X86_REG_RBX: case X86_REG_EBX: case X86_REG_BX: case X86_REG_BL: return X86_REG_RBX;
    case X86_REG_RCX: case X86_REG_ECX: case X86_REG_CX: case X86_REG_CL: return X86_REG_RCX;
    case X86_REG_RDX: case X86_REG_EDX: case X86_REG_DX: case X86_REG_DL: return X86_REG_RDX;
    case X86_REG_RSI: case X86_REG_ESI: case X86_REG_SI: case X86_REG_SIL: return X86_REG_RSI;
    case X86_REG_RDI: case X86_REG_EDI: case X86_REG_DI: case X86_REG_DIL: return X86_REG_RDI;
    case X86_REG_RBP: case X86_REG_EBP: case X86_REG_BP: case X86_REG_BPL: return X86_REG_RBP;
    case X86_REG_RSP: case X86_REG_ESP: case X86_REG_SP: case X86_REG_SPL: return X86_REG_RSP;
    default: break;
    }
    static const unsigned r64[] = {X86_REG_R8, X86_REG_R9, X86_REG_R10, X86_REG_R11,
                                   X86_REG_R12, X86_REG_R13, X86_REG_R14, X86_REG_R15};
    static const unsigned r32[] = {X86_REG_R8D, X86_REG_R9D, X86_REG_R10D, X86_REG_R11D,
                                   X86_REG_R12D, X86_REG_R13D, X86_REG_R14D, X86_REG_R15D};
    static const unsigned r16[] = {X86_REG_R8W, X86_REG_R9W, X86_REG_R10W, X86_REG_R11W,
                                   X86_REG_R12W, X86_REG_R13W, X86_REG_R14W, X86_REG_R15W};
    static const unsigned r8[] = {X86_REG_R8B, X86_REG_R9B, X86_REG_R10B, X86_REG_R11B,
                                  X86_REG_R12B, X86_REG_R13B, X86_REG_R14B, X86_REG_R15B};
    for (int i = 0; i < 8; ++i)
        if (reg == r64[i] || reg == r32[i] || reg == r16[i] || reg == r8[i])
            return r64[i];
    return reg;
}

// A memory operand that names one slot: [base + displacement], no index, no
// segment, not rip-relative.
bool IsX86StackSlot(const cs_x86_op& op)
{
    return op.type == X86_OP_MEM && op.mem.base != X86_REG_INVALID && op.mem.base != X86_REG_RIP &&
           op.mem.base != X86_REG_EIP && op.mem.index == X86_REG_INVALID && op.mem.segment == X86_REG_INVALID;
}

TrackedLocation X86Location(const cs_x86_op& op)
{
    if (op.type == X86_OP_REG)
        return TrackedLocation::Reg(X86Family(op.reg));
    return TrackedLocation::Slot(X86Family(op.mem.base), op.mem.disp, op.size);
}

bool Contains(const AnalysisVector<uint32_t>& v, uint32_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The numbers a byte or a halfword can hold; 0 for wider operands.
int64_t WidthRange(uint8_t bytes)
{
    return bytes == 1 ? 0x100 : bytes == 2 ? 0x10000 : 0;
}

// The smaller of two ranges, 0 standing for none.
int64_t NarrowerRange(int64_t a, int64_t b)
{
    if (a <= 0)
        return b;
    return b <= 0 ? a : std::min(a, b);
}

// A register operand whose write sets the whole family (32- and 64-bit
// registers; a 32-bit write clears the upper half on x64).
bool WritesWholeRegister(const cs_x86_op& op)
{
    return op.type == X86_OP_REG && op.size >= 4;
}

} // namespace

uint32_t X86InstructionSet::RegisterFamily(unsigned reg) const
{
    return X86Family(reg);
}

void X86InstructionSet::WrittenRegisters(const cs_insn& insn, RegisterList& out) const
{
    out.clear();
    const cs_detail* d = insn.detail;
    for (unsigned i = 0; i < d->regs_write_count; ++i)
        out.push_back(X86Family(d->regs_write[i]));
    const cs_x86& x = d->x86;
    for (unsigned i = 0; i < x.op_count; ++i)
        if (x.operands[i].type == X86_OP_REG && (x.operands[i].access & CS_AC_WRITE))
            out.push_back(X86Family(x.operands[i].reg));
}

bool X86InstructionSet::ModifiesFlags(const cs_insn& insn) const
{
    // The flags a bounds check (ja, jae, jb, jbe) tests: CF and ZF.
    return (X86Flags::StatusFlags(insn).written & (X86Flags::kCF | X86Flags::kZF)) != 0;
}

bool X86InstructionSet::IsCompareForm(const cs_insn& insn) const
{
    // "cmp reg, imm", "cmp [slot], imm", and the same with sub (MSVC
    // subtracts the lowest case first: "sub ecx, 2; cmp ecx, 5").
    if (insn.id != X86_INS_CMP && insn.id != X86_INS_SUB)
        return false;
    const cs_x86& x = insn.detail->x86;
    if (x.op_count != 2 || x.operands[1].type != X86_OP_IMM || x.operands[1].imm < 0)
        return false;
    return x.operands[0].type == X86_OP_REG || IsX86StackSlot(x.operands[0]);
}

bool X86InstructionSet::IsBoundsCheckCandidate(const cs_insn& insn) const
{
    // "cmp idx, N-1; ja default": an unsigned bounds check.
    return insn.id == X86_INS_JA;
}

void X86InstructionSet::RecordCompare(const cs_insn& insn, BlockTrackingState& bs) const
{
    if (!IsCompareForm(insn))
        return;
    const cs_x86& x = insn.detail->x86;
    const TrackedLocation compared = X86Location(x.operands[0]);
    bs.comparedValue = bs.ValueOf(compared);
    bs.bound = x.operands[1].imm;
    bs.compareLive = true;
    // The compared bytes lie below the location's range, and a byte or a
    // halfword below its own.
    bs.comparedRange = bs.RangeOf(compared);
    const int64_t width = WidthRange(x.operands[0].size);
    if (width > 0 && (bs.comparedRange <= 0 || width < bs.comparedRange))
        bs.comparedRange = width;
}

void X86InstructionSet::TrackValues(const cs_insn& insn, BlockTrackingState& bs) const
{
    // cdqe (eax sign-extended into rax) keeps the family's value: the index
    // stays the one the bounds check tested.
    if (insn.id == X86_INS_CDQE)
        return;
    const cs_x86& x = insn.detail->x86;
    // Copies between registers and stack slots carry the value along
    // (spills and reloads of the switch value at -O0, movsxd/movzx widening).
    bool haveCopy = false;
    TrackedLocation target;
    uint32_t value = 0;
    int64_t range = 0;
    if ((insn.id == X86_INS_MOV || insn.id == X86_INS_MOVSX || insn.id == X86_INS_MOVSXD || insn.id == X86_INS_MOVZX) &&
        x.op_count == 2) {
        const cs_x86_op& dst = x.operands[0];
        const cs_x86_op& src = x.operands[1];
        const bool dstOk = dst.type == X86_OP_REG || IsX86StackSlot(dst);
        const bool srcOk = src.type == X86_OP_REG || IsX86StackSlot(src);
        if (dstOk && srcOk) {
            haveCopy = true;
            target = X86Location(dst);
            value = bs.ValueOf(X86Location(src));
            range = bs.RangeOf(X86Location(src));
            // A sign extension keeps a range only below the source's sign bit.
            if (insn.id != X86_INS_MOV && insn.id != X86_INS_MOVZX && src.size < 8 &&
                range > (int64_t(1) << (8 * src.size - 1)))
                range = 0;
        }
        // A register narrower than its family keeps the family's other bits.
        if (dst.type == X86_OP_REG && !WritesWholeRegister(dst))
            range = 0;
        // "movzx eax, byte ptr [...]": below 256 (65,536 from a halfword),
        // whatever the source.
        if (insn.id == X86_INS_MOVZX && WritesWholeRegister(dst) && WidthRange(src.size) > 0) {
            if (!haveCopy) {
                haveCopy = true;
                target = X86Location(dst);
                value = bs.Fresh();
            }
            range = NarrowerRange(range, WidthRange(src.size));
        }
    }
    // "and eax, 63": below the mask + 1.
    if (insn.id == X86_INS_AND && x.op_count == 2 && WritesWholeRegister(x.operands[0]) &&
        x.operands[1].type == X86_OP_IMM && x.operands[1].imm >= 0) {
        const TrackedLocation reg = X86Location(x.operands[0]);
        range = NarrowerRange(bs.RangeOf(reg), x.operands[1].imm + 1);
        haveCopy = true;
        target = reg;
        value = bs.Fresh();
    }

    if (InGroup(insn, CS_GRP_CALL)) {
        // A call may change any register and any slot.
        bs.facts.clear();
    } else {
        RegisterList written;
        WrittenRegisters(insn, written);
        for (uint32_t r : written)
            bs.RemoveRegister(r);
        // Moving the stack pointer invalidates every slot.
        if (written.Contains(X86_REG_RSP))
            bs.RemoveIf([](const TrackedFact& f) { return f.location.kind == TrackedLocation::StackSlot; });
        // A store overwrites the slots it overlaps; an indexed store, any slot.
        for (unsigned i = 0; i < x.op_count; ++i) {
            const cs_x86_op& op = x.operands[i];
            if (op.type != X86_OP_MEM || !(op.access & CS_AC_WRITE))
                continue;
            const uint32_t base = op.mem.base == X86_REG_INVALID ? 0 : X86Family(op.mem.base);
            const bool indexed = op.mem.index != X86_REG_INVALID;
            const int64_t lo = op.mem.disp;
            const int64_t hi = lo + std::max<int64_t>(op.size, 1);
            bs.RemoveIf([&](const TrackedFact& f) {
                if (f.location.kind != TrackedLocation::StackSlot)
                    return false;
                if (indexed || f.location.reg != base)
                    return true;
                return f.location.disp < hi && f.location.disp + f.location.width > lo;
            });
        }
    }
    if (haveCopy)
        bs.Set(target, value, range);
}

bool X86InstructionSet::SetsRange(const cs_insn& insn) const
{
    if (insn.id != X86_INS_MOVZX && insn.id != X86_INS_AND)
        return false;
    const cs_x86& x = insn.detail->x86;
    if (x.op_count != 2 || !WritesWholeRegister(x.operands[0]))
        return false;
    return insn.id == X86_INS_MOVZX ? WidthRange(x.operands[1].size) > 0
                                    : x.operands[1].type == X86_OP_IMM && x.operands[1].imm >= 0;
}

void X86InstructionSet::TrackAddresses(const cs_insn& insn, BlockTrackingState& bs) const
{
    // x64 only: "lea rX, [rip+disp]" puts an address in rX (the table of
    // clang's table-relative pattern).
    if (!x64_)
        return;
    if (bs.leaAddresses.empty() && insn.id != X86_INS_LEA)
        return;
    RegisterList written;
    WrittenRegisters(insn, written);
    auto& lea = bs.leaAddresses;
    lea.erase(std::remove_if(lea.begin(), lea.end(), [&](const auto& e) { return written.Contains(e.first); }),
              lea.end());
    const cs_x86& x = insn.detail->x86;
    if (insn.id == X86_INS_LEA && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
        x.operands[1].type == X86_OP_MEM && x.operands[1].mem.base == X86_REG_RIP &&
        x.operands[1].mem.index == X86_REG_INVALID)
        lea.emplace_back(X86Family(x.operands[0].reg), insn.address + insn.size + x.operands[1].mem.disp);
}

// The table patterns followed here, each ending in an indirect jump:
//
// MSVC x64, entries image-relative (RVA), image base in a register:
//     lea   rdx, [rip+__ImageBase]        ; imageBaseRegisters
//     mov   ecx, dword ptr [rdx+rax*4+TABLE_RVA]
//     add   rcx, rdx
//     jmp   rcx
// MSVC x64 with a byte index table in front (sparse cases):
//     movzx eax, byte ptr [rdx+rax+INDEX_RVA]
//     mov   ecx, dword ptr [rdx+rax*4+TABLE_RVA]
//     add   rcx, rdx
//     jmp   rcx
// clang x64, entries relative to the table itself:
//     lea    rcx, [rip+TABLE]
//     movsxd rax, dword ptr [rcx+rax*4]
//     add    rax, rcx
//     jmp    rax
// x86, absolute entries:
//     jmp   dword ptr [eax*4+TABLE]
// or through a register:
//     mov   eax, dword ptr [eax*4+TABLE]
//     jmp   eax
// x86 with a byte index table:
//     movzx eax, byte ptr [eax+INDEX]
//     jmp   dword ptr [eax*4+TABLE]
//
// The entry count comes from the bounds check before the table load
// ("cmp idx, N-1; ja default"), followed through copies of the index. Where
// no check is seen, the index's own range stands for it: clang leaves the
// check out when the table covers every number the index can hold
// ("movzx eax, al" for a switch on an unsigned char with 256 cases, "and
// ecx, 63" for a switch on the low six bits).
void X86InstructionSet::TrackJumpTable(uint64_t imageBase, const cs_insn& insn, const BlockConstantLists& lists,
                                       BlockTrackingState& bs, FunctionTrackingState& fs) const
{
    const bool compare = IsCompareForm(insn);
    if (!compare && ModifiesFlags(insn))
        bs.compareLive = false;
    TablePattern& p = bs.pattern;
    const cs_x86& x = insn.detail->x86;
    const bool x64 = x64_;
    auto record = [&](uint64_t table, uint64_t base, uint8_t width, bool isSigned, uint8_t shift, int64_t count,
                      uint64_t indexTable, int64_t indexCount, bool countFromRange) {
        JumpTableRecord& r =
            RecordJumpTable(fs, insn.address, table, base, width, isSigned, shift, count, indexTable, indexCount);
        r.countFromRange = countFromRange;
        r.factsInherited = bs.boundActive;
    };
    // The entry count for a table indexed by the register: the bound a check
    // proved, or the index's own range.
    auto entryCount = [&](unsigned index, bool& fromRange) {
        return IndexCount(bs, index == X86_REG_INVALID ? 0 : X86Family(index), fromRange);
    };
    switch (insn.id) {
    case X86_INS_MOVZX:
        // The byte index table: "movzx r32, byte ptr [base+idx+INDEX]".
        if (x.op_count == 2 && x.operands[0].type == X86_OP_REG && x.operands[1].type == X86_OP_MEM &&
            x.operands[1].size == 1 && x.operands[1].mem.scale == 1) {
            const x86_op_mem& m = x.operands[1].mem;
            p.byteIndexReg = X86Family(x.operands[0].reg);
            p.indexTable = x64 ? imageBase + m.disp : static_cast<uint32_t>(m.disp);
            const uint64_t a1 = static_cast<uint64_t>(
                BoundCount(bs, m.index == X86_REG_INVALID ? 0 : X86Family(m.index)));
            const uint64_t a2 = static_cast<uint64_t>(
                BoundCount(bs, m.base == X86_REG_INVALID ? 0 : X86Family(m.base)));
            p.indexCount = static_cast<int64_t>(std::min(a1, a2));
        }
        break;
    case X86_INS_MOV:
        // The entry load: x64 "mov r32, dword ptr [base+idx*4+TABLE_RVA]",
        // x86 "mov r32, dword ptr [idx*4+TABLE]".
        if (x.op_count == 2 && x.operands[0].type == X86_OP_REG && x.operands[1].type == X86_OP_MEM &&
            x.operands[1].size == 4 && x.operands[1].mem.scale == 4 &&
            (x64 ? x.operands[1].mem.base != X86_REG_INVALID : x.operands[1].mem.base == X86_REG_INVALID)) {
            const x86_op_mem& m = x.operands[1].mem;
            const uint32_t byteIndexReg = p.byteIndexReg;
            const uint64_t byteTable = p.indexTable;
            const int64_t byteCount = p.indexCount;
            p = TablePattern{};
            p.byteIndexReg = byteIndexReg;
            p.indexTable = byteTable;
            p.indexCount = byteCount;
            p.active = true;
            p.entryReg = X86Family(x.operands[0].reg);
            p.baseReg = m.base == X86_REG_INVALID ? 0 : X86Family(m.base);
            p.tableAddress = x64 ? imageBase + m.disp : static_cast<uint32_t>(m.disp);
            p.entryBase = x64 ? imageBase : 0;
            p.width = 4;
            if (!x64)
                p.targetReg = p.entryReg;
            const bool viaIndex = m.index != X86_REG_INVALID && X86Family(m.index) == byteIndexReg && byteTable != 0;
            if (!viaIndex) {
                p.indexTable = 0;
                p.count = entryCount(m.index, p.countFromRange);
            }
        }
        break;
    case X86_INS_MOVSXD:
        // clang's entry load: "movsxd rY, dword ptr [rX+idx*4]" with rX from
        // "lea rX, [rip+TABLE]".
        if (x64 && x.op_count == 2 && x.operands[0].type == X86_OP_REG && x.operands[1].type == X86_OP_MEM &&
            x.operands[1].size == 4 && x.operands[1].mem.scale == 4 && x.operands[1].mem.disp == 0 &&
            x.operands[1].mem.index != X86_REG_INVALID && x.operands[1].mem.base != X86_REG_INVALID) {
            const x86_op_mem& m = x.operands[1].mem;
            const uint32_t base = X86Family(m.base);
            for (const auto& e : bs.leaAddresses)
                if (e.first == base) {
                    p = TablePattern{};
                    p.active = true;
                    p.tableAddress = p.entryBase = e.second;
                    p.width = 4;
                    p.isSigned = true;
                    p.entryReg = X86Family(x.operands[0].reg);
                    p.baseReg = base;
                    p.count = entryCount(m.index, p.countFromRange);
                    p.tableRelative = true;
                    break;
                }
        }
        break;
    case X86_INS_ADD:
        // The entry made an address: clang "add rY, rX" (either order), MSVC
        // "add rcx, rdx" with rdx the image base.
        if (p.active && x.op_count == 2 && x.operands[0].type == X86_OP_REG && x.operands[1].type == X86_OP_REG) {
            const uint32_t d = X86Family(x.operands[0].reg);
            const uint32_t s = X86Family(x.operands[1].reg);
            if (p.tableRelative) {
                if ((d == p.entryReg && s == p.baseReg) || (d == p.baseReg && s == p.entryReg))
                    p.targetReg = d;
            } else if (d == p.entryReg && s == p.baseReg) {
                fs.addImageBase = true;
                if (Contains(fs.imageBaseRegisters, s))
                    p.targetReg = p.entryReg;
            }
        }
        break;
    case X86_INS_JMP:
        // "jmp reg" with the pattern's target register, or x86
        // "jmp dword ptr [idx*4+TABLE]".
        if (x.op_count == 1 && x.operands[0].type == X86_OP_REG) {
            if (p.active && p.targetReg != 0 && X86Family(x.operands[0].reg) == p.targetReg)
                record(p.tableAddress, p.entryBase, p.width, p.isSigned, p.shift, p.count, p.indexTable, p.indexCount,
                       p.countFromRange);
        } else if (!x64 && x.op_count == 1 && x.operands[0].type == X86_OP_MEM && x.operands[0].size == 4 &&
                   x.operands[0].mem.scale == 4 && x.operands[0].mem.base == X86_REG_INVALID &&
                   x.operands[0].mem.index != X86_REG_INVALID) {
            const x86_op_mem& m = x.operands[0].mem;
            const bool viaIndex = X86Family(m.index) == p.byteIndexReg && p.indexTable != 0;
            bool fromRange = false;
            const int64_t count = viaIndex ? -1 : entryCount(m.index, fromRange);
            record(static_cast<uint32_t>(m.disp), 0, 4, false, 0, count, viaIndex ? p.indexTable : 0,
                   viaIndex ? p.indexCount : -1, fromRange);
        }
        break;
    case X86_INS_CMP:
    case X86_INS_SUB:
        RecordCompare(insn, bs);
        break;
    case X86_INS_JA:
        if (!SaveBoundsCheck(insn, true, bs, fs))
            SaveRanges(insn, false, bs, fs);
        break;
    default:
        // Any other conditional jump passes the ranges on; "je" leaves the
        // compared number out of them on the way on.
        if (InGroup(insn, CS_GRP_JUMP) && insn.id != X86_INS_JMP && insn.id != X86_INS_LJMP)
            SaveRanges(insn, insn.id == X86_INS_JE, bs, fs);
        break;
    }
}

void X86InstructionSet::RecordDataReferences(uint64_t imageBase, const cs_insn& insn, BlockConstantLists& lists,
                                             FunctionTrackingState& fs) const
{
    // Tables that MSVC places inside the function's code: found by the
    // indexed byte or dword reads of them, so that the walk does not decode
    // them as instructions.
    auto inside = [&](uint64_t a) { return a >= fs.start && a < fs.end; };
    const cs_x86& x = insn.detail->x86;
    if (insn.id == X86_INS_LEA) {
        // x64 "lea reg, [rip+__ImageBase]": reg holds the image base.
        if (x64_ && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
            x.operands[1].mem.base == X86_REG_RIP && x.operands[1].mem.index == X86_REG_INVALID &&
            insn.address + insn.size + x.operands[1].mem.disp == imageBase) {
            const uint32_t reg = X86Family(x.operands[0].reg);
            if (!Contains(fs.imageBaseRegisters, reg))
                fs.imageBaseRegisters.push_back(reg);
        }
        return;
    }
    for (unsigned i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type != X86_OP_MEM || (op.size != 1 && op.size != 4))
            continue;
        const bool hasBase = op.mem.base != X86_REG_INVALID;
        const bool hasIndex = op.mem.index != X86_REG_INVALID;
        if (!x64_) {
            // x86: "[reg+TABLE]" or "[idx*4+TABLE]" with an absolute address.
            if (!hasBase && !hasIndex)
                continue;
            const uint64_t address = static_cast<uint32_t>(op.mem.disp);
            if (inside(address))
                fs.dataReferences.push_back({address, op.size == 4, hasBase ? X86Family(op.mem.base) : 0});
        } else {
            // x64: "[base+idx*s+RVA]" with base the image base (checked
            // later, when the image-base registers are known).
            if (!hasBase || !hasIndex)
                continue;
            const uint64_t address = imageBase + op.mem.disp;
            if (!inside(address))
                continue;
            fs.dataReferences.push_back({address, op.size == 4, X86Family(op.mem.base)});
            if (op.mem.scale == 1)
                fs.dataReferences.push_back({address, op.size == 4, X86Family(op.mem.index)});
        }
    }
}

std::optional<uint64_t> X86InstructionSet::AccessedAddress(const cs_insn& insn) const
{
    if (insn.id == X86_INS_LEA || insn.id == X86_INS_NOP)
        return std::nullopt;
    const cs_x86& x = insn.detail->x86;
    for (unsigned i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type != X86_OP_MEM || op.mem.segment != X86_REG_INVALID)
            continue;
        if (x64_) {
            // x64 "[rip+disp]": the only form that names an address by itself.
            if (op.mem.base == X86_REG_RIP && op.mem.index == X86_REG_INVALID)
                return insn.address + insn.size + op.mem.disp;
        } else if (op.mem.disp != 0) {
            // x86 "[disp]", "[reg+disp]", "[idx*s+disp]": the displacement is
            // the address of what is read (a table or a variable) when it
            // lies in the image.
            return static_cast<uint32_t>(op.mem.disp);
        }
    }
    return std::nullopt;
}

bool X86InstructionSet::IsTableReference(const DataReference& reference, const FunctionTrackingState& fs) const
{
    // x64: only reads relative to a register that holds the image base.
    return !x64_ || Contains(fs.imageBaseRegisters, reference.reg);
}

uint64_t X86InstructionSet::TableEntryTarget(uint64_t imageBase, uint32_t entry) const
{
    return x64_ ? imageBase + entry : entry;
}

bool X86InstructionSet::ReadsTableOutsideFunction(const JumpTableRecord& record) const
{
    // x64 tables outside the function are clang's table-relative ones
    // (entries relative to the table itself).
    return !x64_ || record.tableAddress == record.base;
}
