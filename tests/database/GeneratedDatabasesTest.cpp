// Generated databases of 100,000 blocks, computed and merged, left in a folder
// for the driver (derived-check.sh), which checks every table against SQL of
// its own run by the native sqlite3 shell.
//
//   compute.hitdb    one recording, computed and saved
//   merge-a.hitdb,   two recordings of one build with overlapping functions
//   merge-b.hitdb    (each computed and saved)
//   merged.hitdb     their merge

#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace Database;

namespace {

std::filesystem::path OutDir()
{
    const char* dir = std::getenv("QUARROW_DERIVED_DIR");
    EXPECT_NE(dir, nullptr) << "QUARROW_DERIVED_DIR is not set (run through derived-check.sh)";
    return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

const std::vector<std::string> kModules = {"C:\\gen\\bin\\app.exe", "C:\\gen\\bin\\core.dll", "C:\\gen\\bin\\ui.dll"};

std::string FileName(int i) { return "C:\\gen\\src\\dir" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".cpp"; }

// One function of the generated build: its blocks and their source lines.
struct GenFunction {
    int module;
    uint64_t start;
    std::string name;
    std::vector<std::vector<std::pair<int, int>>> blockLines; // per block: (file, line) pairs
    std::vector<bool> unknownFunction;                        // per block: recorded without function
};

// The build: about 100,000 blocks in three modules over 40 files. Names
// repeat across modules and files, some are empty; some blocks have no
// function, some no line, some lines in a second file.
std::vector<GenFunction> Build(std::mt19937& random)
{
    static const char* names[] = {"", "init", "run", "stop", "parse", "emit", "Namespace::Class::method"};
    std::vector<GenFunction> functions;
    size_t blocks = 0;
    std::vector<uint64_t> next(kModules.size(), 0x140001000);
    while (blocks < 100000) {
        GenFunction f;
        f.module = static_cast<int>(random() % kModules.size());
        f.start = next[f.module];
        f.name = std::string(names[random() % std::size(names)]);
        if (!f.name.empty())
            f.name += std::to_string(random() % 50);
        const int count = 1 + static_cast<int>(random() % 12);
        const int file = static_cast<int>(random() % 40);
        const int firstLine = 1 + static_cast<int>(random() % 3000);
        for (int b = 0; b < count; ++b) {
            std::vector<std::pair<int, int>> lines;
            const int mapped = static_cast<int>(random() % 4);
            for (int l = 0; l < mapped; ++l) {
                const int where = random() % 9 == 0 ? static_cast<int>(random() % 40) : file;
                lines.emplace_back(where, firstLine + static_cast<int>(random() % 40));
            }
            f.blockLines.push_back(std::move(lines));
            f.unknownFunction.push_back(random() % 25 == 0);
        }
        next[f.module] += 0x10 * count + 0x40;
        blocks += count;
        functions.push_back(std::move(f));
    }
    return functions;
}

// Writes the recording of the functions that `take` selects, with random hits.
void Record(CoverageDatabase& db, const std::vector<GenFunction>& functions, std::mt19937& random, int takePercent)
{
    ASSERT_TRUE(db.Create(L":memory:")) << db.LastError();
    for (const auto& m : kModules)
        ASSERT_TRUE(db.AddModule(m, m.substr(m.rfind('\\') + 1), 0x140000000, std::nullopt,
                                 BuildIdentity{0x8664, 0x5f000000, 0x900000}));
    std::vector<BasicBlockRecord> blocks;
    std::vector<SourceLocationRecord> locations;
    ASSERT_TRUE(db.BeginTransaction());
    for (const auto& f : functions) {
        if (static_cast<int>(random() % 100) >= takePercent)
            continue;
        const std::string& module = kModules[f.module];
        ASSERT_TRUE(db.AddFunction({module, f.start, f.name, 0x10 * f.blockLines.size()})) << db.LastError();
        for (size_t b = 0; b < f.blockLines.size(); ++b) {
            const uint64_t address = f.start + 0x10 * b;
            const uint64_t hits = random() % 3 == 0 ? 0 : random() % 100000;
            blocks.push_back({module, address, address + 0x10, 0x10, 3, f.unknownFunction[b] ? 0 : f.start, hits});
            for (const auto& [file, line] : f.blockLines[b])
                locations.push_back({module, address, FileName(file), line});
        }
    }
    ASSERT_TRUE(db.CommitTransaction());
    ASSERT_TRUE(db.AddBasicBlocks(blocks)) << db.LastError();
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(db.AddFile(FileName(i), "src\\dir" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".cpp",
                               kModules[i % kModules.size()]));
    ASSERT_TRUE(db.AddSourceLocations(locations)) << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();
}

} // namespace

TEST(GeneratedDatabases, ComputedAndMerged)
{
    std::mt19937 random(20261217);
    const std::vector<GenFunction> build = Build(random);
    const std::filesystem::path dir = OutDir();

    {
        CoverageDatabase db;
        Record(db, build, random, 100);
        ASSERT_GE(db.CountBasicBlocks(), 100000);
        ASSERT_TRUE(db.SaveToFile((dir / L"compute.hitdb").wstring())) << db.LastError();
    }
    for (const wchar_t* name : {L"merge-a.hitdb", L"merge-b.hitdb"}) {
        CoverageDatabase db;
        Record(db, build, random, 80);
        ASSERT_GE(db.CountBasicBlocks(), 70000);
        ASSERT_TRUE(db.SaveToFile((dir / name).wstring())) << db.LastError();
    }
    CoverageDatabaseMerger merger;
    ASSERT_TRUE(merger.MergeDatabases({(dir / L"merge-a.hitdb").wstring(), (dir / L"merge-b.hitdb").wstring()},
                                      (dir / L"merged.hitdb").wstring()))
        << merger.Statistics().failureText;
    EXPECT_GT(merger.Statistics().overlappingBlocks, 40000u);
    EXPECT_GT(merger.Statistics().blocksAdded, 90000u);
}
