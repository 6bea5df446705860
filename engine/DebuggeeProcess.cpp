/*
 * Closes a measured process's shared memory and owned handle, and converts its name.
 */
#include "engine/DebuggeeProcess.h"

#include "foundation/Utils.h"

DebuggeeProcess::~DebuggeeProcess()
{
    sharedMemory.Close();
    if (ownsHandle && processHandle)
        CloseHandle(processHandle);
}

std::string DebuggeeProcess::Name() const
{
    return Utils::ToUtf8(imageFileName);
}
