// Resolves the PDB of the largest test program of the build with quarrow's own PDB
// reader and symbol resolver, and compares the time with
// `llvm-pdbutil dump -symbols -l` on the same PDB, measured in the same run.
//
// usage: bench_symbols [image.exe] [--runs N]
// Without an image, the largest test executable with a PDB beside it under
// <build>/tests (QUARROW_BINARY_DIR, else the folder above this program) is
// taken, the same image as bench_analysis analyses.
// Target: the resolver takes no longer than llvm-pdbutil (a figure line for
// scripts/bench.sh with its verdict; a missed target is no failed run).
// llvm-pdbutil is the native Linux tool, started through /bin/sh (Wine runs
// Unix programs but cannot wait for them, so the shell times the run itself
// and leaves the result in a file).
#include "analysis/SymbolResolver.h"
#include "analysis/pdb/PdbParser.h"
#include "bench/support/BenchSupport.h"
#include "foundation/PeHeader.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs `llvm-pdbutil dump -symbols -l pdb` natively; its wall time in ms.
std::optional<double> TimeLlvmPdbutil(const std::string& tool, const std::string& pdb)
{
    const Bench::NativeRun run = Bench::TimeNativeCommand(
        Bench::ShellQuote(tool) + " dump -symbols -l " + Bench::ShellQuote(pdb), std::chrono::minutes(2));
    if (!run.reported)
        return std::nullopt;
    if (run.exitCode != 0) {
        std::printf("llvm-pdbutil exited with status %d\n", run.exitCode);
        return std::nullopt;
    }
    return run.seconds * 1000;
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
        const fs::path build = Bench::BuildDir();
        image = Bench::LargestTestExecutable(build);
        if (image.empty()) {
            std::printf("no test program with a PDB found under %s\\tests\n", build.string().c_str());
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

    std::string tool = Utils::ToUtf8(Bench::Env(L"QUARROW_LLVM_PDBUTIL"));
    if (tool.empty()) {
        for (const char* candidate : {"/usr/bin/llvm-pdbutil-14", "/usr/bin/llvm-pdbutil"}) {
            if (fs::exists(Bench::FromUnix(candidate), ec)) {
                tool = candidate;
                break;
            }
        }
    }
    auto unixPdb = Bench::UnixPath(pdbPath);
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
                ours <= *llvm ? "faster" : "slower");
    // The resolver is to take no longer than llvm-pdbutil on the same PDB.
    Bench::Figure("symbols: quarrow resolver time / llvm-pdbutil dump -symbols -l time", ours / *llvm, "x", "<= 1",
                  ours <= *llvm);
    return 0;
}
