// BinaryAnalyzer: register value tracking, bounds checks, jump tables, call
// targets and data references inside functions.

#include "analysis/BlockTracking.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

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

bool IsArm64GeneralRegister(unsigned reg)
{
    return (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W28) || (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28);
}

bool IsArm64W(unsigned reg)
{
    return reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30;
}

// A small fixed set of register families (no heap: this runs per instruction).
struct RegisterList {
    uint32_t items[48];
    unsigned count = 0;
    void clear() { count = 0; }
    void push_back(uint32_t r)
    {
        if (count < 48)
            items[count++] = r;
    }
    const uint32_t* begin() const { return items; }
    const uint32_t* end() const { return items + count; }
};

bool Contains(const RegisterList& v, uint32_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Registers the instruction writes, by family.
void WrittenRegisters(MachineKind kind, const cs_insn& insn, RegisterList& out)
{
    out.clear();
    const cs_detail* d = insn.detail;
    for (unsigned i = 0; i < d->regs_write_count; ++i)
        out.push_back(RegisterFamily(kind, d->regs_write[i]));
    if (kind == kMachineArm64) {
        const cs_arm64& a = d->arm64;
        const bool bogus = CapstoneCompat::Arm64OperandWriteIsBogus(insn.id);
        for (unsigned i = 0; i < a.op_count; ++i) {
            const cs_arm64_op& op = a.operands[i];
            if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE) && !bogus)
                out.push_back(RegisterFamily(kind, op.reg));
            if (op.type == ARM64_OP_MEM && a.writeback && op.mem.base != ARM64_REG_INVALID)
                out.push_back(RegisterFamily(kind, op.mem.base));
        }
    } else {
        const cs_x86& x = d->x86;
        for (unsigned i = 0; i < x.op_count; ++i)
            if (x.operands[i].type == X86_OP_REG && (x.operands[i].access & CS_AC_WRITE))
                out.push_back(RegisterFamily(kind, x.operands[i].reg));
    }
}

bool Contains(const AnalysisVector<uint32_t>& v, uint32_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

BoundSnapshot SaveBoundFacts(const BlockTrackingState& bs, uint32_t value, int64_t count)
{
    BoundSnapshot s;
    s.count = count;
    for (const TrackedFact& f : bs.facts) {
        if (f.location.kind == TrackedLocation::Constant)
            continue;
        uint64_t constant = 0;
        if (f.value != value && bs.ConstantOf(f.value, constant)) {
            // A register or slot holding a known constant.
            s.constants.emplace_back(f.location, constant);
            continue;
        }
        if (f.value == value) {
            s.bounded.push_back(f.location);
            continue;
        }
        for (const DerivedValue& d : bs.derived)
            if (d.source == value && d.value == f.value) {
                s.derived.emplace_back(f.location, d.offset);
                break;
            }
    }
    return s;
}

int64_t BoundCount(BlockTrackingState& bs, uint32_t family)
{
    if (!bs.boundActive || bs.boundCount <= 0)
        return -1;
    const TrackedFact* f = bs.Find(TrackedLocation::Reg(family));
    if (f == nullptr || f->value != bs.boundedValue)
        return -1;
    return bs.boundCount;
}

void StoreBoundFacts(FunctionTrackingState& fs, uint64_t fallThrough, BoundSnapshot snapshot)
{
    fs.savedFacts[fallThrough] = std::move(snapshot);
    fs.savedFactsLog.push_back(fallThrough);
    fs.boundsFallThroughs.push_back(fallThrough);
}

} // namespace

uint32_t RegisterFamily(MachineKind kind, unsigned reg)
{
    if (kind == kMachineArm64) {
        if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W28)
            return ARM64_REG_X0 + (reg - ARM64_REG_W0);
        return reg;
    }
    return X86Family(reg);
}

bool ModifiesFlags(MachineKind kind, const cs_insn& insn)
{
    if (kind == kMachineArm64)
        return insn.detail->arm64.update_flags;
    constexpr uint64_t mask = X86_EFLAGS_MODIFY_CF | X86_EFLAGS_MODIFY_ZF | X86_EFLAGS_RESET_CF | X86_EFLAGS_RESET_ZF |
                              X86_EFLAGS_SET_CF | X86_EFLAGS_SET_ZF | X86_EFLAGS_UNDEFINED_CF | X86_EFLAGS_UNDEFINED_ZF;
    return (insn.detail->x86.eflags & mask) != 0;
}

bool IsCompareForm(MachineKind kind, const cs_insn& insn)
{
    if (kind == kMachineArm64) {
        const cs_arm64& a = insn.detail->arm64;
        const bool compare = insn.id == ARM64_INS_CMP || insn.id == ARM64_INS_CMN ||
                             (insn.id == ARM64_INS_SUB && a.update_flags && a.op_count == 3);
        if (!compare || a.op_count < 2)
            return false;
        const cs_arm64_op& last = a.operands[a.op_count - 1];
        return last.type == ARM64_OP_IMM || last.type == ARM64_OP_REG;
    }
    if (insn.id != X86_INS_CMP && insn.id != X86_INS_SUB)
        return false;
    const cs_x86& x = insn.detail->x86;
    if (x.op_count != 2 || x.operands[1].type != X86_OP_IMM || x.operands[1].imm < 0)
        return false;
    return x.operands[0].type == X86_OP_REG || IsX86StackSlot(x.operands[0]);
}

bool IsBoundsCheckCandidate(MachineKind kind, const cs_insn& insn)
{
    if (kind == kMachineArm64) {
        if (insn.id != ARM64_INS_B)
            return false;
        const arm64_cc cc = insn.detail->arm64.cc;
        return cc != ARM64_CC_INVALID && cc != ARM64_CC_AL && cc != ARM64_CC_NV;
    }
    return insn.id == X86_INS_JA;
}

BlockTrackingState BinaryAnalyzer::InheritBoundFacts(FunctionTrackingState& state, uint64_t blockStart)
{
    BlockTrackingState bs;
    if (!state.inheritanceEnabled || state.IsSplitLeader(blockStart))
        return bs;
    auto it = state.savedFacts.find(blockStart);
    if (it == state.savedFacts.end())
        return bs;
    const BoundSnapshot& s = it->second;
    state.inheritedRanges.emplace_back(blockStart, blockStart);
    const uint32_t bounded = bs.Fresh();
    for (const TrackedLocation& l : s.bounded)
        bs.Set(l, bounded);
    for (const auto& d : s.derived) {
        const uint32_t v = bs.Fresh();
        bs.derived.push_back({v, d.second, bounded});
        bs.Set(d.first, v);
    }
    for (const auto& c : s.constants)
        bs.Set(c.first, bs.ValueOf(TrackedLocation::Const(c.second)));
    bs.boundActive = true;
    bs.boundedValue = bounded;
    bs.boundCount = s.count;
    return bs;
}

void BinaryAnalyzer::RecordCompare(MachineKind kind, const cs_insn& insn, BlockTrackingState& bs)
{
    if (!IsCompareForm(kind, insn))
        return;
    if (kind == kMachineArm64) {
        const cs_arm64& a = insn.detail->arm64;
        const cs_arm64_op& last = a.operands[a.op_count - 1];
        int64_t k = 0;
        if (last.type == ARM64_OP_IMM) {
            k = last.imm;
            if (last.shift.type == ARM64_SFT_LSL && last.shift.value < 63)
                k = static_cast<int64_t>(static_cast<uint64_t>(k) << last.shift.value);
        } else {
            uint64_t constant = 0;
            if (!bs.ConstantOf(bs.ValueOf(TrackedLocation::Reg(RegisterFamily(kind, last.reg))), constant))
                return;
            k = static_cast<int64_t>(constant);
        }
        const cs_arm64_op& source = insn.id == ARM64_INS_SUB ? a.operands[1] : a.operands[0];
        if (source.type != ARM64_OP_REG)
            return;
        bs.comparedValue = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(kind, source.reg)));
        bs.bound = insn.id == ARM64_INS_CMN ? -k : k;
        bs.compareLive = true;
        return;
    }
    const cs_x86& x = insn.detail->x86;
    bs.comparedValue = bs.ValueOf(X86Location(x.operands[0]));
    bs.bound = x.operands[1].imm;
    bs.compareLive = true;
}

void BinaryAnalyzer::ReplayBoundsBlock(MachineKind kind, csh handle, const uint8_t* code, size_t size,
                                       uint64_t blockStart, uint64_t branchAddress, BlockTrackingState& bs)
{
    BlockTrackingState fresh;
    fresh.leaAddresses = bs.leaAddresses;
    fresh.pattern = bs.pattern;
    ScratchLease scratch(handle);
    cs_insn* insn = scratch->insn;
    if (insn == nullptr)
        return;
    uint64_t address = blockStart;
    while (size > 0 && address < branchAddress && cs_disasm_iter(handle, &code, &size, &address, insn)) {
        if (IsCompareForm(kind, *insn))
            RecordCompare(kind, *insn, fresh);
        else if (ModifiesFlags(kind, *insn))
            fresh.compareLive = false;
        if (kind == kMachineArm64)
            TrackArm64Values(*insn, fresh);
        else
            TrackX86Values(kind, *insn, fresh);
    }
    fresh.replayed = true;
    bs = std::move(fresh);
}

void BinaryAnalyzer::TrackArm64Values(const cs_insn& insn, BlockTrackingState& bs)
{
    const MachineKind kind = kMachineArm64;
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
        const TrackedLocation reg = TrackedLocation::Reg(RegisterFamily(kind, a.operands[0].reg));
        const TrackedLocation slot = TrackedLocation::Slot(RegisterFamily(kind, a.operands[1].mem.base),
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
            target = TrackedLocation::Reg(RegisterFamily(kind, a.operands[0].reg));
            value = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(kind, src.reg)));
        } else if (src.type == ARM64_OP_IMM) {
            uint64_t constant = static_cast<uint64_t>(src.imm);
            if (src.shift.type == ARM64_SFT_LSL && src.shift.value < 64)
                constant <<= src.shift.value;
            if (IsArm64W(a.operands[0].reg))
                constant &= 0xFFFFFFFFull;
            haveFact = true;
            target = TrackedLocation::Reg(RegisterFamily(kind, a.operands[0].reg));
            value = bs.ValueOf(TrackedLocation::Const(constant));
        }
    } else if ((id == ARM64_INS_SXTB || id == ARM64_INS_SXTH || id == ARM64_INS_UXTB || id == ARM64_INS_UXTH) &&
               a.op_count == 2 && a.operands[0].type == ARM64_OP_REG && a.operands[1].type == ARM64_OP_REG) {
        haveFact = true;
        target = TrackedLocation::Reg(RegisterFamily(kind, a.operands[0].reg));
        value = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(kind, a.operands[1].reg)));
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
            const TrackedFact* f = bs.Find(TrackedLocation::Reg(RegisterFamily(kind, third.reg)));
            if (f != nullptr && bs.ConstantOf(f->value, constant)) {
                k = static_cast<int64_t>(constant);
                known = true;
            }
        }
        if (known) {
            const uint32_t source = bs.ValueOf(TrackedLocation::Reg(RegisterFamily(kind, a.operands[1].reg)));
            const int64_t offset = id == ARM64_INS_ADD ? -k : k;
            value = bs.Fresh();
            bs.derived.push_back({value, offset, source});
            haveFact = true;
            target = TrackedLocation::Reg(RegisterFamily(kind, a.operands[0].reg));
            if (bs.boundActive && source == bs.boundedValue) {
                derivedFromBound = true;
                derivedOffset = offset;
            }
        }
    }

    // Remove what the instruction overwrites.
    RegisterList written;
    WrittenRegisters(kind, insn, written);
    for (uint32_t r : written)
        bs.RemoveRegister(r);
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
            const uint32_t base = RegisterFamily(kind, mem->mem.base);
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

void BinaryAnalyzer::TrackX86Values(MachineKind kind, const cs_insn& insn, BlockTrackingState& bs)
{
    if (insn.id == X86_INS_CDQE)
        return;
    const cs_x86& x = insn.detail->x86;
    bool haveCopy = false;
    TrackedLocation target;
    uint32_t value = 0;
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
        }
    }

    bool isCall = false;
    for (unsigned g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == CS_GRP_CALL)
            isCall = true;
    if (isCall) {
        bs.facts.clear();
    } else {
        RegisterList written;
        WrittenRegisters(kind, insn, written);
        for (uint32_t r : written)
            bs.RemoveRegister(r);
        if (Contains(written, X86_REG_RSP))
            bs.RemoveIf([](const TrackedFact& f) { return f.location.kind == TrackedLocation::StackSlot; });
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
        bs.Set(target, value);
}

void BinaryAnalyzer::TrackRipAddresses(const cs_insn& insn, BlockTrackingState& bs)
{
    if (bs.leaAddresses.empty() && insn.id != X86_INS_LEA)
        return;
    RegisterList written;
    WrittenRegisters(kMachineX64, insn, written);
    auto& lea = bs.leaAddresses;
    lea.erase(std::remove_if(lea.begin(), lea.end(), [&](const auto& e) { return Contains(written, e.first); }),
              lea.end());
    const cs_x86& x = insn.detail->x86;
    if (insn.id == X86_INS_LEA && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
        x.operands[1].type == X86_OP_MEM && x.operands[1].mem.base == X86_REG_RIP &&
        x.operands[1].mem.index == X86_REG_INVALID)
        lea.emplace_back(X86Family(x.operands[0].reg), insn.address + insn.size + x.operands[1].mem.disp);
}

void BinaryAnalyzer::TrackJumpTable(MachineKind kind, uint64_t imageBase, const cs_insn& insn,
                                    const BlockConstantLists& lists, BlockTrackingState& bs,
                                    FunctionTrackingState& fs)
{
    const bool compare = IsCompareForm(kind, insn);
    if (!compare && ModifiesFlags(kind, insn))
        bs.compareLive = false;
    TablePattern& p = bs.pattern;

    auto record = [&](uint64_t table, uint64_t base, uint8_t width, bool isSigned, uint8_t shift, int64_t count,
                      uint64_t indexTable, int64_t indexCount) {
        JumpTableRecord r;
        r.branchAddress = insn.address;
        r.tableAddress = table;
        r.indexTableAddress = indexTable;
        r.base = base;
        r.entryWidth = width;
        r.isSigned = isSigned;
        r.shift = shift;
        r.entryCount = indexTable != 0 ? indexCount : count;
        r.indexCount = indexCount;
        fs.jumpTables.push_back(r);
    };

    auto boundsCheck = [&](bool isCheck) {
        const uint64_t fallThrough = insn.address + insn.size;
        if (isCheck && bs.compareLive && (bs.boundActive || bs.replayed)) {
            StoreBoundFacts(fs, fallThrough, SaveBoundFacts(bs, bs.comparedValue, bs.bound + 1));
            return true;
        }
        return false;
    };

    if (kind == kMachineArm64) {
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
                    BlockConstantLists::Lookup(lists.constants, RegisterFamily(kind, a.operands[1].mem.base))) {
                p = TablePattern{};
                p.active = true;
                p.tableAddress = *table;
                p.width = width;
                p.isSigned = isSigned;
                p.entryReg = RegisterFamily(kind, a.operands[0].reg);
                p.count = BoundCount(bs, RegisterFamily(kind, a.operands[1].mem.index));
            }
        } else if (id == ARM64_INS_ADD && p.active && a.op_count == 3 && a.operands[0].type == ARM64_OP_REG &&
                   a.operands[1].type == ARM64_OP_REG && a.operands[2].type == ARM64_OP_REG &&
                   RegisterFamily(kind, a.operands[2].reg) == p.entryReg &&
                   (a.operands[2].shift.type == ARM64_SFT_INVALID || a.operands[2].shift.type == ARM64_SFT_LSL)) {
            if (const uint64_t* base = BlockConstantLists::Lookup(lists.constants, RegisterFamily(kind, a.operands[1].reg))) {
                p.entryBase = *base;
                p.shift = a.operands[2].shift.type == ARM64_SFT_LSL ? static_cast<uint8_t>(a.operands[2].shift.value) : 0;
                p.targetReg = RegisterFamily(kind, a.operands[0].reg);
            }
        } else if (id == ARM64_INS_BR && p.active && p.targetReg != 0 && a.op_count >= 1 &&
                   a.operands[0].type == ARM64_OP_REG && RegisterFamily(kind, a.operands[0].reg) == p.targetReg) {
            record(p.tableAddress, p.entryBase, p.width, p.isSigned, p.shift, p.count, 0, -1);
        } else if (compare) {
            RecordCompare(kind, insn, bs);
        } else if (IsBoundsCheckCandidate(kind, insn)) {
            const arm64_cc cc = a.cc;
            const bool check = cc == ARM64_CC_GT || (cc == ARM64_CC_HI && bs.bound >= 0);
            if (!boundsCheck(check) && bs.boundActive)
                StoreBoundFacts(fs, insn.address + insn.size, SaveBoundFacts(bs, bs.boundedValue, bs.boundCount));
        }
        return;
    }

    const cs_x86& x = insn.detail->x86;
    const bool x64 = kind == kMachineX64;
    auto indexCount = [&](const x86_op_mem& mem) {
        if (mem.index != X86_REG_INVALID && X86Family(mem.index) == p.byteIndexReg && p.indexTable != 0)
            return p.indexCount;
        return BoundCount(bs, mem.index == X86_REG_INVALID ? 0 : X86Family(mem.index));
    };
    switch (insn.id) {
    case X86_INS_MOVZX:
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
                p.count = BoundCount(bs, m.index == X86_REG_INVALID ? 0 : X86Family(m.index));
            }
        }
        break;
    case X86_INS_MOVSXD:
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
                    p.count = BoundCount(bs, X86Family(m.index));
                    p.tableRelative = true;
                    break;
                }
        }
        break;
    case X86_INS_ADD:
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
        if (x.op_count == 1 && x.operands[0].type == X86_OP_REG) {
            if (p.active && p.targetReg != 0 && X86Family(x.operands[0].reg) == p.targetReg)
                record(p.tableAddress, p.entryBase, p.width, p.isSigned, p.shift, p.count, p.indexTable, p.indexCount);
        } else if (!x64 && x.op_count == 1 && x.operands[0].type == X86_OP_MEM && x.operands[0].size == 4 &&
                   x.operands[0].mem.scale == 4 && x.operands[0].mem.base == X86_REG_INVALID &&
                   x.operands[0].mem.index != X86_REG_INVALID) {
            const x86_op_mem& m = x.operands[0].mem;
            const bool viaIndex = X86Family(m.index) == p.byteIndexReg && p.indexTable != 0;
            record(static_cast<uint32_t>(m.disp), 0, 4, false, 0, viaIndex ? -1 : indexCount(m),
                   viaIndex ? p.indexTable : 0, viaIndex ? p.indexCount : -1);
        }
        break;
    case X86_INS_CMP:
    case X86_INS_SUB:
        RecordCompare(kind, insn, bs);
        break;
    case X86_INS_JA:
        boundsCheck(true);
        break;
    default:
        break;
    }
}

void BinaryAnalyzer::RecordDataReferences(MachineKind kind, uint64_t imageBase, const cs_insn& insn,
                                          BlockConstantLists& lists, FunctionTrackingState& fs)
{
    auto inside = [&](uint64_t a) { return a >= fs.start && a < fs.end; };
    if (kind == kMachineArm64) {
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
                const uint32_t base = RegisterFamily(kind, op.mem.base);
                if (const uint64_t* adr = BlockConstantLists::Lookup(lists.adrs, base))
                    if (inside(*adr))
                        fs.dataReferences.push_back({*adr, false, base});
            }
        }
        return;
    }
    const cs_x86& x = insn.detail->x86;
    if (insn.id == X86_INS_LEA) {
        if (kind == kMachineX64 && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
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
        if (kind == kMachineX86) {
            if (!hasBase && !hasIndex)
                continue;
            const uint64_t address = static_cast<uint32_t>(op.mem.disp);
            if (inside(address))
                fs.dataReferences.push_back({address, op.size == 4, hasBase ? X86Family(op.mem.base) : 0});
        } else {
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

CallTarget BinaryAnalyzer::BranchTarget(MachineKind kind, const cs_insn& insn, BlockConstantLists& lists)
{
    CallTarget result;
    if (kind != kMachineArm64) {
        bool branch = false;
        for (unsigned g = 0; g < insn.detail->groups_count; ++g)
            if (insn.detail->groups[g] == CS_GRP_JUMP || insn.detail->groups[g] == CS_GRP_CALL)
                branch = true;
        const cs_x86& x = insn.detail->x86;
        if (!branch || x.op_count < 1)
            return result;
        const cs_x86_op& op = x.operands[0];
        if (op.type == X86_OP_IMM) {
            result = {static_cast<uint64_t>(op.imm), false, true};
        } else if (op.type == X86_OP_MEM && op.mem.index == X86_REG_INVALID) {
            if (kind == kMachineX64 && op.mem.base == X86_REG_RIP)
                result = {insn.address + insn.size + op.mem.disp, true, true};
            else if (kind == kMachineX86 && op.mem.base == X86_REG_INVALID)
                result = {static_cast<uint32_t>(op.mem.disp), true, true};
        }
        return result;
    }

    const cs_arm64& a = insn.detail->arm64;
    const unsigned id = insn.id;
    if ((id == ARM64_INS_BL || id == ARM64_INS_B) && a.op_count >= 1 && a.operands[0].type == ARM64_OP_IMM) {
        result = {static_cast<uint64_t>(a.operands[0].imm), false, true};
    } else if ((id == ARM64_INS_BLR || id == ARM64_INS_BR) && a.op_count >= 1 && a.operands[0].type == ARM64_OP_REG) {
        const uint32_t reg = RegisterFamily(kind, a.operands[0].reg);
        if (const uint64_t* slot = BlockConstantLists::Lookup(lists.slots, reg))
            result = {*slot, true, true};
        else if (const uint64_t* constant = BlockConstantLists::Lookup(lists.constants, reg))
            result = {*constant, false, true};
    }

    if (a.op_count >= 1 && a.operands[0].type == ARM64_OP_REG) {
        const uint32_t reg = RegisterFamily(kind, a.operands[0].reg);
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
            if (const uint64_t* p = BlockConstantLists::Lookup(lists.pages, RegisterFamily(kind, a.operands[1].mem.base))) {
                haveSlot = true;
                slot = *p + a.operands[1].mem.disp;
            }
        } else if (id == ARM64_INS_ADD && a.op_count == 3 && a.operands[1].type == ARM64_OP_REG &&
                   a.operands[2].type == ARM64_OP_IMM) {
            if (const uint64_t* p = BlockConstantLists::Lookup(lists.pages, RegisterFamily(kind, a.operands[1].reg))) {
                uint64_t imm = static_cast<uint64_t>(a.operands[2].imm);
                if (a.operands[2].shift.type == ARM64_SFT_LSL && a.operands[2].shift.value < 64)
                    imm <<= a.operands[2].shift.value;
                haveConstant = true;
                constant = *p + imm;
            }
        }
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

std::vector<uint64_t> BinaryAnalyzer::CollectTableBarriers(const FunctionTrackingState& fs) const
{
    std::vector<std::pair<uint64_t, bool>> refs;
    for (const DataReference& r : fs.dataReferences) {
        if (machine_ == kMachineX64 && !Contains(fs.imageBaseRegisters, r.reg))
            continue;
        refs.emplace_back(r.address, r.fourBytes);
    }
    std::sort(refs.begin(), refs.end());
    std::vector<uint64_t> barriers;
    for (size_t i = 0; i < refs.size();) {
        const uint64_t address = refs[i].first;
        bool four = false;
        for (; i < refs.size() && refs[i].first == address; ++i)
            four = four || refs[i].second;
        if (four) {
            const std::optional<uint32_t> word = ReadU32(address);
            if (!word)
                continue;
            const uint64_t target = machine_ == kMachineX64 ? imageBase_ + *word : *word;
            if (target < fs.start || target >= fs.end)
                continue;
        }
        barriers.push_back(address);
    }
    return barriers;
}

std::vector<uint64_t> BinaryAnalyzer::ResolveJumpTable(const JumpTableRecord& record,
                                                       const std::vector<uint64_t>& barriers,
                                                       const FunctionTrackingState& fs) const
{
    std::vector<uint64_t> targets;
    const uint64_t table = record.tableAddress;
    const bool insideFunction = fs.start <= table && table < fs.end;
    uint64_t windowLo = fs.start;
    uint64_t windowHi = fs.end;
    if (insideFunction) {
        auto barrier = std::upper_bound(barriers.begin(), barriers.end(), table);
        if (barrier != barriers.end() && *barrier < windowHi)
            windowHi = *barrier;
    } else {
        const ImageSection* s = FindSection(table);
        if (s == nullptr)
            return targets;
        // A table in read-only data, or in the code section just after its
        // function (where clang puts x64 tables); both are read only with a
        // known entry count, so code is never taken for entries.
        const uint32_t ch = s->characteristics;
        if (!(ch & kSectionRead) || (ch & kSectionWrite))
            return targets;
        if (machine_ == kMachineX64 && table != record.base)
            return targets;
        if (record.entryCount < 0 && record.indexTableAddress == 0)
            return targets;
        windowLo = table;
        windowHi = s->virtualAddress + s->virtualSize;
    }

    int64_t count = record.entryCount;
    if (record.indexTableAddress != 0 && count > 0) {
        int64_t largest = 0;
        for (int64_t i = 0; i < count; ++i) {
            const uint64_t at = record.indexTableAddress + static_cast<uint64_t>(i);
            uint8_t b = 0;
            int64_t v = 0;
            if (at >= fs.start && at < fs.end && ReadBytes(at, &b, 1))
                v = static_cast<int64_t>(b) + 1;
            largest = std::max(largest, v);
        }
        count = largest;
        if (count == 0)
            return targets;
    } else if (record.indexTableAddress != 0) {
        count = -1;
    }
    if (!insideFunction && count < 0)
        return targets;

    for (const DataReference& r : fs.dataReferences)
        if (r.address > table && r.address < windowHi)
            windowHi = r.address;

    const uint64_t width = record.entryWidth;
    for (uint64_t i = 0; count < 0 || static_cast<int64_t>(i) < count; ++i) {
        const uint64_t entry = table + i * width;
        if (entry < windowLo || entry + width > windowHi)
            break;
        uint8_t raw[8] = {};
        if (width == 0 || width > 8 || !ReadBytes(entry, raw, width))
            break;
        uint64_t value = 0;
        std::memcpy(&value, raw, width);
        if (record.isSigned && width < 8 && (value >> (width * 8 - 1)) & 1)
            value |= ~0ull << (width * 8);
        const uint64_t target = record.base + (value << record.shift);
        if (target < fs.start || target >= fs.end)
            break;
        if (target >= table && target < entry + width)
            break;
        if (std::binary_search(barriers.begin(), barriers.end(), target))
            break;
        targets.push_back(target);
    }
    return targets;
}
