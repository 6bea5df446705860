#include "foundation/FileIdentity.h"
#include "foundation/FileKind.h"
#include "foundation/PathGrammar.h"
#include "foundation/TemporaryFile.h"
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
        // C1 controls (U+0080..U+009F; U+009B is a one-character CSI), not their neighbours
        // (C2 before 7F begins no character).
        {"\xC2\x9B" "2J \xC2\x80 \xC2\x9F \xC2\xA0 \xC2\x7F", "\\u009b2J \\u0080 \\u009f \xC2\xA0 \\xc2\\x7f"},
        // Backslashes stay, so showing a shown text again changes nothing.
        {"C:\\new\\x1b", "C:\\new\\x1b"},
        {"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80 plain", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80 plain"},
        // Bidirectional controls reorder the rest of a line; their neighbours stay.
        {"a\xE2\x80\xAE" "cod.exe \xE2\x80\xAA \xE2\x80\xAD \xE2\x81\xA6 \xE2\x81\xA9",
         "a\\u202ecod.exe \\u202a \\u202d \\u2066 \\u2069"},
        {"\xE2\x80\xA9 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA", "\xE2\x80\xA9 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA"},
        // No XML document may hold the two non-characters.
        {"\xEF\xBF\xBE \xEF\xBF\xBF \xEF\xBF\xBD", "\\ufffe \\uffff \xEF\xBF\xBD"},
        // Bytes of no well-formed character, one escape each: a lone lead, a
        // sequence cut short, a stray continuation, overlong forms, a
        // surrogate, beyond U+10FFFF, bytes that never occur.
        {"\xC2", "\\xc2"},
        {"x\xE2\x80y", "x\\xe2\\x80y"},
        {"\x80\xBF", "\\x80\\xbf"},
        {"\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80 \xF4\x8F\xBF\xBF", "\\xf4\\x90\\x80\\x80 \xF4\x8F\xBF\xBF"},
        {"\xFF\xFE\xF5", "\\xff\\xfe\\xf5"},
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
        {L"CONIN$", true},
        {L"conout$", true},
        {L"conin$.hitdb", true},
        {L"C:\\out\\CONOUT$.log", true},
        {L"Conout$ .x", true},
        {L"CONIN$:", true},
        {L"conin", false},
        {L"conout", false},
        {L"conout$x.hitdb", false},
        {L"my-conin$.hitdb", false},
        {L"C:\\conout$\\out.hitdb", false},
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

// Characters no file or folder name may hold, found after the root (whose
// "\\?\" does not count) and named with the element that holds them.
TEST(PathText, ForbiddenCharacters)
{
    const struct {
        const wchar_t* path;
        wchar_t character;
        const wchar_t* element;
    } rows[] = {
        {L"a|b.hitdb", L'|', L"a|b.hitdb"},
        {L"C:\\out\\x<y.info", L'<', L"x<y.info"},
        {L"out/x>y", L'>', L"x>y"},
        {L"C:\\da*ta\\out.hitdb", L'*', L"da*ta"},
        {L"what?.hitdb", L'?', L"what?.hitdb"},
        {L"say\"hi\".xml", L'"', L"say\"hi\".xml"},
        {L"tab\there", L'\t', L"tab\there"},
        {L"\\\\?\\C:\\ok\\a|b", L'|', L"a|b"},
        {L"\\\\?\\C:\\out.hitdb", 0, nullptr},
        {L"C:\\out\\cov.hitdb", 0, nullptr},
        {L"C:stream:x", 0, nullptr},
        {L"", 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ToUtf8(row.path));
        const auto found = PathGrammar::FindForbiddenCharacter(row.path);
        ASSERT_EQ(found.has_value(), row.character != 0);
        if (found) {
            EXPECT_EQ(found->character, row.character);
            EXPECT_EQ(std::wstring(found->element), row.element);
        }
    }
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

// Other spellings of one file are the same file: letter case, ".\\",
// ".." and a hard link. A path where nothing exists is never the same file.
TEST(PathQueries, FileIdentity)
{
    TestSupport::TempDir dir(L"quarrow-identity");
    const fs::path file = dir / L"App.exe";
    TestSupport::WriteFileText(file, "program");
    fs::create_directories(dir / L"sub");
    const fs::path link = dir / L"linked.hitdb";
    fs::create_hard_link(file, link);
    TestSupport::WriteFileText(dir / L"other.exe", "program");
    const std::wstring path = file.wstring();
    EXPECT_TRUE(SameFile(path, (dir / L"APP.EXE").wstring()));
    EXPECT_TRUE(SameFile(path, (dir / L"sub" / L".." / L".\\app.exe").wstring()));
    EXPECT_TRUE(SameFile(path, link.wstring()));
    EXPECT_FALSE(SameFile(path, (dir / L"other.exe").wstring()));
    EXPECT_FALSE(SameFile(path, (dir / L"missing.exe").wstring()));
    EXPECT_FALSE(SameFile((dir / L"missing.exe").wstring(), (dir / L"missing.exe").wstring()));
    EXPECT_FALSE(SameFile(path, L""));
    EXPECT_TRUE(IdentityOf(dir.Path().wstring()).has_value()) << "a folder has one too";
}

// What a file is, by its first bytes, and what an output may replace: a
// database only nothing, an empty file or another database; a report
// anything but a program, a PDB or a database; neither a device or a pipe,
// which are never read (a device name is not even opened).
TEST(PathQueries, KindOfFileByItsFirstBytes)
{
    TestSupport::TempDir dir(L"quarrow-kind");
    const auto write = [&](const wchar_t* name, std::string_view bytes) {
        TestSupport::WriteFileBytes(dir / name, bytes.data(), bytes.size());
        return (dir / name).wstring();
    };
    const struct {
        std::wstring path;
        FileKind kind;
        bool database;  // a coverage database may replace it
        bool report;    // a report may replace it
    } rows[] = {
        {(dir / L"missing.hitdb").wstring(), FileKind::Missing, true, true},
        {(dir / L"no-folder" / L"x.hitdb").wstring(), FileKind::Missing, true, true},
        {dir.Path().wstring(), FileKind::Folder, true, true},
        {write(L"empty.hitdb", ""), FileKind::Empty, true, true},
        {write(L"db.info", std::string_view("SQLite format 3\0\x10\0", 18)), FileKind::Database, true, false},
        {write(L"app.hitdb", "MZ\x90\0\3\0\0\0"), FileKind::Image, false, false},
        {write(L"new.pdb", "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0"), FileKind::Pdb, false, false},
        {write(L"old.pdb", "Microsoft C/C++ program database 2.00\r\n\x1a" "JG"), FileKind::Pdb, false, false},
        {write(L"notes.txt", "SQLite is a database"), FileKind::Other, false, true},
        {write(L"M.txt", "M"), FileKind::Other, false, true},
        {L"aux.hitdb", FileKind::Special, false, false},
        {L"Z:\\dev\\zero", FileKind::Special, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ToUtf8(row.path));
        EXPECT_EQ(KindOfFile(row.path), row.kind);
        EXPECT_EQ(DatabaseMayReplace(row.kind), row.database);
        EXPECT_EQ(ReportMayReplace(row.kind), row.report);
    }
}

// The new file's name keeps to 255 characters (and 255 bytes of UTF-8, the
// limit where Wine keeps files): the target's name is cut at its end, never
// inside a surrogate pair.
TEST(TemporaryFiles, NamesOfLongTargetsAreCutToFit)
{
    const std::wstring pair = L"\U0001F600";  // 2 UTF-16 units, 4 bytes of UTF-8
    const struct {
        std::wstring name;
        size_t prefixLength;
    } rows[] = {
        {L"out.hitdb", 9},
        {std::wstring(242, L'a'), 242},
        {std::wstring(243, L'a'), 242},
        {std::wstring(255, L'a'), 242},
        {std::wstring(241, L'a') + pair, 241},
        {std::wstring(240, L'a') + pair, 240},
        {std::wstring(238, L'a') + pair, 240},
        {std::wstring(200, L'\u00e9'), 121},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ToUtf8(row.name).substr(0, 12) + "... of " + std::to_string(row.name.size()));
        const std::wstring prefix = TemporaryFile::NamePrefix(row.name);
        EXPECT_EQ(prefix, row.name.substr(0, row.prefixLength));
        EXPECT_LE(prefix.size() + 13, 255u);
        EXPECT_LE(ToUtf8(prefix).size() + 13, 255u);
    }

    TestSupport::TempDir dir(L"quarrow-temporary");
    const fs::path target = dir / (std::wstring(250, L'L') + L".hitdb");
    TemporaryFile file(target.wstring());
    ASSERT_TRUE(file) << "error " << file.Error();
    const std::wstring name = fs::path(file.Path()).filename().wstring();
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 242), std::wstring(242, L'L'));
    EXPECT_TRUE(fs::exists(file.Path()));
    EXPECT_EQ(file.Remove(), 0u);
    EXPECT_FALSE(fs::exists(file.Path()));
    EXPECT_EQ(file.Remove(), 0u) << "removed once";
}

// What an interrupted save leaves is listed by the names the scheme makes for
// the target, the cut ones included; nothing else is: other names, folders,
// and a new file that a save under way holds open.
TEST(TemporaryFiles, LeftoversOfTheTargetAreListed)
{
    TestSupport::TempDir dir(L"quarrow-leftovers");
    const fs::path target = dir / L"out.hitdb";
    const auto make = [&](const std::wstring& name) {
        TestSupport::WriteFileText(dir / name, "left");
        return (dir / name).wstring();
    };
    const std::vector<std::wstring> leftovers = {make(L"out.hitdb.0123abcd.tmp"), make(L"out.hitdb.fedcba98.tmp")};
    for (const wchar_t* name : {L"out.hitdb.tmp", L"out.hitdb.0123ABCD.tmp", L"out.hitdb.0123abc.tmp",
                                L"out.hitdb.0123abcde.tmp", L"out.hitdb.0123abcg.tmp", L"out.hitdb.0123abcd.tmp.bak",
                                L"out.hitdb.0123abcd.txt", L"out.hitdb.0123abcd.tmp.0123abcd.tmp",
                                L"xout.hitdb.0123abcd.tmp", L"out.0123abcd.tmp", L"notes.hitdb.0123abcd.tmp"})
        make(name);
    fs::create_directories(dir / L"out.hitdb.00000000.tmp");
    EXPECT_EQ(TemporaryFile::LeftoversBeside(target.wstring()), leftovers);
    EXPECT_EQ(TemporaryFile::LeftoversBeside((dir / L"OUT.HITDB").wstring()), leftovers) << "the same file";
    {
        TemporaryFile underWay(target.wstring());
        ASSERT_TRUE(underWay);
        EXPECT_EQ(TemporaryFile::LeftoversBeside(target.wstring()), leftovers);
    }

    const std::wstring longName = std::wstring(250, L'L') + L".hitdb";
    const std::wstring cut = make(std::wstring(242, L'L') + L".89abcdef.tmp");
    make(std::wstring(241, L'L') + L"M.89abcdef.tmp");
    EXPECT_EQ(TemporaryFile::LeftoversBeside((dir / longName).wstring()), std::vector<std::wstring>{cut});
    EXPECT_EQ(TemporaryFile::LeftoversBeside((dir / L"none.hitdb").wstring()), std::vector<std::wstring>{});
}
