// The tracker's database of a fixture module, written in one step, against
// the database that the row-by-row write path writes for the same analysis
// and the same hits. That write path is copied here as the oracle: the
// instructions' lines resolved address by address into symbols of its own,
// the steps of CreateCoverageDatabase and PopulateDatabaseFromAnalysis as
// single SQL statements on their own connection, the hits as SaveToDatabase
// adds them and the derived tables by the database's per-file SQL. The pairs
// (NAME-rows.hitdb, NAME-tracker.hitdb) and a merge of two trackers' saved
// databases are left in QUARROW_TRACKER_CHECK_DIR/equal for tracker-check.sh,
// which compares them with the native sqlite3.

#include "engine/CoverageTracker.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"
#include "database/BulkLoad.h"
#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "engine/SourcePathResolution.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

fs::path OutDir()
{
    const char* dir = std::getenv("QUARROW_TRACKER_CHECK_DIR");
    if (!dir || !*dir)
        return fs::temp_directory_path() / "quarrow-tracker-equal";
    return fs::path(TestSupport::FromUnixPath(Utils::FromUtf8(dir))) / "equal";
}

// One statement on the oracle's connection; false with a message when it fails.
class Sql {
public:
    Sql(sqlite3* db, const char* text) { ok_ = sqlite3_prepare_v2(db, text, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Sql() { sqlite3_finalize(stmt_); }
    Sql& Text(int i, const std::string& value)
    {
        sqlite3_bind_text(stmt_, i, value.c_str(), -1, SQLITE_TRANSIENT);
        return *this;
    }
    Sql& Int(int i, int64_t value)
    {
        sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    Sql& Null(int i)
    {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    bool Run()
    {
        const bool done = ok_ && sqlite3_step(stmt_) == SQLITE_DONE;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return done;
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

void Exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

std::string ModuleName(const std::string& path)
{
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The symbols of the tracker's module as the row-by-row write path had
// them: read again from the PDB, source paths resolved, and the line of
// every instruction recorded address by address, in the order of the
// analysis's maps (which is the order in which new files are interned).
std::unique_ptr<SymbolDatabase> SymbolsOneByOne(const CoverageTracker& tracker)
{
    const ModuleAnalysis& analysis = *tracker.GetAnalysis();
    const std::wstring path = Utils::FromUtf8(tracker.GetModulePath());
    auto resolver = SymbolResolver::Create(path, tracker.GetImageBase(), SymbolResolver::KindQuarrow);
    if (!resolver)
        return nullptr;
    std::unique_ptr<SymbolDatabase> symbols = resolver->Analyze(L"");
    Engine::ResolveSourcePaths(*symbols, tracker.GetSourceRoot());
    std::vector<uint64_t> addresses;
    for (const auto& [start, function] : analysis.functionAnalyses)
        for (const auto& [blockStart, block] : function.blocks)
            for (const InstructionRecord& instruction : block.instructions)
                addresses.push_back(instruction.address);
    resolver->ResolveSourceLocations(addresses, *symbols);
    return symbols;
}

// The database the row-by-row write path leaves for the tracker's analysis,
// with the hits added and the derived tables computed.
void WriteReference(const fs::path& file, const CoverageTracker& tracker,
                    const std::unordered_map<uint64_t, uint64_t>& imageHits)
{
    const ModuleAnalysis& analysis = *tracker.GetAnalysis();
    const std::unique_ptr<SymbolDatabase> resolved = SymbolsOneByOne(tracker);
    ASSERT_TRUE(resolved);
    const SymbolDatabase& symbols = *resolved;
    const std::string module = tracker.GetModulePath();
    const std::optional<std::string>& root = tracker.GetSourceRoot();
    {
        Database::CoverageDatabase created;  // the schema and the creation metadata
        ASSERT_TRUE(created.Create(file.wstring())) << created.LastError();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Utils::ToUtf8(file.wstring()).c_str(), &db), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    Exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
    Sql metadata(db, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?);");
    if (root)
        ASSERT_TRUE(metadata.Text(1, "source_root").Text(2, *root).Run());
    {
        Sql insert(db, "INSERT INTO modules (path, name, image_base, source_root, machine, time_date_stamp, "
                       "image_size) VALUES (?, ?, ?, ?, ?, ?, ?);");
        const auto& build = *tracker.GetBuildIdentity();
        insert.Text(1, module).Text(2, ModuleName(module)).Int(3, static_cast<int64_t>(tracker.GetImageBase()));
        root ? insert.Text(4, *root) : insert.Null(4);
        ASSERT_TRUE(insert.Int(5, build.machine).Int(6, build.time_date_stamp).Int(7, build.image_size).Run());
    }

    // Functions: a refused row is skipped.
    std::vector<bool> stored;
    Exec(db, "BEGIN;");
    {
        Sql insert(db, "INSERT INTO functions (module_path, start_address, name, size) VALUES (?, ?, ?, ?);");
        for (const FunctionInfo& f : analysis.functions)
            stored.push_back(insert.Text(1, module)
                                 .Int(2, static_cast<int64_t>(f.address))
                                 .Text(3, f.name)
                                 .Int(4, static_cast<int64_t>(f.size))
                                 .Run());
    }
    Exec(db, "COMMIT;");

    // Blocks, each with the first passed function in list order that holds
    // it (when its row was stored), all or none.
    bool blocksStored = true;
    Exec(db, "BEGIN;");
    {
        Sql insert(db, "INSERT INTO basic_blocks (module_path, start_address, end_address, size, instruction_count, "
                       "function_start_address, hit_count) VALUES (?, ?, ?, ?, ?, ?, ?);");
        for (const BasicBlock& block : analysis.blocks->blocks) {
            size_t owner = analysis.functions.size();
            for (size_t i = 0; i < analysis.functions.size(); ++i) {
                const FunctionInfo& f = analysis.functions[i];
                if (block.start >= f.address && block.start - f.address < f.size) {
                    owner = i;
                    break;
                }
            }
            insert.Text(1, module)
                .Int(2, static_cast<int64_t>(block.start))
                .Int(3, static_cast<int64_t>(block.end))
                .Int(4, static_cast<int>(block.byteSize))
                .Int(5, block.instructionCount)
                .Int(7, 0);
            if (owner < analysis.functions.size() && stored[owner])
                insert.Int(6, static_cast<int64_t>(analysis.functions[owner].address));
            else
                insert.Null(6);
            if (!insert.Run()) {
                blocksStored = false;
                break;
            }
        }
    }
    Exec(db, blocksStored ? "COMMIT;" : "ROLLBACK;");
    ASSERT_TRUE(blocksStored) << "the fixture's blocks are expected to be stored";
    ASSERT_TRUE(metadata.Text(1, "total_basic_blocks").Text(2, std::to_string(analysis.blocks->blocks.size())).Run());
    ASSERT_TRUE(metadata.Text(1, "total_functions").Text(2, std::to_string(analysis.functions.size())).Run());

    // Source locations against the blocks read back.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    {
        Sql read(db, "SELECT start_address, end_address FROM basic_blocks ORDER BY rowid;");
        while (sqlite3_step(read.get()) == SQLITE_ROW)
            ranges.emplace_back(sqlite3_column_int64(read.get(), 0), sqlite3_column_int64(read.get(), 1));
    }
    std::sort(ranges.begin(), ranges.end());
    std::set<SourceFileId> files;
    std::vector<std::tuple<uint64_t, SourceFileId, uint32_t>> found;
    for (const auto& [start, function] : analysis.functionAnalyses)
        for (const auto& [blockStart, block] : function.blocks)
            for (const InstructionRecord& instruction : block.instructions) {
                const std::optional<SourceLocation> location = symbols.GetSourceLocation(instruction.address);
                if (!location || location->sourceFile == 0)
                    continue;
                auto it = std::upper_bound(ranges.begin(), ranges.end(), instruction.address,
                                           [](uint64_t a, const auto& range) { return a < range.first; });
                if (it == ranges.begin() || instruction.address >= std::prev(it)->second)
                    continue;
                files.insert(location->sourceFile);
                found.emplace_back(std::prev(it)->first, location->sourceFile, location->line);
            }
    std::map<SourceFileId, SourceFileId> canonical;
    std::map<std::string, SourceFileId> byPath;
    {
        Sql insert(db, "INSERT OR IGNORE INTO files (path, module_path, relative_path) VALUES (?, ?, ?);");
        for (const SourceFileId id : files) {
            const std::string& path = symbols.GetSourceFile(id);
            canonical[id] = byPath.try_emplace(path, id).first->second;
            insert.Text(1, path).Text(2, module);
            std::optional<std::wstring> relative;
            if (root)
                relative = Utils::MakeRelativePath(Utils::FromUtf8(path), Utils::FromUtf8(*root));
            relative ? insert.Text(3, Utils::ToUtf8(*relative)) : insert.Null(3);
            ASSERT_TRUE(insert.Run()) << path;
        }
    }
    for (auto& [blockStart, file, line] : found)
        file = canonical[file];
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    Exec(db, "BEGIN;");
    {
        Sql insert(db, "INSERT OR IGNORE INTO source_locations (module_path, block_start_address, file_path, "
                       "line_number) VALUES (?, ?, ?, ?);");
        for (const auto& [blockStart, file, line] : found)
            ASSERT_TRUE(insert.Text(1, module)
                            .Int(2, static_cast<int64_t>(blockStart))
                            .Text(3, symbols.GetSourceFile(file))
                            .Int(4, static_cast<int>(line))
                            .Run());
    }
    Exec(db, "COMMIT;");

    // The hits, as SaveToDatabase adds them.
    Exec(db, "BEGIN;");
    {
        Sql add(db, "UPDATE basic_blocks SET hit_count = hit_count + ? WHERE module_path = ? AND start_address = ?;");
        for (const auto& [address, count] : imageHits)
            ASSERT_TRUE(add.Int(1, static_cast<int64_t>(count)).Text(2, module).Int(3, static_cast<int64_t>(address)).Run());
    }
    Exec(db, "COMMIT;");
    ASSERT_TRUE(metadata.Text(1, "last_update_time").Text(2, "0").Run());
    closer.reset();

    // The derived tables by the per-file SQL.
    Database::CoverageDatabase reference;
    ASSERT_TRUE(reference.OpenReadWrite(file.wstring())) << reference.LastError();
    Database::QueryResult paths;
    ASSERT_TRUE(reference.ExecuteReadOnlyQuery("SELECT DISTINCT file_path FROM source_locations", 1000000, paths));
    ASSERT_TRUE(reference.BeginTransaction());
    for (const auto& row : paths.rows)
        ASSERT_TRUE(reference.ComputeLineCoverage(row[0].textValue)) << reference.LastError();
    ASSERT_TRUE(reference.CommitTransaction());
    ASSERT_TRUE(reference.ComputeFunctionCoverage()) << reference.LastError();
    ASSERT_TRUE(reference.ComputeMetrics()) << reference.LastError();
}

// Hits at every third block and a few large counts, by image address.
std::unordered_map<uint64_t, uint64_t> SomeHits(const CoverageTracker& tracker, uint64_t seed)
{
    std::unordered_map<uint64_t, uint64_t> hits;
    const auto& blocks = *tracker.GetBlockAddresses();
    for (size_t i = seed % 3; i < blocks.size(); i += 3)
        hits[blocks[i]] = 1 + (i * 7 + seed) % 1000 + (i % 97 == 0 ? (1ull << 40) : 0);
    return hits;
}

// A tracker of the module, its hits saved, its database computed and saved.
void SaveTracked(CoverageTracker& tracker, const std::unordered_map<uint64_t, uint64_t>& imageHits, const fs::path& file)
{
    std::unordered_map<uint64_t, uint64_t> runtime;
    for (const auto& [address, count] : imageHits)
        runtime[tracker.ToRuntimeAddress(address)] = count;
    tracker.RecordHits(runtime);
    ASSERT_TRUE(tracker.SaveToDatabase());
    ASSERT_TRUE(tracker.database->Compute()) << tracker.database->LastError();
    ASSERT_TRUE(tracker.database->SaveToFile(file.wstring())) << tracker.database->LastError();
}

} // namespace

TEST(CoverageTrackerDatabase, EqualsTheRowByRowWriteOfTheSameAnalysis)
{
    const fs::path dir = OutDir();
    fs::create_directories(dir);
    const std::string sourceRoot = Utils::ToUtf8(TestSupport::SourceDir().wstring());
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    struct Case {
        const char* name;
        fs::path image;
        std::optional<std::string> root;
    };
    // A marked x64 library, nested blocks, 32-bit x86, ARM64, and this test
    // program (large, mingw, many source files); with and without a source root.
    const Case cases[] = {
        {"tracker-lib", TestSupport::Fixture(L"tracker-a-x64.dll"), sourceRoot},
        {"overlap", TestSupport::Fixture(L"blocks_overlap-x64.exe"), std::nullopt},
        {"switch-x86", TestSupport::Fixture(L"blocks_switch-x86.exe"), sourceRoot},
        {"eh-arm64", TestSupport::Fixture(L"blocks_eh-arm64.exe"), std::nullopt},
        {"self", fs::path(self), sourceRoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = c.image.wstring();
        const uint64_t base = BinaryAnalyzer::ReadImageBase(path);
        CoverageTracker tracker;
        const uint64_t before = Database::Internal::ImageLoads();
        ASSERT_TRUE(tracker.Initialize(base, path, nullptr, "pdb", c.root, nullptr));
        ASSERT_TRUE(tracker.database);
        EXPECT_EQ(Database::Internal::ImageLoads(), before + 1) << "written in one step";

        // The lines the tracker located at once are those recorded address
        // by address, with the files interned in the same order.
        const auto oneByOne = SymbolsOneByOne(tracker);
        ASSERT_TRUE(oneByOne);
        const SymbolDatabase& symbols = *tracker.GetAnalysis()->symbols;
        EXPECT_EQ(symbols.GetSourceFiles(), oneByOne->GetSourceFiles());
        std::set<uint64_t> located;
        for (const auto& [start, function] : tracker.GetAnalysis()->functionAnalyses)
            for (const auto& [blockStart, block] : function.blocks)
                for (const InstructionRecord& instruction : block.instructions) {
                    const auto got = symbols.GetSourceLocation(instruction.address);
                    const auto want = oneByOne->GetSourceLocation(instruction.address);
                    ASSERT_EQ(got.has_value(), want.has_value()) << std::hex << instruction.address;
                    if (!got)
                        continue;
                    ASSERT_EQ(got->sourceFile, want->sourceFile) << std::hex << instruction.address;
                    ASSERT_EQ(got->line, want->line) << std::hex << instruction.address;
                    located.insert(instruction.address);
                }
        EXPECT_FALSE(located.empty());
        EXPECT_EQ(symbols.GetLocationTable().size(), located.size()) << "one entry per located instruction";

        const auto hits = SomeHits(tracker, 1);
        SaveTracked(tracker, hits, dir / (std::string(c.name) + "-tracker.hitdb"));
        WriteReference(dir / (std::string(c.name) + "-rows.hitdb"), tracker, hits);
    }

    // Two processes' databases of one module merged.
    const fs::path image = TestSupport::Fixture(L"blocks_switch-x86.exe");
    const uint64_t base = BinaryAnalyzer::ReadImageBase(image.wstring());
    for (uint64_t seed : {2, 3}) {
        CoverageTracker tracker;
        ASSERT_TRUE(tracker.Initialize(base, image.wstring(), nullptr, "pdb", sourceRoot, nullptr));
        SaveTracked(tracker, SomeHits(tracker, seed), dir / ("merge-" + std::to_string(seed) + ".hitdb"));
    }
    Database::CoverageDatabaseMerger merger;
    ASSERT_TRUE(merger.MergeDatabases({(dir / "merge-2.hitdb").wstring(), (dir / "merge-3.hitdb").wstring()},
                                      (dir / "merged.hitdb").wstring()))
        << merger.Statistics().failureText;
}
