#pragma once
// Saving a run's coverage into the one database at the output path: a single
// tracker straight to the path; otherwise every tracker to a temporary
// database beside the output, then the temporaries (baselines first) copied
// (one) or merged (several) into it.

#include <memory>
#include <string>
#include <vector>

class CoverageTracker;
class IDebugger;
namespace Platform {
class NamedPipeServer;
}
namespace Utils {
class TemporaryFile;
}

// The temporary databases a run made beside its output. Each is a file made
// exclusively under the save's own scheme ("<output>.<8 hex digits>.tmp",
// see foundation/TemporaryFile.h) and removed when its owner goes, so on
// every way out of the run.
using TemporaryDatabases = std::vector<std::unique_ptr<Utils::TemporaryFile>>;

// A new temporary database beside the output, added to the list; null when
// none could be made (logged at ERROR with the reason).
Utils::TemporaryFile* MakeTemporaryDatabase(const std::wstring& outputPath, TemporaryDatabases& temporaries);

// Removes the files and empties the list; a file that cannot be removed is
// warned about.
void CleanupTemporaryFiles(TemporaryDatabases& temporaries);

// What became of one tracker's save.
enum class HitdbSave {
    Saved,
    NothingToSave,  // no active tracker or no in-memory database: only warned
    WriteFailed,    // reported at ERROR, naming the file and the reason
};

// Computes the tracker's in-memory database and saves it to the path, or
// writes it into a new temporary file.
HitdbSave SaveHitdbFile(CoverageTracker* tracker, const std::wstring& path);
HitdbSave SaveHitdbFile(CoverageTracker* tracker, Utils::TemporaryFile& file);

// Returns true when the save FAILED. The temporary databases it makes are
// added to `temporaries` for the caller to remove; `mergeSources` are the
// paths of those written so far (the baselines).
bool SaveRunCoverage(IDebugger& debugger, const std::vector<CoverageTracker*>& trackers,
                     std::vector<std::wstring> mergeSources, TemporaryDatabases& temporaries,
                     const std::wstring& outputPath, Platform::NamedPipeServer* pipeServer);

// Copies the file over the destination through a temporary beside it, so
// that a failure part-way never leaves a half-written file at the
// destination. Empty on success, else the system's message.
std::string ReplaceFileByCopy(const std::wstring& source, const std::wstring& destination);
