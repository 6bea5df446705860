#pragma once
// The agent's process-wide state and the routines its source files share.
// Internal to libquarrow.

#include "agent/AgentArch.h"
#include "agent/AgentCore.h"
#include "engine/AgentLayout.h"

#include <windows.h>

#include <cstdint>

namespace Agent {

using Arch = AgentArch::Native;

struct AgentState {
    AgentCore::State core;        // region views, probe table, stub area, services
    BootstrapBlock bootstrap;     // the debugger's reply; zero outside start-up
    void* exceptionHandler;
    void* continueHandler;
    HANDLE breakpointsMapping;
    HANDLE probeAddressMapping;
    HANDLE coverageMapping;
    HANDLE hitRecordMapping;
    uint64_t* sortedIndices;
    uint64_t pageSize;
    SRWLOCK hitLock;
    SRWLOCK codeWriteLock;
    uint32_t optimizationFlag;    // 1 FAVOR_STABILITY, 0 FAVOR_SPEED
    uint64_t mainImageBase;
#if defined(QUARROW_AGENT_TEST_HOOKS)
    uint32_t failAllocationAt;    // test hook: the n-th allocation fails (0 = none)
    uint32_t allocations;
    uint32_t failProtection;      // test hook: every page protection change fails
#endif
};

extern AgentState g_agent;

// Start-up (AgentConnect.cpp).
bool RequestBootstrap(BootstrapBlock* block);
bool IsMappedViewOfSize(const void* view, uint64_t expected);
bool ConnectSharedMemory();

// Planting and shutdown (AgentPlant.cpp).
uint32_t InstallProbes();
void DisconnectAgent();

// Handlers (AgentHandlers.cpp).
LONG CALLBACK ProbeExceptionHandlerFast(EXCEPTION_POINTERS* pointers);
LONG CALLBACK ProbeExceptionHandlerStable(EXCEPTION_POINTERS* pointers);
LONG CALLBACK ProbeContinueHandler(EXCEPTION_POINTERS* pointers);
// FAVOR_STABILITY's write of one code unit: protection changed around the
// store and given back; false when it could not be changed (nothing written).
bool WriteCodeWord(uint64_t address, uint32_t unit);
// A plain store of one code unit that does not fault: false when the page is
// not writable (the program took write access away since planting). Only
// while one of the agent's exception handlers is registered: they turn the
// store's fault into that result.
bool StoreCodeUnit(uint64_t address, uint32_t unit);
// Gives the core its thread id and hit lock services.
void InstallServices();

// Process heap (the test variant can make an allocation fail).
void* Allocate(uint64_t bytes);
void Free(void* memory);
void ZeroBytes(void* memory, uint64_t bytes);
// VirtualProtect for every code write of the agent (the test variant can make
// it fail).
bool ChangeProtection(uint64_t address, uint64_t size, DWORD protection, DWORD* previous);

// The failure hooks of the agent's test variant (AgentTestHooks.cpp, built
// only with QUARROW_AGENT_TEST_HOOKS); the shipped agent has none.
#if defined(QUARROW_AGENT_TEST_HOOKS)
void ReadTestHooks();
bool TestAllocationFails();
bool TestProtectionFails();
#else
inline void ReadTestHooks() {}
inline bool TestAllocationFails() { return false; }
inline bool TestProtectionFails() { return false; }
#endif

// Writes stage 99 and the error code into the coverage region, if mapped.
void ReportFailure(uint32_t errorCode);

} // namespace Agent

extern "C" void QuarrowAgentImport();
