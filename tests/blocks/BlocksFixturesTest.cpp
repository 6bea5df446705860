// Basic blocks of small fixture images (x64, ARM64, x86) against block
// starts read by hand from `llvm-objdump -d` of each fixture. Offsets are
// from the function's start.

#include "BlocksTestSupport.h"
#include "support/TestSupport.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/Disassembler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using BlocksTest::AnalyzeImage;
using BlocksTest::BlockOffsets;
using BlocksTest::ImageAnalysis;

namespace {

struct Expectation {
    const char* image;
    const char* function;
    std::vector<uint64_t> offsets;
};

const ImageAnalysis& Analysed(const std::string& image)
{
    static std::map<std::string, ImageAnalysis> cache;
    auto it = cache.find(image);
    if (it == cache.end()) {
        it = cache.emplace(image, AnalyzeImage(TestSupport::Fixture(std::wstring(image.begin(), image.end())))).first;
        EXPECT_TRUE(it->second.analyzed) << image;
    }
    return it->second;
}

class FixtureBlocks : public ::testing::TestWithParam<Expectation> {};

TEST_P(FixtureBlocks, BlockStartsMatchTheDisassembly)
{
    const Expectation& e = GetParam();
    const ImageAnalysis& analysis = Analysed(e.image);
    EXPECT_EQ(BlockOffsets(analysis, e.function), e.offsets) << e.image << " " << e.function;
}

const Expectation kExpectations[] = {
    // Jump tables. x64: cmp/ja, then movsxd from a rip-relative table placed
    // after the function in the code section, add of the table base, jmp rax.
    {"blocks_switch-x64.exe", "dispatch", {0x0, 0x9, 0x1b, 0x22, 0x2c, 0x33, 0x3a, 0x41, 0x48, 0x4d}},
    // x64 in MSVC's form: image-relative entries in a table inside the
    // function (read, never decoded), through a register holding the image base.
    {"blocks_msvc_switch-x64.exe", "msvc_switch", {0x0, 0xc, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x52}},
    // x86: jmp [eax*4 + T] with T in .rdata; the block of the lone jmp is not
    // published.
    {"blocks_switch-x86.exe", "dispatch", {0x0, 0x10, 0x1b, 0x21, 0x2c, 0x37, 0x42, 0x4d}},
    // x86 in MSVC's two-level form: a byte index table inside the function
    // gives the number of entries (largest index + 1) of the address table.
    {"blocks_index_switch-x86.exe", "index_switch", {0x0, 0x9, 0x2a, 0x31, 0x38, 0x3f, 0x44}},
    // x87 instructions between the bounds check and the table jump write no
    // EFLAGS (Capstone keeps their C0-C3 in the same detail field): fldz
    // alone, and a run of them that includes fnstsw, fstp st(1), fldl2t and
    // fcmovnb; every case of the table is a block. fucomip does write CF and
    // ZF: the ja after it tests the float compare, the index has no bound and
    // the table in read-only data is not read (the default runs on into the
    // join, which then starts no block of its own).
    {"blocks_fpu_switch-x86.exe", "fpu_switch", {0x0, 0x13, 0x1a, 0x21, 0x28, 0x2f, 0x34}},
    {"blocks_fpu_switch-x86.exe", "fpu_mixed_switch", {0x0, 0x21, 0x28, 0x2f, 0x36, 0x3d, 0x42}},
    {"blocks_fpu_switch-x86.exe", "fpu_compare_switch", {0x0, 0x33}},
    {"blocks_fpu_switch-x64.exe", "fpu_switch", {0x0, 0x7, 0x1a, 0x22, 0x2a, 0x32, 0x3a, 0x40}},
    {"blocks_fpu_switch-x64.exe", "fpu_mixed_switch", {0x0, 0x15, 0x28, 0x30, 0x38, 0x40, 0x48, 0x4e}},
    {"blocks_fpu_switch-x64.exe", "fpu_compare_switch", {0x0, 0xb, 0x3e}},
    // ARM64, byte entries (compressed table) and 32-bit entries.
    {"blocks_switch-arm64.exe", "dispatch", {0x0, 0xc, 0x28, 0x30, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x60}},
    {"blocks_switch_wide-arm64.exe", "dispatch", {0x0, 0xc, 0x28, 0x30, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x60}},

    // ARM64 byte table inside the function, bounded by a compare with a
    // register holding a constant; the bytes after the four entries would
    // name 0x50 (the final ret), were the bound not known.
    {"blocks_arm64_table-arm64.exe", "arm64_table", {0x0, 0xc, 0x28, 0x30, 0x38, 0x40, 0x48, 0x4c}},
    // The same switch unoptimised: the index goes through a stack slot
    // between the bounds check and the table load, and keeps its bound.
    {"blocks_switch_O0-x64.exe", "dispatch", {0x0, 0x1b, 0x30, 0x3a, 0x44, 0x4e, 0x58, 0x62, 0x6c, 0x79, 0x83}},
    {"blocks_switch_O0-x86.exe", "dispatch", {0x0, 0x18, 0x24, 0x2e, 0x38, 0x42, 0x4c, 0x56, 0x60, 0x6c, 0x74}},
    {"blocks_switch_O0-arm64.exe", "dispatch", {0x0, 0x20, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x64, 0x6c, 0x78, 0x88}},

    // Calls that never return, followed by padding and dead code; a call that
    // returns followed by padding and live code.
    {"blocks_noreturn-x64.exe", "padded_exit", {0x0, 0x8, 0x17}},
    {"blocks_noreturn-x64.exe", "padded_fatal", {0x0, 0x8, 0x16}},
    {"blocks_noreturn-x64.exe", "padded_returning", {0x0, 0x8, 0x10, 0x17, 0x1b}},
    {"blocks_noreturn-x86.exe", "padded_exit", {0x0, 0xa, 0x19}},
    {"blocks_noreturn-x86.exe", "padded_fatal", {0x0, 0xa, 0x18}},
    {"blocks_noreturn-x86.exe", "padded_returning", {0x0, 0xa, 0x12, 0x19, 0x1c}},
    {"blocks_noreturn-arm64.exe", "padded_exit", {0x0, 0x10, 0x2c}},
    {"blocks_noreturn-arm64.exe", "padded_fatal", {0x0, 0x10, 0x24}},
    {"blocks_noreturn-arm64.exe", "padded_returning", {0x0, 0x10, 0x24, 0x2c, 0x30}},
    // A callee that returns with retaa (which Capstone 4 cannot decode) returns.
    {"blocks_noreturn-arm64.exe", "padded_pac", {0x0, 0x10, 0x1c, 0x24, 0x28}},
    // Compiled code: calls to no-return functions at the ends of branches.
    {"blocks_noreturn-x64.exe", "check", {0x0, 0x8, 0xd, 0x17, 0x1c}},
    {"blocks_noreturn-arm64.exe", "check", {0x0, 0x4, 0xc, 0x14, 0x1c}},
    {"blocks_noreturn-arm64.exe", "fatal", {0x0, 0x4}},
    // __debugbreak: int3 / brk #0xF000 after an ordinary instruction, and
    // after a call that returns, continues after it.
    {"blocks_noreturn-x64.exe", "trap", {0x0, 0x7}},
    {"blocks_noreturn-x64.exe", "trap_after_call", {0x0, 0xe}},
    {"blocks_noreturn-arm64.exe", "trap", {0x0, 0xc}},
    {"blocks_noreturn-arm64.exe", "trap_after_call", {0x0, 0x1c}},
    // __fastfail: int 0x29 / brk #0xF003 end the block.
    {"blocks_noreturn-x64.exe", "failfast", {0x0, 0x5, 0xc}},
    {"blocks_noreturn-arm64.exe", "failfast", {0x0, 0x8, 0x14}},

    // __try/__except: the __except block is reached through the scope table
    // only; it jumps back into the function's epilogue, splitting it.
    {"blocks_seh-x64.exe", "guarded", {0x0, 0x15, 0x1e}},
    {"blocks_seh-arm64.exe", "guarded", {0x0, 0x18, 0x20}},
    // x86: the registration record is filled by stores and the filter is a
    // function of its own; the scope table still names the __except block.
    {"blocks_seh-x86.exe", "guarded", {0x0, 0x4f, 0x63}},
    // __try/__finally: the normal path runs the inlined __finally body; the
    // unwinder calls its copy in a funclet, which x64's function table names
    // (at 0x30, inside the function).
    {"blocks_seh-x64.exe", "finalized", {0x0, 0x30}},
    {"blocks_seh-arm64.exe", "finalized", {0x0}},

    // C++ try/catch: the catch handler is reached through the function's EH
    // information only. x64 and ARM64 catch funclets (0x30, 0x2c) return the
    // continuation, which lies inside the first block and splits it: x64
    // "lea rax, [rip - 58]" at 0x51 names 0x58 - 58 = 0x1e (the load of the
    // result after the call to fail); ARM64 "adrp x0; add x0, x0, #100" at
    // 0x3c names page + 100 = function + 0x1c (the same load). The x86
    // handler loads it into eax before restoring its frame, and the
    // continuation jumps back into the epilogue.
    {"blocks_eh-x64.exe", "attempt", {0x0, 0x1e, 0x30}},
    {"blocks_eh-arm64.exe", "attempt", {0x0, 0x1c, 0x2c}},
    {"blocks_eh-x86.exe", "attempt", {0x0, 0x48, 0x5c, 0x70}},
    // Cleanup funclets (Visual C++ ABI, unoptimised): the path without an
    // exception jumps to the padding in front of thrower's cleanup funclet
    // (x86: nops at 0x8d; x64: int3 at 0x5d and a nop at 0x5e); the funclet
    // (0x90, 0x60), named by the unwind map and on x64 by its function-table
    // entry, starts a block of its own. run's catch funclet: 0xa0, 0x60.
    {"vc_unwind-x86.exe", "thrower", {0x0, 0x45, 0x6a, 0x8d, 0x90}},
    {"vc_unwind-x64.exe", "thrower", {0x0, 0x28, 0x43, 0x5d, 0x5e, 0x60}},
    {"vc_unwind-x86.exe", "run", {0x0, 0x3d, 0x47, 0x5f, 0x6c, 0x7f, 0xa0}},
    {"vc_unwind-x64.exe", "run", {0x0, 0x20, 0x2a, 0x3c, 0x4f, 0x60}},
    // x86: the same jump reaches the padding in front of resumed's catch
    // handler (0x80), whose continuation (0x5e, then 0x66) no branch reaches.
    {"vc_unwind-x86.exe", "resumed", {0x0, 0x5e, 0x66, 0x7b, 0x80}},
    // x64 and ARM64: the catch funclet (0x50, 0x50) returns the continuation
    // in rax ("lea rax, [rip - 55]" at 0x67 names 0x6e - 55 = 0x37) or x0
    // ("adrp x0; add x0, x0, #336" at 0x60 names page + 0x150 = function +
    // 0x3c); the path without an exception jumps to the padding in front of
    // the funclet (x64: int3 at 0x40, then nops at 0x41; ARM64: brk #1 at 0x4c).
    {"vc_unwind-x64.exe", "resumed", {0x0, 0x37, 0x40, 0x41, 0x50}},
    {"vc_unwind-arm64.exe", "resumed", {0x0, 0x3c, 0x4c, 0x50}},
    // The same with gcc-style tables (a 32-bit mingw program): .eh_frame's
    // FDE of main names its LSDA, whose call-site table names the landing
    // pad (0x3d: cmp edx, 1; jne to _Unwind_Resume at 0x81, else the catch
    // body at 0x42).
    {"x86\\crt_catch.exe", "main", {0x0, 0x12, 0x20, 0x3d, 0x42, 0x66, 0x81}},

    // Unoptimised switch with an if/else before a `break;`: the then branch
    // jumps to the break's lone jmp (0x66), which the else block (0x59) runs
    // through, so that jmp is published; the lone jmps after the case
    // compares (0x25, 0x37) start no other block's extent and are not.
    {"agent_jump_line-x64.exe", "pick", {0x0, 0x2a, 0x3c, 0x47, 0x59, 0x66, 0x6b, 0x79, 0x81}},

    // A jump into the middle of an instruction: no block starts there.
    {"blocks_overlap-x64.exe", "overlap", {0x0, 0x6}},

    // A table whose bounds check the analysis does not take for one ("cmp
    // ecx, 3; jae") is sized by its index's range: a zero-extended byte, 256
    // entries. llvm-objdump: +0x0 movzx, +0x5 cmp, +0x8 jae +0x26, +0xa jmp
    // [ecx*4 + T] (a lone jmp: no block of its own), the cases at +0x11,
    // +0x18 and +0x1f, the default at +0x26, words of data from +0x2d, the
    // join at +0x45. T's fourth word names +0x1a, inside case 2's mov, whose
    // bytes from there read "jmp +0x14" into the data (+0x30): the table
    // ends after three entries.
    {"blocks_range_table-x86.exe", "range_table", {0x0, 0x11, 0x18, 0x1f, 0x26, 0x45}},
    // "cmp ecx, 255; je +0x1d" before the table jump at +0xd leaves 255 out of
    // the byte's range: 255 entries, all naming the case at +0x14 (mov, then
    // add at +0x19, jmp). The word after them names +0x19, which would
    // otherwise begin a block.
    {"blocks_range_table-x86.exe", "range_table_top", {0x0, 0x14, 0x1d, 0x22}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureBlocks, ::testing::ValuesIn(kExpectations),
                         [](const ::testing::TestParamInfo<Expectation>& info) {
                             std::string name = std::string(info.param.image) + "_" + info.param.function;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// llvm-objdump's listing of some functions of a fixture image (written by
// tests/fixtures/list_functions.sh): each function's range from its PDB, the
// addresses of its instructions and of its calls.
struct ListedFunction {
    uint64_t start = 0;
    uint64_t end = 0;
    std::set<uint64_t> instructions;
    std::set<uint64_t> calls;
};

std::map<std::string, ListedFunction> ReadFunctionListing(const std::wstring& name)
{
    std::map<std::string, ListedFunction> functions;
    std::istringstream text(TestSupport::ReadFileText(TestSupport::Fixture(name)));
    ListedFunction* current = nullptr;
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "function") {
            std::string function, start, end;
            words >> function >> start >> end;
            current = &functions[function];
            current->start = std::stoull(start, nullptr, 16);
            current->end = std::stoull(end, nullptr, 16);
            continue;
        }
        // "  403009:\tjmpl\t*4218880(,%eax,4)"
        if (current == nullptr || first.size() < 2 || first.back() != ':' ||
            first.find_first_not_of("0123456789abcdef") != first.size() - 1)
            continue;
        const uint64_t address = std::stoull(first, nullptr, 16);
        std::string mnemonic;
        words >> mnemonic;
        current->instructions.insert(address);
        if (mnemonic.rfind("call", 0) == 0)
            current->calls.insert(address);
    }
    return functions;
}

// Switches whose table no bounds check sizes, as clang builds them: the
// index's range does. full() switches on an unsigned char with 256 cases (a
// zero-extended byte, 256 entries), near() with 255 ("cmp idx, 255; je
// default" leaves 255 out), masked() on v & 63 (64); control() has 200 cases
// and the usual check. Each case calls a function of its own, so the calls
// that llvm-objdump lists in a switch function are where its cases begin:
// each must begin a block, and every block of the function must begin an
// instruction of the listing.
TEST(FixtureBlocks, SwitchTablesWithoutABoundsCheckGiveEveryCaseABlock)
{
    const std::map<std::string, size_t> cases = {{"full", 256}, {"near", 255}, {"masked", 64}, {"control", 200}};
    for (const std::string image : {"blocks_byte_switch_O0-x64", "blocks_byte_switch_O2-x64", "blocks_byte_switch_O0-x86",
                                    "blocks_byte_switch_O1-x86", "blocks_byte_switch_O2-x86"}) {
        const std::map<std::string, ListedFunction> listing =
            ReadFunctionListing(std::wstring(image.begin(), image.end()) + L".listing.txt");
        const ImageAnalysis& analysis = Analysed(image + ".exe");
        ASSERT_TRUE(analysis.blocks) << image;
        for (const auto& [function, count] : cases) {
            SCOPED_TRACE(image + " " + function);
            const auto listed = listing.find(function);
            ASSERT_NE(listed, listing.end());
            const ListedFunction& f = listed->second;
            ASSERT_EQ(f.calls.size(), count);
            std::set<uint64_t> starts;
            for (const BasicBlock& b : analysis.blocks->blocks)
                if (b.start >= f.start && b.start < f.end)
                    starts.insert(b.start);
            std::vector<uint64_t> missing, astray;
            for (const uint64_t call : f.calls)
                if (starts.count(call) == 0)
                    missing.push_back(call);
            for (const uint64_t start : starts)
                if (f.instructions.count(start) == 0)
                    astray.push_back(start);
            EXPECT_TRUE(missing.empty()) << missing.size() << " of " << count << " cases begin no block, the first at "
                                         << std::hex << missing.front();
            EXPECT_TRUE(astray.empty()) << astray.size() << " blocks begin no instruction, the first at " << std::hex
                                        << astray.front();
        }
    }
}

TEST(FixtureBlocks, EveryBlockLiesInsideItsFunctionAndHasConsistentSizes)
{
    for (const char* image : {"blocks_switch-x64.exe", "blocks_switch-x86.exe", "blocks_switch-arm64.exe",
                              "blocks_noreturn-x64.exe", "blocks_noreturn-arm64.exe", "blocks_noreturn-x86.exe",
                              "blocks_seh-x64.exe", "blocks_seh-arm64.exe", "blocks_eh-x64.exe",
                              "blocks_fpu_switch-x86.exe", "blocks_fpu_switch-x64.exe", "blocks_byte_switch_O0-x64.exe",
                              "blocks_byte_switch_O2-x86.exe", "blocks_range_table-x86.exe"}) {
        const ImageAnalysis& a = Analysed(image);
        ASSERT_TRUE(a.blocks) << image;
        EXPECT_EQ(a.blocks->imageBase, a.imageBase);
        EXPECT_EQ(a.blocks->index.size(), a.blocks->blocks.size()) << image;
        for (const BasicBlock& b : a.blocks->blocks) {
            EXPECT_EQ(b.byteSize, b.end - b.start) << image;
            EXPECT_GT(b.instructionCount, 0u) << image;
            bool inside = false;
            for (const FunctionInfo& f : a.functions)
                inside = inside || (b.start >= f.address && b.end <= f.address + f.size);
            EXPECT_TRUE(inside) << image << " block " << std::hex << b.start;
        }
        // Per-function results hold the instructions of every published block.
        for (const auto& entry : a.analyzer->GetFunctionAnalyses())
            for (const auto& block : entry.second.blocks)
                for (const InstructionRecord& r : block.second.instructions)
                    EXPECT_TRUE(r.address >= entry.second.address && r.address < entry.second.address + entry.second.size);
    }
}

TEST(FixtureBlocks, OneThreadGivesTheSameBlocksAsThePool)
{
    for (const char* image : {"blocks_switch-x64.exe", "blocks_noreturn-arm64.exe", "blocks_seh-x64.exe"}) {
        const ImageAnalysis pooled = AnalyzeImage(TestSupport::Fixture(std::wstring(image, image + strlen(image))), 0);
        const ImageAnalysis serial = AnalyzeImage(TestSupport::Fixture(std::wstring(image, image + strlen(image))), 1);
        ASSERT_TRUE(pooled.blocks && serial.blocks);
        std::vector<std::pair<uint64_t, uint64_t>> x, y;
        for (const BasicBlock& b : pooled.blocks->blocks)
            x.emplace_back(b.start, b.end);
        for (const BasicBlock& b : serial.blocks->blocks)
            y.emplace_back(b.start, b.end);
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        EXPECT_EQ(x, y) << image;
    }
}

// ---------------------------------------------------------------------------
// Loading: bad and truncated images never make the analyzer read outside
// its buffer.

std::vector<uint8_t> FixtureBytes(const wchar_t* name)
{
    return TestSupport::ReadFileBytes(TestSupport::Fixture(name));
}

uint32_t Peek32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

void Poke32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    std::memcpy(bytes.data() + offset, &value, 4);
}

TEST(ImageModel, RejectsWhatIsNotAnAcceptedImage)
{
    BinaryAnalyzer a;
    EXPECT_FALSE(a.AnalyzeImage(std::vector<uint8_t>(63, 0)));
    std::vector<uint8_t> noMz = FixtureBytes(L"blocks_switch-x64.exe");
    noMz[0] = 'X';
    EXPECT_FALSE(a.AnalyzeImage(noMz));
    std::vector<uint8_t> farHeader = FixtureBytes(L"blocks_switch-x64.exe");
    Poke32(farHeader, 60, static_cast<uint32_t>(farHeader.size()));
    EXPECT_FALSE(a.AnalyzeImage(farHeader));
    // ARM64EC is refused.
    std::vector<uint8_t> arm64ec = FixtureBytes(L"blocks_switch-arm64.exe");
    const uint32_t lfanew = Peek32(arm64ec, 60);
    arm64ec[lfanew + 4] = 0x41;
    arm64ec[lfanew + 5] = 0xA6;
    EXPECT_FALSE(a.AnalyzeImage(arm64ec));
    EXPECT_FALSE(a.AnalyzeFile(L"Z:\\no\\such\\file.exe"));
}

TEST(ImageModel, SectionsMapAddressesOnlyInsideTheirFileData)
{
    BinaryAnalyzer a;
    std::vector<uint8_t> bytes = FixtureBytes(L"blocks_switch-x64.exe");
    ASSERT_TRUE(a.LoadBinary(TestSupport::Fixture(L"blocks_switch-x64.exe").wstring()));
    ASSERT_FALSE(a.GetSections().empty());
    const ImageSection& text = a.GetSections().front();
    EXPECT_EQ(a.VaToFileOffset(text.virtualAddress), static_cast<int64_t>(text.rawDataOffset));
    const uint64_t mapped = std::min(text.virtualSize, text.rawDataSize);
    EXPECT_EQ(a.VaToFileOffset(text.virtualAddress + mapped - 1),
              static_cast<int64_t>(text.rawDataOffset + mapped - 1));
    EXPECT_EQ(a.VaToFileOffset(text.virtualAddress + text.virtualSize), -1);
    if (text.virtualSize > text.rawDataSize)
        EXPECT_EQ(a.VaToFileOffset(text.virtualAddress + text.rawDataSize), -1);
    EXPECT_EQ(a.VaToFileOffset(a.GetImageBase()), -1);  // the headers
    EXPECT_EQ(a.FileOffsetToVa(text.rawDataOffset), text.virtualAddress);
    // Imports: ExitProcess never returns; the slot map has one entry per name.
    bool exitSeen = false;
    for (const auto& slot : a.GetImportSlots())
        exitSeen = exitSeen || slot.second;
    EXPECT_TRUE(exitSeen);
}

TEST(ImageModel, TruncatedOrCraftedImagesStayInsideTheBuffer)
{
    const std::vector<uint8_t> whole = FixtureBytes(L"blocks_switch-x64.exe");
    const uint32_t lfanew = Peek32(whole, 60);
    const uint16_t optionalSize = static_cast<uint16_t>(whole[lfanew + 20] | (whole[lfanew + 21] << 8));
    const size_t sectionTable = lfanew + 24 + optionalSize;

    BinaryAnalyzer reference;
    ASSERT_TRUE(reference.LoadBinary(TestSupport::Fixture(L"blocks_switch-x64.exe").wstring()));
    std::vector<FunctionInfo> functions;
    for (const ImageSection& s : reference.GetSections())
        if (s.characteristics & 0x20000000)
            functions.push_back({"text", s.virtualAddress, s.virtualSize, 0});
    ASSERT_FALSE(functions.empty());

    // Cut the file in the middle of .text: the section keeps only the bytes
    // the file holds.
    const ImageSection& text = reference.GetSections().front();
    std::vector<uint8_t> truncated(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(text.rawDataOffset + 0x40));
    BinaryAnalyzer a;
    a.SetFunctions(functions);
    a.AnalyzeImage(truncated);
    ASSERT_FALSE(a.GetSections().empty());
    for (const ImageSection& s : a.GetSections())
        EXPECT_LE(s.rawDataOffset + s.rawDataSize, std::max<uint64_t>(truncated.size(), s.rawDataOffset));
    EXPECT_EQ(a.VaToFileOffset(text.virtualAddress + 0x40), -1);
    EXPECT_EQ(a.VaToFileOffset(text.virtualAddress + 0x3F), static_cast<int64_t>(text.rawDataOffset + 0x3F));

    // Claim enormous raw sizes and offsets past the end of the file.
    std::vector<uint8_t> crafted = whole;
    Poke32(crafted, sectionTable + 16, 0x7FFFFFFF);             // .text SizeOfRawData
    Poke32(crafted, sectionTable + 8, 0x7FFFFFFF);              // .text VirtualSize
    Poke32(crafted, sectionTable + 40 + 20, 0xFFFFFF00);        // .rdata PointerToRawData
    BinaryAnalyzer b;
    std::vector<FunctionInfo> wide = {{"all", text.virtualAddress, 0x7FFFFFFF, 0}};
    b.SetFunctions(wide);
    b.AnalyzeImage(crafted);
    for (const ImageSection& s : b.GetSections())
        EXPECT_LE(s.rawDataOffset + s.rawDataSize, std::max<uint64_t>(crafted.size(), s.rawDataOffset));
    EXPECT_EQ(b.VaToFileOffset(text.virtualAddress + crafted.size()), -1);
    EXPECT_FALSE(b.ReadU32(text.virtualAddress + crafted.size() - text.rawDataOffset - 2).has_value());
}

TEST(ImageModel, AnOversizedImportDirectoryIsReadOnlyAsFarAsTheFile)
{
    // A directory size of 4 GiB claims 200 million descriptors; only what
    // the file can hold is walked, and the real imports are still found.
    for (const wchar_t* name : {L"blocks_switch-x64.exe", L"blocks_switch-x86.exe"}) {
        std::vector<uint8_t> bytes = FixtureBytes(name);
        const uint32_t lfanew = Peek32(bytes, 60);
        const bool pe32plus = bytes[lfanew + 24] == 0x0B && bytes[lfanew + 25] == 0x02;
        Poke32(bytes, lfanew + (pe32plus ? 148 : 132), 0xFFFFFFFF);
        BinaryAnalyzer a;
        ASSERT_FALSE(a.AnalyzeImage(bytes));  // no functions given
        bool exitSeen = false;
        for (const auto& slot : a.GetImportSlots())
            exitSeen = exitSeen || slot.second;
        EXPECT_TRUE(exitSeen) << name;
    }
}

TEST(ImageModel, CorruptedImagesNeverCrashTheAnalysis)
{
    // Bytes flipped anywhere (headers, section table, code, tables, unwind
    // and exception data, imports): the analysis may find anything, but it
    // reads only inside the image and returns.
    for (const wchar_t* name : {L"blocks_switch-x64.exe", L"blocks_seh-arm64.exe", L"blocks_eh-x86.exe",
                                L"blocks_eh-x64.exe", L"blocks_noreturn-x86.exe"}) {
        const std::vector<uint8_t> original = FixtureBytes(name);
        const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(TestSupport::Fixture(name));
        ASSERT_FALSE(functions.empty());
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        auto next = [&]() {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed;
        };
        for (int round = 0; round < 100; ++round) {
            std::vector<uint8_t> bytes = original;
            const int flips = 1 + static_cast<int>(next() % 24);
            for (int f = 0; f < flips; ++f) {
                // Half of the flips hit the first 1 KiB (headers), the rest anywhere.
                const size_t span = (next() & 1) ? std::min<size_t>(bytes.size(), 1024) : bytes.size();
                bytes[next() % span] = static_cast<uint8_t>(next());
            }
            if (round % 10 == 9)
                bytes.resize(next() % bytes.size());
            BinaryAnalyzer a;
            a.SetFunctions(functions);
            a.AnalyzeImage(std::move(bytes));
            std::unique_ptr<BasicBlockSet> set = a.TakeBasicBlocks();
            ASSERT_TRUE(set);
            for (const BasicBlock& b : set->blocks)
                ASSERT_LE(b.start, b.end);
        }
    }
}

// The block starts of the image's functions, analysed from bytes.
std::set<uint64_t> BlockStartsOf(std::vector<uint8_t> bytes, const std::vector<FunctionInfo>& functions)
{
    BinaryAnalyzer a;
    a.SetFunctions(functions);
    a.AnalyzeImage(std::move(bytes));
    std::set<uint64_t> starts;
    if (std::unique_ptr<BasicBlockSet> set = a.TakeBasicBlocks())
        for (const BasicBlock& b : set->blocks)
            starts.insert(b.start);
    return starts;
}

// The file offset of the only occurrence of two consecutive 32-bit words.
size_t FindWords(const std::vector<uint8_t>& bytes, uint32_t first, uint32_t second)
{
    size_t found = SIZE_MAX;
    for (size_t o = 0; o + 8 <= bytes.size(); o += 4)
        if (Peek32(bytes, o) == first && Peek32(bytes, o + 4) == second) {
            EXPECT_EQ(found, SIZE_MAX) << "the words occur more than once";
            found = o;
        }
    EXPECT_NE(found, SIZE_MAX) << std::hex << first << " " << second;
    return found;
}

TEST(FixtureBlocks, CleanupFuncletsOnlyFromTablesThatParse)
{
    // vc_unwind's thrower has one unwind state, whose action is the cleanup
    // funclet (x86 at thrower + 0x90 by address, x64 at + 0x60 by RVA, the
    // latter also with a function-table entry of its own up to + 0x7e). A
    // table that does not parse names nothing: the funclet stays inside the
    // padding's block, and no other block appears.
    struct Image {
        const wchar_t* name;
        uint64_t funclet;   // offset from thrower
        uint64_t funcletEnd;
        bool x64;
    };
    for (const Image& image : {Image{L"vc_unwind-x86.exe", 0x90, 0, false}, Image{L"vc_unwind-x64.exe", 0x60, 0x7e, true}}) {
        SCOPED_TRACE(testing::Message() << (image.x64 ? "x64" : "x86"));
        const std::vector<uint8_t> original = FixtureBytes(image.name);
        const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(TestSupport::Fixture(image.name));
        const FunctionInfo* thrower = nullptr;
        for (const FunctionInfo& f : functions)
            if (f.name == "thrower")
                thrower = &f;
        ASSERT_NE(thrower, nullptr);
        BinaryAnalyzer probe;
        ASSERT_TRUE(probe.LoadBinary(TestSupport::Fixture(image.name).wstring()));
        const uint64_t base = probe.GetImageBase();
        const uint64_t funclet = thrower->address + image.funclet;
        const uint32_t named = static_cast<uint32_t>(image.x64 ? funclet - base : funclet);
        // The unwind map's entry (to-state -1, action) and the state count
        // and map address of the function information that names it.
        const size_t unwindEntry = FindWords(original, 0xFFFFFFFFu, named);
        const uint32_t mapAddress = static_cast<uint32_t>(probe.FileOffsetToVa(unwindEntry) - (image.x64 ? base : 0));
        const size_t funcInfoStates = FindWords(original, 1, mapAddress);
        // x64: the funclet's function-table entry (begin, end).
        const size_t tableEntry =
            image.x64 ? FindWords(original, named, static_cast<uint32_t>(thrower->address + image.funcletEnd - base))
                      : SIZE_MAX;

        const std::set<uint64_t> intact = BlockStartsOf(original, functions);
        ASSERT_EQ(intact.count(funclet), 1u);
        std::set<uint64_t> without = intact;
        without.erase(funclet);

        struct Case {
            const char* what;
            bool unwindMapBroken;
            std::function<void(std::vector<uint8_t>&)> corrupt;
        };
        const uint64_t past = thrower->address + thrower->size;  // padding between functions
        const std::vector<Case> cases = {
            {"to-state not below its own state", true, [&](auto& b) { Poke32(b, unwindEntry, 0); }},
            {"to-state below -1", true, [&](auto& b) { Poke32(b, unwindEntry, 0xFFFFFFFEu); }},
            {"an absurd state count", true, [&](auto& b) { Poke32(b, funcInfoStates, 0x7FFFFFFF); }},
            {"a map beyond the image", true, [&](auto& b) { Poke32(b, funcInfoStates + 4, 0x7FFFFFF0); }},
            {"an action outside the function", true,
             [&](auto& b) { Poke32(b, unwindEntry + 4, static_cast<uint32_t>(image.x64 ? past - base : past)); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> bytes = original;
            c.corrupt(bytes);
            const std::set<uint64_t> starts = BlockStartsOf(bytes, functions);
            EXPECT_EQ(starts.count(past), 0u);
            if (!image.x64) {
                EXPECT_EQ(starts, without);
                continue;
            }
            // x64: the function table still names the funclet; without it, nothing does.
            EXPECT_EQ(starts, intact);
            Poke32(bytes, tableEntry + 4, named);  // an empty entry: the table is not trusted
            EXPECT_EQ(BlockStartsOf(bytes, functions), without);
        }
        if (image.x64) {
            // The function table alone broken: the unwind map still names the funclet.
            std::vector<uint8_t> bytes = original;
            Poke32(bytes, tableEntry + 4, named);
            EXPECT_EQ(BlockStartsOf(bytes, functions), intact);
        }
    }
}

TEST(FixtureBlocks, CatchContinuationsOnlyFromTheReturnedAddressInsideTheFunction)
{
    // vc_unwind's resumed: its catch funclet returns the continuation (x64 in
    // rax, ARM64 in x0), which no branch reaches. Instructions of the funclet
    // rewritten so that the returned value is not the continuation, or lies
    // outside the function, give no block there, and no other block changes.
    struct Patch {
        const char* what;
        uint64_t offset;    // from resumed
        uint32_t original;  // the word there (x64: its first bytes, little-endian)
        uint32_t patched;
    };
    struct Image {
        const wchar_t* name;
        uint64_t continuation;  // offset from resumed
        std::vector<Patch> patches;
    };
    const std::vector<Image> images = {
        {L"vc_unwind-x64.exe", 0x37,
         {
             // lea rax, [rip - 55] at 0x67 (48 8d 05 c9 ff ff ff)
             {"the address just past the function", 0x6a, 0xFFFFFFC9u, 0x6u},
             {"the start of mainCRTStartup", 0x6a, 0xFFFFFFC9u, 0x12u},
             {"the address loaded into rcx", 0x67, 0xC9058D48u, 0xC90D8D48u},
             // add rsp, 32 at 0x6e becomes add rax, 32
             {"rax changed after the load", 0x6e, 0x20C48348u, 0x20C08348u},
         }},
        {L"vc_unwind-arm64.exe", 0x3c,
         {
             // adrp x0, page at 0x60; add x0, x0, #336 at 0x64; ldp x29, x30, [sp], #16 at 0x68
             {"an offset into another function", 0x64, 0x91054000u, 0x91080000u},
             {"the next page", 0x60, 0x90000000u, 0xB0000000u},
             {"the address added into x1", 0x64, 0x91054000u, 0x91054001u},
             {"x0 cleared after the add", 0x68, 0xA8C17BFDu, 0xAA1F03E0u},
         }},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(testing::Message() << std::string(image.name, image.name + wcslen(image.name)));
        const std::vector<uint8_t> original = FixtureBytes(image.name);
        const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(TestSupport::Fixture(image.name));
        const FunctionInfo* resumed = nullptr;
        for (const FunctionInfo& f : functions)
            if (f.name == "resumed")
                resumed = &f;
        ASSERT_NE(resumed, nullptr);
        BinaryAnalyzer probe;
        ASSERT_TRUE(probe.LoadBinary(TestSupport::Fixture(image.name).wstring()));

        const std::set<uint64_t> intact = BlockStartsOf(original, functions);
        const uint64_t continuation = resumed->address + image.continuation;
        ASSERT_EQ(intact.count(continuation), 1u);
        std::set<uint64_t> without = intact;
        without.erase(continuation);
        for (const Patch& patch : image.patches) {
            SCOPED_TRACE(patch.what);
            const int64_t offset = probe.VaToFileOffset(resumed->address + patch.offset);
            ASSERT_GE(offset, 0);
            ASSERT_EQ(Peek32(original, static_cast<size_t>(offset)), patch.original);
            std::vector<uint8_t> bytes = original;
            Poke32(bytes, static_cast<size_t>(offset), patch.patched);
            EXPECT_EQ(BlockStartsOf(bytes, functions), without);
        }
    }
}

namespace {

// The image's PDB as a measurement hands it to the analysis: every function
// and the line records.
struct ImageSymbols {
    std::vector<FunctionInfo> functions;
    std::vector<uint64_t> lines;
};

ImageSymbols ReadSymbols(const std::filesystem::path& image)
{
    ImageSymbols symbols;
    const uint64_t base = BinaryAnalyzer::ReadImageBase(image.wstring());
    std::shared_ptr<ISymbolResolver> resolver = SymbolResolver::Create(image.wstring(), base, SymbolResolver::KindQuarrow);
    EXPECT_TRUE(resolver) << image.string();
    if (resolver) {
        symbols.functions = resolver->Analyze(L"")->GetFunctions();
        symbols.lines = resolver->LineAddresses();
    }
    return symbols;
}

} // namespace

// damaged_prog's f_gamma (x64), as llvm-objdump lists it: +0x0 sub rsp, 40
// (4 bytes, where its .pdata entry begins); +0x4 cmp; +0x7 jl +0x13; +0x9
// call; +0xe add; +0x11 jmp +0x1b; +0x13 call; +0x18 add; +0x1b add rsp, 40;
// +0x1f ret. Decoded from +0x14 (inside the second call) the bytes read
// mov eax, imm32 (+0x14) and shr bh, 0x48 (+0x19 to +0x1c).
TEST(Analysis, NoBlockStartsInsideAnInstructionThatAnotherKnownStartBegins)
{
    const std::filesystem::path image = TestSupport::Fixture(L"damaged_prog.exe");
    const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(image);
    const auto gamma = std::find_if(functions.begin(), functions.end(),
                                    [](const FunctionInfo& f) { return f.name == "f_gamma"; });
    ASSERT_NE(gamma, functions.end());
    auto blockOffsets = [&](BinaryAnalyzer& analyzer) {
        std::set<uint64_t> offsets;
        if (std::unique_ptr<BasicBlockSet> set = analyzer.TakeBasicBlocks())
            for (const BasicBlock& b : set->blocks)
                if (b.start >= gamma->address && b.start < gamma->address + gamma->size)
                    offsets.insert(b.start - gamma->address);
        return offsets;
    };

    // A function given whose start lies inside f_gamma's first instruction:
    // the block its walk begins there gets no probe.
    std::vector<FunctionInfo> given = functions;
    given.push_back({"inside", gamma->address + 3, gamma->size - 3, 0});
    BinaryAnalyzer withInside;
    withInside.SetFunctions(given);
    ASSERT_TRUE(withInside.AnalyzeFile(image.wstring()));
    const std::set<uint64_t> offsets = blockOffsets(withInside);
    EXPECT_EQ(offsets.count(0x3), 0u);
    EXPECT_EQ(offsets.count(0x0), 1u);

    // A line record inside the second call contradicts the code that the
    // exception table names (the walk from f_gamma's begin decodes that
    // call): it is no evidence of code, and every block keeps its probe.
    ImageSymbols symbols = ReadSymbols(image);
    ASSERT_FALSE(symbols.lines.empty());
    symbols.lines.push_back(gamma->address + 0x14);
    BinaryAnalyzer withLine;
    withLine.SetFunctions(functions);
    withLine.SetSymbols(symbols.functions, symbols.lines);
    ASSERT_TRUE(withLine.AnalyzeFile(image.wstring()));
    EXPECT_EQ(withLine.GetRepairs().Places(), 0u);
    EXPECT_EQ(blockOffsets(withLine), (std::set<uint64_t>{0x0, 0x9, 0x13, 0x1B}));
}

// The 32-bit build of damaged_prog has no exception table: there main's
// call to f_gamma, and its line records, name where f_gamma begins (with
// mov eax, [esp+4], 4 bytes; llvm-objdump: blocks at +0x0, +0x9, +0x16).
// Without the line records at its start, the call alone moves a start given
// 3 bytes into that instruction back to it.
TEST(Analysis, ADirectCallNamesWhereAFunctionBegins)
{
    const std::filesystem::path image = TestSupport::Fixture(L"x86/damaged_prog.exe");
    std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(image);
    const auto gamma = std::find_if(functions.begin(), functions.end(),
                                    [](const FunctionInfo& f) { return f.name == "f_gamma"; });
    ASSERT_NE(gamma, functions.end());
    const FunctionInfo real = *gamma;
    ImageSymbols symbols = ReadSymbols(image);
    std::vector<uint64_t>& lines = symbols.lines;
    ASSERT_EQ(std::count(lines.begin(), lines.end(), real.address), 1);
    lines.erase(std::remove(lines.begin(), lines.end(), real.address), lines.end());
    std::vector<FunctionInfo>& all = symbols.functions;
    for (std::vector<FunctionInfo>* list : {&functions, &all})
        for (FunctionInfo& f : *list)
            if (f.name == "f_gamma")
                f.address += 3;

    BinaryAnalyzer a;
    a.SetFunctions(functions);
    a.SetSymbols(all, lines);
    ASSERT_TRUE(a.AnalyzeFile(image.wstring()));
    EXPECT_EQ(a.GetRepairs().movedStarts, 1u);
    EXPECT_TRUE(a.GetRepairs().dropped.empty());
    const auto settled = std::find_if(a.GetFunctions().begin(), a.GetFunctions().end(),
                                      [](const FunctionInfo& f) { return f.name == "f_gamma"; });
    ASSERT_NE(settled, a.GetFunctions().end());
    EXPECT_EQ(settled->address, real.address);
    EXPECT_EQ(settled->size, real.size);
    std::set<uint64_t> offsets;
    if (std::unique_ptr<BasicBlockSet> set = a.TakeBasicBlocks())
        for (const BasicBlock& b : set->blocks)
            if (b.start >= real.address - 3 && b.start < real.address + real.size)
                offsets.insert(b.start - real.address);
    EXPECT_EQ(offsets, (std::set<uint64_t>{0x0, 0x9, 0x16}));
}

TEST(Analysis, EmptyListsAndEmptyFunctionsGiveNoBlocks)
{
    const std::wstring path = TestSupport::Fixture(L"blocks_switch-x64.exe").wstring();
    BinaryAnalyzer none;
    EXPECT_FALSE(none.AnalyzeFile(path));
    BinaryAnalyzer zero;
    BinaryAnalyzer probe;
    ASSERT_TRUE(probe.LoadBinary(path));
    zero.SetFunctions({{"empty", probe.GetSections().front().virtualAddress, 0, 0}});
    EXPECT_FALSE(zero.AnalyzeFile(path));
    BinaryAnalyzer outside;
    outside.SetFunctions({{"nowhere", 0x10, 0x20, 0}});
    EXPECT_FALSE(outside.AnalyzeFile(path));
    EXPECT_TRUE(outside.GetFunctionAnalyses().empty());
}

TEST(Analysis, AFunctionWhoseAnalysisFailsIsLeftWithoutBlocks)
{
    // A function that claims an absurd size makes its own analysis fail (it
    // cannot even get its bookkeeping); the other functions are analysed and
    // the process goes on.
    const std::filesystem::path image = TestSupport::Fixture(L"blocks_switch-x64.exe");
    const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(image);
    ASSERT_FALSE(functions.empty());
    std::vector<FunctionInfo> withBroken = functions;
    withBroken.push_back({"broken", functions.front().address + 1, uint64_t(1) << 62, 0});
    BinaryAnalyzer a;
    a.SetFunctions(withBroken);
    EXPECT_TRUE(a.AnalyzeFile(image.wstring()));
    EXPECT_EQ(a.GetFunctionAnalyses().count(functions.front().address + 1), 0u);
    EXPECT_EQ(a.GetFunctionAnalyses().size(), functions.size());
}

TEST(Analysis, StaticReadersAndNames)
{
    const std::wstring x64 = TestSupport::Fixture(L"blocks_switch-x64.exe").wstring();
    const std::wstring x86 = TestSupport::Fixture(L"blocks_switch-x86.exe").wstring();
    EXPECT_EQ(BinaryAnalyzer::ReadImageMachine(x64), 0x8664);
    EXPECT_EQ(BinaryAnalyzer::ReadImageMachine(x86), 0x14C);
    EXPECT_EQ(BinaryAnalyzer::ReadImageBase(x64), 0x140000000u);
    EXPECT_EQ(BinaryAnalyzer::ReadImageBase(L"Z:\\missing.exe"), 0u);
    EXPECT_EQ(BinaryAnalyzer::ReadImageMachine(L"Z:\\missing.exe"), 0u);
    EXPECT_TRUE(BinaryAnalyzer::ModuleMatchesProcess(nullptr, 0, false));
    EXPECT_TRUE(BinaryAnalyzer::IsNoReturnName("ExitProcess"));
    EXPECT_FALSE(BinaryAnalyzer::IsNoReturnName("GetLastError"));
}

// Capstone 4 sorts a table of the registers that x86 instructions name
// without an operand byte (eax of "sub eax, imm32" in its short form, 2D)
// the first time it meets one, and without a lock: a thread that decodes at
// that moment may miss the register, and the compare loses its first operand
// (a bounds check before a jump table then goes unseen). The table is sorted
// once per process, so each attempt runs in a process of its own: threads
// that open their handles and decode their first instruction all at once.
TEST(Disassembler, FirstDecodesOfManyThreadsAtOnceKeepEveryOperand)
{
    const int attempts = 12;
    int failed = 0;
    std::string output;
    SetEnvironmentVariableW(L"QUARROW_DECODE_AT_ONCE", L"1");
    for (int i = 0; i < attempts; ++i)
        if (TestSupport::RunProcess(L"\"" + (TestSupport::ProgramDir() / L"blocks_fixtures.exe").wstring() +
                                        L"\" --gtest_filter=DecodeAtOnce.*",
                                    &output) != 0)
            ++failed;
    SetEnvironmentVariableW(L"QUARROW_DECODE_AT_ONCE", nullptr);
    EXPECT_EQ(failed, 0) << "of " << attempts << " processes; the last said:\n" << output;
}

// The process of one attempt (only when QUARROW_DECODE_AT_ONCE is set).
TEST(DecodeAtOnce, EveryThreadSeesBothOperands)
{
    if (std::getenv("QUARROW_DECODE_AT_ONCE") == nullptr)
        GTEST_SKIP() << "run by FirstDecodesOfManyThreadsAtOnceKeepEveryOperand";
    const int count = 16;
    std::atomic<int> ready{0};
    std::atomic<int> shortened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < count) {
            }
            const uint8_t subEax[] = {0x2D, 0x10, 0x00, 0x00, 0x00};  // sub eax, 0x10
            CapstoneHandle handle = MakeCapstoneHandle(MachineKind::X86);
            cs_insn* insn = nullptr;
            const size_t n = cs_disasm(*handle, subEax, sizeof subEax, 0x1000, 1, &insn);
            if (n != 1 || insn->detail->x86.op_count != 2)
                ++shortened;
            if (n != 0)
                cs_free(insn, n);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shortened.load(), 0) << "threads decoded sub eax, imm32 without its register";
}

TEST(Disassembler, HandlesOpenTheRequestedMachineWithDetails)
{
    // x86 32-bit: "mov eax, [ecx*4 + 0x402000]" reads a memory operand.
    const uint8_t code32[] = {0x8B, 0x04, 0x8D, 0x00, 0x20, 0x40, 0x00};
    CapstoneHandle h32 = MakeCapstoneHandle(MachineKind::X86);
    cs_insn* insn = nullptr;
    ASSERT_EQ(cs_disasm(*h32, code32, sizeof code32, 0x1000, 1, &insn), 1u);
    EXPECT_EQ(insn->size, 7);
    ASSERT_NE(insn->detail, nullptr);
    EXPECT_EQ(insn->detail->x86.operands[1].mem.disp, 0x402000);
    cs_free(insn, 1);
    // Any machine value other than ARM64 and x86 opens 64-bit x86: 48 89 c8 is mov rax, rcx.
    const uint8_t code64[] = {0x48, 0x89, 0xC8};
    CapstoneHandle h64 = MakeCapstoneHandle(static_cast<MachineKind>(7));
    ASSERT_EQ(cs_disasm(*h64, code64, sizeof code64, 0x1000, 1, &insn), 1u);
    EXPECT_EQ(insn->size, 3);
    EXPECT_EQ(insn->id, X86_INS_MOV);
    cs_free(insn, 1);
    // ARM64: ret.
    const uint8_t ret[] = {0xC0, 0x03, 0x5F, 0xD6};
    CapstoneHandle hArm = MakeCapstoneHandle(MachineKind::Arm64);
    ASSERT_EQ(cs_disasm(*hArm, ret, sizeof ret, 0x1000, 1, &insn), 1u);
    EXPECT_EQ(insn->id, ARM64_INS_RET);
    cs_free(insn, 1);
    CapstoneInstruction buffer = MakeCapstoneInstruction(*hArm);
    EXPECT_NE(buffer, nullptr);
    // The pointer-authentication return this Capstone cannot decode is known.
    EXPECT_EQ(CapstoneCompat::DecodeArm64Unsupported(0xD65F0BFF).kind, CapstoneCompat::Arm64Unsupported::Return);
    EXPECT_EQ(CapstoneCompat::DecodeArm64Unsupported(0xD61F0A1F).kind,
              CapstoneCompat::Arm64Unsupported::IndirectJump);  // braaz x16
}

} // namespace
