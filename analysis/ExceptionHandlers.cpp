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

std::vector<uint64_t> BinaryAnalyzer::CatchHandlersFromFuncInfo(uint64_t funcInfo, uint64_t functionRva,
                                                                 uint64_t functionEndRva) const
{
    // The RVA form of the C++ EH function information (x64, ARM64): magic,
    // max state, unwind map, try-block count at 12, try-block map RVA at 16;
    // try blocks of 20 bytes with the catch count at 12 and the handler array
    // RVA at 16; handlers of 20 bytes with the handler RVA at 12.
    std::vector<uint64_t> entries;
    const std::optional<uint32_t> magic = ReadU32(funcInfo);
    if (!magic)
        return entries;
    const uint32_t m = *magic & 0x1FFFFFFF;
    if (m != 0x19930520 && m != 0x19930521 && m != 0x19930522)
        return entries;
    const std::optional<uint32_t> tryCount = ReadU32(funcInfo + 12);
    const std::optional<uint32_t> tryMap = ReadU32(funcInfo + 16);
    if (!tryCount || !tryMap || *tryCount == 0 || *tryCount > 4096)
        return entries;
    for (uint32_t t = 0; t < *tryCount; ++t) {
        const uint64_t record = imageBase_ + *tryMap + 20ull * t;
        const std::optional<uint32_t> catches = ReadU32(record + 12);
        const std::optional<uint32_t> handlers = ReadU32(record + 16);
        if (!catches || !handlers || *catches == 0 || *catches > 256)
            continue;
        for (uint32_t c = 0; c < *catches; ++c) {
            const std::optional<uint32_t> handler = ReadU32(imageBase_ + *handlers + 20ull * c + 12);
            if (handler && *handler >= functionRva && *handler < functionEndRva)
                entries.push_back(imageBase_ + *handler);
        }
    }
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::FindExceptBlocksFromUnwindData(const FunctionInfo& function) const
{
    std::vector<uint64_t> entries;
    if (function.address < imageBase_)
        return entries;
    const uint64_t rva = function.address - imageBase_;
    const uint64_t endRva = rva + function.size;
    // The function's own entry: the one that starts exactly at it.
    const std::optional<uint64_t> found = RuntimeFunctionAtOrBefore(rva);
    const std::optional<uint32_t> foundStart = found ? ReadU32(*found) : std::nullopt;
    if (!foundStart || *foundStart != rva)
        return entries;
    const uint64_t entry = *found;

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
        // catch handlers (funclets inside the function that no branch reaches).
        entries = CatchHandlersFromFuncInfo(imageBase_ + *count, rva, endRva);
        if (!entries.empty())
            if (traceEnabled_)
                Log::Trace(__func__, "[ANALYSIS] '{}' has {} catch handler(s)", function.name,
                       entries.size());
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
        Log::Trace(__func__, "[ANALYSIS] '{}' has {} __except block(s)", function.name, entries.size());
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::FindHandlerEntries(const FunctionInfo& function) const
{
    return isa_->HandlerEntries(*this, function);
}
