// quarrow.exe: the command line of quarrow.

#include "cli/CommandLine.h"

int wmain(int argc, wchar_t** argv)
{
    return QuarrowMain(argc, argv);
}
