#pragma once
// Fixture recordings for the HTML report tests, written through the coverage
// database API: one module, source files with functions whose blocks map to
// source lines with given hit counts.

#include "database/CoverageDatabase.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace HtmlFixtures {

struct LineHits {
    int32_t line = 0;
    uint64_t hits = 0;
};

// A function: one basic block per listed line; the first block is its start.
struct Function {
    std::string name;
    std::vector<LineHits> lines;
};

struct File {
    std::string path;                        // recorded path
    std::optional<std::string> relativePath; // recorded relative path
    std::vector<Function> functions;
};

// Fills an open, empty database with the files and computes the derived tables.
// Fails the current test (gtest) or returns false on error.
bool Fill(Database::CoverageDatabase& database, const std::vector<File>& files, std::string* error = nullptr);

// Creates a database file from the files (replacing one that exists).
bool WriteDatabase(const std::filesystem::path& path, const std::vector<File>& files, std::string* error = nullptr);

// Writes a text file byte for byte, creating its folders.
void WriteText(const std::filesystem::path& path, const std::string& text);

// Forward slashes to backslashes.
std::string WindowsSeparators(std::string text);

} // namespace HtmlFixtures
