// Rows written in one step as SQLite b-tree images (see DatabaseImage.h), in
// two forms:
//  - into an empty table of a database of our own schema: the rows are the
//    table's b-trees in the image of a small database of the same
//    declarations, which is attached and copied into the table by SQLite as
//    whole records (INSERT INTO ... SELECT * between identical tables copies
//    records and index entries without searching the b-trees for every row);
//  - a whole in-memory database (a new module's database, the merger's
//    output): every table, the rows given and those it holds, as one image
//    that SQLite takes over as the database.
//
// Both cover what the plain inserts would store without a failure: parents
// that the foreign keys name exist (checked here, once per distinct parent
// or in memory, instead of by SQLite per row), no key twice, no value out of
// the page layout of the image. Anything else leaves the rows to the SQL
// statements, whose results and messages are the reference.

#include "database/BulkLoad.h"

#include "database/CoverageDatabase.h"
#include "database/DatabaseImage.h"
#include "database/DatabaseInternal.h"
#include "foundation/ParallelFor.h"

#if defined(QUARROW_ROWS_TEST_HOOK)
#include "database/RowsTestHook.h"
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

namespace Database {

using Internal::ImageIndex;
using Internal::ImageTable;
using Internal::ImageValue;
using Internal::TextIds;

namespace Internal {

namespace {
std::atomic<uint64_t> imageLoads{0};
} // namespace

uint64_t ImageLoads() { return imageLoads.load(); }

namespace {
std::atomic<uint64_t> derivedImages{0};
} // namespace

uint64_t DerivedImages() { return derivedImages.load(); }
void CountDerivedImage() { ++derivedImages; }

size_t StoredTextBytes(const std::string& text)
{
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    // Eight bytes at a time: a word holds a zero byte when (w - 0x01..) & ~w & 0x80.. is not 0.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull)
            break;
    }
    for (; i < n; ++i)
        if (p[i] == '\0')
            return i;
    return n;
}

ImageTable TableLayout(const std::string& table)
{
    // The schema's tables as it declares them: which columns are NOT NULL,
    // and the key columns of each index (the primary key's own index first,
    // then the schema's indexes in their order).
    if (table == "metadata")
        return ImageTable(table, {false, true}, {{"sqlite_autoindex_metadata_1", {0}, true, -1}});
    if (table == "modules")
        return ImageTable(table, {false, true, true, false, false, false, false},
                          {{"sqlite_autoindex_modules_1", {0}, true, -1}});
    if (table == "files")
        return ImageTable(table, {false, false, false},
                          {{"sqlite_autoindex_files_1", {0}, true, -1}, {"idx_files_module", {2}, false, -1}});
    if (table == "functions")
        return ImageTable(table, {true, true, true, true},
                          {{"sqlite_autoindex_functions_1", {0, 1}, true, -1}, {"idx_functions_module", {0}, false, -1}});
    if (table == "basic_blocks")
        return ImageTable(table, {true, true, true, true, true, false, true},
                          {{"sqlite_autoindex_basic_blocks_1", {0, 1}, true, -1},
                           {"idx_basic_blocks_function", {0, 5}, false, -1},
                           {"idx_basic_blocks_hit", {6}, false, 6}});
    if (table == "source_locations")
        return ImageTable(table, {true, true, true, true},
                          {{"sqlite_autoindex_source_locations_1", {0, 1, 2, 3}, true, -1},
                           {"idx_source_locations_file", {2}, false, -1},
                           {"idx_source_locations_line", {2, 3}, false, -1}});
    if (table == "line_coverage")
        return ImageTable(table, {true, true, true, true},
                          {{"sqlite_autoindex_line_coverage_1", {0, 1}, true, -1},
                           {"idx_line_coverage_file", {0}, false, -1}});
    if (table == "function_coverage")
        return ImageTable(table, {true, true, true, true, true},
                          {{"sqlite_autoindex_function_coverage_1", {0, 1}, true, -1},
                           {"idx_function_coverage_file", {0}, false, -1}});
    if (table == "coverage_metrics")
        return ImageTable(table, {false, true}, {{"sqlite_autoindex_coverage_metrics_1", {0}, true, -1}});
    return ImageTable(table, {}, {});
}

} // namespace Internal

namespace {

// Whether the schema entries of one table (the table, then its indexes) are
// those of the layout.
bool MatchesLayout(const std::vector<Internal::SchemaEntry>& entries, const ImageTable& layout)
{
    if (entries.empty() || entries.front().type != "table" || entries.front().name != layout.Name() ||
        entries.size() != layout.Indexes().size() + 1)
        return false;
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].type != "index" || entries[i].name != layout.Indexes()[i - 1].name)
            return false;
    return true;
}

} // namespace

bool CoverageDatabase::ReadSchemaEntries(const std::string& table, std::vector<Internal::SchemaEntry>& entries)
{
    entries.clear();
    Internal::Statement stmt;
    const bool all = table.empty();
    if (!stmt.Prepare(connection_, all ? "SELECT type, name, tbl_name, sql FROM main.sqlite_master ORDER BY rowid;"
                                       : "SELECT type, name, tbl_name, sql FROM main.sqlite_master WHERE tbl_name = "
                                         "?1 ORDER BY rowid;"))
        return false;
    if (!all)
        Internal::BindText(stmt, 1, table);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        entries.push_back({Internal::ColumnText(stmt, 0), Internal::ColumnText(stmt, 1), Internal::ColumnText(stmt, 2),
                           Internal::ColumnOptionalText(stmt, 3)});
    if (rc != SQLITE_DONE)
        return false;
    if (!all)
        return MatchesLayout(entries, Internal::TableLayout(table));
    return true;
}

bool CoverageDatabase::TableIsEmpty(const std::string& table)
{
    Internal::Statement stmt;
    return stmt.Prepare(connection_, fmt::format("SELECT 1 FROM main.{} LIMIT 1;", table)) &&
           sqlite3_step(stmt) == SQLITE_DONE;
}

bool CoverageDatabase::BulkInsert(const ImageTable& rows, const TextIds& texts)
{
    if (!ownSchema_ || rows.Rows() == 0 || rows.Columns() == 0 || sqlite3_get_autocommit(connection_) == 0)
        return false;

    // The table's declarations as the database holds them; they must be the
    // ones the rows were laid out for.
    std::vector<Internal::SchemaEntry> schema;
    if (!ReadSchemaEntries(rows.Name(), schema) || !TableIsEmpty(rows.Name()))
        return false;

    Internal::Image image;
    if (!Internal::BuildImage(schema, {&rows}, texts, image, Internal::LockByteOffset()))
        return false;

    const std::string error = lastError_;
    if (!Execute("ATTACH ':memory:' AS quarrow_bulk;")) {
        sqlite3_free(image.data);
        lastError_ = error;
        return false;
    }
    // SQLite owns the image from here on, also when this fails.
    bool done = sqlite3_deserialize(connection_, "quarrow_bulk", image.data, image.size, image.capacity,
                                    SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) == SQLITE_OK;
    if (done) {
        done = WithoutForeignKeyChecks([&] {
            if (!BeginTransaction())
                return false;
            if (Execute(fmt::format("INSERT INTO main.{0} SELECT * FROM quarrow_bulk.{0};", rows.Name())) &&
                CommitTransaction())
                return true;
            RollbackTransaction();
            return false;
        });
    }
    Execute("DETACH quarrow_bulk;");
    // A copy that did not happen changed nothing: the SQL statements take
    // over, and their messages are the ones that count.
    lastError_ = error;
    if (done)
        ++Internal::imageLoads;
    return done;
}

bool CoverageDatabase::BulkInsertBlocks(const std::vector<BasicBlockRecord>& blocks)
{
    TextIds texts;
    ImageTable rows = Internal::TableLayout("basic_blocks");
    rows.Reserve(blocks.size());
    const std::string* lastModule = nullptr;
    uint32_t module = 0;
    for (const BasicBlockRecord& block : blocks) {
        if (!lastModule || !Internal::SameText(*lastModule, block.module_path)) {
            module = texts.Id(block.module_path.data(), Internal::StoredTextBytes(block.module_path));
            lastModule = &block.module_path;
        }
        Internal::SetBlockRow(rows.AddRow(), ImageValue::TextId(module), block.start_address, block.end_address,
                              block.size, block.instruction_count, block.function_start_address, block.hit_count);
    }
    return BulkInsert(rows, texts);
}

bool CoverageDatabase::BulkInsertLocations(const std::vector<SourceLocationRecord>& locations)
{
    TextIds texts;
    ImageTable rows = Internal::TableLayout("source_locations");
    rows.Reserve(locations.size());
    const std::string* lastModule = nullptr;
    const std::string* lastFile = nullptr;
    uint32_t module = 0;
    uint32_t file = 0;
    std::vector<uint32_t> files;
    for (const SourceLocationRecord& location : locations) {
        if (!lastModule || !Internal::SameText(*lastModule, location.module_path)) {
            module = texts.Id(location.module_path.data(), Internal::StoredTextBytes(location.module_path));
            lastModule = &location.module_path;
        }
        if (!lastFile || !Internal::SameText(*lastFile, location.file_path)) {
            file = texts.Id(location.file_path.data(), Internal::StoredTextBytes(location.file_path));
            lastFile = &location.file_path;
            files.push_back(file);
        }
        Internal::SetLocationRow(rows.AddRow(), ImageValue::TextId(module), location.block_start_address,
                                 ImageValue::TextId(file), location.line_number);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (!LocationParentsExist(rows, texts, files))
        return false;
    return BulkInsert(rows, texts);
}

bool CoverageDatabase::LocationParentsExist(const ImageTable& rows, const TextIds& texts,
                                            const std::vector<uint32_t>& files)
{
    // Every file, by its key.
    {
        Internal::Statement stmt;
        if (!stmt.Prepare(connection_, "SELECT 1 FROM files WHERE path = ?1;"))
            return false;
        for (const uint32_t file : files) {
            const std::string& path = texts.Text(file);
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_ROW)
                return false;
        }
    }

    // Every block. Few distinct blocks are looked up one by one; many are
    // matched in one pass over the primary key's order of the table.
    const std::vector<uint32_t> rank = texts.Ranks();
    std::vector<std::pair<uint64_t, int64_t>> wanted;  // (rank of the module, start), sorted
    wanted.reserve(rows.Rows());
    for (size_t r = 0; r < rows.Rows(); ++r) {
        const ImageValue* row = rows.Row(r);
        const uint64_t module = rank[static_cast<uint32_t>(row[0].value)];
        if (wanted.empty() || wanted.back().first != module || wanted.back().second != row[1].value)
            wanted.emplace_back(module, row[1].value);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    Internal::Statement stmt;
    if (wanted.size() < 4096) {
        const std::vector<uint32_t> byRank = TextIds::IdsByRank(rank);
        if (!stmt.Prepare(connection_, "SELECT 1 FROM basic_blocks WHERE module_path = ?1 AND start_address = ?2;"))
            return false;
        for (const auto& [module, start] : wanted) {
            const std::string& path = texts.Text(byRank[module]);
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 2, start);
            if (sqlite3_step(stmt) != SQLITE_ROW)
                return false;
        }
        return true;
    }
    // Both sides in key order: module path (bytes), then start address.
    if (!stmt.Prepare(connection_, "SELECT module_path, start_address FROM basic_blocks "
                                   "ORDER BY module_path, start_address;"))
        return false;
    size_t next = 0;
    uint64_t moduleRank = 0;  // rank of the scanned module among ours, or ~0 when it is none of them
    std::string scannedModule;
    bool haveModule = false;
    while (next < wanted.size()) {
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW || sqlite3_column_type(stmt, 0) != SQLITE_TEXT ||
            sqlite3_column_type(stmt, 1) != SQLITE_INTEGER)
            return false;  // the table ran out first (or holds something unusual)
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
        if (!haveModule || scannedModule.size() != bytes || !Internal::SameBytes(scannedModule.data(), text, bytes)) {
            scannedModule.assign(text, bytes);
            const uint32_t id = texts.Find(text, bytes);
            moduleRank = id == Internal::kNone ? ~uint64_t{0} : rank[id];
            haveModule = true;
        }
        if (moduleRank == ~uint64_t{0})
            continue;
        const std::pair<uint64_t, int64_t> scanned{moduleRank, sqlite3_column_int64(stmt, 1)};
        if (scanned < wanted[next])
            continue;
        if (scanned != wanted[next])
            return false;  // passed a wanted block that the table does not hold
        ++next;
    }
    return true;
}

// ---------------------------------------------------------------- the whole database as one image

namespace {

// Reads every row of a table (with its rowid) into `rows`; false when a value
// is neither an integer, a text without NUL bytes nor NULL.
bool ReadTableRows(sqlite3* db, ImageTable& rows, TextIds& texts)
{
    Internal::Statement stmt;
    if (!stmt.Prepare(db, fmt::format("SELECT rowid, * FROM main.{} ORDER BY rowid;", rows.Name())))
        return false;
    if (sqlite3_column_count(stmt) != rows.Columns() + 1)
        return false;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW)
            return false;
        ImageValue* row = rows.AddRow(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
        for (int c = 0; c < rows.Columns(); ++c) {
            switch (sqlite3_column_type(stmt, c + 1)) {
            case SQLITE_INTEGER:
                row[c] = ImageValue::Int(sqlite3_column_int64(stmt, c + 1));
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c + 1));
                const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(stmt, c + 1));
                if (std::memchr(text, 0, bytes))
                    return false;
                row[c] = ImageValue::TextId(texts.Id(text, bytes));
                break;
            }
            case SQLITE_NULL:
                row[c] = ImageValue::NullValue();
                break;
            default:
                return false;
            }
        }
    }
}

// The (text id, integer) keys of a parent table, sorted. Children asked in
// key order (as they mostly come) are found walking forward from the
// previous answer, the others by binary search.
class SortedPairs {
public:
    void Add(uint32_t text, uint64_t value) { keys_.emplace_back(text, value); }
    void Sort() { std::sort(keys_.begin(), keys_.end()); }
    void Reserve(size_t keys) { keys_.reserve(keys); }

    bool Contains(uint32_t text, uint64_t value)
    {
        const std::pair<uint32_t, uint64_t> key{text, value};
        size_t low = 0;
        size_t high = keys_.size();
        if (at_ < keys_.size() && !(key < keys_[at_])) {
            // At or after the previous answer: in steps that double.
            low = at_;
            high = at_;
            for (size_t step = 1; high < keys_.size() && keys_[high] < key; step *= 2) {
                low = high + 1;
                high += step;
            }
            high = std::min(high, keys_.size());
        }
        at_ = static_cast<size_t>(std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(low),
                                                   keys_.begin() + static_cast<std::ptrdiff_t>(high), key) -
                                  keys_.begin());
        return at_ < keys_.size() && keys_[at_] == key;
    }

private:
    std::vector<std::pair<uint32_t, uint64_t>> keys_;
    size_t at_ = 0;
};

// The foreign keys of the schema, checked on the rows of every table as
// SQLite checks them: a child key with a NULL names no parent; any other
// must equal a parent key exactly (same kinds of values).
bool ForeignKeysHold(const std::unordered_map<std::string, const ImageTable*>& tables, const TextIds& texts)
{
    auto table = [&](const char* name) -> const ImageTable& { return *tables.at(name); };
    // Single text keys: a flag per text id.
    auto textKeys = [&](const ImageTable& parent, int column) {
        std::vector<char> present(texts.Size(), 0);
        for (size_t r = 0; r < parent.Rows(); ++r) {
            const ImageValue& v = parent.Row(r)[column];
            if (v.kind == ImageValue::Text)
                present[static_cast<uint32_t>(v.value)] = 1;
        }
        return present;
    };
    auto textChildrenHold = [&](const ImageTable& child, int column, const std::vector<char>& present) {
        for (size_t r = 0; r < child.Rows(); ++r) {
            const ImageValue& v = child.Row(r)[column];
            if (v.kind == ImageValue::Null)
                continue;
            if (v.kind != ImageValue::Text || !present[static_cast<uint32_t>(v.value)])
                return false;
        }
        return true;
    };
    // (text, integer) keys.
    auto pairKeys = [&](const ImageTable& parent) {
        SortedPairs keys;
        keys.Reserve(parent.Rows());
        for (size_t r = 0; r < parent.Rows(); ++r) {
            const ImageValue* row = parent.Row(r);
            if (row[0].kind == ImageValue::Text && row[1].kind == ImageValue::Integer)
                keys.Add(static_cast<uint32_t>(row[0].value), static_cast<uint64_t>(row[1].value));
        }
        keys.Sort();
        return keys;
    };
    auto pairChildrenHold = [&](const ImageTable& child, int text, int integer, SortedPairs keys) {
        for (size_t r = 0; r < child.Rows(); ++r) {
            const ImageValue* row = child.Row(r);
            if (row[text].kind == ImageValue::Null || row[integer].kind == ImageValue::Null)
                continue;
            if (row[text].kind != ImageValue::Text || row[integer].kind != ImageValue::Integer ||
                !keys.Contains(static_cast<uint32_t>(row[text].value), static_cast<uint64_t>(row[integer].value)))
                return false;
        }
        return true;
    };

    // The four groups of keys are independent: checked side by side.
    const std::function<bool()> checks[] = {
        [&] {
            const std::vector<char> modules = textKeys(table("modules"), 0);
            return textChildrenHold(table("files"), 2, modules) && textChildrenHold(table("functions"), 0, modules) &&
                   textChildrenHold(table("basic_blocks"), 0, modules);
        },
        [&] { return pairChildrenHold(table("basic_blocks"), 0, 5, pairKeys(table("functions"))); },
        [&] { return pairChildrenHold(table("source_locations"), 0, 1, pairKeys(table("basic_blocks"))); },
        [&] {
            const std::vector<char> files = textKeys(table("files"), 0);
            return textChildrenHold(table("source_locations"), 2, files) &&
                   textChildrenHold(table("line_coverage"), 0, files) &&
                   textChildrenHold(table("function_coverage"), 0, files);
        },
    };
    std::atomic<bool> hold{true};
    Platform::ParallelFor(std::size(checks), 0, [&](size_t i) {
        try {
            if (!checks[i]())
                hold = false;
        } catch (const std::exception&) {
            hold = false;  // out of memory: not covered
        }
    });
    return hold;
}

} // namespace

bool CoverageDatabase::ReplaceWithImage(const std::vector<const ImageTable*>& given, TextIds& texts)
{
    // Only an in-memory database of our own schema is rebuilt (a file keeps
    // its pages), and only between transactions.
    if (!ownSchema_ || path_ != ":memory:" || sqlite3_get_autocommit(connection_) == 0)
        return false;
    std::vector<Internal::SchemaEntry> schema;
    if (!ReadSchemaEntries({}, schema))
        return false;

    // Every table: the rows given for it (it must be empty here), or the rows it holds.
    std::unordered_map<std::string, const ImageTable*> tables;
    std::vector<std::unique_ptr<ImageTable>> read;
    for (const ImageTable* table : given)
        tables.emplace(table->Name(), table);
    for (size_t i = 0; i < schema.size(); ++i) {
        if (schema[i].type != "table")
            continue;
        ImageTable layout = Internal::TableLayout(schema[i].name);
        size_t end = i + 1;
        while (end < schema.size() && schema[end].type == "index" && schema[end].name.rfind("sqlite_autoindex_", 0) == 0)
            ++end;
        // The table's entries: itself, its primary key's index, and its own indexes (later in the schema).
        std::vector<Internal::SchemaEntry> entries(schema.begin() + i, schema.begin() + end);
        for (size_t j = end; j < schema.size(); ++j)
            if (schema[j].type == "index" && schema[j].tableName == schema[i].name &&
                schema[j].name.rfind("sqlite_autoindex_", 0) != 0)
                entries.push_back(schema[j]);
        if (!MatchesLayout(entries, layout))
            return false;
        const auto found = tables.find(schema[i].name);
        if (found != tables.end()) {
            if (!TableIsEmpty(schema[i].name))
                return false;
            continue;
        }
        read.push_back(std::make_unique<ImageTable>(std::move(layout)));
        if (!ReadTableRows(connection_, *read.back(), texts))
            return false;
        tables.emplace(schema[i].name, read.back().get());
    }
    static const char* const kTables[] = {"metadata",         "modules",       "files",
                                          "functions",        "basic_blocks",  "source_locations",
                                          "line_coverage",    "function_coverage", "coverage_metrics"};
    for (const char* name : kTables)
        if (!tables.count(name))
            return false;
    if (tables.size() != std::size(kTables) || !ForeignKeysHold(tables, texts))
        return false;

    std::vector<const ImageTable*> all;
    for (const auto& [name, table] : tables)
        all.push_back(table);
    // Room to grow by as much again (its derived tables, hits) before
    // SQLite must move it.
    Internal::Image image;
    if (!Internal::BuildImage(schema, all, texts, image, Internal::LockByteOffset(), 1.0))
        return false;

    if (!AdoptImage(image.data, image.size, image.capacity))
        return false;
    ++Internal::imageLoads;
    return true;
}

bool CoverageDatabase::AdoptImage(unsigned char* data, int64_t size, int64_t capacity)
{
    // The image becomes the database: SQLite takes it over as an in-memory
    // file (it frees the image itself, also when this fails, which leaves
    // the database as it was).
    if (sqlite3_deserialize(connection_, "main", data, size, capacity,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
        return false;
    // Such a file is limited to 1 GiB unless told otherwise; the database it
    // replaces had no limit.
    sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max() / 2;
    sqlite3_file_control(connection_, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    ConfigureConnection(true);
    cachedMetrics_.reset();
    if (!PrepareStatements()) {
        // The database was replaced but cannot be used: closed, with the reason kept.
        const std::string reason = lastError_;
        Close();
        lastError_ = reason;
        return false;
    }
    return true;
}

bool CoverageDatabase::CreateModuleDatabase(const ModuleContent& content)
{
#if defined(QUARROW_ROWS_TEST_HOOK)
    if (RowsTestHook::Faulted(content.modulePath))
        return false;
#endif
    if (content.blocks.empty() || !Create(L":memory:"))
        return false;
    const std::string error = lastError_;
    auto decline = [&] {
        Close();
        lastError_ = error;
        return false;
    };
    // The small rows go in as the writers put them, in their order.
    if ((content.sourceRoot && !SetMetadata("source_root", *content.sourceRoot)) ||
        !AddModule(content.modulePath, content.moduleName, content.imageBase, content.sourceRoot, content.build) ||
        !SetMetadata("total_basic_blocks", static_cast<uint64_t>(content.blocks.size())) ||
        !SetMetadata("total_functions", static_cast<uint64_t>(content.functions.size())))
        return decline();

    TextIds texts;
    auto text = [&](const std::string& value) { return ImageValue::TextId(texts.Id(value.data(), Internal::StoredTextBytes(value))); };
    const ImageValue module = text(content.modulePath);

    ImageTable functions = Internal::TableLayout("functions");
    functions.Reserve(content.functions.size());
    for (const ModuleContent::Function& function : content.functions) {
        ImageValue* row = functions.AddRow();
        row[0] = module;
        row[1] = ImageValue::Int(static_cast<int64_t>(function.start));
        row[2] = text(function.name);
        row[3] = ImageValue::Int(static_cast<int64_t>(function.size));
    }
    ImageTable files = Internal::TableLayout("files");
    std::vector<ImageValue> filePaths;
    for (const ModuleContent::File& file : content.files) {
        ImageValue* row = files.AddRow();
        row[0] = text(file.path);
        row[1] = file.relativePath ? text(*file.relativePath) : ImageValue::NullValue();
        row[2] = module;
        filePaths.push_back(row[0]);
    }
    for (const ModuleContent::Location& location : content.locations)
        if (location.file >= filePaths.size())
            return decline();

    // The large tables filled side by side (their memory is new).
    ImageTable blocks = Internal::TableLayout("basic_blocks");
    blocks.Reserve(content.blocks.size());
    ImageValue* const blockRows = blocks.AddRows(content.blocks.size());
    ImageTable locations = Internal::TableLayout("source_locations");
    locations.Reserve(content.locations.size());
    ImageValue* const locationRows = locations.AddRows(content.locations.size());
    const Platform::Ranges blockRanges = Platform::SplitRanges(content.blocks.size(), 4096);
    const Platform::Ranges locationRanges = Platform::SplitRanges(content.locations.size(), 4096);
    Platform::ParallelFor(blockRanges.parts + locationRanges.parts, 0, [&](size_t part) {
        if (part < blockRanges.parts) {
            for (size_t i = blockRanges.Begin(part); i < blockRanges.End(part); ++i) {
                // No hits yet.
                const ModuleContent::Block& block = content.blocks[i];
                Internal::SetBlockRow(blockRows + i * 7, module, block.start, block.end, block.size,
                                      block.instructions, block.functionStart, 0);
            }
            return;
        }
        part -= blockRanges.parts;
        for (size_t i = locationRanges.Begin(part); i < locationRanges.End(part); ++i) {
            const ModuleContent::Location& location = content.locations[i];
            Internal::SetLocationRow(locationRows + i * 4, module, location.block, filePaths[location.file],
                                     location.line);
        }
    });
    if (!ReplaceWithImage({&functions, &blocks, &files, &locations}, texts))
        return decline();
    return true;
}

} // namespace Database
