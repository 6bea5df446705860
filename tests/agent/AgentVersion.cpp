// Prints the version resource of a file as Windows reads it:
// "file A.B.C.D product A.B.C.D string S".
#include <windows.h>

#include <cstdio>
#include <vector>

// Each failing step has its own exit code, 2 for a wrong argument count up to 5 for an unreadable
// root block, and the line is printed only on success.
int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0)
        return 3;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(argv[1], 0, size, data.data()))
        return 4;
    // VerQueryValueW hands back pointers into data, so data must outlive the printf.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
        return 5;
    wchar_t* text = nullptr;
    // Only this one string block is looked up; when it lacks FileVersion, the line still prints,
    // ending in "-".
    if (!VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<void**>(&text),
                        &length))
        text = const_cast<wchar_t*>(L"-");
    // Each DWORD packs two parts, high word first: 0x00010002 prints as 1.2.
    std::printf("file %lu.%lu.%lu.%lu product %lu.%lu.%lu.%lu string %ls\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), text);
    return 0;
}
