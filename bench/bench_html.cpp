// HTML report throughput: a recording of 300 source files of 2,000 lines each
// (one block per executable line, every third line executable, 100 functions
// per file) is written as an HTML report, sources read from disk.
//
//   scripts/wine-run.sh build-xx/bench/bench_html.exe [work folder]

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/HtmlReportWriter.h"
#include "support/BenchReport.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 300;
constexpr int kLines = 2000;
constexpr int kFunctions = 100;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uintmax_t FolderBytes(const fs::path& folder)
{
    uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path work = argc > 1 ? fs::path(Utils::FromUtf8(argv[1])) : fs::temp_directory_path() / L"quarrow-bench-html";
    fs::remove_all(work);
    const fs::path sources = work / L"src";
    fs::create_directories(sources);

    Database::CoverageDatabase db;
    Bench::ReportRecording recording;
    if (!Bench::MakeReportRecording(db, sources, kFiles, kLines, kFunctions, recording))
        return 1;

    // The parts on their own: the per-file readers, and writing the same amount of text.
    auto phase = Clock::now();
    size_t rows = 0;
    for (const Database::FileRecord& file : db.GetFiles())
        rows += db.GetLineCoverage(file.path).size() + db.GetFunctionCoverage(file.path).size();
    std::printf("readers: %zu rows in %.2f s\n", rows, Seconds(phase));
    phase = Clock::now();
    fs::create_directories(work / L"plain");
    const std::string chunk(440 * 1024, 'x');
    for (int f = 0; f < kFiles * 2; ++f)
        Output::HtmlReportWriter::WriteTextFile(work / L"plain" / Utils::FromUtf8(fmt::format("f{}.txt", f)), chunk);
    std::printf("plain writes: %.1f MiB in %.2f s\n", kFiles * 2 * 440.0 / 1024.0, Seconds(phase));

    std::string error;
    Output::HtmlReportOptions options;
    const auto start = Clock::now();
    if (!Output::HtmlReportWriter::Write(error, db, (work / L"report").wstring(), options)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double seconds = Seconds(start);
    const double megabytes = static_cast<double>(FolderBytes(work / L"report")) / (1024.0 * 1024.0);
    std::printf("html report: %d files x %d lines, %zu blocks: %.2f s, %.1f MiB written (%.1f MiB/s)\n", kFiles, kLines,
                recording.blocks, seconds, megabytes, megabytes / seconds);
    fs::remove_all(work);
    return 0;
}
