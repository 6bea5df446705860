// The status flags of x86 and x64 instructions, from Capstone's detail with
// the x87 instructions told apart (see X86Flags.h).

#include "analysis/arch/x86/X86Flags.h"

namespace X86Flags {

namespace {

struct CapstoneBit {
    uint64_t bit;
    uint32_t flag;
};

// Capstone's bits that say a flag is written: modified, reset, set, left
// undefined, or restored to a prior value. (RESET_0F is Capstone's own
// spelling of a cleared OF, used by ptest.)
constexpr CapstoneBit kWrites[] = {
    {X86_EFLAGS_MODIFY_CF, kCF},    {X86_EFLAGS_MODIFY_PF, kPF},    {X86_EFLAGS_MODIFY_AF, kAF},
    {X86_EFLAGS_MODIFY_ZF, kZF},    {X86_EFLAGS_MODIFY_SF, kSF},    {X86_EFLAGS_MODIFY_OF, kOF},
    {X86_EFLAGS_RESET_CF, kCF},     {X86_EFLAGS_RESET_PF, kPF},     {X86_EFLAGS_RESET_AF, kAF},
    {X86_EFLAGS_RESET_ZF, kZF},     {X86_EFLAGS_RESET_SF, kSF},     {X86_EFLAGS_RESET_OF, kOF},
    {X86_EFLAGS_RESET_0F, kOF},     {X86_EFLAGS_SET_CF, kCF},       {X86_EFLAGS_SET_PF, kPF},
    {X86_EFLAGS_SET_AF, kAF},       {X86_EFLAGS_SET_ZF, kZF},       {X86_EFLAGS_SET_SF, kSF},
    {X86_EFLAGS_SET_OF, kOF},       {X86_EFLAGS_UNDEFINED_CF, kCF}, {X86_EFLAGS_UNDEFINED_PF, kPF},
    {X86_EFLAGS_UNDEFINED_AF, kAF}, {X86_EFLAGS_UNDEFINED_ZF, kZF}, {X86_EFLAGS_UNDEFINED_SF, kSF},
    {X86_EFLAGS_UNDEFINED_OF, kOF}, {X86_EFLAGS_PRIOR_CF, kCF},     {X86_EFLAGS_PRIOR_PF, kPF},
    {X86_EFLAGS_PRIOR_AF, kAF},     {X86_EFLAGS_PRIOR_ZF, kZF},     {X86_EFLAGS_PRIOR_SF, kSF},
    {X86_EFLAGS_PRIOR_OF, kOF},
};

constexpr CapstoneBit kReads[] = {
    {X86_EFLAGS_TEST_CF, kCF}, {X86_EFLAGS_TEST_PF, kPF}, {X86_EFLAGS_TEST_AF, kAF},
    {X86_EFLAGS_TEST_ZF, kZF}, {X86_EFLAGS_TEST_SF, kSF}, {X86_EFLAGS_TEST_OF, kOF},
};

uint32_t Collect(uint64_t field, const CapstoneBit* bits, size_t count)
{
    uint32_t flags = 0;
    for (size_t i = 0; i < count; ++i)
        if (field & bits[i].bit)
            flags |= bits[i].flag;
    return flags;
}

// The x87 instructions that touch EFLAGS.
FlagUse X87StatusFlags(unsigned id)
{
    switch (id) {
    case X86_INS_FCOMI:
    case X86_INS_FCOMIP:
    case X86_INS_FUCOMI:
    case X86_INS_FUCOMIP: return {kStatus, 0};
    case X86_INS_FCMOVB:
    case X86_INS_FCMOVNB: return {0, kCF};
    case X86_INS_FCMOVE:
    case X86_INS_FCMOVNE: return {0, kZF};
    case X86_INS_FCMOVBE:
    case X86_INS_FCMOVNBE: return {0, kCF | kZF};
    case X86_INS_FCMOVU:
    case X86_INS_FCMOVNU: return {0, kPF};
    default: return {};
    }
}

// Integer instructions whose result depends on flags that Capstone 4 does
// not name as tested: the carry into adc, sbb, adcx and the rotates through
// it, cmc's complement, adox's overflow, and the copies of the flags (lahf,
// pushf) and into's test.
uint32_t UnnamedReads(unsigned id)
{
    switch (id) {
    case X86_INS_ADC:
    case X86_INS_SBB:
    case X86_INS_ADCX:
    case X86_INS_RCL:
    case X86_INS_RCR:
    case X86_INS_CMC: return kCF;
    case X86_INS_ADOX:
    case X86_INS_INTO: return kOF;
    case X86_INS_LAHF: return kSF | kZF | kAF | kPF | kCF;
    case X86_INS_PUSHF:
    case X86_INS_PUSHFD:
    case X86_INS_PUSHFQ: return kStatus;
    default: return 0;
    }
}

} // namespace

bool IsX87(const cs_insn& insn)
{
    const cs_detail* d = insn.detail;
    if (d == nullptr)
        return false;
    const uint8_t opcode = d->x86.opcode[0];
    if ((opcode >= 0xD8 && opcode <= 0xDF) || opcode == 0x9B)
        return true;
    for (unsigned g = 0; g < d->groups_count; ++g)
        if (d->groups[g] == X86_GRP_FPU)
            return true;
    return false;
}

FlagUse StatusFlags(const cs_insn& insn)
{
    // Without details nothing is known: every flag counts as written.
    if (insn.detail == nullptr)
        return {kStatus, 0};
    if (IsX87(insn))
        return X87StatusFlags(insn.id);
    const uint64_t field = insn.detail->x86.eflags;
    return {Collect(field, kWrites, sizeof kWrites / sizeof kWrites[0]),
            Collect(field, kReads, sizeof kReads / sizeof kReads[0]) | UnnamedReads(insn.id)};
}

} // namespace X86Flags
