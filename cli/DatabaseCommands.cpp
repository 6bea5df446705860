/*
 * Runs the analyze, convert and merge commands, each from its filled argument record to an exit
 * code. All three keep one order: refuse device names while only standard error exists, describe
 * the files read and written in a CommandFiles record, start logging with that record, check the
 * output, do the work, and look at a saved file once more before reporting success. The record is
 * shared by the logging start and the output check, so it must be complete before
 * StartCommandLogging is called. Analysis itself goes through AnalyzeAndSave, which leaves the way
 * of saving to its caller.
 */
#include "cli/DatabaseCommands.h"

#include "cli/PathChecks.h"

#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "engine/CoverageTracker.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/TemporaryFile.h"
#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporter.h"
#include "output/HtmlReportWriter.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path)
{
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing, and the callers then report it as not found.
    return fs::exists(path, error);
}

std::wstring LastComponent(const std::wstring& path)
{
    return fs::path(Utils::GetLongPath(path)).filename().wstring();
}

// The line of a path check, logged at ERROR (the console shows it too); true
// when there was one.
bool Refused(const char* tag, const std::optional<std::string>& line)
{
    if (line)
        Log::Error(tag, "{}", *line);
    return line.has_value();
}

// The same before logging has started: on standard error only.
bool RefusedBeforeLogging(const std::optional<std::string>& line)
{
    if (line)
        std::cerr << "quarrow: " << *line << std::endl;
    return line.has_value();
}

// Analyses the binary and hands its database, computed, to `save`; the
// statistics are logged when the save succeeds. `shownPath` names the file
// written in the log.
bool AnalyzeAndSave(const std::wstring& inputPath, const std::wstring& shownPath,
                    const std::function<bool(Database::CoverageDatabase&)>& save, const DebuggerFilter& filter,
                    const std::string& symbolEngine, const std::optional<std::string>& sourceRoot,
                    bool* nothingToMeasure)
{
    // Both public overloads log under this name; __func__ would give the name of this helper
    // instead.
    const char* tag = "AnalyzeBinaryToHitdb";
    if (!Exists(fs::path(inputPath))) {
        Log::Error(tag, "Input file not found: {}", PathToUtf8String(inputPath));
        return false;
    }

    Log::Info(tag, "Analyzing: {}", PathToUtf8String(inputPath));
    CoverageTracker tracker;
    // The tracker gets the address of the caller's filter, so the filter has to outlive this call.
    if (!tracker.Initialize(0, Utils::GetFinalPath(inputPath), &filter, symbolEngine, sourceRoot, nullptr)) {
        // One line that names the binary and says what is wrong: a module
        // without a usable PDB has said so itself, with what to do.
        if (!tracker.FailureReported()) {
            const std::string& why = tracker.GetFailureText();
            Log::Error(tag, "{}", why.empty() ? "Failed to analyze binary: " + PathToUtf8String(inputPath) : why);
        }
        // The flag is written only when the tracker fails to initialize. On the other failures it
        // keeps the caller's value, so a caller that reads it must set it to false first. Null
        // means the caller does not ask.
        if (nothingToMeasure)
            *nothingToMeasure = tracker.NothingToMeasure();
        return false;
    }
    // This copy shares ownership, so the database stays alive for the saving and the statistics
    // below.
    std::shared_ptr<Database::CoverageDatabase> database = tracker.database;
    if (!database || !database->IsOpen()) {
        Log::Error(tag, "No database created during analysis");
        return false;
    }
    // A failed computation is only a warning: the database is still handed to save, and the result
    // of the save decides whether the function succeeds.
    if (!database->Compute())
        Log::Warn(tag, "Failed to compute coverage data: {}", database->LastError());
    if (!save(*database)) {
        Log::Error(tag, "Failed to save database to {}: {}", PathToUtf8String(shownPath), database->LastError());
        return false;
    }

    const Database::CoverageMetrics metrics = database->GetCoverageMetrics();
    Log::Info(tag, "Analysis complete:");
    Log::Info(tag, "  Functions: {}", metrics.total_functions);
    Log::Info(tag, "  Basic blocks: {}", metrics.total_basic_blocks);
    Log::Info(tag, "  Source lines: {}", metrics.total_lines);
    Log::Info(tag, "  Source files: {}", database->GetFilePaths().size());
    Log::Info(tag, "Output: {}", PathToUtf8String(shownPath));
    return true;
}

// A measure run finds a settings file by itself; analyze reads one only
// with -c. One beside the input or in the working directory is named once
// the database is written, so that nobody takes its filters to have applied.
void NoteUnusedSettingsFile(const std::wstring& inputPath)
{
    constexpr const wchar_t* kSettingsFileName = L".quarrow.yaml";
    std::error_code error;
    std::vector<fs::path> candidates;
    // A folder that cannot be determined just drops out of the candidates; this note must not turn
    // a finished analysis into a failure.
    const fs::path current = fs::current_path(error);
    if (!error)
        candidates.push_back(current / kSettingsFileName);
    const fs::path input = fs::absolute(fs::path(inputPath), error);
    if (!error)
        candidates.push_back(input.parent_path() / kSettingsFileName);
    for (const fs::path& candidate : candidates) {
        // A folder with the settings file's name does not count, and an error while looking is
        // taken as no file.
        if (!fs::is_regular_file(candidate, error))
            continue;
        const std::string shown = ShownText(candidate.wstring());
        Log::ConsoleWarning("RunAnalyzeCommand",
                            "analyze reads settings only from -c, so {} is not used and its filters do not "
                            "apply; give -c {} to apply them",
                            shown, shown);
        // Stops at the first one found, the working directory before the input's folder. When the
        // input lies in the working directory both candidates are the same file, which would
        // otherwise be named twice.
        return;
    }
}

} // namespace

int RunAnalyzeCommand(const AnalyzeCommandArgs& args, const LogOptions& log)
{
    // The log file is among the names checked, so this has to come before logging starts; the
    // refusal goes to standard error alone.
    if (RefusedBeforeLogging(FirstDeviceNameRefusal({{args.inputPath, "the input"},
                                                     {args.configPath, "the settings file"},
                                                     {args.outputPath, "the output"},
                                                     {log.file, "the log file"}})))
        return kExitFailure;
    if (!args.configPath.empty() && RefusedBeforeLogging(SettingsFileProblem(args.configPath)))
        return kExitFailure;
    DebuggerFilter filter;
    filter.SetTargetName(LastComponent(args.inputPath));
    if (!args.configPath.empty()) {
        bool loaded = false;
        try {
            loaded = filter.LoadFromFile(args.configPath);
        } catch (const std::exception& e) {
            // The exception text takes the place of the load error, so
            // ReportConfigurationLoadError prints both kinds of failure the same way.
            filter.GetSettings().lastError = e.what();
        }
        if (!loaded) {
            ReportConfigurationLoadError(args.configPath, filter);
            return 1;
        }
        // Logging has not started yet, so the warnings go to the console now and are repeated in
        // the log by LogSettingsWarnings further down.
        PrintSettingsWarnings(filter);
    }

    // What the analysis reads, which neither the database nor the log file
    // may replace.
    CommandFiles files;
    // The list has to be filled before StartCommandLogging, which receives it together with the
    // log options.
    AddBinaryAndItsPdbs(files.reads, args.inputPath, "the binary being analyzed");
    if (!args.configPath.empty())
        files.reads.push_back({args.configPath, "the settings file in use"});
    files.output = args.outputPath;
    files.filter = &filter;
    if (!StartCommandLogging(log, files))
        return kExitFailure;
    if (!args.configPath.empty()) {
        Log::Info(__func__, "Loaded filter config: {}", PathToUtf8String(args.configPath));
        LogSettingsWarnings(filter);
    }
    // Checked after logging has started, so that the refusal is also logged, and before the
    // analysis, so that a long run is not spent on an output that cannot be accepted.
    if (Refused(__func__, OutputRefusal(files)))
        return kExitFailure;
    ReportLeftoverTemporaries(args.outputPath);

    // The command line comes before the settings file: the settings' source root is used only when
    // the argument is empty. With both empty the value stays unset. Only the argument goes through
    // GetLongPath; the settings' text is converted as it stands.
    std::optional<std::string> sourceRoot;
    if (!args.sourceRoot.empty())
        sourceRoot = PathToUtf8String(Utils::GetLongPath(args.sourceRoot));
    else
        sourceRoot = ToOptionalUtf8(filter.GetSettings().sourceRoot);

    // Must start as false, because AnalyzeBinaryToHitdb leaves it alone when, for example, the
    // input is missing or the save fails; those cases then end with code 1 and not 2.
    bool nothingToMeasure = false;
    if (!AnalyzeBinaryToHitdb(args.inputPath, args.outputPath, filter, args.symbolEngine, sourceRoot,
                              &nothingToMeasure))
        return nothingToMeasure ? kExitNothingToTrack : kExitFailure;
    // A save that reported success is not enough: a problem found with the written file still
    // makes the command fail.
    if (Refused(__func__, SavedOutputProblem(args.outputPath)))
        return kExitFailure;
    if (args.configPath.empty())
        NoteUnusedSettingsFile(args.inputPath);
    return kExitSuccess;
}

bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, const std::wstring& outputPath, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot,
                          bool* nothingToMeasure)
{
    // The lambda holds outputPath by reference. That works because AnalyzeAndSave calls it before
    // returning and does not keep it.
    return AnalyzeAndSave(
        inputPath, outputPath, [&](Database::CoverageDatabase& database) { return database.SaveToFile(outputPath); },
        filter, symbolEngine, sourceRoot, nothingToMeasure);
}

bool AnalyzeBinaryToHitdb(const std::wstring& inputPath, Utils::TemporaryFile& file, const DebuggerFilter& filter,
                          const std::string& symbolEngine, const std::optional<std::string>& sourceRoot)
{
    // Writes into the temporary file that the caller owns, whose path also serves as the name in
    // the log. The null flag means a caller of this overload gets plain failure and cannot tell
    // that there was nothing to measure.
    return AnalyzeAndSave(
        inputPath, file.Path(), [&](Database::CoverageDatabase& database) { return database.SaveToNewFile(file); },
        filter, symbolEngine, sourceRoot, nullptr);
}

int RunConvertCommand(const ConvertCommandArgs& args, const LogOptions& log)
{
    // HTML and GCOV write into a folder, the other formats into one file. An unknown format counts
    // as a file here and is refused only at the end, after the database has been opened.
    const bool folderOutput = args.format == "HTML" || args.format == "GCOV";
    if (RefusedBeforeLogging(FirstDeviceNameRefusal({{args.inputPath, "the input"},
                                                     {args.outputPath, "the output", folderOutput},
                                                     {log.file, "the log file"}})))
        return 1;
    // A report that is a file never replaces the database it is made from,
    // nor a program, a PDB or another database.
    CommandFiles files;
    files.reads.push_back({args.inputPath, "the coverage database being converted"});
    // An output folder is entered among the reads and files.output stays empty, since the check
    // for a single output file does not fit it; OutputFolderProblem checks it below.
    if (folderOutput)
        files.reads.push_back({args.outputPath, "the report being written"});
    else
        files.output = args.outputPath;
    files.outputKind = OutputKind::Report;
    if (!StartCommandLogging(log, files))
        return 1;
    if (!Exists(fs::path(args.inputPath))) {
        Log::Error(__func__, "Input file not found: {}", PathToUtf8String(args.inputPath));
        return 1;
    }
    // The condition only picks which check runs; either way a line is logged and the command ends
    // before the database is opened.
    if (folderOutput ? Refused(__func__, OutputFolderProblem(args.outputPath, args.format == "GCOV"))
                     : Refused(__func__, OutputRefusal(files)))
        return 1;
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
        if (!Output::HtmlReportWriter::Write(error, database, args.outputPath, args.html)) {
            Log::Error(__func__, "Failed to export HTML coverage: {}", error);
            return 1;
        }
        // The page to open is named on standard output, while the other formats mention their
        // result only in the log at DEBUG.
        const fs::path index = fs::path(args.outputPath) / L"index.html";
        std::cout << "HTML coverage report: " << ShownText(index.wstring()) << std::endl;
        return 0;
    }
    if (format == "GCOV") {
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
        // Both single-file formats end here, so the written report is examined before 0 is
        // returned. The folder formats return earlier without this check.
        return Refused(__func__, SavedOutputProblem(args.outputPath)) ? 1 : 0;
    }
    // The format names are compared exactly, so a lower-case html that got this far would end here
    // too.
    Log::Error(__func__, "Unknown format: {}. Supported formats: GCOV, LCOV, COBERTURA, HTML", format);
    return 1;
}

int RunMergeCommand(const MergeCommandArgs& args, const LogOptions& log)
{
    // The number of inputs varies, so the list is built in a loop; the inputs come first, then the
    // output and the log file.
    std::vector<GivenPath> given;
    for (const auto& input : args.inputPaths)
        given.push_back({input, "the input"});
    given.push_back({args.outputPath, "the output"});
    given.push_back({log.file, "the log file"});
    if (RefusedBeforeLogging(FirstDeviceNameRefusal(given)))
        return 1;
    // One of the inputs may be the output: the merge is built apart and
    // replaces the file only once it is complete.
    CommandFiles files;
    // The true sets these entries apart from the reads of analyze and convert: here the output may
    // be one of the files read.
    for (const std::wstring& input : args.inputPaths)
        files.reads.push_back({input, "a coverage database being merged", true});
    files.output = args.outputPath;
    if (!StartCommandLogging(log, files))
        return 1;
    // Counts paths, not distinct files: the same path given twice passes this test. It comes after
    // the logging start so that the message reaches the log.
    if (args.inputPaths.size() < 2) {
        Log::Error(__func__, "At least 2 input files are required for merge");
        return 1;
    }
    // All inputs are looked for before the merge begins, so a missing last one is reported without
    // any merging done; the first missing one ends the command.
    for (const auto& input : args.inputPaths) {
        if (!Exists(fs::path(input))) {
            Log::Error(__func__, "Input file not found: {}", PathToUtf8String(input));
            return 1;
        }
    }
    if (Refused(__func__, OutputRefusal(files)))
        return 1;
    // Comes after the output has been accepted, so a refused path is not searched for leftovers.
    ReportLeftoverTemporaries(args.outputPath);

    Database::CoverageDatabaseMerger merger;
    if (!merger.MergeDatabases(args.inputPaths, args.outputPath)) {
        // The statistics record also carries the reason of a failure, so it is read from the
        // merger even though nothing was merged successfully.
        Log::Error(__func__, "Failed to merge databases: {}", merger.Statistics().failureText);
        return 1;
    }
    // A reference into the merger, which therefore has to stay in scope until the last figure is
    // logged.
    const Database::MergeStatistics& statistics = merger.Statistics();
    Log::Info(__func__, "Merge complete:");
    Log::Info(__func__, "  Input databases: {}", statistics.mergedInputs);
    Log::Info(__func__, "  Modules: {}", statistics.modulesAdded);
    Log::Info(__func__, "  Files: {}", statistics.filesAdded);
    Log::Info(__func__, "  Functions: {}", statistics.functionsAdded);
    Log::Info(__func__, "  Basic blocks: {}", statistics.blocksAdded);
    Log::Info(__func__, "  Source locations: {}", statistics.locationsWritten);
    // Left out when no blocks overlapped, since then there is no count to report.
    if (statistics.overlappingBlocks != 0)
        Log::Info(__func__, "  Aggregated hit counts: {}", statistics.overlappingBlocks);
    // One non-zero figure is enough to print both: 0 modules and 3 files gives "0 modules, 3
    // files".
    if (statistics.remappedModules != 0 || statistics.remappedFiles != 0) {
        Log::Info(__func__, "  Matched under another source root: {} modules, {} files", statistics.remappedModules,
                  statistics.remappedFiles);
    }
    Log::Info(__func__, "Output: {}", PathToUtf8String(args.outputPath));
    // The check follows the summary, so the log can say that the merge is complete and the command
    // still return 1 because of the saved file.
    return Refused(__func__, SavedOutputProblem(args.outputPath)) ? 1 : 0;
}
