/*
 * Decodes PE headers from fixed byte offsets in bounded buffers. ParsePeHeader does the decoding;
 * the file and process readers check the MZ header, follow the offset stored at byte 60 and hand
 * over the bytes they got. CheckPeFile and ReadCodeViewRecords build on ReadPeHeaderFromFile and
 * then walk the section table through a handle of their own, the first to compare the file's
 * length with what the image needs, the second to turn the debug directory's memory address into a
 * file position. Nothing is kept between calls.
 */
#include "foundation/PeHeader.h"

#include "foundation/LittleEndian.h"
#include "foundation/UniqueHandle.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Utils {

namespace {

// Both header sizes are the offset of the directory count, plus 4 for the count, plus 16
// directories of 8 bytes: 116 + 4 + 128 = 248 and 132 + 4 + 128 = 264.
constexpr size_t kPe32HeaderSize = 248;
constexpr size_t kPe32PlusHeaderSize = 264;
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kProcessPageSize = 4096;
constexpr uint64_t kSectionHeaderSize = 40;
// CheckPeFile uses the minimum when a header's alignment is outside this range or no power of two,
// which also keeps its division away from zero.
constexpr uint32_t kMinFileAlignment = 512;
constexpr uint32_t kMaxFileAlignment = 65536;

using Utils::ReadU16;
using Utils::ReadU32;
using Utils::ReadU64;

// The caller must have checked that the directory count is above index.
PeDataDirectory ReadDirectory(const uint8_t* directories, uint32_t index)
{
    return PeDataDirectory{ReadU32(directories + 8 * index), ReadU32(directories + 8 * index + 4)};
}

// Reads up to `size` bytes; the number read, or no value on a read error.
std::optional<size_t> ReadUpTo(HANDLE file, void* buffer, size_t size)
{
    size_t total = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (total < size) {
        DWORD got = 0;
        if (!ReadFile(file, out + total, static_cast<DWORD>(size - total), &got, nullptr))
            return std::nullopt;
        // A successful read of no bytes is the end of the file. It gives a short count, not an
        // error, so callers compare the count with what they need.
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

} // namespace

std::optional<PeHeaderInfo> ParsePeHeader(const void* ntHeaders, size_t available)
{
    if (ntHeaders == nullptr || available < kPe32HeaderSize)
        return std::nullopt;
    // Working on a copy means that no offset below can reach past the caller's bytes.
    uint8_t buffer[kPe32PlusHeaderSize] = {};
    std::memcpy(buffer, ntHeaders, available < sizeof buffer ? available : sizeof buffer);

    if (ReadU32(buffer) != 0x00004550)
        return std::nullopt;

    PeHeaderInfo info;
    info.machine = ReadU16(buffer + 4);
    info.numberOfSections = ReadU16(buffer + 6);
    info.timeDateStamp = ReadU32(buffer + 8);
    info.characteristics = ReadU16(buffer + 22);
    // The optional header starts 24 bytes in, after a 4-byte signature and a 20-byte file header.
    // With its usual PE32 size of 224 the section headers start at 248.
    info.sectionHeadersOffset = static_cast<uint32_t>(ReadU16(buffer + 20)) + 24;

    const uint16_t magic = ReadU16(buffer + 24);
    if (magic != 0x20B && magic != 0x10B)
        return std::nullopt;
    info.isPe32Plus = magic == 0x20B;
    // The check at the top covers only the shorter PE32 form.
    if (info.isPe32Plus && available < kPe32PlusHeaderSize)
        return std::nullopt;
    info.entryPoint = ReadU32(buffer + 40);
    // PE32+ widens the base to 8 bytes by taking over the 4-byte field before it, so the fields
    // that follow, up to the image and header sizes, have the same offsets in both forms.
    info.imageBase = info.isPe32Plus ? ReadU64(buffer + 48) : ReadU32(buffer + 52);
    info.sizeOfImage = ReadU32(buffer + 80);
    info.fileAlignment = ReadU32(buffer + 60);
    info.sizeOfHeaders = ReadU32(buffer + 84);
    // The directory count and the directories follow the fields whose size
    // differs between the two forms.
    const size_t countOffset = info.isPe32Plus ? 132 : 116;
    // A count above 16 does no harm, since no index beyond 6 is read. Directories the count leaves
    // out stay zero.
    const uint32_t n = ReadU32(buffer + countOffset);
    const uint8_t* dirs = buffer + countOffset + 4;
    if (n > 0)
        info.exportDirectory = ReadDirectory(dirs, 0);
    if (n > 1)
        info.importDirectory = ReadDirectory(dirs, 1);
    // The exception directory (unwind data) is read from PE32+ images only.
    if (info.isPe32Plus && n > 3)
        info.exceptionDirectory = ReadDirectory(dirs, 3);
    if (n > 5)
        info.relocationDirectory = ReadDirectory(dirs, 5);
    if (n > 6)
        info.debugDirectory = ReadDirectory(dirs, 6);
    return info;
}

std::optional<PeFileHeaderInfo> ReadPeHeaderFromFile(const std::wstring& path)
{
    // Sharing write access lets the open succeed while another process has the file open for
    // writing.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        return std::nullopt;

    uint8_t dos[kDosHeaderSize] = {};
    auto got = ReadUpTo(file.Get(), dos, sizeof dos);
    if (!got || *got != sizeof dos)
        return std::nullopt;
    if (ReadU16(dos) != 0x5A4D)
        return std::nullopt;
    // Read as signed, so an offset of 2 GB or more turns negative and is refused along with zero.
    const int32_t lfanew = static_cast<int32_t>(ReadU32(dos + 60));
    if (lfanew <= 0)
        return std::nullopt;

    LARGE_INTEGER position;
    position.QuadPart = lfanew;
    if (!SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN))
        return std::nullopt;

    // The file may end before 264 bytes; ParsePeHeader decides from the real count whether that is
    // enough.
    uint8_t nt[kPe32PlusHeaderSize] = {};
    got = ReadUpTo(file.Get(), nt, sizeof nt);
    if (!got)
        return std::nullopt;
    auto header = ParsePeHeader(nt, *got);
    if (!header)
        return std::nullopt;

    PeFileHeaderInfo result;
    static_cast<PeHeaderInfo&>(result) = *header;
    result.sectionHeadersFileOffset = static_cast<uint64_t>(lfanew) + header->sectionHeadersOffset;
    return result;
}

std::optional<PeFileCheck> CheckPeFile(const std::wstring& path)
{
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER length{};
    if (!file.Valid() || !GetFileSizeEx(file.Get(), &length))
        return std::nullopt;
    PeFileCheck check;
    check.fileSize = static_cast<uint64_t>(length.QuadPart);
    // The file is already open here, so no header means "not an image", the default shape, and not
    // a file that cannot be opened.
    const std::optional<PeFileHeaderInfo> header = ReadPeHeaderFromFile(path);
    if (!header)
        return check;

    // Headers at 128 with a 248-byte NT part and 3 sections end at 376 + 120 = 496; a
    // SizeOfHeaders of 1024 then decides.
    uint64_t needed = std::max<uint64_t>(header->sizeOfHeaders,
                                         header->sectionHeadersFileOffset + kSectionHeaderSize * header->numberOfSections);
    std::vector<uint8_t> table(kSectionHeaderSize * header->numberOfSections);
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(header->sectionHeadersFileOffset);
    if (!SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN))
        return std::nullopt;
    // A table cut off by the end of the file is no failure: the entries present are counted, and
    // the end of the full table is already part of needed.
    const std::optional<size_t> got = ReadUpTo(file.Get(), table.data(), table.size());
    if (!got)
        return std::nullopt;
    for (size_t offset = 0; offset + kSectionHeaderSize <= *got; offset += kSectionHeaderSize) {
        // Raw size and raw position of the section. A section with either at zero takes no room in
        // the file. The sum below is made in 64 bits because two 32-bit values can overflow.
        const uint32_t rawSize = ReadU32(table.data() + offset + 16);
        const uint32_t rawPointer = ReadU32(table.data() + offset + 20);
        if (rawSize != 0 && rawPointer != 0)
            needed = std::max<uint64_t>(needed, uint64_t{rawPointer} + rawSize);
    }
    // The last section's raw data may end short of its rounded size.
    const uint32_t alignment = header->fileAlignment >= kMinFileAlignment && header->fileAlignment <= kMaxFileAlignment &&
                                       (header->fileAlignment & (header->fileAlignment - 1)) == 0
                                   ? header->fileAlignment
                                   : kMinFileAlignment;
    // Rounds the length up to the alignment: 1300 bytes at 512 give 1536, so an image that needs
    // 1536 passes and one that needs 1537 is cut short.
    const uint64_t tolerated = (check.fileSize + alignment - 1) / alignment * alignment;
    check.shape = needed > tolerated ? PeFileShape::CutShort : PeFileShape::Image;
    check.neededSize = needed;
    return check;
}

std::vector<CodeViewRecord> ReadCodeViewRecords(const std::wstring& path)
{
    constexpr uint32_t kDebugEntrySize = 28;
    constexpr uint32_t kCodeView = 2;
    constexpr uint32_t kRsds = 0x53445352; // "RSDS"
    // Signature 4, GUID 16 and age 4; the path follows directly.
    constexpr size_t kRecordHead = 24;
    constexpr size_t kMostPathBytes = 4096;
    std::vector<CodeViewRecord> records;
    const std::optional<PeFileHeaderInfo> header = ReadPeHeaderFromFile(path);
    if (!header || header->debugDirectory.virtualAddress == 0 || header->debugDirectory.size == 0)
        return records;
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER fileSize{};
    if (!file.Valid() || !GetFileSizeEx(file.Get(), &fileSize))
        return records;
    // Seeks before each read because the calls share one file position. Failures come back as a
    // count of 0, so callers need only compare counts. The offset test keeps a huge value from
    // turning negative.
    const auto readAt = [&](uint64_t offset, void* buffer, size_t size) -> size_t {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(offset);
        if (offset > static_cast<uint64_t>(INT64_MAX) || !SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN))
            return 0;
        return ReadUpTo(file.Get(), buffer, size).value_or(0);
    };
    // The section that holds the directory gives its place in the file.
    const uint32_t rva = header->debugDirectory.virtualAddress;
    std::optional<uint64_t> directoryOffset;
    for (uint16_t i = 0; i < header->numberOfSections && !directoryOffset; ++i) {
        uint8_t section[kSectionHeaderSize] = {};
        if (readAt(header->sectionHeadersFileOffset + kSectionHeaderSize * i, section, sizeof section) !=
            sizeof section)
            return records;
        // Testing rva >= start first keeps the subtraction from wrapping. With a section at 0x2000
        // of size 0x300 and raw data at 0x600, RVA 0x2150 lies at 0x600 + 0x150 = 0x750.
        const uint32_t start = ReadU32(section + 12);
        if (rva >= start && rva - start < ReadU32(section + 8))
            directoryOffset = uint64_t{ReadU32(section + 20)} + (rva - start);
    }
    // The offset must be below the file size before it is subtracted from it to limit the read.
    const uint64_t size = static_cast<uint64_t>(fileSize.QuadPart);
    if (!directoryOffset || *directoryOffset == 0 || *directoryOffset >= size)
        return records;
    // The whole directory in one read, as far as the file holds it.
    std::vector<uint8_t> directory(static_cast<size_t>(
        std::min<uint64_t>(header->debugDirectory.size / kDebugEntrySize * kDebugEntrySize, size - *directoryOffset)));
    directory.resize(readAt(*directoryOffset, directory.data(), directory.size()));
    for (size_t at = 0; at + kDebugEntrySize <= directory.size(); at += kDebugEntrySize) {
        const uint8_t* entry = directory.data() + at;
        if (ReadU32(entry + 12) != kCodeView)
            continue;
        // This field is already a file position, so it needs no section lookup.
        const uint64_t recordOffset = ReadU32(entry + 24);
        uint8_t head[kRecordHead] = {};
        // A record that cannot be read or has another signature is skipped, and later entries are
        // still tried.
        if (readAt(recordOffset, head, sizeof head) != sizeof head || ReadU32(head) != kRsds)
            continue;
        CodeViewRecord record;
        std::memcpy(record.guid.data(), head + 4, record.guid.size());
        record.age = ReadU32(head + 20);
        std::vector<char> text(kMostPathBytes);
        text.resize(readAt(recordOffset + kRecordHead, text.data(), text.size()));
        const auto end = std::find(text.begin(), text.end(), '\0');
        // Without a terminator the path stays empty, but the record is kept for its GUID and age.
        if (end != text.end())
            record.path.assign(text.begin(), end);
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<PeHeaderInfo> ReadPeHeaderFromProcess(HANDLE process, uint64_t base)
{
    uint8_t page[kProcessPageSize] = {};
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(base)), page, sizeof page, &read) ||
        read != sizeof page)
        return std::nullopt;
    if (ReadU16(page) != 0x5A4D)
        return std::nullopt;
    // The NT headers must lie in the one page read. An offset of 3900 leaves 196 bytes, fewer than
    // the 248 ParsePeHeader asks for, and gives no value.
    const int32_t lfanew = static_cast<int32_t>(ReadU32(page + 60));
    if (lfanew <= 0 || static_cast<size_t>(lfanew) >= sizeof page)
        return std::nullopt;
    return ParsePeHeader(page + lfanew, sizeof page - static_cast<size_t>(lfanew));
}

} // namespace Utils
