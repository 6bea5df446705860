#pragma once
// The file image of an SQLite database written directly from rows (not part
// of the database's API).
//
// Loading a large table row by row makes SQLite search and split every b-tree
// of the table for every row. Here each b-tree (the table's rows in rowid
// order, and each index's keys in key order) is written bottom-up, page after
// page, into the image of a database that holds just the given schema; SQLite
// then copies such a table into its target as whole records (INSERT INTO ...
// SELECT * with identical declarations). The image holds what the same
// inserts would leave in SQLite, up to the placement of cells on pages: page
// size 4096, UTF-8, schema format 4, no free pages, records encoded as SQLite
// encodes them.
//
// Only what fits the simple page layout is covered: a row or index key that
// would need an overflow page, a NULL in a NOT NULL column and two rows with
// one key in a unique index make the build decline, and the caller inserts
// through SQL instead.

#include "database/RowIndex.h"
#include "foundation/UnsetAllocator.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Database::Internal {

inline constexpr uint32_t kImagePageSize = 4096;

// SQLite keeps the page that holds the byte at this offset of a file (where
// other processes take their locks: its "pending byte") out of every b-tree,
// and so do the images: page 262145 of 4096-byte pages. Only tests move it,
// together with SQLite's own (SQLITE_TESTCTRL_PENDING_BYTE), to reach it with
// small databases.
inline constexpr uint64_t kLockByteOffset = 0x40000000;
// The offset the images of this process step over (kLockByteOffset unless a
// test set another).
uint64_t LockByteOffset();
void SetLockByteOffset(uint64_t offset);

// One stored value: an integer, the id of a text in the builder's TextIds, or
// NULL. Made by the functions below (a plain declaration leaves it unset).
struct ImageValue {
    enum Kind : uint8_t { Null, Integer, Text };
    int64_t value;
    Kind kind;

    static ImageValue Int(int64_t v) { return {v, Integer}; }
    static ImageValue TextId(uint32_t id) { return {static_cast<int64_t>(id), Text}; }
    static ImageValue NullValue() { return {0, Null}; }
};

struct ImageIndex {
    std::string name;          // as in sqlite_master
    std::vector<int> columns;  // key columns in order (ascending, BINARY collation)
    bool unique = false;       // a primary key's index
    // A partial index over the rows whose column holds an integer above 0; -1: every row.
    int positiveColumn = -1;
};

// A table's layout and rows. The rowid of a row is its position + 1, or the
// rowid given with it (then every row has one, in increasing order).
class ImageTable {
public:
    ImageTable(std::string name, std::vector<bool> notNull, std::vector<ImageIndex> indexes)
        : name_(std::move(name)), notNull_(std::move(notNull)), indexes_(std::move(indexes)),
          columns_(notNull_.size())
    {
    }

    // The cells of a new row (NULL), to be filled (one per column).
    ImageValue* AddRow()
    {
        ImageValue* row = AddRows(1);
        for (size_t c = 0; c < columns_; ++c)
            row[c] = ImageValue::NullValue();
        return row;
    }
    // The cells of n new rows, one after the other, unset: every cell is to be filled.
    ImageValue* AddRows(size_t n)
    {
        cells_.resize(cells_.size() + n * columns_);
        rows_ += n;
        return cells_.data() + cells_.size() - n * columns_;
    }
    ImageValue* AddRow(uint64_t rowid)
    {
        rowids_.push_back(rowid);
        return AddRow();
    }
    void Reserve(size_t rows) { cells_.reserve(rows * columns_); }

    const std::string& Name() const { return name_; }
    int Columns() const { return static_cast<int>(columns_); }
    bool NotNull(int column) const { return notNull_[column]; }
    size_t Rows() const { return rows_; }
    const ImageValue* Row(size_t row) const { return cells_.data() + row * columns_; }
    uint64_t Rowid(size_t row) const { return rowids_.empty() ? row + 1 : rowids_[row]; }
    bool RowidsIncrease() const
    {
        if (rowids_.empty())
            return true;
        if (rowids_.size() != rows_ || rowids_.front() == 0 || rowids_.back() > static_cast<uint64_t>(INT64_MAX))
            return false;
        for (size_t i = 1; i < rowids_.size(); ++i)
            if (rowids_[i] <= rowids_[i - 1])
                return false;
        return true;
    }
    const std::vector<ImageIndex>& Indexes() const { return indexes_; }

private:
    std::string name_;
    std::vector<bool> notNull_;
    std::vector<ImageIndex> indexes_;
    size_t columns_ = 0;
    size_t rows_ = 0;
    std::vector<ImageValue, Platform::UnsetAllocator<ImageValue>> cells_;
    std::vector<uint64_t> rowids_;
};

// One row of sqlite_master, without its root page (assigned by the build).
struct SchemaEntry {
    std::string type;
    std::string name;
    std::string tableName;
    std::optional<std::string> sql;
};

// An image made by BuildImage: memory from sqlite3_malloc64, for sqlite3_deserialize.
struct Image {
    unsigned char* data = nullptr;
    sqlite3_int64 size = 0;      // bytes of the database (whole pages)
    sqlite3_int64 capacity = 0;  // bytes allocated
};

// The image of a database holding the schema entries (in this order) with the
// rows of the given tables (the other tables of the schema stay empty); every
// index entry of the schema must name an index of its table's ImageTable, or
// belong to a table without rows. Texts are those of `texts`, which must hold
// no NUL byte. No b-tree page lies on the page of the lock-byte offset (see
// kLockByteOffset). The image's memory has room for `spare` times its pages
// more (for a database that keeps growing). False (and no image) when
// something is not covered (see above).
bool BuildImage(const std::vector<SchemaEntry>& schema, const std::vector<const ImageTable*>& tables,
                const TextIds& texts, Image& image, uint64_t lockByteOffset, double spare = 0);

// B-trees added to the image of a database: each one takes new pages after
// the image's last page (stepping over the page of the lock-byte offset),
// and its root goes on the page named for it (a b-tree page of the image
// without cells, which it replaces). Tables without rows are left as they
// are.
class TreeAppender {
public:
    struct Target {
        const ImageTable* table;
        const ImageIndex* index;  // null: the table's own rows
        uint32_t root;
    };
    // ranks: those of `texts` (TextIds::Ranks).
    TreeAppender(const TextIds& texts, const std::vector<uint32_t>& ranks, uint64_t lockByteOffset);
    ~TreeAppender();
    TreeAppender(const TreeAppender&) = delete;
    TreeAppender& operator=(const TreeAppender&) = delete;

    // Sorts, sizes and lays the trees out; false when something is not
    // covered (also a root on the lock page).
    bool Lay(const std::vector<Target>& targets);
    // The page count of an image of `pages` pages once the laid-out trees
    // are added (the lock page included where they pass it); 0 when that
    // count would be out of reach.
    uint32_t PagesAfter(uint32_t pages) const;
    // Writes them into the image of `pages` pages (followed by room for
    // PagesAfter(pages) in all) and counts them in its file header.
    bool Write(unsigned char* image, uint32_t pages);

private:
    struct Trees;
    std::unique_ptr<Trees> trees_;
};

} // namespace Database::Internal
