// A 32-bit x86 program that crashes under quarrow.exe: the engine writes its
// crash dump into the working directory (run_x86_crash.sh then opens it in
// native lldb), and the coverage up to the crash is saved: every block that
// ran before the fault counted exactly (persistent mode), nothing after it.

#include "CliTestSupport.h"

#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using CliTest::Contains;

TEST(X86Crash, DumpAndCoverageUpToTheCrash)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"QUARROW_X86_CRASH_DIR", folder, MAX_PATH);
    ASSERT_GT(length, 0u) << "QUARROW_X86_CRASH_DIR not set (run_x86_crash.sh sets it)";
    const fs::path work(folder);
    CliTest::WriteSettings(work / L".quarrow.yaml", "coverage:\n  default: {}\n");
    CliTest::Options options;
    options.workingDirectory = work;
    const fs::path output = work / L"crash.hitdb";
    const auto result = CliTest::RunQuarrow(
        {L"--mode", L"persistent", L"-o", output.wstring(), TestSupport::Fixture(L"x86\\crt_crash.exe").wstring()},
        options);
    // The measurement itself succeeded; the target died of its own fault.
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "crt_crash: 145\n")) << result.out;
    EXPECT_FALSE(Contains(result.out, "survived"));
    EXPECT_TRUE(Contains(result.err, "crashed with exception 0xc0000005; crash dump written to ")) << result.err;

    int dumps = 0;
    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = Utils::ToUtf8(entry.path().filename().wstring());
        if (name.rfind("crash_dump_", 0) != 0 || entry.path().extension() != L".dmp")
            continue;
        ++dumps;
        std::ifstream file(entry.path(), std::ios::binary);
        char signature[4] = {};
        file.read(signature, 4);
        EXPECT_EQ(std::string(signature, 4), "MDMP") << name;
    }
    EXPECT_EQ(dumps, 1);
    CliTest::ExpectMarks(output, "crt_crash.c", true);
}
