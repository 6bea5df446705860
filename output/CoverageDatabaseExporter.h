#pragma once
// Exports of a coverage database to the formats other coverage tools read:
// an LCOV tracefile, gcov annotated listings (one per source file) and a
// Cobertura XML document; also the programmatic results object of a recording,
// a plain copy of a database and the time stamp of a source file.
//
// Every export reads the derived tables that CoverageDatabase::Compute fills,
// never changes the database, and returns false with a readable reason in the
// error text (assigned only on failure).

#include "database/CoverageDatabase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pugi {
class xml_node;
}

namespace Output {

class TargetExecutionResults;

class CoverageDatabaseExporter {
public:
    // One source file as a Cobertura class.
    struct ClassDescription {
        std::string absolutePath; // as stored
        std::string fileName;     // '/'-separated, relative to a source root or its drive
        std::string name;         // last component of fileName
    };

    // One LCOV tracefile for the whole database (text mode: CR LF line ends).
    static bool ExportToLcov(std::string& error, Database::CoverageDatabase& database, const std::wstring& outputPath);
    // One "<mangled source path>.gcov" listing per source file with line rows,
    // in the output directory. The name holds the whole source path ('\' and
    // '/' become '#', ':' becomes '~'), so equal file names in different
    // folders never share a listing.
    static bool ExportToGcov(std::string& error, Database::CoverageDatabase& database, const std::wstring& outputDirectory);
    // One Cobertura (coverage-04) XML document.
    static bool ExportToCobertura(std::string& error, Database::CoverageDatabase& database,
                                  const std::wstring& outputPath);

    // covered / total with four decimals ("1.0000" when total is 0).
    static std::string FormatRate(uint64_t covered, uint64_t total);
    static void AppendLineElement(pugi::xml_node& parent, const Database::LineCoverageRecord& line);
    static ClassDescription DescribeFile(const Database::FileRecord& file, const std::optional<std::string>& sourceRoot,
                                         std::set<std::string>& sources);
    // The gcov listing name of a stored source path (without the directory).
    static std::wstring GcovFileName(const std::string& sourcePath);

    // A results object attached to the open database; empty on failure.
    static std::shared_ptr<TargetExecutionResults>
    ExportToTargetExecutionResults(std::string& error, const std::shared_ptr<Database::CoverageDatabase>& database);
    // Copies modules, files, functions, blocks with hit counts and source
    // locations into a new database file (derived tables stay empty). Any
    // failing insert rolls the copy back.
    static bool CopyDatabase(std::string& error, Database::CoverageDatabase& source, const std::wstring& destination);
    // Last write time in whole seconds since 1601-01-01 UTC (the Windows file
    // time epoch) as decimal text; empty when nothing exists at the path.
    static std::wstring SourceModificationTime(const std::wstring& path);
};

} // namespace Output
