// Coverage database throughput: fills an in-memory database with 100,000
// functions, 1,000,000 basic blocks and 1,000,000 source locations, records
// hits, computes the derived tables and saves the file.
//
//   scripts/wine-run.sh build-xx/bench/bench_database.exe [output.hitdb]

#include "database/CoverageDatabase.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Fail(const char* step, const Database::CoverageDatabase& db)
{
    std::fprintf(stderr, "bench_database: %s failed: %s\n", step, db.LastError().c_str());
    return 1;
}

// Machine reference: rows per second SQLite itself reaches on this machine
// for the simplest keyed insert (a two-column primary key led by the same
// module path text), without any of the coverage schema's indexes or keys.
double BaselineRowsPerSecond(const std::string& module)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "CREATE TABLE t (a TEXT, b INTEGER, c INTEGER, PRIMARY KEY (a, b)); BEGIN;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (?, ?, ?);", -1, &stmt, nullptr);
    constexpr int kRows = 1000000;
    const auto start = Clock::now();
    for (int i = 0; i < kRows; ++i) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, module.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, i);
        sqlite3_bind_int64(stmt, 3, i);
        sqlite3_step(stmt);
    }
    const double seconds = Seconds(start);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return kRows / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    constexpr size_t kFunctions = 100000;
    constexpr size_t kBlocksPerFunction = 10;
    constexpr size_t kBlocks = kFunctions * kBlocksPerFunction;
    constexpr size_t kFiles = 1000;
    constexpr uint64_t kBase = 0x140000000;
    const std::string module = "C:\\bench\\bin\\benchmark_target_application.exe";

    std::wstring output;
    if (argc > 1) {
        std::string arg = argv[1];
        output.assign(arg.begin(), arg.end());
    } else {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        output = std::wstring(temp) + L"bench_database.hitdb";
    }

    // Records are built before the clock starts: only the database is measured.
    std::vector<Database::FunctionRecord> functions;
    std::vector<Database::BasicBlockRecord> blocks;
    std::vector<Database::SourceLocationRecord> locations;
    std::vector<std::string> files;
    functions.reserve(kFunctions);
    blocks.reserve(kBlocks);
    locations.reserve(kBlocks);
    for (size_t f = 0; f < kFiles; ++f)
        files.push_back(fmt::format("C:\\bench\\src\\module{:02}\\source_file_{:04}.cpp", f % 37, f));
    for (size_t f = 0; f < kFunctions; ++f) {
        const uint64_t start = kBase + 0x1000 + f * 0x200;
        functions.push_back({module, start, fmt::format("Namespace::Class{}::Method{}", f / 50, f % 50),
                             kBlocksPerFunction * 0x20});
        const std::string& file = files[f % kFiles];
        const int firstLine = static_cast<int>(10 + (f / kFiles) * 40);
        for (size_t b = 0; b < kBlocksPerFunction; ++b) {
            const uint64_t address = start + b * 0x20;
            blocks.push_back({module, address, address + 0x20, 0x20, 6, start, 0});
            locations.push_back({module, address, file, firstLine + static_cast<int>(b * 3)});
        }
    }
    std::unordered_map<uint64_t, uint64_t> hits;
    for (size_t i = 0; i < kBlocks; i += 3)
        hits[blocks[i].start_address] = 1 + i % 17;

    Database::CoverageDatabase db;
    auto t = Clock::now();
    if (!db.Create(L":memory:"))
        return Fail("Create", db);
    if (!db.AddModule(module, "benchmark_target_application.exe", kBase, std::string("C:\\bench\\src"),
                      Database::BuildIdentity{0x8664, 0x65000000, 0x2000000}))
        return Fail("AddModule", db);

    t = Clock::now();
    if (!db.BeginTransaction())
        return Fail("BeginTransaction", db);
    for (const auto& f : functions)
        if (!db.AddFunction(f))
            return Fail("AddFunction", db);
    if (!db.CommitTransaction())
        return Fail("CommitTransaction", db);
    const double functionSeconds = Seconds(t);

    t = Clock::now();
    if (!db.AddBasicBlocks(blocks))
        return Fail("AddBasicBlocks", db);
    const double blockSeconds = Seconds(t);

    t = Clock::now();
    for (const auto& file : files)
        if (!db.AddFile(file, file.substr(12), module))
            return Fail("AddFile", db);
    if (!db.AddSourceLocations(locations))
        return Fail("AddSourceLocations", db);
    const double locationSeconds = Seconds(t);

    t = Clock::now();
    if (!db.RecordCoverageHits(module, hits))
        return Fail("RecordCoverageHits", db);
    const double hitSeconds = Seconds(t);

    t = Clock::now();
    if (!db.Compute())
        return Fail("Compute", db);
    const double computeSeconds = Seconds(t);
    const auto metrics = db.GetCoverageMetrics();

    t = Clock::now();
    if (!db.SaveToFile(output))
        return Fail("SaveToFile", db);
    const double saveSeconds = Seconds(t);

    WIN32_FILE_ATTRIBUTE_DATA info{};
    GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &info);
    const double megabytes = ((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) / 1048576.0;

    t = Clock::now();
    Database::CoverageDatabase reopened;
    if (!reopened.OpenReadOnly(output))
        return Fail("OpenReadOnly", reopened);
    const auto readBack = reopened.GetBasicBlocks();
    if (reopened.ReadFailed())
        return Fail("GetBasicBlocks", reopened);
    const double readSeconds = Seconds(t);

    std::printf("functions:        %8zu rows in %7.3f s = %10.0f rows/s\n", functions.size(), functionSeconds,
                functions.size() / functionSeconds);
    std::printf("basic blocks:     %8zu rows in %7.3f s = %10.0f rows/s\n", blocks.size(), blockSeconds,
                blocks.size() / blockSeconds);
    std::printf("source locations: %8zu rows in %7.3f s = %10.0f rows/s\n", locations.size(), locationSeconds,
                locations.size() / locationSeconds);
    std::printf("hit updates:      %8zu rows in %7.3f s = %10.0f rows/s\n", hits.size(), hitSeconds,
                hits.size() / hitSeconds);
    std::printf("compute:          %7.3f s (%d lines, %d covered, %d functions covered)\n", computeSeconds,
                metrics.total_lines, metrics.covered_lines, metrics.covered_functions);
    std::printf("save:             %7.3f s (%.1f MiB)\n", saveSeconds, megabytes);
    std::printf("reopen + read:    %7.3f s (%zu blocks)\n", readSeconds, readBack.size());
    std::printf("machine reference: %.0f rows/s for a bare two-column keyed insert\n", BaselineRowsPerSecond(module));
    std::printf("block insert target 500000 rows/s: %s\n", blocks.size() / blockSeconds >= 500000 ? "met" : "MISSED");

    reopened.Close();
    if (argc <= 1)
        DeleteFileW(output.c_str());
    return 0;
}
