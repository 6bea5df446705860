#pragma once
// Crash dumps of a target that dies of a second-chance fault, written by the
// debugger while the process is stopped at the exception event.

#include <windows.h>

#include <string>

namespace Minidump {

// Writes a full-memory dump of the stopped process with the faulting
// thread's registers and the exception record as its exception information.
// An empty path selects "crash_dump_<UTC yyyymmdd_hhmmss>_<process id>.dmp"
// in the working directory. An existing file is never replaced: a name
// already taken gets "_1", "_2", ... before its extension. On success
// `written`, when given, receives the full path of the dump. Every failure is
// logged once and returns false; nothing is retried.
bool Create(HANDLE process, DWORD processId, DWORD threadId, const EXCEPTION_RECORD& exception,
            const std::wstring& path, std::wstring* written = nullptr);

// The default file name for a dump of the given process at the given UTC
// time (seconds since 1970).
std::wstring DefaultFileName(DWORD processId, long long utcSeconds);

// The name tried after `path` was taken: "_<n>" before the extension of its
// last component (or at its end when it has none).
std::wstring NumberedFileName(const std::wstring& path, unsigned n);

} // namespace Minidump
