// The bootstrap exchange under the real debugger: a stand-in agent DLL,
// loaded as the agent by the queued call, raises crafted requests and
// reports for each whether the debugger dismissed it and whether it wrote
// into the block. The reply is a known block, so that what lands in the
// stand-in's memory is the debugger's doing alone.

#include "engine/AgentDebugger.h"
#include "engine/EngineTestSupport.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

using EngineTest::AgentFile;
using EngineTest::LogCapture;
using EngineTest::StartDebuggee;

namespace {

class BootstrapDebugger : public AgentDebugger {
public:
    using AgentDebugger::AgentDebugger;
    using AgentDebugger::Processes;

    bool withReply = true;
    bool passFirstChance = false;  // the request's first chance goes to the target untouched
    std::vector<std::string> probeLines;

    DebuggeeProcess* Main()
    {
        auto it = Processes().find(GetMainProcessId());
        return it == Processes().end() ? nullptr : it->second.get();
    }

    std::optional<BootstrapBlock> BootstrapReply(const DebuggeeProcess&) const override
    {
        if (!withReply)
            return std::nullopt;
        BootstrapBlock block;
        for (int i = 0; i < 16; ++i)
            block.nonce[i] = static_cast<uint8_t>(0xA0 + i);
        return block;
    }
    uint32_t OnException(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        if (passFirstChance && event.u.Exception.ExceptionRecord.ExceptionCode == kBootstrapRequestCode &&
            event.u.Exception.dwFirstChance) {
            *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            return 0;
        }
        return AgentDebugger::OnException(event, continueStatus);
    }
    void OnDebugMessage(const std::wstring& line) override
    {
        std::string text(line.begin(), line.end());
        if (text.rfind("bootstrap-probe", 0) == 0)
            probeLines.push_back(text);
        AgentDebugger::OnDebugMessage(line);
    }
};

class Environment {
public:
    Environment(const wchar_t* name, const std::wstring& value) : name_(name)
    {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~Environment() { SetEnvironmentVariableW(name_, nullptr); }

private:
    const wchar_t* name_;
};

TEST(AgentBootstrap, CraftedRequestsUnderTheDebugger)
{
    AgentFile agent(TestSupport::Fixture(L"bootstrap_probe.dll"));
    TestSupport::TempDir dir;
    const std::filesystem::path second = dir / L"second" / L"libquarrow.dll";
    std::filesystem::create_directories(second.parent_path());
    std::filesystem::copy_file(TestSupport::Fixture(L"bootstrap_probe.dll"), second);
    Environment secondPath(L"QUARROW_BOOTSTRAP_SECOND", second.wstring());

    const std::string answered = ": dismissed, block written";
    const std::string idle = ": dismissed, block empty";
    const std::string passed = ": passed, block empty";
    struct Case {
        const char* name;
        bool withReply;
        std::vector<std::string> lines;  // the stand-in's reports, in order
        const char* message;             // a line the debugger logs
        size_t mappings;
    };
    const Case cases[] = {
        {"valid", true, {"first" + answered, "again" + passed}, "agent bootstrap answered.", 1},
        {"valid", false, {"first" + idle, "again" + passed}, "no shared memory for the agent; it stays idle.", 1},
        {"unknown", true, {"heap" + passed, "first" + answered}, "a bootstrap request that is not the agent's", 1},
        {"parameters", true, {"two" + passed, "four" + passed, "first" + answered}, "agent bootstrap answered.", 1},
        {"tail", true, {"tail23" + passed, "tail1" + passed, "first" + answered}, "agent bootstrap answered.", 1},
        {"version2", true, {"version2" + idle, "again" + passed},
         "the agent speaks bootstrap version 2 (block size 24), this quarrow version 1 (size 24); the process runs "
         "un-instrumented.",
         1},
        {"size16", true, {"size16" + idle}, "the agent speaks bootstrap version 1 (block size 16)", 1},
        {"two-images", true, {"first" + answered, "other" + passed}, "the agent is mapped once more", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.withReply ? "" : ", no regions"));
        Environment which(L"QUARROW_BOOTSTRAP_CASE", std::wstring(c.name, c.name + strlen(c.name)));
        LogCapture log;
        LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"child", false);
        BootstrapDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, false);
        debugger.withReply = c.withReply;
        EXPECT_EQ(debugger.Run(), 0u);
        EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(42));
        std::vector<std::string> expected;
        for (const std::string& line : c.lines)
            expected.push_back("bootstrap-probe " + line);
        EXPECT_EQ(debugger.probeLines, expected);
        DebuggeeProcess* main = debugger.Main();
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(main->bootstrapAnswered);
        EXPECT_EQ(main->agentMappings.size(), c.mappings);
        const std::string text = log.Text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// A request whose first chance the target did not handle comes back at second
// chance: it is passed on, never answered, and the process dies of it, a crash
// like any other exception nobody handled.
TEST(AgentBootstrap, SecondChanceIsPassedOn)
{
    AgentFile agent(TestSupport::Fixture(L"bootstrap_probe.dll"));
    Environment which(L"QUARROW_BOOTSTRAP_CASE", L"unhandled");
    LogCapture log;
    // The host would run for a minute; the request's thread ends it at once.
    LaunchedProcess target = StartDebuggee(L"engine_sleep.exe", L"60000", false);
    BootstrapDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, false);
    debugger.passFirstChance = true;
    debugger.Run();
    EXPECT_TRUE(debugger.probeLines.empty());
    // The request's exception ended the host, which would have run a minute.
    EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(kBootstrapRequestCode));
    DebuggeeProcess* main = debugger.Main();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->bootstrapAnswered);
    const std::string text = log.Text();
    const std::string crashed = "crashed with exception 0xe0c5a701; crash dump written to ";
    const size_t at = text.find(crashed);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find_first_of("\r\n", at);
    const std::string dump = text.substr(at + crashed.size(), end - at - crashed.size());
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::remove(std::filesystem::path(Utils::FromUtf8(dump)), ignored)) << dump;
}

} // namespace
