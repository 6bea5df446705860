#pragma once
// Helpers shared by the tests: where fixtures and the build live, temporary
// folders, whole-file reads and writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// A Unix path as Wine sees it (under drive Z:); other paths come back unchanged.
std::wstring FromUnixPath(std::wstring path);

// Folder of the fixture images (QUARROW_FIXTURES, set by ctest).
std::filesystem::path FixturesDir();
// A fixture file by name, e.g. Fixture(L"simple-x64.exe").
std::filesystem::path Fixture(const std::wstring& name);
// The source tree and the build tree (QUARROW_SOURCE_DIR, QUARROW_BINARY_DIR).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
// Folder of the running test program.
std::filesystem::path ProgramDir();

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const void* data, size_t size);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

// A fresh folder under the system temporary folder, removed with its content
// when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::wstring& prefix = L"quarrow-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a command line and waits for it; returns its exit code (or -1) and
// fills output with what it wrote to standard output and error.
int RunProcess(const std::wstring& commandLine, std::string* output = nullptr, uint32_t timeoutMs = 120000);

} // namespace TestSupport
