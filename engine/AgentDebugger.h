#pragma once
// The debugger that measures coverage. It decides which processes and
// modules are measured, keeps one record per measured process and one per
// library it instruments itself, prepares each measured process at its
// initial breakpoint (analysis of the main image, the shared-memory regions,
// loading the agent), routes every exception to its owner, and at each
// process exit collects the hits and saves them per module.
//
// Everything but GetStatus, IsRunning and RequestStop runs on the debug
// loop's thread.

#include "engine/AgentBootstrap.h"
#include "engine/CoverageTracker.h"
#include "engine/DebuggeeProcess.h"
#include "engine/Debugger.h"
#include "engine/DllInjector.h"
#include "engine/EngineProbes.h"
#include "engine/ProcessMachine.h"
#include "engine/SharedMemoryManager.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class DebuggerFilter;

enum class ExecutionMode : uint32_t {
    ONE_SHOT = 0,    // a probe is removed at its first hit
    PERSISTENT = 1,  // probes stay and count every execution
};

enum class OptimizationMode : uint32_t {
    FAVOR_SPEED = 0,      // probed code pages stay writable
    FAVOR_STABILITY = 1,  // their protection is restored after every write
};

class AgentDebugger : public Debugger {
public:
    AgentDebugger(LaunchedProcess&& target, const DebuggerFilter* filter, ExecutionMode executionMode,
                  bool followChildren);
    ~AgentDebugger() override;

    void Reserved1() override {}
    void Reserved2() override {}
    void EnableCoverage() override { coverageEnabled_ = true; }
    CoverageTracker* GetCoverageTracker() override;
    // 5 after the loop, 0 when not running, else the main process's agent
    // stage once its regions exist, else 1. Any thread.
    uint32_t GetStatus() const override;
    std::vector<BreakpointDescription> GetBreakpoints() const override;

    using Debugger::GetProcessHandle;
    HANDLE GetProcessHandle(uint32_t processId) const override;

    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnCreateThread(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnExitThread(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnLoadDll(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnUnloadDll(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnExitProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    uint32_t OnRip(const DEBUG_EVENT& event, DWORD* continueStatus) override;
    void OnDebugMessage(const std::wstring& line) override;
    uint32_t OnInitialBreakpoint(uint32_t processId, uint32_t threadId) override;

    // Main process's tracker and its libraries' in load order, then every
    // other process's in ascending id; one tracker per database.
    std::vector<CoverageTracker*> CollectCoverageTrackers();
    // The patterns under modules: that no library a measured process loaded
    // matched, in the order written; empty when no library is selected.
    std::vector<std::wstring> UnmatchedModulePatterns() const;

    void SetOptimizationMode(OptimizationMode mode) { optimizationMode_ = mode; }
    void SetSymbolEngine(const std::string& engine) { symbolEngine_ = engine; }
    void SetSourceRoot(const std::optional<std::string>& root) { sourceRoot_ = root; }
    void SetOutOfLineStubs(bool enabled) { outOfLineStubs_ = enabled; }
    // Replaces the system's shadow-stack policy query (tests).
    void SetShadowStackPolicyQuery(StubPools::ShadowStackPolicyQuery query) { shadowStackQuery_ = std::move(query); }


protected:
    std::unordered_map<uint32_t, std::unique_ptr<DebuggeeProcess>>& Processes() { return processes_; }
    DebuggeeProcess* FindProcess(uint32_t processId) const;

    // In persistent mode, while the agent has not announced itself, makes a
    // library the engine instruments import the agent, so that the loader
    // maps the agent with it; records the import block in the module.
    void ImportAgent(DebuggeeProcess& process, InstrumentedModule& module);
    // The reply to the process's bootstrap request: the nonce of its regions,
    // none while they do not all exist.
    virtual std::optional<BootstrapBlock> BootstrapReply(const DebuggeeProcess& process) const;

    // Out-of-line stubs.
    // The main image's stubs, built at once after its regions were set up and
    // before the agent plants; published as the breakpoints region's
    // mainStubArea.
    void BuildExecutableStubs(DebuggeeProcess& process);
    // A library's pool, placed on first demand and published in the pool
    // table; null when it cannot be had (tried once per library).
    const StubPool* ModulePool(DebuggeeProcess& process, InstrumentedModule& module);
    // Whether the process may run with hardware shadow stacks; asked once.
    bool MayRunWithShadowStacks(DebuggeeProcess& process);
    // The relocator of the process's instruction set; null when it cannot be made.
    InstructionRelocator* RelocatorFor(const DebuggeeProcess& process);

    // Engine-side probes in the selected libraries.
    void InstrumentModule(DebuggeeProcess& process, const std::wstring& modulePath, uint64_t moduleBase);
    // True when the engine took the event (continue it as handled).
    bool HandleModuleBreakpoint(DebuggeeProcess& process, const DEBUG_EVENT& event, DWORD code);
    void HandleThreadExit(DebuggeeProcess& process, uint32_t threadId);
    bool RunsOutOfLine(DebuggeeProcess& process, ModuleProbe& probe, uint64_t address);
    // Writes the probe bytes given as a little-endian word (its first
    // probe-length bytes) and flushes them; true only when all succeeded.
    static bool WriteProbeWord(HANDLE process, uint64_t address, uint32_t word);
    void RearmModuleProbe(DebuggeeProcess& process, uint64_t address);
    // True when the single-step bit was the engine's alone.
    bool FinishStepOver(DebuggeeProcess& process, uint32_t threadId);
    // After the step over a probe whose instruction pushes the flags: takes
    // the engine's trap flag out of the pushed word.
    void ClearPushedTrapFlag(DebuggeeProcess& process, uint32_t threadId, uint64_t address);
    // Faulted steps and taken-out probes.
    void PublishStrayStepBit(DebuggeeProcess& process, uint32_t threadId, uint64_t address);
    void RearmAgentProbe(DebuggeeProcess& process, uint32_t threadId);

private:
    bool SetupSharedMemory(DebuggeeProcess& process, bool sharedLibrariesOnly);
    // The coverage half of the initial breakpoint: the main image's tracker
    // and the regions. Returns the status word that ends the loop (0 goes on);
    // `proceed` is false when the process runs on un-instrumented.
    uint32_t PrepareMeasuring(DebuggeeProcess& process, bool& proceed);
    void RetrieveCoverageData(DebuggeeProcess& process);
    void CloseRegions(DebuggeeProcess& process);
    void HandleHooksInstalled(DebuggeeProcess& process);
    void CheckAgentReady(DebuggeeProcess& process);
    void StepPastBreakpoint(uint32_t threadId, const EXCEPTION_RECORD& exception, ProcessMachine machine);
    void FoldHits(InstrumentedModule& module);
    void ReleaseStubPool(DebuggeeProcess& process, InstrumentedModule& module);
    bool LibrariesSelected() const;

    const DebuggerFilter* filter_;
    ExecutionMode executionMode_;
    OptimizationMode optimizationMode_ = OptimizationMode::FAVOR_SPEED;
    bool coverageEnabled_ = false;
    bool followChildren_;
    std::unordered_map<uint32_t, std::unique_ptr<DebuggeeProcess>> processes_;
    CoverageDatabaseRegistry registry_;
    bool outOfLineStubs_ = true;
    std::unique_ptr<InstructionRelocator> relocators_[3];  // by relocator architecture code - 1
    StubPools::ShadowStackPolicyQuery shadowStackQuery_;
    std::string symbolEngine_ = "quarrow";
    std::optional<std::string> sourceRoot_;
    // Every library the measured processes loaded (long paths, first load
    // order), while libraries are selected under modules:.
    std::vector<std::wstring> loadedLibraries_;
    std::unordered_set<std::wstring> loadedLibrarySet_;

    // The main process's coverage region for GetStatus on other threads;
    // changed and read under the lock.
    mutable std::mutex statusLock_;
    const CoverageRegion* mainCoverage_ = nullptr;
};
