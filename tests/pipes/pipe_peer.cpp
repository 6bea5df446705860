// Helper child of the pipe tests. Modes:
//   output            writes the test's pattern to standard output and error
//   flood             writes lines to standard output until the pipe breaks
//   spawn-holder      starts "hold" with its standard handles, then exits
//   hold <ms>         sleeps
//   server <name> <connect wait ms>
//                     serves the status pipe and sends the test's messages;
//                     exit code 0 only when every send succeeded

#include "foundation/StatusPipe.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void WriteAll(HANDLE handle, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr))
            ExitProcess(3);
        done += written;
    }
}

std::string BurstLine(const char* prefix, int i)
{
    // Lines of varying length, so that chunks split lines at many places.
    std::string line = prefix + std::to_string(i) + " ";
    line.append(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    return line;
}

int Output()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    WriteAll(out, "a\r\nb\n\n\r\n");
    WriteAll(err, "err-first\r\n");
    WriteAll(out, std::string("x\0y\n", 4));
    const wchar_t wide[] = L"Gr\u00fc\u00dfe \u65e5\u672c";
    WriteAll(out, std::string(reinterpret_cast<const char*>(wide), sizeof(wide) - sizeof(wchar_t)) + "\n");
    WriteAll(err, std::string("e\0\0e\n", 5));
    const int count = 20000;
    std::string outChunk, errChunk;
    for (int i = 0; i < count; ++i) {
        outChunk += BurstLine("out ", i) + (i % 3 ? "\n" : "\r\n");
        errChunk += BurstLine("err ", i) + "\n";
        if (outChunk.size() > 3000 || i + 1 == count) {
            // Cut inside a line so that a line spans two writes.
            size_t cut = outChunk.size() / 2 + 1;
            WriteAll(out, outChunk.substr(0, cut));
            WriteAll(err, errChunk);
            WriteAll(out, outChunk.substr(cut));
            outChunk.clear();
            errChunk.clear();
        }
    }
    WriteAll(out, "tail-out");
    WriteAll(err, "tail-err");
    return 0;
}

int Flood()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (int i = 0;; ++i) {
        std::string line = BurstLine("flood ", i) + "\n";
        DWORD written = 0;
        if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
            return 0;
    }
}

int SpawnHolder()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" hold 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 4;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), "parent done\n");
    return 0;
}

int Server(const std::wstring& name, uint32_t waitMs)
{
    Platform::NamedPipeServer server;
    if (!server.Create(name, waitMs))
        return 5;
    bool ok = server.SendStatus("Analyzing modules");
    ok = server.SendStatus("a|b|c") && ok;
    ok = server.SendStatus("Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93") && ok;
    ok = server.SendStatusWithValue("Blocks hit", 42) && ok;
    ok = server.Send(Platform::StatusMessage{7, "negative", -5}) && ok;
    ok = server.SendStatus(std::string(3000, 'x')) && ok;
    ok = server.SendStatus("Completed") && ok;
    return ok ? 0 : 6;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"output")
        return Output();
    if (mode == L"flood")
        return Flood();
    if (mode == L"spawn-holder")
        return SpawnHolder();
    if (mode == L"hold" && argc > 2) {
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"server" && argc > 3)
        return Server(argv[2], static_cast<uint32_t>(_wtoi(argv[3])));
    return 2;
}
