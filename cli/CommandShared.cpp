/*
 * Turns the log options into a running logger and words the messages that the commands share about
 * paths and settings files. InitializeLogging asks LogFileOf for the path, puts a name given by
 * the user through DeviceNameRefusal and FileNameProblem, makes the folder, and only then starts
 * the log. Until that point everything is said on standard error, because there is no log to write
 * to. The settings reports come in two forms for the same reason: one for the console before
 * logging starts, one for the log afterwards.
 */
#include "cli/CommandShared.h"

#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <iostream>

namespace {

// The longest file name Windows allows, in UTF-16 units.
constexpr size_t kMaxFileNameLength = 255;

} // namespace

std::wstring LogFileOf(const LogOptions& options)
{
    // Level NONE wins over a file name given with it, so the result is empty even when
    // options.file is set. A level that does not parse is not NONE and goes on to the file choice
    // below.
    if (const auto level = Log::ParseLevel(options.level); level && *level == Log::Level::None)
        return {};
    if (!options.file.empty())
        return options.file;
    const std::wstring folder = Utils::GetLogsDirectory();
    return folder.empty() ? std::wstring() : Utils::AppendPathElement(folder, L"quarrow.log");
}

bool InitializeLogging(const LogOptions& options)
{
    Log::Options config;
    // Text that is no known level leaves the default level of Log::Options in place; it is not an
    // error here.
    if (auto level = Log::ParseLevel(options.level))
        config.level = *level;
    const std::wstring file = LogFileOf(options);
    // Both tests are needed: with level NONE a given file still yields an empty path, and then
    // neither the name checks nor the folder creation may run.
    if (!options.file.empty() && !file.empty()) {
        if (const std::optional<std::string> refusal = DeviceNameRefusal(file, "the log file")) {
            std::cerr << "quarrow: " << *refusal << std::endl;
            return false;
        }
        std::error_code error;
        bool made = false;
        // The log is an aid, not the result: the command goes on without it.
        if (std::filesystem::is_directory(std::filesystem::path(file), error)) {
            // Here and in the next branch made stays false, so config.file stays empty and
            // Log::Initialize starts without a file.
            std::cerr << "quarrow: cannot write the log to " << ShownText(file)
                      << ": it is a folder; going on without a log file" << std::endl;
        } else if (const std::optional<std::string> problem = FileNameProblem(file, "the log file")) {
            std::cerr << "quarrow: cannot write the log to " << ShownText(file) << ": " << *problem
                      << "; going on without a log file" << std::endl;
        } else {
            try {
                made = Utils::EnsureParentDirectory(file);
            } catch (const std::exception&) {
                made = false;
            }
            if (!made)
                std::cerr << "quarrow: Failed to create log directory for path: " << ShownText(file) << std::endl;
        }
        if (made)
            config.file = file;
    } else if (!file.empty()) {
        // The default folder: in a working directory that cannot be read
        // or written, log without a file rather than fail.
        const std::wstring folder = Utils::GetLogsDirectory();
        bool made = false;
        try {
            made = Utils::EnsureDirectory(folder);
        } catch (const std::exception&) {
            made = false;
        }
        if (made)
            config.file = file;
        else
            std::cerr << "quarrow: Failed to create log directory for path: " << ShownText(folder) << std::endl;
    } else if (config.level != Log::Level::None) {
        // Reached when LogFileOf found no folder although the level wants a log. There is no real
        // path to show, so the relative default is named.
        std::cerr << "quarrow: Failed to create log directory for path: .quarrow\\Logs" << std::endl;
    }
    Log::Initialize(config);
    return true;
}

std::optional<std::string> DeviceNameRefusal(const std::wstring& path, std::string_view what, bool folder)
{
    if (!Utils::PathGrammar::IsDeviceFileName(path))
        return std::nullopt;
    // Only the last element is quoted: for C:\out\aux.hitdb the message shows aux.hitdb.
    return fmt::format("'{}' is a Windows device name and cannot be used as a {}: give {} another name",
                       ShownText(std::wstring(Utils::PathGrammar::LastElement(path))), folder ? "folder" : "file",
                       what);
}

std::optional<std::string> FileNameProblem(const std::wstring& path, std::string_view what)
{
    if (const auto forbidden = Utils::PathGrammar::FindForbiddenCharacter(path)) {
        const wchar_t c = forbidden->character;
        // A control character would be invisible between quotes, so it is shown by its code: a tab
        // (9) becomes U+0009, while a question mark is shown as '?'.
        const std::string shown = c < 32 ? fmt::format("U+{:04X}", static_cast<unsigned>(c))
                                         : "'" + ShownText(std::wstring(1, c)) + "'";
        return fmt::format("'{}' contains the character {}, which Windows does not allow in a file name",
                           ShownText(std::wstring(forbidden->element)), shown);
    }
    // Only the last element is measured, not the folders before it: 255 units pass, 256 are
    // refused.
    const size_t length = Utils::PathGrammar::LastElement(path).size();
    if (length > kMaxFileNameLength)
        return fmt::format("{}'s name is {} characters long, and Windows allows at most {} in a file name", what,
                           length, kMaxFileNameLength);
    return std::nullopt;
}

std::string PathToUtf8String(const std::wstring& path)
{
    return Utils::ToUtf8(path);
}

std::optional<std::string> ToOptionalUtf8(const std::wstring& text)
{
    // Empty text means not given, so callers can pass the result on without testing for an empty
    // string themselves.
    if (text.empty())
        return std::nullopt;
    return Utils::ToUtf8(text);
}

void PrintSettingsWarnings(const DebuggerFilter& filter)
{
    // A damaged file can hold thousands of them; the first ones say enough.
    constexpr size_t kMostPrinted = 20;
    const auto& warnings = filter.GetSettings().warnings;
    const std::string path = ShownText(filter.GetSettingsPath());
    for (size_t i = 0; i < warnings.size() && i < kMostPrinted; ++i)
        std::cerr << "quarrow: warning: " << path << ": " << ShownText(warnings[i].text) << std::endl;
    // With 23 warnings, 20 are printed and this line counts the other 3; with exactly 20 it is
    // left out.
    if (warnings.size() > kMostPrinted)
        std::cerr << "quarrow: warning: " << path << ": " << warnings.size() - kMostPrinted
                  << " more keys or values are ignored" << std::endl;
}

void LogSettingsWarnings(const DebuggerFilter& filter)
{
    const std::string path = PathToUtf8String(filter.GetSettingsPath());
    // No limit applies here, so the log holds the warnings that the console only counted.
    for (const auto& warning : filter.GetSettings().warnings)
        Log::Warn(__func__, "{}: {}", path, warning.text);
}

void ReportConfigurationLoadError(const std::wstring& settingsPath, const DebuggerFilter& filter)
{
    // The reason may quote the file (an invalid log level, a YAML error) or
    // come from an exception naming the path.
    std::cerr << "Error: Failed to load configuration file: " << ShownText(settingsPath) << std::endl;
    const std::string& reason = filter.GetSettings().lastError;
    std::cerr << (reason.empty() ? std::string("Ensure the file exists and contains valid YAML.") : ShownText(reason))
              << std::endl;
}
