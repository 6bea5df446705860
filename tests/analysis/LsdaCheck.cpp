// lsda_check: prints what the analysis reads from the gcc-style exception
// tables of one image, for run_lsda_oracle.sh to hold against llvm-dwarfdump,
// llvm-readobj and the compiler's own labels.
//   lsda_check <image> <function>
// prints
//   fde <begin> <end> <lsda>    every FDE with an LSDA (32-bit images)
//   lsda <function> <address>   every function of the PDB whose unwind
//                               handler data parses as an LSDA (x64)
//   function <address> <size>   the named function
//   pad <address>               its landing pads, as the analysis adds them
//   block <address>             its block starts
// Addresses in lower-case hex without 0x.

#include "BlocksTestSupport.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/GccExceptionTables.h"
#include "analysis/arch/InstructionSet.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lsda_check <image> <function>\n");
        return 2;
    }
    const std::wstring wideName(argv[2]);
    const std::string name(wideName.begin(), wideName.end());
    BlocksTest::ImageAnalysis analysis = BlocksTest::AnalyzeImage(argv[1], 1);
    if (!analysis.analyzed || !analysis.blocks) {
        std::fprintf(stderr, "lsda_check: the image was not analysed\n");
        return 1;
    }
    const BinaryAnalyzer& image = *analysis.analyzer;
    const InstructionSet& isa = InstructionSetFor(image.GetMachineKind());
    if (const GccEh::FrameIndex* index = image.GetFrameIndex())
        for (const GccEh::FrameEntry& e : index->Entries())
            std::printf("fde %llx %llx %llx\n", static_cast<unsigned long long>(e.begin),
                        static_cast<unsigned long long>(e.end), static_cast<unsigned long long>(e.lsda));
    if (image.GetMachineKind() == MachineKind::X64) {
        for (const FunctionInfo& f : analysis.functions) {
            const uint64_t rva = f.address - image.GetImageBase();
            const std::optional<uint64_t> entry = image.RuntimeFunctionAtOrBefore(rva);
            const std::optional<uint32_t> begin = entry ? image.ReadU32(*entry) : std::nullopt;
            const std::optional<uint32_t> end = entry ? image.ReadU32(*entry + 4) : std::nullopt;
            if (!begin || !end || *begin != rva)
                continue;
            const std::optional<uint64_t> data = isa.HandlerData(image, *entry);
            size_t available = 0;
            const uint8_t* bytes = data ? image.FileBytesAt(*data, available) : nullptr;
            if (bytes != nullptr && GccEh::ParseLsda(std::span<const uint8_t>(bytes, available), *data, f.address,
                                                     *end - *begin, 8))
                std::printf("lsda %llx %llx\n", static_cast<unsigned long long>(f.address),
                            static_cast<unsigned long long>(*data));
        }
    }
    const FunctionInfo* function = nullptr;
    for (const FunctionInfo& f : analysis.functions)
        if (f.name == name)
            function = &f;
    if (function == nullptr) {
        std::fprintf(stderr, "lsda_check: no function %s\n", name.c_str());
        return 1;
    }
    std::printf("function %llx %llx\n", static_cast<unsigned long long>(function->address),
                static_cast<unsigned long long>(function->size));
    for (uint64_t pad : GccEh::LandingPadEntries(image, isa, *function))
        std::printf("pad %llx\n", static_cast<unsigned long long>(pad));
    std::set<uint64_t> starts;
    for (const BasicBlock& b : analysis.blocks->blocks)
        if (b.start >= function->address && b.start < function->address + function->size)
            starts.insert(b.start);
    for (uint64_t s : starts)
        std::printf("block %llx\n", static_cast<unsigned long long>(s));
    return 0;
}
