// The DbgHelp resolver (Wine's DbgHelp here) against the PDB resolver on the
// same image: the same functions and the same line of every byte of them.
#include "analysis/SymbolResolver.h"
#include "foundation/PeHeader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

using TestSupport::Fixture;
namespace fs = std::filesystem;

namespace {

std::string FileName(const std::string& path)
{
    auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct Resolved {
    std::map<std::string, std::tuple<uint64_t, uint64_t, std::string>> functions; // name -> address, size, file
    std::map<uint64_t, std::pair<std::string, uint32_t>> lines;                     // address -> file, line
};

Resolved Resolve(const fs::path& image, int kind)
{
    auto header = Utils::ReadPeHeaderFromFile(image.wstring());
    EXPECT_TRUE(header);
    auto resolver = SymbolResolver::Create(image.wstring(), header ? header->imageBase : 0, kind);
    EXPECT_TRUE(resolver) << "kind " << kind;
    Resolved result;
    if (!resolver)
        return result;
    auto db = resolver->Analyze(L"");
    std::vector<uint64_t> addresses;
    for (const auto& f : db->GetFunctions()) {
        EXPECT_EQ(result.functions.count(f.name), 0u) << "listed twice: " << f.name << " (kind " << kind << ")";
        result.functions[f.name] = {f.address, f.size, FileName(db->GetSourceFile(f.sourceFile))};
        for (uint64_t a = f.address; a < f.address + f.size; ++a)
            addresses.push_back(a);
    }
    resolver->ResolveSourceLocations(addresses, *db);
    for (uint64_t a : addresses) {
        if (auto location = db->GetSourceLocation(a))
            result.lines[a] = {FileName(db->GetSourceFile(location->sourceFile)), location->line};
    }
    return result;
}

} // namespace

TEST(SymbolsDbgHelp, SameFunctionsAndLinesAsThePdbResolver)
{
    for (const wchar_t* image : {L"simple-x64.exe", L"symbols-cpp-x64.exe"}) {
        SCOPED_TRACE(testing::Message() << fs::path(image).string());
        const Resolved own = Resolve(Fixture(image), SymbolResolver::KindQuarrow);
        Resolved native = Resolve(Fixture(image), SymbolResolver::KindNative);
        ASSERT_FALSE(own.functions.empty());

        // DbgHelp also lists the import thunks (public symbols with a size);
        // every procedure of the PDB must be there with the same address and
        // size (not shrunk to the size-1 public symbol at the same address).
        for (const auto& [name, info] : own.functions) {
            auto it = native.functions.find(name);
            ASSERT_NE(it, native.functions.end()) << name;
            EXPECT_EQ(it->second, info) << name;
        }
        for (const auto& [name, info] : native.functions) {
            if (own.functions.count(name) == 0)
                EXPECT_EQ(std::get<2>(info), "") << "extra function with a source file: " << name;
        }
        for (const auto& [address, line] : own.lines) {
            auto it = native.lines.find(address);
            ASSERT_NE(it, native.lines.end()) << std::hex << address;
            EXPECT_EQ(it->second, line) << std::hex << address;
        }
        EXPECT_GT(own.lines.size(), 50u);
    }
}

// Where the line records say source lines begin, as the analysis holds
// functions against them: the same addresses from both resolvers (DbgHelp's
// wide enumeration is a stub in Wine that ends the process).
TEST(SymbolsDbgHelp, SameLineRecordsAsThePdbResolver)
{
    for (const wchar_t* image : {L"simple-x64.exe", L"symbols-cpp-x64.exe"}) {
        SCOPED_TRACE(testing::Message() << fs::path(image).string());
        auto header = Utils::ReadPeHeaderFromFile(Fixture(image).wstring());
        ASSERT_TRUE(header);
        std::vector<uint64_t> records[2];
        for (const int kind : {SymbolResolver::KindQuarrow, SymbolResolver::KindNative}) {
            auto resolver = SymbolResolver::Create(Fixture(image).wstring(), header->imageBase, kind);
            ASSERT_TRUE(resolver) << "kind " << kind;
            std::vector<uint64_t>& addresses = records[kind == SymbolResolver::KindNative];
            addresses = resolver->LineAddresses();
            std::sort(addresses.begin(), addresses.end());
            addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        }
        EXPECT_GT(records[0].size(), 10u);
        EXPECT_EQ(records[1], records[0]);
    }
}

TEST(SymbolsDbgHelp, ResolverCreationAndFailures)
{
    TestSupport::TempDir dir;
    EXPECT_FALSE(SymbolResolver::Create((dir / L"missing.exe").wstring(), 0x140000000, SymbolResolver::KindNative));
    // Two resolvers of one module side by side, each with its own DbgHelp session.
    const auto path = Fixture(L"simple-x64.exe").wstring();
    auto first = SymbolResolver::Create(path, 0x140000000, SymbolResolver::KindNative);
    auto second = SymbolResolver::Create(path, 0x140000000, SymbolResolver::KindNative);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Analyze(L"")->GetFunctions().size(), second->Analyze(L"")->GetFunctions().size());
    EXPECT_TRUE(first->Analyze(L"no-such-file")->GetFunctions().empty());
}
