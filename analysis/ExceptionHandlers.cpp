// BinaryAnalyzer: calls that do not return, and the entry points that only
// the exception machinery reaches (__except blocks, catch handlers). The
// machine's instruction set reads the parts of the exception data that differ
// between machines (analysis/arch).

#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"

#include <windows.h>

#include <algorithm>

void BinaryAnalyzer::CacheMutex::lock()
{
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_));
}

void BinaryAnalyzer::CacheMutex::unlock()
{
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_));
}

bool BinaryAnalyzer::IsCode(uint64_t address) const
{
    const ImageSection* section = FindSection(address);
    return section != nullptr && (section->characteristics & 0x20000000) != 0;
}

bool BinaryAnalyzer::CallReturns(uint64_t target, bool throughSlot)
{
    if (throughSlot) {
        auto it = importSlots_.find(target);
        return it != importSlots_.end() && !it->second;
    }
    return FunctionReturns(target);
}

bool BinaryAnalyzer::FunctionReturns(uint64_t address)
{
    {
        std::lock_guard<CacheMutex> lock(mutex_);
        auto it = callReturnsCache_.find(address);
        if (it != callReturnsCache_.end())
            return it->second;
    }
    FunctionTrackingState state;
    state.start = address;
    state.end = ExplorationLimit(address);
    AnalysisVector<uint64_t> stack{address};
    AnalysisSet<uint64_t> visited;
    bool answer = false;
    while (!stack.empty() && visited.size() < 512) {
        const uint64_t a = stack.back();
        stack.pop_back();
        if (!visited.insert(a).second)
            continue;
        if (noReturnFunctions_.count(a) != 0)
            continue;
        const BlockRecord block = DisassembleBlock(a, ExplorationLimit(a), state, 1);
        if (block.endsWithoutFallThrough) {
            answer = true;
            break;
        }
        for (uint64_t s : block.successors)
            stack.push_back(s);
    }
    std::lock_guard<CacheMutex> lock(mutex_);
    return callReturnsCache_.emplace(address, answer).first->second;
}

std::optional<uint64_t> BinaryAnalyzer::RuntimeFunctionAtOrBefore(uint64_t rva) const
{
    const uint32_t entrySize = isa_->RuntimeFunctionSize();
    if (exceptionDirectoryRva_ == 0 || exceptionDirectorySize_ < entrySize)
        return std::nullopt;
    const uint64_t table = imageBase_ + exceptionDirectoryRva_;
    int64_t lo = 0, hi = static_cast<int64_t>(exceptionDirectorySize_ / entrySize) - 1, found = -1;
    while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const std::optional<uint32_t> begin = ReadU32(table + static_cast<uint64_t>(mid) * entrySize);
        if (!begin)
            break;
        if (*begin <= rva) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0)
        return std::nullopt;
    return table + static_cast<uint64_t>(found) * entrySize;
}

uint64_t BinaryAnalyzer::ExplorationLimit(uint64_t address) const
{
    const ImageSection* section = FindSection(address);
    if (section == nullptr)
        return address;
    const uint64_t sectionEnd = section->virtualAddress + section->virtualSize;
    uint64_t limit = sectionEnd;
    if (address < imageBase_)
        return limit;
    const uint64_t rva = address - imageBase_;
    const std::optional<uint64_t> entry = RuntimeFunctionAtOrBefore(rva);
    if (!entry)
        return limit;
    const std::optional<uint32_t> begin = ReadU32(*entry);
    const std::optional<uint32_t> second = ReadU32(*entry + 4);
    if (!begin || !second)
        return limit;
    const std::optional<uint64_t> end = isa_->RuntimeFunctionEnd(*this, *begin, *second);
    if (!end)
        return limit;
    if (rva < *end)
        limit = std::min(imageBase_ + *end, sectionEnd);
    return limit;
}

std::optional<std::vector<uint64_t>> BinaryAnalyzer::FuncInfoEntries(uint64_t funcInfo, bool imageRelative,
                                                                     uint64_t functionStart,
                                                                     uint64_t functionEnd) const
{
    // The C++ EH function information: magic; the unwind map (state count
    // at 4, table at 8: entries of 8 bytes, to-state and action); the
    // try-block map (count at 12, table at 16: try blocks of 20 bytes with
    // the catch count at 12 and the handler array at 16; the handler's
    // address at 12 of each handler). 32-bit x86 holds addresses and handlers
    // of 16 bytes; x64 and ARM64 hold RVAs and handlers of 20 bytes.
    const std::optional<uint32_t> magic = ReadU32(funcInfo);
    if (!magic)
        return std::nullopt;
    const uint32_t m = *magic & 0x1FFFFFFF;
    if (m != 0x19930520 && m != 0x19930521 && m != 0x19930522)
        return std::nullopt;
    const uint64_t base = imageRelative ? imageBase_ : 0;
    const uint64_t handlerSize = imageRelative ? 20 : 16;
    auto inside = [&](uint64_t a) { return a >= functionStart && a < functionEnd; };
    std::vector<uint64_t> entries;

    // Catch handlers: funclets (x64, ARM64) or handler blocks (x86) that only
    // the frame handler calls.
    const std::optional<uint32_t> tryCount = ReadU32(funcInfo + 12);
    const std::optional<uint32_t> tryMap = ReadU32(funcInfo + 16);
    if (tryCount && tryMap && *tryCount != 0 && *tryCount <= 4096) {
        for (uint32_t t = 0; t < *tryCount; ++t) {
            const uint64_t record = base + *tryMap + 20ull * t;
            const std::optional<uint32_t> catches = ReadU32(record + 12);
            const std::optional<uint32_t> handlers = ReadU32(record + 16);
            if (!catches || !handlers || *catches == 0 || *catches > 256)
                continue;
            for (uint32_t c = 0; c < *catches; ++c) {
                const std::optional<uint32_t> handler = ReadU32(base + *handlers + handlerSize * c + 12);
                if (handler && inside(base + *handler))
                    entries.push_back(base + *handler);
            }
        }
    }

    // Cleanup actions: the code that destroys a state's objects while an
    // exception unwinds the frame (0 for a state without any). A state's
    // to-state is the enclosing one, numbered before it, or -1; a table that
    // breaks this, or that cannot be read to its end, is not an unwind map
    // and names nothing.
    const std::optional<uint32_t> states = ReadU32(funcInfo + 4);
    const std::optional<uint32_t> unwindMap = ReadU32(funcInfo + 8);
    if (states && unwindMap && *states != 0 && *states <= 65536) {
        std::vector<uint64_t> actions;
        bool parsed = true;
        for (uint32_t state = 0; state < *states; ++state) {
            const uint64_t record = base + *unwindMap + 8ull * state;
            const std::optional<uint32_t> toState = ReadU32(record);
            const std::optional<uint32_t> action = ReadU32(record + 4);
            const int64_t to = toState ? static_cast<int32_t>(*toState) : -2;
            if (!action || to < -1 || to >= static_cast<int64_t>(state)) {
                parsed = false;
                break;
            }
            if (*action != 0 && inside(base + *action))
                actions.push_back(base + *action);
        }
        if (parsed)
            entries.insert(entries.end(), actions.begin(), actions.end());
    }
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::FuncletStarts(uint64_t entry, uint64_t functionRva,
                                                    uint64_t functionEndRva) const
{
    // The function table is sorted by start; the entries after the
    // function's own one that begin inside its range are its funclets
    // (catch, cleanup, filter and finally code placed after the body, each
    // with unwind information of its own). An entry that is out of order or
    // empty means the table is not what it seems: nothing.
    std::vector<uint64_t> starts;
    const uint32_t entrySize = isa_->RuntimeFunctionSize();
    const uint64_t tableEnd = imageBase_ + exceptionDirectoryRva_ +
                              (exceptionDirectorySize_ / entrySize) * static_cast<uint64_t>(entrySize);
    uint64_t previous = functionRva;
    for (uint64_t e = entry + entrySize; e + entrySize <= tableEnd; e += entrySize) {
        const std::optional<uint32_t> begin = ReadU32(e);
        const std::optional<uint32_t> end = ReadU32(e + 4);
        if (!begin || !end)
            return {};
        if (*begin >= functionEndRva)
            break;
        if (*begin <= previous || *end <= *begin)
            return {};
        starts.push_back(imageBase_ + *begin);
        previous = *begin;
    }
    return starts;
}

std::vector<uint64_t> BinaryAnalyzer::FindExceptBlocksFromUnwindData(const FunctionInfo& function) const
{
    if (function.address < imageBase_)
        return {};
    const uint64_t rva = function.address - imageBase_;
    // The function's own entry: the one that starts exactly at it.
    const std::optional<uint64_t> found = RuntimeFunctionAtOrBefore(rva);
    const std::optional<uint32_t> foundStart = found ? ReadU32(*found) : std::nullopt;
    if (!foundStart || *foundStart != rva)
        return {};
    std::vector<uint64_t> entries = HandlerDataEntries(function, *found);
    if (machine_ == MachineKind::X64) {
        const std::vector<uint64_t> funclets = FuncletStarts(*found, rva, rva + function.size);
        if (!funclets.empty() && traceEnabled_)
            Log::Trace(__func__, "[ANALYSIS] '{}' has {} funclet(s)", function.name, funclets.size());
        entries.insert(entries.end(), funclets.begin(), funclets.end());
    }
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::HandlerDataEntries(const FunctionInfo& function, uint64_t entry) const
{
    std::vector<uint64_t> entries;
    const uint64_t rva = function.address - imageBase_;
    const uint64_t endRva = rva + function.size;
    // The language-specific data of the function's exception handler: a
    // scope table (__C_specific_handler) or the RVA of the C++ EH
    // information (__CxxFrameHandler3/4).
    const std::optional<uint64_t> handlerData = isa_->HandlerData(*this, entry);
    if (!handlerData)
        return entries;
    const std::optional<uint32_t> count = ReadU32(*handlerData);
    if (!count)
        return entries;
    if (*count < 1 || *count > 1024) {
        // Not a scope table: the data of a C++ frame handler starts with the
        // RVA of the function's EH information, whose try blocks name the
        // catch funclets and whose unwind map names the cleanup funclets
        // (code inside the function that no branch reaches).
        entries = FuncInfoEntries(imageBase_ + *count, true, function.address, function.address + function.size)
                      .value_or(std::vector<uint64_t>{});
        if (!entries.empty() && traceEnabled_)
            Log::Trace("FindExceptBlocksFromUnwindData",
                       "[ANALYSIS] '{}' has {} catch handler(s) and cleanup action(s)", function.name, entries.size());
        return entries;
    }
    // The scope table of __C_specific_handler: a count, then records of
    // BeginAddress, EndAddress, HandlerAddress (the filter, or 1 for
    // EXCEPTION_EXECUTE_HANDLER) and JumpTarget (the __except block; 0 for
    // a __finally, whose handler the unwinder calls as a function).
    for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t r = *handlerData + 4 + 16ull * i;
        const std::optional<uint32_t> begin = ReadU32(r);
        const std::optional<uint32_t> end = ReadU32(r + 4);
        const std::optional<uint32_t> handler = ReadU32(r + 8);
        const std::optional<uint32_t> target = ReadU32(r + 12);
        if (!begin || !end || !handler || !target)
            return {};
        if (*begin >= *end || *begin < rva || *end > endRva)
            return {};
        if (*target == 0)
            continue;
        if (*target < rva || *target >= endRva)
            return {};
        entries.push_back(imageBase_ + *target);
    }
    if (traceEnabled_)
        Log::Trace("FindExceptBlocksFromUnwindData", "[ANALYSIS] '{}' has {} __except block(s)", function.name,
                   entries.size());
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::FindHandlerEntries(const FunctionInfo& function) const
{
    return isa_->HandlerEntries(*this, function);
}
