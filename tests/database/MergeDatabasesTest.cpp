// Merging coverage databases: hit counts of one build add up, other builds of
// a module path stay apart, other checkouts are matched by relative path, and
// a failing input never touches the output. The merged files are left in the
// output folder for the driver's native sqlite3 checks.
#include "ExportFixtures.h"

#include "database/CoverageDatabase.h"
#include "database/CoverageDatabaseMerger.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ExportFixtures;
using Database::CoverageDatabase;
using Database::CoverageDatabaseMerger;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr Database::BuildIdentity kBuildA{0x8664, 0x5f000010, 0x9000};

// One module with a function of three blocks on a.cpp, a size-0 function
// (a label the symbol reader reported without extent) and a function on b.cpp.
Recording App(const std::string& root, std::optional<Database::BuildIdentity> build, uint64_t hitsMain,
              uint64_t hitsHelper)
{
    Recording r;
    r.sourceRoot = root;
    Module m;
    m.path = root + "\\bin\\app.exe";
    m.sourceRoot = root;
    m.build = build;
    m.functions = {
        {"main", 0x140001000, 0x30,
         {{0x0, 0x10, {{root + "\\src\\a.cpp", 3}, {root + "\\src\\a.cpp", 4}}, hitsMain},
          {0x10, 0x10, {{root + "\\src\\a.cpp", 5}}, 0},
          {0x20, 0x10, {{root + "\\src\\a.cpp", 6}}, hitsMain}}},
        {"label", 0x140001030, 0, {}},
        {"helper", 0x140001040, 0x20, {{0x0, 0x20, {{root + "\\src\\b.cpp", 10}}, hitsHelper}}},
    };
    r.modules.push_back(m);
    r.files = {{root + "\\src\\a.cpp", "src\\a.cpp", m.path}, {root + "\\src\\b.cpp", "src\\b.cpp", m.path}};
    return r;
}

std::optional<uint64_t> Hits(CoverageDatabase& db, const std::string& module, uint64_t start)
{
    auto block = db.GetBasicBlock(module, start);
    if (!block)
        return std::nullopt;
    return block->hit_count;
}

std::vector<std::string> ModulePaths(CoverageDatabase& db)
{
    std::vector<std::string> paths;
    for (const auto& m : db.GetModules())
        paths.push_back(m.path);
    return paths;
}

class MergeDatabases : public testing::Test {
protected:
    std::filesystem::path Input(const std::wstring& name) { return dir.Path() / name; }
    // Merged outputs go to the driver's folder, where sqlite3 checks them.
    std::filesystem::path Output(const std::wstring& name) { return OutDir() / name; }

    TestSupport::TempDir dir{L"quarrow-merge"};
};

TEST_F(MergeDatabases, TwoRecordingsOfOneBuildAddTheirHits)
{
    Write(App("C:\\src", kBuildA, 2, 0), Input(L"a.hitdb"));
    Write(App("C:\\src", kBuildA, 3, 7), Input(L"b.hitdb"));
    {
        CoverageDatabase first;
        ASSERT_TRUE(first.OpenReadWrite(Input(L"a.hitdb").wstring()));
        ASSERT_TRUE(first.SetMetadata("creation_time", int64_t{1234567}));
    }

    CoverageDatabaseMerger merger;
    const auto out = Output(L"same-build.hitdb");
    ASSERT_TRUE(merger.MergeDatabases({Input(L"a.hitdb").wstring(), Input(L"b.hitdb").wstring()}, out.wstring()))
        << merger.Statistics().failureText;

    const auto& s = merger.Statistics();
    EXPECT_EQ(s.failureText, "");
    EXPECT_EQ(s.mergedInputs, 2u);
    EXPECT_EQ(s.modulesAdded, 1u);
    EXPECT_EQ(s.filesAdded, 2u);
    EXPECT_EQ(s.functionsAdded, 3u); // the size-0 function once, not a conflict
    EXPECT_EQ(s.blocksAdded, 4u);
    EXPECT_EQ(s.overlappingBlocks, 4u); // zero-hit blocks count too
    EXPECT_EQ(s.locationsWritten, 10u);
    EXPECT_EQ(s.remappedModules, 0u);
    EXPECT_EQ(s.remappedFiles, 0u);

    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly(out.wstring())) << merged.LastError();
    const std::string app = "C:\\src\\bin\\app.exe";
    EXPECT_EQ(Hits(merged, app, 0x140001000), 5u);
    EXPECT_EQ(Hits(merged, app, 0x140001010), 0u);
    EXPECT_EQ(Hits(merged, app, 0x140001040), 7u);
    EXPECT_EQ(merged.GetFunctions().size(), 3u);
    EXPECT_EQ(merged.GetMetadataInt64("creation_time"), 1234567);
    EXPECT_EQ(merged.GetMetadata("source_root"), "C:\\src");

    // The derived tables were recomputed: a.cpp line 3 carries 2 + 3 hits.
    const auto lines = merged.GetLineCoverage("C:\\src\\src\\a.cpp");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].line_number, 3);
    EXPECT_EQ(lines[0].execution_count, 5);
    const auto metrics = merged.GetCoverageMetrics();
    EXPECT_EQ(metrics.total_lines, 5);
    EXPECT_EQ(metrics.covered_lines, 4);
    EXPECT_EQ(metrics.total_functions, 3);
}

TEST_F(MergeDatabases, TheSameInputTwiceDoublesEveryHit)
{
    Write(App("C:\\src", std::nullopt, 4, 1), Input(L"a.hitdb"));
    CoverageDatabaseMerger merger;
    const auto out = Output(L"twice.hitdb");
    ASSERT_TRUE(merger.MergeDatabases({Input(L"a.hitdb").wstring(), Input(L"a.hitdb").wstring()}, out.wstring()))
        << merger.Statistics().failureText;
    EXPECT_EQ(merger.Statistics().overlappingBlocks, 4u);
    EXPECT_EQ(merger.Statistics().functionsAdded, 3u);
    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly(out.wstring()));
    EXPECT_EQ(Hits(merged, "C:\\src\\bin\\app.exe", 0x140001000), 8u);
    EXPECT_EQ(Hits(merged, "C:\\src\\bin\\app.exe", 0x140001040), 2u);
}

TEST_F(MergeDatabases, AnotherBuildOfAModulePathIsKeptApartUnderItsSuffix)
{
    const Database::BuildIdentity arm{0xAA64, 0x20, 0x9000};
    const Database::BuildIdentity armOtherSize{0xAA64, 0x20, 0xA000};
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"x64.hitdb"));
    Write(App("C:\\src", arm, 2, 2), Input(L"arm.hitdb"));
    Write(App("C:\\src", armOtherSize, 3, 3), Input(L"arm2.hitdb"));

    CoverageDatabaseMerger merger;
    const auto out = Output(L"builds.hitdb");
    ASSERT_TRUE(merger.MergeDatabases(
        {Input(L"x64.hitdb").wstring(), Input(L"arm.hitdb").wstring(), Input(L"arm2.hitdb").wstring()},
        out.wstring()))
        << merger.Statistics().failureText;
    EXPECT_EQ(merger.Statistics().modulesAdded, 3u);
    EXPECT_EQ(merger.Statistics().overlappingBlocks, 0u);

    const std::string base = "C:\\src\\bin\\app.exe";
    const std::string arm64 = base + " [arm64 0x00000020]";
    const std::string arm64Second = base + " [arm64 0x00000020 #2]";
    {
        CoverageDatabase merged;
        ASSERT_TRUE(merged.OpenReadOnly(out.wstring()));
        EXPECT_THAT(ModulePaths(merged), testing::ElementsAre(base, arm64Second, arm64));
        EXPECT_EQ(Hits(merged, base, 0x140001000), 1u);
        EXPECT_EQ(Hits(merged, arm64, 0x140001000), 2u);
        EXPECT_EQ(Hits(merged, arm64Second, 0x140001000), 3u);
        EXPECT_EQ(merged.GetFunctions().size(), 9u);
        EXPECT_EQ(merged.GetBasicBlocks().size(), 12u);
    }

    // Merging the merged file with the ARM64 recording again finds its build
    // under the suffixed path: the suffix does not grow and the hits add up.
    CoverageDatabaseMerger again;
    const auto out2 = Output(L"builds-again.hitdb");
    ASSERT_TRUE(again.MergeDatabases({out.wstring(), Input(L"arm.hitdb").wstring()}, out2.wstring()))
        << again.Statistics().failureText;
    EXPECT_EQ(again.Statistics().remappedModules, 1u);
    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly(out2.wstring()));
    EXPECT_THAT(ModulePaths(merged), testing::ElementsAre(base, arm64Second, arm64));
    EXPECT_EQ(Hits(merged, arm64, 0x140001000), 4u);
}

TEST_F(MergeDatabases, OtherCheckoutsAreMatchedByRelativePath)
{
    Write(App("C:\\work\\one", kBuildA, 1, 0), Input(L"one.hitdb"));
    Write(App("D:\\ci\\two", kBuildA, 2, 5), Input(L"two.hitdb"));

    CoverageDatabaseMerger merger;
    const auto out = Output(L"checkouts.hitdb");
    ASSERT_TRUE(merger.MergeDatabases({Input(L"one.hitdb").wstring(), Input(L"two.hitdb").wstring()}, out.wstring()))
        << merger.Statistics().failureText;
    const auto& s = merger.Statistics();
    EXPECT_EQ(s.modulesAdded, 1u);
    EXPECT_EQ(s.remappedModules, 1u);
    EXPECT_EQ(s.filesAdded, 2u);
    EXPECT_EQ(s.remappedFiles, 2u);
    EXPECT_EQ(s.overlappingBlocks, 4u);

    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly(out.wstring()));
    EXPECT_THAT(ModulePaths(merged), testing::ElementsAre("C:\\work\\one\\bin\\app.exe"));
    EXPECT_EQ(merged.GetFilePaths(),
              (std::vector<std::string>{"C:\\work\\one\\src\\a.cpp", "C:\\work\\one\\src\\b.cpp"}));
    EXPECT_EQ(Hits(merged, "C:\\work\\one\\bin\\app.exe", 0x140001000), 3u);
    const auto b = merged.GetLineCoverage("C:\\work\\one\\src\\b.cpp");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].execution_count, 5);
}

TEST_F(MergeDatabases, AnEmptyRelativePathIsFilledFromALaterInput)
{
    Recording first = App("C:\\src", kBuildA, 1, 1);
    first.files[0].relativePath.reset();
    first.modules[0].sourceRoot.reset();
    Write(first, Input(L"first.hitdb"));
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"second.hitdb"));

    CoverageDatabaseMerger merger;
    const auto out = Output(L"relative.hitdb");
    ASSERT_TRUE(merger.MergeDatabases({Input(L"first.hitdb").wstring(), Input(L"second.hitdb").wstring()},
                                      out.wstring()))
        << merger.Statistics().failureText;
    EXPECT_EQ(merger.Statistics().remappedFiles, 0u);
    CoverageDatabase merged;
    ASSERT_TRUE(merged.OpenReadOnly(out.wstring()));
    EXPECT_EQ(merged.GetFile("C:\\src\\src\\a.cpp")->relative_path, "src\\a.cpp");
    EXPECT_EQ(merged.GetModule("C:\\src\\bin\\app.exe")->source_root, "C:\\src");
}

TEST_F(MergeDatabases, OverlappingFunctionsOfAModuleWithoutBuildIdentityConflict)
{
    Recording first = App("C:\\src", std::nullopt, 1, 1);
    Recording second = App("C:\\src", std::nullopt, 1, 1);
    // Another binary at the same path: "helper" now starts inside "main".
    second.modules[0].functions[2].start = 0x140001028;
    second.modules[0].functions[2].size = 0x18;
    second.modules[0].functions[2].blocks[0].size = 0x8;
    Write(first, Input(L"first.hitdb"));
    Write(second, Input(L"second.hitdb"));

    CoverageDatabaseMerger merger;
    const auto out = Output(L"conflict.hitdb");
    std::filesystem::remove(out);
    EXPECT_FALSE(
        merger.MergeDatabases({Input(L"first.hitdb").wstring(), Input(L"second.hitdb").wstring()}, out.wstring()));
    EXPECT_EQ(merger.Statistics().failureText,
              "Cannot merge 'second.hitdb': its module 'C:\\src\\bin\\app.exe' is a different binary from the module "
              "at that path in 'first.hitdb' (function 'helper' at 0x140001028, size 0x18, overlaps 'main' at "
              "0x140001000, size 0x30). One of them records no build identity, so the module is known by its path "
              "alone, and coverage of two builds made at the same path cannot be merged; record them from "
              "different directories.");
    EXPECT_FALSE(std::filesystem::exists(out));

    // Equal file names in two folders are named by their full paths.
    std::filesystem::create_directories(dir.Path() / L"x");
    std::filesystem::copy_file(Input(L"second.hitdb"), dir.Path() / L"x" / L"first.hitdb");
    CoverageDatabaseMerger sameNames;
    EXPECT_FALSE(sameNames.MergeDatabases(
        {Input(L"first.hitdb").wstring(), (dir.Path() / L"x" / L"first.hitdb").wstring()}, out.wstring()));
    EXPECT_THAT(sameNames.Statistics().failureText,
                StartsWith("Cannot merge '" + (dir.Path() / L"x" / L"first.hitdb").string() + "'"));
    EXPECT_THAT(sameNames.Statistics().failureText,
                HasSubstr("at that path in '" + Input(L"first.hitdb").string() + "'"));
}

TEST_F(MergeDatabases, AFunctionInsideALargeEarlierOneConflicts)
{
    // The first input holds a small function and, added after it, a large one
    // that covers it; a function of the second input lies inside the large one
    // but after the small one.
    Recording first;
    Module m;
    m.path = "C:\\bin\\plain.exe";
    m.functions = {{"small", 0x1100, 0x10, {}}, {"large", 0x1000, 0x1000, {}}};
    first.modules.push_back(m);
    Recording second = first;
    second.modules[0].functions = {{"inner", 0x1800, 0x10, {}}};
    Write(first, Input(L"first.hitdb"));
    Write(second, Input(L"second.hitdb"));

    CoverageDatabaseMerger merger;
    EXPECT_FALSE(merger.MergeDatabases({Input(L"first.hitdb").wstring(), Input(L"second.hitdb").wstring()},
                                       Output(L"large.hitdb").wstring()));
    EXPECT_THAT(merger.Statistics().failureText,
                HasSubstr("(function 'inner' at 0x1800, size 0x10, overlaps 'large' at 0x1000, size 0x1000)"));
}

TEST_F(MergeDatabases, AFailingInputLeavesAnExistingOutputUntouched)
{
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"good.hitdb"));
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"old.hitdb"));
    {
        CoverageDatabase old;
        ASSERT_TRUE(old.OpenReadWrite(Input(L"old.hitdb").wstring()));
        ASSERT_TRUE(old.SetMetadata("schema_version", int64_t{7}));
    }
    TestSupport::WriteFileText(Input(L"not-a-database.hitdb"), std::string(4096, 'x'));
    const auto out = Output(L"untouched.hitdb");
    TestSupport::WriteFileText(out, "existing content");

    // The text names the input that failed, then says why.
    struct Case {
        std::wstring input;
        std::string reasonPrefix;
    };
    const Case cases[] = {
        {L"missing.hitdb", "File does not exist"},
        {L"old.hitdb", "Database schema version 7 is older"},
        {L"not-a-database.hitdb", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utils::ToUtf8(c.input));
        CoverageDatabaseMerger merger;
        EXPECT_FALSE(merger.MergeDatabases({Input(L"good.hitdb").wstring(), Input(c.input).wstring()}, out.wstring()));
        EXPECT_THAT(merger.Statistics().failureText,
                    StartsWith("Failed to open input database " + Utils::ToUtf8(Input(c.input).wstring()) + ": " +
                               c.reasonPrefix));
        EXPECT_EQ(TestSupport::ReadFileText(out), "existing content");
    }

    CoverageDatabaseMerger none;
    EXPECT_FALSE(none.MergeDatabases({}, out.wstring()));
    EXPECT_EQ(none.Statistics().failureText, "No input databases provided");
    CoverageDatabaseMerger one;
    EXPECT_FALSE(one.MergeDatabases({Input(L"good.hitdb").wstring()}, out.wstring()));
    EXPECT_EQ(one.Statistics().failureText, "At least two input databases are required for merge");
    EXPECT_EQ(TestSupport::ReadFileText(out), "existing content");
    std::filesystem::remove(out);
}

TEST_F(MergeDatabases, AnInputWhoseRowsCannotBeCopiedFailsAndRollsBack)
{
    // A database written with foreign keys off: a block names a function that
    // does not exist. The merge must fail that input, naming it and the
    // block, rather than drop rows.
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"good.hitdb"));
    Write(App("C:\\src", kBuildA, 1, 1), Input(L"broken.hitdb"));
    {
        CoverageDatabase broken;
        ASSERT_TRUE(broken.OpenReadWrite(Input(L"broken.hitdb").wstring()));
        ASSERT_TRUE(broken.Execute("PRAGMA foreign_keys = OFF;"));
        ASSERT_TRUE(broken.AddBasicBlock({"C:\\src\\bin\\app.exe", 0x140009000, 0x140009010, 0x10, 1, 0x140009000, 1}))
            << broken.LastError();
    }
    const auto out = Output(L"broken.hitdb");
    std::filesystem::remove(out);
    CoverageDatabaseMerger merger;
    EXPECT_FALSE(
        merger.MergeDatabases({Input(L"good.hitdb").wstring(), Input(L"broken.hitdb").wstring()}, out.wstring()));
    EXPECT_EQ(merger.Statistics().failureText,
              "Input database " + Utils::ToUtf8(Input(L"broken.hitdb").wstring()) +
                  " is damaged: its basic block at 0x140009000 of 'C:\\src\\bin\\app.exe' belongs to a function "
                  "at 0x140009000, which it does not hold; merge without it, or make it again");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(MergePathHelpers, KeysSuffixesAndRoots)
{
    using M = CoverageDatabaseMerger;
    EXPECT_EQ(M::RelativePathKey(".\\./src\\a.cpp"), "src/a.cpp");
    EXPECT_EQ(M::RelativePathKey("./"), "");
    EXPECT_EQ(M::RelativePathKey("."), ".");
    EXPECT_EQ(M::NormaliseSourceRoot(std::string("C:\\src\\")), "C:/src");
    EXPECT_EQ(M::NormaliseSourceRoot(std::string("C:/src")), "C:/src");
    EXPECT_EQ(M::NormaliseSourceRoot(std::nullopt), "");
    EXPECT_EQ(M::MachineName(0x1c4), "machine 0x01c4");
    EXPECT_EQ(M::MachineName(0xA641), "arm64ec");

    Database::ModuleRecord module{"C:\\root\\bin\\app.exe", "app.exe", 0, std::string("C:\\root\\"),
                                  Database::BuildIdentity{0xAA64, 0x12, 0x400}};
    EXPECT_EQ(M::BuildKey(module), "./bin/app.exe|aa64|00000012|400");
    module.path = "C:\\root\\bin\\app.exe [arm64 0x00000012 #12]";
    EXPECT_EQ(M::UnsuffixedModulePath(module), "C:\\root\\bin\\app.exe");
    module.path = "C:\\root\\bin\\app.exe [arm64 0x00000012 #]";
    EXPECT_EQ(M::UnsuffixedModulePath(module), module.path);
    module.path = "C:\\root\\bin\\app.exe [x64 0x00000012]";
    EXPECT_EQ(M::UnsuffixedModulePath(module), module.path);

    Database::ModuleRecord other = module;
    other.build->image_size = 0x800;
    EXPECT_TRUE(M::IsDifferentBuild(module, other));
    other.build.reset();
    EXPECT_FALSE(M::IsDifferentBuild(module, other));
}

} // namespace
