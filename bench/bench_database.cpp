// Coverage database throughput: fills an in-memory database with 100,000
// functions, 1,000,000 basic blocks and 1,000,000 source locations, records
// hits, computes the derived tables and saves the file; next to each step the
// figure SQLite itself reaches on the same machine in the same run:
//   - block inserts against a bare two-column keyed insert of 1,000,000 rows
//     (target: at least 0.8 of its rate);
//   - source-location inserts (with their 1,000 files) against the same bare
//     insert (target: at least 0.7 of its rate);
//   - compute against the insert of the 1,000,000 source locations it reads
//     (target: at most 0.6 of that time);
//   - save against SQLite's own online backup of the saved database from
//     memory into a new file (target: at most 1.5 of that time).
// The machine is shared, so the whole sequence runs several times and every
// figure is the best of the runs; the ratios are those of the best figures.
//
//   scripts/wine-run.sh build/bench/bench_database.exe [runs] [output.hitdb]

#include "bench/support/BenchSupport.h"
#include "database/CoverageDatabase.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

using Bench::Figure;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr size_t kFunctions = 100000;
constexpr size_t kBlocksPerFunction = 10;
constexpr size_t kBlocks = kFunctions * kBlocksPerFunction;
constexpr size_t kFiles = 1000;
constexpr uint64_t kBase = 0x140000000;
const std::string kModule = "C:\\bench\\bin\\benchmark_target_application.exe";

struct Records {
    std::vector<Database::FunctionRecord> functions;
    std::vector<Database::BasicBlockRecord> blocks;
    std::vector<Database::SourceLocationRecord> locations;
    std::vector<std::string> files;
    std::unordered_map<uint64_t, uint64_t> hits;
};

Records MakeRecords()
{
    Records r;
    r.functions.reserve(kFunctions);
    r.blocks.reserve(kBlocks);
    r.locations.reserve(kBlocks);
    for (size_t f = 0; f < kFiles; ++f)
        r.files.push_back(fmt::format("C:\\bench\\src\\module{:02}\\source_file_{:04}.cpp", f % 37, f));
    for (size_t f = 0; f < kFunctions; ++f) {
        const uint64_t start = kBase + 0x1000 + f * 0x200;
        r.functions.push_back({kModule, start, fmt::format("Namespace::Class{}::Method{}", f / 50, f % 50),
                               kBlocksPerFunction * 0x20});
        const std::string& file = r.files[f % kFiles];
        const int firstLine = static_cast<int>(10 + (f / kFiles) * 40);
        for (size_t b = 0; b < kBlocksPerFunction; ++b) {
            const uint64_t address = start + b * 0x20;
            r.blocks.push_back({kModule, address, address + 0x20, 0x20, 6, start, 0});
            r.locations.push_back({kModule, address, file, firstLine + static_cast<int>(b * 3)});
        }
    }
    for (size_t i = 0; i < kBlocks; i += 3)
        r.hits[r.blocks[i].start_address] = 1 + i % 17;
    return r;
}

// Machine reference: seconds SQLite itself takes on this machine for the
// simplest keyed insert of 1,000,000 rows (a two-column primary key led by
// the same module path text), without any of the coverage schema's indexes or keys.
double BareKeyedInsertSeconds()
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "CREATE TABLE t (a TEXT, b INTEGER, c INTEGER, PRIMARY KEY (a, b)); BEGIN;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (?, ?, ?);", -1, &stmt, nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < static_cast<int>(kBlocks); ++i) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, kModule.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, i);
        sqlite3_bind_int64(stmt, 3, i);
        sqlite3_step(stmt);
    }
    const double seconds = Seconds(start);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return seconds;
}

// SQLite's own online backup of the database in `saved` (loaded into memory
// first, untimed) into a new file with the library's default settings: the
// time of the backup alone, or a negative value when something failed.
double SqliteBackupSeconds(const std::string& saved, const std::string& copy)
{
    DeleteFileA(copy.c_str());
    sqlite3* memory = nullptr;
    sqlite3* source = nullptr;
    sqlite3* destination = nullptr;
    double seconds = -1;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(saved.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_backup* load = sqlite3_backup_init(memory, "main", source, "main");
        const bool loaded = load && sqlite3_backup_step(load, -1) == SQLITE_DONE;
        sqlite3_backup_finish(load);
        if (loaded) {
            const auto start = Clock::now();
            if (sqlite3_open(copy.c_str(), &destination) == SQLITE_OK) {
                sqlite3_backup* backup = sqlite3_backup_init(destination, "main", memory, "main");
                const bool done = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
                sqlite3_backup_finish(backup);
                sqlite3_close(destination);
                if (done)
                    seconds = Seconds(start);
            }
        }
    }
    sqlite3_close(source);
    sqlite3_close(memory);
    DeleteFileA(copy.c_str());
    return seconds;
}

struct Run {
    double functions = 0, blocks = 0, locations = 0, hits = 0, compute = 0, save = 0, read = 0;
    double bare = 0, backup = 0;
    double megabytes = 0;
    Database::CoverageMetrics metrics;
};

constexpr double kWorst = std::numeric_limits<double>::max();

bool Fail(const char* step, const Database::CoverageDatabase& db)
{
    std::fprintf(stderr, "bench_database: %s failed: %s\n", step, db.LastError().c_str());
    return false;
}

bool RunOnce(const Records& r, const std::wstring& output, Run& run)
{
    // The reference first, on an otherwise idle heap.
    run.bare = BareKeyedInsertSeconds();

    Database::CoverageDatabase db;
    if (!db.Create(L":memory:"))
        return Fail("Create", db);
    if (!db.AddModule(kModule, "benchmark_target_application.exe", kBase, std::string("C:\\bench\\src"),
                      Database::BuildIdentity{0x8664, 0x65000000, 0x2000000}))
        return Fail("AddModule", db);

    auto t = Clock::now();
    if (!db.BeginTransaction())
        return Fail("BeginTransaction", db);
    for (const auto& f : r.functions)
        if (!db.AddFunction(f))
            return Fail("AddFunction", db);
    if (!db.CommitTransaction())
        return Fail("CommitTransaction", db);
    run.functions = Seconds(t);

    t = Clock::now();
    if (!db.AddBasicBlocks(r.blocks))
        return Fail("AddBasicBlocks", db);
    run.blocks = Seconds(t);

    t = Clock::now();
    for (const auto& file : r.files)
        if (!db.AddFile(file, file.substr(12), kModule))
            return Fail("AddFile", db);
    if (!db.AddSourceLocations(r.locations))
        return Fail("AddSourceLocations", db);
    run.locations = Seconds(t);

    t = Clock::now();
    if (!db.RecordCoverageHits(kModule, r.hits))
        return Fail("RecordCoverageHits", db);
    run.hits = Seconds(t);

    t = Clock::now();
    if (!db.Compute())
        return Fail("Compute", db);
    run.compute = Seconds(t);
    run.metrics = db.GetCoverageMetrics();

    t = Clock::now();
    if (!db.SaveToFile(output))
        return Fail("SaveToFile", db);
    run.save = Seconds(t);
    db.Close();

    WIN32_FILE_ATTRIBUTE_DATA info{};
    GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &info);
    run.megabytes = ((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) / 1048576.0;

    std::string outputUtf8(output.begin(), output.end());
    run.backup = SqliteBackupSeconds(outputUtf8, outputUtf8 + ".sqlite-backup");
    if (run.backup < 0) {
        std::fprintf(stderr, "bench_database: SQLite's own backup of %s failed\n", outputUtf8.c_str());
        return false;
    }

    t = Clock::now();
    Database::CoverageDatabase reopened;
    if (!reopened.OpenReadOnly(output))
        return Fail("OpenReadOnly", reopened);
    const auto readBack = reopened.GetBasicBlocks();
    if (reopened.ReadFailed() || readBack.size() != kBlocks)
        return Fail("GetBasicBlocks", reopened);
    run.read = Seconds(t);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    if (argc > 1)
        runs = std::max(1, std::atoi(argv[1]));
    std::wstring output;
    if (argc > 2) {
        std::string arg = argv[2];
        output.assign(arg.begin(), arg.end());
    } else {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        output = std::wstring(temp) + L"bench_database.hitdb";
    }

    // Records are built before any clock starts: only the database is measured.
    const Records records = MakeRecords();
    Run best;
    best.functions = best.blocks = best.locations = best.hits = best.compute = best.save = best.read = kWorst;
    best.bare = best.backup = kWorst;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!RunOnce(records, output, run))
            return 1;
        std::printf("run %d: blocks %.3f s, bare insert %.3f s, locations %.3f s, compute %.3f s, save %.3f s, "
                    "SQLite backup %.3f s\n",
                    i + 1, run.blocks, run.bare, run.locations, run.compute, run.save, run.backup);
        std::fflush(stdout);
        best.functions = std::min(best.functions, run.functions);
        best.blocks = std::min(best.blocks, run.blocks);
        best.locations = std::min(best.locations, run.locations);
        best.hits = std::min(best.hits, run.hits);
        best.compute = std::min(best.compute, run.compute);
        best.save = std::min(best.save, run.save);
        best.read = std::min(best.read, run.read);
        best.bare = std::min(best.bare, run.bare);
        best.backup = std::min(best.backup, run.backup);
        best.megabytes = run.megabytes;
        best.metrics = run.metrics;
    }

    std::printf("best of %d runs:\n", runs);
    std::printf("functions:        %8zu rows in %7.3f s = %10.0f rows/s\n", kFunctions, best.functions,
                kFunctions / best.functions);
    std::printf("basic blocks:     %8zu rows in %7.3f s = %10.0f rows/s\n", kBlocks, best.blocks,
                kBlocks / best.blocks);
    std::printf("source locations: %8zu rows in %7.3f s = %10.0f rows/s\n", kBlocks, best.locations,
                kBlocks / best.locations);
    std::printf("hit updates:      %8zu rows in %7.3f s = %10.0f rows/s\n", records.hits.size(), best.hits,
                records.hits.size() / best.hits);
    std::printf("compute:          %7.3f s (%d lines, %d covered, %d functions covered)\n", best.compute,
                best.metrics.total_lines, best.metrics.covered_lines, best.metrics.covered_functions);
    std::printf("save:             %7.3f s (%.1f MiB)\n", best.save, best.megabytes);
    std::printf("reopen + read:    %7.3f s (%zu blocks)\n", best.read, kBlocks);
    std::printf("machine reference: %.0f rows/s for a bare two-column keyed insert; SQLite's backup %.3f s\n",
                kBlocks / best.bare, best.backup);

    const double blockRatio = best.bare / best.blocks;
    const double locationRatio = best.bare / best.locations;
    const double computeRatio = best.compute / best.locations;
    const double saveRatio = best.save / best.backup;
    Figure("database: block insert rate / bare keyed insert rate", blockRatio, "x", ">= 0.8", blockRatio >= 0.8);
    Figure("database: source location insert rate / bare keyed insert rate", locationRatio, "x", ">= 0.7",
           locationRatio >= 0.7);
    Figure("database: compute time / source location insert time", computeRatio, "x", "<= 0.6", computeRatio <= 0.6);
    Figure("database: save time / SQLite backup time", saveRatio, "x", "<= 1.5", saveRatio <= 1.5);
    Figure("database: block inserts", kBlocks / best.blocks, "rows/s");
    Figure("database: bare keyed insert", kBlocks / best.bare, "rows/s");
    Figure("database: source location inserts", kBlocks / best.locations, "rows/s");
    Figure("database: compute of 1,000,000 lines", best.compute, "s");
    Figure("database: save", best.save, "s");
    Figure("database: SQLite backup of the same file", best.backup, "s");

    if (argc <= 2)
        DeleteFileW(output.c_str());
    return 0;
}
