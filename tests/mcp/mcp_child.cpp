// A child for the run-process tests. Modes:
//   stdin           reads its standard input to the end and prints
//                   "stdin type <GetFileType> bytes <count>"
//   lines <n>       prints the lines "line 0" .. "line <n-1>"
//   spawn           starts "mcp_child sleep" as a grandchild, prints
//                   "grandchild <pid>" and sleeps two minutes
//   sleep           sleeps two minutes
//   serve <name>    serves the status pipe <name>, sends "one" once a
//                   reader came and "two" three seconds later, then closes
//                   the pipe and exits
//   linger <name>   serves the status pipe <name>, sends "one" once a
//                   reader came, starts "mcp_child sleep" as a grandchild
//                   that inherits the pipe and its output, prints
//                   "grandchild <pid>" and exits: its output and its status
//                   pipe stay open after it has ended
//   exit <code>     exits with that code at once (decimal)

#include "foundation/StatusPipe.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Starts "mcp_child sleep" as a grandchild, with this process's inheritable
// handles or without them, and prints "grandchild <pid>".
bool StartSleepingGrandchild(BOOL inheritHandles)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    std::printf("grandchild %lu\n", process.dwProcessId);
    std::fflush(stdout);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"stdin") {
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        const DWORD type = GetFileType(input);
        unsigned long long total = 0;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(input, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            total += read;
        std::printf("stdin type %lu bytes %llu\n", type, total);
        return 0;
    }
    if (mode == L"lines" && argc > 2) {
        const unsigned long count = std::wcstoul(argv[2], nullptr, 10);
        for (unsigned long i = 0; i < count; ++i)
            std::printf("line %lu\n", i);
        return 0;
    }
    if (mode == L"spawn") {
        if (!StartSleepingGrandchild(FALSE))
            return 3;
        Sleep(120000);
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(120000);
        return 0;
    }
    if (mode == L"exit" && argc > 2)
        return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
    if (mode == L"linger" && argc > 2) {
        const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[2];
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 4096,
                                       4096, 0, &inheritable);
        if (pipe == INVALID_HANDLE_VALUE)
            return 4;
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return 5;
        const std::string line = Platform::FormatStatusMessage({0, "one", 0});
        DWORD written = 0;
        if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
            return 6;
        if (!StartSleepingGrandchild(TRUE))
            return 3;
        return 0;
    }
    if (mode == L"serve" && argc > 2) {
        Platform::NamedPipeServer server;
        if (!server.Create(argv[2], 20000))
            return 4;
        server.SendStatus("one");
        Sleep(3000);
        server.SendStatus("two");
        server.Close();
        return 0;
    }
    return 2;
}
