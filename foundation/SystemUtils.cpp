#include "foundation/SystemUtils.h"

#include "foundation/Utils.h"

#include <fmt/format.h>
#include <windows.h>

namespace Utils {

std::string WindowsErrorText(uint32_t code)
{
    wchar_t* buffer = nullptr;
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

} // namespace Utils
