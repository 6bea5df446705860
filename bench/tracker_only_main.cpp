// Temporary stand-alone runner of the tracker's engine benchmark until
// bench_engine calls it:  bench_engine_tracker_only [image.exe]

#include "bench/bench_engine_tracker.h"

#include <windows.h>
#include <shellapi.h>

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::filesystem::path image = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path();
    return BenchTrackerInitialize(image);
}
