#pragma once
// Source paths recorded by the debug information of a module built elsewhere
// (another machine, checkout or drive), mapped to files under the one
// configured source root; and a caching expander of 8.3 short names.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Utils {

// Expands short (8.3, "~") names, caching the long form of every parent
// folder it meets. Safe to share between threads.
class LongPaths {
public:
    std::wstring Expand(const std::wstring& path);

private:
    std::mutex mutex_;
    std::unordered_map<std::wstring, std::wstring> cache_;
};

// Discovers, from the recorded paths that do not exist here, which leading
// part of them (the recorded root) corresponds to the source root, and maps
// recorded paths below an accepted root to the same place under the source
// root. Immutable after construction.
class SourcePathMap {
public:
    using ExistsPredicate = std::function<bool(const std::wstring&)>;

    struct Root {
        std::wstring prefix;            // the recorded root as written, e.g. D:\build\proj
        std::vector<std::wstring> keys; // its components folded ('/' for '\', lower case)
    };

    // A path in lexically normal form split into root name, root directory
    // and names, with the folded key of each.
    struct SplitPath {
        std::vector<std::wstring> components;
        std::vector<std::wstring> keys;
        size_t rootCount = 0;
    };

    SourcePathMap(const std::vector<std::wstring>& recordedPaths, std::wstring base, ExistsPredicate exists);

    // The file under the source root for a recorded path, or the path
    // unchanged when no rule maps it (or it exists as recorded).
    std::wstring Resolve(const std::wstring& path) const;
    // Prefixes of the accepted roots, in the order found.
    std::vector<std::wstring> GetRoots() const;

    static SplitPath Split(const std::wstring& path);
    // The existence test used on real modules: an existing regular file;
    // every error counts as absence.
    static bool RegularFileExists(const std::wstring& path);

private:
    static bool Matches(const Root& root, const SplitPath& path);
    std::wstring MapRest(const SplitPath& path, size_t count) const;

    std::wstring base_;
    ExistsPredicate exists_;
    std::vector<Root> roots_;
};

} // namespace Utils
