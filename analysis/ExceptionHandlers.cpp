// BinaryAnalyzer: calls that do not return, and the entry points that only
// the exception machinery reaches (__except blocks, catch handlers).

#include "analysis/BlockTracking.h"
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

bool BinaryAnalyzer::CallReturns(csh handle, uint64_t target, bool throughSlot)
{
    if (throughSlot) {
        auto it = importSlots_.find(target);
        return it != importSlots_.end() && !it->second;
    }
    return FunctionReturns(handle, target);
}

bool BinaryAnalyzer::FunctionReturns(csh handle, uint64_t address)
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
        const BlockRecord block = DisassembleBlock(handle, a, ExplorationLimit(a), state, 1);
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
    const uint32_t entrySize = machine_ == kMachineArm64 ? 8 : 12;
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
    uint64_t end = 0;
    if (machine_ == kMachineArm64) {
        if ((*second & 3) != 0) {
            end = *begin + 4ull * ((*second >> 2) & 0x7FF);
        } else {
            const std::optional<uint32_t> xdata = ReadU32(imageBase_ + *second);
            if (!xdata)
                return limit;
            end = *begin + 4ull * (*xdata & 0x3FFFF);
        }
    } else {
        end = *second;
    }
    if (rva < end)
        limit = std::min(imageBase_ + end, sectionEnd);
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

    uint64_t handlerData = 0;
    if (machine_ == kMachineArm64) {
        const std::optional<uint32_t> unwind = ReadU32(entry + 4);
        if (!unwind || (*unwind & 3) != 0)
            return entries;
        const uint64_t xdata = imageBase_ + *unwind;
        const std::optional<uint32_t> header = ReadU32(xdata);
        if (!header || !((*header >> 20) & 1))
            return entries;
        uint32_t epilogs = (*header >> 22) & 0x1F;
        uint32_t codeWords = (*header >> 27) & 0x1F;
        uint64_t cursor = xdata + 4;
        if (epilogs == 0 && codeWords == 0) {
            const std::optional<uint32_t> extended = ReadU32(cursor);
            if (!extended)
                return entries;
            epilogs = *extended & 0xFFFF;
            codeWords = (*extended >> 16) & 0xFF;
            cursor += 4;
        }
        if (!((*header >> 21) & 1))
            cursor += 4ull * epilogs;
        cursor += 4ull * codeWords;
        handlerData = cursor + 4;
    } else {
        std::optional<uint32_t> unwindRva = ReadU32(entry + 8);
        for (int link = 0;; ++link) {
            if (!unwindRva)
                return entries;
            const uint64_t info = imageBase_ + *unwindRva;
            const std::optional<uint32_t> header = ReadU32(info);
            if (!header)
                return entries;
            const uint8_t flags = static_cast<uint8_t>(*header & 0xFF);
            const uint32_t codes = (*header >> 16) & 0xFF;
            const uint64_t afterCodes = info + 4 + ((codes + 1) / 2) * 4ull;
            if (flags & 0x20) {
                if (link >= 8)
                    return entries;
                unwindRva = ReadU32(afterCodes + 8);
                continue;
            }
            if (!(flags & 0x18))
                return entries;
            handlerData = afterCodes + 4;
            break;
        }
    }

    const std::optional<uint32_t> count = ReadU32(handlerData);
    if (!count)
        return entries;
    if (*count < 1 || *count > 1024) {
        // Not a scope table: the data of a C++ frame handler starts with the
        // RVA of the function's EH information, whose try blocks name the
        // catch handlers (funclets inside the function that no branch reaches).
        entries = CatchHandlersFromFuncInfo(imageBase_ + *count, rva, endRva);
        if (!entries.empty())
            if (traceEnabled_)
                Log::Trace("FindExceptBlocksFromUnwindData", "[ANALYSIS] '{}' has {} catch handler(s)", function.name,
                       entries.size());
        return entries;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t r = handlerData + 4 + 16ull * i;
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
        Log::Trace("FindExceptBlocksFromUnwindData", "[ANALYSIS] '{}' has {} __except block(s)", function.name, entries.size());
    return entries;
}

std::vector<uint64_t> BinaryAnalyzer::FindX86HandlerEntries(csh handle, const FunctionInfo& function) const
{
    std::vector<uint64_t> entries;
    CapstoneInstruction insn = MakeCapstoneInstruction(handle);
    if (!insn)
        return entries;
    const uint64_t functionEnd = function.address + function.size;
    auto insideFunction = [&](uint64_t a) { return a >= function.address && a < functionEnd; };

    // Decodes up to `count` instructions at `address` with `visit`; false from
    // visit stops.
    auto decode = [&](uint64_t address, int count, const std::function<bool(const cs_insn&)>& visit) {
        const int64_t offset = VaToFileOffset(address);
        if (offset < 0)
            return;
        const uint8_t* code = image_.data() + offset;
        size_t size = std::min<size_t>(image_.size() - static_cast<size_t>(offset), 16 * 64);
        for (int i = 0; i < count && size > 0; ++i) {
            if (!cs_disasm_iter(handle, &code, &size, &address, insn.get()))
                return;
            if (!visit(*insn))
                return;
        }
    };
    auto inGroup = [](const cs_insn& i, uint8_t group) {
        for (unsigned g = 0; g < i.detail->groups_count; ++g)
            if (i.detail->groups[g] == group)
                return true;
        return false;
    };

    std::vector<uint32_t> pushed;
    std::optional<uint32_t> movEax;
    // Immediates stored into the frame (ebp + displacement): compilers that
    // fill the exception registration record with stores instead of pushes.
    std::vector<std::pair<int64_t, uint32_t>> stored;
    auto storedRun = [&]() {
        // The stores at consecutive 4-byte slots upwards from the lowest one,
        // in push order (highest slot first).
        std::vector<uint32_t> run;
        if (stored.empty())
            return run;
        int64_t low = stored.front().first;
        for (const auto& e : stored)
            low = std::min(low, e.first);
        for (int64_t d = low;; d += 4) {
            auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& e) { return e.first == d; });
            if (it == stored.end())
                break;
            run.insert(run.begin(), it->second);
        }
        return run;
    };
    std::vector<uint32_t> stubs;
    std::vector<std::pair<uint32_t, bool>> scopeTables;  // address, newer kind
    decode(function.address, 16, [&](const cs_insn& i) {
        if (inGroup(i, CS_GRP_JUMP) || inGroup(i, CS_GRP_RET) || i.id == X86_INS_LOOP || i.id == X86_INS_LOOPE ||
            i.id == X86_INS_LOOPNE)
            return false;
        const cs_x86& x = i.detail->x86;
        if (i.id == X86_INS_MOV && x.op_count == 2 && x.operands[1].type == X86_OP_MEM &&
            x.operands[1].mem.segment == X86_REG_FS) {
            const std::vector<uint32_t> values = pushed.empty() ? storedRun() : pushed;
            if (!values.empty())
                stubs.push_back(values.back());
            if (values.size() >= 3) {
                const uint32_t marker = values[values.size() - 3];
                if (marker == 0xFFFFFFFFu || marker == 0xFFFFFFFEu)
                    scopeTables.emplace_back(values[values.size() - 2], marker == 0xFFFFFFFEu);
            }
        }
        if (i.id == X86_INS_MOV && x.op_count == 2 && x.operands[0].type == X86_OP_MEM &&
            x.operands[0].size == 4 && x.operands[0].mem.base == X86_REG_EBP &&
            x.operands[0].mem.index == X86_REG_INVALID && x.operands[0].mem.segment == X86_REG_INVALID &&
            x.operands[1].type == X86_OP_IMM) {
            const int64_t d = x.operands[0].mem.disp;
            auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& e) { return e.first == d; });
            if (it != stored.end())
                it->second = static_cast<uint32_t>(x.operands[1].imm);
            else
                stored.emplace_back(d, static_cast<uint32_t>(x.operands[1].imm));
        } else if (inGroup(i, CS_GRP_CALL)) {
            if (movEax)
                stubs.push_back(*movEax);
            if (pushed.size() >= 2) {
                scopeTables.emplace_back(pushed.back(), true);
                scopeTables.emplace_back(pushed.back(), false);
            }
        }
        if (i.id == X86_INS_MOV && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
            x.operands[0].reg == X86_REG_EAX) {
            if (x.operands[1].type == X86_OP_IMM)
                movEax = static_cast<uint32_t>(x.operands[1].imm);
            else
                movEax.reset();
        }
        if (i.id == X86_INS_PUSH && x.op_count == 1 && x.operands[0].type == X86_OP_IMM)
            pushed.push_back(static_cast<uint32_t>(x.operands[0].imm));
        else
            pushed.clear();
        return true;
    });

    // C++ catch handlers, through the handler stub's function information.
    for (uint32_t stub : stubs) {
        std::optional<uint32_t> funcInfo;
        std::optional<uint32_t> lastMovEax;
        std::vector<uint64_t> pending{stub};
        int decodedStubs = 0;
        while (!pending.empty() && !funcInfo && decodedStubs < 3) {
            const uint64_t at = pending.back();
            pending.pop_back();
            ++decodedStubs;
            lastMovEax.reset();
            decode(at, 24, [&](const cs_insn& i) {
                if (inGroup(i, CS_GRP_RET))
                    return false;
                const cs_x86& x = i.detail->x86;
                if (i.id == X86_INS_MOV && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
                    x.operands[0].reg == X86_REG_EAX && x.operands[1].type == X86_OP_IMM) {
                    lastMovEax = static_cast<uint32_t>(x.operands[1].imm);
                    return true;
                }
                if (i.id == X86_INS_JMP) {
                    if (lastMovEax)
                        funcInfo = lastMovEax;
                    else if (x.op_count == 1 && x.operands[0].type == X86_OP_IMM)
                        pending.push_back(static_cast<uint64_t>(x.operands[0].imm));
                    return false;
                }
                return true;
            });
        }
        if (!funcInfo)
            continue;
        const std::optional<uint32_t> magic = ReadU32(*funcInfo);
        if (!magic)
            continue;
        const uint32_t m = *magic & 0x1FFFFFFF;
        if (m != 0x19930520 && m != 0x19930521 && m != 0x19930522)
            continue;
        const std::optional<uint32_t> tryCount = ReadU32(*funcInfo + 12ull);
        const std::optional<uint32_t> tryMap = ReadU32(*funcInfo + 16ull);
        if (tryCount && tryMap && *tryCount != 0 && *tryCount <= 4096) {
            for (uint32_t t = 0; t < *tryCount; ++t) {
                const uint64_t record = *tryMap + 20ull * t;
                const std::optional<uint32_t> catches = ReadU32(record + 12);
                const std::optional<uint32_t> handlers = ReadU32(record + 16);
                if (!catches || !handlers || *catches == 0 || *catches > 256)
                    continue;
                for (uint32_t c = 0; c < *catches; ++c) {
                    const std::optional<uint32_t> handler = ReadU32(*handlers + 16ull * c + 12);
                    if (handler && insideFunction(*handler))
                        entries.push_back(*handler);
                }
            }
        }
        break;
    }

    // Structured exception handlers, through the scope table.
    for (const auto& candidate : scopeTables) {
        const uint32_t noEnclosing = candidate.second ? 0xFFFFFFFEu : 0xFFFFFFFFu;
        const uint64_t first = candidate.first + (candidate.second ? 16ull : 0ull);
        size_t accepted = 0;
        for (uint32_t index = 0; index < 4096; ++index) {
            const uint64_t record = first + 12ull * index;
            const std::optional<uint32_t> enclosing = ReadU32(record);
            const std::optional<uint32_t> filter = ReadU32(record + 4);
            const std::optional<uint32_t> handler = ReadU32(record + 8);
            if (!enclosing || !filter || !handler)
                break;
            if (!(*enclosing == noEnclosing || *enclosing < index))
                break;
            // A filter may be a function of its own (as clang emits them);
            // only entries inside this function are walked.
            if (!insideFunction(*handler) || !(*filter == 0 || insideFunction(*filter) || IsCode(*filter)))
                break;
            entries.push_back(*handler);
            if (*filter != 0)
                entries.push_back(*filter);
            ++accepted;
        }
        if (accepted > 0)
            break;
    }

    if (traceEnabled_)
        Log::Trace("FindX86HandlerEntries", "[ANALYSIS] '{}' has {} x86 exception handler entry point(s)", function.name,
               entries.size());
    return entries;
}

std::optional<uint64_t> BinaryAnalyzer::X86CatchContinuation(const BlockRecord& block) const
{
    if (!block.endsWithoutFallThrough || block.instructions.size() < 2)
        return std::nullopt;
    const InstructionRecord& before = block.instructions[block.instructions.size() - 2];
    if (before.id == X86_INS_MOV && before.hasImmediate)
        return static_cast<uint64_t>(static_cast<uint32_t>(before.immediate));
    // A catch handler that restores its frame after loading the continuation:
    // "mov eax, continuation", then stack adjustments and pops, then ret.
    const size_t n = block.instructions.size();
    for (size_t k = 2; k <= std::min<size_t>(n, 5); ++k) {
        const InstructionRecord& r = block.instructions[n - k];
        const std::string_view mnemonic(r.mnemonic, r.mnemonicLength);
        if (r.id == X86_INS_MOV && r.hasImmediate && !r.hasMemoryOperand && mnemonic == "mov") {
            const uint64_t target = static_cast<uint32_t>(r.immediate);
            if (IsCode(target))
                return target;
            return std::nullopt;
        }
        if (r.id != X86_INS_POP && r.id != X86_INS_ADD && r.id != X86_INS_LEA)
            return std::nullopt;
    }
    return std::nullopt;
}
