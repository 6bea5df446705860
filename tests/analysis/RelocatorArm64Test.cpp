// The ARM64 relocator: hand-checked edge cases, and every instruction of the
// ARM64 fixture images moved near, past the literal reach, past the branch
// reach and 3 GiB away, each result decoded back with Capstone and compared
// with what the original instruction does.

#include "RelocatorTestSupport.h"

#include "analysis/Disassembler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>

using namespace RelocatorTest;

namespace {

constexpr auto Arm64 = RelocatorArchitecture::Arm64;
// This is the status; the member function of the same name is only called as relocator.Relocate,
// so the two do not collide.
constexpr auto Relocate = RelocationStatus::Relocate;
constexpr auto Emulate = RelocationStatus::EmulateCall;
constexpr auto FallBack = RelocationStatus::FallBack;
using C = RelocationClass;
using R = RelocationReason;

// The start of a page, so ADRP from here computes A plus whole pages. It also lies above 4 GiB:
// its neighbours need three MOVZ/MOVK chunks, as 0x140001100 gives 0x1100, 0x4000 and 1.
constexpr uint64_t A = 0x140001000;
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;

// One instruction word, where it stands, where its stub goes, and the complete result expected for
// that pair.
struct EdgeCase {
    const char* name;
    uint32_t word;
    uint64_t address;
    uint64_t stub;
    RelocationStatus status;
    RelocationClass instructionClass;
    RelocationReason reason;
    // The stub as whole instruction words; empty for a fall back and for an emulated call.
    std::vector<uint32_t> code;
    // Records of stub offset, original address and a flag. In the table the flag is true on words
    // that do the original instruction's work and false on the branches that leave the stub after
    // it.
    std::vector<StubMapRecord> map;
    // Both addresses stay 0 except for BL, so the other rows also check that the relocator leaves
    // them at 0.
    uint64_t callTarget = 0;
    uint64_t returnAddress = 0;
};

// The words can be checked by hand. The first ADRP computes 0x140002000; from the stub at
// 0x146401000 that is -0x63FF pages, encoded as 0xB0FCE000. Its branch back at stub + 4 goes 100
// MiB down, which is 0x16700000. The out-of-reach loads need a general register to hold the
// address: number 31 as a base means SP, and Q0 cannot be a base, so both fall back. The W4 row
// sits at 0x100001000 because its literal, 0x100001040, has a zero middle chunk and so takes two
// moves instead of three.
const EdgeCase kEdgeCases[] = {
    // pc-relative addresses.
    {"ADRP X0 100 MiB away: the page delta is re-aimed", 0xB0000000, A, A + 100 * MiB, Relocate, C::PcRelative,
     R::None, {0xB0FCE000, 0x16700000}, {{0, A, true}, {4, A + 4, false}}},
    {"ADRP X0 3 GiB away: the page fits, the branch back does not", 0xB0000000, A, A + 3 * GiB, FallBack,
     C::PcRelative, R::OutOfReach, {}, {}},
    {"ADR X1, #+0x100 near: one ADR", 0x10000801, A, A + 0x1000, Relocate, C::PcRelative, R::None,
     {0x10FF8801, 0x17FFFC00}, {{0, A, true}, {4, A + 4, false}}},
    {"ADR X1, #+0x100 2 MiB away: MOVZ/MOVK of the address", 0x10000801, A, A + 2 * MiB, Relocate, C::PcRelative,
     R::None, {0xD2822001, 0xF2A80001, 0xF2C00021, 0x17F7FFFE},
     {{0, A, true}, {4, A, true}, {8, A, true}, {12, A + 4, false}}},
    // Literal loads.
    {"LDR X0 literal near: imm19 re-aimed", 0x58000200, A, A + 0x1000, Relocate, C::PcRelative, R::None,
     {0x58FF8200, 0x17FFFC00}, {{0, A, true}, {4, A + 4, false}}},
    {"LDR X2 literal out of reach: MOVZ/MOVK, LDR X2, [X2]", 0x58000202, A, A + 2 * MiB, Relocate, C::PcRelative,
     R::None, {0xD2820802, 0xF2A80002, 0xF2C00022, 0xF9400042, 0x17F7FFFD},
     {{0, A, true}, {4, A, true}, {8, A, true}, {12, A, true}, {16, A + 4, false}}},
    {"LDRSW X3 literal out of reach", 0x98000203, A, A + 2 * MiB, Relocate, C::PcRelative, R::None,
     {0xD2820803, 0xF2A80003, 0xF2C00023, 0xB9800063, 0x17F7FFFD},
     {{0, A, true}, {4, A, true}, {8, A, true}, {12, A, true}, {16, A + 4, false}}},
    {"LDR W4 literal out of reach: zero chunks are skipped", 0x18000204, 0x100001000, 0x100201000, Relocate,
     C::PcRelative, R::None, {0xD2820804, 0xF2C00024, 0xB9400084, 0x17F7FFFE},
     {{0, 0x100001000, true}, {4, 0x100001000, true}, {8, 0x100001000, true}, {12, 0x100001004, false}}},
    {"LDR XZR-numbered literal out of reach", 0x5800021F, A, A + 2 * MiB, FallBack, C::PcRelative, R::OutOfReach,
     {}, {}},
    {"LDR Q0 literal out of reach", 0x9C000200, A, A + 2 * MiB, FallBack, C::PcRelative, R::OutOfReach, {}, {}},
    {"PRFM literal out of reach is dropped", 0xD8000200, A, A + 2 * MiB, Relocate, C::PcRelative, R::None,
     {0xD503201F, 0x17F80000}, {{0, A, true}, {4, A + 4, false}}},
    // Branches.
    {"B.NE +0x40", 0x54000201, A, A + 0x1000, Relocate, C::ConditionalJump, R::None,
     {0x54000041, 0x17FFFC00, 0x17FFFC0E}, {{0, A, true}, {4, A + 4, false}, {8, A + 0x40, false}}},
    {"TBZ X3, #5 keeps bit and register", 0x36280403, A, A + 0x1000, Relocate, C::ConditionalJump, R::None,
     {0x36280043, 0x17FFFC00, 0x17FFFC1E}, {{0, A, true}, {4, A + 4, false}, {8, A + 0x80, false}}},
    {"CBZ X5, +0x20", 0xB4000105, A, A + 0x1000, Relocate, C::ConditionalJump, R::None,
     {0xB4000045, 0x17FFFC00, 0x17FFFC06}, {{0, A, true}, {4, A + 4, false}, {8, A + 0x20, false}}},
    {"B.NE 200 MiB away", 0x54000201, A, A + 200 * MiB, FallBack, C::ConditionalJump, R::OutOfReach, {}, {}},
    {"B +0x40", 0x14000010, A, A + 0x1000, Relocate, C::Jump, R::None, {0x17FFFC10}, {{0, A, true}}},
    {"B 200 MiB away", 0x14000010, A, A + 200 * MiB, FallBack, C::Jump, R::OutOfReach, {}, {}},
    {"BL: the call is emulated", 0x94000010, A, A + 0x1000, Emulate, C::DirectCall, R::None, {}, {}, A + 0x40,
     A + 4},
    {"BR X16: copied, no branch back", 0xD61F0200, A, A + 3 * GiB, Relocate, C::IndirectJump, R::None, {0xD61F0200},
     {{0, A, true}}},
    {"RET", 0xD65F03C0, A, A + 3 * GiB, Relocate, C::Return, R::None, {0xD65F03C0}, {{0, A, true}}},
    {"RETAA", 0xD65F0BFF, A, A + 0x1000, Relocate, C::Return, R::None, {0xD65F0BFF}, {{0, A, true}}},
    {"BRAA X1, X2", 0xD71F0822, A, A + 0x1000, Relocate, C::IndirectJump, R::None, {0xD71F0822}, {{0, A, true}}},
    {"BLR X8", 0xD63F0100, A, A + 0x1000, FallBack, C::IndirectCall, R::IndirectCall, {}, {}},
    {"BLRAAZ X8", 0xD63F091F, A, A + 0x1000, FallBack, C::IndirectCall, R::IndirectCall, {}, {}},
    {"ERET", 0xD69F03E0, A, A + 0x1000, FallBack, C::IndirectJump, R::Unsupported, {}, {}},
    // Traps, exclusives, plain instructions.
    {"UDF #0 (four zero bytes)", 0x00000000, A, A + 0x1000, FallBack, C::Trap, R::Trap, {}, {}},
    {"BRK #0xF000", 0xD43E0000, A, A + 0x1000, FallBack, C::Trap, R::Trap, {}, {}},
    {"HLT #0", 0xD4400000, A, A + 0x1000, FallBack, C::Trap, R::Trap, {}, {}},
    {"LDXR X0, [X1]", 0xC85F7C20, A, A + 0x1000, FallBack, C::Exclusive, R::Exclusive, {}, {}},
    {"STLXR W2, X0, [X1]", 0xC802FC20, A, A + 0x1000, FallBack, C::Exclusive, R::Exclusive, {}, {}},
    {"SVC #0 runs as plain", 0xD4000001, A, A + 0x1000, Relocate, C::Plain, R::None, {0xD4000001, 0x17FFFC00},
     {{0, A, true}, {4, A + 4, false}}},
    {"ADD X0, X1, #1 100 MiB away", 0x91000420, A, A + 100 * MiB, Relocate, C::Plain, R::None,
     {0x91000420, 0x16700000}, {{0, A, true}, {4, A + 4, false}}},
    {"ADD X0, X1, #1 200 MiB away", 0x91000420, A, A + 200 * MiB, FallBack, C::Plain, R::OutOfReach, {}, {}},
};

class Arm64EdgeCases : public testing::TestWithParam<EdgeCase> {};

// Runs one row of the table with a fresh relocator and compares the whole result, so a change in
// encoding, map or reason shows up even when the stub would still work.
TEST_P(Arm64EdgeCases, ProduceTheStub)
{
    const EdgeCase& c = GetParam();
    InstructionRelocator relocator(Arm64);
    const std::vector<uint8_t> bytes = Words({c.word});
    const RelocationResult r = relocator.Relocate(bytes.data(), bytes.size(), c.address, c.stub);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.instructionClass, c.instructionClass);
    EXPECT_EQ(r.reason, c.reason);
    // The length is reported for fall backs too, since the instruction was decoded; only
    // undecodable input gives 0.
    EXPECT_EQ(r.length, 4u);
    std::vector<uint8_t> code;
    for (uint32_t w : c.code) {
        const std::vector<uint8_t> one = Words({w});
        code.insert(code.end(), one.begin(), one.end());
    }
    // Compared as hex text so that a mismatch prints both stubs readably.
    EXPECT_EQ(HexText(r.code), HexText(code));
    EXPECT_EQ(r.map, c.map);
    EXPECT_EQ(r.callTarget, c.callTarget);
    EXPECT_EQ(r.returnAddress, c.returnAddress);
    // Fall backs and emulated calls have no stub whose shape could be checked.
    if (r.status == Relocate)
        EXPECT_EQ(StubShapeProblem(r, c.address), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Arm64EdgeCases, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique. Other characters become underscores and the row index
                             // keeps the names apart: "B +0x40" in row 15 becomes 15_B__0x40.
                             std::string name;
                             for (char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return fmt::format("{}_{}", info.index, name);
                         });

// Misalignment is a caller's error and throws, unlike an instruction that cannot be moved, which
// returns a fall back. The first pair misaligns the instruction, the second the stub.
TEST(RelocatorArm64, RefusesUnalignedAddresses)
{
    InstructionRelocator relocator(Arm64);
    const std::vector<uint8_t> nop = Words({0xD503201F});
    for (auto [address, stub] : {std::pair<uint64_t, uint64_t>{0x140001002, A + 0x1000}, {A, A + 0x1002}}) {
        try {
            relocator.Relocate(nop.data(), nop.size(), address, stub);
            // Reached only when Relocate returned normally; the failure is not fatal, so the other
            // pair still runs.
            ADD_FAILURE() << "no error for " << std::hex << address << " " << stub;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "ARM64 instructions and stubs are 4-byte aligned");
        }
    }
}

// The bytes are a NOP without its last byte. The result must be a fall back of length 0, not a
// read past the end of the buffer.
TEST(RelocatorArm64, FewerThanFourBytesAreUndecodable)
{
    InstructionRelocator relocator(Arm64);
    const std::vector<uint8_t> bytes = {0x1F, 0x20, 0x03};
    const RelocationResult r = relocator.Relocate(bytes.data(), bytes.size(), A, A + 0x1000);
    EXPECT_EQ(r.status, FallBack);
    EXPECT_EQ(r.instructionClass, C::Undecodable);
    EXPECT_EQ(r.reason, R::Undecodable);
    EXPECT_EQ(r.length, 0u);
    // A null pointer counts as undecodable even when the size claims four bytes.
    EXPECT_EQ(relocator.Relocate(nullptr, 4, A, A + 0x1000).reason, R::Undecodable);
}

// ---------------------------------------------------------------------------
// Decode-back sweep

class Decoder {
public:
    // One instruction buffer serves the whole object: each call of At overwrites what the previous
    // one returned, and Branch and LoadedConstant call At themselves. Copy what is needed before
    // calling any of them again.
    Decoder() : handle_(MakeCapstoneHandle(MachineKind::Arm64)), insn_(MakeCapstoneInstruction(*handle_)) {}
    // The word at offset of code placed at base; null when it does not decode.
    const cs_insn* At(const std::vector<uint8_t>& code, size_t offset, uint64_t base)
    {
        // Running off the end counts as not decoding, which lets callers probe beyond a short
        // stub.
        if (offset + 4 > code.size())
            return nullptr;
        // cs_disasm_iter advances the pointer, size and address it is given, so it gets locals.
        // With the address set to base + offset, Capstone reports pc-relative operands as absolute
        // addresses, which the comparisons below rely on.
        const uint8_t* p = code.data() + offset;
        size_t size = 4;
        uint64_t address = base + offset;
        return cs_disasm_iter(*handle_, &p, &size, &address, insn_.get()) ? insn_.get() : nullptr;
    }
    // The register number (x5 and w5 are both 5; sp/xzr 31).
    int Number(unsigned reg) const
    {
        // Goes by the printed name, because Capstone's ids for x5 and w5 differ. Thus the W4 a
        // load writes and the X4 it uses as its base compare equal.
        const char* name = cs_reg_name(*handle_, reg);
        if (name == nullptr)
            return -1;
        const std::string text(name);
        if (text == "sp" || text == "wsp" || text == "xzr" || text == "wzr")
            return 31;
        // Capstone prints x29 and x30 as fp and lr, names without a digit to read.
        if (text == "fp")
            return 29;
        if (text == "lr")
            return 30;
        // Takes the first run of digits, so "x12" gives 12; a name without digits gives -1.
        size_t i = 0;
        while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        return i < text.size() ? std::stoi(text.substr(i)) : -1;
    }
    // The destination of a B at offset.
    std::optional<uint64_t> Branch(const std::vector<uint8_t>& code, size_t offset, uint64_t base)
    {
        // B and B.cond share one id in Capstone; only the condition code tells them apart, so a
        // conditional branch is rejected here.
        const cs_insn* b = At(code, offset, base);
        if (b == nullptr || b->id != ARM64_INS_B || b->detail->arm64.cc != ARM64_CC_INVALID ||
            b->detail->arm64.op_count != 1 || b->detail->arm64.operands[0].type != ARM64_OP_IMM)
            return std::nullopt;
        return static_cast<uint64_t>(b->detail->arm64.operands[0].imm);
    }
    // A MOVZ/MOVK (or MOV of an immediate) sequence from offset: the register,
    // its value and the offset after it.
    struct Constant {
        // Stays -1 when no MOVZ or MOV starts the sequence, which matches no register number that
        // Number finds.
        int reg = -1;
        uint64_t value = 0;
        size_t end = 0;
    };
    // Reads moves until a word does not continue the sequence. For 0xD2822001, 0xF2A80001,
    // 0xF2C00021 the value grows from 0x1100 to 0x40001100 to 0x140001100, and end finishes 12
    // bytes after offset.
    Constant LoadedConstant(const std::vector<uint8_t>& code, size_t offset, uint64_t base)
    {
        Constant result;
        result.end = offset;
        for (;;) {
            const cs_insn* m = At(code, result.end, base);
            // The normal end of the loop: the load or branch after the constant, or the end of the
            // code.
            if (m == nullptr || m->detail->arm64.op_count != 2 || m->detail->arm64.operands[1].type != ARM64_OP_IMM)
                return result;
            const cs_arm64_op& dest = m->detail->arm64.operands[0];
            const cs_arm64_op& imm = m->detail->arm64.operands[1];
            const unsigned shift = imm.shift.type == ARM64_SFT_LSL ? imm.shift.value : 0;
            const uint64_t chunk = static_cast<uint64_t>(imm.imm) << shift;
            // MOVZ clears the rest of the register, so it may only start a constant; MOVK keeps
            // the rest, so it may only continue one. A MOVK replaces just the 16 bits at its
            // shift.
            const bool first = result.end == offset;
            if ((m->id == ARM64_INS_MOVZ || m->id == ARM64_INS_MOV) && first)
                result.value = chunk;
            else if (m->id == ARM64_INS_MOVK && !first)
                result.value = (result.value & ~(uint64_t{0xFFFF} << shift)) | chunk;
            else
                return result;
            if (!first && Number(dest.reg) != result.reg)
                return result;
            result.reg = Number(dest.reg);
            result.end += 4;
        }
    }

private:
    // Must be declared before insn_: members are initialised in this order, and the instruction is
    // allocated from the handle.
    CapstoneHandle handle_;
    CapstoneInstruction insn_;
};

bool InGroup(const cs_insn& insn, uint8_t group)
{
    for (uint8_t i = 0; i < insn.detail->groups_count; ++i)
        if (insn.detail->groups[i] == group)
            return true;
    return false;
}

// The range of an unconditional B: a signed 26-bit word count, from -128 MiB up to but not
// including +128 MiB. A stub 100 MiB away is in reach, one 200 MiB away is not. The unsigned
// difference wraps and the cast gives it its sign, so both directions work.
bool Reaches(uint64_t from, uint64_t to)
{
    const int64_t delta = static_cast<int64_t>(to - from);
    return delta >= -(int64_t{1} << 27) && delta < (int64_t{1} << 27);
}

// Whole names are compared, so ldar and stlr, which acquire or release without the exclusive
// monitor, do not match and are checked as plain instructions.
bool IsExclusiveName(const std::string& m)
{
    static const char* names[] = {"ldaxp", "ldaxr", "ldaxrb", "ldaxrh", "ldxp",  "ldxr",  "ldxrb",  "ldxrh",
                                  "stlxp", "stlxr", "stlxrb", "stlxrh", "stxp",  "stxr",  "stxrb",  "stxrh"};
    for (const char* n : names)
        if (m == n)
            return true;
    return false;
}

// Like the other checks, returns an empty string when all is right and otherwise the text of the
// problem. A fall back must also carry no code and no map.
std::string FallBackIs(const RelocationResult& r, C c, R reason)
{
    if (r.status != FallBack || r.instructionClass != c || r.reason != reason)
        return fmt::format("expected a fall back {} / {}", InstructionRelocator::ClassName(c),
                           InstructionRelocator::ReasonName(reason));
    return r.code.empty() && r.map.empty() ? "" : "a fall back with code";
}

// The stub ends with a B back to a + 4 at offset; checks that and the map.
std::string EndsWithBranchBack(Decoder& decoder, const RelocationResult& r, size_t offset, uint64_t a, uint64_t s)
{
    // The size test makes the branch back the last word, so nothing may follow it.
    const auto back = decoder.Branch(r.code, offset, s);
    if (!back || *back != a + 4 || r.code.size() != offset + 4)
        return "no branch back";
    // Each word before the branch back must map to the original instruction. For offset 12 that is
    // three records for a, then {12, a + 4, false}.
    std::vector<StubMapRecord> map;
    for (size_t at = 0; at < offset; at += 4)
        map.push_back({static_cast<uint32_t>(at), a, true});
    map.push_back({static_cast<uint32_t>(offset), a + 4, false});
    return r.map == map ? "" : "map";
}

// Works out from Capstone's reading of the original word what the relocator should have done, then
// decodes the stub and compares. The order of the cases matters: the later ones take for granted
// that calls, returns, traps, exclusives and known branches have already returned.
std::string CheckResult(Decoder& decoder, const std::vector<uint8_t>& bytes, uint64_t a, uint64_t s,
                        const RelocationResult& r)
{
    const std::vector<uint8_t> word(bytes.begin(), bytes.begin() + 4);
    const cs_insn* o = decoder.At(word, 0, a);
    // Instruction words are little-endian in memory; the masks below need the value.
    const uint32_t w = word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
    if (o == nullptr) {
        // Encodings this Capstone does not decode: pointer-authenticating
        // branches and returns, and UDF.
        const auto copied = [&](C c) {
            // Control does not run on past these, so the stub is the bare word with one record and
            // no branch back.
            return r.status == Relocate && r.instructionClass == c && r.code == word &&
                           r.map == std::vector<StubMapRecord>{{0, a, true}}
                       ? ""
                       : "not copied alone";
        };
        // The mask drops bit 10, which picks key A or B, so RETAA 0xD65F0BFF and RETAB 0xD65F0FFF
        // both match.
        if ((w & 0xFFFFFBFF) == 0xD65F0BFF)
            return copied(C::Return);
        // The first mask drops the key bit and the target register, the second also the modifier
        // register: BRAA X1, X2, 0xD71F0822, reduces to 0xD71F0800.
        if ((w & 0xFFFFF81F) == 0xD61F081F || (w & 0xFFFFF800) == 0xD71F0800)
            return copied(C::IndirectJump);
        if ((w & 0xFFFFF81F) == 0xD63F081F || (w & 0xFFFFF800) == 0xD73F0800)
            return FallBackIs(r, C::IndirectCall, R::IndirectCall);
        if ((w & 0xFFFFFBFF) == 0xD69F0BFF)
            return FallBackIs(r, C::IndirectJump, R::Unsupported);
        // UDF is any word whose upper half is zero; the lower half is its immediate.
        if ((w >> 16) == 0)
            return FallBackIs(r, C::Trap, R::Trap);
        // What neither Capstone nor the masks know must be refused with length 0.
        return r.length == 0 ? FallBackIs(r, C::Undecodable, R::Undecodable) : "length";
    }
    // o points into the decoder's shared buffer, so the id, mnemonic, operands and groups are
    // taken out here, before the stub is decoded into the same place.
    const unsigned id = o->id;
    const std::string mnemonic = o->mnemonic;
    const cs_arm64 original = o->detail->arm64;
    const bool jumpGroup = InGroup(*o, ARM64_GRP_JUMP) || InGroup(*o, ARM64_GRP_CALL) || InGroup(*o, ARM64_GRP_RET);
    if (r.length != 4)
        return "length";

    // A BL has no stub, so distance does not matter. The result names the callee and a + 4, the
    // address the original would have put in X30.
    if (id == ARM64_INS_BL) {
        if (r.status != Emulate || !r.code.empty() || !r.map.empty() || r.returnAddress != a + 4 ||
            r.callTarget != static_cast<uint64_t>(original.operands[0].imm))
            return "BL is not emulated to its callee";
        return "";
    }
    // Run from a stub, a BLR would put a stub address in X30, so a fall back is expected at every
    // distance.
    if (id == ARM64_INS_BLR)
        return FallBackIs(r, C::IndirectCall, R::IndirectCall);
    // The destination comes from a register and does not depend on where the instruction runs, so
    // the word is copied unchanged at any distance.
    if (id == ARM64_INS_BR || id == ARM64_INS_RET) {
        if (r.status != Relocate || r.code != word || r.map != std::vector<StubMapRecord>{{0, a, true}})
            return "not copied alone";
        return r.instructionClass == (id == ARM64_INS_BR ? C::IndirectJump : C::Return) ? "" : "class";
    }
    if (id == ARM64_INS_BRK || id == ARM64_INS_HLT)
        return FallBackIs(r, C::Trap, R::Trap);
    // Matched by name, for loads and stores alike. The two halves work only while the exclusive
    // monitor stays set between them, and an exception return clears it.
    if (IsExclusiveName(mnemonic))
        return FallBackIs(r, C::Exclusive, R::Exclusive);

    const bool conditional = (id == ARM64_INS_B && original.cc != ARM64_CC_INVALID) || id == ARM64_INS_CBZ ||
                             id == ARM64_INS_CBNZ || id == ARM64_INS_TBZ || id == ARM64_INS_TBNZ;
    if (id == ARM64_INS_B && !conditional) {
        const uint64_t t = static_cast<uint64_t>(original.operands[0].imm);
        // The stub is a single B at s, so the reach is measured from s itself.
        if (!Reaches(s, t))
            return FallBackIs(r, C::Jump, R::OutOfReach);
        const auto b = decoder.Branch(r.code, 0, s);
        if (r.status != Relocate || !b || *b != t || r.code.size() != 4)
            return "B does not reach its target";
        return r.map == std::vector<StubMapRecord>{{0, a, true}} ? "" : "map";
    }
    if (conditional) {
        // The target is the last operand whatever the form: the only one of B.cond, the second of
        // CBZ, the third of TBZ.
        const uint64_t t = static_cast<uint64_t>(original.operands[original.op_count - 1].imm);
        // The stub is the condition at s, the branch back at s + 4 and the branch to the target at
        // s + 8. Both long jumps are unconditional, so each is measured from its own word, and the
        // short range of the original condition does not limit the distance.
        if (!Reaches(s + 4, a + 4) || !Reaches(s + 8, t))
            return FallBackIs(r, C::ConditionalJump, R::OutOfReach);
        if (r.status != Relocate || r.instructionClass != C::ConditionalJump || r.code.size() != 12)
            return "not a three-word conditional stub";
        const cs_insn* first = decoder.At(r.code, 0, s);
        if (first == nullptr || first->id != id || first->detail->arm64.cc != original.cc ||
            first->detail->arm64.op_count != original.op_count)
            return "the branch changed";
        // Compares everything but the target: register and bit number for TBZ, the register for
        // CBZ, nothing for B.cond, whose condition was compared above.
        for (uint8_t i = 0; i + 1 < original.op_count; ++i) {
            const cs_arm64_op& x = original.operands[i];
            const cs_arm64_op& y = first->detail->arm64.operands[i];
            if (x.type != y.type || (x.type == ARM64_OP_REG && x.reg != y.reg) ||
                (x.type == ARM64_OP_IMM && x.imm != y.imm))
                return fmt::format("operand {} of the branch changed", i);
        }
        // When the condition holds, control must skip the branch back. This is the last use of
        // first, as Branch decodes into the same buffer.
        if (static_cast<uint64_t>(first->detail->arm64.operands[original.op_count - 1].imm) != s + 8)
            return "the branch does not skip the branch back";
        const auto back = decoder.Branch(r.code, 4, s);
        const auto taken = decoder.Branch(r.code, 8, s);
        if (!back || *back != a + 4 || !taken || *taken != t)
            return "the branches do not reach";
        // The word at 8 maps to the branch target, not to a + 4, since it is reached only when the
        // branch is taken.
        return r.map == std::vector<StubMapRecord>{{0, a, true}, {4, a + 4, false}, {8, t, false}} ? "" : "map";
    }

    if (id == ARM64_INS_ADR || id == ARM64_INS_ADRP) {
        // An absolute address, the page address for ADRP, so it can be compared directly with what
        // the stub computes elsewhere.
        const uint64_t p = static_cast<uint64_t>(original.operands[1].imm);
        const int reg = decoder.Number(original.operands[0].reg);
        if (r.status == FallBack)
            return r.instructionClass == C::PcRelative && r.reason == R::OutOfReach ? "" : "fall back";
        const cs_insn* first = decoder.At(r.code, 0, s);
        // The offset at which the branch back must stand: 4 when the instruction was only
        // re-aimed, or the end of the constant, 12 for three moves.
        size_t end = 4;
        if (first != nullptr && first->id == id) {
            if (static_cast<uint64_t>(first->detail->arm64.operands[1].imm) != p ||
                decoder.Number(first->detail->arm64.operands[0].reg) != reg)
                return fmt::format("{} computes another address", mnemonic);
        } else {
            // The constant must be built in the instruction's own destination; using another
            // register would change state the program can see.
            const Decoder::Constant constant = decoder.LoadedConstant(r.code, 0, s);
            if (constant.reg != reg || constant.value != p)
                return fmt::format("the loaded constant is x{} = {:#x}", constant.reg, constant.value);
            end = constant.end;
        }
        // Measured from the branch back, not from the start of the stub. An ADRP 3 GiB away could
        // still form its page, but its B could not return.
        if (!Reaches(s + end, a + 4))
            return "relocated although the branch back cannot reach";
        return EndsWithBranchBack(decoder, r, end, a, s);
    }
    // The mask leaves out bits 31, 30 and 26, which choose the size or kind of load and the SIMD
    // registers. So 0x18, 0x58, 0x98, 0xD8 and 0x9C as top byte all count as literal loads.
    const bool literal = (w & 0x3B000000u) == 0x18000000u;
    if (literal) {
        const uint64_t l = static_cast<uint64_t>(original.operands[original.op_count - 1].imm);
        if (r.status == FallBack)
            return r.instructionClass == C::PcRelative && r.reason == R::OutOfReach ? "" : "fall back";
        const cs_insn* first = decoder.At(r.code, 0, s);
        size_t end = 4;
        // Three forms are accepted: the same load re-aimed, a NOP, or the address built in a
        // register and loaded through it. The operand type is tested because LDR has the same id
        // with a literal and with a register address.
        if (first != nullptr && first->id == id && first->detail->arm64.op_count == original.op_count &&
            first->detail->arm64.operands[original.op_count - 1].type == ARM64_OP_IMM) {
            if (static_cast<uint64_t>(first->detail->arm64.operands[original.op_count - 1].imm) != l)
                return "the literal load reads another address";
        } else if (first != nullptr && first->id == ARM64_INS_NOP) {
            // A prefetch is only a hint and may be dropped; for a load the register would keep its
            // old value.
            if (id != ARM64_INS_PRFM)
                return "a load became a NOP";
        } else {
            // The destination also serves as the address register, since the load overwrites it
            // anyway and no other register is disturbed.
            const int reg = decoder.Number(original.operands[0].reg);
            const Decoder::Constant constant = decoder.LoadedConstant(r.code, 0, s);
            if (constant.reg != reg || constant.value != l)
                return fmt::format("the loaded address is x{} = {:#x}", constant.reg, constant.value);
            // The id must stay the same so that LDRSW still extends the sign. Base equal to the
            // destination, displacement 0 and no index mean the load reads exactly the address
            // just built.
            const cs_insn* load = decoder.At(r.code, constant.end, s);
            if (load == nullptr || load->id != id || load->detail->arm64.op_count != 2 ||
                decoder.Number(load->detail->arm64.operands[0].reg) != reg ||
                load->detail->arm64.operands[1].type != ARM64_OP_MEM ||
                decoder.Number(load->detail->arm64.operands[1].mem.base) != reg ||
                load->detail->arm64.operands[1].mem.disp != 0 ||
                load->detail->arm64.operands[1].mem.index != ARM64_REG_INVALID)
                return "no load through the register";
            end = constant.end + 4;
        }
        if (!Reaches(s + end, a + 4))
            return "relocated although the branch back cannot reach";
        return EndsWithBranchBack(decoder, r, end, a, s);
    }
    // Catches the control transfers not handled above, including ERET. SVC is excepted because it
    // comes back to the next instruction and is relocated as plain.
    if ((jumpGroup || id == ARM64_INS_ERET || id == ARM64_INS_DRPS) && id != ARM64_INS_SVC)
        return FallBackIs(r, C::IndirectJump, R::Unsupported);
    // The copied word takes four bytes, so the branch back stands at s + 4. Even an instruction
    // that works anywhere falls back when that branch cannot reach.
    if (!Reaches(s + 4, a + 4))
        return FallBackIs(r, C::Plain, R::OutOfReach);
    // std::min keeps the range inside r.code when the stub is shorter than a word.
    if (r.status != Relocate || r.instructionClass != C::Plain ||
        std::vector<uint8_t>(r.code.begin(), r.code.begin() + std::min<size_t>(4, r.code.size())) != word)
        return "not copied";
    return EndsWithBranchBack(decoder, r, 4, a, s);
}

// Moves every fixture instruction by each distance and lets CheckResult judge the outcome, so the
// relocator is tested against Capstone and not against its own encoder.
TEST(RelocatorSweep, Arm64FixturesDecodeBack)
{
    const std::vector<FixtureCode> fixtures = FixtureInstructions(L"-arm64.exe");
    ASSERT_FALSE(fixtures.empty());
    InstructionRelocator relocator(RelocatorArchitectureFor(MachineKind::Arm64));
    EXPECT_EQ(relocator.Architecture(), Arm64);
    Decoder decoder;
    std::map<std::string, size_t> outcomes;
    size_t checked = 0, failures = 0;
    // ADR and literal loads reach 1 MiB and B reaches 128 MiB, so 2, 100 and 200 MiB fall on
    // either side of those limits; 3 GiB is within ADRP's 4 GiB only. All are multiples of 4,
    // which keeps the stub aligned. MiB is unsigned, so the negative distances need the cast.
    const int64_t distances[] = {0x10000, 2 * MiB, -2 * static_cast<int64_t>(MiB), 100 * MiB,
                                 -100 * static_cast<int64_t>(MiB), 200 * MiB, 3 * GiB};
    for (const FixtureCode& fixture : fixtures) {
        EXPECT_FALSE(fixture.instructions.empty()) << std::string(fixture.name.begin(), fixture.name.end());
        for (const FixtureInstruction& instruction : fixture.instructions) {
            // CheckResult and the call below read four bytes without asking for the size.
            if (instruction.bytes.size() < 4)
                continue;
            const uint64_t a = instruction.address;
            for (const int64_t distance : distances) {
                // A negative distance becomes a large unsigned number, and the sum wraps round to
                // the address below a.
                const uint64_t s = a + static_cast<uint64_t>(distance);
                const RelocationResult r = relocator.Relocate(instruction.bytes.data(), 4, a, s);
                ++checked;
                // Tallied by text so that the end of the test can look up the outcomes that must
                // occur.
                ++outcomes[fmt::format("{} / {} / {}", InstructionRelocator::StatusName(r.status),
                                       InstructionRelocator::ClassName(r.instructionClass),
                                       InstructionRelocator::ReasonName(r.reason))];
                std::string problem = CheckResult(decoder, instruction.bytes, a, s, r);
                if (problem.empty() && r.status == Relocate)
                    problem = StubShapeProblem(r, a);
                // Every failure is counted, but only the first 30 are printed, so one broken
                // encoding does not flood the log.
                if (!problem.empty() && ++failures <= 30)
                    ADD_FAILURE() << fmt::format("{:#x} [{}] to {:#x}: {}: {}", a,
                                                 HexText({instruction.bytes.begin(), instruction.bytes.begin() + 4}),
                                                 s, problem, Describe(r));
            }
        }
    }
    for (const auto& [outcome, count] : outcomes)
        std::printf("  %-48s %zu\n", outcome.c_str(), count);
    std::printf("  %zu relocations checked, %zu wrong\n", checked, failures);
    EXPECT_EQ(failures, 0u);
    // Guards against a sweep that passes because the fixtures never exercised a case. A missing
    // key is inserted by operator[] as 0 and fails the check, which is why this comes after the
    // tally is printed.
    for (const char* kind :
         {"relocate / plain / none", "relocate / pc-relative / none", "relocate / conditional jump / none",
          "relocate / return / none", "emulate call / direct call / none", "fall back / plain / out of reach"})
        EXPECT_GT(outcomes[kind], 0u) << kind;
}

} // namespace
