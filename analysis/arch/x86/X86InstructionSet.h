#pragma once
// Internal to the analysis: the instruction set of x64 and of 32-bit x86.
// One class serves both; the differences (rip-relative addressing and tables
// of image-relative entries on x64, absolute addresses and the frame-based
// exception registration on x86) are decided by the mode given at
// construction.

#include "analysis/arch/InstructionSet.h"

class X86InstructionSet final : public InstructionSet {
public:
    explicit X86InstructionSet(bool x64) : x64_(x64) {}

    MachineKind Machine() const override { return x64_ ? MachineKind::X64 : MachineKind::X86; }

    void FillRecord(const cs_insn& insn, InstructionRecord& record) const override;
    InstructionClass Classify(const cs_insn& insn, const InstructionRecord& record) const override;
    CallTarget BranchTarget(const cs_insn& insn, BlockConstantLists& lists) const override;
    size_t PaddingUnit() const override { return 1; }
    bool IsPadding(const uint8_t* unit) const override;
    bool IsFill(const cs_insn& insn) const override { return insn.id == X86_INS_NOP || insn.id == X86_INS_INT3; }
    bool IsBareJump(const InstructionRecord& only, size_t successors) const override;

    uint32_t RegisterFamily(unsigned reg) const override;
    bool ModifiesFlags(const cs_insn& insn) const override;
    bool IsCompareForm(const cs_insn& insn) const override;
    bool IsBoundsCheckCandidate(const cs_insn& insn) const override;
    void RecordCompare(const cs_insn& insn, BlockTrackingState& block) const override;
    void TrackValues(const cs_insn& insn, BlockTrackingState& block) const override;
    bool SetsRange(const cs_insn& insn) const override;
    void TrackAddresses(const cs_insn& insn, BlockTrackingState& block) const override;
    void TrackJumpTable(uint64_t imageBase, const cs_insn& insn, const BlockConstantLists& lists,
                        BlockTrackingState& block, FunctionTrackingState& function) const override;
    void RecordDataReferences(uint64_t imageBase, const cs_insn& insn, BlockConstantLists& lists,
                              FunctionTrackingState& function) const override;
    std::optional<uint64_t> AccessedAddress(const cs_insn& insn) const override;
    bool IsTableReference(const DataReference& reference, const FunctionTrackingState& function) const override;
    uint64_t TableEntryTarget(uint64_t imageBase, uint32_t entry) const override;
    bool ReadsTableOutsideFunction(const JumpTableRecord& record) const override;

    uint32_t RuntimeFunctionSize() const override { return 12; }
    std::optional<uint64_t> RuntimeFunctionEnd(const BinaryAnalyzer& image, uint32_t begin,
                                               uint32_t unwind) const override;
    std::optional<uint64_t> HandlerData(const BinaryAnalyzer& image, uint64_t entry) const override;
    std::vector<uint64_t> HandlerEntries(const BinaryAnalyzer& image, const FunctionInfo& function) const override;
    bool HasCatchContinuations() const override { return true; }
    std::optional<uint64_t> CatchContinuation(const BinaryAnalyzer& image, const BlockRecord& block) const override;

private:
    // Registers the instruction writes, by family.
    void WrittenRegisters(const cs_insn& insn, RegisterList& out) const;
    // 32-bit x86: handler entries named by the exception registration that
    // the function's prologue builds.
    std::vector<uint64_t> FrameHandlerEntries(const BinaryAnalyzer& image, const FunctionInfo& function) const;
    // x64: the continuation a catch funclet returns in rax.
    std::optional<uint64_t> X64CatchContinuation(const BinaryAnalyzer& image, const BlockRecord& block) const;

    bool x64_;
};
