#pragma once
// The checks every command makes on the paths it is given, before anything
// is analysed, run or written, each giving the one line that says what is
// wrong. Every command lists what it reads and writes, and the checks run in
// one order for all of them:
//   1. device names (FirstDeviceNameRefusal), before any path is opened;
//   2. what an input may be (SettingsFileProblem, and each command's own);
//   3. what the log file may be (StartCommandLogging) and what the output
//      may replace (OutputRefusal): never a file the command reads,
//      quarrow's own program or agents, a library the settings select or
//      its PDB; the log never the output; a database only an empty file or a
//      database; a report never a program, a PDB or a database; and an
//      output only where it can be written and replaced.
// Also the proof, after a save, that the output is found under its name, and
// the note on temporary files that an interrupted save left beside it.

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

// A file of the command's own that its output and log file must never
// replace or append to, and what it is to the command ("the program being
// measured"). A merge's inputs may be its output.
struct ProtectedFile {
    std::wstring path;
    std::string role;
    bool outputMayReplace = false;
};

// The binary and the PDB files the symbol resolver would read for it: the
// PDB under the binary's stem beside it, every PDB path its CodeView records
// name (local paths only), and each such file name beside the binary, all
// beside the binary's final path (its long name, a link resolved) as well as
// beside the path as given.
void AddBinaryAndItsPdbs(std::vector<ProtectedFile>& files, const std::wstring& binary, const std::string& role);

// What a command writes into a file.
enum class OutputKind {
    Database,  // replaces only an empty file or a database
    Report,    // replaces anything but a program, a PDB or a database
};

// What one command reads and writes.
struct CommandFiles {
    std::vector<ProtectedFile> reads;
    std::wstring output;  // empty: none (or a folder, which the command checks itself)
    OutputKind outputKind = OutputKind::Database;
    const DebuggerFilter* filter = nullptr;  // the settings in use, for the libraries under modules:

    // "the coverage database" or "the report", as the refusals name it.
    std::string_view OutputName() const;
};

// The line that refuses a log file (as the options give it, or the default)
// that is one of the command's files or its output, or none. The log and the
// output are compared by their final folder and name, whether or not either
// exists yet.
std::optional<std::string> LogFileRefusal(const LogOptions& options, const CommandFiles& files);

// Starts logging once the log file passed LogFileRefusal; the refusal is the
// one console line. False when refused or when logging cannot start.
bool StartCommandLogging(const LogOptions& options, const CommandFiles& files);

// The line that refuses the command's file output, or none: one of its own
// files, a library the settings select or that library's PDB, a file of a
// kind it does not replace, or a place where it cannot be written
// (OutputFileProblem).
std::optional<std::string> OutputRefusal(const CommandFiles& files);

// Why a file output cannot be written at the path, or none: a name Windows
// does not allow (a forbidden character, more than 255 characters), a
// folder at the path, a folder for it that does not exist or is a file, or
// a folder in which no file can be made (a new file beside the output, as
// the save makes one, is created and removed again, and so is one under the
// output's own name when nothing is there yet, which must then be found
// again under that very name). An existing output must be replaceable: not
// read-only, and open for writing with the access the save takes.
std::optional<std::string> OutputFileProblem(const std::wstring& output);
// The same for an output that is a folder (a report): the name, a file at
// the path, and, when it must exist already, whether it does.
std::optional<std::string> OutputFolderProblem(const std::wstring& output, bool mustExist);
// The line for an output whose folder does not exist (also when the folder
// went away while a run was under way).
std::string MissingOutputFolderLine(const std::wstring& folder);

// After a save: the line that says the output is not found under the very
// name it was written to (the file system kept it under another), or none.
std::optional<std::string> SavedOutputProblem(const std::wstring& output);

// Why the settings file given cannot be read as one, when the reason lies in
// the path rather than the content: nothing there, a folder, or no regular
// file (a device or a pipe); or none.
std::optional<std::string> SettingsFileProblem(const std::wstring& path);

// Names, in one warning line on standard error (and in the log), the files
// beside the output that an interrupted save of it left behind; removes none.
void ReportLeftoverTemporaries(const std::wstring& output);
