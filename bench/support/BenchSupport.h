#pragma once
// Helpers shared by the benchmark programs: which image a benchmark measures
// when none is named, Wine and Unix paths, timing a native Linux tool in the
// same run, and the lines of figures that scripts/bench.sh collects.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace Bench {

// An environment variable; empty when unset.
std::wstring Env(const wchar_t* name);

// The build folder: QUARROW_BINARY_DIR (a Unix path) when set, else the folder
// above this program's own.
std::filesystem::path BuildDir();

// The largest test executable of the build with a PDB beside it: the *.exe
// files under <build>/tests, leaving out the fixtures, Wine prefixes and the
// work folders of blocks_consistency (the executable that test checks). Empty
// when there is none.
std::filesystem::path LargestTestExecutable(const std::filesystem::path& buildDir);

// A Wine path on drive Z: as the Unix path it stands for (UTF-8, '/'-separated);
// nothing for a path on another drive.
std::optional<std::string> UnixPath(const std::filesystem::path& path);
// A Unix path as the Wine path on drive Z:.
std::filesystem::path FromUnix(const std::string& unix);
// The text as one single-quoted /bin/sh word.
std::string ShellQuote(const std::string& text);

struct NativeRun {
    bool reported = false;  // the shell ran and left its result in time
    int exitCode = -1;      // of the command
    double seconds = 0;     // wall time of the command
};

// Runs a /bin/sh command line natively and times it, its output sent to
// /dev/null. Wine starts Unix programs detached and cannot wait for them, so
// the shell times the run itself and leaves the result in a file that this
// process waits for, at most `limit`.
NativeRun TimeNativeCommand(const std::string& command, std::chrono::seconds limit);

// One line per figure for scripts/bench.sh: name, value, unit, target, verdict
// ("met" or "MISSED" when there is a target, "-" otherwise).
void Figure(const char* name, double value, const char* unit, const char* target = nullptr, bool met = true);

} // namespace Bench
