/*
 * Reads a coverage run's YAML settings and answers which files, functions, modules and baseline
 * targets count for a given target. LoadFromFile resets the object, reads the text and passes it
 * to LoadFromYaml, which fills the fields and ends by building the two file filters. A slip that
 * leaves the rest usable, such as an unknown key, becomes a warning with its line; a syntax error
 * or a bad log level makes the load fail with lastError. GetFilters merges the defaults with the
 * entry FindTarget finds, anew on each call; file questions without a target name use the prebuilt
 * filters.
 */
#include "foundation/CoverageSettings.h"

#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace {

namespace PathGrammar = Utils::PathGrammar;

// Explicit nulls ("key:" with nothing after it, "~", "null", a "-" with
// nothing after it) count as absent.
bool Present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }
// IsDefined goes first: yaml-cpp throws InvalidNode when asked for the type of a node that a
// failed const lookup returned.
bool IsMapNode(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }

// The value under a key of a map; an undefined node for anything else, so
// that a key of the wrong kind on the way reads as absent.
YAML::Node Child(const YAML::Node& node, const char* key)
{
    // An undefined node can be passed to Child again, so a chain such as coverage, default,
    // targets needs no check at each step.
    if (!IsMapNode(node))
        return YAML::Node(YAML::NodeType::Undefined);
    return node[key];
}

int LineOf(const YAML::Node& node)
{
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? 0 : mark.line + 1;
}

// The line of the key itself: the value of a block map may begin below it.
int KeyLine(const YAML::Node& map, const char* key)
{
    // Takes the first key of that name, which is also the one a lookup reads, so the line fits the
    // value in use.
    for (const auto& pair : map)
        if (pair.first.IsScalar() && pair.first.Scalar() == key)
            return LineOf(pair.first);
    return LineOf(map[key]);
}

// A key as a warning shows it: on one line, and a long one cut short.
std::string ShownKey(const std::string& key)
{
    constexpr size_t kLongest = 60;
    // Looks from byte 60 on for a byte that begins a UTF-8 character and cuts there, so no
    // character is split: one that takes bytes 59 to 61 is kept whole and the cut falls at 62. A
    // key of 60 bytes or fewer skips the loop.
    for (size_t i = kLongest; i < key.size(); ++i)
        if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80)
            return Utils::EscapeControlCharacters(std::string_view(key).substr(0, i)) + "...";
    return Utils::EscapeControlCharacters(key);
}

// ASCII lower case without '_', '-' and blanks, so that logLevel, log-level
// and Log_Level all come out as loglevel.
std::string FoldKey(std::string_view key)
{
    std::string folded;
    for (char c : key) {
        if (c == '_' || c == '-' || c == ' ')
            continue;
        folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return folded;
}

size_t EditDistance(std::string_view a, std::string_view b)
{
    // Levenshtein distance in two rows: previous[j] is the cost of turning the first i-1
    // characters of a into the first j of b. "fils" to "files" costs 1, one inserted character.
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        // The finished row becomes previous, which is why the result is read from there; with an
        // empty a it is still the first row, so the result is b's length.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// " (did you mean 'files'?)" for a key a slip away from a known one, else
// the keys that are read at that level.
std::string UnknownKeyHint(std::string_view key, std::initializer_list<std::string_view> known)
{
    const std::string folded = FoldKey(key);
    std::string_view best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string_view candidate : known) {
        const std::string foldedCandidate = FoldKey(candidate);
        // Short names allow one edit, as two would change much of a short word; "files" has 5
        // characters and allows 1, "modules" has 7 and allows 2.
        const size_t allowed = foldedCandidate.size() >= 6 ? 2 : 1;
        // The distance is at least the difference in length, so a key too long or too short is
        // dropped without filling the table.
        const size_t longer = std::max(folded.size(), foldedCandidate.size());
        if (longer - std::min(folded.size(), foldedCandidate.size()) > allowed)
            continue;
        const size_t distance = EditDistance(folded, foldedCandidate);
        // On equal distances the earlier name in the list stays. A key that differs just in case
        // or separators, such as Log-Level, has distance 0 to log_level and gets the hint too.
        if (distance <= allowed && distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    if (!best.empty())
        return fmt::format(" (did you mean '{}'?)", best);
    std::string keys;
    for (const std::string_view candidate : known)
        keys += (keys.empty() ? "" : ", ") + std::string(candidate);
    return fmt::format(" (the keys here are {})", keys);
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
        // Both separators compare as a backslash and ASCII letters as lower case, so "//Srv/Share"
        // equals "\\srv\share"; other letters must be the same.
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
    // From here on the path has no root name or the base's own, so it is cut off. With base
    // "C:\proj", "c:src" gives "C:\proj\src" and "\src" gives "C:\src".
    const std::wstring rest = path.substr(pathRootName);
    if (PathGrammar::HasRootDirectory(path))
        return base.substr(0, baseRootName) + rest;
    std::wstring result = base;
    // A base of just "C:" means the current folder of that drive; a separator after it would turn
    // it into the root, so "C:" and "src" give "C:src".
    const bool bareDrive = baseRootName == 2 && base.size() == 2;
    if (!result.empty() && !PathGrammar::IsSeparator(result.back()) && !bareDrive)
        result += L'\\';
    return result + rest;
}

// "<system text> (system error N)", or "system error N" when the system has no text.
std::string SystemMessage(DWORD error)
{
    const std::string text = Utils::WindowsErrorText(error);
    // Recognises the wording WindowsErrorText falls back to, such as "error 5" for code 5; the two
    // wordings must stay the same or the number is shown twice.
    if (text == fmt::format("error {}", error))
        return fmt::format("system error {}", error);
    return fmt::format("{} (system error {})", text, error);
}

// Reads the whole file as text: shared with other readers and writers, CR LF
// read as LF.
bool ReadSettingsText(const std::wstring& path, std::string& text, DWORD& error)
{
    // Sharing write and delete access lets the file open while an editor has it open for writing.
    // A failed open is returned with its code, while a failed read throws; LoadFromFile turns both
    // into lastError.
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
            // Fetched before CloseHandle, which may overwrite the thread's last error.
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
        // Drops a CR only before an LF: "a\r\nb\r" becomes "a\nb\r".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        text += raw[i];
    }
    return true;
}

using Utils::ShownText;

// The parser's message may quote the file ("unknown escape character: ...").
// `cause`, when given, says what is wrong in place of the parser's message.
std::string DescribeYamlError(const YAML::Exception& e, const std::wstring& settingsPath,
                              const std::string& cause = {})
{
    std::string where = settingsPath.empty() ? std::string() : " in " + ShownText(settingsPath);
    const std::string what = cause.empty() ? ShownText(e.msg) : cause;
    if (e.mark.is_null())
        return fmt::format("YAML error{}: {}", where, what);
    return fmt::format("YAML error{} at line {}, column {}: {}", where, e.mark.line + 1, e.mark.column + 1, what);
}

} // namespace

// ---------------------------------------------------------------------------
// CoverageFilters

bool CoverageFilters::HasAny() const
{
    return !filesInclude.empty() || !filesExclude.empty() || !functionsInclude.empty() ||
           !functionsExclude.empty() || !modulesInclude.empty() || !modulesExclude.empty();
}

// Puts a target's patterns onto these filters, which GetFilters starts as a copy of the defaults.
// Extending adds its lists after the defaults; overriding swaps files, functions and modules one
// kind at a time.
void CoverageFilters::Apply(const CoverageFilters& target, bool append)
{
    auto extend = [](std::vector<std::wstring>& list, const std::vector<std::wstring>& more) {
        list.insert(list.end(), more.begin(), more.end());
    };
    auto replace = [](std::vector<std::wstring>& include, std::vector<std::wstring>& exclude,
                      const std::vector<std::wstring>& newInclude, const std::vector<std::wstring>& newExclude) {
        // A kind with no patterns keeps its defaults, but one list is enough to replace both: with
        // defaults include {a} and exclude {b}, a target with include {c} ends with include {c}
        // and no excludes.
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
    warnings.clear();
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
        // A missing file returns false with lastError empty; the failures further down fill it, so
        // a caller can tell the two apart.
        if (!PathGrammar::Exists(path)) {
            Log::Debug(__func__, "Coverage settings file does not exist: {}", Utils::ToUtf8(path));
            return false;
        }
        std::string text;
        DWORD openError = 0;
        if (!ReadSettingsText(path, text, openError)) {
            Log::Warn(__func__, "Failed to open coverage settings file: {}", Utils::ToUtf8(path));
            lastError = fmt::format("Failed to open coverage settings file: {}: {}", ShownText(path),
                                    SystemMessage(openError));
            return false;
        }
        // Set before parsing, so that the messages of LoadFromYaml name the file.
        settingsPath = PathGrammar::FullPath(path);
        // Relative paths in the settings are resolved against the folder of the settings file, not
        // against the current one.
        const std::wstring folder = Utils::GetLongPath(PathGrammar::ParentPath(settingsPath));
        const bool loaded = LoadFromYaml(text, folder);
        if (loaded)
            Log::Debug(__func__, "Loaded coverage settings from: {}", Utils::ToUtf8(path));
        return loaded;
    } catch (const std::exception& e) {
        Log::Warn(__func__, "Error reading coverage settings file: {}", e.what());
        lastError = fmt::format("Error reading coverage settings file {}: {}", ShownText(path), ShownText(e.what()));
        return false;
    }
}

bool CoverageSettings::LoadFromYaml(const std::string& yamlText, const std::wstring& folder)
{
    if (!folder.empty())
        baseFolder = folder;
    // Only the messages are cleared here; the other fields are cleared by Reset, which
    // LoadFromFile calls first.
    lastError.clear();
    warnings.clear();
    // Blank text is valid and sets nothing; the return comes before BuildFileFilters, so the file
    // filters stay as they are.
    if (yamlText.find_first_not_of(" \t\n\r") == std::string::npos)
        return true;

    try {
        // The whole text is parsed before a key is read, so a syntax error leaves none of its
        // settings half applied.
        const YAML::Node root = YAML::Load(yamlText);
        // A text of comments alone gives a null root, which passes: all lookups below then read as
        // absent.
        if (Present(root) && !root.IsMap()) {
            lastError = settingsPath.empty()
                            ? std::string("The settings must be a YAML map of keys at the top level")
                            : fmt::format("The settings in {} must be a YAML map of keys at the top level",
                                          ShownText(settingsPath));
            Log::Warn(__func__, "{}", lastError);
            return false;
        }

        CheckKeys(root, {"version", "source_root", "baseline", "coverage", "settings"});

        version = ReadScalar<int32_t>(root, "version", "a whole number").value_or(1);

        const YAML::Node sourceRootNode = Child(root, "source_root");
        // An empty text is skipped, as JoinOnto would turn it into the base folder itself.
        if (IsOfKind(root, "source_root", Kind::Text, "a path") && !sourceRootNode.Scalar().empty()) {
            sourceRoot = Utils::GetLongPath(ResolvePath(sourceRootNode.Scalar(), baseFolder));
            Log::Debug(__func__, "Source root resolved to: {}", Utils::ToUtf8(sourceRoot));
        }

        baseline = ParsePathList(root, "baseline");
        for (const auto& path : baseline)
            Log::Debug(__func__, "Baseline target resolved to: {}", Utils::ToUtf8(path));

        const YAML::Node coverage = Child(root, "coverage");
        const YAML::Node defaults = Child(coverage, "default");
        // A coverage or default that is no map gets its warning here once; reads below it then
        // find nothing.
        if (IsOfKind(root, "coverage", Kind::Map, "a map of keys"))
            CheckKeys(coverage, {"default", "targets"});
        if (IsOfKind(coverage, "default", Kind::Map, "a map of keys"))
            CheckKeys(defaults, {"files", "functions", "modules", "baseline", "targets"});
        if (Present(coverage) && Present(defaults)) {
            // Both places count: these come after the ones of the top-level baseline, and
            // duplicates are kept.
            for (auto& path : ParsePathList(defaults, "baseline")) {
                Log::Debug(__func__, "Default baseline target resolved to: {}", Utils::ToUtf8(path));
                baseline.push_back(std::move(path));
            }
        }

        const YAML::Node settings = Child(root, "settings");
        if (Present(settings)) {
            if (IsOfKind(root, "settings", Kind::Map, "a map of keys"))
                CheckKeys(settings, {"log_level", "log_file", "follow_children"});
            const YAML::Node level = Child(settings, "log_level");
            if (IsOfKind(settings, "log_level", Kind::Text, "a level name")) {
                const std::string written = level.Scalar();
                const std::string upper = ToUpperAscii(written);
                if (!upper.empty()) {
                    auto parsed = Log::ParseLevel(upper);
                    // ParseLevel knows Fatal, but it is not offered as a setting. A bad level
                    // fails the whole load, unlike the other values here, which are warned about
                    // and ignored.
                    if (!parsed || *parsed == Log::Level::Fatal) {
                        lastError = "Invalid settings.log_level '" + ShownText(written) +
                                    "'. Valid values (case-insensitive): TRACE, DEBUG, INFO, WARN, ERROR, NONE";
                        Log::Warn(__func__, "{}", lastError);
                        return false;
                    }
                }
                logLevel = upper;
            }
            const YAML::Node file = Child(settings, "log_file");
            if (IsOfKind(settings, "log_file", Kind::Text, "a path"))
                logFile = Utils::FromUtf8(file.Scalar());
            // Missing or malformed values leave followChildren as it is. yaml-cpp also reads yes,
            // no, on and off as booleans.
            if (const std::optional<bool> follow = ReadScalar<bool>(settings, "follow_children", "true or false"))
                followChildren = *follow;
        }

        if (Present(coverage)) {
            if (Present(defaults))
                defaultFilters = ParseFilters(defaults);
            const YAML::Node targetList = Child(coverage, "targets");
            const YAML::Node fallback = Child(defaults, "targets");
            // The list directly under coverage wins and the one under default is then reported as
            // unread; default's list is read when the first is absent or, after a warning, not a
            // list.
            if (IsOfKind(coverage, "targets", Kind::List, "a list of target entries")) {
                ParseTargets(targetList);
                if (Present(fallback)) {
                    const int line = KeyLine(defaults, "targets");
                    Warn(line, fmt::format("'targets' at line {} is not read, as 'coverage' has a 'targets' list of "
                                           "its own; it is ignored",
                                           line));
                }
            } else if (IsOfKind(defaults, "targets", Kind::List, "a list of target entries")) {
                ParseTargets(fallback);
            }
        }

        // The checks run key by key, not from top to bottom, so the warnings are put in file order
        // here. A stable sort keeps those of one line in the order they arose.
        std::stable_sort(warnings.begin(), warnings.end(),
                         [](const SettingsWarning& a, const SettingsWarning& b) { return a.line < b.line; });
        BuildFileFilters();
        Log::Debug(__func__,
                   "Parsed coverage settings: version={}, files.include={}, files.exclude={}, targets={}, baseline={}",
                   version, defaultFilters.filesInclude.size(), defaultFilters.filesExclude.size(), targets.size(),
                   baseline.size());
        return true;
    } catch (const YAML::DeepRecursion& e) {
        // The parser's own word for it is "bad file".
        Log::Warn(__func__, "YAML nested {} levels deep", e.depth());
        // The exception comes on entering the level that is one too many: at depth 500 the message
        // allows 499. DeepRecursion derives from YAML::Exception, so its handler must stand before
        // that one.
        lastError = DescribeYamlError(e, settingsPath,
                                      fmt::format("lists and maps are nested {} levels deep here, and a settings "
                                                  "file may nest them at most {} levels deep",
                                                  e.depth(), e.depth() - 1));
        return false;
    } catch (const YAML::Exception& e) {
        Log::Warn(__func__, "YAML parsing error: {}", e.what());
        lastError = DescribeYamlError(e, settingsPath);
        return false;
    } catch (const std::exception& e) {
        Log::Warn(__func__, "Error parsing coverage settings: {}", e.what());
        lastError = fmt::format("Error parsing coverage settings: {}", ShownText(e.what()));
        return false;
    }
}

std::wstring CoverageSettings::ResolvePath(const std::string& utf8Path, const std::wstring& folder)
{
    std::wstring path = Utils::FromUtf8(utf8Path);
    if (!PathGrammar::IsAbsolute(path) && !folder.empty())
        path = JoinOnto(folder, path);
    // The system's full path of a device name is the device ("\\.\aux"):
    // kept as written, so that whoever refuses it names what the file says.
    if (PathGrammar::IsDeviceFileName(path))
        return PathGrammar::LexicallyNormal(path);
    return PathGrammar::FullPath(path);
}

void CoverageSettings::Warn(int line, std::string text)
{
    warnings.push_back({line, std::move(text)});
}

bool CoverageSettings::IsOfKind(const YAML::Node& map, const char* key, Kind kind, const char* what,
                                const char* consequence)
{
    const YAML::Node value = Child(map, key);
    // Absent and null give false without a warning, a wrong kind gives false with one. A second
    // call for the same key would warn again, so callers ask once and keep to the answer.
    if (!Present(value))
        return false;
    // Any scalar counts as text, so an unquoted 5 given as log_file is read as "5".
    if ((kind == Kind::Text && value.IsScalar()) || (kind == Kind::List && value.IsSequence()) ||
        (kind == Kind::Map && value.IsMap()))
        return true;
    WarnWrongKind(map, key, what, consequence);
    return false;
}

template <typename T>
std::optional<T> CoverageSettings::ReadScalar(const YAML::Node& map, const char* key, const char* what)
{
    if (!IsOfKind(map, key, Kind::Text, what))
        return std::nullopt;
    T value{};
    // decode reports a value it cannot convert by returning false, so "version: abc" ends in a
    // warning and not in an exception.
    if (YAML::convert<T>::decode(Child(map, key), value))
        return value;
    WarnWrongKind(map, key, what, "it is ignored");
    return std::nullopt;
}

void CoverageSettings::WarnWrongKind(const YAML::Node& map, const char* key, const char* what,
                                     const char* consequence)
{
    const int line = KeyLine(map, key);
    Warn(line, fmt::format("'{}' at line {} must be {}; {}", key, line, what, consequence));
}

void CoverageSettings::CheckKeys(const YAML::Node& map, std::initializer_list<std::string_view> known)
{
    if (!IsMapNode(map))
        return;
    // Lookups by name find the first of equal keys, so that one is read.
    std::vector<std::pair<std::string_view, int>> firstLines;
    for (const auto& pair : map) {
        const YAML::Node& key = pair.first;
        const int line = LineOf(key);
        if (!key.IsScalar()) {
            Warn(line, fmt::format("a key at line {} is not a name; it is ignored", line));
            continue;
        }
        // Names must match exactly; a differing case or separator goes to the unknown keys below,
        // where the hint suggests the right one.
        if (const auto name = std::find(known.begin(), known.end(), key.Scalar()); name != known.end()) {
            const auto first = std::find_if(firstLines.begin(), firstLines.end(),
                                            [&](const auto& seen) { return seen.first == *name; });
            if (first == firstLines.end())
                firstLines.emplace_back(*name, line);
            else
                Warn(line, fmt::format("'{}' at line {} repeats the key of line {}; the later one is ignored", *name,
                                       line, first->second));
            continue;
        }
        Warn(line, fmt::format("unknown key '{}' at line {}{}; it is ignored", ShownKey(key.Scalar()), line,
                               UnknownKeyHint(key.Scalar(), known)));
    }
}

std::vector<std::wstring> CoverageSettings::ParsePathList(const YAML::Node& map, const char* key,
                                                          const char* consequence)
{
    std::vector<std::wstring> paths;
    if (!IsOfKind(map, key, Kind::List, "a list of paths", consequence))
        return paths;
    for (const auto& element : Child(map, key)) {
        if (element.IsScalar()) {
            paths.push_back(ResolvePath(element.Scalar(), baseFolder));
            continue;
        }
        // Null elements are dropped without a warning, as a null counts as absent elsewhere.
        if (!Present(element))
            continue;
        const int line = LineOf(element);
        Warn(line, fmt::format("an element of '{}' at line {} must be a path; it is ignored", key, line));
    }
    return paths;
}

std::vector<std::wstring> CoverageSettings::ParsePatternList(const YAML::Node& map, const char* key)
{
    std::vector<std::wstring> patterns;
    if (!IsOfKind(map, key, Kind::List, "a list of patterns"))
        return patterns;
    for (const auto& element : Child(map, key)) {
        if (element.IsScalar()) {
            // Kept as written: file and module patterns get the base folder in MakeFilter or
            // BuildFileFilters, and function patterns are compared with names.
            patterns.push_back(Utils::FromUtf8(element.Scalar()));
            continue;
        }
        if (!Present(element))
            continue;
        const int line = LineOf(element);
        Warn(line, fmt::format("an element of '{}' at line {} must be a pattern; it is ignored", key, line));
    }
    return patterns;
}

void CoverageSettings::ParseIncludeExclude(const YAML::Node& map, const char* key, std::vector<std::wstring>& include,
                                           std::vector<std::wstring>& exclude)
{
    const YAML::Node node = Child(map, key);
    if (IsOfKind(map, key, Kind::Map, "a map of include and exclude lists"))
        CheckKeys(node, {"include", "exclude"});
    // Read even when node is no map: Child then gives an undefined node and both lists come out
    // empty.
    include = ParsePatternList(node, "include");
    exclude = ParsePatternList(node, "exclude");
}

CoverageFilters CoverageSettings::ParseFilters(const YAML::Node& node)
{
    CoverageFilters filters;
    ParseIncludeExclude(node, "files", filters.filesInclude, filters.filesExclude);
    ParseIncludeExclude(node, "functions", filters.functionsInclude, filters.functionsExclude);
    ParseIncludeExclude(node, "modules", filters.modulesInclude, filters.modulesExclude);
    return filters;
}

void CoverageSettings::ParseTargets(const YAML::Node& list)
{
    for (const auto& element : list) {
        if (!Present(element))
            continue;
        const int line = LineOf(element);
        if (!element.IsMap()) {
            Warn(line, fmt::format("an element of 'targets' at line {} must be a target entry (a map of keys); it "
                                   "is ignored",
                                   line));
            continue;
        }
        CheckKeys(element, {"target", "type", "files", "functions", "modules", "settings", "baseline"});
        TargetSettings entry;
        // A null target (a "target:" with nothing after it) is no name, not
        // the text "null"; one that is no text at all drops the entry.
        const YAML::Node name = Child(element, "target");
        std::string target;
        if (IsOfKind(element, "target", Kind::Text, "a file name", "the entry is ignored"))
            target = name.Scalar();
        // False when target is a list or map: IsOfKind has warned about that already, and a second
        // warning below would repeat it.
        const bool unnamed = !Present(name) || name.IsScalar();
        const YAML::Node type = Child(element, "type");
        if (IsOfKind(element, "type", Kind::Text, "override or extend")) {
            // Anything but the exact word "override" extends; "Override" does too, with a warning.
            // Without a type the default of TargetSettings stays.
            entry.overrides = IsOverrideType(type.Scalar()) ? 1 : 0;
            // Any other word extends too, but may be a slip for override.
            if (entry.overrides == 0 && type.Scalar() != "extend")
                WarnWrongKind(element, "type", "override or extend", "it is ignored");
        }
        entry.filters = ParseFilters(element);
        const YAML::Node entrySettings = Child(element, "settings");
        if (IsOfKind(element, "settings", Kind::Map, "a map of keys"))
            CheckKeys(entrySettings, {"follow_children"});
        // An empty optional means the entry has no say, and FollowChildren looks further.
        entry.followChildren = ReadScalar<bool>(entrySettings, "follow_children", "true or false");
        // Asks IsDefined, not Present: a "baseline:" with nothing after it counts as an empty
        // list, with which an override entry can drop the shared baseline.
        if (Child(element, "baseline").IsDefined()) {
            entry.hasBaseline = true;
            entry.baseline = ParsePathList(element, "baseline", "it is read as an empty list");
            for (const auto& path : entry.baseline)
                Log::Debug(__func__, "Target baseline target resolved to: {}", Utils::ToUtf8(path));
        }
        // Tested after the rest of the entry is read, so that its other mistakes are reported even
        // if it is dropped.
        if (target.empty()) {
            if (unnamed)
                Warn(line, fmt::format("the entry of 'targets' at line {} names no 'target'; it is ignored", line));
            continue;
        }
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
    // Names are compared exactly, case included, and the first of several entries with the same
    // name is taken.
    for (const auto& entry : targets)
        if (entry.target == targetName)
            return &entry;
    return nullptr;
}

std::vector<std::wstring> CoverageSettings::GetBaselineTargets(const std::wstring& targetName) const
{
    // Three outcomes for a shared {a} and an entry's {b}: {a} if the entry gives no baseline, {b}
    // if it overrides, {a, b} if it extends.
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
    // Unlike files and functions, modules need a positive match: with no include patterns none is
    // included.
    if (filters.modulesInclude.empty())
        return false;
    return IsPathIncluded(modulePath, MakeFilter(filters.modulesInclude), MakeFilter(filters.modulesExclude));
}

std::vector<std::wstring> CoverageSettings::UnmatchedModuleIncludes(const std::vector<std::wstring>& modulePaths,
                                                                     const std::wstring& targetName) const
{
    std::vector<std::wstring> unmatched;
    for (const auto& pattern : GetFilters(targetName).modulesInclude) {
        const Utils::IgnoreFilter alone = MakeFilter({pattern});
        // A comment selects nothing, and a negation only takes back.
        if (!alone.HasPatterns() || alone.GetPatterns().front().negated)
            continue;
        // With no module paths at all, none_of is true and the remaining patterns are all
        // returned.
        if (std::none_of(modulePaths.begin(), modulePaths.end(),
                         [&](const std::wstring& path) { return alone.IsIgnored(path); }))
            unmatched.push_back(pattern);
    }
    return unmatched;
}

std::string CoverageSettings::DescribeCodePatterns(const std::wstring& targetName) const
{
    // A long list is cut short: the first patterns show where to look.
    constexpr size_t kMostShown = 8;
    const CoverageFilters filters = GetFilters(targetName);
    const std::pair<const char*, const std::vector<std::wstring>*> lists[] = {
        {"files include", &filters.filesInclude},
        {"files exclude", &filters.filesExclude},
        {"functions include", &filters.functionsInclude},
        {"functions exclude", &filters.functionsExclude},
    };
    std::string described;
    for (const auto& [name, list] : lists) {
        if (list->empty())
            continue;
        described += described.empty() ? "" : "; ";
        described += name;
        // Gives text such as "files include 'a', 'b'; functions exclude 'c'"; of 10 patterns, 8
        // are shown and followed by "and 2 more". Lists without patterns are left out, so the
        // result may be empty.
        for (size_t i = 0; i < list->size() && i < kMostShown; ++i)
            described += fmt::format("{} '{}'", i == 0 ? "" : ",", ShownText((*list)[i]));
        if (list->size() > kMostShown)
            described += fmt::format(" and {} more", list->size() - kMostShown);
    }
    return described;
}

bool CoverageSettings::IsFileIncluded(const std::wstring& sourcePath, const std::wstring& targetName) const
{
    if (sourcePath.empty())
        return false;
    // The prebuilt filters save building them for each file; a target name needs its merged lists,
    // which are turned into filters on each call.
    if (targetName.empty())
        return IsPathIncluded(sourcePath, filesIncludeFilter, filesExcludeFilter);
    const CoverageFilters filters = GetFilters(targetName);
    return IsPathIncluded(sourcePath, MakeFilter(filters.filesInclude), MakeFilter(filters.filesExclude));
}

bool CoverageSettings::IsFileExcluded(const std::wstring& sourcePath, const std::wstring& targetName) const
{
    if (sourcePath.empty())
        return false;
    // Looks at the exclude list alone: a file that just misses the include list is not excluded,
    // though IsFileIncluded is false for it.
    if (targetName.empty())
        return filesExcludeFilter.HasPatterns() && filesExcludeFilter.IsIgnored(sourcePath);
    const Utils::IgnoreFilter exclude = MakeFilter(GetFilters(targetName).filesExclude);
    return exclude.HasPatterns() && exclude.IsIgnored(sourcePath);
}

bool CoverageSettings::IsPathIncluded(const std::wstring& path, const Utils::IgnoreFilter& include,
                                      const Utils::IgnoreFilter& exclude)
{
    // IsIgnored means "matches" here, for the include filter too. No include patterns admit all
    // paths, and an exclude match beats an include match.
    const bool included = !include.HasPatterns() || include.IsIgnored(path);
    const bool excluded = exclude.HasPatterns() && exclude.IsIgnored(path);
    return included && !excluded;
}

bool CoverageSettings::IsFunctionExcluded(const std::wstring& functionName, const std::wstring& targetName) const
{
    if (functionName.empty())
        return false;
    // The loop binds to a member of the temporary that GetFilters returns, which keeps the whole
    // object alive until the loop ends.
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
    // Excludes are tried first and win; with no include patterns what is left is included,
    // otherwise one pattern has to match.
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
    // Stars count at the ends only: "*Foo*" finds "Foo" anywhere, "*Test" matches "UnitTest" and
    // "Foo::*" matches "Foo::Run". A star in the middle is an ordinary character, so "a*b" matches
    // just the name "a*b".
    const bool leading = pattern.front() == L'*';
    const bool trailing = pattern.back() == L'*';
    if (leading && trailing && pattern.size() > 2)
        return name.find(std::wstring_view(pattern).substr(1, pattern.size() - 2)) != std::wstring::npos;
    if (leading) {
        std::wstring_view suffix = std::wstring_view(pattern).substr(1);
        // The size test comes first, as the subtraction would wrap around for a name shorter than
        // the suffix.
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
        // Unlike FindTarget, this goes on past an entry that gives no value to a later one of the
        // same name, and ends at the global setting.
        for (const auto& entry : targets)
            if (entry.target == targetName && entry.followChildren.has_value())
                return *entry.followChildren;
    }
    return followChildren;
}
