/*
 * Tests the Windows helpers against the system itself where it offers a second opinion: FILETIME
 * values come from SystemTimeToFileTime, the clock is compared with the C runtime, and command
 * lines are parsed back by CommandLineToArgvW. The UniqueHandle tests act on fresh events and ask
 * the kernel whether the handle is still open, so they see what really happened to it and not just
 * what the owner reports.
 */
#include "foundation/SystemUtils.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// The query fails for a closed handle. Windows may reuse a closed handle's value, so the answer
// means something only if no other handle was opened since the close.
bool IsOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

uint64_t FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD millisecond)
{
    // The day of the week stays 0, since SystemTimeToFileTime ignores it.
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = millisecond;
    FILETIME fileTime{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &fileTime));
    // Joins the two 32-bit halves into one count of 100 ns units since 1601.
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

} // namespace

// The system's own calendar conversion gives the FILETIME of known UTC dates.
TEST(SystemUtils, FileTimeToUnix)
{
    // Seconds are signed and round down, so half a second before 1970 is -1 and not 0. Ticks are
    // unsigned 100 ns units and stop at 0 for earlier dates; 1.25 seconds after the epoch is
    // 12500000.
    struct Row {
        WORD year, month, day, hour, minute, second, millisecond;
        int64_t seconds;
        uint64_t ticks;
    } rows[] = {
        {1970, 1, 1, 0, 0, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 1, 250, 1, 12500000},
        {2000, 1, 1, 0, 0, 0, 0, 946684800, 9466848000000000},
        {2038, 1, 19, 3, 14, 8, 0, 2147483648LL, 21474836480000000},
        {1969, 12, 31, 23, 59, 59, 500, -1, 0},
        {1601, 1, 1, 0, 0, 0, 0, -11644473600LL, 0},
    };
    for (const Row& row : rows) {
        const uint64_t fileTime =
            FileTimeOf(row.year, row.month, row.day, row.hour, row.minute, row.second, row.millisecond);
        SCOPED_TRACE(row.year);
        EXPECT_EQ(Utils::FileTimeToUnixSeconds(fileTime), row.seconds);
        EXPECT_EQ(Utils::FileTimeToUnixTicks(fileTime), row.ticks);
    }
}

TEST(SystemUtils, CurrentTimeAgreesWithTheCRuntimeClock)
{
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t seconds = Utils::CurrentUnixSeconds();
    const uint64_t ticks = Utils::CurrentUnixTicks();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    // The second of slack on both sides allows for the two clocks being read or rounded slightly
    // apart.
    EXPECT_GE(seconds, before - 1);
    EXPECT_LE(seconds, after + 1);
    EXPECT_GE(static_cast<int64_t>(ticks / 10000000), before - 1);
    EXPECT_LE(static_cast<int64_t>(ticks / 10000000), after + 1);
}

TEST(SystemUtils, WindowsErrorText)
{
    // Codes the system describes: the text names the problem (worded
    // differently by Windows and Wine) and ends without line break or stop.
    struct Described {
        uint32_t code;
        const char* word; // lower case
    } described[] = {
        {ERROR_FILE_NOT_FOUND, "file"},
        {ERROR_ACCESS_DENIED, "denied"},
        {ERROR_NOT_ENOUGH_MEMORY, "memory"},
    };
    for (const Described& row : described) {
        const std::string text = Utils::WindowsErrorText(row.code);
        SCOPED_TRACE(text);
        // An empty text must end the test here, because back() below needs at least one character.
        ASSERT_FALSE(text.empty());
        // This is the fallback form for codes without a text, so getting it would mean the
        // system's description was not found.
        EXPECT_NE(text, "error " + std::to_string(row.code));
        EXPECT_NE(Utils::ToLowerAscii(text).find(row.word), std::string::npos);
        const char last = text.back();
        EXPECT_TRUE(last != '.' && last != '\r' && last != '\n' && last != ' ');
    }

    // Codes without a system text (application-defined ones).
    struct Unknown {
        // The fallback prints the code as unsigned decimal: 0xE0C5A701 has its top bit set and
        // would read -523917567 if it were signed.
        uint32_t code;
        const char* text;
    } unknown[] = {
        {0x2000FFFFu, "error 536936447"},
        {0xE0C5A701u, "error 3771049729"},
    };
    for (const Unknown& row : unknown)
        EXPECT_EQ(Utils::WindowsErrorText(row.code), row.text);
}

TEST(SystemUtils, MachineNames)
{
    // An unlisted machine has an empty name but the display text "unknown", so callers can tell it
    // apart by the empty name. Only x86 has a display text that differs from its name.
    struct Row {
        uint16_t machine;
        const char* name;
        const char* display;
    } rows[] = {
        {0x8664, "x64", "x64"},
        {0xAA64, "ARM64", "ARM64"},
        {0xA641, "ARM64EC", "ARM64EC"},
        {0x014C, "x86", "x86 (32-bit)"},
        {0x01C4, "", "unknown"},
        {0x0000, "", "unknown"},
        {0xFFFF, "", "unknown"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::MachineName(row.machine), row.name) << row.machine;
        EXPECT_EQ(Utils::MachineDisplayName(row.machine), row.display) << row.machine;
    }
}

// Every program path and argument comes back exactly from the system's own
// parser of command lines, which reads the program path by another rule (up
// to the next double quote, backslashes as they are) than the arguments.
TEST(SystemUtils, CommandLineRoundTripsThroughCommandLineToArgvW)
{
    // A path that ends in a backslash is the delicate case: in the program position the backslash
    // before the closing quote is literal, so doubling it as for an argument would change the
    // path.
    const std::vector<std::wstring> programs = {
        L"C:\\plain\\app.exe",
        L"C:\\Program Files\\q\\quarrow.exe",
        L"C:\\dir with blank\\",
        L"C:\\trailing\\",
        L"\\\\server\\share\\a b\\x.exe",
        L"C:\\a\tb\\x.exe",
        L"app.exe",
        L"C:\\Gr\u00fc\u00dfe \u65e5\u672c\\x.exe",
    };
    // In arguments, backslashes are special only in front of a double quote, so the lists place
    // them before quotes, at the end of quoted and unquoted text, and elsewhere.
    const std::vector<std::vector<std::wstring>> argumentLists = {
        {},
        {L""},
        {L"a", L"", L"b"},
        {L"two words", L" lead", L"trail ", L" ", L"\t", L"tab\there"},
        {L"say \"hi\"", L"\"", L"\"\"", L"a\"b"},
        {L"trailing\\", L"two\\\\", L"blank and trailing\\", L"\\", L"C:\\dir with blank\\"},
        {L"a\\\"b", L"a\\\\\"b c", L"\\\"", L"x\\\\\"y z"},
        {L"C:\\plain\\path", L"\\\\server\\share\\a b\\", L"a\\b\\\\c"},
        {L"Gr\u00fc\u00dfe", L"\u65e5\u672c \u8a9e", L"\U0001F600"},
        {L"-- -x", L"--config", L"new\nline", L"{\"json\": [1, \"two\"]}", L"%PATH%", L"a^b&c|d<e>f"},
    };
    for (const std::wstring& program : programs) {
        for (const auto& arguments : argumentLists) {
            const std::wstring line = Utils::BuildCommandLine(program, arguments);
            SCOPED_TRACE(Utils::ToUtf8(line));
            int count = 0;
            LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
            ASSERT_NE(parsed, nullptr);
            // The strings are copied out first, because the parser returns the pointers and their
            // texts in one block that LocalFree releases.
            std::vector<std::wstring> back(parsed, parsed + count);
            LocalFree(parsed);
            // The parser returns the program as the first element, before the arguments.
            std::vector<std::wstring> expected{program};
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(back, expected);
        }
    }
}

// Arguments are quoted only when they must be, and the program path always.
TEST(SystemUtils, CommandLineQuotesOnlyWhatNeedsIt)
{
    const struct {
        const wchar_t* argument;
        const wchar_t* quoted;
    } rows[] = {
        {L"C:\\a\\b\\", L"C:\\a\\b\\"},
        {L"-v", L"-v"},
        {L"", L"\"\""},
        {L"a b\\", L"\"a b\\\\\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"q\\\"", L"\"q\\\\\\\"\""},
        {L"a\\b c", L"\"a\\b c\""},
        {L"a\tb", L"\"a\tb\""},
        {L"new\nline", L"new\nline"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Utils::QuoteCommandLineArgument(row.argument), row.quoted) << Utils::ToUtf8(row.argument);
    EXPECT_EQ(Utils::BuildCommandLine(L"C:\\q\\quarrow.exe", {L"x", L"y z"}), L"\"C:\\q\\quarrow.exe\" x \"y z\"");
    EXPECT_EQ(Utils::BuildCommandLine(L"C:\\a b\\", {}), L"\"C:\\a b\\\"");
}

TEST(UniqueHandle, EmptyForms)
{
    // Windows functions report failure with either value, depending on the function; the owner
    // turns both into null, so callers have one empty form to test.
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        Utils::UniqueHandle owner(none);
        EXPECT_FALSE(owner.Valid());
        EXPECT_FALSE(owner);
        EXPECT_EQ(owner.Get(), nullptr);
        owner.Reset(INVALID_HANDLE_VALUE);
        EXPECT_EQ(owner.Get(), nullptr);
    }
    Utils::UniqueHandle defaulted;
    EXPECT_FALSE(defaulted.Valid());
    EXPECT_EQ(defaulted.Release(), nullptr);
}

// Each case does something with an owner of a fresh event; the table says
// whether the event is still open afterwards.
TEST(UniqueHandle, Ownership)
{
    struct Case {
        const char* name;
        std::function<void(HANDLE)> run;
        // Also tells the loop below who has to close the event: true means the case gave up
        // ownership without closing it.
        bool stillOpen;
    } cases[] = {
        {"destroyed", [](HANDLE h) { Utils::UniqueHandle owner(h); }, false},
        {"released",
         [](HANDLE h) {
             Utils::UniqueHandle owner(h);
             EXPECT_EQ(owner.Release(), h);
             EXPECT_FALSE(owner.Valid());
         },
         true},
        {"reset to nothing",
         [](HANDLE h) {
             Utils::UniqueHandle owner(h);
             owner.Reset();
             // Checked before the owner goes out of scope, so it is Reset itself that must close
             // the handle, not the destructor.
             EXPECT_FALSE(IsOpenHandle(h));
             EXPECT_FALSE(owner.Valid());
         },
         false},
        {"reset to itself",
         [](HANDLE h) {
             Utils::UniqueHandle owner(h);
             // Closing the old handle without comparing it first would leave the owner holding a
             // closed one.
             owner.Reset(h);
             EXPECT_TRUE(IsOpenHandle(h));
             EXPECT_EQ(owner.Release(), h);
         },
         true},
        {"moved into a new owner",
         [](HANDLE h) {
             Utils::UniqueHandle first(h);
             Utils::UniqueHandle second(std::move(first));
             // The source must be empty after the move, or both destructors would close the same
             // handle.
             EXPECT_FALSE(first.Valid());
             EXPECT_EQ(second.Get(), h);
             EXPECT_TRUE(IsOpenHandle(h));
         },
         false},
        {"moved over an owner of another handle",
         [](HANDLE h) {
             HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             ASSERT_NE(other, nullptr);
             Utils::UniqueHandle target(other);
             Utils::UniqueHandle source(h);
             target = std::move(source);
             // The target's former handle must be closed by the assignment itself; once
             // overwritten, nothing would remember it.
             EXPECT_FALSE(IsOpenHandle(other));
             EXPECT_TRUE(IsOpenHandle(h));
             EXPECT_EQ(target.Get(), h);
             EXPECT_FALSE(source.Valid());
         },
         false},
        {"moved onto itself",
         [](HANDLE h) {
             Utils::UniqueHandle owner(h);
             Utils::UniqueHandle& alias = owner;
             // Both sides are the same object here, so an assignment that closed its own handle
             // first, or emptied the source last, would lose the event.
             owner = std::move(alias);
             EXPECT_EQ(owner.Get(), h);
             EXPECT_TRUE(IsOpenHandle(h));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        c.run(event);
        EXPECT_EQ(IsOpenHandle(event), c.stillOpen);
        // In the other cases the owner has already closed the event, and its value may no longer
        // be used.
        if (c.stillOpen)
            CloseHandle(event);
    }
}
