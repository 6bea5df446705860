#pragma once
// Helpers of the coverage exporters: the checks every export starts with,
// output folders and text files whose every write error is noticed.

#include "database/CoverageDatabase.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Output::ExporterFiles {

// Creates the folder and its missing parents unless something exists at the
// path (an empty path needs nothing). Returns the system's reason on failure.
std::optional<std::string> CreateDirectoryIfMissing(const std::filesystem::path& directory);

// What every export checks first: the database is open and the output folder
// exists (created with its missing parents). Returns the reason on failure.
std::optional<std::string> PrepareExport(const Database::CoverageDatabase& database,
                                         const std::filesystem::path& outputDirectory);

// Why a report file may not be written at the path, or none: a program, a
// library, a PDB or a database is there already (told by its first bytes),
// and a report never replaces one.
std::optional<std::string> ReplaceRefusal(const std::filesystem::path& path);

// The reason, when the database's last read failed.
std::optional<std::string> ReadFailure(const Database::CoverageDatabase& database);

// A file written in text mode (CR LF line ends), truncated on open and shared
// for reading and writing with other processes. Close reports any write error
// since the open, including those of the final flush and close.
class TextFile {
public:
    TextFile() = default;
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    bool Open(const std::wstring& path);
    void Write(std::string_view text);
    bool Close();

private:
    FILE* file_ = nullptr;
    bool failed_ = false;
};

} // namespace Output::ExporterFiles
