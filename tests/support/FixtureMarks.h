#pragma once
// The marks written in the fixture sources of tests/fixtures: a comment that
// ends its line, "// hit" (the line ran), "// miss" (it never ran) or
// "// hits: N" (it ran N times), and the checks of measured line counts
// against them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

namespace TestSupport {

struct Mark {
    enum Kind { Hit, Miss, Count } kind = Hit;
    uint64_t count = 0;  // for Count
};

// Line number -> mark, read from a source in tests/fixtures.
std::map<int, Mark> ReadMarks(const std::filesystem::path& fixtureSource);

// Checks line counts against the marks: every marked line has a count, a
// "hit" line's is above 0 and a "miss" line's is 0; a "hits: N" line's count
// goes to expectCount with N.
void ExpectMarks(const std::map<int, Mark>& marks, const std::map<int, int64_t>& lines,
                 const std::function<void(int64_t count, uint64_t marked)>& expectCount);

// The same where "hits: N" must be N when exact, and otherwise lie in [1, N]
// (one-shot probes, or threads that may pass a probe while it is out).
void ExpectMarks(const std::map<int, Mark>& marks, const std::map<int, int64_t>& lines, bool exact);

} // namespace TestSupport
