// Ignore-style path patterns: the match table, line parsing and loading
// patterns from a file.

#include "foundation/IgnoreFilter.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Utils::IgnoreFilter;

namespace {

// Pins down which paths a list of ignore patterns catches, how a line of text becomes a pattern,
// and how patterns are read from a file. Most cases sit in one table: a helper turns each row into
// a fresh filter by setting the base directory and adding the patterns in order, and a single test
// walks the rows. The base decides what an anchored or rooted pattern is compared with, and the
// order decides between patterns, since the last match wins. The remaining tests cover replacing
// the base per call, the parsed flags, the bare glob matcher, and the state left behind by loading
// and clearing.
struct MatchRow {
    // Order is significant, and a row needs at least one entry because the failure message reads
    // the first.
    std::vector<std::wstring> patterns;
    // May be empty, which means there is no base and a path is tried by its tails.
    std::wstring base;
    std::wstring path;
    bool ignored;
    // Printed when the row fails; it plays no part in the match.
    const char* why;
};

const MatchRow kMatchTable[] = {
    {{L"*.c"}, L"C:\\proj", L"C:\\proj\\src\\a.c", true, "not anchored: tried on the tail 'a.c'"},
    {{L"*.c"}, L"C:\\proj", L"C:\\proj\\src\\a.cpp", false, "no tail matches"},
    {{L"*.c"}, L"C:\\proj", L"C:\\proj", false, "the base itself is not under the base; no tail matches"},
    {{L"src/*.c"}, L"C:\\proj", L"C:\\proj\\src\\a.c", true, "anchored, matched against 'src/a.c'"},
    {{L"src/*.c"}, L"C:\\proj", L"C:\\proj\\lib\\src\\a.c", false, "anchored: only the whole relative path counts"},
    {{L"src/*.c"}, L"C:\\proj", L"D:\\other\\src\\a.c", true, "absolute path outside the base: tails are tried"},
    {{L"src/*.c"}, L"", L"C:\\proj\\lib\\src\\a.c", true, "no base: tails are tried"},
    {{L"/src"}, L"C:\\proj", L"C:\\proj\\src\\a.c", true, "rooted; the '/**' candidate covers the contents"},
    {{L"/src"}, L"C:\\proj", L"C:\\proj\\lib\\src\\a.c", false, "rooted: whole relative path only"},
    {{L"/src"}, L"C:\\proj", L"D:\\other\\src\\a.c", false, "rooted pattern, absolute path outside the base"},
    {{L"build/"}, L"C:\\proj", L"C:\\proj\\out\\build\\x.obj", true,
     "trailing '/' dropped; tail 'build/x.obj' matches 'build/**'"},
    {{L"build/"}, L"C:\\proj", L"C:\\proj\\build", true, "also matches a file named build"},
    {{L"**/gen/*.h"}, L"C:\\proj", L"C:\\proj\\a\\b\\gen\\x.h", true, "\"**/\" at any depth; not anchored"},
    {{L"third_party/**"}, L"C:\\proj", L"C:\\proj\\third_party\\z\\y.c", true, "everything below"},
    {{L"third_party/**"}, L"C:\\proj", L"C:\\proj\\third_party", false, "not the directory itself"},
    {{L"a/**/b.c"}, L"C:\\proj", L"C:\\proj\\a\\b.c", true, "\"**/\" may span no segment"},
    {{L"a/**/b.c"}, L"C:\\proj", L"C:\\proj\\a\\x\\y\\b.c", true, "or several"},
    {{L"*.c", L"!keep.c"}, L"C:\\proj", L"C:\\proj\\src\\keep.c", false, "last match wins: the negation"},
    {{L"!keep.c", L"*.c"}, L"C:\\proj", L"C:\\proj\\src\\keep.c", true, "last match wins: '*.c'"},
    {{L"SRC\\*.C"}, L"C:\\proj", L"c:\\PROJ\\src\\a.c", true, "case and separators do not matter"},
    {{L"file?.c"}, L"C:\\proj", L"C:\\proj\\file1.c", true, "'?' is one character"},
    {{L"a?b"}, L"C:\\proj", L"C:\\proj\\a\\b", false, "neither crosses a separator ('a?b')"},
    {{L"a*b"}, L"C:\\proj", L"C:\\proj\\a\\b", false, "neither crosses a separator ('a*b')"},
    {{L"a**b"}, L"C:\\proj", L"C:\\proj\\axb", false, "\"**\" only jumps to segment starts"},
    {{L"src/*/x.c"}, L"C:\\proj", L"C:\\proj\\src\\a\\b\\x.c", false, "the star stops at the separator"},
    {{L"src/*/x.c"}, L"C:\\proj", L"C:\\proj\\src\\a\\x\\x.c", true,
     "after the star is given up at a separator, the '/' after it is matched against the next separator"},
    {{L"[a-c]x.c"}, L"C:\\proj", L"C:\\proj\\bx.c", true, "range"},
    {{L"[!a-c]x.c"}, L"C:\\proj", L"C:\\proj\\dx.c", true, "negated range"},
    {{L"[!a-c]x.c"}, L"C:\\proj", L"C:\\proj\\bx.c", false, "negated range"},
    {{L"[abc.c"}, L"C:\\proj", L"C:\\proj\\[abc.c", false, "unclosed '[' never matches"},
    {{L"C:/sdk/*"}, L"C:\\proj", L"C:\\sdk\\inc\\x.h", true,
     "drive pattern on the full path; the '/**' candidate covers subfolders"},
    {{L"x.c"}, L"C:\\proj", L"C:\\projx\\x.c", true,
     "'C:\\projx' is not under 'C:\\proj' (no separator after the base); the tail 'x.c' matches"},
    {{L"# comment"}, L"C:\\proj", L"C:\\proj\\# comment", false, "comment line: no pattern at all"},
    {{L"  *.c  "}, L"C:\\proj", L"C:\\proj\\x.c", true, "surrounding blanks are trimmed"},
    // "./" and "../" lead from the base: the path is matched from there.
    {{L"./mylib.dll"}, L"C:\\proj", L"C:\\proj\\mylib.dll", true, "'./' is the base itself"},
    {{L".\\MyLib.dll"}, L"C:\\proj", L"c:\\PROJ\\mylib.dll", true, "'.\\' too, in any case"},
    {{L"./mylib.dll"}, L"C:\\proj", L"C:\\proj\\sub\\mylib.dll", false, "only the base's own file"},
    {{L"./mylib.dll"}, L"C:\\proj", L"D:\\other\\mylib.dll", false, "a path outside the base"},
    {{L"./bin/*.dll"}, L"C:\\proj", L"C:\\proj\\bin\\a.dll", true, "a folder below the base"},
    {{L"././bin//*.dll"}, L"C:\\proj", L"C:\\proj\\bin\\a.dll", true, "repeated './' and '/'"},
    {{L"./"}, L"C:\\proj", L"C:\\proj\\bin\\a.dll", true, "'./' alone: everything below the base"},
    {{L"./"}, L"C:\\proj", L"C:\\other\\a.dll", false, "and nothing else"},
    {{L"../lib/*.dll"}, L"C:\\proj\\cfg", L"C:\\proj\\lib\\a.dll", true, "'../' is the base's parent"},
    {{L"../lib/*.dll"}, L"C:\\proj\\cfg", L"C:\\proj\\cfg\\lib\\a.dll", false, "not the base"},
    {{L"../../x.dll"}, L"C:\\a\\b\\c", L"C:\\a\\x.dll", true, "two folders up"},
    {{L"./../x.dll"}, L"C:\\a\\b", L"C:\\a\\x.dll", true, "'./' then '../'"},
    {{L"../../../x.dll"}, L"C:\\a", L"C:\\x.dll", true, "no higher than the drive's root"},
    {{L"*.dll", L"!./keep.dll"}, L"C:\\proj", L"C:\\proj\\keep.dll", false, "negated, from the base"},
    {{L"..x.dll"}, L"C:\\proj", L"C:\\proj\\sub\\..x.dll", true, "'..' without a separator is a name"},
};

// Adds the patterns in the order given, which the negation rows depend on, and returns the filter
// by value so that a test can query it in the same expression.
IgnoreFilter MakeFilter(const std::vector<std::wstring>& patterns, const std::wstring& base)
{
    IgnoreFilter filter;
    filter.SetBaseDirectory(base);
    for (const auto& pattern : patterns)
        filter.AddPattern(pattern);
    return filter;
}

} // namespace

TEST(IgnorePatterns, MatchTable)
{
    for (const auto& row : kMatchTable) {
        // A new filter for each row keeps patterns and base from leaking into the next. It is not
        // const because the row's patterns are added to it again below.
        IgnoreFilter filter = MakeFilter(row.patterns, row.base);
        EXPECT_EQ(filter.IsIgnored(row.path), row.ignored)
            << "pattern '" << Utils::ToUtf8(row.patterns.front()) << "' (" << row.patterns.size()
            << " patterns), base '" << Utils::ToUtf8(row.base) << "', path '" << Utils::ToUtf8(row.path)
            << "': " << row.why;
        // Adding every pattern a second time changes nothing.
        for (const auto& pattern : row.patterns)
            filter.AddPattern(pattern);
        // Repeating the whole list keeps the same pattern last among those that match: '*.c',
        // '!keep.c', '*.c', '!keep.c' still ends in the negation. Repeating only part of a list
        // could change the outcome.
        EXPECT_EQ(filter.IsIgnored(row.path), row.ignored) << "patterns added twice: " << row.why;
    }
}

TEST(IgnorePatterns, OverrideBaseReplacesOwnBase)
{
    IgnoreFilter filter = MakeFilter({L"src/*.c"}, L"C:\\elsewhere");
    // The false answer depends on the base passed in. Against C:\proj the relative path is
    // 'lib/src/a.c', which the anchored pattern does not match. Against the filter's own
    // C:\elsewhere the path would lie outside the base, its tails would be tried, and 'src/a.c'
    // would match.
    EXPECT_FALSE(filter.IsIgnored(L"C:\\proj\\lib\\src\\a.c", L"C:\\proj"));
    EXPECT_TRUE(filter.IsIgnored(L"C:\\proj\\src\\a.c", L"C:\\proj"));
    // A base given with '/' separators and a trailing separator is the same base.
    EXPECT_TRUE(MakeFilter({L"/src"}, L"c:/PROJ/").IsIgnored(L"C:\\proj\\src\\a.c"));
}

TEST(IgnorePatterns, ParsedLines)
{
    struct Row {
        std::wstring line;
        // False means the line leaves no pattern behind; the columns after it are then left at
        // their defaults and not checked.
        bool yields;
        std::wstring text;
        bool negated, anchored, rooted;
    };
    // Marks are taken off from the front. '!/lib' loses '!' and becomes negated, then loses '/'
    // and becomes rooted and anchored, leaving 'lib'. Only one '!' is consumed, so '!!a' keeps
    // '!a' as its text. A '#' starts a comment only as the first character after blanks, and a
    // line with nothing left after its marks is dropped.
    const Row rows[] = {
        {L"!", false},
        {L"/", false},
        {L"!/", false},
        {L"   ", false},
        {L"\\", false},
        {L"", false},
        {L"\t# note", false},
        {L"*.c\r\n", true, L"*.c", false, false, false},
        {L"!!a", true, L"!a", true, false, false},
        {L"build/", true, L"build", false, false, false},
        {L"/src/", true, L"src", false, true, true},
        {L"src\\gen\\*.h", true, L"src/gen/*.h", false, true, false},
        {L"**/gen/*.h", true, L"**/gen/*.h", false, false, false},
        {L"C:\\sdk\\*", true, L"C:/sdk/*", false, false, false},
        {L"!/lib", true, L"lib", true, true, true},
        {L"a#b", true, L"a#b", false, false, false},
    };
    for (const auto& row : rows) {
        IgnoreFilter filter;
        filter.AddPattern(row.line);
        if (!row.yields) {
            EXPECT_FALSE(filter.HasPatterns()) << "line '" << Utils::ToUtf8(row.line) << "'";
            // There is no pattern to inspect, so the checks below must be skipped for this row.
            continue;
        }
        // Has to be fatal: the next statement takes the first element, which does not exist if the
        // line was dropped.
        ASSERT_EQ(filter.GetPatterns().size(), 1u) << "line '" << Utils::ToUtf8(row.line) << "'";
        const auto& pattern = filter.GetPatterns().front();
        EXPECT_EQ(pattern.text, row.text) << Utils::ToUtf8(row.line);
        EXPECT_EQ(pattern.negated, row.negated) << Utils::ToUtf8(row.line);
        EXPECT_EQ(pattern.anchored, row.anchored) << Utils::ToUtf8(row.line);
        EXPECT_EQ(pattern.rooted, row.rooted) << Utils::ToUtf8(row.line);
    }
}

TEST(IgnorePatterns, EmptyFilterOrPathMatchesNothing)
{
    IgnoreFilter empty;
    EXPECT_FALSE(empty.IsIgnored(L"C:\\proj\\a.c"));
    // '*' would match any name, so only the empty path can explain the false here; the next check
    // uses the same pattern on a real path.
    EXPECT_FALSE(MakeFilter({L"*"}, L"C:\\proj").IsIgnored(L""));
    EXPECT_TRUE(MakeFilter({L"*"}, L"C:\\proj").IsIgnored(L"C:\\proj\\a.c"));
}

TEST(IgnorePatterns, MultiLineTextAndClear)
{
    IgnoreFilter filter;
    filter.SetBaseDirectory(L"C:\\proj");
    // Five lines with mixed endings, the last without any. The comment and the blank line yield
    // nothing, which leaves three patterns.
    filter.AddPatterns(L"# generated files\n*.obj\r\n\n!keep.obj\nout/");
    EXPECT_EQ(filter.GetPatterns().size(), 3u);
    EXPECT_TRUE(filter.IsIgnored(L"C:\\proj\\x\\a.obj"));
    // Both '*.obj' and the later '!keep.obj' match; the later one decides.
    EXPECT_FALSE(filter.IsIgnored(L"C:\\proj\\x\\keep.obj"));
    EXPECT_TRUE(filter.IsIgnored(L"C:\\proj\\out\\readme.txt"));
    filter.Clear();
    EXPECT_FALSE(filter.HasPatterns());
    // Clearing also forgets the base directory, so a filter that is reused needs its base set
    // again before anchored patterns mean the same thing.
    EXPECT_TRUE(filter.GetBaseDirectory().empty());
}

TEST(IgnorePatterns, GlobRules)
{
    struct Row {
        const wchar_t* text;
        const wchar_t* pattern;
        bool match;
    };
    const Row rows[] = {
        {L"abc", L"abc", true},       {L"abc", L"a*", true},          {L"a/c", L"a*", false},
        {L"a/b/c", L"a/**", true},    {L"a", L"a/**", false},         {L"x/y/z.h", L"**/z.h", true},
        {L"z.h", L"**/z.h", true},    {L"a]", L"[]]", false},         {L"b", L"[]b", false},
        {L"-", L"[a-]", true},        {L"a/b", L"a[/]b", false},      {L"ab", L"a***", true},
        {L"", L"*", true},            {L"", L"", true},               {L"a", L"", false},
    };
    // The text comes first and the pattern second; both are wide strings, so swapped arguments
    // would still compile.
    for (const auto& row : rows)
        EXPECT_EQ(IgnoreFilter::GlobMatch(row.text, row.pattern), row.match)
            << "text '" << Utils::ToUtf8(row.text) << "' pattern '" << Utils::ToUtf8(row.pattern) << "'";
}

TEST(IgnorePatterns, LoadFromFile)
{
    TestSupport::TempDir dir;
    const auto file = dir / L".ignore";
    // Windows line endings and a line of blanks check that neither a carriage return nor spaces
    // end up in a pattern.
    TestSupport::WriteFileText(file, "# build output\r\n\r\nout/\r\n*.tmp\r\n   \r\n!keep.tmp\r\n");

    IgnoreFilter filter;
    // Added before the load to show that loading joins the existing patterns instead of replacing
    // them.
    filter.AddPattern(L"*.log");
    ASSERT_TRUE(filter.LoadFromFile(file.wstring()));
    // Patterns held before stay; the file's three join them.
    EXPECT_EQ(filter.GetPatterns().size(), 4u);
    // Loading also sets the base to the folder of the file, so its relative patterns start there.
    // Both sides are converted to UTF-8 to give a readable message on failure.
    EXPECT_EQ(Utils::ToUtf8(filter.GetBaseDirectory()), Utils::ToUtf8(dir.Path().wstring()));

    const std::wstring base = dir.Path().wstring();
    EXPECT_TRUE(filter.IsIgnored(base + L"\\out\\a.obj"));
    EXPECT_TRUE(filter.IsIgnored(base + L"\\x\\a.tmp"));
    EXPECT_FALSE(filter.IsIgnored(base + L"\\x\\keep.tmp"));
    // This pattern did not come from the file, yet it is applied under the base that the file set.
    EXPECT_TRUE(filter.IsIgnored(base + L"\\x\\run.log"));

    IgnoreFilter missing;
    // A missing file is reported by the return value, and the filter stays without patterns.
    EXPECT_FALSE(missing.LoadFromFile((dir / L"absent.ignore").wstring()));
    EXPECT_FALSE(missing.HasPatterns());
}

TEST(IgnorePatterns, LoadFromFileReportsCountOfThatFile)
{
    TestSupport::TempDir dir;
    const auto file = dir / L"patterns.txt";
    TestSupport::WriteFileText(file, "a\n# c\nb\n");
    const auto log = dir / L"test.log";
    Log::Options options;
    // The most detailed level, so the test does not depend on the level at which the two messages
    // are written.
    options.level = Log::Level::Trace;
    options.file = log.wstring();
    Log::Initialize(options);

    IgnoreFilter filter;
    // With 'z' already held the filter ends up with three patterns. The message must still say 2,
    // the number read from this file: 'a' and 'b', without the comment line.
    filter.AddPattern(L"z");
    ASSERT_TRUE(filter.LoadFromFile(file.wstring()));
    EXPECT_FALSE(filter.LoadFromFile((dir / L"none").wstring()));
    // Logging is ended before the log is read back, so the checks below do not depend on output
    // still waiting to be written.
    Log::Shutdown();

    const std::string text = TestSupport::ReadFileText(log);
    EXPECT_NE(text.find("Loaded 2 patterns from ignore file: " + Utils::ToUtf8(file.wstring())), std::string::npos)
        << text;
    // Only the fixed start of the message is compared; the path after it is not checked.
    EXPECT_NE(text.find("Ignore file does not exist: "), std::string::npos) << text;
}
