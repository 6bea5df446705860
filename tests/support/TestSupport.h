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

// Why no 32-bit program can run on this machine, or empty where they run:
// scripts/wine-run.sh sets QUARROW_NO_32BIT_PROGRAMS where the kernel
// refuses 32-bit executables.
std::string NoThirtyTwoBitPrograms();

// Ends the current test as skipped, with the reason, where no 32-bit program
// can run (in a test that uses gtest). Whatever the test checked before still
// counts: a failure recorded before it stays a failure.
#define QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS()                                   \
    do {                                                                          \
        const std::string quarrowNo32Bit_ = TestSupport::NoThirtyTwoBitPrograms(); \
        if (!quarrowNo32Bit_.empty())                                             \
            GTEST_SKIP() << quarrowNo32Bit_;                                      \
    } while (0)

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

// What a save to `target` may leave beside it of its new file: the entries of
// its folder named "<target's name>.tmp" or "<target's name>.<anything>.tmp"
// (of a name longer than 240 characters, its first 240 count), except those
// listed in `kept` (a user's own). Empty when the folder is missing.
std::vector<std::filesystem::path> TemporariesBeside(const std::filesystem::path& target,
                                                     const std::vector<std::filesystem::path>& kept = {});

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
