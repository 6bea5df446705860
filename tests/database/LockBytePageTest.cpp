// SQLite keeps the page that holds the byte at 1 GiB of a database file (its
// lock bytes) out of every b-tree. The images that write b-tree pages
// directly (a table's rows, a whole database, the derived trees of Compute)
// must step over it. Databases past 1 GiB take too long here, so the lock
// byte is moved down into small databases, for the image writers and for
// SQLite itself (SQLITE_TESTCTRL_PENDING_BYTE), and the outputs are checked
// with SQLite's integrity_check, read back row by row against the same
// output written with the lock page out of reach, and exported to LCOV.
//
// The program leaves some outputs in QUARROW_LOCKBYTE_DIR with a list of
// their lock-byte offsets (lockbyte.list); the driver (lockbyte-check.sh)
// checks them again with the native sqlite3 told the same offset.

#include "database/BulkLoad.h"
#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "database/DatabaseImage.h"
#include "output/CoverageDatabaseExporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Database;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPage = Internal::kImagePageSize;

fs::path OutDir()
{
    const char* dir = std::getenv("QUARROW_LOCKBYTE_DIR");
    EXPECT_NE(dir, nullptr) << "QUARROW_LOCKBYTE_DIR is not set (run through lockbyte-check.sh)";
    return dir ? fs::path(dir) : fs::temp_directory_path();
}

// The lock byte of the images and of SQLite moved to the start of `lockPage`
// while it lives; no connection may be open across its start or end.
class LockPageAt {
public:
    explicit LockPageAt(uint64_t lockPage) { Set((lockPage - 1) * kPage); }
    ~LockPageAt() { Set(Internal::kLockByteOffset); }
    LockPageAt(const LockPageAt&) = delete;
    LockPageAt& operator=(const LockPageAt&) = delete;

    static void Set(uint64_t offset)
    {
        Internal::SetLockByteOffset(offset);
        sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, static_cast<unsigned int>(offset));
    }
};

// Every file the program leaves for the driver, with its lock-byte offset.
void ListForDriver(const fs::path& file, uint64_t lockPage)
{
    std::ofstream list(OutDir() / "lockbyte.list", std::ios::app | std::ios::binary);
    list << file.filename().string() << ' ' << (lockPage - 1) * kPage << ' ' << lockPage << '\n';
}

// One module of `functions` functions of 1 to 8 blocks over 20 files, and
// its hits; `pad` letters lengthen the module's and the files' paths.
struct Recording {
    ModuleContent content;
    std::unordered_map<uint64_t, uint64_t> hits;
};

Recording MakeRecording(int functions, uint32_t seed, size_t pad)
{
    const std::string module = "app.exe";
    std::mt19937 random(seed);
    Recording r;
    ModuleContent& c = r.content;
    c.modulePath = "C:\\lockbyte\\" + std::string(pad, 'm') + "\\bin\\" + module;
    c.moduleName = module;
    c.imageBase = 0x140000000;
    c.sourceRoot = "C:\\lockbyte";
    c.build = BuildIdentity{0x8664, 0x65000000, 0x200000};
    for (int f = 0; f < 20; ++f)
        c.files.push_back({"C:\\lockbyte\\src\\" + std::string(pad, 's') + "\\file" + std::to_string(f) + ".cpp",
                           f % 2 ? std::optional<std::string>("src\\file" + std::to_string(f) + ".cpp") : std::nullopt});
    uint64_t next = c.imageBase + 0x1000;
    for (int f = 0; f < functions; ++f) {
        const int blocks = 1 + static_cast<int>(random() % 8);
        c.functions.push_back({next, "Namespace::Class" + std::to_string(f % 97) + "::method" + std::to_string(f),
                               0x10ull * blocks});
        const uint32_t file = random() % c.files.size();
        const int line = 1 + static_cast<int>(random() % 4000);
        for (int b = 0; b < blocks; ++b) {
            const uint64_t at = next + 0x10ull * b;
            c.blocks.push_back({at, at + 0x10, 0x10, static_cast<uint16_t>(1 + random() % 6), next});
            c.locations.push_back({at, file, line + b});
            if (random() % 4 == 0)
                c.locations.push_back({at, static_cast<uint32_t>((file + 1) % c.files.size()), line + b + 1});
            if (random() % 3 != 0)
                r.hits[at] = 1 + random() % 500;
        }
        next += 0x10ull * blocks + 0x40;
    }
    return r;
}

// A connection to a database file, closed on the way out.
struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const fs::path& file)
    {
        if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~Connection() { sqlite3_close(db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

std::vector<std::string> Column(sqlite3* db, const std::string& sql)
{
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        values.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db));
        return values;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return values;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::string IntegrityCheck(sqlite3* db) { return Joined(Column(db, "PRAGMA integrity_check;")); }

uint64_t PageCount(const fs::path& file)
{
    Connection c(file);
    const std::vector<std::string> count = Column(c.db, "PRAGMA page_count;");
    return count.empty() ? 0 : std::stoull(count.front());
}

// Every row of every table, as SQLite reads it: per table the number of
// rows and a sum of hashes of their quoted values (without rowids, which
// an SQL form may number otherwise).
std::map<std::string, std::pair<uint64_t, uint64_t>> Rows(sqlite3* db)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> tables;
    for (const std::string& table : Column(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")) {
        std::vector<std::string> columns = Column(db, "SELECT name FROM pragma_table_info('" + table + "');");
        std::string quoted;
        for (const std::string& column : columns)
            quoted += (quoted.empty() ? "" : " || ',' || ") + std::string("quote(") + column + ")";
        auto& [count, sum] = tables[table];
        for (const std::string& row : Column(db, "SELECT " + quoted + " FROM " + table + ";")) {
            if (table == "metadata" && (row.rfind("'creation_time'", 0) == 0 || row.rfind("'last_update_time'", 0) == 0))
                continue;  // clock times
            ++count;
            sum += std::hash<std::string>{}(row);
        }
    }
    return tables;
}

// The LCOV export of a database file: its source files and line records,
// against those its line_coverage table holds.
void ExpectWholeLcov(const fs::path& file)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(file.wstring())) << db.LastError();
    const fs::path info = fs::path(file).replace_extension(".info");
    std::string error;
    ASSERT_TRUE(Output::CoverageDatabaseExporter::ExportToLcov(error, db, info.wstring())) << error;
    db.Close();
    std::ifstream in(info);
    std::string line;
    uint64_t files = 0;
    uint64_t lines = 0;
    while (std::getline(in, line)) {
        files += line.rfind("SF:", 0) == 0;
        lines += line.rfind("DA:", 0) == 0;
    }
    Connection c(file);
    EXPECT_EQ(files, std::stoull(Column(c.db, "SELECT COUNT(DISTINCT file_path) FROM line_coverage;").front()));
    EXPECT_EQ(lines, std::stoull(Column(c.db, "SELECT COUNT(*) FROM line_coverage;").front()));
    EXPECT_GT(lines, 0u);
}

// A saved output checked as SQLite sees it under the current lock byte:
// integrity_check says "ok" and every row is the reference's.
void ExpectSound(const fs::path& file, const std::map<std::string, std::pair<uint64_t, uint64_t>>& reference)
{
    Connection c(file);
    ASSERT_NE(c.db, nullptr) << file;
    EXPECT_EQ(IntegrityCheck(c.db), "ok") << file;
    EXPECT_EQ(Rows(c.db), reference) << file;
}

std::map<std::string, std::pair<uint64_t, uint64_t>> RowsOf(const fs::path& file)
{
    Connection c(file);
    return Rows(c.db);
}

} // namespace

TEST(LockBytePage, TheTargetSqliteKeepsTheMovedLockPageFree)
{
    // SQLite built for the target honours the moved lock byte: its own
    // pages step over it, and a database whose b-tree uses that page fails
    // its integrity check (what an image that does not step over it gives).
    const fs::path dir = OutDir();
    const Recording r = MakeRecording(1500, 1, 60);
    const fs::path plain = dir / "oracle-image-unmoved.hitdb";
    {
        CoverageDatabase db;
        ASSERT_TRUE(db.CreateModuleDatabase(r.content)) << db.LastError();
        ASSERT_TRUE(db.SaveToFile(plain.wstring())) << db.LastError();
    }
    const uint64_t pages = PageCount(plain);
    ASSERT_GT(pages, 40u);
    const uint64_t lockPage = 20;
    {
        LockPageAt lock(lockPage);
        Connection c(plain);
        const std::string check = IntegrityCheck(c.db);
        EXPECT_NE(check.find("2nd reference to page " + std::to_string(lockPage)), std::string::npos) << check;
    }
    // The same rows through the SQL statements with the lock page moved: SQLite leaves it out.
    const fs::path sql = dir / "oracle-sql.hitdb";
    {
        LockPageAt lock(lockPage);
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(sql.wstring())) << db.LastError();
        ASSERT_TRUE(db.AddModule(r.content.modulePath, r.content.moduleName, r.content.imageBase,
                                 r.content.sourceRoot, r.content.build));
        ASSERT_TRUE(db.BeginTransaction());
        for (const auto& f : r.content.functions)
            ASSERT_TRUE(db.AddFunction({r.content.modulePath, f.start, f.name, f.size})) << db.LastError();
        std::vector<BasicBlockRecord> blocks;
        for (const auto& b : r.content.blocks)
            blocks.push_back({r.content.modulePath, b.start, b.end, b.size, b.instructions, b.functionStart, 0});
        ASSERT_TRUE(db.InsertBasicBlocks(blocks)) << db.LastError();
        ASSERT_TRUE(db.CommitTransaction());
        db.Close();
        Connection c(sql);
        EXPECT_GT(PageCount(sql), lockPage);
        EXPECT_EQ(IntegrityCheck(c.db), "ok");
    }
}

TEST(LockBytePage, WholeDatabaseImageStepsOverTheLockPageWhereverItFalls)
{
    // A module's database written in one step, with the lock page on each
    // page of its image in turn (and just after it): every output holds the
    // rows of the one written with the lock page out of reach.
    const fs::path dir = OutDir();
    const Recording r = MakeRecording(250, 2, 0);
    const fs::path reference = dir / "module-reference.hitdb";
    {
        CoverageDatabase db;
        const uint64_t before = Internal::ImageLoads();
        ASSERT_TRUE(db.CreateModuleDatabase(r.content)) << db.LastError();
        ASSERT_EQ(Internal::ImageLoads(), before + 1);
        ASSERT_TRUE(db.SaveToFile(reference.wstring())) << db.LastError();
    }
    const auto rows = RowsOf(reference);
    const uint64_t pages = PageCount(reference);
    ASSERT_GT(pages, 100u);
    std::cout << "module database of " << pages << " pages\n";
    const fs::path out = dir / "module-moved.hitdb";
    for (uint64_t lockPage = 2; lockPage <= pages + 1; ++lockPage) {
        SCOPED_TRACE("lock page " + std::to_string(lockPage));
        LockPageAt lock(lockPage);
        {
            CoverageDatabase db;
            const uint64_t before = Internal::ImageLoads();
            ASSERT_TRUE(db.CreateModuleDatabase(r.content)) << db.LastError();
            ASSERT_EQ(Internal::ImageLoads(), before + 1);
            ASSERT_TRUE(db.SaveToFile(out.wstring())) << db.LastError();
        }
        // One page more where the lock page lies inside the database.
        EXPECT_EQ(PageCount(out), lockPage <= pages ? pages + 1 : pages);
        ExpectSound(out, rows);
        if (HasFailure())
            break;
        if (lockPage == pages / 2) {
            const fs::path kept = dir / "module-lock-inside.hitdb";
            fs::copy_file(out, kept, fs::copy_options::overwrite_existing);
            ListForDriver(kept, lockPage);
        }
    }
}

TEST(LockBytePage, TableImageOfALargeInsertStepsOverTheLockPage)
{
    // The image of one table (the blocks and their three indexes) that a
    // large insert attaches and copies: checked as SQLite reads it, with the
    // lock page on each of its pages in turn; then the insert itself into a
    // file database that crosses the lock page.
    const Recording r = MakeRecording(1000, 3, 0);
    Internal::TextIds texts;
    Internal::ImageTable blocks = Internal::TableLayout("basic_blocks");
    const Internal::ImageValue module = Internal::ImageValue::TextId(texts.Id(r.content.modulePath));
    for (const auto& b : r.content.blocks)
        Internal::SetBlockRow(blocks.AddRow(), module, b.start, b.end, b.size, b.instructions, b.functionStart,
                              b.start % 7);
    // The table's declarations as the database holds them.
    std::vector<Internal::SchemaEntry> schema;
    {
        const fs::path empty = OutDir() / "schema.hitdb";
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(empty.wstring())) << db.LastError();
        db.Close();
        Connection c(empty);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c.db, "SELECT type, name, tbl_name, sql FROM sqlite_master "
                                           "WHERE tbl_name = 'basic_blocks' ORDER BY rowid;", -1, &stmt, nullptr),
                  SQLITE_OK);
        auto text = [&](int column) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column))); };
        while (sqlite3_step(stmt) == SQLITE_ROW)
            schema.push_back({text(0), text(1), text(2),
                              sqlite3_column_type(stmt, 3) == SQLITE_NULL ? std::nullopt : std::optional<std::string>(text(3))});
        sqlite3_finalize(stmt);
        ASSERT_EQ(schema.size(), 4u);
    }
    auto imageRows = [&](uint64_t lockOffset, uint64_t& pages) {
        Internal::Image image;
        if (!Internal::BuildImage(schema, {&blocks}, texts, image, lockOffset)) {
            ADD_FAILURE() << "the image declined";
            return std::string();
        }
        pages = static_cast<uint64_t>(image.size) / kPage;
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        std::string answer;
        if (sqlite3_deserialize(db, "main", image.data, image.size, image.capacity,
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) == SQLITE_OK) {
            answer = IntegrityCheck(db) + "\n" +
                     Joined(Column(db, "SELECT COUNT(*) || ' ' || total(start_address % 1000003) || ' ' || "
                                       "total(hit_count) FROM basic_blocks;")) +
                     "\n" + Joined(Column(db, "SELECT COUNT(*) FROM basic_blocks INDEXED BY idx_basic_blocks_hit "
                                              "WHERE hit_count > 0;"));
        }
        sqlite3_close(db);
        return answer;
    };
    uint64_t pages = 0;
    const std::string expected = imageRows(Internal::kLockByteOffset, pages);
    ASSERT_EQ(expected.substr(0, 3), "ok\n");
    ASSERT_GT(pages, 100u);
    std::cout << "table image of " << pages << " pages\n";
    for (uint64_t lockPage = 2; lockPage <= pages + 1; ++lockPage) {
        SCOPED_TRACE("lock page " + std::to_string(lockPage));
        LockPageAt lock(lockPage);
        uint64_t moved = 0;
        EXPECT_EQ(imageRows((lockPage - 1) * kPage, moved), expected);
        EXPECT_EQ(moved, lockPage <= pages ? pages + 1 : pages);
        if (HasFailure())
            break;
    }

    // The insert into a file: its image crosses the lock page, then SQLite
    // copies the rows into pages of its own.
    const fs::path file = OutDir() / "insert-lock-inside.hitdb";
    const uint64_t lockPage = pages / 3;
    {
        LockPageAt lock(lockPage);
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(file.wstring())) << db.LastError();
        ASSERT_TRUE(db.AddModule(r.content.modulePath, r.content.moduleName, r.content.imageBase,
                                 r.content.sourceRoot, r.content.build));
        ASSERT_TRUE(db.BeginTransaction());
        for (const auto& f : r.content.functions)
            ASSERT_TRUE(db.AddFunction({r.content.modulePath, f.start, f.name, f.size})) << db.LastError();
        ASSERT_TRUE(db.CommitTransaction());
        std::vector<BasicBlockRecord> records;
        for (const auto& b : r.content.blocks)
            records.push_back({r.content.modulePath, b.start, b.end, b.size, b.instructions, b.functionStart, b.start % 7});
        // Out of key order: rows in order go through the plain inserts.
        std::shuffle(records.begin(), records.end(), std::mt19937(3));
        const uint64_t before = Internal::ImageLoads();
        ASSERT_TRUE(db.AddBasicBlocks(records)) << db.LastError();
        EXPECT_EQ(Internal::ImageLoads(), before + 1);
        db.Close();
        Connection c(file);
        EXPECT_EQ(IntegrityCheck(c.db), "ok");
        EXPECT_EQ(Column(c.db, "SELECT COUNT(*) FROM basic_blocks;").front(), std::to_string(records.size()));
    }
    ListForDriver(file, lockPage);
}

TEST(LockBytePage, DerivedTreesOfComputeStepOverTheLockPage)
{
    // A module's database with its hits, computed in memory (the derived
    // trees appended to its image) with the lock page on each page the
    // derived trees take, and on pages of the database before them: every
    // output holds the rows of the one computed with the lock page out of
    // reach, and exports whole.
    const fs::path dir = OutDir();
    const Recording r = MakeRecording(400, 4, 0);
    auto computeInto = [&](const fs::path& file, const fs::path* before) {
        CoverageDatabase db;
        ASSERT_TRUE(db.CreateModuleDatabase(r.content)) << db.LastError();
        ASSERT_TRUE(db.RecordCoverageHits(r.content.modulePath, r.hits)) << db.LastError();
        if (before)
            ASSERT_TRUE(db.SaveToFile(before->wstring())) << db.LastError();
        const uint64_t derived = Internal::DerivedImages();
        ASSERT_TRUE(db.Compute()) << db.LastError();
        ASSERT_EQ(Internal::DerivedImages(), derived + 1) << "the derived trees were not written into the image";
        ASSERT_TRUE(db.SaveToFile(file.wstring())) << db.LastError();
    };
    const fs::path reference = dir / "derived-reference.hitdb";
    const fs::path input = dir / "derived-input.hitdb";
    computeInto(reference, &input);
    ASSERT_FALSE(HasFailure());
    const auto rows = RowsOf(reference);
    const uint64_t inputPages = PageCount(input);
    const uint64_t pages = PageCount(reference);
    ASSERT_GT(pages, inputPages + 50);
    std::cout << "database of " << inputPages << " pages, " << pages << " once computed\n";

    const fs::path out = dir / "derived-moved.hitdb";
    std::vector<uint64_t> lockPages;
    for (uint64_t p = 2; p <= inputPages; p += 17)
        lockPages.push_back(p);
    for (uint64_t p = inputPages + 1; p <= pages + 1; ++p)
        lockPages.push_back(p);
    for (const uint64_t lockPage : lockPages) {
        SCOPED_TRACE("lock page " + std::to_string(lockPage));
        {
            LockPageAt lock(lockPage);
            computeInto(out, nullptr);
            ExpectSound(out, rows);
            EXPECT_EQ(PageCount(out), lockPage <= pages ? pages + 1 : pages);
            if (lockPage == inputPages + (pages - inputPages) / 2 || lockPage == inputPages + 1)
                ExpectWholeLcov(out);
        }
        if (HasFailure())
            break;
        if (lockPage == inputPages + (pages - inputPages) / 2) {
            const fs::path kept = dir / "derived-lock-inside.hitdb";
            fs::copy_file(out, kept, fs::copy_options::overwrite_existing);
            ListForDriver(kept, lockPage);
        }
    }
}

TEST(LockBytePage, MergedOutputAcrossTheLockPage)
{
    // Two recordings of one build merged: the output is written in one step
    // and computed, with the lock page at several places of it (the inputs
    // made with the same lock page, as SQLite refuses to read that page).
    const fs::path dir = OutDir();
    const Recording a = MakeRecording(1500, 5, 40);
    Recording b = MakeRecording(1500, 6, 40);
    b.content = a.content;
    const fs::path inputA = dir / "merge-a.hitdb";
    const fs::path inputB = dir / "merge-b.hitdb";
    auto merge = [&](const fs::path& output) {
        for (const auto& [file, recording] :
             {std::pair<const fs::path*, const Recording*>{&inputA, &a}, {&inputB, &b}}) {
            CoverageDatabase db;
            ASSERT_TRUE(db.CreateModuleDatabase(recording->content)) << db.LastError();
            ASSERT_TRUE(db.RecordCoverageHits(recording->content.modulePath, recording->hits)) << db.LastError();
            ASSERT_TRUE(db.Compute()) << db.LastError();
            ASSERT_TRUE(db.SaveToFile(file->wstring())) << db.LastError();
        }
        CoverageDatabaseMerger merger;
        const uint64_t images = Internal::ImageLoads();
        const uint64_t derived = Internal::DerivedImages();
        ASSERT_TRUE(merger.MergeDatabases({inputA.wstring(), inputB.wstring()}, output.wstring()))
            << merger.Statistics().failureText;
        EXPECT_GE(Internal::ImageLoads(), images + 1) << "the output was not written in one step";
        EXPECT_EQ(Internal::DerivedImages(), derived + 1) << "the derived trees were not written into the image";
    };
    const fs::path reference = dir / "merged-reference.hitdb";
    merge(reference);
    ASSERT_FALSE(HasFailure());
    const auto rows = RowsOf(reference);
    const uint64_t pages = PageCount(reference);
    ASSERT_GT(pages, 100u);
    std::cout << "merged output of " << pages << " pages\n";
    for (const uint64_t lockPage : {uint64_t{2}, pages / 5, pages / 2, pages - pages / 10, pages, pages + 1}) {
        SCOPED_TRACE("lock page " + std::to_string(lockPage));
        const fs::path out = dir / ("merged-lock-" + std::to_string(lockPage) + ".hitdb");
        {
            LockPageAt lock(lockPage);
            merge(out);
            ExpectSound(out, rows);
            ExpectWholeLcov(out);
        }
        ListForDriver(out, lockPage);
    }
}

TEST(LockBytePage, ImagesDeclineWhereTheLockPageCannotBeSteppedOver)
{
    // The lock byte on page 1 (which holds the file header), or on the
    // root page an appended tree must keep: the image declines, and the
    // SQL statements take over.
    const Recording r = MakeRecording(50, 7, 0);
    Internal::TextIds texts;
    Internal::ImageTable metadata = Internal::TableLayout("metadata");
    Internal::ImageValue* row = metadata.AddRow();
    row[0] = Internal::ImageValue::TextId(texts.Id("key"));
    row[1] = Internal::ImageValue::TextId(texts.Id("value"));
    const std::vector<Internal::SchemaEntry> schema = {
        {"table", "metadata", "metadata", "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
        {"index", "sqlite_autoindex_metadata_1", "metadata", std::nullopt}};
    for (const uint64_t offset : {uint64_t{0}, uint64_t{512}, kPage - 1}) {
        Internal::Image image;
        EXPECT_FALSE(Internal::BuildImage(schema, {&metadata}, texts, image, offset)) << offset;
        EXPECT_EQ(image.data, nullptr);
    }
    Internal::Image image;
    ASSERT_TRUE(Internal::BuildImage(schema, {&metadata}, texts, image, kPage));
    sqlite3_free(image.data);

    const std::vector<uint32_t> ranks = texts.Ranks();
    for (const uint64_t lockPage : {uint64_t{1}, uint64_t{5}}) {
        Internal::TreeAppender appender(texts, ranks, (lockPage - 1) * kPage);
        EXPECT_FALSE(appender.Lay({{&metadata, nullptr, 5}, {&metadata, &metadata.Indexes()[0], 6}})) << lockPage;
        EXPECT_EQ(appender.PagesAfter(10), 0u);
    }
    Internal::TreeAppender appender(texts, ranks, 6 * kPage);
    EXPECT_TRUE(appender.Lay({{&metadata, nullptr, 5}, {&metadata, &metadata.Indexes()[0], 6}}));
    EXPECT_EQ(appender.PagesAfter(10), 10u);
}
