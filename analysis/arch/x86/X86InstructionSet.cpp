// x64 and 32-bit x86: decoding, control flow, branch targets and the
// exception data that names handler entries.

#include "analysis/arch/x86/X86InstructionSet.h"
#include "analysis/GccExceptionTables.h"
#include "foundation/Log.h"

#include <algorithm>
#include <functional>
#include <string_view>

void X86InstructionSet::FillRecord(const cs_insn& insn, InstructionRecord& rec) const
{
    FillCommonRecord(insn, rec);
    // The first immediate, and the last memory operand before it (the
    // displacement of "mov dword ptr [ebp-8], imm").
    const cs_x86& x = insn.detail->x86;
    for (unsigned i = 0; i < x.op_count; ++i) {
        if (x.operands[i].type == X86_OP_IMM) {
            rec.immediate = x.operands[i].imm;
            rec.hasImmediate = true;
            break;
        }
        if (x.operands[i].type == X86_OP_MEM) {
            rec.displacement = x.operands[i].mem.disp;
            rec.hasMemoryOperand = true;
        }
    }
}

InstructionClass X86InstructionSet::Classify(const cs_insn& insn, const InstructionRecord& rec) const
{
    InstructionClass c = ClassifyGroups(rec);
    // Interrupts end the block unless they return to the next instruction:
    // syscall, sysenter and int n do; int3, int 0x29 (__fastfail) and
    // int 0x2c (assertion failure) do not.
    const bool interrupt = std::find(rec.groups.begin(), rec.groups.begin() + rec.groupCount, CS_GRP_INT) !=
                           rec.groups.begin() + rec.groupCount;
    if (interrupt) {
        const bool ordinary = insn.id == X86_INS_SYSCALL || insn.id == X86_INS_SYSENTER ||
                              (insn.id == X86_INS_INT && rec.hasImmediate && rec.immediate != 3 &&
                               rec.immediate != 0x29 && rec.immediate != 0x2C);
        if (!ordinary) {
            c.endsBlock = true;
            c.noFallThrough = true;
        }
    }
    switch (insn.id) {
    case X86_INS_LOOP:
    case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
        c.endsBlock = true;
        c.isJump = true;
        break;
    case X86_INS_HLT:
    case X86_INS_UD0:
    case X86_INS_UD2:
    case X86_INS_UD2B:  // ud1 in this Capstone
        c.endsBlock = true;
        c.noFallThrough = true;
        break;
    case X86_INS_JMP:
        c.unconditional = true;
        break;
    case X86_INS_LJMP:
        c.unconditional = true;
        c.isFar = true;
        break;
    case X86_INS_INT3:
    case X86_INS_INT1:
        // A breakpoint the compiler placed (__debugbreak): execution may go
        // on after it.
        c.endsBlock = true;
        c.noFallThrough = false;
        c.isBreakPoint = true;
        break;
    case X86_INS_INT:
        if (rec.hasImmediate && rec.immediate == 3) {
            c.endsBlock = true;
            c.noFallThrough = false;
            c.isBreakPoint = true;
        }
        break;
    default:
        break;
    }
    return c;
}

CallTarget X86InstructionSet::BranchTarget(const cs_insn& insn, BlockConstantLists& lists) const
{
    CallTarget result;
    const bool branch = InGroup(insn, CS_GRP_JUMP) || InGroup(insn, CS_GRP_CALL);
    const cs_x86& x = insn.detail->x86;
    if (!branch || x.op_count < 1)
        return result;
    const cs_x86_op& op = x.operands[0];
    if (op.type == X86_OP_IMM) {
        // call/jmp rel32
        result = {static_cast<uint64_t>(op.imm), false, true};
    } else if (op.type == X86_OP_MEM && op.mem.index == X86_REG_INVALID) {
        // Through an import slot: x64 "call [rip+slot]", x86 "call [slot]".
        if (x64_ && op.mem.base == X86_REG_RIP)
            result = {insn.address + insn.size + op.mem.disp, true, true};
        else if (!x64_ && op.mem.base == X86_REG_INVALID)
            result = {static_cast<uint32_t>(op.mem.disp), true, true};
    }
    return result;
}

bool X86InstructionSet::IsPadding(const uint8_t* unit) const
{
    // int3 and int1 (icebp) fill the space after a __debugbreak.
    return *unit == 0xCC || *unit == 0xF1;
}

bool X86InstructionSet::IsBareJump(const InstructionRecord& only, size_t successors) const
{
    return only.id == X86_INS_JMP;
}

std::optional<uint64_t> X86InstructionSet::RuntimeFunctionEnd(const BinaryAnalyzer& image, uint32_t begin,
                                                              uint32_t unwind) const
{
    // RUNTIME_FUNCTION: BeginAddress, EndAddress, UnwindInfoAddress.
    return unwind;
}

std::optional<uint64_t> X86InstructionSet::HandlerData(const BinaryAnalyzer& image, uint64_t entry) const
{
    // UNWIND_INFO: version and flags (byte 0, flags in bits 3..7), prologue
    // size, count of unwind codes (byte 2), frame register; the codes (2
    // bytes each, padded to an even count); then either the handler RVA and
    // its data (UNW_FLAG_EHANDLER 0x08 / UNW_FLAG_UHANDLER 0x10), or with
    // UNW_FLAG_CHAININFO (0x20) the RUNTIME_FUNCTION of the chained entry,
    // whose unwind information is read instead.
    const uint64_t imageBase = image.GetImageBase();
    std::optional<uint32_t> unwindRva = image.ReadU32(entry + 8);
    for (int link = 0;; ++link) {
        if (!unwindRva)
            return std::nullopt;
        const uint64_t info = imageBase + *unwindRva;
        const std::optional<uint32_t> header = image.ReadU32(info);
        if (!header)
            return std::nullopt;
        const uint8_t flags = static_cast<uint8_t>(*header & 0xFF);
        const uint32_t codes = (*header >> 16) & 0xFF;
        const uint64_t afterCodes = info + 4 + ((codes + 1) / 2) * 4ull;
        if (flags & 0x20) {
            if (link >= 8)
                return std::nullopt;
            unwindRva = image.ReadU32(afterCodes + 8);
            continue;
        }
        if (!(flags & 0x18))
            return std::nullopt;
        return afterCodes + 4;
    }
}

std::vector<uint64_t> X86InstructionSet::HandlerEntries(const BinaryAnalyzer& image, const FunctionInfo& function) const
{
    std::vector<uint64_t> entries =
        x64_ ? image.FindExceptBlocksFromUnwindData(function) : FrameHandlerEntries(image, function);
    // Landing pads of gcc-style tables (mingw programs of gcc and clang). On
    // x64 a function has one handler: its data is read as an LSDA only when
    // it is no table of Visual C++'s.
    if (!x64_ || entries.empty())
        for (uint64_t pad : GccEh::LandingPadEntries(image, *this, function))
            entries.push_back(pad);
    return entries;
}

std::vector<uint64_t> X86InstructionSet::FrameHandlerEntries(const BinaryAnalyzer& image,
                                                             const FunctionInfo& function) const
{
    // 32-bit x86 has no exception directory: a function with handlers links
    // an exception registration record on fs:[0] in its prologue. The record
    // is built by pushes (MSVC):
    //     push -1 / push -2          ; enclosing level: none (old/new scope table)
    //     push scopeTable            ; __except_handler3/4 scope table
    //     push handler               ; the language handler, or a stub
    //     mov eax, fs:[0]
    // or by stores into the frame (clang):
    //     mov dword ptr [ebp-N], imm ; one per field, upwards
    //     mov eax, fs:[0]
    // or through a call of an SEH prologue helper with the scope table pushed
    // before it ("push scopeTable; push size; call __SEH_prolog4"). C++ code
    // names a stub ("mov eax, funcInfo; jmp __CxxFrameHandler3") whose
    // function information lists the catch handlers and the cleanup actions.
    std::vector<uint64_t> entries;
    const csh handle = Handle();
    CapstoneInstruction insn = MakeCapstoneInstruction(handle);
    if (!insn)
        return entries;
    const uint64_t functionEnd = function.address + function.size;
    auto insideFunction = [&](uint64_t a) { return a >= function.address && a < functionEnd; };

    // Decodes up to `count` instructions at `address` with `visit`; false from
    // visit stops.
    auto decode = [&](uint64_t address, int count, const std::function<bool(const cs_insn&)>& visit) {
        size_t available = 0;
        const uint8_t* code = image.FileBytesAt(address, available);
        if (code == nullptr)
            return;
        size_t size = std::min<size_t>(available, 16 * 64);
        for (int i = 0; i < count && size > 0; ++i) {
            if (!cs_disasm_iter(handle, &code, &size, &address, insn.get()))
                return;
            if (!visit(*insn))
                return;
        }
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
        if (InGroup(i, CS_GRP_JUMP) || InGroup(i, CS_GRP_RET) || i.id == X86_INS_LOOP || i.id == X86_INS_LOOPE ||
            i.id == X86_INS_LOOPNE)
            return false;
        const cs_x86& x = i.detail->x86;
        // "mov reg, fs:[0]": the record is complete. Its fields in push
        // order: ..., enclosing level marker, scope table, handler.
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
        // "mov dword ptr [ebp+d], imm"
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
        } else if (InGroup(i, CS_GRP_CALL)) {
            // "mov eax, stub; call prolog helper", or "push scopeTable;
            // push size; call __SEH_prolog4" (either scope table kind).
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

    // C++ catch handlers and cleanup actions, through the handler stub's
    // function information: the stub is "mov eax, funcInfo; jmp
    // __CxxFrameHandler3", possibly behind one or two jumps.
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
                if (InGroup(i, CS_GRP_RET))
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
        // Catch handlers and cleanup actions, by address.
        std::optional<std::vector<uint64_t>> named =
            image.FuncInfoEntries(*funcInfo, false, function.address, functionEnd);
        if (!named)
            continue;
        entries = std::move(*named);
        break;
    }

    // Structured exception handlers, through the scope table: records of 12
    // bytes (enclosing level, filter, handler); the newer kind
    // (__except_handler4) starts with 16 bytes of security cookie offsets.
    for (const auto& candidate : scopeTables) {
        const uint32_t noEnclosing = candidate.second ? 0xFFFFFFFEu : 0xFFFFFFFFu;
        const uint64_t first = candidate.first + (candidate.second ? 16ull : 0ull);
        size_t accepted = 0;
        for (uint32_t index = 0; index < 4096; ++index) {
            const uint64_t record = first + 12ull * index;
            const std::optional<uint32_t> enclosing = image.ReadU32(record);
            const std::optional<uint32_t> filter = image.ReadU32(record + 4);
            const std::optional<uint32_t> handler = image.ReadU32(record + 8);
            if (!enclosing || !filter || !handler)
                break;
            if (!(*enclosing == noEnclosing || *enclosing < index))
                break;
            // A filter may be a function of its own (as clang emits them);
            // only entries inside this function are walked.
            if (!insideFunction(*handler) || !(*filter == 0 || insideFunction(*filter) || image.IsCode(*filter)))
                break;
            entries.push_back(*handler);
            if (*filter != 0)
                entries.push_back(*filter);
            ++accepted;
        }
        if (accepted > 0)
            break;
    }

    if (image.TraceEnabled())
        Log::Trace(__func__, "[ANALYSIS] '{}' has {} x86 exception handler entry point(s)", function.name,
                   entries.size());
    return entries;
}

std::optional<uint64_t> X86InstructionSet::CatchContinuation(const BinaryAnalyzer& image,
                                                             const BlockRecord& block) const
{
    if (x64_)
        return X64CatchContinuation(image, block);
    // An x86 catch handler returns the address where execution continues in
    // eax: "mov eax, continuation; ret".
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
            if (image.IsCode(target))
                return target;
            return std::nullopt;
        }
        if (r.id != X86_INS_POP && r.id != X86_INS_ADD && r.id != X86_INS_LEA)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint64_t> X86InstructionSet::X64CatchContinuation(const BinaryAnalyzer& image,
                                                                const BlockRecord& block) const
{
    // An x64 catch funclet returns the continuation in rax: "lea rax,
    // [rip + continuation]", then its epilogue, then ret. A call or any other
    // write to rax forgets the value.
    if (block.instructions.size() < 2)
        return std::nullopt;
    const uint32_t rax = RegisterFamily(X86_REG_RAX);
    RegisterList written;
    return ReturnedAddress(
        image, block, [](const cs_insn& insn) { return InGroup(insn, CS_GRP_RET); },
        [](const cs_insn& insn, std::optional<uint64_t>& value) {
            const cs_x86& x = insn.detail->x86;
            if (insn.id != X86_INS_LEA || x.op_count != 2 || x.operands[0].type != X86_OP_REG ||
                x.operands[0].reg != X86_REG_RAX || x.operands[1].type != X86_OP_MEM ||
                x.operands[1].mem.base != X86_REG_RIP || x.operands[1].mem.index != X86_REG_INVALID)
                return false;
            value = insn.address + insn.size + static_cast<uint64_t>(x.operands[1].mem.disp);
            return true;
        },
        [&](const cs_insn& insn) {
            WrittenRegisters(insn, written);
            return InGroup(insn, CS_GRP_CALL) || written.Contains(rax);
        });
}
