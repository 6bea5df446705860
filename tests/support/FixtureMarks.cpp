/*
 * Reads expected line counts from trailing comments in a fixture source and checks recorded counts
 * against them. ReadMarks builds a map keyed by line number, and both ExpectMarks overloads look
 * those numbers up in the recorded lines.
 */
#include "support/FixtureMarks.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace TestSupport {

std::map<int, Mark> ReadMarks(const std::filesystem::path& fixtureSource)
{
    std::map<int, Mark> marks;
    std::istringstream text(ReadFileText(SourceDir() / L"tests" / L"fixtures" / fixtureSource));
    // The mark must end its line; the optional \r admits CRLF text. Group 2 takes part only in the
    // counted form, so "// hits: 3" gives Count with 3.
    const std::regex pattern(R"(//\s*(hit|miss|hits:\s*([0-9]+))\s*\r?$)");
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, pattern))
            continue;
        if (match[2].matched)
            marks[number] = Mark{Mark::Count, std::stoull(match[2].str())};
        else
            marks[number] = Mark{match[1].str() == "hit" ? Mark::Hit : Mark::Miss, 0};
    }
    return marks;
}

void ExpectMarks(const std::map<int, Mark>& marks, const std::map<int, int64_t>& lines,
                 const std::function<void(int64_t count, uint64_t marked)>& expectCount)
{
    // An empty map would otherwise pass without checking anything.
    ASSERT_FALSE(marks.empty()) << "no marks in the fixture source";
    for (const auto& [number, mark] : marks) {
        SCOPED_TRACE(testing::Message() << "source line " << number);
        auto it = lines.find(number);
        // Returns at the first marked line without an entry, before the iterator is dereferenced;
        // later marks go unchecked.
        ASSERT_NE(it, lines.end()) << "the marked line has no block in the database";
        switch (mark.kind) {
        case Mark::Hit:
            EXPECT_GT(it->second, 0);
            break;
        case Mark::Miss:
            EXPECT_EQ(it->second, 0);
            break;
        case Mark::Count:
            expectCount(it->second, mark.count);
            break;
        }
    }
}

void ExpectMarks(const std::map<int, Mark>& marks, const std::map<int, int64_t>& lines, bool exact)
{
    ExpectMarks(marks, lines, [exact](int64_t count, uint64_t marked) {
        if (exact) {
            EXPECT_EQ(count, static_cast<int64_t>(marked));
        } else {
            // A marked 5 accepts 1 to 5 here, but only 5 when exact.
            EXPECT_GE(count, 1);
            EXPECT_LE(count, static_cast<int64_t>(marked));
        }
    });
}

} // namespace TestSupport
