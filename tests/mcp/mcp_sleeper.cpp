// A child for the run-session tests: sleeps for the given milliseconds (or
// a minute), then exits with code 0.

#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    const unsigned long milliseconds = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 60000;
    Sleep(milliseconds);
    return 0;
}
