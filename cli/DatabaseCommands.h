#pragma once
// The subcommands that work on coverage databases without running a target:
// analyze, convert and merge. Each returns the exit code (0 or 1; analyze
// gives 2 when nothing in the binary can be measured, as a measure run does).

#include "cli/CommandShared.h"

#include <optional>
#include <string>

class DebuggerFilter;
namespace Utils {
class TemporaryFile;
}

// Each starts logging with the options once the paths passed their checks.
int RunAnalyzeCommand(const AnalyzeCommandArgs& args, const LogOptions& log);
int RunConvertCommand(const ConvertCommandArgs& args, const LogOptions& log);
int RunMergeCommand(const MergeCommandArgs& args, const LogOptions& log);

// Analyses the binary into a database with every hit count 0 and saves it.
// The output is not checked here: the commands check it before anything is
// analysed. On failure, `nothingToMeasure` (when given) tells whether the
// binary is sound but nothing in it can be measured.
bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, const std::wstring& outputPath, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot,
                          bool* nothingToMeasure = nullptr);
// The same into a new temporary file of the caller's (a run's baseline).
bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, Utils::TemporaryFile& file, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot);
