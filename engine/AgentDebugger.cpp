#include "engine/AgentDebugger.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/arch/ExecutionTraits.h"
#include "engine/CrashDump.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "engine/TargetLaunch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <map>

namespace {

constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kSingleStep = 0x80000004;

// Elapsed milliseconds of a steady-clock interval.
class Stopwatch {
public:
    int64_t ElapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Last path component; trailing separators are ignored, both slashes separate.
std::wstring LastComponent(std::wstring path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towlower(x) == towlower(y); });
}

bool IsRegularFile(const std::wstring& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

void CloseFile(HANDLE file)
{
    if (file && file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

// Reads at most `bytes` from the target; when the whole range cannot be read
// (a name near the end of its page), what lies up to the page end.
std::vector<uint8_t> ReadBounded(HANDLE process, uint64_t address, size_t bytes)
{
    std::vector<uint8_t> buffer(bytes);
    SIZE_T read = 0;
    if (ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer.data(), bytes, &read)) {
        buffer.resize(read);
        return buffer;
    }
    const size_t toPageEnd = 0x1000 - (address & 0xFFF);
    if (toPageEnd < bytes &&
        ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer.data(), toPageEnd, &read)) {
        buffer.resize(read);
        return buffer;
    }
    return {};
}

// The module name the loader recorded for a load event: a pointer in the
// target to a name of at most 260 characters. Nothing in the target
// terminates it for us, so it is cut at the first NUL inside the bound.
std::wstring ReadLoadedModuleName(HANDLE process, const LOAD_DLL_DEBUG_INFO& info, ProcessMachine machine)
{
    if (!info.lpImageName)
        return {};
    uint64_t pointer = 0;
    SIZE_T read = 0;
    const size_t pointerSize = machine.PointerSize();
    if (!ReadProcessMemory(process, info.lpImageName, &pointer, pointerSize, &read) || read != pointerSize ||
        pointer == 0)
        return {};
    if (info.fUnicode) {
        std::vector<uint8_t> bytes = ReadBounded(process, pointer, 520);
        std::wstring name(bytes.size() / 2, L'\0');
        std::memcpy(name.data(), bytes.data(), name.size() * 2);
        name.resize(std::wcslen(name.c_str()));
        return name;
    }
    std::vector<uint8_t> bytes = ReadBounded(process, pointer, 260);
    std::string narrow(bytes.begin(), bytes.end());
    narrow.resize(std::strlen(narrow.c_str()));
    if (narrow.empty())
        return {};
    int count = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring name(count, L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), name.data(), count);
    return name;
}

} // namespace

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

AgentDebugger::AgentDebugger(LaunchedProcess&& target, const DebuggerFilter* filter, ExecutionMode executionMode,
                             bool followChildren)
    : Debugger(std::move(target)), filter_(filter), executionMode_(executionMode), followChildren_(followChildren)
{
}

AgentDebugger::~AgentDebugger()
{
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        mainCoverage_ = nullptr;
    }
    processes_.clear();
}

DebuggeeProcess* AgentDebugger::FindProcess(uint32_t processId) const
{
    auto it = processes_.find(processId);
    return it == processes_.end() ? nullptr : it->second.get();
}

CoverageTracker* AgentDebugger::GetCoverageTracker()
{
    DebuggeeProcess* main = FindProcess(GetMainProcessId());
    return main ? &main->tracker : nullptr;
}

uint32_t AgentDebugger::GetStatus() const
{
    if (IsFinished())
        return 5;
    if (!IsRunning())
        return 0;
    std::lock_guard<std::mutex> lock(statusLock_);
    return mainCoverage_ ? mainCoverage_->stage : 1;
}

std::vector<BreakpointDescription> AgentDebugger::GetBreakpoints() const
{
    std::vector<BreakpointDescription> result;
    DebuggeeProcess* main = FindProcess(GetMainProcessId());
    if (!main || !main->tracker.initialized)
        return result;
    for (uint64_t address : main->tracker.GetProbeAddresses())
        result.push_back({address, 4, "VEH"});
    return result;
}

HANDLE AgentDebugger::GetProcessHandle(uint32_t processId) const
{
    // The main process's record borrows the launched handle, which the loop
    // closes when it ends: always ask the loop for it.
    if (DebuggeeProcess* process = FindProcess(processId); process && !process->isMain && process->processHandle)
        return process->processHandle;
    return Debugger::GetProcessHandle();
}

bool AgentDebugger::LibrariesSelected() const
{
    return filter_ && filter_->GetSettings().HasModuleIncludes(filter_->GetTargetName());
}

uint32_t AgentDebugger::OnCreateProcess(const DEBUG_EVENT& event, DWORD*)
{
    const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
    const uint32_t processId = event.dwProcessId;
    const bool isMain = processId == GetMainProcessId();
    if (!isMain && !followChildren_) {
        CloseFile(info.hFile);
        return 0;
    }
    DebuggeeProcess* process = FindProcess(processId);
    if (!process) {
        auto record = std::make_unique<DebuggeeProcess>();
        record->processId = processId;
        record->isMain = isMain;
        record->imageBase = reinterpret_cast<uint64_t>(info.lpBaseOfImage);
        record->imagePath = Utils::GetModuleFilePath(info.hFile, isMain ? ProgramPath() : std::wstring());
        record->imageFileName = LastComponent(record->imagePath);
        const std::string name = record->Name();

        if (isMain) {
            record->processHandle = Debugger::GetProcessHandle();
        } else {
            HANDLE duplicate = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &duplicate, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS)) {
                Log::Warn(__func__,
                          "Failed to duplicate child process handle (pid {}). Error: {}. Running un-instrumented.",
                          processId, GetLastError());
                CloseFile(info.hFile);
                return 0;
            }
            record->processHandle = duplicate;
            record->ownsHandle = true;
        }

        const uint16_t machine = BinaryAnalyzer::ReadImageMachine(record->imagePath);
        if (auto message = ArchitectureMismatchMessage(name, machine, kBuildArchitecture)) {
            CloseFile(info.hFile);
            if (isMain) {
                Log::Error(__func__, "{}", *message);
                return kStatusFailed;
            }
            Log::Info(__func__, "'{}' ({}) is built for {}; this {} quarrow runs it un-instrumented.", name, processId,
                      MachineDisplayName(machine), ArchitectureName(kBuildArchitecture));
            return 0;
        }

        const ProcessMachine processMachine = ProcessMachine::ForImage(machine);
        record->isWow64 = processMachine.IsWow64();
        record->injector = processMachine.MakeInjector();

        const std::wstring agentFile = processMachine.AgentFileName();
        std::filesystem::path agentPath = std::filesystem::path(Utils::GetExecutablePath()).parent_path() / agentFile;
        record->agentPath = agentPath.wstring();
        if (!IsRegularFile(record->agentPath)) {
            Log::Error(__func__,
                       "Agent DLL not found: {}. quarrow loads {} into every {} process it measures and looks for it "
                       "beside quarrow.exe; reinstall quarrow, or put {} there.",
                       Utils::ToUtf8(record->agentPath), Utils::ToUtf8(agentFile),
                       processMachine.AgentKind(), Utils::ToUtf8(agentFile));
            CloseFile(info.hFile);
            if (isMain)
                return kStatusAgentMissing;
            Log::Error(__func__, "'{}' ({}) runs un-instrumented.", name, processId);
            ++metrics_.processesWithoutAgent;
            return 0;
        }
        process = record.get();
        processes_[processId] = std::move(record);
    }
    CloseFile(info.hFile);
    if (info.hThread)
        process->threads[event.dwThreadId] = info.hThread;
    Log::Info(__func__, "'{}' ({}): Loaded '{}'. Symbols loaded.", process->Name(), processId,
              Utils::ToUtf8(process->imagePath));
    Log::Debug(__func__, "Debugger initialized for: {}", Utils::ToUtf8(process->imagePath));
    return 0;
}

uint32_t AgentDebugger::OnCreateThread(const DEBUG_EVENT& event, DWORD*)
{
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process)
        return 0;
    Log::Info(__func__, "'{}' ({}): Thread created: TID={:#x}.", process->Name(), process->processId,
              event.dwThreadId);
    if (event.u.CreateThread.hThread)
        process->threads[event.dwThreadId] = event.u.CreateThread.hThread;
    CheckAgentReady(*process);
    return 0;
}

uint32_t AgentDebugger::OnExitThread(const DEBUG_EVENT& event, DWORD*)
{
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process)
        return 0;
    Log::Info(__func__, "'{}' ({}): Thread exited: TID={:#x}, ExitCode={}.", process->Name(), process->processId,
              event.dwThreadId, event.u.ExitThread.dwExitCode);
    HandleThreadExit(*process, event.dwThreadId);
    process->threads.erase(event.dwThreadId);
    return 0;
}

uint32_t AgentDebugger::OnRip(const DEBUG_EVENT& event, DWORD*)
{
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    Log::Debug(__func__, "'{}' ({}): RIP event - Error: {:#x}, Type: {}.",
               process ? process->Name() : std::string("<unknown>"), event.dwProcessId, event.u.RipInfo.dwError,
               event.u.RipInfo.dwType);
    return 0;
}

void AgentDebugger::OnDebugMessage(const std::wstring& line)
{
    if (line.find_first_not_of(L" \t\r\n") == std::wstring::npos)
        return;
    Log::Debug(__func__, "[target] {}", Utils::ToUtf8(line));
}

void AgentDebugger::CheckAgentReady(DebuggeeProcess& process)
{
    if (process.agentReadyReported || !process.sharedMemory.AllMapped())
        return;
    const uint32_t stage = process.sharedMemory.GetAgentStage();
    if (stage == static_cast<uint32_t>(AgentStage::Error) || stage < 3)
        return;
    process.agentReadyReported = true;
    HandleHooksInstalled(process);
}

void AgentDebugger::HandleHooksInstalled(DebuggeeProcess& process)
{
    Log::Debug(__func__, "Execution persistence ready for '{}'", process.Name());
    Log::Info(__func__, "Resuming target execution.");
}

void AgentDebugger::StepPastBreakpoint(uint32_t threadId, const EXCEPTION_RECORD& exception, ProcessMachine machine)
{
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
    if (!thread) {
        Log::Warn(__func__, "Cannot open thread {} to step past its breakpoint (error {}).", threadId, GetLastError());
        return;
    }
    const uint64_t address = machine.Address(reinterpret_cast<uint64_t>(exception.ExceptionAddress));
    ThreadRegisters registers(thread, machine);
    bool ok = registers.Read(false);
    if (ok && registers.ProgramCounter() == address) {
        registers.SetProgramCounter(address + machine.Probe().length);
        ok = registers.Write();
    }
    if (!ok)
        Log::Warn(__func__, "Cannot step thread {} past the breakpoint at {:#x} (error {}).", threadId, address,
                  GetLastError());
    CloseHandle(thread);
}

namespace {

void ReportCrash(const DebuggeeProcess& process, const DEBUG_EVENT& event, DWORD code)
{
    // One line on the console for the crash, naming the dump: the user looks
    // for it next. The coverage up to the crash is collected at the exit.
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    std::wstring dump;
    if (Minidump::Create(process.processHandle, event.dwProcessId, event.dwThreadId, record, std::wstring(), &dump)) {
        Log::Error(__func__, "'{}' ({}) crashed with exception 0x{:08x}; crash dump written to {}", process.Name(),
                   process.processId, code, Utils::ToUtf8(dump));
    } else {
        Log::Error(__func__, "'{}' ({}) crashed with exception 0x{:08x}; no crash dump was written", process.Name(),
                   process.processId, code);
    }
}

} // namespace

uint32_t AgentDebugger::OnException(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    const bool firstChance = event.u.Exception.dwFirstChance != 0;
    DWORD code = record.ExceptionCode;
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process) {
        if (ProcessMachine::PlainCode(code) == kBreakpoint) {
            StepPastBreakpoint(event.dwThreadId, record, ProcessMachine::ForProcessId(event.dwProcessId));
            *continueStatus = DBG_CONTINUE;
        } else {
            *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        }
        return 0;
    }

    CheckAgentReady(*process);
    const ProcessMachine machine = process->Machine();
    if (machine.IsNativeHalfBreakpoint(code, reinterpret_cast<uint64_t>(record.ExceptionAddress))) {
        // The native half's breakpoint of a WOW64 process; its 32-bit one follows.
        *continueStatus = DBG_CONTINUE;
        return 0;
    }
    code = ProcessMachine::PlainCode(code);

    if (!firstChance) {
        // Nothing in the program handled it, so the program dies of it,
        // whatever the code: the engine's and the agent's own exceptions are
        // all taken at first chance.
        ReportCrash(*process, event, code);
        *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        return 0;
    }
    if (code == kBootstrapRequestCode) {
        // An agent that a library imports can ask before the initial
        // breakpoint (Wine runs the initialisation of imported libraries
        // first): prepare the process now, so that it finds its regions.
        if (coverageEnabled_ && !process->initialBreakpointSeen && !process->measuringPrepared &&
            !process->bootstrapAnswered) {
            bool proceed = true;
            if (const uint32_t status = PrepareMeasuring(*process, proceed); status != 0) {
                *continueStatus = DBG_CONTINUE;
                return status;
            }
        }
        BootstrapRequestContext context =
            FindAgentMapping(process->agentMappings, process->processHandle, process->isWow64, record);
        *continueStatus =
            AgentBootstrap::Respond(context, process->bootstrapAnswered, record, firstChance,
                                    BootstrapReply(*process), process->Name(), process->processId);
        return 0;
    }
    if (HandleModuleBreakpoint(*process, event, code)) {
        *continueStatus = DBG_CONTINUE;
        return 0;
    }
    *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
    if (process->injector && process->injector->IsLoaded() && (code == kBreakpoint || code == kSingleStep))
        return 0;  // the agent's handler takes it
    if (code == kBreakpoint) {
        if (process->initialBreakpointSeen)
            return 0;
        process->initialBreakpointSeen = true;
        if (process->isMain)
            executionClockRequested_ = true;
        *continueStatus = DBG_CONTINUE;
        StepPastBreakpoint(event.dwThreadId, record, machine);
        return OnInitialBreakpoint(event.dwProcessId, event.dwThreadId);
    }
    return 0;
}

uint32_t AgentDebugger::OnInitialBreakpoint(uint32_t processId, uint32_t threadId)
{
    DebuggeeProcess* process = FindProcess(processId);
    if (!process)
        return 0;
    const std::string name = process->Name();
    if (!process->injector) {
        Log::Error(__func__, "DLL injector not initialized.");
        return process->isMain ? kStatusFailed : 0;
    }
    if (coverageEnabled_ && !process->measuringPrepared) {
        bool proceed = true;
        if (const uint32_t status = PrepareMeasuring(*process, proceed); status != 0 || !proceed)
            return status;
    }
    if (process->agentMappings.empty()) {
        Stopwatch load;
        const bool injected = process->injector->Inject(process->processHandle, threadId, process->agentPath);
        metrics_.agentLoadMs += load.ElapsedMs();
        if (!injected) {
            if (process->isMain) {
                Log::Error(__func__, "Failed to inject agent DLL.");
                return kStatusFailed;
            }
            Log::Warn(__func__, "Failed to inject agent DLL into '{}' ({}); running un-instrumented.", name,
                      processId);
            return 0;
        }
    }
    process->coverageActive = coverageEnabled_ && process->tracker.initialized;
    return 0;
}

uint32_t AgentDebugger::PrepareMeasuring(DebuggeeProcess& process, bool& proceed)
{
    process.measuringPrepared = true;
    const std::string name = process.Name();
    const uint32_t processId = process.processId;
    Stopwatch analysis;
    const bool initialized = process.tracker.Initialize(process.imageBase, process.imagePath, filter_,
                                                         symbolEngine_, sourceRoot_, &registry_);
    bool librariesOnly = false;
    if (!initialized) {
        // The tracker's reason names the program (and, for a missing PDB,
        // says what to do): the one line the user sees for a run that
        // measures nothing. The tracker has logged the PDB failures itself.
        const std::string& why = process.tracker.GetFailureText();
        if (process.isMain && !LibrariesSelected() && !followChildren_) {
            if (!process.tracker.FailureReported())
                Log::Error(__func__, "{}",
                           why.empty() ? std::string("Failed to initialize coverage tracker - no functions to track")
                                       : why);
            return kStatusNothingToTrack;
        }
        librariesOnly = executionMode_ == ExecutionMode::PERSISTENT && !process.probes.empty();
        if (!why.empty() && !process.tracker.FailureReported())
            Log::Info(__func__, "{}", why);
        if (!librariesOnly) {
            Log::Info(__func__, "No functions to track in '{}' ({}) itself; running it un-instrumented.", name,
                      processId);
            proceed = false;
            return 0;
        }
        Log::Info(__func__,
                  "No functions to track in '{}' ({}) itself; loading the agent only for its shared libraries' "
                  "probes.",
                  name, processId);
    }
    metrics_.analysisMs += analysis.ElapsedMs();
    const uint64_t probeCount = process.tracker.initialized ? process.tracker.GetProbeAddresses().size() : 0;
    metrics_.basicBlocks += probeCount;

    Stopwatch regions;
    if (!SetupSharedMemory(process, librariesOnly)) {
        if (process.isMain) {
            Log::Error(__func__, "Failed to setup shared memory.");
            return kStatusFailed;
        }
        Log::Warn(__func__, "Failed to setup shared memory for '{}' ({}); running un-instrumented.", name,
                  processId);
        proceed = false;
        return 0;
    }
    metrics_.sharedMemoryMs += regions.ElapsedMs();
    metrics_.probesHandedOver += probeCount;
    Log::Debug(__func__, "Coverage tracking ready for '{}' ({})", name, processId);
    return 0;
}

bool AgentDebugger::SetupSharedMemory(DebuggeeProcess& process, bool sharedLibrariesOnly)
{
    SharedMemoryManager& manager = process.sharedMemory;
    const bool ok = manager.Setup(process.tracker, process.imagePath, process.processId,
                                  static_cast<uint32_t>(executionMode_), static_cast<uint32_t>(optimizationMode_),
                                  sharedLibrariesOnly);
    RegionViews& views = process.views;
    views = RegionViews{};
    if (BreakpointsRegion* breakpoints = manager.Breakpoints()) {
        views.faultedStepSlots = breakpoints->faultedStepSlots;
        views.faultedStepSlotsUsed = &breakpoints->faultedStepSlotsUsed;
        views.stubPools = breakpoints->stubPools;
        views.stubPoolCount = &breakpoints->stubPoolCount;
    }
    if (manager.CoverageComplete()) {
        CoverageRegion* coverage = manager.Coverage();
        views.stepStatus = coverage->stepStatus;
        views.probeOut = coverage->probeOut;
        views.coverage = coverage;
    }
    views.probeAddresses = manager.ProbeAddresses();
    views.probeAddressCount = views.probeAddresses ? manager.ProbeCount() : 0;
    if (ok && !sharedLibrariesOnly && executionMode_ == ExecutionMode::PERSISTENT && views.probeAddressCount != 0 &&
        outOfLineStubs_)
        BuildExecutableStubs(process);
    if (process.isMain) {
        std::lock_guard<std::mutex> lock(statusLock_);
        mainCoverage_ = ok && manager.AllMapped() ? manager.Coverage() : nullptr;
    }
    Log::Debug(__func__, "Shared memory configured");
    return ok;
}

void AgentDebugger::CloseRegions(DebuggeeProcess& process)
{
    if (process.isMain) {
        std::lock_guard<std::mutex> lock(statusLock_);
        mainCoverage_ = nullptr;
    }
    process.views = RegionViews{};
    process.sharedMemory.Close();
}

void AgentDebugger::RetrieveCoverageData(DebuggeeProcess& process)
{
    Log::Debug(__func__, "Retrieving coverage data for '{}'...", process.Name());
    process.sharedMemory.RetrieveCoverageData(process.tracker);
    uint64_t used = 0;
    if (const CoverageRegion* coverage = process.sharedMemory.Coverage();
        coverage && coverage->stage != static_cast<uint32_t>(AgentStage::Untouched) &&
        coverage->stage != static_cast<uint32_t>(AgentStage::Error)) {
        // The agent's counter is trusted no further than the published probes.
        used = std::min<uint64_t>(coverage->hitRecordsUsed, process.sharedMemory.ProbeCount());
        metrics_.blocksHit += used;
        metrics_.totalHits += coverage->totalHits;
    }
    Log::Debug(__func__, "Coverage collected: {} blocks hit", used);
    CloseRegions(process);
}

std::optional<BootstrapBlock> AgentDebugger::BootstrapReply(const DebuggeeProcess& process) const
{
    return process.sharedMemory.GetBootstrapReply();
}

void AgentDebugger::ImportAgent(DebuggeeProcess& process, InstrumentedModule& module)
{
    if (executionMode_ != ExecutionMode::PERSISTENT || process.bootstrapAnswered)
        return;
    if (std::optional<std::string> path = AgentImportPath(process.agentPath))
        module.importBlock = AddAgentImport(process.processHandle, module.base, *path, process.isWow64);
    if (module.importBlock)
        Log::Debug(__func__, "'{}' ({}): '{}' imports the agent.", process.Name(), process.processId,
                   Utils::ToUtf8(module.path));
    else
        Log::Warn(__func__,
                  "'{}' ({}): cannot make '{}' import the agent; until the agent is loaded, its probes' faults are "
                  "the debugger's alone.",
                  process.Name(), process.processId, Utils::ToUtf8(module.path));
}

uint32_t AgentDebugger::OnLoadDll(const DEBUG_EVENT& event, DWORD*)
{
    const LOAD_DLL_DEBUG_INFO& info = event.u.LoadDll;
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process) {
        CloseFile(info.hFile);
        return 0;
    }
    const std::string processName = process->Name();
    const uint32_t processId = process->processId;
    const uint64_t base = reinterpret_cast<uint64_t>(info.lpBaseOfDll);

    std::wstring name = ReadLoadedModuleName(process->processHandle, info, process->Machine());
    if (name.empty() && info.hFile)
        name = Utils::GetFinalPathFromHandle(info.hFile);

    if (!name.empty() && EqualsIgnoringCase(LastComponent(name), LastComponent(process->agentPath))) {
        const bool first = process->agentMappings.empty();
        const uint32_t size = AgentBootstrap::LocateAgent(process->processHandle, base, processName, processId);
        RecordAgentMapping(process->agentMappings, base, size);
        process->agentEverMapped = true;
        if (first) {
            Log::Info(__func__, "Instrumentation ready for '{}' ({}).", processName, processId);
            if (process->initialBreakpointSeen && coverageEnabled_ && !process->sharedMemory.AllMapped() &&
                SetupSharedMemory(*process, true))
                Log::Info(__func__, "'{}' ({}): the agent is loaded only for its shared libraries' probes.",
                          processName, processId);
        } else {
            Log::Debug(__func__, "'{}' ({}): the agent is mapped once more, at {:#x}.", processName, processId, base);
        }
        CloseFile(info.hFile);
        return 0;
    }

    if (name.empty())
        Log::Info(__func__, "'{}' ({}): Loaded <unknown module> at {:#x}.", processName, processId, base);
    else
        Log::Info(__func__, "'{}' ({}): Loaded '{}'.", processName, processId, Utils::ToUtf8(name));

    const bool selected = coverageEnabled_ && filter_ && !name.empty() &&
                          filter_->GetSettings().HasModuleIncludes(filter_->GetTargetName()) &&
                          filter_->GetSettings().IsModuleIncluded(Utils::GetLongPath(name), filter_->GetTargetName());
    if (selected) {
        if (!BinaryAnalyzer::ModuleMatchesProcess(process->processHandle, base, process->isWow64))
            Log::Debug(__func__,
                       "'{}' ({}): '{}' is not a 32-bit image (WOW64 maps it for itself); leaving it un-instrumented.",
                       processName, processId, Utils::ToUtf8(name));
        else
            InstrumentModule(*process, Utils::GetModuleFilePath(info.hFile, name), base);
    }
    CloseFile(info.hFile);
    return 0;
}

void AgentDebugger::FoldHits(InstrumentedModule& module)
{
    uint64_t sum = 0;
    for (const auto& [address, count] : module.hits)
        sum += count;
    metrics_.blocksHit += module.hits.size();
    metrics_.totalHits += sum;
    module.tracker.RecordHits(module.hits);
    module.hits.clear();
}

void AgentDebugger::ReleaseStubPool(DebuggeeProcess& process, InstrumentedModule& module)
{
    const int32_t entry = module.poolIndex;
    if (entry >= 0 && entry < static_cast<int32_t>(AgentLayout::kStubPoolEntryCount) && process.views.stubPools &&
        process.views.stubPoolCount) {
        StubPoolEntry& published = process.views.stubPools[entry];
        __atomic_store_n(&published.codeBase, 0ull, __ATOMIC_RELEASE);
        published.shadowBase = 0;
        published.stubCount = 0;
        uint32_t count = std::min(*process.views.stubPoolCount, AgentLayout::kStubPoolEntryCount);
        while (count > 0 && process.views.stubPools[count - 1].codeBase == 0)
            --count;
        __atomic_store_n(process.views.stubPoolCount, count, __ATOMIC_RELEASE);
    }
    module.poolIndex = -1;
    StubPools::FreePool(process.processHandle, module.pool);
}

uint32_t AgentDebugger::OnUnloadDll(const DEBUG_EVENT& event, DWORD*)
{
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process)
        return 0;
    const uint64_t base = reinterpret_cast<uint64_t>(event.u.UnloadDll.lpBaseOfDll);
    Log::Info(__func__, "'{}' ({}): Unloaded module at {:#x}.", process->Name(), process->processId, base);
    if (ForgetAgentMapping(process->agentMappings, base)) {
        Log::Debug(__func__, "'{}' ({}): the agent's mapping at {:#x} is gone; {}.", process->Name(),
                   process->processId, base,
                   process->agentMappings.empty() ? "the agent is not loaded" : "another one is the agent");
        return 0;
    }
    auto it = std::find_if(process->modules.begin(), process->modules.end(),
                           [&](const auto& module) { return module->loaded && module->base == base; });
    if (it == process->modules.end())
        return 0;
    InstrumentedModule& module = **it;
    FoldHits(module);
    for (auto probe = process->probes.begin(); probe != process->probes.end();) {
        if (probe->second.module == &module)
            probe = process->probes.erase(probe);
        else
            ++probe;
    }
    module.loaded = false;
    ReleaseStubPool(*process, module);
    if (module.importBlock) {
        VirtualFreeEx(process->processHandle, reinterpret_cast<LPVOID>(module.importBlock), 0, MEM_RELEASE);
        module.importBlock = 0;
    }
    return 0;
}

uint32_t AgentDebugger::OnExitProcess(const DEBUG_EVENT& event, DWORD*)
{
    const uint32_t processId = event.dwProcessId;
    const DWORD exitCode = event.u.ExitProcess.dwExitCode;
    if (processId == GetMainProcessId())
        metrics_.mainExitCode = exitCode;
    DebuggeeProcess* process = FindProcess(processId);
    if (!process) {
        Log::Info(__func__, "Process ({}) exited ({}).", processId, exitCode);
        return 0;
    }
    const std::string name = process->Name();
    Log::Info(__func__, "Process '{}' ({}) exited ({}).", name, processId, exitCode);
    if (process->sharedMemory.ReportAgentError(name, processId, process->agentEverMapped))
        ++metrics_.processesWithoutAgent;

    if (process->coverageActive) {
        RetrieveCoverageData(*process);
        if (process->tracker.database && !process->tracker.SaveToDatabase())
            Log::Warn(__func__, "Failed to save coverage data to database for '{}'", name);
    }
    for (auto& module : process->modules) {
        FoldHits(*module);
        if (module->tracker.database && !module->tracker.SaveToDatabase())
            Log::Warn(__func__, "Failed to save coverage data to database for '{}'", Utils::ToUtf8(module->path));
    }
    process->probes.clear();
    process->steppingOver.clear();
    process->foreignStepThreads.clear();
    process->faultedSteps.clear();
    process->threads.clear();
    // Every process closes its regions here, also one that had only its
    // libraries measured (no main-image tracker, so no hits were retrieved).
    CloseRegions(*process);
    return 0;
}

std::vector<CoverageTracker*> AgentDebugger::CollectCoverageTrackers()
{
    std::vector<CoverageTracker*> all;
    auto collect = [&](DebuggeeProcess& process) {
        if (process.tracker.initialized)
            all.push_back(&process.tracker);
        for (auto& module : process.modules)
            all.push_back(&module->tracker);
    };
    DebuggeeProcess* main = FindProcess(GetMainProcessId());
    if (main)
        collect(*main);
    std::map<uint32_t, DebuggeeProcess*> others;
    for (auto& [id, process] : processes_) {
        if (process.get() != main && (process->tracker.initialized || !process->modules.empty()))
            others.emplace(id, process.get());
    }
    for (auto& [id, process] : others)
        collect(*process);

    std::vector<CoverageTracker*> result;
    std::unordered_set<const void*> databases;
    for (CoverageTracker* tracker : all) {
        if (!tracker->database) {
            result.push_back(tracker);
            continue;
        }
        if (databases.insert(tracker->database.get()).second)
            result.push_back(tracker);
    }
    return result;
}
