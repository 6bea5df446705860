// The readers of gcc-style exception tables on bytes made by hand: LSDAs as
// clang and gcc write them, and malformed ones that must give nothing (never
// a landing pad from a table that does not parse, nor one outside the
// function); .eh_frame sections with CIEs and FDEs; and the real 32-bit
// fixture's tables with random damage, which must never make the readers
// read outside their bytes or name a pad outside the function.

#include "support/TestSupport.h"

#include "analysis/GccExceptionTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kFunction = 0x401000;  // region and function start
constexpr uint64_t kLength = 0x100;
constexpr uint64_t kLsdaAddress = 0x402000;

std::vector<uint64_t> Pads(const Bytes& lsda, unsigned pointerSize = 4, uint64_t functionEnd = kFunction + kLength,
                           uint64_t region = kFunction)
{
    return GccEh::LandingPads(lsda, kLsdaAddress, region, kLength, kFunction, functionEnd, pointerSize);
}

// clang's form: no LPStart, no type table, ULEB128 call sites; a cleanup
// pad at 0x40 and a catch pad at 0x30 with an action record.
const Bytes kClangLsda = {0xFF, 0xFF, 0x01, 0x0C,        // header, call-site table of 12 bytes
                          0x00, 0x10, 0x00, 0x00,        // [0, 0x10): no pad
                          0x10, 0x08, 0x30, 0x01,        // [0x10, 0x18): pad 0x30, action 1
                          0x20, 0x10, 0x40, 0x00,        // [0x20, 0x30): cleanup pad 0x40
                          0x01, 0x00};                   // action record
// gcc's form: a type table reached through an indirect pc-relative pointer
// encoding (0x9B), UDATA4 call sites.
const Bytes kGccLsda = {0xFF, 0x9B, 0x15, 0x03, 0x0D,                         // header
                        0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,        // [0, 0x20)
                        0x50, 0x00, 0x00, 0x00, 0x01,                          // pad 0x50, action 1
                        0x01, 0x00,                                            // action record
                        0x00, 0x00, 0x00, 0x00};                               // one type entry
// An absolute LPStart (4 bytes): the pad lies 8 bytes after 0x401080.
const Bytes kAbsoluteLpStart = {0x00, 0x80, 0x10, 0x40, 0x00, 0xFF, 0x01, 0x04, 0x00, 0x04, 0x08, 0x00};
// A pc-relative LPStart: the field at kLsdaAddress + 1 holds
// 0x401000 - 0x402001; the pad lies 0x10 after it.
const Bytes kPcRelativeLpStart = {0x1B, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0x01, 0x04, 0x00, 0x04, 0x10, 0x00};

TEST(GccExceptionTables, LandingPadsOfWellFormedTables)
{
    EXPECT_EQ(Pads(kClangLsda), (std::vector<uint64_t>{0x401030, 0x401040}));
    EXPECT_EQ(Pads(kGccLsda), (std::vector<uint64_t>{0x401050}));
    EXPECT_EQ(Pads(kAbsoluteLpStart), (std::vector<uint64_t>{0x401088}));
    EXPECT_EQ(Pads(kPcRelativeLpStart), (std::vector<uint64_t>{0x401010}));
    // x64: an 8-byte region address; call sites are relative to it.
    const uint64_t base = 0x140001000;
    EXPECT_EQ(GccEh::LandingPads(kClangLsda, 0x14001D500, base, kLength, base, base + kLength, 8),
              (std::vector<uint64_t>{base + 0x30, base + 0x40}));

    const std::optional<GccEh::Lsda> lsda = GccEh::ParseLsda(kClangLsda, kLsdaAddress, kFunction, kLength, 4);
    ASSERT_TRUE(lsda);
    ASSERT_EQ(lsda->callSites.size(), 3u);
    EXPECT_EQ(lsda->callSites[1].start, kFunction + 0x10);
    EXPECT_EQ(lsda->callSites[1].length, 0x08u);
    EXPECT_EQ(lsda->callSites[1].action, 1u);
    EXPECT_EQ(lsda->callSites[0].landingPad, 0u);
    // An empty call-site table parses and names nothing.
    EXPECT_TRUE(GccEh::ParseLsda(Bytes{0xFF, 0xFF, 0x01, 0x00}, kLsdaAddress, kFunction, kLength, 4));
}

TEST(GccExceptionTables, EveryTruncatedTableGivesNothing)
{
    for (const Bytes* full : {&kClangLsda, &kGccLsda, &kAbsoluteLpStart, &kPcRelativeLpStart})
        for (size_t n = 0; n < full->size(); ++n) {
            const Bytes cut(full->begin(), full->begin() + n);
            EXPECT_FALSE(GccEh::ParseLsda(cut, kLsdaAddress, kFunction, kLength, 4)) << n;
            EXPECT_TRUE(Pads(cut).empty()) << n;
        }
}

struct Malformed {
    const char* what;
    Bytes lsda;
};

TEST(GccExceptionTables, MalformedTablesGiveNothing)
{
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    const Malformed cases[] = {
        {"indirect LPStart", with(kAbsoluteLpStart, 0, 0x80)},
        {"data-relative LPStart", with(kAbsoluteLpStart, 0, 0x30)},
        {"aligned LPStart", with(kAbsoluteLpStart, 0, 0x50)},
        {"LPStart of no format", with(kAbsoluteLpStart, 0, 0x05)},
        {"type table of no format", with(kGccLsda, 1, 0x9F)},
        {"type table of no application", with(kGccLsda, 1, 0xE3)},
        {"type table ending inside the call sites", with(kGccLsda, 2, 0x05)},
        {"type table past the end", with(kGccLsda, 2, 0x30)},
        {"pc-relative call sites", with(kClangLsda, 2, 0x11)},
        {"indirect call sites", with(kClangLsda, 2, 0x81)},
        {"omitted call sites", with(kClangLsda, 2, 0xFF)},
        {"call sites of no format", with(kClangLsda, 2, 0x0D)},
        {"call-site table past the end", with(kClangLsda, 3, 0x20)},
        {"call-site table ending inside a record", with(kClangLsda, 3, 0x0B)},
        {"call site starting past the region", Bytes{0xFF, 0xFF, 0x01, 0x05, 0x81, 0x02, 0x00, 0x00, 0x00}},
        {"call site running past the region", Bytes{0xFF, 0xFF, 0x01, 0x05, 0x00, 0x81, 0x02, 0x00, 0x00}},
        {"call sites out of order", with(kClangLsda, 12, 0x08)},
        {"action past the action table", with(kClangLsda, 11, 0x03)},
        {"action past the type table's end", with(kGccLsda, 17, 0x07)},
        {"action chain leaving the action table", with(kClangLsda, 17, 0x7D)},
        {"action chain in a cycle", with(kClangLsda, 17, 0x7F)},
        {"ULEB128 of more than 64 bits",
         Bytes{0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"nothing", Bytes{}},
    };
    for (const Malformed& c : cases) {
        EXPECT_FALSE(GccEh::ParseLsda(c.lsda, kLsdaAddress, kFunction, kLength, 4)) << c.what;
        EXPECT_TRUE(Pads(c.lsda).empty()) << c.what;
    }
    // A pointer size the readers do not know.
    EXPECT_TRUE(Pads(kClangLsda, 2).empty());
}

TEST(GccExceptionTables, PadsOutsideTheFunctionAreLeftOut)
{
    // The function ends before the cleanup pad at 0x40, and before both.
    EXPECT_EQ(Pads(kClangLsda, 4, kFunction + 0x40), (std::vector<uint64_t>{0x401030}));
    EXPECT_TRUE(Pads(kClangLsda, 4, kFunction + 0x30).empty());
    // An absolute LPStart far from the function.
    Bytes far = kAbsoluteLpStart;
    far[3] = 0x50;  // 0x501080
    EXPECT_TRUE(Pads(far).empty());
    // A pad that wraps around the 32-bit address space.
    const Bytes wrap = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x04, 0x00, 0x04, 0x08, 0x00};
    EXPECT_TRUE(Pads(wrap).empty());
}

// ---------------------------------------------------------------------------
// .eh_frame

class FrameBuilder {
public:
    size_t Cie(const std::string& augmentation, const Bytes& augmentationData)
    {
        const size_t at = bytes_.size();
        Bytes body = {0, 0, 0, 0, 1};  // CIE id 0, version 1
        body.insert(body.end(), augmentation.begin(), augmentation.end());
        body.push_back(0);
        body.insert(body.end(), {0x01, 0x7C, 0x08});  // code align 1, data align -4, return address 8
        if (!augmentation.empty() && augmentation[0] == 'z') {
            body.push_back(static_cast<uint8_t>(augmentationData.size()));
            body.insert(body.end(), augmentationData.begin(), augmentationData.end());
        }
        body.insert(body.end(), {0x0C, 0x04, 0x04});  // DW_CFA_def_cfa esp+4
        Append(body);
        return at;
    }

    // An FDE of the CIE at `cie` with pc-relative SDATA4 pointers (0x1B);
    // `wide`: with the 64-bit format's length.
    size_t Fde(size_t cie, uint64_t sectionAddress, uint64_t begin, uint32_t range, std::optional<uint64_t> lsda,
               bool wide = false)
    {
        const size_t at = bytes_.size();
        const size_t header = wide ? 12 : 4;
        Bytes body;
        Put32(body, static_cast<uint32_t>(at + header - cie));
        Put32(body, static_cast<uint32_t>(begin - (sectionAddress + at + header + 4)));
        Put32(body, range);
        if (lsda) {
            body.push_back(4);
            const uint64_t field = sectionAddress + at + header + body.size();
            Put32(body, *lsda == 0 ? 0 : static_cast<uint32_t>(*lsda - field));
        } else {
            body.push_back(0);
        }
        if (wide) {
            Put32(bytes_, 0xFFFFFFFF);
            Put32(bytes_, static_cast<uint32_t>(body.size()));
            Put32(bytes_, 0);
            bytes_.insert(bytes_.end(), body.begin(), body.end());
        } else {
            Append(body);
        }
        return at;
    }

    void Terminator() { Put32(bytes_, 0); }
    Bytes& bytes() { return bytes_; }

    static void Put32(Bytes& b, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

private:
    void Append(const Bytes& body)
    {
        Put32(bytes_, static_cast<uint32_t>(body.size()));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
    }

    Bytes bytes_;
};

constexpr uint64_t kSection = 0x423000;

TEST(GccExceptionTables, FdesWithAnLsdaAreIndexed)
{
    FrameBuilder f;
    const size_t plain = f.Cie("zR", {0x1B});
    f.Fde(plain, kSection, 0x401000, 0x10, std::nullopt);
    // "zPLR": an absolute personality pointer, pc-relative LSDA and code.
    const size_t withLsda = f.Cie("zPLR", {0x00, 0x90, 0xC4, 0x41, 0x00, 0x1B, 0x1B});
    f.Fde(withLsda, kSection, 0x401200, 0x66, 0x42A000);
    f.Fde(withLsda, kSection, 0x401100, 0x20, 0x42A010);
    f.Fde(withLsda, kSection, 0x401300, 0x20, 0);  // a null LSDA: no handler
    f.Fde(withLsda, kSection, 0x401180, 0x10, 0x42A030, true);
    // Without 'z' nothing says where an FDE's augmentation would be.
    const size_t unknown = f.Cie("xyz", {});
    f.Fde(unknown, kSection, 0x401400, 0x20, std::nullopt);
    const size_t section = f.bytes().size();
    f.Terminator();
    f.Fde(withLsda, kSection, 0x401500, 0x20, 0x42A020);  // after the terminator

    const std::vector<GccEh::FrameEntry> entries = GccEh::ParseEhFrame(f.bytes(), kSection, 4);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].begin, 0x401100u);
    EXPECT_EQ(entries[0].end, 0x401120u);
    EXPECT_EQ(entries[0].lsda, 0x42A010u);
    EXPECT_EQ(entries[1].begin, 0x401180u);
    EXPECT_EQ(entries[1].end, 0x401190u);
    EXPECT_EQ(entries[1].lsda, 0x42A030u);
    EXPECT_EQ(entries[2].begin, 0x401200u);
    EXPECT_EQ(entries[2].end, 0x401266u);
    EXPECT_EQ(entries[2].lsda, 0x42A000u);

    const GccEh::FrameIndex index(entries);
    EXPECT_EQ(index.EntriesIn(0x401200, 0x401266).size(), 1u);
    EXPECT_EQ(index.EntriesIn(0x401201, 0x401300).size(), 0u);
    EXPECT_EQ(index.EntriesIn(0x401000, 0x402000).size(), 3u);

    // Every cut of the section reads only whole entries: a prefix of the
    // entries above, never anything else.
    for (size_t n = 0; n < section; ++n) {
        const Bytes cut(f.bytes().begin(), f.bytes().begin() + n);
        const std::vector<GccEh::FrameEntry> got = GccEh::ParseEhFrame(cut, kSection, 4);
        for (const GccEh::FrameEntry& e : got)
            EXPECT_TRUE(e.begin == 0x401100 || e.begin == 0x401180 || e.begin == 0x401200) << n;
    }
}

TEST(GccExceptionTables, FdesOfBrokenCiesAreLeftOut)
{
    FrameBuilder f;
    const size_t cie = f.Cie("zPLR", {0x00, 0x90, 0xC4, 0x41, 0x00, 0x1B, 0x1B});
    const size_t fde = f.Fde(cie, kSection, 0x401200, 0x66, 0x42A000);
    f.Terminator();
    Bytes& b = f.bytes();
    ASSERT_EQ(GccEh::ParseEhFrame(b, kSection, 4).size(), 1u);
    auto broken = [&](size_t at, uint8_t value) {
        Bytes copy = b;
        copy[at] = value;
        return GccEh::ParseEhFrame(copy, kSection, 4).size();
    };
    EXPECT_EQ(broken(cie + 8, 2), 0u);                 // CIE version 2
    EXPECT_EQ(broken(cie + 9 + 5 + 3 + 1, 0x50), 0u);  // aligned personality encoding
    EXPECT_EQ(broken(cie + 9 + 5 + 3 + 1 + 5, 0x9B), 0u);  // indirect LSDA pointer
    EXPECT_EQ(broken(cie + 9 + 5 + 3, 0x7F), 0u);      // augmentation data past the CIE
    EXPECT_EQ(broken(fde + 4, 0x30), 0u);              // CIE pointer before the section
    EXPECT_EQ(broken(fde, 0xF0), 0u);                  // FDE length past the section
    EXPECT_EQ(broken(fde + 16, 0x40), 0u);             // augmentation data past the FDE
}

// ---------------------------------------------------------------------------
// The 32-bit fixture's own tables, damaged at random.

struct RawSection {
    std::string name;
    uint64_t rva = 0;
    size_t offset = 0;
    size_t size = 0;
};

std::vector<RawSection> Sections(const Bytes& image)
{
    std::vector<RawSection> sections;
    uint32_t lfanew = 0;
    std::memcpy(&lfanew, image.data() + 60, 4);
    uint16_t count = 0, optional = 0;
    std::memcpy(&count, image.data() + lfanew + 6, 2);
    std::memcpy(&optional, image.data() + lfanew + 20, 2);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* h = image.data() + lfanew + 24 + optional + 40 * i;
        RawSection s;
        s.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8));
        uint32_t rva = 0, size = 0, offset = 0;
        std::memcpy(&rva, h + 12, 4);
        std::memcpy(&size, h + 16, 4);
        std::memcpy(&offset, h + 20, 4);
        s.rva = rva;
        s.offset = offset;
        s.size = size;
        sections.push_back(s);
    }
    return sections;
}

TEST(GccExceptionTables, DamagedImageTablesNeverNameAPadOutsideTheFunction)
{
    const Bytes image = TestSupport::ReadFileBytes(TestSupport::Fixture(L"x86\\crt_catch.exe"));
    ASSERT_GT(image.size(), 4096u);
    uint32_t lfanew = 0, imageBase = 0;
    std::memcpy(&lfanew, image.data() + 60, 4);
    std::memcpy(&imageBase, image.data() + lfanew + 24 + 28, 4);
    const std::vector<RawSection> sections = Sections(image);
    std::vector<RawSection> targets;
    for (const RawSection& s : sections)
        if (s.name == ".eh_fram" || s.name == ".gcc_exc")
            targets.push_back(s);
    ASSERT_GE(targets.size(), 2u) << "the fixture has .eh_frame and .gcc_except_table";
    // The bytes of a section from an address to the section's end.
    auto bytesAt = [&](const Bytes& file, uint64_t va) -> std::span<const uint8_t> {
        for (const RawSection& s : sections)
            if (va >= imageBase + s.rva && va < imageBase + s.rva + s.size)
                return std::span<const uint8_t>(file).subspan(s.offset + (va - imageBase - s.rva),
                                                              s.size - (va - imageBase - s.rva));
        return {};
    };

    // The undamaged image: its FDEs with an LSDA, each naming pads inside
    // its own range.
    const std::shared_ptr<const GccEh::FrameIndex> clean = GccEh::IndexImageFrames(image, lfanew, imageBase, 4);
    ASSERT_TRUE(clean);
    EXPECT_GT(clean->Entries().size(), 1u);
    size_t cleanPads = 0;
    for (const GccEh::FrameEntry& e : clean->Entries())
        cleanPads += GccEh::LandingPads(bytesAt(image, e.lsda), e.lsda, e.begin, e.end - e.begin, e.begin, e.end, 4)
                         .size();
    EXPECT_GT(cleanPads, 0u);

    std::mt19937 random(29);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = image;
        for (int k = 0; k < 8; ++k) {
            const RawSection& s = targets[random() % targets.size()];
            damaged[s.offset + random() % s.size] = static_cast<uint8_t>(random());
        }
        const std::shared_ptr<const GccEh::FrameIndex> index = GccEh::IndexImageFrames(damaged, lfanew, imageBase, 4);
        if (!index)
            continue;
        for (const GccEh::FrameEntry& e : index->Entries()) {
            const uint64_t length = (e.end - e.begin) & 0xFFFFFFFF;
            for (uint64_t pad : GccEh::LandingPads(bytesAt(damaged, e.lsda), e.lsda, e.begin, length, e.begin,
                                                   e.begin + length, 4)) {
                EXPECT_GE(pad, e.begin);
                EXPECT_LT(pad, e.begin + length);
            }
        }
    }
}

// GNU ld names .eh_frame "/N": offset N of the COFF string table, which
// follows the symbol table. The fixture's section renamed so finds the same
// FDEs; a "/N" naming another section, or past the file, finds none.
TEST(GccExceptionTables, LongSectionNamesComeFromTheStringTable)
{
    const Bytes image = TestSupport::ReadFileBytes(TestSupport::Fixture(L"x86\\crt_catch.exe"));
    uint32_t lfanew = 0, imageBase = 0;
    uint16_t count = 0, optional = 0;
    std::memcpy(&lfanew, image.data() + 60, 4);
    std::memcpy(&imageBase, image.data() + lfanew + 24 + 28, 4);
    std::memcpy(&count, image.data() + lfanew + 6, 2);
    std::memcpy(&optional, image.data() + lfanew + 20, 2);
    const std::shared_ptr<const GccEh::FrameIndex> original = GccEh::IndexImageFrames(image, lfanew, imageBase, 4);
    ASSERT_TRUE(original);
    size_t header = 0;
    for (uint16_t i = 0; i < count && header == 0; ++i)
        if (std::memcmp(image.data() + lfanew + 24 + optional + 40 * i, ".eh_fram", 8) == 0)
            header = lfanew + 24 + optional + 40 * i;
    ASSERT_NE(header, 0u);

    auto renamed = [&](const char* stringTable, size_t tableSize, const char* name) {
        Bytes b = image;
        const uint32_t symbols = static_cast<uint32_t>(b.size());
        std::memcpy(b.data() + lfanew + 12, &symbols, 4);  // PointerToSymbolTable
        std::memset(b.data() + lfanew + 16, 0, 4);         // NumberOfSymbols
        b.insert(b.end(), stringTable, stringTable + tableSize);
        std::memset(b.data() + header, 0, 8);
        std::memcpy(b.data() + header, name, strlen(name));
        return GccEh::IndexImageFrames(b, lfanew, imageBase, 4);
    };
    const char table[] = "\x1e\0\0\0.debug_info\0.eh_frame\0.text\0";  // size, then names at 4, 16, 26
    const std::shared_ptr<const GccEh::FrameIndex> longName = renamed(table, sizeof table, "/16");
    ASSERT_TRUE(longName);
    ASSERT_EQ(longName->Entries().size(), original->Entries().size());
    for (size_t i = 0; i < original->Entries().size(); ++i) {
        EXPECT_EQ(longName->Entries()[i].begin, original->Entries()[i].begin);
        EXPECT_EQ(longName->Entries()[i].lsda, original->Entries()[i].lsda);
    }
    EXPECT_FALSE(renamed(table, sizeof table, "/4"));
    EXPECT_FALSE(renamed(table, sizeof table, "/26"));
    EXPECT_FALSE(renamed(table, sizeof table, "/9999999"));
    EXPECT_FALSE(renamed(table, sizeof table, "/1x"));
}

TEST(GccExceptionTables, ImagesWithoutFramesHaveNoIndex)
{
    // lld's x64 images keep no .eh_frame; damaged headers give nothing.
    const Bytes x64 = TestSupport::ReadFileBytes(TestSupport::Fixture(L"crt_catch.exe"));
    uint32_t lfanew = 0;
    std::memcpy(&lfanew, x64.data() + 60, 4);
    EXPECT_FALSE(GccEh::IndexImageFrames(x64, lfanew, 0x140000000, 8));
    EXPECT_FALSE(GccEh::IndexImageFrames(x64, x64.size() - 2, 0x140000000, 8));
    EXPECT_FALSE(GccEh::IndexImageFrames(x64, ~0ull, 0x140000000, 8));
    EXPECT_FALSE(GccEh::IndexImageFrames(Bytes{}, 0, 0, 4));
}

} // namespace
