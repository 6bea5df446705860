// The vectored handlers: they turn the exception and the thread context into
// the small views of AgentCore, run its decisions and write the changes back.

#include "agent/AgentState.h"

extern "C" ULONG _tls_index;

namespace Agent {

// The guarded store of one code unit. FAVOR_SPEED leaves the probed pages
// writable, but the program may take write access away from its own code
// later (VirtualProtect to PAGE_EXECUTE_READ, as code that seals itself
// does): the store then faults. The exception handlers know this one store
// instruction: a fault there resumes after it with the result 0 instead of
// 1 (ResumeAfterGuardedStore), so the writer learns of it at no cost while
// the pages stay writable; a store that faults costs one exception (under
// the measuring debugger, a first-chance access violation it passes on).
extern "C" const char kGuardedStore[] __asm__("quarrow_guarded_store");
extern "C" const char kGuardedStoreEnd[] __asm__("quarrow_guarded_store_end");

// The store is as wide as a code unit: a byte on x86 and x64, a word on ARM64.
static_assert(Arch::kProbeSize == (AgentArch::HostTraits::kMachine == ::Arch::Machine::Arm64 ? 4u : 1u));

// Not file-local, so that the compiler keeps the platform's calling
// convention, which the code below reads its arguments by.
uint32_t StoreUnitGuarded(uintptr_t address, uint32_t unit);
__attribute__((naked, noinline)) uint32_t StoreUnitGuarded(uintptr_t /*address*/, uint32_t /*unit*/)
{
#if defined(__x86_64__)
    __asm__("movl $1, %eax\n"
            "quarrow_guarded_store:\n"
            "movb %dl, (%rcx)\n"
            "quarrow_guarded_store_end:\n"
            "ret\n");
#elif defined(__i386__)
    __asm__("movl 4(%esp), %ecx\n"
            "movl 8(%esp), %edx\n"
            "movl $1, %eax\n"
            "quarrow_guarded_store:\n"
            "movb %dl, (%ecx)\n"
            "quarrow_guarded_store_end:\n"
            "ret\n");
#elif defined(__aarch64__)
    __asm__("mov x2, x0\n"
            "mov w0, #1\n"
            "quarrow_guarded_store:\n"
            "str w1, [x2]\n"
            "quarrow_guarded_store_end:\n"
            "ret\n");
#else
#error "no guarded store for this instruction set"
#endif
}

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

// The guarded store faulted: resume after it with the result 0.
bool ResumeAfterGuardedStore(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->ExceptionAddress != kGuardedStore)
        return false;
    CONTEXT& context = *pointers->ContextRecord;
    AgentArch::SetContextPc(context, reinterpret_cast<uintptr_t>(kGuardedStoreEnd));
#if defined(__x86_64__)
    context.Rax = 0;
#elif defined(__i386__)
    context.Eax = 0;
#elif defined(__aarch64__)
    context.X0 = 0;
#endif
    return true;
}

bool WriteCodeWordLocked(uint64_t address, uint32_t unit)
{
    AcquireSRWLockExclusive(&g_agent.codeWriteLock);
    const bool written = WriteCodeWord(address, unit);
    ReleaseSRWLockExclusive(&g_agent.codeWriteLock);
    return written;
}

// FAVOR_SPEED: a plain store; where the program has made the code read-only
// since, the FAVOR_STABILITY way, which gives the page its protection back.
bool WriteCodeFast(uint64_t address, uint32_t unit)
{
    if (!StoreCodeUnit(address, unit))
        return WriteCodeWordLocked(address, unit);
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                          Arch::kProbeSize);
    return true;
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

bool WriteCodeWord(uint64_t address, uint32_t unit)
{
    DWORD previous = 0;
    if (!ChangeProtection(address, Arch::kProbeSize, PAGE_EXECUTE_READWRITE, &previous))
        return false;
    Arch::WriteUnit(address, unit);
    ChangeProtection(address, Arch::kProbeSize, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                          Arch::kProbeSize);
    return true;
}

bool StoreCodeUnit(uint64_t address, uint32_t unit)
{
    return StoreUnitGuarded(static_cast<uintptr_t>(address), unit) != 0;
}

LONG CALLBACK ProbeExceptionHandlerFast(EXCEPTION_POINTERS* pointers)
{
    if (ResumeAfterGuardedStore(pointers))
        return EXCEPTION_CONTINUE_EXECUTION;
    return Dispatch(pointers, WriteCodeFast);
}

LONG CALLBACK ProbeExceptionHandlerStable(EXCEPTION_POINTERS* pointers)
{
    if (ResumeAfterGuardedStore(pointers))
        return EXCEPTION_CONTINUE_EXECUTION;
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
