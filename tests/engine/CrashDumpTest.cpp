// Crash dumps of real crashing targets, written from a test-local debug loop
// at the second-chance fault. The bash driver (run_crash_dump.sh) opens one of
// the dumps in native lldb afterwards.
#include "LaunchTestSupport.h"

#include "engine/CrashDump.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using LaunchTest::RunToExit;
using LaunchTest::Target;

namespace {

// A full dump takes Wine several seconds, far more on a loaded machine.
constexpr DWORD kDumpRunMs = 300000;

// The tests pick the program's way of ending by its one argument: "access-violation" and
// "stack-overrun" crash it, while "handled" makes it deal with its own fault and exit with 42.
std::wstring CrashFixture()
{
    return TestSupport::Fixture(L"launch_crash.exe").wstring();
}

// Gives an empty string when the variable is unset, empty or too long. On success the API returns
// the length without the terminator, so at most 4095 here; when the buffer is too small it returns
// the size needed, at least 4097, and leaves nothing usable in the buffer. Callers take empty as
// "not configured".
std::wstring EnvPath(const wchar_t* name)
{
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    return (n == 0 || n >= 4096) ? std::wstring() : std::wstring(buffer, n);
}

// Makes a folder the working directory for its lifetime.
class WorkingDirectory {
public:
    // The working directory belongs to the whole process, and a dump with a default name is
    // written relative to it, so this decides where such dumps land. Callers must check Ok()
    // before they rely on it.
    explicit WorkingDirectory(const fs::path& dir)
    {
        wchar_t buffer[MAX_PATH * 4];
        // The old folder has to be read before the switch, or the destructor would have nothing to
        // go back to. The call fills the buffer and returns its length before assign copies from
        // it.
        previous_.assign(buffer, GetCurrentDirectoryW(MAX_PATH * 4, buffer));
        ok_ = SetCurrentDirectoryW(dir.wstring().c_str()) != FALSE;
    }
    // The tests declare this object after their TempDir, so it is destroyed first and the process
    // has left the folder by the time the TempDir goes. Windows does not remove a folder that is
    // some process's current directory.
    ~WorkingDirectory() { SetCurrentDirectoryW(previous_.c_str()); }
    bool Ok() const { return ok_; }

private:
    std::wstring previous_;
    bool ok_ = false;
};

// Returns bare file names, not paths, so callers join them with the folder again before opening
// one. Subfolders are not searched, and the extension is compared with case, so "x.DMP" would not
// count.
std::set<std::wstring> DumpFiles(const fs::path& dir)
{
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == L".dmp")
            names.insert(entry.path().filename().wstring());
    return names;
}

// The event must be an exception event, because the union member is read without checking the
// event code. Both conditions matter: a first-chance fault may still be handled by the target, and
// other second-chance codes are not among the crashes tested here.
bool IsCrash(const DEBUG_EVENT& event)
{
    const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
    return !event.u.Exception.dwFirstChance && (code == EXCEPTION_ACCESS_VIOLATION || code == 0xC0000409);
}

// One call of Minidump::Create: the ids taken from the debug event and the result returned. The
// tests compare these ids with the file's name and with the contents of its exception stream.
struct DumpCall {
    DWORD processId;
    DWORD threadId;
    bool written;
};

// A debug hook that writes a dump at each second-chance crash, to each of
// the given paths in turn (an empty path: the default name).
struct DumpAtCrash {
    // The single empty entry means one dump with a default name per crash. A test that replaces
    // the list gets one call per entry, so one crash with two paths records two calls.
    std::vector<std::wstring> paths{L""};
    std::vector<DumpCall> calls;

    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place until the run that uses the hook is over.
    LaunchTest::ExceptionHook Hook()
    {
        return [this](const DEBUG_EVENT& event, HANDLE process) {
            if (!IsCrash(event))
                return;
            for (const auto& path : paths)
                calls.push_back({event.dwProcessId, event.dwThreadId,
                                 Minidump::Create(process, event.dwProcessId, event.dwThreadId,
                                                  event.u.Exception.ExceptionRecord, path)});
        };
    }
};

// The two digit groups are the date and the time. Process 88 gives crash_dump_\d{8}_\d{6}_88\.dmp,
// and because callers use regex_match on the whole name, neither process 188 nor a numbered name
// such as ..._88_1.dmp fits.
std::string DefaultNamePattern(DWORD processId)
{
    return R"(crash_dump_\d{8}_\d{6}_)" + std::to_string(processId) + R"(\.dmp)";
}

// The exception stream of a dump file: thread id and exception code.
struct DumpException {
    // Stays false if the file cannot be opened or mapped, or has no exception stream of sufficient
    // size; the other two fields are then zero and mean nothing.
    bool found = false;
    ULONG32 threadId = 0;
    ULONG32 code = 0;
};

DumpException ReadDumpException(const fs::path& file)
{
    DumpException result;
    HANDLE handle =
        CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return result;
    // An empty file cannot be mapped, so this gives null for it. The view is then null as well,
    // the result stays "not found", and the file handle is still closed below.
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (view) {
        MINIDUMP_DIRECTORY* directory = nullptr;
        void* stream = nullptr;
        ULONG size = 0;
        if (MiniDumpReadDumpStream(view, ExceptionStream, &directory, &stream, &size) &&
            size >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
            // The stream pointer leads into the mapped view, so the values are copied into the
            // result before the view is unmapped.
            const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
            result.found = true;
            result.threadId = exception->ThreadId;
            result.code = exception->ExceptionRecord.ExceptionCode;
        }
        UnmapViewOfFile(view);
    }
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(handle);
    return result;
}

} // namespace

TEST(CrashDump, FileNames)
{
    // The time is passed in as seconds since 1970 and formatted in UTC, so the expected names do
    // not depend on the machine's time zone. 1773583503 is 14:05:03 on 15 March 2026.
    EXPECT_EQ(Minidump::DefaultFileName(1234, 0), L"crash_dump_19700101_000000_1234.dmp");
    EXPECT_EQ(Minidump::DefaultFileName(88, 1773583503), L"crash_dump_20260315_140503_88.dmp");
    // The number goes before the extension of the last path component. In "C:\dumps.d\crash" the
    // dot belongs to the folder, so the suffix goes at the very end, and in "a.b.dmp" just the
    // last dot starts the extension.
    struct Row {
        const wchar_t* path;
        unsigned n;
        const wchar_t* numbered;
    } rows[] = {
        {L"crash.dmp", 1, L"crash_1.dmp"},
        {L"crash_dump_20260315_140503_88.dmp", 12, L"crash_dump_20260315_140503_88_12.dmp"},
        {L"C:\\dumps.d\\crash", 2, L"C:\\dumps.d\\crash_2"},
        {L"dir/a.b.dmp", 3, L"dir/a.b_3.dmp"},
        {L"C:crash", 1, L"C:crash_1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Minidump::NumberedFileName(row.path, row.n), row.numbered) << Utils::ToUtf8(row.path);
}

// A second-chance access violation leaves exactly one dump, named after the
// crashed process, holding that thread's exception.
TEST(CrashDump, SecondChanceFaultLeavesOneDumpNamedAfterItsProcess)
{
    TestSupport::TempDir dir(L"quarrow-dump");
    WorkingDirectory cwd(dir.Path());
    ASSERT_TRUE(cwd.Ok());
    LaunchTest::LogCapture log;
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, CrashFixture(), {L"access-violation"}));
    DumpAtCrash dumps;
    const auto run = RunToExit({&target.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    // An unhandled exception ends a process with the exception code as its exit code, so this
    // shows that the target died of its own fault and that writing the dump did not change its
    // end.
    EXPECT_EQ(run.exitCodes[0], static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(target.output.Get(), std::vector<std::string>{"crash fixture: access-violation"});

    ASSERT_EQ(dumps.calls.size(), 1u);
    EXPECT_TRUE(dumps.calls[0].written);
    const auto files = DumpFiles(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::wstring name = *files.begin();
    EXPECT_TRUE(std::regex_match(Utils::ToUtf8(name), std::regex(DefaultNamePattern(target.process.processId))))
        << Utils::ToUtf8(name);
    EXPECT_EQ(dumps.calls[0].processId, target.process.processId);

    const auto bytes = TestSupport::ReadFileBytes(dir / name);
    // Stopping here on a short file also keeps the read of the first four bytes within the vector.
    // "MDMP" is the signature at the start of a minidump.
    ASSERT_GT(bytes.size(), 4096u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MDMP");
    const DumpException exception = ReadDumpException(dir / name);
    EXPECT_TRUE(exception.found);
    EXPECT_EQ(exception.threadId, dumps.calls[0].threadId);
    EXPECT_EQ(exception.code, static_cast<ULONG32>(EXCEPTION_ACCESS_VIOLATION));

    const std::string text = log.Text();
    // The log holds the name relative to the working directory. The line end right after it makes
    // sure that the logged name is the complete name of the file found in the folder.
    EXPECT_NE(text.find(",Create,Writing full crash dump to " + Utils::ToUtf8(name) + "\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(",Create,Minidump created successfully\r\n"), std::string::npos) << text;

    // The driver opens this dump in lldb.
    const std::wstring keep = EnvPath(L"QUARROW_CRASH_DUMP_KEEP");
    if (!keep.empty())
        EXPECT_TRUE(
            CopyFileW((dir / name).wstring().c_str(), (fs::path(keep) / L"crash.dmp").wstring().c_str(), FALSE));
}

// A fault the target handles itself reaches the debugger only at first
// chance and leaves no dump.
TEST(CrashDump, FaultHandledByTheTargetLeavesNone)
{
    TestSupport::TempDir dir(L"quarrow-dump");
    WorkingDirectory cwd(dir.Path());
    ASSERT_TRUE(cwd.Ok());
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, CrashFixture(), {L"handled"}));
    DumpAtCrash dumps;
    const auto run = RunToExit({&target.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    // Exit code 42 instead of the exception code shows that the target carried on after its fault.
    EXPECT_EQ(run.exitCodes[0], 42u);
    // Without this check the test would also pass if the target never faulted, since then there
    // would be no dumps either.
    bool firstChanceFault = false;
    for (const auto& seen : run.exceptions)
        firstChanceFault = firstChanceFault || (seen.code == EXCEPTION_ACCESS_VIOLATION && seen.firstChance);
    EXPECT_TRUE(firstChanceFault) << "the fixture's fault never reached the debugger";
    EXPECT_TRUE(dumps.calls.empty());
    EXPECT_TRUE(DumpFiles(dir.Path()).empty());
}

// Two processes crashing at once leave two dumps, each named after its own
// process; a non-continuable stack-buffer overrun gets its dump too.
TEST(CrashDump, TwoCrashingProcessesLeaveTwoDumps)
{
    TestSupport::TempDir dir(L"quarrow-dump");
    WorkingDirectory cwd(dir.Path());
    ASSERT_TRUE(cwd.Ok());
    Target first, second;
    ASSERT_TRUE(LaunchTest::Start(first, CrashFixture(), {L"access-violation"}));
    ASSERT_TRUE(LaunchTest::Start(second, CrashFixture(), {L"stack-overrun"}));
    DumpAtCrash dumps;
    const auto run = RunToExit({&first.process, &second.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(first);
    LaunchTest::FinishOutput(second);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCodes[0], static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(run.exitCodes[1], 0xC0000409u);
    ASSERT_EQ(dumps.calls.size(), 2u);
    const auto files = DumpFiles(dir.Path());
    ASSERT_EQ(files.size(), 2u);
    // Which process crashes first is not fixed, so the files are matched by the process id in
    // their names rather than by the order of the calls. Comparing the exception code inside as
    // well would catch two dumps written under each other's names.
    for (const Target* target : {&first, &second}) {
        const std::regex pattern(DefaultNamePattern(target->process.processId));
        size_t matching = 0;
        for (const auto& file : files)
            if (std::regex_match(Utils::ToUtf8(file), pattern)) {
                ++matching;
                const DumpException exception = ReadDumpException(dir / file);
                EXPECT_TRUE(exception.found);
                EXPECT_EQ(exception.code, target == &first ? static_cast<ULONG32>(EXCEPTION_ACCESS_VIOLATION)
                                                           : 0xC0000409u);
            }
        EXPECT_EQ(matching, 1u) << "process " << target->process.processId;
    }
}

// An existing file is never replaced: a taken name, given or default, gets
// the next free numbered name.
TEST(CrashDump, TakenNamesAreNeverReplaced)
{
    TestSupport::TempDir dir(L"quarrow-dump");
    WorkingDirectory cwd(dir.Path());
    ASSERT_TRUE(cwd.Ok());
    // With both names taken, the request for crash.dmp must end up at crash_2.dmp.
    TestSupport::WriteFileText(dir / L"crash.dmp", "keep");
    TestSupport::WriteFileText(dir / L"crash_1.dmp", "keep 1");
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, CrashFixture(), {L"access-violation"}));
    // Take the default names of the next minutes for this process.
    const long long now = static_cast<long long>(std::time(nullptr));
    // The names contain the process id, so they can be taken after Start at the earliest, and it
    // must happen before RunToExit, where the hook writes. With kDumpRunMs at 300000 this covers
    // 301 seconds, from now - 1 to now + 299, so the dump's default name is taken whichever of
    // these seconds it falls in.
    for (long long t = now - 1; t < now + kDumpRunMs / 1000; ++t)
        TestSupport::WriteFileText(dir / Minidump::DefaultFileName(target.process.processId, t), "taken");
    DumpAtCrash dumps;
    // Both dumps come from the same crash, one with a given name and one with a default name,
    // which is why two calls are expected from a single target.
    dumps.paths = {L"crash.dmp", L""};
    const auto run = RunToExit({&target.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(dumps.calls.size(), 2u);
    for (const auto& call : dumps.calls)
        EXPECT_TRUE(call.written);

    EXPECT_EQ(TestSupport::ReadFileText(dir / L"crash.dmp"), "keep");
    EXPECT_EQ(TestSupport::ReadFileText(dir / L"crash_1.dmp"), "keep 1");
    EXPECT_TRUE(ReadDumpException(dir / L"crash_2.dmp").found);
    const std::regex numberedDefault(R"(crash_dump_\d{8}_\d{6}_)" + std::to_string(target.process.processId) +
                                     R"(_1\.dmp)");
    size_t numberedDefaults = 0;
    for (const auto& file : DumpFiles(dir.Path())) {
        // The numbered form has to be tested first, as it begins with "crash_dump_" too and would
        // otherwise be compared with the placeholder text. The crash*.dmp files match neither
        // branch and were checked above.
        if (std::regex_match(Utils::ToUtf8(file), numberedDefault)) {
            ++numberedDefaults;
            EXPECT_TRUE(ReadDumpException(dir / file).found);
        } else if (file.rfind(L"crash_dump_", 0) == 0) {
            EXPECT_EQ(TestSupport::ReadFileText(dir / file), "taken") << Utils::ToUtf8(file);
        }
    }
    EXPECT_EQ(numberedDefaults, 1u);
}

// A dump that cannot be written is logged and the target still runs to its
// end; a thread that is gone gives no file at all.
TEST(CrashDump, UnwritableDestinationLogsAndGoesOn)
{
    TestSupport::TempDir dir(L"quarrow-dump");
    TestSupport::WriteFileText(dir / L"not-a-folder", "x");
    LaunchTest::LogCapture log;
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, CrashFixture(), {L"access-violation"}));
    DumpAtCrash dumps;
    // A regular file stands where the path needs a folder, so creating the dump fails whatever
    // rights the test runs with.
    const std::wstring blocked = (dir / L"not-a-folder" / L"crash.dmp").wstring();
    dumps.paths = {blocked};
    const auto run = RunToExit({&target.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCodes[0], static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_EQ(dumps.calls.size(), 1u);
    EXPECT_FALSE(dumps.calls[0].written);
    const std::string text = log.Text();
    EXPECT_NE(text.find(",FATAL,"), std::string::npos) << text;
    EXPECT_NE(text.find(",Create,Failed to create minidump file: " + Utils::ToUtf8(blocked) + "\r\n"),
              std::string::npos)
        << text;
    // The "Writing" line must not appear for a dump whose file could not be created, so its
    // presence in a log means that the file was opened.
    EXPECT_EQ(text.find("Writing full crash dump"), std::string::npos) << text;

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    const std::wstring never = (dir / L"never.dmp").wstring();
    // Thread id 0 cannot be opened, which stands for a thread that is gone. Create must return
    // false and leave no empty file behind at the given path.
    EXPECT_FALSE(Minidump::Create(GetCurrentProcess(), GetCurrentProcessId(), 0, record, never));
    EXPECT_FALSE(fs::exists(dir / L"never.dmp"));
    EXPECT_NE(log.Text().find(",Create,Failed to open thread for minidump context, error: 0x"), std::string::npos);
}

// A working directory without write access (the driver prepares one when it
// can): the dump fails with its log line and the target runs to its end.
TEST(CrashDump, ReadOnlyWorkingDirectory)
{
    const std::wstring readOnly = EnvPath(L"QUARROW_CRASH_DUMP_READONLY_DIR");
    if (readOnly.empty())
        GTEST_SKIP() << "QUARROW_CRASH_DUMP_READONLY_DIR not set (the driver sets it)";
    const std::wstring probe = readOnly + L"\\probe.txt";
    // A real attempt to create a file is what decides, since a prepared folder may still be
    // writable for the current user. If it succeeds, the probe is deleted again and the test is
    // skipped, because the dump would not fail there.
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        DeleteFileW(probe.c_str());
        GTEST_SKIP() << "the folder the driver prepared is writable here";
    }
    WorkingDirectory cwd(readOnly);
    ASSERT_TRUE(cwd.Ok());
    LaunchTest::LogCapture log;
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, CrashFixture(), {L"access-violation"}));
    DumpAtCrash dumps;
    const auto run = RunToExit({&target.process}, dumps.Hook(), kDumpRunMs);
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCodes[0], static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_EQ(dumps.calls.size(), 1u);
    EXPECT_FALSE(dumps.calls[0].written);
    EXPECT_TRUE(DumpFiles(readOnly).empty());
    // Just the start of the name is compared, because the time in it is not known in advance.
    EXPECT_NE(log.Text().find(",Create,Failed to create minidump file: crash_dump_"), std::string::npos)
        << log.Text();
}
