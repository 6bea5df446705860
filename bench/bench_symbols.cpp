// Resolves the PDB of the largest program of the build with quarrow's own PDB
// reader and symbol resolver, and compares the time with
// `llvm-pdbutil dump -symbols -l` on the same PDB, measured in the same run.
//
// usage: bench_symbols [image.exe] [--runs N]
// Without an image, the largest .exe with a PDB beside it under the build
// folder (QUARROW_BINARY_DIR, else the folder above this program) is taken.
// llvm-pdbutil is the native Linux tool, started through /bin/sh (Wine runs
// Unix programs but cannot wait for them, so the shell times the run itself
// and leaves the result in a file).
#include "analysis/SymbolResolver.h"
#include "analysis/pdb/PdbParser.h"
#include "foundation/PeHeader.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::wstring Env(const wchar_t* name)
{
    wchar_t buffer[4096];
    DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buffer, n);
}

// A Wine path on drive Z: as the Unix path it stands for.
std::optional<std::string> UnixPath(const fs::path& path)
{
    std::wstring full = fs::absolute(path).wstring();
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
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

fs::path FindLargestProgram(const fs::path& root)
{
    fs::path best;
    uintmax_t bestSize = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& p = it->path();
        const std::wstring name = p.filename().wstring();
        if (it->is_directory(ec) && (name == L"wineprefix" || name == L"deps" || name == L"deps-src" || name == L"CMakeFiles")) {
            it.disable_recursion_pending();
            continue;
        }
        if (p.extension() != L".exe" || !fs::exists(fs::path(p).replace_extension(L".pdb"), ec))
            continue;
        const uintmax_t size = it->file_size(ec);
        if (!ec && size > bestSize) {
            bestSize = size;
            best = p;
        }
    }
    return best;
}

// Runs `llvm-pdbutil dump -symbols -l pdb` natively; its wall time in ms.
std::optional<double> TimeLlvmPdbutil(const std::string& tool, const std::string& pdb)
{
    const std::string base = "/tmp/quarrow-bench-symbols-" + std::to_string(GetCurrentProcessId());
    const std::string result = base + ".ns";
    const fs::path resultPath = FromUnix(result);
    std::error_code ec;
    fs::remove(resultPath, ec);
    const std::string script = "s=$(date +%s%N); " + ShellQuote(tool) + " dump -symbols -l " + ShellQuote(pdb) +
                               " >/dev/null 2>&1; st=$?; e=$(date +%s%N); echo $((e - s)) $st > " +
                               ShellQuote(base + ".tmp") + "; mv " + ShellQuote(base + ".tmp") + " " +
                               ShellQuote(result);
    // Wine splits the command line by the Windows rules: the script is one
    // double-quoted argument (it holds no double quotes of its own).
    std::wstring command = L"/bin/sh -c \"" + Utils::FromUtf8(script) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return std::nullopt;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (!fs::exists(resultPath, ec)) {
        if (Clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::ifstream in(resultPath);
    long long ns = 0;
    int status = -1;
    in >> ns >> status;
    in.close();
    fs::remove(resultPath, ec);
    if (status != 0) {
        std::printf("llvm-pdbutil exited with status %d\n", status);
        return std::nullopt;
    }
    return static_cast<double>(ns) / 1e6;
}

struct OwnTimes {
    double reader = 0;   // parser creation + enumerateFunctions + enumerateLines
    double analyze = 0;  // SymbolResolver::Create + Analyze (PDB search, line table, functions)
    double locate = 0;   // ResolveSourceLocations of one address per 4 code bytes
    size_t procedures = 0, lineEntries = 0, functions = 0, addresses = 0, located = 0;
};

std::optional<OwnTimes> TimeOwn(const fs::path& image, const fs::path& pdbPath)
{
    OwnTimes t;
    auto start = Clock::now();
    auto parser = pdb::IPdbParser::create(pdbPath.wstring());
    if (!parser) {
        std::printf("PDB reader: %s\n", pdb::errorToString(parser.error()));
        return std::nullopt;
    }
    size_t nameBytes = 0;
    parser.value()->enumerateFunctions([&](const pdb::FunctionInfo& f) {
        ++t.procedures;
        nameBytes += f.name.size();
        return pdb::CallbackResult::Continue;
    });
    parser.value()->enumerateLines([&](const pdb::LineInfo& l) {
        ++t.lineEntries;
        nameBytes += l.fileName.size();
        return pdb::CallbackResult::Continue;
    });
    t.reader = Ms(Clock::now() - start);

    start = Clock::now();
    auto header = Utils::ReadPeHeaderFromFile(image.wstring());
    auto resolver = SymbolResolver::Create(image.wstring(), header ? header->imageBase : 0, SymbolResolver::KindQuarrow);
    if (!resolver) {
        std::printf("resolver could not be created for %s\n", image.string().c_str());
        return std::nullopt;
    }
    auto db = resolver->Analyze(L"");
    t.analyze = Ms(Clock::now() - start);
    t.functions = db->GetFunctions().size();

    std::vector<uint64_t> addresses;
    for (const auto& f : db->GetFunctions()) {
        for (uint64_t a = f.address; a < f.address + f.size; a += 4)
            addresses.push_back(a);
    }
    t.addresses = addresses.size();
    start = Clock::now();
    resolver->ResolveSourceLocations(addresses, *db);
    t.locate = Ms(Clock::now() - start);
    for (uint64_t a : addresses)
        t.located += db->GetSourceLocation(a) ? 1 : 0;
    return t;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    fs::path image;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--runs" && i + 1 < argc)
            runs = std::max(1, _wtoi(argv[++i]));
        else
            image = arg;
    }
    if (image.empty()) {
        fs::path root = Env(L"QUARROW_BINARY_DIR");
        if (!root.empty() && root.wstring()[0] == L'/')
            root = FromUnix(Utils::ToUtf8(root.wstring()));
        if (root.empty()) {
            wchar_t self[MAX_PATH];
            GetModuleFileNameW(nullptr, self, MAX_PATH);
            root = fs::path(self).parent_path().parent_path();
        }
        image = FindLargestProgram(root);
        if (image.empty()) {
            std::printf("no program with a PDB found under %s\n", root.string().c_str());
            return 1;
        }
    }
    const fs::path pdbPath = fs::path(image).replace_extension(L".pdb");
    std::error_code ec;
    std::printf("program: %s (%.1f MiB)\nPDB:     %s (%.1f MiB)\n", image.string().c_str(),
                fs::file_size(image, ec) / 1048576.0, pdbPath.string().c_str(), fs::file_size(pdbPath, ec) / 1048576.0);

    std::vector<OwnTimes> own;
    for (int i = 0; i < runs; ++i) {
        auto t = TimeOwn(image, pdbPath);
        if (!t)
            return 1;
        own.push_back(*t);
    }
    auto best = [&](auto field) {
        double m = 1e300;
        for (const auto& t : own)
            m = std::min(m, t.*field);
        return m;
    };
    const OwnTimes& first = own.front();
    std::printf("\nquarrow PDB reader, best of %d runs:\n", runs);
    std::printf("  reader (open, procedures, line records):   %9.1f ms  (%zu procedures and publics, %zu line entries)\n",
                best(&OwnTimes::reader), first.procedures, first.lineEntries);
    std::printf("  resolver (find PDB, line table, functions): %9.1f ms  (%zu functions)\n", best(&OwnTimes::analyze),
                first.functions);
    std::printf("  source lines of every 4th code byte:        %9.1f ms  (%zu addresses, %zu with a line)\n",
                best(&OwnTimes::locate), first.addresses, first.located);

    std::string tool = Utils::ToUtf8(Env(L"QUARROW_LLVM_PDBUTIL"));
    if (tool.empty()) {
        for (const char* candidate : {"/usr/bin/llvm-pdbutil-14", "/usr/bin/llvm-pdbutil"}) {
            if (fs::exists(FromUnix(candidate), ec)) {
                tool = candidate;
                break;
            }
        }
    }
    auto unixPdb = UnixPath(pdbPath);
    if (tool.empty() || !unixPdb) {
        std::printf("\nllvm-pdbutil comparison skipped (tool not found or PDB not on drive Z:)\n");
        return 0;
    }
    std::optional<double> llvm;
    const int llvmRuns = std::max(1, std::min(runs, 3));
    for (int i = 0; i < llvmRuns; ++i) {
        auto ms = TimeLlvmPdbutil(tool, *unixPdb);
        if (!ms) {
            std::printf("\nllvm-pdbutil run failed\n");
            return 1;
        }
        llvm = llvm ? std::min(*llvm, *ms) : *ms;
    }
    const double ours = best(&OwnTimes::analyze);
    std::printf("\nllvm-pdbutil dump -symbols -l, best of %d runs:  %9.1f ms\n", llvmRuns, *llvm);
    std::printf("\nresult: quarrow resolver %.1f ms, reader alone %.1f ms, llvm-pdbutil %.1f ms: resolver is %.1fx %s\n",
                ours, best(&OwnTimes::reader), *llvm, ours <= *llvm ? *llvm / ours : ours / *llvm,
                ours <= *llvm ? "faster (target met)" : "slower (target missed)");
    return ours <= *llvm ? 0 : 3;
}
