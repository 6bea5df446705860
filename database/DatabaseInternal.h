#pragma once
// Small helpers shared by the database's source files (not part of its API).

#include <sqlite3.h>

#include "database/RowIndex.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Database::Internal {

// Owns one prepared statement; finalizes it on destruction.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True when prepared; false leaves the handle null (sqlite3_errmsg tells why).
    bool Prepare(sqlite3* db, const std::string& sql)
    {
        Finalize();
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK && stmt_ != nullptr;
    }
    void Finalize()
    {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    sqlite3_stmt* get() const { return stmt_; }
    operator sqlite3_stmt*() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Texts are bound up to their first NUL, as copies.
inline void BindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_TRANSIENT);
}

// The same for a text that stays unchanged until the statement has been
// stepped: bound in place instead of copied.
inline void BindTextNoCopy(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_STATIC);
}

inline void BindOptionalText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text)
{
    if (text)
        BindText(stmt, index, *text);
    else
        sqlite3_bind_null(stmt, index);
}

// Unsigned 64-bit values are stored with their bits reinterpreted as signed.
inline void BindU64(sqlite3_stmt* stmt, int index, uint64_t value)
{
    sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}

// A function start of 0 means "no known function" and is stored as NULL, so
// that the foreign key to functions is not checked for it.
inline void BindFunctionStart(sqlite3_stmt* stmt, int index, uint64_t value)
{
    if (value == 0)
        sqlite3_bind_null(stmt, index);
    else
        BindU64(stmt, index, value);
}

inline uint64_t ColumnU64(sqlite3_stmt* stmt, int column)
{
    return static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
}

inline std::string ColumnText(sqlite3_stmt* stmt, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!text)
        return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// The same into an existing string, reusing its storage (for row scans).
inline void AssignColumnText(sqlite3_stmt* stmt, int column, std::string& out)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    out.assign(text ? text : "", text ? static_cast<size_t>(sqlite3_column_bytes(stmt, column)) : 0);
}

inline std::optional<std::string> ColumnOptionalText(sqlite3_stmt* stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return ColumnText(stmt, column);
}

inline std::string ErrorMessage(sqlite3* db)
{
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return message ? message : "Unknown SQL error";
}

} // namespace Database::Internal
