// Read-only SQL from outside: hostile statements are refused with their
// texts, runaway queries stop at the time limit, wide results at the byte
// budget, and the connection is left as it was.

#include "database/CoverageDatabase.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <filesystem>

using namespace Database;

namespace {

const std::string kM = "C:\\bin\\app.exe";

// The limits the MCP server passes for client queries, with a short time limit.
QueryLimits ClientLimits(int64_t timeoutMs = 400) { return QueryLimits{timeoutMs, 102400, 250, 100, 1000, 16777216}; }

const char* kReadOnly = "only read-only SELECT statements are allowed; this statement was rejected";
const char* kSingle = "only a single SQL statement is allowed";

class ReadOnlyQuery : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_ / L"query.hitdb";
        CoverageDatabase builder;
        ASSERT_TRUE(builder.Create(L":memory:"));
        ASSERT_TRUE(builder.AddModule(kM, "app.exe", 0x400000));
        ASSERT_TRUE(builder.AddFunction({kM, 0x401000, "alpha", 0x20}));
        ASSERT_TRUE(builder.AddBasicBlocks({{kM, 0x401000, 0x401010, 16, 4, 0x401000, 3},
                                            {kM, 0x401010, 0x401020, 16, 4, 0x401000, 0}}));
        ASSERT_TRUE(builder.AddFile("C:\\src\\a.cpp"));
        ASSERT_TRUE(builder.AddSourceLocations({{kM, 0x401000, "C:\\src\\a.cpp", 10}}));
        ASSERT_TRUE(builder.Compute());
        ASSERT_TRUE(builder.SaveToFile(path_.wstring())) << builder.LastError();
    }

    // Both kinds of connection must refuse the same things.
    void OpenEach(const std::function<void(CoverageDatabase&, const char*)>& check)
    {
        for (int flags : {OpenFlagReadOnly, OpenFlagReadWrite}) {
            CoverageDatabase db;
            ASSERT_TRUE(db.Open(path_.wstring(), flags)) << db.LastError();
            check(db, flags == OpenFlagReadOnly ? "read-only" : "read-write");
        }
    }

    TestSupport::TempDir dir_;
    std::filesystem::path path_;
};

} // namespace

TEST_F(ReadOnlyQuery, HostileStatementsAreRefused)
{
    const std::string longQuery = "SELECT '" + std::string(102400, 'x') + "'";
    struct Case {
        std::string sql;
        std::string error;
    } cases[] = {
        {"INSERT INTO metadata (key, value) VALUES ('a', 'b')", kReadOnly},
        {"UPDATE basic_blocks SET hit_count = 99", kReadOnly},
        {"DELETE FROM basic_blocks", kReadOnly},
        {"CREATE TABLE evil (x)", kReadOnly},
        {"CREATE TEMP TABLE evil (x)", kReadOnly},
        {"DROP TABLE basic_blocks", kReadOnly},
        {"ATTACH DATABASE 'C:\\evil.db' AS evil", kReadOnly},
        {"DETACH DATABASE main", kReadOnly},
        {"PRAGMA journal_mode = DELETE", kReadOnly},
        {"PRAGMA writable_schema = ON", kReadOnly},
        {"PRAGMA foreign_keys = OFF", kReadOnly},
        {"PRAGMA user_version = 5", kReadOnly},
        {"VACUUM INTO 'C:\\copy.db'", "only read-only statements are allowed"},
        {"BEGIN", kReadOnly},
        {"REPLACE INTO metadata VALUES ('schema_version', '9')", kReadOnly},
        {"WITH x AS (SELECT 1) DELETE FROM metadata", kReadOnly},
        {"SELECT 1; SELECT 2", kSingle},
        {"SELECT 1; DELETE FROM basic_blocks", kSingle},
        {"SELECT 1; -- trailing comment", kSingle},
        {"SELECT 1; /* trailing comment */", kSingle},
        {"SELECT load_extension('C:\\evil.dll')", "no such function: load_extension"},
        {"SELECT fts3_tokenizer('simple')", "no such function: fts3_tokenizer"},
        {longQuery, "the statement is 102409 bytes long, over the query limit of 102400 bytes"},
        {"", "no SQL statement to execute"},
        {"   \n\t ", "no SQL statement to execute"},
        {"-- only a comment", "no SQL statement to execute"},
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT * FROM no_such_table", "no such table: no_such_table"},
    };
    OpenEach([&](CoverageDatabase& db, const char* kind) {
        for (const auto& c : cases) {
            QueryResult result;
            result.columns.push_back("stale");
            EXPECT_FALSE(db.ExecuteReadOnlyQuery(c.sql, 100, result, ClientLimits())) << kind << ": " << c.sql;
            EXPECT_EQ(db.LastError(), c.error) << kind << ": " << c.sql.substr(0, 80);
            EXPECT_TRUE(result.columns.empty());
            EXPECT_TRUE(result.rows.empty());
        }
        // Nothing changed, and ordinary reads still work.
        QueryResult result;
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT SUM(hit_count) FROM basic_blocks", 10, result, ClientLimits()))
            << db.LastError();
        EXPECT_EQ(result.rows[0][0].intValue, 3);
        EXPECT_EQ(db.GetMetadataInt64("schema_version"), 8);
        EXPECT_EQ(db.GetModules().size(), 1u);
    });
    EXPECT_FALSE(std::filesystem::exists("C:\\evil.db"));
    EXPECT_FALSE(std::filesystem::exists("C:\\copy.db"));
}

TEST_F(ReadOnlyQuery, ReadsAreAllowed)
{
    OpenEach([&](CoverageDatabase& db, const char* kind) {
        QueryResult result;
        // A trailing semicolon with blanks and line breaks is fine; a comment
        // inside the statement too.
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT start_address AS s, hit_count -- the count\n"
                                            "FROM basic_blocks ORDER BY s;  \r\n\t ",
                                            10, result, ClientLimits()))
            << kind << ": " << db.LastError();
        EXPECT_EQ(result.columns, (std::vector<std::string>{"s", "hit_count"}));
        ASSERT_EQ(result.rows.size(), 2u);
        EXPECT_EQ(result.rows[0][0].intValue, 0x401000);
        EXPECT_FALSE(result.truncated);
        EXPECT_TRUE(db.LastError().empty());

        // Recursive CTEs, functions and the schema table may be read.
        ASSERT_TRUE(db.ExecuteReadOnlyQuery(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT SUM(x) FROM n", 1,
            result, ClientLimits()))
            << db.LastError();
        EXPECT_EQ(result.rows[0][0].intValue, 15);
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid", 100,
                                            result, ClientLimits()));
        EXPECT_EQ(result.rows.size(), 9u);
        // Column lists come from a result without rows, in declaration order.
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT * FROM basic_blocks LIMIT 0", 0, result, ClientLimits()));
        EXPECT_EQ(result.columns, (std::vector<std::string>{"module_path", "start_address", "end_address", "size",
                                                            "instruction_count", "function_start_address",
                                                            "hit_count"}));

        // Value kinds; blobs keep only their size; embedded NULs are kept.
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT NULL, 42, 2.5, 'a' || char(0) || 'b', zeroblob(1000)", 1, result,
                                            ClientLimits()));
        ASSERT_EQ(result.rows.size(), 1u);
        const auto& row = result.rows[0];
        EXPECT_EQ(row[0].kind, 0);
        EXPECT_EQ(row[1].kind, 1);
        EXPECT_EQ(row[1].intValue, 42);
        EXPECT_EQ(row[2].kind, 2);
        EXPECT_EQ(row[2].realValue, 2.5);
        EXPECT_EQ(row[3].kind, 3);
        EXPECT_EQ(row[3].textValue, std::string("a\0b", 3));
        EXPECT_EQ(row[4].kind, 4);
        EXPECT_EQ(row[4].blobBytes, 1000);
        EXPECT_TRUE(row[4].textValue.empty());
    });
}

TEST_F(ReadOnlyQuery, RowCapAndTruncation)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(path_.wstring()));
    QueryResult result;
    ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT * FROM basic_blocks", 1, result));
    EXPECT_EQ(result.rows.size(), 1u);
    EXPECT_TRUE(result.truncated);
    ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT * FROM basic_blocks", 2, result));
    EXPECT_EQ(result.rows.size(), 2u);
    EXPECT_FALSE(result.truncated);
    ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT * FROM basic_blocks", 0, result));
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.columns.size(), 7u);
    ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT * FROM basic_blocks WHERE 0", 0, result));
    EXPECT_FALSE(result.truncated);
}

TEST_F(ReadOnlyQuery, RunawayQueryStopsAtTheTimeLimit)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(path_.wstring()));
    const std::string endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n";
    QueryResult result;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.ExecuteReadOnlyQuery(endless, 10, result, ClientLimits(300)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(db.LastError(), "the query was stopped after running longer than its time limit of 300 ms; narrow it "
                              "with a WHERE clause or a LIMIT, and avoid unbounded recursive CTEs and large cross "
                              "joins");
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(10));

    // A cross join of a runaway size stops too, while it is still producing rows.
    const std::string cross = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
                              "SELECT COUNT(*) FROM n a, n b";
    EXPECT_FALSE(db.ExecuteReadOnlyQuery(cross, 10, result, ClientLimits(200)));
    EXPECT_EQ(db.LastError().rfind("the query was stopped after running longer than its time limit of 200 ms", 0), 0u)
        << db.LastError();

    // The handler is gone afterwards: a handler left behind would stop the
    // next query at once (its deadline has passed); without limits it runs to its end.
    const std::string counted =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) SELECT COUNT(*) FROM n";
    ASSERT_TRUE(db.ExecuteReadOnlyQuery(counted, 1, result)) << db.LastError();
    EXPECT_EQ(result.rows[0][0].intValue, 1000000);
}

TEST_F(ReadOnlyQuery, WideResultStopsAtTheByteBudget)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(path_.wstring()));
    // 200 rows of 100 KB text: 20 MB, far over the default 4 MiB budget.
    const std::string wide = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                             "SELECT x, printf('%.*c', 100000, 'w') FROM n";
    QueryResult result;
    ASSERT_TRUE(db.ExecuteReadOnlyQuery(wide, 100000, result, ClientLimits(5000))) << db.LastError();
    EXPECT_TRUE(result.truncated);
    size_t bytes = 0;
    for (const auto& row : result.rows)
        bytes += row[1].textValue.size();
    EXPECT_GT(result.rows.size(), 10u);
    EXPECT_LT(result.rows.size(), 200u);
    EXPECT_LE(bytes, 4u * 1024 * 1024);
    EXPECT_EQ(result.rows.back()[0].intValue, static_cast<int64_t>(result.rows.size()));

    // A smaller budget of the caller's own choice.
    QueryLimits small = ClientLimits(5000);
    small.resultBytes = 250000;
    ASSERT_TRUE(db.ExecuteReadOnlyQuery(wide, 100000, result, small));
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.rows.size(), 2u);

    // Without limits (the server's own queries) the whole result is copied.
    ASSERT_TRUE(db.ExecuteReadOnlyQuery(wide, 100000, result));
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.rows.size(), 200u);

    // Many columns are refused outright.
    std::string manyColumns = "SELECT 0";
    for (int i = 1; i < 150; ++i)
        manyColumns += "," + std::to_string(i);
    EXPECT_FALSE(db.ExecuteReadOnlyQuery(manyColumns, 1, result, ClientLimits()));
    EXPECT_EQ(db.LastError(), "too many columns in result set");
    ASSERT_TRUE(db.ExecuteReadOnlyQuery(manyColumns, 1, result)) << db.LastError();
    EXPECT_EQ(result.columns.size(), 150u);
}

TEST_F(ReadOnlyQuery, LimitsApplyOnlyDuringTheCall)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(path_.wstring()));
    QueryLimits tight = ClientLimits(5000);
    tight.sqlLength = 200;
    tight.length = 1000;
    tight.likePatternLength = 10;
    tight.compoundSelect = 3;
    tight.exprDepth = 10;
    QueryResult result;

    // Each limit bites while it is set...
    EXPECT_FALSE(db.ExecuteReadOnlyQuery("SELECT zeroblob(5000)", 1, result, tight));
    EXPECT_EQ(db.LastError(), "string or blob too big");
    EXPECT_FALSE(db.ExecuteReadOnlyQuery("SELECT 'a' LIKE '" + std::string(20, '%') + "'", 1, result, tight));
    EXPECT_EQ(db.LastError(), "LIKE or GLOB pattern too complex");
    EXPECT_FALSE(db.ExecuteReadOnlyQuery("SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4", 5, result, tight));
    EXPECT_EQ(db.LastError(), "too many terms in compound SELECT");
    const std::string deep = "SELECT 1" + [] { std::string s; for (int i = 0; i < 20; ++i) s += "+1"; return s; }();
    EXPECT_FALSE(db.ExecuteReadOnlyQuery(deep, 1, result, tight));
    EXPECT_NE(db.LastError().find("Expression tree is too large"), std::string::npos) << db.LastError();
    const std::string long300 = "SELECT '" + std::string(290, 'y') + "'";
    EXPECT_FALSE(db.ExecuteReadOnlyQuery(long300, 1, result, tight));
    EXPECT_EQ(db.LastError(), "the statement is 299 bytes long, over the query limit of 200 bytes");
    const std::string exact = "SELECT '" + std::string(191, 'z') + "'";
    ASSERT_EQ(exact.size(), 200u);
    EXPECT_TRUE(db.ExecuteReadOnlyQuery(exact, 1, result, tight)) << db.LastError();

    // ...and none of them remains afterwards.
    EXPECT_TRUE(db.ExecuteReadOnlyQuery("SELECT length(zeroblob(5000))", 1, result)) << db.LastError();
    EXPECT_EQ(result.rows[0][0].intValue, 5000);
    EXPECT_TRUE(db.ExecuteReadOnlyQuery("SELECT 'a' LIKE '" + std::string(20, '%') + "'", 1, result));
    EXPECT_TRUE(db.ExecuteReadOnlyQuery("SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4", 5, result));
    EXPECT_TRUE(db.ExecuteReadOnlyQuery(deep, 1, result)) << db.LastError();
    EXPECT_TRUE(db.ExecuteReadOnlyQuery(long300, 1, result)) << db.LastError();

    // The database's own writes work after a refused query (no authorizer left).
    CoverageDatabase writable;
    ASSERT_TRUE(writable.OpenReadWrite(path_.wstring()));
    EXPECT_FALSE(writable.ExecuteReadOnlyQuery("DELETE FROM metadata", 1, result, tight));
    EXPECT_TRUE(writable.SetMetadata("after", "ok")) << writable.LastError();
    EXPECT_TRUE(writable.Compute()) << writable.LastError();

    CoverageDatabase closed;
    EXPECT_FALSE(closed.ExecuteReadOnlyQuery("SELECT 1", 1, result));
    EXPECT_EQ(closed.LastError(), "Database not open");
}

TEST_F(ReadOnlyQuery, ConnectionsAreDefensive)
{
    // Even the object's own SQL cannot rewrite the schema text behind
    // SQLite's back on any connection it opens.
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadWrite(path_.wstring()));
    EXPECT_TRUE(db.Execute("PRAGMA writable_schema = ON;"));
    EXPECT_FALSE(db.Execute("UPDATE sqlite_schema SET sql = 'CREATE TABLE metadata (x)' WHERE name = 'metadata';"));
    EXPECT_EQ(db.LastError(), "table sqlite_master may not be modified");
    db.Close();
    ASSERT_TRUE(db.OpenReadOnly(path_.wstring())) << db.LastError();
    QueryResult result;
    ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT value FROM metadata WHERE key = 'schema_version'", 1, result));
    EXPECT_EQ(result.rows[0][0].textValue, "8");
}
