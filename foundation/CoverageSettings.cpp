#include "foundation/CoverageSettings.h"

#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <yaml-cpp/yaml.h>

#include <exception>
#include <stdexcept>

namespace {

namespace PathGrammar = Utils::PathGrammar;

// Explicit nulls ("key:" with nothing after it, "~", "null") count as absent.
bool Present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }
bool IsMapNode(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }
bool IsSequenceNode(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }
bool IsScalarNode(const YAML::Node& node) { return node.IsDefined() && node.IsScalar(); }

// The value under a key of a map; an undefined node for anything else, so
// that a key of the wrong kind on the way reads as absent.
YAML::Node Child(const YAML::Node& node, const char* key)
{
    if (!IsMapNode(node))
        return YAML::Node(YAML::NodeType::Undefined);
    return node[key];
}

std::string ToUpperAscii(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x == L'/')
            x = L'\\';
        if (y == L'/')
            y = L'\\';
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y)
            return false;
    }
    return true;
}

// The standard join of a relative path onto a base: a path with another
// root name stays as it is, one that begins with a separator keeps only the
// base's root name, anything else is appended below the base.
std::wstring JoinOnto(const std::wstring& base, const std::wstring& path)
{
    const size_t pathRootName = PathGrammar::RootNameLength(path);
    const size_t baseRootName = PathGrammar::RootNameLength(base);
    if (pathRootName > 0 &&
        !EqualsIgnoringCase(std::wstring_view(path).substr(0, pathRootName),
                            std::wstring_view(base).substr(0, baseRootName)))
        return path;
    const std::wstring rest = path.substr(pathRootName);
    if (PathGrammar::HasRootDirectory(path))
        return base.substr(0, baseRootName) + rest;
    std::wstring result = base;
    const bool bareDrive = baseRootName == 2 && base.size() == 2;
    if (!result.empty() && !PathGrammar::IsSeparator(result.back()) && !bareDrive)
        result += L'\\';
    return result + rest;
}

// "<system text> (system error N)", or "system error N" when the system has no text.
std::string SystemMessage(DWORD error)
{
    const std::string text = Utils::WindowsErrorText(error);
    if (text == fmt::format("error {}", error))
        return fmt::format("system error {}", error);
    return fmt::format("{} (system error {})", text, error);
}

// Reads the whole file as text: shared with other readers and writers, CR LF
// read as LF.
bool ReadSettingsText(const std::wstring& path, std::string& text, DWORD& error)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    std::string raw;
    char chunk[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) {
            DWORD readError = GetLastError();
            CloseHandle(file);
            throw std::runtime_error("cannot read " + Utils::ToUtf8(path) + ": " + SystemMessage(readError));
        }
        if (read == 0)
            break;
        raw.append(chunk, read);
    }
    CloseHandle(file);
    text.clear();
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        text += raw[i];
    }
    return true;
}

std::string DescribeYamlError(const YAML::Exception& e, const std::wstring& settingsPath)
{
    std::string where = settingsPath.empty() ? std::string() : " in " + Utils::ToUtf8(settingsPath);
    if (e.mark.is_null())
        return fmt::format("YAML error{}: {}", where, e.msg);
    return fmt::format("YAML error{} at line {}, column {}: {}", where, e.mark.line + 1, e.mark.column + 1, e.msg);
}

} // namespace

// ---------------------------------------------------------------------------
// CoverageFilters

bool CoverageFilters::HasAny() const
{
    return !filesInclude.empty() || !filesExclude.empty() || !functionsInclude.empty() ||
           !functionsExclude.empty() || !modulesInclude.empty() || !modulesExclude.empty();
}

void CoverageFilters::Apply(const CoverageFilters& target, bool append)
{
    auto extend = [](std::vector<std::wstring>& list, const std::vector<std::wstring>& more) {
        list.insert(list.end(), more.begin(), more.end());
    };
    auto replace = [](std::vector<std::wstring>& include, std::vector<std::wstring>& exclude,
                      const std::vector<std::wstring>& newInclude, const std::vector<std::wstring>& newExclude) {
        if (newInclude.empty() && newExclude.empty())
            return;
        include = newInclude;
        exclude = newExclude;
    };
    if (append) {
        extend(filesInclude, target.filesInclude);
        extend(filesExclude, target.filesExclude);
        extend(functionsInclude, target.functionsInclude);
        extend(functionsExclude, target.functionsExclude);
        extend(modulesInclude, target.modulesInclude);
        extend(modulesExclude, target.modulesExclude);
    } else {
        replace(filesInclude, filesExclude, target.filesInclude, target.filesExclude);
        replace(functionsInclude, functionsExclude, target.functionsInclude, target.functionsExclude);
        replace(modulesInclude, modulesExclude, target.modulesInclude, target.modulesExclude);
    }
}

// ---------------------------------------------------------------------------
// Loading

void CoverageSettings::Reset()
{
    version = 0;
    lastError.clear();
    defaultFilters = CoverageFilters();
    targets.clear();
    logLevel.clear();
    logFile.clear();
    followChildren = false;
    baseFolder.clear();
    settingsPath.clear();
    sourceRoot.clear();
    baseline.clear();
    filesIncludeFilter.Clear();
    filesExcludeFilter.Clear();
}

bool CoverageSettings::LoadFromFile(const std::wstring& path)
{
    Reset();
    try {
        if (!PathGrammar::Exists(path)) {
            Log::Debug(__func__, "Coverage settings file does not exist: {}", Utils::ToUtf8(path));
            return false;
        }
        std::string text;
        DWORD openError = 0;
        if (!ReadSettingsText(path, text, openError)) {
            Log::Warn(__func__, "Failed to open coverage settings file: {}", Utils::ToUtf8(path));
            lastError = fmt::format("Failed to open coverage settings file: {}: {}", Utils::ToUtf8(path),
                                    SystemMessage(openError));
            return false;
        }
        settingsPath = PathGrammar::FullPath(path);
        const std::wstring folder = Utils::GetLongPath(PathGrammar::ParentPath(settingsPath));
        const bool loaded = LoadFromYaml(text, folder);
        if (loaded)
            Log::Debug(__func__, "Loaded coverage settings from: {}", Utils::ToUtf8(path));
        return loaded;
    } catch (const std::exception& e) {
        Log::Warn(__func__, "Error reading coverage settings file: {}", e.what());
        lastError = fmt::format("Error reading coverage settings file {}: {}", Utils::ToUtf8(path), e.what());
        return false;
    }
}

bool CoverageSettings::LoadFromYaml(const std::string& yamlText, const std::wstring& folder)
{
    if (!folder.empty())
        baseFolder = folder;
    lastError.clear();
    if (yamlText.find_first_not_of(" \t\n\r") == std::string::npos)
        return true;

    try {
        const YAML::Node root = YAML::Load(yamlText);
        if (Present(root) && !root.IsMap()) {
            lastError = settingsPath.empty()
                            ? std::string("The settings must be a YAML map of keys at the top level")
                            : fmt::format("The settings in {} must be a YAML map of keys at the top level",
                                          Utils::ToUtf8(settingsPath));
            Log::Warn(__func__, "{}", lastError);
            return false;
        }

        const YAML::Node versionNode = Child(root, "version");
        version = Present(versionNode) ? versionNode.as<int32_t>() : 1;

        const YAML::Node sourceRootNode = Child(root, "source_root");
        if (IsScalarNode(sourceRootNode) && !sourceRootNode.Scalar().empty()) {
            sourceRoot = Utils::GetLongPath(ResolvePath(sourceRootNode.Scalar(), baseFolder));
            Log::Debug(__func__, "Source root resolved to: {}", Utils::ToUtf8(sourceRoot));
        }

        baseline = ParsePathList(Child(root, "baseline"), baseFolder);
        for (const auto& path : baseline)
            Log::Debug(__func__, "Baseline target resolved to: {}", Utils::ToUtf8(path));

        const YAML::Node coverage = Child(root, "coverage");
        const YAML::Node defaults = Child(coverage, "default");
        if (Present(coverage) && Present(defaults)) {
            for (auto& path : ParsePathList(Child(defaults, "baseline"), baseFolder)) {
                Log::Debug(__func__, "Default baseline target resolved to: {}", Utils::ToUtf8(path));
                baseline.push_back(std::move(path));
            }
        }

        const YAML::Node settings = Child(root, "settings");
        if (Present(settings)) {
            const YAML::Node level = Child(settings, "log_level");
            if (IsScalarNode(level)) {
                const std::string written = level.Scalar();
                const std::string upper = ToUpperAscii(written);
                if (!upper.empty()) {
                    auto parsed = Log::ParseLevel(upper);
                    if (!parsed || *parsed == Log::Level::Fatal) {
                        lastError = "Invalid settings.log_level '" + written +
                                    "'. Valid values (case-insensitive): TRACE, DEBUG, INFO, WARN, ERROR, NONE";
                        Log::Warn(__func__, "{}", lastError);
                        return false;
                    }
                }
                logLevel = upper;
            }
            const YAML::Node file = Child(settings, "log_file");
            if (IsScalarNode(file))
                logFile = Utils::FromUtf8(file.Scalar());
            const YAML::Node follow = Child(settings, "follow_children");
            if (IsScalarNode(follow))
                followChildren = follow.as<bool>();
        }

        if (Present(coverage)) {
            if (Present(defaults))
                defaultFilters = ParseFilters(defaults);
            const YAML::Node targetList = Child(coverage, "targets");
            if (IsSequenceNode(targetList))
                ParseTargets(targetList);
            else if (const YAML::Node fallback = Child(defaults, "targets"); IsSequenceNode(fallback))
                ParseTargets(fallback);
        }

        BuildFileFilters();
        Log::Debug(__func__,
                   "Parsed coverage settings: version={}, files.include={}, files.exclude={}, targets={}, baseline={}",
                   version, defaultFilters.filesInclude.size(), defaultFilters.filesExclude.size(), targets.size(),
                   baseline.size());
        return true;
    } catch (const YAML::Exception& e) {
        Log::Warn(__func__, "YAML parsing error: {}", e.what());
        lastError = DescribeYamlError(e, settingsPath);
        return false;
    } catch (const std::exception& e) {
        Log::Warn(__func__, "Error parsing coverage settings: {}", e.what());
        lastError = fmt::format("Error parsing coverage settings: {}", e.what());
        return false;
    }
}

std::wstring CoverageSettings::ResolvePath(const std::string& utf8Path, const std::wstring& folder)
{
    std::wstring path = Utils::FromUtf8(utf8Path);
    if (!PathGrammar::IsAbsolute(path) && !folder.empty())
        path = JoinOnto(folder, path);
    return PathGrammar::FullPath(path);
}

std::vector<std::wstring> CoverageSettings::ParsePathList(const YAML::Node& node, const std::wstring& folder)
{
    std::vector<std::wstring> paths;
    if (!IsSequenceNode(node))
        return paths;
    for (const auto& element : node)
        if (element.IsScalar())
            paths.push_back(ResolvePath(element.Scalar(), folder));
    return paths;
}

std::vector<std::wstring> CoverageSettings::ParsePatternList(const YAML::Node& node)
{
    std::vector<std::wstring> patterns;
    if (!IsSequenceNode(node))
        return patterns;
    for (const auto& element : node)
        if (element.IsScalar())
            patterns.push_back(Utils::FromUtf8(element.Scalar()));
    return patterns;
}

void CoverageSettings::ParseIncludeExclude(const YAML::Node& node, std::vector<std::wstring>& include,
                                           std::vector<std::wstring>& exclude)
{
    include = ParsePatternList(Child(node, "include"));
    exclude = ParsePatternList(Child(node, "exclude"));
}

CoverageFilters CoverageSettings::ParseFilters(const YAML::Node& node)
{
    CoverageFilters filters;
    ParseIncludeExclude(Child(node, "files"), filters.filesInclude, filters.filesExclude);
    ParseIncludeExclude(Child(node, "functions"), filters.functionsInclude, filters.functionsExclude);
    ParseIncludeExclude(Child(node, "modules"), filters.modulesInclude, filters.modulesExclude);
    return filters;
}

void CoverageSettings::ParseTargets(const YAML::Node& list)
{
    for (const auto& element : list) {
        if (!element.IsMap())
            continue;
        TargetSettings entry;
        // A null target (a "target:" with nothing after it) is no name, not the text "null".
        const YAML::Node name = Child(element, "target");
        const std::string target = Present(name) ? name.as<std::string>() : std::string();
        const YAML::Node type = Child(element, "type");
        if (Present(type))
            entry.overrides = IsOverrideType(type.as<std::string>()) ? 1 : 0;
        entry.filters = ParseFilters(element);
        const YAML::Node follow = Child(Child(element, "settings"), "follow_children");
        if (IsScalarNode(follow))
            entry.followChildren = follow.as<bool>();
        const YAML::Node entryBaseline = Child(element, "baseline");
        if (entryBaseline.IsDefined()) {
            entry.hasBaseline = true;
            entry.baseline = ParsePathList(entryBaseline, baseFolder);
            for (const auto& path : entry.baseline)
                Log::Debug(__func__, "Target baseline target resolved to: {}", Utils::ToUtf8(path));
        }
        if (target.empty())
            continue;
        entry.target = Utils::FromUtf8(target);
        targets.push_back(std::move(entry));
    }
}

void CoverageSettings::BuildFileFilters()
{
    filesIncludeFilter.Clear();
    filesExcludeFilter.Clear();
    filesIncludeFilter.SetBaseDirectory(baseFolder);
    filesExcludeFilter.SetBaseDirectory(baseFolder);
    for (const auto& pattern : defaultFilters.filesInclude)
        filesIncludeFilter.AddPattern(pattern);
    for (const auto& pattern : defaultFilters.filesExclude)
        filesExcludeFilter.AddPattern(pattern);
}

bool CoverageSettings::IsOverrideType(const std::string& type)
{
    return type == "override";
}

// ---------------------------------------------------------------------------
// Questions

const TargetSettings* CoverageSettings::FindTarget(const std::wstring& targetName) const
{
    if (targetName.empty())
        return nullptr;
    for (const auto& entry : targets)
        if (entry.target == targetName)
            return &entry;
    return nullptr;
}

std::vector<std::wstring> CoverageSettings::GetBaselineTargets(const std::wstring& targetName) const
{
    std::vector<std::wstring> result = baseline;
    const TargetSettings* entry = FindTarget(targetName);
    if (entry == nullptr || !entry->hasBaseline)
        return result;
    if (entry->overrides != 0)
        return entry->baseline;
    result.insert(result.end(), entry->baseline.begin(), entry->baseline.end());
    return result;
}

CoverageFilters CoverageSettings::GetFilters(const std::wstring& targetName) const
{
    CoverageFilters filters = defaultFilters;
    if (const TargetSettings* entry = FindTarget(targetName))
        filters.Apply(entry->filters, entry->overrides == 0);
    return filters;
}

Utils::IgnoreFilter CoverageSettings::MakeFilter(const std::vector<std::wstring>& patterns) const
{
    Utils::IgnoreFilter filter;
    filter.SetBaseDirectory(baseFolder);
    for (const auto& pattern : patterns)
        filter.AddPattern(pattern);
    return filter;
}

bool CoverageSettings::HasModuleIncludes(const std::wstring& targetName) const
{
    return !GetFilters(targetName).modulesInclude.empty();
}

bool CoverageSettings::IsModuleIncluded(const std::wstring& modulePath, const std::wstring& targetName) const
{
    if (modulePath.empty())
        return false;
    const CoverageFilters filters = GetFilters(targetName);
    if (filters.modulesInclude.empty())
        return false;
    return IsPathIncluded(modulePath, MakeFilter(filters.modulesInclude), MakeFilter(filters.modulesExclude));
}

bool CoverageSettings::IsFileIncluded(const std::wstring& sourcePath, const std::wstring& targetName) const
{
    if (sourcePath.empty())
        return false;
    if (targetName.empty())
        return IsPathIncluded(sourcePath, filesIncludeFilter, filesExcludeFilter);
    const CoverageFilters filters = GetFilters(targetName);
    return IsPathIncluded(sourcePath, MakeFilter(filters.filesInclude), MakeFilter(filters.filesExclude));
}

bool CoverageSettings::IsFileExcluded(const std::wstring& sourcePath, const std::wstring& targetName) const
{
    if (sourcePath.empty())
        return false;
    if (targetName.empty())
        return filesExcludeFilter.HasPatterns() && filesExcludeFilter.IsIgnored(sourcePath);
    const Utils::IgnoreFilter exclude = MakeFilter(GetFilters(targetName).filesExclude);
    return exclude.HasPatterns() && exclude.IsIgnored(sourcePath);
}

bool CoverageSettings::IsPathIncluded(const std::wstring& path, const Utils::IgnoreFilter& include,
                                      const Utils::IgnoreFilter& exclude)
{
    const bool included = !include.HasPatterns() || include.IsIgnored(path);
    const bool excluded = exclude.HasPatterns() && exclude.IsIgnored(path);
    return included && !excluded;
}

bool CoverageSettings::IsFunctionExcluded(const std::wstring& functionName, const std::wstring& targetName) const
{
    if (functionName.empty())
        return false;
    for (const auto& pattern : GetFilters(targetName).functionsExclude)
        if (MatchesWildcard(functionName, pattern))
            return true;
    return false;
}

bool CoverageSettings::IsFunctionIncluded(const std::wstring& functionName, const std::wstring& targetName) const
{
    if (functionName.empty())
        return false;
    const CoverageFilters filters = GetFilters(targetName);
    for (const auto& pattern : filters.functionsExclude)
        if (MatchesWildcard(functionName, pattern))
            return false;
    if (filters.functionsInclude.empty())
        return true;
    for (const auto& pattern : filters.functionsInclude)
        if (MatchesWildcard(functionName, pattern))
            return true;
    return false;
}

bool CoverageSettings::MatchesWildcard(const std::wstring& name, const std::wstring& pattern)
{
    if (name.empty() || pattern.empty())
        return false;
    if (pattern == L"*")
        return true;
    if (pattern.find(L'*') == std::wstring::npos)
        return name == pattern;
    const bool leading = pattern.front() == L'*';
    const bool trailing = pattern.back() == L'*';
    if (leading && trailing && pattern.size() > 2)
        return name.find(std::wstring_view(pattern).substr(1, pattern.size() - 2)) != std::wstring::npos;
    if (leading) {
        std::wstring_view suffix = std::wstring_view(pattern).substr(1);
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    if (trailing) {
        std::wstring_view prefix = std::wstring_view(pattern).substr(0, pattern.size() - 1);
        return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    }
    return name == pattern;
}

bool CoverageSettings::FollowChildren(const std::wstring& targetName) const
{
    if (!targetName.empty()) {
        for (const auto& entry : targets)
            if (entry.target == targetName && entry.followChildren.has_value())
                return *entry.followChildren;
    }
    return followChildren;
}
