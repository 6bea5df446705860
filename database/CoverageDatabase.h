#pragma once
// The coverage database (.hitdb): one SQLite connection holding a recording's
// modules, functions, basic blocks with hit counts, source files and the map
// from blocks to source lines, plus the derived line, function and total
// coverage tables. Schema version 8, natural keys (paths and addresses).
//
// Every address is a virtual address at the module's preferred image base.
// Operations return bool (or an empty / absent result) and keep the reason of
// a failure in LastError(); nothing throws for SQLite errors, and nothing is
// logged for them: the caller reports the failure once, with the file it was
// working on. The object is used by one thread at a time.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Utils {
class TemporaryFile;
} // namespace Utils

namespace Database {

namespace Internal {
class ImageTable;
class TextIds;
struct SchemaEntry;
} // namespace Internal

// The only schema version this build reads and writes.
inline constexpr int64_t SchemaVersion = 8;

// SQLite open flags accepted by CoverageDatabase::Open.
inline constexpr int OpenFlagReadOnly = 1;
inline constexpr int OpenFlagReadWrite = 2;

struct BuildIdentity {
    uint16_t machine = 0;
    uint32_t time_date_stamp = 0;
    uint32_t image_size = 0;
};

struct ModuleRecord {
    std::string path;
    std::string name;
    uint64_t image_base = 0;
    std::optional<std::string> source_root;
    std::optional<BuildIdentity> build;
};

struct FileRecord {
    std::string path;
    std::optional<std::string> relative_path;
    std::optional<std::string> module_path;
};

struct FunctionRecord {
    std::string module_path;
    uint64_t start_address = 0;
    std::string name;
    uint64_t size = 0;
};

// function_start_address 0 means "no known function": it is stored as NULL
// and NULL reads back as 0.
struct BasicBlockRecord {
    std::string module_path;
    uint64_t start_address = 0;
    uint64_t end_address = 0;
    uint32_t size = 0;
    uint16_t instruction_count = 0;
    uint64_t function_start_address = 0;
    uint64_t hit_count = 0;
};

struct BlockHitRecord {
    std::string module_path;
    uint64_t start_address = 0;
    uint64_t hit_count = 0;
};

struct SourceLocationRecord {
    std::string module_path;
    uint64_t block_start_address = 0;
    std::string file_path;
    int32_t line_number = 0;
    // Filled only when read: the name of the function that holds the block
    // (empty when none). Never written.
    std::string function_name;
};

// One module's analysis as its new in-memory database holds it (see
// CoverageDatabase::CreateModuleDatabase).
struct ModuleContent {
    std::string modulePath;
    std::string moduleName;
    uint64_t imageBase = 0;
    std::optional<std::string> sourceRoot;
    std::optional<BuildIdentity> build;
    struct Function {
        uint64_t start = 0;
        std::string name;
        uint64_t size = 0;
    };
    // functionStart 0: no known function.
    struct Block {
        uint64_t start = 0;
        uint64_t end = 0;
        uint32_t size = 0;
        uint16_t instructions = 0;
        uint64_t functionStart = 0;
    };
    struct File {
        std::string path;
        std::optional<std::string> relativePath;
    };
    // file: the position of the file in `files`.
    struct Location {
        uint64_t block = 0;
        uint32_t file = 0;
        int32_t line = 0;
    };
    std::vector<Function> functions;
    std::vector<Block> blocks;
    std::vector<File> files;
    std::vector<Location> locations;
};

struct LineCoverageRecord {
    std::string file_path;
    int32_t line_number = 0;
    int64_t execution_count = 0;
    bool is_executable = true;
};

struct FunctionCoverageRecord {
    std::string file_path;
    std::string function_name;
    int32_t start_line = 0;
    int32_t end_line = 0;
    int64_t hit_count = 0;
};

struct FileCoverageSummary {
    std::string file_path;
    int32_t total_lines = 0;
    int32_t covered_lines = 0;
    int32_t total_functions = 0;
    int32_t covered_functions = 0;
    float line_percent = 0.0f;
};

struct CoverageMetrics {
    int32_t total_basic_blocks = 0;
    int32_t covered_basic_blocks = 0;
    int32_t total_functions = 0;
    int32_t covered_functions = 0;
    int32_t total_source_files = 0;
    int32_t total_lines = 0;
    int32_t covered_lines = 0;
    int64_t total_hits = 0;
    float block_percent = 0.0f;
    float line_percent = 0.0f;
    float function_percent = 0.0f;
};

// Limits for SQL from outside (passed present, all of them apply). The first
// six fields have no defaults; the last two bound what one query may take
// into memory and have defaults, so a six-value initializer keeps them.
struct QueryLimits {
    int64_t timeoutMs;         // wall-clock time limit
    int32_t sqlLength;         // statement bytes; SQLITE_LIMIT_SQL_LENGTH
    int32_t exprDepth;         // SQLITE_LIMIT_EXPR_DEPTH
    int32_t compoundSelect;    // SQLITE_LIMIT_COMPOUND_SELECT
    int32_t likePatternLength; // SQLITE_LIMIT_LIKE_PATTERN_LENGTH
    int32_t length;            // SQLITE_LIMIT_LENGTH (one string or blob value)
    int64_t resultBytes = 4 * 1024 * 1024; // copying stops here, result marked truncated
    int32_t columns = 100;                  // SQLITE_LIMIT_COLUMN
};

// One result cell. Only the field of its kind is set; a blob keeps only its size.
struct QueryValue {
    int32_t kind = 0; // 0 null, 1 integer, 2 real, 3 text, 4 blob
    int64_t intValue = 0;
    double realValue = 0.0;
    std::string textValue;
    int32_t blobBytes = 0;
};

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<QueryValue>> rows;
    // More rows existed beyond the row cap (or beyond the byte budget of the limits).
    bool truncated = false;
};

class CoverageDatabase {
public:
    CoverageDatabase();
    ~CoverageDatabase();
    CoverageDatabase(const CoverageDatabase&) = delete;
    CoverageDatabase& operator=(const CoverageDatabase&) = delete;
    CoverageDatabase(CoverageDatabase&& other) noexcept;
    CoverageDatabase& operator=(CoverageDatabase&& other) noexcept;

    // --- lifecycle ---
    // A new empty database with the schema and creation metadata; an existing
    // file is deleted first. L":memory:" makes an in-memory database.
    bool Create(const std::wstring& path);
    // An existing database of schema version 8; flags OpenFlagReadOnly or OpenFlagReadWrite.
    bool Open(const std::wstring& path, int flags);
    bool OpenReadWrite(const std::wstring& path);
    bool OpenReadOnly(const std::wstring& path);
    void Close();
    const std::string& LastError() const { return lastError_; }
    bool IsOpen() const { return open_ && connection_ != nullptr; }
    // A new in-memory database of one module, holding what Create(":memory:"),
    // SetMetadata("source_root") when there is a source root, AddModule,
    // AddFunction for each function, AddBasicBlocks (no hits), the metadata
    // total_basic_blocks and total_functions (the counts of blocks and
    // functions), AddFile for each file (with the module's path) and
    // AddSourceLocations would leave, in this order, written in one step.
    // False, with the database closed and nothing else changed, when the
    // content holds anything those writers would refuse or skip (a start,
    // path or location twice, a function start or location naming nothing,
    // no blocks, ...) or when it does not fit the one-step form: the caller
    // then makes the database with the writers.
    bool CreateModuleDatabase(const ModuleContent& content);

    // UTF-8 path as given to SQLite (":memory:" for an in-memory database).
    const std::string& Path() const { return path_; }
    // True when the most recent reader call failed (not open, a statement
    // that could not be prepared, or a step error); its result is then empty
    // and LastError() says why. Reset at the start of every reader call.
    bool ReadFailed() const { return readFailed_; }

    // Writes the whole database to the file in one step: written into a new
    // file of its own beside the target (see foundation/TemporaryFile.h),
    // then moved over the target. Nothing else beside the target is touched,
    // and the new file does not outlive the call unless it became the target.
    bool SaveToFile(const std::wstring& path);
    // Writes the whole database into a new, empty file of the caller's
    // (open, as the temporary file made it), flushed to the disk; the file's
    // handle is closed afterwards and the file stays the caller's.
    bool SaveToNewFile(Utils::TemporaryFile& file);
    // Online backup of the database into the file, replacing its content.
    bool BackupTo(const std::wstring& path);
    std::string ToJson() const;

    bool Execute(const std::string& sql);
    bool BeginTransaction();
    bool CommitTransaction();
    bool RollbackTransaction();

    // --- writers ---
    bool AddModule(const std::string& path, const std::string& name, uint64_t imageBase,
                   const std::optional<std::string>& sourceRoot = std::nullopt,
                   const std::optional<BuildIdentity>& build = std::nullopt);
    bool AddFile(const std::string& path, const std::optional<std::string>& relativePath = std::nullopt,
                 const std::optional<std::string>& modulePath = std::nullopt);
    bool AddFunction(const FunctionRecord& function);
    bool AddBasicBlock(const BasicBlockRecord& block);
    bool AddBasicBlocks(const std::vector<BasicBlockRecord>& blocks);
    bool AddSourceLocation(const SourceLocationRecord& location);
    bool AddSourceLocations(const std::vector<SourceLocationRecord>& locations);
    // Batch writers for a caller that holds its own transaction (the merger):
    // the rows go in through multi-row statements and nothing is committed or
    // rolled back here. A failing statement leaves none of its rows; the rows
    // of earlier statements stay until the caller rolls back.
    bool InsertBasicBlocks(const std::vector<BasicBlockRecord>& blocks);
    // Insert-or-ignore, as AddSourceLocations.
    bool InsertSourceLocations(const std::vector<SourceLocationRecord>& locations);
    bool SetLineCoverage(const std::string& filePath, int32_t lineNumber, int64_t executionCount, bool isExecutable);
    bool AddHitCount(const std::string& modulePath, uint64_t startAddress, uint64_t count);
    bool RecordCoverageHits(const std::string& modulePath, const std::unordered_map<uint64_t, uint64_t>& hits);
    bool ResetHitCounts();
    bool SetFileRelativePathIfEmpty(const std::string& path, const std::string& relativePath);
    bool SetModuleSourceRootIfEmpty(const std::string& path, const std::string& sourceRoot);
    bool SetMetadata(const std::string& key, const std::string& value);
    bool SetMetadata(const std::string& key, const char* value) { return SetMetadata(key, std::string(value)); }
    bool SetMetadata(const std::string& key, int64_t value);
    bool SetMetadata(const std::string& key, uint64_t value);
    // Other integer types (int, unsigned, ...) go to the signed or unsigned form.
    template <std::integral T>
    bool SetMetadata(const std::string& key, T value)
    {
        if constexpr (std::is_signed_v<T>)
            return SetMetadata(key, static_cast<int64_t>(value));
        else
            return SetMetadata(key, static_cast<uint64_t>(value));
    }

    // --- computation ---
    // Rebuilds line_coverage, function_coverage and coverage_metrics.
    bool Compute();
    bool ComputeLineCoverage(const std::string& filePath);
    bool ComputeFunctionCoverage();
    bool ComputeMetrics();
    CoverageMetrics CountMetrics();
    // Cached, else stored (coverage_metrics), else live totals.
    CoverageMetrics GetCoverageMetrics();

    // --- readers ---
    // Every block in insertion order.
    std::vector<BasicBlockRecord> GetBasicBlocks();
    // Streaming forms of GetBasicBlocks and of reading every source_locations
    // row (function_name stays empty): `row` sees each record in table order
    // and may stop the scan by returning false. The record is reused between
    // calls. False when the read failed (ReadFailed() and LastError() say why).
    bool ScanBasicBlocks(const std::function<bool(const BasicBlockRecord&)>& row);
    bool ScanSourceLocations(const std::function<bool(const SourceLocationRecord&)>& row);
    // functionStart 0 gives the blocks without a known function.
    std::vector<BasicBlockRecord> GetBlocksOfFunction(const std::string& modulePath, uint64_t functionStart);
    std::optional<BasicBlockRecord> GetBasicBlock(const std::string& modulePath, uint64_t startAddress);
    std::optional<BasicBlockRecord> FindBasicBlockContaining(const std::string& modulePath, uint64_t address);
    std::optional<BlockHitRecord> GetBlockHitCount(const std::string& modulePath, uint64_t startAddress);
    int64_t CountBasicBlocks();
    std::vector<FileRecord> GetFiles();
    std::optional<FileRecord> GetFile(const std::string& path);
    std::vector<std::string> GetFilePaths();
    std::vector<FunctionRecord> GetFunctions();
    std::optional<FunctionRecord> GetFunctionAt(const std::string& modulePath, uint64_t address);
    std::optional<std::string> GetPrimaryFileOfFunction(const std::string& modulePath, uint64_t functionStart);
    std::vector<ModuleRecord> GetModules();
    std::optional<ModuleRecord> GetModule(const std::string& path);
    std::vector<LineCoverageRecord> GetLineCoverage(const std::string& filePath);
    std::vector<FunctionCoverageRecord> GetFunctionCoverage(const std::string& filePath);
    std::vector<FileCoverageSummary> GetFileCoverageSummaries();
    std::vector<SourceLocationRecord> GetSourceLocationsOfFile(const std::string& filePath);
    std::optional<SourceLocationRecord> GetSourceLocationOfBlock(const std::string& modulePath, uint64_t blockStart);
    std::optional<std::string> GetMetadata(const std::string& key);
    std::optional<int64_t> GetMetadataInt64(const std::string& key);
    std::optional<uint64_t> GetMetadataUInt64(const std::string& key);

    // --- read-only SQL ---
    // Runs exactly one read-only statement and copies up to maxRows rows into
    // result. With limits, SQL from outside is bounded in length, depth, time
    // and result size. On failure LastError() holds the reason; on success it
    // is emptied.
    bool ExecuteReadOnlyQuery(const std::string& sql, int32_t maxRows, QueryResult& result,
                              const std::optional<QueryLimits>& limits = std::nullopt);

private:
    // The merger writes its private output in one step (ReplaceWithImage).
    friend class CoverageDatabaseMerger;

    enum Slot : size_t {
        SetMetadataSlot,
        GetMetadataSlot,
        InsertModuleSlot,
        GetModuleSlot,
        InsertFileSlot,
        GetFileSlot,
        InsertFunctionSlot,
        InsertBlockSlot,
        InsertSourceLocationSlot,
        GetBlockSlot,
        FindBlockSlot,
        AddHitsSlot,
        LocationOfBlockSlot,
        SlotCount
    };

    // Writes the database's file image into the new, empty file, flushed to
    // the disk; the file's handle is closed afterwards.
    bool WriteImage(Utils::TemporaryFile& file);
    bool PrepareStatements();
    void FinalizeStatements();
    bool CheckSchemaObjects();
    bool CheckSchemaVersion();
    bool CreateSchema();
    bool UpdateIfEmpty(const std::string& table, const std::string& column, const std::string& path,
                       const std::string& value);
    void ConfigureConnection(bool writable);
    bool RequireOpen();
    // Inserts rowCount rows in one transaction through multi-row statements;
    // bindRow binds row `row` from parameter index first + 1 on.
    bool InsertInBatches(const std::string& insertHead, int columns, size_t rowCount,
                         const std::function<void(sqlite3_stmt*, int, size_t)>& bindRow);
    // The statements of InsertInBatches without its transaction.
    bool InsertRows(const std::string& insertHead, int columns, size_t rowCount,
                    const std::function<void(sqlite3_stmt*, int, size_t)>& bindRow);
    // True when every parent row that the blocks' foreign keys name exists
    // (their modules, and their functions where a function is named).
    bool BlockParentsExist(const std::vector<BasicBlockRecord>& blocks);
    // Runs `work` with foreign-key enforcement switched off on the connection
    // and switches it back on afterwards when it was on. Only outside a transaction.
    bool WithoutForeignKeyChecks(const std::function<bool()>& work);
    // Copies the rows into their empty table of a database of our own
    // schema in one step (see BulkLoad.cpp). False when that does not apply
    // or did not happen: nothing changed, and the caller inserts through SQL.
    bool BulkInsert(const Internal::ImageTable& rows, const Internal::TextIds& texts);
    // The same for blocks whose parents were checked, and for locations
    // (whose parents are checked here).
    bool BulkInsertBlocks(const std::vector<BasicBlockRecord>& blocks);
    bool BulkInsertLocations(const std::vector<SourceLocationRecord>& locations);
    bool LocationParentsExist(const Internal::ImageTable& rows, const Internal::TextIds& texts,
                              const std::vector<uint32_t>& files);
    // The sqlite_master entries of one table (the table, its primary key's
    // index, its indexes), checked against the table's layout; of every
    // table when `table` is empty. In rowid order.
    bool ReadSchemaEntries(const std::string& table, std::vector<Internal::SchemaEntry>& entries);
    bool TableIsEmpty(const std::string& table);
    // Rebuilds an in-memory database of our own schema as one image: the
    // given tables (empty in the database) hold the given rows, the others
    // what they hold; every key and foreign key is checked on the way. False
    // when that does not apply: nothing changed.
    bool ReplaceWithImage(const std::vector<const Internal::ImageTable*>& given, Internal::TextIds& texts);
    // Makes the database file image (sqlite3_malloc64 memory, `size` bytes
    // used of `capacity`) the in-memory database, SQLite taking it over (it
    // frees it also on failure). False: the database is as it was, or, when
    // its statements could not be prepared again, closed.
    bool AdoptImage(unsigned char* data, int64_t size, int64_t capacity);
    // The fast form of Compute: false with `handled` false when the database
    // holds something it does not cover (the statements of the slow form then
    // decide), false with `handled` true on a failure of its own.
    bool ComputeInMemory(bool& handled);
    bool WriteMetrics(const CoverageMetrics& metrics);
    bool BeginRead();
    void FailRead(const std::string& message);
    void SetSqliteError();

    sqlite3* connection_ = nullptr;
    std::string path_;
    bool open_ = false;
    std::string lastError_;
    std::optional<CoverageMetrics> cachedMetrics_;
    std::array<sqlite3_stmt*, SlotCount> statements_{};
    bool readFailed_ = false;
    // Created here by Create, so its tables are exactly the schema's.
    bool ownSchema_ = false;
};

} // namespace Database
