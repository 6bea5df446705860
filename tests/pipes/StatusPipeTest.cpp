/*
 * Checks the line format of status messages and the behaviour of NamedPipeServer and
 * NamedPipeClient when the other side is late, absent, foreign, stalled or gone. A typical test
 * creates a server, connects a client, calls StartReading with a Collector's callback, sends, and
 * then polls until the messages have arrived or a deadline passes. The server is a child process,
 * an object in this process, or a bare pipe where exact bytes matter. Many tests also read the
 * captured log, because how a failure is reported is part of what they fix.
 */
#include "foundation/StatusPipe.h"
#include "foundation/Utils.h"
#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>
#include <thread>

using Platform::NamedPipeClient;
using Platform::NamedPipeServer;
using Platform::StatusMessage;
using PipeTest::MsSince;
using Clock = std::chrono::steady_clock;

namespace {

// The suffix keeps the pipes of different tests apart within this process, whatever number
// MakeStatusPipeName puts at the end of its name.
std::wstring UniqueName(const wchar_t* what) { return Platform::MakeStatusPipeName() + L"_" + what; }

// Gathers messages for a test. The callback runs while the test thread looks on, so both go
// through the mutex, and readers get a copy rather than a reference into the growing vector.
class Collector {
public:
    NamedPipeClient::Callback Callback()
    {
        return [this](const StatusMessage& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        };
    }
    std::vector<StatusMessage> Messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Takes no lock itself: Messages locks and returns a copy. Locking here as well would hang,
    // since a std::mutex cannot be locked twice by one thread.
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const auto& message : Messages())
            texts.push_back(message.text);
        return texts;
    }
    // Returns as soon as at least count messages are there, so more may follow. Tests that need an
    // exact number compare the size or the texts afterwards.
    bool WaitForCount(size_t count, int ms)
    {
        auto start = Clock::now();
        while (Messages().size() < count) {
            if (MsSince(start) > ms)
                return false;
            Sleep(5);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<StatusMessage> messages_;
};

// The condition is checked before the clock, so one that already holds succeeds whatever the
// limit.
bool WaitUntil(const std::function<bool()>& condition, int ms)
{
    auto start = Clock::now();
    while (!condition()) {
        if (MsSince(start) > ms)
            return false;
        Sleep(5);
    }
    return true;
}

// Both loops share one start time, so ms limits the whole attempt and not each phase. When the
// first loop runs out of time, Connect is still tried once before the result is false. A
// serverProcessId of 0 accepts a server in any process, as ConnectPair relies on.
bool ConnectWithRetries(NamedPipeClient& client, const std::wstring& name, uint32_t serverProcessId = 0,
                        int ms = 15000)
{
    auto start = Clock::now();
    // Wait for the pipe to exist first, so that failed attempts do not fill the log.
    const std::wstring fullName = L"\\\\.\\pipe\\" + name;
    // WaitNamedPipeW returns at once when no pipe of that name exists, whatever its timeout, so
    // the sleep is what keeps this loop from spinning.
    while (!WaitNamedPipeW(fullName.c_str(), 1) && MsSince(start) < ms)
        Sleep(10);
    while (!client.Connect(name, serverProcessId)) {
        if (MsSince(start) > ms)
            return false;
        Sleep(50);
    }
    return true;
}

// Server and client in this process: Create waits for its client, so it runs
// on a helper thread while the client connects.
void ConnectPair(NamedPipeServer& server, NamedPipeClient& client, const std::wstring& name)
{
    bool created = false;
    std::thread creator([&] { created = server.Create(name, 10000); });
    // The result is kept and asserted only after the join. An ASSERT that returned here would
    // destroy a thread that is still joinable, which ends the whole program.
    bool connected = ConnectWithRetries(client, name);
    // The join also makes it valid to read created, which the helper thread writes without a lock.
    creator.join();
    ASSERT_TRUE(created);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(server.IsConnected());
}

// A bare message-mode pipe for writing exact bytes to the client.
HANDLE CreateRawServer(const std::wstring& name, DWORD instances = 1)
{
    // ConnectNamedPipe is not called: a client can open the instance as soon as it exists. Writes
    // block once the 8192 byte buffer is full, so a larger message needs a client that is already
    // reading.
    return CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE, instances,
                            8192, 0, 5000, nullptr);
}

// One call is one pipe message, which lets a test choose where message borders fall relative to
// line ends. A failed ASSERT leaves only this helper, not the calling test.
void WriteMessage(HANDLE pipe, const std::string& bytes)
{
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

} // namespace

TEST(StatusMessage, FormatAndParse)
{
    EXPECT_EQ(Platform::FormatStatusMessage({0, "Analyzing modules", 0}), "0|0|Analyzing modules\n");
    // Bars in the text are not escaped. Parsing still works because only the first two bars
    // separate fields.
    EXPECT_EQ(Platform::FormatStatusMessage({1, "a|b", -5}), "1|-5|a|b\n");
    // The smallest int32 is written as a subtraction because 2147483648 alone does not fit an int
    // literal.
    EXPECT_EQ(Platform::FormatStatusMessage({-2147483647 - 1, "", 2147483647}), "-2147483648|2147483647|\n");

    struct Case {
        std::string line;
        int32_t type;
        int32_t value;
        std::string text;
    };
    // Fields are read from left to right, and what follows a bad one is dropped. Fewer than two
    // bars or an unreadable type gives an empty message, while an unreadable value keeps the type:
    // "3|x|t" becomes 3, 0 and no text. Digits followed by other characters still count, so
    // "9z|8q|t" gives 9 and 8. A number outside int32 is treated as unreadable, as 2147483648
    // shows. The NUL case passes its length, 7, because the literal would otherwise end at the
    // NUL.
    const Case cases[] = {
        {"1|-5|a|b", 1, -5, "a|b"},
        {"abc", 0, 0, ""},
        {"1|2", 0, 0, ""},
        {"1|", 0, 0, ""},
        {"x|2|t", 0, 0, ""},
        {"3|x|t", 3, 0, ""},
        {"3|4|", 3, 4, ""},
        {" 7|8|t", 7, 8, "t"},
        {"+7|-0|t", 7, 0, "t"},
        {"9z|8q|t", 9, 8, "t"},
        {"2147483648|1|t", 0, 0, ""},
        {"1|-2147483649|t", 1, 0, ""},
        {"0|0|Gr\xc3\xbc\xc3\x9f" "e", 0, 0, "Gr\xc3\xbc\xc3\x9f" "e"},
        {std::string("0|0|a\0b", 7), 0, 0, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        StatusMessage message = Platform::ParseStatusMessage(c.line);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(message.value, c.value);
        EXPECT_EQ(message.text, c.text);
    }

    std::wstring name = Platform::MakeStatusPipeName();
    std::wstring prefix = L"quarrow_status_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                          std::to_wstring(GetCurrentThreadId()) + L"_";
    // Must be an ASSERT: the substr below throws when the name is shorter than the prefix.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << Utils::ToUtf8(name);
    EXPECT_GT(std::stoull(name.substr(prefix.size())), 16000000000000000ull); // after 2020
}

// The child serves the pipe and sends texts with bars and non-ASCII; the
// client here checks the server process, reads every line in order and sees
// the pipe close when the child ends.
TEST(StatusPipe, RoundTripBetweenProcesses)
{
    // Declared first so that it is destroyed last, and logging stays up while the pipe objects
    // shut down.
    PipeTest::LogCapture log;
    std::wstring name = UniqueName(L"roundtrip");
    PipeTest::Job job;
    PipeTest::Child child;
    ASSERT_TRUE(PipeTest::Launch(L"server " + name + L" 20000", job, child));

    NamedPipeClient client;
    Collector collector;
    ASSERT_TRUE(ConnectWithRetries(client, name, child.id));
    client.StartReading(collector.Callback());
    EXPECT_EQ(child.Wait(30000), 0);
    // The client has to notice the end by itself. Calling Disconnect earlier could stop the reader
    // before the last lines and before it logs that the server closed the pipe.
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 10000));
    client.Disconnect();

    auto messages = collector.Messages();
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].text, "Analyzing modules");
    EXPECT_EQ(messages[1].text, "a|b|c");
    EXPECT_EQ(messages[2].text, "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93");
    EXPECT_EQ(messages[3].type, 1);
    EXPECT_EQ(messages[3].value, 42);
    EXPECT_EQ(messages[3].text, "Blocks hit");
    EXPECT_EQ(messages[4].type, 7);
    EXPECT_EQ(messages[4].value, -5);
    EXPECT_EQ(messages[5].text, std::string(3000, 'x'));
    EXPECT_EQ(messages[6].text, "Completed");
    for (int i : {0, 1, 2, 5, 6}) {
        EXPECT_EQ(messages[i].type, 0);
        EXPECT_EQ(messages[i].value, 0);
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("NamedPipeClient: Pipe closed by server"), std::string::npos) << text;
    EXPECT_EQ(text.find("ReadFile failed"), std::string::npos) << text;
}

// A pipe served by a process other than the one the client expects (here:
// this process, while the client expects another) is refused.
TEST(StatusPipe, ClientRefusesServerOfAnotherProcess)
{
    PipeTest::LogCapture log;
    std::wstring name = UniqueName(L"pid");
    NamedPipeServer server;
    // Create succeeds although nobody connects within its 10 ms: running out of waiting time is
    // not a failure.
    ASSERT_TRUE(server.Create(name, 10));
    NamedPipeClient client;
    // The id only has to differ from that of this process, which is the real server.
    DWORD expected = GetCurrentProcessId() + 4;
    EXPECT_FALSE(client.Connect(name, expected));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.LastConnectFailure(), NamedPipeClient::ConnectFailure::WrongServer);
    std::string text = log.Text();
    EXPECT_NE(text.find(",ERROR,"), std::string::npos) << "a refused server is an error: " << text;
    EXPECT_NE(text.find("served by process " + std::to_string(GetCurrentProcessId()) +
                        ", not by the expected process " + std::to_string(expected)),
              std::string::npos)
        << text;
    EXPECT_FALSE(server.SendStatus("to nobody")) << "the refused client closed its end";
}

// Create gives up waiting, but a watcher that connects later still gets the
// messages sent from then on.
TEST(StatusPipe, LateWatcherGetsLaterMessages)
{
    PipeTest::LogCapture log;
    std::wstring name = UniqueName(L"late");
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(name, 200));
    EXPECT_FALSE(server.IsConnected());
    // This text is dropped, not queued; the comparison of the texts below would show it if it
    // arrived late.
    EXPECT_FALSE(server.SendStatus("before the watcher"));

    NamedPipeClient client;
    Collector collector;
    ASSERT_TRUE(client.Connect(name));
    client.StartReading(collector.Callback());
    EXPECT_TRUE(server.SendStatus("after the watcher"));
    // Asked only after a send, so the test does not demand that the server notices a late client
    // before it next sends.
    EXPECT_TRUE(server.IsConnected());
    EXPECT_TRUE(server.SendStatusWithValue("value", 3));
    ASSERT_TRUE(collector.WaitForCount(2, 5000));
    EXPECT_EQ(collector.Texts(), (std::vector<std::string>{"after the watcher", "value"}));

    server.Close();
    EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 5000));
    std::string text = log.Text();
    EXPECT_NE(text.find("NamedPipeServer: Client connection timed out"), std::string::npos) << text;
    EXPECT_NE(text.find("NamedPipeServer: Client connected"), std::string::npos) << text;
}

TEST(StatusPipe, ServerWithoutWatcherGoesOnAfterWait)
{
    PipeTest::LogCapture log;
    std::wstring name = UniqueName(L"alone");
    NamedPipeServer server;
    auto start = Clock::now();
    ASSERT_TRUE(server.Create(name, 300));
    auto waited = MsSince(start);
    // The lower bound leaves 50 ms of slack for timer rounding.
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 5000);
    EXPECT_FALSE(server.IsConnected());
    start = Clock::now();
    EXPECT_FALSE(server.SendStatus("nobody listens"));
    EXPECT_FALSE(server.Send({1, "nor here", 2}));
    // Shows that sending without a client does not repeat the wait that Create made.
    EXPECT_LT(MsSince(start), 1000);
    server.Close();
    // The name is free again once the server is closed.
    NamedPipeServer again;
    EXPECT_TRUE(again.Create(name, 10));
}

TEST(StatusPipe, NameTakenFirstMakesCreateFail)
{
    PipeTest::LogCapture log;
    {
        // A squatter with the same pipe settings and room for many instances.
        std::wstring name = UniqueName(L"squat");
        // Unlimited instances rule out a full pipe as the reason for the failure, so Create has to
        // refuse because the name already exists.
        HANDLE squatter = CreateRawServer(name, PIPE_UNLIMITED_INSTANCES);
        ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
        NamedPipeServer server;
        auto start = Clock::now();
        EXPECT_FALSE(server.Create(name, 5000));
        // Well below the 5000 ms passed to Create, so the failure comes before any wait for a
        // client.
        EXPECT_LT(MsSince(start), 3000);
        EXPECT_FALSE(server.IsConnected());
        EXPECT_FALSE(server.SendStatus("x"));
        CloseHandle(squatter);
    }
    std::string text = log.Text();
    // Error 5 is ERROR_ACCESS_DENIED.
    EXPECT_NE(text.find("NamedPipeServer: CreateNamedPipe failed (error 5)"), std::string::npos) << text;

    {
        // A second server on a name a first one holds.
        std::wstring name = UniqueName(L"twice");
        NamedPipeServer first;
        ASSERT_TRUE(first.Create(name, 10));
        NamedPipeServer second;
        EXPECT_FALSE(second.Create(name, 10));
        // The first one still serves its watcher.
        NamedPipeClient client;
        Collector collector;
        ASSERT_TRUE(client.Connect(name));
        client.StartReading(collector.Callback());
        EXPECT_TRUE(first.SendStatus("first"));
        EXPECT_TRUE(collector.WaitForCount(1, 5000));
    }
}

TEST(StatusPipe, DisconnectDuringBlockedReadReturnsPromptly)
{
    PipeTest::LogCapture log;
    {
        NamedPipeServer server;
        NamedPipeClient client;
        ConnectPair(server, client, UniqueName(L"blocked"));
        Collector collector;
        client.StartReading(collector.Callback());
        Sleep(300); // the reader now waits in its read
        auto start = Clock::now();
        client.Disconnect();
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_TRUE(collector.Messages().empty());
        EXPECT_FALSE(server.SendStatus("gone")) << "the client closed its end";
    }
    // Disconnect right after StartReading, while the reader may be between
    // its stop check and its read.
    for (int i = 0; i < 10; ++i) {
        NamedPipeServer server;
        NamedPipeClient client;
        ConnectPair(server, client, UniqueName(L"race") + std::to_wstring(i));
        client.StartReading([](const StatusMessage&) {});
        // Odd rounds give the reader about a millisecond to get further, even rounds none, so
        // Disconnect meets it at different points.
        if (i % 2)
            Sleep(1);
        auto start = Clock::now();
        client.Disconnect();
        EXPECT_LT(MsSince(start), 2000) << "round " << i;
    }
    std::string text = log.Text();
    // A read ended by Disconnect is a normal end and must not be logged as a failure.
    EXPECT_EQ(text.find("ReadFile failed"), std::string::npos) << text;
}

// Exact bytes from a bare pipe: lines split over and packed into messages,
// empty lines, a NUL inside a text, a message longer than one read, and a
// last line without its line feed.
TEST(StatusPipe, ClientSplitsLinesAndKeepsEveryByte)
{
    PipeTest::LogCapture log;
    std::wstring name = UniqueName(L"raw");
    HANDLE raw = CreateRawServer(name);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    NamedPipeClient client;
    ASSERT_TRUE(client.Connect(name));
    Collector collector;
    client.StartReading(collector.Callback());

    const std::string longText(20000, 'z');
    WriteMessage(raw, "1|2|a\n3|4|b\n");
    WriteMessage(raw, "0|0|sp");
    WriteMessage(raw, "lit\n");
    WriteMessage(raw, "\n\n");
    WriteMessage(raw, std::string("0|0|x\0y\r\n", 9));
    // At 20005 bytes this exceeds the pipe's buffer, so the write can finish only because the
    // reader was started before it.
    WriteMessage(raw, "0|0|" + longText + "\n");
    WriteMessage(raw, "0|0|after long\n");
    WriteMessage(raw, "0|0|no line feed");
    // Six is the full count: two lines from the first message, then "split", the NUL text, the
    // long text and "after long". The blank lines and the unfinished last line give nothing, which
    // the exact size check below confirms once the client has disconnected.
    ASSERT_TRUE(collector.WaitForCount(6, 10000));
    CloseHandle(raw);
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 5000));
    client.Disconnect();

    auto messages = collector.Messages();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].type, 1);
    EXPECT_EQ(messages[0].value, 2);
    EXPECT_EQ(messages[0].text, "a");
    EXPECT_EQ(messages[1].type, 3);
    EXPECT_EQ(messages[1].text, "b");
    EXPECT_EQ(messages[2].text, "split");
    EXPECT_EQ(messages[3].text, std::string("x\0y\r", 4)); // the client keeps a carriage return
    EXPECT_EQ(messages[4].text, longText);
    EXPECT_EQ(messages[5].text, "after long");
    std::string text = log.Text();
    EXPECT_EQ(text.find("ReadFile failed"), std::string::npos) << text;
}

TEST(StatusPipe, StalledWatcherEndsSendingAfterTimeout)
{
    PipeTest::LogCapture log;
    // The argument is the time in milliseconds a send may wait for a client that does not read.
    NamedPipeServer server(1000);
    NamedPipeClient client; // connected, never reads
    ConnectPair(server, client, UniqueName(L"stall"));
    const std::string text(1000, 's');
    int sent = 0;
    auto start = Clock::now();
    // Sends succeed while the pipe has room, then one waits out the limit and returns false. The
    // cap of 200 stops the loop if that never happens.
    while (sent < 200 && server.SendStatus(text))
        ++sent;
    ASSERT_LT(sent, 200) << "the pipe never filled";
    EXPECT_GE(MsSince(start), 900);
    EXPECT_FALSE(server.IsConnected());
    start = Clock::now();
    EXPECT_FALSE(server.SendStatus("later"));
    EXPECT_LT(MsSince(start), 500) << "no second wait for a watcher that stalled";
}

TEST(StatusPipe, ConnectToMissingPipeFailsAtOnce)
{
    PipeTest::LogCapture log;
    NamedPipeClient client;
    auto start = Clock::now();
    // Calls Connect directly, since ConnectWithRetries would keep polling until its deadline.
    EXPECT_FALSE(client.Connect(UniqueName(L"missing")));
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.LastConnectFailure(), NamedPipeClient::ConnectFailure::NotAvailable);
    client.Disconnect(); // nothing to end
    std::string text = log.Text();
    // Error 2 is ERROR_FILE_NOT_FOUND: no pipe of that name exists, as opposed to one that is
    // busy.
    EXPECT_NE(text.find("NamedPipeClient: WaitNamedPipe failed or timed out (error 2)"), std::string::npos) << text;
    // A client polling for a pipe that is not there yet is no error: DEBUG only.
    EXPECT_NE(text.find(",DEBUG,"), std::string::npos) << text;
    EXPECT_EQ(text.find(",ERROR,"), std::string::npos) << text;
}
