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

#include "foundation/StatusPipe.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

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
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process))
            return 3;
        std::printf("grandchild %lu\n", process.dwProcessId);
        std::fflush(stdout);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        Sleep(120000);
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(120000);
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
