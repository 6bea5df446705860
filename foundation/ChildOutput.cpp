/*
 * Collects what a launched program writes to its output and error pipes, in one of two ways.
 * ChildOutputPipes owns both pipes and runs a PipeLineReader thread on each, which hands lines to
 * a callback; ReadPipesUntilExit instead drains given pipes on the calling thread into strings
 * while it watches the process. Both ways peek before they read, so that a silent child does not
 * block them. The parent has to close its write ends after the launch, or the readers do not see
 * the end of the pipe. Threads are joined before the handles they use are closed.
 */
#include "foundation/ChildOutput.h"

#include "foundation/Log.h"

#include <windows.h>

#include <chrono>
#include <iostream>
#include <system_error>

namespace {

bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void CloseIfOpen(HANDLE& handle)
{
    if (IsOpen(handle))
        CloseHandle(handle);
    // Cleared so that a second close does nothing; the system may by then have given the same
    // value to another object.
    handle = nullptr;
}

constexpr DWORD kMaxRead = 4095;
constexpr DWORD kPollMs = 10;

} // namespace

// ---------------------------------------------------------------- PipePair

PipePair::~PipePair() { Close(); }

PipePair::PipePair(PipePair&& other) noexcept : read_(other.read_), write_(other.write_)
{
    other.read_ = nullptr;
    other.write_ = nullptr;
}

PipePair& PipePair::operator=(PipePair&& other) noexcept
{
    if (this != &other) {
        Close();
        read_ = other.read_;
        write_ = other.write_;
        other.read_ = nullptr;
        other.write_ = nullptr;
    }
    return *this;
}

bool PipePair::Create()
{
    Close();
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0)) {
        Log::Error(__func__, "PipePair: CreatePipe failed (error code: {})", GetLastError());
        return false;
    }
    // CreatePipe made both ends inheritable. The child must not get the read end: while it held
    // one, its writes would not fail after the parent closed its own.
    if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
        Log::Error(__func__, "PipePair: SetHandleInformation failed (error code: {})", GetLastError());
        CloseHandle(read);
        CloseHandle(write);
        return false;
    }
    read_ = read;
    write_ = write;
    return true;
}

void PipePair::CloseRead() { CloseIfOpen(read_); }
void PipePair::CloseWrite() { CloseIfOpen(write_); }

void PipePair::Close()
{
    CloseRead();
    CloseWrite();
}

// ---------------------------------------------------------------- PipeLineReader

PipeLineReader::~PipeLineReader()
{
    Stop();
    callback_ = nullptr;
}

void PipeLineReader::Start(HANDLE pipe, Callback callback)
{
    // callback_ has no lock, so an earlier thread is joined before the callback is replaced.
    if (thread_.Joinable())
        Stop();
    pipe_.store(pipe);
    callback_ = std::move(callback);
    // Cleared before the thread starts: a flag left from an earlier Stop would end Run at once.
    stop_.store(false);
    finished_.store(false);
    thread_.Start([this] { Run(); });
}

void PipeLineReader::Stop()
{
    stop_.store(true);
    // The reader reads only what is waiting, so it should never block in a
    // read; should one block all the same, cancel it rather than hang here.
    thread_.Join([this] {
        if (inRead_.load())
            CancelSynchronousIo(thread_.NativeHandle());
    });
}

bool PipeLineReader::WaitFinished(int64_t ms)
{
    if (!thread_.Joinable())
        return true;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(ms);
    while (!finished_.load()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

void PipeLineReader::Run()
{
    // Holds the bytes after the last line end, so a line split over two reads is put together:
    // "ab" then "c\nd" delivers "abc" and leaves "d".
    std::string pending;
    char buffer[kMaxRead + 1];

    auto deliver = [this](std::string& line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && callback_)
            callback_(line);
    };

    while (!stop_.load()) {
        HANDLE pipe = pipe_.load();
        if (!IsOpen(pipe))
            break;
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            break; // every write end closed and nothing left, or a broken pipe
        // Nothing waiting is not the end: a ReadFile here would block until the child writes, so
        // the loop sleeps and checks stop_ again.
        if (available == 0) {
            Sleep(kPollMs);
            continue;
        }
        if (stop_.load())
            break;
        DWORD read = 0;
        inRead_.store(true);
        BOOL ok = ReadFile(pipe, buffer, available < kMaxRead ? available : kMaxRead, &read, nullptr);
        inRead_.store(false);
        if (!ok || read == 0)
            break;
        // Keep every byte the read returned: a NUL is data (UTF-16 output is
        // mostly NULs), not the end of the chunk.
        pending.append(buffer, read);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            deliver(line);
        }
    }
    if (!pending.empty())
        deliver(pending);
    // Set after the last delivery, so a caller told that the thread has finished knows the
    // callback has returned for the last line.
    finished_.store(true);
}

// ---------------------------------------------------------------- ReadPipesUntilExit

namespace {

// Reads everything waiting in the pipes now; true when anything was read.
bool ReadWaiting(const std::vector<PipeText>& pipes)
{
    bool any = false;
    char buffer[kMaxRead + 1];
    for (const PipeText& pipe : pipes) {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe.pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0)
                break;
            DWORD read = 0;
            if (!ReadFile(pipe.pipe, buffer, available < kMaxRead ? available : kMaxRead, &read, nullptr) ||
                read == 0)
                break;
            pipe.text->append(buffer, read);
            any = true;
        }
    }
    return any;
}

} // namespace

bool ReadPipesUntilExit(HANDLE process, const std::vector<PipeText>& pipes, uint32_t timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        const bool read = ReadWaiting(pipes);
        // What the process wrote before it ended is in the pipes by then.
        if (WaitForSingleObject(process, read ? 0 : kPollMs) == WAIT_OBJECT_0) {
            ReadWaiting(pipes);
            return true;
        }
        // Checked after the exit, so a process that has ended counts as ended by itself even past
        // the deadline.
        if (GetTickCount64() >= deadline) {
            TerminateProcess(process, 1);
            // TerminateProcess returns before the process is gone; the bounded wait lets the last
            // read come after its end.
            WaitForSingleObject(process, 5000);
            ReadWaiting(pipes);
            return false;
        }
    }
}

// ---------------------------------------------------------------- ChildOutputPipes

ChildOutputPipes::~ChildOutputPipes() { Stop(); }

bool ChildOutputPipes::Create()
{
    if (!output_.Create())
        return false;
    if (!error_.Create()) {
        output_.Close();
        return false;
    }
    return true;
}

void ChildOutputPipes::ApplyToStartupInfo(_STARTUPINFOW& startupInfo) const
{
    // With this flag all three fields are used, so standard input must be passed on too.
    startupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = output_.WriteEnd();
    startupInfo.hStdError = error_.WriteEnd();
}

std::vector<HANDLE> ChildOutputPipes::InheritedHandles() const
{
    std::vector<HANDLE> handles;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (IsOpen(input))
        handles.push_back(input);
    handles.push_back(output_.WriteEnd());
    handles.push_back(error_.WriteEnd());
    return handles;
}

void ChildOutputPipes::CloseChildEnds()
{
    // While the parent holds a write end, a peek keeps succeeding with zero bytes and Run goes on
    // polling after the child has ended.
    output_.CloseWrite();
    error_.CloseWrite();
}

void ChildOutputPipes::StartReaders(Callback onOutputLine, Callback onErrorLine)
{
    outputReader_.Start(output_.ReadEnd(), std::move(onOutputLine));
    errorReader_.Start(error_.ReadEnd(), std::move(onErrorLine));
}

void ChildOutputPipes::StartReaders(const Callback& onLine) { StartReaders(onLine, onLine); }

bool ChildOutputPipes::WaitForReaders(int64_t ms)
{
    // One deadline for both waits: with 3000 ms, if the first takes 2000, the second gets about
    // 1000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool outputDone = outputReader_.WaitFinished(ms);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0)
        left = 0;
    bool errorDone = errorReader_.WaitFinished(left);
    return outputDone && errorDone;
}

void ChildOutputPipes::Stop()
{
    // Both threads are told to stop before either is joined, so they wind down together; the null
    // pipe ends Run's loop too.
    outputReader_.stop_.store(true);
    errorReader_.stop_.store(true);
    outputReader_.pipe_.store(nullptr);
    errorReader_.pipe_.store(nullptr);
    outputReader_.Stop();
    errorReader_.Stop();
    output_.CloseRead();
    error_.CloseRead();
}

// ---------------------------------------------------------------- LockedLineWriter

void LockedLineWriter::WriteLine(std::string_view line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.put('\n');
    stream_.flush();
}

PipeLineReader::Callback LockedLineWriter::Callback()
{
    return [this](const std::string& line) { WriteLine(line); };
}

LockedLineWriter& StandardOutputLines()
{
    // Built on the first call, and by one thread only even when several call at once.
    static LockedLineWriter writer(std::cout);
    return writer;
}
