/*
 * Translates source paths recorded on another machine into paths under a local base folder, and
 * separately expands short names through a cache of parent folders. The SourcePathMap constructor
 * splits the recorded paths that are missing here, drops leading components until the rest is
 * found under the base, and keeps the dropped part as a root if enough missing files agree.
 * Resolve then compares a path with those roots by folded keys and joins what remains to the base.
 * LongPaths guards its cache with a mutex, whereas the map takes no lock because its const methods
 * only read.
 */
#include "foundation/SourcePathMap.h"

#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <cwctype>

namespace Utils {

namespace {

// Keys serve comparison only; the text that is shown or joined comes from the components as
// written.
std::wstring FoldKey(const std::wstring& component)
{
    std::wstring key = component;
    for (auto& c : key) {
        if (c == L'\\')
            c = L'/';
        else
            c = static_cast<wchar_t>(std::towlower(c));
    }
    return key;
}

// The first 'count' components joined into a path.
std::wstring JoinComponents(const SourcePathMap::SplitPath& path, size_t begin, size_t count)
{
    std::wstring result;
    for (size_t i = begin; i < count && i < path.components.size(); ++i) {
        const std::wstring& component = path.components[i];
        if (i < path.rootCount) {
            result += component;
            continue;
        }
        // A root name with no root directory is drive-relative, so "D:" and "src" must join to
        // "D:src"; a backslash would change the meaning.
        const bool afterBareRootName = path.rootCount == 1 && i == 1 && !result.empty() && result.back() != L'\\';
        if (!result.empty() && result.back() != L'\\' && !afterBareRootName)
            result += L'\\';
        result += component;
    }
    return result;
}

} // namespace

std::wstring LongPaths::Expand(const std::wstring& path)
{
    if (path.empty() || path.find(L'~') == std::wstring::npos)
        return path;
    const std::wstring parent = PathGrammar::ParentPath(path);
    const size_t separator = path.find_last_of(L"\\/");
    const std::wstring fileName = separator == std::wstring::npos ? path : path.substr(separator + 1);

    std::wstring longParent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = cache_.find(parent);
        // The lookup runs under the lock, so each spelling of a parent is expanded once and other
        // threads wait meanwhile. Entries are not removed.
        if (found == cache_.end())
            found = cache_.emplace(parent, Utils::GetLongPath(parent)).first;
        longParent = found->second;
    }
    // An unchanged parent keeps the path exactly as the caller wrote it, separators included.
    const std::wstring working = longParent != parent ? Utils::AppendPathElement(longParent, fileName) : path;
    if (fileName.find(L'~') != std::wstring::npos)
        return Utils::GetLongPath(working);
    return working;
}

SourcePathMap::SplitPath SourcePathMap::Split(const std::wstring& path)
{
    const PathGrammar::Elements elements = PathGrammar::Split(path);
    SplitPath split;
    // The root takes up to two components: D:\build\a.c gives "D:", "\", "build", "a.c" with
    // rootCount 2. keys runs parallel to components.
    if (!elements.rootName.empty()) {
        split.components.push_back(elements.rootName);
        ++split.rootCount;
    }
    if (elements.rootDirectory) {
        split.components.push_back(L"\\");
        ++split.rootCount;
    }
    split.components.insert(split.components.end(), elements.names.begin(), elements.names.end());
    split.keys.reserve(split.components.size());
    for (const auto& component : split.components)
        split.keys.push_back(FoldKey(component));
    return split;
}

bool SourcePathMap::Matches(const Root& root, const SplitPath& path)
{
    // The path must be longer than the root, so something is left to map. Whole components are
    // compared, so D:\proj does not match D:\project\a.c.
    if (root.keys.size() >= path.keys.size())
        return false;
    for (size_t i = 0; i < root.keys.size(); ++i)
        if (root.keys[i] != path.keys[i])
            return false;
    return true;
}

// The base joined with the components of the path after the first 'count'.
std::wstring SourcePathMap::MapRest(const SplitPath& path, size_t count) const
{
    std::wstring rest;
    for (size_t i = count; i < path.components.size(); ++i) {
        if (!rest.empty())
            rest += L'\\';
        rest += path.components[i];
    }
    return Utils::JoinPath(rest, base_);
}

SourcePathMap::SourcePathMap(const std::vector<std::wstring>& recordedPaths, std::wstring base,
                             ExistsPredicate exists)
    : base_(std::move(base)), exists_(std::move(exists))
{
    if (base_.empty())
        return;

    std::vector<SplitPath> missing;
    for (const auto& path : recordedPaths) {
        if (path.empty() || !PathGrammar::HasRoot(path) || exists_(path))
            continue;
        missing.push_back(Split(path));
    }

    std::vector<Root> candidates;
    for (const auto& path : missing) {
        bool covered = false;
        for (const auto& candidate : candidates)
            if (Matches(candidate, path)) {
                covered = true;
                break;
            }
        if (covered)
            continue;
        // The rest always keeps two components or more, never a bare file name.
        for (size_t i = path.rootCount; i + 2 <= path.components.size(); ++i) {
            // Tries the longest rest first. For D:\build\proj\src\a.c and base E:\work it tests
            // build\proj\src\a.c, proj\src\a.c and then src\a.c under E:\work; a hit on the last
            // makes D:\build\proj the root.
            if (exists_(MapRest(path, i))) {
                Root root;
                root.prefix = JoinComponents(path, 0, i);
                root.keys.assign(path.keys.begin(), path.keys.begin() + static_cast<ptrdiff_t>(i));
                candidates.push_back(std::move(root));
                break;
            }
        }
    }

    // A candidate is kept when at least half of the missing files under it
    // are found under the base.
    std::vector<size_t> seen(candidates.size(), 0);
    std::vector<size_t> resolved(candidates.size(), 0);
    for (const auto& path : missing) {
        for (size_t c = 0; c < candidates.size(); ++c) {
            if (!Matches(candidates[c], path))
                continue;
            ++seen[c];
            if (exists_(MapRest(path, candidates[c].keys.size())))
                ++resolved[c];
            // Each path counts for the first matching candidate only. The path that created a
            // candidate matched no earlier one, so seen is at least 1 for every candidate.
            break;
        }
    }
    // Doubling avoids a rounded half: of 5 files, 3 found keeps the root (6 >= 5) and 2 drops it
    // (4 < 5).
    for (size_t c = 0; c < candidates.size(); ++c)
        if (2 * resolved[c] >= seen[c])
            roots_.push_back(std::move(candidates[c]));
}

std::wstring SourcePathMap::Resolve(const std::wstring& path) const
{
    if (path.empty())
        return path;
    if (!PathGrammar::HasRoot(path)) {
        std::wstring joined = Utils::JoinPath(path, base_);
        if (joined != path && exists_(joined))
            return joined;
        return path;
    }
    if (roots_.empty())
        return path;
    const SplitPath split = Split(path);
    for (const auto& root : roots_) {
        if (!Matches(root, split))
            continue;
        // A file present at its recorded place wins over the mapping. This is tested after the
        // match, so paths outside the roots cost no file access.
        if (exists_(path))
            return path;
        // The mapped path is returned without testing that it exists, unlike the relative case
        // above.
        return MapRest(split, root.keys.size());
    }
    return path;
}

bool SourcePathMap::RegularFileExists(const std::wstring& path)
{
    return PathGrammar::IsRegularFile(path);
}

std::vector<std::wstring> SourcePathMap::GetRoots() const
{
    std::vector<std::wstring> prefixes;
    prefixes.reserve(roots_.size());
    for (const auto& root : roots_)
        prefixes.push_back(root.prefix);
    return prefixes;
}

} // namespace Utils
