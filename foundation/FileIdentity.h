#pragma once
// Which file a path names, as the file system sees it: the volume's serial
// number and the file's index on it. Two paths that differ in spelling (letter
// case, ".\", short 8.3 names, links) name the same file when these agree.

#include <cstdint>
#include <optional>
#include <string>

namespace Utils {

struct FileIdentity {
    uint32_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of an existing file or folder (opened for its attributes
// only, shared with everyone); none when nothing can be opened there.
std::optional<FileIdentity> IdentityOf(const std::wstring& path);

// True when both paths name one existing file. A path where nothing exists
// yet is never the same file as another.
bool SameFile(const std::wstring& first, const std::wstring& second);

} // namespace Utils
