/*
 * Parses ignore lines into Pattern records and decides whether a path is ignored. AddPattern does
 * the parsing for both AddPatterns and LoadFromFile, and fixes at that point whether a pattern is
 * tied to the base directory. IsIgnored normalises the path and the base, then runs each pattern
 * through MatchOne, which picks the part of the path to compare and leaves the wildcards to
 * GlobMatch. The filter holds one base directory for all its patterns, so changing it changes what
 * earlier patterns match.
 */
#include "foundation/IgnoreFilter.h"

#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <cwctype>
#include <exception>
#include <fstream>

namespace Utils {

namespace {

// '\' to '/', lower case, trailing '/' dropped (down to one character), runs
// of '/' collapsed.
std::wstring Normalize(std::wstring_view text)
{
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\\')
            c = L'/';
        else
            c = static_cast<wchar_t>(std::towlower(c));
        if (c == L'/' && !result.empty() && result.back() == L'/')
            continue;
        result += c;
    }
    // Keeping one character lets a lone "/" survive instead of becoming an empty text.
    while (result.size() > 1 && result.back() == L'/')
        result.pop_back();
    return result;
}

bool IsDrivePattern(std::wstring_view text) { return text.size() >= 2 && text[1] == L':'; }

// Matches the text and every tail of it that starts right after a '/'.
bool MatchAnyTail(std::wstring_view text, std::wstring_view pattern)
{
    if (IgnoreFilter::GlobMatch(text, pattern))
        return true;
    // The bound i + 1 leaves out the empty tail behind a final '/'.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == L'/' && IgnoreFilter::GlobMatch(text.substr(i + 1), pattern))
            return true;
    }
    return false;
}

// The normalised folder `levels` folders above the base; a root stays.
std::wstring Ancestor(std::wstring base, unsigned levels)
{
    // With "c:/a/b", one level gives "c:/a" and two give "c:"; further levels change nothing, as
    // no '/' is left.
    for (unsigned i = 0; i < levels; ++i) {
        const size_t separator = base.rfind(L'/');
        if (separator == std::wstring::npos || separator == 0)
            break;
        base.erase(separator);
    }
    return base;
}

bool MatchOne(const IgnoreFilter::Pattern& pattern, const std::wstring& path, const std::wstring& patternsBase)
{
    const std::wstring ancestor = pattern.levelsUp > 0 ? Ancestor(patternsBase, pattern.levelsUp) : std::wstring();
    const std::wstring& base = pattern.levelsUp > 0 ? ancestor : patternsBase;
    const std::wstring text = Normalize(pattern.text);
    if (text.empty())
        return false;
    const std::wstring candidates[2] = {text, text + L"/**"};
    const bool drive = IsDrivePattern(text);

    std::wstring_view relative = path;
    if (!base.empty() && !path.empty()) {
        // The '/' must follow the base directly, or "c:/src2/a" would count as lying under
        // "c:/src".
        const bool under = path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                           path[base.size()] == L'/';
        // A drive pattern such as "c:/out" names a full path, so the path keeps its drive for the
        // comparison.
        if (under && !drive)
            relative = std::wstring_view(path).substr(base.size() + 1);
        const bool absolute = path[0] == L'/' || (path.size() >= 2 && path[1] == L':');
        // A rooted pattern speaks only of what lies below its base, so an absolute path elsewhere
        // cannot match it.
        if ((!under || drive) && absolute && pattern.rooted)
            return false;
        // A relative path is taken as already relative to the base, so an anchored pattern applies
        // to it as it stands.
        if (pattern.anchored && (under || !absolute)) {
            for (const auto& candidate : candidates)
                if (IgnoreFilter::GlobMatch(relative, candidate))
                    return true;
            return false;
        }
    }
    // Reached by unanchored patterns, by anchored but unrooted ones when an absolute path lies
    // outside the base, and by every pattern when the base is empty.
    for (const auto& candidate : candidates)
        if (MatchAnyTail(relative, candidate))
            return true;
    return false;
}

// A character class from just after '[' up to (not including) the ']' at
// 'close'; '!' or '^' first negates it.
bool ClassMatches(std::wstring_view pattern, size_t open, size_t close, wchar_t c)
{
    size_t i = open + 1;
    bool negated = false;
    if (i < close && (pattern[i] == L'!' || pattern[i] == L'^')) {
        negated = true;
        ++i;
    }
    bool member = false;
    while (i < close) {
        // A range needs a character on both sides of the '-'. In "[a-c]" it spans a to c; in
        // "[a-]" the '-' is an ordinary member.
        if (i + 2 < close && pattern[i + 1] == L'-') {
            if (pattern[i] <= c && c <= pattern[i + 2])
                member = true;
            i += 3;
        } else {
            if (pattern[i] == c)
                member = true;
            ++i;
        }
    }
    return member != negated;
}

} // namespace

// Walks text and pattern side by side, going back to the last '*' on a mismatch and calling itself
// for what follows a "**". It compares characters exactly, so both arguments must already have the
// same case and separators.
bool IgnoreFilter::GlobMatch(std::wstring_view text, std::wstring_view pattern)
{
    constexpr size_t none = std::wstring_view::npos;
    size_t t = 0;
    size_t p = 0;
    size_t starPattern = none; // index of the last single '*'
    size_t starText = none;    // where its swallowing continues

    while (t < text.size()) {
        if (p + 1 < pattern.size() && pattern[p] == L'*' && pattern[p + 1] == L'*') {
            while (p + 1 < pattern.size() && pattern[p] == L'*' && pattern[p + 1] == L'*') {
                p += 2;
                if (p < pattern.size() && pattern[p] == L'/')
                    ++p;
            }
            if (p == pattern.size())
                return true;
            std::wstring_view rest = pattern.substr(p);
            // The rest is tried here first, for a "**" that stands for nothing, and then behind
            // each later '/'.
            if (GlobMatch(text.substr(t), rest))
                return true;
            for (size_t i = t; i < text.size(); ++i) {
                if (text[i] == L'/' && GlobMatch(text.substr(i + 1), rest))
                    return true;
            }
            return false;
        }

        const wchar_t c = text[t];
        if (p < pattern.size()) {
            const wchar_t pc = pattern[p];
            if (pc == L'*') {
                // The star starts by swallowing nothing. A later '*' overwrites this position, so
                // only the latest one is widened.
                starPattern = p;
                starText = t;
                ++p;
                continue;
            }
            if (pc == L'?') {
                if (c != L'/') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == L'[') {
                // The search needs a closing ']': a '[' without one matches no character, not even
                // a '['.
                size_t close = pattern.find(L']', p + 1);
                if (close != none && c != L'/' && ClassMatches(pattern, p, close, c)) {
                    p = close + 1;
                    ++t;
                    continue;
                }
            } else if (pc == c) {
                ++p;
                ++t;
                continue;
            }
        }

        // Mismatch, or pattern exhausted with text left.
        if (starPattern == none)
            return false;
        // Lets the star take one more character and retries from there. For "*.dll" on "a.b.dll"
        // the first '.' matches but 'b' is not 'd', so the star grows until it holds "a.b" and the
        // rest fits.
        p = starPattern + 1;
        if (text[starText] != L'/') {
            ++starText;
            t = starText;
            continue;
        }
        // A single star never crosses a separator.
        starPattern = none;
        if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
            continue;
        }
        return false;
    }
    // Stars left over may stand for nothing, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

void IgnoreFilter::AddPattern(const std::wstring& line)
{
    // AddPatterns splits at line feeds only, so a line from CR LF text still ends in '\r' here.
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == L' ' || line[end - 1] == L'\t' || line[end - 1] == L'\r' ||
                       line[end - 1] == L'\n'))
        --end;
    size_t begin = 0;
    while (begin < end && (line[begin] == L' ' || line[begin] == L'\t'))
        ++begin;
    if (begin == end || line[begin] == L'#')
        return;

    Pattern pattern;
    std::wstring text = line.substr(begin, end - begin);
    for (auto& c : text)
        if (c == L'\\')
            c = L'/';
    if (text[0] == L'!') {
        pattern.negated = true;
        text.erase(0, 1);
        if (text.empty())
            return;
    }
    // "build/" and "build" thus become the same pattern.
    if (text.back() == L'/') {
        text.pop_back();
        if (text.empty())
            return;
    }
    // "./" and "../" lead from the base directory; "./" alone names all
    // that lies below it.
    bool fromBase = false;
    for (;;) {
        // The bare "." and ".." are tested too, since the step above has already cut the '/' from
        // "./" and "../". For these, erase simply empties the text.
        if (text == L"." || text.rfind(L"./", 0) == 0) {
            text.erase(0, 2);
        } else if (text == L".." || text.rfind(L"../", 0) == 0) {
            text.erase(0, 3);
            // "../../lib" counts two levels and leaves "lib".
            ++pattern.levelsUp;
        } else {
            break;
        }
        fromBase = true;
        while (!text.empty() && text[0] == L'/')
            text.erase(0, 1);
    }
    if (fromBase) {
        pattern.anchored = true;
        pattern.rooted = true;
        if (text.empty())
            text = L"**";
    } else if (text[0] == L'/') {
        pattern.anchored = true;
        pattern.rooted = true;
        text.erase(0, 1);
        if (text.empty())
            return;
    } else {
        pattern.anchored = text.find(L'/') != std::wstring::npos && text.rfind(L"**/", 0) != 0 &&
                           !IsDrivePattern(text);
    }
    pattern.text = std::move(text);
    patterns_.push_back(std::move(pattern));
}

void IgnoreFilter::AddPatterns(const std::wstring& text)
{
    size_t start = 0;
    // The bound includes the size itself: a text that ends in a line feed gives one last empty
    // line, which AddPattern drops.
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) {
            AddPattern(text.substr(start));
            break;
        }
        AddPattern(text.substr(start, end - start));
        start = end + 1;
    }
}

bool IgnoreFilter::LoadFromFile(const std::wstring& path)
{
    try {
        if (!PathGrammar::Exists(path)) {
            Log::Debug(__func__, "Ignore file does not exist: {}", Utils::ToUtf8(path));
            return false;
        }
        std::wifstream file(path.c_str());
        if (!file.is_open()) {
            Log::Warn(__func__, "Failed to open ignore file: {}", Utils::ToUtf8(path));
            return false;
        }
        // Patterns added earlier are measured from this folder too from now on. It is set before
        // reading, so after a read error the new base and the lines read so far remain.
        baseDirectory_ = PathGrammar::ParentPath(PathGrammar::FullPath(path));
        const size_t before = patterns_.size();
        std::wstring line;
        while (std::getline(file, line))
            AddPattern(line);
        // getline stops alike at the end of the file and on an error; bad() tells the error apart.
        if (file.bad())
            throw std::runtime_error("read error in " + Utils::ToUtf8(path));
        Log::Info(__func__, "Loaded {} patterns from ignore file: {}", patterns_.size() - before,
                  Utils::ToUtf8(path));
        return true;
    } catch (const std::exception& e) {
        Log::Error(__func__, "Error reading ignore file: {}", e.what());
        return false;
    }
}

void IgnoreFilter::Clear()
{
    patterns_.clear();
    baseDirectory_.clear();
}

bool IgnoreFilter::IsIgnored(const std::wstring& path, const std::wstring& baseOverride) const
{
    if (patterns_.empty() || path.empty())
        return false;
    const std::wstring normalPath = Normalize(path);
    const std::wstring normalBase = Normalize(baseOverride.empty() ? baseDirectory_ : baseOverride);
    bool ignored = false;
    // No early exit, because the last match decides: with "*.dll" followed by "!keep.dll",
    // keep.dll is first set to ignored and then cleared again.
    for (const auto& pattern : patterns_) {
        if (MatchOne(pattern, normalPath, normalBase))
            ignored = !pattern.negated;
    }
    return ignored;
}

} // namespace Utils
