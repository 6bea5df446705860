// Runs of the MCP server below the tools: the checks of a request, the names
// and the command line of a child, and RunProcess with real children - its
// job, its standard input, its output window and its status pipe reader.
// Then the run tools' own refusals, in-process.

#include "mcp/RunProcess.h"
#include "mcp/RunTools.h"
#include "mcp/ToolContext.h"

#include "foundation/StatusPipe.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Goes through the wide form, which on Windows holds the path as it is; path.string() would
// convert to the process code page and could lose characters that UTF-8 keeps.
std::string U8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// The tests steer this helper program by its first argument, such as "stdin", "spawn", "lines" or
// "exit". It has to lie in the folder that TestSupport::ProgramDir returns.
std::string ChildPath()
{
    return U8(TestSupport::ProgramDir() / L"mcp_child.exe");
}

// Waits on a handle of its own, so a RunProcess object that owns the child learns nothing from
// this call. With 0 milliseconds it is a plain probe: false then means the process is still alive.
bool ProcessEnds(uint32_t processId, DWORD milliseconds = 10000)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    // A process that can't be opened counts as ended, because the system may already have dropped
    // its id.
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Polls until the condition holds or the time is up.
template <typename Condition>
bool Eventually(Condition condition, int milliseconds = 20000)
{
    // The steady clock is not moved by changes of the system time, so the limit stays a true
    // duration.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is tested before the deadline, so it runs at least once, and once more after
    // the last sleep before the poll gives up.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks the process anew on each call, so a polling caller sees the lines that have arrived since.
// The count of dropped lines is left out; a test that needs it calls OutputLines itself.
std::vector<std::string> Lines(const Mcp::RunProcess& process)
{
    return process.OutputLines().lines;
}

// The value after "<prefix> " in the first output line that starts with it.
std::optional<unsigned long> NumberAfter(const Mcp::RunProcess& process, const std::string& prefix)
{
    for (const std::string& line : Lines(process)) {
        // rfind with position 0 can match at the start only, which makes it a starts-with test.
        // For the prefix "grandchild" and the line "grandchild 4120" the number begins at index 10
        // + 1 = 11. std::stoul throws if no digits follow.
        if (line.rfind(prefix + " ", 0) == 0)
            return std::stoul(line.substr(prefix.size() + 1));
    }
    return std::nullopt;
}

} // namespace

// --------------------------------------------------------------- command line

// Every argument reaches the child unchanged, read back by the system's own
// parser of command lines.
TEST(McpRunCommandLine, ArgumentsSurviveTheRoundTrip)
{
    // Each entry strains one part of the quoting: nothing at all, blanks and tabs, a quote inside,
    // backslashes at the end or before a quote, UTF-8 beyond ASCII, and texts that look like
    // options. "a\\\\b" holds two backslashes that no quote follows, which must not be halved or
    // doubled.
    const std::vector<std::string> arguments = {
        "",        "plain",      "with blank", "tab\there",   "quote\"inside", "trailing\\",
        "blank and trailing\\", "a\\\\b",     "\\\"",        "\"",            "x\\\\\"y z", "\xC3\xA9t\xC3\xA9 x",
        "-- -x",   "--config",   "new\nline",  "\\\\server\\share\\a b\\",
    };
    const std::wstring commandLine = Mcp::BuildCommandLine("C:\\Program Files\\q\\quarrow.exe", arguments);
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(commandLine.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    // Stops the test on a wrong count, since the loop below would otherwise read past the end of
    // the parsed array. The extra one is the program path in parsed[0].
    ASSERT_EQ(count, static_cast<int>(arguments.size() + 1));
    EXPECT_EQ(Utils::ToUtf8(parsed[0]), "C:\\Program Files\\q\\quarrow.exe");
    for (size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(Utils::ToUtf8(parsed[i + 1]), arguments[i]) << i;
    // CommandLineToArgvW returns the pointers and the strings in one block, so a single LocalFree
    // releases them all.
    LocalFree(parsed);

    // The executable is read back by the program-path rule (up to the next
    // double quote, backslashes as they are): always in quotes, never escaped.
    EXPECT_EQ(Mcp::BuildCommandLine("C:\\q\\quarrow.exe", {"x"}), L"\"C:\\q\\quarrow.exe\" x");
    // The last backslash stays single although a quote follows it. The same ending in an argument
    // is doubled, as the "a b\\" case below shows, so the two kinds of quoting can't share one
    // routine unchanged.
    EXPECT_EQ(Mcp::BuildCommandLine("C:\\a b\\", {}), L"\"C:\\a b\\\"");

    // Arguments are quoted only when needed.
    EXPECT_EQ(Mcp::QuoteArgument("C:\\a\\b"), L"C:\\a\\b");
    // Without the pair of quotes an empty argument would vanish from the command line and shift
    // those after it.
    EXPECT_EQ(Mcp::QuoteArgument(""), L"\"\"");
    // A backslash right before the closing quote would escape that quote, so it is doubled: the
    // four characters a, blank, b, backslash become seven with the two quotes and the second
    // backslash.
    EXPECT_EQ(Mcp::QuoteArgument("a b\\"), L"\"a b\\\\\"");
    EXPECT_EQ(Mcp::QuoteArgument("a\"b"), L"\"a\\\"b\"");
}

// Everything after "--" belongs to the target. Its own arguments are "--output" and "x" here to
// show that they stay behind the separator and don't mix with the run's --output.
TEST(McpRunCommandLine, ChildArgumentsInOrder)
{
    Mcp::RunRequest request;
    request.outputPath = "o.hitdb";
    request.target = "t.exe";
    request.targetArguments = {"--output", "x"};
    // Options whose fields are not set are left out entirely, with no empty value in their place.
    EXPECT_EQ(Mcp::BuildChildArguments(request),
              (std::vector<std::string>{"--output", "o.hitdb", "--", "t.exe", "--output", "x"}));
    // With all fields set the order is fixed: --config comes first, so its value stands at index
    // 1, and --follow-children is a bare flag without a value.
    request.configPath = "c.yaml";
    request.statusPipe = "p";
    request.followChildren = true;
    EXPECT_EQ(Mcp::BuildChildArguments(request),
              (std::vector<std::string>{"--config", "c.yaml", "--output", "o.hitdb", "--status-pipe", "p",
                                        "--follow-children", "--", "t.exe", "--output", "x"}));
}

TEST(McpRunNames, RunsAreNumberedAndPipeNamesCannotBeGuessed)
{
    const std::string first = Mcp::MakeRunName();
    const std::string second = Mcp::MakeRunName();
    const std::string prefix = std::to_string(GetCurrentProcessId()) + "-";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    // Only the difference is checked, not the number itself: the counter is shared by the whole
    // process, so tests that ran earlier have already moved it on.
    EXPECT_EQ(std::stoul(second.substr(prefix.size())), std::stoul(first.substr(prefix.size())) + 1);

    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const std::string name = Mcp::MakeStatusPipeName(first);
        // The run name consists of digits and a dash, so it can go into the pattern without
        // escaping.
        EXPECT_TRUE(std::regex_match(name, std::regex("quarrow-mcp-" + first + "-[0-9a-f]{16}"))) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u) << "the same run must not get the same pipe name twice";
}

TEST(McpRunNames, EveryRunWithoutAnOutputPathGetsItsOwnFile)
{
    // Without a given output path the name is the runs folder, the run name and the extension
    // .hitdb.
    EXPECT_EQ(Mcp::DefaultRunOutputPath("C:\\tmp\\quarrow-mcp-runs", "12-0"), "C:\\tmp\\quarrow-mcp-runs\\12-0.hitdb");
    // One QUARROW_OUTPUT for every run: each run still writes a file of its own beside it.
    const std::string a = Mcp::DefaultRunOutputPath("R", "12-0", "C:\\out\\cov.hitdb");
    const std::string b = Mcp::DefaultRunOutputPath("R", "12-1", "C:\\out\\cov.hitdb");
    EXPECT_EQ(a, "C:\\out\\cov-12-0.hitdb");
    EXPECT_EQ(b, "C:\\out\\cov-12-1.hitdb");
    // The stem is kept, the run name is added and the extension is replaced: "cov.db" and "3-4"
    // give "cov-3-4.hitdb". A path without a folder stays without one, and the runs folder "R"
    // plays no part.
    EXPECT_EQ(Mcp::DefaultRunOutputPath("R", "3-4", "cov.db"), "cov-3-4.hitdb");
}

// ------------------------------------------------------------ request checks

TEST(McpRunRequest, ChecksBeforeAnythingStarts)
{
    TestSupport::TempDir dir{L"quarrow-mcp-request"};
    const fs::path target = dir / L"app.exe";
    // Two bytes are enough, since the request check accepts this file in the "config given" case;
    // it does not ask for a program that can run.
    TestSupport::WriteFileText(target, "MZ");
    const fs::path config = dir / L"custom.yaml";
    TestSupport::WriteFileText(config, "coverage:\n  default: {}\n");
    // A folder with the name of an executable shows that a path which merely exists is not enough
    // for a target.
    fs::create_directories(dir / L"folder.exe");

    struct Case {
        const char* name;
        std::string target;
        std::string config;
        // Compared as a prefix, so an entry may stop before the end of a long message.
        std::string error; // empty: passes
    };
    // The case without settings relies on no .quarrow.yaml lying in the folder yet. That file is
    // written after the loop and must not move before it.
    const Case cases[] = {
        {"missing target", U8(dir / L"nope.exe"), "",
         "The target executable '" + U8(dir / L"nope.exe") +
             "' does not exist. run needs a path to a built executable; build it first, or call discover to see "
             "what is available."},
        {"target is a folder", U8(dir / L"folder.exe"), "", "The target executable '" + U8(dir / L"folder.exe")},
        {"config is a folder", U8(target), U8(dir.Path()),
         "The configuration file '" + U8(dir.Path()) + "' does not exist."},
        {"no settings beside the target", U8(target), "",
         "No coverage configuration was found for this target. quarrow looks for '" + U8(dir / L".quarrow.yaml") +
             "' beside the executable."},
        {"config given", U8(target), U8(config), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mcp::RunRequest request;
        request.target = c.target;
        request.configPath = c.config;
        // Neither "out" nor "deep" exists at first. A request that passes the check has the folder
        // of its output made, so the child finds it ready.
        request.outputPath = U8(dir / L"out" / L"deep" / L"x.hitdb");
        const Mcp::RunRequestCheck check = Mcp::ValidateRunRequest(request);
        if (c.error.empty()) {
            EXPECT_TRUE(check.ok) << check.error;
            EXPECT_TRUE(fs::is_directory(dir / L"out" / L"deep"));
        } else {
            EXPECT_FALSE(check.ok);
            EXPECT_EQ(check.error.rfind(c.error, 0), 0u) << check.error;
        }
    }

    // The settings beside the target become the child's.
    TestSupport::WriteFileText(dir / L".quarrow.yaml", "coverage:\n  default: {}\n");
    // configPath is left unset on purpose: the check takes the request by reference and fills in
    // the settings file it found.
    Mcp::RunRequest request;
    request.target = U8(target);
    request.outputPath = "beside.hitdb";
    ASSERT_TRUE(Mcp::ValidateRunRequest(request).ok);
    EXPECT_EQ(request.configPath, U8(dir / L".quarrow.yaml"));
    EXPECT_EQ(Mcp::BuildChildArguments(request).at(1), request.configPath);
}

// -------------------------------------------------------------- the child

TEST(McpRunProcess, ChildReadsNulRunsInAJobAndLeavesNothingBehindWhenCancelled)
{
    {
        // This run lives in a block of its own, so it is destroyed before the second one starts.
        Mcp::RunProcess process;
        ASSERT_TRUE(process.Start(ChildPath(), {"stdin"}, "")) << process.LastError();
        ASSERT_TRUE(process.Wait(20000));
        EXPECT_EQ(process.ExitCode(), 0);
        // The character device NUL, at its end at once: never the server's protocol stream.
        EXPECT_EQ(Lines(process), std::vector<std::string>{"stdin type 2 bytes 0"});
    }

    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"spawn"}, "")) << process.LastError();
    // The child prints the id some time after Start has returned, so the line is polled for. The
    // assertion also makes it valid to read the optional on the next line.
    ASSERT_TRUE(Eventually([&] { return NumberAfter(process, "grandchild").has_value(); }));
    const uint32_t grandchild = *NumberAfter(process, "grandchild");
    // Both ids are noted while the run is alive, because they are needed again after the cancel.
    const uint32_t child = process.ProcessId();

    // Both are in a job from their first instruction on.
    for (const uint32_t id : {child, grandchild}) {
        // IsProcessInJob needs a handle with a query right; the SYNCHRONIZE right that ProcessEnds
        // asks for would not do.
        HANDLE handle = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
        ASSERT_NE(handle, nullptr) << id;
        BOOL inJob = FALSE;
        // A null job handle asks whether the process is in any job at all, not in which one.
        EXPECT_TRUE(IsProcessInJob(handle, nullptr, &inJob));
        EXPECT_TRUE(inJob) << id;
        CloseHandle(handle);
    }
    EXPECT_TRUE(process.IsRunning());
    // A wait of 0 milliseconds only probes: it reports that the child has not ended and leaves it
    // running.
    EXPECT_FALSE(process.Wait(0));

    process.Cancel();
    // A child ended by Cancel is recorded with exit code 1, in contrast to one that ended by
    // itself, whose own code is kept.
    EXPECT_EQ(process.ExitCode(), 1);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_TRUE(ProcessEnds(child));
    EXPECT_TRUE(ProcessEnds(grandchild)) << "cancelling a run ends its whole process tree";
    process.Cancel(); // a second cancel changes nothing
    EXPECT_EQ(process.ExitCode(), 1);
}

TEST(McpRunProcess, DestroyingARunningRunEndsItsTree)
{
    // The ids are declared outside the block because the run object is gone by the time they are
    // checked. Neither Wait nor Cancel is called, so only the destructor can have ended the two
    // processes.
    uint32_t child = 0;
    std::optional<unsigned long> grandchild;
    {
        Mcp::RunProcess process;
        ASSERT_TRUE(process.Start(ChildPath(), {"spawn"}, "")) << process.LastError();
        ASSERT_TRUE(Eventually([&] { return NumberAfter(process, "grandchild").has_value(); }));
        grandchild = NumberAfter(process, "grandchild");
        child = process.ProcessId();
    }
    EXPECT_TRUE(ProcessEnds(child));
    EXPECT_TRUE(ProcessEnds(*grandchild));
}

TEST(McpRunProcess, KeepsTheNewestFiveHundredLines)
{
    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"lines", "1203"}, "")) << process.LastError();
    // The counts below are exact only once the child has ended and its output has been read.
    ASSERT_TRUE(process.Wait(30000));
    const Mcp::RunOutput output = process.OutputLines();
    ASSERT_EQ(output.lines.size(), 500u);
    EXPECT_EQ(output.droppedCount, 703u);
    EXPECT_EQ(output.lines.front(), "line 703");
    EXPECT_EQ(output.lines.back(), "line 1202");
}

TEST(McpRunProcess, StartFailuresSayWhy)
{
    Mcp::RunProcess process;
    EXPECT_FALSE(process.Start("C:\\no\\such\\program.exe", {}, ""));
    EXPECT_EQ(process.LastError().rfind("Could not start 'C:\\no\\such\\program.exe': CreateProcess failed with ", 0),
              0u)
        << process.LastError();
    EXPECT_FALSE(process.IsRunning());
    // A run that did not start has nothing to wait for, so Wait reports the end at once and a
    // caller that loops on it does not hang.
    EXPECT_TRUE(process.Wait(0));
}

// Every exit code is recorded once the child has ended, 259 (the value of
// STILL_ACTIVE) like any other, and the run no longer counts as running.
TEST(McpRunProcess, EveryExitCodeIsRecorded)
{
    // The list holds 259 with its neighbours on both sides, and a code above the range of a signed
    // 32-bit number.
    for (const uint32_t code : {0u, 1u, 2u, 258u, 259u, 260u, 0xC0000005u}) {
        SCOPED_TRACE(code);
        Mcp::RunProcess process;
        ASSERT_TRUE(process.Start(ChildPath(), {"exit", std::to_string(code)}, "")) << process.LastError();
        ASSERT_TRUE(process.Wait(20000));
        // ExitCode keeps the same 32 bits but signed: 0xC0000005 is 3221225477 unsigned and reads
        // as 3221225477 - 4294967296 = -1073741819.
        EXPECT_EQ(process.ExitCode(), static_cast<int32_t>(code));
        EXPECT_FALSE(process.IsRunning());
        EXPECT_TRUE(process.Wait(0));
        process.Cancel();
        EXPECT_EQ(process.ExitCode(), static_cast<int32_t>(code)) << "a cancel after the end keeps the code";
    }
    // Cancel of a child that ended unobserved records its real code too.
    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"exit", "259"}, "")) << process.LastError();
    // ProcessEnds watches the child through a separate handle, so the run object has not yet
    // noticed the end when IsRunning is asked.
    ASSERT_TRUE(ProcessEnds(process.ProcessId()));
    EXPECT_TRUE(process.IsRunning()) << "an end nobody has seen yet still counts";
    process.Cancel();
    EXPECT_EQ(process.ExitCode(), 259);
    EXPECT_FALSE(process.IsRunning());
}

// wait_run and cancel_run of a run whose child has ended return within the
// drain budget, even when the child left its output and its status pipe open
// in a process it started, so that neither reader ends by itself.
TEST(McpRunProcess, AFinishedRunIsStoppedWithinTheDrainBudget)
{
    const auto budget = std::chrono::milliseconds(Mcp::RunProcess::DrainBudgetMs);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "wait");
        const std::string name = Mcp::MakeStatusPipeName(Mcp::MakeRunName());
        Mcp::RunProcess process;
        // The pipe name goes in twice: to the child as the name to serve, and to the run as the
        // name to read from.
        ASSERT_TRUE(process.Start(ChildPath(), {"linger", name}, name)) << process.LastError();
        ASSERT_TRUE(Eventually([&] { return NumberAfter(process, "grandchild").has_value(); }));
        // The message has to arrive before the run is stopped, so that the status reader is known
        // to be connected while its end is tested.
        ASSERT_TRUE(Eventually([&] { return !process.StatusMessages().empty(); }));
        ASSERT_TRUE(ProcessEnds(process.ProcessId()));
        const uint32_t grandchild = static_cast<uint32_t>(*NumberAfter(process, "grandchild"));
        // The grandchild must still be alive here. If it had ended, both readers could finish by
        // themselves and the time taken would prove nothing.
        ASSERT_FALSE(ProcessEnds(grandchild, 0));

        // The clock covers the stop alone. Wait gets 0 milliseconds, yet returns true because the
        // child has already ended; the time it may still take is that of the drain.
        const auto start = std::chrono::steady_clock::now();
        if (cancel)
            process.Cancel();
        else
            EXPECT_TRUE(process.Wait(0));
        const auto took = std::chrono::steady_clock::now() - start;
        // The 900 ms on top of the budget leave room for a busy machine.
        EXPECT_LT(took, budget + std::chrono::milliseconds(900))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(process.ExitCode(), 0);
        // What was read before the stop is kept, even though the pipe was still open.
        EXPECT_EQ(process.StatusMessages(), std::vector<std::string>{"one"});
    }
}

// ------------------------------------------------------------ status pipe

TEST(McpRunStatusPipe, TheChildsTextsArriveAndItsNameCannotBeTakenTwice)
{
    const std::string name = Mcp::MakeStatusPipeName(Mcp::MakeRunName());
    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"serve", name}, name)) << process.LastError();
    // The first message proves that the child is serving the pipe, which the attempt to create a
    // second server needs.
    ASSERT_TRUE(Eventually([&] { return !process.StatusMessages().empty(); }));
    EXPECT_TRUE(process.IsStatusConnected());
    // A second server on the run's pipe name is refused while the child serves it.
    {
        Platform::NamedPipeServer second;
        EXPECT_FALSE(second.Create(Utils::FromUtf8(name), 10));
    }
    // The poll above ended at the first message, so the second one is checked only after the child
    // has ended and its pipe has been read.
    ASSERT_TRUE(process.Wait(30000));
    EXPECT_EQ(process.ExitCode(), 0);
    EXPECT_EQ(process.StatusMessages(), (std::vector<std::string>{"one", "two"}));
}

TEST(McpRunStatusPipe, APipeServedByAnotherProcessIsNotRead)
{
    const std::string name = Mcp::MakeStatusPipeName(Mcp::MakeRunName());
    // This process takes the name first; the run's child (which never serves
    // it) is the only server the reader accepts.
    Platform::NamedPipeServer impostor;
    // The name must be taken before the run starts, so that its reader meets this server from the
    // first attempt on.
    ASSERT_TRUE(impostor.Create(Utils::FromUtf8(name), 10));
    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"sleep"}, name)) << process.LastError();
    // That something does not happen can't be polled for, so the reader gets a fixed time to find
    // the pipe before the text is sent, and a shorter one afterwards for the text to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    impostor.SendStatus("forged");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(process.IsStatusConnected());
    EXPECT_TRUE(process.StatusMessages().empty());
    process.Cancel();
}

TEST(McpRunStatusPipe, AChildThatNeverServesItsPipeIsNotWaitedForAfterItEnds)
{
    Mcp::RunProcess process;
    ASSERT_TRUE(process.Start(ChildPath(), {"lines", "1"}, Mcp::MakeStatusPipeName(Mcp::MakeRunName())))
        << process.LastError();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(process.Wait(20000));
    // The limit is half of what Wait is given. A reader that went on looking for the pipe until
    // the timeout would therefore fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(process.IsStatusConnected());
}

// --------------------------------------------------------- the tools' refusals

namespace {

// dir must stay declared before target, whose initializer uses it. The constructor puts a settings
// file beside the target, so a run passes the configuration check without a config_path.
struct ToolFolder {
    TestSupport::TempDir dir{L"quarrow-mcp-runtools"};
    fs::path target = dir / L"app.exe";
    ToolFolder()
    {
        TestSupport::WriteFileText(target, "MZ");
        TestSupport::WriteFileText(dir / L".quarrow.yaml", "coverage:\n  default: {}\n");
    }
};

} // namespace

TEST(McpRunTools, OutputPathsThatWouldDestroySomethingAreRefused)
{
    // Declared before the context, so it is destroyed after it: the sessions' open database and
    // running child are gone before the folder object is.
    ToolFolder folder;
    // The child is this folder's mcp_child: a run here never measures anything.
    Mcp::ToolContext context("", ChildPath(), 5000);

    const fs::path open = folder.dir / L"open.hitdb";
    {
        // The block closes the writer before the same file is opened read-only for the session.
        Database::CoverageDatabase writer;
        ASSERT_TRUE(writer.Create(open.wstring())) << writer.LastError();
    }
    auto database = std::make_unique<Database::CoverageDatabase>();
    ASSERT_TRUE(database->OpenReadOnly(open.wstring()));
    ASSERT_FALSE(context.AddCoverageSession(std::move(database), U8(open)).empty());
    TestSupport::WriteFileText(folder.dir / L"notes.hitdb", "my notes");

    // A run in flight on its own output.
    Mcp::RunSession busy{U8(folder.target), U8(folder.dir / L"busy.hitdb"), std::make_unique<Mcp::RunProcess>(), {}};
    // The child has to be started before the session is moved into the context, since busy.process
    // is empty after the move. Its sleep keeps the run in flight while the cases are tried.
    ASSERT_TRUE(busy.process->Start(ChildPath(), {"sleep"}, ""));
    const std::string busyId = context.AddRunSession(std::move(busy));
    ASSERT_FALSE(busyId.empty());

    struct Case {
        const char* name;
        std::string output;
        std::string error;
    };
    const std::string u8dir = U8(folder.dir.Path());
    // The messages repeat the path as the caller wrote it, while the comparison looks at the file
    // meant: "sub\\..\\OPEN.hitdb" is open.hitdb once the dots are resolved and letter case is
    // ignored, even though no folder "sub" exists.
    const Case cases[] = {
        {"not a .hitdb name", u8dir + "\\cov.db", "output_path '" + u8dir + "\\cov.db' does not end in .hitdb."},
        {"open in a session, spelt otherwise", u8dir + "\\sub\\..\\OPEN.hitdb",
         "output_path '" + u8dir + "\\sub\\..\\OPEN.hitdb' is a coverage database this server currently has open"},
        {"output of a run in flight", u8dir + "\\busy.hitdb",
         "output_path '" + u8dir + "\\busy.hitdb' is the output of run '" + busyId + "', which is still in flight."},
        {"an existing file that is no database", u8dir + "\\notes.hitdb",
         "output_path '" + u8dir + "\\notes.hitdb' already exists and is not a coverage database"},
        {"a Windows device name", u8dir + "\\Aux.hitdb",
         "output_path '" + u8dir + "\\Aux.hitdb' ends in a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, "
         "LPT1-LPT9, CONIN$ or CONOUT$, with any extension), which cannot be used as a file"},
        {"the console's device name", u8dir + "\\conout$.hitdb",
         "output_path '" + u8dir + "\\conout$.hitdb' ends in a Windows device name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MCP::ToolExecutorResult result =
            context.Run(json{{"target", U8(folder.target)}, {"output_path", c.output}});
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(result.text.rfind(c.error, 0), 0u) << result.text;
        // The one session is the busy run from above; a refused run adds none.
        EXPECT_EQ(context.RunSessionCount(), 1u);
    }
    EXPECT_EQ(TestSupport::ReadFileText(folder.dir / L"notes.hitdb"), "my notes");
}

// A target or settings file named like a Windows device would be opened by
// the run's quarrow and could wait forever: refused before anything starts.
TEST(McpRunTools, DeviceNamesAmongTheInputsAreRefused)
{
    ToolFolder folder;
    Mcp::ToolContext context("", ChildPath(), 5000);
    const std::string target = U8(folder.target);
    // The names come bare, with an extension and in mixed case, and all of them count as devices.
    // The last two entries have a valid target, so only config_path can be the reason for the
    // refusal.
    const json cases[] = {
        {{"target", "aux"}},
        {{"target", U8(folder.dir / L"Com1.exe")}},
        {{"target", target}, {"config_path", U8(folder.dir / L"conin$.yaml")}},
        {{"target", target}, {"config_path", "NUL"}},
    };
    for (const json& arguments : cases) {
        SCOPED_TRACE(arguments.dump());
        const MCP::ToolExecutorResult result = context.Run(arguments);
        EXPECT_TRUE(result.isError);
        // The message must name the argument at fault, which is config_path wherever a case has
        // one.
        const std::string argument = arguments.contains("config_path") ? "config_path" : "target";
        EXPECT_EQ(result.text.rfind(argument + " '" + arguments[argument].get<std::string>() +
                                        "' ends in a Windows device name",
                                    0),
                  0u)
            << result.text;
        EXPECT_EQ(context.RunSessionCount(), 0u);
    }
}

TEST(McpRunTools, TheNinthRunIsRefusedBeforeAnythingStarts)
{
    ToolFolder folder;
    Mcp::ToolContext context("", ChildPath(), 5000);
    // Sessions without a process take up places too, so the limit is reached without starting a
    // single child.
    for (size_t i = 0; i < Mcp::MaxRunsInFlight; ++i)
        ASSERT_FALSE(context.AddRunSession(Mcp::RunSession{"t", "o" + std::to_string(i), nullptr, {}}).empty());

    // Each call takes the next number of the shared counter. If Run had named a run in between,
    // the second name would be two ahead of the first instead of one.
    const std::string before = Mcp::MakeRunName();
    const fs::path output = folder.dir / L"new" / L"ninth.hitdb";
    const MCP::ToolExecutorResult result = context.Run(json{{"target", U8(folder.target)}, {"output_path", U8(output)}});
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, "This server already has 8 runs in flight, which is its limit. Call wait_run on one until "
                           "it reports finished, or cancel_run on a run you no longer need.");
    const std::string after = Mcp::MakeRunName();
    // No run was named in between, so none was started; not even its folder was made.
    EXPECT_EQ(std::stoul(after.substr(after.find('-') + 1)), std::stoul(before.substr(before.find('-') + 1)) + 1);
    // The request check makes the output's folder, so the limit has to be tested before that check
    // is reached.
    EXPECT_FALSE(fs::exists(folder.dir / L"new"));
    EXPECT_EQ(context.RunSessionCount(), 8u);
}

TEST(McpRunTools, ArgumentsAndSessionsOfTheWrongKind)
{
    ToolFolder folder;
    Mcp::ToolContext context("", ChildPath(), 5000);
    const std::string needsTarget =
        "run needs a \"target\" argument: the path to the test executable to measure coverage for.";
    // A missing, an empty and a non-string target, and arguments that are no object, all get the
    // same answer.
    for (const json& arguments : {json::object(), json{{"target", ""}}, json{{"target", 5}}, json::array()}) {
        const MCP::ToolExecutorResult result = context.Run(arguments);
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(result.text, needsTarget) << arguments;
    }
    // Gives a real id of the other kind, so the refusal is about the kind of session and not about
    // an unknown id.
    const std::string coverage = context.AddCoverageSession(std::make_unique<Database::CoverageDatabase>(), "c");
    for (const char* tool : {"wait_run", "cancel_run"}) {
        EXPECT_EQ(context.Dispatch(tool, json::object()).text,
                  "This tool needs a \"session_id\" argument: the id run returned for the run to wait for or "
                  "cancel.");
        const MCP::ToolExecutorResult wrong = context.Dispatch(tool, json{{"session_id", coverage}});
        EXPECT_TRUE(wrong.isError);
        EXPECT_NE(wrong.text.find("is a coverage session, not a run session"), std::string::npos) << wrong.text;
    }
    const std::string empty = context.AddRunSession(Mcp::RunSession{"t", "o", nullptr, {}});
    EXPECT_EQ(context.WaitRun(json{{"session_id", empty}}).text, "That run session has no process associated with it.");

    // An empty output_path counts as absent: the run gets a file of its own.
    const MCP::ToolExecutorResult started =
        context.Run(json{{"target", U8(folder.target)}, {"output_path", ""}, {"target_arguments", json{"sleep", 3}}});
    // Stops before structuredContent is read. The number 3 among the target arguments has not made
    // the run fail, although its neighbour is a string.
    ASSERT_FALSE(started.isError) << started.text;
    const json& answer = *started.structuredContent;
    const std::string output = answer.at("outputPath");
    // The number after the process id is left open because it depends on how many runs this
    // process has named before.
    EXPECT_TRUE(std::regex_search(output, std::regex("quarrow-mcp-runs\\\\" + std::to_string(GetCurrentProcessId()) +
                                                     "-[0-9]+\\.hitdb$")))
        << output;
    EXPECT_EQ(answer.at("configPath"), U8(folder.dir / L".quarrow.yaml"));

    // wait_run's cap and texts: mcp_child reads its arguments as ("--config", ...) and exits 2 at once.
    const MCP::ToolExecutorResult waited =
        context.WaitRun(json{{"session_id", answer.at("sessionId")}, {"timeout_seconds", "10"}});
    // The timeout was given as the text "10", not as a number, and is accepted.
    ASSERT_FALSE(waited.isError) << waited.text;
    const json& done = *waited.structuredContent;
    EXPECT_EQ(done.at("finished"), true);
    EXPECT_EQ(done.at("exitCode"), 2);
    EXPECT_EQ(done.at("outcome"), "no_functions_to_track");
    EXPECT_EQ(done.at("statusConnected"), false);
    EXPECT_EQ(done.at("statusNote").get<std::string>().rfind("No status messages were collected for this run.", 0), 0u);
    EXPECT_FALSE(done.contains("hitdbSessionId"));

    const MCP::ToolExecutorResult cancelled = context.CancelRun(json{{"session_id", answer.at("sessionId")}});
    // Cancelling a run that has already ended is no error, and the session can still be asked for
    // its result afterwards.
    EXPECT_EQ(cancelled.structuredContent->at("cancelled"), true);
    EXPECT_EQ(cancelled.structuredContent->at("outputExists"), false);
    EXPECT_EQ(context.WaitRun(json{{"session_id", answer.at("sessionId")}}).structuredContent->at("exitCode"), 2)
        << "a cancel after the end keeps the recorded exit code";
}

// A run whose child really exits with 259 is reported with that code and
// frees its place among the runs in flight once wait_run has seen it end.
TEST(McpRunTools, ARunThatExitsWith259IsFinished)
{
    Mcp::ToolContext context("", ChildPath(), 5000);
    Mcp::RunSession session{"t.exe", "o.hitdb", std::make_unique<Mcp::RunProcess>(), {}};
    // Started directly rather than through Run, whose command line begins with the run's own
    // options, so the child could not be told to exit with 259.
    ASSERT_TRUE(session.process->Start(ChildPath(), {"exit", "259"}, "")) << session.process->LastError();
    const std::string id = context.AddRunSession(std::move(session));
    ASSERT_FALSE(id.empty());
    // The run counts as in flight even if the child has already ended, because nobody has observed
    // the end yet.
    EXPECT_EQ(context.CountRunsInFlight(), 1u);
    const MCP::ToolExecutorResult waited = context.WaitRun(json{{"session_id", id}});
    ASSERT_FALSE(waited.isError) << waited.text;
    const json& answer = *waited.structuredContent;
    EXPECT_EQ(answer.at("finished"), true);
    EXPECT_EQ(answer.at("exitCode"), 259);
    EXPECT_EQ(answer.at("outcome"), "error");
    EXPECT_EQ(answer.at("outcomeDetail").get<std::string>().rfind("quarrow exited with code 259.", 0), 0u);
    EXPECT_EQ(context.CountRunsInFlight(), 0u);
}

TEST(McpRunTools, ExitCodesMeanWhatTheMeasureRunSays)
{
    // Without a recorded code the outcome is "unknown", which is kept apart from a failure.
    EXPECT_EQ(Mcp::MapExitCode(std::nullopt).outcome, "unknown");
    EXPECT_TRUE(Mcp::MapExitCode(0).success);
    EXPECT_EQ(Mcp::MapExitCode(0).outcome, "success");
    EXPECT_EQ(Mcp::MapExitCode(2).outcome, "no_functions_to_track");
    // The detail text shows the signed value, so the code appears there as -1073741819 and not in
    // hexadecimal.
    const Mcp::RunOutcome crashed = Mcp::MapExitCode(static_cast<int32_t>(0xC0000005u));
    EXPECT_FALSE(crashed.success);
    EXPECT_EQ(crashed.outcome, "error");
    EXPECT_EQ(crashed.detail.rfind("quarrow exited with code -1073741819. Read outputLines", 0), 0u) << crashed.detail;
}
