// The ".quarrow.yaml" settings file: keys, kinds, defaults, path resolution,
// per-target entries and the errors a broken file reports.

#include "foundation/CoverageSettings.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Paths = std::vector<std::wstring>;

// Begins with the quote that closes the echoed value, so an expected message is the prefix, the
// value as shown and this tail.
const std::string kInvalidLevelTail = "'. Valid values (case-insensitive): TRACE, DEBUG, INFO, WARN, ERROR, NONE";

// Loads a text that is expected to be accepted. The check is an EXPECT because ASSERT macros
// cannot be used in a function that returns a value; after a failure the caller still goes on with
// whatever the load left behind.
CoverageSettings Load(const std::string& yaml, const std::wstring& base = L"C:\\repo")
{
    CoverageSettings settings;
    EXPECT_TRUE(settings.LoadFromYaml(yaml, base)) << settings.lastError << "\n" << yaml;
    return settings;
}

// Joins a list into one comparable text with a semicolon after each path: a and b give "a;b;". An
// empty list gives "", which differs from a list holding one empty path, ";".
std::string Narrow(const Paths& paths)
{
    std::string text;
    for (const auto& path : paths)
        text += Utils::ToUtf8(path) + ";";
    return text;
}

// The texts of the warnings are these, in line order, and each names the
// line it is filed under.
void ExpectWarnings(const CoverageSettings& s, const std::vector<std::string>& expected, const std::string& yaml)
{
    std::vector<std::string> texts;
    for (const auto& warning : s.warnings) {
        texts.push_back(warning.text);
        EXPECT_NE(warning.text.find(" at line " + std::to_string(warning.line) + " "), std::string::npos)
            << warning.text;
    }
    // Comparing the whole vectors also checks count and order, so an empty expected list demands
    // that there are no warnings.
    EXPECT_EQ(texts, expected) << yaml;
}

using Check = std::function<void(const CoverageSettings&)>;

// A text that loads with these warnings and then passes its check.
struct WarningCase {
    // Shown by SCOPED_TRACE with each failure of the case, which is how a failing row of a table
    // is found.
    std::string name;
    std::string yaml;  // line 1 is the first line of the text
    // Complete and in the order of the lines in the text, as ExpectWarnings compares the lists
    // element by element.
    std::vector<std::string> warnings;
    Check check;
};

void ExpectLoadsWithWarnings(const std::vector<WarningCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets settings of its own, so nothing carries over from one row to the next.
        CoverageSettings s = Load(c.yaml);
        ExpectWarnings(s, c.warnings, c.yaml);
        // An ASSERT that fails inside the check returns from that function only, so the remaining
        // cases still run.
        c.check(s);
    }
}

} // namespace

// One text with each section filled in, mixed with values that have to be passed over: a nested
// list among the baselines, a map among the patterns, a scalar among the targets and an unknown
// key. Only the values are checked here; the warnings for such input have tests further down.
TEST(SettingsFile, EveryKeyWithItsKind)
{
    const std::string yaml = R"(
version: 3
source_root: src
baseline:
  - ../bin/old.exe
  - [nested, ignored]
coverage:
  default:
    files:
      include: ["src/**", "include/**"]
      exclude: ["third_party/**"]
    functions:
      include: ["App::*"]
      exclude: ["*Mock*", {not: scalar}]
    modules:
      include: ["*.dll"]
      exclude: ["vendor*"]
    baseline: [D:\x\b.exe]
  targets:
    - target: app.exe
      files: {include: [app/**]}
      settings: {follow_children: true}
      baseline: [old/app.exe]
    - target: tool.exe
      type: override
      functions: {include: ["Tool::*"]}
    - just a scalar
settings:
  log_level: info
  log_file: logs/run.log
  follow_children: yes
unknown_key: {whatever: 1}
)";
    CoverageSettings s = Load(yaml);
    EXPECT_EQ(s.version, 3);
    EXPECT_TRUE(s.lastError.empty());
    EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), "C:\\repo\\src");
    // The top-level list comes first and the one under coverage.default is appended.
    // "../bin/old.exe" climbs out of C:\repo to C:\bin, the absolute path stays, and the nested
    // list adds nothing.
    EXPECT_EQ(Narrow(s.baseline), "C:\\bin\\old.exe;D:\\x\\b.exe;");
    // Patterns are kept as written, unlike baselines, which are resolved to full paths at load.
    EXPECT_EQ(Narrow(s.defaultFilters.filesInclude), "src/**;include/**;");
    EXPECT_EQ(Narrow(s.defaultFilters.filesExclude), "third_party/**;");
    EXPECT_EQ(Narrow(s.defaultFilters.functionsInclude), "App::*;");
    EXPECT_EQ(Narrow(s.defaultFilters.functionsExclude), "*Mock*;");
    EXPECT_EQ(Narrow(s.defaultFilters.modulesInclude), "*.dll;");
    EXPECT_EQ(Narrow(s.defaultFilters.modulesExclude), "vendor*;");
    // The level is stored in upper case, whatever the case in the file.
    EXPECT_EQ(s.logLevel, "INFO");
    EXPECT_EQ(Utils::ToUtf8(s.logFile), "logs/run.log"); // stored as written
    EXPECT_TRUE(s.followChildren);
    EXPECT_EQ(Utils::ToUtf8(s.baseFolder), "C:\\repo");

    // The list has three elements, but the scalar one makes no entry.
    ASSERT_EQ(s.targets.size(), 2u);
    const TargetSettings& app = s.targets[0];
    EXPECT_EQ(Utils::ToUtf8(app.target), "app.exe");
    // 0 means that the entry extends the defaults, which is also the result when no type is given;
    // "type: override" gives 1.
    EXPECT_EQ(app.overrides, 0u);
    EXPECT_EQ(Narrow(app.filters.filesInclude), "app/**;");
    EXPECT_TRUE(app.filters.filesExclude.empty());
    // Has to be an ASSERT, as reading an empty optional on the next line would be undefined.
    ASSERT_TRUE(app.followChildren.has_value());
    EXPECT_TRUE(*app.followChildren);
    EXPECT_TRUE(app.hasBaseline);
    EXPECT_EQ(Narrow(app.baseline), "C:\\repo\\old\\app.exe;");
    const TargetSettings& tool = s.targets[1];
    EXPECT_EQ(tool.overrides, 1u);
    // An empty optional means that the entry says nothing on the matter, which is different from
    // false: FollowChildren then falls back to the global value.
    EXPECT_FALSE(tool.followChildren.has_value());
    EXPECT_FALSE(tool.hasBaseline);

    // The stored file filters are built from the default files lists.
    EXPECT_EQ(s.filesIncludeFilter.GetPatterns().size(), 2u);
    EXPECT_EQ(s.filesExcludeFilter.GetPatterns().size(), 1u);
    EXPECT_EQ(Utils::ToUtf8(s.filesIncludeFilter.GetBaseDirectory()), "C:\\repo");
}

TEST(SettingsFile, DefaultsOfAnEmptyOrMinimalFile)
{
    // Blank texts load successfully but leave version at 0, while a text with any content and no
    // version key gets 1, as the checks after the loop show. Even a lone comment counts as
    // content.
    for (const std::string blank : {"", "   ", "\r\n\t\n  \r\n"}) {
        CoverageSettings s;
        ASSERT_TRUE(s.LoadFromYaml(blank, L"C:\\repo"));
        EXPECT_EQ(s.version, 0);
        EXPECT_FALSE(s.defaultFilters.HasAny());
        EXPECT_TRUE(s.targets.empty());
        EXPECT_TRUE(s.baseline.empty());
        EXPECT_TRUE(s.sourceRoot.empty());
        EXPECT_TRUE(s.logLevel.empty());
        EXPECT_FALSE(s.followChildren);
    }
    EXPECT_EQ(Load("coverage:\n").version, 1);
    EXPECT_EQ(Load("# only a comment\n").version, 1);
    CoverageSettings s = Load("coverage: {}\n");
    EXPECT_EQ(s.version, 1);
    EXPECT_TRUE(s.logFile.empty());
    // With no entry for the target and no global setting the answer is false.
    EXPECT_FALSE(s.FollowChildren(L"app.exe"));
}

// Covers the forms a path can take in the file. A relative path is appended to the settings
// folder, a leading separator takes only the drive from it, and a full drive or UNC path ignores
// it.
TEST(SettingsFile, PathsResolveAgainstTheSettingsFolder)
{
    struct Row {
        const char* written;
        const char* resolved;
    };
    // In each row forward slashes become backslashes and dot segments are folded, while the case
    // of the drive letter stays: "d:/x/./y/../b.exe" gives "d:\x\b.exe". "C:sub\c.exe" has a drive
    // but no root and is taken from the settings folder, not from the current directory of drive
    // C.
    const Row rows[] = {
        {"src", "C:\\repo\\src"},
        {"..\\bin\\old.exe", "C:\\bin\\old.exe"},
        {"../bin/old.exe", "C:\\bin\\old.exe"},
        {"/tools/a.exe", "C:\\tools\\a.exe"},
        {"\\tools\\a.exe", "C:\\tools\\a.exe"},
        {"D:\\x\\b.exe", "D:\\x\\b.exe"},
        {"d:/x/./y/../b.exe", "d:\\x\\b.exe"},
        {"\\\\server\\share\\b.exe", "\\\\server\\share\\b.exe"},
        {"C:sub\\c.exe", "C:\\repo\\sub\\c.exe"},
        {"./a/b/../c.exe", "C:\\repo\\a\\c.exe"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Utils::ToUtf8(CoverageSettings::ResolvePath(row.written, L"C:\\repo")), row.resolved)
            << row.written;
    // A UNC settings folder: a path that begins with a separator keeps the server.
    EXPECT_EQ(Utils::ToUtf8(CoverageSettings::ResolvePath("x\\y.exe", L"\\\\srv\\share\\repo")),
              "\\\\srv\\share\\repo\\x\\y.exe");

    // The same rules reached through the keys of a file. From C:\repo, "..\co" gives C:\co and
    // "/t/b.exe" keeps just the drive, giving C:\t\b.exe.
    CoverageSettings s = Load("source_root: ..\\co\nbaseline: [a.exe, /t/b.exe]\n"
                              "coverage:\n  default:\n    baseline: [../c.exe]\n");
    EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), "C:\\co");
    EXPECT_EQ(Narrow(s.baseline), "C:\\repo\\a.exe;C:\\t\\b.exe;C:\\c.exe;");
    // An empty source_root sets none.
    EXPECT_TRUE(Load("source_root: ''\n").sourceRoot.empty());
}

TEST(SettingsFile, LogLevel)
{
    EXPECT_EQ(Load("settings:\n  log_level: warn\n").logLevel, "WARN");
    EXPECT_EQ(Load("settings:\n  log_level: Trace\n").logLevel, "TRACE");
    // An empty level is accepted and means that none was set, so it is no error, unlike an unknown
    // word.
    EXPECT_EQ(Load("settings:\n  log_level: ''\n").logLevel, "");
    EXPECT_EQ(Load("settings:\n  log_level: [warn]\n").logLevel, ""); // not a scalar: ignored

    // An unknown level fails the whole load, where most other wrong values only leave a warning.
    // The single quotes in the text below keep the leading blank of " warn", which is not trimmed
    // and so makes the name invalid.
    for (const std::string bad : {"Verbose", "FATAL", "fatal", " warn"}) {
        CoverageSettings s;
        EXPECT_FALSE(s.LoadFromYaml("settings:\n  log_level: '" + bad + "'\n", L"C:\\repo")) << bad;
        // The value is quoted as written, not in the upper case that a valid level is stored in.
        EXPECT_EQ(s.lastError, "Invalid settings.log_level '" + bad + kInvalidLevelTail);
    }
}

TEST(SettingsFile, TargetEntries)
{
    CoverageSettings s = Load(R"(
coverage:
  targets:
    - target: ''
      functions: {include: [x]}
    - functions: {include: [y]}
    - target: app.exe
      type: Override
      functions: {include: [first]}
    - target: app.exe
      type: override
      functions: {include: [second]}
    - target: lib.exe
      files: [not, a, map]
      functions: {include: notasequence, exclude: [ok]}
)");
    // Five entries are written and three stay: the one with an empty name and the one without a
    // target are dropped together with their filters.
    ASSERT_EQ(s.targets.size(), 3u);
    EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "app.exe");
    EXPECT_EQ(s.targets[0].overrides, 0u); // "Override" is not "override"
    EXPECT_EQ(s.targets[1].overrides, 1u);
    // The sum is 0, which converts to false: a list where the include and exclude map belongs
    // gives no file patterns at all.
    EXPECT_FALSE(s.targets[2].filters.filesInclude.size() + s.targets[2].filters.filesExclude.size());
    EXPECT_TRUE(s.targets[2].filters.functionsInclude.empty());
    // The scalar given for include is ignored, but the exclude list beside it still counts.
    EXPECT_EQ(Narrow(s.targets[2].filters.functionsExclude), "ok;");
    // Only the first entry of a name is used.
    EXPECT_EQ(Narrow(s.GetFilters(L"app.exe").functionsInclude), "first;");
}

TEST(SettingsFile, TargetsFallBackToDefaultTargets)
{
    // Ends with a line break, so text appended with an indent of two becomes a key of coverage,
    // beside default and not inside it.
    const std::string fallback = R"(
coverage:
  default:
    targets:
      - target: fallback.exe
)";
    // A map is not a list of targets, so coverage.targets counts as absent here and the list under
    // default is used.
    CoverageSettings s = Load(fallback + "  targets: {target: map.exe}\n");
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "fallback.exe");

    s = Load(fallback);
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "fallback.exe");

    // A sequence under coverage.targets wins.
    s = Load(fallback + "  targets:\n    - target: main.exe\n");
    // The two lists are not merged: fallback.exe does not appear beside main.exe.
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "main.exe");
}

TEST(SettingsFile, BaselineTargets)
{
    CoverageSettings s = Load(R"(
baseline: [g1.exe]
coverage:
  default:
    baseline: [g2.exe]
  targets:
    - target: add.exe
      baseline: [a.exe]
    - target: replace.exe
      type: override
      baseline: [r.exe]
    - target: empty.exe
      type: override
      baseline: single.exe
    - target: none.exe
      type: override
)");
    // An empty target name matches no entry and gives the global list: the top-level baselines
    // followed by those of coverage.default.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"")), "C:\\repo\\g1.exe;C:\\repo\\g2.exe;");
    // An entry that extends adds its own list after the global one.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"add.exe")), "C:\\repo\\g1.exe;C:\\repo\\g2.exe;C:\\repo\\a.exe;");
    // An override with a baseline replaces the global list instead of adding to it.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"replace.exe")), "C:\\repo\\r.exe;");
    // A scalar baseline still marks the entry as having one: an empty list.
    EXPECT_TRUE(s.targets[2].hasBaseline);
    // The empty list of an override still replaces the global one, so nothing is left. This is why
    // hasBaseline is kept apart from the list itself.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"empty.exe")), "");
    // An override without a baseline key has nothing to replace the list with, so the global
    // baselines stay in force.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"none.exe")), "C:\\repo\\g1.exe;C:\\repo\\g2.exe;");
    // Entry names are matched with case here: ADD.EXE does not find add.exe and gets only the
    // global list.
    EXPECT_EQ(Narrow(s.GetBaselineTargets(L"ADD.EXE")), "C:\\repo\\g1.exe;C:\\repo\\g2.exe;");
}

// A single value of the wrong kind (a word where a number or true or false
// is wanted, a list or a map where one text is) is read as absent with a
// warning, and the keys around it load.
TEST(SettingsFile, ScalarsOfTheWrongKindAreIgnoredAtTheirKey)
{
    const std::string after = "source_root: src\ncoverage:\n  default:\n    files: {include: [a]}\n";
    const Check restLoaded = [](const CoverageSettings& s) {
        EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), "C:\\repo\\src");
        EXPECT_EQ(Narrow(s.defaultFilters.filesInclude), "a;");
        EXPECT_TRUE(s.filesIncludeFilter.HasPatterns());
    };
    // An ignored version ends up as 1, the same as a missing one. The capture by reference is
    // valid because the checks run inside the call below, while these locals are alive.
    const Check versionIsOne = [&](const CoverageSettings& s) {
        EXPECT_EQ(s.version, 1);
        restLoaded(s);
    };
    // A word, a list, a fraction and 99999999999, which is too large for a 32-bit integer, all get
    // this one message.
    const std::string notANumber = "'version' at line 1 must be a whole number; it is ignored";
    ExpectLoadsWithWarnings({
        {"version: a word", "version: abc\n" + after, {notANumber}, versionIsOne},
        {"version: a list", "version: [1]\n" + after, {notANumber}, versionIsOne},
        {"version: a fraction", "version: 1.5\n" + after, {notANumber}, versionIsOne},
        {"version: out of range", "version: 99999999999\n" + after, {notANumber}, versionIsOne},
        {"follow_children after the rest", after + "settings:\n  log_level: warn\n  follow_children: maybe\n",
         {"'follow_children' at line 7 must be true or false; it is ignored"},
         [&](const CoverageSettings& s) {
             // The word "maybe" leaves the default, false, in place, and the level in the same
             // block is still read.
             EXPECT_FALSE(s.followChildren);
             EXPECT_EQ(s.logLevel, "WARN");
             restLoaded(s);
         }},
        {"follow_children before the rest", "settings:\n  follow_children: maybe\n  log_file: run.log\n" + after,
         {"'follow_children' at line 2 must be true or false; it is ignored"},
         [&](const CoverageSettings& s) {
             EXPECT_EQ(Utils::ToUtf8(s.logFile), "run.log");
             restLoaded(s);
         }},
        {"follow_children of a target entry",
         R"(settings:
  follow_children: true
coverage:
  targets:
    - target: a.exe
      settings: {follow_children: often}
      functions: {include: [A::*]}
    - target: b.exe
      settings:
        follow_children: false
)",
         {"'follow_children' at line 6 must be true or false; it is ignored"},
         [](const CoverageSettings& s) {
             ASSERT_EQ(s.targets.size(), 2u);
             // The bad word has to leave the optional empty and not false: the global value is
             // true, and a stored false would hide it in the FollowChildren check below.
             EXPECT_FALSE(s.targets[0].followChildren.has_value());
             EXPECT_EQ(Narrow(s.targets[0].filters.functionsInclude), "A::*;");
             EXPECT_TRUE(s.FollowChildren(L"a.exe")); // the global value
             // A valid false of an entry wins over the global true.
             EXPECT_FALSE(s.FollowChildren(L"b.exe"));
         }},
        {"target and type",
         R"(coverage:
  targets:
    - target: [a, b]
      functions: {include: [dropped]}
    - target: {a: 1}
    - target: c.exe
      type: [x]
      functions: {include: [C::*]}
    - target: d.exe
      type: {override: 1}
      baseline: [d0.exe]
    - target: e.exe
      type: override
    - target: f.exe
      type: extend
    - target: g.exe
      type: "q\nz"
    - target: h.exe
      type: Override
    - target: i.exe
      type: ''
)",
         {"'target' at line 3 must be a file name; the entry is ignored",
          "'target' at line 5 must be a file name; the entry is ignored",
          "'type' at line 7 must be override or extend; it is ignored",
          "'type' at line 10 must be override or extend; it is ignored",
          "'type' at line 17 must be override or extend; it is ignored",
          "'type' at line 19 must be override or extend; it is ignored",
          "'type' at line 21 must be override or extend; it is ignored"},
         [](const CoverageSettings& s) {
             // Nine entries are written. The two whose target is a list or a map are dropped
             // whole, so index 0 is c.exe.
             ASSERT_EQ(s.targets.size(), 7u);
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "c.exe");
             // A bad type costs only the type: the entry stays, extends the defaults and keeps its
             // functions list.
             EXPECT_EQ(s.targets[0].overrides, 0u);
             EXPECT_EQ(Narrow(s.targets[0].filters.functionsInclude), "C::*;");
             EXPECT_EQ(s.targets[1].overrides, 0u);
             // The baseline that follows the bad type in d.exe is still read.
             EXPECT_TRUE(s.targets[1].hasBaseline);
             // Index 2 is e.exe, the only entry here that spells "override" exactly.
             EXPECT_EQ(s.targets[2].overrides, 1u);
             // A word that is neither extends, as extend does.
             for (size_t i = 3; i < 7; ++i)
                 EXPECT_EQ(s.targets[i].overrides, 0u) << Utils::ToUtf8(s.targets[i].target);
             // No element of the list [a, b] is taken for a target name, so the filters of that
             // dropped entry cannot be reached through "a".
             EXPECT_TRUE(s.GetFilters(L"a").functionsInclude.empty());
         }},
        // Numbers and words are texts where a text is wanted, as they always
        // were; a type is one of its two words all the same.
        {"numbers and words where a text is wanted", "version: 0x10\ncoverage:\n  targets:\n    - target: 7\n      type: 5\n"
         "settings: {follow_children: yes}\n",
         {"'type' at line 5 must be override or extend; it is ignored"},
         [](const CoverageSettings& s) {
             // 0x10 is a whole number in hexadecimal form, so it is read as 16 without a warning.
             EXPECT_EQ(s.version, 16);
             ASSERT_EQ(s.targets.size(), 1u);
             // An unquoted 7 serves as a name where a name is wanted; only the type, which must be
             // one of two words, refuses the 5.
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "7");
             EXPECT_EQ(s.targets[0].overrides, 0u);
             EXPECT_TRUE(s.followChildren);
         }},
    });
}

// yaml-cpp keeps every key of a map, and a lookup by name finds the first:
// that one is read, and each later one is reported.
TEST(SettingsFile, RepeatedKeysKeepTheFirstAndAreReported)
{
    ExpectLoadsWithWarnings({
        {"top level: the second coverage would measure nothing",
         R"(coverage:
  default:
    files: {include: ["*.c"]}
version: 2
coverage:
  default:
    files: {include: [nothing.x]}
version: 3
)",
         {"'coverage' at line 5 repeats the key of line 1; the later one is ignored",
          "'version' at line 8 repeats the key of line 4; the later one is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_EQ(Narrow(s.defaultFilters.filesInclude), "*.c;");
             EXPECT_EQ(s.version, 2);
         }},
        {"coverage, default and their lists",
         R"(coverage:
  default:
    functions:
      include: [App::*]
      exclude: [Mock*]
      include: [Other::*]
    functions: {include: [Third::*]}
    baseline: [a.exe]
    baseline: [b.exe]
  default: {files: {include: [x]}}
  targets:
    - target: app.exe
  targets:
    - target: other.exe
)",
         {"'include' at line 6 repeats the key of line 4; the later one is ignored",
          "'functions' at line 7 repeats the key of line 3; the later one is ignored",
          "'baseline' at line 9 repeats the key of line 8; the later one is ignored",
          "'default' at line 10 repeats the key of line 2; the later one is ignored",
          "'targets' at line 13 repeats the key of line 11; the later one is ignored"},
         [](const CoverageSettings& s) {
             // Neither the second include in the same map nor the second functions map adds to the
             // list: the first value stands alone and nothing is merged.
             EXPECT_EQ(Narrow(s.defaultFilters.functionsInclude), "App::*;");
             EXPECT_EQ(Narrow(s.defaultFilters.functionsExclude), "Mock*;");
             // The files list is found only in the later default map, so an empty filter shows
             // that this map was not read.
             EXPECT_FALSE(s.filesIncludeFilter.HasPatterns());
             EXPECT_EQ(Narrow(s.baseline), "C:\\repo\\a.exe;");
             ASSERT_EQ(s.targets.size(), 1u);
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "app.exe");
         }},
        {"a target entry and its settings",
         R"(coverage:
  targets:
    - target: app.exe
      type: override
      target: tool.exe
      type: extend
      settings:
        follow_children: true
        follow_children: false
      settings: {follow_children: false}
      modules: {include: [a.dll], include: [b.dll]}
)",
         {"'target' at line 5 repeats the key of line 3; the later one is ignored",
          "'type' at line 6 repeats the key of line 4; the later one is ignored",
          "'follow_children' at line 9 repeats the key of line 8; the later one is ignored",
          "'settings' at line 10 repeats the key of line 7; the later one is ignored",
          "'include' at line 11 repeats the key of line 11; the later one is ignored"},
         [](const CoverageSettings& s) {
             // The entry is named by its first target key; tool.exe neither renames it nor makes a
             // second entry.
             ASSERT_EQ(s.targets.size(), 1u);
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "app.exe");
             EXPECT_EQ(s.targets[0].overrides, 1u);
             // False is given twice later, once in the same settings map and once in a repeated
             // one, and neither replaces the first true.
             EXPECT_TRUE(s.FollowChildren(L"app.exe"));
             EXPECT_EQ(Narrow(s.targets[0].filters.modulesInclude), "a.dll;");
         }},
        {"settings, with a null first value: the key is still the first one",
         R"(settings:
  log_level: error
  log_file:
  log_level: trace
  log_file: late.log
)",
         {"'log_level' at line 4 repeats the key of line 2; the later one is ignored",
          "'log_file' at line 5 repeats the key of line 3; the later one is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_EQ(s.logLevel, "ERROR");
             // A key with a null value still counts as the first one. The later late.log is
             // therefore reported as a repeat and does not fill the gap.
             EXPECT_TRUE(s.logFile.empty());
         }},
        {"unknown keys are reported as unknown each time, and a later value is not read at all",
         R"(colour: red
colour: blue
coverage:
  default: {}
coverage:
  default:
    file: {include: [x]}
    functions: 5
)",
         {"unknown key 'colour' at line 1 (the keys here are version, source_root, baseline, coverage, "
          "settings); it is ignored",
          "unknown key 'colour' at line 2 (the keys here are version, source_root, baseline, coverage, "
          "settings); it is ignored",
          "'coverage' at line 5 repeats the key of line 3; the later one is ignored"},
         [](const CoverageSettings& s) { EXPECT_FALSE(s.defaultFilters.HasAny()); }},
    });
}

// Texts of the file that a message quotes keep to one line and carry no
// terminal control: control characters are shown as escapes.
TEST(SettingsFile, EchoedTextsShowControlCharactersEscaped)
{
    CoverageSettings s;
    // The YAML parser, not the C++ compiler, decodes these escapes: in a double-quoted text \e is
    // the ESC character and \n a line break. Echoed raw, the value would set a terminal colour and
    // put "FAKE: coverage written" on a line that looks like a message of its own.
    EXPECT_FALSE(s.LoadFromYaml("settings:\n  log_level: \"\\e[31mRED\\e[0m\\nFAKE: coverage written\"\n", L"C:\\repo"));
    // The expected text holds a backslash followed by letters, so ESC is shown as the four
    // characters \x1b.
    EXPECT_EQ(s.lastError, "Invalid settings.log_level '\\x1b[31mRED\\x1b[0m\\nFAKE: coverage written" + kInvalidLevelTail);

    // Keys: unknown ones, and tabs, DEL and C1 controls as well.
    s = Load("\"\\e]0;title\\a\\tkey\": 1\n\"x\\x7f\\u009by\\r\": 2\n");
    ExpectWarnings(s,
                   {"unknown key '\\x1b]0;title\\x07\\tkey' at line 1 (the keys here are version, source_root, "
                    "baseline, coverage, settings); it is ignored",
                    "unknown key 'x\\x7f\\u009by\\r' at line 2 (the keys here are version, source_root, baseline, "
                    "coverage, settings); it is ignored"},
                   "keys");

    // The parser's own message quoting a character of the file.
    ASSERT_FALSE(s.LoadFromYaml("version: \"\\\x1b\"\n", L"C:\\repo"));
    EXPECT_EQ(s.lastError.find("YAML error at line 1, column "), 0u) << s.lastError;
    EXPECT_NE(s.lastError.find("\\x1b"), std::string::npos) << s.lastError;
    // The escaped form alone is not enough: the raw byte must not be left anywhere in the message
    // either.
    EXPECT_EQ(s.lastError.find('\x1b'), std::string::npos) << s.lastError;
}

// Values of the wrong kind are read as absent and unknown keys are passed
// over, as before; each of them now leaves one warning that names the key
// and its line, while the rest of the file loads.
TEST(SettingsFile, IgnoredValuesAndUnknownKeysAreReported)
{
    // The tail of the message for an unknown top-level key that resembles no known one; a near
    // miss gets a "did you mean" suggestion instead.
    const std::string rootKeys = " (the keys here are version, source_root, baseline, coverage, settings)";
    ExpectLoadsWithWarnings({
        {"one text where a list of patterns is expected",
         R"(coverage:
  default:
    files:
      exclude: [gen/**]
      include: "*p.c"
)",
         {"'include' at line 5 must be a list of patterns; it is ignored"},
         [](const CoverageSettings& s) {
             // A single text is not taken for a list of one element: "*p.c" is dropped with a
             // warning and include stays empty, while the exclude list next to it loads.
             EXPECT_TRUE(s.defaultFilters.filesInclude.empty());
             EXPECT_EQ(Narrow(s.defaultFilters.filesExclude), "gen/**;");
             EXPECT_FALSE(s.filesIncludeFilter.HasPatterns());
         }},
        {"a map where a list of patterns is expected; the key's line, not the value's",
         R"(coverage:
  default:
    functions:
      include: [App::*]
      exclude: {x: 1}
    modules:
      exclude:
        x: 1
)",
         {"'exclude' at line 5 must be a list of patterns; it is ignored",
          "'exclude' at line 7 must be a list of patterns; it is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_EQ(Narrow(s.defaultFilters.functionsInclude), "App::*;");
             EXPECT_TRUE(s.defaultFilters.functionsExclude.empty());
             EXPECT_TRUE(s.defaultFilters.modulesExclude.empty());
         }},
        {"list elements that are not texts (a blank element is no value)",
         R"(coverage:
  default:
    modules:
      include:
        - "*.dll"
        - {x: 1}
        - [a]
        -
        - "*.exe"
  targets:
    - target: app.exe
      files: {exclude: [ok, [no]]}
)",
         {"an element of 'include' at line 6 must be a pattern; it is ignored",
          "an element of 'include' at line 7 must be a pattern; it is ignored",
          "an element of 'exclude' at line 12 must be a pattern; it is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_EQ(Narrow(s.defaultFilters.modulesInclude), "*.dll;*.exe;");
             ASSERT_EQ(s.targets.size(), 1u);
             // The same rule holds for the filter lists of a target entry: the good element stays
             // when its neighbour is refused.
             EXPECT_EQ(Narrow(s.targets[0].filters.filesExclude), "ok;");
         }},
        {"baseline lists: of the wrong kind, and with elements that are not paths",
         R"(baseline: [a.exe, [b.exe]]
coverage:
  default:
    baseline: c.exe
  targets:
    - target: app.exe
      baseline:
        - {d: 1}
        - e.exe
    - target: tool.exe
      type: override
      baseline: f.exe
)",
         {"an element of 'baseline' at line 1 must be a path; it is ignored",
          "'baseline' at line 4 must be a list of paths; it is ignored",
          "an element of 'baseline' at line 8 must be a path; it is ignored",
          "'baseline' at line 12 must be a list of paths; it is read as an empty list"},
         [](const CoverageSettings& s) {
             // The nested list does not contribute b.exe, and c.exe, given as a single text under
             // default, is not added either.
             EXPECT_EQ(Narrow(s.baseline), "C:\\repo\\a.exe;");
             // The entry extends, so the result is the global a.exe followed by e.exe, the one
             // valid element of its own list.
             EXPECT_EQ(Narrow(s.GetBaselineTargets(L"app.exe")), "C:\\repo\\a.exe;C:\\repo\\e.exe;");
             // The scalar still marks the entry as having a baseline, and as an override it
             // replaces the global list with an empty one. That effect is why this warning ends
             // with "read as an empty list" where the others say "ignored".
             EXPECT_EQ(Narrow(s.GetBaselineTargets(L"tool.exe")), "");
         }},
        {"coverage that is not a map",
         "source_root: src\ncoverage: 5\n",
         {"'coverage' at line 2 must be a map of keys; it is ignored"},
         [](const CoverageSettings& s) {
             // The key before the unusable coverage keeps its value, so the wrong kind does not
             // fail the load.
             EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), "C:\\repo\\src");
             EXPECT_FALSE(s.defaultFilters.HasAny());
         }},
        {"targets that are not a list, and a default that is not a map",
         R"(coverage:
  default: [files]
  targets: 5
settings:
  log_level: warn
)",
         {"'default' at line 2 must be a map of keys; it is ignored",
          "'targets' at line 3 must be a list of target entries; it is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_TRUE(s.targets.empty());
             // Both keys under coverage are refused, and the settings block after them is still
             // read.
             EXPECT_EQ(s.logLevel, "WARN");
         }},
        {"target entries that are not maps, or name no target (a blank element is no value)",
         R"(coverage:
  targets:
    - just a scalar
    - [a, b]
    - target: app.exe
    - type: override
      functions: {include: [x]}
    -
)",
         {"an element of 'targets' at line 3 must be a target entry (a map of keys); it is ignored",
          "an element of 'targets' at line 4 must be a target entry (a map of keys); it is ignored",
          "the entry of 'targets' at line 6 names no 'target'; it is ignored"},
         [](const CoverageSettings& s) {
             // Of five elements only app.exe is usable. The scalar, the list and the map without a
             // target each leave a warning; the blank last one is a null and leaves none.
             ASSERT_EQ(s.targets.size(), 1u);
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "app.exe");
         }},
        {"files, functions and modules that are not maps",
         R"(coverage:
  default:
    files: [src/**]
    functions: App::*
    modules: {include: [x.dll]}
  targets:
    - target: app.exe
      modules: 5
      functions: {include: [Run]}
)",
         {"'files' at line 3 must be a map of include and exclude lists; it is ignored",
          "'functions' at line 4 must be a map of include and exclude lists; it is ignored",
          "'modules' at line 8 must be a map of include and exclude lists; it is ignored"},
         [](const CoverageSettings& s) {
             // A list written straight under files is not taken as its include list.
             EXPECT_TRUE(s.defaultFilters.filesInclude.empty());
             EXPECT_TRUE(s.defaultFilters.functionsInclude.empty());
             // The two wrong neighbours do not stop a well-formed map in the same section from
             // loading.
             EXPECT_EQ(Narrow(s.defaultFilters.modulesInclude), "x.dll;");
             ASSERT_EQ(s.targets.size(), 1u);
             // Within an entry, too, only the wrong modules value is lost; the entry and its
             // functions filter remain.
             EXPECT_EQ(Narrow(s.targets[0].filters.functionsInclude), "Run;");
         }},
        {"settings and their values of the wrong kind",
         R"(source_root: [src]
settings:
  log_level: [warn]
  log_file: {a: b}
  follow_children: [yes]
coverage:
  targets:
    - target: app.exe
      settings: {follow_children: [no]}
    - target: tool.exe
      settings: yes
)",
         {"'source_root' at line 1 must be a path; it is ignored",
          "'log_level' at line 3 must be a level name; it is ignored",
          "'log_file' at line 4 must be a path; it is ignored",
          "'follow_children' at line 5 must be true or false; it is ignored",
          "'follow_children' at line 9 must be true or false; it is ignored",
          "'settings' at line 11 must be a map of keys; it is ignored"},
         [](const CoverageSettings& s) {
             // A list with one text is not unwrapped into that text, so the source root stays
             // unset.
             EXPECT_TRUE(s.sourceRoot.empty());
             EXPECT_TRUE(s.logLevel.empty());
             EXPECT_TRUE(s.logFile.empty());
             // [yes] is a list and therefore not read as true; the default, false, remains.
             EXPECT_FALSE(s.followChildren);
             // Entries whose settings are wrong are kept, both the one with a bad value inside the
             // map and the one where settings is no map.
             ASSERT_EQ(s.targets.size(), 2u);
             EXPECT_FALSE(s.targets[0].followChildren.has_value());
         }},
        {"a settings key that is not a map",
         "settings: [log_level]\nsource_root: src\n",
         {"'settings' at line 1 must be a map of keys; it is ignored"},
         [](const CoverageSettings& s) { EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), "C:\\repo\\src"); }},
        {"misspelt and unknown keys at every level",
         R"(sorce_root: src
colour: red
coverage:
  target: []
  default:
    file:
      include: [nothing.c]
    functions:
      includes: [App::*]
      exclude: [Mock*]
  targets:
    - target: app.exe
      function: {include: [Run]}
      settings:
        log_level: warn
settings:
  logLevel: error
  log_file: run.log
)",
         {"unknown key 'sorce_root' at line 1 (did you mean 'source_root'?); it is ignored",
          "unknown key 'colour' at line 2" + rootKeys + "; it is ignored",
          "unknown key 'target' at line 4 (did you mean 'targets'?); it is ignored",
          "unknown key 'file' at line 6 (did you mean 'files'?); it is ignored",
          "unknown key 'includes' at line 9 (did you mean 'include'?); it is ignored",
          "unknown key 'function' at line 13 (did you mean 'functions'?); it is ignored",
          "unknown key 'log_level' at line 15 (the keys here are follow_children); it is ignored",
          "unknown key 'logLevel' at line 17 (did you mean 'log_level'?); it is ignored"},
         [](const CoverageSettings& s) {
             EXPECT_TRUE(s.sourceRoot.empty());
             // A suggestion in the warning does not change what is read: the patterns under "file"
             // do not reach the filter of "files".
             EXPECT_FALSE(s.filesIncludeFilter.HasPatterns());
             EXPECT_TRUE(s.defaultFilters.functionsInclude.empty());
             EXPECT_EQ(Narrow(s.defaultFilters.functionsExclude), "Mock*;");
             ASSERT_EQ(s.targets.size(), 1u);
             EXPECT_FALSE(s.targets[0].filters.HasAny());
             // Two levels are offered and neither is used: the one in the entry's settings, where
             // only follow_children is known, and the misspelt logLevel in the global block.
             EXPECT_TRUE(s.logLevel.empty());
             EXPECT_EQ(Utils::ToUtf8(s.logFile), "run.log");
         }},
        {"keys that are not names, or not on one line",
         "? [a, b]\n: 1\n\"bad\\nkey\": 1\nversion: 2\n",
         {"a key at line 1 is not a name; it is ignored", "unknown key 'bad\\nkey' at line 3" + rootKeys + "; it is ignored"},
         [](const CoverageSettings& s) { EXPECT_EQ(s.version, 2); }},
        {"default targets beside a targets list of coverage's own",
         R"(coverage:
  default:
    targets:
      - target: fallback.exe
  targets:
    - target: main.exe
)",
         {"'targets' at line 3 is not read, as 'coverage' has a 'targets' list of its own; it is ignored"},
         [](const CoverageSettings& s) {
             // The fallback list is dropped as a whole, not merged; here that is reported, as its
             // entries would otherwise vanish unnoticed.
             ASSERT_EQ(s.targets.size(), 1u);
             EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "main.exe");
         }},
        {"explicit nulls are no values, and a sound file has nothing to report",
         R"(version: 2
source_root:
baseline: [a.exe]
coverage:
  default:
    files:
      include:
      exclude: [gen/**]
    functions: {include: [App::*], exclude: ~}
    modules:
    baseline: [b.exe]
  targets:
    - target: app.exe
      type: override
      files: {include: [app/**]}
      settings: {follow_children: true}
      baseline: [c.exe]
settings:
  log_level: info
  log_file: logs/run.log
  follow_children: no
)",
         {},
         [](const CoverageSettings& s) {
             EXPECT_EQ(s.version, 2);
             // The include key above it is null and means no value, which neither disturbs this
             // list nor leaves a warning.
             EXPECT_EQ(Narrow(s.defaultFilters.filesExclude), "gen/**;");
             ASSERT_EQ(s.targets.size(), 1u);
         }},
    });
}

TEST(SettingsFile, WarningsBelongToTheLastLoad)
{
    TestSupport::TempDir dir;
    const auto file = dir / L".quarrow.yaml";
    // CR LF line ends count one line each.
    TestSupport::WriteFileText(file, "version: 1\r\ncoverage:\r\n  default:\r\n    file:\r\n      include: [x]\r\n");
    CoverageSettings s;
    ASSERT_TRUE(s.LoadFromFile(file.wstring())) << s.lastError;
    ASSERT_EQ(s.warnings.size(), 1u);
    // The file key is the fourth line. If CR and LF were counted separately, the number would come
    // out higher.
    EXPECT_EQ(s.warnings[0].line, 4);
    EXPECT_EQ(s.warnings[0].text, "unknown key 'file' at line 4 (did you mean 'files'?); it is ignored");

    // The base folder may be empty here because the text contains no path to resolve.
    EXPECT_TRUE(s.LoadFromYaml("coverage: {}\n", L""));
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_TRUE(s.LoadFromYaml("colour: red\n", L""));
    // A count of 1 shows that each load starts with an empty list and warnings do not pile up
    // across loads.
    EXPECT_EQ(s.warnings.size(), 1u);
    s.Reset();
    EXPECT_TRUE(s.warnings.empty());
}

TEST(SettingsFile, BrokenYamlNamesTheLine)
{
    CoverageSettings s;
    EXPECT_FALSE(s.LoadFromYaml("version: 1\ncoverage:\n  default:\n    files: [a, b\n  targets: x\n", L"C:\\repo"));
    EXPECT_NE(s.lastError.find("YAML error at line "), std::string::npos) << s.lastError;
    EXPECT_EQ(s.version, 0); // nothing is read before the syntax is sound

    // Through a file: the reason names the file, the line and the column.
    TestSupport::TempDir dir;
    const auto file = dir / L".quarrow.yaml";
    TestSupport::WriteFileText(file, "version: 1\r\ncoverage:\r\n  default: [\r\n  bad: {\r\n");
    DebuggerFilter filter;
    EXPECT_FALSE(filter.LoadFromFile(file.wstring()));
    // The filter's load returns only false; the reason has to be fetched from the settings it
    // holds.
    const std::string& error = filter.GetSettings().lastError;
    // Loaded from a file, the message names the path between "YAML error" and the line; a text
    // loaded directly gives "YAML error at line" with no path. The find has to return 0, so this
    // is checked as a prefix.
    EXPECT_EQ(error.find("YAML error in " + Utils::ToUtf8(file.wstring()) + " at line "), 0u) << error;
    EXPECT_NE(error.find(", column "), std::string::npos) << error;

    TestSupport::WriteFileText(file, "key: value\n\tbad: tab\n");
    CoverageSettings tabs;
    EXPECT_FALSE(tabs.LoadFromFile(file.wstring()));
    EXPECT_NE(tabs.lastError.find(" at line 2, column "), std::string::npos) << tabs.lastError;
}

TEST(SettingsFile, DeeplyNestedYamlIsAnErrorNotACrash)
{
    CoverageSettings s;
    // The brackets are balanced, so the depth of 100000 is the only thing wrong with the text. A
    // recursive parser without a depth limit would run out of stack here, so the load has to end
    // in an ordinary error instead.
    const std::string deep = "coverage: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    EXPECT_FALSE(s.LoadFromYaml(deep, L"C:\\repo"));
    EXPECT_EQ(s.lastError.find("YAML error at line 1, column "), 0u) << s.lastError;
}

TEST(SettingsFile, RootThatIsNotAMap)
{
    // Both texts are valid YAML, one a scalar and one a list, but hold no keys. Unlike a blank
    // text, which loads with defaults, they are refused with a reason.
    for (const std::string yaml : {"just text\n", "- a\n- b\n"}) {
        CoverageSettings s;
        EXPECT_FALSE(s.LoadFromYaml(yaml, L"C:\\repo")) << yaml;
        EXPECT_FALSE(s.lastError.empty());
    }
}

TEST(SettingsFile, YamlNullWhereAStringIsExpected)
{
    // Null is written in its different forms: nothing after the colon, ~ and the plain word null.
    // Each has to act like a missing key and not like the text "null" or "~".
    CoverageSettings s = Load(R"(
version:
source_root: ~
baseline:
settings:
  log_level:
  log_file: null
  follow_children:
coverage:
  default:
    files:
      include: [~, src/**]
  targets:
    - target:
      functions: {include: [dropped]}
    - target: ~
    - target: app.exe
      type:
      settings: {follow_children: ~}
    - target: "null"
)");
    // A null version gives the 1 of a missing key, not 0.
    EXPECT_EQ(s.version, 1);
    EXPECT_TRUE(s.sourceRoot.empty());
    EXPECT_TRUE(s.baseline.empty());
    EXPECT_TRUE(s.logLevel.empty());
    EXPECT_TRUE(s.logFile.empty());
    EXPECT_FALSE(s.followChildren);
    // The ~ is skipped and does not become a pattern of its own.
    EXPECT_EQ(Narrow(s.defaultFilters.filesInclude), "src/**;");
    // A null target is no name at all (not a target called "null"); a quoted one is a name.
    ASSERT_EQ(s.targets.size(), 2u);
    EXPECT_EQ(Utils::ToUtf8(s.targets[0].target), "app.exe");
    EXPECT_EQ(s.targets[0].overrides, 0u);
    EXPECT_FALSE(s.targets[0].followChildren.has_value());
    EXPECT_EQ(Utils::ToUtf8(s.targets[1].target), "null");
    // The entry with the null target had a functions filter. If null were turned into the text
    // "null", that filter would show up here, as the first entry of a name is the one used.
    EXPECT_TRUE(s.GetFilters(L"null").functionsInclude.empty());
}

TEST(SettingsFile, LoadFromFile)
{
    TestSupport::TempDir dir;
    CreateDirectoryW((dir / L"repo").c_str(), nullptr);
    const auto file = dir / L"repo" / L".quarrow.yaml";
    TestSupport::WriteFileText(file, "version: 2\r\nsource_root: src\r\ncoverage:\r\n  default:\r\n"
                                     "    files:\r\n      exclude: [\"gen/**\"]\r\n");

    CoverageSettings s;
    ASSERT_TRUE(s.LoadFromFile(file.wstring())) << s.lastError;
    // The folder that holds the file, which relative paths and patterns in it are taken from.
    const std::string folder = Utils::ToUtf8((dir / L"repo").wstring());
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(Utils::ToUtf8(s.settingsPath), Utils::ToUtf8(file.wstring()));
    EXPECT_EQ(Utils::ToUtf8(s.baseFolder), folder);
    EXPECT_EQ(Utils::ToUtf8(s.sourceRoot), folder + "\\src");
    EXPECT_TRUE(s.IsFileExcluded(Utils::FromUtf8(folder + "\\gen\\x.c"), L""));
    EXPECT_FALSE(s.IsFileExcluded(Utils::FromUtf8(folder + "\\src\\gen\\x.c"), L""));

    // A relative path is taken from the current directory.
    wchar_t previous[MAX_PATH];
    // The current directory belongs to the whole process, so it is saved and put back for the
    // tests that follow.
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
    CoverageSettings relative;
    // The result is kept and asserted only after the directory is restored, because a failing
    // ASSERT leaves the test at once. Windows also cannot remove a folder that is some process's
    // current directory, which would get in the way of cleaning up the temporary one.
    const bool loaded = relative.LoadFromFile(L"repo/.quarrow.yaml");
    SetCurrentDirectoryW(previous);
    ASSERT_TRUE(loaded) << relative.lastError;
    // The stored path is the full one with backslashes, although a relative path with a forward
    // slash was passed in.
    EXPECT_EQ(Utils::ToUtf8(relative.settingsPath), Utils::ToUtf8(file.wstring()));
    EXPECT_EQ(Utils::ToUtf8(relative.sourceRoot), folder + "\\src");

    // A second load replaces the first completely.
    TestSupport::WriteFileText(dir / L"other.yaml", "settings:\n  log_level: error\n");
    ASSERT_TRUE(s.LoadFromFile((dir / L"other.yaml").wstring()));
    // The second file has no version, so 1 is the default; a 2 here would be left over from the
    // first load.
    EXPECT_EQ(s.version, 1);
    EXPECT_TRUE(s.sourceRoot.empty());
    EXPECT_FALSE(s.defaultFilters.HasAny());
    EXPECT_EQ(s.logLevel, "ERROR");
}

TEST(SettingsFile, MissingAndUnopenableFiles)
{
    TestSupport::TempDir dir;
    CoverageSettings s;
    // A value that no load here would produce, so that the 0 checked below proves the settings
    // were cleared even though no file was found.
    s.version = 7;
    EXPECT_FALSE(s.LoadFromFile((dir / L"absent.yaml").wstring()));
    EXPECT_TRUE(s.lastError.empty()); // a missing file is not a broken one
    EXPECT_EQ(s.version, 0);

    // A folder where the file should be: it exists but cannot be read.
    CreateDirectoryW((dir / L".quarrow.yaml").c_str(), nullptr);
    // In contrast to the missing file above, this failure does set lastError, so a caller can tell
    // the two apart by whether it is empty.
    EXPECT_FALSE(s.LoadFromFile((dir / L".quarrow.yaml").wstring()));
    EXPECT_EQ(s.lastError.find("Failed to open coverage settings file: " +
                               Utils::ToUtf8((dir / L".quarrow.yaml").wstring())),
              0u)
        << s.lastError;

    DebuggerFilter filter;
    // Set before the load to show that a failed load keeps the target name.
    filter.SetTargetName(L"app.exe");
    EXPECT_FALSE(filter.LoadFromFile((dir / L"absent.yaml").wstring()));
    EXPECT_TRUE(filter.GetSettings().lastError.empty());
    EXPECT_EQ(Utils::ToUtf8(filter.GetTargetName()), "app.exe");
    // The path is recorded although no file is there, so a caller can still say which one was
    // looked for.
    EXPECT_EQ(Utils::ToUtf8(filter.GetSettingsPath()), Utils::ToUtf8((dir / L"absent.yaml").wstring()));
}

TEST(SettingsFile, LogLines)
{
    TestSupport::TempDir dir;
    const auto log = dir / L"test.log";
    Log::Options options;
    // The lowest level, so that none of the lines looked for below is filtered out.
    options.level = Log::Level::Trace;
    options.file = log.wstring();
    Log::Initialize(options);
    const auto file = dir / L"s.yaml";
    TestSupport::WriteFileText(file, "source_root: src\nbaseline: [a.exe]\n");
    CoverageSettings s;
    // The four loads each supply lines to look for: a sound file, a missing file, an invalid level
    // and broken YAML. Their results are checked as well, so a missing line can be told from a
    // load that went another way.
    EXPECT_TRUE(s.LoadFromFile(file.wstring()));
    EXPECT_FALSE(s.LoadFromFile((dir / L"none.yaml").wstring()));
    EXPECT_FALSE(s.LoadFromYaml("settings: {log_level: loud}\n", L""));
    EXPECT_FALSE(s.LoadFromYaml("version: [1\n", L""));
    // Has to come before the log is read back, and after the last load.
    Log::Shutdown();

    const std::string text = TestSupport::ReadFileText(log);
    // The elements of the braced list must all have one type for the loop to deduce it, which is
    // why the plain literals are wrapped in std::string. Each text is searched for on its own, so
    // the order of the lines in the log is not checked. The line with the counts belongs to the
    // first load, which has one baseline and no patterns or targets.
    for (const std::string& expected :
         {"Source root resolved to: " + Utils::ToUtf8((dir / L"src").wstring()),
          "Baseline target resolved to: " + Utils::ToUtf8((dir / L"a.exe").wstring()),
          std::string("Parsed coverage settings: version=1, files.include=0, files.exclude=0, targets=0, baseline=1"),
          "Loaded coverage settings from: " + Utils::ToUtf8(file.wstring()),
          "Coverage settings file does not exist: " + Utils::ToUtf8((dir / L"none.yaml").wstring()),
          "Invalid settings.log_level 'loud" + kInvalidLevelTail, std::string("YAML parsing error: ")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}
