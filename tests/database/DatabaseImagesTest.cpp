// Rows written in one step (as SQLite b-tree images: a table loaded into an
// empty table, a module's whole database, the merger's output) against the
// same rows written through the SQL statements. The program leaves pairs
// NAME-sql.hitdb / NAME-image.hitdb and merges in QUARROW_IMAGES_DIR; the
// driver (images-check.sh) compares them with the native sqlite3, table by
// table and row by row. Here: which form ran, and what the SQL form refuses.

#include "database/BulkLoad.h"
#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Database;
namespace fs = std::filesystem;

namespace {

fs::path OutDir()
{
    const char* dir = std::getenv("QUARROW_IMAGES_DIR");
    EXPECT_NE(dir, nullptr) << "QUARROW_IMAGES_DIR is not set (run through images-check.sh)";
    return dir ? fs::path(dir) : fs::temp_directory_path();
}

struct Module {
    std::string path;
    uint64_t base;
};

// One recording: modules, functions, blocks, files and locations, in the
// order they are written.
struct Recording {
    std::vector<Module> modules;
    std::vector<FunctionRecord> functions;
    std::vector<BasicBlockRecord> blocks;
    std::vector<FileRecord> files;
    std::vector<SourceLocationRecord> locations;
    std::unordered_map<uint64_t, uint64_t> hits;  // of the first module
};

// A recording of `functions` functions of up to 12 blocks over three modules
// (one path with non-ASCII letters, one with a NUL byte that SQLite stores
// the text up to); hits, sizes and starts at the edges of their columns.
Recording Generate(std::mt19937& random, int functionCount, int fileCount, size_t pathBytes)
{
    Recording r;
    r.modules = {{"C:\\prog\\bin\\app.exe", 0x140000000},
                 {"C:\\prog\\bin\\\xC3\xBCnicode\\\xE6\xA8\xA1\xE5\x9D\x97.dll", 0x180000000},
                 {std::string("C:\\prog\\bin\\cut.dll\0ignored", 27), 0xFFFFFFFF00000000ull}};
    for (int f = 0; f < fileCount; ++f) {
        std::string path = "C:\\prog\\src\\dir" + std::to_string(f % 7) + "\\file" + std::to_string(f) + ".cpp";
        if (path.size() < pathBytes)
            path.insert(12, std::string(pathBytes - path.size(), 'x'));
        std::optional<std::string> relative;
        if (f % 3 != 0)
            relative = path.substr(8);
        r.files.push_back({path, relative, r.modules[f % 3].path});
    }
    std::vector<uint64_t> next = {0x1000, 0x1000, 0x1000};
    // Hit counts that add up without leaving 64 bits (Compute's sums would
    // fail), and one of 2^63, which is stored as the lowest 64-bit integer.
    static const uint64_t kHits[] = {0, 0, 1, 2, 255, 1ull << 40};
    bool highest = false;
    for (int f = 0; f < functionCount; ++f) {
        const int m = static_cast<int>(random() % 3);
        const Module& module = r.modules[m];
        const uint64_t start = module.base + next[m];
        const int blocks = 1 + static_cast<int>(random() % 12);
        r.functions.push_back({module.path, start, "function_" + std::to_string(f), 0x10ull * blocks});
        const int file = static_cast<int>(random() % fileCount);
        const int line = 1 + static_cast<int>(random() % 5000);
        for (int b = 0; b < blocks; ++b) {
            const uint64_t at = start + 0x10ull * b;
            const uint32_t size = random() % 50 == 0 ? 0xFFFFFFFFu : 0x10;
            const uint64_t function = random() % 20 == 0 ? 0 : start;
            r.blocks.push_back({module.path, at, at + 0x10, size, static_cast<uint16_t>(random() % 9),
                                function, highest ? kHits[random() % std::size(kHits)] : 1ull << 63});
            highest = true;
            for (int l = 0; l < static_cast<int>(random() % 4); ++l) {
                const int where = random() % 8 == 0 ? static_cast<int>(random() % fileCount) : file;
                r.locations.push_back({module.path, at, r.files[where].path, line + static_cast<int>(random() % 30), {}});
            }
            if (m == 0 && random() % 3 == 0)
                r.hits[at] = 1 + random() % 1000;
        }
        next[m] += 0x10ull * blocks + 0x20;
    }
    // Locations of one block are distinct: the image form leaves rows that
    // the insert would skip to SQL (a case of its own below).
    std::sort(r.locations.begin(), r.locations.end(), [](const auto& a, const auto& b) {
        return std::tie(a.module_path, a.block_start_address, a.file_path, a.line_number) <
               std::tie(b.module_path, b.block_start_address, b.file_path, b.line_number);
    });
    r.locations.erase(std::unique(r.locations.begin(), r.locations.end(),
                                  [](const auto& a, const auto& b) {
                                      return a.module_path == b.module_path &&
                                             a.block_start_address == b.block_start_address &&
                                             a.file_path == b.file_path && a.line_number == b.line_number;
                                  }),
                      r.locations.end());
    return r;
}

// The small tables, through the single-row writers.
void WriteHead(CoverageDatabase& db, const Recording& r)
{
    ASSERT_TRUE(db.Create(L":memory:")) << db.LastError();
    for (size_t m = 0; m < r.modules.size(); ++m)
        ASSERT_TRUE(db.AddModule(r.modules[m].path, "m" + std::to_string(m), r.modules[m].base,
                                 m == 0 ? std::optional<std::string>("C:\\prog") : std::nullopt,
                                 m == 1 ? std::optional<BuildIdentity>(BuildIdentity{0x8664, 7, 0x9000}) : std::nullopt))
            << db.LastError();
    ASSERT_TRUE(db.BeginTransaction());
    for (const auto& f : r.functions)
        ASSERT_TRUE(db.AddFunction(f)) << db.LastError();
    ASSERT_TRUE(db.CommitTransaction());
}

void WriteFiles(CoverageDatabase& db, const Recording& r)
{
    for (const auto& f : r.files)
        ASSERT_TRUE(db.AddFile(f.path, f.relative_path, f.module_path)) << db.LastError();
}

// The SQL form: the batch statements inside the caller's transaction.
void WriteWithSql(CoverageDatabase& db, const Recording& r)
{
    WriteHead(db, r);
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_TRUE(db.InsertBasicBlocks(r.blocks)) << db.LastError();
    ASSERT_TRUE(db.CommitTransaction());
    WriteFiles(db, r);
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_TRUE(db.InsertSourceLocations(r.locations)) << db.LastError();
    ASSERT_TRUE(db.CommitTransaction());
}

// The writers as the tracker and the benchmarks call them (the one-step form
// where it applies).
void WriteWithWriters(CoverageDatabase& db, const Recording& r)
{
    WriteHead(db, r);
    ASSERT_TRUE(db.AddBasicBlocks(r.blocks)) << db.LastError();
    WriteFiles(db, r);
    ASSERT_TRUE(db.AddSourceLocations(r.locations)) << db.LastError();
}

void Finish(CoverageDatabase& db, const Recording& r, const fs::path& file)
{
    ASSERT_TRUE(db.RecordCoverageHits(r.modules[0].path, r.hits)) << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();
    ASSERT_TRUE(db.SaveToFile(file.wstring())) << db.LastError();
}

} // namespace

TEST(DatabaseImages, TablesLoadedInOneStepHoldTheRowsOfTheSqlInserts)
{
    struct Case {
        const char* name;
        int functions;
        int files;
        size_t pathBytes;
        bool shuffle;
        uint64_t images;  // tables expected to be written as images
    };
    // ordered: rows in key order; shuffled: every index sorted here; wide:
    // index keys of about 960 bytes (few to a page, deeper trees); too wide:
    // one key longer than a page holds without overflow pages, left to SQL.
    const Case cases[] = {{"ordered", 3000, 40, 0, false, 2},
                          {"shuffled", 3000, 40, 0, true, 2},
                          {"wide", 400, 300, 900, true, 2},
                          {"toowide", 200, 20, 1100, false, 1}};
    const fs::path dir = OutDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(20251217);
        Recording r = Generate(random, c.functions, c.files, c.pathBytes);
        if (c.shuffle) {
            std::shuffle(r.blocks.begin(), r.blocks.end(), random);
            std::shuffle(r.locations.begin(), r.locations.end(), random);
        }
        {
            CoverageDatabase db;
            WriteWithSql(db, r);
            Finish(db, r, dir / (std::string(c.name) + "-sql.hitdb"));
        }
        const uint64_t before = Internal::ImageLoads();
        {
            CoverageDatabase db;
            WriteWithWriters(db, r);
            Finish(db, r, dir / (std::string(c.name) + "-image.hitdb"));
        }
        // The derived tables of Compute may be loaded as images too; the
        // blocks and locations are the first two loads.
        EXPECT_GE(Internal::ImageLoads() - before, c.images);
        if (c.images < 2) {
            CoverageDatabase db;
            WriteHead(db, r);
            const uint64_t start = Internal::ImageLoads();
            ASSERT_TRUE(db.AddBasicBlocks(r.blocks));
            WriteFiles(db, r);
            ASSERT_TRUE(db.AddSourceLocations(r.locations));
            EXPECT_EQ(Internal::ImageLoads() - start, c.images);
        }
    }
}

TEST(DatabaseImages, WhatTheInsertsSkipOrRefuseIsLeftToThem)
{
    std::mt19937 random(7);
    Recording r = Generate(random, 300, 10, 0);
    // A location twice: the insert keeps one.
    {
        Recording twice = r;
        twice.locations.push_back(twice.locations.front());
        CoverageDatabase db;
        WriteHead(db, twice);
        ASSERT_TRUE(db.AddBasicBlocks(twice.blocks));
        WriteFiles(db, twice);
        const uint64_t before = Internal::ImageLoads();
        ASSERT_TRUE(db.AddSourceLocations(twice.locations)) << db.LastError();
        EXPECT_EQ(Internal::ImageLoads(), before);
        QueryResult rows;
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT COUNT(*) FROM source_locations", 1, rows));
        EXPECT_EQ(rows.rows[0][0].intValue, static_cast<int64_t>(r.locations.size()));
    }
    // A location of a block that does not exist, of a file that does not
    // exist, a block of a function that does not exist, a block twice: the
    // foreign key or the primary key refuses the whole batch.
    struct Refusal {
        const char* what;
        std::function<void(Recording&)> spoil;
        const char* error;
        bool blocks;  // the blocks are refused (else the locations)
    };
    const Refusal refusals[] = {
        {"missing block", [](Recording& x) { x.locations.back().block_start_address += 1; },
         "FOREIGN KEY constraint failed", false},
        {"missing file", [](Recording& x) { x.locations.back().file_path = "C:\\nowhere.cpp"; },
         "FOREIGN KEY constraint failed", false},
        {"missing function", [](Recording& x) { x.blocks.back().function_start_address += 4; },
         "FOREIGN KEY constraint failed", true},
        {"block twice", [](Recording& x) { x.blocks.push_back(x.blocks.front()); },
         "UNIQUE constraint failed: basic_blocks.module_path, basic_blocks.start_address", true},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Recording spoilt = r;
        refusal.spoil(spoilt);
        CoverageDatabase db;
        WriteHead(db, spoilt);
        const uint64_t before = Internal::ImageLoads();
        const bool blocksAdded = db.AddBasicBlocks(spoilt.blocks);
        EXPECT_EQ(blocksAdded, !refusal.blocks);
        if (refusal.blocks) {
            EXPECT_EQ(db.LastError(), refusal.error);
            EXPECT_EQ(db.CountBasicBlocks(), 0);
            EXPECT_EQ(Internal::ImageLoads(), before);
            continue;
        }
        WriteFiles(db, spoilt);
        EXPECT_FALSE(db.AddSourceLocations(spoilt.locations));
        EXPECT_EQ(db.LastError(), refusal.error);
        EXPECT_EQ(Internal::ImageLoads(), before + 1);  // the blocks only
        QueryResult rows;
        ASSERT_TRUE(db.ExecuteReadOnlyQuery("SELECT COUNT(*) FROM source_locations", 1, rows));
        EXPECT_EQ(rows.rows[0][0].intValue, 0);
    }
}

namespace {

ModuleContent ContentOf(const Recording& r)
{
    ModuleContent content;
    content.modulePath = r.modules[0].path;
    content.moduleName = "app.exe";
    content.imageBase = r.modules[0].base;
    content.sourceRoot = "C:\\prog";
    content.build = BuildIdentity{0x8664, 0x5F00AA01, 0x23000};
    for (const auto& f : r.functions)
        if (f.module_path == content.modulePath)
            content.functions.push_back({f.start_address, f.name, f.size});
    for (const auto& b : r.blocks)
        if (b.module_path == content.modulePath)
            content.blocks.push_back({b.start_address, b.end_address, b.size, b.instruction_count,
                                      b.function_start_address});
    for (const auto& f : r.files)
        content.files.push_back({f.path, f.relative_path});
    for (const auto& l : r.locations) {
        if (l.module_path != content.modulePath)
            continue;
        const auto file = std::find_if(r.files.begin(), r.files.end(), [&](const auto& f) { return f.path == l.file_path; });
        content.locations.push_back({l.block_start_address, static_cast<uint32_t>(file - r.files.begin()), l.line_number});
    }
    return content;
}

// The writers' sequence that CreateModuleDatabase stands for, in the SQL form.
void WriteModuleWithSql(CoverageDatabase& db, const ModuleContent& c)
{
    ASSERT_TRUE(db.Create(L":memory:"));
    ASSERT_TRUE(db.SetMetadata("source_root", *c.sourceRoot));
    ASSERT_TRUE(db.AddModule(c.modulePath, c.moduleName, c.imageBase, c.sourceRoot, c.build));
    ASSERT_TRUE(db.BeginTransaction());
    for (const auto& f : c.functions)
        ASSERT_TRUE(db.AddFunction({c.modulePath, f.start, f.name, f.size}));
    std::vector<BasicBlockRecord> blocks;
    for (const auto& b : c.blocks)
        blocks.push_back({c.modulePath, b.start, b.end, b.size, b.instructions, b.functionStart, 0});
    ASSERT_TRUE(db.InsertBasicBlocks(blocks)) << db.LastError();
    ASSERT_TRUE(db.CommitTransaction());
    ASSERT_TRUE(db.SetMetadata("total_basic_blocks", static_cast<uint64_t>(c.blocks.size())));
    ASSERT_TRUE(db.SetMetadata("total_functions", static_cast<uint64_t>(c.functions.size())));
    for (const auto& f : c.files)
        ASSERT_TRUE(db.AddFile(f.path, f.relativePath, c.modulePath));
    std::vector<SourceLocationRecord> locations;
    for (const auto& l : c.locations)
        locations.push_back({c.modulePath, l.block, c.files[l.file].path, l.line, {}});
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_TRUE(db.InsertSourceLocations(locations)) << db.LastError();
    ASSERT_TRUE(db.CommitTransaction());
}

} // namespace

TEST(DatabaseImages, ModuleDatabaseInOneStepHoldsWhatTheWritersWrite)
{
    std::mt19937 random(99);
    Recording r = Generate(random, 2000, 30, 0);
    std::shuffle(r.blocks.begin(), r.blocks.end(), random);
    ModuleContent content = ContentOf(r);
    content.files.front().relativePath.reset();
    const fs::path dir = OutDir();
    {
        CoverageDatabase db;
        WriteModuleWithSql(db, content);
        Finish(db, r, dir / "module-sql.hitdb");
    }
    {
        CoverageDatabase db;
        const uint64_t before = Internal::ImageLoads();
        ASSERT_TRUE(db.CreateModuleDatabase(content)) << db.LastError();
        EXPECT_EQ(Internal::ImageLoads(), before + 1);
        Finish(db, r, dir / "module-image.hitdb");
    }

    // What the writers would refuse or skip is declined: nothing is left open.
    struct Decline {
        const char* what;
        std::function<void(ModuleContent&)> spoil;
    };
    const Decline declines[] = {
        {"function start twice", [](ModuleContent& c) { c.functions.push_back(c.functions.front()); }},
        {"block start twice", [](ModuleContent& c) { c.blocks.push_back(c.blocks.front()); }},
        {"block of no function", [](ModuleContent& c) { c.blocks.front().functionStart = 1; }},
        {"location of no block", [](ModuleContent& c) { c.locations.front().block = 1; }},
        {"location of no file", [](ModuleContent& c) { c.locations.front().file = 100000; }},
        {"location twice", [](ModuleContent& c) { c.locations.push_back(c.locations.front()); }},
        {"file twice", [](ModuleContent& c) { c.files.push_back(c.files.front()); }},
        {"no blocks", [](ModuleContent& c) { c.blocks.clear(); c.locations.clear(); }},
    };
    for (const Decline& decline : declines) {
        SCOPED_TRACE(decline.what);
        ModuleContent spoilt = content;
        decline.spoil(spoilt);
        CoverageDatabase db;
        EXPECT_FALSE(db.CreateModuleDatabase(spoilt));
        EXPECT_FALSE(db.IsOpen());
    }
}

TEST(DatabaseImages, MergedOutputInOneStep)
{
    // Two recordings of one build and a third with other modules: the
    // output is written as one image; the driver checks it against its
    // inputs. Hits that leave 64 bits when added are left to SQL, whose sum
    // is then a real number, as before.
    const fs::path dir = OutDir();
    std::mt19937 random(5);
    const Recording a = Generate(random, 1500, 25, 0);
    Recording b = a;
    for (auto& block : b.blocks)
        block.hit_count = random() % 4 == 0 ? 0 : random() % 100;
    b.locations.resize(b.locations.size() / 2);
    for (const auto& [name, recording] : {std::pair<const char*, const Recording*>{"merge-a.hitdb", &a}, {"merge-b.hitdb", &b}}) {
        CoverageDatabase db;
        WriteWithWriters(db, *recording);
        ASSERT_TRUE(db.Compute());
        ASSERT_TRUE(db.SaveToFile((dir / name).wstring())) << db.LastError();
    }
    const uint64_t before = Internal::ImageLoads();
    CoverageDatabaseMerger merger;
    ASSERT_TRUE(merger.MergeDatabases({(dir / "merge-a.hitdb").wstring(), (dir / "merge-b.hitdb").wstring()},
                                      (dir / "merged.hitdb").wstring()))
        << merger.Statistics().failureText;
    EXPECT_GE(Internal::ImageLoads(), before + 1);
    EXPECT_EQ(merger.Statistics().overlappingBlocks, a.blocks.size());

    // INT64_MAX + 1 in a block of both inputs.
    Recording c = a;
    Recording d = a;
    for (auto& block : c.blocks)
        block.hit_count = 0;
    for (auto& block : d.blocks)
        block.hit_count = 0;
    c.blocks.front().hit_count = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    d.blocks.front().hit_count = 1;
    for (const auto& [name, recording] : {std::pair<const char*, const Recording*>{"over-c.hitdb", &c}, {"over-d.hitdb", &d}}) {
        CoverageDatabase db;
        WriteWithWriters(db, *recording);
        ASSERT_TRUE(db.SaveToFile((dir / name).wstring())) << db.LastError();
    }
    CoverageDatabaseMerger over;
    ASSERT_TRUE(over.MergeDatabases({(dir / "over-c.hitdb").wstring(), (dir / "over-d.hitdb").wstring()},
                                    (dir / "over.hitdb").wstring()))
        << over.Statistics().failureText;
    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly((dir / "over.hitdb").wstring()));
    QueryResult rows;
    ASSERT_TRUE(merged.ExecuteReadOnlyQuery(
        "SELECT typeof(hit_count), hit_count, start_address FROM basic_blocks WHERE hit_count <> 0", 10, rows));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].textValue, "real");
    EXPECT_DOUBLE_EQ(rows.rows[0][1].realValue, 9223372036854775808.0);
    EXPECT_EQ(rows.rows[0][2].intValue, static_cast<int64_t>(a.blocks.front().start_address));
}

TEST(DatabaseImages, DerivedTablesWrittenIntoTheImageHoldWhatTheStatementsWrite)
{
    // Each recording is computed in memory (the derived tables written into
    // the database's image where it covers them), and computed again; the
    // reference is the same database saved before computing and computed
    // from its file, where every row goes through SQL. The driver compares
    // the saved files table by table, row by row.
    struct Case {
        const char* name;
        int functions;
        int files;
        size_t pathBytes;
        std::function<void(Recording&)> shape;
        bool image;  // the derived tables are written into the image
    };
    const auto keep = [](Recording&) {};
    const Case cases[] = {
        // Tens of thousands of lines over several files: trees with interior levels.
        {"derived-many", 6000, 12, 0, keep, true},
        // No locations: both derived tables empty.
        {"derived-empty", 300, 5, 0, [](Recording& r) { r.locations.clear(); }, true},
        // Functions without names: lines, but no function rows.
        {"derived-nameless", 400, 5, 0,
         [](Recording& r) {
             for (auto& f : r.functions)
                 f.name.clear();
         },
         true},
        // Paths whose index keys need overflow pages: the statements write.
        {"derived-widekeys", 300, 6, 1500, keep, false},
        // Rows that need overflow pages: read and written through SQL.
        {"derived-longrows", 200, 4, 4500, keep, false},
    };
    const fs::path dir = OutDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(31);
        Recording r = Generate(random, c.functions, c.files, c.pathBytes);
        // Hit counts that Compute covers (2^63 reads as a negative count).
        for (auto& block : r.blocks)
            block.hit_count %= 100000;
        c.shape(r);
        const std::string name = c.name;
        const fs::path input = dir / (name + "-input.hitdb");
        const fs::path reference = dir / (name + "-sql.hitdb");

        CoverageDatabase db;
        WriteWithWriters(db, r);
        ASSERT_TRUE(db.RecordCoverageHits(r.modules[0].path, r.hits)) << db.LastError();
        ASSERT_TRUE(db.SaveToFile(input.wstring())) << db.LastError();
        const uint64_t before = Internal::DerivedImages();
        ASSERT_TRUE(db.Compute()) << db.LastError();
        EXPECT_EQ(Internal::DerivedImages() - before, c.image ? 1u : 0u);
        ASSERT_TRUE(db.SaveToFile((dir / (name + "-image.hitdb")).wstring())) << db.LastError();

        fs::copy_file(input, reference, fs::copy_options::overwrite_existing);
        CoverageDatabase file;
        ASSERT_TRUE(file.OpenReadWrite(reference.wstring())) << file.LastError();
        ASSERT_TRUE(file.Compute()) << file.LastError();

        // The database that the image replaced answers as the file does.
        const CoverageMetrics expected = file.GetCoverageMetrics();
        const CoverageMetrics actual = db.GetCoverageMetrics();
        EXPECT_EQ(actual.total_lines, expected.total_lines);
        EXPECT_EQ(actual.covered_lines, expected.covered_lines);
        EXPECT_EQ(actual.covered_functions, expected.covered_functions);
        EXPECT_EQ(actual.total_hits, expected.total_hits);
        if (name != "derived-empty")
            EXPECT_GT(expected.total_lines, 0);
        for (const auto& f : r.files) {
            const auto lines = db.GetLineCoverage(f.path);
            const auto expectedLines = file.GetLineCoverage(f.path);
            ASSERT_EQ(lines.size(), expectedLines.size()) << f.path;
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].line_number, expectedLines[i].line_number);
                EXPECT_EQ(lines[i].execution_count, expectedLines[i].execution_count);
            }
            const auto functions = db.GetFunctionCoverage(f.path);
            const auto expectedFunctions = file.GetFunctionCoverage(f.path);
            ASSERT_EQ(functions.size(), expectedFunctions.size()) << f.path;
            for (size_t i = 0; i < functions.size(); ++i) {
                EXPECT_EQ(functions[i].function_name, expectedFunctions[i].function_name);
                EXPECT_EQ(functions[i].start_line, expectedFunctions[i].start_line);
                EXPECT_EQ(functions[i].end_line, expectedFunctions[i].end_line);
                EXPECT_EQ(functions[i].hit_count, expectedFunctions[i].hit_count);
            }
        }
        file.Close();

        // The saved file reopens and answers as the reference does.
        CoverageDatabase saved;
        ASSERT_TRUE(saved.OpenReadOnly((dir / (name + "-image.hitdb")).wstring())) << saved.LastError();
        const CoverageMetrics reopened = saved.GetCoverageMetrics();
        EXPECT_EQ(reopened.total_lines, expected.total_lines);
        EXPECT_EQ(reopened.covered_lines, expected.covered_lines);
        EXPECT_EQ(reopened.covered_functions, expected.covered_functions);
        for (const auto& f : r.files)
            EXPECT_EQ(saved.GetLineCoverage(f.path).size(), db.GetLineCoverage(f.path).size()) << f.path;
        saved.Close();

        // Computed again in memory after more hits (the derived tables were
        // full), and the same in a copy of the computed file.
        std::unordered_map<uint64_t, uint64_t> more;
        for (size_t i = 0; i < r.blocks.size(); i += 5)
            if (r.blocks[i].module_path == r.modules[0].path)
                more[r.blocks[i].start_address] = 7;
        ASSERT_TRUE(db.RecordCoverageHits(r.modules[0].path, more)) << db.LastError();
        ASSERT_TRUE(db.Compute()) << db.LastError();
        ASSERT_TRUE(db.SaveToFile((dir / (name + "-again-image.hitdb")).wstring())) << db.LastError();
        const fs::path again = dir / (name + "-again-sql.hitdb");
        fs::copy_file(reference, again, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(file.OpenReadWrite(again.wstring())) << file.LastError();
        ASSERT_TRUE(file.RecordCoverageHits(r.modules[0].path, more)) << file.LastError();
        ASSERT_TRUE(file.Compute()) << file.LastError();
        file.Close();
    }
}
