/*
 * Turns raw Windows values into forms the rest of the program can use: error codes into text,
 * clock ticks into Unix time, machine numbers into names and argument lists into one command line.
 * The functions share no state. A current time is one reading from CurrentFileTime passed to a
 * converter, and BuildCommandLine sends its arguments, but not the program path, through
 * QuoteCommandLineArgument.
 */
#include "foundation/SystemUtils.h"

#include "foundation/Utils.h"

#include <fmt/format.h>
#include <windows.h>

namespace Utils {

std::string WindowsErrorText(uint32_t code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address in buffer, hence the cast of a pointer
    // to the pointer; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 as
    // text, since no arguments are passed for them.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty())
        return fmt::format("error {}", code);
    return ToUtf8(text);
}

uint64_t FileTimeToUnixTicks(uint64_t fileTime)
{
    return fileTime >= kUnixEpochFileTime ? fileTime - kUnixEpochFileTime : 0;
}

int64_t FileTimeToUnixSeconds(uint64_t fileTime)
{
    constexpr uint64_t kTicksPerSecond = 10000000ULL;
    // Divides without remainder, to 11644473600. One tick before 1970 gives 11644473599 -
    // 11644473600 = -1, not 0.
    constexpr int64_t kEpochSeconds = static_cast<int64_t>(kUnixEpochFileTime / kTicksPerSecond);
    // Counted from 1601 first, so the rounding goes down on both sides of 1970.
    return static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochSeconds;
}

uint64_t CurrentFileTime()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

uint64_t CurrentUnixTicks() { return FileTimeToUnixTicks(CurrentFileTime()); }

int64_t CurrentUnixSeconds() { return FileTimeToUnixSeconds(CurrentFileTime()); }

std::string_view MachineName(uint16_t machine)
{
    switch (machine) {
    case 0x8664:
        return "x64";
    case 0xAA64:
        return "ARM64";
    case 0xA641:
        return "ARM64EC";
    case 0x014C:
        return "x86";
    default:
        return {};
    }
}

std::string_view MachineDisplayName(uint16_t machine)
{
    if (machine == 0x014C)
        return "x86 (32-bit)";
    const std::string_view name = MachineName(machine);
    return name.empty() ? std::string_view("unknown") : name;
}

std::wstring QuoteCommandLineArgument(std::wstring_view argument)
{
    // An empty argument must be quoted too, or it would vanish between two blanks.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    // A run of backslashes is held back until the next character shows how to write it: a\"b
    // becomes "a\\\"b", while a\b c keeps its single backslash.
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a double quote: there each one is
        // doubled and the quote itself escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Doubled before the closing quote, so that it stays a quote.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments)
{
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const std::wstring& argument : arguments) {
        line += L' ';
        line += QuoteCommandLineArgument(argument);
    }
    return line;
}

} // namespace Utils
