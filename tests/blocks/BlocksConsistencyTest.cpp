// Whole-image consistency of the basic blocks against an independent
// disassembler. run_consistency.sh picks the largest test executable of the
// build, has this program list its functions, lists the image with native
// `llvm-objdump -d` (and, on their own, the functions whose start that
// linear listing lost step over), and runs this program again with the
// listings (Windows paths in QUARROW_BLOCKS_* variables).
//
// For every analysed function: every block start is an instruction boundary
// of the listing, blocks lie inside their function, and two blocks either do
// not overlap or one contains the other.

#include "BlocksTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Addresses of the instructions of `llvm-objdump -d --no-show-raw-insn`
// listings (several may be concatenated).
std::unordered_set<uint64_t> ReadListing(const std::string& path)
{
    std::unordered_set<uint64_t> boundaries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        uint64_t address = 0;
        while (j < line.size() && isxdigit(static_cast<unsigned char>(line[j]))) {
            const char c = line[j];
            address = address * 16 + static_cast<uint64_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++j;
        }
        if (j > i && j < line.size() && line[j] == ':' && line.find("<unknown>") == std::string::npos)
            boundaries.insert(address);
    }
    return boundaries;
}

// Phase 1: the functions to disassemble, one "start stop" line each (hex).
TEST(BlocksConsistency, ListFunctions)
{
    const std::string image = Env("QUARROW_BLOCKS_IMAGE");
    const std::string out = Env("QUARROW_BLOCKS_FUNCTIONS_OUT");
    if (out.empty())
        GTEST_SKIP() << "listing phase only";
    const std::vector<FunctionInfo> functions = BlocksTest::LoadFunctions(std::filesystem::path(image));
    ASSERT_FALSE(functions.empty()) << image;
    std::ofstream file(out, std::ios::binary);
    for (const FunctionInfo& f : functions)
        file << fmt::format("{:#x} {:#x}\n", f.address, f.address + f.size);
    ASSERT_TRUE(file.good());
}

// Phase 2: the blocks against the per-function listings.
TEST(BlocksConsistency, BlocksOfTheLargestTestExecutableAgreeWithLlvmObjdump)
{
    const std::string image = Env("QUARROW_BLOCKS_IMAGE");
    const std::string listing = Env("QUARROW_BLOCKS_LISTING");
    if (listing.empty())
        GTEST_SKIP() << "checking phase only";
    ASSERT_FALSE(image.empty());
    const std::unordered_set<uint64_t> linear = ReadListing(listing);
    ASSERT_GT(linear.size(), 1000u) << "listing " << listing;
    // Functions the linear listing lost step in, and their own listings.
    const std::unordered_set<uint64_t> separate = ReadListing(Env("QUARROW_BLOCKS_SEPARATE_LISTING"));
    std::unordered_set<uint64_t> separateFunctions;
    {
        std::ifstream in(Env("QUARROW_BLOCKS_SEPARATE_FUNCTIONS"));
        std::string start, stop;
        while (in >> start >> stop)
            separateFunctions.insert(std::stoull(start, nullptr, 16));
    }

    BlocksTest::ImageAnalysis analysis = BlocksTest::AnalyzeImage(std::filesystem::path(image));
    ASSERT_TRUE(analysis.analyzed) << image;
    ASSERT_TRUE(analysis.blocks);
    std::vector<FunctionInfo> functions = analysis.functions;
    std::sort(functions.begin(), functions.end(),
              [](const FunctionInfo& a, const FunctionInfo& b) { return a.address < b.address; });
    std::cout << "image " << image << ": " << functions.size() << " functions, " << analysis.blocks->blocks.size()
              << " blocks, " << linear.size() << " listed instructions, " << separateFunctions.size()
              << " functions listed on their own\n";

    // Blocks by the function that holds their start.
    std::vector<std::vector<BasicBlock>> byFunction(functions.size());
    size_t notBoundary = 0, outside = 0, overlapping = 0, reported = 0;
    auto report = [&](const std::string& what) {
        if (reported++ < 25)
            ADD_FAILURE() << what;
    };
    for (const BasicBlock& b : analysis.blocks->blocks) {
        auto it = std::upper_bound(functions.begin(), functions.end(), b.start,
                                   [](uint64_t a, const FunctionInfo& f) { return a < f.address; });
        bool placed = false;
        const FunctionInfo* owner = nullptr;
        // The nearest function at or below the start that holds it.
        while (it != functions.begin()) {
            --it;
            if (b.start < it->address + it->size) {
                if (b.end > it->address + it->size) {
                    ++outside;
                    report(fmt::format("block {:#x}-{:#x} runs past the end of '{}' ({:#x}+{:#x})", b.start, b.end,
                                       it->name, it->address, it->size));
                }
                byFunction[static_cast<size_t>(it - functions.begin())].push_back(b);
                placed = true;
                owner = &*it;
                break;
            }
            if (it->address + 0x100000 < b.start)
                break;
        }
        if (!placed) {
            ++outside;
            report(fmt::format("block {:#x} lies in no function", b.start));
        }
        const bool own = owner != nullptr && separateFunctions.count(owner->address) != 0;
        if ((own ? separate : linear).count(b.start) == 0) {
            ++notBoundary;
            report(fmt::format("block start {:#x} is not an instruction boundary of the listing", b.start));
        }
    }
    for (size_t f = 0; f < byFunction.size(); ++f) {
        std::vector<BasicBlock>& blocks = byFunction[f];
        std::sort(blocks.begin(), blocks.end(), [](const BasicBlock& a, const BasicBlock& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::vector<BasicBlock> open;
        for (const BasicBlock& b : blocks) {
            while (!open.empty() && open.back().end <= b.start)
                open.pop_back();
            if (!open.empty() && b.end > open.back().end) {
                ++overlapping;
                report(fmt::format("blocks {:#x}-{:#x} and {:#x}-{:#x} of '{}' overlap without nesting",
                                   open.back().start, open.back().end, b.start, b.end, functions[f].name));
            }
            open.push_back(b);
        }
    }
    EXPECT_EQ(notBoundary, 0u);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(overlapping, 0u);
}

} // namespace
