/*
 * Runs the debugger's side of a coverage measurement, event by event. A process gets a record when
 * it is created; its main image is analysed and its probes are handed over through shared memory
 * to the agent DLL, while probes in selected libraries are planted, hit and stepped over by the
 * debugger itself. OnException is the hub: it sorts agent requests, library probes, the initial
 * breakpoint and crashes, and its handlers share the probe map and the per-thread step state of
 * the record. The regions must exist before the agent asks for them, so PrepareMeasuring runs
 * ahead of injection and of the bootstrap reply. At process exit the hits go to the trackers,
 * these are saved, and only then are the regions closed.
 */
#include "engine/AgentDebugger.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/arch/ExecutionTraits.h"
#include "engine/CrashDump.h"
#include "engine/FaultedSteps.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/PeHeader.h"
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
    // The clock starts at construction and has no restart, so the place where a Stopwatch is
    // declared decides what it measures.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Last path component; trailing separators are ignored, both slashes separate.
std::wstring LastComponent(std::wstring path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    // For "C:\app\x.dll" the last separator is at index 6 and the result starts at 7: "x.dll". A
    // name without separators is returned whole, and a path made only of separators has become
    // empty.
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towlower(x) == towlower(y); });
}

bool IsRegularFile(const std::wstring& path)
{
    std::error_code error;
    // With the error_code overload, a missing or unreachable path gives false instead of an
    // exception.
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

void CloseFile(HANDLE file)
{
    // The file handle that comes with a process or library event is the debugger's to close, so
    // each way out of OnCreateProcess and OnLoadDll passes here. An event may carry no file, hence
    // the test.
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
    // An address of 0x12FF0 leaves 0x1000 - 0xFF0 = 0x10 bytes in its page. When the page end is
    // no nearer than the requested length, the range lies within one page and a shorter read would
    // not help, so the result is empty.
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
    // Starts at zero because a 32-bit target supplies only 4 bytes; the upper half must stay clear
    // for the value to be a valid address.
    uint64_t pointer = 0;
    SIZE_T read = 0;
    const size_t pointerSize = machine.PointerSize();
    if (!ReadProcessMemory(process, info.lpImageName, &pointer, pointerSize, &read) || read != pointerSize ||
        pointer == 0)
        return {};
    if (info.fUnicode) {
        // 520 bytes are 260 wide characters. If the read stops at an odd byte, the division below
        // drops it.
        std::vector<uint8_t> bytes = ReadBounded(process, pointer, 520);
        std::wstring name(bytes.size() / 2, L'\0');
        std::memcpy(name.data(), bytes.data(), name.size() * 2);
        // The string's own terminator bounds the search, so a name that fills the buffer without a
        // NUL is kept whole.
        name.resize(std::wcslen(name.c_str()));
        return name;
    }
    std::vector<uint8_t> bytes = ReadBounded(process, pointer, 260);
    std::string narrow(bytes.begin(), bytes.end());
    narrow.resize(std::strlen(narrow.c_str()));
    if (narrow.empty())
        return {};
    // The first call only asks for the length. Because the narrow length is passed explicitly, the
    // count has no terminator in it and fits the string exactly.
    int count = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring name(count, L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), name.data(), count);
    return name;
}

} // namespace

AgentDebugger::AgentDebugger(LaunchedProcess&& target, const DebuggerFilter* filter, ExecutionMode executionMode,
                             bool followChildren)
    : Debugger(std::move(target)), filter_(filter), executionMode_(executionMode), followChildren_(followChildren)
{
}

AgentDebugger::~AgentDebugger()
{
    {
        // GetStatus reads the agent's stage through this pointer under the same lock. It must be
        // gone before the records that own the mapped regions are destroyed.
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
    // Null until the main process has a record, and also when OnCreateProcess turned that process
    // away.
    DebuggeeProcess* main = FindProcess(GetMainProcessId());
    return main ? &main->tracker : nullptr;
}

// Gives 5 once the run has finished and 0 while it is not running. In between it is the stage the
// agent wrote into the main process's coverage region, or 1 while that region is not available.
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
    // Lists the probes of the main image only. Those planted in libraries are kept in the
    // process's probe map and do not appear here.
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

std::vector<std::wstring> AgentDebugger::UnmatchedModulePatterns() const
{
    if (!coverageEnabled_ || !LibrariesSelected())
        return {};
    // loadedLibraries_ is filled by OnLoadDll under the same two conditions as above. Without them
    // the list would be empty and each pattern would look unmatched.
    return filter_->GetSettings().UnmatchedModuleIncludes(loadedLibraries_, filter_->GetTargetName());
}

bool AgentDebugger::LibrariesSelected() const
{
    return filter_ && filter_->GetSettings().HasModuleIncludes(filter_->GetTargetName());
}

// Builds the record of a new process and stores it only when all checks have passed. A child that
// fails one returns 0 and stays without a record, so later events for its id find nothing and it
// runs unmeasured. The same failure in the main process returns an error status, except that a
// missing match for followChildren_ concerns children only.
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
            // Borrowed from the base class, so ownsHandle is not set here.
            record->processHandle = Debugger::GetProcessHandle();
        } else {
            // The process handle in the event is closed by the system when the process's exit
            // event is continued. A child's record therefore keeps a duplicate of its own, marked
            // with ownsHandle.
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

        // The machine type is read from the image file before anything is put into the process,
        // since it decides whether this build can measure it and which agent file and injector
        // suit it.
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
        // From here on the handlers find the process by its id. Moving the unique_ptr does not
        // move the record, so the pointer taken above stays valid.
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
    // The handle is dropped without CloseHandle: it came with a debug event, and the system closes
    // it when the thread's exit is continued.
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
    // Output made up only of blanks and line ends would give empty log lines.
    if (line.find_first_not_of(L" \t\r\n") == std::wstring::npos)
        return;
    Log::Debug(__func__, "[target] {}", Utils::ToUtf8(line));
}

// No event announces that the agent is ready, so its stage is polled whenever a thread starts or
// an exception arrives. The reported flag makes the announcement happen once per process.
void AgentDebugger::CheckAgentReady(DebuggeeProcess& process)
{
    if (process.agentReadyReported || !process.sharedMemory.AllMapped())
        return;
    const uint32_t stage = process.sharedMemory.GetAgentStage();
    // Error is ruled out by name, so the numeric comparison does not depend on where its value
    // lies.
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

// Moves a thread on only if it still stands at the breakpoint. On ARM64 it does: a BRK at 0x7000
// is passed by setting the program counter to 0x7004, and without that the thread would raise it
// again at once. On x64 the counter is already past the int3, the comparison fails and nothing is
// written.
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

// The order of the tests matters. Crashes are taken before the codes are sorted, and library
// probes are tried before breakpoints are left to the agent, because only the debugger knows those
// probes. Each path sets the continue status; the return value is 0 unless preparing the process
// or injecting the agent has failed the run.
uint32_t AgentDebugger::OnException(const DEBUG_EVENT& event, DWORD* continueStatus)
{
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    const bool firstChance = event.u.Exception.dwFirstChance != 0;
    DWORD code = record.ExceptionCode;
    DebuggeeProcess* process = FindProcess(event.dwProcessId);
    if (!process) {
        // A process without a record still raises the loader's breakpoint when it starts, and
        // nothing inside it would handle that. Breakpoints are stepped past and continued here,
        // and other exceptions go to the program.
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
    // Tested with the code as it was raised, before PlainCode rewrites it below.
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
            // The agent is already in the process, so there is no injection to call off and
            // proceed is not looked at. Without a reply, Respond still dismisses the request.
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
    // True means that the exception was the engine's own and is finished; false leaves it to the
    // tests below.
    if (HandleModuleBreakpoint(*process, event, code)) {
        *continueStatus = DBG_CONTINUE;
        return 0;
    }
    *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
    // Left as not handled, the exception is delivered to the target, where the agent's handler can
    // see it.
    if (process->injector && process->injector->IsLoaded() && (code == kBreakpoint || code == kSingleStep))
        return 0;  // the agent's handler takes it
    if (code == kBreakpoint) {
        // Only the first breakpoint is the loader's. A later one that is no library probe belongs
        // to the program and stays not handled.
        if (process->initialBreakpointSeen)
            return 0;
        // Set before OnInitialBreakpoint loads the agent: OnLoadDll reads it to decide whether an
        // agent mapping may still need regions.
        process->initialBreakpointSeen = true;
        if (process->isMain)
            executionClockRequested_ = true;
        *continueStatus = DBG_CONTINUE;
        StepPastBreakpoint(event.dwThreadId, record, machine);
        return OnInitialBreakpoint(event.dwProcessId, event.dwThreadId);
    }
    return 0;
}

// Prepares the process and then makes sure that an agent is in it. A failure ends the run if this
// is the main process; a child goes on un-instrumented.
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
    // An early bootstrap request may have done this already. The flag keeps the image from being
    // analysed, and the regions from being made, a second time.
    if (coverageEnabled_ && !process->measuringPrepared) {
        bool proceed = true;
        if (const uint32_t status = PrepareMeasuring(*process, proceed); status != 0 || !proceed)
            return status;
    }
    // A library that imports the agent may have brought it in before this breakpoint. Injection is
    // then left out.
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
    // Decides whether OnExitProcess fetches main-image hits. It stays false for a process whose
    // agent serves only its libraries, since there is no main-image tracker to receive any.
    process->coverageActive = coverageEnabled_ && process->tracker.initialized;
    return 0;
}

// Analyses the main image and creates the regions. A non-zero result ends the run. Zero with
// proceed set to false means that this process runs without an agent, and zero with proceed
// untouched means that the agent may come.
uint32_t AgentDebugger::PrepareMeasuring(DebuggeeProcess& process, bool& proceed)
{
    // Set before the work, so that a failed attempt is not repeated at the initial breakpoint.
    process.measuringPrepared = true;
    const std::string name = process.Name();
    const uint32_t processId = process.processId;
    Stopwatch analysis;
    const bool initialized = process.tracker.Initialize(process.imageBase, process.imagePath, filter_,
                                                         symbolEngine_, sourceRoot_, &registry_);
    bool librariesOnly = false;
    if (!initialized && process.tracker.GetFailure() == CoverageTracker::Failure::Rows) {
        // The tracker has said which module's rows could not be written. The
        // run cannot give a whole database any more and fails at its end: the
        // main program is not run at all; another process runs on as one
        // whose image has nothing to track.
        ++metrics_.modulesNotWritten;
        if (process.isMain)
            return kStatusFailed;
    }
    if (!initialized) {
        // The tracker's reason names the program (and, for a missing PDB,
        // says what to do): the one line the user sees for a run that
        // measures nothing. The tracker has logged the PDB failures itself.
        const std::string& why = process.tracker.GetFailureText();
        // With no library selected and no children followed, a main program without anything to
        // track leaves nothing to measure at all, so the run ends here instead of executing it for
        // no result.
        if (process.isMain && !LibrariesSelected() && !followChildren_) {
            if (!process.tracker.FailureReported())
                Log::Error(__func__, "{}",
                           why.empty() ? std::string("Failed to initialize coverage tracker - no functions to track")
                                       : why);
            return kStatusNothingToTrack;
        }
        // The probes counted here come from libraries loaded so far, as the main image has none.
        // The agent is worth loading for them only in persistent mode; in one-shot mode the
        // debugger takes each out at its hit by itself.
        librariesOnly = executionMode_ == ExecutionMode::PERSISTENT && !process.probes.empty();
        if (process.isMain && process.tracker.NothingToMeasure()) {
            metrics_.mainNothingToMeasure = true;
            if (!process.tracker.FailureReported())
                metrics_.mainNothingToMeasureText = why;
        }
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
    // Counted before the regions exist, while probesHandedOver follows after them. If a child's
    // regions cannot be set up, its 1000 blocks raise this counter by 1000 and the other by 0, so
    // the loss shows in the metrics.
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

// Creates the shared regions and refills the record's views, which are plain pointers into them.
// Views are valid only until CloseRegions, and each may be null if its region is missing, so their
// users test them first.
bool AgentDebugger::SetupSharedMemory(DebuggeeProcess& process, bool sharedLibrariesOnly)
{
    SharedMemoryManager& manager = process.sharedMemory;
    const bool ok = manager.Setup(process.tracker, process.imagePath, process.processId,
                                  static_cast<uint32_t>(executionMode_), static_cast<uint32_t>(optimizationMode_),
                                  sharedLibrariesOnly);
    RegionViews& views = process.views;
    // Cleared first, so that a region missing this time does not leave a pointer from an earlier
    // setup.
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
    // The count follows the pointer: without a list it is 0, and a loop over the addresses does
    // not start.
    views.probeAddressCount = views.probeAddresses ? manager.ProbeCount() : 0;
    // Stubs for the main image are built here, before the agent is injected or gets its reply, so
    // the code read for them still holds the original instructions. Library stubs are instead made
    // one by one at a probe's first hit.
    if (ok && !sharedLibrariesOnly && executionMode_ == ExecutionMode::PERSISTENT && views.probeAddressCount != 0 &&
        outOfLineStubs_)
        BuildExecutableStubs(process);
    if (process.isMain) {
        std::lock_guard<std::mutex> lock(statusLock_);
        // Published only when each region is mapped. Otherwise GetStatus keeps reporting 1 for the
        // running process.
        mainCoverage_ = ok && manager.AllMapped() ? manager.Coverage() : nullptr;
    }
    Log::Debug(__func__, "Shared memory configured");
    return ok;
}

void AgentDebugger::CloseRegions(DebuggeeProcess& process)
{
    if (process.isMain) {
        // GetStatus may be reading the stage at this moment. Taking the pointer away under its
        // lock ensures that it does not touch the region after Close.
        std::lock_guard<std::mutex> lock(statusLock_);
        mainCoverage_ = nullptr;
    }
    process.views = RegionViews{};
    process.sharedMemory.Close();
}

// Passes the agent's hit records to the main-image tracker, adds up the metrics and closes the
// regions. It must run before SaveToDatabase, which would otherwise store the tracker without
// these hits.
void AgentDebugger::RetrieveCoverageData(DebuggeeProcess& process)
{
    Log::Debug(__func__, "Retrieving coverage data for '{}'...", process.Name());
    process.sharedMemory.RetrieveCoverageData(process.tracker);
    uint64_t used = 0;
    // A region the agent has not touched, or in which it reported an error, adds nothing to the
    // metrics.
    if (const CoverageRegion* coverage = process.sharedMemory.Coverage();
        coverage && coverage->stage != static_cast<uint32_t>(AgentStage::Untouched) &&
        coverage->stage != static_cast<uint32_t>(AgentStage::Error)) {
        // The agent's counter is trusted no further than the published probes.
        used = std::min<uint64_t>(coverage->hitRecordsUsed, process.sharedMemory.ProbeCount());
        metrics_.blocksHit += used;
        metrics_.totalHits += coverage->totalHits;
    }
    Log::Debug(__func__, "Coverage collected: {} blocks hit", used);
    // Comes last, because the coverage pointer used above leads into the memory that is released
    // here.
    CloseRegions(process);
}

std::optional<BootstrapBlock> AgentDebugger::BootstrapReply(const DebuggeeProcess& process) const
{
    return process.sharedMemory.GetBootstrapReply();
}

void AgentDebugger::ImportAgent(DebuggeeProcess& process, InstrumentedModule& module)
{
    // Only in persistent mode and before the agent has asked for its regions; after that it is
    // already running in the process and needs no import.
    if (executionMode_ != ExecutionMode::PERSISTENT || process.bootstrapAnswered)
        return;
    // importBlock becomes the address of memory in the target and stays 0 on failure. OnUnloadDll
    // frees it when the library goes.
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

// Sorts a loaded image into three cases: the agent itself, whose mapping is recorded; a selected
// library, which gets probes; and any other image, which is only logged. The target stands still
// during the event, so a library's probes are in place before its code runs.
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
    // The loader's record may be empty or unreadable. The file handle then still leads to a name.
    if (name.empty() && info.hFile)
        name = Utils::GetFinalPathFromHandle(info.hFile);

    // Only the file name is compared, so the agent is recognised from whichever directory it was
    // loaded.
    if (!name.empty() && EqualsIgnoringCase(LastComponent(name), LastComponent(process->agentPath))) {
        const bool first = process->agentMappings.empty();
        const uint32_t size = AgentBootstrap::LocateAgent(process->processHandle, base, processName, processId);
        RecordAgentMapping(process->agentMappings, base, size);
        process->agentEverMapped = true;
        if (first) {
            Log::Info(__func__, "Instrumentation ready for '{}' ({}).", processName, processId);
            // Covers a process that had nothing to measure when it was prepared but now receives
            // the agent through a library. This event comes before the agent's own code runs, so
            // regions made now are ready for its request.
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

    bool selected = false;
    if (coverageEnabled_ && !name.empty() && LibrariesSelected()) {
        const std::wstring longPath = Utils::GetLongPath(name);
        // Each path is listed once, in the order of first loading, even if it is loaded again or
        // by another process. Libraries that are not selected are listed too, as
        // UnmatchedModulePatterns compares the patterns with all of them.
        if (loadedLibrarySet_.insert(longPath).second)
            loadedLibraries_.push_back(longPath);
        selected = filter_->GetSettings().IsModuleIncluded(longPath, filter_->GetTargetName());
    }
    if (selected) {
        if (!BinaryAnalyzer::ModuleMatchesProcess(process->processHandle, base, process->isWow64))
            Log::Debug(__func__,
                       "'{}' ({}): '{}' is not a 32-bit image (WOW64 maps it for itself); leaving it un-instrumented.",
                       processName, processId, Utils::ToUtf8(name));
        else
            InstrumentModule(*process, Utils::GetModuleFilePath(info.hFile, name), base);
    }
    // Closed only now because InstrumentModule's path is still taken from this handle.
    CloseFile(info.hFile);
    return 0;
}

// Moves a library's pending hits into its tracker and the metrics. With hits of 3 at one address
// and 1 at another, blocksHit grows by 2 and totalHits by 4.
void AgentDebugger::FoldHits(InstrumentedModule& module)
{
    uint64_t sum = 0;
    for (const auto& [address, count] : module.hits)
        sum += count;
    metrics_.blocksHit += module.hits.size();
    metrics_.totalHits += sum;
    module.tracker.RecordHits(module.hits);
    // Emptied because a library unloaded earlier is folded again at process exit, and its hits
    // must not count twice.
    module.hits.clear();
}

void AgentDebugger::ReleaseStubPool(DebuggeeProcess& process, InstrumentedModule& module)
{
    const int32_t entry = module.poolIndex;
    if (entry >= 0 && entry < static_cast<int32_t>(AgentLayout::kStubPoolEntryCount) && process.views.stubPools &&
        process.views.stubPoolCount) {
        StubPoolEntry& published = process.views.stubPools[entry];
        // A code base of 0 marks the entry as free, and ModulePool may give it to another library.
        __atomic_store_n(&published.codeBase, 0ull, __ATOMIC_RELEASE);
        published.shadowBase = 0;
        published.stubCount = 0;
        // The count lies in memory shared with the target, so it is capped at the table's size
        // before it is used as an index.
        uint32_t count = std::min(*process.views.stubPoolCount, AgentLayout::kStubPoolEntryCount);
        // Only free entries at the end are cut off. With entries 0, 1 and 2 in use, releasing 1
        // leaves the count at 3, since 2 lies behind it; releasing 2 afterwards lowers the count
        // to 1.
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
    // Records of unloaded libraries stay in the list until the end, and a later library may get
    // the same base. The loaded flag picks the one that is mapped now.
    auto it = std::find_if(process->modules.begin(), process->modules.end(),
                           [&](const auto& module) { return module->loaded && module->base == base; });
    if (it == process->modules.end())
        return 0;
    InstrumentedModule& module = **it;
    // The hits are saved from the map before the probes go. The module record itself must stay,
    // because its tracker is written to the database at process exit.
    FoldHits(module);
    // Another image may later be mapped at these addresses. A probe left in the map would claim
    // breakpoints there that are not the engine's.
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

// Finishes a process in a fixed order: the agent's errors are read while the regions are mapped,
// the hits are fetched and saved, and the regions are closed last. Each tracker that has a
// database but cannot save it is counted in modulesNotWritten.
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
    // Ended before its initial breakpoint: the program never started, and
    // the run's end would otherwise only say that nothing was saved.
    if (process->isMain && coverageEnabled_ && !process->initialBreakpointSeen && !process->measuringPrepared)
        Log::Error(__func__, "{}", EndedWhileLoadingMessage(Utils::ShownText(name), exitCode));
    // Must precede RetrieveCoverageData, which closes the regions that this looks into.
    if (process->sharedMemory.ReportAgentError(name, processId, process->agentEverMapped))
        ++metrics_.processesWithoutAgent;

    if (process->coverageActive) {
        RetrieveCoverageData(*process);
        if (process->tracker.database && !process->tracker.SaveToDatabase())
            ++metrics_.modulesNotWritten;
    }
    for (auto& module : process->modules) {
        FoldHits(*module);
        if (module->tracker.database && !module->tracker.SaveToDatabase())
            ++metrics_.modulesNotWritten;
    }
    // Only the running state is cleared. The record stays in processes_, so that
    // CollectCoverageTrackers can still reach its trackers.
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

// Returns the main process's trackers first and then those of the other processes by ascending id,
// each with the main image before its libraries. The fixed order keeps the result independent of
// the hash map that holds the processes.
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
        // Trackers of the same library in two processes can share one database object. Only the
        // first is kept, so a shared database appears once; a tracker without a database is kept
        // as it is.
        if (databases.insert(tracker->database.get()).second)
            result.push_back(tracker);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The probes the debugger plants and takes itself, in the libraries that the
// settings select: planting per page group, hits in both execution modes,
// out-of-line stubs in persistent mode and the step-over path without them,
// and the probes that threads leave out when they exit.

namespace {

LPVOID Pointer(uint64_t address)
{
    return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(address));
}

// Builds the value from the lowest byte up, as the targets store it. The bytes 1F 20 03 D5 give
// 0xD503201F, and with a length of 1 only the first byte counts.
uint32_t UnitAt(const uint8_t* bytes, size_t length)
{
    uint32_t word = 0;
    for (size_t i = 0; i < length; ++i)
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return word;
}

void PutUnit(uint8_t* bytes, size_t length, uint32_t word)
{
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

// Whether the engine may put its probe over this code: not over an ARM64 BRK
// with another immediate than the probe's own, whose exception belongs to the
// library. On x64 and x86 a replaced int3 is planted over and passed on.
bool MayPlantOver(const DebuggeeProcess& process, uint32_t unit)
{
    if (process.Machine().Probe().length != 4)
        return true;
    return !Arch::Arm64Traits::IsBreakpointWord(unit) || unit == Arch::Arm64Traits::kProbeWord;
}

bool ReplacedIsBreak(const DebuggeeProcess& process, uint32_t unit)
{
    // Asked after MayPlantOver, so on ARM64 this is true only where the library's code already
    // holds the probe's own word.
    if (process.Machine().Probe().length == 4)
        return Arch::Arm64Traits::IsBreakpointWord(unit);
    const uint8_t byte = static_cast<uint8_t>(unit);
    return Arch::X64Traits::IsBreakpoint(&byte);
}

// ARM64: a probe inside an exclusive-monitor window would clear the monitor
// at every pass, so it is taken out at its first hit even in persistent mode:
// the instruction under it is a load-exclusive, or one precedes it within 16
// words with no store-exclusive or unconditional transfer in between. The
// code before the probe is read from `code`, which starts at its page or
// 64 bytes before the probe.
constexpr size_t kExclusiveWindowWords = 16;

bool InArm64ExclusiveWindow(const uint8_t* code, size_t offset)
{
    auto exclusiveClass = [](uint32_t word) {
        // The first test selects the exclusive loads and stores. The second takes out the
        // compare-and-swap pair instructions, which share those bits but have bit 21 set and bit
        // 31 clear; they use no monitor.
        return (word & 0x3F800000) == 0x08000000 && !((word & 0x00200000) != 0 && (word & 0x80000000) == 0);
    };
    // Bit 22 tells loads from stores: 0xC85F7C20 (ldxr) has it set, 0xC8027C20 (stxr) has it
    // clear.
    auto loadExclusive = [&](uint32_t word) { return exclusiveClass(word) && (word & 0x00400000) != 0; };
    auto storeExclusive = [&](uint32_t word) { return exclusiveClass(word) && (word & 0x00400000) == 0; };
    auto unconditionalTransfer = [](uint32_t word) {
        // The first mask ignores bit 31 and so matches both b and bl; the second matches branches
        // through a register, such as ret. Conditional branches do not end the search, because
        // execution may fall through them to the probe.
        return (word & 0x7C000000) == 0x14000000 || (word & 0xFE000000) == 0xD6000000;
    };
    if (loadExclusive(UnitAt(code + offset, 4)))
        return true;
    // The second condition keeps the search inside the buffer: a probe 8 bytes after its start has
    // only two words before it to look at.
    for (size_t i = 1; i <= kExclusiveWindowWords && 4 * i <= offset; ++i) {
        const uint32_t word = UnitAt(code + offset - 4 * i, 4);
        if (loadExclusive(word))
            return true;
        if (storeExclusive(word) || unconditionalTransfer(word))
            return false;
    }
    return false;
}

} // namespace

// Analyses a library and plants its probes page by page, with one read and one write per page
// group. A group that cannot be read or written is logged and left out, and the others are still
// planted. On return the module belongs to the process's list, unless the analysis failed.
void AgentDebugger::InstrumentModule(DebuggeeProcess& process, const std::wstring& modulePath, uint64_t moduleBase)
{
    auto module = std::make_unique<InstrumentedModule>();
    module->path = modulePath;
    module->base = moduleBase;
    const std::string path = Utils::ToUtf8(modulePath);

    const auto started = std::chrono::steady_clock::now();
    if (!module->tracker.Initialize(moduleBase, modulePath, filter_, symbolEngine_, sourceRoot_, &registry_)) {
        if (module->tracker.GetFailure() == CoverageTracker::Failure::Rows) {
            // Said on the console by the tracker; the run fails at its end.
            ++metrics_.modulesNotWritten;
            Log::Info(__func__, "Leaving '{}' un-instrumented.", path);
            return;
        }
        Log::Info(__func__, "No functions to track in '{}'; leaving it un-instrumented.", path);
        return;
    }
    metrics_.analysisMs +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::vector<uint64_t> addresses = module->tracker.GetProbeAddresses();
    // Sorting brings the addresses of a page together for the loop below, and their positions
    // become the probe indexes. A duplicate would make the second pass take the same code twice.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    metrics_.basicBlocks += addresses.size();
    module->probeCount = addresses.size();

    const ProbeUnit probe = process.Machine().Probe();
    const bool arm64 = probe.length == 4;
    uint64_t planted = 0;
    size_t first = 0;
    while (first < addresses.size()) {
        // 0x180001010 and 0x180001FF0 share the page 0x180001000 and form one group; 0x180002004
        // starts the next.
        const uint64_t page = addresses[first] & ~0xFFFull;
        size_t end = first + 1;
        while (end < addresses.size() && (addresses[end] & ~0xFFFull) == page)
            ++end;
        const size_t count = end - first;
        const uint64_t start = addresses[first];
        // ARM64 reads the words before the group as well, for the
        // exclusive-monitor test.
        const uint64_t lead = arm64 ? std::min<uint64_t>(4 * kExclusiveWindowWords, start - page) : 0;
        // Runs from the lead bytes to the end of the last probe. On x64, addresses 0x1010 and
        // 0x1050 need 0x50 - 0x10 + 1 = 0x41 bytes.
        std::vector<uint8_t> buffer(addresses[end - 1] + probe.length - start + lead);
        SIZE_T done = 0;
        if (!ReadProcessMemory(process.processHandle, Pointer(start - lead), buffer.data(), buffer.size(), &done) ||
            done != buffer.size()) {
            Log::Warn(__func__, "Cannot read the code of '{}' at {:#x} (error {}); {} block(s) not instrumented.", path,
                      start, GetLastError(), count);
            first = end;
            continue;
        }
        // Probes are written into buffer as the loop goes on. Replaced code and the
        // exclusive-monitor test must come from this unchanged copy, or a neighbouring probe could
        // be taken for the library's code.
        const std::vector<uint8_t> original = buffer;
        std::vector<ModuleProbe> group;
        std::vector<uint64_t> groupAddresses;
        for (size_t i = first; i < end; ++i) {
            const size_t offset = static_cast<size_t>(addresses[i] - start + lead);
            const uint32_t unit = UnitAt(original.data() + offset, probe.length);
            if (!MayPlantOver(process, unit))
                continue;
            ModuleProbe record;
            record.module = module.get();
            record.replacedWord = unit;
            record.armed = true;
            record.replacedIsBreak = ReplacedIsBreak(process, unit);
            // The position in the whole address list, not in the group. It later selects the
            // probe's slot in the library's stub pool, so addresses that are skipped leave their
            // slots unused.
            record.probeIndex = i;
            record.oneShot = arm64 && InArm64ExclusiveWindow(original.data(), offset);
            PutUnit(buffer.data() + offset, probe.length, probe.word);
            group.push_back(record);
            groupAddresses.push_back(addresses[i]);
        }
        if (!StubPools::WriteAll(process.processHandle, start - lead, buffer.data(), buffer.size())) {
            Log::Warn(__func__, "Cannot write breakpoints into '{}' at {:#x} (error {}); {} block(s) not instrumented.",
                      path, start, GetLastError(), count);
            first = end;
            continue;
        }
        // Entered only after the write has succeeded, so the map holds no probe of a group that
        // was not planted. The threads are stopped during the event and cannot hit one in between.
        for (size_t i = 0; i < group.size(); ++i)
            process.probes.insert_or_assign(groupAddresses[i], group[i]);
        planted += group.size();
        first = end;
    }
    // Processors may still hold the old instructions in their caches, so the whole process is
    // flushed once after all groups.
    FlushInstructionCache(process.processHandle, nullptr, 0);

    metrics_.probesHandedOver += planted;
    Log::Info(__func__, "'{}' ({}): Instrumented '{}' ({} of {} blocks).", process.Name(), process.processId, path,
              planted, addresses.size());
    // In persistent mode, before the agent has announced itself, the loader
    // maps the agent with this library.
    ImportAgent(process, *module);
    // Each probe points to the module object. The move hands over only its ownership, so those
    // pointers remain valid.
    process.modules.push_back(std::move(module));
}

// Used both to plant a probe and to put the original code back, depending on the word. It succeeds
// only if the bytes are written and the instruction cache is flushed.
bool AgentDebugger::WriteProbeWord(HANDLE process, uint64_t address, uint32_t word)
{
    // The engine writes only the probe's own bytes: one on x64 and x86.
    const size_t length = Arch::HostTraits::kProbeLength;
    uint8_t bytes[4] = {};
    PutUnit(bytes, length, word);
    return StubPools::WriteAll(process, address, bytes, length) &&
           FlushInstructionCache(process, Pointer(address), length) != FALSE;
}

void AgentDebugger::RearmModuleProbe(DebuggeeProcess& process, uint64_t address)
{
    auto it = process.probes.find(address);
    // The library may have been unloaded during the step. Its probe is then no longer in the map,
    // and nothing is written to an address that may belong to other code.
    if (it == process.probes.end() || it->second.armed)
        return;
    if (WriteProbeWord(process.processHandle, address, process.Machine().Probe().word))
        it->second.armed = true;
}

// Ends a thread's step over a probe and puts that probe back. It returns true when the single step
// was the engine's alone, and false when the thread was already being stepped by the program,
// which must then receive the exception.
bool AgentDebugger::FinishStepOver(DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.steppingOver.find(threadId);
    if (it != process.steppingOver.end()) {
        RearmModuleProbe(process, it->second);
        process.steppingOver.erase(it);
    }
    return process.foreignStepThreads.erase(threadId) == 0;
}

// Tells whether a hit can be served with the probe left in place, by sending the thread to a copy
// of the instruction or by emulating a call. The answer is worked out at the first hit after the
// agent is ready and kept in stubState.
bool AgentDebugger::RunsOutOfLine(DebuggeeProcess& process, ModuleProbe& probe, uint64_t address)
{
    if (probe.stubState == kStubImpossible)
        return false;
    // Before the agent is ready the answer is no, but stubState is left alone, so a later hit
    // tries again.
    if (!process.views.coverage ||
        __atomic_load_n(&process.views.coverage->stage, __ATOMIC_ACQUIRE) != static_cast<uint32_t>(AgentStage::Ready))
        return false;
    if (probe.stubState == kStubReady)
        return true;
    probe.stubState = kStubImpossible;  // every failure below is final
    if (MayRunWithShadowStacks(process))
        return false;
    const StubPool* pool = ModulePool(process, *probe.module);
    if (!pool || probe.probeIndex >= pool->stubCount)
        return false;
    // Fewer than 4 bytes cannot be used, because the first 4 are passed on as one unit below.
    std::vector<uint8_t> code = StubPools::ReadCodeBytes(process.processHandle, address);
    if (code.size() < 4)
        return false;
    // The copy shows the program's own code: every probe inside it replaced
    // by what it stands over.
    const ProbeUnit unit = process.Machine().Probe();
    for (size_t offset = 0; offset < code.size(); ++offset) {
        auto other = offset == 0 ? process.probes.find(address) : process.probes.find(address + offset);
        if (other == process.probes.end())
            continue;
        const uint32_t replaced = offset == 0 ? probe.replacedWord : other->second.replacedWord;
        uint8_t bytes[4] = {};
        PutUnit(bytes, unit.length, replaced);
        // A neighbouring probe may begin just before the end of the copied bytes, so only the part
        // inside is replaced.
        for (size_t i = 0; i < unit.length && offset + i < code.size(); ++i)
            code[offset + i] = bytes[i];
    }
    InstructionRelocator* relocator = RelocatorFor(process);
    if (!relocator)
        return false;
    // Each probe has a fixed slot: the one with index 3 starts 3 * kStubSize after the pool's code
    // base.
    const uint64_t stubAddress = pool->codeBase + AgentLayout::kStubSize * probe.probeIndex;
    const StubRecord record = StubPools::RelocateProbe(*relocator, code.data(), code.size(), address, stubAddress,
                                                       UnitAt(code.data(), 4));
    if (!record.valid)
        return false;
    // A call needs no code in the pool. For a 5-byte call at 0x1000 to 0x5000, the target becomes
    // 0x5000 and the return address 0x1005, and the hit handler sets both in the thread.
    if (record.shadow.kind == static_cast<uint8_t>(StubKind::EmulatedCall)) {
        probe.stubTarget = record.shadow.target;
        probe.returnAddress = address + record.shadow.length;
        probe.stubState = kStubReady;
        return true;
    }
    if (!StubPools::WriteStubRecord(process.processHandle, *pool, probe.probeIndex, record)) {
        Log::Warn(__func__, "Cannot write the stub of the probe at {:#x} in '{}' (error {}).", address,
                  Utils::ToUtf8(probe.module->path), GetLastError());
        return false;
    }
    probe.stubTarget = stubAddress;
    probe.stubState = kStubReady;
    return true;
}

// Returns true when the exception was caused by the engine and the thread can simply go on, and
// false when the program must still see it. It takes single steps that end a step-over, faults
// during one, and hits of library probes.
bool AgentDebugger::HandleModuleBreakpoint(DebuggeeProcess& process, const DEBUG_EVENT& event, DWORD code)
{
    const uint64_t address =
        process.Machine().Address(reinterpret_cast<uint64_t>(event.u.Exception.ExceptionRecord.ExceptionAddress));
    const uint32_t threadId = event.dwThreadId;

    if (code == kSingleStep) {
        if (auto stepping = process.steppingOver.find(threadId); stepping != process.steppingOver.end()) {
            // Done before FinishStepOver, which erases both the step's address and the note that
            // the program is stepping itself. In the latter case the pushed trap flag is the
            // program's own and stays.
            if (process.foreignStepThreads.count(threadId) == 0)
                ClearPushedTrapFlag(process, threadId, stepping->second);
            return FinishStepOver(process, threadId);
        }
        const FaultedStep* latest = FaultedSteps::LatestFaultedStep(process, threadId);
        if (latest && !FaultedSteps::IsStepSeen(process, *latest) && process.Machine().DropsStrayStepBits()) {
            // Raised by the step bit the engine left behind at a fault.
            FaultedSteps::DropLatestFaultedStep(process, threadId);
            return true;
        }
        return false;
    }

    if (code != kBreakpoint) {
        // The instruction under a probe faulted while the thread stepped over it.
        auto it = process.steppingOver.find(threadId);
        // The probe is put back now, since no single step will follow. If the step bit was the
        // engine's, it may remain in the context that the fault carries, so it is recorded. The
        // fault itself always goes on to the program.
        if (it != process.steppingOver.end() && it->second == address && FinishStepOver(process, threadId))
            PublishStrayStepBit(process, threadId, address);
        return false;
    }

    auto found = process.probes.find(address);
    if (found == process.probes.end()) {
        FaultedSteps::PruneFaultedSteps(process, threadId);
        return false;
    }
    ModuleProbe& probe = found->second;
    InstrumentedModule& module = *probe.module;
    const std::string path = Utils::ToUtf8(module.path);

    if (probe.replacedIsBreak) {
        // The library's own breakpoint: counted, and passed on to the target.
        if (executionMode_ == ExecutionMode::ONE_SHOT && module.hits.count(address))
            return false;
        ++module.hits[address];
        return false;
    }

    // A probe inside an exclusive-monitor window is treated as one-shot, whichever mode is set.
    const bool persistent = executionMode_ == ExecutionMode::PERSISTENT && !probe.oneShot;
    const bool outOfLine = persistent && outOfLineStubs_ && RunsOutOfLine(process, probe, address);
    // A one-shot probe that another thread took first: resumed, not counted again.
    const bool alreadyCounted = !persistent && !probe.armed && module.hits.count(address) != 0;
    // Without a stub, the original instruction must be back in the code before the thread resumes
    // on it. A probe that another thread has already taken out needs no second write.
    if (!outOfLine && probe.armed) {
        if (!WriteProbeWord(process.processHandle, address, probe.replacedWord)) {
            Log::Error(__func__, "Cannot restore the instruction at {:#x} in '{}' (error {}).", address, path,
                       GetLastError());
            return false;
        }
        probe.armed = false;
    }
    if (persistent && !outOfLine && probe.pushesFlags == kPushesFlagsUnknown) {
        // The instruction is back in the code: read whether it is a pushf.
        const std::vector<uint8_t> code = StubPools::ReadCodeBytes(process.processHandle, address);
        probe.pushesFlags = process.Machine().PushesFlags(code.data(), code.size()) ? 1 : 0;
    }

    auto known = process.threads.find(threadId);
    const bool ownHandle = known == process.threads.end();
    // Usually the handle from the thread's creation event is at hand. One opened here must be
    // closed on each way out, which ownHandle keeps track of.
    HANDLE thread = ownHandle ? OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId) : known->second;
    if (!thread) {
        Log::Error(__func__, "Cannot open thread {} to resume it past {:#x} (error {}).", threadId, address,
                   GetLastError());
        return false;
    }

    const bool stepOver = persistent && !outOfLine;
    auto stepping = process.steppingOver.find(threadId);
    // The thread can meet a probe while an earlier step is still pending. Its step bit is then the
    // engine's, so what was found out about the program's own stepping is carried over from
    // before.
    const bool alreadyStepping = persistent && stepping != process.steppingOver.end();
    const bool sameProbe = alreadyStepping && stepping->second == address;
    const bool foreign = alreadyStepping && process.foreignStepThreads.count(threadId) != 0;
    const FaultedStep* latest = FaultedSteps::LatestFaultedStep(process, threadId);
    const bool unseen =
        latest && !FaultedSteps::IsStepSeen(process, *latest) && process.Machine().DropsStrayStepBits();
    const bool resumed = FaultedSteps::HasResumedStep(process, threadId, address);

    bool skipCount = false;
    bool foreignBit = false;
    ThreadRegisters registers(thread, process.Machine());
    bool ok = registers.Read(probe.returnAddress != 0);
    if (ok) {
        Log::Trace(__func__, "Module probe at {:#x} hit; thread {} stopped at {:#x}.", address, threadId,
                   registers.ProgramCounter());
        const bool bitSet = registers.SingleStep();
        // If a stepped instruction faults and the program's handler retries it, the thread meets
        // the same probe again. That is still one execution of the block and must not be counted
        // twice.
        if (persistent)
            skipCount = resumed || (unseen && bitSet && latest->probeAddress == address);
        if (outOfLine) {
            // The probe stays armed, so other threads keep hitting it while this one runs the copy
            // or enters the emulated call.
            registers.SetProgramCounter(probe.stubTarget);
            if (probe.returnAddress)
                registers.SetReturnAddress(probe.returnAddress);
            if (unseen && bitSet && !alreadyStepping)
                registers.SetSingleStep(false);  // the engine's stray bit
        } else {
            // The breakpoint leaves the program counter past the probe on x64.
            registers.SetProgramCounter(address);
        }
        if (stepOver) {
            // A step bit found on a thread with no pending step and no recorded fault was set by
            // the program, so the coming single step must be passed on too. A bit that a fault
            // left behind is the engine's.
            foreignBit = bitSet && (alreadyStepping ? foreign : !unseen);
            registers.SetSingleStep(true);
        }
        ok = registers.Write();
    }
    if (!ok) {
        // Read before CloseHandle and the logging, which may change it.
        const DWORD error = GetLastError();
        if (ownHandle)
            CloseHandle(thread);
        Log::Error(__func__, "Cannot resume thread {} past {:#x} (error {}).", threadId, address, error);
        process.steppingOver.erase(threadId);
        process.foreignStepThreads.erase(threadId);
        return false;
    }

    if (persistent && latest)
        FaultedSteps::PruneFaultedSteps(process, threadId);
    // Noted only after the registers were written, as only then is a single step on its way. That
    // step finds the address here and puts the probe back.
    if (stepOver) {
        process.steppingOver[threadId] = address;
        if (foreignBit)
            process.foreignStepThreads.insert(threadId);
        else
            process.foreignStepThreads.erase(threadId);
    }
    if (ownHandle)
        CloseHandle(thread);
    // Counted last, so a hit whose thread could not be resumed is left out. The three conditions
    // exclude a repeat of a pending step, a retry after a fault, and a one-shot probe that was
    // already counted.
    if (!sameProbe && !skipCount && !alreadyCounted)
        ++module.hits[address];
    return true;
}

void AgentDebugger::ClearPushedTrapFlag(DebuggeeProcess& process, uint32_t threadId, uint64_t address)
{
    auto probe = process.probes.find(address);
    // Only a pushf has put the flags on the stack. After other instructions the byte there is the
    // program's data and must not be changed.
    if (probe == process.probes.end() || probe->second.pushesFlags != 1)
        return;
    // The stepped pushf pushed the engine's trap flag with the flags: a later
    // popf would raise a single step that nobody owns. Take it out of the
    // pushed word (TF is bit 8, bit 0 of the byte above the stack pointer).
    auto known = process.threads.find(threadId);
    const bool ownHandle = known == process.threads.end();
    HANDLE thread = ownHandle ? OpenThread(THREAD_GET_CONTEXT, FALSE, threadId) : known->second;
    ThreadRegisters registers(thread, process.Machine());
    bool cleared = false;
    if (thread && registers.Read(false)) {
        const uint64_t at = registers.StackPointer() + Arch::IntelProbeTraits::kPushedTrapFlagByte;
        uint8_t byte = 0;
        SIZE_T done = 0;
        if (ReadProcessMemory(process.processHandle, Pointer(at), &byte, 1, &done) && done == 1) {
            // Only the one bit changes: pushed flags of 0x0346 have 0x03 in this byte, which
            // becomes 0x02.
            byte = static_cast<uint8_t>(byte & ~Arch::IntelProbeTraits::kPushedTrapFlagBit);
            cleared = StubPools::WriteAll(process.processHandle, at, &byte, 1);
        }
    }
    if (!cleared)
        Log::Warn(__func__,
                  "'{}' ({}): cannot take the trap flag out of the flags thread {} pushed at {:#x} (error {}); a "
                  "later popf may raise a stray single step.",
                  process.Name(), process.processId, threadId, address, GetLastError());
    if (ownHandle && thread)
        CloseHandle(thread);
}

void AgentDebugger::PublishStrayStepBit(DebuggeeProcess& process, uint32_t threadId, uint64_t address)
{
    // Stays 0 when the thread cannot be opened or read. The step is published all the same.
    uint64_t stackPointer = 0;
    if (HANDLE thread = OpenThread(THREAD_GET_CONTEXT, FALSE, threadId)) {
        ThreadRegisters registers(thread, process.Machine());
        if (registers.Read(false))
            stackPointer = registers.StackPointer();
        CloseHandle(thread);
    }
    FaultedSteps::PublishFaultedStep(process, threadId, address, stackPointer);
}

// Cleans up after a thread that is gone. If it ended while stepping, its single step will not
// come, and without this the probe would stay out and miss the hits of the other threads.
void AgentDebugger::HandleThreadExit(DebuggeeProcess& process, uint32_t threadId)
{
    if (auto it = process.steppingOver.find(threadId); it != process.steppingOver.end()) {
        Log::Debug(__func__, "'{}' ({}): thread {} exited in the middle of its step over the probe at {:#x}.",
                   process.Name(), process.processId, threadId, it->second);
        RearmModuleProbe(process, it->second);
        process.steppingOver.erase(threadId);
    }
    process.foreignStepThreads.erase(threadId);
    FaultedSteps::ReleaseThreadSteps(process, threadId);
    RearmAgentProbe(process, threadId);
}

void AgentDebugger::RearmAgentProbe(DebuggeeProcess& process, uint32_t threadId)
{
    // An address of 0 means that the thread left no agent probe out. Otherwise the debugger puts
    // it back, because the thread that would have done so no longer exists.
    const uint64_t address = FaultedSteps::TakeAgentProbeOut(process, threadId);
    if (address == 0)
        return;
    Log::Debug(__func__, "'{}' ({}): thread {} exited with the agent's probe at {:#x} out.", process.Name(),
               process.processId, threadId, address);
    WriteProbeWord(process.processHandle, address, process.Machine().Probe().word);
}

// ---------------------------------------------------------------------------
// The debugger's use of the pools

InstructionRelocator* AgentDebugger::RelocatorFor(const DebuggeeProcess& process)
{
    // Each architecture has one relocator, made on first use and shared by the processes of that
    // kind. The values count from 1, so 1 is subtracted to get the slot.
    const RelocatorArchitecture architecture = process.Machine().Relocator();
    std::unique_ptr<InstructionRelocator>& slot = relocators_[static_cast<size_t>(architecture) - 1];
    if (!slot) {
        // If construction throws, the slot stays empty and the caller does without stubs; the next
        // call tries again.
        try {
            slot = std::make_unique<InstructionRelocator>(architecture);
        } catch (const std::exception& error) {
            Log::Error(__func__, "Cannot open the instruction decoder: {}", error.what());
            return nullptr;
        }
    }
    return slot.get();
}

// Asks once per process and keeps the answer. An emulated call puts its return address only on the
// ordinary stack, so with hardware shadow stacks the matching ret would find no equal entry and
// fault.
bool AgentDebugger::MayRunWithShadowStacks(DebuggeeProcess& process)
{
    if (!process.shadowStackAnswer) {
        // Only x64 has hardware shadow stacks; the stubs' call emulation
        // (push and jump) would break them.
        if (kBuildArchitecture != Architecture::X64) {
            process.shadowStackAnswer = false;
        } else {
            const StubPools::ShadowStackPolicy policy = shadowStackQuery_ ? shadowStackQuery_(process.processHandle)
                                                                          : StubPools::QueryShadowStackPolicy(
                                                                                process.processHandle);
            // Doubt counts as yes: the process then goes without stubs, which is slower but does
            // not break its calls.
            process.shadowStackAnswer = StubPools::ShadowStacksMayBeOn(policy);
            Log::Debug(__func__, "'{}' ({}): shadow stacks {}.", process.Name(), process.processId,
                       *process.shadowStackAnswer ? "may be on; no stubs" : "are off");
        }
    }
    return *process.shadowStackAnswer;
}

// Builds the stubs for all main-image probes in one go and publishes them to the agent. If that is
// impossible the run goes on, with probes taken out for each pass.
void AgentDebugger::BuildExecutableStubs(DebuggeeProcess& process)
{
    const uint64_t* addresses = process.views.probeAddresses;
    const uint64_t count = process.views.probeAddressCount;
    const std::optional<PeHeaderInfo> header = Utils::ReadPeHeaderFromProcess(process.processHandle, process.imageBase);
    const bool shadowStacks = header && MayRunWithShadowStacks(process);
    StubBuildCounts counts;
    StubPool pool;
    if (header && !shadowStacks && addresses && count != 0) {
        if (InstructionRelocator* relocator = RelocatorFor(process))
            pool = StubPools::BuildStubsForProbes(process.processHandle, *relocator, process.imageBase,
                                                  header->sizeOfImage, addresses, count, counts);
    }
    // Saved right after the attempt, before logging or freeing can replace it.
    const DWORD error = GetLastError();
    BreakpointsRegion* breakpoints = process.sharedMemory.Breakpoints();
    if (pool.valid && breakpoints) {
        process.mainPool = pool;
        // The agent learns of the pool through this entry in the shared region; the copy in the
        // record remains with the debugger.
        breakpoints->mainStubArea = StubPoolEntry{pool.codeBase, pool.shadowBase, pool.stubCount};
        Log::Info(__func__,
                  "'{}' ({}): {} of {} probes run the instruction under them out of line ({} relocated, {} calls "
                  "emulated); {} take the probe out.",
                  process.Name(), process.processId, counts.relocated + counts.callsEmulated, count, counts.relocated,
                  counts.callsEmulated, counts.takenOut);
        return;
    }
    // Without the region the agent could not be told of the pool, so its memory in the target is
    // given back.
    if (pool.valid)
        StubPools::FreePool(process.processHandle, pool);
    Log::Warn(__func__,
              "'{}' ({}): no stubs for its {} probes, {} (error {}). Each takes its probe out to run the instruction "
              "under it, and blocks run on several threads at once may be counted short.",
              process.Name(), process.processId, count,
              shadowStacks ? "as it may run with hardware shadow stacks" : "which cannot be placed near it", error);
}

// Returns the library's stub pool, creating and publishing it on the first request. Null means
// that the library's probes must be taken out to run the instruction under them.
const StubPool* AgentDebugger::ModulePool(DebuggeeProcess& process, InstrumentedModule& module)
{
    if (module.pool.valid)
        return &module.pool;
    if (module.poolAttempted)
        return nullptr;
    if (!process.views.stubPools || !process.views.stubPoolCount)
        return nullptr;
    // Set before anything can fail, so that the library's other probes do not repeat a failed
    // attempt. Missing views are not counted as one, and success clears the flag again.
    module.poolAttempted = true;
    const std::string path = Utils::ToUtf8(module.path);
    int32_t entry = -1;
    // Takes the first free entry, which may be one that ReleaseStubPool gave back from the middle
    // of the table.
    for (uint32_t i = 0; i < AgentLayout::kStubPoolEntryCount; ++i) {
        if (process.views.stubPools[i].codeBase == 0) {
            entry = static_cast<int32_t>(i);
            break;
        }
    }
    if (entry < 0) {
        if (!process.stubPoolsExhaustedReported) {
            process.stubPoolsExhaustedReported = true;
            Log::Warn(__func__,
                      "'{}' ({}): all {} stub pool entries are taken; the probes of '{}' and of the libraries loaded "
                      "after it take their probe out to run the instruction under it. Logged once per process.",
                      process.Name(), process.processId, AgentLayout::kStubPoolEntryCount, path);
        }
        return nullptr;
    }
    StubPool pool;
    if (const std::optional<PeHeaderInfo> header = Utils::ReadPeHeaderFromProcess(process.processHandle, module.base)) {
        const RelocatorArchitecture architecture = process.Machine().Relocator();
        // Sized for all of the library's probe addresses, so that a probe's index can be used as
        // its slot directly.
        pool = StubPools::FindPoolNear(process.processHandle, architecture, module.base, header->sizeOfImage,
                                       module.probeCount);
        // A pool whose protection cannot be set is of no use and is freed at once.
        if (pool.valid && !StubPools::ProtectPool(process.processHandle, pool))
            StubPools::FreePool(process.processHandle, pool);
    }
    if (!pool.valid) {
        // One line per module: every later probe of it finds the attempt noted.
        Log::Warn(__func__,
                  "'{}' ({}): cannot place the stubs of the probes of '{}' near it (error {}). Each takes its probe out "
                  "to run the instruction under it, and blocks run on several threads at once may be counted short.",
                  process.Name(), process.processId, path, GetLastError());
        return nullptr;
    }
    // The agent finds an entry by its code base: that is written last.
    StubPoolEntry& published = process.views.stubPools[entry];
    __atomic_store_n(&published.shadowBase, pool.shadowBase, __ATOMIC_RELAXED);
    __atomic_store_n(&published.stubCount, pool.stubCount, __ATOMIC_RELAXED);
    __atomic_store_n(&published.codeBase, pool.codeBase, __ATOMIC_RELEASE);
    // The count covers the highest entry in use and only grows here. Reusing entry 1 with a count
    // of 3 leaves it at 3; taking entry 3 raises it to 4.
    if (*process.views.stubPoolCount < static_cast<uint32_t>(entry) + 1)
        __atomic_store_n(process.views.stubPoolCount, static_cast<uint32_t>(entry) + 1, __ATOMIC_RELEASE);
    module.pool = pool;
    module.poolIndex = entry;
    module.poolAttempted = false;
    Log::Debug(__func__, "'{}' ({}): the stubs of '{}' lie at {:#x}.", process.Name(), process.processId, path,
               pool.codeBase);
    return &module.pool;
}
