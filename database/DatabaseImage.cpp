// The file image of an SQLite database written directly from rows: records,
// pages, b-trees and the file header, as described by SQLite's file format
// documentation (https://www.sqlite.org/fileformat2.html).

#include "database/DatabaseImage.h"

#include "database/ImageReader.h"
#include "foundation/ParallelFor.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace Database::Internal {

namespace {
std::atomic<uint64_t> lockByteOffset{kLockByteOffset};
} // namespace

uint64_t LockByteOffset() { return lockByteOffset.load(); }
void SetLockByteOffset(uint64_t offset) { lockByteOffset = offset; }

namespace {

constexpr uint32_t kPage = kImagePageSize;
// Largest payload kept whole on a page (larger ones spill to overflow pages,
// which this builder does not write): table leaves U-35, index cells
// ((U-12)*64/255)-23, for a usable size U of a whole page.
constexpr uint32_t kTableMaxLocal = kPage - 35;
constexpr uint32_t kIndexMaxLocal = (kPage - 12) * 64 / 255 - 23;
// Page types (the first byte of a b-tree page header).
constexpr uint8_t kIndexInterior = 2;
constexpr uint8_t kTableInterior = 5;
constexpr uint8_t kIndexLeaf = 10;
constexpr uint8_t kTableLeaf = 13;
// The file header takes the first 100 bytes of page 1.
constexpr uint32_t kFileHeader = 100;

void Put2(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void Put4(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// SQLite's variable-length integer: 7 bits per byte, most significant group
// first, the ninth byte (for values of 2^56 and more) holding 8 bits.
uint32_t VarintLength(uint64_t v)
{
    if (v < 0x80)
        return 1;
    if (v >> 56)
        return 9;
    uint32_t n = 1;
    while (v >>= 7)
        ++n;
    return n;
}

uint32_t PutVarint(unsigned char* p, uint64_t v)
{
    if (v < 0x80) {
        p[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v < 0x4000) {
        p[0] = static_cast<unsigned char>((v >> 7) | 0x80);
        p[1] = static_cast<unsigned char>(v & 0x7f);
        return 2;
    }
    if (v >> 56) {
        p[8] = static_cast<unsigned char>(v);
        v >>= 8;
        for (int i = 7; i >= 0; --i) {
            p[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        return 9;
    }
    unsigned char reversed[9];
    uint32_t n = 0;
    do {
        reversed[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
        v >>= 7;
    } while (v != 0);
    reversed[0] &= 0x7f;
    for (uint32_t i = 0; i < n; ++i)
        p[i] = reversed[n - 1 - i];
    return n;
}

// The serial type of an integer and the bytes of its body, as SQLite picks
// them in schema format 4 (0 and 1 without a body).
uint32_t IntegerSerialType(int64_t value, uint32_t& bytes)
{
    if (value == 0 || value == 1) {
        bytes = 0;
        return 8 + static_cast<uint32_t>(value);
    }
    const uint64_t u = value < 0 ? ~static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (u <= 127) {
        bytes = 1;
        return 1;
    }
    if (u <= 32767) {
        bytes = 2;
        return 2;
    }
    if (u <= 8388607) {
        bytes = 3;
        return 3;
    }
    if (u <= 2147483647) {
        bytes = 4;
        return 4;
    }
    if (u <= 0x7FFFFFFFFFFFull) {
        bytes = 6;
        return 5;
    }
    bytes = 8;
    return 6;
}

// Copies a few bytes without a call into the C library (whose memcpy is
// slow for short copies under Wine).
inline void CopyBytes(unsigned char* to, const char* from, uint32_t bytes)
{
    uint32_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, from + i, 8);
        __builtin_memcpy(to + i, &w, 8);
    }
    for (; i < bytes; ++i)
        to[i] = static_cast<unsigned char>(from[i]);
}

// The texts of a build: bytes and length of each id.
struct TextTable {
    std::vector<const char*> data;
    std::vector<uint32_t> bytes;

    explicit TextTable(const TextIds& texts)
    {
        data.resize(texts.Size());
        bytes.resize(texts.Size());
        for (uint32_t id = 0; id < texts.Size(); ++id) {
            data[id] = texts.Text(id).data();
            bytes[id] = static_cast<uint32_t>(texts.Text(id).size());
        }
    }
};

inline constexpr int kMaxRecordValues = 16;

// One record (a header of serial types, then the values): planned first, so
// that its size is known before it is written where it goes.
class Record {
public:
    explicit Record(const TextTable& texts) : texts_(texts) {}

    // Plans the record of n values (at most kMaxRecordValues); its size in bytes.
    uint32_t Plan(const ImageValue* values, int n)
    {
        values_ = values;
        n_ = n;
        uint32_t typeBytes = 0;
        uint32_t bodyBytes = 0;
        for (int i = 0; i < n; ++i) {
            const ImageValue& v = values[i];
            uint32_t bytes = 0;
            uint64_t type = 0;
            if (v.kind == ImageValue::Integer) {
                type = IntegerSerialType(v.value, bytes);
            } else if (v.kind == ImageValue::Text) {
                bytes = texts_.bytes[static_cast<uint32_t>(v.value)];
                type = 13 + 2 * static_cast<uint64_t>(bytes);
            }
            types_[i] = type;
            bodies_[i] = bytes;
            typeBytes += type < 0x80 ? 1 : VarintLength(type);
            bodyBytes += bytes;
        }
        // The header's length counts the varint that holds it.
        header_ = typeBytes + 1;
        while (VarintLength(header_) > header_ - typeBytes)
            header_ = typeBytes + VarintLength(header_);
        size_ = header_ + bodyBytes;
        return size_;
    }
    uint32_t Size() const { return size_; }

    void Write(unsigned char* p) const
    {
        p += PutVarint(p, header_);
        for (int i = 0; i < n_; ++i) {
            if (types_[i] < 0x80)
                *p++ = static_cast<unsigned char>(types_[i]);
            else
                p += PutVarint(p, types_[i]);
        }
        for (int i = 0; i < n_; ++i) {
            const ImageValue& v = values_[i];
            const uint32_t bytes = bodies_[i];
            if (v.kind == ImageValue::Integer) {
                const uint64_t u = static_cast<uint64_t>(v.value);
                for (uint32_t b = bytes; b > 0; --b)
                    *p++ = static_cast<unsigned char>(u >> (8 * (b - 1)));
            } else if (v.kind == ImageValue::Text) {
                CopyBytes(p, texts_.data[static_cast<uint32_t>(v.value)], bytes);
                p += bytes;
            }
        }
    }

private:
    const TextTable& texts_;
    const ImageValue* values_ = nullptr;
    int n_ = 0;
    uint64_t types_[kMaxRecordValues] = {};
    uint32_t bodies_[kMaxRecordValues] = {};
    uint32_t header_ = 0;
    uint32_t size_ = 0;
};

// Page numbers as SQLite hands them out: one after the other, except the
// page that holds the byte at the lock-byte offset (SQLite's "pending byte"
// page, page 262145 of a file of 4096-byte pages), which the file keeps for
// the locks of other processes and which never belongs to a b-tree.
class PageNumbers {
public:
    // Numbers without a page to step over (for dry runs, which only count).
    PageNumbers() = default;
    explicit PageNumbers(uint64_t lockByteOffset) : lock_(lockByteOffset / kPage + 1) {}
    uint64_t LockPage() const { return lock_; }
    // The page `n` places after `first` (which is not the lock page): `first` itself for 0.
    uint64_t After(uint64_t first, uint64_t n) const
    {
        const uint64_t page = first + n;
        return first < lock_ && page >= lock_ ? page + 1 : page;
    }
    // `page`, or the one after it when it is the lock page.
    uint64_t From(uint64_t page) const { return page == lock_ ? page + 1 : page; }

private:
    uint64_t lock_ = std::numeric_limits<uint64_t>::max();
};

// The image: page n lives at byte (n - 1) * kPage.
class PageBuffer {
public:
    explicit PageBuffer(PageNumbers numbers) : numbers_(numbers) {}
    // The pages of memory that belongs to someone else.
    PageBuffer(unsigned char* data, uint32_t pages, PageNumbers numbers)
        : data_(data), pageCount_(pages), owned_(false), numbers_(numbers)
    {
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer()
    {
        if (owned_)
            sqlite3_free(data_);
    }

    // Room for the whole image, once; the pages are not cleared (the page
    // writer clears what it leaves unused).
    bool Allocate(uint32_t pages)
    {
        data_ = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<uint64_t>(pages) * kPage));
        pageCount_ = data_ ? pages : 0;
        return data_ != nullptr;
    }
    unsigned char* Page(uint32_t number) { return data_ + static_cast<uint64_t>(number - 1) * kPage; }
    uint32_t PageCount() const { return pageCount_; }
    const PageNumbers& Numbers() const { return numbers_; }
    // Clears the lock page where it lies in the memory (no b-tree writes
    // it, and a saved file must not carry stale memory).
    void ClearLockPage()
    {
        if (numbers_.LockPage() <= pageCount_)
            std::memset(Page(static_cast<uint32_t>(numbers_.LockPage())), 0, kPage);
    }

    Image Release()
    {
        const sqlite3_int64 bytes = static_cast<sqlite3_int64>(pageCount_) * kPage;
        Image image{data_, bytes, bytes};
        data_ = nullptr;
        pageCount_ = 0;
        return image;
    }

private:
    unsigned char* data_ = nullptr;
    uint32_t pageCount_ = 0;
    bool owned_ = true;
    PageNumbers numbers_;
};

// The pages of one b-tree: numbered from `first` on (stepping over the lock
// page), written into the image, or only counted (without an image: the dry
// run that sizes the tree).
class PageRange {
public:
    PageRange(PageBuffer* buffer, uint32_t first) : buffer_(buffer), first_(first) {}
    // The same, but the page asked for as number `lastIndex` (from 0) is
    // `lastPage`, wherever that lies: a root that must stay where it is.
    PageRange(PageBuffer* buffer, uint32_t first, uint32_t lastIndex, uint32_t lastPage)
        : buffer_(buffer), first_(first), lastIndex_(lastIndex), lastPage_(lastPage)
    {
    }
    // Pages from `first` on in the same image as `other` (or counted, as it is).
    PageRange(const PageRange& other, uint32_t first) : buffer_(other.buffer_), first_(first) {}
    uint32_t NewPage()
    {
        const uint32_t index = count_++;
        return lastPage_ != 0 && index == lastIndex_ ? lastPage_ : After(first_, index);
    }
    // The page `n` places after `first` in this image's numbering.
    uint32_t After(uint32_t first, size_t n) const
    {
        return static_cast<uint32_t>(buffer_ ? buffer_->Numbers().After(first, n) : first + n);
    }
    unsigned char* Page(uint32_t number) { return buffer_ ? buffer_->Page(number) : nullptr; }
    uint32_t Count() const { return count_; }

private:
    PageBuffer* buffer_;
    uint32_t first_;
    uint32_t count_ = 0;
    uint32_t lastIndex_ = 0;
    uint32_t lastPage_ = 0;
};

// Fills one b-tree page: the header, the cell pointers after it and the
// cells from the end of the page downwards.
class PageWriter {
public:
    // `reserve` bytes of every page are left unused (the room the file header takes on page 1).
    void Start(unsigned char* page, uint8_t type, uint32_t reserve = 0)
    {
        page_ = page;
        type_ = type;
        header_ = type == kIndexInterior || type == kTableInterior ? 12 : 8;
        reserve_ = reserve;
        cells_ = 0;
        content_ = kPage;
    }
    bool Fits(uint32_t cellBytes) const
    {
        return reserve_ + header_ + 2 * (cells_ + 1) + cellBytes <= content_;
    }
    // Room for a cell of the size, to write the cell there (null in a dry run).
    unsigned char* Add(uint32_t cellBytes)
    {
        content_ -= cellBytes;
        ++cells_;
        if (!page_)
            return nullptr;
        Put2(page_ + header_ + 2 * (cells_ - 1), content_);
        return page_ + content_;
    }
    // Takes back the cell added last.
    void RemoveLast(uint32_t cellBytes)
    {
        --cells_;
        content_ += cellBytes;
    }
    uint32_t Cells() const { return cells_; }
    // Writes the header and clears the unused bytes between the cell
    // pointers and the cells (pages are not cleared before: a saved file
    // must not carry stale memory).
    void Finish(uint32_t rightChild = 0)
    {
        if (!page_)
            return;
        page_[0] = type_;
        Put2(page_ + 1, 0);  // no free blocks
        Put2(page_ + 3, cells_);
        Put2(page_ + 5, content_);
        page_[7] = 0;        // no fragmented bytes
        if (header_ == 12)
            Put4(page_ + 8, rightChild);
        const uint32_t pointersEnd = header_ + 2 * cells_;
        std::memset(page_ + pointersEnd, 0, content_ - pointersEnd);
    }

private:
    unsigned char* page_ = nullptr;
    uint8_t type_ = 0;
    uint32_t header_ = 8;
    uint32_t reserve_ = 0;
    uint32_t cells_ = 0;
    uint32_t content_ = kPage;
};

// A b-tree is written in two steps: a dry run lays its items (rows in rowid
// order, or index keys in key order) out on leaf pages and counts the pages
// of the levels above; then the leaves, which no longer depend on each
// other, and the interior levels are written, side by side where they are
// large. Leaves come first in the tree's page range, in order, then the
// interior pages level by level; the root is the last page.
struct TreeLayout {
    std::vector<size_t> leafFirst;  // first item of each leaf
    std::vector<size_t> leafEnd;    // one past its last item; in an index the key after it goes up a level
    std::vector<uint64_t> leafLastRowid;  // table b-trees: the rowid of each leaf's last row
    uint32_t pages = 0;                   // leaves and interior pages
};

struct TableChild {
    uint32_t page;
    uint64_t maxRowid;
};

// The bytes of a row's cell on a table leaf; 0 when its record would need
// an overflow page.
uint32_t TableCellBytes(const Record& record, uint64_t rowid)
{
    const uint32_t length = record.Size();
    if (length > kTableMaxLocal)
        return 0;
    return VarintLength(length) + VarintLength(rowid) + length;
}

// The bytes of a key's cell on an index leaf; 0 when it would need an
// overflow page.
uint32_t IndexCellBytes(const Record& record)
{
    const uint32_t length = record.Size();
    if (length > kIndexMaxLocal)
        return 0;
    return VarintLength(length) + length;
}

// Lays rows out on table leaves; false when a row does not fit a page.
// cellBytes(i) gives the size of the i-th row's cell (see TableCellBytes),
// rowid(i) its rowid.
template <typename CellBytes, typename Rowid>
bool LayTableLeaves(size_t rows, CellBytes&& cellBytes, Rowid&& rowid, uint32_t reserve, TreeLayout& layout)
{
    PageWriter writer;
    writer.Start(nullptr, kTableLeaf, reserve);
    layout.leafFirst.assign(1, 0);
    uint64_t last = 0;
    for (size_t i = 0; i < rows; ++i) {
        const uint32_t bytes = cellBytes(i);
        if (bytes == 0)
            return false;
        if (!writer.Fits(bytes)) {
            if (writer.Cells() == 0)
                return false;
            layout.leafEnd.push_back(i);
            layout.leafLastRowid.push_back(last);
            layout.leafFirst.push_back(i);
            writer.Start(nullptr, kTableLeaf, reserve);
            if (!writer.Fits(bytes))
                return false;
        }
        writer.Add(bytes);
        last = rowid(i);
    }
    layout.leafEnd.push_back(rows);
    layout.leafLastRowid.push_back(last);
    return true;
}

// Writes leaves [firstLeaf, lastLeaf) of a table b-tree laid out before;
// range starts at the first of them.
template <typename Plan, typename Rowid>
bool WriteTableLeaves(PageRange& range, const TreeLayout& layout, size_t firstLeaf, size_t lastLeaf, Plan&& plan,
                      Rowid&& rowid, uint32_t reserve)
{
    PageWriter writer;
    for (size_t leaf = firstLeaf; leaf < lastLeaf; ++leaf) {
        writer.Start(range.Page(range.NewPage()), kTableLeaf, reserve);
        for (size_t i = layout.leafFirst[leaf]; i < layout.leafEnd[leaf]; ++i) {
            const Record& record = plan(i);
            const uint64_t id = rowid(i);
            const uint32_t length = record.Size();
            const uint32_t cellBytes = VarintLength(length) + VarintLength(id) + length;
            if (length > kTableMaxLocal || !writer.Fits(cellBytes))
                return false;  // not as laid out
            if (unsigned char* cell = writer.Add(cellBytes)) {
                cell += PutVarint(cell, length);
                cell += PutVarint(cell, id);
                record.Write(cell);
            }
        }
        writer.Finish();
    }
    return true;
}

// Writes (or counts) the interior levels of a table b-tree above its
// leaves; the root's page number. Each page holds (child, largest rowid
// below it) cells and its last child as the right-most pointer; no page is
// left without a cell.
uint32_t WriteTableInterior(PageRange& range, std::vector<TableChild> children, uint32_t reserve)
{
    PageWriter writer;
    while (children.size() > 1) {
        std::vector<TableChild> parents;
        const size_t m = children.size();
        for (size_t i = 0; i < m;) {
            const uint32_t page = range.NewPage();
            writer.Start(range.Page(page), kTableInterior, reserve);
            size_t j = i;
            auto cellBytes = [&](size_t k) { return 4 + VarintLength(children[k].maxRowid); };
            while (j + 1 < m && writer.Fits(cellBytes(j))) {
                if (unsigned char* cell = writer.Add(cellBytes(j))) {
                    Put4(cell, children[j].page);
                    PutVarint(cell + 4, children[j].maxRowid);
                }
                ++j;
            }
            if (j + 2 == m) {
                // A page of the last child alone would hold no cell: this one ends a child earlier.
                --j;
                writer.RemoveLast(cellBytes(j));
            }
            writer.Finish(children[j].page);
            parents.push_back({page, children[j].maxRowid});
            i = j + 1;
        }
        children = std::move(parents);
    }
    return children.front().page;
}

// The leaves of a table b-tree as children of the level above: they lie one
// after the other in the range's numbering from `firstPage` on.
std::vector<TableChild> TableLeafChildren(const TreeLayout& layout, const PageRange& range, uint32_t firstPage)
{
    std::vector<TableChild> children(layout.leafFirst.size());
    for (size_t leaf = 0; leaf < children.size(); ++leaf)
        children[leaf] = {range.After(firstPage, leaf), layout.leafLastRowid[leaf]};
    return children;
}

// Lays index keys out on leaves; false when a key does not fit a page.
// cellBytes(k) gives the size of the k-th key's cell (see IndexCellBytes).
// Each key is stored once: the key after a full leaf goes up to the level
// above as the separator between it and the next leaf, except the last
// key, which must start a leaf of its own (the key before it goes up instead).
template <typename CellBytes>
bool LayIndexLeaves(size_t keys, CellBytes&& cellBytes, TreeLayout& layout)
{
    PageWriter writer;
    writer.Start(nullptr, kIndexLeaf);
    layout.leafFirst.assign(1, 0);
    uint32_t lastCellBytes = 0;
    for (size_t k = 0; k < keys;) {
        const uint32_t bytes = cellBytes(k);
        if (bytes == 0)
            return false;
        if (writer.Fits(bytes)) {
            writer.Add(bytes);
            lastCellBytes = bytes;
            ++k;
            continue;
        }
        if (writer.Cells() < 2)
            return false;
        size_t separator = k;
        if (k + 1 == keys) {
            writer.RemoveLast(lastCellBytes);
            separator = k - 1;
        } else {
            ++k;
        }
        layout.leafEnd.push_back(separator);
        layout.leafFirst.push_back(separator + 1);
        writer.Start(nullptr, kIndexLeaf);
    }
    layout.leafEnd.push_back(keys);
    return true;
}

template <typename Plan>
bool WriteIndexLeaves(PageRange& range, const TreeLayout& layout, size_t firstLeaf, size_t lastLeaf, Plan&& plan)
{
    PageWriter writer;
    for (size_t leaf = firstLeaf; leaf < lastLeaf; ++leaf) {
        writer.Start(range.Page(range.NewPage()), kIndexLeaf);
        for (size_t k = layout.leafFirst[leaf]; k < layout.leafEnd[leaf]; ++k) {
            const Record& record = plan(k);
            const uint32_t length = record.Size();
            const uint32_t cellBytes = VarintLength(length) + length;
            if (length > kIndexMaxLocal || !writer.Fits(cellBytes))
                return false;  // not as laid out
            if (unsigned char* cell = writer.Add(cellBytes)) {
                cell += PutVarint(cell, length);
                record.Write(cell);
            }
        }
        writer.Finish();
    }
    return true;
}

// Writes (or counts) the interior levels of an index b-tree above its
// leaves; the root's page number, 0 when a separator does not fit.
template <typename Plan>
uint32_t WriteIndexInterior(PageRange& range, const TreeLayout& layout, uint32_t firstPage, Plan&& plan)
{
    std::vector<uint32_t> children(layout.leafFirst.size());
    std::vector<size_t> separators;  // key numbers; separators[i] lies between children[i] and children[i + 1]
    for (size_t leaf = 0; leaf < children.size(); ++leaf) {
        children[leaf] = range.After(firstPage, leaf);
        if (leaf + 1 < children.size())
            separators.push_back(layout.leafEnd[leaf]);
    }
    PageWriter writer;
    std::vector<uint32_t> cellSizes;
    while (children.size() > 1) {
        std::vector<uint32_t> parents;
        std::vector<size_t> parentSeparators;
        const size_t m = separators.size();
        for (size_t i = 0;;) {
            const uint32_t page = range.NewPage();
            writer.Start(range.Page(page), kIndexInterior);
            cellSizes.clear();
            size_t j = i;
            for (; j < m; ++j) {
                const Record& record = plan(separators[j]);
                const uint32_t length = record.Size();
                const uint32_t cellBytes = 4 + VarintLength(length) + length;
                if (!writer.Fits(cellBytes))
                    break;
                if (unsigned char* cell = writer.Add(cellBytes)) {
                    Put4(cell, children[j]);
                    cell += 4;
                    cell += PutVarint(cell, length);
                    record.Write(cell);
                }
                cellSizes.push_back(cellBytes);
            }
            if (j == m) {
                writer.Finish(children[m]);
                parents.push_back(page);
                break;
            }
            if (cellSizes.size() < 2)
                return 0;
            if (j + 1 == m) {
                // The next page would hold the last child alone, without a
                // cell: this one ends a child earlier.
                --j;
                writer.RemoveLast(cellSizes.back());
            }
            writer.Finish(children[j]);
            parents.push_back(page);
            parentSeparators.push_back(separators[j]);
            i = j + 1;
        }
        children = std::move(parents);
        separators = std::move(parentSeparators);
    }
    return children.front();
}

// A whole table b-tree in one go, from its records in rowid order; the
// root page's number, 0 when something does not fit.
template <typename Plan, typename Rowid>
uint32_t WriteTableTree(PageRange& range, size_t rows, Plan&& plan, Rowid&& rowid, uint32_t reserve = 0)
{
    TreeLayout layout;
    if (!LayTableLeaves(
            rows, [&](size_t i) { return TableCellBytes(plan(i), rowid(i)); }, rowid, reserve, layout))
        return 0;
    const uint32_t firstLeaf = range.NewPage();
    for (size_t leaf = 1; leaf < layout.leafFirst.size(); ++leaf)
        range.NewPage();
    PageRange leaves(range, firstLeaf);
    if (!WriteTableLeaves(leaves, layout, 0, layout.leafFirst.size(), plan, rowid, reserve))
        return 0;
    return WriteTableInterior(range, TableLeafChildren(layout, range, firstLeaf), reserve);
}

// ---------------------------------------------------------------- index key order

// Puts the entries (rows) of an index into SQLite's key order: column by
// column NULL before integers (signed) before texts (bytes, then length),
// then the rowid. Each key column is mapped to a number that keeps this
// order; the numbers and the rowid are packed into one or two machine words
// where they fit, and the key values are read back from those words when the
// index is written (no second pass over the rows in key order).
class KeySorter {
public:
    KeySorter(const ImageTable& table, const ImageIndex& index, const std::vector<uint32_t>& ranks,
              const std::vector<uint32_t>& byRank)
        : table_(table), index_(index), ranks_(ranks), byRank_(byRank)
    {
    }

    // False when a unique index holds one key twice.
    bool Sort(std::vector<uint32_t> entries)
    {
        entries_ = std::move(entries);
        parts_.clear();
        bool wide = false;
        for (const int column : index_.columns) {
            Part part;
            part.column = column;
            int64_t minInt = std::numeric_limits<int64_t>::max();
            int64_t maxInt = std::numeric_limits<int64_t>::min();
            uint64_t maxRank = 0;
            for (const uint32_t row : entries_) {
                const ImageValue& v = table_.Row(row)[column];
                if (v.kind == ImageValue::Null) {
                    part.hasNull = true;
                } else if (v.kind == ImageValue::Integer) {
                    part.hasInt = true;
                    minInt = std::min(minInt, v.value);
                    maxInt = std::max(maxInt, v.value);
                } else {
                    part.hasText = true;
                    maxRank = std::max<uint64_t>(maxRank, ranks_[static_cast<uint32_t>(v.value)]);
                }
            }
            uint64_t next = part.hasNull ? 1 : 0;
            part.minInt = minInt;
            part.intBase = next;
            if (part.hasInt) {
                const uint64_t span = static_cast<uint64_t>(maxInt) - static_cast<uint64_t>(minInt);
                wide = wide || __builtin_add_overflow(next, span, &next) || __builtin_add_overflow(next, 1, &next);
            }
            part.textBase = next;
            uint64_t top = next == 0 ? 0 : next - 1;
            if (part.hasText)
                wide = wide || __builtin_add_overflow(next, maxRank, &top);
            part.bits = BitWidth(top);
            parts_.push_back(part);
        }
        uint64_t maxRowid = 0;
        for (const uint32_t row : entries_)
            maxRowid = std::max(maxRowid, table_.Rowid(row));
        rowBits_ = std::max<uint32_t>(1, BitWidth(maxRowid));

        uint32_t total = rowBits_;
        for (const Part& part : parts_)
            total += part.bits;
        uint32_t shift = rowBits_;
        for (size_t p = parts_.size(); p-- > 0;) {
            parts_[p].shift = shift;
            shift += parts_[p].bits;
        }
        if (!wide && total <= 64) {
            mode_ = Mode::Narrow;
            return SortPacked(narrow_);
        }
        if (!wide && total <= 128) {
            mode_ = Mode::Wide;
            return SortPacked(wide_);
        }
        mode_ = Mode::General;
        return SortGeneral();
    }

    size_t Count() const { return entries_.size(); }

    // The values of the k-th key in order: the index columns, then the rowid.
    void Key(size_t k, ImageValue* out) const
    {
        if (mode_ == Mode::Narrow)
            Unpack(narrow_[k], out);
        else if (mode_ == Mode::Wide)
            Unpack(wide_[k], out);
        else {
            const ImageValue* row = table_.Row(entries_[k]);
            for (size_t c = 0; c < index_.columns.size(); ++c)
                out[c] = row[index_.columns[c]];
            out[index_.columns.size()] = ImageValue::Int(static_cast<int64_t>(table_.Rowid(entries_[k])));
        }
    }

private:
    enum class Mode { Narrow, Wide, General };
    struct Part {
        int column = 0;
        bool hasNull = false;
        bool hasInt = false;
        bool hasText = false;
        int64_t minInt = 0;
        uint64_t intBase = 0;
        uint64_t textBase = 0;
        uint32_t bits = 0;
        uint32_t shift = 0;
    };

    static uint32_t BitWidth(uint64_t v) { return v == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(v)); }

    uint64_t Ordinal(const Part& part, const ImageValue& v) const
    {
        if (v.kind == ImageValue::Null)
            return 0;
        if (v.kind == ImageValue::Integer)
            return part.intBase + (static_cast<uint64_t>(v.value) - static_cast<uint64_t>(part.minInt));
        return part.textBase + ranks_[static_cast<uint32_t>(v.value)];
    }

    ImageValue Value(const Part& part, uint64_t ordinal) const
    {
        if (part.hasNull && ordinal == 0)
            return ImageValue::NullValue();
        if (part.hasInt && ordinal < part.textBase)
            return ImageValue::Int(static_cast<int64_t>(static_cast<uint64_t>(part.minInt) + (ordinal - part.intBase)));
        return ImageValue::TextId(byRank_[ordinal - part.textBase]);
    }

    template <typename Key>
    void Unpack(Key key, ImageValue* out) const
    {
        for (size_t p = 0; p < parts_.size(); ++p) {
            const Part& part = parts_[p];
            const uint64_t ordinal =
                part.bits == 0 ? 0 : static_cast<uint64_t>(key >> part.shift) & (~uint64_t{0} >> (64 - part.bits));
            out[p] = Value(part, ordinal);
        }
        out[parts_.size()] = ImageValue::Int(static_cast<int64_t>(static_cast<uint64_t>(key) &
                                                                  (~uint64_t{0} >> (64 - rowBits_))));
    }

    template <typename Key>
    bool SortPacked(std::vector<Key>& keys)
    {
        keys.resize(entries_.size());
        bool sorted = true;
        for (size_t e = 0; e < entries_.size(); ++e) {
            const ImageValue* row = table_.Row(entries_[e]);
            Key key = 0;
            for (const Part& part : parts_)
                key |= static_cast<Key>(Ordinal(part, row[part.column])) << part.shift;
            key |= static_cast<Key>(table_.Rowid(entries_[e]));
            keys[e] = key;
            sorted = sorted && (e == 0 || keys[e - 1] < key);
        }
        if (!sorted)
            std::sort(keys.begin(), keys.end());
        if (index_.unique) {
            for (size_t e = 1; e < keys.size(); ++e)
                if ((keys[e] >> rowBits_) == (keys[e - 1] >> rowBits_))
                    return false;
        }
        return true;
    }

    bool SortGeneral()
    {
        auto less = [&](uint32_t a, uint32_t b) {
            const ImageValue* ra = table_.Row(a);
            const ImageValue* rb = table_.Row(b);
            for (const Part& part : parts_) {
                const ImageValue& va = ra[part.column];
                const ImageValue& vb = rb[part.column];
                if (va.kind != vb.kind)
                    return va.kind < vb.kind;
                if (va.kind == ImageValue::Integer && va.value != vb.value)
                    return va.value < vb.value;
                if (va.kind == ImageValue::Text && va.value != vb.value)
                    return ranks_[static_cast<uint32_t>(va.value)] < ranks_[static_cast<uint32_t>(vb.value)];
            }
            return table_.Rowid(a) < table_.Rowid(b);
        };
        std::sort(entries_.begin(), entries_.end(), less);
        if (index_.unique) {
            for (size_t e = 1; e < entries_.size(); ++e) {
                const ImageValue* ra = table_.Row(entries_[e - 1]);
                const ImageValue* rb = table_.Row(entries_[e]);
                bool same = true;
                for (const Part& part : parts_)
                    same = same && ra[part.column].kind == rb[part.column].kind &&
                           ra[part.column].value == rb[part.column].value;
                if (same)
                    return false;
            }
        }
        return true;
    }

    const ImageTable& table_;
    const ImageIndex& index_;
    const std::vector<uint32_t>& ranks_;
    const std::vector<uint32_t>& byRank_;
    std::vector<uint32_t> entries_;
    std::vector<Part> parts_;
    uint32_t rowBits_ = 0;
    Mode mode_ = Mode::General;
    std::vector<uint64_t> narrow_;
    std::vector<unsigned __int128> wide_;
};

bool NullInNotNull(const ImageTable& table)
{
    const int columns = table.Columns();
    std::vector<int> checked;
    for (int c = 0; c < columns; ++c)
        if (table.NotNull(c))
            checked.push_back(c);
    const size_t rows = table.Rows();
    for (size_t r = 0; r < rows; ++r) {
        const ImageValue* row = table.Row(r);
        for (const int c : checked)
            if (row[c].kind == ImageValue::Null)
                return true;
    }
    return false;
}

// Whether the rows of a table fit the image's records: few enough columns,
// rowids that increase, and no NULL in a NOT NULL column.
bool RowsCovered(const ImageTable& table)
{
    return table.Columns() <= kMaxRecordValues && table.RowidsIncrease() && !NullInNotNull(table);
}

bool IndexCovered(const ImageIndex& index)
{
    return index.columns.size() + 1 <= static_cast<size_t>(kMaxRecordValues);
}

// One b-tree of the image: laid out by a dry run first, so that every tree
// gets its own range of pages, then written into that range. The trees are
// independent, and so are the leaves of one tree once it is laid out: they
// are built side by side.
struct Tree {
    const ImageTable* table = nullptr;  // null: an empty b-tree
    const ImageIndex* index = nullptr;  // null: the table's own rows
    bool isTable = true;
    std::unique_ptr<KeySorter> sorter;  // an index's entries in key order
    std::vector<uint32_t> cells;        // the size of each item's cell on a leaf
    TreeLayout layout;
    uint32_t pages = 0;
    uint32_t first = 0;  // its first page
    uint32_t root = 0;
    // A root that stays on a page of its own (0: the root is the tree's last
    // page); the tree's other pages start at `first`.
    uint32_t fixedRoot = 0;
    bool ok = true;
};

// The records of one tree's items, planned one at a time.
class TreeRecords {
public:
    TreeRecords(const Tree& tree, const TextTable& texts) : tree_(tree), record_(texts) {}

    const Record& Row(size_t row)
    {
        record_.Plan(tree_.table->Row(row), tree_.table->Columns());
        return record_;
    }
    uint64_t Rowid(size_t row) const { return tree_.table->Rowid(row); }
    const Record& Key(size_t k)
    {
        tree_.sorter->Key(k, key_);
        record_.Plan(key_, static_cast<int>(tree_.index->columns.size()) + 1);
        return record_;
    }

private:
    const Tree& tree_;
    Record record_;
    ImageValue key_[kMaxRecordValues];
};

// The number of a tree's items: its rows, or its index's keys.
size_t Items(const Tree& tree)
{
    return !tree.table ? 0 : tree.index ? tree.sorter->Count() : tree.table->Rows();
}

// The cell sizes of items [first, last) of a tree.
void SizeCells(Tree& tree, size_t first, size_t last, const TextTable& texts)
{
    TreeRecords records(tree, texts);
    for (size_t i = first; i < last; ++i)
        tree.cells[i] = tree.index ? IndexCellBytes(records.Key(i)) : TableCellBytes(records.Row(i), records.Rowid(i));
}

// The dry run of one tree, its cells sized: its layout and its number of
// pages; false when something does not fit.
bool LayTree(Tree& tree, const TextTable& texts)
{
    if (!tree.table) {
        tree.pages = 1;  // one leaf without cells
        return true;
    }
    auto cell = [&](size_t i) { return tree.cells[i]; };
    PageRange count(nullptr, 1);
    if (!tree.index) {
        if (!LayTableLeaves(tree.table->Rows(), cell, [&](size_t row) { return tree.table->Rowid(row); }, 0,
                            tree.layout))
            return false;
        for (size_t leaf = 0; leaf < tree.layout.leafFirst.size(); ++leaf)
            count.NewPage();
        WriteTableInterior(count, TableLeafChildren(tree.layout, count, 1), 0);
    } else {
        if (!LayIndexLeaves(tree.sorter->Count(), cell, tree.layout))
            return false;
        for (size_t leaf = 0; leaf < tree.layout.leafFirst.size(); ++leaf)
            count.NewPage();
        TreeRecords records(tree, texts);
        if (WriteIndexInterior(count, tree.layout, 1, [&](size_t k) -> const Record& { return records.Key(k); }) == 0)
            return false;
    }
    tree.pages = count.Count();
    std::vector<uint32_t>().swap(tree.cells);
    return true;
}

// Part of the writing of a laid-out tree: leaves [firstLeaf, lastLeaf), or
// (with no leaves) the levels above them, or the empty leaf of a tree
// without rows.
struct TreeWork {
    Tree* tree;
    size_t firstLeaf;
    size_t lastLeaf;
};

bool WriteTreePart(PageBuffer& buffer, const TreeWork& work, const TextTable& texts)
{
    Tree& tree = *work.tree;
    if (!tree.table) {
        PageWriter writer;
        tree.root = tree.fixedRoot != 0 ? tree.fixedRoot : tree.first;
        writer.Start(buffer.Page(tree.root), tree.isTable ? kTableLeaf : kIndexLeaf);
        writer.Finish();
        return true;
    }
    TreeRecords records(tree, texts);
    auto row = [&](size_t i) -> const Record& { return records.Row(i); };
    auto rowid = [&](size_t i) { return records.Rowid(i); };
    auto key = [&](size_t k) -> const Record& { return records.Key(k); };
    const size_t leaves = tree.layout.leafFirst.size();
    const PageNumbers& numbers = buffer.Numbers();
    if (work.firstLeaf < work.lastLeaf) {
        // A single leaf is the root.
        PageRange range(&buffer, static_cast<uint32_t>(numbers.After(tree.first, work.firstLeaf)), 0,
                        leaves == 1 ? tree.fixedRoot : 0);
        return tree.index ? WriteIndexLeaves(range, tree.layout, work.firstLeaf, work.lastLeaf, key)
                          : WriteTableLeaves(range, tree.layout, work.firstLeaf, work.lastLeaf, row, rowid, 0);
    }
    if (leaves == 1) {
        tree.root = tree.fixedRoot != 0 ? tree.fixedRoot : tree.first;
        return tree.pages == 1;
    }
    PageRange range(&buffer, static_cast<uint32_t>(numbers.After(tree.first, leaves)),
                    tree.pages - static_cast<uint32_t>(leaves) - 1, tree.fixedRoot);
    tree.root = tree.index ? WriteIndexInterior(range, tree.layout, tree.first, key)
                           : WriteTableInterior(range, TableLeafChildren(tree.layout, range, tree.first), 0);
    return tree.root != 0 && leaves + range.Count() == tree.pages;
}

// The entries of an index in key order; false when not covered.
bool SortIndex(Tree& tree, const std::vector<uint32_t>& ranks, const std::vector<uint32_t>& byRank)
{
    const ImageTable& table = *tree.table;
    const ImageIndex& index = *tree.index;
    std::vector<uint32_t> entries;
    const size_t rows = table.Rows();
    entries.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
        if (index.positiveColumn >= 0) {
            const ImageValue& v = table.Row(r)[index.positiveColumn];
            if (v.kind != ImageValue::Integer || v.value <= 0)
                continue;
        }
        entries.push_back(static_cast<uint32_t>(r));
    }
    if (index.unique) {
        // A NULL would not collide with anything in a unique index; not covered.
        for (const uint32_t row : entries)
            for (const int c : index.columns)
                if (table.Row(row)[c].kind == ImageValue::Null)
                    return false;
    }
    tree.sorter = std::make_unique<KeySorter>(table, index, ranks, byRank);
    return tree.sorter->Sort(std::move(entries));
}

void WriteFileHeader(unsigned char* page1, uint32_t pageCount)
{
    std::memcpy(page1, "SQLite format 3", 16);  // with its terminating NUL
    Put2(page1 + 16, kPage);
    page1[18] = 1;  // file format write version: rollback journal
    page1[19] = 1;  // read version
    page1[20] = 0;  // reserved bytes per page
    page1[21] = 64; // payload fractions: maximum, minimum embedded, leaf
    page1[22] = 32;
    page1[23] = 32;
    Put4(page1 + 24, 1);          // file change counter
    Put4(page1 + 28, pageCount);  // database size in pages
    Put4(page1 + 32, 0);          // no freelist
    Put4(page1 + 36, 0);
    Put4(page1 + 40, 1);          // schema cookie
    Put4(page1 + 44, 4);          // schema format
    Put4(page1 + 48, 0);          // default page cache size
    Put4(page1 + 52, 0);          // no auto-vacuum
    Put4(page1 + 56, 1);          // UTF-8
    Put4(page1 + 60, 0);          // user version
    Put4(page1 + 64, 0);          // incremental vacuum
    Put4(page1 + 68, 0);          // application id
    Put4(page1 + 92, 1);          // version-valid-for: the change counter
    Put4(page1 + 96, SQLITE_VERSION_NUMBER);
}

// Sorts the indexes, sizes the cells of every tree in parts and lays the
// trees out, each step side by side; false when something is not covered.
bool LayTrees(std::vector<Tree>& trees, const std::vector<uint32_t>& ranks, const std::vector<uint32_t>& byRank,
              const TextTable& textTable)
{
    Platform::ParallelFor(trees.size(), 0, [&](size_t i) {
        Tree& tree = trees[i];
        try {
            if (tree.index && !SortIndex(tree, ranks, byRank))
                tree.ok = false;
            else
                tree.cells.resize(Items(tree));
        } catch (const std::exception&) {
            tree.ok = false;  // out of memory: not covered
        }
    });
    constexpr size_t kItemsPerPart = 8192;
    struct Part {
        Tree* tree;
        size_t first;
        size_t last;
    };
    std::vector<Part> parts;
    for (Tree& tree : trees)
        for (size_t first = 0; tree.ok && first < Items(tree); first += kItemsPerPart)
            parts.push_back({&tree, first, std::min(Items(tree), first + kItemsPerPart)});
    Platform::ParallelFor(parts.size(), 0, [&](size_t i) { SizeCells(*parts[i].tree, parts[i].first, parts[i].last, textTable); });
    Platform::ParallelFor(trees.size(), 0, [&](size_t i) {
        Tree& tree = trees[i];
        try {
            tree.ok = tree.ok && LayTree(tree, textTable);
        } catch (const std::exception&) {
            tree.ok = false;  // out of memory: not covered
        }
    });
    for (const Tree& tree : trees)
        if (!tree.ok)
            return false;
    return true;
}

// Writes the laid-out trees into their pages: the leaves in parts of a few
// dozen pages, and the levels above them, all side by side.
bool WriteTrees(std::vector<Tree>& trees, PageBuffer& buffer, const TextTable& textTable)
{
    constexpr size_t kLeavesPerPart = 48;
    std::vector<TreeWork> work;
    for (Tree& tree : trees) {
        const size_t leaves = tree.table ? tree.layout.leafFirst.size() : 0;
        for (size_t first = 0; first < leaves; first += kLeavesPerPart)
            work.push_back({&tree, first, std::min(leaves, first + kLeavesPerPart)});
        work.push_back({&tree, 0, 0});
    }
    std::atomic<bool> written{true};
    Platform::ParallelFor(work.size(), 0, [&](size_t i) {
        try {
            if (!WriteTreePart(buffer, work[i], textTable))
                written = false;
        } catch (const std::exception&) {
            written = false;  // out of memory: not covered
        }
    });
    return written;
}

} // namespace

namespace {

bool Build(const std::vector<SchemaEntry>& schema, const std::vector<const ImageTable*>& tables, const TextIds& texts,
           Image& image, uint64_t lockByteOffset, double spare)
{
    const PageNumbers numbers(lockByteOffset);
    if (numbers.LockPage() < 2)
        return false;  // page 1 holds the file header: it cannot be stepped over
    std::unordered_map<std::string, const ImageTable*> byName;
    for (const ImageTable* table : tables) {
        byName.emplace(table->Name(), table);
        if (!RowsCovered(*table))
            return false;
        for (const ImageIndex& index : table->Indexes())
            if (!IndexCovered(index))
                return false;
    }
    const TextTable textTable(texts);
    const std::vector<uint32_t> ranks = texts.Ranks();
    const std::vector<uint32_t> byRank = TextIds::IdsByRank(ranks);

    std::vector<Tree> trees(schema.size());
    for (size_t i = 0; i < schema.size(); ++i) {
        const SchemaEntry& entry = schema[i];
        Tree& tree = trees[i];
        tree.isTable = entry.type == "table";
        if (!tree.isTable && entry.type != "index")
            return false;  // views and triggers are not ours
        const auto found = byName.find(tree.isTable ? entry.name : entry.tableName);
        if (found == byName.end() || found->second->Rows() == 0)
            continue;
        tree.table = found->second;
        if (!tree.isTable) {
            const auto& indexes = tree.table->Indexes();
            const auto index = std::find_if(indexes.begin(), indexes.end(),
                                            [&](const ImageIndex& x) { return x.name == entry.name; });
            if (index == indexes.end())
                return false;
            tree.index = &*index;
        }
    }

    if (!LayTrees(trees, ranks, byRank, textTable))
        return false;
    // Each tree's pages one after the other, past the lock page.
    uint64_t next = numbers.From(2);  // page 1 holds the file header and sqlite_master's root
    for (Tree& tree : trees) {
        if (next >= std::numeric_limits<uint32_t>::max())
            return false;
        tree.first = static_cast<uint32_t>(next);
        next = numbers.After(next, tree.pages);
    }
    if (next >= std::numeric_limits<uint32_t>::max())
        return false;

    // sqlite_master: its rows name the roots (the last page of each tree);
    // every page of it keeps the file header's room free, so that its root
    // fits on page 1 after the header.
    TextIds schemaTexts;
    std::vector<ImageValue> masterCells;
    for (size_t i = 0; i < schema.size(); ++i) {
        const SchemaEntry& entry = schema[i];
        masterCells.push_back(ImageValue::TextId(schemaTexts.Id(entry.type)));
        masterCells.push_back(ImageValue::TextId(schemaTexts.Id(entry.name)));
        masterCells.push_back(ImageValue::TextId(schemaTexts.Id(entry.tableName)));
        masterCells.push_back(ImageValue::Int(static_cast<int64_t>(numbers.After(trees[i].first, trees[i].pages - 1))));
        masterCells.push_back(entry.sql ? ImageValue::TextId(schemaTexts.Id(*entry.sql)) : ImageValue::NullValue());
    }
    const TextTable masterTexts(schemaTexts);
    Record masterRecord(masterTexts);
    auto writeMaster = [&](PageRange& range) {
        return WriteTableTree(
            range, schema.size(),
            [&](size_t row) -> const Record& {
                masterRecord.Plan(masterCells.data() + row * 5, 5);
                return masterRecord;
            },
            [](size_t row) { return static_cast<uint64_t>(row) + 1; }, kFileHeader);
    };
    PageRange masterSize(nullptr, 1);
    if (writeMaster(masterSize) == 0)
        return false;
    // The master's root moves onto page 1: the file ends before its page
    // (and before the lock page, where that comes just before it).
    const uint64_t lastMaster = numbers.After(next, masterSize.Count() - 1);
    uint64_t total = lastMaster - 1;
    if (total == numbers.LockPage())
        --total;
    const uint64_t room = lastMaster + static_cast<uint64_t>(static_cast<double>(total) * spare);
    if (room > std::numeric_limits<uint32_t>::max() - 1)
        return false;

    PageBuffer buffer(numbers);
    if (!buffer.Allocate(static_cast<uint32_t>(room)))
        return false;
    buffer.ClearLockPage();
    if (!WriteTrees(trees, buffer, textTable))
        return false;
    PageRange masterRange(&buffer, static_cast<uint32_t>(next));
    const uint32_t masterRoot = writeMaster(masterRange);
    if (masterRoot != lastMaster)
        return false;
    // Move the root onto page 1: its header and cell pointers go behind the
    // file header; the cells keep their places at the end of the page.
    unsigned char* page1 = buffer.Page(1);
    std::memset(page1, 0, kPage);
    const unsigned char* root = buffer.Page(masterRoot);
    const uint32_t headerBytes = root[0] == kTableInterior ? 12 : 8;
    const uint32_t cells = Get2(root + 3);
    std::memcpy(page1 + kFileHeader, root, headerBytes + 2 * cells);
    const uint32_t contentStart = Get2(root + 5);
    std::memcpy(page1 + contentStart, root + contentStart, kPage - contentStart);
    WriteFileHeader(page1, static_cast<uint32_t>(total));
    image = buffer.Release();
    image.size = static_cast<sqlite3_int64>(total) * kPage;
    return true;
}

} // namespace

bool BuildImage(const std::vector<SchemaEntry>& schema, const std::vector<const ImageTable*>& tables,
                const TextIds& texts, Image& image, uint64_t lockByteOffset, double spare)
{
    image = {};
    try {
        return Build(schema, tables, texts, image, lockByteOffset, spare);
    } catch (const std::exception&) {
        // Out of memory on the way: not covered (the SQL statements decide).
        sqlite3_free(image.data);
        image = {};
        return false;
    }
}

struct TreeAppender::Trees {
    const std::vector<uint32_t>& ranks;
    std::vector<uint32_t> byRank;
    TextTable textTable;
    std::vector<Tree> trees;
    PageNumbers numbers;
    bool laid = false;

    Trees(const TextIds& ids, const std::vector<uint32_t>& r, uint64_t lockByteOffset)
        : ranks(r), textTable(ids), numbers(lockByteOffset)
    {
    }

    // The trees' new pages after an image of `pages` pages, past the lock
    // page (each tree's first page set when `place`); the image's page
    // count with them, 0 when it would not fit.
    uint32_t Place(uint32_t pages, bool place)
    {
        uint64_t next = numbers.From(static_cast<uint64_t>(pages) + 1);
        uint64_t last = pages;
        for (Tree& tree : trees) {
            if (next >= std::numeric_limits<uint32_t>::max())
                return 0;
            if (place)
                tree.first = static_cast<uint32_t>(next);
            if (tree.pages > 1) {
                last = numbers.After(next, tree.pages - 2);
                next = numbers.After(next, tree.pages - 1);
            }
        }
        if (last >= std::numeric_limits<uint32_t>::max() / 2)
            return 0;
        return static_cast<uint32_t>(last);
    }
};

TreeAppender::TreeAppender(const TextIds& texts, const std::vector<uint32_t>& ranks, uint64_t lockByteOffset)
    : trees_(std::make_unique<Trees>(texts, ranks, lockByteOffset))
{
}

TreeAppender::~TreeAppender() = default;

bool TreeAppender::Lay(const std::vector<Target>& targets)
{
    Trees& state = *trees_;
    state.laid = false;
    // The roots stay where they are: none may be the lock page (SQLite
    // never puts one there), nor may that page be the file header's.
    if (state.numbers.LockPage() < 2)
        return false;
    try {
        state.byRank = TextIds::IdsByRank(state.ranks);
        state.trees.clear();
        state.trees.resize(targets.size());
        // A table's rows are checked once, however many of its trees are targets.
        std::vector<const ImageTable*> checked;
        for (size_t i = 0; i < targets.size(); ++i) {
            const Target& target = targets[i];
            Tree& tree = state.trees[i];
            if (target.root == 0 || target.root == state.numbers.LockPage())
                return false;
            if (std::find(checked.begin(), checked.end(), target.table) == checked.end()) {
                if (!RowsCovered(*target.table))
                    return false;
                checked.push_back(target.table);
            }
            if (target.index && !IndexCovered(*target.index))
                return false;
            tree.isTable = target.index == nullptr;
            tree.fixedRoot = target.root;
            if (target.table->Rows() == 0)
                continue;  // an empty leaf at its root
            tree.table = target.table;
            tree.index = target.index;
        }
        if (!LayTrees(state.trees, state.ranks, state.byRank, state.textTable))
            return false;
    } catch (const std::exception&) {
        return false;  // out of memory: not covered
    }
    uint64_t pages = 0;
    for (const Tree& tree : state.trees)
        pages += tree.pages - 1;
    if (pages > std::numeric_limits<uint32_t>::max() / 2)
        return false;
    state.laid = true;
    return true;
}

uint32_t TreeAppender::PagesAfter(uint32_t pages) const
{
    return trees_->laid ? trees_->Place(pages, false) : 0;
}

bool TreeAppender::Write(unsigned char* image, uint32_t pages)
{
    Trees& state = *trees_;
    const uint32_t total = state.laid ? state.Place(pages, true) : 0;
    if (total == 0)
        return false;
    PageBuffer buffer(image, total, state.numbers);
    // A lock page among the new pages is memory no one has written.
    if (state.numbers.LockPage() > pages)
        buffer.ClearLockPage();
    if (!WriteTrees(state.trees, buffer, state.textTable))
        return false;
    // The file header: the new page count, and a change counter that says
    // it is current.
    const uint32_t counter = Get4(image + 24) + 1;
    Put4(image + 24, counter);
    Put4(image + 28, total);
    Put4(image + 92, counter);
    return true;
}

} // namespace Database::Internal
