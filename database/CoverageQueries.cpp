// Coverage computation (derived tables and totals) and the readers of the
// coverage database.

#include "database/CoverageDatabase.h"

#include "database/DatabaseInternal.h"

#include <fmt/format.h>

#include <functional>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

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
using Internal::kNone;
using Internal::TextIds;

// Steps through every row of sql; `row` returns false to give up (the
// database holds something the caller does not cover). Result: 1 all rows
// read, 0 given up, -1 SQLite failed (the connection's message tells why).
template <typename Row>
int ScanRows(sqlite3* db, const char* sql, Row&& row)
{
    Statement stmt;
    if (!stmt.Prepare(db, sql))
        return -1;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return 1;
        if (rc != SQLITE_ROW)
            return -1;
        if (!row(stmt.get()))
            return 0;
    }
}

// A text read from the database, bound back whole (also past a NUL byte).
void BindBytes(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

bool IsType(sqlite3_stmt* stmt, int column, int type) { return sqlite3_column_type(stmt, column) == type; }

uint32_t TextId(TextIds& ids, sqlite3_stmt* stmt, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return ids.Id(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

} // namespace

// The derived tables computed from one pass over functions, blocks and
// source locations, joined in hash maps instead of an index search per
// location, and written in their final order. It covers databases whose key
// columns hold what the schema says (texts and integers, no duplicate keys,
// no hit count of 2^63 or more, every file of a location in files); for
// anything else it leaves the work to the SQL statements, whose results
// (and failures) are the reference this one reproduces.
bool CoverageDatabase::ComputeInMemory(bool& handled)
{
    handled = false;
    if (sqlite3_get_autocommit(connection_) == 0)
        return false;

    TextIds modules;
    TextIds files;
    TextIds names;
    CoverageMetrics m;

    // Functions with a name, by (module, start).
    AddressIndex functionNames;
    int64_t functionRows = 0;
    int scanned = ScanRows(connection_, "SELECT module_path, start_address, name FROM functions;", [&](sqlite3_stmt* s) {
        if (!IsType(s, 0, SQLITE_TEXT) || !IsType(s, 1, SQLITE_INTEGER) ||
            !(IsType(s, 2, SQLITE_TEXT) || IsType(s, 2, SQLITE_NULL)))
            return false;
        ++functionRows;
        const uint32_t module = TextId(modules, s, 0);
        const uint64_t start = ColumnU64(s, 1);
        uint32_t name = kNone;
        if (IsType(s, 2, SQLITE_TEXT) && sqlite3_column_bytes(s, 2) > 0)
            name = TextId(names, s, 2);
        // A second row with the same key would join twice: not covered.
        return functionNames.Insert(module, start, name);
    });
    if (scanned <= 0)
        return false;

    // Blocks: hit count and the name of their function.
    struct Block {
        int64_t hits;
        uint32_t name;
    };
    std::vector<Block> blocks;
    AddressIndex blockIndex;
    std::vector<std::pair<uint32_t, int64_t>> hitFunctions;
    int64_t totalHits = 0;
    bool hitsOverflow = false;
    scanned = ScanRows(connection_,
                       "SELECT module_path, start_address, function_start_address, hit_count FROM basic_blocks "
                       "ORDER BY rowid;",
                       [&](sqlite3_stmt* s) {
                           if (!IsType(s, 0, SQLITE_TEXT) || !IsType(s, 1, SQLITE_INTEGER) ||
                               !(IsType(s, 2, SQLITE_INTEGER) || IsType(s, 2, SQLITE_NULL)) ||
                               !IsType(s, 3, SQLITE_INTEGER))
                               return false;
                           const int64_t hits = sqlite3_column_int64(s, 3);
                           if (hits < 0)
                               return false; // sums would depend on the order of adding
                           const uint32_t module = TextId(modules, s, 0);
                           const uint64_t start = ColumnU64(s, 1);
                           uint32_t name = kNone;
                           if (IsType(s, 2, SQLITE_INTEGER)) {
                               const int64_t function = sqlite3_column_int64(s, 2);
                               const uint32_t found = functionNames.Find(module, static_cast<uint64_t>(function));
                               if (found != kNone)
                                   name = found;
                               if (function > 0 && hits > 0)
                                   hitFunctions.emplace_back(module, function);
                           }
                           if (!blockIndex.Insert(module, start, static_cast<uint32_t>(blocks.size())))
                               return false;
                           blocks.push_back({hits, name});
                           if (hits > 0)
                               ++m.covered_basic_blocks;
                           hitsOverflow = hitsOverflow || __builtin_add_overflow(totalHits, hits, &totalHits);
                           return true;
                       });
    if (scanned <= 0)
        return false;
    m.total_basic_blocks = static_cast<int32_t>(blocks.size());
    m.total_hits = hitsOverflow ? 0 : totalHits; // SQLite's SUM fails on overflow, and the count reads 0
    m.total_functions = static_cast<int32_t>(functionRows);
    std::sort(hitFunctions.begin(), hitFunctions.end());
    m.covered_functions =
        static_cast<int32_t>(std::unique(hitFunctions.begin(), hitFunctions.end()) - hitFunctions.begin());

    // Files that exist as parents of the derived rows.
    std::vector<bool> knownFile;
    int64_t fileRows = 0;
    scanned = ScanRows(connection_, "SELECT path FROM files;", [&](sqlite3_stmt* s) {
        ++fileRows;
        if (IsType(s, 0, SQLITE_TEXT)) {
            const uint32_t file = TextId(files, s, 0);
            knownFile.resize(files.Size());
            knownFile[file] = true;
        }
        return true;
    });
    if (scanned <= 0)
        return false;
    m.total_source_files = static_cast<int32_t>(fileRows);

    // Locations joined to their blocks.
    struct Location {
        uint32_t file;
        uint32_t block;
        int64_t line;
    };
    std::vector<Location> locations;
    scanned = ScanRows(connection_,
                       "SELECT module_path, block_start_address, file_path, line_number FROM source_locations;",
                       [&](sqlite3_stmt* s) {
                           if (!IsType(s, 0, SQLITE_TEXT) || !IsType(s, 1, SQLITE_INTEGER) ||
                               !IsType(s, 2, SQLITE_TEXT) || !IsType(s, 3, SQLITE_INTEGER))
                               return false;
                           const uint32_t module = TextId(modules, s, 0);
                           const uint32_t block = blockIndex.Find(module, ColumnU64(s, 1));
                           locations.push_back({TextId(files, s, 2), block, sqlite3_column_int64(s, 3)});
                           return true;
                       });
    if (scanned <= 0)
        return false;
    knownFile.resize(files.Size());

    const std::vector<uint32_t> fileRank = files.Ranks();
    std::sort(locations.begin(), locations.end(), [&](const Location& a, const Location& b) {
        if (a.file != b.file)
            return fileRank[a.file] < fileRank[b.file];
        return a.line < b.line;
    });

    struct LineRow {
        uint32_t file;
        int64_t line;
        int64_t count;
    };
    struct FunctionCell {
        uint32_t file;
        uint32_t name;
        int64_t line;
        int64_t hits;
    };
    std::vector<LineRow> lineRows;
    std::vector<FunctionCell> cells;
    for (size_t i = 0; i < locations.size();) {
        const Location& first = locations[i];
        bool joined = false;
        bool covered = false;
        int64_t sum = 0;
        size_t j = i;
        for (; j < locations.size() && locations[j].file == first.file && locations[j].line == first.line; ++j) {
            if (locations[j].block == kNone)
                continue;
            const Block& block = blocks[locations[j].block];
            joined = true;
            covered = covered || block.hits > 0;
            if (__builtin_add_overflow(sum, block.hits, &sum))
                return false; // SQLite's SUM fails here; let it say so
            if (block.name != kNone)
                cells.push_back({first.file, block.name, first.line, block.hits});
        }
        ++m.total_lines;
        if (covered)
            ++m.covered_lines;
        if (joined) {
            if (!knownFile[first.file])
                return false; // the foreign key decides
            lineRows.push_back({first.file, first.line, sum});
        }
        i = j;
    }
    std::vector<Location>().swap(locations);

    // Function rows: per (file, name) the first and last line and the
    // largest hit count, in order of file, then first line.
    const std::vector<uint32_t> nameRank = names.Ranks();
    std::sort(cells.begin(), cells.end(), [&](const FunctionCell& a, const FunctionCell& b) {
        if (a.file != b.file)
            return fileRank[a.file] < fileRank[b.file];
        return nameRank[a.name] < nameRank[b.name];
    });
    struct FunctionRow {
        uint32_t file;
        uint32_t name;
        int64_t startLine;
        int64_t endLine;
        int64_t hits;
    };
    std::vector<FunctionRow> functionsOut;
    for (size_t i = 0; i < cells.size();) {
        FunctionRow row{cells[i].file, cells[i].name, cells[i].line, cells[i].line, cells[i].hits};
        size_t j = i + 1;
        for (; j < cells.size() && cells[j].file == row.file && cells[j].name == row.name; ++j) {
            row.startLine = std::min(row.startLine, cells[j].line);
            row.endLine = std::max(row.endLine, cells[j].line);
            row.hits = std::max(row.hits, cells[j].hits);
        }
        if (!knownFile[row.file])
            return false;
        functionsOut.push_back(row);
        i = j;
    }
    std::vector<FunctionCell>().swap(cells);
    std::sort(functionsOut.begin(), functionsOut.end(), [&](const FunctionRow& a, const FunctionRow& b) {
        if (a.file != b.file)
            return fileRank[a.file] < fileRank[b.file];
        if (a.startLine != b.startLine)
            return a.startLine < b.startLine;
        return nameRank[a.name] < nameRank[b.name];
    });

    // Everything is known: from here on the result is this one's.
    handled = true;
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
    auto writeDerived = [&] {
        if (!lineRows.empty() &&
            !writeRows("INSERT INTO line_coverage (file_path, line_number, execution_count, is_executable) VALUES ", 4,
                       lineRows.size(), [&](sqlite3_stmt* stmt, int first, size_t index) {
                           const LineRow& row = lineRows[index];
                           BindBytes(stmt, first + 1, files.Text(row.file));
                           sqlite3_bind_int64(stmt, first + 2, row.line);
                           sqlite3_bind_int64(stmt, first + 3, row.count);
                           sqlite3_bind_int(stmt, first + 4, 1);
                       }))
            return false;
        if (functionsOut.empty())
            return true;
        return writeRows(
            "INSERT INTO function_coverage (file_path, function_name, start_line, end_line, hit_count) VALUES ", 5,
            functionsOut.size(), [&](sqlite3_stmt* stmt, int first, size_t index) {
                const FunctionRow& row = functionsOut[index];
                BindBytes(stmt, first + 1, files.Text(row.file));
                BindBytes(stmt, first + 2, names.Text(row.name));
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
    ComputePercentages(m);
    return WriteMetrics(m);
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
