#include "cli/SaveCoverage.h"

#include "cli/CommandShared.h"
#include "database/CoverageDatabaseMerger.h"
#include "engine/CoverageTracker.h"
#include "engine/Debugger.h"
#include "foundation/Log.h"
#include "foundation/StatusPipe.h"
#include "foundation/SystemUtils.h"
#include "foundation/TemporaryFile.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

void Send(Platform::NamedPipeServer* pipeServer, const char* text)
{
    if (pipeServer)
        pipeServer->SendStatus(text);
}

} // namespace

std::wstring MakeTemporaryDatabasePath(const std::wstring& basePath, const std::wstring& tag, uint64_t index)
{
    const fs::path base(basePath);
    fs::path folder = base.parent_path();
    if (folder.empty())
        folder = fs::current_path();
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::wstring name = base.stem().wstring() + L"." + tag + L"." + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(nanoseconds) + L"-" + std::to_wstring(index) + L".hitdb";
    return (folder / name).wstring();
}

void CleanupTemporaryFiles(const std::vector<std::wstring>& paths)
{
    for (const auto& path : paths) {
        std::error_code error;
        fs::remove(fs::path(path), error);
        if (error) {
            Log::Warn(__func__, "Failed to remove temporary coverage database {}: {}", PathToUtf8String(path),
                      error.message());
        }
    }
}

HitdbSave SaveHitdbFile(CoverageTracker* tracker, const std::wstring& path)
{
    if (!tracker || !tracker->initialized) {
        Log::Warn(__func__, "Cannot save .hitdb file: tracker not active");
        return HitdbSave::NothingToSave;
    }
    std::shared_ptr<Database::CoverageDatabase> database = tracker->database;
    if (!database || !database->IsOpen()) {
        Log::Warn(__func__, "Cannot save .hitdb file: no database available");
        return HitdbSave::NothingToSave;
    }
    if (database->Path() != ":memory:") {
        Log::Warn(__func__, "Cannot save .hitdb file: the tracker's database is the file {}, not an in-memory one",
                  database->Path());
        return HitdbSave::NothingToSave;
    }
    if (!database->Compute())
        Log::Warn(__func__, "Failed to compute coverage data: {}", database->LastError());
    if (!database->SaveToFile(path)) {
        Log::Error(__func__, "Failed to save coverage database to: {} - {}", PathToUtf8String(path),
                   database->LastError());
        return HitdbSave::WriteFailed;
    }
    Log::Debug(__func__, "Coverage database saved to: {}", PathToUtf8String(path));
    return HitdbSave::Saved;
}

std::string ReplaceFileByCopy(const std::wstring& source, const std::wstring& destination)
{
    // A new file of its own beside the destination: nothing else there is
    // written or removed, and the copy is removed unless it is moved over
    // the destination.
    Utils::TemporaryFile temporary(destination);
    if (!temporary)
        return Utils::WindowsErrorText(temporary.Error());
    temporary.Close();
    if (!CopyFileW(source.c_str(), temporary.Path().c_str(), FALSE) ||
        !MoveFileExW(temporary.Path().c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Utils::WindowsErrorText(GetLastError());
    temporary.Keep();
    return {};
}

bool SaveRunCoverage(IDebugger& debugger, const std::vector<CoverageTracker*>& trackers,
                     std::vector<std::wstring> mergeSources, std::vector<std::wstring>& temporaryDatabases,
                     const std::wstring& outputPath, Platform::NamedPipeServer* pipeServer)
{
    if (outputPath.empty())
        return false;

    const fs::path parent = fs::path(outputPath).parent_path();
    std::error_code error;
    if (!parent.empty() && !fs::is_directory(parent, error)) {
        Log::Error(__func__, "Parent directory does not exist: {}", PathToUtf8String(parent.wstring()));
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

    const uint64_t firstIndex = mergeSources.size();
    bool trackerFailed = false;
    for (size_t i = 0; i < trackers.size(); ++i) {
        const std::wstring temporary = MakeTemporaryDatabasePath(outputPath, L"run", firstIndex + i);
        temporaryDatabases.push_back(temporary);
        const HitdbSave saved = SaveHitdbFile(trackers[i], temporary);
        if (saved == HitdbSave::Saved) {
            mergeSources.push_back(temporary);
        } else {
            if (saved == HitdbSave::NothingToSave)
                Log::Error(__func__, "Failed to save runtime coverage database to {}", PathToUtf8String(temporary));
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
    Log::Info(__func__, "Merged coverage from {} source(s) into {}", mergeSources.size(), PathToUtf8String(outputPath));
    Send(pipeServer, "Coverage database saved");
    return false;
}
