#pragma once
// The status pipe: a measure run (the server) tells its watcher (the client)
// what it is doing, one line per message over a local named pipe:
//
//     <type>|<value>|<text>\n
//
// The server creates the pipe for the current user only, waits a bounded
// time for its watcher and keeps that connect pending afterwards, so a
// watcher that comes late still gets the messages sent after it connected.
// The client reads on a thread of its own and hands each parsed line to a
// callback.

#include "foundation/NativeThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef void* HANDLE;

namespace Platform {

struct StatusMessage {
    int32_t type = 0; // 0 plain text, 1 text with a value
    std::string text; // UTF-8
    int32_t value = 0;
};

// The line of a message, line feed included. The text is not escaped.
std::string FormatStatusMessage(const StatusMessage& message);
// Never fails: a line without two bars gives the default record; a bad
// number stops the parse there, keeping what was parsed before it.
StatusMessage ParseStatusMessage(const std::string& line);
// "quarrow_status_<process id>_<thread id>_<100 ns ticks since 1970>".
std::wstring MakeStatusPipeName();

class NamedPipeServer {
public:
    static constexpr uint32_t kDefaultConnectWaitMs = 10000;
    static constexpr uint32_t kDefaultWriteTimeoutMs = 5000;

    explicit NamedPipeServer(uint32_t writeTimeoutMs = kDefaultWriteTimeoutMs);
    ~NamedPipeServer();
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    // Creates \\.\pipe\<name> and waits up to connectWaitMs for a client.
    // True also when none came (the connect stays pending and every send
    // checks it first); false when the pipe could not be made, also when
    // another pipe already holds the name.
    bool Create(const std::wstring& name, uint32_t connectWaitMs = kDefaultConnectWaitMs);
    bool SendStatus(const std::string& text);
    bool SendStatusWithValue(const std::string& text, int32_t value);
    // True only when the whole line was written. A write that fails or does
    // not complete within the write time-out ends the connection for good.
    bool Send(const StatusMessage& message);
    // A watcher that connected after Create's wait counts from the next send on.
    bool IsConnected() const { return connected_.load(); }
    // Waits (at most the write time-out) until a connected watcher has read
    // what was sent, then closes the pipe.
    void Close();

private:
    struct PendingConnect;
    bool CheckPendingConnect();
    void EndPendingConnect();

    HANDLE pipe_;
    std::atomic<bool> connected_{false};
    std::unique_ptr<PendingConnect> pending_;
    uint32_t writeTimeoutMs_;
};

class NamedPipeClient {
public:
    using Callback = std::function<void(const StatusMessage&)>;

    // Why the last Connect failed. NotAvailable (no pipe of that name yet, or
    // every instance busy) is what a client polling for a pipe expects and is
    // logged at DEBUG only; WrongServer means the pipe is served by another
    // process than the expected one.
    enum class ConnectFailure { None, NotAvailable, WrongServer, Failed };

    NamedPipeClient();
    ~NamedPipeClient();
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // Connects to \\.\pipe\<name>. With a non-zero expectedServerProcessId
    // the pipe must be served by that process, else it is refused.
    bool Connect(const std::wstring& name, uint32_t expectedServerProcessId = 0);
    ConnectFailure LastConnectFailure() const { return lastFailure_; }
    // Starts the reader thread; the callback runs there, one line at a time.
    void StartReading(Callback callback);
    bool IsConnected() const { return connected_.load(); }
    // Ends the reader (cancelling a read it is blocked in until it has
    // ended) and closes the pipe. Must not be called from the callback.
    void Disconnect();

private:
    void ReadThreadFunc();

    HANDLE pipe_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> inRead_{false};
    NativeThread reader_;
    Callback callback_;
    ConnectFailure lastFailure_ = ConnectFailure::None;
};

} // namespace Platform
