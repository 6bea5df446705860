// Helper program of the logging tests.
//   log_writer write <file> <maxSize> <maxFiles> <id> <count>
//       logs <count> numbered INFO lines as writer <id>
//   log_writer console <file>
//       logs at every level with a log file that may not be openable, so the
//       test can see what reaches standard error
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    std::wstring mode = argv[1];
    Log::Options options;
    options.file = argv[2];
    if (mode == L"write" && argc == 7) {
        options.maximumSize = std::wcstoull(argv[3], nullptr, 10);
        options.maximumFiles = std::wcstoull(argv[4], nullptr, 10);
        std::string id = Utils::ToUtf8(argv[5]);
        unsigned count = static_cast<unsigned>(std::wcstoul(argv[6], nullptr, 10));
        Log::Initialize(options);
        for (unsigned i = 0; i < count; ++i)
            Log::Info(__func__, "writer {} line {} with some padding to make the line longer: {}", id, i,
                      std::string(i % 37, 'x'));
        Log::Shutdown();
        return 0;
    }
    if (mode == L"console") {
        Log::Initialize(options);
        Log::Trace(__func__, "trace line");
        Log::Debug(__func__, "debug line");
        Log::Error(__func__, "error {}\r\n  continued", 1);
        Log::Fatal(__func__, "fatal {}", 2);
        Log::ReportFileError("a second failure");
        Log::Initialize(options);
        Log::Error(__func__, "after reinitialize");
        Log::Shutdown();
        Log::Error(__func__, "after shutdown");
        return 0;
    }
    return 2;
}
