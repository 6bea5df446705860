/*
 * Times the block analysis by itself, then three trackers set up on the same image, and sets the
 * first two tracker times against the analysis time. The order matters: the analysis runs before
 * any tracker exists, the first tracker meets an image no tracker has seen, and the second and
 * third are handed one registry through which a database can be shared. Path and base address are
 * worked out once and given to each step, so the times are comparable. The figures come last, so a
 * step that fails ends the run with 1 and no figures.
 */
#include "bench/bench_engine_tracker.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"
#include "bench/support/BenchSupport.h"
#include "engine/CoverageTracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using Bench::Figure;

namespace {

// The analysis alone, as bench_analysis times it: the image's functions from
// its PDB (given, not timed), then loading and analysing the image on the
// default thread pool; the best of `runs`, in milliseconds.
std::optional<double> AnalysisMs(const std::wstring& path, uint64_t base, int runs)
{
    std::shared_ptr<ISymbolResolver> resolver = SymbolResolver::Create(path, base, SymbolResolver::KindQuarrow);
    std::unique_ptr<SymbolDatabase> symbols = resolver ? resolver->Analyze(L"") : nullptr;
    if (!symbols)
        return std::nullopt;
    std::vector<FunctionInfo> functions;
    std::unordered_set<uint64_t> noReturn;
    for (const FunctionInfo& function : symbols->GetFunctions()) {
        // A function without a size is left out of both lists, even when its name marks it as one
        // that does not return.
        if (function.size == 0)
            continue;
        functions.push_back(function);
        if (BinaryAnalyzer::IsNoReturnName(function.name))
            noReturn.insert(function.address);
    }
    // Stays empty until a run succeeds, so zero runs give the caller the same answer as a failure.
    // Runs of 40, 35 and 38 ms give 35.
    std::optional<double> best;
    for (int i = 0; i < runs; ++i) {
        // A new analyzer for each run keeps results from piling up in one object, and its inputs
        // are set before the clock starts.
        BinaryAnalyzer analyzer;
        analyzer.SetFunctions(functions);
        analyzer.SetNoReturnFunctions(noReturn);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = analyzer.LoadBinary(path) && analyzer.AnalyzeLoaded();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            return std::nullopt;
        best = best ? std::min(*best, ms) : ms;
    }
    return best;
}

} // namespace

int BenchTrackerInitialize(const fs::path& requested)
{
    fs::path image = requested;
    if (image.empty())
        image = Bench::LargestTestExecutable(Bench::BuildDir());
    if (image.empty()) {
        std::fprintf(stderr, "bench_engine: no image for the tracker (build the tests first, or name one)\n");
        return 1;
    }
    const std::wstring path = image.wstring();
    const uint64_t base = BinaryAnalyzer::ReadImageBase(path);
    // With an error code the size query does not throw; if it fails, the line prints the largest
    // value of the type and the run goes on.
    std::error_code error;
    fmt::print("tracker image: {} ({} bytes)\n", image.string(), fs::file_size(image, error));

    // The analysis first, before the tracker fills the process's caches.
    const auto analysisMs = AnalysisMs(path, base, 3);
    if (!analysisMs) {
        std::fprintf(stderr, "bench_engine: the analysis of the image failed\n");
        return 1;
    }
    fmt::print("analysis on the default pool (best of 3): {:.1f} ms\n", *analysisMs);

    // Declared before the trackers, so it is destroyed after them.
    CoverageDatabaseRegistry registry;
    // The clock stops before the result is checked, and a failed call gives no time at all, so it
    // cannot pass for a fast one.
    auto timed = [&](CoverageTracker& tracker, CoverageDatabaseRegistry* run) -> std::optional<double> {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = tracker.Initialize(base, path, nullptr, "pdb", std::nullopt, run);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            return std::nullopt;
        return ms;
    };

    CoverageTracker first;
    const auto firstMs = timed(first, nullptr);
    if (!firstMs) {
        std::fprintf(stderr, "bench_engine: CoverageTracker::Initialize failed on the image\n");
        return 1;
    }
    const auto functions = first.GetAnalysis() ? first.GetAnalysis()->functions.size() : 0;
    fmt::print("tracker Initialize, first call: {:.1f} ms ({} functions, {} probes)\n", *firstMs, functions,
               first.GetProbeAddresses().size());

    CoverageTracker cached;
    const auto cachedMs = timed(cached, &registry);
    if (!cachedMs)
        return 1;
    fmt::print("tracker Initialize, cached analysis, own database: {:.1f} ms\n", *cachedMs);

    CoverageTracker shared;
    const auto sharedMs = timed(shared, &registry);
    if (!sharedMs)
        return 1;
    fmt::print("tracker Initialize, cached analysis, shared database: {:.3f} ms\n", *sharedMs);

    // With an analysis of 200 ms, a first call of 450 ms gives 2.25 and meets its target, while a
    // cached call of 320 ms gives 1.6 and misses. A miss shows only in the figure; the return
    // value stays 0.
    const double firstRatio = *firstMs / *analysisMs;
    const double cachedRatio = *cachedMs / *analysisMs;
    Figure("engine: tracker Initialize, first call / analysis", firstRatio, "x", "<= 2.5", firstRatio <= 2.5);
    Figure("engine: tracker Initialize, cached analysis and own database / analysis", cachedRatio, "x", "<= 1.5",
           cachedRatio <= 1.5);
    Figure("engine: analysis on the default pool", *analysisMs, "ms");
    Figure("engine: tracker Initialize, first call", *firstMs, "ms");
    Figure("engine: tracker Initialize, cached analysis and own database", *cachedMs, "ms");
    return 0;
}
