#include "foundation/ChildOutput.h"
#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>
#include <sstream>
#include <thread>

using PipeTest::MsSince;
using Clock = std::chrono::steady_clock;

namespace {

class Lines {
public:
    ChildOutputPipes::Callback Callback()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Mirrors the child's burst lines.
std::string BurstLine(const char* prefix, int i)
{
    std::string line = prefix + std::to_string(i) + " ";
    line.append(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    return line;
}

constexpr int kBurst = 20000;

std::vector<std::string> ExpectedOutput()
{
    const wchar_t wide[] = L"Gr\u00fc\u00dfe \u65e5\u672c";
    std::vector<std::string> lines{"a", "b", std::string("x\0y", 3),
                                   std::string(reinterpret_cast<const char*>(wide), sizeof(wide) - sizeof(wchar_t))};
    for (int i = 0; i < kBurst; ++i)
        lines.push_back(BurstLine("out ", i));
    lines.push_back("tail-out");
    return lines;
}

std::vector<std::string> ExpectedError()
{
    std::vector<std::string> lines{"err-first", std::string("e\0\0e", 4)};
    for (int i = 0; i < kBurst; ++i)
        lines.push_back(BurstLine("err ", i));
    lines.push_back("tail-err");
    return lines;
}

// Compares without printing twenty thousand lines on a mismatch.
void ExpectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    EXPECT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "first difference at line " << i << ": got '" << actual[i] << "', expected '"
                          << expected[i] << "'";
            return;
        }
    }
}

} // namespace

// CR LF and LF line ends, empty lines, NUL bytes, UTF-16 text, lines split
// over writes, a large burst on both streams at once, and last lines without
// a line end: every line arrives whole, in order per stream.
TEST(ChildOutput, BothStreamsArriveCompleteAndInOrder)
{
    PipeTest::Job job;
    PipeTest::Child child;
    ChildOutputPipes pipes;
    ASSERT_TRUE(pipes.Create());
    ASSERT_TRUE(PipeTest::Launch(L"output", job, child, &pipes));
    pipes.CloseChildEnds();
    Lines output, error;
    pipes.StartReaders(output.Callback(), error.Callback());
    EXPECT_EQ(child.Wait(60000), 0);
    EXPECT_TRUE(pipes.WaitForReaders(30000));
    pipes.Stop();
    ExpectSameLines(output.Get(), ExpectedOutput());
    ExpectSameLines(error.Get(), ExpectedError());
}

// One callback for both streams, writing through the shared line writer:
// every line comes out whole even though two threads write at once.
TEST(ChildOutput, SharedWriterKeepsLinesWhole)
{
    PipeTest::Job job;
    PipeTest::Child child;
    std::ostringstream stream;
    LockedLineWriter writer(stream);
    {
        ChildOutputPipes pipes;
        ASSERT_TRUE(pipes.Create());
        pipes.StartReaders(writer.Callback()); // before the launch, as the MCP server does
        ASSERT_TRUE(PipeTest::Launch(L"output", job, child, &pipes));
        pipes.CloseChildEnds();
        EXPECT_EQ(child.Wait(60000), 0);
        EXPECT_TRUE(pipes.WaitForReaders(30000));
    }
    std::vector<std::string> out, err;
    std::istringstream lines(stream.str());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("out ", 0) == 0 || line == "tail-out")
            out.push_back(line);
        else if (line.rfind("err ", 0) == 0 || line == "tail-err")
            err.push_back(line);
    }
    auto expectedOut = ExpectedOutput();
    auto expectedErr = ExpectedError();
    ExpectSameLines(out, std::vector<std::string>(expectedOut.begin() + 4, expectedOut.end()));
    ExpectSameLines(err, std::vector<std::string>(expectedErr.begin() + 2, expectedErr.end()));
}

// A grandchild keeps the inherited write ends open after the child ended:
// the readers never see the end of the pipes, WaitForReaders gives up at its
// deadline and Stop still ends them at once.
TEST(ChildOutput, GrandchildHoldingPipeDoesNotBlockShutdown)
{
    PipeTest::Job job;
    PipeTest::Child child;
    ChildOutputPipes pipes;
    ASSERT_TRUE(pipes.Create());
    ASSERT_TRUE(PipeTest::Launch(L"spawn-holder", job, child, &pipes));
    pipes.CloseChildEnds();
    Lines lines;
    pipes.StartReaders(lines.Callback());
    ASSERT_EQ(child.Wait(30000), 0);
    auto start = Clock::now();
    EXPECT_FALSE(pipes.WaitForReaders(1500));
    auto waited = MsSince(start);
    EXPECT_GE(waited, 1400);
    EXPECT_LT(waited, 10000);
    start = Clock::now();
    pipes.Stop();
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(lines.Get(), std::vector<std::string>{"parent done"});
}

// Reading a child's output until it ends: everything it wrote arrives (more
// than the pipes hold at once, both streams), a grandchild that keeps the
// write ends open does not hold the reader past the child's end, and a child
// that outlives the time limit is ended.
TEST(ChildOutput, ReadPipesUntilExitEndsWithTheChild)
{
    struct Case {
        const wchar_t* arguments;
        uint32_t timeoutMs;
        bool ended;
        int64_t atMostMs;
    };
    const Case cases[] = {
        {L"output", 60000, true, 60000},
        {L"spawn-holder", 60000, true, 15000},
        {L"hold 60000", 1000, false, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.arguments, c.arguments + wcslen(c.arguments)));
        PipeTest::Job job;
        PipeTest::Child child;
        ChildOutputPipes pipes;
        ASSERT_TRUE(pipes.Create());
        ASSERT_TRUE(PipeTest::Launch(c.arguments, job, child, &pipes));
        pipes.CloseChildEnds();
        std::string out, err;
        const auto start = Clock::now();
        EXPECT_EQ(ReadPipesUntilExit(child.process, {{pipes.OutputReadEnd(), &out}, {pipes.ErrorReadEnd(), &err}},
                                     c.timeoutMs),
                  c.ended);
        EXPECT_LT(MsSince(start), c.atMostMs);
        EXPECT_EQ(child.Wait(0), c.ended ? 0 : 1);
        if (std::wstring(c.arguments) == L"output") {
            auto split = [](const std::string& text) {
                std::vector<std::string> lines;
                std::istringstream stream(text);
                for (std::string line; std::getline(stream, line);) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (!line.empty())
                        lines.push_back(line);
                }
                return lines;
            };
            ExpectSameLines(split(out), ExpectedOutput());
            ExpectSameLines(split(err), ExpectedError());
        } else if (c.ended) {
            EXPECT_EQ(out, "parent done\n");
        }
    }
}

// A child that writes without end: Stop ends the readers promptly.
TEST(ChildOutput, StopEndsReadersOfBusyChild)
{
    PipeTest::Job job;
    PipeTest::Child child;
    ChildOutputPipes pipes;
    ASSERT_TRUE(pipes.Create());
    ASSERT_TRUE(PipeTest::Launch(L"flood", job, child, &pipes));
    pipes.CloseChildEnds();
    Lines lines;
    pipes.StartReaders(lines.Callback());
    auto start = Clock::now();
    while (lines.Get().size() < 1000 && MsSince(start) < 20000)
        Sleep(10);
    start = Clock::now();
    pipes.Stop();
    EXPECT_LT(MsSince(start), 3000);
    auto got = lines.Get();
    ASSERT_GE(got.size(), 1000u);
    for (size_t i = 0; i + 1 < got.size(); ++i) // every line but a partial last one is whole
        ASSERT_EQ(got[i], BurstLine("flood ", static_cast<int>(i)));
    EXPECT_EQ(child.Wait(10000), 0) << "the child sees its pipe break once the read end is closed";
}

TEST(ChildOutput, StatesWithoutChild)
{
    {
        ChildOutputPipes never; // destroyed without Create: nothing to close
    }
    ChildOutputPipes pipes;
    auto start = Clock::now();
    EXPECT_TRUE(pipes.WaitForReaders(30000)) << "no reader started";
    EXPECT_LT(MsSince(start), 3000);
    ASSERT_TRUE(pipes.Create());

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    pipes.ApplyToStartupInfo(startup);
    EXPECT_EQ(startup.dwFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES));
    EXPECT_EQ(startup.hStdInput, GetStdHandle(STD_INPUT_HANDLE));
    auto handles = pipes.InheritedHandles();
    ASSERT_GE(handles.size(), 2u);
    EXPECT_EQ(handles[handles.size() - 2], startup.hStdOutput);
    EXPECT_EQ(handles.back(), startup.hStdError);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(startup.hStdOutput, &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);

    // Without standard input only the two write ends are inherited.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    EXPECT_EQ(pipes.InheritedHandles().size(), 2u);
    SetStdHandle(STD_INPUT_HANDLE, input);

    // Bytes written to a write end reach the reader; closing it ends the stream.
    Lines output;
    pipes.StartReaders(output.Callback(), [](const std::string&) {});
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(startup.hStdOutput, "one\r\n\r\ntwo", 10, &written, nullptr));
    pipes.CloseChildEnds();
    EXPECT_TRUE(pipes.WaitForReaders(5000));
    pipes.Stop();
    pipes.Stop(); // twice is harmless
    EXPECT_EQ(output.Get(), (std::vector<std::string>{"one", "two"}));
}

TEST(ChildOutput, PipePairMoveTakesOwnership)
{
    PipePair a;
    ASSERT_TRUE(a.Create());
    HANDLE read = a.ReadEnd();
    DWORD flags = 1;
    ASSERT_TRUE(GetHandleInformation(read, &flags));
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
    PipePair b(std::move(a));
    EXPECT_EQ(a.ReadEnd(), nullptr);
    EXPECT_EQ(b.ReadEnd(), read);
    PipePair c;
    ASSERT_TRUE(c.Create());
    HANDLE oldWrite = c.WriteEnd();
    c = std::move(b);
    EXPECT_EQ(c.ReadEnd(), read);
    EXPECT_FALSE(GetHandleInformation(oldWrite, &flags)) << "the target's own ends were closed";
    c.CloseWrite();
    EXPECT_EQ(c.WriteEnd(), nullptr);
    c.CloseWrite();
}
