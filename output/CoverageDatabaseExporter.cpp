// LCOV and gcov exports of a coverage database.
#include "output/CoverageDatabaseExporter.h"
#include "output/CoverageDatabaseExporterFiles.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace fs = std::filesystem;

namespace Output {

namespace {

// Only closing braces and white space, with at least one brace: the line ends a
// block, and gcov shows it as not executable whatever its row says.
bool IsClosingBraceLine(std::string_view text)
{
    // Needed to tell a blank line from a closing one: white space alone passes the loop but
    // returns false. "};" is rejected too, as ';' is in neither set.
    bool brace = false;
    for (char c : text) {
        if (c == '}')
            brace = true;
        else if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            return false;
    }
    return brace;
}

std::string CountColumn(const Database::LineCoverageRecord* row, std::string_view text)
{
    // The brace test comes before the count, so a row on a line holding only "}" is shown as "-"
    // even when it was executed.
    if (!row || IsClosingBraceLine(text))
        return "        -:";
    // The three results share one width, nine characters and a colon, which keeps the listing's
    // columns aligned; a count of 42 gets seven spaces before it.
    if (row->execution_count != 0)
        return fmt::format("{:>9}:", row->execution_count);
    return "    #####:";
}

std::string LowerAscii(const std::wstring& text)
{
    return Utils::ToLowerAscii(Utils::ToUtf8(text));
}

} // namespace

std::wstring CoverageDatabaseExporter::GcovFileName(const std::string& sourcePath)
{
    // From the path as the listing shows it: no control character, which no
    // Windows file name may hold.
    std::wstring name = Utils::FromUtf8(Utils::ShownText(sourcePath));
    // Each character is replaced by exactly one other: C:\src\a.cpp becomes C~#src#a.cpp.gcov.
    // Different paths can still end in the same name, for instance when one holds '#' where the
    // other has a separator; ExportToGcov resolves that.
    for (wchar_t& c : name) {
        switch (c) {
        case L'\\':
        case L'/':
            c = L'#';
            break;
        case L':':
            c = L'~';
            break;
        case L'<':
        case L'>':
        case L'"':
        case L'|':
        case L'?':
        case L'*':
            c = L'_';
            break;
        default:
            break;
        }
    }
    return name + L".gcov";
}

bool CoverageDatabaseExporter::ExportToLcov(std::string& error, Database::CoverageDatabase& database,
                                            const std::wstring& outputPath)
{
    // A bare file name has an empty parent path, which PrepareExport accepts as needing no folder.
    if (auto failure = ExporterFiles::PrepareExport(database, fs::path(outputPath).parent_path())) {
        error = std::move(*failure);
        return false;
    }

    ExporterFiles::TextFile out;
    if (!out.Open(outputPath)) {
        error = "Failed to open output file";
        return false;
    }

    const std::vector<std::string> paths = database.GetFilePaths();
    // The list itself can't tell a failed read from a database without files, so the database is
    // asked before the list is used.
    if (auto failure = ExporterFiles::ReadFailure(database)) {
        error = std::move(*failure);
        return false;
    }
    for (const std::string& path : paths) {
        const std::vector<Database::LineCoverageRecord> lines = database.GetLineCoverage(path);
        if (lines.empty())
            continue;
        const std::vector<Database::FunctionCoverageRecord> functions = database.GetFunctionCoverage(path);
        if (auto failure = ExporterFiles::ReadFailure(database)) {
            error = std::move(*failure);
            return false;
        }

        // Names from a PDB are shown escaped, so that each stays one field of
        // one record whatever characters it holds.
        std::string block = "TN:\nSF:" + Utils::ShownText(path) + "\n";
        // Counts functions entered at least once, not their calls: hit counts 4, 0 and 1 give
        // FNF:3 and FNH:2.
        size_t functionsHit = 0;
        for (const auto& function : functions)
            block += fmt::format("FN:{},{}\n", function.start_line, Utils::ShownText(function.function_name));
        for (const auto& function : functions) {
            block += fmt::format("FNDA:{},{}\n", function.hit_count, Utils::ShownText(function.function_name));
            if (function.hit_count != 0)
                ++functionsHit;
        }
        block += fmt::format("FNF:{}\nFNH:{}\n", functions.size(), functionsHit);
        // Lines are totalled the same way, one per row with a nonzero count, so LH can't exceed
        // LF.
        size_t linesHit = 0;
        for (const auto& line : lines) {
            block += fmt::format("DA:{},{}\n", line.line_number, line.execution_count);
            if (line.execution_count != 0)
                ++linesHit;
        }
        block += fmt::format("LF:{}\nLH:{}\nend_of_record\n", lines.size(), linesHit);
        out.Write(block);
    }

    // Write returns nothing, so a full disk or another write error during the loop first shows up
    // here.
    if (!out.Close()) {
        error = "Failed to write output file";
        return false;
    }
    Log::Info(__func__, "Exported LCOV coverage report to: {}", Utils::ToUtf8(outputPath));
    return true;
}

bool CoverageDatabaseExporter::ExportToGcov(std::string& error, Database::CoverageDatabase& database,
                                            const std::wstring& outputDirectory)
{
    // Here the output path is itself the folder to create, not a file whose parent is needed.
    if (auto failure = ExporterFiles::PrepareExport(database, fs::path(outputDirectory))) {
        error = std::move(*failure);
        return false;
    }

    const std::vector<std::string> paths = database.GetFilePaths();
    if (auto failure = ExporterFiles::ReadFailure(database)) {
        error = std::move(*failure);
        return false;
    }

    // Listing names written so far, compared as the file system does (without
    // case), so that no listing replaces another.
    std::unordered_set<std::string> written;
    for (const std::string& path : paths) {
        const std::vector<Database::LineCoverageRecord> rows = database.GetLineCoverage(path);
        // Asked before the test for no rows, since an empty list from a failed read would
        // otherwise pass for a file without line coverage.
        if (auto failure = ExporterFiles::ReadFailure(database)) {
            error = std::move(*failure);
            return false;
        }
        if (rows.empty())
            continue;
        // Indexed by line number for the lookups while the source is read; if two rows share a
        // number, the later one is kept.
        std::map<int32_t, Database::LineCoverageRecord> byLine;
        for (const auto& row : rows)
            byLine[row.line_number] = row;

        std::wstring name = GcovFileName(path);
        // Drops the five characters of ".gcov", which GcovFileName appends to each name, so the
        // subtraction can't underflow.
        const std::wstring stem = name.substr(0, name.size() - 5);
        // insert reports false while the name is taken, and the number then rises until a free one
        // is found. If C:\src\a.cpp is already written, C:\src\A.cpp gets C~#src#A.cpp~2.gcov. The
        // stem is kept apart so that a third clash gives ~3 and not ~2~3.
        for (int n = 2; !written.insert(LowerAscii(name)).second; ++n)
            name = stem + L"~" + std::to_wstring(n) + L".gcov";
        const std::wstring target = (fs::path(outputDirectory) / name).wstring();

        // Must come before Open, which truncates whatever is at the path. Listings already written
        // for earlier files stay on disk when this or a later step fails.
        if (auto refusal = ExporterFiles::ReplaceRefusal(target)) {
            error = std::move(*refusal);
            return false;
        }
        ExporterFiles::TextFile out;
        if (!out.Open(target)) {
            error = "Failed to open output file: " + Utils::ToUtf8(target);
            return false;
        }
        // Header lines carry line number 0 in the same two columns as the source lines below, nine
        // and five characters wide.
        std::string text = fmt::format("        -:    0:Source:{0}\n"
                                       "        -:    0:Graph:{0}.gcno\n"
                                       "        -:    0:Data:{0}.gcda\n"
                                       "        -:    0:Runs:1\n"
                                       "        -:    0:Programs:1\n",
                                       Utils::ShownText(path));
        std::ifstream source(fs::path(Utils::FromUtf8(path)));
        if (!source) {
            // The listing keeps its header; its counts are in the other
            // formats, which need no source.
            Log::ConsoleWarning(__func__, "cannot read the source file {}, so its gcov listing {} holds no line counts",
                                Utils::ShownText(path), Utils::ShownText(name));
        } else {
            std::string line;
            // Line numbers start at 1, as in the rows. The source file sets the length of the
            // listing, so a row numbered past its last line is not shown.
            for (int32_t number = 1; std::getline(source, line); ++number) {
                const auto row = byLine.find(number);
                text += CountColumn(row == byLine.end() ? nullptr : &row->second, line);
                text += fmt::format("{:>5}:", number);
                text += line;
                text += '\n';
            }
        }
        out.Write(text);
        // Each listing is closed and checked before the next one is started, so the error names
        // the file that failed.
        if (!out.Close()) {
            error = "Failed to write output file: " + Utils::ToUtf8(target);
            return false;
        }
    }

    Log::Info(__func__, "Exported GCOV coverage reports to: {}", Utils::ToUtf8(outputDirectory));
    return true;
}

} // namespace Output
