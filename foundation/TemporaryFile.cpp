#include "foundation/TemporaryFile.h"

#include "foundation/PathGrammar.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

namespace Utils {
namespace {

// Names tried before giving up: each is taken only by a file or folder that
// happens to carry the same eight digits.
constexpr int kTries = 64;

// What follows the name prefix: ".", eight hex digits, ".tmp".
constexpr size_t kDigits = 8;
constexpr std::wstring_view kSuffix = L".tmp";
constexpr size_t kAddedLength = 1 + kDigits + kSuffix.size();

// The longest file name: 255 UTF-16 units on Windows' file systems, and 255
// bytes of UTF-8 where Wine keeps the files on a Unix file system. A prefix
// kept within both fits everywhere.
constexpr size_t kMaxNameLength = 255;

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
    std::wstring digits(kDigits, L'0');
    for (size_t i = 0; i < kDigits; ++i)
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

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// UTF-8 bytes of one UTF-16 unit (a surrogate pair counts 2 + 2).
size_t Utf8Bytes(wchar_t c)
{
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c >= 0xD800 && c <= 0xDFFF)
        return 2;
    return 3;
}

bool IsLowerHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
}

// The target with its file name cut to the prefix of the temporary names.
std::wstring PrefixPath(const std::wstring& target)
{
    const std::wstring_view name = PathGrammar::LastElement(target);
    if (name.empty() || !target.ends_with(name))
        return target;
    return target.substr(0, target.size() - name.size()) + TemporaryFile::NamePrefix(std::wstring(name));
}

// True when another process (or this one) holds the file open: a save that
// is under way writes into a file it shares with no one.
bool HeldOpen(const std::wstring& path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

} // namespace

std::wstring TemporaryFile::NamePrefix(const std::wstring& targetName)
{
    const size_t budget = kMaxNameLength - kAddedLength;
    size_t units = 0;
    size_t bytes = 0;
    while (units < targetName.size()) {
        // A surrogate pair is kept whole or not at all.
        const size_t step = IsHighSurrogate(targetName[units]) && units + 1 < targetName.size() ? 2 : 1;
        size_t stepBytes = 0;
        for (size_t i = 0; i < step; ++i)
            stepBytes += Utf8Bytes(targetName[units + i]);
        if (units + step > budget || bytes + stepBytes > budget)
            break;
        units += step;
        bytes += stepBytes;
    }
    return targetName.substr(0, units);
}

TemporaryFile::TemporaryFile(const std::wstring& target)
{
    const std::wstring prefix = PrefixPath(target);
    for (int i = 0; i < kTries; ++i) {
        const std::wstring name = prefix + L"." + UniqueDigits() + std::wstring(kSuffix);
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

uint32_t TemporaryFile::Remove()
{
    handle_.Reset();
    if (path_.empty() || kept_)
        return 0;
    kept_ = true;
    if (DeleteFileW(path_.c_str()))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

std::vector<std::wstring> TemporaryFile::LeftoversBeside(const std::wstring& target)
{
    namespace fs = std::filesystem;
    const std::wstring targetName(PathGrammar::LastElement(target));
    if (targetName.empty())
        return {};
    const std::wstring prefix = NamePrefix(targetName);
    const std::wstring folder = PathGrammar::ParentPath(target);
    std::vector<std::wstring> found;
    std::error_code error;
    const fs::path listed(folder.empty() ? L"." : folder);
    for (fs::directory_iterator it(listed, error), end; !error && it != end; it.increment(error)) {
        const std::wstring name = it->path().filename().wstring();
        if (name.size() != prefix.size() + kAddedLength ||
            !EqualIgnoringCase(std::wstring_view(name).substr(0, prefix.size()), prefix))
            continue;
        const std::wstring_view added = std::wstring_view(name).substr(prefix.size());
        if (added[0] != L'.' || added.substr(1 + kDigits) != kSuffix ||
            !std::all_of(added.begin() + 1, added.begin() + 1 + kDigits, IsLowerHexDigit))
            continue;
        std::error_code kind;
        if (!it->is_regular_file(kind) || kind || HeldOpen(it->path().wstring()))
            continue;
        found.push_back(folder.empty() ? name : it->path().wstring());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace Utils
