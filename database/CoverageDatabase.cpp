// The coverage database store: schema, connection lifecycle, writers and saving.

#include "database/CoverageDatabase.h"

#include "database/DatabaseInternal.h"
#include "foundation/Log.h"
#include "foundation/SystemUtils.h"
#include "foundation/TemporaryFile.h"
#include "foundation/Utils.h"

#if defined(QUARROW_SAVE_TEST_HOOK)
#include "database/SaveTestHook.h"
#endif
#if defined(QUARROW_ROWS_TEST_HOOK)
#include "database/RowsTestHook.h"
#endif

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace Database {

using Internal::BindFunctionStart;
using Internal::BindOptionalText;
using Internal::BindText;
using Internal::BindU64;
using Internal::Statement;

namespace {

constexpr const char* kSchema = R"SQL(
-- HITDB Schema v8 - Natural Keys
-- Rows are identified by paths and addresses, never by auto-increment ids:
--   1. merging is a plain insert with conflict handling, with no id remapping;
--   2. the same block of the same binary always has the same identity;
--   3. hit counts of several runs add up row by row.

-- Metadata table for key-value storage (target info, timestamps, etc.)
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS modules (
    path TEXT PRIMARY KEY,          -- Absolute path to executable/DLL
    name TEXT NOT NULL,             -- File name (e.g. app.exe, helper.dll)
    image_base INTEGER NOT NULL,    -- Base address when loaded
    source_root TEXT,               -- Optional: source root for relative paths
    -- Build identity from the PE headers: tells which build this is. NULL when
    -- the module was not read from a binary. A merge keeps two builds at one
    -- path side by side, naming the later by its machine and time stamp.
    machine INTEGER,                -- IMAGE_FILE_HEADER::Machine (0x8664 x64, 0xAA64 ARM64)
    time_date_stamp INTEGER,        -- IMAGE_FILE_HEADER::TimeDateStamp
    image_size INTEGER              -- IMAGE_OPTIONAL_HEADER::SizeOfImage
);

CREATE TABLE IF NOT EXISTS files (
    path TEXT PRIMARY KEY,          -- Absolute path to source file
    relative_path TEXT,             -- Path relative to source root
    module_path TEXT,               -- Optional: which module discovered this file
    FOREIGN KEY (module_path) REFERENCES modules(path)
);

CREATE TABLE IF NOT EXISTS functions (
    module_path TEXT NOT NULL,
    start_address INTEGER NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    PRIMARY KEY (module_path, start_address),
    FOREIGN KEY (module_path) REFERENCES modules(path)
);

-- Coverage is tracked at the basic block level (hit_count) for efficiency.
CREATE TABLE IF NOT EXISTS basic_blocks (
    module_path TEXT NOT NULL,
    start_address INTEGER NOT NULL,
    end_address INTEGER NOT NULL,
    size INTEGER NOT NULL,
    instruction_count INTEGER NOT NULL,
    function_start_address INTEGER DEFAULT 0,  -- FK via address (NULL = unknown)
    hit_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (module_path, start_address),
    FOREIGN KEY (module_path) REFERENCES modules(path),
    FOREIGN KEY (module_path, function_start_address) REFERENCES functions(module_path, start_address)
);

-- Maps basic blocks to source code lines (one-to-many for inherited coverage)
CREATE TABLE IF NOT EXISTS source_locations (
    module_path TEXT NOT NULL,
    block_start_address INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    PRIMARY KEY (module_path, block_start_address, file_path, line_number),
    FOREIGN KEY (module_path, block_start_address) REFERENCES basic_blocks(module_path, start_address),
    FOREIGN KEY (file_path) REFERENCES files(path)
);

-- Pre-computed line coverage table (populated by Compute())
CREATE TABLE IF NOT EXISTS line_coverage (
    file_path TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    execution_count INTEGER NOT NULL DEFAULT 0,
    is_executable INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (file_path, line_number),
    FOREIGN KEY (file_path) REFERENCES files(path)
);

-- Pre-computed function coverage table (populated by Compute())
CREATE TABLE IF NOT EXISTS function_coverage (
    file_path TEXT NOT NULL,
    function_name TEXT NOT NULL,
    start_line INTEGER NOT NULL,
    end_line INTEGER NOT NULL,
    hit_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (file_path, function_name),
    FOREIGN KEY (file_path) REFERENCES files(path)
);

-- Coverage metrics table (extensible key-value pairs for coverage statistics)
CREATE TABLE IF NOT EXISTS coverage_metrics (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_files_module ON files(module_path);
CREATE INDEX IF NOT EXISTS idx_functions_module ON functions(module_path);
CREATE INDEX IF NOT EXISTS idx_basic_blocks_function ON basic_blocks(module_path, function_start_address);
CREATE INDEX IF NOT EXISTS idx_basic_blocks_hit ON basic_blocks(hit_count) WHERE hit_count > 0;
CREATE INDEX IF NOT EXISTS idx_source_locations_file ON source_locations(file_path);
CREATE INDEX IF NOT EXISTS idx_source_locations_line ON source_locations(file_path, line_number);
CREATE INDEX IF NOT EXISTS idx_line_coverage_file ON line_coverage(file_path);
CREATE INDEX IF NOT EXISTS idx_function_coverage_file ON function_coverage(file_path);
)SQL";

constexpr const char* kModuleColumns = "path, name, image_base, source_root, machine, time_date_stamp, image_size";

const char* const kStatementTexts[] = {
    "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?);",
    "SELECT value FROM metadata WHERE key = ?;",
    "INSERT INTO modules (path, name, image_base, source_root, machine, time_date_stamp, image_size) "
    "VALUES (?, ?, ?, ?, ?, ?, ?);",
    nullptr, // get module: built from kModuleColumns
    "INSERT OR IGNORE INTO files (path, module_path, relative_path) VALUES (?, ?, ?);",
    "SELECT path, relative_path, module_path FROM files WHERE path = ?;",
    "INSERT INTO functions (module_path, start_address, name, size) VALUES (?, ?, ?, ?);",
    "INSERT INTO basic_blocks (module_path, start_address, end_address, size, instruction_count, "
    "function_start_address, hit_count) VALUES (?, ?, ?, ?, ?, ?, ?);",
    "INSERT OR IGNORE INTO source_locations (module_path, block_start_address, file_path, line_number) "
    "VALUES (?, ?, ?, ?);",
    "SELECT start_address, end_address, size, instruction_count, function_start_address, hit_count "
    "FROM basic_blocks WHERE module_path = ? AND start_address = ?;",
    "SELECT module_path, start_address, end_address, size, instruction_count, function_start_address, hit_count "
    "FROM basic_blocks WHERE module_path = ? AND start_address <= ? AND end_address > ? LIMIT 1;",
    "UPDATE basic_blocks SET hit_count = hit_count + ? WHERE module_path = ? AND start_address = ?;",
    "SELECT sl.module_path, sl.block_start_address, sl.file_path, sl.line_number, f.name "
    "FROM source_locations sl JOIN basic_blocks bb ON bb.module_path = sl.module_path "
    "AND bb.start_address = sl.block_start_address LEFT JOIN functions f ON f.module_path = bb.module_path "
    "AND f.start_address = bb.function_start_address "
    "WHERE sl.module_path = ? AND sl.block_start_address = ? LIMIT 1;",
};
static_assert(std::size(kStatementTexts) == 13);

constexpr size_t kRowsPerStatement = 50;

} // namespace

// ---------------------------------------------------------------- lifecycle

CoverageDatabase::CoverageDatabase() = default;

CoverageDatabase::~CoverageDatabase() { Close(); }

CoverageDatabase::CoverageDatabase(CoverageDatabase&& other) noexcept { *this = std::move(other); }

CoverageDatabase& CoverageDatabase::operator=(CoverageDatabase&& other) noexcept
{
    if (this == &other)
        return *this;
    Close();
    connection_ = other.connection_;
    path_ = std::move(other.path_);
    open_ = other.open_;
    lastError_ = std::move(other.lastError_);
    cachedMetrics_ = other.cachedMetrics_;
    statements_ = other.statements_;
    readFailed_ = other.readFailed_;
    ownSchema_ = other.ownSchema_;
    other.ownSchema_ = false;
    other.connection_ = nullptr;
    other.path_.clear();
    other.open_ = false;
    other.cachedMetrics_.reset();
    other.statements_.fill(nullptr);
    return *this;
}

void CoverageDatabase::ConfigureConnection(bool writable)
{
    // Hardening for every connection: no writes to the schema through
    // PRAGMA writable_schema or shadow tables, and nothing in the schema of a
    // foreign file (views, triggers, defaults) may call functions with side effects.
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    Execute("PRAGMA foreign_keys = ON;");
    // An in-memory database has no file to keep consistent: its journal stays
    // in memory and nothing is synchronised. A file keeps SQLite's rollback
    // journal and synchronous writes, so that a write cut short by a crash or
    // a kill is rolled back by the next reader instead of leaving a damaged file.
    if (writable && path_ == ":memory:") {
        Execute("PRAGMA journal_mode = MEMORY;");
        Execute("PRAGMA synchronous = OFF;");
    }
}

bool CoverageDatabase::Create(const std::wstring& path)
{
    Close();
    // Totals cached for an earlier database must not answer for this one.
    cachedMetrics_.reset();
    const std::string utf8 = Utils::ToUtf8(path);
    if (utf8 != ":memory:") {
        if (std::filesystem::exists(std::filesystem::path(path))) {
            if (!DeleteFileW(path.c_str())) {
                lastError_ = "Failed to remove existing file: " + Utils::WindowsErrorText(GetLastError());
                return false;
            }
        }
    }

    // The object is used by one thread at a time, so its connection needs no
    // locking of its own (SQLITE_OPEN_NOMUTEX); otherwise a plain read-write,
    // create open.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        lastError_ = Internal::ErrorMessage(db);
        sqlite3_close(db);
        return false;
    }
    connection_ = db;
    path_ = utf8;
    open_ = true;
    ConfigureConnection(true);

    if (!CreateSchema() || !PrepareStatements()) {
        Close();
        return false;
    }

    ownSchema_ = true;
    const int64_t now = Utils::CurrentUnixSeconds();
    SetMetadata("schema_version", SchemaVersion);
    SetMetadata("creation_time", now);
    SetMetadata("last_update_time", now);
    return true;
}

bool CoverageDatabase::Open(const std::wstring& path, int flags)
{
    Close();
    cachedMetrics_.reset();
    const std::string utf8 = Utils::ToUtf8(path);
    if (!std::filesystem::exists(std::filesystem::path(path))) {
        lastError_ = "File does not exist";
        return false;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(utf8.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        lastError_ = Internal::ErrorMessage(db);
        sqlite3_close(db);
        return false;
    }
    connection_ = db;
    path_ = utf8;
    open_ = true;
    ConfigureConnection((flags & SQLITE_OPEN_READONLY) == 0);

    if (!CheckSchemaObjects() || !PrepareStatements() || !CheckSchemaVersion()) {
        Close();
        return false;
    }
    return true;
}

bool CoverageDatabase::OpenReadWrite(const std::wstring& path) { return Open(path, OpenFlagReadWrite); }

bool CoverageDatabase::OpenReadOnly(const std::wstring& path) { return Open(path, OpenFlagReadOnly); }

void CoverageDatabase::Close()
{
    FinalizeStatements();
    if (connection_) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
    }
    open_ = false;
    ownSchema_ = false;
    path_.clear();
}

bool CoverageDatabase::RequireOpen()
{
    if (open_ && connection_)
        return true;
    lastError_ = "Database not open";
    return false;
}

void CoverageDatabase::SetSqliteError() { lastError_ = Internal::ErrorMessage(connection_); }

bool CoverageDatabase::PrepareStatements()
{
    for (auto* stmt : statements_) {
        if (stmt) {
            FinalizeStatements();
            break;
        }
    }
    if (!connection_) {
        lastError_ = "Database not open";
        return false;
    }
    const std::string getModule = fmt::format("SELECT {} FROM modules WHERE path = ?;", kModuleColumns);
    for (size_t i = 0; i < SlotCount; ++i) {
        const char* text = i == GetModuleSlot ? getModule.c_str() : kStatementTexts[i];
        if (sqlite3_prepare_v2(connection_, text, -1, &statements_[i], nullptr) != SQLITE_OK) {
            SetSqliteError();
            FinalizeStatements();
            return false;
        }
    }
    return true;
}

void CoverageDatabase::FinalizeStatements()
{
    for (auto& stmt : statements_) {
        if (stmt) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
}

// A file from elsewhere could put a view where one of our tables belongs, or a
// trigger on one of them: an endless recursive view would hang every reader,
// and a trigger would run its own SQL when we write. Neither is part of the
// format, so such a file is refused before anything reads it.
bool CoverageDatabase::CheckSchemaObjects()
{
    static constexpr const char* kTables =
        "('metadata','modules','files','functions','basic_blocks','source_locations','line_coverage',"
        "'function_coverage','coverage_metrics')";
    Internal::Statement stmt;
    if (!stmt.Prepare(connection_, std::string("SELECT type, name FROM sqlite_master WHERE (type <> 'table' AND "
                                               "type <> 'index' AND name IN ") +
                                       kTables + ") OR (type = 'trigger' AND tbl_name IN " + kTables + ") LIMIT 1;")) {
        lastError_ = Internal::ErrorMessage(connection_);
        return false;
    }
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        lastError_ = fmt::format("Not a coverage database: it holds a {} named '{}'", type ? type : "?",
                                 name ? name : "?");
        return false;
    }
    if (step != SQLITE_DONE) {
        lastError_ = Internal::ErrorMessage(connection_);
        return false;
    }
    return true;
}

bool CoverageDatabase::CheckSchemaVersion()
{
    const auto version = GetMetadataInt64("schema_version");
    if (!version) {
        lastError_ = "Could not read schema version";
        return false;
    }
    if (*version > SchemaVersion) {
        lastError_ = fmt::format("Database schema version {} is newer than this build supports ({})", *version,
                                 SchemaVersion);
        return false;
    }
    if (*version < SchemaVersion) {
        lastError_ = fmt::format("Database schema version {} is older than this build supports ({}), and no "
                                 "migration exists. Regenerate the coverage database with this version of quarrow.",
                                 *version, SchemaVersion);
        return false;
    }
    return true;
}

bool CoverageDatabase::CreateSchema() { return Execute(kSchema); }

bool CoverageDatabase::Execute(const std::string& sql)
{
    if (!connection_) {
        lastError_ = "Database not open";
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    lastError_ = message ? message : "Unknown SQL error";
    sqlite3_free(message);
    return false;
}

bool CoverageDatabase::BeginTransaction() { return Execute("BEGIN TRANSACTION;"); }
bool CoverageDatabase::CommitTransaction() { return Execute("COMMIT;"); }
bool CoverageDatabase::RollbackTransaction() { return Execute("ROLLBACK;"); }

std::string CoverageDatabase::ToJson() const
{
    std::string file;
    for (unsigned char c : path_) {
        switch (c) {
        case '"': file += "\\\""; break;
        case '\\': file += "\\\\"; break;
        case '\n': file += "\\n"; break;
        case '\r': file += "\\r"; break;
        case '\t': file += "\\t"; break;
        default:
            if (c < 0x20)
                file += fmt::format("\\u{:04x}", c);
            else
                file += static_cast<char>(c);
        }
    }
    return fmt::format("{{\n  \"file\": \"{}\",\n  \"isOpen\": {}\n}}", file, open_ ? "true" : "false");
}

// ---------------------------------------------------------------- saving

#if defined(QUARROW_SAVE_TEST_HOOK)
namespace {
std::optional<SaveTestHook::WriteFault> g_writeFault;
} // namespace

void SaveTestHook::SetWriteFault(std::optional<WriteFault> fault) { g_writeFault = fault; }
#endif

namespace {

// One write of the new file at offset; false with the system's error code.
bool WriteChunk(HANDLE file, const unsigned char* data, DWORD bytes, uint64_t offset, DWORD& error)
{
#if defined(QUARROW_SAVE_TEST_HOOK)
    DWORD wanted = bytes;
    if (g_writeFault && g_writeFault->writeLimit && offset + bytes > *g_writeFault->writeLimit)
        bytes = offset >= *g_writeFault->writeLimit ? 0 : static_cast<DWORD>(*g_writeFault->writeLimit - offset);
#else
    const DWORD wanted = bytes;
    (void)offset;
#endif
    DWORD done = 0;
    if (!WriteFile(file, data, bytes, &done, nullptr)) {
        error = GetLastError();
        return false;
    }
    // A write that takes fewer bytes than it was given and reports no error
    // ran out of space (a full disk under Wine, a quota).
    if (done != wanted) {
        error = ERROR_DISK_FULL;
        return false;
    }
    return true;
}

bool FlushNewFile(HANDLE file, DWORD& error)
{
#if defined(QUARROW_SAVE_TEST_HOOK)
    if (g_writeFault && g_writeFault->flushError != 0) {
        error = g_writeFault->flushError;
        return false;
    }
#endif
    if (FlushFileBuffers(file))
        return true;
    error = GetLastError();
    return false;
}

// A backup into an existing file that failed because another connection
// holds the file: a lock SQLite could not take, or a read or write that the
// system refused for another process's lock or sharing mode.
bool HeldByAnotherConnection(int code, int systemError)
{
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || systemError == ERROR_LOCK_VIOLATION ||
           systemError == ERROR_SHARING_VIOLATION;
}

// A backup that failed because the file is not a database SQLite can open
// or read: only such a file may be overwritten with a plain copy.
bool NotADatabase(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN;
}

// How an online backup into a file ended: SQLite's result code of the step
// that failed (SQLITE_OK when it succeeded), the system's error code SQLite
// saw, and SQLite's message.
struct BackupOutcome {
    enum class Step { Done, Open, Init, Copy };
    Step step = Step::Done;
    int code = SQLITE_OK;
    int systemError = 0;
    std::string message;

    std::string Describe() const
    {
        switch (step) {
        case Step::Open: return "Failed to open destination file: " + message;
        case Step::Init: return "Failed to initialize backup: " + message;
        case Step::Copy: return "Backup failed: " + message;
        case Step::Done: break;
        }
        return {};
    }
};

// Online backup of the database "main" of source into the file at path,
// replacing its content in one transaction of the file's own.
BackupOutcome BackupInto(sqlite3* source, const std::wstring& path)
{
    using Step = BackupOutcome::Step;
    const std::string utf8 = Utils::ToUtf8(path);
    sqlite3* destination = nullptr;
    if (const int rc = sqlite3_open(utf8.c_str(), &destination); rc != SQLITE_OK) {
        BackupOutcome outcome{Step::Open, rc, destination ? sqlite3_system_errno(destination) : 0,
                              Internal::ErrorMessage(destination)};
        sqlite3_close(destination);
        return outcome;
    }
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup) {
        BackupOutcome outcome{Step::Init, sqlite3_extended_errcode(destination), sqlite3_system_errno(destination),
                              Internal::ErrorMessage(destination)};
        sqlite3_close(destination);
        return outcome;
    }
    const int rc = sqlite3_backup_step(backup, -1);
    // The destination holds the step's error once the backup is finished.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        std::string message = Internal::ErrorMessage(destination);
        if (message == sqlite3_errstr(SQLITE_OK))
            message = sqlite3_errstr(rc);
        BackupOutcome outcome{Step::Copy, rc, sqlite3_system_errno(destination), message};
        sqlite3_close(destination);
        return outcome;
    }
    sqlite3_close(destination);
    return {};
}

} // namespace

bool CoverageDatabase::BackupTo(const std::wstring& path)
{
    if (!RequireOpen())
        return false;
    const BackupOutcome outcome = BackupInto(connection_, path);
    if (outcome.code == SQLITE_OK)
        return true;
    lastError_ = outcome.Describe();
    return false;
}

bool CoverageDatabase::WriteImage(Utils::TemporaryFile& file)
{
    // The database's pages as one image (SQLite copies them in page order),
    // written with a few large writes: the online backup writes page by page,
    // and each write costs more than the copy of its page.
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(connection_, "main", &size, 0);
    if (!image) {
        // No memory for the image: page by page after all, into the empty file.
        file.Close();
        return BackupTo(file.Path());
    }
    constexpr sqlite3_int64 kChunk = 16 << 20;
    DWORD error = 0;
    bool written = true;
    for (sqlite3_int64 offset = 0; written && offset < size; offset += kChunk) {
        const DWORD bytes = static_cast<DWORD>(std::min(kChunk, size - offset));
        written = WriteChunk(file.Handle(), image + offset, bytes, static_cast<uint64_t>(offset), error);
    }
    if (!written)
        lastError_ = "Failed to write the new file: " + Utils::WindowsErrorText(error);
    // On the disk before the file takes the target's place, as SQLite's own
    // commit would have it (synchronous writes).
    bool flushed = written;
    if (written && !FlushNewFile(file.Handle(), error)) {
        flushed = false;
        lastError_ = "Failed to flush the new file to the disk: " + Utils::WindowsErrorText(error);
    }
    file.Close();
    sqlite3_free(image);
    return flushed;
}

bool CoverageDatabase::SaveToFile(const std::wstring& path)
{
    if (!RequireOpen())
        return false;
    // A name of its own beside the target: a file or folder that is there
    // already (a user's file named like ours) is neither written nor removed.
    // The new file is removed on every way out but the move over the target.
    Utils::TemporaryFile temporary(path);
    if (!temporary) {
        lastError_ = "Failed to open destination file: " + Utils::WindowsErrorText(temporary.Error());
        return false;
    }
    if (!WriteImage(temporary))
        return false;
    // The complete file replaces the target in one step: a save that is cut
    // short leaves the old file or the new one.
    if (MoveFileExW(temporary.Path().c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        temporary.Keep();
        return true;
    }

    const DWORD moveError = GetLastError();
    Log::Warn(__func__,
              "Atomic replace of {} failed (error {}); copying in place instead, so a concurrent reader may observe "
              "a partially written database",
              Utils::ToUtf8(path), moveError);
    // In place through SQLite's own transaction when the target is a
    // database: it takes the database's locks, and its rollback journal lets
    // the next reader restore the old file should this copy be cut short.
    const BackupOutcome inPlace = BackupInto(connection_, path);
    if (inPlace.code == SQLITE_OK)
        return true;
    // A database that another connection holds (a viewer, a script, another
    // run) or that SQLite could not rewrite stays as it is: a plain copy over
    // it would go past that connection's locks and journal and break both
    // its work and the old coverage.
    if (!NotADatabase(inPlace.code)) {
        if (HeldByAnotherConnection(inPlace.code, inPlace.systemError))
            lastError_ = "The file is in use by another process; it was left as it was";
        else
            lastError_ = "Failed to replace the target: " + inPlace.message;
        return false;
    }
    // Not a database (some other file under the name): a plain copy.
    if (!CopyFileW(temporary.Path().c_str(), path.c_str(), FALSE)) {
        lastError_ = "Failed to replace the target: " + Utils::WindowsErrorText(GetLastError());
        return false;
    }
    return true;
}

bool CoverageDatabase::SaveToNewFile(Utils::TemporaryFile& file)
{
    if (!RequireOpen())
        return false;
    if (!file || !file.Handle()) {
        lastError_ = "Failed to open destination file: " + Utils::WindowsErrorText(file.Error());
        return false;
    }
    return WriteImage(file);
}

// ---------------------------------------------------------------- writers

namespace {

// Steps a slot statement once; true on SQLITE_DONE (the statement is reset).
bool StepDone(sqlite3_stmt* stmt)
{
    if (sqlite3_step(stmt) == SQLITE_DONE) {
        sqlite3_reset(stmt);
        return true;
    }
    return false;
}

} // namespace

#if defined(QUARROW_ROWS_TEST_HOOK)
namespace {
std::optional<RowsTestHook::RowsFault> g_rowsFault;
} // namespace

void RowsTestHook::SetRowsFault(std::optional<RowsFault> fault) { g_rowsFault = std::move(fault); }

std::optional<RowsTestHook::RowsFault> RowsTestHook::ParseRowsFault(const std::string& text)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    static const std::pair<const char*, Rows> kNames[] = {{"functions", Rows::Functions}, {"files", Rows::Files},
                                                          {"blocks", Rows::Blocks},       {"locations", Rows::Locations},
                                                          {"hits", Rows::Hits}};
    for (const auto& [name, rows] : kNames) {
        if (text.compare(colon + 1, std::string::npos, name) == 0)
            return RowsFault{text.substr(0, colon), rows};
    }
    return std::nullopt;
}

bool RowsTestHook::Faulted(const std::string& modulePath, std::optional<Rows> rows)
{
    if (!g_rowsFault || (rows && *rows != g_rowsFault->rows))
        return false;
    const size_t separator = modulePath.find_last_of("\\/");
    const std::string name = separator == std::string::npos ? modulePath : modulePath.substr(separator + 1);
    return Utils::ToLowerAscii(name) == Utils::ToLowerAscii(g_rowsFault->module);
}

// The faulted rows refused, as the store refuses rows it cannot write.
#define QUARROW_ROWS_REFUSED(path, rows) \
    (RowsTestHook::Faulted((path), RowsTestHook::Rows::rows) && (lastError_ = RowsTestHook::kRefusal, true))
#else
#define QUARROW_ROWS_REFUSED(path, rows) false
#endif

bool CoverageDatabase::AddModule(const std::string& path, const std::string& name, uint64_t imageBase,
                                 const std::optional<std::string>& sourceRoot,
                                 const std::optional<BuildIdentity>& build)
{
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[InsertModuleSlot];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    BindText(stmt, 1, path);
    BindText(stmt, 2, name);
    BindU64(stmt, 3, imageBase);
    BindOptionalText(stmt, 4, sourceRoot);
    if (build) {
        sqlite3_bind_int(stmt, 5, build->machine);
        sqlite3_bind_int64(stmt, 6, build->time_date_stamp);
        sqlite3_bind_int64(stmt, 7, build->image_size);
    } else {
        sqlite3_bind_null(stmt, 5);
        sqlite3_bind_null(stmt, 6);
        sqlite3_bind_null(stmt, 7);
    }
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::AddFile(const std::string& path, const std::optional<std::string>& relativePath,
                               const std::optional<std::string>& modulePath)
{
    if (QUARROW_ROWS_REFUSED(modulePath.value_or(std::string()), Files))
        return false;
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[InsertFileSlot];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    BindText(stmt, 1, path);
    BindOptionalText(stmt, 2, modulePath);
    BindOptionalText(stmt, 3, relativePath);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::AddFunction(const FunctionRecord& function)
{
    if (QUARROW_ROWS_REFUSED(function.module_path, Functions))
        return false;
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[InsertFunctionSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, function.module_path);
    BindU64(stmt, 2, function.start_address);
    BindText(stmt, 3, function.name);
    BindU64(stmt, 4, function.size);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

namespace {

// Binds one block at parameters first+1 .. first+7 of an insert statement.
// The record outlives the step, so its text is bound without a copy.
void BindBlock(sqlite3_stmt* stmt, int first, const BasicBlockRecord& block)
{
    Internal::BindTextNoCopy(stmt, first + 1, block.module_path);
    BindU64(stmt, first + 2, block.start_address);
    BindU64(stmt, first + 3, block.end_address);
    sqlite3_bind_int(stmt, first + 4, static_cast<int>(block.size));
    sqlite3_bind_int(stmt, first + 5, block.instruction_count);
    BindFunctionStart(stmt, first + 6, block.function_start_address);
    BindU64(stmt, first + 7, block.hit_count);
}

void BindLocation(sqlite3_stmt* stmt, int first, const SourceLocationRecord& location)
{
    Internal::BindTextNoCopy(stmt, first + 1, location.module_path);
    BindU64(stmt, first + 2, location.block_start_address);
    Internal::BindTextNoCopy(stmt, first + 3, location.file_path);
    sqlite3_bind_int(stmt, first + 4, location.line_number);
}

// Blocks ordered by module and start, and within a module by function start
// (none first): SQLite then appends every row to the end of each index.
bool InKeyOrder(const std::vector<BasicBlockRecord>& blocks)
{
    for (size_t i = 1; i < blocks.size(); ++i) {
        const BasicBlockRecord& a = blocks[i - 1];
        const BasicBlockRecord& b = blocks[i];
        if (!Internal::SameText(a.module_path, b.module_path)) {
            if (a.module_path > b.module_path)
                return false;
            continue;
        }
        if (static_cast<int64_t>(a.start_address) >= static_cast<int64_t>(b.start_address))
            return false;
        const bool aNone = a.function_start_address == 0;
        const bool bNone = b.function_start_address == 0;
        if (!aNone && (bNone || static_cast<int64_t>(a.function_start_address) >
                                    static_cast<int64_t>(b.function_start_address)))
            return false;
    }
    return true;
}

constexpr const char* kInsertBlocksHead = "INSERT INTO basic_blocks (module_path, start_address, end_address, size, "
                                          "instruction_count, function_start_address, hit_count) VALUES ";
constexpr const char* kInsertLocationsHead =
    "INSERT OR IGNORE INTO source_locations (module_path, block_start_address, file_path, line_number) VALUES ";

} // namespace

bool CoverageDatabase::AddBasicBlock(const BasicBlockRecord& block)
{
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[InsertBlockSlot];
    sqlite3_reset(stmt);
    BindBlock(stmt, 0, block);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::AddBasicBlocks(const std::vector<BasicBlockRecord>& blocks)
{
    if (!blocks.empty() && QUARROW_ROWS_REFUSED(blocks.front().module_path, Blocks))
        return false;
    auto insert = [&] {
        return InsertInBatches(kInsertBlocksHead, 7, blocks.size(), [&](sqlite3_stmt* batch, int first, size_t row) {
            BindBlock(batch, first, blocks[row]);
        });
    };
    // SQLite's own check of the two foreign keys costs two index searches
    // per block. In a database of our own schema the parents are checked here
    // once per module and function instead, and the rows go in unchecked; when
    // a parent is missing the checked insert runs and fails as it always did.
    if (!RequireOpen())
        return false;
    if (blocks.empty() || !ownSchema_ || sqlite3_get_autocommit(connection_) == 0 || !BlockParentsExist(blocks))
        return insert();
    // Rows in the order of every index of the table are appended by SQLite
    // as cheaply as they could be copied; others go into an empty table in
    // one step.
    if (!InKeyOrder(blocks) && BulkInsertBlocks(blocks))
        return true;
    return WithoutForeignKeyChecks(insert);
}

bool CoverageDatabase::InsertBasicBlocks(const std::vector<BasicBlockRecord>& blocks)
{
    return InsertRows(kInsertBlocksHead, 7, blocks.size(),
                      [&](sqlite3_stmt* batch, int first, size_t row) { BindBlock(batch, first, blocks[row]); });
}

bool CoverageDatabase::InsertSourceLocations(const std::vector<SourceLocationRecord>& locations)
{
    return InsertRows(kInsertLocationsHead, 4, locations.size(), [&](sqlite3_stmt* batch, int first, size_t row) {
        BindLocation(batch, first, locations[row]);
    });
}

bool CoverageDatabase::BlockParentsExist(const std::vector<BasicBlockRecord>& blocks)
{
    Statement module;
    Statement function;
    if (!module.Prepare(connection_, "SELECT 1 FROM modules WHERE path = ?1;") ||
        !function.Prepare(connection_, "SELECT 1 FROM functions WHERE module_path = ?1 AND start_address = ?2;"))
        return false;
    auto exists = [](sqlite3_stmt* stmt) {
        const bool found = sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_reset(stmt);
        return found;
    };
    // Blocks come grouped by module and function, so comparing with the
    // previous block skips nearly every repeated look-up.
    const std::string* lastModule = nullptr;
    const std::string* lastFunctionModule = nullptr;
    uint64_t lastFunction = 0;
    for (const BasicBlockRecord& block : blocks) {
        if (!lastModule || *lastModule != block.module_path) {
            Internal::BindTextNoCopy(module, 1, block.module_path);
            if (!exists(module))
                return false;
            lastModule = &block.module_path;
        }
        if (block.function_start_address == 0)
            continue; // stored as NULL: no parent to check
        if (lastFunctionModule && lastFunction == block.function_start_address &&
            *lastFunctionModule == block.module_path)
            continue;
        Internal::BindTextNoCopy(function, 1, block.module_path);
        BindU64(function, 2, block.function_start_address);
        if (!exists(function))
            return false;
        lastFunctionModule = &block.module_path;
        lastFunction = block.function_start_address;
    }
    return true;
}

bool CoverageDatabase::WithoutForeignKeyChecks(const std::function<bool()>& work)
{
    bool enforced = false;
    {
        Statement query;
        if (query.Prepare(connection_, "PRAGMA foreign_keys;") && sqlite3_step(query) == SQLITE_ROW)
            enforced = sqlite3_column_int(query, 0) != 0;
    }
    if (enforced)
        Execute("PRAGMA foreign_keys = OFF;");
    const bool done = work();
    if (enforced) {
        const std::string error = lastError_;
        Execute("PRAGMA foreign_keys = ON;");
        lastError_ = error;
    }
    return done;
}

bool CoverageDatabase::InsertInBatches(const std::string& insertHead, int columns, size_t rowCount,
                                       const std::function<void(sqlite3_stmt*, int, size_t)>& bindRow)
{
    if (!RequireOpen())
        return false;
    if (rowCount == 0)
        return true;
    if (!BeginTransaction())
        return false;
    if (!InsertRows(insertHead, columns, rowCount, bindRow)) {
        const std::string error = lastError_;
        RollbackTransaction();
        lastError_ = error;
        return false;
    }
    return CommitTransaction();
}

bool CoverageDatabase::InsertRows(const std::string& insertHead, int columns, size_t rowCount,
                                  const std::function<void(sqlite3_stmt*, int, size_t)>& bindRow)
{
    if (!RequireOpen())
        return false;
    // Rows go in, in sequence order, as multi-row statements of up to
    // kRowsPerStatement rows: a module's blocks and locations arrive by the
    // hundred thousand, and one statement per row costs more than the row
    // itself. A full batch statement is reused; only the last, shorter batch
    // gets its own.
    Statement fullBatch;
    std::string rowPlaceholders = "(";
    for (int c = 0; c < columns; ++c)
        rowPlaceholders += c ? ",?" : "?";
    rowPlaceholders += ')';

    size_t index = 0;
    while (index < rowCount) {
        const size_t count = std::min(kRowsPerStatement, rowCount - index);
        Statement shortBatch;
        Statement& batch = count == kRowsPerStatement ? fullBatch : shortBatch;
        if (!batch.get()) {
            std::string sql = insertHead;
            for (size_t k = 0; k < count; ++k) {
                if (k)
                    sql += ',';
                sql += rowPlaceholders;
            }
            sql += ';';
            if (!batch.Prepare(connection_, sql)) {
                SetSqliteError();
                return false;
            }
        } else {
            sqlite3_reset(batch);
        }
        for (size_t k = 0; k < count; ++k)
            bindRow(batch, static_cast<int>(columns * k), index + k);
        if (sqlite3_step(batch) != SQLITE_DONE) {
            SetSqliteError();
            return false;
        }
        index += count;
    }
    return true;
}

bool CoverageDatabase::AddSourceLocation(const SourceLocationRecord& location)
{
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[InsertSourceLocationSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, location.module_path);
    BindU64(stmt, 2, location.block_start_address);
    BindText(stmt, 3, location.file_path);
    sqlite3_bind_int(stmt, 4, location.line_number);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::AddSourceLocations(const std::vector<SourceLocationRecord>& locations)
{
    if (!locations.empty() && QUARROW_ROWS_REFUSED(locations.front().module_path, Locations))
        return false;
    if (!RequireOpen())
        return false;
    // Into an empty table of our own schema the rows go in one step, when
    // nothing in them would make the SQL inserts fail or skip a row.
    if (!locations.empty() && BulkInsertLocations(locations))
        return true;
    return InsertInBatches(kInsertLocationsHead, 4, locations.size(), [&](sqlite3_stmt* batch, int first, size_t row) {
        BindLocation(batch, first, locations[row]);
    });
}

bool CoverageDatabase::SetLineCoverage(const std::string& filePath, int32_t lineNumber, int64_t executionCount,
                                       bool isExecutable)
{
    if (!RequireOpen())
        return false;
    Statement stmt;
    if (!stmt.Prepare(connection_, "INSERT OR REPLACE INTO line_coverage (file_path, line_number, execution_count, "
                                   "is_executable) VALUES (?, ?, ?, ?);")) {
        SetSqliteError();
        return false;
    }
    BindText(stmt, 1, filePath);
    sqlite3_bind_int(stmt, 2, lineNumber);
    sqlite3_bind_int64(stmt, 3, executionCount);
    sqlite3_bind_int(stmt, 4, isExecutable ? 1 : 0);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        SetSqliteError();
        return false;
    }
    return true;
}

bool CoverageDatabase::AddHitCount(const std::string& modulePath, uint64_t startAddress, uint64_t count)
{
    cachedMetrics_.reset();
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[AddHitsSlot];
    sqlite3_reset(stmt);
    BindU64(stmt, 1, count);
    BindText(stmt, 2, modulePath);
    BindU64(stmt, 3, startAddress);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::RecordCoverageHits(const std::string& modulePath,
                                          const std::unordered_map<uint64_t, uint64_t>& hits)
{
    if (QUARROW_ROWS_REFUSED(modulePath, Hits))
        return false;
    if (!RequireOpen())
        return false;
    if (hits.empty())
        return true;
    if (!BeginTransaction())
        return false;
    for (const auto& [address, count] : hits) {
        if (!AddHitCount(modulePath, address, count)) {
            const std::string error = lastError_;
            sqlite3_reset(statements_[AddHitsSlot]);
            RollbackTransaction();
            lastError_ = error;
            return false;
        }
    }
    return CommitTransaction();
}

bool CoverageDatabase::ResetHitCounts()
{
    cachedMetrics_.reset();
    if (!RequireOpen())
        return false;
    const bool reset = Execute("UPDATE basic_blocks SET hit_count = 0;");
    const bool computed = ComputeMetrics();
    return reset && computed;
}

bool CoverageDatabase::UpdateIfEmpty(const std::string& table, const std::string& column, const std::string& path,
                                     const std::string& value)
{
    if (!RequireOpen())
        return false;
    Statement stmt;
    const std::string sql =
        fmt::format("UPDATE {0} SET {1} = ? WHERE path = ? AND ({1} IS NULL OR {1} = '');", table, column);
    if (!stmt.Prepare(connection_, sql)) {
        SetSqliteError();
        return false;
    }
    BindText(stmt, 1, value);
    BindText(stmt, 2, path);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        SetSqliteError();
        return false;
    }
    return true;
}

bool CoverageDatabase::SetFileRelativePathIfEmpty(const std::string& path, const std::string& relativePath)
{
    return UpdateIfEmpty("files", "relative_path", path, relativePath);
}

bool CoverageDatabase::SetModuleSourceRootIfEmpty(const std::string& path, const std::string& sourceRoot)
{
    return UpdateIfEmpty("modules", "source_root", path, sourceRoot);
}

bool CoverageDatabase::SetMetadata(const std::string& key, const std::string& value)
{
    if (!RequireOpen())
        return false;
    sqlite3_stmt* stmt = statements_[SetMetadataSlot];
    sqlite3_reset(stmt);
    BindText(stmt, 1, key);
    BindText(stmt, 2, value);
    if (StepDone(stmt))
        return true;
    SetSqliteError();
    return false;
}

bool CoverageDatabase::SetMetadata(const std::string& key, int64_t value)
{
    return SetMetadata(key, std::to_string(value));
}

bool CoverageDatabase::SetMetadata(const std::string& key, uint64_t value)
{
    return SetMetadata(key, std::to_string(value));
}

} // namespace Database
