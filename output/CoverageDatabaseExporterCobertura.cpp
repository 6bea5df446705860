// Cobertura XML export of a coverage database: modules become packages,
// source files classes, functions methods; only line coverage is reported.
#include "output/CoverageDatabaseExporter.h"
#include "output/CoverageDatabaseExporterFiles.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace Output {

namespace {

std::string BackslashesToSlashes(std::string text)
{
    // Replacing single bytes is sound in UTF-8 text, because the byte of '\\' never occurs inside
    // a multi-byte character.
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

std::string LastComponent(const std::string& fileName)
{
    // Looks for '/' only, so callers must turn backslashes into slashes first.
    const auto slash = fileName.rfind('/');
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

uint64_t CoveredRows(const std::vector<Database::LineCoverageRecord>& rows)
{
    // A row counts once however often it ran: execution counts 5, 0 and 2 give 2.
    uint64_t covered = 0;
    for (const auto& row : rows) {
        if (row.execution_count != 0)
            ++covered;
    }
    return covered;
}

void SetConstantRates(pugi::xml_node& node)
{
    // Fixed values, since no branch or complexity data is read. Callers append line-rate first,
    // and the attributes appear in the document in the order they are appended.
    node.append_attribute("branch-rate") = "0.0";
    node.append_attribute("complexity") = "0";
}

} // namespace

std::string CoverageDatabaseExporter::FormatRate(uint64_t covered, uint64_t total)
{
    // The zero case avoids 0/0, which would print as "nan"; it rates something without rows as
    // fully covered. 2 of 3 gives "0.6667".
    const double rate = total == 0 ? 1.0 : static_cast<double>(covered) / static_cast<double>(total);
    return fmt::format("{:.4f}", rate);
}

void CoverageDatabaseExporter::AppendLineElement(pugi::xml_node& parent, const Database::LineCoverageRecord& line)
{
    pugi::xml_node element = parent.append_child("line");
    // pugixml copies the text on assignment, so the temporary string may die at the end of the
    // statement.
    element.append_attribute("number") = std::to_string(line.line_number).c_str();
    element.append_attribute("hits") = std::to_string(line.execution_count).c_str();
    element.append_attribute("branch") = "false";
}

CoverageDatabaseExporter::ClassDescription
CoverageDatabaseExporter::DescribeFile(const Database::FileRecord& file, const std::optional<std::string>& sourceRoot,
                                       std::set<std::string>& sources)
{
    ClassDescription description;
    description.absolutePath = file.path;
    // A recorded relative path is used as it is: "src\a.cpp" with source root "D:\proj" gives the
    // file name "src/a.cpp" and the source "D:/proj". Without a source root the file name stays
    // the same and no source is added.
    if (file.relative_path && !file.relative_path->empty()) {
        description.fileName = BackslashesToSlashes(*file.relative_path);
        if (sourceRoot && !sourceRoot->empty())
            sources.insert(BackslashesToSlashes(*sourceRoot));
    } else {
        // The class file name is relative to the path's root: a drive ("C:"),
        // a server, or for a path with a root directory alone ("/src/x.c",
        // as built elsewhere) the root directory itself.
        const fs::path path(Utils::FromUtf8(file.path));
        // For "C:\src\a.cpp" the root is "C:", which goes to the sources, and the file name
        // becomes "src/a.cpp". The set keeps one entry per root however many files share it.
        std::string root = BackslashesToSlashes(Utils::ToUtf8(path.root_name().wstring()));
        if (root.empty() && path.has_root_directory())
            root = "/";
        if (!root.empty())
            sources.insert(root);
        // The rest is cut from the stored text itself, so that its bytes stay
        // as recorded (the wide form has lost those of no UTF-8 character).
        const std::wstring& wide = path.native();
        const std::wstring rest = path.relative_path().wstring();
        // The prefix is what precedes the relative part: "C:\src\a.cpp" has 12 characters and
        // "src\a.cpp" 9, so the first 3, "C:\", are cut. If the stored bytes don't begin with the
        // converted prefix, its length can't be applied to them, and the converted remainder is
        // used instead.
        const std::string prefix = Utils::ToUtf8(std::wstring_view(wide).substr(0, wide.size() - rest.size()));
        description.fileName = BackslashesToSlashes(file.path.compare(0, prefix.size(), prefix) == 0
                                                        ? file.path.substr(prefix.size())
                                                        : Utils::ToUtf8(rest));
    }
    // Taken after the slashes are unified, as LastComponent needs.
    description.name = LastComponent(description.fileName);
    return description;
}

bool CoverageDatabaseExporter::ExportToCobertura(std::string& error, Database::CoverageDatabase& database,
                                                 const std::wstring& outputPath)
{
    if (auto failure = ExporterFiles::PrepareExport(database, fs::path(outputPath).parent_path())) {
        error = std::move(*failure);
        return false;
    }

    const std::optional<std::string> sourceRoot = database.GetMetadata("source_root");
    const std::vector<Database::FileRecord> files = database.GetFiles();
    if (auto failure = ExporterFiles::ReadFailure(database)) {
        error = std::move(*failure);
        return false;
    }

    // The first pass reads and groups, the second writes the elements. Rows are keyed by the
    // stored path, which each ClassDescription carries as absolutePath, so the lookups below find
    // what is stored here. The maps order packages by name; classes within a package keep the
    // order of GetFiles.
    std::map<std::string, std::vector<Database::LineCoverageRecord>> rowsOfFile;
    std::map<std::string, std::vector<ClassDescription>> packages;
    std::set<std::string> sources;
    uint64_t linesValid = 0;
    uint64_t linesCovered = 0;
    for (const Database::FileRecord& file : files) {
        std::vector<Database::LineCoverageRecord> rows = database.GetLineCoverage(file.path);
        if (auto failure = ExporterFiles::ReadFailure(database)) {
            error = std::move(*failure);
            return false;
        }
        // Skipped before DescribeFile, so a file without rows adds neither a class nor an entry to
        // the sources.
        if (rows.empty())
            continue;
        // Both totals are taken while rows is still filled; it is moved into the map further down.
        linesValid += rows.size();
        linesCovered += CoveredRows(rows);

        ClassDescription description = DescribeFile(file, sourceRoot, sources);
        std::string package;
        if (file.module_path && !file.module_path->empty())
            package = BackslashesToSlashes(*file.module_path);
        else {
            // Without a module the folder part of the file name serves as the package: "src/a.cpp"
            // goes to "src", and "a.cpp" alone to ".". This reads description.fileName, so it has
            // to precede the move of description.
            const auto slash = description.fileName.rfind('/');
            package = slash == std::string::npos ? "." : description.fileName.substr(0, slash);
        }
        rowsOfFile[file.path] = std::move(rows);
        packages[package].push_back(std::move(description));
    }

    const int64_t timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    // Paths and names from the database are written as the console shows
    // them: no character that XML 1.0 forbids (even as a reference) reaches
    // the document.
    pugi::xml_document document;
    // Written explicitly because the declaration pugixml adds by default names no encoding.
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    document.append_child(pugi::node_doctype)
        .set_value("coverage SYSTEM 'http://cobertura.sourceforge.net/xml/coverage-04.dtd'");

    pugi::xml_node coverage = document.append_child("coverage");
    // Computed from the summed rows, not as an average of the package rates, so large files weigh
    // more than small ones.
    coverage.append_attribute("line-rate") = FormatRate(linesCovered, linesValid).c_str();
    coverage.append_attribute("branch-rate") = "0.0";
    coverage.append_attribute("lines-covered") = std::to_string(linesCovered).c_str();
    coverage.append_attribute("lines-valid") = std::to_string(linesValid).c_str();
    coverage.append_attribute("branches-covered") = "0";
    coverage.append_attribute("branches-valid") = "0";
    coverage.append_attribute("complexity") = "0";
    coverage.append_attribute("version") = "quarrow";
    coverage.append_attribute("timestamp") = std::to_string(timestamp).c_str();

    pugi::xml_node sourcesNode = coverage.append_child("sources");
    for (const std::string& source : sources)
        sourcesNode.append_child("source").text().set(Utils::ShownText(source).c_str());

    pugi::xml_node packagesNode = coverage.append_child("packages");
    for (const auto& [packageName, classes] : packages) {
        // The package's own rate is summed before its classes are written. Files with 10 of 10 and
        // 0 of 30 rows covered give 10 of 40, "0.2500".
        uint64_t packageRows = 0;
        uint64_t packageCovered = 0;
        for (const ClassDescription& description : classes) {
            const auto& rows = rowsOfFile[description.absolutePath];
            packageRows += rows.size();
            packageCovered += CoveredRows(rows);
        }
        pugi::xml_node packageNode = packagesNode.append_child("package");
        packageNode.append_attribute("name") = Utils::ShownText(packageName).c_str();
        packageNode.append_attribute("line-rate") = FormatRate(packageCovered, packageRows).c_str();
        SetConstantRates(packageNode);

        pugi::xml_node classesNode = packageNode.append_child("classes");
        for (const ClassDescription& description : classes) {
            const auto& rows = rowsOfFile[description.absolutePath];
            pugi::xml_node classNode = classesNode.append_child("class");
            classNode.append_attribute("name") = Utils::ShownText(description.name).c_str();
            classNode.append_attribute("filename") = Utils::ShownText(description.fileName).c_str();
            classNode.append_attribute("line-rate") = FormatRate(CoveredRows(rows), rows.size()).c_str();
            SetConstantRates(classNode);

            const std::vector<Database::FunctionCoverageRecord> functions =
                database.GetFunctionCoverage(description.absolutePath);
            // The functions are read while the document is being built; a failure here drops the
            // document in memory before anything is saved.
            if (auto failure = ExporterFiles::ReadFailure(database)) {
                error = std::move(*failure);
                return false;
            }
            pugi::xml_node methodsNode = classNode.append_child("methods");
            for (const auto& function : functions) {
                std::vector<Database::LineCoverageRecord> inside;
                for (const auto& row : rows) {
                    if (row.line_number >= function.start_line && row.line_number <= function.end_line)
                        inside.push_back(row);
                }
                pugi::xml_node methodNode = methodsNode.append_child("method");
                methodNode.append_attribute("name") = Utils::ShownText(function.function_name).c_str();
                methodNode.append_attribute("signature") = "";
                methodNode.append_attribute("line-rate") = FormatRate(CoveredRows(inside), inside.size()).c_str();
                SetConstantRates(methodNode);
                pugi::xml_node methodLines = methodNode.append_child("lines");
                for (const auto& row : inside)
                    AppendLineElement(methodLines, row);
            }
            pugi::xml_node linesNode = classNode.append_child("lines");
            // The class lists its full set of rows, including those already shown under a method,
            // so the method lines must not be added to these when counting.
            for (const auto& row : rows)
                AppendLineElement(linesNode, row);
        }
    }

    // The output file is first touched here, so a read failure above leaves an earlier report as
    // it was. With encoding_auto pugixml saves as UTF-8, matching the declaration.
    if (!document.save_file(outputPath.c_str(), "  ", pugi::format_default, pugi::encoding_auto)) {
        error = "Failed to write output file";
        return false;
    }
    Log::Info(__func__, "Exported Cobertura coverage report to: {}", Utils::ToUtf8(outputPath));
    return true;
}

} // namespace Output
