/*
 * Teaches the analysis to read ARM64 code: decoded instructions become records and control-flow
 * classes, register values followed through a block resolve calls and jumps made through a
 * register, and exception data yields function ends and handler data. The class holds no state;
 * what is learned goes into the lists and tracking states passed in. Since later answers depend on
 * those, the instructions of a block have to be presented in order.
 */
#pragma once
// Internal to the analysis: the ARM64 instruction set.

#include "analysis/arch/InstructionSet.h"

class Arm64InstructionSet final : public InstructionSet {
public:
    MachineKind Machine() const override { return MachineKind::Arm64; }

    void FillRecord(const cs_insn& insn, InstructionRecord& record) const override;
    UndecodedInstruction DecodeUnsupported(const uint8_t* code, size_t size) const override;
    InstructionClass Classify(const cs_insn& insn, const InstructionRecord& record) const override;
    // Reads the lists before updating them, so a blr sees what earlier instructions left in its
    // register.
    CallTarget BranchTarget(const cs_insn& insn, BlockConstantLists& lists) const override;
    bool FollowsKnownIndirectJumps() const override { return true; }
    size_t PaddingUnit() const override { return 4; }
    bool IsPadding(const uint8_t* unit) const override;
    bool IsBareJump(const InstructionRecord& only, size_t successors) const override;

    uint32_t RegisterFamily(unsigned reg) const override;
    bool ModifiesFlags(const cs_insn& insn) const override;
    bool IsCompareForm(const cs_insn& insn) const override;
    bool IsBoundsCheckCandidate(const cs_insn& insn) const override;
    void RecordCompare(const cs_insn& insn, BlockTrackingState& block) const override;
    void TrackValues(const cs_insn& insn, BlockTrackingState& block) const override;
    void TrackJumpTable(uint64_t imageBase, const cs_insn& insn, const BlockConstantLists& lists,
                        BlockTrackingState& block, FunctionTrackingState& function) const override;
    void RecordDataReferences(uint64_t imageBase, const cs_insn& insn, BlockConstantLists& lists,
                              FunctionTrackingState& function) const override;

    // Two 32-bit fields: the begin RVA, then the unwind word that HandlerData reads at entry + 4.
    uint32_t RuntimeFunctionSize() const override { return 8; }
    std::optional<uint64_t> RuntimeFunctionEnd(const BinaryAnalyzer& image, uint32_t begin,
                                               uint32_t unwind) const override;
    std::optional<uint64_t> HandlerData(const BinaryAnalyzer& image, uint64_t entry) const override;
    bool HasCatchContinuations() const override { return true; }
    std::optional<uint64_t> CatchContinuation(const BinaryAnalyzer& image, const BlockRecord& block) const override;

private:
    // Registers the instruction writes, by family.
    void WrittenRegisters(const cs_insn& insn, RegisterList& out) const;
};
