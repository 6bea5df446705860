#include "bench/bench_engine_tracker.h"

#include "analysis/BinaryAnalyzer.h"
#include "bench/support/BenchSupport.h"
#include "engine/CoverageTracker.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace fs = std::filesystem;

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
    std::error_code error;
    fmt::print("tracker image: {} ({} bytes)\n", image.string(), fs::file_size(image, error));

    CoverageDatabaseRegistry registry;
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
    return 0;
}
