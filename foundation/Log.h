#pragma once
// The logging facade. A call names a level, the calling function's own short
// name as its tag (always __func__, never typed by hand) and a message with
// "{}" placeholders checked at compile time:
//
//     Log::Info(__func__, "Loaded coverage settings from: {}", Utils::ToUtf8(path));
//
// Inside a lambda __func__ names the lambda's operator(): take the enclosing
// function's name once before it (const std::string_view tag = __func__;)
// and log with that.
//
// The message is formatted only when it will be written, flattened to one
// line and handed to the installed sinks: the shared rotating log file and
// standard error (ERROR and FATAL only, prefixed "quarrow: ").
// Until Log::Initialize runs, nothing is logged.

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog {
class formatter;
}

namespace Log {

enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5, // a record level only, never a threshold
    None = 6,
};

struct Options {
    Level level = Level::Debug;
    std::wstring file;                // empty: no log file
    uint64_t maximumSize = 0xF00000;  // 15 MiB
    uint64_t maximumFiles = 5;
};

bool ShouldLog(Level level);
void Write(Level level, std::string_view tag, std::string_view text);
// The message on one line: blank runs with a line break become one space,
// leading and trailing blanks go, and other control characters are escaped
// (Utils::EscapeControlCharacters).
std::string FlattenMessage(std::string_view text);
std::optional<Level> ParseLevel(std::string_view name);
void Initialize(const Options& options);
void Shutdown();
// This computer's NetBIOS name, "Unknown" when the system cannot tell.
std::string ComputerName();
// The log file's line formatter: "<local time> <UTC offset>,<LEVEL>,<computer>,<thread>,<tag>,<message>" CR LF.
std::unique_ptr<spdlog::formatter> MakeFileFormatter();
// The same with a given computer name ('%' in it is taken literally).
std::unique_ptr<spdlog::formatter> MakeFileFormatter(const std::string& computerName);
void ReportFileError(const std::string& message);
// A warning for the user: written to the log file at WARN and, whatever the
// level, to standard error as "quarrow: warning: <text>" (through the sink
// that writes ERROR records there, so that both keep their order).
void WriteConsoleWarning(std::string_view tag, std::string_view text);

template <typename... Args>
void Emit(Level level, std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    if (!ShouldLog(level))
        return;
    try {
        Write(level, tag, fmt::format(format, std::forward<Args>(args)...));
    } catch (const std::exception& e) {
        ReportFileError(e.what());
    }
}

template <typename... Args>
void Trace(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Trace, tag, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Debug, tag, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Info, tag, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Warn, tag, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Error, tag, format, std::forward<Args>(args)...);
}
template <typename... Args>
void ConsoleWarning(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    try {
        WriteConsoleWarning(tag, fmt::format(format, std::forward<Args>(args)...));
    } catch (const std::exception& e) {
        ReportFileError(e.what());
    }
}
template <typename... Args>
void Fatal(std::string_view tag, fmt::format_string<Args...> format, Args&&... args)
{
    Emit(Level::Fatal, tag, format, std::forward<Args>(args)...);
}

} // namespace Log
