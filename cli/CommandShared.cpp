#include "cli/CommandShared.h"

#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <iostream>

bool InitializeLogging(const LogOptions& options)
{
    Log::Options config;
    bool withFile = true;
    if (auto level = Log::ParseLevel(options.level)) {
        config.level = *level;
        withFile = *level != Log::Level::None;
    }
    if (withFile) {
        if (!options.file.empty()) {
            if (const std::optional<std::string> refusal = DeviceNameRefusal(options.file, "the log file")) {
                std::cerr << "quarrow: " << *refusal << std::endl;
                return false;
            }
            std::error_code error;
            bool made = false;
            if (std::filesystem::is_directory(std::filesystem::path(options.file), error)) {
                // The log is an aid, not the result: the command goes on
                // without it.
                std::cerr << "quarrow: cannot write the log to " << ShownText(options.file)
                          << ": it is a folder; going on without a log file" << std::endl;
            } else {
                try {
                    made = Utils::EnsureParentDirectory(options.file);
                } catch (const std::exception&) {
                    made = false;
                }
                if (!made)
                    std::cerr << "quarrow: Failed to create log directory for path: " << ShownText(options.file)
                              << std::endl;
            }
            if (made)
                config.file = options.file;
        } else {
            // The default folder: in a working directory that cannot be read
            // or written, log without a file rather than fail.
            const std::wstring folder = Utils::GetLogsDirectory();
            bool made = false;
            try {
                made = Utils::EnsureDirectory(folder);
            } catch (const std::exception&) {
                made = false;
            }
            if (made) {
                config.file = Utils::AppendPathElement(folder, L"quarrow.log");
            } else {
                std::cerr << "quarrow: Failed to create log directory for path: "
                          << (folder.empty() ? std::string(".quarrow\\Logs") : ShownText(folder)) << std::endl;
            }
        }
    }
    Log::Initialize(config);
    return true;
}

std::optional<std::string> DeviceNameRefusal(const std::wstring& path, std::string_view what, bool folder)
{
    if (!Utils::PathGrammar::IsDeviceFileName(path))
        return std::nullopt;
    return fmt::format("'{}' is a Windows device name and cannot be used as a {}: give {} another name",
                       ShownText(std::wstring(Utils::PathGrammar::LastElement(path))), folder ? "folder" : "file",
                       what);
}

std::string PathToUtf8String(const std::wstring& path)
{
    return Utils::ToUtf8(path);
}

std::optional<std::string> ToOptionalUtf8(const std::wstring& text)
{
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
    if (warnings.size() > kMostPrinted)
        std::cerr << "quarrow: warning: " << path << ": " << warnings.size() - kMostPrinted
                  << " more keys or values are ignored" << std::endl;
}

void LogSettingsWarnings(const DebuggerFilter& filter)
{
    const std::string path = PathToUtf8String(filter.GetSettingsPath());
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
