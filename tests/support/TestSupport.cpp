/*
 * Locates the fixtures, source tree and build tree for the tests, and does their file,
 * temporary-folder and child-process work. Folder lookups prefer an environment variable; for the
 * fixtures and the build tree an empty answer falls back to a place derived from the running
 * program's own path. File helpers throw on failure, while running a process reports failure as
 * -1.
 */
#include "support/TestSupport.h"

#include "foundation/ChildOutput.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace TestSupport {
namespace {

// An empty path stands for a variable that is unset, empty or too long. When the buffer is too
// small the call returns the needed size, so n >= size means the buffer holds no usable value.
std::filesystem::path FromEnv(const wchar_t* name)
{
    wchar_t buffer[4096];
    DWORD n = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0 || n >= std::size(buffer))
        return {};
    // ctest hands over Unix paths.
    return FromUnixPath(std::wstring(buffer, n));
}

} // namespace

// Only a leading slash marks a Unix path: "/home/x" becomes "Z:\home\x", while "C:/x" keeps its
// slashes.
std::wstring FromUnixPath(std::wstring path)
{
    if (path.empty() || path[0] != L'/')
        return path;
    for (auto& c : path)
        if (c == L'/')
            c = L'\\';
    return L"Z:" + path;
}

std::string NoThirtyTwoBitPrograms()
{
    char buffer[1024];
    const DWORD n = GetEnvironmentVariableA("QUARROW_NO_32BIT_PROGRAMS", buffer, sizeof(buffer));
    if (n == 0)
        return {};
    // A reason too long for the buffer still has to skip the test, so a fixed text replaces it; an
    // empty result would mean that 32-bit programs run.
    return n < sizeof(buffer) ? std::string(buffer, n) : std::string("this machine runs no 32-bit program");
}

std::filesystem::path FixturesDir()
{
    auto dir = FromEnv(L"QUARROW_FIXTURES");
    if (dir.empty())
        dir = BinaryDir() / L"tests" / L"fixtures";
    return dir;
}

std::filesystem::path Fixture(const std::wstring& name) { return FixturesDir() / name; }

std::filesystem::path SourceDir() { return FromEnv(L"QUARROW_SOURCE_DIR"); }

std::filesystem::path BinaryDir()
{
    auto dir = FromEnv(L"QUARROW_BINARY_DIR");
    // The fallback expects the program two folders below the build tree: for build\tests\x.exe's
    // folder build\tests\sub it climbs from sub to build.
    if (dir.empty())
        dir = ProgramDir().parent_path().parent_path();
    return dir;
}

std::filesystem::path ProgramDir()
{
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path)
{
    // Binary mode keeps CR LF pairs and 0x1A bytes as they are, and the stream buffer iterator
    // does not skip white space.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadFileText(const std::filesystem::path& path)
{
    auto bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::filesystem::path> TemporariesBeside(const std::filesystem::path& target,
                                                     const std::vector<std::filesystem::path>& kept)
{
    // A long name is cut short in the new file's name: its beginning counts.
    const std::wstring targetName = target.filename().wstring();
    // The cut prefix gets no dot, because the cut may fall anywhere in the name.
    const std::wstring prefix = targetName.size() > 240 ? targetName.substr(0, 240) : targetName + L".";
    const std::wstring suffix = L".tmp";
    std::vector<std::filesystem::path> found;
    // With an error code a missing folder ends the loop at once and gives an empty list instead of
    // an exception.
    std::error_code error;
    for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::wstring name = it->path().filename().wstring();
        // The + 1 lets prefix and suffix share one dot: for "a.txt", "a.txt.tmp" has 9 characters
        // against 6 + 4. The length test comes first so that the suffix position cannot wrap below
        // zero.
        if (name.size() + 1 < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (std::find(kept.begin(), kept.end(), it->path()) == kept.end())
            found.push_back(it->path());
    }
    return found;
}

void WriteFileBytes(const std::filesystem::path& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void WriteFileText(const std::filesystem::path& path, const std::string& text)
{
    WriteFileBytes(path, text.data(), text.size());
}

TempDir::TempDir(const std::wstring& prefix)
{
    // The counter separates folders made by one process within the same clock tick.
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    for (;;) {
        auto candidate = std::filesystem::path(temp) /
                         (prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++));
        // Creation fails on an existing folder, so success means this object made it and may
        // delete it later; a taken name leads to another try.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create a temporary folder");
    }
}

TempDir::~TempDir()
{
    // The error code keeps a failed removal, such as of a file still open, from throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int RunProcess(const std::wstring& commandLine, std::string* output, uint32_t timeoutMs)
{
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return -1;
    // The child inherits handles, but must get just the write end of the pipe.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it gets a copy.
    std::wstring cmd = commandLine;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return -1;
    }
    // While the parent holds a write end, the pipe does not report its end after the child exits.
    CloseHandle(writeEnd);
    std::string collected;
    const bool ended = ReadPipesUntilExit(pi.hProcess, {{readEnd, &collected}}, timeoutMs);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(readEnd);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (output)
        *output = std::move(collected);
    // A run that did not end in time gives -1 whatever exit code was read.
    return ended ? static_cast<int>(code) : -1;
}

} // namespace TestSupport
