#pragma once
// The rows of table b-trees read straight from the file image of a database
// in memory, without SQLite (not part of the database's API): the image's
// pages, cells and records as SQLite's file format documentation describes
// them (https://www.sqlite.org/fileformat2.html).
//
// Only what SQLite writes for a database of UTF-8 texts whose rows all fit
// their pages is covered: a row that spills to overflow pages, a record
// with another number of columns than asked for, and anything damaged make
// the reader decline, and the caller reads through SQL. Nothing is ever
// read outside the image.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Database::Internal {

// The file format's big-endian integers of two and four bytes.
inline uint32_t Get2(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

inline uint32_t Get4(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// One value of a record as the image holds it; texts and blobs point into
// the image.
struct StoredValue {
    enum Kind : uint8_t { Null, Integer, Real, Text, Blob };
    Kind kind;
    int64_t integer;
    const char* bytes;
    uint32_t size;
};

class ImageReader {
public:
    // False when the image is not one this reader covers.
    bool Open(const unsigned char* data, size_t bytes);

    uint32_t PageSize() const { return pageSize_; }
    uint32_t PageCount() const { return pageCount_; }

    // The leaf pages of the table b-tree whose root is `root`, in rowid
    // order. False when the tree is not a table b-tree or is damaged.
    bool TableLeaves(uint32_t root, std::vector<uint32_t>& leaves) const;

    // The number of cells of a table leaf (0 for any other page).
    uint32_t LeafCells(uint32_t page) const
    {
        const unsigned char* header = nullptr;
        uint32_t cells = 0;
        return LeafHeader(page, header, cells) ? cells : 0;
    }

    // Hands every row of a table leaf to row(const StoredValue* values), in
    // rowid order; every record must hold `columns` values. False when the
    // page is not covered, or when row returns false.
    template <typename Row>
    bool ReadLeaf(uint32_t page, int columns, Row&& row) const
    {
        const unsigned char* header = nullptr;
        uint32_t cells = 0;
        if (!LeafHeader(page, header, cells))
            return false;
        StoredValue values[kMaxColumns];
        if (columns <= 0 || columns > kMaxColumns)
            return false;
        const unsigned char* base = data_ + static_cast<size_t>(page - 1) * pageSize_;
        for (uint32_t c = 0; c < cells; ++c) {
            const uint32_t offset = Get2(header + 8 + 2 * c);
            if (!ReadCell(base, offset, columns, values) || !row(static_cast<const StoredValue*>(values)))
                return false;
        }
        return true;
    }

    static constexpr int kMaxColumns = 16;

private:
    const unsigned char* Page(uint32_t number) const;
    bool LeafHeader(uint32_t page, const unsigned char*& header, uint32_t& cells) const;
    bool ReadCell(const unsigned char* page, uint32_t offset, int columns, StoredValue* values) const;

    const unsigned char* data_ = nullptr;
    uint32_t pageSize_ = 0;
    uint32_t usable_ = 0;
    uint32_t pageCount_ = 0;
};

} // namespace Database::Internal
