#pragma once
// The recording the report and MCP benchmarks share: source files of many
// lines on disk (one block per executable line, every third line executable,
// a fixed number of functions per file), in an in-memory coverage database.

#include "database/CoverageDatabase.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace Bench {

struct ReportRecording {
    std::vector<std::string> sourcePaths;  // UTF-8, in file order
    size_t blocks = 0;
};

// Writes files x lines of source under `sources` and records them in `db`
// (created here, computed). False with the database's error printed on failure.
bool MakeReportRecording(Database::CoverageDatabase& db, const std::filesystem::path& sources, int files, int lines,
                         int functions, ReportRecording& recording);

} // namespace Bench
