/*
 * Carries one-line status messages from a server to a single client over a local named pipe, each
 * as type, value and text separated by bars and ended by a line feed. The server's Create starts
 * an overlapped connect that may stay pending; a later Send completes it, and Close cancels or
 * flushes what is left. The client calls Connect and then StartReading, whose thread gathers bytes
 * into lines and hands each parsed message to the callback. On both sides connected_ tells whether
 * traffic is possible, and an overlapped operation or reader thread must end before its memory or
 * handle goes.
 */
#include "foundation/StatusPipe.h"

#include "foundation/Log.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <windows.h>
#include <sddl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace Platform {
namespace {

constexpr DWORD kServerOutputBuffer = 8192;
constexpr DWORD kPipeDefaultTimeoutMs = 5000;
constexpr DWORD kClientWaitMs = 5000;
constexpr DWORD kClientReadSize = 8191;

std::wstring FullPipeName(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Base-10 signed 32-bit number with leading blanks and a sign accepted and
// trailing characters ignored; no value for no digits or out of range.
bool ParseInt32(const std::string& text, int32_t& result)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    // The 64-bit parse makes values just outside the range visible: "2147483648" is refused, while
    // "12abc" gives 12. result is untouched on failure.
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    result = static_cast<int32_t>(value);
    return true;
}

// Owns the descriptor, which Windows allocates for LocalFree. It must outlive the CreateNamedPipeW
// call that points to it.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~LocalDescriptor()
    {
        if (descriptor)
            LocalFree(descriptor);
    }
};

// A security descriptor whose DACL grants access to the current user only.
bool MakeCurrentUserDescriptor(LocalDescriptor& out, DWORD& error)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = GetLastError();
        return false;
    }
    DWORD size = 0;
    // This first call is expected to fail; it only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : sizeof(TOKEN_USER));
    bool ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    // Read before CloseHandle, which could replace the thread's last error.
    error = ok ? 0 : GetLastError();
    CloseHandle(token);
    if (!ok)
        return false;
    wchar_t* sid = nullptr;
    // The SID pointer leads into buffer itself, so buffer must stay alive until the conversion is
    // done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        error = GetLastError();
        return false;
    }
    // "D:P" makes a protected DACL that takes no inherited entries; its one entry allows (A)
    // generic all (GA) to this SID.
    std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.descriptor,
                                                              nullptr)) {
        error = GetLastError();
        return false;
    }
    return true;
}

// Whether some pipe already answers to this name. FILE_FLAG_FIRST_PIPE_INSTANCE
// refuses a taken name by itself on Windows; this also catches a pipe made
// first where that flag is not enforced.
bool IsPipeNameTaken(const std::wstring& fullName)
{
    if (WaitNamedPipeW(fullName.c_str(), 1))
        return true;
    // A timeout or a busy pipe means the name exists but has no free instance. Other errors, such
    // as file not found, count as a free name.
    DWORD error = GetLastError();
    return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
}

// FlushFileBuffers on a pipe waits until the client has read everything,
// which a client that stopped reading never does: flush on a helper thread
// and cancel the flush once the time is up.
void FlushWithin(HANDLE pipe, uint32_t ms)
{
    NativeThread flusher;
    try {
        flusher.Start([pipe] { FlushFileBuffers(pipe); });
    } catch (const std::exception&) {
        return; // no thread: close without waiting for the client
    }
    const ULONGLONG deadline = GetTickCount64() + ms;
    // The helper must have ended before this returns, because the caller goes on to disconnect and
    // close the same handle. Before the deadline the callback does nothing; after it, it cancels
    // both I/O on the handle and the call the helper is blocked in.
    flusher.Join([&] {
        if (GetTickCount64() >= deadline) {
            CancelIoEx(pipe, nullptr);
            CancelSynchronousIo(flusher.NativeHandle());
        }
    });
}

} // namespace

std::string FormatStatusMessage(const StatusMessage& message)
{
    std::ostringstream stream;
    // The text goes last because it may contain bars: type 1, value 50 and text "a|b" give
    // "1|50|a|b". It must not contain a line feed, since the client ends a message at each one.
    stream << message.type << '|' << message.value << '|' << message.text << '\n';
    return stream.str();
}

StatusMessage ParseStatusMessage(const std::string& line)
{
    StatusMessage message;
    size_t first = line.find('|');
    if (first == std::string::npos)
        return message;
    size_t second = line.find('|', first + 1);
    if (second == std::string::npos)
        return message;
    int32_t number = 0;
    if (!ParseInt32(line.substr(0, first), number))
        return message;
    // Stored before the value is parsed, so "5|x|hi" returns type 5 with value and text left at
    // their defaults.
    message.type = number;
    if (!ParseInt32(line.substr(first + 1, second - first - 1), number))
        return message;
    message.value = number;
    // Only the first two bars separate fields; later ones stay in the text.
    message.text = line.substr(second + 1);
    return message;
}

std::wstring MakeStatusPipeName()
{
    // The process and thread ids separate concurrent callers, and the ticks separate successive
    // calls on one thread.
    const uint64_t ticks = Utils::CurrentUnixTicks();
    return L"quarrow_status_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetCurrentThreadId()) +
           L"_" + std::to_wstring(ticks);
}

// ---------------------------------------------------------------- server

struct NamedPipeServer::PendingConnect {
    // Windows writes to this OVERLAPPED until the connect ends, so it lives on the heap at a fixed
    // address and must not be destroyed while the connect is outstanding. The event is
    // manual-reset, so a completed connect stays visible to later polls.
    OVERLAPPED overlapped{};
    PendingConnect() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~PendingConnect()
    {
        if (overlapped.hEvent)
            CloseHandle(overlapped.hEvent);
    }
};

NamedPipeServer::NamedPipeServer(uint32_t writeTimeoutMs)
    : pipe_(INVALID_HANDLE_VALUE), writeTimeoutMs_(writeTimeoutMs)
{
}

NamedPipeServer::~NamedPipeServer() { Close(); }

bool NamedPipeServer::Create(const std::wstring& name, uint32_t connectWaitMs)
{
    // Lets Create be called again on the same object; an earlier client is flushed and
    // disconnected first.
    Close();
    const std::wstring fullName = FullPipeName(name);

    LocalDescriptor descriptor;
    DWORD error = 0;
    if (!MakeCurrentUserDescriptor(descriptor, error)) {
        Log::Error(__func__, "NamedPipeServer: Could not build the pipe's security descriptor (error {})", error);
        return false;
    }
    if (IsPipeNameTaken(fullName)) {
        // Logs the code that CreateNamedPipeW itself gives when the first-instance flag meets a
        // taken name.
        Log::Error(__func__, "NamedPipeServer: CreateNamedPipe failed (error {})", ERROR_ACCESS_DENIED);
        Log::Warn(__func__, "NamedPipeServer: Pipe name already in use: {}", Utils::ToUtf8(name));
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.descriptor, FALSE};
    // The server only writes, to one local client. FILE_FLAG_OVERLAPPED is what allows the connect
    // and each write to be waited for with a time limit.
    pipe_ = CreateNamedPipeW(fullName.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                             kServerOutputBuffer, 0, kPipeDefaultTimeoutMs, &attributes);
    if (pipe_ == INVALID_HANDLE_VALUE) {
        Log::Error(__func__, "NamedPipeServer: CreateNamedPipe failed (error {})", GetLastError());
        return false;
    }
    Log::Debug(__func__, "NamedPipeServer: Pipe created, waiting for client: {}", Utils::ToUtf8(name));

    pending_ = std::make_unique<PendingConnect>();
    if (!pending_->overlapped.hEvent) {
        Log::Error(__func__, "NamedPipeServer: CreateEvent failed (error {})", GetLastError());
        pending_.reset();
        Close();
        return false;
    }

    bool connected = false;
    // An overlapped connect normally returns false. ERROR_PIPE_CONNECTED means a client arrived
    // between creating the pipe and this call, and ERROR_IO_PENDING means none has come yet.
    if (ConnectNamedPipe(pipe_, &pending_->overlapped)) {
        connected = true;
    } else {
        error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (error != ERROR_IO_PENDING) {
            Log::Error(__func__, "NamedPipeServer: ConnectNamedPipe failed (error {})", error);
            // Left in place, it would make Close wait in EndPendingConnect for an operation that
            // never began.
            pending_.reset(); // nothing is pending after a failed connect
            Close();
            return false;
        }
    }

    if (!connected) {
        DWORD wait = WaitForSingleObject(pending_->overlapped.hEvent, connectWaitMs);
        if (wait == WAIT_TIMEOUT) {
            // The connect stays pending: a watcher that comes later is picked
            // up by the next send.
            Log::Warn(__func__, "NamedPipeServer: Client connection timed out");
            // True here means that the pipe is ready, not that a client is connected: connected_
            // is still false and pending_ stays set.
            return true;
        }
        if (wait != WAIT_OBJECT_0) {
            Log::Error(__func__, "NamedPipeServer: WaitForSingleObject failed (error {})", GetLastError());
            // The connect is still outstanding here, so pending_ is left for Close to cancel and
            // wait out.
            Close();
            return false;
        }
        DWORD ignored = 0;
        // The event is also set when the connect fails, so only this result tells whether a client
        // is there.
        if (!GetOverlappedResult(pipe_, &pending_->overlapped, &ignored, FALSE)) {
            Log::Error(__func__, "NamedPipeServer: ConnectNamedPipe failed (error {})", GetLastError());
            pending_.reset(); // the connect has completed, if with an error
            Close();
            return false;
        }
    }
    pending_.reset();
    connected_.store(true);
    Log::Debug(__func__, "NamedPipeServer: Client connected");
    return true;
}

bool NamedPipeServer::CheckPendingConnect()
{
    if (!pending_ || pipe_ == INVALID_HANDLE_VALUE)
        return false;
    // A zero timeout only polls, so a send without a client does not block.
    if (WaitForSingleObject(pending_->overlapped.hEvent, 0) != WAIT_OBJECT_0)
        return false;
    DWORD ignored = 0;
    if (!GetOverlappedResult(pipe_, &pending_->overlapped, &ignored, FALSE)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return false;
        Log::Error(__func__, "NamedPipeServer: ConnectNamedPipe failed (error {})", error);
        // With pending_ gone and connected_ false, later sends return false until Create is called
        // again.
        pending_.reset();
        return false;
    }
    pending_.reset();
    connected_.store(true);
    Log::Debug(__func__, "NamedPipeServer: Client connected");
    return true;
}

void NamedPipeServer::EndPendingConnect()
{
    if (!pending_)
        return;
    if (pipe_ != INVALID_HANDLE_VALUE) {
        // Cancelling only requests the end. The waiting GetOverlappedResult below is what makes it
        // certain that Windows has finished with the OVERLAPPED before it is freed.
        CancelIoEx(pipe_, &pending_->overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(pipe_, &pending_->overlapped, &ignored, TRUE);
    }
    pending_.reset();
}

bool NamedPipeServer::SendStatus(const std::string& text) { return Send(StatusMessage{0, text, 0}); }

bool NamedPipeServer::SendStatusWithValue(const std::string& text, int32_t value)
{
    return Send(StatusMessage{1, text, value});
}

bool NamedPipeServer::Send(const StatusMessage& message)
{
    // Messages sent before a client connects are dropped, not queued; the first send after it
    // arrives completes the connect and goes through.
    if (!connected_.load() && !CheckPendingConnect())
        return false;
    if (pipe_ == INVALID_HANDLE_VALUE)
        return false;

    const std::string line = FormatStatusMessage(message);
    const DWORD size = static_cast<DWORD>(line.size());
    // This structure and line are locals that Windows uses until the write ends, so no path may
    // leave while the write is pending.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return false;

    bool broken = false;
    bool complete = false;
    DWORD written = 0;
    if (WriteFile(pipe_, line.data(), size, nullptr, &overlapped)) {
        complete = GetOverlappedResult(pipe_, &overlapped, &written, TRUE) && written == size;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            // Limits how long a full pipe can hold up the caller.
            DWORD wait = WaitForSingleObject(overlapped.hEvent, writeTimeoutMs_);
            if (wait == WAIT_OBJECT_0) {
                if (GetOverlappedResult(pipe_, &overlapped, &written, FALSE)) {
                    // A short write makes Send return false but leaves the connection up; only the
                    // paths that set broken end it.
                    complete = written == size;
                } else {
                    Log::Error(__func__, "NamedPipeServer: GetOverlappedResult failed (error {})",
                               GetLastError());
                    broken = true;
                }
            } else {
                // The watcher does not read: give up on it rather than block
                // the run again at every message.
                CancelIoEx(pipe_, &overlapped);
                // Waits for the cancelled write to end, since its buffer and OVERLAPPED are about
                // to go out of scope. Even if the write succeeded in the meantime, the client is
                // given up.
                GetOverlappedResult(pipe_, &overlapped, &written, TRUE);
                broken = true;
            }
        } else {
            Log::Error(__func__, "NamedPipeServer: WriteFile failed (error {})", error);
            broken = true;
        }
    }
    CloseHandle(overlapped.hEvent);
    if (broken) {
        // No connect is pending any more, so later sends fail at once instead of waiting again,
        // and Close skips the flush.
        connected_.store(false);
        return false;
    }
    return complete;
}

void NamedPipeServer::Close()
{
    // Must come while pipe_ is still open, as cancelling needs the handle.
    EndPendingConnect();
    if (pipe_ != INVALID_HANDLE_VALUE) {
        if (connected_.load()) {
            // Disconnecting discards what the client has not read, so the flush comes first and
            // gives it up to writeTimeoutMs_ to catch up.
            FlushWithin(pipe_, writeTimeoutMs_);
            DisconnectNamedPipe(pipe_);
        }
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    connected_.store(false);
}

// ---------------------------------------------------------------- client

NamedPipeClient::NamedPipeClient() : pipe_(INVALID_HANDLE_VALUE) {}

NamedPipeClient::~NamedPipeClient()
{
    // Waits for the reader to end, so callback_ is not cleared while that thread may be calling
    // it.
    Disconnect();
    callback_ = nullptr;
}

bool NamedPipeClient::Connect(const std::wstring& name, uint32_t expectedServerProcessId)
{
    // A reader that ended by itself is still joinable and has to be joined before a new connection
    // replaces its state.
    if (pipe_ != INVALID_HANDLE_VALUE || reader_.Joinable())
        Disconnect();
    // Assumes a plain failure; the exits that know a more precise reason overwrite it.
    lastFailure_ = ConnectFailure::Failed;
    const std::wstring fullName = FullPipeName(name);
    // A pipe that does not exist yet, or whose one instance is taken, is the
    // normal state of a client that polls for its server: not an error.
    const auto notThereYet = [](DWORD error) {
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
    };
    // Waits up to 5000 ms for a free instance, but returns at once when no pipe has this name.
    if (!WaitNamedPipeW(fullName.c_str(), kClientWaitMs)) {
        const DWORD error = GetLastError();
        if (notThereYet(error)) {
            lastFailure_ = ConnectFailure::NotAvailable;
            Log::Debug(__func__, "NamedPipeClient: WaitNamedPipe failed or timed out (error {})", error);
        } else {
            Log::Error(__func__, "NamedPipeClient: WaitNamedPipe failed or timed out (error {})", error);
        }
        return false;
    }
    // Identification level only: the server learns who we are but cannot act as us.
    HANDLE pipe = CreateFileW(fullName.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Another client can take the only instance between the wait and the open, so a busy pipe
        // is possible here too.
        if (notThereYet(error)) {
            lastFailure_ = ConnectFailure::NotAvailable;
            Log::Debug(__func__, "NamedPipeClient: CreateFile failed (error {})", error);
        } else {
            Log::Error(__func__, "NamedPipeClient: CreateFile failed (error {})", error);
        }
        return false;
    }
    // Zero skips the check. Otherwise the server's process is verified before any message is read
    // from it.
    if (expectedServerProcessId != 0) {
        ULONG serverProcessId = 0;
        if (!GetNamedPipeServerProcessId(pipe, &serverProcessId)) {
            Log::Error(__func__, "NamedPipeClient: GetNamedPipeServerProcessId failed (error {})", GetLastError());
            CloseHandle(pipe);
            return false;
        }
        if (serverProcessId != expectedServerProcessId) {
            lastFailure_ = ConnectFailure::WrongServer;
            Log::Error(__func__, "NamedPipeClient: Pipe {} is served by process {}, not by the expected process {}",
                       Utils::ToUtf8(name), serverProcessId, expectedServerProcessId);
            CloseHandle(pipe);
            return false;
        }
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    // Changing the read mode is why the pipe was opened with FILE_WRITE_ATTRIBUTES besides read
    // access.
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        Log::Error(__func__, "NamedPipeClient: SetNamedPipeHandleState failed (error {})", GetLastError());
        CloseHandle(pipe);
        return false;
    }
    // Stored only after every step has succeeded; each failure above closes the local handle and
    // leaves pipe_ invalid.
    pipe_ = pipe;
    connected_.store(true);
    lastFailure_ = ConnectFailure::None;
    Log::Debug(__func__, "NamedPipeClient: Connected to pipe: {}", Utils::ToUtf8(name));
    return true;
}

void NamedPipeClient::StartReading(Callback callback)
{
    if (reader_.Joinable()) {
        // A reader of this connection that ended by itself (the server went away).
        stop_.store(true);
        reader_.Join([this] {
            if (IsOpen(pipe_))
                CancelIoEx(pipe_, nullptr);
        });
    }
    // The reader uses callback_ without a lock, so it is replaced only while no reader runs. The
    // callback is called on the reader thread.
    callback_ = std::move(callback);
    stop_.store(false);
    reader_.Start([this] { ReadThreadFunc(); });
}

void NamedPipeClient::ReadThreadFunc()
{
    // Disconnect may have asked for a stop before this thread got to run.
    if (stop_.load())
        return;
    std::string pending;
    std::vector<char> buffer(kClientReadSize + 1);
    while (connected_.load() && !stop_.load()) {
        DWORD read = 0;
        // Marks the time spent around the blocking read, so that Disconnect uses
        // CancelSynchronousIo only then.
        inRead_.store(true);
        BOOL ok = ReadFile(pipe_, buffer.data(), kClientReadSize, &read, nullptr);
        DWORD error = ok ? 0 : GetLastError();
        inRead_.store(false);
        if (!ok && error != ERROR_MORE_DATA) {
            // ERROR_MORE_DATA: a message longer than one read; the rest of it
            // comes with the next reads.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
                Log::Debug(__func__, "NamedPipeClient: Pipe closed by server");
            else if (error != ERROR_OPERATION_ABORTED)
                Log::Error(__func__, "NamedPipeClient: ReadFile failed (error {})", error);
            connected_.store(false);
            break;
        }
        // Every byte read counts, NULs included.
        pending.append(buffer.data(), read);
        size_t end;
        // Reads and lines need not coincide: "0|0|a" with its line feed followed by "1|5|b"
        // delivers one message and keeps the second in pending until its line feed arrives.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && callback_)
                callback_(ParseStatusMessage(line));
        }
        if (stop_.load())
            break;
    }
    // A last line without a line feed is dropped.
}

void NamedPipeClient::Disconnect()
{
    // Set before cancelling, so a reader woken by the cancel finds the flag and does not start
    // another read.
    stop_.store(true);
    if (IsOpen(pipe_))
        CancelIoEx(pipe_, nullptr);
    // A read begun just after a cancel is not ended by it: cancel again until
    // the reader has gone.
    reader_.Join([this] {
        if (IsOpen(pipe_))
            CancelIoEx(pipe_, nullptr);
        if (inRead_.load())
            CancelSynchronousIo(reader_.NativeHandle());
    });
    if (IsOpen(pipe_)) {
        // Closed only after the reader has ended; otherwise its next read could use a closed
        // handle, or one whose value Windows has given to something else.
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    connected_.store(false);
}

} // namespace Platform
