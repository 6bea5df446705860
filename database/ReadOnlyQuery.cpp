// Guarded execution of SQL from outside: one read-only statement, vetted by an
// authorizer while it compiles, under SQLite limits, a wall-clock time limit
// and a memory budget for the copied result.

#include "database/CoverageDatabase.h"

#include "database/DatabaseInternal.h"
#include "foundation/Log.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <utility>

namespace Database {

namespace {

// Progress handler period, in virtual-machine instructions.
constexpr int kProgressInterval = 1000;

// Rough memory a copied cell takes, so that the byte budget covers the
// bookkeeping of many small cells as well as long texts.
size_t CellBytes(const QueryValue& value) { return sizeof(QueryValue) + value.textValue.size(); }

// Applies the limits and the time-limit progress handler to a connection for
// its lifetime; the destructor removes the handler and restores the limits.
class QueryLimitGuard {
public:
    QueryLimitGuard(sqlite3* connection, const QueryLimits& limits)
        : connection_(connection),
          deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeoutMs))
    {
        const std::pair<int, int> wanted[] = {
            {SQLITE_LIMIT_SQL_LENGTH, limits.sqlLength},
            {SQLITE_LIMIT_EXPR_DEPTH, limits.exprDepth},
            {SQLITE_LIMIT_COMPOUND_SELECT, limits.compoundSelect},
            {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limits.likePatternLength},
            {SQLITE_LIMIT_LENGTH, limits.length},
            {SQLITE_LIMIT_COLUMN, limits.columns},
        };
        static_assert(std::size(wanted) == std::tuple_size_v<decltype(saved_)>);
        for (size_t i = 0; i < std::size(wanted); ++i)
            saved_[i] = SavedLimit{wanted[i].first, sqlite3_limit(connection_, wanted[i].first, wanted[i].second)};
        sqlite3_progress_handler(connection_, kProgressInterval, &TimeoutCheck, this);
    }

    ~QueryLimitGuard()
    {
        sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
        for (const auto& limit : saved_)
            sqlite3_limit(connection_, limit.id, limit.previous);
    }

    QueryLimitGuard(const QueryLimitGuard&) = delete;
    QueryLimitGuard& operator=(const QueryLimitGuard&) = delete;

    bool TimedOut() const { return timedOut_; }

private:
    struct SavedLimit {
        int32_t id;
        int32_t previous;
    };

    // Progress callback: 1 (abandon the statement) once the deadline has
    // passed, else 0.
    static int TimeoutCheck(void* guard)
    {
        auto* self = static_cast<QueryLimitGuard*>(guard);
        if (std::chrono::steady_clock::now() < self->deadline_)
            return 0;
        self->timedOut_ = true;
        return 1;
    }

    sqlite3* connection_;
    std::chrono::steady_clock::time_point deadline_;
    std::array<SavedLimit, 6> saved_;
    bool timedOut_ = false;
};

// Authorizer that allows reading, SELECT, function calls and recursive
// queries, and denies every other action.
int ReadOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*)
{
    switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

} // namespace

// ---------------------------------------------------------------- the query

bool CoverageDatabase::ExecuteReadOnlyQuery(const std::string& sql, int32_t maxRows, QueryResult& result,
                                            const std::optional<QueryLimits>& limits)
{
    result = QueryResult{};
    if (!RequireOpen())
        return false;
    if (limits && sql.size() > static_cast<size_t>(std::max<int32_t>(limits->sqlLength, 0))) {
        lastError_ = fmt::format("the statement is {} bytes long, over the query limit of {} bytes", sql.size(),
                                 limits->sqlLength);
        return false;
    }

    std::optional<QueryLimitGuard> guard;
    if (limits)
        guard.emplace(connection_, *limits);

    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    sqlite3_set_authorizer(connection_, &ReadOnlyAuthorizer, nullptr);
    const int prepared = sqlite3_prepare_v2(connection_, sql.c_str(), -1, &raw, &tail);
    sqlite3_set_authorizer(connection_, nullptr, nullptr);
    if (prepared != SQLITE_OK) {
        sqlite3_finalize(raw);
        if (prepared == SQLITE_AUTH)
            lastError_ = "only read-only SELECT statements are allowed; this statement was rejected";
        else
            lastError_ = Internal::ErrorMessage(connection_);
        return false;
    }
    if (!raw) {
        lastError_ = "no SQL statement to execute";
        return false;
    }
    // Adopt the handle so that every path below finalizes it.
    struct Adopt {
        sqlite3_stmt* stmt;
        ~Adopt() { sqlite3_finalize(stmt); }
    } owned{raw};

    // The text was handed over up to its first NUL; look only at that part.
    const char* const textEnd = sql.c_str() + std::char_traits<char>::length(sql.c_str());
    for (const char* p = tail; p && p < textEnd; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p))) {
            lastError_ = "only a single SQL statement is allowed";
            return false;
        }
    }
    if (!sqlite3_stmt_readonly(raw)) {
        lastError_ = "only read-only statements are allowed";
        return false;
    }

    const int columnCount = sqlite3_column_count(raw);
    result.columns.reserve(static_cast<size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) {
        const char* name = sqlite3_column_name(raw, i);
        result.columns.emplace_back(name ? name : "");
    }

    // With limits, the copied result is also bounded in bytes: past the
    // budget the result stops and is marked truncated.
    const size_t budget = limits ? static_cast<size_t>(std::max<int64_t>(limits->resultBytes, 0)) : SIZE_MAX;
    size_t used = 0;
    for (const auto& column : result.columns)
        used += column.size() + sizeof(std::string);

    auto stepFailed = [&]() {
        if (guard && guard->TimedOut())
            lastError_ = fmt::format("the query was stopped after running longer than its time limit of {} ms; "
                                     "narrow it with a WHERE clause or a LIMIT, and avoid unbounded recursive CTEs "
                                     "and large cross joins",
                                     limits->timeoutMs);
        else
            lastError_ = Internal::ErrorMessage(connection_);
        return false;
    };

    const size_t cap = maxRows > 0 ? static_cast<size_t>(maxRows) : 0;
    bool capReached = true;
    while (result.rows.size() < cap) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) {
            capReached = false;
            break;
        }
        if (rc != SQLITE_ROW)
            return stepFailed();

        std::vector<QueryValue> row(static_cast<size_t>(columnCount));
        size_t rowBytes = sizeof(row);
        for (int i = 0; i < columnCount; ++i) {
            QueryValue& value = row[static_cast<size_t>(i)];
            switch (sqlite3_column_type(raw, i)) {
            case SQLITE_INTEGER:
                value.kind = 1;
                value.intValue = sqlite3_column_int64(raw, i);
                break;
            case SQLITE_FLOAT:
                value.kind = 2;
                value.realValue = sqlite3_column_double(raw, i);
                break;
            case SQLITE_TEXT: {
                value.kind = 3;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                if (text)
                    value.textValue.assign(text, static_cast<size_t>(sqlite3_column_bytes(raw, i)));
                break;
            }
            case SQLITE_BLOB:
                value.kind = 4;
                value.blobBytes = sqlite3_column_bytes(raw, i);
                break;
            default:
                value.kind = 0;
                break;
            }
            rowBytes += CellBytes(value);
        }
        if (used + rowBytes > budget) {
            result.truncated = true;
            capReached = false;
            Log::Debug(__func__, "Result stopped at {} rows: over the result budget of {} bytes",
                       result.rows.size(), budget);
            break;
        }
        used += rowBytes;
        result.rows.push_back(std::move(row));
    }

    if (capReached) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW)
            result.truncated = true;
        else if (rc != SQLITE_DONE)
            return stepFailed();
    }

    lastError_.clear();
    return true;
}

} // namespace Database
