/*
 * Gives the benchmark programs their surroundings: build folder and test image lookup, conversion
 * between Unix paths and drive Z:, and timing of native commands. TimeNativeCommand builds on the
 * path and quoting helpers: it starts a detached shell, then polls for the result file that the
 * shell leaves in /tmp. Failures come back as empty values or as a NativeRun with reported still
 * false, not as messages.
 */
#include "bench/support/BenchSupport.h"

#include "foundation/Utils.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;

namespace Bench {

std::wstring Env(const wchar_t* name)
{
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    // A return of 4096 or more is the size the value would need, not a length copied, so an
    // overlong value counts as unset.
    return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buffer, n);
}

fs::path BuildDir()
{
    const std::wstring fromEnv = Env(L"QUARROW_BINARY_DIR");
    if (!fromEnv.empty())
        return fromEnv[0] == L'/' ? FromUnix(Utils::ToUtf8(fromEnv)) : fs::path(fromEnv);
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // Two steps up: from C:\build\bench\tool.exe to C:\build\bench, then to C:\build.
    return fs::path(std::wstring(buffer, n)).parent_path().parent_path();
}

fs::path LargestTestExecutable(const fs::path& buildDir)
{
    fs::path best;
    uintmax_t bestSize = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(buildDir / L"tests", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& p = it->path();
        const std::wstring name = p.filename().wstring();
        if (it->is_directory(ec) && (name == L"fixtures" || name == L"wineprefix" || name.rfind(L"consistency.", 0) == 0)) {
            // Without this, skipping the folder entry would still descend into it on the next
            // increment.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || p.extension() != L".exe" ||
            !fs::exists(fs::path(p).replace_extension(L".pdb"), ec))
            continue;
        const uintmax_t size = it->file_size(ec);
        // On an error file_size returns the largest uintmax_t, which would win every comparison;
        // hence the check of ec first. Of equal sizes the first one found stays.
        if (!ec && size > bestSize) {
            bestSize = size;
            best = p;
        }
    }
    return best;
}

std::optional<std::string> UnixPath(const fs::path& path)
{
    const std::wstring full = fs::absolute(path).wstring();
    // The path must be at least as long as "Z:\". Z:\home\a then loses its first two characters
    // and becomes /home/a.
    if (full.size() < 3 || (full[0] != L'Z' && full[0] != L'z') || full[1] != L':')
        return std::nullopt;
    std::string unix = Utils::ToUtf8(full.substr(2));
    std::replace(unix.begin(), unix.end(), '\\', '/');
    return unix;
}

fs::path FromUnix(const std::string& unix)
{
    std::wstring w = L"Z:" + Utils::FromUtf8(unix);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
}

std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

NativeRun TimeNativeCommand(const std::string& command, std::chrono::seconds limit)
{
    NativeRun run;
    const std::string base = "/tmp/quarrow-bench-" + std::to_string(GetCurrentProcessId());
    const std::string result = base + ".ns";
    const fs::path resultPath = FromUnix(result);
    std::error_code ec;
    // The name depends only on the process id, so a result left by an earlier call would otherwise
    // be taken for this one's.
    fs::remove(resultPath, ec);
    // The shell writes to a .tmp file and renames it afterwards, so the polling loop below cannot
    // see a result that is only half written. The shell takes both clock readings itself, which
    // keeps the polling interval out of the measured time.
    const std::string script = "s=$(date +%s%N); " + command + " >/dev/null 2>&1; st=$?; e=$(date +%s%N); " +
                               "echo $((e - s)) $st > " + ShellQuote(base + ".tmp") + "; mv " +
                               ShellQuote(base + ".tmp") + " " + ShellQuote(result);
    // Wine splits the command line by the Windows rules: the script is one
    // double-quoted argument (it holds no double quotes of its own).
    std::wstring commandLine = L"/bin/sh -c \"" + Utils::FromUtf8(script) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return run;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(resultPath, ec)) {
        if (std::chrono::steady_clock::now() > deadline)
            return run;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::FILE* f = _wfopen(resultPath.c_str(), L"r");
    if (f == nullptr)
        return run;
    long long nanoseconds = 0;
    const int fields = std::fscanf(f, "%lld %d", &nanoseconds, &run.exitCode);
    std::fclose(f);
    fs::remove(resultPath, ec);
    run.reported = fields == 2;
    run.seconds = static_cast<double>(nanoseconds) / 1e9;
    return run;
}

void Figure(const char* name, double value, const char* unit, const char* target, bool met)
{
    std::printf("figure: %s = %.4g %s | target %s | %s\n", name, value, unit, target ? target : "-",
                target ? (met ? "met" : "MISSED") : "-");
}

} // namespace Bench
