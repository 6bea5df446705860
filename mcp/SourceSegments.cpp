// Uncovered source segments: the runs of uncovered lines of one source file,
// each with a little context and a guess at why it never ran.

#include "mcp/CoverageTools.h"
#include "mcp/Utf8Text.h"

#include "foundation/Utils.h"

#include <fmt/format.h>

#include <algorithm>

namespace Mcp {

namespace {

// The snippet limits. The two budgets count bytes, not code points, and include the truncation
// marker. That marker takes 16 bytes, so cut code keeps at most 1184 bytes of source and cut
// context at most 384.
constexpr int32_t ContextLines = 3;
constexpr int32_t CodeCharacters = 1200;
constexpr int32_t ContextCharacters = 400;
constexpr std::string_view TruncationSuffix = "\n... [truncated]";

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word (a run of word characters bounded by non-word characters or the
// ends of the text) at position at, when it is exactly word.
bool WordAt(std::string_view text, size_t at, std::string_view word)
{
    if (text.compare(at, word.size(), word) != 0)
        return false;
    if (at > 0 && IsWordCharacter(text[at - 1]))
        return false;
    // The end of the text counts as a boundary, and the bounds test must come first. In "showcase"
    // the check before the word fails, in "cases" this one does.
    const size_t end = at + word.size();
    return end >= text.size() || !IsWordCharacter(text[end]);
}

// A keyword starting a word at position at and followed, after optional
// blanks, by an opening parenthesis.
bool CallLikeAt(std::string_view text, size_t at, std::string_view word)
{
    if (text.compare(at, word.size(), word) != 0)
        return false;
    if (at > 0 && IsWordCharacter(text[at - 1]))
        return false;
    size_t i = at + word.size();
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    return i < text.size() && text[i] == '(';
}

} // namespace

// Replaces each byte that starts no valid sequence with U+FFFD and moves on by one byte, so the
// loop always advances and valid text after a bad byte survives. Text put into JSON must be valid
// UTF-8.
std::string ToValidUtf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = Utils::Utf8SequenceLength(bytes.substr(i));
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(bytes.data() + i, length);
            i += length;
        }
    }
    return text;
}

// Returns at least one element, even for empty input. Text ending in a newline yields a last empty
// string: "a\nb\n" gives three elements.
std::vector<std::string> SplitSourceLines(std::string_view bytes)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) {
            lines.emplace_back(bytes.substr(at));
            break;
        }
        std::string_view line = bytes.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

// Takes the numbers by value because it filters, sorts and dedupes them first. With runLength 2,
// {7, 5, 6, 6, 10, 0} becomes {5, 6, 7, 10} and then the ranges 5-6, 7-7 and 10-10.
std::vector<LineRange> GroupUncoveredLines(std::vector<int32_t> numbers, int32_t runLength)
{
    numbers.erase(std::remove_if(numbers.begin(), numbers.end(), [](int32_t n) { return n <= 0; }), numbers.end());
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // A piece below one line would keep the splitting loop from advancing.
    const int32_t piece = std::max(runLength, 1);

    std::vector<LineRange> ranges;
    size_t i = 0;
    while (i < numbers.size()) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        for (int32_t start = numbers[i]; start <= numbers[j];) {
            // The sum is done in 64 bits because start plus a large piece could overflow int32_t.
            // The minimum fits again, since numbers[j] does.
            const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{start} + piece - 1, numbers[j]));
            ranges.push_back({start, end});
            if (end == numbers[j])
                break;
            start = end + 1;
        }
        i = j + 1;
    }
    return ranges;
}

bool IsBlankLine(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), IsSpace);
}

// Takes 1-based inclusive line numbers and drops blank lines at both ends but not between. The
// text can therefore begin below the first line asked for.
std::string JoinSourceLines(const std::vector<std::string>& lines, int32_t first, int32_t last)
{
    if (last < first || first <= 0 || last <= 0)
        return {};
    const size_t n = lines.size();
    size_t begin = std::min(n, static_cast<size_t>(first) - 1);
    size_t end = std::min(n, static_cast<size_t>(last));
    while (begin < end && IsBlankLine(lines[begin]))
        ++begin;
    while (end > begin && IsBlankLine(lines[end - 1]))
        --end;
    std::string text;
    for (size_t i = begin; i < end; ++i) {
        if (i > begin)
            text += '\n';
        text += lines[i];
    }
    return text;
}

// Text that fits is returned unchanged. A budget smaller than the marker, or a negative one,
// leaves just the marker, which may then exceed the budget.
TruncatedText TruncateSnippet(std::string_view text, int32_t maxCharacters)
{
    if (maxCharacters >= 0 && text.size() <= static_cast<size_t>(maxCharacters))
        return {std::string(text), false};
    const auto room = static_cast<size_t>(std::max<int32_t>(maxCharacters - static_cast<int32_t>(TruncationSuffix.size()), 0));
    std::string_view kept = Utf8Prefix(text, room);
    // Trailing blanks go so that the marker, which brings its own newline, follows the last
    // visible character.
    while (!kept.empty() && IsSpace(kept.back()))
        kept.remove_suffix(1);
    std::string cut(kept);
    cut += TruncationSuffix;
    return {std::move(cut), true};
}

// Scans plain text, so keywords inside comments and strings count too. A "catch" returns at once,
// while a branch keyword is just remembered because a later "catch" must still win.
std::optional<std::string> ClassifyText(std::string_view window)
{
    // One pass each, no backtracking: catch wins over every branch keyword.
    bool branch = false;
    for (size_t at = 0; at < window.size(); ++at) {
        switch (window[at]) {
        case 'c':
            if (WordAt(window, at, "catch"))
                return "exception_path";
            if (!branch && WordAt(window, at, "case"))
                branch = true;
            break;
        case 'i':
            if (!branch && CallLikeAt(window, at, "if"))
                branch = true;
            break;
        case 's':
            if (!branch && CallLikeAt(window, at, "switch"))
                branch = true;
            break;
        default:
            break;
        }
    }
    if (branch)
        return "branch_not_taken";
    return std::nullopt;
}

std::optional<std::string> ClassifyUncoveredReason(const std::vector<std::string>& lines, int32_t first,
                                                   int32_t last)
{
    const auto lineCount = static_cast<int32_t>(std::min<size_t>(lines.size(), INT32_MAX));
    return ClassifyText(JoinSourceLines(lines, std::max(first - ContextLines, 1), std::min(last + 1, lineCount)));
}

UncoveredSegment BuildUncoveredSegment(const std::vector<std::string>& lines, const LineRange& range)
{
    const auto lineCount = static_cast<int32_t>(std::min<size_t>(lines.size(), INT32_MAX));
    const int32_t s = range.startLine;
    const int32_t e = range.endLine;
    const TruncatedText before =
        TruncateSnippet(JoinSourceLines(lines, std::max(s - ContextLines, 1), s - 1), ContextCharacters);
    const TruncatedText after =
        TruncateSnippet(JoinSourceLines(lines, e + 1, std::min(e + ContextLines, lineCount)), ContextCharacters);
    const TruncatedText code = TruncateSnippet(JoinSourceLines(lines, s, e), CodeCharacters);

    UncoveredSegment segment;
    segment.startLine = s;
    segment.endLine = e;
    segment.code = code.text;
    segment.reason = ClassifyUncoveredReason(lines, s, e);
    if (!before.text.empty())
        segment.contextBefore = before.text;
    if (!after.text.empty())
        segment.contextAfter = after.text;
    segment.truncated = code.truncated || before.truncated || after.truncated;
    return segment;
}

// Without coverage the result carries just the path. Otherwise the uncovered executable lines are
// grouped into runs and built into segments up to the per-file limit.
SourceSnippets ReadSourceSnippets(const std::string& path, std::string_view bytes,
                                  const std::optional<FileCoverage>& coverage)
{
    SourceSnippets snippets;
    snippets.path = path;
    if (!coverage)
        return snippets;

    // Invalid bytes are replaced before splitting, so later cuts and snippets work on valid UTF-8.
    const std::vector<std::string> lines = SplitSourceLines(ToValidUtf8(bytes));
    std::vector<int32_t> uncovered;
    for (const auto& row : coverage->lines) {
        if (row.is_executable && row.execution_count == 0)
            uncovered.push_back(row.line_number);
    }
    const std::vector<LineRange> runs = GroupUncoveredLines(uncovered, SegmentRunLength);
    const size_t produced = std::min(runs.size(), static_cast<size_t>(MaxSegmentsPerFile));
    for (size_t i = 0; i < produced; ++i)
        snippets.segments.push_back(BuildUncoveredSegment(lines, runs[i]));

    // The totals come from the coverage record, so neither the segment limit nor a changed source
    // file alters them.
    snippets.totals = MakeCoverageTotals(coverage->linesTotal, coverage->linesCovered, coverage->coveragePercent);
    if (!uncovered.empty()) {
        const int32_t largest = *std::max_element(uncovered.begin(), uncovered.end());
        if (largest > 0 && static_cast<size_t>(largest) > lines.size())
            snippets.sourceWarning = fmt::format(
                "The file on disk has {} lines but the coverage database refers to line {}. The file has changed "
                "since coverage was collected, so these snippets do not match the code that was measured. Re-run "
                "coverage.",
                lines.size(), largest);
    }
    // The counts are set just when runs were left out, so that a cut list can be told from a
    // complete one.
    if (runs.size() > produced) {
        snippets.totalSegmentCount = static_cast<int32_t>(runs.size());
        snippets.returnedSegmentCount = static_cast<int32_t>(produced);
        snippets.omittedSegmentCount = static_cast<int32_t>(runs.size() - produced);
        snippets.perFileLimitReached = true;
    }
    return snippets;
}

} // namespace Mcp
