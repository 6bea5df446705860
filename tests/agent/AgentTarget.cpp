// A measured program for the agent tests: loads the agent named by its first
// argument, then calls Work the number of times in its second argument, on
// one thread or on two (half each) as its third argument says, Once once and
// Never never. Its exit code is a
// checksum of what it computed, so that a changed program shows.
#include <windows.h>

#include <cstdlib>

extern "C" {
__declspec(dllexport) __attribute__((noinline)) unsigned Work(unsigned x)
{
    return x * 2654435761u + (x >> 3);
}
__declspec(dllexport) __attribute__((noinline)) unsigned Once(unsigned x)
{
    return x ^ 0x5A5A5A5Au;
}
__declspec(dllexport) __attribute__((noinline)) unsigned Never(unsigned x)
{
    return x + 7;
}
}

namespace {

DWORD WINAPI Worker(void* parameter)
{
    unsigned sum = 0;
    const unsigned count = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parameter));
    for (unsigned i = 0; i < count; ++i)
        sum += Work(i);
    return sum;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
        return 200;
    if (LoadLibraryW(argv[1]) == nullptr)
        return 201;
    const unsigned count = static_cast<unsigned>(_wtoi(argv[2]));
    const unsigned share = _wtoi(argv[3]) == 2 ? count / 2 : 0;
    HANDLE other = nullptr;
    if (share != 0)
        other = CreateThread(nullptr, 0, Worker, reinterpret_cast<void*>(uintptr_t{share}), 0, nullptr);
    unsigned sum = static_cast<unsigned>(Worker(reinterpret_cast<void*>(uintptr_t{count - share})));
    if (other != nullptr) {
        WaitForSingleObject(other, INFINITE);
        DWORD otherSum = 0;
        GetExitCodeThread(other, &otherSum);
        sum += otherSum;
    }
    sum += Once(sum);
    if (argc > 4)
        sum += Never(sum);
    return static_cast<int>(sum % 191);
}
