// The PDB-based symbol resolver on the fixture images: functions, source
// files and lines of each machine, and how the PDB is found, matched to its
// image or refused.
#include "analysis/SymbolResolver.h"
#include "foundation/Log.h"
#include "foundation/PeHeader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

using TestSupport::Fixture;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct FixtureCase {
    const wchar_t* image;
    uint64_t imageBase;
    // function name -> last element of its source file
    std::map<std::string, std::string> functions;
};

const std::map<std::string, std::string> kSimpleFunctions = {
    {"classify", "simple.c"}, {"sum_to", "simple.c"}, {"emit", "simple.c"}, {"mainCRTStartup", "simple.c"}};

const std::map<std::string, std::string> kCppFunctions = {
    {"mainCRTStartup", "symbols_main.cpp"},
    {"`anonymous namespace'::Walk", "symbols_main.cpp"},
    {"Largest<int>", "symbols_util.h"},
    {"geometry::Accumulator::Add", "symbols_util.cpp"},
    {"geometry::Manhattan", "symbols_util.cpp"},
    {"ScaledLargest", "symbols_util.cpp"},
    {"Largest<long long>", "symbols_util.h"},
};

std::string FileName(const std::string& path)
{
    auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint64_t ImageBaseOf(const fs::path& image)
{
    auto header = Utils::ReadPeHeaderFromFile(image.wstring());
    return header ? header->imageBase : 0;
}

std::set<std::string> FunctionNames(const SymbolDatabase& db)
{
    std::set<std::string> names;
    for (const auto& f : db.GetFunctions())
        names.insert(f.name);
    return names;
}

std::shared_ptr<ISymbolResolver> OpenQuarrow(const fs::path& image)
{
    return SymbolResolver::Create(image.wstring(), ImageBaseOf(image), SymbolResolver::KindQuarrow);
}

// Copies fixture files into a temporary folder under new names.
void CopyAs(const TempDir& dir, const std::wstring& fixture, const std::wstring& name)
{
    fs::copy_file(Fixture(fixture), dir / name, fs::copy_options::overwrite_existing);
}

} // namespace

TEST(SymbolsPdbResolver, FunctionsFilesAndLinesOfEveryFixture)
{
    const FixtureCase cases[] = {
        {L"simple-x64.exe", 0x140000000, kSimpleFunctions},
        {L"simple-arm64.exe", 0x140000000, kSimpleFunctions},
        {L"simple-x86.exe", 0x400000, kSimpleFunctions},
        {L"symbols-cpp-x64.exe", 0x140000000, kCppFunctions},
        {L"symbols-cpp-arm64.exe", 0x140000000, kCppFunctions},
        {L"symbols-cpp-x86.exe", 0x400000, kCppFunctions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << fs::path(c.image).string());
        const fs::path image = Fixture(c.image);
        auto header = Utils::ReadPeHeaderFromFile(image.wstring());
        ASSERT_TRUE(header);
        ASSERT_EQ(header->imageBase, c.imageBase);

        auto resolver = OpenQuarrow(image);
        ASSERT_TRUE(resolver);
        auto db = resolver->Analyze(L"");
        ASSERT_TRUE(db);

        std::map<std::string, std::string> seen;
        std::vector<uint64_t> addresses;
        for (const auto& f : db->GetFunctions()) {
            seen[f.name] = FileName(db->GetSourceFile(f.sourceFile));
            EXPECT_GT(f.size, 0u) << f.name;
            // Procedures lie in .text, the first section, at RVA 0x1000.
            EXPECT_GE(f.address, c.imageBase + 0x1000) << f.name;
            EXPECT_LE(f.address + f.size, c.imageBase + header->sizeOfImage) << f.name;
            for (uint64_t a = f.address; a < f.address + f.size; ++a)
                addresses.push_back(a);
        }
        EXPECT_EQ(seen, c.functions);

        // The first procedure of the first object starts the code section.
        const auto& first = db->GetFunctions().front();
        EXPECT_EQ(first.address, c.imageBase + 0x1000);

        resolver->ResolveSourceLocations(addresses, *db);
        for (const auto& f : db->GetFunctions()) {
            for (uint64_t a = f.address; a < f.address + f.size; ++a) {
                auto location = db->GetSourceLocation(a);
                ASSERT_TRUE(location) << f.name << " +" << (a - f.address);
                EXPECT_GT(location->line, 0u);
                EXPECT_LT(location->line, 80u);
            }
            // The first instruction belongs to the function's own file.
            auto start = db->GetSourceLocation(f.address);
            EXPECT_EQ(start->sourceFile, f.sourceFile) << f.name;
        }
        // Addresses outside the image or outside any line record get nothing.
        std::vector<uint64_t> outside = {c.imageBase - 1, c.imageBase, c.imageBase + 0x2000,
                                         c.imageBase + header->sizeOfImage + 0x100000};
        resolver->ResolveSourceLocations(outside, *db);
        for (uint64_t a : outside)
            EXPECT_FALSE(db->GetSourceLocation(a)) << std::hex << a;
    }
}

TEST(SymbolsPdbResolver, LinesLocatedAtOnceAreThoseLocatedOneByOne)
{
    // Every byte of every function, many times over and shuffled, with
    // addresses outside the image: located in one call (in parts, side by
    // side) and one address per call. The files are interned in the order in
    // which the addresses first name them, either way.
    for (const wchar_t* image : {L"symbols-cpp-x64.exe", L"symbols-cpp-arm64.exe", L"symbols-cpp-x86.exe",
                                 L"simple-x64.exe"}) {
        SCOPED_TRACE(testing::Message() << fs::path(image).string());
        auto resolver = OpenQuarrow(Fixture(image));
        ASSERT_TRUE(resolver);
        auto atOnce = resolver->Analyze(L"");
        auto oneByOne = resolver->Analyze(L"");
        ASSERT_FALSE(atOnce->GetFunctions().empty());
        const uint64_t base = ImageBaseOf(Fixture(image));
        std::vector<uint64_t> addresses = {base - 1, base, ~uint64_t{0}};
        for (uint64_t round = 0; addresses.size() < 24000; ++round) {
            for (const auto& f : atOnce->GetFunctions())
                for (uint64_t a = f.address; a < f.address + f.size; ++a)
                    addresses.push_back(a);
            // A different order each round: reversed, then strided.
            const size_t from = addresses.size() - std::min<size_t>(addresses.size(), 4000);
            if (round % 2 == 1)
                std::reverse(addresses.begin() + static_cast<std::ptrdiff_t>(from), addresses.end());
        }
        for (size_t i = 0; i + 7 < addresses.size(); i += 7)
            std::swap(addresses[i], addresses[addresses.size() - 1 - i]);

        const ISymbolResolver::SourceLines located = resolver->LocateSourceLines(addresses, *atOnce);
        ASSERT_EQ(located.size(), addresses.size());
        size_t withLine = 0;
        for (size_t i = 0; i < addresses.size(); ++i) {
            const ISymbolResolver::SourceLines one =
                resolver->LocateSourceLines(std::span<const uint64_t>(&addresses[i], 1), *oneByOne);
            ASSERT_EQ(one.size(), 1u);
            ASSERT_EQ(located[i].sourceFile, one[0].sourceFile) << std::hex << addresses[i];
            ASSERT_EQ(located[i].line, one[0].line) << std::hex << addresses[i];
            withLine += located[i].sourceFile != 0 ? 1 : 0;
        }
        EXPECT_GT(withLine, addresses.size() / 2);
        EXPECT_EQ(atOnce->GetSourceFiles(), oneByOne->GetSourceFiles());
        EXPECT_TRUE(atOnce->GetLocationTable().empty()) << "nothing recorded";
        EXPECT_FALSE(atOnce->GetSourceLocation(addresses[3]));

        // ResolveSourceLocations records what LocateSourceLines gives.
        resolver->ResolveSourceLocations(addresses, *oneByOne);
        for (size_t i = 0; i < addresses.size(); i += 97) {
            const auto location = oneByOne->GetSourceLocation(addresses[i]);
            ASSERT_EQ(location.has_value(), located[i].sourceFile != 0) << std::hex << addresses[i];
            if (location)
                EXPECT_EQ(location->line, located[i].line);
        }
    }
}

TEST(SymbolsPdbResolver, KnownLinesOfTheSimpleProgram)
{
    // simple.c: classify's body opens on line 14, sum_to's on line 25.
    for (const wchar_t* image : {L"simple-x64.exe", L"simple-arm64.exe", L"simple-x86.exe"}) {
        SCOPED_TRACE(testing::Message() << fs::path(image).string());
        auto resolver = OpenQuarrow(Fixture(image));
        ASSERT_TRUE(resolver);
        auto db = resolver->Analyze(L"");
        std::map<std::string, uint64_t> start;
        for (const auto& f : db->GetFunctions())
            start[f.name] = f.address;
        resolver->ResolveSourceLocations({start["classify"], start["sum_to"]}, *db);
        EXPECT_EQ(db->GetSourceLocation(start["classify"])->line, 14u);
        EXPECT_EQ(db->GetSourceLocation(start["sum_to"])->line, 25u);
        // Addresses are reported against the base given to the factory.
        auto rebased = SymbolResolver::Create(Fixture(image).wstring(), 0x10000000, SymbolResolver::KindQuarrow);
        ASSERT_TRUE(rebased);
        auto rebasedDb = rebased->Analyze(L"");
        for (const auto& f : rebasedDb->GetFunctions())
            EXPECT_EQ(f.address - 0x10000000, start[f.name] - ImageBaseOf(Fixture(image)));
    }
}

TEST(SymbolsPdbResolver, SourceFilterKeepsFunctionsOfMatchingFiles)
{
    auto resolver = OpenQuarrow(Fixture(L"symbols-cpp-x64.exe"));
    ASSERT_TRUE(resolver);
    EXPECT_EQ(FunctionNames(*resolver->Analyze(L"UTIL.CPP")),
              (std::set<std::string>{"geometry::Accumulator::Add", "geometry::Manhattan", "ScaledLargest"}));
    EXPECT_EQ(FunctionNames(*resolver->Analyze(L"symbols_util")).size(), 5u); // .cpp and .h
    EXPECT_TRUE(resolver->Analyze(L"no-such-file")->GetFunctions().empty());
    EXPECT_EQ(resolver->Analyze(L"")->GetFunctions().size(), kCppFunctions.size());
}

TEST(SymbolsPdbResolver, MovedPdbIsFoundThroughTheRecordedFileName)
{
    // moved-x64.exe records C:\quarrow-nowhere\build\moved-x64.pdb.
    TempDir dir;
    CopyAs(dir, L"moved-x64.exe", L"app.exe");
    EXPECT_FALSE(OpenQuarrow(dir / L"app.exe")) << "no PDB anywhere yet";
    CopyAs(dir, L"moved-x64.pdb", L"moved-x64.pdb");
    auto resolver = OpenQuarrow(dir / L"app.exe");
    ASSERT_TRUE(resolver);
    EXPECT_EQ(FunctionNames(*resolver->Analyze(L"")),
              (std::set<std::string>{"classify", "sum_to", "emit", "mainCRTStartup"}));
}

TEST(SymbolsPdbResolver, MismatchedPdbIsRefusedAndTheSearchGoesOn)
{
    {
        // A PDB of another program beside the image is skipped; the PDB at the
        // path the image records is used.
        TempDir dir;
        CopyAs(dir, L"simple-x64.exe", L"app.exe");
        CopyAs(dir, L"symbols-cpp-x64.pdb", L"app.pdb");
        auto resolver = OpenQuarrow(dir / L"app.exe");
        ASSERT_TRUE(resolver);
        EXPECT_EQ(FunctionNames(*resolver->Analyze(L"")),
                  (std::set<std::string>{"classify", "sum_to", "emit", "mainCRTStartup"}));
    }
    {
        // Nothing but stale PDBs: refused. simple-x64.pdb comes from the same
        // source as moved-x64.exe but from another link.
        TempDir dir;
        CopyAs(dir, L"moved-x64.exe", L"app.exe");
        CopyAs(dir, L"simple-x64.pdb", L"app.pdb");
        CopyAs(dir, L"symbols-cpp-x64.pdb", L"moved-x64.pdb");
        EXPECT_FALSE(OpenQuarrow(dir / L"app.exe"));
        CopyAs(dir, L"simple-x64.pdb", L"moved-x64.pdb");
        EXPECT_FALSE(OpenQuarrow(dir / L"app.exe"));
    }
}

TEST(SymbolsPdbResolver, ModuleWithoutDebugDirectoryHasNoPdb)
{
    TempDir dir;
    CopyAs(dir, L"nodebug-x64.exe", L"app.exe");
    auto header = Utils::ReadPeHeaderFromFile((dir / L"app.exe").wstring());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->debugDirectory.size, 0u);
    EXPECT_FALSE(OpenQuarrow(dir / L"app.exe"));
    // A PDB beside it cannot be matched to it and is not used.
    CopyAs(dir, L"simple-x64.pdb", L"app.pdb");
    EXPECT_FALSE(OpenQuarrow(dir / L"app.exe"));
}

TEST(SymbolsPdbResolver, MissingModuleAndUnreadablePdb)
{
    TempDir dir;
    EXPECT_FALSE(OpenQuarrow(dir / L"missing.exe"));
    CopyAs(dir, L"moved-x64.exe", L"app.exe");
    auto bytes = TestSupport::ReadFileBytes(Fixture(L"moved-x64.pdb"));
    TestSupport::WriteFileBytes(dir / L"moved-x64.pdb", bytes.data(), 100);
    EXPECT_FALSE(OpenQuarrow(dir / L"app.exe"));
}

TEST(SymbolsPdbResolver, RecordedNetworkPathIsNeverOpened)
{
    // unc-x64.exe records \\quarrow-nohost\share\unc-x64.pdb; only the file
    // name beside the image is tried.
    TempDir dir;
    CopyAs(dir, L"unc-x64.exe", L"app.exe");
    CopyAs(dir, L"unc-x64.pdb", L"unc-x64.pdb");
    const fs::path log = dir / L"resolver.log";
    Log::Options options;
    options.level = Log::Level::Debug;
    options.file = log.wstring();
    Log::Initialize(options);
    auto resolver = OpenQuarrow(dir / L"app.exe");
    Log::Shutdown();
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver->Analyze(L"")->GetFunctions().size(), 4u);
    const std::string text = TestSupport::ReadFileText(log);
    EXPECT_NE(text.find("Not opening network or device path"), std::string::npos) << text;
    EXPECT_NE(text.find("\\\\quarrow-nohost\\share\\unc-x64.pdb"), std::string::npos) << text;
}

namespace {

// Rewrites the one line entry (offset, flags) of the PDB's line records.
bool PatchLineEntry(std::vector<uint8_t>& pdb, uint32_t offset, uint32_t flags, uint32_t newFlags)
{
    uint8_t pattern[8];
    std::memcpy(pattern, &offset, 4);
    std::memcpy(pattern + 4, &flags, 4);
    size_t found = 0, at = 0;
    for (size_t i = 0; i + sizeof pattern <= pdb.size(); i += 4) {
        if (std::memcmp(pdb.data() + i, pattern, sizeof pattern) == 0) {
            ++found;
            at = i;
        }
    }
    if (found != 1)
        return false;
    std::memcpy(pdb.data() + at + 4, &newFlags, 4);
    return true;
}

} // namespace

TEST(SymbolsPdbResolver, HiddenCodeLinesAreNotSourceLines)
{
    // classify in simple-x64: line 14 at +0, 17 at +4, 19 at +6, 21 at +0x10.
    // Lines 17 and 19 become the hidden-code markers.
    auto pdb = TestSupport::ReadFileBytes(Fixture(L"simple-x64.pdb"));
    ASSERT_TRUE(PatchLineEntry(pdb, 4, 17, 0xFEEFEE));
    ASSERT_TRUE(PatchLineEntry(pdb, 6, 19, 0xF00F00));
    TempDir dir;
    CopyAs(dir, L"simple-x64.exe", L"app.exe");
    TestSupport::WriteFileBytes(dir / L"app.pdb", pdb.data(), pdb.size());
    auto resolver = OpenQuarrow(dir / L"app.exe");
    ASSERT_TRUE(resolver);
    auto db = resolver->Analyze(L"");
    const FunctionInfo* classify = nullptr;
    for (const auto& f : db->GetFunctions())
        classify = f.name == "classify" ? &f : classify;
    ASSERT_TRUE(classify);
    EXPECT_EQ(FileName(db->GetSourceFile(classify->sourceFile)), "simple.c");
    std::vector<uint64_t> addresses;
    for (uint64_t a = classify->address; a < classify->address + 0x12; ++a)
        addresses.push_back(a);
    resolver->ResolveSourceLocations(addresses, *db);
    for (uint64_t d = 0; d < 0x12; ++d) {
        auto location = db->GetSourceLocation(classify->address + d);
        if (d < 4) {
            ASSERT_TRUE(location) << d;
            EXPECT_EQ(location->line, 14u);
        } else if (d < 0x10) {
            EXPECT_FALSE(location) << "hidden code at +" << d << " got line " << location->line;
        } else {
            ASSERT_TRUE(location) << d;
            EXPECT_EQ(location->line, 21u);
        }
    }
}

TEST(SymbolsPdbResolver, KindSelectsTheBackEnd)
{
    // Every kind other than 1 is the PDB reader, which refuses a module
    // without PDB (DbgHelp would still list its exports).
    TempDir dir;
    CopyAs(dir, L"nodebug-x64.exe", L"app.exe");
    for (int kind : {0, 2, -1})
        EXPECT_FALSE(SymbolResolver::Create((dir / L"app.exe").wstring(), 0x140000000, kind)) << kind;
    EXPECT_TRUE(SymbolResolver::Create((dir / L"app.exe").wstring(), 0x140000000, SymbolResolver::KindNative));
}
