#pragma once
// Saving a run's coverage into the one database at the output path: a single
// tracker straight to the path; otherwise every tracker to a temporary
// database beside the output, then the temporaries (baselines first) copied
// (one) or merged (several) into it.

#include <cstdint>
#include <string>
#include <vector>

class CoverageTracker;
class IDebugger;
namespace Platform {
class NamedPipeServer;
}

// <folder of base>\<stem of base>.<tag>.<process id>-<steady ns>-<index>.hitdb;
// the current directory when the base has no folder.
std::wstring MakeTemporaryDatabasePath(const std::wstring& basePath, const std::wstring& tag, uint64_t index);

// Removes the files; a missing file is no error, other errors only warn.
void CleanupTemporaryFiles(const std::vector<std::wstring>& paths);

// What became of one tracker's save.
enum class HitdbSave {
    Saved,
    NothingToSave,  // no active tracker or no in-memory database: only warned
    WriteFailed,    // reported at ERROR, naming the file and the reason
};

// Computes the tracker's in-memory database and saves it to the path.
HitdbSave SaveHitdbFile(CoverageTracker* tracker, const std::wstring& path);

// Returns true when the save FAILED. Temporary paths handed out are appended
// to temporaryDatabases for the caller to remove.
bool SaveRunCoverage(IDebugger& debugger, const std::vector<CoverageTracker*>& trackers,
                     std::vector<std::wstring> mergeSources, std::vector<std::wstring>& temporaryDatabases,
                     const std::wstring& outputPath, Platform::NamedPipeServer* pipeServer);

// Copies the file over the destination through a temporary beside it, so
// that a failure part-way never leaves a half-written file at the
// destination. Empty on success, else the system's message.
std::string ReplaceFileByCopy(const std::wstring& source, const std::wstring& destination);
