// The PE header reader on built headers, on files and on process memory.
#include "foundation/PeHeader.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using TestSupport::Fixture;

namespace {

// Builds NT headers byte by byte at fixed offsets and checks what the PE header reader takes from
// them. NtHeaders writes the fields through the small Put helpers, and the tests then spoil,
// shorten or wrap the result. The same headers go to the reader as a bare buffer and inside a file
// behind a DOS header, while the process memory test uses the running executable and a page made
// from its DOS header. The Put helpers do no bounds check, so the buffer must already cover the
// offset written.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// NT headers of `size` bytes: PE32+ (magic 0x20B) or PE32 (0x10B), with every
// data directory i set to (0x1000 * (i + 1), 0x10 * (i + 1)).
std::vector<uint8_t> NtHeaders(bool plus, uint32_t directories, size_t size = 264)
{
    // Built at 264 bytes or more even when fewer are asked for, so that every fixed offset below
    // can be written; the resize at the end then cuts the tail off.
    std::vector<uint8_t> b(std::max<size_t>(size, 264), 0);
    Put32(b, 0, 0x00004550);
    Put16(b, 4, plus ? 0x8664 : 0x14C);
    Put16(b, 6, 5);
    Put32(b, 8, 0x12345678);
    Put16(b, 20, plus ? 0xF0 : 0xE0);
    Put16(b, 24, plus ? 0x20B : 0x10B);
    // ImageBase is 8 bytes at offset 48 in PE32+ but 4 bytes at 52 in PE32. A reader taking 8
    // bytes at 52 would get 0xDEADBEEF00400000 instead of 0x400000.
    if (plus)
        Put64(b, 48, 0x140000000);
    else
        Put32(b, 52, 0x400000), Put32(b, 56, 0xDEADBEEF); // bytes after the PE32 field must not count
    Put32(b, 40, 0x1234);
    Put32(b, 80, 0x6000);
    const size_t count = plus ? 132 : 116, dirs = plus ? 136 : 120;
    Put32(b, count, directories);
    // Sixteen entries of 8 bytes end at 136 + 128 = 264 for PE32+ and at 120 + 128 = 248 for PE32.
    // All are filled whatever count was stored, so a reader that ignores the count is caught.
    for (uint32_t i = 0; i < 16 && dirs + 8 * i + 8 <= b.size(); ++i) {
        Put32(b, dirs + 8 * i, 0x1000 * (i + 1));
        Put32(b, dirs + 8 * i + 4, 0x10 * (i + 1));
    }
    b.resize(size);
    return b;
}

} // namespace

TEST(PeHeader, BufferSizesAndLayouts)
{
    // The smallest accepted size depends on the magic: 248 bytes are enough for PE32 but not for
    // PE32+, which needs 264.
    struct Case {
        bool plus;
        size_t size;
        bool parses;
    } cases[] = {
        {false, 247, false}, {false, 248, true}, {true, 248, false}, {true, 263, false}, {true, 264, true},
        {true, 4096, true},  {false, 4096, true},
    };
    for (const auto& c : cases) {
        auto b = NtHeaders(c.plus, 16, c.size);
        auto h = Utils::ParsePeHeader(b.data(), b.size());
        EXPECT_EQ(static_cast<bool>(h), c.parses) << c.plus << " " << c.size;
        if (!h)
            continue;
        EXPECT_EQ(h->isPe32Plus, c.plus);
        EXPECT_EQ(h->machine, c.plus ? 0x8664 : 0x14C);
        EXPECT_EQ(h->numberOfSections, 5);
        EXPECT_EQ(h->timeDateStamp, 0x12345678u);
        EXPECT_EQ(h->imageBase, c.plus ? 0x140000000ull : 0x400000ull);
        EXPECT_EQ(h->sizeOfImage, 0x6000u);
        EXPECT_EQ(h->entryPoint, 0x1234u);
        // Relative to the NT headers: 4 bytes of signature and 20 of file header, then
        // SizeOfOptionalHeader.
        EXPECT_EQ(h->sectionHeadersOffset, c.plus ? 0xF0u + 24 : 0xE0u + 24);
        EXPECT_EQ(h->debugDirectory.virtualAddress, 0x7000u);
        // The PE32 buffer does hold 0x4000 in this entry, so the zero must come from the reader.
        EXPECT_EQ(h->exceptionDirectory.virtualAddress, c.plus ? 0x4000u : 0u); // PE32: never reported
    }
    auto bad = NtHeaders(true, 16);
    Put32(bad, 0, 0x00004551);
    EXPECT_FALSE(Utils::ParsePeHeader(bad.data(), bad.size()));
    bad = NtHeaders(true, 16);
    Put16(bad, 24, 0x107);
    EXPECT_FALSE(Utils::ParsePeHeader(bad.data(), bad.size()));
    EXPECT_FALSE(Utils::ParsePeHeader(nullptr, 4096));
}

TEST(PeHeader, DirectoryCountLimitsTheDirectories)
{
    // Directory i is reported only when i is below the count. With 4, exception (index 3) is in
    // and relocation (index 5) is out; with 6, relocation is in and debug (index 6) is out. A
    // count of zero still parses, and a huge one must not disturb the entries that exist.
    struct Case {
        uint32_t count;
        uint32_t exportVa, importVa, exceptionVa, relocationVa, debugVa;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {4, 0x1000, 0x2000, 0x4000, 0, 0},
        {6, 0x1000, 0x2000, 0x4000, 0x6000, 0},
        {7, 0x1000, 0x2000, 0x4000, 0x6000, 0x7000},
        {0xFFFFFFFF, 0x1000, 0x2000, 0x4000, 0x6000, 0x7000},
    };
    for (const auto& c : cases) {
        auto b = NtHeaders(true, c.count);
        auto h = Utils::ParsePeHeader(b.data(), b.size());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->exportDirectory.virtualAddress, c.exportVa) << c.count;
        EXPECT_EQ(h->importDirectory.virtualAddress, c.importVa) << c.count;
        EXPECT_EQ(h->exceptionDirectory.virtualAddress, c.exceptionVa) << c.count;
        EXPECT_EQ(h->relocationDirectory.virtualAddress, c.relocationVa) << c.count;
        EXPECT_EQ(h->relocationDirectory.size, c.relocationVa ? 0x60u : 0u) << c.count;
        EXPECT_EQ(h->debugDirectory.virtualAddress, c.debugVa) << c.count;
        EXPECT_EQ(h->debugDirectory.size, c.debugVa ? 0x70u : 0u) << c.count;
    }
}

TEST(PeHeader, Files)
{
    TestSupport::TempDir dir;
    auto write = [&](const std::vector<uint8_t>& bytes) {
        TestSupport::WriteFileBytes(dir / L"x.exe", bytes.data(), bytes.size());
        return Utils::ReadPeHeaderFromFile((dir / L"x.exe").wstring());
    };
    // The NT headers land at lfanew only when it is at least 64. For 0 and -8 they follow the DOS
    // header at 64 while the field points elsewhere.
    auto image = [](int32_t lfanew, const std::vector<uint8_t>& nt) {
        std::vector<uint8_t> b(lfanew > 64 ? lfanew : 64, 0);
        b[0] = 'M', b[1] = 'Z';
        std::memcpy(b.data() + 60, &lfanew, 4);
        b.insert(b.end(), nt.begin(), nt.end());
        return b;
    };
    // Only 248 bytes follow e_lfanew here, so a reader that insists on 264 for both layouts would
    // fail.
    auto ok = write(image(0x80, NtHeaders(false, 16, 248)));
    ASSERT_TRUE(ok) << "PE32 ending exactly 248 bytes after e_lfanew";
    EXPECT_EQ(ok->sectionHeadersFileOffset, 0x80u + 0xE0 + 24);
    auto plus = write(image(0x80, NtHeaders(true, 16, 300)));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->sectionHeadersFileOffset, 0x188u); // e_lfanew 0x80, SizeOfOptionalHeader 0xF0
    EXPECT_FALSE(write(image(0x80, NtHeaders(true, 16, 100))));
    EXPECT_FALSE(write(image(0, NtHeaders(true, 16))));
    EXPECT_FALSE(write(image(-8, NtHeaders(true, 16))));
    // The field is patched afterwards because image() would otherwise allocate almost 2 GB of
    // padding. Adding 264 to 0x7FFFFFF0 also exceeds a signed 32-bit integer.
    auto distant = image(0x80, NtHeaders(true, 16));
    const int32_t beyond = 0x7FFFFFF0;
    std::memcpy(distant.data() + 60, &beyond, 4);
    EXPECT_FALSE(write(distant)) << "e_lfanew beyond the end of the file";
    // One byte short of a DOS header, so the e_lfanew field at 60 is itself cut off.
    EXPECT_FALSE(write(std::vector<uint8_t>(63, 'M')));
    EXPECT_FALSE(Utils::ReadPeHeaderFromFile((dir / L"missing.exe").wstring()));

    struct Real {
        const wchar_t* name;
        uint16_t machine;
        bool plus;
        uint64_t base;
    } reals[] = {{L"simple-x64.exe", 0x8664, true, 0x140000000},
                 {L"simple-arm64.exe", 0xAA64, true, 0x140000000},
                 {L"simple-x86.exe", 0x14C, false, 0x400000}};
    for (const auto& r : reals) {
        auto h = Utils::ReadPeHeaderFromFile(Fixture(r.name).wstring());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->machine, r.machine);
        EXPECT_EQ(h->isPe32Plus, r.plus);
        EXPECT_EQ(h->imageBase, r.base);
        EXPECT_NE(h->debugDirectory.size, 0u);
    }
}

TEST(PeHeader, ProcessMemory)
{
    // A module handle is the address where the image is mapped, so it serves directly as the base
    // to read from. The expected machine ties this test to an x64 build.
    const HMODULE self = GetModuleHandleW(nullptr);
    auto fromMemory = Utils::ReadPeHeaderFromProcess(GetCurrentProcess(), reinterpret_cast<uintptr_t>(self));
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(fromMemory->machine, 0x8664);
    EXPECT_TRUE(fromMemory->isPe32Plus);

    // Unreadable memory gives nothing. (Wine lets ReadProcessMemory read
    // reserved pages, so a page that is only half readable cannot be built.)
    EXPECT_FALSE(Utils::ReadPeHeaderFromProcess(GetCurrentProcess(), 0));
    // All 0x10000 bytes are committed and readable, so the refusal below can't come from a failed
    // read past the first page.
    auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_TRUE(region);
    // e_lfanew 4090 leaves too few bytes in the page.
    std::memcpy(region, self, 64);
    // 4096 - 4090 leaves 6 bytes, enough for the signature but not for the headers.
    const int32_t lfanew = 4090;
    std::memcpy(region + 60, &lfanew, 4);
    EXPECT_FALSE(Utils::ReadPeHeaderFromProcess(GetCurrentProcess(), reinterpret_cast<uintptr_t>(region)));
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(region, 0, MEM_RELEASE);
}
