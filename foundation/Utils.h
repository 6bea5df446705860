#pragma once
// Text conversion between UTF-16 and UTF-8, and the path helpers every part of
// quarrow uses. Paths are wide strings read with the Windows path grammar;
// both '\' and '/' separate elements.

#include <optional>
#include <string>
#include <string_view>

typedef void* HANDLE;

namespace Utils {

// UTF-16 to UTF-8 and back. Conversion stops at the first NUL; ill-formed
// input becomes U+FFFD. An empty input (or a failed size query) gives "".
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// An owned copy of exactly these bytes, NULs included.
std::string ToStdString(std::string_view text);
// Only 'A'..'Z' become 'a'..'z'; every other byte stays.
std::string ToLowerAscii(std::string_view text);
// The length in bytes of the well-formed UTF-8 character at the start of the
// text (1 for ASCII); 0 when the text is empty or starts with a byte that
// begins none: a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate or a value beyond U+10FFFF.
size_t Utf8SequenceLength(std::string_view text);
// A UTF-8 text as a message or a report may show it: LF, CR and tab become
// \n, \r and \t, the other C0 controls and DEL \xHH (ESC is \x1b), every
// byte that is no part of a well-formed UTF-8 character \xHH too, and the C1
// controls U+0080..U+009F, the bidirectional controls U+202A..U+202E and
// U+2066..U+2069 and the non-characters U+FFFE and U+FFFF \uXXXX (lower-case
// hex). So a value from a file, a PDB or a command line stays one field on
// its line, cannot steer the terminal or reorder the line, and is valid
// UTF-8 (and valid XML character data). Everything else stays, a backslash
// included, so a text shown once shows the same again.
std::string EscapeControlCharacters(std::string_view text);
// A path or a text from a file or the command line as a console or log line
// shows it: UTF-8, escaped as above.
std::string ShownText(std::string_view text);
std::string ShownText(const std::wstring& text);

// Final path of an existing file or folder (drive-letter form, no "\\?\"),
// else the absolute long form of the argument; empty on failure.
std::wstring GetFinalPath(const std::wstring& path);
std::wstring GetFinalPathFromHandle(HANDLE file);
std::wstring StripExtendedPrefix(const std::wstring& path);
// Path of a loaded module from its file handle (may be null) or its name.
std::wstring GetModuleFilePath(HANDLE file, const std::wstring& name);
// 8.3 short names expanded; the argument unchanged on any failure.
std::wstring GetLongPath(const std::wstring& path);
std::wstring GetExecutablePath();
// <current directory>\.quarrow, its Logs folder, the temp folder (with its
// trailing separator), <work>\quarrow.ui.jsonc. None is created here.
std::wstring GetWorkDirectory();
std::wstring GetLogsDirectory();
std::wstring GetTempDirectory();
std::wstring GetUiSettingsPath();
// <temp>\quarrow.<stem>-<100ns ticks since 1970>.hitdb
std::wstring MakeDefaultDatabasePath(const std::wstring& path);

// The target relative to the base ("." for the base itself), or no value
// when it lies outside the base, on another root, or either path has no
// absolute form (an empty path, for one). Never throws for a path.
std::optional<std::wstring> MakeRelativePath(const std::wstring& target, const std::wstring& base);
// The relative path joined onto the base in lexically normal form; a rooted
// relative path or an empty base gives the relative path unchanged.
std::wstring JoinPath(const std::wstring& relative, const std::wstring& base);
// True when the folder exists or was created (also when another process
// created it meanwhile). Throws std::filesystem::filesystem_error on system errors.
bool EnsureDirectory(const std::wstring& path);
bool EnsureParentDirectory(const std::wstring& filePath);

// Appends one element, inserting '\' unless the left side is empty, already
// ends with a separator or is a bare drive ("C:").
std::wstring AppendPathElement(const std::wstring& left, const std::wstring& element);

} // namespace Utils
