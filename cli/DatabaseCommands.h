#pragma once
// The subcommands that work on coverage databases without running a target:
// analyze, convert and merge. Each returns the exit code (0 or 1).

#include "cli/CommandShared.h"

#include <optional>
#include <string>

class DebuggerFilter;

int RunAnalyzeCommand(const AnalyzeCommandArgs& args);
int RunConvertCommand(const ConvertCommandArgs& args);
int RunMergeCommand(const MergeCommandArgs& args);

// Analyses the binary into a database with every hit count 0. Also makes the
// baseline databases of a measure run.
bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, const std::wstring& outputPath, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot);
