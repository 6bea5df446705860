// Per-target coverage decisions: effective lists, the decision table, name
// wildcards and child following.

#include "foundation/CoverageSettings.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* kSettings = R"(
coverage:
  default:
    files:
      exclude: ['third_party/**']
    functions:
      exclude: ['*Mock*']
    modules:
      include: ['*.dll']
      exclude: ['vendor*']
  targets:
    - target: app.exe
      functions:
        include: ['App::*']
    - target: tool.exe
      type: override
      functions:
        include: ['Tool::*']
    - target: lib.exe
      type: override
      modules:
        include: []
        exclude: ['*']
)";

// The settings file of the decision table, in C:\repo.
class DecisionTable : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(settings_.LoadFromYaml(kSettings, L"C:\\repo")) << settings_.lastError; }

    // Builds an independent filter for one target. Because the method is const, the assignment
    // copies settings_, so nothing a test does to the returned filter reaches the fixture or
    // another row.
    DebuggerFilter For(const std::wstring& target) const
    {
        DebuggerFilter filter;
        filter.GetSettings() = settings_;
        filter.SetTargetName(target);
        return filter;
    }

    // googletest creates a new fixture object for each test, so settings loaded or changed in one
    // test do not carry over.
    CoverageSettings settings_;
};

} // namespace

// A function passes when its name is not empty, no exclude pattern matches, and the include list
// is either empty or has a match. For app.exe the lists are include 'App::*' and exclude '*Mock*',
// so App::MockServer matches both and is filtered: the exclude wins.
TEST_F(DecisionTable, Functions)
{
    struct Row {
        const wchar_t* target;
        const wchar_t* function;
        // True means the function is left out of coverage, the opposite sense of the 'included'
        // column in the module table.
        bool filtered;
    };
    // The App.exe and full-path rows tell whether a target entry was picked up. With app.exe's
    // 'App::*' in force Util::Trim would be filtered, so the expected false means only the
    // defaults applied: neither letter case nor a leading folder is forgiven in the target name.
    const Row rows[] = {
        {L"app.exe", L"App::Run", false},          // included by 'App::*', no exclude matches
        {L"app.exe", L"App::MockServer", true},    // '*Mock*' still applies: lists were appended
        {L"app.exe", L"Util::Trim", true},         // include list not empty and no include matches
        {L"tool.exe", L"Tool::MockServer", false}, // override replaced both function lists
        {L"other.exe", L"Util::Trim", false},      // no entry: defaults
        {L"other.exe", L"Util::MockTrim", true},
        {L"app.exe", L"", true},
        {L"other.exe", L"", true},
        {L"", L"", true},
        {L"App.exe", L"Util::Trim", false},        // the name is compared exactly
        {L"C:\\bin\\app.exe", L"Util::Trim", false},
    };
    // Uses EXPECT, not ASSERT, so one wrong row does not hide the rows after it; the streamed
    // target and function identify the row.
    for (const auto& row : rows)
        EXPECT_EQ(For(row.target).IsFunctionFiltered(row.function), row.filtered)
            << Utils::ToUtf8(row.target) << " " << Utils::ToUtf8(row.function);
}

TEST_F(DecisionTable, FilesAndModules)
{
    DebuggerFilter app = For(L"app.exe");
    EXPECT_TRUE(app.IsFileIncluded(L"C:\\repo\\src\\a.cpp"));
    EXPECT_FALSE(app.IsFileIncluded(L"C:\\repo\\third_party\\z\\b.c"));
    EXPECT_TRUE(app.IsFileExcluded(L"C:\\repo\\third_party\\z\\b.c"));
    EXPECT_FALSE(app.IsFileExcluded(L"C:\\repo\\src\\a.cpp"));
    // Included and excluded are not opposites: an empty path gets false from both questions, so
    // callers cannot derive one answer from the other.
    EXPECT_FALSE(app.IsFileIncluded(L""));
    EXPECT_FALSE(app.IsFileExcluded(L""));

    struct Row {
        const wchar_t* target;
        const wchar_t* module;
        bool included;
    };
    // Modules need a positive match. With an empty include list lib.exe selects nothing, whereas
    // an empty function include list lets through whatever is not excluded. The LIBFOO.DLL row
    // also shows that '*.dll' is matched without regard to case.
    const Row rows[] = {
        {L"app.exe", L"C:\\bin\\libfoo.dll", true},
        {L"app.exe", L"C:\\bin\\vendorx.dll", false}, // exclude matches
        {L"app.exe", L"C:\\bin\\app.exe", false},     // no include matches
        {L"lib.exe", L"C:\\bin\\libfoo.dll", false},  // the override emptied the include list
        {L"tool.exe", L"C:\\bin\\LIBFOO.DLL", true},  // modules untouched by the override
        {L"app.exe", L"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(settings_.IsModuleIncluded(row.module, row.target), row.included)
            << Utils::ToUtf8(row.target) << " " << Utils::ToUtf8(row.module);

    EXPECT_TRUE(For(L"tool.exe").HasModuleSelections());
    // The answer follows the include list, not the exclude list: lib.exe still has the exclude
    // '*', yet with no include pattern it has no selection.
    EXPECT_FALSE(For(L"lib.exe").HasModuleSelections());
    EXPECT_TRUE(For(L"app.exe").HasModuleSelections());
    // A target without an entry still has filters, because it receives the defaults; only a
    // default-constructed object is empty.
    EXPECT_TRUE(settings_.GetFilters(L"other.exe").HasAny());
    EXPECT_FALSE(CoverageFilters().HasAny());
}

TEST_F(DecisionTable, EffectiveLists)
{
    const CoverageFilters app = settings_.GetFilters(L"app.exe");
    // One list comes from each side: 'App::*' from the target and '*Mock*' from the defaults. A
    // replaced group would have lost the exclude.
    ASSERT_EQ(app.functionsInclude.size(), 1u);
    ASSERT_EQ(app.functionsExclude.size(), 1u);
    const CoverageFilters tool = settings_.GetFilters(L"tool.exe");
    // tool.exe names only an include list, yet the default '*Mock*' is gone too, because an
    // override replaces the include and exclude lists of a group together.
    EXPECT_TRUE(tool.functionsExclude.empty());
    EXPECT_EQ(tool.filesExclude.size(), 1u); // files not named by the override: defaults kept
    EXPECT_EQ(tool.modulesInclude.size(), 1u);
    const CoverageFilters lib = settings_.GetFilters(L"lib.exe");
    EXPECT_TRUE(lib.modulesInclude.empty());
    // The single entry is the target's '*'. Appending would have left two, 'vendor*' and '*'.
    EXPECT_EQ(lib.modulesExclude.size(), 1u);
    EXPECT_EQ(lib.functionsExclude.size(), 1u);
}

// The patterns under modules: that selected nothing, and the words that say
// which files and functions patterns applied to a target.
TEST(CoverageFilters, UnmatchedModulePatternsAndTheCodePatternsOfATarget)
{
    CoverageSettings settings;
    // The base is C:\repo\cfg, so './' means that folder and '../' means C:\repo. The C++ raw
    // string passes the backslash through, and YAML's double quotes then turn \t into a real tab
    // inside the second function pattern.
    ASSERT_TRUE(settings.LoadFromYaml(R"(
coverage:
  default:
    files: {include: ['src/**'], exclude: ['*_test.c']}
    modules: {include: ['./mylib.dll', '../lib/*.dll', 'typo.dll', '!other.dll', '# note', 'SUB/*.DLL']}
  targets:
    - target: app.exe
      functions: {exclude: ['*Mock*', "tab\there"]}
    - target: tool.exe
      type: override
      files: {include: [a, b, c, d, e, f, g, h, i, j]}
      modules: {include: ['**/*.dll']}
)",
                                      L"C:\\repo\\cfg"))
        << settings.lastError;
    const std::vector<std::wstring> loaded = {L"C:\\repo\\cfg\\mylib.dll", L"C:\\repo\\lib\\x.dll",
                                              L"C:\\repo\\cfg\\sub\\y.dll", L"C:\\Windows\\system32\\kernel32.dll"};
    EXPECT_EQ(settings.UnmatchedModuleIncludes(loaded, L"app.exe"), std::vector<std::wstring>{L"typo.dll"});
    // The file names are right but the folders are wrong: mylib.dll is not in the base, and lib
    // lies below the base instead of beside it. The result keeps the order and spelling of the
    // settings, so it can be shown to the user as written.
    EXPECT_EQ(settings.UnmatchedModuleIncludes({L"C:\\elsewhere\\mylib.dll", L"C:\\repo\\cfg\\lib\\x.dll"}, L"app.exe"),
              (std::vector<std::wstring>{L"./mylib.dll", L"../lib/*.dll", L"typo.dll", L"SUB/*.DLL"}));
    EXPECT_TRUE(settings.UnmatchedModuleIncludes(loaded, L"tool.exe").empty());
    // With no modules loaded, even a pattern that would match any DLL counts as unmatched.
    EXPECT_EQ(settings.UnmatchedModuleIncludes({}, L"tool.exe"), std::vector<std::wstring>{L"**/*.dll"});

    // Empty lists and module patterns are left out of the text. The tab appears as a backslash and
    // a 't', which keeps the description on one readable line.
    EXPECT_EQ(settings.DescribeCodePatterns(L"app.exe"),
              "files include 'src/**'; files exclude '*_test.c'; functions exclude '*Mock*', 'tab\\there'");
    // A list is cut after eight patterns and the rest are counted: ten given, eight shown, 2 more.
    // The default '*_test.c' is missing because the override replaced the whole files group.
    EXPECT_EQ(settings.DescribeCodePatterns(L"tool.exe"),
              "files include 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' and 2 more");
    EXPECT_EQ(CoverageSettings().DescribeCodePatterns(L"app.exe"), "");
}

TEST(CoverageFilters, ApplyAppendAndOverride)
{
    CoverageFilters defaults;
    defaults.filesInclude = {L"a"};
    defaults.filesExclude = {L"b"};
    defaults.functionsInclude = {L"c"};
    defaults.modulesExclude = {L"d"};
    CoverageFilters target;
    // The target fills one list of the files group and one of the modules group, and leaves
    // functions untouched. This is what lets the override below show the difference between a
    // replaced group and a kept one.
    target.filesExclude = {L"x"};
    target.modulesInclude = {L"y"};

    CoverageFilters appended = defaults;
    // True appends. The vector comparison also fixes the order, defaults first and target patterns
    // after them: {b} plus {x} gives {b, x}.
    appended.Apply(target, true);
    EXPECT_EQ(appended.filesInclude, (std::vector<std::wstring>{L"a"}));
    EXPECT_EQ(appended.filesExclude, (std::vector<std::wstring>{L"b", L"x"}));
    EXPECT_EQ(appended.modulesInclude, (std::vector<std::wstring>{L"y"}));
    EXPECT_EQ(appended.modulesExclude, (std::vector<std::wstring>{L"d"}));

    CoverageFilters overridden = defaults;
    // False overrides group by group. 'y' in modulesInclude is enough to drop the default 'd' from
    // modulesExclude, while the functions group, empty in the target, keeps 'c'.
    overridden.Apply(target, false);
    EXPECT_TRUE(overridden.filesInclude.empty()); // replaced by the empty sibling of 'x'
    EXPECT_EQ(overridden.filesExclude, (std::vector<std::wstring>{L"x"}));
    EXPECT_EQ(overridden.functionsInclude, (std::vector<std::wstring>{L"c"}));
    EXPECT_EQ(overridden.modulesInclude, (std::vector<std::wstring>{L"y"}));
    EXPECT_TRUE(overridden.modulesExclude.empty());
}

TEST(CoverageFilters, Wildcards)
{
    struct Row {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    };
    // Only a star at the very start or end of a pattern is a wildcard; an inner star, '?' and
    // brackets stand for themselves. So '**x**' gives up one star at each end and looks for '*x*'
    // inside the name: 'q*x*q' has it, 'qxq' does not. Case counts, and an empty name matches
    // nothing, not even '*'.
    const Row rows[] = {
        {L"JsonParser", L"*Parse*", true},
        {L"App::Run", L"*::Run", true},
        {L"std::vector<int>::push_back", L"std::*", true},
        {L"x*", L"**", true},
        {L"x", L"**", false},
        {L"a*b", L"a*b", true},
        {L"axb", L"a*b", false},
        {L"", L"*", false},
        {L"anything", L"*", true},
        {L"foo", L"Foo", false},
        {L"Foo", L"Foo", true},
        {L"a", L"*a*", true},
        {L"x", L"", false},
        {L"a?c", L"a?c", true},
        {L"abc", L"a?c", false},
        {L"[x]", L"[x]", true},
        {L"q*x*q", L"**x**", true},
        {L"qxq", L"**x**", false},
        {L"App::Run", L"App::", false},
        {L"Run", L"*::Run", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CoverageSettings::MatchesWildcard(row.name, row.pattern), row.match)
            << "'" << Utils::ToUtf8(row.name) << "' against '" << Utils::ToUtf8(row.pattern) << "'";
}

TEST(CoverageFilters, FollowChildrenPerTarget)
{
    CoverageSettings s;
    // Three entries share the name a.exe: the first sets nothing, the second true, the third
    // false. The expected true requires passing over the silent entry and stopping at the next,
    // not taking the last.
    ASSERT_TRUE(s.LoadFromYaml(R"(
settings: {follow_children: false}
coverage:
  targets:
    - target: a.exe
    - target: a.exe
      settings: {follow_children: true}
    - target: a.exe
      settings: {follow_children: false}
    - target: b.exe
      settings: {follow_children: false}
)",
                               L"C:\\repo"));
    EXPECT_TRUE(s.FollowChildren(L"a.exe")); // the first entry that sets it
    EXPECT_FALSE(s.FollowChildren(L"b.exe"));
    // No entry names c.exe, so the answer comes from the top-level value.
    EXPECT_FALSE(s.FollowChildren(L"c.exe"));
    // Loads into the same object again with the general value turned around. c.exe now changes
    // from false to true, so the second load must replace what the first one left.
    ASSERT_TRUE(s.LoadFromYaml("settings: {follow_children: true}\ncoverage:\n  targets:\n    - target: b.exe\n"
                               "      settings: {follow_children: false}\n",
                               L"C:\\repo"));
    EXPECT_TRUE(s.FollowChildren(L"c.exe"));
    EXPECT_TRUE(s.FollowChildren(L""));
}

TEST(CoverageFilters, IncludeListsAndComments)
{
    CoverageSettings s;
    ASSERT_TRUE(s.LoadFromYaml(R"(
coverage:
  default:
    files:
      include: ['# only a comment', '   ']
      exclude: ['*.g.cpp']
  targets:
    - target: app.exe
      files:
        include: ['src/**']
)",
                               L"C:\\repo"));
    // An include list of comment lines has no pattern: every file not excluded counts.
    EXPECT_TRUE(s.IsFileIncluded(L"D:\\elsewhere\\x.cpp", L""));
    // An exclude works without any include list, and '*.g.cpp' has no separator, so it applies in
    // any folder.
    EXPECT_FALSE(s.IsFileIncluded(L"C:\\repo\\x.g.cpp", L""));
    // With a target, the appended include pattern applies.
    EXPECT_TRUE(s.IsFileIncluded(L"C:\\repo\\src\\x.cpp", L"app.exe"));
    EXPECT_FALSE(s.IsFileIncluded(L"C:\\repo\\lib\\x.cpp", L"app.exe"));
    EXPECT_FALSE(s.IsFileIncluded(L"C:\\repo\\src\\x.g.cpp", L"app.exe"));
    EXPECT_TRUE(s.IsFileExcluded(L"C:\\REPO\\SRC\\X.G.CPP", L"app.exe"));
    // No module include list: no library is selected, exclude list or not.
    EXPECT_FALSE(s.HasModuleIncludes(L"app.exe"));
    EXPECT_FALSE(s.IsModuleIncluded(L"C:\\bin\\x.dll", L"app.exe"));
}

TEST(CoverageFilters, DebuggerFilterKeepsTheTargetAcrossLoads)
{
    TestSupport::TempDir dir;
    const auto file = dir / L".quarrow.yaml";
    TestSupport::WriteFileText(file, kSettings);
    DebuggerFilter filter;
    // Setting the target before loading is the point of the test: a load that cleared the name
    // would leave Util::Trim unfiltered below, since only app.exe's include list rejects it.
    filter.SetTargetName(L"app.exe");
    ASSERT_TRUE(filter.LoadFromFile(file.wstring())) << filter.GetSettings().lastError;
    EXPECT_EQ(Utils::ToUtf8(filter.GetTargetName()), "app.exe");
    EXPECT_TRUE(filter.IsFunctionFiltered(L"Util::Trim"));
    EXPECT_FALSE(filter.IsFunctionFiltered(L"App::Run"));
    // Relative patterns now start from the folder that holds the settings file, so the paths are
    // built from the temporary directory instead of C:\repo.
    const std::wstring base = dir.Path().wstring();
    EXPECT_TRUE(filter.IsFileExcluded(base + L"\\third_party\\x.c"));
    EXPECT_TRUE(filter.IsFileIncluded(base + L"\\src\\x.c"));

    // Hands the filter its own name. Should the getter return a reference to the stored string,
    // the setter reads and writes the same object, and the name must survive that.
    filter.SetTargetName(filter.GetTargetName());
    EXPECT_EQ(Utils::ToUtf8(filter.GetTargetName()), "app.exe");
    filter.Reset();
    EXPECT_TRUE(filter.GetTargetName().empty());
    EXPECT_TRUE(filter.GetSettingsPath().empty());
    // The target's include list must be gone after the reset; with it still in force this name
    // would be filtered, as it was above.
    EXPECT_FALSE(filter.IsFunctionFiltered(L"Util::Trim"));
}
