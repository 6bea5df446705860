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
    // The bytes of the jump tables (and their index tables) that its walk
    // read targets from, [start, end), in executable sections.
    AnalysisVector<std::pair<uint64_t, uint64_t>> tables;
    // Addresses in executable sections that its instructions read or write
    // through rip-relative (x64) or absolute (x86) memory operands.
    AnalysisVector<uint64_t> dataReads;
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
    // Functions whose start lay inside the first instruction of a place
    // where the image says code begins (or the line records, where the image
    // says nothing), or in the padding just before such a place: measured
    // from there.
    size_t movedStarts = 0;
    // Functions not measured at all, by name: their start lay deeper inside
    // an instruction of the image's code, in data, or outside the image's
    // code; they were given the start of a longer function; or, among those
    // without source lines, their records contradict the code.
    std::vector<std::string> dropped;
    // Block starts that got no probe: they lay inside an instruction decoded
    // from another known start, or in data.
    size_t refusedBlocks = 0;
    // Starts moved back to the instruction that held them (measured from
    // the instruction's start): the line records of the start recorded
    // belong to that instruction.
    struct MovedStart {
        uint64_t recorded;
        uint64_t measured;
    };
    std::vector<MovedStart> movedIntoInstructions;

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
    // functions given against what the image says of its own code and data
    // (CodeEvidence.cpp) before walking them (SettleFunctions): a function
    // starts where its code does, its range stays inside its section and, on
    // x64, ends where the exception table names other code; one function is
    // kept per start, and no range runs into the next function's start. The
    // symbols' functions without source lines that contradict the code are
    // named too. GetFunctions then gives the functions as analysed and
    // GetRepairs what did not match.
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
    // A place where code begins, with what names it (the kBy bits below).
    struct CodeStart {
        uint64_t address;
        uint8_t by;
    };
    // Bytes [start, end) that the image's code reads as data: a jump table
    // it resolved (table), or what a memory operand of the instruction at
    // origin reads, up to the next place where code begins.
    struct DataRange {
        uint64_t start;
        uint64_t end;
        uint64_t origin;
        bool table;
    };
    // An instruction [start, start + size) of code walked from a place where
    // the image says code begins (from).
    struct ConfirmedInstruction {
        uint64_t start;
        uint16_t size;
        uint64_t from;
    };
    // A walk of confirmed code, by the range its instructions lie in.
    struct TrustedWalk {
        uint64_t start;
        uint64_t end;
        uint64_t reach;  // the largest end of this walk and those before it
        const FunctionBlocks* walk;
    };
    // What the evidence says of a function's start (JudgeStart).
    struct Judgement {
        enum Kind : uint8_t { Keep, Move, Drop } kind = Keep;
        uint64_t to = 0;        // Move: the start it moves to
        bool intoInstruction = false;  // Move: it lay inside the first instruction there
        std::string why;        // Move, Drop: the DEBUG line's reason
    };
    // An address that lies strictly inside an instruction decoded from a
    // start that the symbols name.
    struct Straddle {
        uint64_t from;         // the known start
        uint64_t instruction;  // the instruction that holds the address
        uint8_t by;            // what names the known start
    };
    // Bytes of the longest instruction of any machine (x86; ARM64 ones are 4).
    static constexpr uint16_t kLongestInstruction = 15;
    // What names a place as code: the image (tier one) ...
    static constexpr uint8_t kByExceptionTable = 1;
    static constexpr uint8_t kByBranch = 2;      // a direct call or jump of confirmed code
    static constexpr uint8_t kByRelocation = 4;
    static constexpr uint8_t kByEntry = 8;
    static constexpr uint8_t kByExport = 16;
    // ... where nothing else says it is data; a relocation may name data.
    static constexpr uint8_t kNamedAsCode = kByExceptionTable | kByBranch | kByEntry | kByExport;
    // ... or only the symbols: a line record, a function's start.
    static constexpr uint8_t kByLine = 32;
    static constexpr uint8_t kBySymbols = 64;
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

    // Where the image says code and data are (CodeEvidence.cpp).
    // The image's own tables: the exception table, the base relocations,
    // the entry point and the exports.
    void CollectImageEvidence();
    // Merges places into the list of code starts; true when one is new or
    // named by something new.
    bool AddCodeStarts(std::vector<CodeStart> starts);
    // What names the address as a place where code begins (0: nothing).
    uint8_t CodeStartNames(uint64_t address) const;
    // A place where code begins that no evidence of data overrides.
    bool IsConfirmedStart(uint64_t address) const;
    std::optional<CodeStart> ConfirmedStartBelow(uint64_t address) const;
    std::optional<uint64_t> ConfirmedStartAbove(uint64_t address) const;
    // The data range that holds the address.
    const DataRange* DataAt(uint64_t address) const;
    // The instruction of confirmed code that holds the address (its start
    // may be the address): from the walks of confirmed code, or decoded
    // straight on from the nearest confirmed start below.
    std::optional<ConfirmedInstruction> ConfirmedInstructionAt(uint64_t address) const;
    // The same from the walks of confirmed code alone, and decoded straight
    // on alone.
    std::optional<ConfirmedInstruction> WalkInstructionAt(uint64_t address) const;
    std::optional<ConfirmedInstruction> StraightInstructionAt(uint64_t address) const;
    // The runtime function (begin, end) whose range holds the address.
    std::optional<std::pair<uint64_t, uint64_t>> RuntimeFunctionHolding(uint64_t address) const;
    // Follows the walks of confirmed code: their call and jump targets
    // become code starts, code starts that no walk covers yet are walked,
    // and the tables and data they read become data ranges.
    void GatherWalkEvidence();
    // Walks confirmed code that no function given covers: each range
    // [start, end) on its own, in parallel.
    void WalkEvidence(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    void IndexTrustedWalks();
    void ComputeDataRanges();
    // Where a walk of confirmed code from the address ends: its runtime
    // function's end, else the next place the image names as a function's
    // code or runtime function, within reach and its section's data.
    uint64_t EvidenceWalkEnd(uint64_t address) const;
    // Walks the places that judging starts asked for, then follows them.
    void WalkWanted(std::vector<uint64_t> starts);
    // The sorted instruction extents (start, size) of a walk.
    const std::vector<std::pair<uint64_t, uint16_t>>& WalkExtents(const FunctionBlocks& walk) const;
    // Each walk of confirmed code whose range holds the address, with its
    // extents, until visit returns false.
    using WalkVisit =
        std::function<bool(const FunctionBlocks& walk, const std::vector<std::pair<uint64_t, uint16_t>>& extents)>;
    void ForEachWalkOver(uint64_t address, const WalkVisit& visit) const;

    // Settling the functions given against the evidence (FunctionRanges.cpp).
    // The symbols' own claims, sorted: the line records, and the starts of
    // their functions and of those given.
    void CollectSymbolStarts();
    // What the evidence says of the function's start. A start whose
    // evidence needs a walk not made yet (of the runtime function that holds
    // it, or of the nearest confirmed start below it) is kept, and the walk's
    // start is added to needWalks.
    // withSymbols: where the image says nothing, the symbols' own records
    // judge (line records, other functions' starts).
    Judgement JudgeStart(const FunctionInfo& function, std::vector<uint64_t>* needWalks, bool withSymbols) const;
    // The confirmed start that the padding (int3 or nop) at the address
    // runs up to.
    std::optional<uint64_t> PaddingBefore(uint64_t address) const;
    // Where only the symbols speak: the greatest start below the address
    // that a line record or another function names (in code), and the
    // greatest of them that no evidence contradicts.
    std::optional<uint64_t> NearestSymbolStartBelow(uint64_t address) const;
    std::optional<CodeStart> SymbolStartBelow(uint64_t address) const;
    // withWalks: the walks of confirmed code count too (not only data and
    // what is decoded straight on from a confirmed start).
    bool ContradictedByEvidence(uint64_t address, bool withWalks = true) const;
    // Decodes straight on from start: each instruction until one after which
    // execution does not fall through, bytes that do not decode, the end of
    // the section's data, or limit. visit(address, size) returns false to
    // stop.
    void DecodeRun(uint64_t start, uint64_t limit, const std::function<bool(uint64_t, uint16_t)>& visit) const;
    // What names a place, in words.
    static std::string Naming(uint8_t by);
    // The instruction decoded from the nearest start below the address that
    // only the symbols name (and no evidence contradicts) which holds the
    // address strictly inside it.
    std::optional<Straddle> SymbolStraddleOf(uint64_t address) const;
    // Holds the functions given against the evidence (withSymbols: and, where
    // the image says nothing, against the symbols' own records); true when
    // one moved, was dropped, or its range changed.
    bool SettleFunctions(bool withSymbols);
    void BoundRange(FunctionInfo& function) const;
    uint64_t OtherCodeInRange(const FunctionInfo& function) const;
    bool BelongsToFunction(uint64_t entry, uint64_t own, uint32_t functionRva) const;
    // The code that the exception data of the function's own runtime
    // function (entry) names: catch and cleanup funclets, __except blocks,
    // filters and termination handlers.
    std::vector<uint64_t> HandlerCode(const FunctionInfo& function, uint64_t entry) const;
    // The symbols' functions without source lines (not given, so not
    // measured) whose records contradict the code: named as dropped.
    void ReportUnmeasurableFunctions();
    // The instructions that known starts other than a function's walk begin
    // in its range [start, end): decoded from each place in the range where
    // the image says code begins, or (where no evidence contradicts them) a
    // line record or another function does, at which no instruction of the
    // walk begins (walkBegins) and which no instruction of a walk from a
    // confirmed start holds (walkHolds), up to where the run meets the walk's
    // instructions, and (withStart: unless the functions were settled, which
    // held their starts against the same) from the nearest known start below
    // the range up to its start. Sorted by start.
    std::vector<ForeignInstruction> ForeignInstructions(uint64_t start, uint64_t end,
                                                        const std::function<bool(uint64_t)>& walkBegins,
                                                        const std::function<bool(uint64_t)>& walkHolds,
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
    // The lowest and the highest address of the executable sections.
    uint64_t codeLow_ = 0;
    uint64_t codeHigh_ = 0;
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
    // The functions as given, before settling (address, name), sorted.
    std::vector<std::pair<uint64_t, std::string>> given_;
    // What the image says of itself, read by ParsePE.
    uint32_t entryPointRva_ = 0;
    uint32_t exportDirectoryRva_ = 0;
    uint32_t exportDirectorySize_ = 0;
    uint32_t relocationDirectoryRva_ = 0;
    uint32_t relocationDirectorySize_ = 0;
    // Places where code begins, sorted by address, each once with every
    // record that names it.
    std::vector<CodeStart> codeStarts_;
    // The exception table's runtime functions (begin, end), sorted.
    std::vector<std::pair<uint64_t, uint64_t>> runtimeFunctions_;
    // Relocated addresses in executable sections that are stored inside
    // executable sections (instruction operands or tables placed among the
    // code): code only where a walk of confirmed code reads one as an
    // immediate. Sorted.
    std::vector<uint64_t> relocationsInCode_;
    // The data ranges, sorted and disjoint.
    std::vector<DataRange> dataRanges_;
    // Walks of confirmed code outside the functions given, by start.
    std::unordered_map<uint64_t, FunctionBlocks> evidenceWalks_;
    // The walks whose code is confirmed, sorted by start.
    std::vector<TrustedWalk> trustedWalks_;
    // Walks whose targets were taken into the code starts (by start).
    std::unordered_set<uint64_t> harvested_;
    // The sorted instruction extents of the walks asked about (WalkExtents).
    mutable CacheMutex extentsMutex_;
    mutable std::unordered_map<const FunctionBlocks*, std::vector<std::pair<uint64_t, uint16_t>>> extents_;
    // What the symbols say, where the image is silent: the line records, and
    // the starts of the symbols' functions (less those given up), each list
    // sorted and without repeats.
    std::vector<uint64_t> lineAddresses_;
    std::vector<uint64_t> symbolStarts_;
    // Starts of the functions given that settling moved away from or
    // dropped, sorted.
    std::vector<uint64_t> givenUp_;
    // The starts that settling moved functions to.
    std::vector<uint64_t> movedTo_;
    // Whether the functions were settled once (their ranges bounded, one per
    // start, none running into the next).
    bool settled_ = false;
    FunctionRepairs repairs_;
};
