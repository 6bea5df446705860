/*
 * Sorts what a path names into a FileKind, in two opens. The first asks only for attributes and
 * settles missing entries, devices, folders and empty files; the second reads the first bytes and
 * compares them with known signatures. The two MayReplace functions then list the kinds an output
 * accepts, so a kind added later is refused until it is named there.
 */
#include "foundation/FileKind.h"

#include "foundation/PathGrammar.h"
#include "foundation/UniqueHandle.h"

#include <windows.h>

#include <array>
#include <cstring>

namespace Utils {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The length test keeps the zero fill behind a short read from being compared as if it were file
// content.
bool BeginsWith(const std::array<char, 32>& bytes, DWORD length, std::string_view prefix)
{
    return length >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace

FileKind KindOfFile(const std::wstring& path)
{
    if (path.empty())
        return FileKind::Missing;
    if (PathGrammar::IsDeviceFileName(path))
        return FileKind::Special;
    // Opened for its attributes first: that open never waits, even on a pipe.
    {
        const UniqueHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!entry.Valid()) {
            // Read before any other call can change it. An entry that exists but cannot be opened,
            // such as on access denied, becomes Other.
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
                       ? FileKind::Missing
                       : FileKind::Other;
        }
        if (GetFileType(entry.Get()) != FILE_TYPE_DISK)
            return FileKind::Special;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(entry.Get(), &info))
            return FileKind::Other;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return FileKind::Folder;
        // Both halves count: a file of exactly 4 GiB has a low half of 0 and a high half of 1.
        if (info.nFileSizeHigh == 0 && info.nFileSizeLow == 0)
            return FileKind::Empty;
    }
    const UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The longest signature below fills all 32 bytes; a longer one needs a larger array here and
    // in BeginsWith.
    std::array<char, 32> bytes{};
    DWORD length = 0;
    if (!file.Valid() || !ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &length, nullptr))
        return FileKind::Other;
    // The explicit 16 takes in the NUL that ends the signature; a plain literal would stop at 15
    // characters.
    if (BeginsWith(bytes, length, std::string_view("SQLite format 3\0", 16)))
        return FileKind::Database;
    if (BeginsWith(bytes, length, "MZ"))
        return FileKind::Image;
    if (BeginsWith(bytes, length, "Microsoft C/C++ MSF 7.00") ||
        BeginsWith(bytes, length, "Microsoft C/C++ program database"))
        return FileKind::Pdb;
    return FileKind::Other;
}

std::string_view DescribeFileKind(FileKind kind)
{
    switch (kind) {
    case FileKind::Missing: return "nothing";
    case FileKind::Folder: return "a folder";
    case FileKind::Special: return "a device or a pipe";
    case FileKind::Empty: return "an empty file";
    case FileKind::Database: return "a database";
    case FileKind::Image: return "a Windows program or library";
    case FileKind::Pdb: return "a PDB";
    case FileKind::Other: break;
    }
    return "a file";
}

bool DatabaseMayReplace(FileKind kind)
{
    return kind == FileKind::Missing || kind == FileKind::Folder || kind == FileKind::Empty ||
           kind == FileKind::Database;
}

bool ReportMayReplace(FileKind kind)
{
    return kind == FileKind::Missing || kind == FileKind::Folder || kind == FileKind::Empty || kind == FileKind::Other;
}

} // namespace Utils
