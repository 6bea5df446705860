// Coverage computation (derived tables and totals) and the readers of the
// coverage database.

#include "database/CoverageDatabase.h"

#include "database/BulkLoad.h"
#include "database/DatabaseImage.h"
#include "database/DatabaseInternal.h"
#include "database/ImageReader.h"
#include "foundation/ParallelFor.h"

#include <fmt/format.h>

#include <functional>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace Database {

using Internal::BindFunctionStart;
using Internal::BindText;
using Internal::BindU64;
using Internal::ColumnOptionalText;
using Internal::ColumnText;
using Internal::ColumnU64;
using Internal::Statement;

namespace {

float Percent(int64_t covered, int64_t total)
{
    if (total <= 0)
        return 0.0f;
    return static_cast<float>(covered) / static_cast<float>(total) * 100.0f;
}

void ComputePercentages(CoverageMetrics& m)
{
    m.block_percent = Percent(m.covered_basic_blocks, m.total_basic_blocks);
    m.line_percent = Percent(m.covered_lines, m.total_lines);
    m.function_percent = Percent(m.covered_functions, m.total_functions);
}

// Runs a statement that yields one integer; nothing when it fails.
std::optional<int64_t> QueryInt64(sqlite3* db, const char* sql)
{
    Statement stmt;
    if (!stmt.Prepare(db, sql))
        return std::nullopt;
    if (sqlite3_step(stmt) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(stmt, 0);
}

// The block columns from `first` on (start address to hit count).
void ReadBlockColumns(sqlite3_stmt* stmt, int first, BasicBlockRecord& block)
{
    block.start_address = ColumnU64(stmt, first);
    block.end_address = ColumnU64(stmt, first + 1);
    block.size = static_cast<uint32_t>(sqlite3_column_int(stmt, first + 2));
    block.instruction_count = static_cast<uint16_t>(sqlite3_column_int(stmt, first + 3));
    block.function_start_address = ColumnU64(stmt, first + 4); // NULL reads as 0: no function
    block.hit_count = ColumnU64(stmt, first + 5);
}

BasicBlockRecord ReadBlock(sqlite3_stmt* stmt, int first, std::string modulePath)
{
    BasicBlockRecord block;
    block.module_path = std::move(modulePath);
    ReadBlockColumns(stmt, first, block);
    return block;
}

// Steps a statement to its end, handing each row to `row` until it answers
// false. SQLITE_DONE when the rows ran out or `row` stopped, else the error.
int StepRows(sqlite3_stmt* stmt, const std::function<bool()>& row)
{
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW)
            return rc;
        if (!row())
            return SQLITE_DONE;
    }
}

constexpr const char* kBlockColumns =
    "module_path, start_address, end_address, size, instruction_count, function_start_address, hit_count";

BasicBlockRecord ReadFullBlock(sqlite3_stmt* stmt) { return ReadBlock(stmt, 1, ColumnText(stmt, 0)); }

ModuleRecord ReadModule(sqlite3_stmt* stmt)
{
    ModuleRecord module;
    module.path = ColumnText(stmt, 0);
    module.name = ColumnText(stmt, 1);
    module.image_base = ColumnU64(stmt, 2);
    module.source_root = ColumnOptionalText(stmt, 3);
    if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
        BuildIdentity build;
        build.machine = static_cast<uint16_t>(sqlite3_column_int(stmt, 4));
        build.time_date_stamp = static_cast<uint32_t>(sqlite3_column_int64(stmt, 5));
        build.image_size = static_cast<uint32_t>(sqlite3_column_int64(stmt, 6));
        module.build = build;
    }
    return module;
}

FileRecord ReadFile(sqlite3_stmt* stmt)
{
    FileRecord file;
    file.path = ColumnText(stmt, 0);
    file.relative_path = ColumnOptionalText(stmt, 1);
    file.module_path = ColumnOptionalText(stmt, 2);
    return file;
}

FunctionRecord ReadFunction(sqlite3_stmt* stmt)
{
    FunctionRecord function;
    function.module_path = ColumnText(stmt, 0);
    function.start_address = ColumnU64(stmt, 1);
    function.name = ColumnText(stmt, 2);
    function.size = ColumnU64(stmt, 3);
    return function;
}

SourceLocationRecord ReadLocation(sqlite3_stmt* stmt)
{
    SourceLocationRecord location;
    location.module_path = ColumnText(stmt, 0);
    location.block_start_address = ColumnU64(stmt, 1);
    location.file_path = ColumnText(stmt, 2);
    location.line_number = sqlite3_column_int(stmt, 3);
    location.function_name = ColumnText(stmt, 4);
    return location;
}

} // namespace

// ---------------------------------------------------------------- reader plumbing

bool CoverageDatabase::BeginRead()
{
    readFailed_ = false;
    if (RequireOpen())
        return true;
    readFailed_ = true;
    return false;
}

void CoverageDatabase::FailRead(const std::string& message)
{
    lastError_ = message;
    readFailed_ = true;
}

namespace {

// Prepares sql, lets bind set its parameters and appends row(stmt) for every
// result row. Any step result other than a row or the end fails the whole
// read: the caller gets an error, never a shortened list.
template <typename T, typename Bind, typename Row>
bool ReadRows(sqlite3* db, const std::string& sql, Bind&& bind, Row&& row, std::vector<T>& out, std::string& error)
{
    Statement stmt;
    if (!stmt.Prepare(db, sql)) {
        error = Internal::ErrorMessage(db);
        return false;
    }
    bind(stmt.get());
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            out.push_back(row(stmt.get()));
            continue;
        }
        if (rc == SQLITE_DONE)
            return true;
        error = Internal::ErrorMessage(db);
        out.clear();
        return false;
    }
}

constexpr auto kNoBind = [](sqlite3_stmt*) {};

} // namespace

// Body of a sequence reader: not open or any failure gives an empty result
// with ReadFailed() set and the reason in LastError().
#define QUARROW_READ_ROWS(Type, sql, ...)                                 \
    do {                                                                  \
        if (!BeginRead())                                                 \
            return {};                                                    \
        std::vector<Type> out;                                            \
        std::string error;                                                \
        if (!ReadRows<Type>(connection_, sql, __VA_ARGS__, out, error)) { \
            FailRead(error);                                              \
            return {};                                                    \
        }                                                                 \
        return out;                                                       \
    } while (0)

// ---------------------------------------------------------------- in-memory computation

namespace {

using Internal::AddressIndex;
using Internal::Get2;
using Internal::Get4;
using Internal::ImageReader;
using Internal::kNone;
using Internal::StoredValue;
using Internal::TextIds;

// A text read from the database, bound back whole (also past a NUL byte).
void BindBytes(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

bool IsText(const StoredValue& v) { return v.kind == StoredValue::Text; }
bool IsInteger(const StoredValue& v) { return v.kind == StoredValue::Integer; }
bool IsNull(const StoredValue& v) { return v.kind == StoredValue::Null; }

uint32_t TextId(TextIds& ids, const StoredValue& v) { return ids.Id(v.bytes ? v.bytes : "", v.size); }

// The rows the computation reads, table by table, each as the values of the
// columns it needs. A scan's result: 1 every row read, 0 given up (a row is
// not covered: row returned false, or the source could not read it), -1
// SQLite failed (the connection's message tells why).

// ... from SQL statements.
class StatementRows {
public:
    explicit StatementRows(sqlite3* db) : db_(db) {}

    enum Table { kFunctions, kBlocks, kLocations };
    // The number of rows a table holds, when known before it is read (0: not known).
    size_t Count(Table) const { return 0; }

    template <typename Row>
    int Functions(Row&& row)
    {
        return Scan("SELECT module_path, start_address, name FROM functions;", 3, row);
    }
    template <typename Row>
    int Blocks(Row&& row)
    {
        return Scan("SELECT module_path, start_address, function_start_address, hit_count FROM basic_blocks "
                    "ORDER BY rowid;",
                    4, row);
    }
    template <typename Row>
    int Files(Row&& row)
    {
        return Scan("SELECT path FROM files;", 1, row);
    }
    template <typename Row>
    int Locations(Row&& row)
    {
        return Scan("SELECT module_path, block_start_address, file_path, line_number FROM source_locations;", 4, row);
    }

private:
    template <typename Row>
    int Scan(const char* sql, int columns, Row& row)
    {
        Statement stmt;
        if (!stmt.Prepare(db_, sql))
            return -1;
        StoredValue values[4];
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                return 1;
            if (rc != SQLITE_ROW)
                return -1;
            for (int c = 0; c < columns; ++c) {
                StoredValue& v = values[c];
                v = {StoredValue::Null, 0, nullptr, 0};
                switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    v.kind = StoredValue::Integer;
                    v.integer = sqlite3_column_int64(stmt, c);
                    break;
                case SQLITE_TEXT:
                    v.kind = StoredValue::Text;
                    v.bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    v.size = static_cast<uint32_t>(sqlite3_column_bytes(stmt, c));
                    break;
                case SQLITE_FLOAT:
                    v.kind = StoredValue::Real;
                    break;
                case SQLITE_BLOB:
                    v.kind = StoredValue::Blob;
                    break;
                default:
                    break;
                }
            }
            if (!row(static_cast<const StoredValue*>(values)))
                return 0;
        }
    }

    sqlite3* db_;
};

// ... from the database's image, each table's b-tree read in rowid order.
class ImageRows {
public:
    struct Roots {
        uint32_t functions = 0;
        uint32_t blocks = 0;
        uint32_t files = 0;
        uint32_t locations = 0;
    };
    ImageRows(const ImageReader& reader, const Roots& roots) : reader_(reader), roots_(roots) {}

    enum Table { kFunctions, kBlocks, kLocations };
    // The number of rows a table holds, counted on its leaves (0: not known).
    size_t Count(Table table) const
    {
        const uint32_t root = table == kFunctions ? roots_.functions
                              : table == kBlocks  ? roots_.blocks
                                                  : roots_.locations;
        std::vector<uint32_t> leaves;
        if (!reader_.TableLeaves(root, leaves))
            return 0;
        size_t rows = 0;
        for (const uint32_t leaf : leaves)
            rows += reader_.LeafCells(leaf);
        return rows;
    }

    template <typename Row>
    int Functions(Row&& row)
    {
        return Scan(roots_.functions, 4, row);
    }
    template <typename Row>
    int Blocks(Row&& row)
    {
        // module_path, start_address, end_address, size, instruction_count,
        // function_start_address, hit_count: the columns the statement reads.
        return Scan(roots_.blocks, 7, [&](const StoredValue* v) {
            const StoredValue picked[4] = {v[0], v[1], v[5], v[6]};
            return row(static_cast<const StoredValue*>(picked));
        });
    }
    template <typename Row>
    int Files(Row&& row)
    {
        return Scan(roots_.files, 3, row);
    }
    template <typename Row>
    int Locations(Row&& row)
    {
        return Scan(roots_.locations, 4, row);
    }

private:
    template <typename Row>
    int Scan(uint32_t root, int columns, Row&& row)
    {
        std::vector<uint32_t> leaves;
        if (!reader_.TableLeaves(root, leaves))
            return 0;
        for (const uint32_t leaf : leaves)
            if (!reader_.ReadLeaf(leaf, columns, row))
                return 0;
        return 1;
    }

    const ImageReader& reader_;
    Roots roots_;
};

// What the computation writes: the rows of the derived tables, in their
// order, and the totals.
struct DerivedRows {
    struct Line {
        uint32_t file;
        int64_t line;
        int64_t count;
    };
    struct Function {
        uint32_t file;
        uint32_t name;
        int64_t startLine;
        int64_t endLine;
        int64_t hits;
    };
    TextIds texts;  // the files' paths and the functions' names
    std::vector<uint32_t> ranks;  // of texts
    std::vector<Line> lines;
    std::vector<Function> functions;
    CoverageMetrics metrics;
};

// The derived tables joined from one pass over functions, blocks, files and
// source locations. 1: joined; 0: something is not covered; -1: reading failed.
// Rows found by their key (module, address), as they were read: while the
// keys come in ascending order (as blocks and functions are usually
// written) a search of the sorted keys that tries the neighbours of the last
// match first, otherwise a hash index.
class KeyLookup {
public:
    void Reserve(size_t rows) { keys_.reserve(rows); }
    size_t Size() const { return keys_.size(); }
    // The next row's key; false when it was given before.
    bool Add(uint32_t module, uint64_t address)
    {
        const Key key{address, module};
        if (ascending_ && !keys_.empty() && !(keys_.back() < key)) {
            ascending_ = false;
            for (size_t i = 0; i < keys_.size(); ++i)
                index_.Insert(keys_[i].module, keys_[i].address, static_cast<uint32_t>(i));
        }
        if (!ascending_ && !index_.Insert(module, address, static_cast<uint32_t>(keys_.size())))
            return false;
        keys_.push_back(key);
        return true;
    }
    // The row of the key, kNone when there is none.
    uint32_t Find(uint32_t module, uint64_t address)
    {
        if (!ascending_)
            return index_.Find(module, address);
        const Key key{address, module};
        const size_t next = cursor_;
        if (next < keys_.size() && keys_[next] == key)
            return Found(next);
        if (next > 0 && keys_[next - 1] == key)
            return static_cast<uint32_t>(next - 1);
        const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
        if (it == keys_.end() || !(*it == key))
            return kNone;
        return Found(static_cast<size_t>(it - keys_.begin()));
    }

private:
    struct Key {
        uint64_t address;
        uint32_t module;
        bool operator<(const Key& other) const
        {
            return module != other.module ? module < other.module : address < other.address;
        }
        bool operator==(const Key& other) const { return module == other.module && address == other.address; }
    };
    uint32_t Found(size_t row)
    {
        cursor_ = row + 1;
        return static_cast<uint32_t>(row);
    }

    std::vector<Key> keys_;
    AddressIndex index_;
    bool ascending_ = true;
    size_t cursor_ = 0;
};

template <typename Rows>
int JoinRows(Rows& rows, DerivedRows& out)
{
    TextIds modules;
    TextIds& texts = out.texts;
    CoverageMetrics& m = out.metrics;

    // Functions with a name, by (module, start).
    KeyLookup functionKeys;
    std::vector<uint32_t> functionNames;
    const size_t functionCount = rows.Count(Rows::kFunctions);
    functionKeys.Reserve(functionCount);
    functionNames.reserve(functionCount);
    texts.Reserve(functionCount);
    int scanned = rows.Functions([&](const StoredValue* v) {
        if (!IsText(v[0]) || !IsInteger(v[1]) || !(IsText(v[2]) || IsNull(v[2])))
            return false;
        const uint32_t module = TextId(modules, v[0]);
        const uint64_t start = static_cast<uint64_t>(v[1].integer);
        uint32_t name = kNone;
        if (IsText(v[2]) && v[2].size > 0)
            name = TextId(texts, v[2]);
        // A second row with the same key would join twice: not covered.
        if (!functionKeys.Add(module, start))
            return false;
        functionNames.push_back(name);
        return true;
    });
    if (scanned <= 0)
        return scanned;

    // Blocks: hit count and the name of their function.
    struct Block {
        int64_t hits;
        uint32_t name;
    };
    std::vector<Block> blocks;
    KeyLookup blockKeys;
    const size_t blockCount = rows.Count(Rows::kBlocks);
    blocks.reserve(blockCount);
    blockKeys.Reserve(blockCount);
    std::vector<std::pair<uint32_t, int64_t>> hitFunctions;
    int64_t totalHits = 0;
    bool hitsOverflow = false;
    // The blocks of one function follow each other: its name is looked up once.
    uint32_t lastModule = kNone;
    int64_t lastFunction = 0;
    uint32_t lastName = kNone;
    scanned = rows.Blocks([&](const StoredValue* v) {
        if (!IsText(v[0]) || !IsInteger(v[1]) || !(IsInteger(v[2]) || IsNull(v[2])) || !IsInteger(v[3]))
            return false;
        const int64_t hits = v[3].integer;
        if (hits < 0)
            return false; // sums would depend on the order of adding
        const uint32_t module = TextId(modules, v[0]);
        const uint64_t start = static_cast<uint64_t>(v[1].integer);
        uint32_t name = kNone;
        if (IsInteger(v[2])) {
            const int64_t function = v[2].integer;
            if (module != lastModule || function != lastFunction) {
                const uint32_t found = functionKeys.Find(module, static_cast<uint64_t>(function));
                lastName = found == kNone ? kNone : functionNames[found];
                lastModule = module;
                lastFunction = function;
            }
            name = lastName;
            if (function > 0 && hits > 0 &&
                (hitFunctions.empty() || hitFunctions.back() != std::pair<uint32_t, int64_t>(module, function)))
                hitFunctions.emplace_back(module, function);
        }
        if (!blockKeys.Add(module, start))
            return false;
        blocks.push_back({hits, name});
        if (hits > 0)
            ++m.covered_basic_blocks;
        hitsOverflow = hitsOverflow || __builtin_add_overflow(totalHits, hits, &totalHits);
        return true;
    });
    if (scanned <= 0)
        return scanned;
    m.total_basic_blocks = static_cast<int32_t>(blocks.size());
    m.total_hits = hitsOverflow ? 0 : totalHits; // SQLite's SUM fails on overflow, and the count reads 0
    m.total_functions = static_cast<int32_t>(functionNames.size());
    std::sort(hitFunctions.begin(), hitFunctions.end());
    m.covered_functions =
        static_cast<int32_t>(std::unique(hitFunctions.begin(), hitFunctions.end()) - hitFunctions.begin());

    // Files that exist as parents of the derived rows.
    std::vector<bool> knownFile;
    int64_t fileRows = 0;
    scanned = rows.Files([&](const StoredValue* v) {
        ++fileRows;
        if (IsText(v[0])) {
            const uint32_t file = TextId(texts, v[0]);
            knownFile.resize(texts.Size());
            knownFile[file] = true;
        }
        return true;
    });
    if (scanned <= 0)
        return scanned;
    m.total_source_files = static_cast<int32_t>(fileRows);

    // Locations joined to their blocks.
    struct Location {
        uint32_t file;
        uint32_t block;
        int64_t line;
    };
    std::vector<Location> locations;
    locations.reserve(rows.Count(Rows::kLocations));
    scanned = rows.Locations([&](const StoredValue* v) {
        if (!IsText(v[0]) || !IsInteger(v[1]) || !IsText(v[2]) || !IsInteger(v[3]))
            return false;
        const uint32_t module = TextId(modules, v[0]);
        const uint32_t block = blockKeys.Find(module, static_cast<uint64_t>(v[1].integer));
        locations.push_back({TextId(texts, v[2]), block, v[3].integer});
        return true;
    });
    if (scanned <= 0)
        return scanned;
    knownFile.resize(texts.Size());

    // Files and names sort among themselves by their ranks among all texts.
    // The locations in order of file (counted into one run per file, in
    // the order they came), then line.
    out.ranks = texts.Ranks();
    const std::vector<uint32_t>& rank = out.ranks;
    std::vector<size_t> runs(texts.Size() + 1, 0);
    for (const Location& location : locations)
        ++runs[rank[location.file] + 1];
    for (size_t r = 1; r < runs.size(); ++r)
        runs[r] += runs[r - 1];
    std::vector<Location> sorted(locations.size());
    {
        std::vector<size_t> next(runs.begin(), runs.end() - 1);
        for (const Location& location : locations)
            sorted[next[rank[location.file]]++] = location;
    }
    std::vector<Location>().swap(locations);
    auto byLine = [](const Location& a, const Location& b) { return a.line < b.line; };
    Platform::ParallelFor(texts.Size(), 0, [&](size_t r) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(runs[r]);
        const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]);
        if (!std::is_sorted(first, last, byLine))
            std::sort(first, last, byLine);
    });

    // Lines, and per (file, function name) the first and last line and the
    // largest hit count; the lines of one function mostly follow each other.
    out.lines.reserve(sorted.size());
    std::unordered_map<uint64_t, uint32_t> functionRows;
    uint64_t lastKey = UINT64_MAX;
    uint32_t lastRow = 0;
    for (size_t i = 0; i < sorted.size();) {
        const Location& first = sorted[i];
        bool joined = false;
        bool covered = false;
        int64_t sum = 0;
        size_t j = i;
        for (; j < sorted.size() && sorted[j].file == first.file && sorted[j].line == first.line; ++j) {
            if (sorted[j].block == kNone)
                continue;
            const Block& block = blocks[sorted[j].block];
            joined = true;
            covered = covered || block.hits > 0;
            if (__builtin_add_overflow(sum, block.hits, &sum))
                return 0; // SQLite's SUM fails here; let it say so
            if (block.name == kNone)
                continue;
            const uint64_t key = (static_cast<uint64_t>(first.file) << 32) | block.name;
            if (key != lastKey) {
                const auto [it, added] =
                    functionRows.try_emplace(key, static_cast<uint32_t>(out.functions.size()));
                if (added)
                    out.functions.push_back({first.file, block.name, first.line, first.line, block.hits});
                lastKey = key;
                lastRow = it->second;
            }
            DerivedRows::Function& row = out.functions[lastRow];
            row.startLine = std::min(row.startLine, first.line);
            row.endLine = std::max(row.endLine, first.line);
            row.hits = std::max(row.hits, block.hits);
        }
        ++m.total_lines;
        if (covered)
            ++m.covered_lines;
        if (joined) {
            if (!knownFile[first.file])
                return 0; // the foreign key decides
            out.lines.push_back({first.file, first.line, sum});
        }
        i = j;
    }
    std::vector<Location>().swap(sorted);

    // Function rows in order of file, then first line.
    for (const DerivedRows::Function& row : out.functions)
        if (!knownFile[row.file])
            return 0;
    std::sort(out.functions.begin(), out.functions.end(),
              [&](const DerivedRows::Function& a, const DerivedRows::Function& b) {
                  if (a.file != b.file)
                      return rank[a.file] < rank[b.file];
                  if (a.startLine != b.startLine)
                      return a.startLine < b.startLine;
                  return rank[a.name] < rank[b.name];
              });
    ComputePercentages(m);
    return 1;
}

// The file image of an in-memory database, copied out of SQLite: its source
// tables are read from it, and the derived tables are written into it as new
// b-trees before it replaces the database.
struct DatabaseCopy {
    unsigned char* data = nullptr;  // sqlite3_malloc64 memory, owned until it replaces the database
    uint32_t pages = 0;
    uint64_t capacity = 0;  // bytes allocated
    ImageReader reader;
    ImageRows::Roots read;
    // line_coverage, its key's index, idx_line_coverage_file; the same for function_coverage.
    uint32_t derived[6] = {};
    bool open = false;

    DatabaseCopy() = default;
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;
    ~DatabaseCopy() { Close(); }
    void Close()
    {
        sqlite3_free(data);
        data = nullptr;
        pages = 0;
        capacity = 0;
        open = false;
    }
};

// Copies the image of the database `db` (its tables checked against our
// schema by the caller) and finds the b-trees the computation reads and
// writes. False (nothing held) when the image is not one the copy covers:
// another page size, reserved bytes or text encoding, a derived table or
// index that is not an empty leaf at its root, or many free pages.
bool OpenCopy(sqlite3* db, DatabaseCopy& copy)
{
    copy.Close();
    static const char* const kTrees[] = {"functions",
                                         "basic_blocks",
                                         "files",
                                         "source_locations",
                                         "line_coverage",
                                         "sqlite_autoindex_line_coverage_1",
                                         "idx_line_coverage_file",
                                         "function_coverage",
                                         "sqlite_autoindex_function_coverage_1",
                                         "idx_function_coverage_file"};
    uint32_t roots[std::size(kTrees)] = {};
    {
        Statement stmt;
        if (!stmt.Prepare(db, "SELECT name, rootpage FROM main.sqlite_master WHERE type IN ('table', 'index');"))
            return false;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const std::string name = ColumnText(stmt, 0);
            for (size_t i = 0; i < std::size(kTrees); ++i) {
                if (name != kTrees[i])
                    continue;
                const int64_t root = sqlite3_column_int64(stmt, 1);
                if (roots[i] != 0 || root <= 1 || root > UINT32_MAX)
                    return false;
                roots[i] = static_cast<uint32_t>(root);
            }
        }
        if (rc != SQLITE_DONE)
            return false;
    }
    for (const uint32_t root : roots)
        if (root == 0)
            return false;

    using Internal::kImagePageSize;
    // The pages are copied into memory that has room for the derived
    // trees after them (which never take as much as the rest of the
    // database): by SQLite's online backup into an in-memory file made on
    // that memory. The pages are touched side by side first, as taking
    // fresh memory one page at a time costs more than copying into it.
    int64_t pageCount = 0;
    int64_t pageSize = 0;
    {
        Statement stmt;
        if (!stmt.Prepare(db, "PRAGMA main.page_count;") || sqlite3_step(stmt) != SQLITE_ROW)
            return false;
        pageCount = sqlite3_column_int64(stmt, 0);
        if (!stmt.Prepare(db, "PRAGMA main.page_size;") || sqlite3_step(stmt) != SQLITE_ROW)
            return false;
        pageSize = sqlite3_column_int64(stmt, 0);
    }
    if (pageSize != kImagePageSize || pageCount <= 0 || pageCount >= UINT32_MAX / 4)
        return false;
    const uint64_t used = static_cast<uint64_t>(pageCount) * kImagePageSize;
    const uint64_t capacity = 2 * used + 64 * kImagePageSize;
    auto* data = static_cast<unsigned char*>(sqlite3_malloc64(capacity));
    if (!data)
        return false;
    copy.data = data;
    copy.capacity = capacity;
    const Platform::Ranges parts = Platform::SplitRanges(static_cast<size_t>(pageCount), 256);
    Platform::ParallelForRanges(parts, [&](size_t, size_t first, size_t last) {
        std::memset(data + first * kImagePageSize, 0, (last - first) * kImagePageSize);
    });
    sqlite3_int64 size = 0;
    bool copied = false;
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        sqlite3_deserialize(scratch, "main", data, 0, static_cast<sqlite3_int64>(capacity), 0) == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(scratch, "main", db, "main");
        const bool done = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        copied = sqlite3_backup_finish(backup) == SQLITE_OK && done &&
                 sqlite3_serialize(scratch, "main", &size, SQLITE_SERIALIZE_NOCOPY) == data;
    }
    sqlite3_close(scratch);  // the memory stays the copy's
    if (!copied || size != static_cast<sqlite3_int64>(used)) {
        copy.Close();
        return false;
    }

    // Pages as the appended trees write them: 4096 bytes, none reserved,
    // UTF-8 texts, schema format 4; every page counted in the header.
    if (size < static_cast<sqlite3_int64>(kImagePageSize) || size % kImagePageSize != 0 ||
        size / kImagePageSize >= UINT32_MAX / 2 || Get2(data + 16) != kImagePageSize || data[20] != 0 ||
        Get4(data + 44) != 4 || Get4(data + 56) != 1 || Get4(data + 28) != size / kImagePageSize ||
        Get4(data + 24) != Get4(data + 92) || !copy.reader.Open(data, static_cast<size_t>(size))) {
        copy.Close();
        return false;
    }
    copy.pages = static_cast<uint32_t>(size / kImagePageSize);
    // The new trees leave the free pages free (SQLite reuses them for later
    // writes). Where they are a sizeable part of the database, as after an
    // earlier computation's tables were deleted, the statements write the
    // tables into them instead, so that computing again does not make the
    // database grow each time.
    if (Get4(data + 36) > copy.pages / 16) {
        copy.Close();
        return false;
    }
    for (size_t i = 4; i < std::size(kTrees); ++i) {
        const uint32_t root = roots[i];
        if (root > copy.pages) {
            copy.Close();
            return false;
        }
        const unsigned char* page = data + static_cast<size_t>(root - 1) * kImagePageSize;
        const bool table = i == 4 || i == 7;
        if (page[0] != (table ? 13 : 10) || Get2(page + 3) != 0) {
            copy.Close();
            return false;
        }
        copy.derived[i - 4] = root;
    }
    copy.read = {roots[0], roots[1], roots[2], roots[3]};
    copy.open = true;
    return true;
}

// Writes the derived rows into the copy as the b-trees of line_coverage and
// function_coverage with their indexes, on the roots the empty tables have
// and on new pages after the image's last one. False when they are not
// covered (or memory ran out): the copy is then of no further use.
bool WriteDerivedIntoCopy(DatabaseCopy& copy, const DerivedRows& derived)
{
    using Internal::ImageTable;
    using Internal::ImageValue;
    using Internal::TreeAppender;
    try {
        ImageTable lines = Internal::TableLayout("line_coverage");
        ImageTable functions = Internal::TableLayout("function_coverage");
        if (lines.Columns() != 4 || functions.Columns() != 5 || lines.Indexes().size() != 2 ||
            functions.Indexes().size() != 2)
            return false;
        ImageValue* lineCells = lines.AddRows(derived.lines.size());
        Platform::ParallelForRanges(Platform::SplitRanges(derived.lines.size(), 16384),
                                    [&](size_t, size_t first, size_t last) {
                                        for (size_t i = first; i < last; ++i) {
                                            const DerivedRows::Line& row = derived.lines[i];
                                            ImageValue* cell = lineCells + 4 * i;
                                            cell[0] = ImageValue::TextId(row.file);
                                            cell[1] = ImageValue::Int(row.line);
                                            cell[2] = ImageValue::Int(row.count);
                                            cell[3] = ImageValue::Int(1);
                                        }
                                    });
        ImageValue* cell = functions.AddRows(derived.functions.size());
        for (const DerivedRows::Function& row : derived.functions) {
            cell[0] = ImageValue::TextId(row.file);
            cell[1] = ImageValue::TextId(row.name);
            cell[2] = ImageValue::Int(row.startLine);
            cell[3] = ImageValue::Int(row.endLine);
            cell[4] = ImageValue::Int(row.hits);
            cell += 5;
        }
        TreeAppender appender(derived.texts, derived.ranks, Internal::LockByteOffset());
        const std::vector<TreeAppender::Target> targets = {
            {&lines, nullptr, copy.derived[0]},
            {&lines, &lines.Indexes()[0], copy.derived[1]},
            {&lines, &lines.Indexes()[1], copy.derived[2]},
            {&functions, nullptr, copy.derived[3]},
            {&functions, &functions.Indexes()[0], copy.derived[4]},
            {&functions, &functions.Indexes()[1], copy.derived[5]},
        };
        if (!appender.Lay(targets))
            return false;
        const uint64_t pages = appender.PagesAfter(copy.pages);
        if (pages == 0 || pages >= UINT32_MAX / 2)
            return false;
        // The rest of the memory is room for the database to grow (its
        // metrics, later hits) before SQLite must move it.
        if (pages * Internal::kImagePageSize > copy.capacity)
            return false;
        if (!appender.Write(copy.data, copy.pages))
            return false;
        copy.pages = static_cast<uint32_t>(pages);
        return true;
    } catch (const std::exception&) {
        return false;  // out of memory: not covered
    }
}

} // namespace

// The derived tables computed from one pass over functions, blocks and
// source locations, joined in memory (by key order or hash maps) instead of
// an index search per location, and written in their final order. It covers databases whose key
// columns hold what the schema says (texts and integers, no duplicate keys,
// no hit count of 2^63 or more, every file of a location in files); for
// anything else it leaves the work to the SQL statements, whose results
// (and failures) are the reference this one reproduces. An in-memory
// database of our own schema is copied out as a file image, read from it,
// and replaced by it once the derived tables' b-trees are written into it;
// any other (and anything the image does not cover) is read and written
// through SQL.
bool CoverageDatabase::ComputeInMemory(bool& handled)
{
    handled = false;
    if (sqlite3_get_autocommit(connection_) == 0)
        return false;

    std::optional<DerivedRows> held;
    DerivedRows& derived = held.emplace();
    DatabaseCopy copy;
    int joined = 0;
    if (ownSchema_ && path_ == ":memory:") {
        // Every table the copy reads or writes as our schema declares it.
        std::vector<Internal::SchemaEntry> entries;
        bool covered = true;
        for (const char* table : {"functions", "basic_blocks", "files", "source_locations", "line_coverage",
                                  "function_coverage"})
            covered = covered && ReadSchemaEntries(table, entries);
        if (covered && OpenCopy(connection_, copy)) {
            ImageRows rows(copy.reader, copy.read);
            joined = JoinRows(rows, derived);
            if (joined != 1) {
                held.emplace();  // the statements start again
                copy.Close();
            }
        }
    }
    if (joined != 1) {
        StatementRows rows(connection_);
        joined = JoinRows(rows, derived);
    }
    if (joined != 1)
        return false;

    // Everything is known: from here on the result is this one's.
    handled = true;
    if (copy.open && WriteDerivedIntoCopy(copy, derived)) {
        const sqlite3_int64 size = static_cast<sqlite3_int64>(copy.pages) * Internal::kImagePageSize;
        const sqlite3_int64 capacity = static_cast<sqlite3_int64>(copy.capacity);
        unsigned char* data = copy.data;
        copy.data = nullptr;  // SQLite's from here on, also when it fails
        copy.Close();
        if (AdoptImage(data, size, capacity)) {
            Internal::CountDerivedImage();
            return WriteMetrics(derived.metrics);
        }
        if (!open_)
            return false;  // replaced, but closed: the reason is in lastError_
    }
    copy.Close();

    auto writeRows = [&](const char* head, int columns, size_t count,
                         const std::function<void(sqlite3_stmt*, int, size_t)>& bind) {
        if (!BeginTransaction())
            return false;
        if (!InsertRows(head, columns, count, bind)) {
            const std::string error = lastError_;
            RollbackTransaction();
            lastError_ = error;
            return false;
        }
        return CommitTransaction();
    };
    const TextIds& texts = derived.texts;
    auto writeDerived = [&] {
        if (!derived.lines.empty() &&
            !writeRows("INSERT INTO line_coverage (file_path, line_number, execution_count, is_executable) VALUES ", 4,
                       derived.lines.size(), [&](sqlite3_stmt* stmt, int first, size_t index) {
                           const DerivedRows::Line& row = derived.lines[index];
                           BindBytes(stmt, first + 1, texts.Text(row.file));
                           sqlite3_bind_int64(stmt, first + 2, row.line);
                           sqlite3_bind_int64(stmt, first + 3, row.count);
                           sqlite3_bind_int(stmt, first + 4, 1);
                       }))
            return false;
        if (derived.functions.empty())
            return true;
        return writeRows(
            "INSERT INTO function_coverage (file_path, function_name, start_line, end_line, hit_count) VALUES ", 5,
            derived.functions.size(), [&](sqlite3_stmt* stmt, int first, size_t index) {
                const DerivedRows::Function& row = derived.functions[index];
                BindBytes(stmt, first + 1, texts.Text(row.file));
                BindBytes(stmt, first + 2, texts.Text(row.name));
                sqlite3_bind_int64(stmt, first + 3, row.startLine);
                sqlite3_bind_int64(stmt, first + 4, row.endLine);
                sqlite3_bind_int64(stmt, first + 5, row.hits);
            });
    };
    // Every parent file was found above, so in a database of our own schema
    // SQLite need not look each one up again.
    const bool written = ownSchema_ ? WithoutForeignKeyChecks(writeDerived) : writeDerived();
    if (!written)
        return false;
    return WriteMetrics(derived.metrics);
}

// ---------------------------------------------------------------- computation

bool CoverageDatabase::Compute()
{
    if (!RequireOpen())
        return false;
    cachedMetrics_.reset();
    if (!Execute("DELETE FROM line_coverage;") || !Execute("DELETE FROM function_coverage;") ||
        !Execute("DELETE FROM coverage_metrics;"))
        return false;

    bool handled = false;
    const bool computed = ComputeInMemory(handled);
    if (handled)
        return computed;

    std::vector<std::string> files;
    std::string error;
    const bool listed = ReadRows<std::string>(
        connection_, "SELECT DISTINCT file_path FROM source_locations WHERE file_path IS NOT NULL;", kNoBind,
        [](sqlite3_stmt* stmt) { return ColumnText(stmt, 0); }, files, error);
    if (!listed) {
        lastError_ = error;
        return false;
    }
    if (files.empty())
        return ComputeMetrics();

    if (!BeginTransaction())
        return false;
    for (const auto& file : files) {
        if (!ComputeLineCoverage(file)) {
            const std::string failure = lastError_;
            RollbackTransaction();
            lastError_ = failure;
            return false;
        }
    }
    if (!CommitTransaction())
        return false;
    if (!ComputeFunctionCoverage())
        return false;
    return ComputeMetrics();
}

bool CoverageDatabase::ComputeLineCoverage(const std::string& filePath)
{
    if (!RequireOpen())
        return false;
    Statement stmt;
    if (!stmt.Prepare(connection_,
                      "INSERT INTO line_coverage (file_path, line_number, execution_count, is_executable) "
                      "SELECT sl.file_path, sl.line_number, SUM(bb.hit_count), 1 "
                      "FROM source_locations sl JOIN basic_blocks bb ON bb.module_path = sl.module_path "
                      "AND bb.start_address = sl.block_start_address "
                      "WHERE sl.file_path = ?1 GROUP BY sl.line_number ORDER BY sl.line_number;")) {
        SetSqliteError();
        return false;
    }
    BindText(stmt, 1, filePath);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        SetSqliteError();
        return false;
    }
    return true;
}

bool CoverageDatabase::ComputeFunctionCoverage()
{
    if (!RequireOpen())
        return false;
    return Execute("INSERT INTO function_coverage (file_path, function_name, start_line, end_line, hit_count) "
                   "SELECT sl.file_path, f.name, MIN(sl.line_number), MAX(sl.line_number), MAX(bb.hit_count) "
                   "FROM functions f "
                   "JOIN basic_blocks bb ON bb.module_path = f.module_path "
                   "AND bb.function_start_address = f.start_address "
                   "JOIN source_locations sl ON sl.module_path = bb.module_path "
                   "AND sl.block_start_address = bb.start_address "
                   "WHERE f.name IS NOT NULL AND f.name <> '' "
                   "GROUP BY sl.file_path, f.name "
                   "ORDER BY sl.file_path, MIN(sl.line_number);");
}

CoverageMetrics CoverageDatabase::CountMetrics()
{
    CoverageMetrics m;
    if (!connection_)
        return m;
    auto count32 = [&](const char* sql) { return static_cast<int32_t>(QueryInt64(connection_, sql).value_or(0)); };
    m.total_basic_blocks = count32("SELECT COUNT(*) FROM basic_blocks;");
    m.covered_basic_blocks = count32("SELECT COUNT(*) FROM basic_blocks WHERE hit_count > 0;");
    m.total_hits = QueryInt64(connection_, "SELECT COALESCE(SUM(hit_count), 0) FROM basic_blocks;").value_or(0);
    m.total_functions = count32("SELECT COUNT(*) FROM functions;");
    m.covered_functions = count32("SELECT COUNT(*) FROM (SELECT DISTINCT module_path, function_start_address "
                                  "FROM basic_blocks WHERE function_start_address > 0 AND hit_count > 0);");
    m.total_source_files = count32("SELECT COUNT(*) FROM files;");
    m.total_lines = count32("SELECT COUNT(*) FROM (SELECT DISTINCT file_path, line_number FROM source_locations);");
    m.covered_lines = count32("SELECT COUNT(*) FROM (SELECT DISTINCT sl.file_path, sl.line_number "
                              "FROM source_locations sl JOIN basic_blocks bb ON bb.module_path = sl.module_path "
                              "AND bb.start_address = sl.block_start_address WHERE bb.hit_count > 0);");
    ComputePercentages(m);
    return m;
}

bool CoverageDatabase::ComputeMetrics()
{
    if (!RequireOpen())
        return false;
    return WriteMetrics(CountMetrics());
}

bool CoverageDatabase::WriteMetrics(const CoverageMetrics& m)
{
    Statement stmt;
    if (!stmt.Prepare(connection_, "INSERT OR REPLACE INTO coverage_metrics (key, value) VALUES (?, ?);")) {
        SetSqliteError();
        return false;
    }
    const std::pair<const char*, int64_t> values[] = {
        {"total_basic_blocks", m.total_basic_blocks},
        {"covered_basic_blocks", m.covered_basic_blocks},
        {"total_functions", m.total_functions},
        {"covered_functions", m.covered_functions},
        {"total_source_files", m.total_source_files},
        {"total_lines", m.total_lines},
        {"covered_lines", m.covered_lines},
        {"total_hits", m.total_hits},
    };
    for (const auto& [key, value] : values) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, value);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            SetSqliteError();
            return false;
        }
    }
    cachedMetrics_ = m;
    return true;
}

CoverageMetrics CoverageDatabase::GetCoverageMetrics()
{
    if (!RequireOpen())
        return {};
    if (cachedMetrics_)
        return *cachedMetrics_;

    CoverageMetrics m;
    bool stored = false;
    Statement stmt;
    if (stmt.Prepare(connection_, "SELECT key, value FROM coverage_metrics;") && sqlite3_step(stmt) == SQLITE_ROW) {
        stored = true;
        do {
            if (sqlite3_column_type(stmt, 0) == SQLITE_NULL)
                continue;
            const std::string key = ColumnText(stmt, 0);
            const int64_t value = sqlite3_column_int64(stmt, 1);
            const auto low = static_cast<int32_t>(value);
            if (key == "total_basic_blocks")
                m.total_basic_blocks = low;
            else if (key == "covered_basic_blocks")
                m.covered_basic_blocks = low;
            else if (key == "total_functions")
                m.total_functions = low;
            else if (key == "covered_functions")
                m.covered_functions = low;
            else if (key == "total_source_files")
                m.total_source_files = low;
            else if (key == "total_lines")
                m.total_lines = low;
            else if (key == "covered_lines")
                m.covered_lines = low;
            else if (key == "total_hits")
                m.total_hits = value;
        } while (sqlite3_step(stmt) == SQLITE_ROW);
        ComputePercentages(m);
    }
    stmt.Finalize();
    if (!stored)
        m = CountMetrics();
    cachedMetrics_ = m;
    return m;
}

// ---------------------------------------------------------------- block readers

std::vector<BasicBlockRecord> CoverageDatabase::GetBasicBlocks()
{
    QUARROW_READ_ROWS(BasicBlockRecord, fmt::format("SELECT {} FROM basic_blocks ORDER BY rowid;", kBlockColumns),
                      kNoBind, ReadFullBlock);
}

bool CoverageDatabase::ScanBasicBlocks(const std::function<bool(const BasicBlockRecord&)>& row)
{
    if (!BeginRead())
        return false;
    Statement stmt;
    if (!stmt.Prepare(connection_, fmt::format("SELECT {} FROM basic_blocks ORDER BY rowid;", kBlockColumns))) {
        FailRead(Internal::ErrorMessage(connection_));
        return false;
    }
    BasicBlockRecord block;
    const int rc = StepRows(stmt, [&] {
        Internal::AssignColumnText(stmt, 0, block.module_path);
        ReadBlockColumns(stmt, 1, block);
        return row(block);
    });
    if (rc != SQLITE_DONE) {
        FailRead(Internal::ErrorMessage(connection_));
        return false;
    }
    return true;
}

bool CoverageDatabase::ScanSourceLocations(const std::function<bool(const SourceLocationRecord&)>& row)
{
    if (!BeginRead())
        return false;
    Statement stmt;
    if (!stmt.Prepare(connection_, "SELECT module_path, block_start_address, file_path, line_number "
                                   "FROM source_locations ORDER BY rowid;")) {
        FailRead(Internal::ErrorMessage(connection_));
        return false;
    }
    SourceLocationRecord location;
    const int rc = StepRows(stmt, [&] {
        Internal::AssignColumnText(stmt, 0, location.module_path);
        location.block_start_address = ColumnU64(stmt, 1);
        Internal::AssignColumnText(stmt, 2, location.file_path);
        location.line_number = sqlite3_column_int(stmt, 3);
        return row(location);
    });
    if (rc != SQLITE_DONE) {
        FailRead(Internal::ErrorMessage(connection_));
        return false;
    }
    return true;
}

std::vector<BasicBlockRecord> CoverageDatabase::GetBlocksOfFunction(const std::string& modulePath,
                                                                   uint64_t functionStart)
{
    QUARROW_READ_ROWS(
        BasicBlockRecord,
        fmt::format("SELECT {} FROM basic_blocks WHERE module_path = ?1 AND function_start_address IS ?2;",
                    kBlockColumns),
        [&](sqlite3_stmt* stmt) {
            BindText(stmt, 1, modulePath);
            BindFunctionStart(stmt, 2, functionStart);
        },
        ReadFullBlock);
}

std::optional<BasicBlockRecord> CoverageDatabase::GetBasicBlock(const std::string& modulePath, uint64_t startAddress)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[GetBlockSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, modulePath);
    BindU64(stmt, 2, startAddress);
    std::optional<BasicBlockRecord> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ReadBlock(stmt, 0, modulePath);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

std::optional<BasicBlockRecord> CoverageDatabase::FindBasicBlockContaining(const std::string& modulePath,
                                                                          uint64_t address)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[FindBlockSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, modulePath);
    BindU64(stmt, 2, address);
    BindU64(stmt, 3, address);
    std::optional<BasicBlockRecord> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ReadBlock(stmt, 1, modulePath);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

std::optional<BlockHitRecord> CoverageDatabase::GetBlockHitCount(const std::string& modulePath, uint64_t startAddress)
{
    auto rows = [&]() -> std::vector<BlockHitRecord> {
        QUARROW_READ_ROWS(
            BlockHitRecord,
            "SELECT module_path, start_address, hit_count FROM basic_blocks WHERE module_path = ?1 AND "
            "start_address = ?2 LIMIT 1;",
            [&](sqlite3_stmt* stmt) {
                BindText(stmt, 1, modulePath);
                BindU64(stmt, 2, startAddress);
            },
            [](sqlite3_stmt* stmt) {
                return BlockHitRecord{ColumnText(stmt, 0), ColumnU64(stmt, 1), ColumnU64(stmt, 2)};
            });
    }();
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

int64_t CoverageDatabase::CountBasicBlocks()
{
    if (!BeginRead())
        return 0;
    Statement stmt;
    if (!stmt.Prepare(connection_, "SELECT COUNT(*) FROM basic_blocks;")) {
        FailRead(Internal::ErrorMessage(connection_));
        return 0;
    }
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        FailRead(Internal::ErrorMessage(connection_));
        return 0;
    }
    return sqlite3_column_int64(stmt, 0);
}

// ---------------------------------------------------------------- files, functions, modules

std::vector<FileRecord> CoverageDatabase::GetFiles()
{
    QUARROW_READ_ROWS(FileRecord, "SELECT path, relative_path, module_path FROM files ORDER BY path;", kNoBind,
                      ReadFile);
}

std::optional<FileRecord> CoverageDatabase::GetFile(const std::string& path)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[GetFileSlot];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    BindText(stmt, 1, path);
    std::optional<FileRecord> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ReadFile(stmt);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

std::vector<std::string> CoverageDatabase::GetFilePaths()
{
    QUARROW_READ_ROWS(std::string, "SELECT DISTINCT path FROM files WHERE path IS NOT NULL ORDER BY path;", kNoBind,
                      [](sqlite3_stmt* stmt) { return ColumnText(stmt, 0); });
}

std::vector<FunctionRecord> CoverageDatabase::GetFunctions()
{
    QUARROW_READ_ROWS(FunctionRecord, "SELECT module_path, start_address, name, size FROM functions;", kNoBind,
                      ReadFunction);
}

std::optional<FunctionRecord> CoverageDatabase::GetFunctionAt(const std::string& modulePath, uint64_t address)
{
    auto rows = [&]() -> std::vector<FunctionRecord> {
        QUARROW_READ_ROWS(
            FunctionRecord,
            "SELECT module_path, start_address, name, size FROM functions WHERE module_path = ?1 AND "
            "start_address <= ?2 AND start_address + size > ?2 LIMIT 1;",
            [&](sqlite3_stmt* stmt) {
                BindText(stmt, 1, modulePath);
                BindU64(stmt, 2, address);
            },
            ReadFunction);
    }();
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

std::optional<std::string> CoverageDatabase::GetPrimaryFileOfFunction(const std::string& modulePath,
                                                                      uint64_t functionStart)
{
    auto rows = [&]() -> std::vector<std::string> {
        QUARROW_READ_ROWS(
            std::string,
            "SELECT sl.file_path, COUNT(*) AS n FROM basic_blocks bb JOIN source_locations sl "
            "ON sl.module_path = bb.module_path AND sl.block_start_address = bb.start_address "
            "WHERE bb.module_path = ?1 AND bb.function_start_address IS ?2 "
            "GROUP BY sl.file_path ORDER BY n DESC LIMIT 1;",
            [&](sqlite3_stmt* stmt) {
                BindText(stmt, 1, modulePath);
                BindFunctionStart(stmt, 2, functionStart);
            },
            [](sqlite3_stmt* stmt) { return ColumnText(stmt, 0); });
    }();
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

std::vector<ModuleRecord> CoverageDatabase::GetModules()
{
    QUARROW_READ_ROWS(ModuleRecord,
                      "SELECT path, name, image_base, source_root, machine, time_date_stamp, image_size "
                      "FROM modules ORDER BY path;",
                      kNoBind, ReadModule);
}

std::optional<ModuleRecord> CoverageDatabase::GetModule(const std::string& path)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[GetModuleSlot];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    BindText(stmt, 1, path);
    std::optional<ModuleRecord> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ReadModule(stmt);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

// ---------------------------------------------------------------- coverage readers

std::vector<LineCoverageRecord> CoverageDatabase::GetLineCoverage(const std::string& filePath)
{
    QUARROW_READ_ROWS(
        LineCoverageRecord,
        "SELECT file_path, line_number, execution_count, is_executable FROM line_coverage WHERE file_path = ?1 "
        "ORDER BY line_number;",
        [&](sqlite3_stmt* stmt) { BindText(stmt, 1, filePath); },
        [](sqlite3_stmt* stmt) {
            return LineCoverageRecord{ColumnText(stmt, 0), sqlite3_column_int(stmt, 1), sqlite3_column_int64(stmt, 2),
                                      sqlite3_column_int64(stmt, 3) != 0};
        });
}

std::vector<FunctionCoverageRecord> CoverageDatabase::GetFunctionCoverage(const std::string& filePath)
{
    QUARROW_READ_ROWS(
        FunctionCoverageRecord,
        "SELECT file_path, function_name, start_line, end_line, hit_count FROM function_coverage "
        "WHERE file_path = ?1 ORDER BY start_line;",
        [&](sqlite3_stmt* stmt) { BindText(stmt, 1, filePath); },
        [](sqlite3_stmt* stmt) {
            return FunctionCoverageRecord{ColumnText(stmt, 0), ColumnText(stmt, 1), sqlite3_column_int(stmt, 2),
                                          sqlite3_column_int(stmt, 3), sqlite3_column_int64(stmt, 4)};
        });
}

std::vector<FileCoverageSummary> CoverageDatabase::GetFileCoverageSummaries()
{
    QUARROW_READ_ROWS(
        FileCoverageSummary,
        "SELECT sl.file_path, COUNT(DISTINCT sl.line_number), "
        "COUNT(DISTINCT CASE WHEN bb.hit_count > 0 THEN sl.line_number END), "
        "(SELECT COUNT(*) FROM function_coverage fc WHERE fc.file_path = sl.file_path), "
        "(SELECT COUNT(*) FROM function_coverage fc WHERE fc.file_path = sl.file_path AND fc.hit_count > 0) "
        "FROM source_locations sl LEFT JOIN basic_blocks bb ON bb.module_path = sl.module_path "
        "AND bb.start_address = sl.block_start_address "
        "GROUP BY sl.file_path ORDER BY sl.file_path;",
        kNoBind, [](sqlite3_stmt* stmt) {
            FileCoverageSummary s;
            s.file_path = ColumnText(stmt, 0);
            s.total_lines = sqlite3_column_int(stmt, 1);
            s.covered_lines = sqlite3_column_int(stmt, 2);
            s.total_functions = sqlite3_column_int(stmt, 3);
            s.covered_functions = sqlite3_column_int(stmt, 4);
            s.line_percent = Percent(s.covered_lines, s.total_lines);
            return s;
        });
}

std::vector<SourceLocationRecord> CoverageDatabase::GetSourceLocationsOfFile(const std::string& filePath)
{
    QUARROW_READ_ROWS(
        SourceLocationRecord,
        "SELECT sl.module_path, sl.block_start_address, sl.file_path, sl.line_number, f.name "
        "FROM source_locations sl JOIN basic_blocks bb ON bb.module_path = sl.module_path "
        "AND bb.start_address = sl.block_start_address LEFT JOIN functions f ON f.module_path = bb.module_path "
        "AND f.start_address = bb.function_start_address WHERE sl.file_path = ?1;",
        [&](sqlite3_stmt* stmt) { BindText(stmt, 1, filePath); }, ReadLocation);
}

std::optional<SourceLocationRecord> CoverageDatabase::GetSourceLocationOfBlock(const std::string& modulePath,
                                                                              uint64_t blockStart)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[LocationOfBlockSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, modulePath);
    BindU64(stmt, 2, blockStart);
    std::optional<SourceLocationRecord> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ReadLocation(stmt);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

// ---------------------------------------------------------------- metadata

std::optional<std::string> CoverageDatabase::GetMetadata(const std::string& key)
{
    if (!BeginRead())
        return std::nullopt;
    sqlite3_stmt* stmt = statements_[GetMetadataSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, key);
    std::optional<std::string> result;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        result = ColumnText(stmt, 0);
    else if (rc != SQLITE_DONE)
        FailRead(Internal::ErrorMessage(connection_));
    sqlite3_reset(stmt);
    return result;
}

std::optional<int64_t> CoverageDatabase::GetMetadataInt64(const std::string& key)
{
    const auto text = GetMetadata(key);
    if (!text)
        return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<uint64_t> CoverageDatabase::GetMetadataUInt64(const std::string& key)
{
    const auto text = GetMetadata(key);
    if (!text)
        return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return static_cast<uint64_t>(value);
}

} // namespace Database
