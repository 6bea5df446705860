#pragma once
// The coverage tracker's share of bench_engine: CoverageTracker::Initialize
// timed on one image.

#include <filesystem>

// Times Initialize on the image (by default the largest test executable of
// the build) three times: the first call (symbols, filter, block analysis and
// database), a second tracker that reuses the cached analysis and makes its
// own database, and a third that shares the second's database through a run's
// registry; before them the analysis alone on the default pool (as
// bench_analysis times it), against which the first two are figures (targets:
// at most 2.5 and 1.5 of it). Prints milliseconds; returns 0, or 1 when
// nothing could be timed.
int BenchTrackerInitialize(const std::filesystem::path& image = {});
