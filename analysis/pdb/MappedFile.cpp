/*
 * Maps a whole file into memory for reading and manages the file handle, the mapping and the view
 * as one unit. Open acquires the three in that order, Close releases them in reverse, and Take
 * moves them between objects so that one owner remains.
 */
#include "analysis/pdb/MappedFile.h"

#include <windows.h>

#include <utility>

namespace pdb {

Result<MappedFile> MappedFile::Open(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(Error::FileNotFound, "PDB file: cannot be opened (Windows error " +
                                             std::to_string(GetLastError()) + ")");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        // Saved first, because CloseHandle may overwrite the last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        return Fail(Error::FileMappingFailed,
                    "PDB file: its size cannot be read (Windows error " + std::to_string(error) + ")");
    }
    // Zero sizes mean the file's current length; an empty file fails here, as Windows cannot map
    // it.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return Fail(Error::FileMappingFailed,
                    "PDB file: cannot be mapped (Windows error " + std::to_string(error) + ")");
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(mapping);
        CloseHandle(file);
        return Fail(Error::FileMappingFailed,
                    "PDB file: its mapping cannot be viewed (Windows error " + std::to_string(error) + ")");
    }
    // Ownership passes to the object only now, so the failure paths above close their handles
    // themselves.
    MappedFile mapped;
    mapped.view_ = static_cast<const uint8_t*>(view);
    mapped.size_ = static_cast<uint64_t>(size.QuadPart);
    mapped.file_ = file;
    mapped.mapping_ = mapping;
    return mapped;
}

void MappedFile::Close()
{
    if (view_ != nullptr)
        UnmapViewOfFile(view_);
    if (mapping_ != nullptr)
        CloseHandle(mapping_);
    if (file_ != nullptr)
        CloseHandle(file_);
    // Clearing the fields makes a repeated Close harmless.
    view_ = nullptr;
    size_ = 0;
    file_ = nullptr;
    mapping_ = nullptr;
}

// Overwrites this object's handles without closing them, so it must hold none beforehand. The
// other object is left empty, and its Close then releases nothing.
void MappedFile::Take(MappedFile& other)
{
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, nullptr);
    mapping_ = std::exchange(other.mapping_, nullptr);
}

} // namespace pdb
