#pragma once
// Shared by the block analysis tests: analyse an image with the functions its
// PDB lists, as the engine does.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace BlocksTest {

struct ImageAnalysis {
    bool analyzed = false;
    uint64_t imageBase = 0;
    std::vector<FunctionInfo> functions;
    std::unique_ptr<BinaryAnalyzer> analyzer;
    std::unique_ptr<BasicBlockSet> blocks;
};

// Functions from the image's PDB (quarrow's own reader); functions of size 0
// and duplicates at one address are left out.
std::vector<FunctionInfo> LoadFunctions(const std::filesystem::path& image);

// Analyses the image with threads (0: the system pool).
ImageAnalysis AnalyzeImage(const std::filesystem::path& image, unsigned threads = 0);

// Block starts of one function, sorted, as offsets from the function's start.
std::vector<uint64_t> BlockOffsets(const ImageAnalysis& analysis, const std::string& functionName);

} // namespace BlocksTest
