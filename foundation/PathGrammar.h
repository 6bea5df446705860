#pragma once
// Windows path grammar used by the settings, the pattern filters and the
// source-path mapping: root names (drive "C:", server "\\srv", device "\\?",
// "\\." and "\??"), root directories, elements, lexical normal form, and the
// existence and full-path queries. Both '\' and '/' separate elements; drive
// letters compare without regard to case. Everything here is computed from
// the text alone except Exists, IsRegularFile and FullPath.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Utils::PathGrammar {

inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the root name at the start of the path (0 when there is none).
size_t RootNameLength(std::wstring_view path);
// Length of the root name plus the separators of the root directory.
size_t RootLength(std::wstring_view path);
bool HasRootDirectory(std::wstring_view path);
// True when the path has a root name or a root directory.
bool HasRoot(std::wstring_view path);
// A drive letter, a colon and a separator, or a UNC or device root name
// (two separators and a server name). "C:x" and "\x" are not absolute.
bool IsAbsolute(std::wstring_view path);

struct Elements {
    std::wstring rootName;       // as written, '/' turned into '\'
    bool rootDirectory = false;  // a '\' after the root name
    std::vector<std::wstring> names;
};

// Splits the path in lexically normal form: "." and empty names dropped,
// a name followed by ".." folded, ".." right after a root directory dropped.
Elements Split(std::wstring_view path);
// The elements joined again with '\'.
std::wstring Join(const Elements& elements);
std::wstring LexicallyNormal(std::wstring_view path);
// The path without its last element and the separators before it; a path
// that is only a root is its own parent. No disk access.
std::wstring ParentPath(std::wstring_view path);
// True when the path's last element is a name Windows keeps for a device in
// every folder: CON, PRN, AUX, NUL, COM1-COM9 or LPT1-LPT9 (also with the
// Latin-1 superscript digits 1, 2 and 3, U+00B9, U+00B2, U+00B3), or the
// console's CONIN$ and CONOUT$, in any letter case, with any extension and
// with blanks or a colon after the name ("aux.hitdb", "Com1.x.y", "nul.",
// "LPT1:", "conout$.log"). COM0 and LPT0 are files. Opening such a path
// opens the device, not a file. Folder elements are not looked at. Text only.
bool IsDeviceFileName(std::wstring_view path);
// The last element of the path as written (trailing separators dropped);
// empty for a bare root. Text only.
std::wstring_view LastElement(std::wstring_view path);

// The first character after the path's root that Windows allows in no file
// or folder name ('"', '*', '<', '>', '?', '|' and the control characters 1
// to 31), with the element that holds it; none when there is no such
// character. A ':' is not looked at (it names a drive or a stream). Text only.
struct ForbiddenCharacter {
    wchar_t character = 0;
    std::wstring_view element;
};
std::optional<ForbiddenCharacter> FindForbiddenCharacter(std::wstring_view path);

// Whether something exists at the path. A query that fails for another
// reason than absence throws std::filesystem::filesystem_error ("exists").
bool Exists(const std::wstring& path);
// True for an existing file that is not a directory; every error gives false.
bool IsRegularFile(const std::wstring& path) noexcept;
// The system's full path name (current directory for what is relative, "."
// and ".." folded, '/' turned into '\'). Throws
// std::filesystem::filesystem_error ("absolute") when it cannot be formed.
std::wstring FullPath(const std::wstring& path);
// The same, but empty when it cannot be formed (GetLastError tells why).
std::wstring TryFullPath(const std::wstring& path);

} // namespace Utils::PathGrammar
