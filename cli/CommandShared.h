#pragma once
// What the commands of quarrow share: the records the command line fills,
// the start of logging shared by the measure run and the subcommands, the
// text conversions of the front end, and the report of a settings file that
// cannot be loaded.

#include "foundation/Utils.h"
#include "output/HtmlReportWriter.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DebuggerFilter;

inline constexpr const char* kQuarrowVersion = "1.5.0";

// Exit codes: success; any failure; nothing in the program could be measured
// (its PDB is missing, unreadable, from another build or without functions,
// or the settings leave none of its functions), from a measure run and from
// analyze alike.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitNothingToTrack = 2;

// The top-level options and positionals (the measure run).
struct RunCommandArgs {
    std::wstring configPath;
    std::wstring programPath;
    std::vector<std::wstring> targetArguments;
    std::wstring statusPipeName;
    std::wstring outputPath;
    std::string mode = "ONE_SHOT";
    std::string optimizationMode = "FAVOR_SPEED";
    std::string symbolEngine = "quarrow";
    bool followChildren = false;
    std::string logLevel;
    std::wstring logFile;
    bool versionRequested = false;
};

struct ConvertCommandArgs {
    std::wstring inputPath;
    std::wstring outputPath;
    std::string format;
    Output::HtmlReportOptions html;
};

struct MergeCommandArgs {
    std::vector<std::wstring> inputPaths;
    std::wstring outputPath;
};

struct AnalyzeCommandArgs {
    std::wstring inputPath;
    std::wstring outputPath;
    std::wstring configPath;
    std::wstring sourceRoot;
    std::string symbolEngine = "quarrow";
};

struct LogOptions {
    std::string level;
    std::wstring file;
};

// Turns the options into the log module's configuration and starts logging.
// Never throws: a log folder that cannot be made, or a log file path that is
// a folder, is reported on standard error and logging goes on without a
// file. False, with nothing started, when the log file's name is a Windows
// device name (the line that says so is on standard error): the command ends.
bool InitializeLogging(const LogOptions& options);
// The file the options log to: the one given, or the default
// .quarrow\Logs\quarrow.log under the working directory; empty without a
// log file (level NONE, or a working directory that cannot be read).
std::wstring LogFileOf(const LogOptions& options);

// The line that refuses a path whose last element Windows keeps for a device
// (aux.hitdb, NUL, COM1.log: opening it opens the device, not a file), or
// none. `what` names the path for the user ("the output", "the log file");
// `folder` when the path is to be a folder.
std::optional<std::string> DeviceNameRefusal(const std::wstring& path, std::string_view what, bool folder = false);

// The name's own faults: a character Windows refuses, or a length past what
// a file name may have; `what` names the file ("the output").
std::optional<std::string> FileNameProblem(const std::wstring& path, std::string_view what);

std::string PathToUtf8String(const std::wstring& path);
// A path or a text as a console line shows it (control characters escaped).
using Utils::ShownText;
std::optional<std::string> ToOptionalUtf8(const std::wstring& text);

// "Error: Failed to load configuration file: <path>" and the reason (or a
// hint when there is none) on standard error.
void ReportConfigurationLoadError(const std::wstring& settingsPath, const DebuggerFilter& filter);

// What the load of the settings file passed over (values of the wrong kind,
// unknown keys), one "quarrow: warning: <path>: ..." line each on standard
// error. Called once per run for the file the run uses: a reload of the same
// file reports nothing again.
void PrintSettingsWarnings(const DebuggerFilter& filter);
// The same warnings in the log, once logging has started.
void LogSettingsWarnings(const DebuggerFilter& filter);
