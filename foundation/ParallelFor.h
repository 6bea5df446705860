#pragma once
// Parallel loops on a Windows thread pool.

#include <cstddef>
#include <functional>

namespace Platform {

// Runs body(0..count-1) on up to `threads` threads (0: one per hardware
// thread): the calling thread and workers of the process's thread pool.
// Returns when every item is done. The body must not throw. A handful of
// items, or a single thread, runs on the calling thread alone.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& body);

// [0, count) cut into `parts` consecutive ranges, numbered in order, so that
// per-range results can be joined in order afterwards.
struct Ranges {
    size_t count = 0;
    size_t parts = 0;
    size_t Begin(size_t r) const { return count * r / parts; }
    size_t End(size_t r) const { return count * (r + 1) / parts; }
};
// A few ranges per hardware thread, of at least `minimum` items each; one
// range for fewer items, none for none.
Ranges SplitRanges(size_t count, size_t minimum);
// body(range, first, last) for every range, side by side.
void ParallelForRanges(const Ranges& ranges, const std::function<void(size_t range, size_t first, size_t last)>& body);

} // namespace Platform
