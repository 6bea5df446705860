// bench_analysis: basic-block analysis of a whole image, on the thread pool
// and on one thread, against native llvm-objdump's plain disassembly of the
// same image in the same run.
//
//   bench_analysis [image.exe] [--repeat N] [--objdump UNIX-PATH]
//
// Without an image, the largest test executable of the build (the *.exe files
// with a PDB under <build>/tests, fixtures left out; <build> is
// QUARROW_BINARY_DIR, else the folder above this program) is analysed, the
// same image as bench_symbols reads. Functions come from the image's PDB, as
// in a measurement, and are settled against the image's code with the PDB's
// whole function list and line records.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"
#include "bench/support/BenchSupport.h"
#include "foundation/Utils.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace {

double ProcessCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

struct Run {
    double cpuSeconds = 0;   // CPU time of all threads
    double seconds = 0;      // loading and analysis
    double loadSeconds = 0;  // reading and parsing the file
    size_t functions = 0;
    size_t blocks = 0;
    size_t indirectJumps = 0;  // blocks ending in an indirect jump
    size_t tableJumps = 0;     // ... whose targets came from a jump table
};

// The module's symbols as a measurement hands them over: every function and
// the line records, against which the functions are settled.
struct Symbols {
    std::vector<FunctionInfo> all;
    std::vector<uint64_t> lines;
};

Run Analyze(const fs::path& image, const std::vector<FunctionInfo>& functions,
            const std::unordered_set<uint64_t>& noReturn, const Symbols& symbols, unsigned threads)
{
    BinaryAnalyzer analyzer;
    analyzer.SetThreadCount(threads);
    analyzer.SetFunctions(functions);
    analyzer.SetNoReturnFunctions(noReturn);
    analyzer.SetSymbols(symbols.all, symbols.lines);
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    bool ok = analyzer.LoadBinary(image.wstring());
    const auto loaded = std::chrono::steady_clock::now();
    ok = ok && analyzer.AnalyzeLoaded();
    const auto stop = std::chrono::steady_clock::now();
    Run run;
    run.seconds = std::chrono::duration<double>(stop - start).count();
    run.loadSeconds = std::chrono::duration<double>(loaded - start).count();
    run.cpuSeconds = ProcessCpuSeconds() - cpu0;
    run.functions = analyzer.GetFunctionAnalyses().size();
    for (const auto& function : analyzer.GetFunctionAnalyses())
        for (const auto& block : function.second.blocks)
            if (block.second.unresolvedIndirectJump) {
                ++run.indirectJumps;
                if (!block.second.successors.empty())
                    ++run.tableJumps;
            }
    if (std::unique_ptr<BasicBlockSet> set = analyzer.TakeBasicBlocks(); ok && set)
        run.blocks = set->blocks.size();
    return run;
}

// Seconds that native llvm-objdump takes for `-d` of the image (output to
// /dev/null), negative when it cannot run.
double TimeObjdump(const std::wstring& objdump, const fs::path& image)
{
    const std::optional<std::string> unixImage = Bench::UnixPath(image);
    if (!unixImage) {
        std::fprintf(stderr, "bench_analysis: the image is not on drive Z:, llvm-objdump cannot read it\n");
        return -1;
    }
    const Bench::NativeRun run = Bench::TimeNativeCommand(
        Bench::ShellQuote(Utils::ToUtf8(objdump)) + " -d " + Bench::ShellQuote(*unixImage), std::chrono::seconds(600));
    if (!run.reported) {
        std::fprintf(stderr, "bench_analysis: llvm-objdump did not report\n");
        return -1;
    }
    if (run.exitCode != 0) {
        std::fprintf(stderr, "bench_analysis: llvm-objdump failed (exit %d)\n", run.exitCode);
        return -1;
    }
    return run.seconds;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    fs::path image;
    int repeat = 3;
    int only = -1;  // --only N: just N threads (0: the system pool), for profiling
    bool listIndirect = false;  // --list-indirect: addresses of indirect jumps left without targets
    std::wstring objdump = L"/usr/bin/llvm-objdump-14";
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--repeat" && i + 1 < argc)
            repeat = std::max(1, _wtoi(argv[++i]));
        else if (arg == L"--list-indirect")
            listIndirect = true;
        else if (arg == L"--only" && i + 1 < argc)
            only = _wtoi(argv[++i]);
        else if (arg == L"--objdump" && i + 1 < argc)
            objdump = argv[++i];
        else
            image = arg;
    }
    if (image.empty())
        image = Bench::LargestTestExecutable(Bench::BuildDir());
    if (image.empty() || !fs::exists(image)) {
        std::fprintf(stderr, "bench_analysis: no image to analyse (build the tests first, or name one)\n");
        return 1;
    }

    const uint64_t base = BinaryAnalyzer::ReadImageBase(image.wstring());
    std::shared_ptr<ISymbolResolver> resolver = SymbolResolver::Create(image.wstring(), base, SymbolResolver::KindQuarrow);
    std::unique_ptr<SymbolDatabase> symbols = resolver ? resolver->Analyze(L"") : nullptr;
    if (!symbols || symbols->GetFunctions().empty()) {
        std::fprintf(stderr, "bench_analysis: no functions in the PDB of the image\n");
        return 1;
    }
    const Symbols everything{symbols->GetFunctions(), resolver->LineAddresses()};
    std::vector<FunctionInfo> functions;
    std::unordered_set<uint64_t> noReturn;
    for (const FunctionInfo& f : symbols->GetFunctions()) {
        if (f.size == 0)
            continue;
        functions.push_back(f);
        if (BinaryAnalyzer::IsNoReturnName(f.name))
            noReturn.insert(f.address);
    }

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    fmt::print("image: {} ({} bytes)\n", image.string(), fs::file_size(image));
    fmt::print("functions given: {}   hardware threads: {}   repeats: {} (best of)\n", functions.size(), hardware, repeat);

    auto best = [&](unsigned threads) {
        Run bestRun;
        bestRun.seconds = 1e30;
        for (int i = 0; i < repeat; ++i) {
            Run r = Analyze(image, functions, noReturn, everything, threads);
            if (r.seconds < bestRun.seconds)
                bestRun = r;
        }
        return bestRun;
    };
    if (listIndirect) {
        BinaryAnalyzer analyzer;
        analyzer.SetFunctions(functions);
        analyzer.SetNoReturnFunctions(noReturn);
        analyzer.AnalyzeFile(image.wstring());
        for (const auto& function : analyzer.GetFunctionAnalyses())
            for (const auto& block : function.second.blocks)
                if (block.second.unresolvedIndirectJump && block.second.successors.empty() &&
                    !block.second.instructions.empty())
                    fmt::print("{:#x} {} in {}\n", block.second.instructions.back().address,
                               block.second.instructions.back().mnemonic, function.second.name);
        return 0;
    }
    if (only >= 0) {
        const Run r = best(static_cast<unsigned>(only));
        fmt::print("{} threads: {:.1f} ms wall, {:.1f} ms cpu, {} blocks\n", only, r.seconds * 1000, r.cpuSeconds * 1000,
                   r.blocks);
        return 0;
    }
    const Run pool = best(0);
    const Run eight = best(8);
    const Run four = best(4);
    const Run two = best(2);
    const Run one = best(1);
    double objdumpSeconds = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const double t = TimeObjdump(objdump, image);
        if (t < 0) {
            objdumpSeconds = -1;
            break;
        }
        objdumpSeconds = std::min(objdumpSeconds, t);
    }

    fmt::print("analysed functions: {}   basic blocks: {}   indirect jumps: {} ({} through jump tables)\n",
               pool.functions, pool.blocks, pool.indirectJumps, pool.tableJumps);
    fmt::print("{:<34}{:>10}{:>10}\n", "", "wall ms", "cpu ms");
    fmt::print("{:<34}{:>10.1f}{:>10.1f}\n", fmt::format("analysis, default pool ({} threads)", hardware),
               pool.seconds * 1000, pool.cpuSeconds * 1000);
    fmt::print("{:<34}{:>10.1f}{:>10.1f}\n", "analysis, private pool of 8", eight.seconds * 1000, eight.cpuSeconds * 1000);
    fmt::print("{:<34}{:>10.1f}{:>10.1f}\n", "analysis, private pool of 4", four.seconds * 1000, four.cpuSeconds * 1000);
    fmt::print("{:<34}{:>10.1f}{:>10.1f}\n", "analysis, private pool of 2", two.seconds * 1000, two.cpuSeconds * 1000);
    fmt::print("{:<34}{:>10.1f}{:>10.1f}\n", "analysis, one thread", one.seconds * 1000, one.cpuSeconds * 1000);
    if (objdumpSeconds >= 0)
        fmt::print("{:<34}{:>10.1f}\n", "llvm-objdump -d (native)", objdumpSeconds * 1000);
    else
        fmt::print("{:<34}{:>10}\n", "llvm-objdump -d (native)", "n/a");
    fmt::print("(of which reading the image: {:.1f} ms)\n", one.loadSeconds * 1000);
    fmt::print("speed-up, 8 threads over one: {:.2f}x\n", one.seconds / eight.seconds);
    fmt::print("speed-up, default over one:   {:.2f}x\n", one.seconds / pool.seconds);
    if (objdumpSeconds > 0)
        fmt::print("default analysis vs llvm-objdump: {:.2f}x faster\n", objdumpSeconds / pool.seconds);
    if (pool.blocks != one.blocks || pool.blocks != eight.blocks)
        fmt::print("WARNING: block counts differ between runs ({}, {}, {})\n", pool.blocks, eight.blocks, one.blocks);
    return 0;
}
