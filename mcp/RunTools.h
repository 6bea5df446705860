#pragma once
// The pieces of the run, wait_run and cancel_run tools that stand on their
// own: the meaning of a child's exit code, where a run's database goes, and
// the checks of a run's output path.

#include "mcp/ToolContext.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Mcp {

struct RunOutcome {
    bool success = false;
    std::string outcome;
    std::string detail;
};

RunOutcome MapExitCode(std::optional<int32_t> exitCode);

// The folder of the runs' default databases: "quarrow-mcp-runs" in the
// system's temporary folder (UTF-8).
std::string RunsDirectory();
// The database of a run given no output path. Every run gets a file of its
// own, named after the run: in the runs folder, or - when outputSetting (the
// server's QUARROW_OUTPUT) is not empty - beside that path, its name followed
// by the run name ("<folder>/<stem>-<run name>.hitdb").
std::string DefaultRunOutputPath(const std::string& runsDirectory, const std::string& runName,
                                 const std::string& outputSetting = {});
// An environment variable (UTF-8); empty when unset, empty or unreadable.
std::string GetEnvironmentValue(const std::string& name);

// The checks of a run's output path: a .hitdb name, not a database open in a
// coverage session, not the output of a run in flight, and not an existing
// file that is not a coverage database. Empty when the path may be written.
std::string CheckRunOutputPath(const ToolContext& context, const std::string& outputPath);

} // namespace Mcp
