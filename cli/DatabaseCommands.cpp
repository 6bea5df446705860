#include "cli/DatabaseCommands.h"

#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "engine/CoverageTracker.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporter.h"
#include "output/HtmlReportWriter.h"

#include <filesystem>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

bool IsDirectory(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// The parent folder of a path with trailing separators removed; empty when
// the path names no folder.
fs::path ParentFolder(const std::wstring& path)
{
    std::wstring trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == L'\\' || trimmed.back() == L'/'))
        trimmed.pop_back();
    return fs::path(trimmed).parent_path();
}

std::wstring LastComponent(const std::wstring& path)
{
    return fs::path(Utils::GetLongPath(path)).filename().wstring();
}

// A file output must not name a folder: the writers would fail with a
// system message that does not say so.
bool RefuseDirectoryOutput(const char* tag, const std::wstring& outputPath)
{
    if (!IsDirectory(fs::path(outputPath)))
        return false;
    Log::Error(tag, "Output path is a directory, not a file: {}", PathToUtf8String(outputPath));
    return true;
}

// An output named like a device (aux.hitdb, NUL) would open the device: it
// hangs or fails with a system message that does not say why.
bool RefuseDeviceName(const char* tag, const std::wstring& outputPath, bool folder)
{
    const std::optional<std::string> refusal = DeviceNameRefusal(outputPath, "the output", folder);
    if (refusal)
        Log::Error(tag, "{}", *refusal);
    return refusal.has_value();
}

} // namespace

int RunAnalyzeCommand(const AnalyzeCommandArgs& args)
{
    if (RefuseDeviceName(__func__, args.outputPath, false))
        return kExitFailure;
    DebuggerFilter filter;
    filter.SetTargetName(LastComponent(args.inputPath));
    if (!args.configPath.empty()) {
        bool loaded = false;
        try {
            loaded = filter.LoadFromFile(args.configPath);
        } catch (const std::exception& e) {
            filter.GetSettings().lastError = e.what();
        }
        if (!loaded) {
            ReportConfigurationLoadError(args.configPath, filter);
            return 1;
        }
        Log::Info(__func__, "Loaded filter config: {}", PathToUtf8String(args.configPath));
        PrintSettingsWarnings(filter);
        LogSettingsWarnings(filter);
    }

    std::optional<std::string> sourceRoot;
    if (!args.sourceRoot.empty())
        sourceRoot = PathToUtf8String(Utils::GetLongPath(args.sourceRoot));
    else
        sourceRoot = ToOptionalUtf8(filter.GetSettings().sourceRoot);

    bool nothingToMeasure = false;
    if (AnalyzeBinaryToHitdb(args.inputPath, args.outputPath, filter, args.symbolEngine, sourceRoot,
                             &nothingToMeasure))
        return kExitSuccess;
    return nothingToMeasure ? kExitNothingToTrack : kExitFailure;
}

bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, const std::wstring& outputPath, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot,
                          bool* nothingToMeasure)
{
    if (!Exists(fs::path(inputPath))) {
        Log::Error(__func__, "Input file not found: {}", PathToUtf8String(inputPath));
        return false;
    }
    const fs::path parent = fs::path(outputPath).parent_path();
    if (!parent.empty() && !IsDirectory(parent)) {
        Log::Error(__func__, "Output directory does not exist: {}", PathToUtf8String(parent.wstring()));
        return false;
    }
    if (RefuseDirectoryOutput(__func__, outputPath))
        return false;

    Log::Info(__func__, "Analyzing: {}", PathToUtf8String(inputPath));
    CoverageTracker tracker;
    if (!tracker.Initialize(0, Utils::GetFinalPath(inputPath), &filter, symbolEngine, sourceRoot, nullptr)) {
        // One line that names the binary and says what is wrong: a module
        // without a usable PDB has said so itself, with what to do.
        if (!tracker.FailureReported()) {
            const std::string& why = tracker.GetFailureText();
            Log::Error(__func__, "{}", why.empty() ? "Failed to analyze binary: " + PathToUtf8String(inputPath) : why);
        }
        if (nothingToMeasure)
            *nothingToMeasure = tracker.NothingToMeasure();
        return false;
    }
    std::shared_ptr<Database::CoverageDatabase> database = tracker.database;
    if (!database || !database->IsOpen()) {
        Log::Error(__func__, "No database created during analysis");
        return false;
    }
    if (!database->Compute())
        Log::Warn(__func__, "Failed to compute coverage data: {}", database->LastError());
    if (!database->SaveToFile(outputPath)) {
        Log::Error(__func__, "Failed to save database to {}: {}", PathToUtf8String(outputPath), database->LastError());
        return false;
    }

    const Database::CoverageMetrics metrics = database->GetCoverageMetrics();
    Log::Info(__func__, "Analysis complete:");
    Log::Info(__func__, "  Functions: {}", metrics.total_functions);
    Log::Info(__func__, "  Basic blocks: {}", metrics.total_basic_blocks);
    Log::Info(__func__, "  Source lines: {}", metrics.total_lines);
    Log::Info(__func__, "  Source files: {}", database->GetFilePaths().size());
    Log::Info(__func__, "Output: {}", PathToUtf8String(outputPath));
    return true;
}

int RunConvertCommand(const ConvertCommandArgs& args)
{
    if (RefuseDeviceName(__func__, args.outputPath, args.format == "HTML" || args.format == "GCOV"))
        return 1;
    if (!Exists(fs::path(args.inputPath))) {
        Log::Error(__func__, "Input file not found: {}", PathToUtf8String(args.inputPath));
        return 1;
    }
    Database::CoverageDatabase database;
    if (!database.OpenReadWrite(args.inputPath)) {
        Log::Error(__func__, "Failed to open coverage database: {} - {}", PathToUtf8String(args.inputPath),
                   database.LastError());
        return 1;
    }
    Log::Debug(__func__, "Opened coverage database: {}", PathToUtf8String(args.inputPath));

    std::string error;
    const std::string& format = args.format;
    if (format == "HTML") {
        // The report is a folder: an existing file there would only show as
        // a failure to make a folder beneath it.
        if (Exists(fs::path(args.outputPath)) && !IsDirectory(fs::path(args.outputPath))) {
            Log::Error(__func__, "Output path is a file, not a directory: {}", PathToUtf8String(args.outputPath));
            return 1;
        }
        if (!Output::HtmlReportWriter::Write(error, database, args.outputPath, args.html)) {
            Log::Error(__func__, "Failed to export HTML coverage: {}", error);
            return 1;
        }
        const fs::path index = fs::path(args.outputPath) / L"index.html";
        std::cout << "HTML coverage report: " << PathToUtf8String(index.wstring()) << std::endl;
        return 0;
    }
    if (format == "GCOV") {
        if (!IsDirectory(fs::path(args.outputPath))) {
            Log::Error(__func__, "Output directory does not exist: {}", PathToUtf8String(args.outputPath));
            return 1;
        }
        Log::Debug(__func__, "Exporting to GCOV format...");
        if (!Output::CoverageDatabaseExporter::ExportToGcov(error, database, args.outputPath)) {
            Log::Error(__func__, "Failed to export GCOV coverage: {}", error);
            return 1;
        }
        Log::Debug(__func__, "GCOV coverage reports saved to: {}", PathToUtf8String(args.outputPath));
        return 0;
    }
    if (format == "LCOV" || format == "COBERTURA") {
        const bool lcov = format == "LCOV";
        const fs::path parent = fs::path(args.outputPath).parent_path();
        if (!parent.empty() && !IsDirectory(parent)) {
            Log::Error(__func__, "Parent directory does not exist: {}", PathToUtf8String(parent.wstring()));
            return 1;
        }
        if (RefuseDirectoryOutput(__func__, args.outputPath))
            return 1;
        if (lcov) {
            Log::Debug(__func__, "Exporting to LCOV format...");
            if (!Output::CoverageDatabaseExporter::ExportToLcov(error, database, args.outputPath)) {
                Log::Error(__func__, "Failed to export LCOV coverage: {}", error);
                return 1;
            }
            Log::Debug(__func__, "LCOV coverage report saved to: {}", PathToUtf8String(args.outputPath));
        } else {
            Log::Debug(__func__, "Exporting to Cobertura format...");
            if (!Output::CoverageDatabaseExporter::ExportToCobertura(error, database, args.outputPath)) {
                Log::Error(__func__, "Failed to export Cobertura coverage: {}", error);
                return 1;
            }
            Log::Debug(__func__, "Cobertura coverage report saved to: {}", PathToUtf8String(args.outputPath));
        }
        return 0;
    }
    Log::Error(__func__, "Unknown format: {}. Supported formats: GCOV, LCOV, COBERTURA, HTML", format);
    return 1;
}

int RunMergeCommand(const MergeCommandArgs& args)
{
    if (RefuseDeviceName(__func__, args.outputPath, false))
        return 1;
    if (args.inputPaths.size() < 2) {
        Log::Error(__func__, "At least 2 input files are required for merge");
        return 1;
    }
    for (const auto& input : args.inputPaths) {
        if (!Exists(fs::path(input))) {
            Log::Error(__func__, "Input file not found: {}", PathToUtf8String(input));
            return 1;
        }
    }
    const fs::path parent = ParentFolder(args.outputPath);
    if (!parent.empty() && !IsDirectory(parent)) {
        Log::Error(__func__, "Output directory does not exist: {}", PathToUtf8String(parent.wstring()));
        return 1;
    }
    if (RefuseDirectoryOutput(__func__, args.outputPath))
        return 1;

    Database::CoverageDatabaseMerger merger;
    if (!merger.MergeDatabases(args.inputPaths, args.outputPath)) {
        Log::Error(__func__, "Failed to merge databases: {}", merger.Statistics().failureText);
        return 1;
    }
    const Database::MergeStatistics& statistics = merger.Statistics();
    Log::Info(__func__, "Merge complete:");
    Log::Info(__func__, "  Input databases: {}", statistics.mergedInputs);
    Log::Info(__func__, "  Modules: {}", statistics.modulesAdded);
    Log::Info(__func__, "  Files: {}", statistics.filesAdded);
    Log::Info(__func__, "  Functions: {}", statistics.functionsAdded);
    Log::Info(__func__, "  Basic blocks: {}", statistics.blocksAdded);
    Log::Info(__func__, "  Source locations: {}", statistics.locationsWritten);
    if (statistics.overlappingBlocks != 0)
        Log::Info(__func__, "  Aggregated hit counts: {}", statistics.overlappingBlocks);
    if (statistics.remappedModules != 0 || statistics.remappedFiles != 0) {
        Log::Info(__func__, "  Matched under another source root: {} modules, {} files", statistics.remappedModules,
                  statistics.remappedFiles);
    }
    Log::Info(__func__, "Output: {}", PathToUtf8String(args.outputPath));
    return 0;
}
