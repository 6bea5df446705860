/*
 * Tells whether two paths lead to one file by opening each and comparing the volume and index the
 * system reports.
 */
#include "foundation/FileIdentity.h"

#include "foundation/UniqueHandle.h"

#include <windows.h>

namespace Utils {

std::optional<FileIdentity> IdentityOf(const std::wstring& path)
{
    if (path.empty())
        return std::nullopt;
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW cannot open a folder.
    const UniqueHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info))
        return std::nullopt;
    // The high half must be widened before the shift: high 1 and low 2 give 0x100000002.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool SameFile(const std::wstring& first, const std::wstring& second)
{
    const std::optional<FileIdentity> a = IdentityOf(first);
    if (!a)
        return false;
    const std::optional<FileIdentity> b = IdentityOf(second);
    return b && *a == *b;
}

} // namespace Utils
