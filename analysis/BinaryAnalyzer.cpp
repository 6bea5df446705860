// BinaryAnalyzer: basic-block discovery over the given functions.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/BlockTracking.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/Log.h"
#include "foundation/ParallelFor.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>

namespace {

using Platform::ParallelFor;

// Rounds of settling the functions given against what the walks found; each
// round follows the functions the one before moved or dropped.
constexpr int kSettlingRounds = 4;

// ---------------------------------------------------------------------------
// Block extents of one walk: an AVL tree keyed by start, augmented with the
// largest end of each subtree, answering "which block holds this address".

class BlockIntervalTree {
public:
    // The top-level calls store the returned index back into root_, because a rotation at the top
    // makes another node the root.
    void Insert(uint64_t start, uint64_t end, uint64_t blockStart) { root_ = Insert(root_, start, end, blockStart); }
    void SetEnd(uint64_t start, uint64_t end) { root_ = SetEnd(root_, start, end); }
    // Returns the blockStart of a block holding the address, or 0 when none does, so 0 cannot
    // stand for a real block. Where extents nest, it returns the first holder met on the way down,
    // not necessarily the innermost; LookupAll collects them all.
    uint64_t Lookup(uint64_t address) const { return Lookup(root_, address); }
    // Every block whose extent holds the address.
    void LookupAll(uint64_t address, AnalysisVector<uint64_t>& out) const { LookupAll(root_, address, out); }

private:
    // The extent is [start, end), with end exclusive. left and right are indices into nodes_, -1
    // for no child, and maxEnd covers the node itself and everything below it.
    struct Node {
        uint64_t start, end, blockStart, maxEnd;
        int32_t height;
        int32_t left, right;
    };
    // Nodes refer to each other by index, not by pointer, because push_back may move the whole
    // array. Nodes are not removed, so an index stays valid for the life of the tree.
    AnalysisVector<Node> nodes_;
    int32_t root_ = -1;

    // A missing child has height 0, so a leaf has height 1, which is what Insert writes into a new
    // node.
    int32_t Height(int32_t n) const { return n < 0 ? 0 : nodes_[n].height; }
    uint64_t MaxEnd(int32_t n) const { return n < 0 ? 0 : nodes_[n].maxEnd; }

    // Recomputes a node from its direct children only, so the children must already be up to date.
    // After a change the calls have to run from the bottom upwards.
    void Update(int32_t n)
    {
        Node& x = nodes_[n];
        x.height = 1 + std::max(Height(x.left), Height(x.right));
        x.maxEnd = std::max({x.end, MaxEnd(x.left), MaxEnd(x.right)});
    }
    // Needs a left child. The node that moves down is updated before the one that moves up, since
    // the new top reads its height and maxEnd from it. The caller must store the returned index
    // where n was linked, or the subtree is lost.
    int32_t RotateRight(int32_t n)
    {
        const int32_t l = nodes_[n].left;
        nodes_[n].left = nodes_[l].right;
        nodes_[l].right = n;
        Update(n);
        Update(l);
        return l;
    }
    int32_t RotateLeft(int32_t n)
    {
        const int32_t r = nodes_[n].right;
        nodes_[n].right = nodes_[r].left;
        nodes_[r].left = n;
        Update(n);
        Update(r);
        return r;
    }
    // Refreshes the node, then restores the AVL rule that child heights differ by at most one.
    // With a left height of 3 and a right height of 1 the balance is 2 and the node rotates right.
    // If the left child's taller side is its right one, that child is rotated left first, as a
    // single rotation would only move the imbalance to the other side.
    int32_t Rebalance(int32_t n)
    {
        Update(n);
        const int balance = Height(nodes_[n].left) - Height(nodes_[n].right);
        if (balance >= 2) {
            const int32_t l = nodes_[n].left;
            if (Height(nodes_[l].left) < Height(nodes_[l].right))
                nodes_[n].left = RotateLeft(l);
            return RotateRight(n);
        }
        if (balance <= -2) {
            const int32_t r = nodes_[n].right;
            if (Height(nodes_[r].right) < Height(nodes_[r].left))
                nodes_[n].right = RotateRight(r);
            return RotateLeft(n);
        }
        return n;
    }
    int32_t Insert(int32_t n, uint64_t start, uint64_t end, uint64_t blockStart)
    {
        if (n < 0) {
            nodes_.push_back({start, end, blockStart, end, 1, -1, -1});
            return static_cast<int32_t>(nodes_.size() - 1);
        }
        if (start < nodes_[n].start) {
            // The result goes through a local: the recursive call may push a node and move the
            // array, so a reference into nodes_ taken before the call would dangle.
            const int32_t child = Insert(nodes_[n].left, start, end, blockStart);
            nodes_[n].left = child;
        } else if (start > nodes_[n].start) {
            const int32_t child = Insert(nodes_[n].right, start, end, blockStart);
            nodes_[n].right = child;
        } else {
            // A start that is already present is overwritten in place, so each start has one node.
            // Rebalance then carries the changed end into maxEnd on the way up.
            nodes_[n].end = end;
            nodes_[n].blockStart = blockStart;
        }
        return Rebalance(n);
    }
    // Changes the end of an existing extent; an unknown start leaves the tree as it was. The shape
    // does not change, but Rebalance still runs along the path because a shortened end may lower
    // maxEnd in every ancestor, and the lookups prune by it.
    int32_t SetEnd(int32_t n, uint64_t start, uint64_t end)
    {
        if (n < 0)
            return n;
        if (start < nodes_[n].start) {
            const int32_t child = SetEnd(nodes_[n].left, start, end);
            nodes_[n].left = child;
        } else if (start > nodes_[n].start) {
            const int32_t child = SetEnd(nodes_[n].right, start, end);
            nodes_[n].right = child;
        } else {
            nodes_[n].end = end;
        }
        return Rebalance(n);
    }
    // Skips a subtree when its largest end is at or below the address, since nothing in it can
    // reach that far. The right side is searched only when the address is not below this start,
    // because starts there are greater still. Results come out in tree order, not sorted by start.
    void LookupAll(int32_t n, uint64_t address, AnalysisVector<uint64_t>& out) const
    {
        if (n < 0 || nodes_[n].maxEnd <= address)
            return;
        const Node& x = nodes_[n];
        if (x.start <= address && address < x.end)
            out.push_back(x.blockStart);
        LookupAll(x.left, address, out);
        if (address >= x.start)
            LookupAll(x.right, address, out);
    }
    uint64_t Lookup(int32_t n, uint64_t address) const
    {
        while (n >= 0) {
            const Node& x = nodes_[n];
            if (x.start <= address && address < x.end)
                return x.blockStart;
            // A large maxEnd on the left does not prove a hit. With [0x10, 0x20) and [0x40, 0x50)
            // on the left and the address 0x30, maxEnd is 0x50 but neither extent holds it. That
            // is why the result is tested before it is returned.
            if (x.left >= 0 && address < nodes_[x.left].maxEnd) {
                const uint64_t found = Lookup(x.left, address);
                if (found != 0)
                    return found;
            }
            // Starts to the right are greater than this one, so none of them can hold an address
            // below it.
            if (address < x.start)
                return 0;
            n = x.right;
        }
        return 0;
    }
};

} // namespace

// The blocks one walk iteration decoded, reused by the next iteration.
struct BinaryAnalyzer::BlockCache {
    // Besides the block itself, an entry keeps what decoding it appended to the walk's state. A
    // block taken from the cache has to add the same items again, or the new walk would miss its
    // tables, facts and data reads.
    struct Entry {
        // The limit the block was decoded with; a block that ran up to its limit can be reused
        // only under the same one.
        uint64_t limit = 0;
        BlockRecord block;
        AnalysisVector<DataReference> dataReferences;
        AnalysisVector<uint32_t> imageBaseRegisters;
        AnalysisVector<JumpTableRecord> jumpTables;
        AnalysisVector<std::pair<uint64_t, BoundSnapshot>> savedFacts;
        AnalysisVector<uint64_t> boundsFallThroughs;
        AnalysisVector<uint64_t> dataReads;
    };
    // Keyed by the address where decoding started.
    AnalysisMap<uint64_t, Entry> entries;
};

// isa_ is chosen from machine_, so machine_ has to be declared before it in the class: members are
// initialised in declaration order.
BinaryAnalyzer::BinaryAnalyzer()
    : isa_(&InstructionSetFor(machine_)), blockSet_(std::make_unique<BasicBlockSet>())
{
}

BinaryAnalyzer::~BinaryAnalyzer() = default;

void BinaryAnalyzer::SetFunctions(const std::vector<FunctionInfo>& functions)
{
    functions_ = functions;
}

void BinaryAnalyzer::SetNoReturnFunctions(std::unordered_set<uint64_t> addresses)
{
    noReturnFunctions_ = std::move(addresses);
}

// False means either that the file could not be loaded or that the analysis produced no blocks.
bool BinaryAnalyzer::AnalyzeFile(const std::wstring& path)
{
    if (!LoadBinary(path))
        return false;
    return AnalyzeLoaded();
}

bool BinaryAnalyzer::AnalyzeImage(std::vector<uint8_t> bytes)
{
    // The bytes are moved into image_ before ParsePE, which takes no argument and works on the
    // members.
    image_ = std::move(bytes);
    if (!ParsePE())
        return false;
    return AnalyzeLoaded();
}

// Hands the result over to the caller and leaves blockSet_ null. A later analysis on the same
// object then returns false at its first check, so this is the last call to make.
std::unique_ptr<BasicBlockSet> BinaryAnalyzer::TakeBasicBlocks()
{
    return std::move(blockSet_);
}

// Runs the whole analysis: evidence from the image, a first settling of the function list, a walk
// of every function, rounds of settling and walking again, and last the flat block list. Returns
// false when the block set was taken away, when there are no functions, or when no block was left
// at the end.
bool BinaryAnalyzer::AnalyzeLoaded()
{
    if (!blockSet_)
        return false;
    blockSet_->blocks.clear();
    blockSet_->index.clear();
    blockSet_->imageBase = imageBase_;
    blockSet_->preferredImageBase = imageBase_;
    functionResults_.clear();
    if (functions_.empty()) {
        Log::Error(__func__, "No functions provided. CFG-based analysis requires function list.");
        return false;
    }
    // The tasks log per function; asking the logger each time would make them
    // queue on its lock, so the answer is taken once.
    traceEnabled_ = Log::ShouldLog(Log::Level::Trace);
    const auto started = std::chrono::steady_clock::now();
    // State of an earlier run is cleared, so that the same object can analyse again without mixing
    // results.
    repairs_ = FunctionRepairs{};
    givenUp_.clear();
    movedTo_.clear();
    settled_ = false;
    // A sorted copy of the functions as the caller gave them, taken before settling can move or
    // drop entries in functions_.
    given_.clear();
    for (const FunctionInfo& function : functions_)
        given_.emplace_back(function.address, function.name);
    std::sort(given_.begin(), given_.end());
    CollectImageEvidence();
    CollectSymbolStarts();
    if (settle_)
        SettleFunctions(false);
    AnalyzeAllFunctions();
    // The walks name further places where code begins (calls and jumps to
    // other code), walk on to the code that no function given covers, and
    // find the tables and data the code reads. A function whose start the
    // evidence then contradicts is settled and walked again. What only the
    // symbols' own records say counts once the image has nothing more to say.
    for (int round = 0; round < kSettlingRounds; ++round) {
        // Gathered in every round, even when settling is off, because it has to see the results of
        // the walk just done. When settling changes nothing the loop ends early.
        GatherWalkEvidence();
        // The second call runs only when the first changed nothing, so evidence that comes from
        // symbols alone is used only once the stronger evidence is exhausted.
        if (!settle_ || (!SettleFunctions(false) && !SettleFunctions(true)))
            break;
        AnalyzeAllFunctions(true);
    }
    if (settle_)
        ReportUnmeasurableFunctions();
    // Comes after the last walk: it reads functionResults_, which the rounds above still replace.
    FlattenBlocks();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Log::Debug(__func__, "CFG analysis complete: {} functions, {} basic blocks ({} ms)", functionResults_.size(),
               blockSet_->blocks.size(), elapsed.count());
    return !blockSet_->blocks.empty();
}

// Walks the functions in parallel and merges the results on the calling thread. With onlyChanged,
// a function that already has a result for the same address and size is skipped.
void BinaryAnalyzer::AnalyzeAllFunctions(bool onlyChanged)
{
    // One slot for each function, so a task writes only its own element and needs no lock.
    // functionResults_ is only read until the tasks are done.
    std::vector<FunctionBlocks> slots(functions_.size());
    // Inside the lambdas __func__ would name the lambda's call operator, so the name is taken
    // here.
    const std::string_view tag = __func__;
    auto analysed = [&](const FunctionInfo& function) {
        const auto it = functionResults_.find(function.address);
        return it != functionResults_.end() && it->second.size == function.size;
    };
    ParallelFor(functions_.size(), threadCount_, [&](size_t i) {
        const FunctionInfo& function = functions_[i];
        // The slot of a skipped function stays empty, and the merge below ignores slots without
        // blocks, so an earlier result is kept.
        if (function.size == 0 || (onlyChanged && analysed(function)))
            return;
        // An exception is stopped inside the task, so one function that cannot be analysed costs
        // only its own blocks and the others go on.
        try {
            slots[i] = AnalyzeFunction(function);
        } catch (const std::exception& e) {
            slots[i] = FunctionBlocks{};
            Log::Error(tag, "Analysis of function '{}' at {:#x} failed: {}", function.name,
                       function.address, e.what());
        } catch (...) {
            slots[i] = FunctionBlocks{};
            Log::Error(tag, "Analysis of function '{}' at {:#x} failed", function.name,
                       function.address);
        }
    });
    if (onlyChanged) {
        // The results of functions that are gone or now cover another range.
        std::unordered_map<uint64_t, uint64_t> ranges;
        for (const FunctionInfo& function : functions_)
            ranges.emplace(function.address, function.size);
        for (auto it = functionResults_.begin(); it != functionResults_.end();) {
            // A result is stale when its function is gone or now has another size, for example
            // when a function at 0x1000 was cut from 0x200 to 0x80 bytes because another one
            // begins at 0x1080.
            const auto range = ranges.find(it->first);
            if (range == ranges.end() || range->second != it->second.size) {
                harvested_.erase(it->first);
                {
                    // extents_ is keyed by the address of the result object, so its entry has to
                    // go before the object is destroyed. A later result placed in the same memory
                    // would otherwise be matched with the old extents.
                    std::lock_guard<CacheMutex> lock(extentsMutex_);
                    extents_.erase(&it->second);
                }
                it = functionResults_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (FunctionBlocks& slot : slots)
        if (!slot.blocks.empty()) {
            // The function has new blocks, so what was noted as harvested from the old ones no
            // longer counts.
            harvested_.erase(slot.address);
            // The assignment below reuses the existing map element at the same address, so extents
            // cached for the old contents must be dropped here.
            if (const auto old = functionResults_.find(slot.address); old != functionResults_.end()) {
                std::lock_guard<CacheMutex> lock(extentsMutex_);
                extents_.erase(&old->second);
            }
            functionResults_[slot.address] = std::move(slot);
        }
    // These entries hold pointers to results and describe their contents, both of which may just
    // have changed. FlattenBlocks indexes them again when it finds the list empty.
    trustedWalks_.clear();
}

// Walks one function and lists where it calls and jumps to. A result without blocks stands for
// failure, and AnalyzeAllFunctions does not store it.
FunctionBlocks BinaryAnalyzer::AnalyzeFunction(const FunctionInfo& function)
{
    if (VaToFileOffset(function.address) < 0) {
        Log::Warn(__func__, "Function '{}' at {:#x} is not in any section", function.name, function.address);
        return {};
    }
    FunctionBlocks result;
    result.name = function.name;
    result.address = function.address;
    result.size = function.size;

    const InstructionSet& isa = *isa_;
    const std::vector<uint64_t> entries = isa.HandlerEntries(*this, function);
    if (isa.HasCatchContinuations()) {
        // The callback captures locals by reference, so it is valid only during the
        // BuildFunctionCfg call below.
        const EntryCallback callback = [this, &isa, &function](const BlockRecord& block) {
            return isa.ContinuationEntry(*this, block, function);
        };
        BuildFunctionCfg(result, entries, &callback);
    } else {
        BuildFunctionCfg(result, entries, nullptr);
    }

    if (result.blocks.empty())
        return {};
    // Where its direct calls and its jumps out of its range go.
    const uint64_t end = result.address + result.size;
    AnalysisVector<uint64_t>& targets = result.branchTargets;
    // Direct calls count wherever they go, successors only when they leave the range. A successor
    // equal to block.end is plain fall-through: in a function from 0x1000 to 0x1100, a last block
    // that ends at 0x1100 and runs on does not make 0x1100 a jump target, while a jump to 0x2000
    // is recorded.
    for (const auto& [start, block] : result.blocks) {
        for (const InstructionRecord& record : block.instructions)
            if (record.isCall && record.hasImmediate)
                targets.push_back(static_cast<uint64_t>(record.immediate));
        for (const uint64_t successor : block.successors)
            if (successor != block.end && (successor < result.address || successor >= end))
                targets.push_back(successor);
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (traceEnabled_)
        Log::Trace(__func__, "[ANALYSIS] Analyzed function '{}' with {} blocks", function.name, result.blocks.size());
    return result;
}

// Repeats the walk until it no longer teaches anything new. Each walk may find addresses that must
// start a block (leaders), table bytes where decoding must stop (barriers) and tighter table sizes
// (caps); these go into the next walk. The blocks of the last walk are the result.
void BinaryAnalyzer::BuildFunctionCfg(FunctionBlocks& result, const std::vector<uint64_t>& entries,
                                      const EntryCallback* callback)
{
    AnalysisVector<uint64_t> leaders;
    std::vector<uint64_t> barriers;
    AnalysisVector<std::pair<uint64_t, int64_t>> tableCaps;
    BlockCache caches[2];
    BlockCache* previous = nullptr;
    // Every iteration that finds split candidates adds them as leaders, and a
    // leader never lies inside an inherited range again; a table is only ever
    // cut to fewer entries; so this ends; the cap only guards against a
    // mistake.
    for (int i = 1; i <= 64; ++i) {
        FunctionTrackingState state;
        state.start = result.address;
        state.end = result.address + result.size;
        state.splitLeaders = leaders;
        state.tableCaps = tableCaps;
        // Facts from a bounds check are carried into following blocks only in walks 2 to 4. From
        // the fifth walk on nothing is inherited.
        state.inheritanceEnabled = i >= 2 && i <= 4;
        result.blocks.clear();
        // Most functions need one walk: blocks are kept for reuse only from
        // the second walk on, when further walks become likely.
        BlockCache* current = i >= 2 ? &caches[i % 2] : nullptr;
        // Two caches take turns: walk 2 fills the first, walk 3 fills the second while reading the
        // first, and so on. The one about to be filled is cleared of what it held two walks ago.
        // The first walk fills none, so reuse begins with walk 3.
        if (current != nullptr)
            current->entries.clear();
        WalkFunction(result, state, barriers, entries, callback, previous, current);
        previous = current;
        // What the last walk read as data.
        result.tables.assign(state.resolvedTables.begin(), state.resolvedTables.end());
        std::sort(state.dataReads.begin(), state.dataReads.end());
        result.dataReads.assign(state.dataReads.begin(),
                                std::unique(state.dataReads.begin(), state.dataReads.end()));

        // A table sized by its index's range that was cut takes another walk.
        const bool tablesCut = LimitRangeTables(result, state, tableCaps);
        // Built afresh from this walk and replacing the old list, not added to it, because a table
        // that was cut or not met again must not keep blocking code.
        std::vector<uint64_t> newBarriers = CollectTableBarriers(state);
        AnalysisVector<uint64_t>& targets = state.branchTargets;
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        // A branch target inside an inherited range is a place where a second path joins, so the
        // facts carried along the first path do not hold there. It becomes a leader, and the next
        // walk drops the facts at it. Both ends of the range count, since its second value is the
        // address of the last instruction covered, not the end.
        AnalysisVector<uint64_t> candidates;
        for (uint64_t t : targets)
            for (const auto& range : state.inheritedRanges)
                if (range.first <= t && t <= range.second) {
                    candidates.push_back(t);
                    break;
                }
        if (candidates.empty() && !tablesCut) {
            // Up to the third walk the barriers must have settled too; from the fourth on they may
            // still differ, so that two states that keep swapping do not hold the loop. A first
            // walk that met a table behind a bounds check is repeated in any case, because only
            // the second walk can inherit the facts that size the table.
            const bool stable = i >= 4 || newBarriers == barriers;
            if (stable && !(i == 1 && state.tableMetAfterBoundsCheck))
                break;
        }
        AnalysisVector<uint64_t> merged;
        // set_union needs both lists sorted. candidates is, since it was picked in order from the
        // sorted targets, and the merged list stays sorted for the next round.
        std::set_union(leaders.begin(), leaders.end(), candidates.begin(), candidates.end(), std::back_inserter(merged));
        leaders = std::move(merged);
        barriers = std::move(newBarriers);
    }
}

// Discovers blocks from the function's start and then from the extra entries. An address that was
// not seen is decoded up to the next barrier, one that lies inside a known block splits it, and
// successors inside the function go back on the worklist.
void BinaryAnalyzer::WalkFunction(FunctionBlocks& result, FunctionTrackingState& state,
                                  const std::vector<uint64_t>& barriers, const std::vector<uint64_t>& entries,
                                  const EntryCallback* callback, BlockCache* previousCache, BlockCache* newCache)
{
    const uint64_t functionStart = result.address;
    const uint64_t functionEnd = result.address + result.size;
    AnalysisVector<uint64_t> work;
    work.reserve(64);
    // Visited addresses, one bit per byte of the function (only addresses
    // inside it are ever visited).
    AnalysisVector<uint64_t> visitedBits((result.size + 63) / 64, 0);
    // count accepts any address and reports those outside as not visited; insert does not check,
    // so callers must test the range first. Offset 70 maps to bit 6 of word 1.
    struct VisitedSet {
        AnalysisVector<uint64_t>& bits;
        uint64_t base;
        uint64_t limit;
        size_t count(uint64_t a) const
        {
            if (a < base || a >= limit)
                return 0;
            const uint64_t i = a - base;
            return (bits[i / 64] >> (i % 64)) & 1;
        }
        void insert(uint64_t a)
        {
            const uint64_t i = a - base;
            bits[i / 64] |= 1ull << (i % 64);
        }
    } visited{visitedBits, result.address, result.address + result.size};
    // Block starts in the order they were found, so that the callback can be offered each new one
    // without searching the map.
    AnalysisVector<uint64_t> order;
    BlockIntervalTree tree;
    AnalysisVector<uint64_t> containing;

    auto inside = [&](uint64_t a) { return a >= functionStart && a < functionEnd; };
    // Both this and the upper_bound further down need barriers in ascending order.
    auto isBarrier = [&](uint64_t a) { return std::binary_search(barriers.begin(), barriers.end(), a); };

    // Returns a block from the previous walk's cache when decoding again would give the same
    // result, and otherwise decodes it and notes what that added to the state.
    auto decode = [&](uint64_t start, uint64_t limit) -> BlockRecord {
        if (previousCache != nullptr) {
            auto it = previousCache->entries.find(start);
            if (it != previousCache->entries.end()) {
                const BlockCache::Entry& e = it->second;
                // A block that ended by itself is independent of the limit as long as the limit
                // does not cut it. One from 0x1000 to 0x1020, decoded with limit 0x1100, still
                // serves for 0x1020 but not for 0x1010.
                const bool reusable = e.limit == limit || (!e.block.dependsOnLimit && limit >= e.block.end);
                // With inheritance on, saved facts for this start could change how the block's
                // table jump is read, so it is decoded again. At a split leader those facts are
                // not to be used, and the cached block still serves.
                if (reusable && !(state.inheritanceEnabled && state.savedFacts.count(start) != 0 &&
                                  !state.IsSplitLeader(start))) {
                    state.dataReferences.insert(state.dataReferences.end(), e.dataReferences.begin(), e.dataReferences.end());
                    state.imageBaseRegisters.insert(state.imageBaseRegisters.end(), e.imageBaseRegisters.begin(),
                                                    e.imageBaseRegisters.end());
                    state.jumpTables.insert(state.jumpTables.end(), e.jumpTables.begin(), e.jumpTables.end());
                    for (const auto& saved : e.savedFacts)
                        state.savedFacts[saved.first] = saved.second;
                    state.boundsFallThroughs.insert(state.boundsFallThroughs.end(), e.boundsFallThroughs.begin(),
                                                    e.boundsFallThroughs.end());
                    state.dataReads.insert(state.dataReads.end(), e.dataReads.begin(), e.dataReads.end());
                    // Passed on to the new cache, since the next walk looks only there.
                    if (newCache != nullptr)
                        newCache->entries.emplace(start, e);
                    return e.block;
                }
            }
        }
        // The lists in the state only grow during the decode, so whatever lies past these sizes
        // afterwards came from this block.
        const size_t refs0 = state.dataReferences.size();
        const size_t regs0 = state.imageBaseRegisters.size();
        const size_t tables0 = state.jumpTables.size();
        const size_t saved0 = state.savedFactsLog.size();
        const size_t falls0 = state.boundsFallThroughs.size();
        const size_t ranges0 = state.inheritedRanges.size();
        const size_t reads0 = state.dataReads.size();
        const size_t rangeInheritances0 = state.rangeInheritances;
        // Cleared before each decode so that, afterwards, it speaks for this block alone.
        state.addImageBase = false;
        BlockRecord block = DisassembleBlock(start, limit, state, 0);
        const bool inherited =
            state.inheritedRanges.size() != ranges0 || state.rangeInheritances != rangeInheritances0;
        // A block decoded with inherited facts depends on the path that led to it, not only on its
        // bytes and limit, so it must not be reused.
        if (newCache != nullptr && !inherited && !state.addImageBase) {
            BlockCache::Entry e;
            e.limit = limit;
            e.block = block;
            e.dataReferences.assign(state.dataReferences.begin() + refs0, state.dataReferences.end());
            e.imageBaseRegisters.assign(state.imageBaseRegisters.begin() + regs0, state.imageBaseRegisters.end());
            e.jumpTables.assign(state.jumpTables.begin() + tables0, state.jumpTables.end());
            // savedFacts is a map and has no tail to copy; the log tells which keys this decode
            // wrote.
            for (size_t k = saved0; k < state.savedFactsLog.size(); ++k) {
                const uint64_t key = state.savedFactsLog[k];
                e.savedFacts.emplace_back(key, state.savedFacts[key]);
            }
            e.boundsFallThroughs.assign(state.boundsFallThroughs.begin() + falls0, state.boundsFallThroughs.end());
            e.dataReads.assign(state.dataReads.begin() + reads0, state.dataReads.end());
            newCache->entries.emplace(start, std::move(e));
        }
        return block;
    };

    // Takes addresses from the back, so the walk goes depth first. An address is marked before it
    // is decoded, which is what ends loops in the code.
    auto processWorklist = [&]() {
        while (!work.empty()) {
            const uint64_t a = work.back();
            work.pop_back();
            if (!inside(a) || visited.count(a) != 0 || isBarrier(a))
                continue;
            visited.insert(a);

            if (tree.Lookup(a) != 0) {
                // Split the block that holds the address. A block decoded
                // later may contain an earlier one; both are split, so that
                // blocks stay either nested or disjoint. The first split's
                // second part is kept (the others decode the same bytes).
                containing.clear();
                tree.LookupAll(a, containing);
                // The lookup gives tree order. Sorting puts the lowest start first, so which part
                // is kept does not depend on the shape of the tree.
                std::sort(containing.begin(), containing.end());
                AnalysisVector<BlockRecord> seconds;
                for (uint64_t c : containing) {
                    auto it = result.blocks.find(c);
                    if (it == result.blocks.end() || c == a)
                        continue;
                    // SplitBlock shortens the first part, and the tree has to be told at once;
                    // otherwise the old extent would go on claiming the addresses of the second
                    // part.
                    seconds.emplace_back();
                    SplitBlock(it->second, a, seconds.back());
                    tree.SetEnd(c, it->second.end);
                }
                if (!seconds.empty()) {
                    // Prefer a part whose first instruction starts at the address.
                    size_t keep = 0;
                    // The holders may have been decoded out of step with each other, so one may
                    // have an instruction boundary at the address while another does not. If none
                    // has, the first part is kept.
                    for (size_t k = 0; k < seconds.size(); ++k)
                        if (!seconds[k].instructions.empty() && seconds[k].instructions.front().address == a) {
                            keep = k;
                            break;
                        }
                    BlockRecord& second = seconds[keep];
                    tree.Insert(a, second.end, a);
                    // A block of its own from here on: an entry point that
                    // splits the block it lies in (a handler behind padding
                    // that a jump reaches) is offered to the callback too.
                    order.push_back(a);
                    for (uint64_t s : second.successors)
                        if (visited.count(s) == 0 && inside(s))
                            work.push_back(s);
                    result.blocks[a] = std::move(second);
                    continue;
                }
            }

            // The nearest barrier after the address ends the decode. With barriers at 0x1040 and
            // 0x1080, a block at 0x1010 may run to 0x1040; past the last barrier the function's
            // end is the limit.
            auto barrier = std::upper_bound(barriers.begin(), barriers.end(), a);
            const uint64_t limit = barrier != barriers.end() ? std::min(*barrier, functionEnd) : functionEnd;
            BlockRecord block = decode(a, limit);

            // The newest table record counts only when its branch is this block's last
            // instruction. Without that test a record left by an earlier block would give this
            // jump foreign targets.
            if (block.unresolvedIndirectJump && !state.jumpTables.empty() && !block.instructions.empty() &&
                state.jumpTables.back().branchAddress == block.instructions.back().address) {
                const JumpTableRecord& table = state.jumpTables.back();
                const std::vector<uint64_t> targets = ResolveJumpTable(table, barriers, state);
                for (uint64_t target : targets)
                    block.successors.Add(target);
                // The bytes read as entries (and the index table's), which
                // are data wherever they lie.
                if (!targets.empty()) {
                    // The extent follows the entries that were resolved, not those expected: 5
                    // targets of 4 bytes each mark 20 bytes as data. The index table below is
                    // counted with one byte for each entry.
                    state.resolvedTables.emplace_back(table.tableAddress,
                                                      table.tableAddress + targets.size() * table.entryWidth);
                    if (table.indexTableAddress != 0 && table.entryCount > 0)
                        state.resolvedTables.emplace_back(table.indexTableAddress,
                                                          table.indexTableAddress +
                                                              static_cast<uint64_t>(table.entryCount));
                }
                if (state.BoundsCheckFallsThroughTo(block.start))
                    state.tableMetAfterBoundsCheck = true;
                // Sized by the index's range: checked once the walk is done.
                const int64_t* cap = state.TableCap(table.branchAddress);
                // A table whose range was withdrawn by an earlier check is not offered for
                // checking again.
                if (table.countFromRange && !targets.empty() &&
                    !(cap != nullptr && *cap == FunctionTrackingState::kRangeWithdrawn))
                    state.rangeTables.push_back({table.branchAddress, block.start, table.factsInherited,
                                                 AnalysisVector<uint64_t>(targets.begin(), targets.end())});
            }
            // Nothing could be decoded here. The address stays marked as visited, so it is not
            // tried again in this walk.
            if (block.instructions.empty())
                continue;
            tree.Insert(block.start, block.end, block.start);
            order.push_back(block.start);
            for (uint64_t s : block.successors) {
                // Plain fall-through is not a branch and must not make a leader. After a table
                // jump a target equal to block.end is a real branch, since such a jump does not
                // fall through.
                if (!(s == block.end && !block.unresolvedIndirectJump))
                    state.branchTargets.push_back(s);
                if (visited.count(s) == 0 && inside(s))
                    work.push_back(s);
            }
            result.blocks[block.start] = std::move(block);
        }
    };

    // The function's own start is walked to the end before the extra entries, which then split or
    // add to the blocks found.
    work.push_back(functionStart);
    state.branchTargets.push_back(functionStart);
    processWorklist();

    work.assign(entries.begin(), entries.end());
    state.branchTargets.insert(state.branchTargets.end(), entries.begin(), entries.end());
    // Blocks reached from the function's own start count as already offered, so the callback sees
    // only those found from the extra entries on. Without entries the loop does not run and the
    // callback is not asked.
    size_t offered = order.size();
    while (!work.empty()) {
        processWorklist();
        if (callback != nullptr) {
            for (; offered < order.size(); ++offered) {
                auto it = result.blocks.find(order[offered]);
                if (it == result.blocks.end())
                    continue;
                // An address returned here puts work back on the list, and the outer loop
                // continues until neither the walk nor the callback adds more.
                if (std::optional<uint64_t> next = (*callback)(it->second)) {
                    work.push_back(*next);
                    state.branchTargets.push_back(*next);
                }
            }
        }
    }
}

// Cuts a block in two. The second part takes the later instructions together with the old end,
// successors and ending flags, and the first part becomes a block that just runs on into the
// second.
void BinaryAnalyzer::SplitBlock(BlockRecord& block, uint64_t address, BlockRecord& second)
{
    second = BlockRecord{};
    second.start = address;
    // Relies on the instructions being in address order. One that begins before the address stays
    // in the first part even if it reaches past it.
    auto firstMoved = std::find_if(block.instructions.begin(), block.instructions.end(),
                                   [&](const InstructionRecord& r) { return r.address >= address; });
    second.instructions.assign(firstMoved, block.instructions.end());
    block.instructions.erase(firstMoved, block.instructions.end());
    second.end = block.end;
    second.successors = block.successors;
    second.endsWithoutFallThrough = block.endsWithoutFallThrough;
    second.unresolvedIndirectJump = block.unresolvedIndirectJump;
    second.dependsOnLimit = block.dependsOnLimit;
    // The end comes from the last instruction left, so it may lie beyond the split. With a 5-byte
    // instruction at 0x1004 and a split at 0x1006, the first part ends at 0x1009 and overlaps the
    // second. With no instruction left, the end is the address itself.
    block.end = block.instructions.empty() ? address
                                           : block.instructions.back().address + block.instructions.back().size;
    block.successors.Clear();
    block.successors.Add(address);
    block.endsWithoutFallThrough = false;
    block.unresolvedIndirectJump = false;
}

namespace {

// A stack of decode buffers for each thread, so parallel walks share none. The elements are held
// by pointer, so a buffer in use stays put when a nested lease makes the vector grow.
thread_local std::vector<std::unique_ptr<DecodeScratch>> tlsScratch;
// The number of buffers leased at the moment on this thread, which is also the index of the next
// free one.
thread_local size_t tlsScratchDepth = 0;

} // namespace

DecodeScratch::~DecodeScratch()
{
    if (insn != nullptr)
        cs_free(insn, 1);
}

// Takes the next buffer of the thread, creating it on first use. Nesting is needed because
// decoding one block can lead to decoding another before the first is done.
ScratchLease::ScratchLease(csh handle)
{
    if (tlsScratchDepth == tlsScratch.size()) {
        tlsScratch.push_back(std::make_unique<DecodeScratch>());
        tlsScratch.back()->records.reserve(256);
    }
    scratch_ = tlsScratch[tlsScratchDepth++].get();
    // Allocated once and kept. If it fails the pointer stays null, the caller has to check it, and
    // the next lease tries again.
    if (scratch_->insn == nullptr)
        scratch_->insn = cs_malloc(handle);
    scratch_->records.clear();
}

// Only the depth goes down; the buffer keeps its memory for the next lease. Leases must end in the
// reverse order of their start, which scoped objects do by themselves.
ScratchLease::~ScratchLease()
{
    --tlsScratchDepth;
}

// Lends a scratch buffer to DecodeBlock and copies the instructions into the block at their final
// size. Mode 0 is the real walk; other modes explore ahead. When no instruction buffer can be had,
// the block is empty and WalkFunction drops it.
BlockRecord BinaryAnalyzer::DisassembleBlock(uint64_t start, uint64_t limit, FunctionTrackingState& state, int mode)
{
    ScratchLease scratch(isa_->Handle());
    if (scratch->insn == nullptr) {
        BlockRecord block;
        block.start = start;
        block.end = start;
        Log::Warn(__func__, "Failed to allocate Capstone instruction for block at 0x{:X} - memory allocation failure",
                  start);
        return block;
    }
    BlockRecord block = DecodeBlock(start, limit, state, mode, *scratch);
    if (mode == 0 || scratch->records.empty()) {
        block.instructions.assign(scratch->records.begin(), scratch->records.end());
    } else {
        // Exploration reads only the block's ends: keep its last instruction.
        block.instructions.assign(scratch->records.end() - 1, scratch->records.end());
    }
    return block;
}

// Decodes from start until an instruction ends the block, the limit is reached or the bytes cannot
// be read. Along the way it follows register values and bounds, so that a table jump at the end
// can be sized. Instructions go to the scratch buffer, while tables, facts and data reads go to
// the state.
BlockRecord BinaryAnalyzer::DecodeBlock(uint64_t start, uint64_t limit, FunctionTrackingState& state, int mode,
                                        DecodeScratch& scratch)
{
    cs_insn* const insn = scratch.insn;
    std::vector<InstructionRecord>& records = scratch.records;
    BlockRecord block;
    block.start = start;
    block.end = start;
    const int64_t offset = VaToFileOffset(start);
    if (offset < 0)
        return block;
    // The smaller of what is left of the image and the distance to the limit. A limit at or below
    // start gives 0 instead of wrapping round to a huge unsigned number.
    const uint64_t available = std::min<uint64_t>(image_.size() - static_cast<uint64_t>(offset),
                                                  limit > start ? limit - start : 0);
    if (available == 0)
        return block;

    const InstructionSet& isa = *isa_;
    const csh handle = isa.Handle();
    BlockTrackingState bs = InheritBoundFacts(state, start);
    BlockConstantLists lists;
    // Stays at the block's first byte while code moves on, because ReplayBoundsBlock goes over the
    // block again from its start.
    const uint8_t* const blockCode = image_.data() + offset;
    const uint8_t* code = blockCode;
    size_t size = static_cast<size_t>(available);
    uint64_t address = start;
    // True while the flags still hold the result of a compare, which is what makes a later
    // conditional jump a possible bounds check.
    bool flagCompareLive = false;
    CallTarget lastCall;
    bool previousWasCall = false;

    while (size > 0 && address < limit) {
        const uint64_t insnAddress = address;
        // On success Capstone moves code, size and address past the instruction. On failure it
        // leaves them where they are, so the fallback looks at the same bytes and must advance
        // them itself.
        if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
            // Instructions this Capstone cannot decode but whose control
            // flow is known (ARM64 pointer-authentication branches, udf).
            const UndecodedInstruction unsupported = isa.DecodeUnsupported(code, size);
            if (unsupported.kind == UndecodedInstruction::Kind::None) {
                Log::Warn(__func__, "Disassembly failed at address {:#x}", insnAddress);
                // Undecodable bytes end the block before them, with no successors, so the walk
                // does not go on into them.
                block.end = insnAddress;
                block.successors.Clear();
                return block;
            }
            InstructionRecord rec;
            rec.address = insnAddress;
            rec.size = unsupported.size;
            const size_t len = std::strlen(unsupported.mnemonic);
            std::memcpy(rec.mnemonic, unsupported.mnemonic, len);
            rec.mnemonicLength = static_cast<uint8_t>(len);
            code += unsupported.size;
            size -= unsupported.size;
            address += unsupported.size;
            records.push_back(rec);
            // The trackers did not see this instruction, so a compare or bound from before it can
            // no longer be relied on.
            bs.compareLive = false;
            flagCompareLive = false;
            bs.boundActive = false;
            if (unsupported.kind == UndecodedInstruction::Kind::IndirectCall) {
                previousWasCall = true;
                // The target is unknown, so a breakpoint right after this call is taken as not
                // reached, just as after a call known not to return.
                lastCall = CallTarget{};
                continue;
            }
            block.end = address;
            if (unsupported.kind == UndecodedInstruction::Kind::IndirectJump) {
                block.unresolvedIndirectJump = mode == 0;
            } else {
                // The flag has two meanings. In the real walk it says that nothing follows the
                // block; in exploration it says that the path returns, so only a return sets it
                // there.
                block.endsWithoutFallThrough =
                    mode == 0 || unsupported.kind == UndecodedInstruction::Kind::Return;
            }
            return block;
        }

        InstructionRecord rec;
        isa.FillRecord(*insn, rec);

        // Register tracking and table patterns, in this order.
        if (bs.boundActive) {
            if (state.IsSplitLeader(insnAddress)) {
                // Another path joins: what was known holds no longer.
                bs.boundActive = false;
                bs.tracking = false;
                bs.facts.clear();
                bs.derived.clear();
            } else if (!state.inheritedRanges.empty()) {
                // Moves the end of the inherited range along with the decode. BuildFunctionCfg
                // compares branch targets with this range to find where another path joins.
                state.inheritedRanges.back().second = insnAddress;
            }
        }
        // Bounds are worked out only once a compare is followed by a fitting branch. The replay
        // then goes over the instructions already passed, which saves full tracking in blocks
        // without a bounds check.
        if (!bs.boundActive && flagCompareLive && isa.IsBoundsCheckCandidate(*insn))
            isa.ReplayBoundsBlock(blockCode, static_cast<size_t>(insnAddress - start), start, insnAddress, bs);
        isa.TrackJumpTable(imageBase_, *insn, lists, bs, state);
        isa.TrackAddresses(*insn, bs);
        if (!bs.boundActive) {
            // A compare stays live across instructions that leave the flags alone: in cmp, mov, ja
            // the mov keeps it, while an add in its place would end it.
            flagCompareLive = isa.IsCompareForm(*insn) || (flagCompareLive && !isa.ModifiesFlags(*insn));
            // From an instruction that bounds a register's number (a byte
            // zero-extended, a mask) on, values are followed: that number may
            // index a table that no bounds check sizes.
            if (!bs.tracking && isa.SetsRange(*insn)) {
                // Facts from before this point were not kept up to date while tracking was off, so
                // it starts with none.
                bs.facts.clear();
                bs.tracking = true;
            }
            if (bs.tracking)
                isa.TrackValues(*insn, bs);
        } else {
            isa.TrackValues(*insn, bs);
        }
        isa.RecordDataReferences(imageBase_, *insn, lists, state);
        // Only the real walk records data reads; exploration may follow paths that are not the
        // function's own. The range test comes first so that IsCode is asked only for addresses
        // that can be code.
        if (mode == 0 && rec.hasMemoryOperand) {
            const std::optional<uint64_t> accessed = isa.AccessedAddress(*insn);
            if (accessed && *accessed >= codeLow_ && *accessed < codeHigh_ && IsCode(*accessed))
                state.dataReads.push_back(*accessed);
        }
        const CallTarget target = isa.BranchTarget(*insn, lists);

        records.push_back(rec);
        const InstructionClass c = isa.Classify(*insn, rec);
        // rec was copied into the list before it was classified, so the flag is set on the copy.
        records.back().isCall = c.isCall;
        if (c.isCall) {
            lastCall = target;
        }
        // A call does not have to end the block. previousWasCall describes only the instruction
        // directly before, so any other instruction clears it.
        if (!c.endsBlock) {
            previousWasCall = c.isCall;
            continue;
        }

        block.end = address;
        // A far jump is treated as indirect even with an immediate, so that value is not used as a
        // successor.
        const bool indirect = c.isJump && (!rec.hasImmediate || c.isFar);
        if (mode == 0) {
            if (c.noFallThrough) {
                block.endsWithoutFallThrough = true;
            } else if (c.isBreakPoint) {
                // A breakpoint after ordinary code is taken as one that execution passes. After a
                // call it often only marks that the call does not come back, so the walk goes on
                // only when the target is known and returns.
                bool continues = !previousWasCall;
                if (previousWasCall)
                    continues = lastCall.known && CallReturns(lastCall.address, lastCall.throughSlot);
                if (continues) {
                    // Execution goes on after the breakpoint and the
                    // padding the compiler may have put after it.
                    const size_t unit = isa.PaddingUnit();
                    uint64_t next = address;
                    // Skips whole padding units until one differs or cannot be read. The buffer
                    // holds 8 bytes, so a unit must not be longer than that.
                    for (;;) {
                        uint8_t bytes[8];
                        if (!ReadBytes(next, bytes, unit) || !isa.IsPadding(bytes))
                            break;
                        next += unit;
                    }
                    // A next address at or past the limit, or outside the sections, gives the
                    // block no successor.
                    if (next < limit && VaToFileOffset(next) >= 0)
                        block.successors.Add(next);
                }
            } else if (c.isJump) {
                if (indirect) {
                    block.unresolvedIndirectJump = true;
                } else {
                    // The jump's target is added first, then the next address if the jump is
                    // conditional. An unconditional jump has the target as its one successor.
                    block.successors.Add(static_cast<uint64_t>(rec.immediate));
                    if (!c.unconditional)
                        block.successors.Add(address);
                }
            }
        } else {
            if (c.noFallThrough || c.isBreakPoint || indirect) {
                if (isa.FollowsKnownIndirectJumps() && indirect && target.known && !target.throughSlot)
                    block.successors.Add(target.address);
                // In exploration a jump through a known slot, such as a tail call to an import,
                // counts as a return when the function behind it returns.
                bool returns = c.isReturn;
                if (!returns && indirect && target.known && target.throughSlot)
                    returns = CallReturns(target.address, true);
                block.endsWithoutFallThrough = returns;
            } else if (c.isJump) {
                block.successors.Add(static_cast<uint64_t>(rec.immediate));
                if (!c.unconditional)
                    block.successors.Add(address);
            }
        }
        return block;
    }
    // The loop ran out of bytes or reached the limit without an ending instruction. The block gets
    // no successors, and the flag keeps it from being reused under another limit.
    block.end = address;
    block.dependsOnLimit = true;
    state.blockDependsOnLimit = true;
    return block;
}

// Collects address and size of every decoded instruction, sorted by address. Overlapping blocks
// can hold the same instruction, so duplicates occur.
AnalysisVector<std::pair<uint64_t, uint16_t>> InstructionExtents(const FunctionBlocks& function)
{
    AnalysisVector<std::pair<uint64_t, uint16_t>> extents;
    for (const auto& entry : function.blocks)
        for (const InstructionRecord& r : entry.second.instructions)
            extents.emplace_back(r.address, r.size);
    std::sort(extents.begin(), extents.end());
    return extents;
}

// True when the address lies strictly inside an instruction; its first byte does not count. The
// search starts 16 bytes back because an x86 instruction has at most 15 bytes. For an instruction
// of 5 bytes at 0x1000, 0x1003 is inside and 0x1005 is not.
bool InsideAnInstruction(const AnalysisVector<std::pair<uint64_t, uint16_t>>& extents, uint64_t address)
{
    auto it = std::lower_bound(extents.begin(), extents.end(),
                               std::make_pair(address >= 16 ? address - 16 : 0, uint16_t(0)));
    for (; it != extents.end() && it->first < address; ++it)
        if (it->first + it->second > address)
            return true;
    return false;
}

// Turns the walks into one flat list of blocks that may get a probe. Each function is filtered in
// parallel into its own list, then the lists are joined and indexed by start. A block is left out
// when a probe at its start would hit the middle of an instruction or data, or when it is a bare
// jump no other block runs into.
void BinaryAnalyzer::FlattenBlocks()
{
    // Pointers into functionResults_ give the parallel loop something to index. The map must not
    // change until the loop is done.
    std::vector<const FunctionBlocks*> functions;
    functions.reserve(functionResults_.size());
    for (const auto& entry : functionResults_)
        functions.push_back(&entry.second);
    std::vector<AnalysisVector<BasicBlock>> perFunction(functions.size());
    std::vector<size_t> refused(functions.size(), 0);
    const InstructionSet& isa = *isa_;
    // The functions given whose walks are of confirmed code.
    if (trustedWalks_.empty())
        IndexTrustedWalks();
    std::unordered_set<uint64_t> trustedStarts;
    // Counts a walk only if it is the very result now kept for its address, not merely one with
    // the same start.
    for (const TrustedWalk& walk : trustedWalks_)
        if (functionResults_.count(walk.walk->address) != 0 && &functionResults_.at(walk.walk->address) == walk.walk)
            trustedStarts.insert(walk.walk->address);

    const std::string_view tag = __func__;
    ParallelFor(functions.size(), threadCount_, [&](size_t i) {
        const FunctionBlocks& fb = *functions[i];
        AnalysisVector<BasicBlock>& out = perFunction[i];
        try {
            // Instruction extents of every block of the function, to refuse a
            // block start that lies inside another block's instruction.
            const AnalysisVector<std::pair<uint64_t, uint16_t>> extents = InstructionExtents(fb);
            // Size 0 sorts before every real size, so the lower bound lands on the first
            // instruction at this address if there is one.
            auto beginsInstruction = [&](uint64_t a) {
                const auto it = std::lower_bound(extents.begin(), extents.end(), std::make_pair(a, uint16_t(0)));
                return it != extents.end() && it->first == a;
            };
            auto insideInstruction = [&](uint64_t a) {
                auto it = std::lower_bound(extents.begin(), extents.end(),
                                           std::make_pair(a >= 16 ? a - 16 : 0, uint16_t(0)));
                for (; it != extents.end() && it->first < a; ++it)
                    if (it->first + it->second > a)
                        return true;
                return false;
            };
            // The last guard: no probe inside an instruction that another
            // place where code begins starts (the function's own start was
            // settled against them; a branch target, or a line record that
            // no evidence contradicts, inside it that its walk did not decode
            // may still cut a block), nor in data.
            const bool trusted = trustedStarts.count(fb.address) != 0;
            const std::vector<ForeignInstruction> foreign = ForeignInstructions(
                fb.address, fb.address + fb.size, beginsInstruction,
                [&](uint64_t a) { return trusted && insideInstruction(a); }, !settle_);
            // Starts at the last foreign instruction that begins before the address and goes back,
            // since a longer one further back may still reach it. It stops once the distance
            // exceeds the longest instruction. One that begins exactly at the address is no
            // obstacle.
            auto foreignHolding = [&](uint64_t a) -> const ForeignInstruction* {
                auto it = std::lower_bound(foreign.begin(), foreign.end(), a,
                                           [](const ForeignInstruction& f, uint64_t v) { return f.start < v; });
                while (it != foreign.begin()) {
                    --it;
                    if (it->end > a)
                        return &*it;
                    if (a - it->start > kLongestInstruction)
                        break;
                }
                return nullptr;
            };
            // Extents of the blocks by start, each with the furthest end of
            // the blocks that start no later, to find a block start that lies
            // inside an earlier block (one that runs through it).
            AnalysisVector<std::pair<uint64_t, uint64_t>> spans;
            for (const auto& entry : fb.blocks) {
                const BlockRecord& b = entry.second;
                if (!b.instructions.empty())
                    spans.emplace_back(b.start, b.instructions.back().address + b.instructions.back().size);
            }
            std::sort(spans.begin(), spans.end());
            // After this pass each end is the furthest reached so far. With [0x10, 0x50) and
            // [0x20, 0x30) the second end becomes 0x50, so 0x40 is found to be inside by looking
            // at one element only.
            for (size_t k = 1; k < spans.size(); ++k)
                spans[k].second = std::max(spans[k].second, spans[k - 1].second);
            // Looks only at spans that start strictly before the address, so a block does not
            // count as lying inside itself.
            auto insideAnotherBlock = [&](uint64_t a) {
                auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(a, uint64_t(0)));
                return it != spans.begin() && std::prev(it)->second > a;
            };
            out.reserve(fb.blocks.size());
            for (const auto& entry : fb.blocks) {
                const BlockRecord& b = entry.second;
                if (b.instructions.empty())
                    continue;
                if (b.instructions.size() == 1) {
                    // A block that only jumps on gets no probe, unless another
                    // block falls through into it: that block's extent holds
                    // the jump too, and the jump's source line belongs to the
                    // block that starts there, which the jumping paths reach.
                    if (isa.IsBareJump(b.instructions.front(), b.successors.size()) && !insideAnotherBlock(b.start))
                        continue;
                }
                // The first test catches a block made by a split in the middle of an instruction:
                // its start is the split address, but its first instruction begins later.
                if (b.instructions.front().address != b.start || InsideAnInstruction(extents, b.start)) {
                    Log::Warn(tag, "Block at {:#x} in '{}' starts inside an instruction; it gets no probe",
                              b.start, fb.name);
                    continue;
                }
                if (const DataRange* data = DataAt(b.start)) {
                    Log::Warn(tag, "Block at {:#x} in '{}' lies in the data at {:#x} that the code at {:#x} reads; it "
                              "gets no probe",
                              b.start, fb.name, data->start, data->origin);
                    // Each task counts in its own element; the sum goes into repairs_ after the
                    // loop, where no other thread writes.
                    ++refused[i];
                    continue;
                }
                if (const ForeignInstruction* holder = foreignHolding(b.start)) {
                    Log::Warn(tag, "Block at {:#x} in '{}' lies inside the instruction at {:#x} decoded from {:#x}; "
                              "it gets no probe",
                              b.start, fb.name, holder->start, holder->from);
                    ++refused[i];
                    continue;
                }
                BasicBlock bb;
                bb.start = b.start;
                // Taken from the last instruction, not from the block's own end field, so the
                // extent covers exactly what was decoded.
                bb.end = b.instructions.back().address + b.instructions.back().size;
                const uint64_t span = bb.end - bb.start;
                // A span that does not fit in 32 bits is stored as 0 rather than cut to a wrong
                // length.
                bb.byteSize = span > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(span);
                bb.instructionCount = static_cast<uint16_t>(b.instructions.size());
                out.push_back(bb);
            }
        } catch (const std::exception& e) {
            // A function is dropped as a whole, so no half-filtered list reaches the result.
            out.clear();
            Log::Error(tag, "Blocks of function '{}' dropped: {}", fb.name, e.what());
        }
        std::sort(out.begin(), out.end(), [](const BasicBlock& x, const BasicBlock& y) { return x.start < y.start; });
    });

    for (const size_t count : refused)
        repairs_.refusedBlocks += count;
    size_t total = 0;
    for (const auto& v : perFunction)
        total += v.size();
    blockSet_->blocks.reserve(total);
    blockSet_->index.reserve(total);
    // A start belongs to one block. Functions whose ranges overlap could each
    // find a block there (their callers cut such ranges apart first); the
    // block met first keeps it.
    for (const auto& v : perFunction)
        for (const BasicBlock& b : v) {
            // The index maps a start to a position in blocks. It is filled before the push, when
            // the current size is exactly the position the new block will get, and a refused
            // duplicate leaves both containers unchanged.
            if (!blockSet_->index.try_emplace(b.start, blockSet_->blocks.size()).second) {
                Log::Debug(tag, "Block at {:#x} found by two functions; kept once", b.start);
                continue;
            }
            blockSet_->blocks.push_back(b);
        }
}
