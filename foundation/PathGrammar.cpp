/*
 * Takes Windows paths apart as text and asks the system about them. RootNameLength decides where
 * the root name ends, and RootLength, HasRootDirectory and Split build on that answer, as do the
 * parent, last-element and forbidden-character functions through RootLength. Split folds a path
 * into elements and Join writes them back, which together give the normal form. The system queries
 * differ in how failure shows: Exists and FullPath throw, IsRegularFile gives false, and
 * TryFullPath gives an empty string with the reason left in GetLastError.
 */
#include "foundation/PathGrammar.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace Utils::PathGrammar {

namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::filesystem::filesystem_error MakeError(const char* operation, const std::wstring& path, DWORD error)
{
    return std::filesystem::filesystem_error(operation, std::filesystem::path(path),
                                             std::error_code(static_cast<int>(error), std::system_category()));
}

} // namespace

size_t RootNameLength(std::wstring_view path)
{
    if (path.size() >= 2 && path[1] == L':' && IsAsciiLetter(path[0]))
        return 2;
    // "\??\" names an object-manager path.
    if (path.size() >= 4 && IsSeparator(path[0]) && path[1] == L'?' && path[2] == L'?' && IsSeparator(path[3]))
        return 3;
    // "\\server", "\\?" and "\\." : two separators and a name.
    if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
        // Stops at the first separator after the name: "\\srv\share\x" gives 5, so the share is an
        // ordinary element and not part of the root.
        size_t end = 2;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        return end;
    }
    return 0;
}

// Takes in repeated separators: "C:\\x" gives 4.
size_t RootLength(std::wstring_view path)
{
    size_t length = RootNameLength(path);
    while (length < path.size() && IsSeparator(path[length]))
        ++length;
    return length;
}

bool HasRootDirectory(std::wstring_view path)
{
    size_t name = RootNameLength(path);
    return name < path.size() && IsSeparator(path[name]);
}

bool HasRoot(std::wstring_view path)
{
    return RootLength(path) > 0;
}

bool IsAbsolute(std::wstring_view path)
{
    if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == L':' && IsSeparator(path[2]))
        return true;
    return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

Elements Split(std::wstring_view path)
{
    Elements elements;
    size_t nameLength = RootNameLength(path);
    elements.rootName.assign(path.substr(0, nameLength));
    for (auto& c : elements.rootName)
        if (c == L'/')
            c = L'\\';
    size_t position = nameLength;
    if (position < path.size() && IsSeparator(path[position]))
        elements.rootDirectory = true;
    while (position < path.size()) {
        while (position < path.size() && IsSeparator(path[position]))
            ++position;
        size_t end = position;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::wstring_view name = path.substr(position, end - position);
        position = end;
        if (name.empty() || name == L".")
            continue;
        // A ".." removes the name before it, but never an earlier "..", which stands for a folder
        // the text does not name. So "a\..\..\b" becomes "..\b", while "C:\a\..\..\b" becomes
        // "C:\b".
        if (name == L"..") {
            if (!elements.names.empty() && elements.names.back() != L"..")
                elements.names.pop_back();
            else if (!elements.rootDirectory)
                elements.names.emplace_back(name);
            continue;
        }
        elements.names.emplace_back(name);
    }
    return elements;
}

// No separator is put between a root name and the first name unless rootDirectory is set, because
// "C:x" and "C:\x" are different paths. A path that folds to nothing, such as "a\..", gives an
// empty string.
std::wstring Join(const Elements& elements)
{
    std::wstring result = elements.rootName;
    if (elements.rootDirectory)
        result += L'\\';
    for (size_t i = 0; i < elements.names.size(); ++i) {
        if (i > 0)
            result += L'\\';
        result += elements.names[i];
    }
    return result;
}

std::wstring LexicallyNormal(std::wstring_view path)
{
    return Join(Split(path));
}

std::wstring ParentPath(std::wstring_view path)
{
    size_t root = RootLength(path);
    size_t separator = path.find_last_of(L"\\/");
    // A last separator inside the root belongs to the root: for "C:\a" it is at 2 and the root is
    // 3 long, so the result is "C:\".
    if (separator == std::wstring_view::npos || separator < root)
        return std::wstring(path.substr(0, root));
    size_t end = separator;
    // Drops a run of separators, so "C:\a\\b" gives "C:\a", but stops at the root.
    while (end > root && IsSeparator(path[end - 1]))
        --end;
    return std::wstring(path.substr(0, end));
}

// The result is a view into the caller's text and must not outlive it.
std::wstring_view LastElement(std::wstring_view path)
{
    const size_t root = RootLength(path);
    while (path.size() > root && IsSeparator(path.back()))
        path.remove_suffix(1);
    const size_t separator = path.find_last_of(L"\\/");
    const size_t start = separator == std::wstring_view::npos || separator < root ? root : separator + 1;
    return path.substr(start);
}

bool IsDeviceFileName(std::wstring_view path)
{
    std::wstring_view name = LastElement(path);
    // Cuts at the first dot or colon, not the last: "aux.tar.gz" is tested as "aux". Blanks left
    // before the cut go next, so "nul .txt" is tested as "nul".
    name = name.substr(0, name.find_first_of(L".:"));
    while (!name.empty() && name.back() == L' ')
        name.remove_suffix(1);
    // Compares the start of name with an upper-case prefix, folding ASCII letters only. It does
    // not check the length, so name must be known to be at least as long as the prefix before each
    // call.
    auto is = [&](std::wstring_view prefix) {
        for (size_t i = 0; i < prefix.size(); ++i) {
            const wchar_t c = name[i] >= L'a' && name[i] <= L'z' ? static_cast<wchar_t>(name[i] - L'a' + L'A') : name[i];
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    if (name.size() == 3)
        return is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL");
    if (name.size() == 4 && (is(L"COM") || is(L"LPT"))) {
        const wchar_t digit = name[3];
        return (digit >= L'1' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    }
    return (name.size() == 6 && is(L"CONIN$")) || (name.size() == 7 && is(L"CONOUT$"));
}

std::optional<ForbiddenCharacter> FindForbiddenCharacter(std::wstring_view path)
{
    // Starting after the root keeps the '?' of "\\?\" from being reported.
    for (size_t i = RootLength(path); i < path.size(); ++i) {
        const wchar_t c = path[i];
        if (!(c < 32 || c == L'"' || c == L'*' || c == L'<' || c == L'>' || c == L'?' || c == L'|'))
            continue;
        size_t start = i;
        while (start > 0 && !IsSeparator(path[start - 1]))
            --start;
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        // The element is a view into path, so it is valid only as long as the caller's text.
        return ForbiddenCharacter{c, path.substr(start, end - start)};
    }
    return std::nullopt;
}

bool Exists(const std::wstring& path)
{
    if (path.empty())
        return false;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Read at once, before another system call can replace it. Codes not listed below, such as
    // access denied, throw, so that a path that could not be examined is not taken for an absent
    // one.
    DWORD error = GetLastError();
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return false;
    case ERROR_SHARING_VIOLATION: // held open exclusively, but there
        return true;
    default:
        throw MakeError("exists", path, error);
    }
}

bool IsRegularFile(const std::wstring& path) noexcept
{
    if (path.empty())
        return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::wstring TryFullPath(const std::wstring& path)
{
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it. A length below size therefore means the path fitted.
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring buffer(size, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (length == 0)
        return {};
    // The current directory can change between the two calls and make the path longer than was
    // measured.
    if (length >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return {};
    }
    buffer.resize(length);
    return buffer;
}

std::wstring FullPath(const std::wstring& path)
{
    // TryFullPath sets the error for an empty path too, so GetLastError below has a reason in each
    // case. Put no system call between the two.
    auto full = TryFullPath(path);
    if (full.empty())
        throw MakeError("absolute", path, GetLastError());
    return full;
}

} // namespace Utils::PathGrammar
