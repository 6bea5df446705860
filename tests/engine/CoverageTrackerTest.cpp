// The coverage tracker on real x64 libraries: runtime versus image addresses
// in a relocated module, the settings' filters, probes against the analysed
// blocks, hits into the database, the analysis cache and the run's database
// registry.
//
// The fixture library tracker-{a,b}-x64.dll is built twice with one preferred
// base; this process loads both, so one of them is relocated. Its exported
// functions are the independent oracle for addresses (the loader's
// GetProcAddress and the file's own PE header), and the markers in
// tests/fixtures/tracker_lib.c are the oracle that the ctest driver checks
// the saved database against with the native sqlite3.

#include "engine/CoverageTracker.h"

#include "analysis/BinaryAnalyzer.h"
#include "analysis/SymbolResolver.h"
#include "database/CoverageDatabase.h"
#include "foundation/DebuggerFilter.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

const char* const kBackend = "pdb";
const char* const kExports[] = {"TrackerTwice", "TrackerThrice", "TrackerNever", "TrackerBranch", "TrackerExtra",
                                "TrackerExtraLoop"};

// The preferred image base written in a PE file's optional header.
uint64_t PreferredBase(const fs::path& file)
{
    const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(file);
    uint32_t peOffset = 0;
    std::memcpy(&peOffset, bytes.data() + 0x3C, 4);
    uint64_t base = 0;
    // Signature (4) + file header (20) + magic etc. (24) for PE32+.
    std::memcpy(&base, bytes.data() + peOffset + 4 + 20 + 24, 8);
    return base;
}

// Logging into a file of its own, at TRACE, for one test.
class LogCapture {
public:
    LogCapture() : path_(dir_ / L"tracker.log")
    {
        Log::Options options;
        options.level = Log::Level::Trace;
        options.file = path_.wstring();
        Log::Initialize(options);
    }
    ~LogCapture() { Log::Shutdown(); }

    // The text logged so far (ends logging).
    std::string Text()
    {
        Log::Shutdown();
        return fs::exists(path_) ? TestSupport::ReadFileText(path_) : std::string();
    }

private:
    TestSupport::TempDir dir_{L"quarrow-tracker-log"};
    fs::path path_;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A copy of a fixture library (with its PDB) in a folder of its own: a path
// no other test has analysed, so that the process-wide analysis cache starts
// empty for it.
class LibraryCopy {
public:
    explicit LibraryCopy(const std::wstring& name = L"tracker-a-x64")
    {
        for (const wchar_t* ext : {L".dll", L".pdb"})
            fs::copy_file(TestSupport::Fixture(name + ext), dir_ / (name + ext));
        path_ = (dir_ / (name + L".dll")).wstring();
    }
    const std::wstring& Path() const { return path_; }

private:
    TestSupport::TempDir dir_{L"quarrow-tracker-lib"};
    std::wstring path_;
};

std::map<std::string, uint64_t> FunctionsByName(Database::CoverageDatabase& database)
{
    std::map<std::string, uint64_t> byName;
    for (const auto& function : database.GetFunctions())
        byName[function.name] = function.start_address;
    return byName;
}

// The folder for the database that the ctest driver checks with sqlite3
// (QUARROW_TRACKER_CHECK_DIR, a Unix path); empty when run on its own.
fs::path CheckDir()
{
    const char* dir = std::getenv("QUARROW_TRACKER_CHECK_DIR");
    if (!dir || !*dir)
        return {};
    return fs::path(TestSupport::FromUnixPath(Utils::FromUtf8(dir)));
}

// Both fixture libraries loaded into this process; the second one to load
// cannot have the preferred base, which the first one holds.
class RelocatedLibrary : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const wchar_t* name : {L"tracker-a-x64.dll", L"tracker-b-x64.dll"}) {
            const fs::path file = TestSupport::Fixture(name);
            HMODULE module = LoadLibraryW(file.wstring().c_str());
            ASSERT_NE(module, nullptr) << file << " error " << GetLastError();
            if (reinterpret_cast<uint64_t>(module) != PreferredBase(file)) {
                relocated_ = module;
                relocatedPath_ = file.wstring();
            }
        }
    }

    void SetUp() override
    {
        ASSERT_NE(relocated_, nullptr) << "neither fixture library was relocated";
        preferred_ = PreferredBase(relocatedPath_);
        ASSERT_EQ(preferred_, 0x250000000ull);
        base_ = reinterpret_cast<uint64_t>(relocated_);
    }

    uint64_t Export(const char* name) const
    {
        return reinterpret_cast<uint64_t>(GetProcAddress(relocated_, name));
    }

    static inline HMODULE relocated_ = nullptr;
    static inline std::wstring relocatedPath_;
    uint64_t preferred_ = 0;
    uint64_t base_ = 0;
};

} // namespace

TEST_F(RelocatedLibrary, RuntimeAndImageAddresses)
{
    CoverageTracker tracker;
    ASSERT_TRUE(tracker.Initialize(base_, relocatedPath_, nullptr, kBackend, std::nullopt, nullptr));
    ASSERT_TRUE(tracker.initialized);
    ASSERT_TRUE(tracker.database);
    EXPECT_EQ(tracker.GetImageBase(), preferred_);
    EXPECT_EQ(tracker.GetModuleBase(), base_);
    ASSERT_TRUE(tracker.GetBuildIdentity());
    EXPECT_EQ(tracker.GetBuildIdentity()->machine, 0x8664);

    const std::vector<uint64_t> probes = tracker.GetProbeAddresses();
    const std::set<uint64_t> probeSet(probes.begin(), probes.end());
    const auto functions = FunctionsByName(*tracker.database);
    for (const char* name : kExports) {
        SCOPED_TRACE(name);
        const uint64_t runtime = Export(name);
        ASSERT_NE(runtime, 0u);
        // The loader's address is a probe; the database holds the function at
        // the preferred base.
        EXPECT_TRUE(probeSet.count(runtime));
        EXPECT_EQ(tracker.ToImageAddress(runtime), preferred_ + (runtime - base_));
        EXPECT_EQ(tracker.ToRuntimeAddress(tracker.ToImageAddress(runtime)), runtime);
        ASSERT_TRUE(functions.count(name));
        EXPECT_EQ(functions.at(name), preferred_ + (runtime - base_));
    }
    // Wrapping arithmetic: an address below the load address maps below the image base.
    EXPECT_EQ(tracker.ToImageAddress(base_ - 0x10), preferred_ - 0x10);

    const auto modules = tracker.database->GetModules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].path, Utils::ToUtf8(relocatedPath_));
    EXPECT_EQ(modules[0].name, Utils::ToUtf8(fs::path(relocatedPath_).filename().wstring()));
    EXPECT_EQ(modules[0].image_base, preferred_);
    ASSERT_TRUE(modules[0].build);
    EXPECT_EQ(modules[0].build->machine, 0x8664);
    EXPECT_EQ(modules[0].build->image_size, tracker.GetBuildIdentity()->image_size);
}

// Independent oracle: the symbols and the block analysis run directly over
// every function with a size and a source file (what passes without a filter).
TEST_F(RelocatedLibrary, ProbesAreTheAnalysedBlockStarts)
{
    auto resolver = SymbolResolver::Create(relocatedPath_, preferred_, SymbolResolver::KindQuarrow);
    ASSERT_TRUE(resolver);
    auto symbols = resolver->Analyze(L"");
    ASSERT_TRUE(symbols);
    const auto functions = symbols->FilterFunctions(
        [](const std::string&, const std::string& source, uint64_t size) { return size > 0 && !source.empty(); });
    ASSERT_GE(functions.size(), std::size(kExports));
    BinaryAnalyzer analyzer;
    analyzer.SetFunctions(functions);
    ASSERT_TRUE(analyzer.AnalyzeFile(relocatedPath_));
    const auto blocks = analyzer.TakeBasicBlocks();
    std::set<uint64_t> expected;
    for (const auto& block : blocks->blocks)
        expected.insert(block.start);

    CoverageTracker tracker;
    ASSERT_TRUE(tracker.Initialize(base_, relocatedPath_, nullptr, kBackend, std::nullopt, nullptr));
    const std::vector<uint64_t> probes = tracker.GetProbeAddresses();
    std::set<uint64_t> actual;
    for (uint64_t probe : probes)
        actual.insert(tracker.ToImageAddress(probe));
    EXPECT_EQ(actual.size(), probes.size()) << "a block start appears twice";
    EXPECT_EQ(actual, expected);
    EXPECT_GT(expected.size(), std::size(kExports)) << "the branches should give more blocks than functions";

    // The probe index is the position in the database's block order.
    const auto rows = tracker.database->GetBasicBlocks();
    ASSERT_EQ(rows.size(), probes.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(tracker.ToRuntimeAddress(rows[i].start_address), probes[i]) << i;

    // Every block names the function that holds it.
    const auto byName = FunctionsByName(*tracker.database);
    for (const auto& row : rows) {
        const auto holder = std::find_if(functions.begin(), functions.end(), [&](const FunctionInfo& f) {
            return row.start_address >= f.address && row.start_address < f.address + f.size;
        });
        ASSERT_NE(holder, functions.end());
        EXPECT_EQ(row.function_start_address, holder->address) << std::hex << row.start_address;
    }
}

// Hits at runtime addresses of the relocated library land on the blocks at
// the matching image addresses. The ctest driver checks the saved copy
// against the "// hit N" markers with sqlite3.
TEST_F(RelocatedLibrary, RecordHitsThenSave)
{
    CoverageTracker tracker;
    tracker.RecordHits({{Export("TrackerTwice"), 9}});
    EXPECT_TRUE(tracker.GetHitCounts().empty()) << "hits before Initialize are ignored";

    ASSERT_TRUE(tracker.Initialize(base_, relocatedPath_, nullptr, kBackend, std::nullopt, nullptr));
    const uint64_t twice = Export("TrackerTwice");
    const uint64_t thrice = Export("TrackerThrice");
    tracker.RecordHits({{twice, 1}});
    tracker.RecordHits({{twice, 1}, {thrice, 3}, {thrice + 1, 7}}); // thrice + 1 starts no block
    ASSERT_EQ(tracker.GetHitCounts().size(), 3u);
    EXPECT_EQ(tracker.GetHitCounts().at(tracker.ToImageAddress(twice)), 2u);

    ASSERT_TRUE(tracker.database->SetMetadata("last_update_time", "0"));
    ASSERT_TRUE(tracker.SaveToDatabase()) << tracker.database->LastError();
    EXPECT_GT(tracker.database->GetMetadataInt64("last_update_time").value_or(0), 1600000000);

    const std::map<uint64_t, uint64_t> expected = {{preferred_ + (twice - base_), 2},
                                                   {preferred_ + (thrice - base_), 3}};
    for (const auto& row : tracker.database->GetBasicBlocks()) {
        const auto it = expected.find(row.start_address);
        EXPECT_EQ(row.hit_count, it == expected.end() ? 0u : it->second) << std::hex << row.start_address;
    }

    if (const fs::path dir = CheckDir(); !dir.empty()) {
        fs::create_directories(dir);
        ASSERT_TRUE(tracker.database->SaveToFile((dir / L"hits.hitdb").wstring())) << tracker.database->LastError();
    }

    // A second save adds the same hits again.
    ASSERT_TRUE(tracker.SaveToDatabase());
    const auto block = tracker.database->GetBasicBlock(tracker.GetModulePath(), preferred_ + (thrice - base_));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->hit_count, 6u);
}

TEST(CoverageTrackerFilters, FromASettingsFile)
{
    struct Case {
        const char* name;
        const char* yaml;
        const wchar_t* target;
        bool initializes;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"a file excluded by name",
         "coverage:\n  default:\n    files:\n      exclude: ['tracker_extra.c']\n", L"host.exe", true,
         {"TrackerTwice", "TrackerBranch", "Twist"}, {"TrackerExtra", "TrackerExtraLoop"}},
        {"functions excluded by pattern",
         "coverage:\n  default:\n    functions:\n      exclude: ['*Branch', 'TrackerNever']\n", L"host.exe", true,
         {"TrackerTwice", "TrackerThrice", "TrackerExtra"}, {"TrackerBranch", "TrackerNever"}},
        {"a target entry that overrides the include list",
         "coverage:\n  default:\n    functions:\n      include: ['*Extra*']\n  targets:\n"
         "    - target: host.exe\n      type: override\n      functions:\n        include: ['TrackerT*']\n",
         L"host.exe", true, {"TrackerTwice", "TrackerThrice"}, {"TrackerNever", "TrackerExtra", "Twist"}},
        {"the same settings for another target",
         "coverage:\n  default:\n    functions:\n      include: ['*Extra*']\n  targets:\n"
         "    - target: host.exe\n      type: override\n      functions:\n        include: ['TrackerT*']\n",
         L"other.exe", true, {"TrackerExtra", "TrackerExtraLoop"}, {"TrackerTwice", "TrackerBranch"}},
        {"settings without anything in them", "# nothing\n", L"host.exe", true,
         {"TrackerTwice", "TrackerExtraLoop", "Twist"}, {}},
        {"everything excluded", "coverage:\n  default:\n    functions:\n      exclude: ['*']\n", L"host.exe", false,
         {}, {}},
    };
    const std::wstring library = TestSupport::Fixture(L"tracker-a-x64.dll").wstring();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir(L"quarrow-tracker-settings");
        const fs::path settings = dir / L".quarrow.yaml";
        TestSupport::WriteFileText(settings, c.yaml);
        DebuggerFilter filter;
        filter.SetTargetName(c.target);
        ASSERT_TRUE(filter.LoadFromFile(settings.wstring())) << filter.GetSettings().lastError;

        LogCapture log;
        CoverageTracker tracker;
        const bool initialized = tracker.Initialize(0x7000000, library, &filter, kBackend, std::nullopt, nullptr);
        ASSERT_EQ(initialized, c.initializes);
        if (!c.initializes) {
            EXPECT_FALSE(tracker.database);
            EXPECT_TRUE(tracker.GetProbeAddresses().empty());
            EXPECT_THAT(log.Text(), HasSubstr("No functions passed the filter (0 of 7)")); // 6 exports and Twist
            continue;
        }
        const auto functions = FunctionsByName(*tracker.database);
        for (const auto& name : c.present)
            EXPECT_TRUE(functions.count(name)) << name;
        for (const auto& name : c.absent)
            EXPECT_FALSE(functions.count(name)) << name;
        // Only blocks of the measured functions are probed.
        std::set<uint64_t> starts;
        for (const auto& [name, start] : functions)
            starts.insert(start);
        for (const auto& row : tracker.database->GetBasicBlocks())
            EXPECT_TRUE(starts.count(row.function_start_address)) << std::hex << row.start_address;
        EXPECT_EQ(tracker.GetProbeAddresses().size(), tracker.database->GetBasicBlocks().size());
        const std::string text = log.Text();
        EXPECT_THAT(text, HasSubstr("- Functions included: " + std::to_string(functions.size()) + " ("));
        EXPECT_THAT(text, HasSubstr("Filtered to " + std::to_string(functions.size()) + " of "));
    }
}

TEST(CoverageTrackerCache, TwoTrackersOfOneBinaryShareTheAnalysis)
{
    LibraryCopy library;
    LogCapture log;
    CoverageTracker first;
    CoverageTracker second;
    CoverageTracker atZero;
    ASSERT_TRUE(first.Initialize(0x10000000, library.Path(), nullptr, kBackend, std::nullopt, nullptr));
    ASSERT_TRUE(second.Initialize(0x30000000, library.Path(), nullptr, kBackend, std::nullopt, nullptr));
    ASSERT_TRUE(atZero.Initialize(0, library.Path(), nullptr, kBackend, std::nullopt, nullptr));

    ASSERT_TRUE(first.GetAnalysis());
    EXPECT_EQ(first.GetAnalysis(), second.GetAnalysis());
    EXPECT_EQ(first.GetAnalysis(), atZero.GetAnalysis());
    EXPECT_TRUE(second.initialized);
    EXPECT_EQ(second.GetImageBase(), first.GetImageBase());
    // Without a registry each has its own database with the same blocks.
    EXPECT_NE(first.database, second.database);
    ASSERT_TRUE(first.GetBlockAddresses() && second.GetBlockAddresses());
    EXPECT_EQ(*first.GetBlockAddresses(), *second.GetBlockAddresses());
    EXPECT_EQ(second.database->GetFunctions().size(), first.database->GetFunctions().size());
    // Load address 0 (the analyze command): the probes are RVAs.
    const auto probes = atZero.GetProbeAddresses();
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0], first.GetBlockAddresses()->at(0) - first.GetImageBase());

    // A rebuilt file (new last-write time) is analysed again.
    HANDLE file = CreateFileW(library.Path().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    time.dwHighDateTime += 1;
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
    CoverageTracker rebuilt;
    ASSERT_TRUE(rebuilt.Initialize(0x10000000, library.Path(), nullptr, kBackend, std::nullopt, nullptr));
    EXPECT_NE(rebuilt.GetAnalysis(), first.GetAnalysis());

    const std::string text = log.Text();
    const std::string reuse = "Reusing the analysis of '" + Utils::ToUtf8(library.Path()) + "' from an earlier process";
    EXPECT_EQ(Count(text, reuse), 2u) << text;
    EXPECT_EQ(Count(text, "Using symbol backend: pdb"), 2u) << text;
    EXPECT_EQ(Count(text, ",Initialize,Reusing the analysis"), 2u) << "tagged with the method's name";
}

TEST(CoverageTrackerRegistry, OneDatabasePerModuleOfARun)
{
    LibraryCopy library;
    LogCapture log;
    CoverageDatabaseRegistry run;
    CoverageTracker parent;
    CoverageTracker child;
    ASSERT_TRUE(parent.Initialize(0x10000000, library.Path(), nullptr, kBackend, std::nullopt, &run));
    ASSERT_TRUE(child.Initialize(0x20000000, library.Path(), nullptr, kBackend, std::nullopt, &run));
    EXPECT_EQ(run.Size(), 1u);
    ASSERT_TRUE(parent.database);
    EXPECT_EQ(parent.database, child.database);
    EXPECT_EQ(parent.GetBlockAddresses(), child.GetBlockAddresses());
    EXPECT_EQ(child.GetModulePath(), parent.GetModulePath());

    // The same probe list, each at its own load address.
    const auto parentProbes = parent.GetProbeAddresses();
    const auto childProbes = child.GetProbeAddresses();
    ASSERT_EQ(parentProbes.size(), childProbes.size());
    for (size_t i = 0; i < parentProbes.size(); ++i)
        EXPECT_EQ(childProbes[i] - parentProbes[i], 0x10000000u);

    // Each process adds its own hits to the shared database.
    const uint64_t block = parent.GetBlockAddresses()->at(0);
    parent.RecordHits({{parent.ToRuntimeAddress(block), 1}});
    child.RecordHits({{child.ToRuntimeAddress(block), 2}});
    ASSERT_TRUE(parent.SaveToDatabase());
    ASSERT_TRUE(child.SaveToDatabase());
    EXPECT_EQ(parent.database->GetBasicBlock(parent.GetModulePath(), block)->hit_count, 3u);
    // Nothing was written twice: one module row, one row per function.
    EXPECT_EQ(parent.database->GetModules().size(), 1u);

    // Without the registry, or with another run's registry: a database of its own.
    CoverageTracker alone;
    ASSERT_TRUE(alone.Initialize(0x20000000, library.Path(), nullptr, kBackend, std::nullopt, nullptr));
    CoverageDatabaseRegistry otherRun;
    CoverageTracker other;
    ASSERT_TRUE(other.Initialize(0x20000000, library.Path(), nullptr, kBackend, std::nullopt, &otherRun));
    EXPECT_NE(alone.database, parent.database);
    EXPECT_NE(other.database, parent.database);
    EXPECT_EQ(other.database->GetBasicBlock(other.GetModulePath(), block)->hit_count, 0u);

    // Saving with no hits succeeds and writes nothing, not even the update time.
    ASSERT_TRUE(alone.database->SetMetadata("last_update_time", "0"));
    EXPECT_TRUE(alone.SaveToDatabase());
    EXPECT_EQ(alone.database->GetMetadata("last_update_time"), "0");

    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "Sharing the coverage database of '" + Utils::ToUtf8(library.Path()) +
                              "' with an earlier process"),
              1u)
        << text;
    EXPECT_EQ(Count(text, "Creating coverage database for:"), 3u) << text;

    // One tracker per database, in order; trackers without a database stay.
    CoverageTracker empty1;
    CoverageTracker empty2;
    const std::vector<CoverageTracker*> all = {&parent, &empty1, &child, &alone, &other, &empty2, &alone};
    const std::vector<CoverageTracker*> kept = KeepOneTrackerPerDatabase(all);
    EXPECT_EQ(kept, (std::vector<CoverageTracker*>{&parent, &empty1, &alone, &other, &empty2}));
}

TEST(CoverageTrackerFailures, ModulesThatCannotBeMeasured)
{
    TestSupport::TempDir dir(L"quarrow-tracker-bad");
    const fs::path text = dir / L"not-an-image.dll";
    TestSupport::WriteFileText(text, "MZ but nothing else");
    const fs::path truncated = dir / L"truncated.dll";
    {
        std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(TestSupport::Fixture(L"tracker-a-x64.dll"));
        bytes.resize(0x200);
        TestSupport::WriteFileBytes(truncated, bytes.data(), bytes.size());
    }
    struct Case {
        const char* name;
        std::wstring path;
        const char* message;
    };
    const Case cases[] = {
        {"missing file", (dir / L"missing.dll").wstring(), "Failed to read image base from binary file"},
        {"not a PE image", text.wstring(), "Failed to read image base from binary file"},
        {"an image without debug information", TestSupport::Fixture(L"nodebug-x64.exe").wstring(), nullptr},
        {"a truncated image", truncated.wstring(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CoverageTracker tracker;
        EXPECT_FALSE(tracker.Initialize(0x10000000, c.path, nullptr, kBackend, std::nullopt, nullptr));
        EXPECT_FALSE(tracker.initialized);
        EXPECT_FALSE(tracker.database);
        EXPECT_TRUE(tracker.GetProbeAddresses().empty());
        tracker.RecordHits({{0x10001000, 1}});
        EXPECT_TRUE(tracker.GetHitCounts().empty());
        EXPECT_FALSE(tracker.SaveToDatabase());
        const std::string logged = log.Text();
        if (c.message)
            EXPECT_THAT(logged, HasSubstr(c.message));
        EXPECT_THAT(logged, HasSubstr("Cannot save to database: not open"));
    }
}

// A source root never ends a module's measurement: a recorded path it cannot
// relate (the empty one of tracker_unnamed's PDB, or any path under an empty
// root) is stored without a relative path, and the module keeps its blocks.
TEST(CoverageTrackerSourceRoot, PathsThatCannotBeRelatedAreStoredWithoutRelativePath)
{
    const std::string tests = Utils::ToUtf8((TestSupport::SourceDir() / L"tests").wstring());
    struct Case {
        const char* name;
        std::string root;
        std::optional<std::string> relative;  // of tracker_unnamed.c
    };
    const Case cases[] = {
        {"a root above the source", tests, std::string("fixtures\\tracker_unnamed.c")},
        {"an empty root", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CoverageTracker tracker;
        bool initialized = false;
        EXPECT_NO_THROW(initialized = tracker.Initialize(0, TestSupport::Fixture(L"tracker_unnamed-x64.exe").wstring(),
                                                         nullptr, kBackend, c.root, nullptr));
        ASSERT_TRUE(initialized);
        ASSERT_TRUE(tracker.database);
        EXPECT_FALSE(tracker.GetProbeAddresses().empty());
        EXPECT_EQ(tracker.GetSourceRoot(), std::optional<std::string>(c.root));
        std::vector<Database::FileRecord> named;
        for (const auto& file : tracker.database->GetFiles()) {
            if (file.path.find("tracker_unnamed.c") != std::string::npos)
                named.push_back(file);
            else
                EXPECT_EQ(file.relative_path, std::nullopt) << file.path;
        }
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].relative_path, c.relative) << named[0].path;
        EXPECT_THAT(log.Text(), testing::Not(HasSubstr("Failed to create coverage database")));
    }
}
