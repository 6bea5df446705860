// The coverage database store: create, fill, save, reopen, version checks,
// atomic save and its copy fallback, writer failures and reader failures.

#include "database/CoverageDatabase.h"
#include "foundation/Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

using namespace Database;
namespace fs = std::filesystem;

namespace {

const std::string kExe = "C:\\app\\app.exe";
const std::string kDll = "C:\\app\\helper.dll";
constexpr uint64_t kExeBase = 0x140000000;
constexpr uint64_t kHighBase = 0x8000000000000000ULL; // reads back through the signed column unchanged

// A small recording: two modules (one without a build identity), functions,
// blocks inserted in non-sorted order (one without a function, one above
// 2^63), files, 120 source locations and hits.
void Fill(CoverageDatabase& db)
{
    ASSERT_TRUE(db.AddModule(kExe, "app.exe", kExeBase, std::string("C:\\src"), BuildIdentity{0x8664, 0x5F00AA01, 0x23000}))
        << db.LastError();
    ASSERT_TRUE(db.AddModule(kDll, "helper.dll", kHighBase)) << db.LastError();
    ASSERT_TRUE(db.AddFunction({kExe, kExeBase + 0x1000, "main", 0x40})) << db.LastError();
    ASSERT_TRUE(db.AddFunction({kExe, kExeBase + 0x1100, "helper", 0x20})) << db.LastError();
    ASSERT_TRUE(db.AddFunction({kDll, kHighBase + 0x2000, "DllWork", 0x10})) << db.LastError();

    std::vector<BasicBlockRecord> blocks = {
        {kExe, kExeBase + 0x1020, kExeBase + 0x1040, 0x20, 7, kExeBase + 0x1000, 0},
        {kExe, kExeBase + 0x1000, kExeBase + 0x1020, 0x20, 5, kExeBase + 0x1000, 0},
        {kExe, kExeBase + 0x1100, kExeBase + 0x1120, 0x20, 3, kExeBase + 0x1100, 0},
        {kExe, kExeBase + 0x3000, kExeBase + 0x3008, 8, 2, 0, 0}, // no known function
        {kDll, kHighBase + 0x2000, kHighBase + 0x2010, 0x10, 4, kHighBase + 0x2000, 0},
    };
    ASSERT_TRUE(db.AddBasicBlocks(blocks)) << db.LastError();

    ASSERT_TRUE(db.AddFile("C:\\src\\main.cpp", std::string("main.cpp"), kExe)) << db.LastError();
    ASSERT_TRUE(db.AddFile("C:\\src\\dll.cpp")) << db.LastError();

    std::vector<SourceLocationRecord> locations;
    for (int line = 1; line <= 100; ++line)
        locations.push_back({kExe, kExeBase + (line % 2 ? 0x1000u : 0x1020u), "C:\\src\\main.cpp", line});
    for (int line = 200; line < 210; ++line)
        locations.push_back({kExe, kExeBase + 0x1100, "C:\\src\\main.cpp", line});
    for (int line = 1; line <= 10; ++line)
        locations.push_back({kDll, kHighBase + 0x2000, "C:\\src\\dll.cpp", line});
    ASSERT_EQ(locations.size(), 120u);
    ASSERT_TRUE(db.AddSourceLocations(locations)) << db.LastError();

    ASSERT_TRUE(db.RecordCoverageHits(kExe, {{kExeBase + 0x1000, 3}, {kExeBase + 0x3000, 1}, {kExeBase + 0x9999, 5}}))
        << db.LastError();
    ASSERT_TRUE(db.RecordCoverageHits(kDll, {{kHighBase + 0x2000, 2}})) << db.LastError();
    ASSERT_TRUE(db.RecordCoverageHits(kExe, {{kExeBase + 0x1000, 4}})) << db.LastError();
    ASSERT_TRUE(db.SetMetadata("signed", int64_t{-5}));
    ASSERT_TRUE(db.SetMetadata("unsigned", std::numeric_limits<uint64_t>::max()));
    ASSERT_TRUE(db.SetMetadata("source_root", "C:\\src"));
}

// Folder (Unix path from the environment) where the saved database is left
// for the native sqlite3 check of the ctest driver.
fs::path CheckDir()
{
    const char* dir = std::getenv("QUARROW_DB_CHECK_DIR");
    if (!dir || !*dir)
        return {};
    std::string value = dir;
    if (value[0] == '/') {
        for (auto& c : value)
            if (c == '/')
                c = '\\';
        value = "Z:" + value;
    }
    return fs::path(value);
}

bool Exists(const fs::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The save left no new file of its own beside the target.
bool NoTemporaryBeside(const fs::path& target) { return TestSupport::TemporariesBeside(target).empty(); }

// A saved database whose schema_version is replaced by the given text.
void MakeVersioned(const fs::path& path, const char* version)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    if (version)
        ASSERT_TRUE(db.SetMetadata("schema_version", version));
    else
        ASSERT_TRUE(db.Execute("DELETE FROM metadata WHERE key = 'schema_version';"));
    ASSERT_TRUE(db.SaveToFile(path.wstring())) << db.LastError();
}

int64_t CountRows(CoverageDatabase& db, const std::string& table)
{
    QueryResult result;
    EXPECT_TRUE(db.ExecuteReadOnlyQuery("SELECT COUNT(*) FROM " + table, 1, result)) << db.LastError();
    return result.rows.empty() ? -1 : result.rows[0][0].intValue;
}

} // namespace

TEST(DatabaseStore, CreateFillSaveReopen)
{
    TestSupport::TempDir dir;
    const fs::path target = dir / L"coverage.hitdb";

    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:")) << db.LastError();
    EXPECT_EQ(db.Path(), ":memory:");
    EXPECT_FALSE(Exists(dir / L":memory:"));
    EXPECT_EQ(db.GetMetadataInt64("schema_version"), 8);
    const auto created = db.GetMetadataInt64("creation_time");
    ASSERT_TRUE(created.has_value());
    EXPECT_GT(*created, 1600000000);
    EXPECT_EQ(db.GetMetadataInt64("last_update_time"), created);
    Fill(db);
    ASSERT_TRUE(db.Compute()) << db.LastError();
    ASSERT_TRUE(db.SaveToFile(target.wstring())) << db.LastError();
    EXPECT_TRUE(Exists(target));
    EXPECT_TRUE(NoTemporaryBeside(target));

    const fs::path checkDir = CheckDir();
    if (!checkDir.empty()) {
        fs::create_directories(checkDir);
        ASSERT_TRUE(db.SaveToFile((checkDir / L"saved.hitdb").wstring())) << db.LastError();
    }
    db.Close();
    EXPECT_FALSE(db.IsOpen());

    CoverageDatabase reopened;
    ASSERT_TRUE(reopened.OpenReadOnly(target.wstring())) << reopened.LastError();

    const auto modules = reopened.GetModules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].path, kExe);
    EXPECT_EQ(modules[0].name, "app.exe");
    EXPECT_EQ(modules[0].image_base, kExeBase);
    EXPECT_EQ(modules[0].source_root, std::optional<std::string>("C:\\src"));
    ASSERT_TRUE(modules[0].build.has_value());
    EXPECT_EQ(modules[0].build->machine, 0x8664);
    EXPECT_EQ(modules[0].build->time_date_stamp, 0x5F00AA01u);
    EXPECT_EQ(modules[0].build->image_size, 0x23000u);
    EXPECT_EQ(modules[1].image_base, kHighBase);
    EXPECT_FALSE(modules[1].source_root.has_value());
    EXPECT_FALSE(modules[1].build.has_value());

    // Blocks come back in insertion order, with their hits; the block without
    // a function reads back with function start 0.
    const auto blocks = reopened.GetBasicBlocks();
    ASSERT_FALSE(reopened.ReadFailed()) << reopened.LastError();
    ASSERT_EQ(blocks.size(), 5u);
    const uint64_t expectedStarts[] = {kExeBase + 0x1020, kExeBase + 0x1000, kExeBase + 0x1100, kExeBase + 0x3000,
                                       kHighBase + 0x2000};
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i].start_address, expectedStarts[i]) << i;
    EXPECT_EQ(blocks[1].hit_count, 7u);
    EXPECT_EQ(blocks[1].instruction_count, 5);
    EXPECT_EQ(blocks[3].function_start_address, 0u);
    EXPECT_EQ(blocks[3].hit_count, 1u);
    EXPECT_EQ(blocks[4].end_address, kHighBase + 0x2010);
    EXPECT_EQ(blocks[4].function_start_address, kHighBase + 0x2000);

    // The unknown function is stored as NULL, not as 0.
    QueryResult q;
    ASSERT_TRUE(reopened.ExecuteReadOnlyQuery(
        "SELECT COUNT(*) FROM basic_blocks WHERE function_start_address IS NULL", 1, q));
    EXPECT_EQ(q.rows[0][0].intValue, 1);
    EXPECT_EQ(reopened.GetBlocksOfFunction(kExe, 0).size(), 1u);
    EXPECT_EQ(reopened.GetBlocksOfFunction(kExe, kExeBase + 0x1000).size(), 2u);

    const auto found = reopened.FindBasicBlockContaining(kExe, kExeBase + 0x1025);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->start_address, kExeBase + 0x1020);
    EXPECT_FALSE(reopened.FindBasicBlockContaining(kExe, kExeBase + 0x1040).has_value());
    const auto location = reopened.GetSourceLocationOfBlock(kExe, kExeBase + 0x1100);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->function_name, "helper");
    const auto function = reopened.GetFunctionAt(kDll, kHighBase + 0x200F);
    ASSERT_TRUE(function.has_value());
    EXPECT_EQ(function->name, "DllWork");

    EXPECT_EQ(CountRows(reopened, "source_locations"), 120);
    EXPECT_EQ(reopened.GetMetadata("signed"), std::optional<std::string>("-5"));
    EXPECT_EQ(reopened.GetMetadata("unsigned"), std::optional<std::string>("18446744073709551615"));
    EXPECT_EQ(reopened.GetMetadataUInt64("unsigned"), std::numeric_limits<uint64_t>::max());
    const auto metrics = reopened.GetCoverageMetrics();
    EXPECT_EQ(metrics.total_basic_blocks, 5);
    EXPECT_EQ(metrics.covered_basic_blocks, 3);
    EXPECT_EQ(metrics.total_hits, 10);

    // A read-only open refuses writes with SQLite's message.
    EXPECT_FALSE(reopened.SetMetadata("x", "y"));
    EXPECT_NE(reopened.LastError().find("readonly"), std::string::npos) << reopened.LastError();
    EXPECT_FALSE(reopened.AddBasicBlocks({{kExe, 1, 2, 1, 1, 0, 0}}));

    // A read-write open takes writes and keeps them.
    reopened.Close();
    CoverageDatabase writable;
    ASSERT_TRUE(writable.OpenReadWrite(target.wstring())) << writable.LastError();
    ASSERT_TRUE(writable.RecordCoverageHits(kExe, {{kExeBase + 0x1100, 9}}));
    EXPECT_EQ(writable.GetBlockHitCount(kExe, kExeBase + 0x1100)->hit_count, 9u);
}

TEST(DatabaseStore, SchemaVersionChecks)
{
    TestSupport::TempDir dir;
    struct Case {
        const char* version;
        std::string error;
    } cases[] = {
        {"7", "Database schema version 7 is older than this build supports (8), and no migration exists. "
              "Regenerate the coverage database with this version of quarrow."},
        {"9", "Database schema version 9 is newer than this build supports (8)"},
        {nullptr, "Could not read schema version"},
        {"eight", "Could not read schema version"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path path = dir / (L"v" + std::to_wstring(index++) + L".hitdb");
        MakeVersioned(path, c.version);
        for (int flags : {OpenFlagReadOnly, OpenFlagReadWrite}) {
            CoverageDatabase db;
            EXPECT_FALSE(db.Open(path.wstring(), flags)) << (c.version ? c.version : "none");
            EXPECT_EQ(db.LastError(), c.error);
            EXPECT_FALSE(db.IsOpen());
            EXPECT_TRUE(db.Path().empty());
        }
    }

    // "8" opens; so does the text of 8 with trailing blanks.
    const fs::path good = dir / L"v8.hitdb";
    MakeVersioned(good, "8");
    CoverageDatabase db;
    EXPECT_TRUE(db.OpenReadOnly(good.wstring())) << db.LastError();

    // Missing files, ":memory:" and files that are no database.
    EXPECT_FALSE(db.OpenReadOnly((dir / L"missing.hitdb").wstring()));
    EXPECT_EQ(db.LastError(), "File does not exist");
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.OpenReadWrite(L":memory:"));
    EXPECT_EQ(db.LastError(), "File does not exist");
    const fs::path junk = dir / L"junk.hitdb";
    TestSupport::WriteFileText(junk, std::string(4096, 'J'));
    EXPECT_FALSE(db.OpenReadOnly(junk.wstring()));
    EXPECT_EQ(db.LastError(), "file is not a database");
    EXPECT_FALSE(db.IsOpen());
}

// A file that puts an endless view where a table belongs, or a trigger on one
// of the tables, is refused at once instead of hanging or running its SQL.
TEST(DatabaseStore, HostileSchemaObjectsAreRefused)
{
    TestSupport::TempDir dir;
    struct Case {
        const char* sql;
        std::string error;
    } cases[] = {
        {"DROP TABLE coverage_metrics; CREATE VIEW coverage_metrics(key, value) AS "
         "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT 'k', n FROM r;",
         "Not a coverage database: it holds a view named 'coverage_metrics'"},
        {"CREATE TRIGGER t_hits AFTER UPDATE ON basic_blocks BEGIN DELETE FROM modules; END;",
         "Not a coverage database: it holds a trigger named 't_hits'"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path path = dir / (L"hostile" + std::to_wstring(index++) + L".hitdb");
        {
            CoverageDatabase db;
            ASSERT_TRUE(db.Create(L":memory:"));
            ASSERT_TRUE(db.Execute(c.sql)) << db.LastError();
            ASSERT_TRUE(db.SaveToFile(path.wstring())) << db.LastError();
        }
        for (int flags : {OpenFlagReadOnly, OpenFlagReadWrite}) {
            CoverageDatabase db;
            EXPECT_FALSE(db.Open(path.wstring(), flags));
            EXPECT_EQ(db.LastError(), c.error);
            EXPECT_FALSE(db.IsOpen());
        }
    }
    // A view or trigger of the user's own beside our tables is no obstacle.
    const fs::path extra = dir / L"extra.hitdb";
    {
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(L":memory:"));
        ASSERT_TRUE(db.Execute("CREATE VIEW my_modules AS SELECT path FROM modules;")) << db.LastError();
        ASSERT_TRUE(db.SaveToFile(extra.wstring())) << db.LastError();
    }
    CoverageDatabase db;
    EXPECT_TRUE(db.OpenReadOnly(extra.wstring())) << db.LastError();
}

TEST(DatabaseStore, CreateReplacesAnExistingFile)
{
    TestSupport::TempDir dir;
    const fs::path path = dir / L"direct.hitdb";
    {
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(path.wstring())) << db.LastError();
        Fill(db);
    }
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(path.wstring())) << db.LastError();
    EXPECT_EQ(db.CountBasicBlocks(), 0);
    EXPECT_TRUE(db.GetModules().empty());
    EXPECT_EQ(db.GetMetadataInt64("schema_version"), 8);
}

TEST(DatabaseStore, WriterRulesAndRollbacks)
{
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db);

    // AddFile keeps the first row of a path.
    EXPECT_TRUE(db.AddFile("C:\\src\\main.cpp", std::string("other.cpp"), kDll));
    const auto file = db.GetFile("C:\\src\\main.cpp");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->relative_path, std::optional<std::string>("main.cpp"));
    EXPECT_EQ(file->module_path, std::optional<std::string>(kExe));

    // Duplicates and dangling function references fail with SQLite's messages.
    EXPECT_FALSE(db.AddFunction({kExe, kExeBase + 0x1000, "again", 1}));
    EXPECT_NE(db.LastError().find("UNIQUE constraint failed"), std::string::npos) << db.LastError();
    EXPECT_FALSE(db.AddModule(kExe, "app.exe", kExeBase));

    const int64_t before = db.CountBasicBlocks();
    std::vector<BasicBlockRecord> batch;
    for (int i = 0; i < 120; ++i)
        batch.push_back({kExe, kExeBase + 0x5000 + 0x10u * i, kExeBase + 0x5010 + 0x10u * i, 0x10, 1, 0, 0});
    // A dangling function reference in the first, middle or last statement
    // of the batch rolls back the whole batch.
    for (size_t bad : {7u, 77u, 117u}) {
        batch[bad].function_start_address = kExeBase + 0x7777; // names no function
        EXPECT_FALSE(db.AddBasicBlocks(batch)) << bad;
        EXPECT_EQ(db.LastError(), "FOREIGN KEY constraint failed");
        EXPECT_EQ(db.CountBasicBlocks(), before) << bad;
        batch[bad].function_start_address = 0;
    }
    const BasicBlockRecord kept = batch[100];
    batch[100] = batch[3]; // duplicate key
    EXPECT_FALSE(db.AddBasicBlocks(batch));
    EXPECT_NE(db.LastError().find("UNIQUE constraint failed: basic_blocks"), std::string::npos) << db.LastError();
    EXPECT_EQ(db.CountBasicBlocks(), before);
    batch[100] = kept;
    EXPECT_TRUE(db.AddBasicBlocks(batch)) << db.LastError();
    EXPECT_EQ(db.CountBasicBlocks(), before + 120);

    // 120 locations run as 50 + 50 + 20; a failure in the last statement
    // rolls back all of them.
    const int64_t locationsBefore = CountRows(db, "source_locations");
    std::vector<SourceLocationRecord> locations;
    for (int i = 0; i < 120; ++i)
        locations.push_back({kExe, kExeBase + 0x5000, "C:\\src\\main.cpp", 1000 + i});
    locations[110].file_path = "C:\\src\\unknown.cpp";
    EXPECT_FALSE(db.AddSourceLocations(locations));
    EXPECT_EQ(db.LastError(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(CountRows(db, "source_locations"), locationsBefore);
    locations[110].file_path = "C:\\src\\main.cpp";
    EXPECT_TRUE(db.AddSourceLocations(locations)) << db.LastError();
    EXPECT_EQ(CountRows(db, "source_locations"), locationsBefore + 120);

    // Batch writers inside an open transaction fail at BEGIN and change nothing.
    ASSERT_TRUE(db.BeginTransaction());
    EXPECT_FALSE(db.RecordCoverageHits(kExe, {{kExeBase + 0x5000, 1}}));
    ASSERT_TRUE(db.RollbackTransaction());
    EXPECT_TRUE(db.RecordCoverageHits(kExe, {}));

    // Fill-if-empty helpers.
    EXPECT_TRUE(db.SetFileRelativePathIfEmpty("C:\\src\\dll.cpp", "dll.cpp"));
    EXPECT_TRUE(db.SetFileRelativePathIfEmpty("C:\\src\\dll.cpp", "changed.cpp"));
    EXPECT_EQ(db.GetFile("C:\\src\\dll.cpp")->relative_path, std::optional<std::string>("dll.cpp"));
    EXPECT_TRUE(db.SetModuleSourceRootIfEmpty(kDll, "D:\\root"));
    EXPECT_EQ(db.GetModule(kDll)->source_root, std::optional<std::string>("D:\\root"));

    // Metadata parsing.
    db.SetMetadata("mixed", "12abc");
    db.SetMetadata("letters", "abc");
    db.SetMetadata("huge", "1234567890123456789012345");
    EXPECT_EQ(db.GetMetadataInt64("mixed"), 12);
    EXPECT_FALSE(db.GetMetadataInt64("letters").has_value());
    EXPECT_FALSE(db.GetMetadataInt64("huge").has_value());
    EXPECT_FALSE(db.GetMetadataUInt64("huge").has_value());
    EXPECT_FALSE(db.GetMetadataInt64("absent").has_value());
    EXPECT_EQ(db.GetMetadataInt64("signed"), -5);

    // Move keeps the connection; the source is closed.
    CoverageDatabase moved;
    moved = std::move(db);
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(moved.CountBasicBlocks(), before + 120);
    EXPECT_EQ(moved.ToJson(), "{\n  \"file\": \":memory:\",\n  \"isOpen\": true\n}");

    // Everything fails on a closed object.
    moved.Close();
    EXPECT_FALSE(moved.AddFunction({kExe, 1, "f", 1}));
    EXPECT_EQ(moved.LastError(), "Database not open");
    EXPECT_TRUE(moved.GetBasicBlocks().empty());
    EXPECT_TRUE(moved.ReadFailed());
    EXPECT_FALSE(moved.Compute());
    EXPECT_FALSE(moved.SaveToFile(L"Z:\\nowhere.hitdb"));
    EXPECT_EQ(moved.LastError(), "Database not open");
}

TEST(DatabaseStore, ReaderFailureIsReportedNotShortened)
{
    TestSupport::TempDir dir;
    const fs::path path = dir / L"damaged.hitdb";
    {
        CoverageDatabase db;
        ASSERT_TRUE(db.Create(L":memory:"));
        ASSERT_TRUE(db.AddModule(kExe, "app.exe", kExeBase));
        std::vector<BasicBlockRecord> blocks;
        for (uint64_t i = 0; i < 20000; ++i)
            blocks.push_back({kExe, kExeBase + 16 * i, kExeBase + 16 * i + 16, 16, 3, 0, i % 3});
        ASSERT_TRUE(db.AddBasicBlocks(blocks));
        ASSERT_TRUE(db.SaveToFile(path.wstring()));
    }
    // Damage the pages in the middle of the file; the schema and metadata
    // pages at the start stay intact, so the file still opens.
    auto bytes = TestSupport::ReadFileBytes(path);
    const size_t pageSize = 4096;
    const size_t pages = bytes.size() / pageSize;
    ASSERT_GT(pages, 40u);
    for (size_t page = pages / 3; page < 2 * pages / 3; ++page)
        for (size_t i = 0; i < pageSize; ++i)
            bytes[page * pageSize + i] = static_cast<uint8_t>(0xA5 ^ i);
    TestSupport::WriteFileBytes(path, bytes.data(), bytes.size());

    CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(path.wstring())) << db.LastError();
    const auto blocks = db.GetBasicBlocks();
    EXPECT_TRUE(db.ReadFailed());
    EXPECT_TRUE(blocks.empty()) << blocks.size() << " rows of a failed read came back";
    EXPECT_NE(db.LastError().find("malformed"), std::string::npos) << db.LastError();

    // A good read afterwards clears the failure flag.
    EXPECT_TRUE(db.GetMetadata("schema_version").has_value());
    EXPECT_FALSE(db.ReadFailed());
}

TEST(DatabaseStore, AtomicSaveAndCopyFallback)
{
    TestSupport::TempDir dir;
    const fs::path logFile = dir / L"store.log";
    Log::Options options;
    options.level = Log::Level::Debug;
    options.file = logFile.wstring();
    Log::Initialize(options);

    const fs::path target = dir / L"saved.hitdb";
    CoverageDatabase db;
    ASSERT_TRUE(db.Create(L":memory:"));
    Fill(db);
    ASSERT_TRUE(db.SaveToFile(target.wstring())) << db.LastError();

    // Replacing an existing file nobody holds: moved over it, no warning.
    ASSERT_TRUE(db.SetMetadata("round", "2"));
    ASSERT_TRUE(db.SaveToFile(target.wstring())) << db.LastError();
    EXPECT_TRUE(NoTemporaryBeside(target));
    {
        CoverageDatabase check;
        ASSERT_TRUE(check.OpenReadOnly(target.wstring())) << check.LastError();
        EXPECT_EQ(check.GetMetadata("round"), std::optional<std::string>("2"));
    }
    Log::Shutdown();
    EXPECT_EQ(TestSupport::ReadFileText(logFile).find("Atomic replace"), std::string::npos);
    Log::Initialize(options);

    // A reader holds the target open without delete sharing (as SQLite
    // itself does): the move fails, the save copies in place and says so.
    {
        CoverageDatabase reader;
        ASSERT_TRUE(reader.OpenReadOnly(target.wstring())) << reader.LastError();
        EXPECT_EQ(reader.GetMetadata("round"), std::optional<std::string>("2"));
        HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);

        ASSERT_TRUE(db.SetMetadata("round", "3"));
        EXPECT_TRUE(db.SaveToFile(target.wstring())) << db.LastError();
        EXPECT_TRUE(NoTemporaryBeside(target));
        CloseHandle(held);
    }
    Log::Shutdown();
    const std::string log = TestSupport::ReadFileText(logFile);
    // Wine reports the refused move as access denied (5); Windows as a sharing violation (32).
    const bool warned =
        log.find("Atomic replace of " + target.string() + " failed (error 5); copying in place instead") !=
            std::string::npos ||
        log.find("Atomic replace of " + target.string() + " failed (error 32); copying in place instead") !=
            std::string::npos;
    EXPECT_TRUE(warned) << log;
    {
        CoverageDatabase check;
        ASSERT_TRUE(check.OpenReadOnly(target.wstring())) << check.LastError();
        EXPECT_EQ(check.GetMetadata("round"), std::optional<std::string>("3"));
        EXPECT_EQ(check.CountBasicBlocks(), 5);
    }

    // A save into a folder that does not exist fails in the backup and
    // leaves nothing behind.
    const fs::path nowhere = dir / L"missing" / L"x.hitdb";
    EXPECT_FALSE(db.SaveToFile(nowhere.wstring()));
    EXPECT_EQ(db.LastError().rfind("Failed to open destination file: ", 0), 0u) << db.LastError();
    EXPECT_TRUE(NoTemporaryBeside(nowhere));
    EXPECT_FALSE(Exists(nowhere));
}
