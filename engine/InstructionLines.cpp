#include "engine/InstructionLines.h"

#include "foundation/ParallelFor.h"

#include <algorithm>

namespace Engine {

namespace {

bool ByAddress(const AddressLocation& a, const AddressLocation& b)
{
    return a.address < b.address;
}

bool SameAddress(const AddressLocation& a, const AddressLocation& b)
{
    return a.address == b.address;
}

// Whether the table (by address) holds the address, searching from `at`,
// which moves to the first entry not below it: for addresses asked in
// ascending order, in steps that double from the previous answer.
bool HoldsFrom(const SymbolDatabase::LocationTable& table, size_t& at, uint64_t address)
{
    size_t low = at;
    size_t high = at;
    for (size_t step = 1; high < table.size() && table[high].address < address; step *= 2) {
        low = high + 1;
        high += step;
    }
    high = std::min(high, table.size());
    at = static_cast<size_t>(std::lower_bound(table.begin() + static_cast<std::ptrdiff_t>(low),
                                              table.begin() + static_cast<std::ptrdiff_t>(high), address,
                                              [](const AddressLocation& e, uint64_t a) { return e.address < a; }) -
                             table.begin());
    return at < table.size() && table[at].address == address;
}

} // namespace

SymbolDatabase::LocationTable LinesByAddress(InstructionRuns runs, std::span<const uint64_t> addresses,
                                             std::span<const SourceLocation> located)
{
    // By start, each run's instructions in their order: ascending, but for
    // an instruction at or below one already taken (a block that starts
    // inside another, one instruction in two functions), which is set aside
    // and merged in afterwards. Each range of runs is counted first, then
    // written at its place; it starts above the largest address of the
    // ranges before it.
    std::sort(runs.begin(), runs.end(), [](const InstructionRun& a, const InstructionRun& b) {
        return a.start != b.start ? a.start < b.start : a.first < b.first;
    });
    const Platform::Ranges ranges = Platform::SplitRanges(runs.size(), 256);
    auto forEachLocated = [&](size_t first, size_t last, auto&& visit) {
        for (size_t r = first; r < last; ++r)
            for (size_t i = runs[r].first; i < runs[r].first + runs[r].count; ++i)
                if (located[i].sourceFile != 0)
                    visit(i);
    };
    std::vector<uint64_t> above(ranges.parts + 1, 0);  // the largest address of the ranges before
    std::vector<char> anyBefore(ranges.parts + 1, 0);
    Platform::ParallelForRanges(ranges, [&](size_t range, size_t first, size_t last) {
        uint64_t highest = 0;
        bool any = false;
        forEachLocated(first, last, [&](size_t i) {
            highest = std::max(highest, addresses[i]);
            any = true;
        });
        above[range + 1] = highest;
        anyBefore[range + 1] = any ? 1 : 0;
    });
    for (size_t r = 0; r < ranges.parts; ++r) {
        if (anyBefore[r] && (!anyBefore[r + 1] || above[r] > above[r + 1]))
            above[r + 1] = above[r];
        anyBefore[r + 1] = anyBefore[r + 1] || anyBefore[r];
    }
    std::vector<size_t> placed(ranges.parts + 1, 0);
    std::vector<std::vector<AddressLocation>> aside(ranges.parts);
    auto walk = [&](size_t range, size_t first, size_t last, AddressLocation* out) {
        bool any = anyBefore[range] != 0;
        uint64_t highest = above[range];
        size_t n = 0;
        forEachLocated(first, last, [&](size_t i) {
            const uint64_t address = addresses[i];
            if (any && address <= highest) {
                if (out)
                    aside[range].push_back({address, located[i]});
                return;
            }
            any = true;
            highest = address;
            if (out)
                out[n] = {address, located[i]};
            ++n;
        });
        return n;
    };
    Platform::ParallelForRanges(ranges, [&](size_t range, size_t first, size_t last) {
        placed[range + 1] = walk(range, first, last, nullptr);
    });
    for (size_t r = 0; r < ranges.parts; ++r)
        placed[r + 1] += placed[r];
    SymbolDatabase::LocationTable table(placed.back());
    Platform::ParallelForRanges(ranges, [&](size_t range, size_t first, size_t last) {
        walk(range, first, last, table.data() + placed[range]);
    });

    // The instructions set aside that the table does not hold yet, range
    // by range side by side.
    Platform::ParallelFor(aside.size(), 0, [&](size_t range) {
        std::vector<AddressLocation>& set = aside[range];
        std::sort(set.begin(), set.end(), ByAddress);
        set.erase(std::unique(set.begin(), set.end(), SameAddress), set.end());
        size_t at = 0;
        set.erase(std::remove_if(set.begin(), set.end(),
                                 [&](const AddressLocation& entry) { return HoldsFrom(table, at, entry.address); }),
                  set.end());
    });
    std::vector<AddressLocation> extra;
    for (const auto& set : aside)
        extra.insert(extra.end(), set.begin(), set.end());
    std::sort(extra.begin(), extra.end(), ByAddress);
    extra.erase(std::unique(extra.begin(), extra.end(), SameAddress), extra.end());
    if (!extra.empty()) {
        const auto middle = static_cast<std::ptrdiff_t>(table.size());
        table.insert(table.end(), extra.begin(), extra.end());
        std::inplace_merge(table.begin(), table.begin() + middle, table.end(), ByAddress);
    }
    return table;
}

} // namespace Engine
