// The discover tool: executables that could be measured and coverage
// databases already on disk under a directory tree, with the settings file
// nearest to each executable.

#include "mcp/CoverageTools.h"
#include "mcp/ToolContext.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

namespace Mcp {

namespace fs = std::filesystem;

namespace {

// Walks a directory tree for executables and coverage databases and turns the findings into the
// JSON answer of the discover tool. ToolContext::Discover chooses the root, from the argument,
// then the workspace root, then the process's working directory, and hands it to SearchWorkspace.
// That function keeps its own stack of open directory iterators, filters out links and build or
// tool directories, and looks up the nearest settings file for an executable it lists, using a
// cache that lives for one search. Failures travel back as text in the search result, and Discover
// checks that text before it reads the lists.
constexpr std::string_view SkippedDirectories[] = {".git", ".svn", "node_modules", ".vs", "vcpkg_installed",
                                                   "CMakeFiles"};
constexpr wchar_t ConfigFileName[] = L".quarrow.yaml";
// Far more levels than any real tree has; ends a walk upward through paths
// that never reach the root.
constexpr int MaxUpwardSteps = 4096;

// The write time serves only to sort the databases newest first; it is dropped when the paths and
// names are moved into the search result.
struct DatabaseFound {
    fs::file_time_type written;
    std::string path;
    std::string fileName;
};

using DirectoryIdentity = std::tuple<DWORD, DWORD, DWORD>;

// Volume and file index of a directory, so that a directory reached again
// through a link is not walked twice.
std::optional<DirectoryIdentity> IdentityOf(const fs::path& directory)
{
    // FILE_FLAG_BACKUP_SEMANTICS is required, because CreateFileW does not open a directory
    // without it. Asking for attributes only and sharing read, write and delete keeps the handle
    // from getting in the way of a build that is using the directory.
    const HANDLE handle = CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    // An index of zero is taken as no identity. If it were accepted, two directories on one volume
    // that both report zero would look like the same one and the second would be skipped.
    if (!read || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0))
        return std::nullopt;
    return DirectoryIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// A directory link: a symbolic link, a junction or another reparse point that
// stands for a name elsewhere. Other reparse points (cloud-file placeholders,
// deduplicated folders) hold their own contents and are walked; one whose
// tag cannot be read counts as a link (Wine reports no tag for its links).
bool IsDirectoryLink(const fs::path& directory)
{
    // GetFileAttributesW describes the link itself, not what it points to, so the reparse flag is
    // visible here. When the attributes cannot be read the answer is false, and the later attempt
    // to open the directory decides.
    const DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(directory.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    FindClose(search);
    // FindFirstFileW puts the reparse tag in dwReserved0 when the entry has the reparse attribute,
    // which was established above.
    const DWORD tag = found.dwReserved0;
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

bool IsRegular(const fs::path& path)
{
    // The error_code overload does not throw for a path that cannot be examined; such a path
    // counts as not being a file, so the upward search simply goes on.
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

std::string CurrentDirectory()
{
    std::wstring buffer(260, L'\0');
    // GetCurrentDirectoryW returns the length without the terminator when the path fits, but the
    // needed size including it when it does not. For a path of 300 characters the first call
    // returns 301, the buffer grows to 301, and the second call returns 300, which is below 301
    // and ends the loop. It is a loop because the directory can change between two calls.
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return Utils::ToUtf8(buffer);
        }
        buffer.resize(length);
    }
}

// Compares characters exactly, so both sides must already be in the form NormalizePathForCompare
// gives them.
bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Changes A to Z only and ignores the locale, so the result has the same length and other letters
// stay as they are.
std::wstring AsciiLower(std::wstring_view text)
{
    std::wstring lower(text);
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return lower;
}

// The whole name must match, ignoring ASCII case: ".GIT" is skipped, "my.git" is not. Both sides
// are lowered because the table itself holds capitals.
bool IsSkippedDirectory(std::string_view name)
{
    const std::string lower = Utils::ToLowerAscii(name);
    return std::any_of(std::begin(SkippedDirectories), std::end(SkippedDirectories),
                       [&](std::string_view skipped) { return Utils::ToLowerAscii(skipped) == lower; });
}

// A substring test, so "CoreTests.exe" matches but so does "latest.exe". Treat the result as a
// hint: it moves an entry up the list and is reported, but excludes nothing.
bool LooksLikeTest(std::string_view name)
{
    const std::string lower = Utils::ToLowerAscii(name);
    return lower.find("test") != std::string::npos || lower.find("spec") != std::string::npos;
}

// Looks for the settings file in the executable's directory and then upward, up to and including
// the root. The result is cached under the starting directory, and so is an empty one, so many
// executables in one folder cost a single walk. A cache must not be reused with another root,
// since the root is not part of the key.
std::string FindNearestConfig(const fs::path& executable, const fs::path& root,
                              std::map<std::wstring, std::string>& cache)
{
    const fs::path start = executable.parent_path();
    if (const auto cached = cache.find(start.wstring()); cached != cache.end())
        return cached->second;

    // Compared in normal form, so that a root written with a trailing
    // separator, "." or ".." elements or in other letter case still ends the walk.
    const std::optional<std::wstring> normalRoot = NormalizePathForCompare(root.wstring());
    std::string found;
    fs::path current = start;
    for (int step = 0; step < MaxUpwardSteps && !current.empty(); ++step) {
        const fs::path candidate = current / ConfigFileName;
        // The file is tested before the stop conditions, so the root itself is still examined. For
        // root C:\w and C:\w\out\bin\a.exe the order is C:\w\out\bin, C:\w\out, C:\w, and then the
        // walk ends.
        if (IsRegular(candidate)) {
            found = Utils::ToUtf8(candidate.wstring());
            break;
        }
        const std::optional<std::wstring> normal = NormalizePathForCompare(current.wstring());
        if (!normal || !normalRoot || *normal == *normalRoot || !StartsWith(*normal, *normalRoot))
            break;
        // The parent of a drive root is that root again, and the parent of a single relative name
        // is empty; either one means there is nothing further up.
        const fs::path parent = current.parent_path();
        if (parent == current || parent.empty())
            break;
        current = parent;
    }
    cache[start.wstring()] = found;
    return found;
}

// On failure only root and error are filled in and the lists stay empty, so callers must look at
// error first.
WorkspaceSearch SearchWorkspace(const std::string& root)
{
    WorkspaceSearch search;
    search.root = root;
    const fs::path rootPath(Utils::FromUtf8(root));
    std::error_code error;
    if (rootPath.empty() || !fs::is_directory(rootPath, error) || error) {
        search.error = "'" + root + "' is not a directory that could be searched.";
        return search;
    }

    const auto options = fs::directory_options::skip_permission_denied;
    // The top of the stack is the directory being read, which makes the walk depth-first. Keeping
    // one iterator for each level lets a directory that fails be dropped while its parents carry
    // on.
    std::vector<fs::directory_iterator> stack;
    stack.emplace_back(rootPath, options, error);
    if (error) {
        search.error = "'" + root + "' could not be searched: " + error.message();
        return search;
    }
    std::set<DirectoryIdentity> visited;
    if (const auto identity = IdentityOf(rootPath))
        visited.insert(*identity);

    std::map<std::wstring, std::string> configCache;
    std::vector<DatabaseFound> databases;
    int64_t entries = 0;
    while (!stack.empty()) {
        // This reference dies as soon as the stack is pushed or popped. The entry is therefore
        // copied and the iterator advanced before anything below can change the stack; keep that
        // order.
        fs::directory_iterator& level = stack.back();
        if (level == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level;
        std::error_code step;
        level.increment(step);
        // Only the directory is given up. The entry copied before the failed step is still handled
        // below.
        if (step)
            stack.pop_back(); // this directory cannot be read further

        // Files, directories and skipped names all count towards the limit. The entry that exceeds
        // it is not handled, but what was found before is still sorted and returned.
        if (++entries > DiscoverEntryLimit) {
            search.stoppedAtEntryLimit = true;
            break;
        }
        std::error_code kind;
        if (entry.is_directory(kind)) {
            if (IsSkippedDirectory(Utils::ToUtf8(entry.path().filename().wstring())))
                continue;
            if (IsDirectoryLink(entry.path()))
                continue; // what it names may lie outside the root
            // A directory without an identity cannot be compared with earlier ones and is walked
            // anyway.
            if (const auto identity = IdentityOf(entry.path()); identity && !visited.insert(*identity).second)
                continue; // reached again through a link: walked already
            std::error_code open;
            fs::directory_iterator below(entry.path(), options, open);
            if (!open)
                stack.push_back(std::move(below));
            continue;
        }
        if (kind)
            continue;
        const std::wstring extension = AsciiLower(entry.path().extension().wstring());
        if (extension == L".exe") {
            // Counted before the list limit is checked, so the total keeps growing after the list
            // is full. Discover compares the two to tell whether entries were left out.
            ++search.totalExecutables;
            if (search.executables.size() >= DiscoverListLimit)
                continue;
            DiscoveredExecutable executable;
            executable.path = Utils::ToUtf8(entry.path().wstring());
            executable.fileName = Utils::ToUtf8(entry.path().filename().wstring());
            executable.nearestConfigPath = FindNearestConfig(entry.path(), rootPath, configCache);
            // True only when the settings file lies beside the executable; one found higher up
            // gives a nearestConfigPath but leaves this false.
            executable.hasCoverageConfig =
                !executable.nearestConfigPath.empty() &&
                fs::path(Utils::FromUtf8(executable.nearestConfigPath)).parent_path() == entry.path().parent_path();
            executable.looksLikeTest = LooksLikeTest(executable.fileName);
            search.executables.push_back(std::move(executable));
        } else if (extension == L".hitdb") {
            ++search.totalDatabases;
            std::error_code time;
            fs::file_time_type written = entry.last_write_time(time);
            // A database whose time cannot be read gets the earliest possible time and so sorts
            // last instead of being lost.
            if (time)
                written = fs::file_time_type::min();
            databases.push_back({written, Utils::ToUtf8(entry.path().wstring()),
                                 Utils::ToUtf8(entry.path().filename().wstring())});
        }
    }

    // Probable tests come first, then names in byte order. Entries with equal names keep the order
    // in which the walk met them.
    std::stable_sort(search.executables.begin(), search.executables.end(),
                     [](const DiscoveredExecutable& a, const DiscoveredExecutable& b) {
                         if (a.looksLikeTest != b.looksLikeTest)
                             return a.looksLikeTest;
                         return a.fileName < b.fileName;
                     });
    std::stable_sort(databases.begin(), databases.end(),
                     [](const DatabaseFound& a, const DatabaseFound& b) { return a.written > b.written; });
    // The databases were gathered without a limit and cut only after sorting, so the newest ones
    // are kept. The strings are moved out, so the local list must not be read afterwards.
    for (size_t i = 0; i < databases.size() && i < DiscoverListLimit; ++i)
        search.databases.push_back({std::move(databases[i].path), std::move(databases[i].fileName)});
    return search;
}

MCP::ToolExecutorResult ToolContext::Discover(const nlohmann::json& arguments)
{
    std::string root = GetStringArgument(arguments, "root").value_or(WorkspaceRoot());
    if (root.empty())
        root = CurrentDirectory();
    if (root.empty())
        return ErrorResult("No directory to search: this server was started with no workspace root and its working "
                           "directory could not be read. Pass root explicitly.");

    const WorkspaceSearch search = SearchWorkspace(root);
    if (!search.error.empty())
        return ErrorResult(search.error);

    nlohmann::json answer = nlohmann::json::object();
    answer["root"] = search.root;
    answer["totalExecutables"] = search.totalExecutables;
    answer["totalDatabases"] = search.totalDatabases;
    nlohmann::json executables = nlohmann::json::array();
    for (const auto& executable : search.executables) {
        nlohmann::json item = {{"fileName", executable.fileName},
                               {"hasCoverageConfig", executable.hasCoverageConfig},
                               {"looksLikeTest", executable.looksLikeTest},
                               {"path", executable.path}};
        // The key is left out when no file was found, and the nextStep text relies on its absence
        // to say that one has to be written.
        if (!executable.nearestConfigPath.empty())
            item["nearestConfigPath"] = executable.nearestConfigPath;
        executables.push_back(std::move(item));
    }
    answer["executables"] = std::move(executables);
    nlohmann::json databases = nlohmann::json::array();
    for (const auto& database : search.databases)
        databases.push_back({{"fileName", database.fileName}, {"path", database.path}});
    answer["databases"] = std::move(databases);

    // The entry limit is tested first, because after an early stop the totals are themselves
    // incomplete and comparing them with the lists would say too little.
    if (search.stoppedAtEntryLimit)
        answer["truncation"] =
            fmt::format("The search stopped after {} entries, so these lists are a sample rather than everything under "
                        "'{}'. Pass a narrower root - the build output directory rather than the repository - to see "
                        "all of it.",
                        DiscoverEntryLimit, search.root);
    else if (search.executables.size() < static_cast<size_t>(search.totalExecutables) ||
             search.databases.size() < static_cast<size_t>(search.totalDatabases))
        answer["truncation"] = fmt::format("Found {} executables and {} coverage databases; the {} most likely of each "
                                           "are listed. Pass a narrower root to see the rest.",
                                           search.totalExecutables, search.totalDatabases, DiscoverListLimit);

    if (!search.executables.empty())
        answer["nextStep"] =
            "Pass an executable's path to run to measure it, or a database's path to open_coverage to inspect coverage "
            "that already exists. Where hasCoverageConfig is false, pass that entry's nearestConfigPath to run as "
            "config_path; where there is no nearestConfigPath either, a .quarrow.yaml has to be written before run "
            "will accept the target.";
    else if (!search.databases.empty())
        answer["nextStep"] = "No executables were found, but coverage databases were. Pass one to open_coverage to "
                             "inspect coverage that already exists.";
    else
        answer["nextStep"] = fmt::format("Nothing to measure was found under '{}'. Build the test executable first, or "
                                         "pass a root that contains one.",
                                         search.root);
    return StructuredResult(std::move(answer));
}

} // namespace Mcp
