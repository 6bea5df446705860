/*
 * Checks the fixture binaries as built: each listed image and its PDB must exist and carry the
 * expected machine type and PDB signature, and the x64 programs must end with known exit codes and
 * output. The first test only reads bytes, so ARM64 and x86 images are covered without being run;
 * the second starts processes and needs Wine.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The four bytes at 0x3C of the DOS header give the offset of the PE signature, and the machine
// field follows that signature. A file that is too short or lacks the signature gives 0, which
// equals no machine in the table.
uint16_t MachineOf(const fs::path& image)
{
    auto bytes = TestSupport::ReadFileBytes(image);
    if (bytes.size() < 0x40)
        return 0;
    uint32_t peOffset = *reinterpret_cast<const uint32_t*>(&bytes[0x3C]);
    if (peOffset + 6 > bytes.size() || std::memcmp(&bytes[peOffset], "PE\0\0", 4) != 0)
        return 0;
    return *reinterpret_cast<const uint16_t*>(&bytes[peOffset + 4]);
}

} // namespace

TEST(Fixtures, ImagesAndPdbsExistForEachMachine)
{
    struct Row {
        const wchar_t* name;
        uint16_t machine;
    } rows[] = {{L"simple-x64", 0x8664}, {L"simple-arm64", 0xAA64}, {L"simple-x86", 0x14C}, {L"hello", 0x8664}};
    for (const auto& row : rows) {
        auto exe = TestSupport::Fixture(std::wstring(row.name) + L".exe");
        auto pdb = TestSupport::Fixture(std::wstring(row.name) + L".pdb");
        ASSERT_TRUE(fs::exists(exe)) << exe.string();
        ASSERT_TRUE(fs::exists(pdb)) << pdb.string();
        EXPECT_EQ(MachineOf(exe), row.machine) << exe.string();
        auto pdbBytes = TestSupport::ReadFileBytes(pdb);
        // The literal is split before "DS" because a hex escape takes every hex digit that
        // follows, so the D would become part of \x1a.
        const char kMsf[] = "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS";
        ASSERT_GT(pdbBytes.size(), sizeof(kMsf));
        EXPECT_EQ(std::memcmp(pdbBytes.data(), kMsf, sizeof(kMsf) - 1), 0) << pdb.string();
    }
}

TEST(Fixtures, X64ProgramsRunUnderWine)
{
    using WineVersion = const char*(__cdecl*)();
    auto wineVersion = reinterpret_cast<WineVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
    // Only Wine's ntdll exports this function, and the next statement calls the pointer, so the
    // test has to stop here on null.
    ASSERT_NE(wineVersion, nullptr) << "the tests are meant to run under Wine";
    std::printf("running under Wine %s\n", wineVersion());

    std::string output;
    auto hello = TestSupport::Fixture(L"hello.exe").wstring();
    EXPECT_EQ(TestSupport::RunProcess(L"\"" + hello + L"\" one two", &output), 2);
    EXPECT_NE(output.find("hello from quarrow fixture"), std::string::npos) << output;
    EXPECT_NE(output.find("arg 2: two (3 letters)"), std::string::npos) << output;

    auto simple = TestSupport::Fixture(L"simple-x64.exe").wstring();
    EXPECT_EQ(TestSupport::RunProcess(L"\"" + simple + L"\"", &output), 27);
    // Comparing the whole string also requires RunProcess to replace what hello.exe left in the
    // output.
    EXPECT_EQ(output, "simple\n");

    // A Visual C++ ABI program on Wine's own vcruntime140 and msvcrt: its
    // three exceptions are thrown, unwound and caught (without a debugger).
    auto vcabi = TestSupport::Fixture(L"vc_unwind-x64.exe").wstring();
    EXPECT_EQ(TestSupport::RunProcess(L"\"" + vcabi + L"\"", &output), 6);
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());  // msvcrt's text mode
    EXPECT_EQ(output, "caught 6, unwound 6, resumed 17\n");
}
