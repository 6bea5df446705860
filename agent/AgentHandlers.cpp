// The vectored handlers: they turn the exception and the thread context into
// the small views of AgentCore, run its decisions and write the changes back.

#include "agent/AgentState.h"

extern "C" ULONG _tls_index;

namespace Agent {
namespace {

thread_local AgentCore::ThreadStepState t_thread;

// This thread's state, or null when the thread has no thread-local storage
// of the agent (the system's pointer or the agent's slot in it is missing).
AgentCore::ThreadStepState* CurrentThreadState()
{
    auto* teb = reinterpret_cast<uint8_t*>(NtCurrentTeb());
    void** slots = *reinterpret_cast<void***>(teb + AgentArch::kTebThreadLocalStoragePointer);
    if (slots == nullptr || slots[_tls_index] == nullptr)
        return nullptr;
    return &t_thread;
}

void WriteCodeFast(uint64_t address, uint32_t unit)
{
    Arch::WriteUnit(address, unit);
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                          Arch::kProbeSize);
}

void WriteCodeWordLocked(uint64_t address, uint32_t unit)
{
    AcquireSRWLockExclusive(&g_agent.codeWriteLock);
    WriteCodeWord(address, unit);
    ReleaseSRWLockExclusive(&g_agent.codeWriteLock);
}

uint32_t CurrentThreadIdService()
{
    return GetCurrentThreadId();
}
void LockHits()
{
    AcquireSRWLockExclusive(&g_agent.hitLock);
}
void UnlockHits()
{
    ReleaseSRWLockExclusive(&g_agent.hitLock);
}

struct Views {
    AgentCore::ExceptionView exception;
    AgentCore::ContextView context;
};

Views Read(const EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const CONTEXT& context = *pointers->ContextRecord;
    return Views{{static_cast<uint32_t>(record->ExceptionCode),
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record->ExceptionAddress)),
                  reinterpret_cast<uintptr_t>(record)},
                 {AgentArch::ContextPc(context), AgentArch::ContextLr(context), AgentArch::ContextStepBit(context),
                  AgentArch::ContextSp(context)}};
}

void WriteBack(EXCEPTION_POINTERS* pointers, const Views& before, const Views& after)
{
    CONTEXT& context = *pointers->ContextRecord;
    if (after.context.pc != before.context.pc)
        AgentArch::SetContextPc(context, after.context.pc);
    if (after.context.lr != before.context.lr)
        AgentArch::SetContextLr(context, after.context.lr);
    if (after.context.stepBit != before.context.stepBit)
        AgentArch::SetContextStepBit(context, after.context.stepBit);
    if (after.exception.address != before.exception.address)
        pointers->ExceptionRecord->ExceptionAddress =
            reinterpret_cast<void*>(static_cast<uintptr_t>(after.exception.address));
}

LONG Dispatch(EXCEPTION_POINTERS* pointers, AgentCore::CodeWriter write)
{
    AgentCore::State& core = g_agent.core;
    const Views before = Read(pointers);
    Views after = before;
    const int32_t result =
        AgentCore::HandleException<Arch>(core, CurrentThreadState(), after.exception, after.context, write);
    WriteBack(pointers, before, after);
    return result;
}

} // namespace

void InstallServices()
{
    g_agent.core.services = {CurrentThreadIdService, LockHits, UnlockHits};
}

void WriteCodeWord(uint64_t address, uint32_t unit)
{
    DWORD previous = 0;
    if (!ChangeProtection(address, Arch::kProbeSize, PAGE_EXECUTE_READWRITE, &previous))
        return;
    Arch::WriteUnit(address, unit);
    ChangeProtection(address, Arch::kProbeSize, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                          Arch::kProbeSize);
}

LONG CALLBACK ProbeExceptionHandlerFast(EXCEPTION_POINTERS* pointers)
{
    return Dispatch(pointers, WriteCodeFast);
}

LONG CALLBACK ProbeExceptionHandlerStable(EXCEPTION_POINTERS* pointers)
{
    return Dispatch(pointers, WriteCodeWordLocked);
}

LONG CALLBACK ProbeContinueHandler(EXCEPTION_POINTERS* pointers)
{
    AgentCore::State& core = g_agent.core;
    const Views before = Read(pointers);
    Views after = before;
    const int32_t result = AgentCore::HandleContinue(core, CurrentThreadState(), after.exception, after.context);
    WriteBack(pointers, before, after);
    return result;
}

} // namespace Agent
