/*
 * Builds what the block tests inspect: the functions listed by an image's symbols go into a
 * BinaryAnalyzer, and the function list, the analyzer and its blocks come back together in one
 * ImageAnalysis. BlockOffsets then reads that result by function name. The analyzer must be
 * configured before AnalyzeFile, and its blocks are taken after it.
 */
#include "BlocksTestSupport.h"

#include <algorithm>
#include <unordered_set>

namespace BlocksTest {

std::vector<FunctionInfo> LoadFunctions(const std::filesystem::path& image)
{
    const std::wstring path = image.wstring();
    const uint64_t base = BinaryAnalyzer::ReadImageBase(path);
    std::shared_ptr<ISymbolResolver> resolver = SymbolResolver::Create(path, base, SymbolResolver::KindQuarrow);
    if (!resolver)
        return {};
    std::unique_ptr<SymbolDatabase> database = resolver->Analyze(L"");
    if (!database)
        return {};
    std::vector<FunctionInfo> functions;
    std::unordered_set<uint64_t> seen;
    // insert().second is true for the first entry at an address, so of several names sharing one
    // address the first listed is kept and the others cannot be looked up later.
    for (const FunctionInfo& f : database->GetFunctions())
        if (f.size != 0 && seen.insert(f.address).second)
            functions.push_back(f);
    return functions;
}

ImageAnalysis AnalyzeImage(const std::filesystem::path& image, unsigned threads)
{
    ImageAnalysis result;
    result.functions = LoadFunctions(image);
    std::unordered_set<uint64_t> noReturn;
    for (const FunctionInfo& f : result.functions)
        if (BinaryAnalyzer::IsNoReturnName(f.name))
            noReturn.insert(f.address);
    result.analyzer = std::make_unique<BinaryAnalyzer>();
    result.analyzer->SetThreadCount(threads);
    if (!result.functions.empty())
        result.analyzer->SetFunctions(result.functions);
    result.analyzer->SetNoReturnFunctions(std::move(noReturn));
    result.analyzed = result.analyzer->AnalyzeFile(image.wstring());
    result.imageBase = result.analyzer->GetImageBase();
    result.blocks = result.analyzer->TakeBasicBlocks();
    return result;
}

std::vector<uint64_t> BlockOffsets(const ImageAnalysis& analysis, const std::string& functionName)
{
    const FunctionInfo* function = nullptr;
    for (const FunctionInfo& f : analysis.functions)
        if (f.name == functionName)
            function = &f;
    std::vector<uint64_t> offsets;
    // The marker keeps a misspelt name or a run without blocks from matching an expected empty
    // list.
    if (function == nullptr || !analysis.blocks)
        return {0xDEADu};  // no such function
    // Half-open: a function at 0x1000 of size 0x20 owns starts 0x1000 to 0x101F, giving offsets 0
    // to 0x1F.
    for (const BasicBlock& b : analysis.blocks->blocks)
        if (b.start >= function->address && b.start < function->address + function->size)
            offsets.push_back(b.start - function->address);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

} // namespace BlocksTest
