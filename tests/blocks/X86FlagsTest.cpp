// The status flags that x86 and x64 instructions write and read, decoded by
// Capstone and checked against the "Flags Affected" sections of the Intel
// SDM (volume 2) and the AMD APM (volumes 3 and 5), and the bounds-check
// tracking's view of them (whether CF or ZF is written).

#include "analysis/arch/InstructionSet.h"
#include "analysis/arch/x86/X86Flags.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace X86Flags;

constexpr uint32_t kAll = kCF | kPF | kAF | kZF | kSF | kOF;

std::string Names(uint32_t flags)
{
    static const struct {
        uint32_t flag;
        const char* name;
    } names[] = {{kCF, "CF"}, {kPF, "PF"}, {kAF, "AF"}, {kZF, "ZF"}, {kSF, "SF"}, {kOF, "OF"}};
    std::string text;
    for (const auto& n : names)
        if (flags & n.flag)
            text += text.empty() ? n.name : std::string(" ") + n.name;
    return text.empty() ? "-" : text;
}

class Decoder {
public:
    explicit Decoder(bool x64)
    {
        EXPECT_EQ(cs_open(CS_ARCH_X86, x64 ? CS_MODE_64 : CS_MODE_32, &handle_), CS_ERR_OK);
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        insn_ = cs_malloc(handle_);
    }
    ~Decoder()
    {
        cs_free(insn_, 1);
        cs_close(&handle_);
    }
    // The first instruction of code, or null when it does not decode.
    const cs_insn* Decode(const std::vector<uint8_t>& code)
    {
        const uint8_t* p = code.data();
        size_t size = code.size();
        uint64_t address = 0x1000;
        return cs_disasm_iter(handle_, &p, &size, &address, insn_) ? insn_ : nullptr;
    }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

struct Case {
    bool x64;
    std::vector<uint8_t> bytes;
    const char* text;  // Capstone's "mnemonic operands", to be sure of the bytes
    uint32_t written;
    uint32_t read;
};

// From the manuals' "Flags Affected" (x87: "FPU Flags Affected", where
// EFLAGS is not named: the instruction leaves it alone).
const Case kCases[] = {
    // x87 loads, stores and compares: C0-C3 only.
    {false, {0xD9, 0xEE}, "fldz", 0, 0},
    {false, {0xD9, 0xE8}, "fld1", 0, 0},
    {false, {0xD9, 0xE9}, "fldl2t", 0, 0},
    {false, {0xD9, 0xC1}, "fld st(1)", 0, 0},
    {false, {0xDD, 0x00}, "fld qword ptr [eax]", 0, 0},
    {false, {0xDD, 0xD9}, "fstp st(1)", 0, 0},
    {false, {0xDD, 0x18}, "fstp qword ptr [eax]", 0, 0},
    {false, {0xD8, 0xD1}, "fcom st(1)", 0, 0},
    {false, {0xD8, 0xD9}, "fcomp st(1)", 0, 0},
    {false, {0xDE, 0xD9}, "fcompp", 0, 0},
    {false, {0xDD, 0xE1}, "fucom st(1)", 0, 0},
    {false, {0xDD, 0xE9}, "fucomp st(1)", 0, 0},
    {false, {0xDA, 0xE9}, "fucompp", 0, 0},
    {false, {0xDF, 0xE0}, "fnstsw ax", 0, 0},
    {false, {0xDD, 0x38}, "fnstsw dword ptr [eax]", 0, 0},  // (Capstone's size)
    {false, {0xD9, 0x38}, "fnstcw word ptr [eax]", 0, 0},
    {false, {0xDB, 0xE3}, "fninit", 0, 0},
    {false, {0xDE, 0xC1}, "faddp st(1)", 0, 0},
    {false, {0x9B}, "wait", 0, 0},
    // fcomi and friends: ZF, PF, CF from the comparison; OF, SF, AF cleared.
    {false, {0xDB, 0xF1}, "fcomi st(1)", kAll, 0},
    {false, {0xDF, 0xF1}, "fcomip st(1)", kAll, 0},
    {false, {0xDB, 0xE9}, "fucomi st(1)", kAll, 0},
    {false, {0xDF, 0xE9}, "fucomip st(1)", kAll, 0},
    // fcmovcc: the condition of the jcc of the same name.
    {false, {0xDA, 0xC1}, "fcmovb st(0), st(1)", 0, kCF},
    {false, {0xDA, 0xC9}, "fcmove st(0), st(1)", 0, kZF},
    {false, {0xDA, 0xD1}, "fcmovbe st(0), st(1)", 0, kCF | kZF},
    {false, {0xDA, 0xD9}, "fcmovu st(0), st(1)", 0, kPF},
    {false, {0xDB, 0xC1}, "fcmovnb st(0), st(1)", 0, kCF},
    {false, {0xDB, 0xC9}, "fcmovne st(0), st(1)", 0, kZF},
    {false, {0xDB, 0xD1}, "fcmovnbe st(0), st(1)", 0, kCF | kZF},
    {false, {0xDB, 0xD9}, "fcmovnu st(0), st(1)", 0, kPF},
    // x64: an x87 instruction with a REX prefix and prefixed ones.
    {true, {0xD9, 0xEE}, "fldz", 0, 0},
    {true, {0x41, 0xDD, 0x18}, "fstp qword ptr [r8]", 0, 0},
    {true, {0x66, 0xD9, 0x38}, "fnstcw word ptr [rax]", 0, 0},
    {true, {0xDF, 0xE9}, "fucomip st(1)", kAll, 0},

    // Integer instructions.
    {false, {0x83, 0xF9, 0x03}, "cmp ecx, 3", kAll, 0},
    {true, {0x48, 0x83, 0xF9, 0x16}, "cmp rcx, 0x16", kAll, 0},
    {false, {0x01, 0xC8}, "add eax, ecx", kAll, 0},
    {false, {0x83, 0xE9, 0x02}, "sub ecx, 2", kAll, 0},
    {false, {0x40}, "inc eax", kOF | kSF | kZF | kAF | kPF, 0},  // CF not affected
    {true, {0xFF, 0xC0}, "inc eax", kOF | kSF | kZF | kAF | kPF, 0},
    {false, {0x49}, "dec ecx", kOF | kSF | kZF | kAF | kPF, 0},
    {false, {0x85, 0xC0}, "test eax, eax", kAll, 0},  // OF, CF cleared; AF undefined
    {false, {0x11, 0xC8}, "adc eax, ecx", kAll, kCF},
    {false, {0x19, 0xC8}, "sbb eax, ecx", kAll, kCF},
    {false, {0xD1, 0xD0}, "rcl eax, 1", kCF | kOF, kCF},
    {false, {0xC1, 0xD8, 0x03}, "rcr eax, 3", kCF | kOF, kCF},  // OF undefined for counts above 1
    {false, {0xF5}, "cmc", kCF, kCF},
    {false, {0x66, 0x0F, 0x38, 0xF6, 0xC1}, "adcx eax, ecx", kCF, kCF},
    {false, {0xF3, 0x0F, 0x38, 0xF6, 0xC1}, "adox eax, ecx", kOF, kOF},
    {false, {0x9E}, "sahf", kSF | kZF | kAF | kPF | kCF, 0},
    {false, {0x9F}, "lahf", 0, kSF | kZF | kAF | kPF | kCF},
    {false, {0x9C}, "pushfd", 0, kAll},
    {false, {0xF8}, "clc", kCF, 0},
    {false, {0xF9}, "stc", kCF, 0},
    {false, {0x0F, 0x44, 0xC1}, "cmove eax, ecx", 0, kZF},
    {false, {0x77, 0x10}, "ja 0x1012", 0, kCF | kZF},
    {false, {0x0F, 0x92, 0xC0}, "setb al", 0, kCF},
    {false, {0x89, 0xC8}, "mov eax, ecx", 0, 0},
    {false, {0x8D, 0x04, 0x8D, 0x00, 0x20, 0x40, 0x00}, "lea eax, [ecx*4 + 0x402000]", 0, 0},
    // SSE compares: ZF, PF, CF from the comparison; OF, SF, AF cleared.
    {false, {0x0F, 0x2F, 0xC1}, "comiss xmm0, xmm1", kAll, 0},
    {true, {0x66, 0x0F, 0x2E, 0xC1}, "ucomisd xmm0, xmm1", kAll, 0},
    // MMX and the x87/SSE state saves: no flags.
    {false, {0x0F, 0x77}, "emms", 0, 0},
    {false, {0x0F, 0xAE, 0x00}, "fxsave [eax]", 0, 0},
};

TEST(X86Flags, InstructionsWriteAndReadTheFlagsTheManualsName)
{
    Decoder x86(false), x64(true);
    const InstructionSet& set32 = InstructionSetFor(MachineKind::X86);
    const InstructionSet& set64 = InstructionSetFor(MachineKind::X64);
    for (const Case& c : kCases) {
        const cs_insn* insn = (c.x64 ? x64 : x86).Decode(c.bytes);
        ASSERT_NE(insn, nullptr) << c.text;
        const std::string text =
            insn->op_str[0] ? std::string(insn->mnemonic) + " " + insn->op_str : std::string(insn->mnemonic);
        ASSERT_EQ(text, c.text);
        const FlagUse use = StatusFlags(*insn);
        EXPECT_EQ(Names(use.written), Names(c.written)) << c.text << ": written";
        EXPECT_EQ(Names(use.read), Names(c.read)) << c.text << ": read";
        // The bounds-check tracking loses a compare at whatever writes CF or ZF.
        const bool clobbers = (c.written & (kCF | kZF)) != 0;
        EXPECT_EQ((c.x64 ? set64 : set32).ModifiesFlags(*insn), clobbers) << c.text;
    }
}

// Every encoding with an x87 escape opcode (D8-DF), register and memory
// forms, in both modes: only fcomi/fucomi (DB E8-F7) and fcomip/fucomip
// (DF E8-F7) write EFLAGS, only fcmovcc (DA C0-DF, DB C0-DF) reads them,
// whatever Capstone's groups and its shared flags field say.
TEST(X86Flags, TheX87OpcodeMapTouchesEflagsOnlyInFcomiAndFcmov)
{
    for (const bool longMode : {false, true}) {
        SCOPED_TRACE(longMode ? "64-bit" : "32-bit");
        Decoder decoder(longMode);
        int decoded = 0;
        for (unsigned escape = 0xD8; escape <= 0xDF; ++escape) {
            for (unsigned modrm = 0; modrm < 256; ++modrm) {
                // Memory forms with a SIB byte and a 32-bit displacement
                // after them: the padding makes every form decodable.
                const std::vector<uint8_t> code = {static_cast<uint8_t>(escape), static_cast<uint8_t>(modrm), 0x24,
                                                   0x10, 0x20, 0x30, 0x40, 0x50};
                const cs_insn* insn = decoder.Decode(code);
                if (insn == nullptr)
                    continue;  // reserved encodings (D9 D1, D9 E2, ...)
                ++decoded;
                uint32_t written = 0;
                uint32_t read = 0;
                if (modrm >= 0xC0) {
                    const unsigned row = (modrm >> 3) & 7;
                    if ((escape == 0xDB || escape == 0xDF) && (row == 5 || row == 6))
                        written = kAll;
                    if (escape == 0xDA || escape == 0xDB) {
                        static const uint32_t conditions[4] = {kCF, kZF, kCF | kZF, kPF};
                        if (row < 4)
                            read = conditions[row];
                    }
                }
                const FlagUse use = StatusFlags(*insn);
                char where[96];
                std::snprintf(where, sizeof where, "%02X %02X %s %s", escape, modrm, insn->mnemonic, insn->op_str);
                EXPECT_TRUE(IsX87(*insn)) << where;
                EXPECT_EQ(Names(use.written), Names(written)) << where;
                EXPECT_EQ(Names(use.read), Names(read)) << where;
            }
        }
        EXPECT_GT(decoded, 1800);
    }
}

} // namespace
