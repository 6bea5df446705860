// Every fixture PE and PDB, mutated many thousand times with a fixed seed
// (truncation, random bytes, bit flips and extreme values at header and
// stream-directory offsets), must give results or errors: never a crash, a
// read outside the file or a hang (the ctest timeout).
//
// PDBs are read through file mappings whose size is a multiple of the page
// size, so a read past the end of the file faults instead of going unnoticed.
#include "analysis/SymbolResolver.h"
#include "analysis/pdb/PdbParser.h"
#include "foundation/PeHeader.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using TestSupport::Fixture;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSeed = 0x5eed0f0badf11e5ull;

// What is being tried right now, printed when the program dies.
char g_current[512] = "starting";

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info)
{
    std::fprintf(stderr, "CRASH (exception %#lx) while: %s\n", info->ExceptionRecord->ExceptionCode, g_current);
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;
}

void SetCurrent(const std::string& text)
{
    std::snprintf(g_current, sizeof g_current, "%s", text.c_str());
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

struct Range {
    size_t begin;
    size_t size;
};

// Header and directory regions of a valid PDB: the superblock, the block map,
// the stream directory and the first bytes of every stream.
std::vector<Range> PdbHotRanges(const std::vector<uint8_t>& pdb)
{
    std::vector<Range> ranges{{0, 56}};
    const uint32_t blockSize = U32(pdb, 32);
    const uint32_t directorySize = U32(pdb, 44);
    const uint32_t blockMap = U32(pdb, 52);
    if (blockSize == 0)
        return ranges;
    ranges.push_back({size_t{blockMap} * blockSize, 64});
    const uint32_t directoryBlock = U32(pdb, size_t{blockMap} * blockSize);
    const size_t directory = size_t{directoryBlock} * blockSize;
    ranges.push_back({directory, std::min<size_t>(directorySize, blockSize)});
    const uint32_t streams = U32(pdb, directory);
    size_t blockList = directory + 4 + 4ull * streams;
    for (uint32_t i = 0; i < streams && i < 64; ++i) {
        const uint32_t size = U32(pdb, directory + 4 + 4ull * i);
        if (size == 0 || size == 0xFFFFFFFF)
            continue;
        const uint32_t first = U32(pdb, blockList);
        ranges.push_back({size_t{first} * blockSize, std::min<size_t>(size, 512)});
        blockList += 4ull * ((size + blockSize - 1) / blockSize);
    }
    return ranges;
}

// Header regions of a valid PE: DOS and NT headers, section table, debug
// directory and the CodeView record.
std::vector<Range> PeHotRanges(const std::vector<uint8_t>& pe)
{
    std::vector<Range> ranges{{0, 64}};
    const uint32_t lfanew = U32(pe, 60);
    ranges.push_back({lfanew, 264});
    auto header = Utils::ParsePeHeader(pe.data() + lfanew, pe.size() - lfanew);
    if (!header)
        return ranges;
    const size_t sections = lfanew + header->sectionHeadersOffset;
    ranges.push_back({sections, 40ull * header->numberOfSections});
    for (uint32_t i = 0; i < header->numberOfSections; ++i) {
        const size_t h = sections + 40ull * i;
        const uint32_t va = U32(pe, h + 12), vsize = U32(pe, h + 8), raw = U32(pe, h + 20);
        const uint32_t dir = header->debugDirectory.virtualAddress;
        if (dir >= va && dir < va + vsize) {
            const size_t at = raw + (dir - va);
            ranges.push_back({at, header->debugDirectory.size});
            for (uint32_t e = 0; e + 28 <= header->debugDirectory.size; e += 28)
                ranges.push_back({U32(pe, at + e + 24), 64});
        }
    }
    return ranges;
}

class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    // One mutated copy and a short description of what was done.
    std::vector<uint8_t> Mutate(const std::vector<uint8_t>& original, const std::vector<Range>& hot, std::string& what)
    {
        std::vector<uint8_t> data = original;
        auto hotOffset = [&]() -> size_t {
            const Range& r = hot[Below(hot.size())];
            size_t at = r.begin + Below(std::max<size_t>(r.size, 1));
            return at < data.size() ? at : Below(data.size());
        };
        switch (Below(6)) {
        case 0: { // truncation, often to a whole number of pages
            size_t size = Below(data.size());
            if (Below(2) == 0)
                size &= ~size_t{4095};
            data.resize(size);
            what = "truncated to " + std::to_string(size);
            break;
        }
        case 1: { // random bytes anywhere
            const uint64_t n = 1 + Below(16);
            for (uint64_t i = 0; i < n && !data.empty(); ++i)
                data[Below(data.size())] = static_cast<uint8_t>(rng_());
            what = "random bytes";
            break;
        }
        case 2:
        case 3: { // bit flips at header and directory offsets
            const uint64_t n = 1 + Below(4);
            what = "bit flips at";
            for (uint64_t i = 0; i < n; ++i) {
                const size_t at = hotOffset();
                data[at] ^= static_cast<uint8_t>(1u << Below(8));
                what += " " + std::to_string(at);
            }
            break;
        }
        default: { // extreme 32-bit values at header and directory offsets
            static const uint32_t values[] = {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                              0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x1000, 0xFFFFFFF0};
            const size_t at = hotOffset() & ~size_t{3};
            const uint32_t value = values[Below(std::size(values))];
            if (at + 4 <= data.size())
                std::memcpy(data.data() + at, &value, 4);
            what = "value " + std::to_string(value) + " at " + std::to_string(at);
            break;
        }
        }
        return data;
    }

private:
    std::mt19937_64 rng_;
};

// Runs every operation of the parser and touches every byte it hands out.
uint64_t Exercise(pdb::IPdbParser& parser)
{
    uint64_t checksum = 0;
    auto touch = [&](std::string_view text) {
        for (char c : text)
            checksum += static_cast<uint8_t>(c);
    };
    parser.enumerateFunctions([&](const pdb::FunctionInfo& f) {
        touch(f.name);
        checksum += f.offset + f.codeLength;
        return pdb::CallbackResult::Continue;
    });
    parser.enumerateLines([&](const pdb::LineInfo& l) {
        touch(l.fileName);
        checksum += l.offset + l.lineStart;
        return pdb::CallbackResult::Continue;
    });
    parser.enumerateSourceFiles([&](const pdb::SourceFileInfo& s, uint32_t) {
        touch(s.name);
        return pdb::CallbackResult::Continue;
    });
    const uint32_t modules = parser.getModuleCount();
    for (uint32_t i = 0; i <= modules && i < 4096; ++i)
        touch(parser.getModuleName(i));
    if (auto identity = parser.getIdentity())
        checksum += identity->age;
    return checksum;
}

// Every fixture with a PDB; the module without debug directory has no PDB.
const wchar_t* const kImages[] = {L"simple-x64",        L"simple-arm64",      L"simple-x86",
                                  L"symbols-cpp-x64",   L"symbols-cpp-arm64", L"symbols-cpp-x86",
                                  L"moved-x64",         L"unc-x64"};
const wchar_t* const kImagesWithoutPdb[] = {L"nodebug-x64"};

class PePdbMalformed : public testing::Test {
protected:
    static void SetUpTestSuite() { SetUnhandledExceptionFilter(&ReportCrash); }
};

} // namespace

TEST_F(PePdbMalformed, MutatedPdbsGiveResultsOrErrors)
{
    TempDir dir;
    const fs::path file = dir / L"mutated.pdb";
    Mutator mutator(kSeed);
    uint64_t parsed = 0, refused = 0;
    for (const wchar_t* name : kImages) {
        const auto original = TestSupport::ReadFileBytes(Fixture(std::wstring(name) + L".pdb"));
        const auto hot = PdbHotRanges(original);
        for (int i = 0; i < 1200; ++i) {
            std::string what;
            auto data = mutator.Mutate(original, hot, what);
            SetCurrent(fs::path(name).string() + ".pdb #" + std::to_string(i) + ": " + what);
            TestSupport::WriteFileBytes(file, data.data(), data.size());
            auto parser = pdb::IPdbParser::create(file.wstring());
            if (parser) {
                ++parsed;
                Exercise(*parser.value());
            } else {
                ++refused;
                EXPECT_NE(parser.error(), pdb::Error::Success);
            }
            // The same bytes through the in-memory factory.
            auto fromMemory = pdb::IPdbParser::createFromMemory(data.data(), data.size());
            EXPECT_EQ(static_cast<bool>(fromMemory), static_cast<bool>(parser)) << g_current;
            if (fromMemory)
                Exercise(*fromMemory.value());
        }
    }
    // Both outcomes must be common, or the mutations miss the point.
    EXPECT_GT(parsed, 1000u);
    EXPECT_GT(refused, 1000u);
    std::printf("mutated PDBs: %llu parsed, %llu refused\n", static_cast<unsigned long long>(parsed),
                static_cast<unsigned long long>(refused));
}

TEST_F(PePdbMalformed, MutatedPeHeadersGiveResultsOrNothing)
{
    TempDir dir;
    const fs::path file = dir / L"mutated.exe";
    Mutator mutator(kSeed + 1);
    uint64_t parsed = 0, refused = 0;
    std::vector<const wchar_t*> images(std::begin(kImages), std::end(kImages));
    images.insert(images.end(), std::begin(kImagesWithoutPdb), std::end(kImagesWithoutPdb));
    for (const wchar_t* name : images) {
        const auto original = TestSupport::ReadFileBytes(Fixture(std::wstring(name) + L".exe"));
        const auto hot = PeHotRanges(original);
        for (int i = 0; i < 800; ++i) {
            std::string what;
            auto data = mutator.Mutate(original, hot, what);
            SetCurrent(fs::path(name).string() + ".exe #" + std::to_string(i) + ": " + what);
            TestSupport::WriteFileBytes(file, data.data(), data.size());
            auto header = Utils::ReadPeHeaderFromFile(file.wstring());
            header ? ++parsed : ++refused;
            // The buffer form over every start offset near the NT headers.
            const uint32_t lfanew = U32(data, 60);
            if (lfanew < data.size())
                Utils::ParsePeHeader(data.data() + lfanew, data.size() - lfanew);
            Utils::ParsePeHeader(data.data(), data.size());
        }
    }
    EXPECT_GT(parsed, 500u);
    EXPECT_GT(refused, 500u);
}

TEST_F(PePdbMalformed, ResolverOnMutatedImagesAndPdbs)
{
    // The whole resolver path: the PDB search reads the section table, the
    // debug directory and the CodeView record of the image, then the PDB.
    TempDir dir;
    Mutator mutator(kSeed + 2);
    uint64_t resolved = 0;
    for (const wchar_t* name : kImages) {
        const auto exe = TestSupport::ReadFileBytes(Fixture(std::wstring(name) + L".exe"));
        const auto pdb = TestSupport::ReadFileBytes(Fixture(std::wstring(name) + L".pdb"));
        const auto exeHot = PeHotRanges(exe);
        const auto pdbHot = PdbHotRanges(pdb);
        for (int i = 0; i < 240; ++i) {
            std::string what;
            const bool mutateImage = i % 2 == 0;
            auto exeData = mutateImage ? mutator.Mutate(exe, exeHot, what) : exe;
            auto pdbData = mutateImage ? pdb : mutator.Mutate(pdb, pdbHot, what);
            SetCurrent(fs::path(name).string() + (mutateImage ? ".exe #" : ".pdb #") + std::to_string(i) + ": " +
                       what);
            TestSupport::WriteFileBytes(dir / L"app.exe", exeData.data(), exeData.size());
            TestSupport::WriteFileBytes(dir / L"app.pdb", pdbData.data(), pdbData.size());
            auto resolver = SymbolResolver::Create((dir / L"app.exe").wstring(), 0x140000000,
                                                   SymbolResolver::KindQuarrow);
            if (!resolver)
                continue;
            ++resolved;
            auto db = resolver->Analyze(L"");
            std::vector<uint64_t> addresses;
            for (const auto& f : db->GetFunctions()) {
                for (uint64_t a = f.address; a < f.address + std::min<uint64_t>(f.size, 4096); ++a)
                    addresses.push_back(a);
            }
            for (int k = 0; k < 64; ++k)
                addresses.push_back(0x140000000 + mutator.Below(0x10000));
            resolver->ResolveSourceLocations(addresses, *db);
        }
    }
    EXPECT_GT(resolved, 300u);
}
