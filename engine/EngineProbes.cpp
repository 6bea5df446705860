// The probes the debugger plants and takes itself, in the libraries that the
// settings select. This build does not plant them yet: a selected library is
// named and left un-instrumented, and no breakpoint or single step is taken
// as the engine's own.
#include "engine/AgentDebugger.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

void AgentDebugger::InstrumentModule(DebuggeeProcess& process, const std::wstring& modulePath, uint64_t moduleBase)
{
    Log::Warn(__func__, "'{}' ({}): '{}' at {:#x} is selected, but this build cannot instrument libraries yet; leaving "
              "it un-instrumented.",
              process.Name(), process.processId, Utils::ToUtf8(modulePath), moduleBase);
}

bool AgentDebugger::HandleModuleBreakpoint(DebuggeeProcess&, const DEBUG_EVENT&, DWORD)
{
    return false;
}

void AgentDebugger::HandleThreadExit(DebuggeeProcess&, uint32_t) {}
