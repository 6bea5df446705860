// The table of the instructions' lines by address, as the tracker gives it
// to the symbol database: from blocks in any order, overlapping or not,
// against an ordered map of the same instructions.

#include "engine/InstructionLines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

// The one location of an address; a file of 0 (no location) for every fifth.
SourceLocation LocationOf(uint64_t address)
{
    return {address % 5 == 0 ? 0 : address % 7 + 1, static_cast<uint32_t>(address / 3)};
}

struct Blocks {
    Engine::InstructionRuns runs;
    std::vector<uint64_t> addresses;
    std::vector<SourceLocation> located;

    void Add(std::vector<uint64_t> instructions)
    {
        runs.push_back({instructions.front(), addresses.size(), instructions.size()});
        for (const uint64_t address : instructions) {
            addresses.push_back(address);
            located.push_back(LocationOf(address));
        }
    }
};

// What the table must hold: every located address once, by address.
std::vector<uint64_t> Expected(const Blocks& blocks)
{
    std::map<uint64_t, SourceLocation> lines;
    for (size_t i = 0; i < blocks.addresses.size(); ++i)
        if (blocks.located[i].sourceFile != 0)
            lines.emplace(blocks.addresses[i], blocks.located[i]);
    std::vector<uint64_t> addresses;
    for (const auto& [address, location] : lines)
        addresses.push_back(address);
    return addresses;
}

void Check(const Blocks& blocks)
{
    const SymbolDatabase::LocationTable table = Engine::LinesByAddress(blocks.runs, blocks.addresses, blocks.located);
    std::vector<uint64_t> got;
    for (const AddressLocation& entry : table) {
        got.push_back(entry.address);
        const SourceLocation want = LocationOf(entry.address);
        ASSERT_EQ(entry.location.sourceFile, want.sourceFile) << std::hex << entry.address;
        ASSERT_EQ(entry.location.line, want.line) << std::hex << entry.address;
    }
    EXPECT_EQ(got, Expected(blocks));
}

} // namespace

TEST(InstructionLines, BlocksInAnyOrderAndOverlapping)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint64_t>> blocks;
    };
    const Case cases[] = {
        {"none", {}},
        {"one block", {{0x11, 0x12, 0x13}}},
        {"disjoint blocks out of order", {{0x21, 0x23}, {0x11, 0x13, 0x16}, {0x31}}},
        {"a block inside another", {{0x11, 0x12, 0x13, 0x14, 0x16}, {0x13, 0x14, 0x16}}},
        {"the inner block first", {{0x13, 0x14, 0x16}, {0x11, 0x12, 0x13, 0x14, 0x16}}},
        {"one block in two functions", {{0x11, 0x12}, {0x11, 0x12}, {0x11, 0x12}}},
        {"interleaved instructions", {{0x11, 0x13, 0x16, 0x19}, {0x12, 0x14, 0x17}, {0x18, 0x1b}}},
        {"a block past the one that follows", {{0x11, 0x12, 0x33, 0x34}, {0x21, 0x22}, {0x31, 0x32, 0x33}}},
        {"nothing located", {{0x0a, 0x0f, 0x14}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Blocks blocks;
        for (const auto& instructions : c.blocks)
            blocks.Add(instructions);
        Check(blocks);
    }
}

TEST(InstructionLines, ManyBlocksSideBySide)
{
    // Enough blocks for many ranges, with blocks that reach into the ones
    // after them, copies of earlier blocks and instructions between others.
    std::mt19937_64 random(7);
    Blocks blocks;
    uint64_t start = 0x140001000;
    for (int b = 0; b < 40000; ++b) {
        std::vector<uint64_t> instructions;
        const int n = 1 + static_cast<int>(random() % 9);
        uint64_t address = start;
        for (int i = 0; i < n; ++i) {
            instructions.push_back(address);
            address += 1 + random() % 6;
        }
        blocks.Add(instructions);
        switch (random() % 16) {
        case 0:  // the same block again
            blocks.Add(instructions);
            break;
        case 1:  // a block that starts one byte later, between the instructions
            for (uint64_t& a : instructions)
                ++a;
            blocks.Add(instructions);
            break;
        case 2:  // the next block starts inside this one
            address = start + 1 + random() % 3;
            break;
        default:
            break;
        }
        start = address;
    }
    Check(blocks);
}
