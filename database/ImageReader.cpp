#include "database/ImageReader.h"

#include <cstring>

namespace Database::Internal {

namespace {

constexpr uint8_t kTableInterior = 5;
constexpr uint8_t kTableLeaf = 13;
constexpr uint32_t kFileHeader = 100;
// Deeper than any b-tree of a file that fits in memory.
constexpr int kMaxDepth = 40;

// SQLite's variable-length integer at p, not reading at or past end; false
// when it runs past end.
bool GetVarint(const unsigned char*& p, const unsigned char* end, uint64_t& value)
{
    value = 0;
    for (int i = 0; i < 8; ++i) {
        if (p >= end)
            return false;
        const unsigned char byte = *p++;
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0)
            return true;
    }
    if (p >= end)
        return false;
    value = (value << 8) | *p++;
    return true;
}

// The body size of a serial type; false for the reserved types 10 and 11.
bool BodyBytes(uint64_t type, uint64_t& bytes)
{
    static constexpr uint8_t kIntegerBytes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < 10) {
        bytes = kIntegerBytes[type];
        return true;
    }
    if (type < 12)
        return false;
    bytes = (type - 12) / 2;
    return true;
}

} // namespace

bool ImageReader::Open(const unsigned char* data, size_t bytes)
{
    data_ = nullptr;
    if (!data || bytes < 512 || std::memcmp(data, "SQLite format 3", 16) != 0)
        return false;
    uint32_t pageSize = Get2(data + 16);
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return false;
    const uint32_t reserved = data[20];
    // UTF-8 texts only; a file of another encoding is read through SQLite.
    if (Get4(data + 56) != 1 || pageSize - reserved < 480)
        return false;
    const uint64_t pages = bytes / pageSize;
    // The page count of the header holds when the change counter says it is current.
    uint32_t count = Get4(data + 28);
    if (count == 0 || Get4(data + 24) != Get4(data + 92) || count > pages)
        count = static_cast<uint32_t>(pages > UINT32_MAX ? UINT32_MAX : pages);
    data_ = data;
    pageSize_ = pageSize;
    usable_ = pageSize - reserved;
    pageCount_ = count;
    return true;
}

const unsigned char* ImageReader::Page(uint32_t number) const
{
    if (!data_ || number == 0 || number > pageCount_)
        return nullptr;
    return data_ + static_cast<size_t>(number - 1) * pageSize_;
}

bool ImageReader::TableLeaves(uint32_t root, std::vector<uint32_t>& leaves) const
{
    leaves.clear();
    // Depth first, children in order: (page, depth).
    std::vector<std::pair<uint32_t, int>> pending{{root, 0}};
    while (!pending.empty()) {
        const auto [number, depth] = pending.back();
        pending.pop_back();
        const unsigned char* page = Page(number);
        if (!page || depth > kMaxDepth)
            return false;
        const unsigned char* header = page + (number == 1 ? kFileHeader : 0);
        if (header[0] == kTableLeaf) {
            leaves.push_back(number);
            if (leaves.size() > pageCount_)
                return false;  // a page reached twice
            continue;
        }
        if (header[0] != kTableInterior)
            return false;
        const uint32_t cells = Get2(header + 3);
        const uint32_t headerEnd = static_cast<uint32_t>(header - page) + 12;
        if (headerEnd + 2 * cells > usable_)
            return false;
        // Pushed in reverse, so that the leftmost child comes off first.
        pending.emplace_back(Get4(header + 8), depth + 1);
        for (uint32_t c = cells; c-- > 0;) {
            const uint32_t offset = Get2(header + 12 + 2 * c);
            if (offset < headerEnd || offset + 4 > usable_)
                return false;
            pending.emplace_back(Get4(page + offset), depth + 1);
        }
        if (pending.size() > pageCount_)
            return false;
    }
    return true;
}

bool ImageReader::LeafHeader(uint32_t number, const unsigned char*& header, uint32_t& cells) const
{
    const unsigned char* page = Page(number);
    if (!page)
        return false;
    header = page + (number == 1 ? kFileHeader : 0);
    if (header[0] != kTableLeaf)
        return false;
    cells = Get2(header + 3);
    return static_cast<uint32_t>(header - page) + 8 + 2 * cells <= usable_;
}

bool ImageReader::ReadCell(const unsigned char* page, uint32_t offset, int columns, StoredValue* values) const
{
    if (offset >= usable_)
        return false;
    const unsigned char* end = page + usable_;
    const unsigned char* p = page + offset;
    uint64_t payload = 0;
    uint64_t rowid = 0;
    if (!GetVarint(p, end, payload) || !GetVarint(p, end, rowid))
        return false;
    // A payload that spills to overflow pages is not covered.
    if (payload > usable_ - 35 || payload > static_cast<uint64_t>(end - p))
        return false;
    const unsigned char* record = p;
    const unsigned char* recordEnd = p + payload;
    uint64_t headerBytes = 0;
    if (!GetVarint(p, recordEnd, headerBytes) || headerBytes > payload || record + headerBytes < p)
        return false;
    const unsigned char* types = p;
    const unsigned char* typesEnd = record + headerBytes;
    const unsigned char* body = typesEnd;
    int n = 0;
    while (types < typesEnd) {
        uint64_t type = 0;
        uint64_t bytes = 0;
        if (n == columns || !GetVarint(types, typesEnd, type) || !BodyBytes(type, bytes) ||
            bytes > static_cast<uint64_t>(recordEnd - body))
            return false;
        StoredValue& value = values[n++];
        value.bytes = nullptr;
        value.size = 0;
        value.integer = 0;
        if (type == 0) {
            value.kind = StoredValue::Null;
        } else if (type <= 6) {
            // Big-endian two's complement of 1, 2, 3, 4, 6 or 8 bytes.
            uint64_t u = body[0] & 0x80 ? ~uint64_t{0} : 0;
            for (uint64_t b = 0; b < bytes; ++b)
                u = (u << 8) | body[b];
            value.kind = StoredValue::Integer;
            value.integer = static_cast<int64_t>(u);
        } else if (type == 7) {
            value.kind = StoredValue::Real;
        } else if (type == 8 || type == 9) {
            value.kind = StoredValue::Integer;
            value.integer = static_cast<int64_t>(type - 8);
        } else {
            value.kind = (type & 1) ? StoredValue::Text : StoredValue::Blob;
            value.bytes = reinterpret_cast<const char*>(body);
            value.size = static_cast<uint32_t>(bytes);
        }
        body += bytes;
    }
    // Exactly the columns asked for, and nothing after the last value.
    return n == columns && body == recordEnd;
}

} // namespace Database::Internal
