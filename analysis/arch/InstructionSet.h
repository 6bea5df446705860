#pragma once
// Internal to the analysis: the instruction semantics of one machine, behind
// one interface. BinaryAnalyzer picks the instruction set once per image
// (InstructionSetFor, from the image's machine) and asks it everything that
// depends on the machine: how an instruction moves control, where a branch
// goes, which registers and stack slots it writes, which compiler patterns
// form jump tables, and where the exception data names handler entries.
//
// Implementations: analysis/arch/x86 (x64 and 32-bit x86) and
// analysis/arch/arm64. They hold no per-image state and are shared by all
// threads.

#include "analysis/BlockTracking.h"
#include "analysis/Disassembler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// How an instruction affects the block walk.
struct InstructionClass {
    bool endsBlock = false;
    bool noFallThrough = false;
    bool isJump = false;
    bool isReturn = false;
    bool isCall = false;
    bool isBreakPoint = false;
    bool unconditional = false;
    bool isFar = false;
};

// An instruction that Capstone cannot decode but whose control flow the walk
// needs, recognised by its encoding.
struct UndecodedInstruction {
    enum class Kind : uint8_t { None, Return, IndirectJump, IndirectCall, Undefined };
    Kind kind = Kind::None;
    const char* mnemonic = "";
    uint16_t size = 0;
};

class InstructionSet {
public:
    virtual ~InstructionSet() = default;

    virtual MachineKind Machine() const = 0;
    // The calling thread's Capstone handle for this machine (opened on first
    // use, kept for the thread's life, never shared between threads).
    csh Handle() const;

    // --- Decoding and control flow -----------------------------------------

    // The parts of a decoded instruction that the walk keeps.
    virtual void FillRecord(const cs_insn& insn, InstructionRecord& record) const = 0;
    // The instruction at code (size bytes left) that Capstone failed on.
    virtual UndecodedInstruction DecodeUnsupported(const uint8_t* code, size_t size) const { return {}; }
    virtual InstructionClass Classify(const cs_insn& insn, const InstructionRecord& record) const = 0;
    // The target of a direct branch or call, or of one through an import slot
    // or a register whose value the block computed; lists follows the
    // addresses that registers hold within the block.
    virtual CallTarget BranchTarget(const cs_insn& insn, BlockConstantLists& lists) const = 0;
    // While following a callee: whether an indirect jump to a known address
    // (not through a slot) continues there.
    virtual bool FollowsKnownIndirectJumps() const { return false; }
    // The padding that may follow a breakpoint the compiler placed (and that
    // the walk steps over): units of PaddingUnit() bytes.
    virtual size_t PaddingUnit() const = 0;
    virtual bool IsPadding(const uint8_t* unit) const = 0;
    // An instruction of the padding that compilers and linkers put between
    // functions (nop, int3).
    virtual bool IsFill(const cs_insn& insn) const { return false; }
    // A block of this one instruction that only jumps on needs no probe.
    virtual bool IsBareJump(const InstructionRecord& only, size_t successors) const = 0;

    // --- Register tracking, bounds checks and jump tables -------------------

    // Registers by family: every name of one register maps to one number.
    virtual uint32_t RegisterFamily(unsigned reg) const = 0;
    // Whether the instruction writes the flags a bounds check tests.
    virtual bool ModifiesFlags(const cs_insn& insn) const = 0;
    // The compare forms RecordCompare accepts (without looking at values).
    virtual bool IsCompareForm(const cs_insn& insn) const = 0;
    // A conditional branch that may be the bounds check before a table jump.
    virtual bool IsBoundsCheckCandidate(const cs_insn& insn) const = 0;
    // Notes the value and the bound a compare tests.
    virtual void RecordCompare(const cs_insn& insn, BlockTrackingState& block) const = 0;
    // Value numbering of registers and stack slots past the instruction.
    virtual void TrackValues(const cs_insn& insn, BlockTrackingState& block) const = 0;
    // Whether the instruction gives a register a range of numbers that may
    // size a table (TrackValues records it).
    virtual bool SetsRange(const cs_insn& insn) const { return false; }
    // Addresses that registers hold for the table patterns (x64: rip-relative lea).
    virtual void TrackAddresses(const cs_insn& insn, BlockTrackingState& block) const {}
    // Follows the table patterns of the machine's compilers; a table jump
    // found is appended to function.jumpTables.
    virtual void TrackJumpTable(uint64_t imageBase, const cs_insn& insn, const BlockConstantLists& lists,
                                BlockTrackingState& block, FunctionTrackingState& function) const = 0;
    // Reads of data inside the function (tables placed in the code).
    virtual void RecordDataReferences(uint64_t imageBase, const cs_insn& insn, BlockConstantLists& lists,
                                      FunctionTrackingState& function) const = 0;
    // The address that the instruction's memory operand names on its own:
    // rip-relative on x64, the absolute displacement on x86 (an address
    // computed by lea is no access, and is not given).
    virtual std::optional<uint64_t> AccessedAddress(const cs_insn& insn) const { return std::nullopt; }
    // Whether a data reference marks the start of a table inside the function.
    virtual bool IsTableReference(const DataReference& reference, const FunctionTrackingState& function) const
    {
        return true;
    }
    // The target a 4-byte table entry inside the function names.
    virtual uint64_t TableEntryTarget(uint64_t imageBase, uint32_t entry) const { return entry; }
    // Whether a table outside the function (in read-only data) is read.
    virtual bool ReadsTableOutsideFunction(const JumpTableRecord& record) const { return true; }

    // Re-decodes a block up to its bounds-check branch with fresh tracking
    // state, so that the compare before the branch is known even when the
    // block was entered with facts that did not hold.
    void ReplayBoundsBlock(const uint8_t* code, size_t size, uint64_t blockStart, uint64_t branchAddress,
                           BlockTrackingState& block) const;

    // --- Exception data ------------------------------------------------------

    // Bytes of one entry of the exception directory (runtime functions).
    virtual uint32_t RuntimeFunctionSize() const = 0;
    // The end RVA of a runtime function, from its begin RVA and its second
    // word (the unwind information); nothing when unreadable.
    virtual std::optional<uint64_t> RuntimeFunctionEnd(const BinaryAnalyzer& image, uint32_t begin,
                                                       uint32_t unwind) const = 0;
    // The language-specific handler data of the runtime function at entry,
    // when its unwind information names an exception handler.
    virtual std::optional<uint64_t> HandlerData(const BinaryAnalyzer& image, uint64_t entry) const = 0;
    // Entries of a function that only the exception machinery reaches.
    virtual std::vector<uint64_t> HandlerEntries(const BinaryAnalyzer& image, const FunctionInfo& function) const;
    // Whether blocks may name a continuation that a catch handler returns to
    // (CatchContinuation); such continuations become further entries.
    virtual bool HasCatchContinuations() const { return false; }
    // The address a catch handler ending with this block hands back to the
    // frame handler (where the function goes on after the catch), read from
    // the block's last instructions; nothing when they do not have that shape.
    virtual std::optional<uint64_t> CatchContinuation(const BinaryAnalyzer& image, const BlockRecord& block) const
    {
        return std::nullopt;
    }
    // The continuation of a catch handler block as a further entry of the
    // function: only when it lies inside the function's range.
    std::optional<uint64_t> ContinuationEntry(const BinaryAnalyzer& image, const BlockRecord& block,
                                              const FunctionInfo& function) const;

protected:
    // Decodes the block's bytes again, with operand details, and hands each
    // instruction to visit in order until it returns false; false when the
    // bytes cannot be read.
    bool VisitBlockInstructions(const BinaryAnalyzer& image, const BlockRecord& block,
                                const std::function<bool(const cs_insn&)>& visit) const;
    // The address a block hands back in a register at the return that closes
    // it (a catch funclet's continuation), followed through the block: load
    // sets or adjusts the value from an instruction that puts an address in
    // the register and says whether it did; any other instruction for which
    // clobbers holds (a call, another write to the register) forgets it.
    // Nothing unless the block's last instruction is that return and the
    // address lies in code.
    std::optional<uint64_t> ReturnedAddress(const BinaryAnalyzer& image, const BlockRecord& block,
                                            const std::function<bool(const cs_insn&)>& isReturn,
                                            const std::function<bool(const cs_insn&, std::optional<uint64_t>&)>& load,
                                            const std::function<bool(const cs_insn&)>& clobbers) const;
};

// Shared by the implementations: the machine-independent part of a record
// (address, id, size, groups, mnemonic), and what the Capstone groups alone
// say about control flow (jumps, returns, calls).
void FillCommonRecord(const cs_insn& insn, InstructionRecord& record);
InstructionClass ClassifyGroups(const InstructionRecord& record);
bool InGroup(const cs_insn& insn, uint8_t group);

// The instruction set of a machine (shared, immutable).
const InstructionSet& InstructionSetFor(MachineKind kind);
