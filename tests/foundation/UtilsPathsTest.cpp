#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

using namespace Utils;
namespace fs = std::filesystem;

TEST(TextConversion, Utf8RoundTripAndNuls)
{
    EXPECT_EQ(ToUtf8(L""), "");
    EXPECT_EQ(ToUtf8(std::wstring(1, L'\0') + L"abc"), "");
    EXPECT_EQ(ToUtf8(std::wstring(L"ab") + L'\0' + L"cd"), "ab");
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(ToUtf8(L"\u00e9\u6f22\U0001F600"), "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80");
    EXPECT_EQ(FromUtf8("\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80"), L"\u00e9\u6f22\U0001F600");
    EXPECT_EQ(FromUtf8(std::string("x\0y", 3)), L"x");
    EXPECT_EQ(FromUtf8("\xFF"), L"\uFFFD");
    EXPECT_EQ(ToStdString(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ToLowerAscii("ABC09\xC3\x89z"), "abc09\xC3\x89z");
}

TEST(TextConversion, EscapeControlCharacters)
{
    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"\x1b[31mRED\x1b[0m\nFAKE: coverage written", "\\x1b[31mRED\\x1b[0m\\nFAKE: coverage written"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bel\a bs\b del\x7f", 17), "nul\\x00bel\\x07 bs\\x08 del\\x7f"},
        {"\x1f \x20", "\\x1f  "},
        // C1 controls (U+0080..U+009F; U+009B is a one-character CSI), not their neighbours.
        {"\xC2\x9B" "2J \xC2\x80 \xC2\x9F \xC2\xA0 \xC2\x7F", "\\u009b2J \\u0080 \\u009f \xC2\xA0 \xC2\\x7f"},
        // Backslashes stay, so showing a shown text again changes nothing.
        {"C:\\new\\x1b", "C:\\new\\x1b"},
        {"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80 plain", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80 plain"},
        {"\xC2", "\xC2"},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EscapeControlCharacters(row.in), row.out) << row.in;
        EXPECT_EQ(EscapeControlCharacters(row.out), row.out) << row.out;
    }
}

TEST(PathText, StripExtendedPrefix)
{
    struct Row {
        const wchar_t* in;
        const wchar_t* out;
    } rows[] = {
        {L"\\\\?\\C:\\a", L"C:\\a"},
        {L"\\\\?\\UNC\\srv\\sh\\a", L"\\\\srv\\sh\\a"},
        {L"\\\\?\\", L""},
        {L"\\\\?", L"\\\\?"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"\\\\?\\unc\\srv", L"unc\\srv"},
        {L"C:\\plain", L"C:\\plain"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(StripExtendedPrefix(row.in), row.out) << ToUtf8(row.in);
}

TEST(PathText, JoinPath)
{
    struct Row {
        const wchar_t* relative;
        const wchar_t* base;
        const wchar_t* out;
    } rows[] = {
        {L"src/a.c", L"D:\\root", L"D:\\root\\src\\a.c"},
        {L"a\\..\\b.c", L"D:\\r", L"D:\\r\\b.c"},
        {L"\\x\\y.c", L"D:\\r", L"\\x\\y.c"},
        {L"C:y.c", L"D:\\r", L"C:y.c"},
        {L"a.c", L"", L"a.c"},
        {L"", L"D:\\r", L""},
        {L"./x//y.c", L"D:\\r\\", L"D:\\r\\x\\y.c"},
        {L"\\\\srv\\share\\f.c", L"D:\\r", L"\\\\srv\\share\\f.c"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(JoinPath(row.relative, row.base), row.out) << ToUtf8(row.relative) << " onto " << ToUtf8(row.base);
}

TEST(PathText, AppendPathElement)
{
    EXPECT_EQ(AppendPathElement(L"C:\\work", L".quarrow"), L"C:\\work\\.quarrow");
    EXPECT_EQ(AppendPathElement(L"C:\\", L".quarrow"), L"C:\\.quarrow");
    EXPECT_EQ(AppendPathElement(L"C:", L"x"), L"C:x");
    EXPECT_EQ(AppendPathElement(L"", L"x"), L"x");
    EXPECT_EQ(AppendPathElement(L"a/", L"x"), L"a/x");
}

// Names that open a device instead of a file, wherever they stand, and names
// that only look like one.
TEST(PathText, DeviceFileNames)
{
    const struct {
        const wchar_t* path;
        bool device;
    } rows[] = {
        {L"aux.hitdb", true},
        {L"AUX", true},
        {L"com1.x.y", true},
        {L"lpt9", true},
        {L"nul.", true},
        {L"Con.log", true},
        {L"pRn", true},
        {L"COM1:", true},
        {L"nul .log", true},
        {L"C:\\out\\COM9.hitdb", true},
        {L"out/lpt1.info", true},
        {L"C:aux.hitdb", true},
        {L"report\\aux\\", true},
        {L"\\\\.\\COM1", true},
        {L"COM\u00b9.hitdb", true},
        {L"lpt\u00b2", true},
        {L"Com\u00b3", true},
        {L"com0", false},
        {L"LPT0.hitdb", false},
        {L"com10", false},
        {L"com\u00b4", false},
        {L"auxiliary.hitdb", false},
        {L"my-aux.hitdb", false},
        {L".aux", false},
        {L"co", false},
        {L"C:\\con\\out.hitdb", false},
        {L"nul/run.hitdb", false},
        {L"", false},
        {L"C:\\", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PathGrammar::IsDeviceFileName(row.path), row.device) << ToUtf8(row.path);
}

TEST(PathComputation, MakeRelativePath)
{
    struct Row {
        const wchar_t* target;
        const wchar_t* base;
        std::optional<std::wstring> out;
    } rows[] = {
        {L"C:\\src", L"C:\\src", L"."},
        {L"C:\\src\\a\\b.c", L"C:\\src", L"a\\b.c"},
        {L"c:\\src\\a\\b.c", L"C:\\src", L"a\\b.c"},
        {L"C:\\src/a/./b.c", L"C:\\src\\", L"a\\b.c"},
        {L"C:\\other\\x.c", L"C:\\src", std::nullopt},
        {L"Z:\\src\\x.c", L"C:\\src", std::nullopt},
        {L"C:\\src\\..\\f.c", L"C:\\src", std::nullopt},
        // A folder whose name merely begins with two dots lies inside.
        {L"C:\\src\\..x\\f.c", L"C:\\src", L"..x\\f.c"},
        {L"C:\\src\\a\\..\\b.c", L"C:\\src", L"b.c"},
        // A path without an absolute form relates to nothing; no exception.
        {L"", L"C:\\src", std::nullopt},
        {L"C:\\src\\a.c", L"", std::nullopt},
        {L"", L"", std::nullopt},
    };
    for (const auto& row : rows) {
        std::optional<std::wstring> got;
        EXPECT_NO_THROW(got = MakeRelativePath(row.target, row.base)) << ToUtf8(row.target) << " under "
                                                                      << ToUtf8(row.base);
        EXPECT_EQ(got, row.out) << ToUtf8(row.target) << " under " << ToUtf8(row.base) << " gave "
                                << (got ? ToUtf8(*got) : "no value");
    }
}

TEST(PathComputation, EnsureDirectory)
{
    TestSupport::TempDir temp;
    EXPECT_FALSE(EnsureDirectory(L""));

    auto deep = (temp / L"a\\b\\c").wstring();
    EXPECT_TRUE(EnsureDirectory(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(EnsureDirectory(deep)); // already there

    auto file = (temp / L"file.txt").wstring();
    std::ofstream(fs::path(file)) << "x";
    EXPECT_FALSE(EnsureDirectory(file));
    EXPECT_TRUE(fs::is_regular_file(file));

    EXPECT_TRUE(EnsureParentDirectory(L"report.xml"));
    EXPECT_TRUE(EnsureParentDirectory((temp / L"out\\report.xml").wstring()));
    EXPECT_TRUE(fs::is_directory(temp / L"out"));
    EXPECT_TRUE(EnsureParentDirectory(L"C:\\out.txt"));
    // A file in the way of a parent folder is a failure, not a crash.
    EXPECT_THROW(EnsureDirectory((temp / L"file.txt\\sub").wstring()), fs::filesystem_error);
}

// Several threads racing to create the same folder all see success: a folder
// made by someone else between the check and the creation counts as there.
TEST(PathComputation, EnsureDirectoryConcurrent)
{
    TestSupport::TempDir temp;
    for (int round = 0; round < 20; ++round) {
        auto path = (temp / (L"shared" + std::to_wstring(round) + L"\\Logs")).wstring();
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                try {
                    if (EnsureDirectory(path))
                        ++ok;
                } catch (...) {
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(ok.load(), 8) << "round " << round;
    }
}

TEST(PathQueries, FinalLongAndProgramPaths)
{
    TestSupport::TempDir temp;
    EXPECT_EQ(GetFinalPath(L""), L"");
    auto missing = (temp / L"missing.txt").wstring();
    EXPECT_EQ(GetFinalPath(missing), missing);

    // A path longer than 259 characters makes the final-path query grow its buffer.
    std::wstring longDir = temp.Path().wstring();
    while (longDir.size() < 300)
        longDir += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(EnsureDirectory(longDir));
    auto longFile = longDir + L"\\f.txt";
    std::ofstream(fs::path(longFile)) << "x";
    auto final = GetFinalPath(longFile);
    EXPECT_GT(final.size(), 300u);
    EXPECT_EQ(CompareStringOrdinal(final.c_str(), -1, longFile.c_str(), -1, TRUE), CSTR_EQUAL) << ToUtf8(final);

    auto exe = GetExecutablePath();
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_NE(ToUtf8(exe).find("utils_paths"), std::string::npos);

    auto tempDir = GetTempDirectory();
    ASSERT_FALSE(tempDir.empty());
    EXPECT_EQ(tempDir.back(), L'\\');

    EXPECT_EQ(GetLongPath(missing), missing);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    EXPECT_EQ(GetWorkDirectory(), AppendPathElement(cwd, L".quarrow"));
    EXPECT_EQ(GetLogsDirectory(), GetWorkDirectory() + L"\\Logs");
}

TEST(PathQueries, DefaultDatabasePath)
{
    auto name = fs::path(MakeDefaultDatabasePath(L"C:\\bin\\app.exe")).filename().wstring();
    EXPECT_EQ(name.rfind(L"quarrow.app-", 0), 0u) << ToUtf8(name);
    EXPECT_EQ(name.substr(name.size() - 6), L".hitdb");
    auto stamp = name.substr(12, name.size() - 12 - 6);
    EXPECT_GT(stamp.size(), 15u);
    EXPECT_EQ(stamp.find_first_not_of(L"0123456789"), std::wstring::npos);

    EXPECT_EQ(fs::path(MakeDefaultDatabasePath(L"")).filename().wstring().rfind(L"quarrow.unknown-", 0), 0u);
    EXPECT_EQ(fs::path(MakeDefaultDatabasePath(L"C:\\x\\.profile")).filename().wstring().rfind(L"quarrow..profile-", 0), 0u);
}
