// Saves that fail while the new file is written: a disk that takes only part
// of the file, a flush the system refuses. The store is built here with its
// save test hook (database/SaveTestHook.h). Each failure says which step
// failed and why, leaves the old file as it was and no new file behind, and
// leaves alone a user's file or folder named like the new file once was
// ("<target>.tmp").

#include "database/CoverageDatabase.h"
#include "database/SaveTestHook.h"
#include "foundation/SystemUtils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using Database::CoverageDatabase;
namespace SaveTestHook = Database::SaveTestHook;

namespace {

constexpr const char* kModule = "C:\\faults\\bin\\app.exe";

// A database of a few thousand blocks (a file of some hundred KiB), its hit
// counts depending on `generation`.
void Fill(CoverageDatabase& db, uint64_t generation)
{
    ASSERT_TRUE(db.Create(L":memory:")) << db.LastError();
    ASSERT_TRUE(db.AddModule(kModule, "app.exe", 0x140000000)) << db.LastError();
    std::vector<Database::BasicBlockRecord> blocks;
    ASSERT_TRUE(db.BeginTransaction());
    for (uint64_t f = 0; f < 500; ++f) {
        const uint64_t start = 0x140001000 + f * 0x100;
        ASSERT_TRUE(db.AddFunction({kModule, start, "function_" + std::to_string(f), 0x100})) << db.LastError();
        for (uint64_t b = 0; b < 8; ++b)
            blocks.push_back({kModule, start + b * 0x20, start + b * 0x20 + 0x20, 0x20, 5, start, generation + b});
    }
    ASSERT_TRUE(db.CommitTransaction()) << db.LastError();
    ASSERT_TRUE(db.AddBasicBlocks(blocks)) << db.LastError();
    ASSERT_TRUE(db.SetMetadata("generation", generation)) << db.LastError();
    ASSERT_TRUE(db.Compute()) << db.LastError();
}

struct HookReset {
    ~HookReset() { SaveTestHook::SetWriteFault(std::nullopt); }
};

} // namespace

TEST(DatabaseSaveFaults, FailedWritesNameTheStepAndTheReason)
{
    TestSupport::TempDir dir(L"quarrow-save-faults");
    const fs::path target = dir / L"coverage.hitdb";
    CoverageDatabase db;
    Fill(db, 1);
    ASSERT_TRUE(db.SaveToFile(target.wstring())) << db.LastError();
    const auto before = TestSupport::ReadFileBytes(target);
    ASSERT_GT(before.size(), 64u * 1024);

    CoverageDatabase next;
    Fill(next, 2);
    const fs::path probe = dir / L"probe.hitdb";
    ASSERT_TRUE(next.SaveToFile(probe.wstring())) << next.LastError();
    const uint64_t nextSize = fs::file_size(probe);
    fs::remove(probe);
    const std::string diskFull = Utils::WindowsErrorText(ERROR_DISK_FULL);
    ASSERT_NE(diskFull, "error 112") << "the system has a text for a full disk";
    struct FaultCase {
        const char* name;
        SaveTestHook::WriteFault fault;
        std::string error;
    };
    const FaultCase cases[] = {
        {"the disk takes nothing", {0, 0}, "Failed to write the new file: " + diskFull},
        {"the disk takes the first 4 KiB", {4096, 0}, "Failed to write the new file: " + diskFull},
        {"the disk takes all but the last byte", {nextSize - 1, 0}, "Failed to write the new file: " + diskFull},
        {"the flush fails", {std::nullopt, ERROR_DISK_FULL}, "Failed to flush the new file to the disk: " + diskFull},
        {"the flush fails for the device",
         {std::nullopt, ERROR_IO_DEVICE},
         "Failed to flush the new file to the disk: " + Utils::WindowsErrorText(ERROR_IO_DEVICE)},
    };
    // A user's file and folder under the name the new file once had.
    const fs::path userFile = dir / L"coverage.hitdb.tmp";
    TestSupport::WriteFileText(userFile, "a user's notes\n");
    const fs::path userFolder = dir / L"new.hitdb.tmp";
    fs::create_directories(userFolder);
    TestSupport::WriteFileText(userFolder / L"keep.txt", "keep");
    const auto expectUsersFilesKept = [&] {
        EXPECT_EQ(TestSupport::ReadFileText(userFile), "a user's notes\n");
        EXPECT_EQ(TestSupport::ReadFileText(userFolder / L"keep.txt"), "keep");
    };
    HookReset reset;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveTestHook::SetWriteFault(c.fault);
        EXPECT_FALSE(next.SaveToFile(target.wstring()));
        EXPECT_EQ(next.LastError(), c.error);
        EXPECT_EQ(TestSupport::ReadFileBytes(target), before) << "the old file stays as it was";
        EXPECT_TRUE(TestSupport::TemporariesBeside(target, {userFile}).empty());
        // No file yet: none is made.
        EXPECT_FALSE(next.SaveToFile((dir / L"new.hitdb").wstring()));
        EXPECT_EQ(next.LastError(), c.error);
        EXPECT_FALSE(fs::exists(dir / L"new.hitdb"));
        EXPECT_TRUE(TestSupport::TemporariesBeside(dir / L"new.hitdb", {userFolder}).empty());
        expectUsersFilesKept();
    }

    // Without the fault the same save goes through.
    SaveTestHook::SetWriteFault(std::nullopt);
    ASSERT_TRUE(next.SaveToFile(target.wstring())) << next.LastError();
    ASSERT_TRUE(next.SaveToFile((dir / L"new.hitdb").wstring())) << next.LastError();
    EXPECT_TRUE(TestSupport::TemporariesBeside(target, {userFile}).empty());
    EXPECT_TRUE(TestSupport::TemporariesBeside(dir / L"new.hitdb", {userFolder}).empty());
    expectUsersFilesKept();
    CoverageDatabase reopened;
    ASSERT_TRUE(reopened.OpenReadOnly(target.wstring())) << reopened.LastError();
    EXPECT_EQ(reopened.GetMetadataInt64("generation"), 2);
}
