#pragma once
// BinaryAnalyzer: turns the given functions of one PE image (x64, ARM64 or
// 32-bit x86) into basic blocks, without running anything.
//
// The caller hands over the functions (SetFunctions) and the addresses of
// functions that never return (SetNoReturnFunctions), then AnalyzeFile or
// AnalyzeImage loads the image and walks each function's control flow with
// Capstone, one function per task on the Windows thread pool. What depends on
// the machine (x64, ARM64, x86) is asked of the image's instruction set
// (analysis/arch/InstructionSet.h), chosen when the image is loaded. Every block
// start found is the start of an instruction of the block, so that a probe
// planted there never lands inside an instruction. The blocks of all
// functions are then taken with TakeBasicBlocks; the per-function results
// (blocks with their instructions) stay readable through GetFunctionAnalyses.
//
// Addresses are virtual addresses at the image's preferred base.

#include "analysis/arch/MachineKind.h"
#include "analysis/SymbolDatabase.h"
#include "analysis/ThreadHeap.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct BasicBlock {
    uint64_t start = 0;
    uint64_t end = 0;         // exclusive: last instruction's address + size
    uint32_t byteSize = 0;    // end - start (0 when above 0xFFFFFFFF)
    uint16_t instructionCount = 0;
};

struct BasicBlockSet {
    std::vector<BasicBlock> blocks;              // not sorted
    std::unordered_map<uint64_t, size_t> index;  // block start -> position
    uint64_t imageBase = 0;
    uint64_t preferredImageBase = 0;
};

struct ImageSection {
    uint64_t virtualAddress = 0;  // absolute (image base + RVA)
    uint64_t virtualSize = 0;
    uint64_t rawDataOffset = 0;
    uint64_t rawDataSize = 0;     // clamped to the bytes the file holds
    uint32_t characteristics = 0;
};

struct ImageInfo {
    uint64_t imageBase = 0;
    uint16_t machine = 0;
    uint32_t timeDateStamp = 0;
    uint32_t sizeOfImage = 0;
};

struct InstructionRecord {
    uint64_t address = 0;
    int64_t immediate = 0;     // ARM64: last immediate operand; x86/x64: first
    int64_t displacement = 0;  // x86/x64: last memory operand before the first immediate
    uint32_t id = 0;           // Capstone instruction id
    uint16_t size = 0;
    std::array<uint8_t, 8> groups{};
    uint8_t groupCount = 0;
    uint8_t mnemonicLength = 0;
    char mnemonic[16] = {};
    bool hasImmediate = false;
    bool hasMemoryOperand = false;
    bool isCall = false;
};

// A small insertion-ordered set of successor addresses: two fit inline, more
// spill to the heap (jump tables).
class SuccessorList {
public:
    void Add(uint64_t address)
    {
        for (uint64_t a : *this)
            if (a == address)
                return;
        if (count_ < kInline) {
            inline_[count_++] = address;
            return;
        }
        if (count_ == kInline)
            spill_.assign(inline_, inline_ + kInline);
        spill_.push_back(address);
        ++count_;
    }
    void Clear()
    {
        count_ = 0;
        spill_.clear();
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const uint64_t* begin() const { return count_ > kInline ? spill_.data() : inline_; }
    const uint64_t* end() const { return begin() + count_; }
    uint64_t operator[](size_t i) const { return begin()[i]; }
    std::vector<uint64_t> Items() const { return std::vector<uint64_t>(begin(), end()); }

private:
    static constexpr size_t kInline = 2;
    uint64_t inline_[kInline] = {};
    size_t count_ = 0;
    AnalysisVector<uint64_t> spill_;
};

struct BlockRecord {
    uint64_t start = 0;
    uint64_t end = 0;
    AnalysisVector<InstructionRecord> instructions;
    SuccessorList successors;
    bool endsWithoutFallThrough = false;  // exploration: the path returns
    bool unresolvedIndirectJump = false;
    bool dependsOnLimit = false;
};

struct FunctionBlocks {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    AnalysisMap<uint64_t, BlockRecord> blocks;
    // Where its direct calls go, and its direct jumps that leave its range.
    AnalysisVector<uint64_t> branchTargets;
};

struct JumpTableRecord {
    uint64_t branchAddress = 0;
    uint64_t tableAddress = 0;
    uint64_t indexTableAddress = 0;
    uint64_t base = 0;
    uint8_t entryWidth = 4;
    bool isSigned = false;
    uint8_t shift = 0;
    int64_t entryCount = -1;
    int64_t indexCount = -1;
    // The entry count is the index's own range (no bounds check was seen),
    // and whether the block held facts that a bounds check passed on.
    bool countFromRange = false;
    bool factsInherited = false;
};

struct CallTarget {
    uint64_t address = 0;
    bool throughSlot = false;
    bool known = false;
};

// What the analysis changed in the functions it was given because the
// module's symbols do not match its code (see BinaryAnalyzer::SetSymbols).
struct FunctionRepairs {
    // Functions whose start lay inside the first instruction that a start
    // the image or the line records name begins with: measured from there.
    size_t movedStarts = 0;
    // Functions not measured at all, by name: their start lay deeper inside
    // an instruction decoded from another known start, or outside the
    // image's code.
    std::vector<std::string> dropped;
    // Block starts that got no probe: they lay inside an instruction decoded
    // from another known start.
    size_t refusedBlocks = 0;

    // The places where the symbols contradict the code.
    size_t Places() const { return movedStarts + dropped.size() + refusedBlocks; }
};

struct FunctionTrackingState;
struct BlockTrackingState;
namespace GccEh {
class FrameIndex;
}
struct DecodeScratch;
class InstructionSet;

class BinaryAnalyzer {
public:
    BinaryAnalyzer();
    ~BinaryAnalyzer();
    BinaryAnalyzer(const BinaryAnalyzer&) = delete;
    BinaryAnalyzer& operator=(const BinaryAnalyzer&) = delete;

    void SetFunctions(const std::vector<FunctionInfo>& functions);
    void SetNoReturnFunctions(std::unordered_set<uint64_t> addresses);
    // The module's symbols: its whole function list (measured or not) and
    // the address of every line record. With them the analysis holds the
    // functions given against what the image says of its own code before
    // walking them (SettleFunctions): a function starts where its code
    // does, its range stays inside its section and, on x64, ends where the
    // exception table names other code; one function is kept per start, and
    // no range runs into the next function's start. GetFunctions then gives
    // the functions as analysed and GetRepairs what did not match.
    void SetSymbols(const std::vector<FunctionInfo>& all, std::vector<uint64_t> lineAddresses);
    // Threads used by the analysis: 0 (default) the process's thread pool,
    // otherwise a private pool of at most this many threads.
    void SetThreadCount(unsigned threads) { threadCount_ = threads; }

    bool AnalyzeFile(const std::wstring& path);
    bool AnalyzeImage(std::vector<uint8_t> bytes);
    bool AnalyzeLoaded();
    FunctionBlocks AnalyzeFunction(const FunctionInfo& function);

    std::unique_ptr<BasicBlockSet> TakeBasicBlocks();
    // The functions as analysed: those given, settled when SetSymbols was
    // called (starts moved or dropped, ranges bounded, one per start).
    const std::vector<FunctionInfo>& GetFunctions() const { return functions_; }
    const FunctionRepairs& GetRepairs() const { return repairs_; }
    // Per analysed function (by address): its blocks and their instructions.
    const std::unordered_map<uint64_t, FunctionBlocks>& GetFunctionAnalyses() const { return functionResults_; }
    // Hands the per-function results over; GetFunctionAnalyses is empty afterwards.
    std::unordered_map<uint64_t, FunctionBlocks> TakeFunctionAnalyses() { return std::move(functionResults_); }

    // Image loading and the section model.
    bool LoadBinary(const std::wstring& path);
    bool ParsePE();
    int64_t VaToFileOffset(uint64_t va) const;
    uint64_t FileOffsetToVa(uint64_t offset) const;
    std::optional<uint32_t> ReadU32(uint64_t va) const;

    uint64_t GetImageBase() const { return imageBase_; }
    MachineKind GetMachineKind() const { return machine_; }
    const std::vector<ImageSection>& GetSections() const { return sections_; }
    const std::unordered_map<uint64_t, bool>& GetImportSlots() const { return importSlots_; }

    // Reading the loaded image by virtual address.
    bool ReadBytes(uint64_t va, void* out, size_t size) const;
    // The file's bytes from the address to the end of the file (not only of
    // its section), with their count; null when the address has no file data.
    const uint8_t* FileBytesAt(uint64_t va, size_t& available) const;
    // Whether the address lies in an executable section.
    bool IsCode(uint64_t address) const;
    bool TraceEnabled() const { return traceEnabled_; }

    // Calls that do not return.
    bool CallReturns(uint64_t target, bool throughSlot);
    bool FunctionReturns(uint64_t address);
    uint64_t ExplorationLimit(uint64_t address) const;
    // The entry of the exception directory (runtime functions sorted by start)
    // with the greatest start at or below the RVA: its address, or nothing.
    std::optional<uint64_t> RuntimeFunctionAtOrBefore(uint64_t rva) const;
    // Exception-handler entries of a function.
    // Exception-handler entries of a function, found as its machine finds
    // them: x64 and ARM64 from the unwind data (FindExceptBlocksFromUnwindData),
    // x86 from the exception registration its prologue builds.
    std::vector<uint64_t> FindHandlerEntries(const FunctionInfo& function) const;
    std::vector<uint64_t> FindExceptBlocksFromUnwindData(const FunctionInfo& function) const;
    // The entries that the C++ EH function information at funcInfo names
    // inside [functionStart, functionEnd): catch handlers (try-block map),
    // then cleanup actions (unwind map). imageRelative: the RVA form of x64
    // and ARM64; otherwise the addresses of 32-bit x86. Nothing when funcInfo
    // holds no function information.
    std::optional<std::vector<uint64_t>> FuncInfoEntries(uint64_t funcInfo, bool imageRelative,
                                                         uint64_t functionStart, uint64_t functionEnd) const;
    // The FDEs with an LSDA of a 32-bit image's .eh_frame (null without
    // any), indexed when the image is loaded.
    const GccEh::FrameIndex* GetFrameIndex() const { return frameIndex_.get(); }

    static std::optional<ImageInfo> ReadImageInfo(const std::wstring& path);
    static uint64_t ReadImageBase(const std::wstring& path);
    static uint16_t ReadImageMachine(const std::wstring& path);
    static bool ModuleMatchesProcess(void* process, uint64_t moduleBase, bool processIsWow64);
    static bool IsNoReturnName(std::string_view name);

private:
    using EntryCallback = std::function<std::optional<uint64_t>(const BlockRecord&)>;
    struct BlockCache;
    // An address at which a record says an instruction begins, with the
    // records that name it (bits of FunctionRanges.cpp).
    struct KnownStart {
        uint64_t address;
        uint8_t by;
    };
    // An address that lies strictly inside an instruction decoded from a
    // known start.
    struct Straddle {
        uint64_t from;         // the known start
        uint64_t instruction;  // the instruction that holds the address
        uint8_t by;            // what names the known start
    };
    // Bytes of the longest instruction of any machine (x86; ARM64 ones are 4).
    static constexpr uint16_t kLongestInstruction = 15;
    // An instruction [start, end) decoded from the known start `from`.
    struct ForeignInstruction {
        uint64_t start;
        uint64_t end;
        uint64_t from;
    };

    void ReadSectionTable(uint64_t offset, uint32_t count);
    void ParseImportTable(uint32_t rva, uint32_t size);
    const ImageSection* FindSection(uint64_t va) const;

    // Walks every function of the list, or only those whose range has no
    // result yet (after a later settling pass changed them).
    void AnalyzeAllFunctions(bool onlyChanged = false);
    void FlattenBlocks();

    // Settling the functions given against the image (FunctionRanges.cpp).
    void CollectKnownStarts();
    // The greatest known start below the address, with what names it.
    std::optional<KnownStart> KnownStartBelow(uint64_t address) const;
    // What names the address as a known start (0: nothing).
    uint8_t KnownStartNames(uint64_t address) const;
    bool IsKnownStart(uint64_t address) const;
    // Each known start in [start, end), once per record that names it
    // (FunctionRanges.cpp only).
    template <typename Visit>
    void ForEachKnownStartIn(uint64_t start, uint64_t end, const Visit& visit) const;
    // Decodes straight on from start: each instruction until one after which
    // execution does not fall through, bytes that do not decode, the end of
    // the section's data, or limit. visit(address, size) returns false to
    // stop (FunctionRanges.cpp only).
    template <typename Visit>
    void DecodeRun(uint64_t start, uint64_t limit, const Visit& visit) const;
    // The instruction decoded from the nearest known start below the address
    // that holds the address strictly inside it.
    std::optional<Straddle> StraddleOf(uint64_t address) const;
    // onlyNearAddedStarts: only the functions whose nearest known start below
    // is one of the branch targets are checked again, and the result says
    // whether any function changed.
    bool SettleFunctions(bool onlyNearAddedStarts);
    bool SettleStart(FunctionInfo& function);
    void BoundRange(FunctionInfo& function) const;
    uint64_t OtherCodeInRange(const FunctionInfo& function) const;
    bool BelongsToFunction(uint64_t entry, uint64_t own, uint32_t functionRva) const;
    // The code that the exception data of the function's own runtime
    // function (entry) names: catch and cleanup funclets, __except blocks,
    // filters and termination handlers.
    std::vector<uint64_t> HandlerCode(const FunctionInfo& function, uint64_t entry) const;
    // The walks' direct call and jump targets that nothing else names, as
    // known starts; true when there are any.
    bool AddBranchTargets();
    // The instructions that known starts other than a function's walk begin
    // in its range [start, end): decoded from each known start in the range
    // at which no instruction of the walk begins (walkBegins), up to where
    // the run meets the walk's instructions, and (withStart: unless the
    // functions were settled, which held their starts against the same) from
    // the nearest known start below the range up to its start. Sorted by
    // start.
    std::vector<ForeignInstruction> ForeignInstructions(uint64_t start, uint64_t end,
                                                        const std::function<bool(uint64_t)>& walkBegins,
                                                        bool withStart) const;
    void BuildFunctionCfg(FunctionBlocks& result, const std::vector<uint64_t>& entries, const EntryCallback* callback);
    void WalkFunction(FunctionBlocks& result, FunctionTrackingState& state, const std::vector<uint64_t>& barriers,
                      const std::vector<uint64_t>& entries, const EntryCallback* callback, BlockCache* previousCache,
                      BlockCache* newCache);
    BlockRecord DisassembleBlock(uint64_t start, uint64_t limit, FunctionTrackingState& state, int mode);
    BlockRecord DecodeBlock(uint64_t start, uint64_t limit, FunctionTrackingState& state, int mode,
                            DecodeScratch& scratch);
    static void SplitBlock(BlockRecord& block, uint64_t address, BlockRecord& second);
    std::vector<uint64_t> HandlerDataEntries(const FunctionInfo& function, uint64_t entry) const;
    std::vector<uint64_t> FuncletStarts(uint64_t entry, uint64_t functionRva, uint64_t functionEndRva) const;

    // Bounds checks and jump tables.
    BlockTrackingState InheritBoundFacts(FunctionTrackingState& state, uint64_t blockStart);
    std::vector<uint64_t> ResolveJumpTable(const JumpTableRecord& record, const std::vector<uint64_t>& barriers,
                                           const FunctionTrackingState& state) const;
    std::vector<uint64_t> CollectTableBarriers(const FunctionTrackingState& state) const;

    std::vector<uint8_t> image_;
    uint64_t imageBase_ = 0;
    MachineKind machine_ = MachineKind::Arm64;
    const InstructionSet* isa_;  // of machine_
    uint32_t exceptionDirectoryRva_ = 0;
    uint32_t exceptionDirectorySize_ = 0;
    std::shared_ptr<const GccEh::FrameIndex> frameIndex_;
    std::unique_ptr<BasicBlockSet> blockSet_;
    std::vector<FunctionInfo> functions_;
    std::unordered_map<uint64_t, FunctionBlocks> functionResults_;
    std::vector<ImageSection> sections_;
    std::unordered_map<uint64_t, bool> importSlots_;
    std::unordered_set<uint64_t> noReturnFunctions_;
    // Guards the call-returns cache. A slim reader/writer lock: contended
    // std::mutex waits are far more expensive on some Windows runtimes.
    class CacheMutex {
    public:
        void lock();
        void unlock();

    private:
        void* srw_ = nullptr;  // SRWLOCK_INIT
    };
    CacheMutex mutex_;
    std::unordered_map<uint64_t, bool> callReturnsCache_;
    unsigned threadCount_ = 0;
    bool traceEnabled_ = false;
    // Set by SetSymbols: the functions are settled before they are walked.
    bool settle_ = false;
    std::vector<FunctionInfo> symbolFunctions_;
    // Known starts, each list sorted and without repeats: the begins of the
    // exception table's runtime functions, the line records, the starts of
    // the symbols' functions (less those given up), and the walks' branch
    // targets that nothing else names.
    std::vector<uint64_t> exceptionStarts_;
    std::vector<uint64_t> lineAddresses_;
    std::vector<uint64_t> symbolStarts_;
    std::vector<uint64_t> branchTargets_;
    // Starts of the functions given that settling moved away from or
    // dropped, sorted.
    std::vector<uint64_t> givenUp_;
    FunctionRepairs repairs_;
};
