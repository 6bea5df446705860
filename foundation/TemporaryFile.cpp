#include "foundation/TemporaryFile.h"

#include <windows.h>

#include <atomic>

namespace Utils {
namespace {

// Names tried before giving up: each is taken only by a file or folder that
// happens to carry the same eight digits.
constexpr int kTries = 64;

// Eight hex digits that differ between processes, calls and tries.
std::wstring UniqueDigits()
{
    static std::atomic<uint64_t> calls{0};
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    uint64_t x = static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                 (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // splitmix64's finaliser: every input bit moves the digits.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring digits(8, L'0');
    for (int i = 0; i < 8; ++i)
        digits[i] = kHex[(x >> (i * 4)) & 0xF];
    return digits;
}

// A name is taken by a file (exists) or a folder (access denied, as for a
// file being deleted; then something is there).
bool NameTaken(const std::wstring& name, DWORD error)
{
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        return true;
    return error == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

TemporaryFile::TemporaryFile(const std::wstring& target)
{
    for (int i = 0; i < kTries; ++i) {
        const std::wstring name = target + L"." + UniqueDigits() + L".tmp";
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            path_ = name;
            handle_.Reset(file);
            error_ = 0;
            return;
        }
        error_ = GetLastError();
        if (!NameTaken(name, error_))
            return;
    }
}

TemporaryFile::~TemporaryFile()
{
    handle_.Reset();
    if (!path_.empty() && !kept_)
        DeleteFileW(path_.c_str());
}

void TemporaryFile::Keep()
{
    handle_.Reset();
    kept_ = true;
}

} // namespace Utils
