// The x64 and 32-bit x86 relocators: hand-checked edge cases, and every
// instruction of the fixture images moved 1 GiB and 3 GiB away, each result
// decoded back with Capstone and compared with what the original instruction
// does.

#include "RelocatorTestSupport.h"

#include "analysis/Disassembler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

using namespace RelocatorTest;

namespace {

constexpr auto X64 = RelocatorArchitecture::X64;
constexpr auto X86 = RelocatorArchitecture::X86;
constexpr auto Relocate = RelocationStatus::Relocate;
constexpr auto Emulate = RelocationStatus::EmulateCall;
constexpr auto FallBack = RelocationStatus::FallBack;
using C = RelocationClass;
using R = RelocationReason;

// One row of the table: the input instruction with its address and the stub's address, then each
// field expected in the result.
struct EdgeCase {
    const char* name;
    RelocatorArchitecture architecture;
    // Hex text for Hex(). An empty string stands for an instruction with no bytes at all.
    const char* bytes;
    uint64_t address;
    // Where the stub will run. Relative displacements in the expected code are measured from here,
    // so changing it changes the bytes. In the jecxz boundary row the jump back ends at
    // 0x1C0001004 and would need -0x80000001, one too far for 32 bits. Measured after a 2-byte
    // branch it would need -0x80000000 and still fit.
    uint64_t stub;
    RelocationStatus status;
    RelocationClass instructionClass;
    RelocationReason reason;
    // Length of the original instruction, not of the stub; 0 when the bytes do not decode. Fall
    // backs report it too.
    uint32_t length;
    // Expected stub bytes, empty for a fall back. For the x86 direct call, E8 with 0xFFB at
    // 0x401000 goes to 0x401005 + 0xFFB = 0x402000. The stub pushes 0x401005 in 5 bytes, and its
    // E9 ends at 0x50000A, so the displacement is 0x402000 - 0x50000A = 0xFFF01FF6, stored as F6
    // 1F F0 FF.
    const char* code;
    // Expected pieces as stub offset, address and whether the piece is still at the original
    // instruction. A later piece names the address where execution continues once the code before
    // it has run.
    std::vector<StubMapRecord> map;
    // Both stay 0 in rows that emulate no call, and the test compares them in those rows as well.
    uint64_t callTarget = 0;
    uint64_t returnAddress = 0;
};

// The 32-bit stub lies 0xFF000 bytes above its instruction, well within the reach of a 32-bit
// relative jump.
constexpr uint64_t A32 = 0x401000;
constexpr uint64_t S32 = 0x500000;
constexpr uint64_t A64 = 0x140001000;
// A signed 32-bit displacement reaches about 2 GiB either way, so stubs 1 GiB away can use
// relative forms while stubs 3 GiB away cannot.
constexpr uint64_t GiB = 0x40000000;

// Moving a rip-relative operand subtracts the distance from its displacement. For mov rax,
// [rip+0x100] moved up by 1 GiB, 0x100 - 0x40000000 is 0xC0000100, stored as 00 01 00 C0. Moved up
// by 3 GiB, 0x100 - 0xC0000000 lies below the signed 32-bit minimum, so the row expects a fall
// back. The eip-relative row survives the same distance because its address is taken modulo 4 GiB,
// which turns the displacement into 0x40000100.
const EdgeCase kEdgeCases[] = {
    // Direct calls push the return address and jump to the callee.
    {"x86 direct call", X86, "E8 FB 0F 00 00", A32, S32, Emulate, C::DirectCall, R::None, 5,
     "68 05 10 40 00 E9 F6 1F F0 FF", {{0, A32, true}, {5, 0x402000, false}}, 0x402000, 0x401005},
    {"x64 direct call, callee 3 GiB from the stub", X64, "E8 FB 0F 00 00", A64, A64 + 3 * GiB, Emulate,
     C::DirectCall, R::None, 5,
     "FF 35 0E 00 00 00 FF 25 00 00 00 00 00 20 00 40 01 00 00 00 05 10 00 40 01 00 00 00",
     {{0, A64, true}, {6, 0x140002000, false}}, 0x140002000, A64 + 5},
    {"x64 direct call, callee near the stub", X64, "E8 FB 0F 00 00", A64, 0x150001000, Emulate, C::DirectCall,
     R::None, 5, "FF 35 05 00 00 00 E9 F5 0F 00 F0 05 10 00 40 01 00 00 00",
     {{0, A64, true}, {6, 0x140002000, false}}, 0x140002000, A64 + 5},
    {"x86 16-bit direct call", X86, "66 E8 10 00", A32, S32, FallBack, C::DirectCall, R::Unsupported, 4, "", {}},
    {"x86 call through memory", X86, "FF 15 00 20 40 00", A32, S32, FallBack, C::IndirectCall, R::IndirectCall, 6,
     "", {}},
    {"x64 call through a register", X64, "FF D0", A64, A64 + GiB, FallBack, C::IndirectCall, R::IndirectCall, 2,
     "", {}},
    {"x86 far call", X86, "9A 00 10 40 00 23 00", A32, S32, FallBack, C::IndirectCall, R::IndirectCall, 7, "", {}},

    // rip-relative operands are re-based, or the instruction stays put.
    {"x64 mov rax, [rip+0x100] 1 GiB away", X64, "48 8B 05 00 01 00 00", A64, A64 + GiB, Relocate, C::PcRelative,
     R::None, 7, "48 8B 05 00 01 00 C0 E9 FB FF FF BF", {{0, A64, true}, {7, A64 + 7, false}}},
    {"x64 mov rax, [rip+0x100] 3 GiB away", X64, "48 8B 05 00 01 00 00", A64, A64 + 3 * GiB, FallBack,
     C::PcRelative, R::OutOfReach, 7, "", {}},
    {"x64 cmp [rip+0x10], 5: the immediate follows the displacement", X64, "83 3D 10 00 00 00 05", A64, A64 + GiB,
     Relocate, C::PcRelative, R::None, 7, "83 3D 10 00 00 C0 05 E9 FB FF FF BF",
     {{0, A64, true}, {7, A64 + 7, false}}},
    {"x64 eip-relative load wraps at 4 GiB and moves anywhere", X64, "67 8B 05 00 01 00 00", A64, A64 + 3 * GiB,
     Relocate, C::PcRelative, R::None, 7, "67 8B 05 00 01 00 40 FF 25 00 00 00 00 07 10 00 40 01 00 00 00",
     {{0, A64, true}, {7, A64 + 7, false}}},
    // An operand-size prefix or a VEX/EVEX pp of 66 leaves the displacement
    // at 32 bits. Expected bytes from llvm-mc (the original and the copy with
    // the moved displacement), then the jump back.
    {"x64 movdqa xmm0, [rip+0x100] (66 prefix)", X64, "66 0F 6F 05 00 01 00 00", A64, A64 + GiB, Relocate,
     C::PcRelative, R::None, 8, "66 0F 6F 05 00 01 00 C0 E9 FB FF FF BF", {{0, A64, true}, {8, A64 + 8, false}}},
    {"x64 xorpd xmm1, [rip+0x100] (66 prefix)", X64, "66 0F 57 0D 00 01 00 00", A64, A64 + GiB, Relocate,
     C::PcRelative, R::None, 8, "66 0F 57 0D 00 01 00 C0 E9 FB FF FF BF", {{0, A64, true}, {8, A64 + 8, false}}},
    {"x64 mov word [rip+0x100], 0x1234: a 16-bit immediate follows", X64, "66 C7 05 00 01 00 00 34 12", A64,
     A64 + GiB, Relocate, C::PcRelative, R::None, 9, "66 C7 05 00 01 00 C0 34 12 E9 FB FF FF BF",
     {{0, A64, true}, {9, A64 + 9, false}}},
    {"x64 cmp word [rip+0x10], 5 (66 prefix)", X64, "66 83 3D 10 00 00 00 05", A64, A64 + GiB, Relocate,
     C::PcRelative, R::None, 8, "66 83 3D 10 00 00 C0 05 E9 FB FF FF BF", {{0, A64, true}, {8, A64 + 8, false}}},
    {"x64 vmovdqa ymm0, [rip+0x100] (VEX pp 66)", X64, "C5 FD 6F 05 00 01 00 00", A64, A64 + GiB, Relocate,
     C::PcRelative, R::None, 8, "C5 FD 6F 05 00 01 00 C0 E9 FB FF FF BF", {{0, A64, true}, {8, A64 + 8, false}}},
    {"x64 vpshufb ymm0, ymm1, [rip+0x100] (three-byte VEX pp 66)", X64, "C4 E2 75 00 05 00 01 00 00", A64,
     A64 + GiB, Relocate, C::PcRelative, R::None, 9, "C4 E2 75 00 05 00 01 00 C0 E9 FB FF FF BF",
     {{0, A64, true}, {9, A64 + 9, false}}},
    {"x64 vmovdqa64 zmm0, [rip+0x100] (EVEX pp 66)", X64, "62 F1 FD 48 6F 05 00 01 00 00", A64, A64 + GiB,
     Relocate, C::PcRelative, R::None, 10, "62 F1 FD 48 6F 05 00 01 00 C0 E9 FB FF FF BF",
     {{0, A64, true}, {10, A64 + 10, false}}},
    {"x64 movdqa xmm0, [rip+0x100] 3 GiB away", X64, "66 0F 6F 05 00 01 00 00", A64, A64 + 3 * GiB, FallBack,
     C::PcRelative, R::OutOfReach, 8, "", {}},
    {"x64 jmp [rip+0x200]", X64, "FF 25 00 02 00 00", A64, A64 + GiB, Relocate, C::IndirectJump, R::None, 6,
     "FF 25 00 02 00 C0", {{0, A64, true}}},
    {"x64 jmp [rip+0x200] 3 GiB away", X64, "FF 25 00 02 00 00", A64, A64 + 3 * GiB, FallBack, C::IndirectJump,
     R::OutOfReach, 6, "", {}},
    {"x64 plain, jump back in the absolute form", X64, "48 89 C8", A64, A64 + 3 * GiB, Relocate, C::Plain, R::None,
     3, "48 89 C8 FF 25 00 00 00 00 03 10 00 40 01 00 00 00", {{0, A64, true}, {3, A64 + 3, false}}},
    {"x86 absolute operands stay as they are", X86, "A1 00 20 40 00", A32, S32, Relocate, C::Plain, R::None, 5,
     "A1 00 20 40 00 E9 FB 0F F0 FF", {{0, A32, true}, {5, A32 + 5, false}}},

    // Jumps.
    {"x86 jmp short", X86, "EB 10", A32, S32, Relocate, C::Jump, R::None, 2, "E9 0D 10 F0 FF", {{0, A32, true}}},
    {"x86 je short", X86, "74 10", A32, S32, Relocate, C::ConditionalJump, R::None, 2,
     "74 05 E9 FB 0F F0 FF E9 06 10 F0 FF", {{0, A32, true}, {2, A32 + 2, false}, {7, A32 + 0x12, false}}},
    {"x86 je near becomes the short form", X86, "0F 84 00 01 00 00", A32, S32, Relocate, C::ConditionalJump,
     R::None, 6, "74 05 E9 FF 0F F0 FF E9 FA 10 F0 FF",
     {{0, A32, true}, {2, A32 + 6, false}, {7, A32 + 0x106, false}}},
    {"x86 loop keeps its bytes, last one replaced", X86, "E2 F0", A32, S32, Relocate, C::ConditionalJump, R::None,
     2, "E2 05 E9 FB 0F F0 FF E9 E6 0F F0 FF", {{0, A32, true}, {2, A32 + 2, false}, {7, A32 - 14, false}}},
    {"x86 jecxz", X86, "E3 10", A32, S32, Relocate, C::ConditionalJump, R::None, 2,
     "E3 05 E9 FB 0F F0 FF E9 06 10 F0 FF", {{0, A32, true}, {2, A32 + 2, false}, {7, A32 + 0x12, false}}},
    {"x64 je short 3 GiB away: both jumps absolute", X64, "74 10", A64, A64 + 3 * GiB, Relocate,
     C::ConditionalJump, R::None, 2,
     "74 0E FF 25 00 00 00 00 02 10 00 40 01 00 00 00 FF 25 00 00 00 00 12 10 00 40 01 00 00 00",
     {{0, A64, true}, {2, A64 + 2, false}, {16, A64 + 0x12, false}}},
    {"x64 jecxz keeps its address-size prefix", X64, "67 E3 10", A64, A64 + GiB, Relocate, C::ConditionalJump,
     R::None, 3, "67 E3 05 E9 FB FF FF BF E9 06 00 00 C0",
     {{0, A64, true}, {3, A64 + 3, false}, {8, A64 + 0x13, false}}},
    // The skip is measured where the jump back really starts (after the
    // 3-byte branch): here only that position needs the absolute form.
    {"x64 jecxz at the reach boundary", X64, "67 E3 10", A64, 0x1C0000FFC, Relocate, C::ConditionalJump, R::None, 3,
     "67 E3 0E FF 25 00 00 00 00 03 10 00 40 01 00 00 00 E9 01 00 00 80",
     {{0, A64, true}, {3, A64 + 3, false}, {17, A64 + 0x13, false}}},
    {"x86 jmp eax: copied, no jump back", X86, "FF E0", A32, S32, Relocate, C::IndirectJump, R::None, 2, "FF E0",
     {{0, A32, true}}},
    {"x86 16-bit direct jump", X86, "66 E9 10 00", A32, S32, FallBack, C::Jump, R::Unsupported, 4, "", {}},
    {"x86 16-bit conditional jump", X86, "66 0F 84 10 00", A32, S32, FallBack, C::ConditionalJump, R::Unsupported, 5,
     "", {}},
    {"x86 far jump", X86, "EA 00 10 40 00 23 00", A32, S32, FallBack, C::IndirectJump, R::Unsupported, 7, "", {}},
    {"x64 far jump through memory", X64, "FF 2D 00 01 00 00", A64, A64 + GiB, FallBack, C::IndirectJump,
     R::Unsupported, 6, "", {}},

    // Returns.
    {"x86 ret", X86, "C3", A32, S32, Relocate, C::Return, R::None, 1, "C3", {{0, A32, true}}},
    {"x64 ret 8", X64, "C2 08 00", A64, A64 + GiB, Relocate, C::Return, R::None, 3, "C2 08 00", {{0, A64, true}}},
    {"x86 iret", X86, "CF", A32, S32, FallBack, C::Return, R::Unsupported, 1, "", {}},
    {"x64 far return", X64, "CB", A64, A64 + GiB, FallBack, C::Return, R::Unsupported, 1, "", {}},

    // Traps, transactions, undecodable bytes.
    {"x86 int3", X86, "CC", A32, S32, FallBack, C::Trap, R::Trap, 1, "", {}},
    {"x64 int 0x2d", X64, "CD 2D", A64, A64 + GiB, FallBack, C::Trap, R::Trap, 2, "", {}},
    {"x86 into", X86, "CE", A32, S32, FallBack, C::Trap, R::Trap, 1, "", {}},
    {"x64 int1", X64, "F1", A64, A64 + GiB, FallBack, C::Trap, R::Trap, 1, "", {}},
    {"x64 hlt", X64, "F4", A64, A64 + GiB, FallBack, C::Trap, R::Trap, 1, "", {}},
    {"x64 ud2", X64, "0F 0B", A64, A64 + GiB, FallBack, C::Trap, R::Trap, 2, "", {}},
    // (this Capstone gives ud1 the length of its opcode alone)
    {"x64 ud1", X64, "0F B9 C0", A64, A64 + GiB, FallBack, C::Trap, R::Trap, 2, "", {}},
    {"x64 xbegin", X64, "C7 F8 00 01 00 00", A64, A64 + GiB, FallBack, C::Transaction, R::Transaction, 6, "", {}},
    {"x86 cut-off call", X86, "E8 00", A32, S32, FallBack, C::Undecodable, R::Undecodable, 0, "", {}},
    {"x64 no bytes", X64, "", A64, A64 + GiB, FallBack, C::Undecodable, R::Undecodable, 0, "", {}},
};

class RelocatorEdgeCases : public testing::TestWithParam<EdgeCase> {};

// Runs a row through a fresh relocator and compares field by field with EXPECT, so a single run
// shows each field that differs.
TEST_P(RelocatorEdgeCases, ProduceTheStub)
{
    const EdgeCase& c = GetParam();
    InstructionRelocator relocator(c.architecture);
    const std::vector<uint8_t> bytes = Hex(c.bytes);
    const RelocationResult r = relocator.Relocate(bytes.data(), bytes.size(), c.address, c.stub);
    // Attaches the whole result to each failure below, since a single differing field seldom
    // explains itself.
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.instructionClass, c.instructionClass);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.length, c.length);
    // Passing the expected text through Hex and HexText evens out its spacing and case, and a
    // mismatch prints as readable hex rather than as a vector of numbers.
    EXPECT_EQ(HexText(r.code), HexText(Hex(c.code)));
    EXPECT_EQ(r.map, c.map);
    EXPECT_EQ(r.callTarget, c.callTarget);
    EXPECT_EQ(r.returnAddress, c.returnAddress);
    // A fall back has no code and no map, which the shape check would report as a problem.
    if (r.status != FallBack)
        EXPECT_EQ(StubShapeProblem(r, c.address), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RelocatorEdgeCases, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             // Test names may not hold spaces or punctuation, so those characters
                             // become underscores. The leading index keeps the names unique even
                             // if two texts become equal that way.
                             std::string name;
                             for (char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return fmt::format("{}_{}", info.index, name);
                         });

// Checks the instruction address and the stub address separately: each pair has one value of
// 0x100000000, the first that no longer fits in 32 bits, and one valid value.
TEST(RelocatorX86, RefusesAddressesBeyond32Bits)
{
    InstructionRelocator relocator(X86);
    const uint8_t nop = 0x90;
    for (auto [address, stub] : {std::pair<uint64_t, uint64_t>{0x100000000, S32}, {A32, 0x100000000}}) {
        try {
            relocator.Relocate(&nop, 1, address, stub);
            // Reached only when Relocate did not throw. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "no error for " << std::hex << address << " " << stub;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "32-bit x86 addresses fit in 32 bits");
        }
    }
    // x64 takes any address.
    InstructionRelocator x64(X64);
    // The two addresses are 4 GiB apart, beyond a relative jump. A nop has no operand to re-base,
    // so it can still be moved with an absolute jump back.
    EXPECT_EQ(x64.Relocate(&nop, 1, 0x7FF600001000, 0x7FF500001000).status, Relocate);
}

// 32-bit address arithmetic is modulo 4 GiB, so targets and return addresses past the top continue
// from 0.
TEST(RelocatorX86, WrapsAddressesAt4GiB)
{
    // A jump near the top of the 32-bit space to a stub near its bottom.
    InstructionRelocator relocator(X86);
    const std::vector<uint8_t> bytes = Hex("EB 10");  // to 0xFFFFFFF2 + 0x12 = 0x00000004
    // The E9 in the stub ends at 0x10005, and 0x4 - 0x10005 = -0x10001, which is 0xFFFEFFFF in 32
    // bits and FF FF FE FF in memory.
    const RelocationResult r = relocator.Relocate(bytes.data(), bytes.size(), 0xFFFFFFF2, 0x10000);
    ASSERT_EQ(r.status, Relocate) << Describe(r);
    EXPECT_EQ(HexText(r.code), HexText(Hex("E9 FF FF FE FF")));  // 0x4 - 0x10005
    EXPECT_EQ(r.map, (std::vector<StubMapRecord>{{0, 0xFFFFFFF2, true}}));
    const std::vector<uint8_t> call = Hex("E8 00 00 00 00");  // the return address wraps to 0
    // The call is 5 bytes long, so the next address is 0xFFFFFFFB + 5 = 0x100000000, which wraps
    // to 0. With a displacement of 0 the callee is that same address.
    const RelocationResult c = relocator.Relocate(call.data(), call.size(), 0xFFFFFFFB, 0x10000);
    EXPECT_EQ(c.returnAddress, 0u);
    EXPECT_EQ(c.callTarget, 0u);
}

// Looks the texts up by number, so the test pins the numeric value behind each text as well as its
// wording. Inserting or reordering a value shifts the indexes and fails here.
TEST(RelocatorNames, TextsByValue)
{
    // The last text appears twice here and in the two lists below, which requires the value after
    // it to give the same text instead of reading past a table.
    const std::vector<std::string_view> status = {"relocate", "emulate call", "fall back", "fall back"};
    for (uint32_t i = 0; i < status.size(); ++i)
        EXPECT_EQ(InstructionRelocator::StatusName(i), status[i]);
    const std::vector<std::string_view> classes = {
        "plain",         "pc-relative", "jump",      "conditional jump", "indirect jump", "return", "direct call",
        "indirect call", "exclusive",   "transaction", "trap",           "undecodable",   "undecodable"};
    for (uint32_t i = 0; i < classes.size(); ++i)
        EXPECT_EQ(InstructionRelocator::ClassName(i), classes[i]);
    // The largest 32-bit value has to give the closing text as well, so the lookup must hold for
    // numbers far outside the list.
    EXPECT_EQ(InstructionRelocator::ClassName(0xFFFFFFFF), "undecodable");
    const std::vector<std::string_view> reasons = {"none",        "undecodable",  "trap",        "indirect call",
                                                   "exclusive",   "transaction",  "out of reach", "unsupported",
                                                   "unsupported"};
    for (uint32_t i = 0; i < reasons.size(); ++i)
        EXPECT_EQ(InstructionRelocator::ReasonName(i), reasons[i]);
}

// ---------------------------------------------------------------------------
// Decode-back sweep

class Decoder {
public:
    // The instruction buffer is created from the handle, so handle_ has to be initialised first.
    // Members are initialised in the order of their declaration, not of this list.
    explicit Decoder(bool x64)
        : x64_(x64), handle_(MakeCapstoneHandle(x64 ? MachineKind::X64 : MachineKind::X86)),
          insn_(MakeCapstoneInstruction(*handle_))
    {
    }
    // The instruction at offset of code placed at base; null when none.
    const cs_insn* At(const std::vector<uint8_t>& code, size_t offset, uint64_t base)
    {
        // The returned pointer refers to the one buffer in insn_, which the next call to At or
        // Jump overwrites. Callers copy what they need before decoding again.
        if (offset >= code.size())
            return nullptr;
        const uint8_t* p = code.data() + offset;
        size_t size = code.size() - offset;
        uint64_t address = base + offset;
        // The address passed in makes Capstone report relative branch targets as absolute
        // addresses, so they can be compared with the wanted destination directly.
        return cs_disasm_iter(*handle_, &p, &size, &address, insn_.get()) ? insn_.get() : nullptr;
    }
    // Cuts a 32-bit address back to its range, as a sum may carry past 4 GiB and Capstone keeps
    // immediates as signed 64-bit values. 64-bit values pass through unchanged.
    uint64_t Wrap(uint64_t v) const { return x64_ ? v : v & 0xFFFFFFFF; }

    // The destination of the unconditional jump at offset and its length.
    std::optional<std::pair<uint64_t, size_t>> Jump(const std::vector<uint8_t>& code, size_t offset, uint64_t base)
    {
        const cs_insn* j = At(code, offset, base);
        if (j == nullptr || j->id != X86_INS_JMP || j->detail->x86.op_count != 1)
            return std::nullopt;
        const cs_x86_op& op = j->detail->x86.operands[0];
        // Relative form: the operand is already the destination, and the length is that of the
        // instruction alone.
        if (op.type == X86_OP_IMM)
            return std::pair{Wrap(static_cast<uint64_t>(op.imm)), size_t{j->size}};
        // Absolute form: FF 25 with displacement 0 reads its destination from the 8 bytes right
        // after the 6-byte instruction. These bytes belong to the jump, so its length counts as
        // 14, and they must lie within the code before they are read.
        if (x64_ && op.type == X86_OP_MEM && op.mem.base == X86_REG_RIP && op.mem.disp == 0 && j->size == 6 &&
            offset + 14 <= code.size()) {
            uint64_t destination = 0;
            // memcpy because the slot has no alignment guarantee; in the plain 3 GiB row it starts
            // at offset 9.
            std::memcpy(&destination, code.data() + offset + 6, 8);
            return std::pair{destination, size_t{14}};
        }
        // Other jumps, such as one through a register or through a slot elsewhere, have no
        // destination that can be read from the stub.
        return std::nullopt;
    }

private:
    bool x64_;
    // Declared before insn_ because insn_ is made from it; members are destroyed in reverse, so
    // the buffer goes before the handle.
    CapstoneHandle handle_;
    CapstoneInstruction insn_;
};

// Group membership is part of Capstone's instruction detail, so this needs an instruction decoded
// with detail on.
bool InGroup(const cs_insn& insn, uint8_t group)
{
    for (uint8_t i = 0; i < insn.detail->groups_count; ++i)
        if (insn.detail->groups[i] == group)
            return true;
    return false;
}

// What the original instruction is, in the test's own terms.
struct Original {
    // The fields are copies, because decoding the stub later overwrites the decoder's only
    // instruction buffer.
    unsigned id = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    cs_x86 x86{};
    bool call = false, ret = false, jump = false;
    // Set whenever the sole operand is an immediate, which also covers instructions such as ret 8.
    // It is a destination only together with call or jump.
    std::optional<uint64_t> immediateTarget;
};

// Compares the operands of the original with those of its copy and returns the first difference,
// or an empty string. Everything must match except the displacement of an instruction-relative
// operand, which has to change so that the address it reaches stays the same.
std::string OperandsDiffer(const cs_x86& original, uint64_t originalNext, const cs_x86& moved, uint64_t movedNext,
                           bool x64)
{
    if (original.op_count != moved.op_count)
        return "operand count";
    for (uint8_t i = 0; i < original.op_count; ++i) {
        const cs_x86_op& a = original.operands[i];
        const cs_x86_op& b = moved.operands[i];
        if (a.type != b.type || a.size != b.size)
            return fmt::format("operand {} type or size", i);
        if (a.type == X86_OP_REG && a.reg != b.reg)
            return fmt::format("operand {} register", i);
        if (a.type == X86_OP_IMM && a.imm != b.imm)
            return fmt::format("operand {} immediate", i);
        if (a.type == X86_OP_MEM) {
            if (a.mem.segment != b.mem.segment || a.mem.base != b.mem.base || a.mem.index != b.mem.index ||
                a.mem.scale != b.mem.scale)
                return fmt::format("operand {} addressing", i);
            // Such displacements count from the end of the instruction, hence the two next
            // addresses. For the mov moved up by 1 GiB, 0x140001007 + 0x100 and 0x180001007 -
            // 0x3FFFFF00 both give 0x140001107.
            const uint64_t wanted = originalNext + static_cast<uint64_t>(a.mem.disp);
            const uint64_t got = movedNext + static_cast<uint64_t>(b.mem.disp);
            if (x64 && a.mem.base == X86_REG_RIP && wanted != got)
                return fmt::format("operand {} addresses {:#x}, not {:#x}", i, got, wanted);
            // An eip-relative address is cut to 32 bits, so only the low halves have to agree. At
            // 3 GiB they are both 0x40001107, although the full sums differ.
            if (x64 && a.mem.base == X86_REG_EIP && (wanted & 0xFFFFFFFF) != (got & 0xFFFFFFFF))
                return fmt::format("operand {} addresses {:#x}, not {:#x}", i, got & 0xFFFFFFFF, wanted & 0xFFFFFFFF);
            // An absolute or register-based displacement does not depend on where the code runs,
            // so it has to stay as it was. In 32-bit code this holds for each memory operand.
            if ((!x64 || (a.mem.base != X86_REG_RIP && a.mem.base != X86_REG_EIP)) && a.mem.disp != b.mem.disp)
                return fmt::format("operand {} displacement", i);
        }
    }
    return {};
}

// Lists the class and reason combinations an x86 fall back may carry. A new kind of fall back in
// the relocator fails the sweep until its pair is added here and, where needed, CheckResult
// verifies its condition.
bool IsFallBackPair(RelocationClass c, RelocationReason r)
{
    static const std::pair<C, R> pairs[] = {
        {C::Undecodable, R::Undecodable}, {C::Trap, R::Trap},           {C::Transaction, R::Transaction},
        {C::IndirectCall, R::IndirectCall}, {C::DirectCall, R::Unsupported}, {C::Return, R::Unsupported},
        {C::IndirectJump, R::Unsupported}, {C::Jump, R::Unsupported}, {C::ConditionalJump, R::Unsupported},
        {C::PcRelative, R::OutOfReach},   {C::IndirectJump, R::OutOfReach}};
    for (const auto& [pc, pr] : pairs)
        if (pc == c && pr == r)
            return true;
    return false;
}

// Empty when the result is a documented fall back or does what the original did.
std::string CheckResult(Decoder& decoder, bool x64, const std::vector<uint8_t>& bytes, uint64_t a, uint64_t s,
                        const RelocationResult& r)
{
    // Decodes the original independently of the relocator, so the relocator's own class is checked
    // against Capstone instead of being taken on trust.
    const cs_insn* o = decoder.At(bytes, 0, a);
    // Without a decoded instruction the one accepted result is an undecodable fall back of length
    // 0.
    if (o == nullptr)
        return r.status == FallBack && r.instructionClass == C::Undecodable && r.length == 0 ? "" : "undecodable";
    Original original;
    original.id = o->id;
    original.length = o->size;
    // bytes may continue past the instruction, so only its own part is kept for the comparison
    // with a copied return.
    original.bytes.assign(bytes.begin(), bytes.begin() + o->size);
    original.x86 = o->detail->x86;
    original.call = InGroup(*o, X86_GRP_CALL);
    original.ret = InGroup(*o, X86_GRP_RET) || InGroup(*o, X86_GRP_IRET);
    // The loop and jcxz family is named explicitly, so the check does not depend on Capstone
    // putting these in its jump group.
    original.jump = InGroup(*o, X86_GRP_JUMP) || o->id == X86_INS_JCXZ || o->id == X86_INS_JECXZ ||
                    o->id == X86_INS_JRCXZ || o->id == X86_INS_LOOP || o->id == X86_INS_LOOPE ||
                    o->id == X86_INS_LOOPNE;
    if (original.x86.op_count == 1 && original.x86.operands[0].type == X86_OP_IMM)
        original.immediateTarget = decoder.Wrap(static_cast<uint64_t>(original.x86.operands[0].imm));
    const uint64_t n = decoder.Wrap(a + original.length);
    // Checked before the status, so a fall back must report the right length too.
    if (r.length != original.length)
        return fmt::format("length {} for an instruction of {}", r.length, original.length);

    // Fall backs are checked for their reason: each branch asks whether the original really has
    // the property that the relocator gave for refusing it.
    if (r.status == FallBack) {
        if (!r.code.empty() || !r.map.empty())
            return "a fall back with code";
        if (!IsFallBackPair(r.instructionClass, r.reason))
            return "an undocumented fall back";
        if (r.reason == R::OutOfReach) {
            // Only a rip-relative operand can be out of reach; check that it is.
            for (uint8_t i = 0; i < original.x86.op_count; ++i) {
                const cs_x86_op& op = original.x86.operands[i];
                if (x64 && op.type == X86_OP_MEM && op.mem.base == X86_REG_RIP) {
                    // The displacement the copy would need, as a signed number. At 3 GiB above,
                    // 0x100 becomes 0x100 - 0xC0000000 = -3221225216, below INT32_MIN, so the
                    // refusal is right. If the number fits, the relocator gave up too early.
                    const int64_t moved = static_cast<int64_t>(n + static_cast<uint64_t>(op.mem.disp) -
                                                               (s + original.length));
                    return moved >= INT32_MIN && moved <= INT32_MAX ? "out of reach, but it reaches" : "";
                }
            }
            return "out of reach without a rip-relative operand";
        }
        // A near call with an immediate target is direct and must not end here. A far call with an
        // immediate pointer has another instruction id and is accepted.
        if (r.reason == R::IndirectCall)
            return original.call && !(original.id == X86_INS_CALL && original.immediateTarget)
                       ? ""
                       : "an indirect call that is not one";
        // Only the near return is relocated, so a refused one has to be another kind, such as a
        // far return or iret.
        if (r.reason == R::Unsupported && r.instructionClass == C::Return)
            return original.ret && original.id != X86_INS_RET ? "" : "an unsupported return that is not one";
        if (r.reason == R::Unsupported && r.instructionClass == C::IndirectJump)
            return original.jump && (original.id == X86_INS_LJMP || original.x86.opcode[0] == 0xFF)
                       ? ""
                       : "a far jump that is not one";
        // What remains here are direct calls and direct jumps. They are refused only in their
        // 16-bit form, which Capstone shows by 0x66 in the operand-size slot of the prefix array.
        if (r.reason == R::Unsupported)
            return original.x86.prefix[2] == 0x66 ? "" : "unsupported without an operand-size prefix";
        return "";  // traps and transactions: the class names the instruction
    }

    // From here on the result claims to have a stub, so its general shape is checked before its
    // meaning.
    if (std::string shape = StubShapeProblem(r, a); !shape.empty())
        return shape;

    // Direct call: the return address is pushed, then the callee is reached.
    if (original.call) {
        if (r.status != Emulate || !original.immediateTarget)
            return "a call that is not emulated";
        if (r.callTarget != *original.immediateTarget || r.returnAddress != n)
            return "call target or return address";
        const cs_insn* push = decoder.At(r.code, 0, s);
        if (push == nullptr || push->id != X86_INS_PUSH)
            return "no push";
        // Taken now because the Jump call below reuses the buffer that push points to.
        size_t jumpAt = push->size;
        if (!x64) {
            // The immediate is wrapped before comparing, as a return address with its top bit set
            // may come back sign-extended.
            if (push->detail->x86.operands[0].type != X86_OP_IMM ||
                decoder.Wrap(static_cast<uint64_t>(push->detail->x86.operands[0].imm)) != n)
                return "the push is not the return address";
        } else {
            const cs_x86_op& op = push->detail->x86.operands[0];
            if (op.type != X86_OP_MEM || op.mem.base != X86_REG_RIP || op.size != 8)
                return "the push is not rip-relative";
            // Offset of the return address within the stub; s cancels out. With the callee 3 GiB
            // away it is 6 + 0xE = 20, after a 6-byte push and a 14-byte jump. With a near callee
            // it is 6 + 5 = 11, after a 5-byte jump.
            const uint64_t slot = s + push->size + static_cast<uint64_t>(op.mem.disp) - s;
            uint64_t pushed = 0;
            if (slot + 8 > r.code.size())
                return "the pushed slot lies outside the stub";
            std::memcpy(&pushed, r.code.data() + slot, 8);
            if (pushed != n)
                return "the pushed slot is not the return address";
        }
        const auto jump = decoder.Jump(r.code, jumpAt, s);
        if (!jump || jump->first != *original.immediateTarget)
            return "the jump does not reach the callee";
        // The second piece starts at the jump: by then the return address is pushed, so execution
        // already counts as being at the callee.
        const std::vector<StubMapRecord> map = {{0, a, true}, {static_cast<uint32_t>(jumpAt), r.callTarget, false}};
        if (r.map != map)
            return "map";
        // The x64 stub ends with the 8-byte return address slot, whereas the x86 push carries the
        // address as its immediate.
        return r.code.size() == jumpAt + jump->second + (x64 ? 8 : 0) ? "" : "stray bytes after the call";
    }
    if (r.status != Relocate)
        return "emulated something that is not a call";

    // A near return takes its destination from the stack, so an exact copy works at any address
    // and nothing after it is ever reached.
    if (original.ret) {
        if (original.id != X86_INS_RET || r.code != original.bytes)
            return "a return that is not copied";
        return r.map == std::vector<StubMapRecord>{{0, a, true}} ? "" : "map";
    }

    const cs_insn* first = decoder.At(r.code, 0, s);
    if (first == nullptr)
        return "the stub does not decode";
    // Copied out because the Jump calls below overwrite the buffer behind first.
    const unsigned firstId = first->id;
    const size_t firstSize = first->size;
    const cs_x86 firstX86 = first->detail->x86;

    if (original.jump && original.immediateTarget) {
        const uint64_t t = *original.immediateTarget;
        // An unconditional jump turns into one jump that has to fill the whole stub, since there
        // is no fall-through to return to.
        if (original.id == X86_INS_JMP) {
            const auto jump = decoder.Jump(r.code, 0, s);
            if (!jump || jump->first != t || jump->second != r.code.size())
                return "the jump does not reach the target";
            return r.map == std::vector<StubMapRecord>{{0, a, true}} ? "" : "map";
        }
        // A near je may come back in its short form, so the instruction id has to match but the
        // size does not.
        if (firstId != original.id || firstX86.op_count != 1 || firstX86.operands[0].type != X86_OP_IMM)
            return "the conditional branch changed";
        const auto back = decoder.Jump(r.code, firstSize, s);
        if (!back || back->first != n)
            return "the fall-through does not reach the next instruction";
        // The jump to the target follows the jump back, so its offset depends on the form of the
        // latter: 2 + 5 = 7 for a relative one and 2 + 14 = 16 for an absolute one.
        const size_t takenAt = firstSize + back->second;
        // The taken branch has to land exactly behind the jump back. In the x86 je row, 74 05 at
        // 0x500000 goes to 0x500007, where the second E9 starts.
        if (decoder.Wrap(static_cast<uint64_t>(firstX86.operands[0].imm)) != decoder.Wrap(s + takenAt))
            return "the branch does not skip the jump back";
        const auto taken = decoder.Jump(r.code, takenAt, s);
        if (!taken || taken->first != t || takenAt + taken->second != r.code.size())
            return "the taken branch does not reach the target";
        // Three pieces: the branch itself, the jump back for the case not taken, and the jump to
        // the target for the case taken.
        const std::vector<StubMapRecord> map = {
            {0, a, true}, {static_cast<uint32_t>(firstSize), n, false}, {static_cast<uint32_t>(takenAt), t, false}};
        return r.map == map ? "" : "map";
    }

    // Everything else runs as a copy.
    if (firstId != original.id || firstSize != original.length)
        return "the copy decodes as another instruction";
    // Each side gets the address behind its own instruction, so relative operands are resolved
    // from where each one runs.
    if (std::string operands = OperandsDiffer(original.x86, n, firstX86, s + firstSize, x64); !operands.empty())
        return operands;
    // An indirect jump leaves through its operand, so a jump back after it could not be reached
    // and counts as an error.
    if (original.jump)
        return r.code.size() == firstSize && r.map == std::vector<StubMapRecord>{{0, a, true}}
                   ? ""
                   : "an indirect jump with more than its copy";
    // Other copies run on into the code behind them, so a jump to the next original instruction
    // must follow directly and end the stub.
    const auto back = decoder.Jump(r.code, firstSize, s);
    if (!back || back->first != n || firstSize + back->second != r.code.size())
        return "no jump back to the next instruction";
    const std::vector<StubMapRecord> map = {{0, a, true}, {static_cast<uint32_t>(firstSize), n, false}};
    return r.map == map ? "" : "map";
}

// Relocates each fixture instruction to up to four stub addresses, 1 GiB and 3 GiB above and below
// it, and passes each result to CheckResult. Outcomes are counted by kind, so the end of the sweep
// can also tell whether the fixtures exercised the main paths.
void Sweep(bool x64)
{
    const std::vector<FixtureCode> fixtures = FixtureInstructions(x64 ? L"-x64.exe" : L"-x86.exe");
    // With no fixtures the loops would check nothing, so an empty list stops the sweep as a
    // failure.
    ASSERT_FALSE(fixtures.empty());
    InstructionRelocator relocator(RelocatorArchitectureFor(x64 ? MachineKind::X64 : MachineKind::X86));
    EXPECT_EQ(relocator.Architecture(), x64 ? X64 : X86);
    Decoder decoder(x64);
    std::map<std::string, size_t> outcomes;
    size_t checked = 0, failures = 0;
    for (const FixtureCode& fixture : fixtures) {
        EXPECT_FALSE(fixture.instructions.empty()) << std::string(fixture.name.begin(), fixture.name.end());
        for (const FixtureInstruction& instruction : fixture.instructions) {
            const uint64_t a = instruction.address;
            for (const uint64_t distance : {GiB, 3 * GiB}) {
                for (const bool above : {true, false}) {
                    // A stub below the instruction would wrap under address 0. An x86 instruction
                    // at 0x401000 therefore gets only the two stubs above it.
                    if (!above && a < distance)
                        continue;
                    const uint64_t s = above ? a + distance : a - distance;
                    // The 32-bit relocator throws for a stub address that does not fit in 32 bits.
                    if (!x64 && s > 0xFFFFFFFF)
                        continue;
                    const RelocationResult r =
                        relocator.Relocate(instruction.bytes.data(), instruction.bytes.size(), a, s);
                    ++checked;
                    ++outcomes[fmt::format("{} / {} / {}", InstructionRelocator::StatusName(r.status),
                                           InstructionRelocator::ClassName(r.instructionClass),
                                           InstructionRelocator::ReasonName(r.reason))];
                    const std::string problem = CheckResult(decoder, x64, instruction.bytes, a, s, r);
                    // Each wrong result is counted but only the first 30 are reported in full, as
                    // one mistake can repeat for thousands of instructions.
                    if (!problem.empty() && ++failures <= 30)
                        ADD_FAILURE() << fmt::format("{:#x} [{}] to {:#x}: {}: {}", a, HexText(instruction.bytes),
                                                     s, problem, Describe(r));
                }
            }
        }
    }
    for (const auto& [outcome, count] : outcomes)
        std::printf("  %-48s %zu\n", outcome.c_str(), count);
    std::printf("  %zu relocations checked, %zu wrong\n", checked, failures);
    // Fails the test for the total, including problems beyond the reported ones.
    EXPECT_EQ(failures, 0u);
    // The sweep must have met the interesting kinds.
    for (const char* kind : {"relocate / plain / none", "relocate / jump / none", "relocate / conditional jump / none",
                             "relocate / return / none", "emulate call / direct call / none"})
        EXPECT_GT(outcomes[kind], 0u) << kind;
    // 32-bit code has no rip-relative operands, so these two kinds are expected in the x64 sweep
    // only. They show that both distances had an effect: some operands could be re-based and
    // others were too far away.
    if (x64) {
        EXPECT_GT(outcomes["relocate / pc-relative / none"], 0u);
        EXPECT_GT(outcomes["fall back / pc-relative / out of reach"], 0u);
    }
}

TEST(RelocatorSweep, X64FixturesDecodeBack)
{
    Sweep(true);
}

TEST(RelocatorSweep, X86FixturesDecodeBack)
{
    // Uses 32-bit decoding and address wrapping, and fixtures whose names end in -x86.exe.
    Sweep(false);
}

} // namespace
