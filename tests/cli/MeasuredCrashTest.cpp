// Programs that die of an exception nobody handles, measured by quarrow.exe:
// a code of the program's own and heap corruption raised with RaiseException,
// and a stray int3 that the loaded agent does not own. Each gets one console
// line naming the code and the dump, a dump in the working directory
// (run_measured_crash.sh opens each in native lldb), and its coverage up to
// the exception: every block that ran before it counted exactly (persistent
// mode), nothing after it.

#include "CliTestSupport.h"

#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;

namespace {

struct CrashCase {
    const char* variant;  // the fixture crt_raise_<variant>.exe
    const char* code;     // the exception it dies of, as the console line shows it
};

const CrashCase kCases[] = {
    {"e0000001", "e0000001"},
    {"c0000374", "c0000374"},
    {"int3", "80000003"},
};

fs::path WorkFolder()
{
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"QUARROW_MEASURED_CRASH_DIR", folder, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? fs::path() : fs::path(folder);
}

// Measures one crashing fixture in a folder of its own, <arch>-<variant>
// under the driver's folder.
void MeasureCrash(const fs::path& root, const std::wstring& arch, const std::wstring& fixtureFolder,
                  const CrashCase& c)
{
    const std::string program = "crt_raise_" + std::string(c.variant) + ".exe";
    SCOPED_TRACE(Utils::ToUtf8(arch) + " " + program);
    const fs::path work = root / (arch + L"-" + Utils::FromUtf8(c.variant));
    fs::create_directories(work);
    CliTest::WriteSettings(work / L".quarrow.yaml", "coverage:\n  default: {}\n");
    CliTest::Options options;
    options.workingDirectory = work;
    const fs::path output = work / L"crash.hitdb";
    const fs::path fixture = TestSupport::Fixture(fixtureFolder + Utils::FromUtf8(program));
    const auto result =
        CliTest::RunQuarrow({L"--mode", L"persistent", L"-o", output.wstring(), fixture.wstring()}, options);

    // The measurement itself succeeded; the target died of its exception.
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "crt_raise: 145\n")) << result.out;
    EXPECT_FALSE(Contains(result.out, "survived")) << result.out;
    EXPECT_TRUE(Contains(result.out, "quarrow: coverage written to ")) << result.out;
    CliTest::ExpectMarks(output, "crt_raise.c", true);

    // One line on standard error: the code and the dump's path.
    const auto lines = result.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    const std::regex crashLine("quarrow: 'crt_raise_" + std::string(c.variant) + "\\.exe' \\(([0-9]+)\\) crashed " +
                               "with exception 0x" + c.code + "; crash dump written to (.+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, crashLine)) << lines[0];
    const fs::path dump = Utils::FromUtf8(match[2].str());
    EXPECT_TRUE(fs::equivalent(dump.parent_path(), work)) << match[2].str();
    std::ifstream file(dump, std::ios::binary);
    char signature[4] = {};
    file.read(signature, 4);
    EXPECT_EQ(std::string(signature, 4), "MDMP") << match[2].str();
}

void MeasureCrashes(const std::wstring& arch, const std::wstring& fixtureFolder)
{
    const fs::path root = WorkFolder();
    ASSERT_FALSE(root.empty()) << "QUARROW_MEASURED_CRASH_DIR not set (run_measured_crash.sh sets it)";
    for (const CrashCase& c : kCases)
        MeasureCrash(root, arch, fixtureFolder, c);
}

} // namespace

TEST(MeasuredCrash, X64ProgramsDyingOfUnhandledExceptions)
{
    MeasureCrashes(L"x64", L"");
}

TEST(MeasuredCrash, X86ProgramsDyingOfUnhandledExceptions)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    MeasureCrashes(L"x86", L"x86\\");
}
