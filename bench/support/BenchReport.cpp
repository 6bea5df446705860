/*
 * Generates synthetic source files on disk and, in the same pass, the functions, blocks and line
 * locations that describe them in a fresh in-memory database. Blocks and locations are gathered
 * over all files and stored in bulk at the end, followed by Compute.
 */
#include "BenchReport.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace Bench {

bool MakeReportRecording(Database::CoverageDatabase& db, const fs::path& sources, int files, int lines,
                         int functions, ReportRecording& recording)
{
    const std::string module = "C:\\bench\\app.exe";
    if (!db.Create(L":memory:") || !db.AddModule(module, "app.exe", 0x140000000)) {
        std::fprintf(stderr, "database: %s\n", db.LastError().c_str());
        return false;
    }
    uint64_t address = 0x140001000;
    std::vector<Database::BasicBlockRecord> blocks;
    std::vector<Database::SourceLocationRecord> locations;
    for (int f = 0; f < files; ++f) {
        const std::string relative = fmt::format("module{}/file{}.cpp", f / 20, f);
        const fs::path file = sources / Utils::FromUtf8(relative);
        fs::create_directories(file.parent_path());
        // Binary mode keeps each written \r\n as it is; text mode would turn it into \r\r\n.
        std::ofstream out(file, std::ios::binary);
        for (int line = 1; line <= lines; ++line)
            out << fmt::format("    total += compute_value(state, {}, \"text <{}> & more\"); // line {}\r\n", line, f,
                               line);
        out.close();
        const std::string path = Utils::ToUtf8(file.wstring());
        recording.sourcePaths.push_back(path);
        db.AddFile(path, relative, module);
        const int linesPerFunction = lines / functions;
        for (int fn = 0; fn < functions; ++fn) {
            const uint64_t start = address;
            db.AddFunction({module, start, fmt::format("ns::function_{}_{}", f, fn), 0x1000});
            for (int line = fn * linesPerFunction + 1; line <= (fn + 1) * linesPerFunction; line += 3) {
                blocks.push_back({module, address, address + 8, 8, 2, start, (line % 7 == 0) ? 0u : 5u});
                locations.push_back({module, address, path, line, {}});
                address += 8;
            }
            address += 0x100;
        }
    }
    recording.blocks = blocks.size();
    if (!db.AddBasicBlocks(blocks) || !db.AddSourceLocations(locations) || !db.Compute()) {
        std::fprintf(stderr, "database: %s\n", db.LastError().c_str());
        return false;
    }
    return true;
}

} // namespace Bench
