// The header-only execution traits: probe bytes checked against the
// disassembler, the breakpoint test against hand-encoded instructions, and
// the host's context accessors on a real thread context.

#include "analysis/arch/ExecutionTraits.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The probe decoded by Capstone, as "mnemonic operands".
std::string DecodeProbe(cs_arch arch, cs_mode mode, const uint8_t* code, size_t size)
{
    csh handle = 0;
    if (cs_open(arch, mode, &handle) != CS_ERR_OK)
        return "cannot open";
    cs_insn* insn = nullptr;
    std::string text = "undecoded";
    // A count of 1 stops after the first instruction; cs_disasm allocates insn only when it
    // returns a nonzero count, hence the cs_free inside this branch.
    if (cs_disasm(handle, code, size, 0x1000, 1, &insn) == 1) {
        text = insn->op_str[0] != 0 ? std::string(insn->mnemonic) + " " + insn->op_str : std::string(insn->mnemonic);
        // A probe with bytes left over after its first instruction gets a suffix and so no longer
        // equals the expected text.
        if (insn->size != size)
            text += " (size " + std::to_string(insn->size) + ")";
        cs_free(insn, 1);
    }
    cs_close(&handle);
    return text;
}

TEST(ExecutionTraits, ProbesAreTheBreakpointsOfTheirMachine)
{
    EXPECT_EQ(DecodeProbe(CS_ARCH_X86, CS_MODE_64, Arch::X64Traits::kProbe, Arch::X64Traits::kProbeLength), "int3");
    EXPECT_EQ(DecodeProbe(CS_ARCH_X86, CS_MODE_32, Arch::X86Traits::kProbe, Arch::X86Traits::kProbeLength), "int3");
    EXPECT_EQ(DecodeProbe(CS_ARCH_ARM64, CS_MODE_LITTLE_ENDIAN, Arch::Arm64Traits::kProbe,
                          Arch::Arm64Traits::kProbeLength),
              "brk #0xf000");
    // memcpy reads the bytes in the host's little-endian order, the order in which ARM64 stores
    // instructions, so kProbe and kProbeWord must describe the same word.
    uint32_t word = 0;
    std::memcpy(&word, Arch::Arm64Traits::kProbe, 4);
    EXPECT_EQ(word, Arch::Arm64Traits::kProbeWord);
    // Every probe is recognised as a breakpoint by its own machine's test.
    EXPECT_TRUE(Arch::X64Traits::IsBreakpoint(Arch::X64Traits::kProbe));
    EXPECT_TRUE(Arch::Arm64Traits::IsBreakpoint(Arch::Arm64Traits::kProbe));
}

TEST(ExecutionTraits, BreakpointTestOfReplacedCode)
{
    // brk #imm16 is 0xD4200000 | imm16 << 5.
    auto brk = [](uint32_t imm16) { return 0xD4200000u | (imm16 << 5); };
    const struct {
        uint32_t word;
        bool breakpoint;
        const char* what;
    } arm64[] = {
        {brk(0), true, "brk #0"},
        {brk(0xF000), true, "brk #0xf000"},
        {brk(0xFFFF), true, "brk #0xffff"},
        {brk(1), true, "brk #1"},
        {0xD4400000, false, "hlt #0"},
        {0xD4000001, false, "svc #0"},
        {0xD4200001, false, "brk encoding with low bits set"},
        {0xD503201F, false, "nop"},
        {0xD65F03C0, false, "ret"},
        {0x00000000, false, "udf #0"},
    };
    for (const auto& c : arm64) {
        // Lowest byte first: brk #0xf000 is 0xD43E0000 and becomes 00 00 3E D4, so the word test
        // and the byte test see the same instruction.
        const uint8_t bytes[4] = {static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8),
                                  static_cast<uint8_t>(c.word >> 16), static_cast<uint8_t>(c.word >> 24)};
        EXPECT_EQ(Arch::Arm64Traits::IsBreakpointWord(c.word), c.breakpoint) << c.what;
        EXPECT_EQ(Arch::Arm64Traits::IsBreakpoint(bytes), c.breakpoint) << c.what;
    }
    // 0xCD and 0xF1 start int imm8 and int1, which also raise interrupts but are not the one-byte
    // int3.
    const struct {
        uint8_t byte;
        bool breakpoint;
    } intel[] = {{0xCC, true}, {0xCD, false}, {0xF1, false}, {0x90, false}, {0xC3, false}};
    for (const auto& c : intel) {
        EXPECT_EQ(Arch::X64Traits::IsBreakpoint(&c.byte), c.breakpoint) << int(c.byte);
        EXPECT_EQ(Arch::X86Traits::IsBreakpoint(&c.byte), c.breakpoint) << int(c.byte);
    }
}

// Which code pushes the flags (a step over it must take the trap flag out of
// the pushed word): every one- and two-byte start of an instruction, decoded
// by Capstone in 32-bit and 64-bit mode, against the traits' test.
TEST(ExecutionTraits, PushfWithItsPrefixesAgreesWithTheDisassembler)
{
    for (const bool longMode : {false, true}) {
        SCOPED_TRACE(longMode ? "64-bit" : "32-bit");
        csh handle = 0;
        ASSERT_EQ(cs_open(CS_ARCH_X86, longMode ? CS_MODE_64 : CS_MODE_32, &handle), CS_ERR_OK);
        cs_insn* insn = cs_malloc(handle);
        uint32_t pushes = 0;
        for (uint32_t first = 0; first < 256; ++first) {
            for (uint32_t second = 0; second < 256; ++second) {
                // The other 13 bytes are zero and fill the buffer to 15, the longest x86
                // instruction, so no pair fails merely for want of bytes.
                uint8_t code[15] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
                if (first == 0xF0 || second == 0xF0)
                    continue;  // lock: undefined with pushf
                // cs_disasm_iter advances the pointer, size and address it is given, so they start
                // afresh for each pair.
                const uint8_t* at = code;
                size_t size = sizeof(code);
                uint64_t address = 0x1000;
                const bool decoded = cs_disasm_iter(handle, &at, &size, &address, insn);
                // decoded is tested first because after a failed decode insn may still describe an
                // earlier pair.
                const bool isPushf = decoded && (insn->id == X86_INS_PUSHF || insn->id == X86_INS_PUSHFD ||
                                                 insn->id == X86_INS_PUSHFQ);
                const bool traits = longMode ? Arch::X64Traits::PushesFlags(code, sizeof(code), true)
                                             : Arch::X86Traits::PushesFlags(code, sizeof(code), false);
                ASSERT_EQ(traits, isPushf) << std::hex << first << " " << second;
                pushes += isPushf;
            }
        }
        // A first byte of 0x9C gives 255 pairs, since 0xF0 is skipped as second byte; passing 256
        // takes prefixed forms such as 66 9C as well.
        EXPECT_GT(pushes, 256u);  // pushf followed by anything, and the prefixed forms
        cs_free(insn, 1);
        cs_close(&handle);
    }
    // Only the bytes given are looked at.
    const uint8_t prefixOnly[] = {0x66};
    EXPECT_FALSE(Arch::X86Traits::PushesFlags(prefixOnly, 1, false));
}

TEST(ExecutionTraits, ConstantsOfEveryMachine)
{
    // 0x100 is bit 8, the trap flag in EFLAGS; ARM64 uses bit 21, the software step bit of the
    // saved program status.
    EXPECT_EQ(Arch::X64Traits::kSingleStepFlag, 0x100u);
    EXPECT_EQ(Arch::X86Traits::kSingleStepFlag, 0x100u);
    EXPECT_EQ(Arch::Arm64Traits::kSingleStepFlag, 0x200000u);
    EXPECT_EQ(Arch::X64Traits::kStubFill, 0xCC);
    EXPECT_EQ(Arch::Arm64Traits::kStubFill, 0x00);
    EXPECT_EQ(Arch::X64Traits::kStubReach, 0x7FFF0000u);
    EXPECT_EQ(Arch::Arm64Traits::kStubReach, 0x7FF0000u);
    // The ARM64 context flags carry CONTEXT_ARM64 (0x400000), the x64 ones
    // CONTEXT_AMD64 (0x100000); the control part is bit 0.
    EXPECT_EQ(Arch::Arm64Traits::kControlContextFlags, 0x400001u);
    // The mask keeps the machine bits and drops the part bits, so the dump flags may name more
    // parts without failing here.
    EXPECT_EQ(Arch::Arm64Traits::kDumpContextFlags & 0xFFF00000u, 0x400000u);
    EXPECT_EQ(Arch::X64Traits::kDumpContextFlags & 0xFFF00000u, 0x100000u);
    EXPECT_EQ(Arch::X64Traits::kDumpContextFlags & Arch::X64Traits::kControlContextFlags,
              Arch::X64Traits::kControlContextFlags);
    EXPECT_EQ(Arch::Arm64Traits::kDumpContextFlags & Arch::Arm64Traits::kControlContextFlags,
              Arch::Arm64Traits::kControlContextFlags);
    // This build is the x64 build.
    EXPECT_EQ(Arch::kHost, Arch::Machine::X64);
    EXPECT_EQ(Arch::HostTraits::kMachine, Arch::Machine::X64);
    // The word of brk #0xf000: 0xF000 << 5 is 0x1E0000, and with 0xD4200000 that makes 0xD43E0000.
    EXPECT_EQ(Arch::Traits<Arch::Machine::Arm64>::kProbeWord, 0xD43E0000u);
}

TEST(ExecutionTraits, HostContextAccessors)
{
    CONTEXT context{};
    // ContextFlags is an input to GetThreadContext and must be set before the call; the context is
    // a local copy that is not written back, so the edits below leave the running thread alone.
    context.ContextFlags = Arch::HostTraits::kControlContextFlags;
    ASSERT_TRUE(GetThreadContext(GetCurrentThread(), &context));
    EXPECT_NE(Arch::HostTraits::StackPointer(context), 0u);
    Arch::HostTraits::SetProgramCounter(context, 0x140001234);
    Arch::HostTraits::SetStackPointer(context, 0x7FFE0000);
    // The raw fields are checked before the getter, as a setter and getter that shared a wrong
    // field would agree with each other.
    EXPECT_EQ(context.Rip, 0x140001234u);
    EXPECT_EQ(context.Rsp, 0x7FFE0000u);
    EXPECT_EQ(Arch::HostTraits::ProgramCounter(context), 0x140001234u);
    // The trap flag starts cleared, so setting it has to change the word, and comparing whole
    // words shows that the other flags stay as they were.
    const DWORD flags = context.EFlags & ~0x100u;
    context.EFlags = flags;
    Arch::HostTraits::SetSingleStep(context, true);
    EXPECT_EQ(context.EFlags, flags | 0x100u);
    EXPECT_TRUE(Arch::HostTraits::SingleStep(context));
    Arch::HostTraits::SetSingleStep(context, false);
    EXPECT_EQ(context.EFlags, flags);

    // Zeroed, so after SetSingleStep EFlags holds the trap flag and nothing else.
    WOW64_CONTEXT wow{};
    Arch::X86Traits::SetProgramCounter(wow, 0x401000);
    Arch::X86Traits::SetStackPointer(wow, 0x19FF00);
    Arch::X86Traits::SetSingleStep(wow, true);
    EXPECT_EQ(wow.Eip, 0x401000u);
    EXPECT_EQ(wow.Esp, 0x19FF00u);
    EXPECT_EQ(wow.EFlags, 0x100u);
    EXPECT_EQ(Arch::X86Traits::ProgramCounter(wow), 0x401000u);
}

} // namespace
