#pragma once
// Fixture recordings for the merger and exporter tests, written through the
// coverage database API, and the folder the outside tools read afterwards.

#include "database/CoverageDatabase.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ExportFixtures {

struct Block {
    uint64_t offset = 0; // from the function's start
    uint32_t size = 4;
    std::vector<std::pair<std::string, int32_t>> lines; // (file path, line)
    uint64_t hits = 0;
};

struct Function {
    std::string name;
    uint64_t start = 0;
    uint64_t size = 0;
    std::vector<Block> blocks;
};

struct Module {
    std::string path;
    uint64_t imageBase = 0x140000000;
    std::optional<std::string> sourceRoot;
    std::optional<Database::BuildIdentity> build;
    std::vector<Function> functions;
};

struct File {
    std::string path;
    std::optional<std::string> relativePath;
    std::optional<std::string> modulePath;
};

struct Recording {
    std::optional<std::string> sourceRoot; // metadata
    std::vector<Module> modules;
    std::vector<File> files;
};

// Fills an in-memory database with the recording, records the hits, computes
// the derived tables and saves it to the path. Fails the current test on error.
void Write(const Recording& recording, const std::filesystem::path& path);
// The same, into an open database (nothing computed or saved).
void Fill(Database::CoverageDatabase& database, const Recording& recording);

// The folder handed over by the ctest driver in QUARROW_EXPORT_OUT: both its
// Windows form (for this program) and its Unix form (stored as source paths,
// so that the native tools find the sources too). Falls back to a folder
// beside the program when the variable is absent.
std::filesystem::path OutDir();
std::string OutDirUnix();

// The report fixture: three sources under <out>/src (main.cpp, and util.cpp
// in folders a and b), written there, and a recording of one module whose
// source paths are the Unix forms of those files. Five functions (four hit),
// fifteen lines (eleven hit); no line with a row is blank, a comment or a
// lone brace, so every reader counts the same lines.
Recording WriteReportFixture();

// A recording whose names would forge records were they written as they
// stand: two source paths under <out>/src (neither file exists), one with
// line breaks that spell LCOV records and an escape code, one with a
// right-to-left override, a byte of no UTF-8 character and a tab; function
// names with line breaks, an escape sequence and the override. Three
// functions (two hit), three lines (two hit), no relative paths.
Recording WriteForgedNamesFixture();

// Writes "lines COVERED TOTAL" and "functions COVERED TOTAL" of the database's
// own totals to <out>/<name> (expected.txt unless named) for the driver.
void WriteExpectedTotals(Database::CoverageDatabase& database, const std::wstring& name = L"expected.txt");

// Writes a text file (LF line ends), creating its folder.
void WriteText(const std::filesystem::path& path, const std::string& text);

} // namespace ExportFixtures
