// quarrow.exe built with the rows test hook (database/RowsTestHook.h), for
// tests only: QUARROW_TEST_ROWS_FAULT="<module file name>:<rows>" (rows one
// of functions, files, blocks, locations, hits) makes the writing of those
// rows of that module fail. It lives in the test runtime folder, beside the
// agent's test variant, and is never installed.

#include "cli/CommandLine.h"
#include "database/RowsTestHook.h"
#include "foundation/Utils.h"

#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv)
{
    if (const wchar_t* text = _wgetenv(L"QUARROW_TEST_ROWS_FAULT"); text && *text) {
        const auto fault = Database::RowsTestHook::ParseRowsFault(Utils::ToUtf8(text));
        if (!fault) {
            std::fprintf(stderr, "QUARROW_TEST_ROWS_FAULT: not <module>:<rows>\n");
            return 64;
        }
        Database::RowsTestHook::SetRowsFault(fault);
    }
    return QuarrowMain(argc, argv);
}
