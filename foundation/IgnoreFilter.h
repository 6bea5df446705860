#pragma once
// Path patterns in the manner of ignore files: one pattern a line, '#'
// comments, '!' negation, '*', '?', '[...]' and '**' wildcards, matched
// without regard to case and with '\' and '/' alike. The last pattern that
// matches a path decides; a path that no pattern matches is not ignored.
// A pattern that begins with "./" or "../" is a path from the base
// directory: "./x.dll" matches only x.dll in the base itself, "../lib/*.dll"
// the DLLs of the folder lib beside it.

#include <string>
#include <vector>

namespace Utils {

class IgnoreFilter {
public:
    struct Pattern {
        std::wstring text;    // '\' turned into '/', '!' and edge '/' removed; never empty
        bool negated = false; // the line began with '!'
        bool anchored = false;// matched against the whole path below the base
        bool rooted = false;  // the line began with '/', "./" or "../" (anchored too)
        unsigned levelsUp = 0;// rooted this many folders above the base ("../")
    };

    // Parses one line; appends its pattern when the line yields one.
    void AddPattern(const std::wstring& line);
    // Every line of a text (split at line feeds).
    void AddPatterns(const std::wstring& text);
    // Adds the patterns of a file (keeping those held) and makes the file's
    // folder the base directory. Logs and returns false on any failure.
    bool LoadFromFile(const std::wstring& path);
    // Removes every pattern and empties the base directory.
    void Clear();

    // Whether the path is matched. An empty override uses the filter's own
    // base directory.
    bool IsIgnored(const std::wstring& path, const std::wstring& baseOverride = std::wstring()) const;

    bool HasPatterns() const { return !patterns_.empty(); }
    const std::vector<Pattern>& GetPatterns() const { return patterns_; }
    const std::wstring& GetBaseDirectory() const { return baseDirectory_; }
    void SetBaseDirectory(const std::wstring& baseDirectory) { baseDirectory_ = baseDirectory; }

    // The glob rules on their own, for a normalised text and pattern.
    static bool GlobMatch(std::wstring_view text, std::wstring_view pattern);

private:
    std::vector<Pattern> patterns_;
    std::wstring baseDirectory_;
};

} // namespace Utils
