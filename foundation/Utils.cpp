/*
 * Converts and escapes text, and builds, resolves and creates paths for the rest of the program.
 * Text to be shown passes through EscapeControlCharacters, which has Utf8SequenceLength check each
 * character before it is decoded. Final paths come from an open handle where possible and from the
 * name otherwise. The work, log and settings paths start from the current directory as it is at
 * each call. Failures mostly come back as an empty value, but EnsureDirectory can throw, and so
 * can EnsureParentDirectory and MakeDefaultDatabasePath, which call it.
 */
#include "foundation/Utils.h"

#include "foundation/PathGrammar.h"
#include "foundation/SystemUtils.h"

#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace Utils {
namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

bool IsBareDrive(const std::wstring& text) { return text.size() == 2 && text[1] == L':' && IsAsciiLetter(text[0]); }

std::wstring CurrentDirectory()
{
    // The first call returns the size with the terminating NUL, the second the length without it.
    // So n >= needed means the directory changed to a longer one in between, and the result is
    // empty rather than cut.
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0)
        return {};
    std::wstring buffer(needed, L'\0');
    DWORD n = GetCurrentDirectoryW(needed, buffer.data());
    if (n == 0 || n >= needed)
        return {};
    buffer.resize(n);
    return buffer;
}

// "\\?\C:..." loses its four-character prefix.
bool HasExtendedDrivePrefix(const std::wstring& p)
{
    return p.size() >= 6 && p.compare(0, 4, L"\\\\?\\") == 0 && IsAsciiLetter(p[4]) && p[5] == L':';
}

// The code point of one well-formed UTF-8 character of two to four bytes.
char32_t DecodeUtf8(std::string_view character)
{
    const auto lead = static_cast<unsigned char>(character[0]);
    // The mask keeps the payload bits of the lead byte; each following byte adds six more. For E2
    // 80 AE: 0xE2 & 0x0F = 2, then 0x80, then 0x202E. The caller must have checked the sequence
    // with Utf8SequenceLength, as nothing is checked here.
    char32_t c = lead & (character.size() == 2 ? 0x1F : character.size() == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < character.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
    return c;
}

// Characters above ASCII that a shown text writes as \uXXXX: the C1
// controls, the bidirectional embeddings, overrides and isolates (they
// reorder what follows them on the line) and the two non-characters that no
// XML document may hold.
bool IsShownEscaped(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFFFE || c == 0xFFFF;
}

} // namespace

std::string ToUtf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    // Convert up to the first NUL, like a NUL-terminated source.
    auto nul = text.find(L'\0');
    if (nul != std::wstring_view::npos)
        text = text.substr(0, nul);
    if (text.empty())
        return {};
    // The length is passed explicitly, so size counts no terminating NUL and the string gets
    // exactly that many bytes. The same holds for the call in FromUtf8.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring FromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    auto nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string ToStdString(std::string_view text) { return std::string(text.data(), text.size()); }

std::string ToLowerAscii(std::string_view text)
{
    std::string result(text);
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact.
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Gives the byte count of the well-formed character at the start of the text, or 0 when the text
// is empty, cut short or malformed there. Callers must treat 0 as "step over one byte", or they
// would loop forever.
size_t Utf8SequenceLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // The bounds apply to the second byte only, where four leads are stricter: E0 and F0 raise the
    // lower bound to refuse overlong forms, ED lowers the upper one to refuse surrogates, and F4
    // lowers it to stop at U+10FFFF. Leads 80 to C1 and F5 to FF are never valid.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size test must come first: it keeps at(1), and the loop below, within the text.
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    }
    return length;
}

// Makes text fit for one line of output by replacing control bytes, malformed bytes and the
// characters IsShownEscaped names. A backslash in the input is copied as it is, so an escaped line
// feed and a typed \n look alike and the result cannot be decoded back.
std::string EscapeControlCharacters(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto appendByte = [](std::string& out, unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    };
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F)
                    appendByte(result, byte);
                else
                    result += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) {
            // Not part of a well-formed character: shown byte by byte.
            appendByte(result, byte);
            // Only one byte is skipped, so reading resumes at the next well-formed character: FF
            // 41 gives \xffA.
            ++i;
            continue;
        }
        const char32_t c = DecodeUtf8(text.substr(i, length));
        if (IsShownEscaped(c)) {
            result += "\\u";
            // Four digits are enough because IsShownEscaped accepts nothing above 0xFFFF. For
            // 0x202E the shifts 12, 8, 4 and 0 give 2, 0, 2 and e.
            for (int shift = 12; shift >= 0; shift -= 4)
                result += kHex[(c >> shift) & 0xF];
        } else {
            result.append(text.substr(i, length));
        }
        i += length;
    }
    return result;
}

std::string ShownText(std::string_view text)
{
    return EscapeControlCharacters(text);
}

std::string ShownText(const std::wstring& text)
{
    // ToUtf8 stops at the first NUL, so this overload drops what follows it, whereas the narrow
    // one shows a NUL as \x00 and goes on.
    return EscapeControlCharacters(ToUtf8(text));
}

std::wstring StripExtendedPrefix(const std::wstring& path)
{
    // The UNC form must be tested first, because the shorter prefix matches it too and would leave
    // UNC\srv\share instead of \\srv\share.
    if (path.size() >= 8 && path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return L"\\\\" + path.substr(8);
    if (path.size() >= 4 && path.compare(0, 4, L"\\\\?\\") == 0)
        return path.substr(4);
    return path;
}

std::wstring GetFinalPathFromHandle(HANDLE file)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
        return {};
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    // On success n is the length without the NUL; when the buffer is too small it is the size
    // needed, so n >= size means one retry with a larger buffer. A failure (0) skips the retry and
    // ends in the empty result below.
    if (n >= buffer.size()) {
        buffer.resize(static_cast<size_t>(n) + 1);
        n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    if (n == 0 || n >= buffer.size())
        return {};
    return StripExtendedPrefix(std::wstring(buffer.data(), n));
}

// Expands short 8.3 names. When the system cannot do so, for example because the path does not
// exist, the input comes back unchanged, so an empty result means an empty input.
std::wstring GetLongPath(const std::wstring& path)
{
    if (path.empty())
        return path;
    DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0)
        return path;
    std::wstring buffer(needed, L'\0');
    DWORD n = GetLongPathNameW(path.c_str(), buffer.data(), needed);
    if (n == 0 || n >= needed)
        return path;
    buffer.resize(n);
    return buffer;
}

std::wstring GetFinalPath(const std::wstring& path)
{
    if (path.empty())
        return {};
    // Backup semantics are required to open a folder. Asking only for attributes and sharing
    // everything lets the open succeed beside other users of the file.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring result;
    if (file != INVALID_HANDLE_VALUE) {
        result = GetFinalPathFromHandle(file);
        CloseHandle(file);
    }
    // Reached when the path could not be opened or its handle gave no name; the result is then
    // worked out from the path text.
    if (result.empty())
        result = PathGrammar::TryFullPath(GetLongPath(path));
    return result;
}

// The handle is preferred, as it names the file actually open; the name is used only when there is
// no handle or it yields nothing. The handle stays open and belongs to the caller.
std::wstring GetModuleFilePath(HANDLE file, const std::wstring& name)
{
    std::wstring result;
    if (file != nullptr)
        result = GetFinalPathFromHandle(file);
    if (result.empty() && !name.empty())
        result = GetFinalPath(name);
    return result;
}

std::wstring GetExecutablePath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
        // whole path. The buffer doubles from 260 up to 66560 characters, and if that is still too
        // small the result is empty.
        if (n < buffer.size())
            return std::wstring(buffer.data(), n);
        if (buffer.size() >= 32768 * 2)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring AppendPathElement(const std::wstring& left, const std::wstring& element)
{
    // A bare drive gets no separator: C: and x give C:x, relative to the current folder of that
    // drive, where C:\x would mean its root.
    if (left.empty() || PathGrammar::IsSeparator(left.back()) || IsBareDrive(left))
        return left + element;
    return left + L"\\" + element;
}

std::wstring GetWorkDirectory()
{
    auto current = CurrentDirectory();
    if (current.empty())
        return {};
    return AppendPathElement(current, L".quarrow");
}

std::wstring GetLogsDirectory()
{
    auto work = GetWorkDirectory();
    return work.empty() ? std::wstring{} : AppendPathElement(work, L"Logs");
}

std::wstring GetTempDirectory()
{
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    // A value above MAX_PATH is the size needed, not a length, and the buffer then holds no usable
    // path.
    if (n == 0 || n > MAX_PATH)
        return {};
    return std::wstring(buffer, n);
}

std::wstring GetUiSettingsPath()
{
    auto work = GetWorkDirectory();
    return work.empty() ? std::wstring{} : AppendPathElement(work, L"quarrow.ui.jsonc");
}

// Builds a new database path in the temporary folder, named after the given file. For
// C:\in\app.exe:s the name is cut to app.exe and then to app, giving quarrow.app-<ticks>.hitdb;
// the ticks keep successive runs on one file apart.
std::wstring MakeDefaultDatabasePath(const std::wstring& path)
{
    auto temp = GetTempDirectory();
    EnsureDirectory(temp);

    // File name: after the last separator, up to the first ':'.
    std::wstring name = path;
    auto sep = name.find_last_of(L"\\/");
    if (sep != std::wstring::npos)
        name = name.substr(sep + 1);
    auto colon = name.find(L':');
    if (colon != std::wstring::npos)
        name = name.substr(0, colon);
    std::wstring stem = name;
    // These two names have no extension to cut; ".." would otherwise become ".". The test dot > 0
    // below likewise keeps a name such as .config whole.
    if (name != L"." && name != L"..") {
        auto dot = name.find_last_of(L'.');
        if (dot != std::wstring::npos && dot > 0)
            stem = name.substr(0, dot);
    }
    // Happens for an empty path or one that ends in a separator.
    if (stem.empty())
        stem = L"unknown";

    return AppendPathElement(temp,
                             L"quarrow." + stem + L"-" + std::to_wstring(CurrentUnixTicks()) + L".hitdb");
}

std::optional<std::wstring> MakeRelativePath(const std::wstring& target, const std::wstring& base)
{
    // A path that has no absolute form (an empty one, say) cannot be related
    // to anything: no value, as for a path outside the base.
    auto absTarget = PathGrammar::TryFullPath(target);
    auto absBase = PathGrammar::TryFullPath(base);
    if (absTarget.empty() || absBase.empty())
        return std::nullopt;

    std::error_code ec;
    // The weak form resolves the part of the path that exists and normalises the rest, so neither
    // path has to exist.
    auto canonTarget = fs::weakly_canonical(fs::path(absTarget), ec).wstring();
    if (ec)
        return std::nullopt;
    auto canonBase = fs::weakly_canonical(fs::path(absBase), ec).wstring();
    if (ec)
        return std::nullopt;

    if (HasExtendedDrivePrefix(canonTarget) && HasExtendedDrivePrefix(canonBase)) {
        canonTarget = canonTarget.substr(4);
        canonBase = canonBase.substr(4);
    }

    // Drive letters compare without regard to case, as Windows does.
    fs::path b(canonBase);
    fs::path t(canonTarget);
    auto rootT = t.root_name().wstring();
    auto rootB = b.root_name().wstring();
    // lexically_relative compares root names exactly, so c:\a\b under C:\a would count as
    // unrelated. Giving the target the base's spelling of the root makes the result b.
    if (!rootT.empty() && rootT != rootB &&
        CompareStringOrdinal(rootT.c_str(), -1, rootB.c_str(), -1, TRUE) == CSTR_EQUAL)
        t = fs::path(rootB + canonTarget.substr(rootT.size()));

    auto rel = t.lexically_relative(b);
    if (rel.empty())
        return std::nullopt;
    // Outside the base only when the first element is "..".
    auto first = rel.begin();
    // The whole element is compared, so a folder named ..data still counts as inside. A target
    // equal to the base gives ".".
    if (first != rel.end() && first->wstring() == L"..")
        return std::nullopt;
    return rel.make_preferred().wstring();
}

std::wstring JoinPath(const std::wstring& relative, const std::wstring& base)
{
    if (relative.empty())
        return {};
    fs::path rel(relative);
    // A path with a drive or a leading separator is not joined but returned as it stands, and so
    // is any path when the base is empty.
    if (rel.has_root_name() || rel.has_root_directory() || base.empty())
        return relative;
    return (fs::path(base) / rel).lexically_normal().make_preferred().wstring();
}

// True means a directory exists at the path on return. False means the path is empty or is taken
// by something other than a directory; other failures of the check or the creation throw
// filesystem_error.
bool EnsureDirectory(const std::wstring& path)
{
    if (path.empty())
        return false;
    fs::path p(path);
    std::error_code ec;
    auto status = fs::status(p, ec);
    // A missing path also sets ec but is the normal case here, so it must not throw.
    if (ec && ec != std::errc::no_such_file_or_directory && status.type() != fs::file_type::not_found)
        throw fs::filesystem_error("status", p, ec);
    if (fs::exists(status))
        return fs::is_directory(status);
    ec.clear();
    bool created = fs::create_directories(p, ec);
    if (created)
        return true;
    // Another process may have created it between the check and the creation.
    std::error_code again;
    auto now = fs::status(p, again);
    if (!again && fs::is_directory(now))
        return true;
    // Reports the error of the creation, not of the second check, and only after that check found
    // no directory.
    if (ec)
        throw fs::filesystem_error("create_directories", p, ec);
    return false;
}

bool EnsureParentDirectory(const std::wstring& filePath)
{
    fs::path p(filePath);
    fs::path parent;
    if (!p.has_relative_path())
        parent = p;
    else
        parent = p.parent_path();
    // A plain file name has no parent part; it lies in the current directory, so there is nothing
    // to create.
    if (parent.empty())
        return true;
    return EnsureDirectory(parent.wstring());
}

} // namespace Utils
