// The probes the debugger plants and takes itself, in the libraries that the
// settings select: planting per page group, hits in both execution modes,
// out-of-line stubs in persistent mode and the step-over path without them,
// and the probes that threads leave out when they exit.
#include "analysis/arch/ExecutionTraits.h"
#include "engine/AgentDebugger.h"
#include "engine/FaultedSteps.h"
#include "engine/StubPools.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Only these two exception codes are treated as probe events; with another code
// HandleModuleBreakpoint looks solely for a fault under a stepped probe.
constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kSingleStep = 0x80000004;

LPVOID Pointer(uint64_t address)
{
    return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(address));
}

// Assembles the unit lowest byte first, so the bytes 20 00 20 D4 give 0xD4200020. The length may
// not exceed 4, or the shift would leave the 32-bit word, and the caller must have that many bytes
// in the buffer.
uint32_t UnitAt(const uint8_t* bytes, size_t length)
{
    uint32_t word = 0;
    for (size_t i = 0; i < length; ++i)
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return word;
}

// The inverse of UnitAt. Bits above the length are dropped, so with length 1 just the low byte of
// the word is stored.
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
    // A probe length of 4 is what marks ARM64 here and in the functions below; x64 and x86 use a
    // single byte.
    if (process.Machine().Probe().length != 4)
        return true;
    return !Arch::Arm64Traits::IsBreakpointWord(unit) || unit == Arch::Arm64Traits::kProbeWord;
}

// Tells whether the code under the probe was itself a breakpoint. HandleModuleBreakpoint then
// counts the hit but leaves the exception to the program, as there is no ordinary instruction to
// resume.
bool ReplacedIsBreak(const DebuggeeProcess& process, uint32_t unit)
{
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

// Scans backwards from the probe and lets the nearest deciding word win. The caller must supply
// four readable bytes at the offset; with less than 64 bytes in front, only the words that are
// there are looked at, and running out of them means no window.
bool InArm64ExclusiveWindow(const uint8_t* code, size_t offset)
{
    auto exclusiveClass = [](uint32_t word) {
        // The mask ignores the size bits 30 and 31. Words with bit 21 set and bit 31 clear are
        // excluded because they encode compare-and-swap pairs, which open no monitor window. For
        // example, 0xC85F7C20 (ldxr) masks to 0x08000000 and passes.
        return (word & 0x3F800000) == 0x08000000 && !((word & 0x00200000) != 0 && (word & 0x80000000) == 0);
    };
    // Bit 22 separates loads from stores within the class: it is set in 0xC85F7C20 (ldxr) and
    // clear in 0xC8007C20 (stxr).
    auto loadExclusive = [&](uint32_t word) { return exclusiveClass(word) && (word & 0x00400000) != 0; };
    auto storeExclusive = [&](uint32_t word) { return exclusiveClass(word) && (word & 0x00400000) == 0; };
    auto unconditionalTransfer = [](uint32_t word) {
        // The first test covers B and BL, since bit 31 is masked away: 0x94000001 gives
        // 0x14000000. The second covers the register forms such as BR, BLR and RET. Conditional
        // branches do not end the scan, because execution may fall through them to the probe.
        return (word & 0x7C000000) == 0x14000000 || (word & 0xFE000000) == 0xD6000000;
    };
    if (loadExclusive(UnitAt(code + offset, 4)))
        return true;
    // The second condition keeps the read inside the buffer: at offset 0x20 only eight words can
    // be examined.
    for (size_t i = 1; i <= kExclusiveWindowWords && 4 * i <= offset; ++i) {
        const uint32_t word = UnitAt(code + offset - 4 * i, 4);
        if (loadExclusive(word))
            return true;
        // Either kind of word ends the search, since a load-exclusive further back no longer
        // reaches the probe in straight-line code.
        if (storeExclusive(word) || unconditionalTransfer(word))
            return false;
    }
    return false;
}

} // namespace

// Plants the probes page by page: a group is read, patched in a local buffer, written back and
// only then entered in the process's probe map. A page that cannot be read or written costs its
// own group alone. When the tracker finds nothing to track, the module object is discarded and the
// process stays untouched.
void AgentDebugger::InstrumentModule(DebuggeeProcess& process, const std::wstring& modulePath, uint64_t moduleBase)
{
    auto module = std::make_unique<InstrumentedModule>();
    module->path = modulePath;
    module->base = moduleBase;
    const std::string path = Utils::ToUtf8(modulePath);

    const auto started = std::chrono::steady_clock::now();
    if (!module->tracker.Initialize(moduleBase, modulePath, filter_, symbolEngine_, sourceRoot_, &registry_)) {
        Log::Info(__func__, "No functions to track in '{}'; leaving it un-instrumented.", path);
        return;
    }
    metrics_.analysisMs +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::vector<uint64_t> addresses = module->tracker.GetProbeAddresses();
    // The grouping below needs ascending addresses, and a probe's position in this list becomes
    // its probeIndex. Duplicates are removed so that one block is not counted or planted twice.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    metrics_.basicBlocks += addresses.size();
    // Counts the blocks before any is skipped, so it stays above the highest probeIndex even when
    // some pages fail.
    module->probeCount = addresses.size();

    const ProbeUnit probe = process.Machine().Probe();
    const bool arm64 = probe.length == 4;
    uint64_t planted = 0;
    size_t first = 0;
    while (first < addresses.size()) {
        // Clears the low 12 bits: 0x180001FF0 and 0x180002010 belong to pages 0x180001000 and
        // 0x180002000 and so form two groups.
        const uint64_t page = addresses[first] & ~0xFFFull;
        size_t end = first + 1;
        while (end < addresses.size() && (addresses[end] & ~0xFFFull) == page)
            ++end;
        const size_t count = end - first;
        const uint64_t start = addresses[first];
        // ARM64 reads the words before the group as well, for the
        // exclusive-monitor test.
        const uint64_t lead = arm64 ? std::min<uint64_t>(4 * kExclusiveWindowWords, start - page) : 0;
        // Spans the lead, the code between the probes and the whole unit of the last probe. ARM64
        // probes at 0x1010 and 0x1050 have a lead of 0x10 and need 0x40 + 4 + 0x10 = 0x54 bytes.
        // The lead stops at the page start, so the previous page need not be readable.
        std::vector<uint8_t> buffer(addresses[end - 1] + probe.length - start + lead);
        SIZE_T done = 0;
        // A short read counts as a failure, because the buffer is later written back whole.
        if (!ReadProcessMemory(process.processHandle, Pointer(start - lead), buffer.data(), buffer.size(), &done) ||
            done != buffer.size()) {
            Log::Warn(__func__, "Cannot read the code of '{}' at {:#x} (error {}); {} block(s) not instrumented.", path,
                      start, GetLastError(), count);
            first = end;
            continue;
        }
        // Replaced units and the exclusive-monitor test must come from the untouched copy; the
        // working buffer already holds the probes of earlier blocks in the group.
        const std::vector<uint8_t> original = buffer;
        std::vector<ModuleProbe> group;
        std::vector<uint64_t> groupAddresses;
        for (size_t i = first; i < end; ++i) {
            const size_t offset = static_cast<size_t>(addresses[i] - start + lead);
            const uint32_t unit = UnitAt(original.data() + offset, probe.length);
            // The block gets no record but still uses up its index, so the other probes keep
            // theirs.
            if (!MayPlantOver(process, unit))
                continue;
            ModuleProbe record;
            // A plain pointer into the module object, which is owned by the unique_ptr until it
            // moves into process.modules at the end.
            record.module = module.get();
            record.replacedWord = unit;
            record.armed = true;
            record.replacedIsBreak = ReplacedIsBreak(process, unit);
            // The index runs over the whole module and not over the group, because RunsOutOfLine
            // uses it to select the probe's slot in the module's stub pool.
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
        // Records follow the successful write, so a failed group leaves none marked as armed. A
        // record already held for the same address is replaced.
        for (size_t i = 0; i < group.size(); ++i)
            process.probes.insert_or_assign(groupAddresses[i], group[i]);
        planted += group.size();
        first = end;
    }
    // A null address with size 0 covers the whole process, so one flush serves all the groups
    // written above.
    FlushInstructionCache(process.processHandle, nullptr, 0);

    metrics_.probesHandedOver += planted;
    Log::Info(__func__, "'{}' ({}): Instrumented '{}' ({} of {} blocks).", process.Name(), process.processId, path,
              planted, addresses.size());
    // In persistent mode, before the agent has announced itself, the loader
    // maps the agent with this library.
    ImportAgent(process, *module);
    // Moving the unique_ptr does not move the object it owns, so the module pointers stored in the
    // probe records stay valid.
    process.modules.push_back(std::move(module));
}

// Serves both directions: the caller passes the probe's word to plant it or the replaced word to
// restore the code. The flush is attempted only after the write succeeded, and a failure of either
// gives false.
bool AgentDebugger::WriteProbeWord(HANDLE process, uint64_t address, uint32_t word)
{
    // The engine writes only the probe's own bytes: one on x64 and x86.
    const size_t length = Arch::HostTraits::kProbeLength;
    uint8_t bytes[4] = {};
    PutUnit(bytes, length, word);
    return StubPools::WriteAll(process, address, bytes, length) &&
           FlushInstructionCache(process, Pointer(address), length) != FALSE;
}

// Puts back a probe that was taken out for a step-over. An address without a record, or with an
// armed probe, is left alone, so repeated calls do no harm.
void AgentDebugger::RearmModuleProbe(DebuggeeProcess& process, uint64_t address)
{
    auto it = process.probes.find(address);
    if (it == process.probes.end() || it->second.armed)
        return;
    // The flag changes only after a successful write; after a failure the probe still counts as
    // out and a later call tries again.
    if (WriteProbeWord(process.processHandle, address, process.Machine().Probe().word))
        it->second.armed = true;
}

// Ends the thread's step-over: the probe goes back in and both notes about the thread are erased.
// The result is true when the step was the engine's alone, and false when the thread was also
// being stepped by someone else, who must still receive the exception.
bool AgentDebugger::FinishStepOver(DebuggeeProcess& process, uint32_t threadId)
{
    auto it = process.steppingOver.find(threadId);
    if (it != process.steppingOver.end()) {
        RearmModuleProbe(process, it->second);
        process.steppingOver.erase(it);
    }
    return process.foreignStepThreads.erase(threadId) == 0;
}

// Decides, at most once per probe, whether its instruction can run away from its place so that the
// probe stays planted. The outcome is kept in stubState, with stubTarget and returnAddress telling
// HandleModuleBreakpoint where to send the thread. False means that the caller has to step over
// the probe.
bool AgentDebugger::RunsOutOfLine(DebuggeeProcess& process, ModuleProbe& probe, uint64_t address)
{
    if (probe.stubState == kStubImpossible)
        return false;
    // This test precedes the final marking below, so hits before the agent is ready step over and
    // leave the decision open. The acquire load keeps later reads of shared data from moving ahead
    // of it.
    if (!process.views.coverage ||
        __atomic_load_n(&process.views.coverage->stage, __ATOMIC_ACQUIRE) != static_cast<uint32_t>(AgentStage::Ready))
        return false;
    if (probe.stubState == kStubReady)
        return true;
    probe.stubState = kStubImpossible;  // every failure below is final
    if (MayRunWithShadowStacks(process))
        return false;
    const StubPool* pool = ModulePool(process, *probe.module);
    // A probe whose index lies beyond the pool has no slot and is stepped over from then on.
    if (!pool || probe.probeIndex >= pool->stubCount)
        return false;
    std::vector<uint8_t> code = StubPools::ReadCodeBytes(process.processHandle, address);
    // Four bytes are the minimum because the relocation call below also receives the first four as
    // one word.
    if (code.size() < 4)
        return false;
    // The copy shows the program's own code: every probe inside it replaced
    // by what it stands over.
    const ProbeUnit unit = process.Machine().Probe();
    // With one-byte probes at 0x1000 and 0x1005, code[0] and code[5] get their replaced bytes
    // back. Without this the relocator would decode breakpoints instead of the program's
    // instructions.
    for (size_t offset = 0; offset < code.size(); ++offset) {
        auto other = offset == 0 ? process.probes.find(address) : process.probes.find(address + offset);
        if (other == process.probes.end())
            continue;
        const uint32_t replaced = offset == 0 ? probe.replacedWord : other->second.replacedWord;
        uint8_t bytes[4] = {};
        PutUnit(bytes, unit.length, replaced);
        // The second condition matters for a unit that begins near the end of the copied code and
        // would run past it.
        for (size_t i = 0; i < unit.length && offset + i < code.size(); ++i)
            code[offset + i] = bytes[i];
    }
    InstructionRelocator* relocator = RelocatorFor(process);
    if (!relocator)
        return false;
    // Slots have a fixed size, so the index alone gives the address and no two probes of a module
    // share a slot.
    const uint64_t stubAddress = pool->codeBase + AgentLayout::kStubSize * probe.probeIndex;
    const StubRecord record = StubPools::RelocateProbe(*relocator, code.data(), code.size(), address, stubAddress,
                                                       UnitAt(code.data(), 4));
    if (!record.valid)
        return false;
    // A call needs no stub code: the thread is sent straight to the call's target with a return
    // address just behind the original instruction. A 5-byte call at 0x1000 returns to 0x1005.
    if (record.shadow.kind == static_cast<uint8_t>(StubKind::EmulatedCall)) {
        probe.stubTarget = record.shadow.target;
        probe.returnAddress = address + record.shadow.length;
        probe.stubState = kStubReady;
        return true;
    }
    // The state becomes ready only once the stub is in the process; otherwise a thread could be
    // sent to a slot without code.
    if (!StubPools::WriteStubRecord(process.processHandle, *pool, probe.probeIndex, record)) {
        Log::Warn(__func__, "Cannot write the stub of the probe at {:#x} in '{}' (error {}).", address,
                  Utils::ToUtf8(probe.module->path), GetLastError());
        return false;
    }
    probe.stubTarget = stubAddress;
    probe.stubState = kStubReady;
    return true;
}

// Returns true when the exception was the engine's own and the thread can continue, and false when
// it belongs to the program. A breakpoint hit either moves the thread to its stub or restores the
// instruction and, in persistent mode, single-steps it; the single-step event then arrives here
// too and puts the probe back.
bool AgentDebugger::HandleModuleBreakpoint(DebuggeeProcess& process, const DEBUG_EVENT& event, DWORD code)
{
    const uint64_t address =
        process.Machine().Address(reinterpret_cast<uint64_t>(event.u.Exception.ExceptionRecord.ExceptionAddress));
    const uint32_t threadId = event.dwThreadId;

    if (code == kSingleStep) {
        if (auto stepping = process.steppingOver.find(threadId); stepping != process.steppingOver.end()) {
            // This must come before FinishStepOver, which erases the entry holding the address. If
            // someone else was stepping the thread as well, the pushed flag is theirs and stays.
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
        // The order of the conditions matters, since FinishStepOver changes state and may run only
        // for a fault at the stepped probe itself. The step bit is published as stray only if it
        // was the engine's alone. The fault itself still goes to the program.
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

    // The probe stays armed on this path and no register is touched.
    if (probe.replacedIsBreak) {
        // The library's own breakpoint: counted, and passed on to the target.
        if (executionMode_ == ExecutionMode::ONE_SHOT && module.hits.count(address))
            return false;
        ++module.hits[address];
        return false;
    }

    // Probes inside an exclusive-monitor window follow the one-shot path whatever the mode, so
    // they are neither stepped over nor put back.
    const bool persistent = executionMode_ == ExecutionMode::PERSISTENT && !probe.oneShot;
    const bool outOfLine = persistent && outOfLineStubs_ && RunsOutOfLine(process, probe, address);
    // A one-shot probe that another thread took first: resumed, not counted again.
    const bool alreadyCounted = !persistent && !probe.armed && module.hits.count(address) != 0;
    // The original instruction must be in place before the thread returns to it. An out-of-line
    // probe stays in, and one that another thread has already taken out needs no second write.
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

    // A handle from process.threads is borrowed and must stay open; only one opened here is
    // closed, on the failure path as well.
    auto known = process.threads.find(threadId);
    const bool ownHandle = known == process.threads.end();
    HANDLE thread = ownHandle ? OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId) : known->second;
    if (!thread) {
        Log::Error(__func__, "Cannot open thread {} to resume it past {:#x} (error {}).", threadId, address,
                   GetLastError());
        return false;
    }

    // The thread's earlier state is gathered before its registers and the step maps change, since
    // the decisions below depend on what was true at the moment of the hit.
    const bool stepOver = persistent && !outOfLine;
    auto stepping = process.steppingOver.find(threadId);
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
        // An instruction that faults during its step-over brings the thread back to the same probe
        // once the fault is handled. That is still the same pass, so it is not counted a second
        // time.
        if (persistent)
            skipCount = resumed || (unseen && bitSet && latest->probeAddress == address);
        if (outOfLine) {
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
            // A thread that is already stepping carries the engine's own bit, so the earlier
            // verdict is kept. Otherwise a set bit is foreign unless it may be left over from a
            // faulted step.
            foreignBit = bitSet && (alreadyStepping ? foreign : !unseen);
            registers.SetSingleStep(true);
        }
        ok = registers.Write();
    }
    if (!ok) {
        // The error is saved first because CloseHandle may overwrite it.
        const DWORD error = GetLastError();
        if (ownHandle)
            CloseHandle(thread);
        Log::Error(__func__, "Cannot resume thread {} past {:#x} (error {}).", threadId, address, error);
        process.steppingOver.erase(threadId);
        process.foreignStepThreads.erase(threadId);
        return false;
    }

    // Pruning may remove the record that latest points to, so it has to wait until the last use of
    // its fields.
    if (persistent && latest)
        FaultedSteps::PruneFaultedSteps(process, threadId);
    // The step is noted only after the registers were written, so an entry here means that a
    // single-step event is expected.
    if (stepOver) {
        process.steppingOver[threadId] = address;
        if (foreignBit)
            process.foreignStepThreads.insert(threadId);
        else
            process.foreignStepThreads.erase(threadId);
    }
    if (ownHandle)
        CloseHandle(thread);
    // Counting comes last, so a hit whose thread could not be resumed is not recorded.
    if (!sameProbe && !skipCount && !alreadyCounted)
        ++module.hits[address];
    return true;
}

// Runs after the step, when the stack pointer already points at the pushed flags. If they read
// 0x0346, the byte above the stack pointer is 0x03; clearing its lowest bit leaves 0x02 and thus
// 0x0246.
void AgentDebugger::ClearPushedTrapFlag(DebuggeeProcess& process, uint32_t threadId, uint64_t address)
{
    auto probe = process.probes.find(address);
    if (probe == process.probes.end() || probe->second.pushesFlags != 1)
        return;
    // The stepped pushf pushed the engine's trap flag with the flags: a later
    // popf would raise a single step that nobody owns. Take it out of the
    // pushed word (TF is bit 8, bit 0 of the byte above the stack pointer).
    auto known = process.threads.find(threadId);
    const bool ownHandle = known == process.threads.end();
    // Read access to the context is enough, since the change goes to the stack memory through the
    // process handle.
    HANDLE thread = ownHandle ? OpenThread(THREAD_GET_CONTEXT, FALSE, threadId) : known->second;
    ThreadRegisters registers(thread, process.Machine());
    bool cleared = false;
    if (thread && registers.Read(false)) {
        const uint64_t at = registers.StackPointer() + Arch::IntelProbeTraits::kPushedTrapFlagByte;
        uint8_t byte = 0;
        SIZE_T done = 0;
        if (ReadProcessMemory(process.processHandle, Pointer(at), &byte, 1, &done) && done == 1) {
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

// Records the faulted step together with the stack pointer at the fault. If the thread cannot be
// opened or read, the step is still published with a stack pointer of 0.
void AgentDebugger::PublishStrayStepBit(DebuggeeProcess& process, uint32_t threadId, uint64_t address)
{
    uint64_t stackPointer = 0;
    if (HANDLE thread = OpenThread(THREAD_GET_CONTEXT, FALSE, threadId)) {
        ThreadRegisters registers(thread, process.Machine());
        if (registers.Read(false))
            stackPointer = registers.StackPointer();
        CloseHandle(thread);
    }
    FaultedSteps::PublishFaultedStep(process, threadId, address, stackPointer);
}

// A thread that exits during a step-over raises no single step to finish it, so the probe would
// stay out for the remaining threads. It is put back here, and the thread's other notes are
// dropped with it.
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
    // Yields 0 when the thread had no agent probe out.
    const uint64_t address = FaultedSteps::TakeAgentProbeOut(process, threadId);
    if (address == 0)
        return;
    Log::Debug(__func__, "'{}' ({}): thread {} exited with the agent's probe at {:#x} out.", process.Name(),
               process.processId, threadId, address);
    // The word is written directly, without a ModuleProbe record or its armed flag, unlike in
    // RearmModuleProbe.
    WriteProbeWord(process.processHandle, address, process.Machine().Probe().word);
}
