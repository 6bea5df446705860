// Latency of the MCP coverage tools on a recording of 300 source files of
// 2,000 lines each (one block per executable line, every third line
// executable, 100 functions per file; sources on disk), as the HTML benchmark
// makes it. The server is driven in-process through ToolContext::Dispatch, so
// the figures are the tools' own work without the pipe and the JSON-RPC framing.
// Target: the slowest of each tool's calls answers in under 200 ms.
//
//   scripts/wine-run.sh build/bench/bench_mcp.exe [work folder]

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "mcp/ToolContext.h"
#include "support/BenchReport.h"
#include "support/BenchSupport.h"

#include <fmt/format.h>

#include <algorithm>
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
constexpr int kRepeats = 15;
constexpr double kTargetMs = 200.0;

double Milliseconds(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path work = argc > 1 ? fs::path(Utils::FromUtf8(argv[1])) : fs::temp_directory_path() / L"quarrow-bench-mcp";
    fs::remove_all(work);
    const fs::path sources = work / L"src";
    fs::create_directories(sources);

    Database::CoverageDatabase db;
    Bench::ReportRecording recording;
    if (!Bench::MakeReportRecording(db, sources, kFiles, kLines, kFunctions, recording))
        return 1;
    const std::vector<std::string>& paths = recording.sourcePaths;
    const fs::path database = work / L"bench.hitdb";
    if (!db.SaveToFile(database.wstring())) {
        std::fprintf(stderr, "database: %s\n", db.LastError().c_str());
        return 1;
    }
    db.Close();

    Mcp::ToolContext context({}, {}, 5000);
    const std::string databasePath = Utils::ToUtf8(database.wstring());
    struct Call {
        const char* label;
        std::string tool;
        nlohmann::json arguments;
    };
    // The session id is known after the first open.
    std::string sessionId;
    const auto open = [&] {
        MCP::ToolExecutorResult result = context.Dispatch("open_coverage", {{"path", databasePath}});
        if (result.isError) {
            std::fprintf(stderr, "open_coverage: %s\n", result.text.c_str());
            std::exit(1);
        }
        const size_t at = result.text.find("Session id: `");
        return result.text.substr(at + 13, 14);
    };
    sessionId = open();
    context.Dispatch("close", {{"session_id", sessionId}});
    sessionId = open();

    const std::vector<Call> calls = {
        {"files (default 20)", "files", {{"session_id", sessionId}}},
        {"files (limit 100)", "files", {{"session_id", sessionId}, {"limit", 100}}},
        {"code (exact path)", "code", {{"session_id", sessionId}, {"file_path", paths[150]}}},
        {"code (resolved name)", "code", {{"session_id", sessionId}, {"file_path", "module7/FILE150.cpp"}}},
        {"query (aggregate)", "query",
         {{"session_id", sessionId},
          {"sql", "SELECT file_path, SUM(execution_count) FROM line_coverage GROUP BY file_path"}}},
        {"query (1000 rows)", "query",
         {{"session_id", sessionId}, {"sql", "SELECT * FROM line_coverage"}, {"max_rows", 1000}}},
    };

    std::printf("bench_mcp: %d files x %d lines, %zu blocks; in-process dispatch, %d calls each\n", kFiles, kLines,
                recording.blocks, kRepeats);
    // Every call of a tool is to answer within kTargetMs: the slowest of the
    // calls is the figure judged.
    const auto report = [&](const char* label, std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double worst = times.back();
        std::printf("  %-22s median %7.1f ms   max %7.1f ms\n", label, median, worst);
        const std::string figure = fmt::format("mcp: {}, slowest of {} calls", label, kRepeats);
        Bench::Figure(figure.c_str(), worst, "ms", "< 200", worst < kTargetMs);
    };

    std::vector<double> opens;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = Clock::now();
        const std::string id = open();
        opens.push_back(Milliseconds(start));
        context.Dispatch("close", {{"session_id", id}});
    }
    report("open_coverage", opens);
    for (const Call& call : calls) {
        std::vector<double> times;
        for (int i = 0; i < kRepeats; ++i) {
            const auto start = Clock::now();
            const MCP::ToolExecutorResult result = context.Dispatch(call.tool, call.arguments);
            times.push_back(Milliseconds(start));
            if (result.isError) {
                std::fprintf(stderr, "%s: %s\n", call.label, result.text.c_str());
                return 1;
            }
        }
        report(call.label, times);
    }
    context.Dispatch("close", {{"session_id", sessionId}});
    fs::remove_all(work);
    return 0;
}
