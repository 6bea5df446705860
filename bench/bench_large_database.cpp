// A merged coverage database past 1 GiB, where SQLite keeps the page of its
// lock bytes (page 262145 of 4096-byte pages) out of every b-tree: two
// recordings of different modules, long module and file paths, each
// computed and saved, are merged; the merged output's derived tables take
// it across 1 GiB. The output is then checked as SQLite reads it: its page
// count, PRAGMA integrity_check, and an LCOV export that must hold every
// source file and every line of line_coverage. Figures: the sizes, the
// time of each step, and whether each image writer did the writing.
// Not part of ctest (minutes, several GiB of memory); large-database.sh
// runs it and checks the output again with the native sqlite3.
//
//   scripts/wine-run.sh build/bench/bench_large_database.exe OUTDIR [blocks per input]

#include "database/BulkLoad.h"
#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "database/DatabaseImage.h"
#include "output/CoverageDatabaseExporter.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One module of `blocks` blocks (five to a function, one source line each)
// over 200 files; module and file paths of about 300 bytes.
Database::ModuleContent MakeModule(const std::string& name, size_t blocks)
{
    Database::ModuleContent c;
    const std::string deep = "\\" + std::string(60, 'd') + "\\" + std::string(60, 'e') + "\\" + std::string(60, 'f');
    c.modulePath = "C:\\large\\" + name + deep + "\\" + std::string(100, 'b') + "\\bin\\" + name + ".dll";
    c.moduleName = name + ".dll";
    c.imageBase = 0x180000000;
    c.sourceRoot = "C:\\large\\" + name;
    c.build = Database::BuildIdentity{0x8664, 0x65000000, 0x4000000};
    for (int f = 0; f < 200; ++f)
        c.files.push_back({"C:\\large\\" + name + deep + "\\" + std::string(90, 's') + "\\source_" +
                               std::to_string(f) + ".cpp",
                           std::nullopt});
    uint64_t next = c.imageBase + 0x1000;
    for (size_t b = 0; b < blocks; b += 5) {
        const size_t function = b / 5;
        c.functions.push_back({next, fmt::format("Namespace::Class{}::Method{}", function / 40, function), 0x50});
        const uint32_t file = static_cast<uint32_t>(function % c.files.size());
        const int32_t line = static_cast<int32_t>(10 + (function / c.files.size()) * 8);
        for (size_t i = 0; i < 5 && b + i < blocks; ++i) {
            const uint64_t at = next + 0x10 * i;
            c.blocks.push_back({at, at + 0x10, 0x10, 4, next});
            c.locations.push_back({at, file, line + static_cast<int32_t>(i)});
        }
        next += 0x60;
    }
    return c;
}

uint64_t Count(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    uint64_t value = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_large_database OUTDIR [blocks per input]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    const size_t blocks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 120000;
    fs::create_directories(dir);
    const uint64_t lockPage = Database::Internal::kLockByteOffset / Database::Internal::kImagePageSize + 1;

    std::vector<std::wstring> inputs;
    for (const char* name : {"alpha", "beta"}) {
        const fs::path file = dir / (std::string(name) + ".hitdb");
        const Database::ModuleContent content = MakeModule(name, blocks);
        std::unordered_map<uint64_t, uint64_t> hits;
        for (size_t i = 0; i < content.blocks.size(); i += 2)
            hits[content.blocks[i].start] = 1 + i % 13;
        const auto start = Clock::now();
        Database::CoverageDatabase db;
        if (!db.CreateModuleDatabase(content) || !db.RecordCoverageHits(content.modulePath, hits) || !db.Compute() ||
            !db.SaveToFile(file.wstring())) {
            std::fprintf(stderr, "input %s: %s\n", name, db.LastError().c_str());
            return 1;
        }
        std::printf("input %-5s: %zu blocks, %zu locations, %.1f MiB, written in %.1f s\n", name,
                    content.blocks.size(), content.locations.size(), fs::file_size(file) / 1048576.0,
                    Seconds(start));
        std::fflush(stdout);
        inputs.push_back(file.wstring());
    }

    const fs::path merged = dir / "merged.hitdb";
    const uint64_t images = Database::Internal::ImageLoads();
    const uint64_t derived = Database::Internal::DerivedImages();
    auto start = Clock::now();
    Database::CoverageDatabaseMerger merger;
    if (!merger.MergeDatabases(inputs, merged.wstring())) {
        std::fprintf(stderr, "merge: %s\n", merger.Statistics().failureText.c_str());
        return 1;
    }
    std::printf("merge: %.1f s, %.1f MiB; output written as one image: %s; derived trees written into the image: %s\n",
                Seconds(start), fs::file_size(merged) / 1048576.0,
                Database::Internal::ImageLoads() > images ? "yes" : "no",
                Database::Internal::DerivedImages() > derived ? "yes" : "no");
    std::fflush(stdout);

    bool ok = true;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(merged.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", merged.string().c_str());
        return 1;
    }
    const uint64_t pages = Count(db, "PRAGMA page_count;");
    std::printf("pages: %llu (the lock page is %llu: %s)\n", static_cast<unsigned long long>(pages),
                static_cast<unsigned long long>(lockPage), pages > lockPage ? "inside" : "NOT reached");
    ok = ok && pages > lockPage;
    start = Clock::now();
    std::string check;
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            check += std::string(check.empty() ? "" : "\n") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    std::printf("integrity_check: %.1f s: %s\n", Seconds(start), check.c_str());
    ok = ok && check == "ok";
    const uint64_t files = Count(db, "SELECT COUNT(DISTINCT file_path) FROM line_coverage;");
    const uint64_t lines = Count(db, "SELECT COUNT(*) FROM line_coverage;");
    const uint64_t blockRows = Count(db, "SELECT COUNT(*) FROM basic_blocks;");
    sqlite3_close(db);

    start = Clock::now();
    Database::CoverageDatabase reader;
    std::string error;
    const fs::path info = dir / "merged.info";
    if (!reader.OpenReadOnly(merged.wstring()) ||
        !Output::CoverageDatabaseExporter::ExportToLcov(error, reader, info.wstring())) {
        std::fprintf(stderr, "LCOV export: %s %s\n", reader.LastError().c_str(), error.c_str());
        return 1;
    }
    reader.Close();
    uint64_t sf = 0;
    uint64_t da = 0;
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);) {
        sf += line.rfind("SF:", 0) == 0;
        da += line.rfind("DA:", 0) == 0;
    }
    std::printf("LCOV export: %.1f s: %llu of %llu files, %llu of %llu lines (%llu blocks in the database)\n",
                Seconds(start), static_cast<unsigned long long>(sf), static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(da), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(blockRows));
    ok = ok && sf == files && da == lines && files == 400 && blockRows == 2 * blocks;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
