// Merger and exporter throughput: two recordings of one build (20,000
// functions, 200,000 basic blocks and 200,000 source locations over 500 source
// files each) are merged, and the result is exported as LCOV, gcov listings
// and Cobertura XML. The merge runs several times (the machine is shared) and
// its best run is reported with where its time went; target: at least
// 150,000 input blocks per second.
//
//   scripts/wine-run.sh build/bench/bench_export.exe [work folder] [merge runs]

#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "output/CoverageDatabaseExporter.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds one recording in memory and saves it to the path, stopping with false at the first step
// that fails. The seed changes only which blocks are hit and how often, so two recordings with
// different seeds have the same module, functions, blocks and lines, and the merge finds each
// block in both.
bool Record(const std::wstring& path, uint64_t seed)
{
    constexpr size_t kFunctions = 20000;
    constexpr size_t kBlocksPerFunction = 10;
    constexpr size_t kFiles = 500;
    constexpr uint64_t kBase = 0x140000000;
    const std::string module = "C:\\bench\\bin\\app.exe";

    Database::CoverageDatabase db;
    if (!db.Create(L":memory:") || !db.AddModule(module, "app.exe", kBase, std::string("C:\\bench"),
                                                 Database::BuildIdentity{0x8664, 0x5f000000, 0x400000}))
        return false;
    std::vector<Database::BasicBlockRecord> blocks;
    std::vector<Database::SourceLocationRecord> locations;
    std::unordered_map<uint64_t, uint64_t> hits;
    for (size_t f = 0; f < kFunctions; ++f) {
        // Functions lie 0x100 apart and are 0x100 long, so they touch without overlapping; their
        // ten blocks of 0x10 fill the first 0xA0 bytes.
        const uint64_t start = kBase + 0x1000 + f * 0x100;
        if (!db.AddFunction({module, start, fmt::format("function_{}", f), 0x100}))
            return false;
        // Functions are dealt out to the files in turn: 0, 500, 1000 and so on share file 0, which
        // gives each file 40 functions.
        const size_t i = f % kFiles;
        const std::string file = fmt::format("C:\\bench\\src\\dir{:02}\\file_{:04}.cpp", i % 17, i);
        for (size_t b = 0; b < kBlocksPerFunction; ++b) {
            const uint64_t block = start + b * 0x10;
            blocks.push_back({module, block, block + 0x10, 0x10, 4, start, 0});
            locations.push_back({module, block, file, static_cast<int32_t>(10 + (f / kFiles) * 20 + b), {}});
            // A third of the blocks are hit, one to five times; the others get no entry. Seed 0
            // picks blocks where f + b leaves 0 on division by 3, seed 1 those where it leaves 2,
            // so no block is hit in both recordings. With seed 0, function 4 and block 2 give 6, a
            // hit, counted 5 times.
            if ((f + b + seed) % 3 == 0)
                hits[block] = 1 + (f + seed) % 5;
        }
    }
    if (!db.AddBasicBlocks(blocks))
        return false;
    for (size_t i = 0; i < kFiles; ++i) {
        // Must be built exactly as in the loop above, because the source locations refer to their
        // file by this path.
        const std::string file = fmt::format("C:\\bench\\src\\dir{:02}\\file_{:04}.cpp", i % 17, i);
        if (!db.AddFile(file, fmt::format("src\\dir{:02}\\file_{:04}.cpp", i % 17, i), module))
            return false;
    }
    return db.AddSourceLocations(locations) && db.RecordCoverageHits(module, hits) && db.Compute() &&
           db.SaveToFile(path);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path work;
    if (argc > 1)
        work = std::filesystem::path(std::string(argv[1]));
    else {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        work = std::filesystem::path(temp) / L"bench_export";
    }
    // Whatever the folder held is deleted, also when it was named on the command line. It is
    // removed again after a full run, while an early return leaves the files in place.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const auto a = (work / L"a.hitdb").wstring();
    const auto b = (work / L"b.hitdb").wstring();
    const auto merged = (work / L"merged.hitdb").wstring();
    if (!Record(a, 0) || !Record(b, 1)) {
        std::fprintf(stderr, "bench_export: building the recordings failed\n");
        return 1;
    }

    // Zero, a negative number or text that is no number becomes one run, so the rate below always
    // has a measured time to divide by.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    double best = 0;
    Database::MergeTimings split;
    unsigned long long overlapping = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // A new merger for each run keeps its timings and statistics apart from the others. The
        // output path is the same each time, and the exports read what is there after the last
        // run.
        Database::CoverageDatabaseMerger merger;
        if (!merger.MergeDatabases({a, b}, merged)) {
            std::fprintf(stderr, "bench_export: merge failed: %s\n", merger.Statistics().failureText.c_str());
            return 1;
        }
        const double seconds = Seconds(start);
        const auto& t = merger.Timings();
        std::printf("merge run %d: %.2f s (reading the inputs %.2f s, inserting %.2f s, compute %.2f s, save %.2f s)\n",
                    i + 1, seconds, t.reading, t.inserting, t.computing, t.saving);
        std::fflush(stdout);
        // The first run is taken unconditionally because best starts at 0, which no time could
        // beat. The split and the overlap count are copied along with it, so they belong to the
        // run that is reported.
        if (i == 0 || seconds < best) {
            best = seconds;
            split = t;
            overlapping = merger.Statistics().overlappingBlocks;
        }
    }
    // 400000 is two inputs of 20,000 functions with ten blocks each; it and the printed texts must
    // follow any change to the constants in Record. A best run of 2.5 s gives 160,000 blocks per
    // second, which meets the target.
    const double rate = 400000 / best;
    std::printf("merge of 2 x 200000 blocks, best of %d: %.2f s = %.0f input blocks/s (%llu overlapping blocks)\n", runs,
                best, rate, overlapping);
    std::printf("  reading the inputs %.2f s, inserting %.2f s, compute %.2f s, save %.2f s\n", split.reading,
                split.inserting, split.computing, split.saving);
    std::printf("figure: export: merge of 2 x 200,000 blocks = %.0f input blocks/s | target >= 150000 | %s\n", rate,
                rate >= 150000 ? "met" : "MISSED");
    std::printf("figure: export: merge, reading the inputs = %.3f s | target - | -\n", split.reading);
    std::printf("figure: export: merge, inserting = %.3f s | target - | -\n", split.inserting);
    std::printf("figure: export: merge, compute = %.3f s | target - | -\n", split.computing);
    std::printf("figure: export: merge, save = %.3f s | target - | -\n", split.saving);

    Database::CoverageDatabase db;
    // Opened once, before the clock starts, so the time to open the database is in none of the
    // export times.
    if (!db.OpenReadWrite(merged)) {
        std::fprintf(stderr, "bench_export: %s\n", db.LastError().c_str());
        return 1;
    }
    std::string error;
    auto start = Clock::now();
    // The comma operator prints the message and then makes 1 the value returned.
    if (!Output::CoverageDatabaseExporter::ExportToLcov(error, db, (work / L"coverage.info").wstring()))
        return std::fprintf(stderr, "bench_export: %s\n", error.c_str()), 1;
    std::printf("LCOV export: %.2f s\n", Seconds(start));
    start = Clock::now();
    if (!Output::CoverageDatabaseExporter::ExportToGcov(error, db, (work / L"gcov").wstring()))
        return std::fprintf(stderr, "bench_export: %s\n", error.c_str()), 1;
    std::printf("gcov export (500 listings, sources absent): %.2f s\n", Seconds(start));
    start = Clock::now();
    if (!Output::CoverageDatabaseExporter::ExportToCobertura(error, db, (work / L"coverage.xml").wstring()))
        return std::fprintf(stderr, "bench_export: %s\n", error.c_str()), 1;
    std::printf("Cobertura export: %.2f s\n", Seconds(start));
    // Windows does not normally delete a file that is still open, and this form of remove_all
    // throws on failure, so the database is closed first.
    db.Close();
    std::filesystem::remove_all(work);
    return 0;
}
