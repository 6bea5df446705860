// The choice of instruction set per machine, and what all of them share.

#include "analysis/arch/InstructionSet.h"
#include "analysis/arch/arm64/Arm64InstructionSet.h"
#include "analysis/arch/x86/X86InstructionSet.h"

#include <algorithm>
#include <cstring>
#include <utility>

// The three objects are built on the first call, which C++ makes safe across threads, and live
// until the program ends, so callers may keep the reference. Any kind other than Arm64 and X86
// gets x64.
const InstructionSet& InstructionSetFor(MachineKind kind)
{
    static const X86InstructionSet x64(true);
    static const X86InstructionSet x86(false);
    static const Arm64InstructionSet arm64;
    switch (kind) {
    case MachineKind::Arm64: return arm64;
    case MachineKind::X86: return x86;
    default: return x64;
    }
}

CapstoneTarget CapstoneTargetFor(MachineKind kind)
{
    switch (kind) {
    case MachineKind::Arm64: return {CS_ARCH_AARCH64, CS_MODE_LITTLE_ENDIAN};
    case MachineKind::X86: return {CS_ARCH_X86, CS_MODE_32};
    default: return {CS_ARCH_X86, CS_MODE_64};
    }
}

csh InstructionSet::Handle() const
{
    // Opening a handle is expensive in Capstone 4 (each handle builds its own
    // instruction-id cache on first use), so a thread keeps one per machine
    // for all the functions it analyses.
    thread_local CapstoneHandle handles[3];
    // The machine's enumeration value is the index, so a MachineKind of 3 or more would need a
    // larger array.
    const size_t slot = static_cast<size_t>(Machine());
    if (!handles[slot])
        handles[slot] = MakeCapstoneHandle(Machine());
    return *handles[slot];
}

void InstructionSet::ReplayBoundsBlock(const uint8_t* code, size_t size, uint64_t blockStart, uint64_t branchAddress,
                                       BlockTrackingState& bs) const
{
    // Only the lea addresses, the pattern and the withheld facts carry over; everything else
    // starts from its defaults. The caller's state is replaced only at the end, so the early
    // return leaves it untouched.
    BlockTrackingState fresh;
    fresh.leaAddresses = bs.leaAddresses;
    fresh.pattern = bs.pattern;
    fresh.factsWithheld = bs.factsWithheld;
    const csh handle = Handle();
    ScratchLease scratch(handle);
    cs_insn* insn = scratch->insn;
    if (insn == nullptr)
        return;
    uint64_t address = blockStart;
    // cs_disasm_iter advances code, size and address itself. The loop ends before the branch is
    // decoded, or earlier at bytes that do not decode.
    while (size > 0 && address < branchAddress && cs_disasm_iter(handle, &code, &size, &address, insn)) {
        // The compare test comes first because a compare writes the flags too, and would otherwise
        // drop itself. TrackValues runs last, so the compare is recorded against the values held
        // before this instruction.
        if (IsCompareForm(*insn))
            RecordCompare(*insn, fresh);
        else if (ModifiesFlags(*insn))
            fresh.compareLive = false;
        TrackValues(*insn, fresh);
    }
    fresh.replayed = true;
    bs = std::move(fresh);
}

std::vector<uint64_t> InstructionSet::HandlerEntries(const BinaryAnalyzer& image, const FunctionInfo& function) const
{
    return image.FindExceptBlocksFromUnwindData(function);
}

std::optional<uint64_t> InstructionSet::ContinuationEntry(const BinaryAnalyzer& image, const BlockRecord& block,
                                                         const FunctionInfo& function) const
{
    const std::optional<uint64_t> target = CatchContinuation(image, block);
    // The lower bound is tested first so that the subtraction cannot wrap. For a function at
    // 0x1000 of size 0x200, 0x11FF is accepted and 0x1200 is not.
    if (!target || *target < function.address || *target - function.address >= function.size)
        return std::nullopt;
    return target;
}

bool InstructionSet::VisitBlockInstructions(const BinaryAnalyzer& image, const BlockRecord& block,
                                            const std::function<bool(const cs_insn&)>& visit) const
{
    // Refuses empty or reversed ranges, whose length would be zero or wrap, and blocks above 4096
    // bytes; exactly 4096 still passes.
    if (block.end <= block.start || block.end - block.start > 4096)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(block.end - block.start));
    if (!image.ReadBytes(block.start, bytes.data(), bytes.size()))
        return false;
    const csh handle = Handle();
    ScratchLease scratch(handle);
    cs_insn* insn = scratch->insn;
    if (insn == nullptr)
        return false;
    const uint8_t* code = bytes.data();
    size_t size = bytes.size();
    uint64_t address = block.start;
    while (size > 0 && cs_disasm_iter(handle, &code, &size, &address, insn))
        if (!visit(*insn))
            break;
    // True means only that the bytes were read and decoding began: visit may have stopped the
    // loop, or an instruction may have failed to decode.
    return true;
}

std::optional<uint64_t> InstructionSet::ReturnedAddress(
    const BinaryAnalyzer& image, const BlockRecord& block, const std::function<bool(const cs_insn&)>& isReturn,
    const std::function<bool(const cs_insn&, std::optional<uint64_t>&)>& load,
    const std::function<bool(const cs_insn&)>& clobbers) const
{
    if (!block.endsWithoutFallThrough || block.instructions.empty())
        return std::nullopt;
    std::optional<uint64_t> value;
    std::optional<uint64_t> returned;
    VisitBlockInstructions(image, block, [&](const cs_insn& insn) {
        if (isReturn(insn)) {
            // A return before the block's last instruction ends the walk as well, but leaves the
            // result empty.
            if (insn.address == block.instructions.back().address)
                returned = value;
            return false;
        }
        // load is asked first, and clobbers only when it declines, so an instruction that adjusts
        // the address keeps the value although it writes the same register.
        if (!load(insn, value) && clobbers(insn))
            value.reset();
        return true;
    });
    if (returned && image.IsCode(*returned))
        return returned;
    return std::nullopt;
}

void FillCommonRecord(const cs_insn& insn, InstructionRecord& rec)
{
    rec.address = insn.address;
    rec.id = insn.id;
    rec.size = insn.size;
    const cs_detail* d = insn.detail;
    // Keeps at most the first 8 groups, so ClassifyGroups can miss a later one that InGroup,
    // reading the full detail, still finds. The detail pointer is used unchecked, so the handle
    // must decode with details on.
    rec.groupCount = static_cast<uint8_t>(std::min<unsigned>(d->groups_count, 8));
    for (unsigned g = 0; g < rec.groupCount; ++g)
        rec.groups[g] = d->groups[g];
    // At most 15 characters are copied, which leaves index 15 for the terminator; a longer
    // mnemonic is cut.
    const size_t len = strnlen(insn.mnemonic, 15);
    std::memcpy(rec.mnemonic, insn.mnemonic, len);
    rec.mnemonic[len] = 0;
    rec.mnemonicLength = static_cast<uint8_t>(len);
}

// Flags add up over the groups, so an instruction in both the jump and call groups gets both. A
// call alone does not end the block, and a jump does not set noFallThrough, since the group also
// holds conditional jumps.
InstructionClass ClassifyGroups(const InstructionRecord& rec)
{
    InstructionClass c;
    for (unsigned g = 0; g < rec.groupCount; ++g) {
        switch (rec.groups[g]) {
        case CS_GRP_JUMP:
            c.endsBlock = true;
            c.isJump = true;
            break;
        case CS_GRP_RET:
        case CS_GRP_IRET:
            c.endsBlock = true;
            c.noFallThrough = true;
            c.isReturn = true;
            break;
        case CS_GRP_CALL:
            c.isCall = true;
            break;
        default:
            break;
        }
    }
    return c;
}

bool InGroup(const cs_insn& insn, uint8_t group)
{
    for (unsigned g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == group)
            return true;
    return false;
}
