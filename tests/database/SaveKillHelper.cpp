// Writes a coverage database of 1,000,000 blocks to the file named on the
// command line again and again, one generation after the other, until it is
// killed. Each generation is recorded in the metadata ("generation"), and a
// line "saving N" / "saved N" is printed around every save, so that the
// driver (save-kill-check.sh) can kill it in the middle of one.

#include "database/CoverageDatabase.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: save_kill_helper TARGET\n");
        return 2;
    }
    const std::string target8 = argv[1];
    const std::wstring target(target8.begin(), target8.end());
    const std::string module = "C:\\kill\\bin\\target_application.exe";
    constexpr uint64_t kBase = 0x140000000;

    Database::CoverageDatabase db;
    if (!db.Create(L":memory:") || !db.AddModule(module, "target_application.exe", kBase)) {
        std::fprintf(stderr, "create: %s\n", db.LastError().c_str());
        return 1;
    }
    std::vector<Database::BasicBlockRecord> blocks;
    std::vector<Database::SourceLocationRecord> locations;
    if (!db.BeginTransaction())
        return 1;
    for (uint64_t f = 0; f < 100000; ++f) {
        const uint64_t start = kBase + 0x1000 + f * 0x200;
        if (!db.AddFunction({module, start, "function_" + std::to_string(f), 0x140}))
            return 1;
        for (uint64_t b = 0; b < 10; ++b) {
            const uint64_t address = start + b * 0x20;
            blocks.push_back({module, address, address + 0x20, 0x20, 6, start, (f + b) % 3});
            locations.push_back({module, address, "C:\\kill\\src\\file_" + std::to_string(f % 500) + ".cpp",
                                 static_cast<int32_t>(10 + (f / 500) * 20 + b)});
        }
    }
    if (!db.CommitTransaction() || !db.AddBasicBlocks(blocks))
        return 1;
    for (int i = 0; i < 500; ++i)
        if (!db.AddFile("C:\\kill\\src\\file_" + std::to_string(i) + ".cpp"))
            return 1;
    if (!db.AddSourceLocations(locations) || !db.Compute()) {
        std::fprintf(stderr, "fill: %s\n", db.LastError().c_str());
        return 1;
    }
    for (int generation = 1;; ++generation) {
        db.SetMetadata("generation", generation);
        std::printf("saving %d\n", generation);
        std::fflush(stdout);
        if (!db.SaveToFile(target)) {
            std::fprintf(stderr, "save: %s\n", db.LastError().c_str());
            return 1;
        }
        std::printf("saved %d\n", generation);
        std::fflush(stdout);
    }
}
