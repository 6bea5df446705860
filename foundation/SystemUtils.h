#pragma once
// Small system helpers shared by every part of quarrow: the system's text for
// a Windows error code, Windows time stamps (FILETIME, 100 ns ticks since
// 1601-01-01 UTC, given as one 64-bit number) read as Unix time, the
// display names of the image machine types quarrow knows, and the command
// line of a process to start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// The system's message for a Windows error code in UTF-8, without its
// trailing line break, blanks and full stop; "error <code>" (decimal) when
// the system has no text for it.
std::string WindowsErrorText(uint32_t code);

// FILETIME ticks at 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// 100 ns ticks since 1970; 0 for any earlier time.
uint64_t FileTimeToUnixTicks(uint64_t fileTime);
// Whole seconds since 1970, rounded down (negative before 1970).
int64_t FileTimeToUnixSeconds(uint64_t fileTime);
// The system clock now, as FILETIME ticks (the most precise clock there is).
uint64_t CurrentFileTime();
uint64_t CurrentUnixTicks();
int64_t CurrentUnixSeconds();

// The short name of an IMAGE_FILE_HEADER machine: "x64" (0x8664), "ARM64"
// (0xAA64), "ARM64EC" (0xA641), "x86" (0x14C); empty for any other machine.
std::string_view MachineName(uint16_t machine);

// The name shown to users: the short name, except "x86 (32-bit)" for 0x14C
// and "unknown" for a machine without a name.
std::string_view MachineDisplayName(uint16_t machine);

// One argument (not the first) of a Windows command line, as CommandLineToArgvW
// and the C runtime read it back exactly: unchanged when it is not empty and
// holds no blank, tab or double quote; otherwise in double quotes, each
// double quote inside escaped with a backslash, and the backslashes right
// before a double quote or before the closing quote doubled.
std::wstring QuoteCommandLineArgument(std::wstring_view argument);

// A Windows command line: the program path, then one blank and the quoted
// form of each argument. The program path is read back by another rule (up
// to the next double quote, backslashes taken as they are), so it is put in
// double quotes unchanged; a path holding a double quote (which no file name
// can) does not survive.
std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments);

} // namespace Utils
