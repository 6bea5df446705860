/*
 * Exercises starting a program under the debugger, from architecture checks and command-line
 * quoting to real children. The pure tests compare tables of inputs with exact results and start
 * no process. The real launches share one order: Start fills a Target, RunToExit takes its process
 * to the end, FinishOutput closes the capture, and then the collected lines and exit code are
 * compared. Most of them run one helper program that prints its own arguments, so what the child
 * received can be checked from outside.
 */
#include "LaunchTestSupport.h"

#include "analysis/BinaryAnalyzer.h"
#include "engine/TargetLaunch.h"
#include "foundation/ChildOutput.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

using LaunchTest::RunToExit;
using LaunchTest::Target;

namespace {

// The helper prints one marked line per argument, its own path first, writes its argc to standard
// error and exits with the number of arguments after the path. The tests below rely on all three.
std::wstring ArgsFixture()
{
    return TestSupport::Fixture(L"launch_args.exe").wstring();
}

// The brackets keep blanks and empty arguments visible in a comparison: an empty argument becomes
// "arg:[]" and " lead" becomes "arg:[ lead]".
std::string Marked(const std::wstring& argument)
{
    return "arg:[" + Utils::ToUtf8(argument) + "]";
}

std::wstring HandleText(HANDLE handle)
{
    wchar_t text[32];
    // The handle becomes bare hexadecimal digits without a 0x prefix. A 64-bit value needs at most
    // 16 digits, so 32 characters hold it with its terminator.
    std::swprintf(text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(handle)));
    return text;
}

// Walks a snapshot of the system's processes and compares file names without regard to case. The
// entries carry no directory, so a process of the same name started from elsewhere counts too.
bool ProcessWithImageNameRuns(const std::wstring& fileName)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        found = found || _wcsicmp(entry.szExeFile, fileName.c_str()) == 0;
    CloseHandle(snapshot);
    return found;
}

} // namespace

// ---------------------------------------------------------------------------
// Architecture checks (pure)

TEST(TargetLaunch, ArchitectureOfMachineValues)
{
    // Having a display name and having an architecture are separate answers: 0xA641 is named
    // ARM64EC yet maps to no architecture, while 0x01C4 has neither and shows as "unknown".
    struct Row {
        uint16_t machine;
        std::optional<Architecture> architecture;
        std::string_view display;
    } rows[] = {
        {0x014C, Architecture::X86, "x86 (32-bit)"}, {0x8664, Architecture::X64, "x64"},
        {0xAA64, Architecture::Arm64, "ARM64"},      {0xA641, std::nullopt, "ARM64EC"},
        {0x01C4, std::nullopt, "unknown"},           {0x0000, std::nullopt, "unknown"},
        {0x0200, std::nullopt, "unknown"},
    };
    for (const Row& row : rows) {
        // std::hex makes a failing row print its machine value in the notation of the table.
        EXPECT_EQ(ArchitectureFromMachine(row.machine), row.architecture) << std::hex << row.machine;
        EXPECT_EQ(MachineDisplayName(row.machine), row.display) << std::hex << row.machine;
    }
    EXPECT_EQ(ArchitectureName(Architecture::X64), "x64");
    EXPECT_EQ(ArchitectureName(Architecture::Arm64), "ARM64");
    EXPECT_EQ(ArchitectureName(Architecture::X86), "x86");

    // The relation is not symmetric: an x86 image suits an x64 build, but an x64 image does not
    // suit an x86 build. The ARM64 build accepts ARM64 images alone, so x86 is refused there.
    struct Compat {
        Architecture image, build;
        bool compatible;
    } compat[] = {
        {Architecture::X64, Architecture::X64, true},    {Architecture::X86, Architecture::X64, true},
        {Architecture::Arm64, Architecture::X64, false}, {Architecture::Arm64, Architecture::Arm64, true},
        {Architecture::X86, Architecture::Arm64, false}, {Architecture::X64, Architecture::Arm64, false},
        {Architecture::X64, Architecture::X86, false},   {Architecture::X86, Architecture::X86, true},
    };
    for (const Compat& row : compat)
        EXPECT_EQ(IsArchitectureCompatible(row.image, row.build), row.compatible)
            << static_cast<int>(row.image) << " on " << static_cast<int>(row.build);
    // Ties this test program to the x64 build. The refusal text expected by
    // ForeignArchitectureIsRefused names that build and would not match on another one.
    EXPECT_EQ(kBuildArchitecture, Architecture::X64);
}

TEST(TargetLaunch, ArchitectureMismatchMessages)
{
    // Ending shared by the two refusals that another build can solve. The x86 image on an ARM64
    // build has its own ending, because there it is the x64 build that helps, not one named after
    // the program's architecture.
    const std::string otherHint = "Use the quarrow build for the program's architecture.";
    struct Row {
        uint16_t machine;
        Architecture build;
        // No value means that the launch may go on. Otherwise the whole text is compared, so a
        // change of wording has to be made here as well.
        std::optional<std::string> message;
    } rows[] = {
        // This (x64) build: x64 and x86 images are measured, machine 0 (unreadable) is started.
        {0x8664, Architecture::X64, std::nullopt},
        {0x014C, Architecture::X64, std::nullopt},
        {0x0000, Architecture::X64, std::nullopt},
        {0xAA64, Architecture::X64,
         "'app.exe' is built for ARM64, and this quarrow is the x64 build, which measures x64 and 32-bit x86 "
         "programs. " + otherHint},
        // Machines whose code quarrow reads in no build: the line that
        // analysing them gives too, with the machine value.
        {0xA641, Architecture::X64,
         "'app.exe' is built for ARM64EC (machine type 0xa641); quarrow reads only x64, ARM64 and 32-bit x86 images"},
        {0x01C4, Architecture::X64,
         "'app.exe' is built for an unknown machine (machine type 0x01c4); quarrow reads only x64, ARM64 and 32-bit "
         "x86 images"},
        {0x01C4, Architecture::Arm64,
         "'app.exe' is built for an unknown machine (machine type 0x01c4); quarrow reads only x64, ARM64 and 32-bit "
         "x86 images"},
        // An ARM64 build.
        {0xAA64, Architecture::Arm64, std::nullopt},
        {0x0000, Architecture::Arm64, std::nullopt},
        {0x014C, Architecture::Arm64,
         "'app.exe' is built for x86 (32-bit), and this quarrow is the ARM64 build, which measures ARM64 programs "
         "only. Use the x64 quarrow build, which measures 32-bit programs too."},
        {0x8664, Architecture::Arm64,
         "'app.exe' is built for x64, and this quarrow is the ARM64 build, which measures ARM64 programs only. " +
             otherHint},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ArchitectureMismatchMessage("app.exe", row.machine, row.build), row.message)
            << std::hex << row.machine << " build " << static_cast<int>(row.build);
}

// ---------------------------------------------------------------------------
// Command line and record (pure)

TEST(TargetLaunch, CommandLineQuotesOnlyWhatNeedsIt)
{
    // The program is quoted even when it has no blank. An argument is quoted only when needed, and
    // an empty one must be, since without its quotes it would vanish from the child's list.
    EXPECT_EQ(BuildCommandLine(L"C:\\a b\\app.exe", {L"x", L"y z", L""}), L"\"C:\\a b\\app.exe\" x \"y z\" \"\"");
    EXPECT_EQ(BuildCommandLine(L"app.exe", {}), L"\"app.exe\"");
    EXPECT_EQ(BuildCommandLine(L"a", {L"-v", L"C:\\dir\\", L"a\tb", L"say \"hi\"", L"end\\ "}),
              L"\"a\" -v C:\\dir\\ \"a\tb\" \"say \\\"hi\\\"\" \"end\\ \"");
    // Before a quote, backslashes are doubled. In the first argument one backslash and a quote
    // become three backslashes and a quote. The second ends in two backslashes, which become four
    // so that the closing quote still closes.
    EXPECT_EQ(BuildCommandLine(L"a", {L"q\\\"", L"x y\\\\"}), L"\"a\" \"q\\\\\\\"\" \"x y\\\\\\\\\"");
}

TEST(TargetLaunch, ProgramFileNameAndCreationFlags)
{
    // The name starts after the last slash, backslash or drive colon, so "C:app.exe" gives
    // "app.exe". A path that ends in such a separator gives an empty name.
    struct Row {
        const wchar_t* path;
        const wchar_t* name;
    } rows[] = {
        {L"C:\\a b\\app.exe", L"app.exe"}, {L"tools/bin/app.exe", L"app.exe"}, {L"app.exe", L"app.exe"},
        {L"C:app.exe", L"app.exe"},         {L"C:", L""},                       {L"dir\\", L""},
        {L"\\\\server\\share\\x.exe", L"x.exe"}, {L"\\\\?\\C:\\x\\y.exe", L"y.exe"}, {L"", L""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ProgramFileName(row.path), row.name) << Utils::ToUtf8(row.path);

    // Both values hold EXTENDED_STARTUPINFO_PRESENT (0x80000) and DEBUG_PROCESS (1). Passing false
    // adds DEBUG_ONLY_THIS_PROCESS (2), which keeps the target's own children out of the debugger;
    // passing true leaves it out.
    EXPECT_EQ(DebugCreationFlags(false), 0x80003u);
    EXPECT_EQ(DebugCreationFlags(true), 0x80001u);
}

TEST(TargetLaunch, InternalErrorsOfProcessCreationAreTriedAgain)
{
    // Each row: the error codes the calls fail with, in order (0 succeeds),
    // then whether a process comes out, the last error and the calls made.
    struct Row {
        std::vector<DWORD> outcomes;
        bool created;
        DWORD error;
        size_t calls;
    } rows[] = {
        {{0}, true, 0, 1},
        {{ERROR_INTERNAL_ERROR, 0}, true, 0, 2},
        {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, true, 0, 3},
        {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, false, ERROR_INTERNAL_ERROR, 3},
        {{ERROR_BAD_EXE_FORMAT, 0}, false, ERROR_BAD_EXE_FORMAT, 1},
        {{ERROR_INTERNAL_ERROR, ERROR_FILE_NOT_FOUND, 0}, false, ERROR_FILE_NOT_FOUND, 2},
    };
    // Only ERROR_INTERNAL_ERROR leads to another call, and three calls are the limit. In the
    // fourth row the closing 0 is therefore not reached, and after ERROR_BAD_EXE_FORMAT the first
    // call is also the last.
    for (const Row& row : rows) {
        size_t calls = 0;
        // A value that no row expects, so a success must really write 0 into it.
        DWORD error = 12345;
        const bool created = CreateProcessWithRetries(
            [&] {
                // at() throws when more calls are made than the row has outcomes, instead of
                // reading past its end.
                const DWORD outcome = row.outcomes.at(calls++);
                // The callback returns only success or failure, so the error code travels through
                // the thread's last error, as it does with CreateProcessW.
                SetLastError(outcome);
                return outcome == 0 ? TRUE : FALSE;
            },
            error, 3, 1);
        EXPECT_EQ(created, row.created) << row.outcomes.size();
        EXPECT_EQ(error, row.error) << row.outcomes.size();
        EXPECT_EQ(calls, row.calls) << row.outcomes.size();
    }
}

TEST(TargetLaunch, RecordOwnsItsHandlesAndMovesOut)
{
    // Real handles are needed to observe closing. Duplicates of this process's own handle serve
    // for both members, as the record only has to hold and close them.
    auto duplicate = [] {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return copy;
    };
    // GetHandleInformation fails on a closed handle, which makes it a test for openness that
    // changes nothing.
    auto isOpen = [](HANDLE handle) {
        DWORD flags = 0;
        return GetHandleInformation(handle, &flags) != FALSE;
    };
    PROCESS_INFORMATION info{duplicate(), duplicate(), 11, 12};
    // The raw values are kept aside because the record owns the handles from here on, and they are
    // asked about again after it is gone.
    HANDLE process = info.hProcess;
    HANDLE thread = info.hThread;
    {
        LaunchedProcess source(info, L"C:\\dir\\tool.exe");
        EXPECT_EQ(source.programFileName, L"tool.exe");
        LaunchedProcess target(std::move(source));
        // A moved-from record must hold null handles; otherwise its destructor would close what
        // the new owner still uses.
        EXPECT_EQ(source.processHandle, nullptr);
        EXPECT_EQ(source.threadHandle, nullptr);
        EXPECT_EQ(source.processId, 0u);
        EXPECT_EQ(source.threadId, 0u);
        EXPECT_TRUE(source.programPath.empty());
        EXPECT_TRUE(source.programFileName.empty());
        EXPECT_EQ(target.processId, 11u);
        EXPECT_EQ(target.threadId, 12u);
        EXPECT_EQ(target.programPath, L"C:\\dir\\tool.exe");
        LaunchedProcess assigned;
        assigned = std::move(target);
        EXPECT_EQ(assigned.processHandle, process);
        EXPECT_TRUE(isOpen(process));
        EXPECT_TRUE(isOpen(thread));
    }
    // Of the three records only the last held the handles when the scope ended. This is checked at
    // once, since Windows may give a closed handle's value to a new object.
    EXPECT_FALSE(isOpen(process));
    EXPECT_FALSE(isOpen(thread));
}

// ---------------------------------------------------------------------------
// Real targets

// Every argument vector reaches the child exactly as CommandLineToArgvW gives
// it back; the child's standard output and error arrive as lines.
TEST(TargetLaunch, ArgumentsReachTheChildExactly)
{
    // Rows cover what quoting can break: empty arguments, outer blanks, quotes, backslashes before
    // quotes and at the end, and characters beyond ASCII. The last row has shell characters, which
    // must arrive unexpanded because no command interpreter is involved.
    const std::vector<std::vector<std::wstring>> table = {
        {},
        {L""},
        {L"a", L"", L"b"},
        {L"", L""},
        {L"two words", L" lead", L"trail ", L" "},
        {L"tab\there", L"\t"},
        {L"say \"hi\"", L"\"", L"\"\"", L"a\"b"},
        {L"trailing\\", L"two\\\\", L"space and trailing\\", L"\\"},
        {L"a\\\"b", L"a\\\\\"b c", L"\\\"", L"C:\\dir with space\\"},
        {L"C:\\plain\\path", L"\\\\server\\share", L"a\\b\\\\c"},
        {L"Gr\u00fc\u00dfe", L"\u65e5\u672c \u8a9e", L"\U0001F600"},
        {L"-leading", L"--opt=x y", L"-", L"--"},
        {L"{\"json\": [1, \"two\"]}", L"%PATH%", L"a^b&c|d<e>f"},
    };
    const std::wstring program = ArgsFixture();
    for (const auto& arguments : table) {
        SCOPED_TRACE(Utils::ToUtf8(BuildCommandLine(program, arguments)));
        Target target;
        ASSERT_TRUE(LaunchTest::Start(target, program, arguments));
        const auto run = RunToExit({&target.process});
        LaunchTest::FinishOutput(target);
        ASSERT_TRUE(run.finished);
        // For {a, "", b} the exit code is 3, standard error says "argc 4" and four lines arrive on
        // standard output.
        EXPECT_EQ(run.exitCodes[0], arguments.size());

        std::vector<std::string> expected{Marked(program)};
        for (const auto& argument : arguments)
            expected.push_back(Marked(argument));
        EXPECT_EQ(target.output.Get(), expected);
        EXPECT_EQ(target.error.Get(), std::vector<std::string>{"argc " + std::to_string(arguments.size() + 1)});
    }
}

// A relative program path with forward slashes is started from its absolute
// form, while the child sees the path as it was given.
TEST(TargetLaunch, RelativeProgramPathIsStarted)
{
    const std::wstring fixtures = TestSupport::FixturesDir().wstring();
    wchar_t previous[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, previous);
    ASSERT_GT(length, 0u);
    // The relative path below resolves only from the directory that contains the fixtures.
    ASSERT_TRUE(SetCurrentDirectoryW((TestSupport::FixturesDir().parent_path()).wstring().c_str()));
    const std::wstring relative = L"fixtures/launch_args.exe";
    Target target;
    const bool started = LaunchTest::Start(target, relative, {L"x"});
    // The current directory belongs to the whole process, so it is restored before the assertion,
    // which could leave the test early and pass the change on to later tests.
    SetCurrentDirectoryW(previous);
    ASSERT_TRUE(started);
    EXPECT_EQ(target.process.programFileName, L"launch_args.exe");
    const auto run = RunToExit({&target.process});
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(target.output.Get(), (std::vector<std::string>{Marked(relative), Marked(L"x")}));
}

// The child gets its standard handles only: an inheritable event of this
// process stays out of it. The control launch, which lists the event, shows
// that the child's check sees an inherited handle.
TEST(TargetLaunch, OnlyListedHandlesAreInherited)
{
    // The event has to be inheritable. With a plain one the child would miss it whatever the
    // launch does, and the first half would prove nothing.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    // Manual reset, initially unsignalled: once set, it stays set, so the waits below can look at
    // it without using the signal up.
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // An inherited handle has the same value in the child, so passing the number as text is
    // enough.
    const std::vector<std::wstring> arguments{L"check-handle", HandleText(event)};

    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, ArgsFixture(), arguments));
    const auto run = RunToExit({&target.process});
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    const auto lines = target.output.Get();
    // Three lines echo the program and its two arguments; the fourth is the result of the handle
    // check.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3], "handle: signalled");
    // The same answer from this side: the event is still unset, so the child did not reach it.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Control: the same child with the event in its handle list.
    ChildOutputPipes pipes;
    ASSERT_TRUE(pipes.Create());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    pipes.ApplyToStartupInfo(startup.StartupInfo);
    std::vector<HANDLE> handles = pipes.InheritedHandles();
    handles.push_back(event);
    std::vector<uint8_t> buffer;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    // The list lives inside buffer and refers to handles, so both must stay alive and unmoved
    // until DeleteProcThreadAttributeList.
    ASSERT_TRUE(InitializeProcThreadAttributes(list, buffer, handles));
    EXPECT_EQ(static_cast<void*>(list), static_cast<void*>(buffer.data()));
    startup.lpAttributeList = list;
    // CreateProcessW may write to its command line, so it gets a modifiable string of its own.
    std::wstring commandLine = BuildCommandLine(ArgsFixture(), arguments);
    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessW(ArgsFixture().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(list);
    ASSERT_TRUE(created);
    // A reader sees the end of a pipe only when all write ends are closed, and this process still
    // holds copies of the child's.
    pipes.CloseChildEnds();
    LaunchTest::Lines output;
    pipes.StartReaders(output.Callback(), [](const std::string&) {});
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    pipes.WaitForReaders(10000);
    pipes.Stop();
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const auto control = output.Get();
    ASSERT_EQ(control.size(), 4u);
    EXPECT_EQ(control[3], "handle: signalled");
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
}

// An ARM64 image is refused with the mismatch message before anything is
// created; a 32-bit x86 image passes the check (this Wine cannot start it,
// so only the creation itself may fail).
TEST(TargetLaunch, ForeignArchitectureIsRefused)
{
    LaunchTest::LogCapture log;
    const std::wstring arm64 = TestSupport::Fixture(L"simple-arm64.exe").wstring();
    // Makes sure that the fixture really is ARM64, so that the refusal below has the intended
    // cause.
    ASSERT_EQ(BinaryAnalyzer::ReadImageMachine(arm64), 0xAA64);
    ChildOutputPipes pipes;
    ASSERT_TRUE(pipes.Create());
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateDebuggedProcess(arm64, BuildCommandLine(arm64, {}), pipes, info, false));
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_EQ(info.hThread, nullptr);
    EXPECT_EQ(info.dwProcessId, 0u);
    EXPECT_FALSE(ProcessWithImageNameRuns(L"simple-arm64.exe"));
    DEBUG_EVENT event{};
    // Debug events go to the thread that created the debuggee, so a process started by the call
    // above would report here.
    EXPECT_FALSE(WaitForDebugEvent(&event, 200)) << "no debuggee may exist";
    const std::string expected =
        ",CreateDebuggedProcess,'simple-arm64.exe' is built for ARM64, and this quarrow is the x64 build, which "
        "measures x64 and 32-bit x86 programs. Use the quarrow build for the program's architecture.\r\n";
    const std::string text = log.Text();
    const size_t at = text.find(expected);
    ASSERT_NE(at, std::string::npos) << text;
    // Goes back from the match to the start of its log line, or of the text when no newline
    // precedes it, so that the ERROR level is looked for in that very line.
    const size_t newline = text.rfind('\n', at);
    const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
    EXPECT_NE(text.substr(lineStart, at - lineStart).find(",ERROR,"), std::string::npos) << text;
    EXPECT_EQ(text.find("CreateProcess failed"), std::string::npos) << text;

    const std::wstring x86 = TestSupport::Fixture(L"simple-x86.exe").wstring();
    ASSERT_EQ(BinaryAnalyzer::ReadImageMachine(x86), 0x14C);
    PROCESS_INFORMATION x86Info{};
    if (CreateDebuggedProcess(x86, BuildCommandLine(x86, {}), pipes, x86Info, false)) {
        // The record takes over the two handles and closes them at the end of this branch.
        LaunchedProcess process(x86Info, x86);
        EXPECT_TRUE(RunToExit({&process}).finished);
    } else {
        EXPECT_NE(log.Text().find("CreateProcess failed. Error: "), std::string::npos);
    }
    EXPECT_EQ(log.Text().find("'simple-x86.exe' is built for"), std::string::npos);
}

// A program whose machine cannot be read as a PE image (a batch file, which
// the system runs through its command interpreter) is started, not refused.
TEST(TargetLaunch, ImageWithUnreadableMachineIsStarted)
{
    TestSupport::TempDir temp;
    // The blank in the name makes this launch depend on quoting as well.
    const std::wstring script = (temp / L"unreadable machine.bat").wstring();
    // The @ signs stop the interpreter from echoing the commands, which leaves exactly one line of
    // output. Exit code 7 shows that the script itself ran to its end.
    TestSupport::WriteFileText(script, "@echo batch ran\r\n@exit /b 7\r\n");
    ASSERT_EQ(BinaryAnalyzer::ReadImageMachine(script), 0);
    Target target;
    ASSERT_TRUE(LaunchTest::Start(target, script, {}));
    const auto run = RunToExit({&target.process});
    LaunchTest::FinishOutput(target);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCodes[0], 7u);
    EXPECT_EQ(target.output.Get(), std::vector<std::string>{"batch ran"});
}

// A guard destroyed unreleased ends its target with exit code 1; a released
// guard leaves it to run.
TEST(TargetLaunch, UnreleasedGuardEndsItsTarget)
{
    LaunchTest::LogCapture log;
    Target target;
    // The minute's wait is far longer than the test, so an early end can only come from the guard.
    ASSERT_TRUE(LaunchTest::Start(target, ArgsFixture(), {L"wait", L"60000"}));
    const DWORD processId = target.process.processId;
    {
        DebuggeeGuard guard(target.process);
    }
    // A timeout of zero requires the process to be gone already when the guard's destructor
    // returns. The guard ends the process but leaves the record's handle open, which this wait and
    // the exit code query need.
    EXPECT_EQ(WaitForSingleObject(target.process.processHandle, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(target.process.processHandle, &exitCode));
    EXPECT_EQ(exitCode, 1u);
    EXPECT_NE(log.Text().find(",Abandon,Terminated the target (process " + std::to_string(processId) +
                              "), which never ran\r\n"),
              std::string::npos)
        << log.Text();
    LaunchTest::FinishOutput(target);

    Target released;
    ASSERT_TRUE(LaunchTest::Start(released, ArgsFixture(), {L"wait", L"100"}));
    {
        DebuggeeGuard guard(released.process);
        guard.Release();
    }
    const auto run = RunToExit({&released.process});
    LaunchTest::FinishOutput(released);
    ASSERT_TRUE(run.finished);
    // 2 is the helper's own count of its arguments, "wait" and "100"; a terminated target would
    // have given 1.
    EXPECT_EQ(run.exitCodes[0], 2u);

    // A record already handed over leaves the guard nothing to end.
    Target handedOver;
    ASSERT_TRUE(LaunchTest::Start(handedOver, ArgsFixture(), {L"wait", L"100"}));
    LaunchedProcess owner;
    {
        DebuggeeGuard guard(handedOver.process);
        // The guard was made while the record was still full, yet it must look at the record's
        // state when it is destroyed. The move has emptied it by then, so the process now held by
        // owner is left alone.
        owner = std::move(handedOver.process);
    }
    const auto ownerRun = RunToExit({&owner});
    LaunchTest::FinishOutput(handedOver);
    ASSERT_TRUE(ownerRun.finished);
    EXPECT_EQ(ownerRun.exitCodes[0], 2u);
}
