#pragma once
// The checks every command makes on the paths it is given, before anything
// is analysed, run or written, each giving the one line that says what is
// wrong: a path named like a Windows device, an output that is one of the
// command's own inputs, an output that cannot be written where it is to go
// (with one wording per cause for analyze, merge, convert and a measure
// run), and a settings path that names a folder. Also the note on temporary
// files that an interrupted save left beside an output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DebuggerFilter;
struct LogOptions;

// A path the user gave and what it is, in the words of the device-name line
// ("the program", "the settings file", "the output").
struct GivenPath {
    std::wstring path;
    std::string_view what;
    bool folder = false;
};

// The device-name line for the first of the paths whose name Windows keeps
// for a device, or none. Empty paths are passed over.
std::optional<std::string> FirstDeviceNameRefusal(const std::vector<GivenPath>& paths);

// A file that an output must never replace, and what it is to the command
// ("the program being measured").
struct ProtectedFile {
    std::wstring path;
    std::string role;
};

// The binary and the PDB files the symbol resolver would read for it: the
// PDB under the binary's stem beside it, every PDB path its CodeView records
// name (local paths only), and each such file name beside the binary.
void AddBinaryAndItsPdbs(std::vector<ProtectedFile>& files, const std::wstring& binary, const std::string& role);

// The line that refuses an output that is one of the files, compared by
// file identity (so that other spellings of a path are caught), or none.
// `outputName` says what the output is ("the coverage database").
std::optional<std::string> SameFileRefusal(const std::wstring& output, const std::vector<ProtectedFile>& files,
                                           std::string_view outputName);

// Starts logging for a command whose own files (inputs and outputs) are
// given: a log file that is one of them is refused with one console line,
// since lines appended to it would damage it. False when refused or when
// logging cannot start.
bool InitializeCommandLogging(const LogOptions& options, const std::vector<ProtectedFile>& ownFiles);

// The line that refuses an output that is an existing program or library
// which the settings select for measuring under modules:, or none.
std::optional<std::string> SelectedModuleRefusal(const std::wstring& output, const DebuggerFilter& filter,
                                                 std::string_view outputName);

// Why a file output cannot be written at the path, or none: a name Windows
// does not allow (a forbidden character, more than 255 characters), a
// folder at the path, a folder for it that does not exist or is a file, or
// a folder in which no file can be made (a new file beside the output, as
// the save makes one, is created and removed again, and so is one under the
// output's own name when nothing is there yet).
std::optional<std::string> OutputFileProblem(const std::wstring& output);
// The same for an output that is a folder (a report): the name, a file at
// the path, and, when it must exist already, whether it does.
std::optional<std::string> OutputFolderProblem(const std::wstring& output, bool mustExist);
// The line for an output whose folder does not exist (also when the folder
// went away while a run was under way).
std::string MissingOutputFolderLine(const std::wstring& folder);

// Why the settings file given cannot be read as one, when the reason lies in
// the path rather than the content: a folder at the path; or none.
std::optional<std::string> SettingsFileProblem(const std::wstring& path);

// Names, in one warning line on standard error (and in the log), the files
// beside the output that an interrupted save of it left behind; removes none.
void ReportLeftoverTemporaries(const std::wstring& output);
