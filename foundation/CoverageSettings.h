#pragma once
// The ".quarrow.yaml" settings of a measure run: which source files,
// functions and modules are measured (defaults and per-target entries),
// baseline binaries, the source root, logging and child following.
// Relative paths in the file resolve against the file's folder.

#include "foundation/IgnoreFilter.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

// Six pattern lists. File and module entries are ignore-style path patterns;
// function entries are name wildcards (see CoverageSettings::MatchesWildcard).
struct CoverageFilters {
    std::vector<std::wstring> filesInclude;
    std::vector<std::wstring> filesExclude;
    std::vector<std::wstring> functionsInclude;
    std::vector<std::wstring> functionsExclude;
    std::vector<std::wstring> modulesInclude;
    std::vector<std::wstring> modulesExclude;

    // At least one of the six lists is not empty.
    bool HasAny() const;
    // Merges a target's lists into these. Append: every list is extended.
    // Override: a category (files, functions, modules) in which the target
    // names anything has both its lists replaced by the target's.
    void Apply(const CoverageFilters& target, bool append);
};

// One entry of coverage.targets.
struct TargetSettings {
    std::wstring target;       // executable file name, compared exactly
    uint32_t overrides = 0;    // 1 when the entry's type is "override"
    CoverageFilters filters;
    bool hasBaseline = false;  // the entry has a baseline key
    std::vector<std::wstring> baseline;
    std::optional<bool> followChildren;
};

// Something a load passed over without failing: a value of the wrong kind,
// read as absent, or a key that is not read at all.
struct SettingsWarning {
    int line = 0;      // 1-based line of the key or element in the file
    std::string text;  // UTF-8; names the key and its line
};

class CoverageSettings {
public:
    int32_t version = 0;
    std::string lastError;      // why the last load failed (UTF-8); empty when the file is missing
    std::vector<SettingsWarning> warnings;  // what the last load ignored, in line order; the caller reports them
    CoverageFilters defaultFilters;
    std::vector<TargetSettings> targets;
    std::string logLevel;       // upper-cased; empty when not set
    std::wstring logFile;       // as written; empty when not set
    bool followChildren = false;
    std::wstring baseFolder;    // relative paths resolve against it
    std::wstring settingsPath;  // absolute path of the loaded file
    std::wstring sourceRoot;    // resolved; empty when not set
    std::vector<std::wstring> baseline;
    Utils::IgnoreFilter filesIncludeFilter;
    Utils::IgnoreFilter filesExcludeFilter;

    void Reset();
    // A failed load leaves its reason in lastError for the caller to report;
    // the log gets it only at WARN, so that the console shows it once.
    bool LoadFromFile(const std::wstring& path);
    // An empty base folder keeps the stored one.
    bool LoadFromYaml(const std::string& yamlText, const std::wstring& baseFolder);

    // The text as a path; a relative one joined onto the base folder, then
    // made absolute by the system's full-path rules. Throws
    // std::filesystem::filesystem_error when no full path can be formed.
    static std::wstring ResolvePath(const std::string& utf8Path, const std::wstring& baseFolder);

    // Baseline binaries for a target: the global list, replaced or extended
    // by the first entry named exactly like the target when it has a baseline.
    std::vector<std::wstring> GetBaselineTargets(const std::wstring& targetName) const;

    // Effective lists for a target (the defaults for an empty name).
    CoverageFilters GetFilters(const std::wstring& targetName) const;
    bool HasModuleIncludes(const std::wstring& targetName) const;
    bool IsModuleIncluded(const std::wstring& modulePath, const std::wstring& targetName) const;
    bool IsFileIncluded(const std::wstring& sourcePath, const std::wstring& targetName) const;
    bool IsFileExcluded(const std::wstring& sourcePath, const std::wstring& targetName) const;
    bool IsFunctionExcluded(const std::wstring& functionName, const std::wstring& targetName) const;
    bool IsFunctionIncluded(const std::wstring& functionName, const std::wstring& targetName) const;
    bool FollowChildren(const std::wstring& targetName) const;
    // The target's modules include patterns that match none of the paths
    // (comments and negations left out), in the order written.
    std::vector<std::wstring> UnmatchedModuleIncludes(const std::vector<std::wstring>& modulePaths,
                                                      const std::wstring& targetName) const;
    // The target's files and functions patterns, for a line that says why
    // nothing passed them: "files include 'src/**'; functions exclude
    // '*Mock*'" (UTF-8, shown form; lists that are empty left out).
    std::string DescribeCodePatterns(const std::wstring& targetName) const;

    static bool IsPathIncluded(const std::wstring& path, const Utils::IgnoreFilter& include,
                               const Utils::IgnoreFilter& exclude);
    static bool MatchesWildcard(const std::wstring& name, const std::wstring& pattern);
    static bool IsOverrideType(const std::string& type);

private:
    // The lists under a key of a map; a value of another kind reads as an
    // empty list, and elements that are not texts are skipped (each is
    // reported, with `consequence` saying what became of a value of the
    // wrong kind).
    std::vector<std::wstring> ParsePathList(const YAML::Node& map, const char* key,
                                            const char* consequence = "it is ignored");
    std::vector<std::wstring> ParsePatternList(const YAML::Node& map, const char* key);
    void ParseIncludeExclude(const YAML::Node& map, const char* key, std::vector<std::wstring>& include,
                             std::vector<std::wstring>& exclude);
    CoverageFilters ParseFilters(const YAML::Node& node);
    void ParseTargets(const YAML::Node& list);
    enum class Kind { Text, List, Map };
    // Whether the value under the key is there and of the kind wanted; a
    // value of another kind is reported (an explicit null is no value).
    bool IsOfKind(const YAML::Node& map, const char* key, Kind kind, const char* what,
                  const char* consequence = "it is ignored");
    // The value under the key as yaml-cpp converts it to T (a number, true
    // or false); no value when it is absent, and none, reported, when it
    // does not convert.
    template <typename T>
    std::optional<T> ReadScalar(const YAML::Node& map, const char* key, const char* what);
    // "'<key>' at line N must be <what>; <consequence>".
    void WarnWrongKind(const YAML::Node& map, const char* key, const char* what, const char* consequence);
    // Reports every key of the map that is not one of `known`, and every
    // known one written again after its first line (the first is read).
    void CheckKeys(const YAML::Node& map, std::initializer_list<std::string_view> known);
    void Warn(int line, std::string text);
    void BuildFileFilters();
    Utils::IgnoreFilter MakeFilter(const std::vector<std::wstring>& patterns) const;
    const TargetSettings* FindTarget(const std::wstring& targetName) const;
};
