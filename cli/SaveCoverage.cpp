/*
 * Writes the coverage that trackers hold in memory to a single output database. SaveRunCoverage
 * picks the route: with no merge sources and at most one tracker it saves straight to the output;
 * otherwise each tracker is saved to a temporary file beside the output, and the resulting list of
 * sources is copied or merged. The caller's list of temporaries owns those files, so it must
 * outlive the merge and be emptied by CleanupTemporaryFiles only afterwards. Failures are logged
 * where they are found, and short status texts go to the pipe if there is one.
 */
#include "cli/SaveCoverage.h"

#include "cli/CommandShared.h"
#include "cli/PathChecks.h"
#include "database/CoverageDatabaseMerger.h"
#include "engine/CoverageTracker.h"
#include "engine/Debugger.h"
#include "foundation/Log.h"
#include "foundation/StatusPipe.h"
#include "foundation/SystemUtils.h"
#include "foundation/TemporaryFile.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A null server makes this do nothing, so callers need not check whether a pipe is in use.
void Send(Platform::NamedPipeServer* pipeServer, const char* text)
{
    if (pipeServer)
        pipeServer->SendStatus(text);
}

} // namespace

// The returned pointer is borrowed: the list owns the file. It stays valid while the list grows,
// since the list holds pointers rather than the files themselves, and dangles once
// CleanupTemporaryFiles has run. Null means the error has been logged already.
Utils::TemporaryFile* MakeTemporaryDatabase(const std::wstring& outputPath, TemporaryDatabases& temporaries)
{
    auto file = std::make_unique<Utils::TemporaryFile>(outputPath);
    if (!*file) {
        Log::Error("wmain", "Failed to make a temporary database beside {}: {}", PathToUtf8String(outputPath),
                   Utils::WindowsErrorText(file->Error()));
        return nullptr;
    }
    temporaries.push_back(std::move(file));
    return temporaries.back().get();
}

void CleanupTemporaryFiles(TemporaryDatabases& temporaries)
{
    // A file that cannot be removed costs one warning and does not stop the removal of the others.
    for (const auto& file : temporaries) {
        if (const uint32_t error = file->Remove()) {
            Log::Warn(__func__, "Failed to remove temporary coverage database {}: {}", PathToUtf8String(file->Path()),
                      Utils::WindowsErrorText(error));
        }
    }
    temporaries.clear();
}

namespace {

// The tracker's database, computed and ready to be saved; null (warned)
// when there is nothing to save.
std::shared_ptr<Database::CoverageDatabase> DatabaseToSave(CoverageTracker* tracker)
{
    const char* tag = "SaveHitdbFile";
    if (!tracker || !tracker->initialized) {
        Log::Warn(tag, "Cannot save .hitdb file: tracker not active");
        return nullptr;
    }
    // A shared reference, so the database stays alive through the save that the caller makes with
    // it.
    std::shared_ptr<Database::CoverageDatabase> database = tracker->database;
    if (!database || !database->IsOpen()) {
        Log::Warn(tag, "Cannot save .hitdb file: no database available");
        return nullptr;
    }
    if (database->Path() != ":memory:") {
        Log::Warn(tag, "Cannot save .hitdb file: the tracker's database is the file {}, not an in-memory one",
                  database->Path());
        return nullptr;
    }
    // A failed computation is only warned about: the database is still returned and saved.
    if (!database->Compute())
        Log::Warn(tag, "Failed to compute coverage data: {}", database->LastError());
    return database;
}

// The save runs while the caller evaluates the arguments, so LastError, read in here through the
// reference, already describes that save.
HitdbSave SaveOutcome(bool saved, const Database::CoverageDatabase& database, const std::wstring& path)
{
    const char* tag = "SaveHitdbFile";
    if (!saved) {
        Log::Error(tag, "Failed to save coverage database to: {} - {}", PathToUtf8String(path), database.LastError());
        return HitdbSave::WriteFailed;
    }
    Log::Debug(tag, "Coverage database saved to: {}", PathToUtf8String(path));
    return HitdbSave::Saved;
}

} // namespace

HitdbSave SaveHitdbFile(CoverageTracker* tracker, const std::wstring& path)
{
    const std::shared_ptr<Database::CoverageDatabase> database = DatabaseToSave(tracker);
    if (!database)
        return HitdbSave::NothingToSave;
    return SaveOutcome(database->SaveToFile(path), *database, path);
}

// Writes into the temporary file that the caller has made; its path serves only for the log lines.
HitdbSave SaveHitdbFile(CoverageTracker* tracker, Utils::TemporaryFile& file)
{
    const std::shared_ptr<Database::CoverageDatabase> database = DatabaseToSave(tracker);
    if (!database)
        return HitdbSave::NothingToSave;
    return SaveOutcome(database->SaveToNewFile(file), *database, file.Path());
}

// Returns an empty string on success, else the Windows error text. The destination keeps its old
// content until the copy is complete, because only the final move touches it, and both names lie
// in one folder.
std::string ReplaceFileByCopy(const std::wstring& source, const std::wstring& destination)
{
    // A new file of its own beside the destination: nothing else there is
    // written or removed, and the copy is removed unless it is moved over
    // the destination.
    Utils::TemporaryFile temporary(destination);
    if (!temporary)
        return Utils::WindowsErrorText(temporary.Error());
    // The copy and the move below work by path, so the handle is let go first. FALSE lets
    // CopyFileW overwrite the file that already stands under the temporary name.
    temporary.Close();
    if (!CopyFileW(source.c_str(), temporary.Path().c_str(), FALSE) ||
        !MoveFileExW(temporary.Path().c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Utils::WindowsErrorText(GetLastError());
    // Called only after the move succeeded, so that a failed copy or move still has its temporary
    // file removed.
    temporary.Keep();
    return {};
}

// Returns true on failure and false on success; an empty output path asks for no save and counts
// as success. The merge sources are taken by value because the trackers' temporary paths are
// appended to them.
bool SaveRunCoverage(IDebugger& debugger, const std::vector<CoverageTracker*>& trackers,
                     std::vector<std::wstring> mergeSources, TemporaryDatabases& temporaries,
                     const std::wstring& outputPath, Platform::NamedPipeServer* pipeServer)
{
    if (outputPath.empty())
        return false;

    const fs::path parent = fs::path(outputPath).parent_path();
    std::error_code error;
    // A bare file name has no parent and skips this check. With the error code given, a folder
    // that cannot be queried counts as missing instead of throwing.
    if (!parent.empty() && !fs::is_directory(parent, error)) {
        Log::Error(__func__, "{}", MissingOutputFolderLine(parent.wstring()));
        Send(pipeServer, "Failed to save coverage database");
        return true;
    }

    if (mergeSources.empty() && trackers.size() < 2) {
        CoverageTracker* tracker = trackers.empty() ? debugger.GetCoverageTracker() : trackers.front();
        const HitdbSave saved = SaveHitdbFile(tracker, outputPath);
        if (saved == HitdbSave::Saved) {
            Send(pipeServer, "Coverage database saved");
            return false;
        }
        // A write that failed was reported with its reason already, and so
        // was a run in which nothing was measured at all.
        if (saved == HitdbSave::NothingToSave && !trackers.empty())
            Log::Error(__func__, "Failed to save coverage database to {}", PathToUtf8String(outputPath));
        else if (saved == HitdbSave::NothingToSave)
            Log::Info(__func__, "Nothing was measured; no coverage database was written to {}",
                      PathToUtf8String(outputPath));
        Send(pipeServer, "Failed to save coverage database");
        return true;
    }

    // The loop goes on after a failure so that every tracker's problem is logged, but a single
    // failure then prevents the merge: the output never receives partial coverage.
    bool trackerFailed = false;
    for (CoverageTracker* tracker : trackers) {
        Utils::TemporaryFile* temporary = MakeTemporaryDatabase(outputPath, temporaries);
        const HitdbSave saved = temporary ? SaveHitdbFile(tracker, *temporary) : HitdbSave::WriteFailed;
        if (saved == HitdbSave::Saved) {
            mergeSources.push_back(temporary->Path());
        } else {
            // NothingToSave can come only from SaveHitdbFile, so the temporary file exists here; a
            // null one gives WriteFailed.
            if (saved == HitdbSave::NothingToSave)
                Log::Error(__func__, "Failed to save runtime coverage database to {}",
                           PathToUtf8String(temporary->Path()));
            Send(pipeServer, "Failed to save coverage database");
            trackerFailed = true;
        }
    }
    if (trackerFailed)
        return true;

    if (mergeSources.empty()) {
        Log::Error(__func__, "No coverage databases were produced");
        return true;
    }

    // Reached with one given source and no trackers; one source and one tracker already make two
    // and are merged. The source is copied, not moved, so it stays in place.
    if (mergeSources.size() == 1) {
        const std::string failure = ReplaceFileByCopy(mergeSources.front(), outputPath);
        if (!failure.empty()) {
            Log::Error(__func__, "Failed to write coverage database to {}: {}", PathToUtf8String(outputPath), failure);
            Send(pipeServer, "Failed to merge coverage databases");
            return true;
        }
        Send(pipeServer, "Coverage database saved");
        return false;
    }

    Database::CoverageDatabaseMerger merger;
    if (!merger.MergeDatabases(mergeSources, outputPath)) {
        Log::Error(__func__, "Failed to merge coverage databases: {}", merger.Statistics().failureText);
        Send(pipeServer, "Failed to merge coverage databases");
        return true;
    }
    // The count includes the trackers' temporary files: two given sources and three trackers are
    // logged as 5.
    Log::Info(__func__, "Merged coverage from {} source(s) into {}", mergeSources.size(), PathToUtf8String(outputPath));
    Send(pipeServer, "Coverage database saved");
    return false;
}
