#include "cli/PathChecks.h"

#include "cli/CommandShared.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/FileIdentity.h"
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

constexpr size_t kMaxFileNameLength = 255;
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

// The name's own faults: characters Windows refuses, and a length past what
// a file name may have.
std::optional<std::string> NameProblem(const std::wstring& output)
{
    if (const auto forbidden = PathGrammar::FindForbiddenCharacter(output)) {
        const wchar_t c = forbidden->character;
        const std::string shown = c < 32 ? fmt::format("U+{:04X}", static_cast<unsigned>(c))
                                         : "'" + ShownText(std::wstring(1, c)) + "'";
        return fmt::format("'{}' contains the character {}, which Windows does not allow in a file name",
                           ShownText(std::wstring(forbidden->element)), shown);
    }
    const size_t length = PathGrammar::LastElement(output).size();
    if (length > kMaxFileNameLength)
        return fmt::format("the output's name is {} characters long, and Windows allows at most {} in a file name",
                           length, kMaxFileNameLength);
    return std::nullopt;
}

std::string CannotWriteInFolderLine(const std::wstring& folder, uint32_t error)
{
    return fmt::format("cannot write in the output folder {}: {}", ShownText(folder),
                       Utils::WindowsErrorText(error));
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
    const std::string pdbRole = "the PDB of " + role;
    files.push_back({fs::path(binary).replace_extension(L".pdb").wstring(), pdbRole});
    const std::wstring folder = PathGrammar::ParentPath(binary);
    for (const Utils::CodeViewRecord& record : Utils::ReadCodeViewRecords(binary)) {
        const std::wstring path = Utils::FromUtf8(record.path);
        if (path.empty() || IsNetworkOrDevicePath(path))
            continue;
        files.push_back({path, pdbRole});
        const std::wstring name(PathGrammar::LastElement(path));
        if (!name.empty() && name != L"." && name != L"..")
            files.push_back({folder.empty() ? name : Utils::AppendPathElement(folder, name), pdbRole});
    }
}

std::optional<std::string> SameFileRefusal(const std::wstring& output, const std::vector<ProtectedFile>& files,
                                           std::string_view outputName)
{
    // A device is never opened only to compare it.
    if (PathGrammar::IsDeviceFileName(output))
        return std::nullopt;
    const std::optional<Utils::FileIdentity> identity = Utils::IdentityOf(output);
    if (!identity)
        return std::nullopt;
    for (const ProtectedFile& file : files) {
        if (!PathGrammar::IsDeviceFileName(file.path) && Utils::IdentityOf(file.path) == identity)
            return fmt::format("'{}' is {}; give {} another name", NameOf(file.path), file.role, outputName);
    }
    return std::nullopt;
}

bool InitializeCommandLogging(const LogOptions& options, const std::vector<ProtectedFile>& ownFiles)
{
    if (const std::optional<std::string> refusal = SameFileRefusal(options.file, ownFiles, "the log file")) {
        std::cerr << "quarrow: " << *refusal << std::endl;
        return false;
    }
    return InitializeLogging(options);
}

std::optional<std::string> SelectedModuleRefusal(const std::wstring& output, const DebuggerFilter& filter,
                                                 std::string_view outputName)
{
    if (!filter.HasModuleSelections() || !PathGrammar::IsRegularFile(output) || !Utils::ReadPeHeaderFromFile(output))
        return std::nullopt;
    const std::wstring modulePath = Utils::GetLongPath(Utils::GetFinalPath(output));
    if (!filter.GetSettings().IsModuleIncluded(modulePath, filter.GetTargetName()))
        return std::nullopt;
    return fmt::format("'{}' is a module that the settings select under modules:; give {} another name",
                       NameOf(output), outputName);
}

std::optional<std::string> OutputFileProblem(const std::wstring& output)
{
    if (std::optional<std::string> problem = NameProblem(output))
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
    // And the output's own name, which the file system may refuse where the
    // shorter new file's was taken. The file goes when its handle closes.
    if (!Exists(output)) {
        const Utils::UniqueHandle file(CreateFileW(output.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file.Valid()) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                return fmt::format("cannot create the output {}: {}", ShownText(output),
                                   Utils::WindowsErrorText(error));
        }
    }
    return std::nullopt;
}

std::optional<std::string> OutputFolderProblem(const std::wstring& output, bool mustExist)
{
    if (std::optional<std::string> problem = NameProblem(output))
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

std::optional<std::string> SettingsFileProblem(const std::wstring& path)
{
    if (IsDirectory(path))
        return fmt::format("the settings file {} is a folder, not a file", ShownText(path));
    return std::nullopt;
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
