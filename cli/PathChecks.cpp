#include "cli/PathChecks.h"

#include "cli/CommandShared.h"
#include "engine/ProcessMachine.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/FileIdentity.h"
#include "foundation/FileKind.h"
#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/PeHeader.h"
#include "foundation/SystemUtils.h"
#include "foundation/TemporaryFile.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;
namespace PathGrammar = Utils::PathGrammar;

namespace {

// A warning names this many leftover files at most, and counts the rest.
constexpr size_t kMostLeftoversNamed = 10;

std::string NameOf(const std::wstring& path)
{
    return ShownText(std::wstring(PathGrammar::LastElement(path)));
}

bool Exists(const std::wstring& path)
{
    std::error_code error;
    return fs::exists(fs::path(path), error);
}

bool IsDirectory(const std::wstring& path)
{
    std::error_code error;
    return fs::is_directory(fs::path(path), error);
}

// A path that reaches another machine or a device by its form: never opened
// only to compare it.
bool IsNetworkOrDevicePath(const std::wstring& path)
{
    return (path.size() >= 2 && PathGrammar::IsSeparator(path[0]) && PathGrammar::IsSeparator(path[1])) ||
           PathGrammar::RootNameLength(path) == 3 || PathGrammar::IsDeviceFileName(path);
}

std::string CannotWriteInFolderLine(const std::wstring& folder, uint32_t error)
{
    return fmt::format("cannot write in the output folder {}: {}", ShownText(folder),
                       Utils::WindowsErrorText(error));
}

std::string NameNotKeptLine(const std::wstring& output)
{
    return fmt::format("the file system does not keep the name of the output {}: a file made under it is not found "
                       "again under that name; give the output a shorter name",
                       ShownText(output));
}

// The line that refuses a path that is one of the files, compared by file
// identity (so that other spellings of a path are caught), or none.
// `pathName` says what the path is to be ("the coverage database").
std::optional<std::string> SameFileRefusal(const std::wstring& path, const std::vector<ProtectedFile>& files,
                                           std::string_view pathName)
{
    // A device is never opened only to compare it.
    if (PathGrammar::IsDeviceFileName(path))
        return std::nullopt;
    const std::optional<Utils::FileIdentity> identity = Utils::IdentityOf(path);
    if (!identity)
        return std::nullopt;
    for (const ProtectedFile& file : files) {
        if (!PathGrammar::IsDeviceFileName(file.path) && Utils::IdentityOf(file.path) == identity)
            return fmt::format("'{}' is {}; give {} another name", NameOf(file.path), file.role, pathName);
    }
    return std::nullopt;
}

// quarrow's own program and its agents, beside it.
std::vector<ProtectedFile> OwnFiles()
{
    const std::wstring program = Utils::GetExecutablePath();
    if (program.empty())
        return {};
    const std::wstring folder = PathGrammar::ParentPath(program);
    return {{program, "quarrow's own program"},
            {Utils::AppendPathElement(folder, ProcessMachine(false).AgentFileName()), "quarrow's agent"},
            {Utils::AppendPathElement(folder, ProcessMachine(true).AgentFileName()), "quarrow's 32-bit agent"}};
}

// The line that refuses a path that is an existing program or library which
// the settings select for measuring under modules:, or the PDB beside such a
// library under its own name, or none.
std::optional<std::string> SelectedModuleRefusal(const std::wstring& path, const DebuggerFilter* filter,
                                                 std::string_view pathName)
{
    if (!filter || !filter->HasModuleSelections() || !PathGrammar::IsRegularFile(path))
        return std::nullopt;
    const auto selected = [filter](const std::wstring& image) {
        return Utils::ReadPeHeaderFromFile(image) &&
               filter->GetSettings().IsModuleIncluded(Utils::GetLongPath(Utils::GetFinalPath(image)),
                                                      filter->GetTargetName());
    };
    if (selected(path))
        return fmt::format("'{}' is a module that the settings select under modules:; give {} another name",
                           NameOf(path), pathName);
    if (Utils::KindOfFile(path) != Utils::FileKind::Pdb)
        return std::nullopt;
    const fs::path pdb(Utils::GetFinalPath(path));
    for (const wchar_t* extension : {L".dll", L".exe"}) {
        const std::wstring image = fs::path(pdb).replace_extension(extension).wstring();
        if (PathGrammar::IsRegularFile(image) && selected(image))
            return fmt::format("'{}' is the PDB of '{}', a module that the settings select under modules:; give {} "
                               "another name",
                               NameOf(path), NameOf(image), pathName);
    }
    return std::nullopt;
}

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A path as the file system names it: the final path of what exists (its
// long name, a link resolved), else the final path of its folder with the
// name as Windows reads it (trailing dots and blanks dropped).
std::wstring ComparableForm(const std::wstring& path)
{
    if (Utils::IdentityOf(path))
        return Utils::GetFinalPath(path);
    const std::wstring full = PathGrammar::TryFullPath(path);
    if (full.empty())
        return path;
    const std::wstring folder = PathGrammar::ParentPath(full);
    return Utils::AppendPathElement(Utils::GetFinalPath(folder), std::wstring(PathGrammar::LastElement(full)));
}

// Whether two paths name one file, or would once it is made.
bool SameFileOrName(const std::wstring& a, const std::wstring& b)
{
    const std::optional<Utils::FileIdentity> first = Utils::IdentityOf(a);
    const std::optional<Utils::FileIdentity> second = Utils::IdentityOf(b);
    if (first && second)
        return *first == *second;
    return EqualIgnoringCase(ComparableForm(a), ComparableForm(b));
}

// Whether a file is listed in its folder under the name of the path (or its
// short 8.3 alias): a file system that cannot hold a name stores the file
// under a cut name, which other lookups may still find.
bool FoundUnderItsName(const std::wstring& path)
{
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW(path.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    const std::wstring full = PathGrammar::TryFullPath(path);
    const std::wstring_view name = PathGrammar::LastElement(full.empty() ? path : full);
    return EqualIgnoringCase(name, entry.cFileName) || EqualIgnoringCase(name, entry.cAlternateFileName);
}

// Why an existing output cannot be replaced, or none: the read-only
// attribute, or a file that cannot be opened for writing as the save opens
// it (with the right to move a file over it where others allow that, else
// for writing in place).
std::optional<std::string> ReplaceProblem(const std::wstring& output)
{
    const DWORD attributes = GetFileAttributesW(output.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return fmt::format("the output {} is read-only, and quarrow does not replace a read-only file",
                           ShownText(output));
    DWORD error = 0;
    for (const DWORD access : {GENERIC_READ | GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE}) {
        const Utils::UniqueHandle file(CreateFileW(output.c_str(), access,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Valid())
            return std::nullopt;
        error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION)
            break;
    }
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
        return fmt::format("the output {} is open in another program that lets no one else write it; close it "
                           "there, or give the output another name",
                           ShownText(output));
    return fmt::format("cannot replace the output {}: {}", ShownText(output), Utils::WindowsErrorText(error));
}

} // namespace

std::optional<std::string> FirstDeviceNameRefusal(const std::vector<GivenPath>& paths)
{
    for (const GivenPath& given : paths) {
        if (given.path.empty())
            continue;
        if (std::optional<std::string> refusal = DeviceNameRefusal(given.path, given.what, given.folder))
            return refusal;
    }
    return std::nullopt;
}

void AddBinaryAndItsPdbs(std::vector<ProtectedFile>& files, const std::wstring& binary, const std::string& role)
{
    if (binary.empty())
        return;
    files.push_back({binary, role});
    if (!PathGrammar::IsRegularFile(binary))
        return;
    // The resolver looks beside the binary's final path: a short 8.3 name or
    // a link of another name leads it to other PDB names than the path given.
    std::vector<std::wstring> folders;
    const std::string pdbRole = "the PDB of " + role;
    for (const std::wstring& path : {binary, Utils::GetFinalPath(binary)}) {
        if (path.empty())
            continue;
        files.push_back({fs::path(path).replace_extension(L".pdb").wstring(), pdbRole});
        folders.push_back(PathGrammar::ParentPath(path));
    }
    for (const Utils::CodeViewRecord& record : Utils::ReadCodeViewRecords(binary)) {
        const std::wstring path = Utils::FromUtf8(record.path);
        if (path.empty() || IsNetworkOrDevicePath(path))
            continue;
        files.push_back({path, pdbRole});
        const std::wstring name(PathGrammar::LastElement(path));
        if (name.empty() || name == L"." || name == L"..")
            continue;
        for (const std::wstring& folder : folders)
            files.push_back({folder.empty() ? name : Utils::AppendPathElement(folder, name), pdbRole});
    }
}

std::string_view CommandFiles::OutputName() const
{
    return outputKind == OutputKind::Database ? "the coverage database" : "the report";
}

std::optional<std::string> LogFileRefusal(const LogOptions& options, const CommandFiles& files)
{
    constexpr std::string_view kLogFile = "the log file";
    const std::wstring log = LogFileOf(options);
    // A device name is the log set-up's own refusal.
    if (log.empty() || PathGrammar::IsDeviceFileName(log))
        return std::nullopt;
    if (std::optional<std::string> refusal = SameFileRefusal(log, files.reads, kLogFile))
        return refusal;
    if (std::optional<std::string> refusal = SameFileRefusal(log, OwnFiles(), kLogFile))
        return refusal;
    if (std::optional<std::string> refusal = SelectedModuleRefusal(log, files.filter, kLogFile))
        return refusal;
    // The log and the output are one file even when neither exists yet: the
    // save would replace the log, and later log lines would land in the
    // output.
    if (files.output.empty() || PathGrammar::IsDeviceFileName(files.output) || !SameFileOrName(log, files.output))
        return std::nullopt;
    // The log the user did not name is not theirs to rename.
    if (options.file.empty())
        return fmt::format("'{}' is quarrow's log file; give {} another name", NameOf(files.output),
                           files.OutputName());
    return fmt::format("'{}' is {} being written; give the log file another name", NameOf(files.output),
                       files.OutputName());
}

bool StartCommandLogging(const LogOptions& options, const CommandFiles& files)
{
    if (const std::optional<std::string> refusal = LogFileRefusal(options, files)) {
        std::cerr << "quarrow: " << *refusal << std::endl;
        return false;
    }
    return InitializeLogging(options);
}

std::optional<std::string> OutputRefusal(const CommandFiles& files)
{
    const std::wstring& output = files.output;
    if (output.empty() || PathGrammar::IsDeviceFileName(output))
        return std::nullopt;
    const std::string_view outputName = files.OutputName();
    std::vector<ProtectedFile> inputs;
    for (const ProtectedFile& file : files.reads) {
        if (!file.outputMayReplace)
            inputs.push_back(file);
    }
    for (const std::vector<ProtectedFile>& protectedFiles : {inputs, OwnFiles()}) {
        if (std::optional<std::string> refusal = SameFileRefusal(output, protectedFiles, outputName))
            return refusal;
    }
    if (std::optional<std::string> refusal = SelectedModuleRefusal(output, files.filter, outputName))
        return refusal;
    // What is there already, by its first bytes.
    const Utils::FileKind kind = Utils::KindOfFile(output);
    if (files.outputKind == OutputKind::Database && !Utils::DatabaseMayReplace(kind)) {
        const std::string what = kind == Utils::FileKind::Other
                                     ? std::string("is not a coverage database")
                                     : fmt::format("is {}, not a coverage database", Utils::DescribeFileKind(kind));
        return fmt::format("the output {} {}; quarrow does not replace it: give the coverage database another name",
                           ShownText(output), what);
    }
    if (files.outputKind == OutputKind::Report && !Utils::ReportMayReplace(kind))
        return fmt::format("the output {} is {}, not a report; quarrow does not replace it: give the report another "
                           "name",
                           ShownText(output), Utils::DescribeFileKind(kind));
    return OutputFileProblem(output);
}

std::optional<std::string> OutputFileProblem(const std::wstring& output)
{
    if (std::optional<std::string> problem = FileNameProblem(output, "the output"))
        return problem;
    if (IsDirectory(output))
        return fmt::format("the output {} is a folder, not a file", ShownText(output));
    std::wstring folder = PathGrammar::ParentPath(output);
    if (!folder.empty() && folder != output) {
        if (!Exists(folder))
            return MissingOutputFolderLine(folder);
        if (!IsDirectory(folder))
            return fmt::format("the output folder {} is a file", ShownText(folder));
    }
    if (folder.empty()) {
        std::error_code error;
        folder = fs::current_path(error).wstring();
    }
    // A new file beside the output, as the save makes one, removed again.
    {
        Utils::TemporaryFile probe(output);
        if (!probe) {
            const uint32_t error = probe.Error();
            if (error == ERROR_PATH_NOT_FOUND)
                return MissingOutputFolderLine(folder);
            return CannotWriteInFolderLine(folder, error);
        }
    }
    if (Exists(output))
        return ReplaceProblem(output);
    // And the output's own name, which the file system may refuse where the
    // shorter new file's was taken, or keep cut short (a name longer than its
    // limit in bytes): the file must be found again under that very name.
    // The file goes when its handle closes.
    const Utils::UniqueHandle file(CreateFileW(output.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return fmt::format("cannot create the output {}: {}", ShownText(output), Utils::WindowsErrorText(error));
    } else if (!FoundUnderItsName(output)) {
        return NameNotKeptLine(output);
    }
    return std::nullopt;
}

std::optional<std::string> OutputFolderProblem(const std::wstring& output, bool mustExist)
{
    if (std::optional<std::string> problem = FileNameProblem(output, "the output"))
        return problem;
    if (Exists(output) && !IsDirectory(output))
        return fmt::format("the output {} is a file, not a folder", ShownText(output));
    if (mustExist && !Exists(output))
        return MissingOutputFolderLine(output);
    return std::nullopt;
}

std::string MissingOutputFolderLine(const std::wstring& folder)
{
    return fmt::format("the output folder {} does not exist", ShownText(folder));
}

std::optional<std::string> SavedOutputProblem(const std::wstring& output)
{
    if (FoundUnderItsName(output))
        return std::nullopt;
    return NameNotKeptLine(output);
}

std::optional<std::string> SettingsFileProblem(const std::wstring& path)
{
    switch (Utils::KindOfFile(path)) {
    case Utils::FileKind::Missing:
        return fmt::format("the settings file {} does not exist", ShownText(path));
    case Utils::FileKind::Folder:
        return fmt::format("the settings file {} is a folder, not a file", ShownText(path));
    case Utils::FileKind::Special:
        return fmt::format("the settings file {} is not a regular file", ShownText(path));
    default:
        return std::nullopt;
    }
}

void ReportLeftoverTemporaries(const std::wstring& output)
{
    const std::vector<std::wstring> leftovers = Utils::TemporaryFile::LeftoversBeside(output);
    if (leftovers.empty())
        return;
    std::string names;
    for (size_t i = 0; i < leftovers.size() && i < kMostLeftoversNamed; ++i)
        names += (i == 0 ? "" : ", ") + ShownText(leftovers[i]);
    if (leftovers.size() > kMostLeftoversNamed)
        names += fmt::format(" and {} more", leftovers.size() - kMostLeftoversNamed);
    const std::string line =
        fmt::format("{} {} left from an interrupted save of {} and can be removed", names,
                    leftovers.size() == 1 ? "is" : "are", ShownText(output));
    std::cerr << "quarrow: warning: " << line << std::endl;
    Log::Warn(__func__, "{}", line);
}
