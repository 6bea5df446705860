#pragma once
// Capture of a launched program's standard output and error: two anonymous
// pipes whose write ends the child inherits, and a reader thread per pipe
// that hands every text line to a callback. The launch itself (process
// creation, the handle-list attribute, jobs) belongs to the caller:
//
//     ChildOutputPipes pipes;
//     pipes.Create();
//     pipes.ApplyToStartupInfo(startup.StartupInfo);
//     auto handles = pipes.InheritedHandles();   // for PROC_THREAD_ATTRIBUTE_HANDLE_LIST
//     ... CreateProcessW ...
//     pipes.CloseChildEnds();
//     pipes.StartReaders(onLine);
//     ... the child runs ...
//     pipes.WaitForReaders(3000);
//     pipes.Stop();

#include "foundation/NativeThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef void* HANDLE;
struct _STARTUPINFOW;

// An anonymous pipe: the write end is inheritable, the read end is not.
class PipePair {
public:
    PipePair() = default;
    ~PipePair();
    PipePair(PipePair&& other) noexcept;
    PipePair& operator=(PipePair&& other) noexcept;
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    bool Create();
    void CloseRead();
    void CloseWrite();
    void Close();

    HANDLE ReadEnd() const { return read_; }
    HANDLE WriteEnd() const { return write_; }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

// One reader thread: polls its pipe, reads only what is waiting (so it never
// blocks in a read), splits the bytes into lines at '\n', takes one '\r' off
// each line's end and calls the callback for every non-empty line, in order.
// Every byte read reaches a line, NUL bytes included. At the end of the pipe
// or when stopped it delivers a last line without a line end, if any.
class PipeLineReader {
public:
    using Callback = std::function<void(const std::string&)>;

    PipeLineReader() = default;
    ~PipeLineReader();
    PipeLineReader(const PipeLineReader&) = delete;
    PipeLineReader& operator=(const PipeLineReader&) = delete;

    // The pipe stays owned by the caller.
    void Start(HANDLE pipe, Callback callback);
    // Asks the thread to end and joins it (cancelling a read it might be
    // blocked in, until it has ended). Throws std::system_error when called
    // from the reader's own callback.
    void Stop();
    // True when the thread has finished (or never started) within ms.
    bool WaitFinished(int64_t ms);

private:
    friend class ChildOutputPipes;
    void Run();

    std::atomic<HANDLE> pipe_{nullptr};
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> inRead_{false};
    Platform::NativeThread thread_;
    Callback callback_;
};

class ChildOutputPipes {
public:
    using Callback = PipeLineReader::Callback;

    ChildOutputPipes() = default;
    ~ChildOutputPipes();
    ChildOutputPipes(const ChildOutputPipes&) = delete;
    ChildOutputPipes& operator=(const ChildOutputPipes&) = delete;

    bool Create();
    // Standard input (the parent's own), output and error of the launch.
    void ApplyToStartupInfo(_STARTUPINFOW& startupInfo) const;
    // The parent's standard input (when it has one), then both write ends.
    std::vector<HANDLE> InheritedHandles() const;
    void CloseChildEnds();
    HANDLE OutputReadEnd() const { return output_.ReadEnd(); }
    HANDLE ErrorReadEnd() const { return error_.ReadEnd(); }
    void StartReaders(Callback onOutputLine, Callback onErrorLine);
    // Both readers get a copy: the callback may run on two threads at once.
    void StartReaders(const Callback& onLine);
    // True when both readers reached the end of their pipes within ms in all.
    bool WaitForReaders(int64_t ms);
    // Ends both readers (output not yet read is lost) and closes the read ends.
    void Stop();

private:
    PipePair output_;
    PipePair error_;
    PipeLineReader outputReader_;
    PipeLineReader errorReader_;
};

// What a launched process wrote into pipes whose read ends are given, read
// until the process has ended and the pipes hold nothing more. It never waits
// for a pipe's end: another process that inherited a write end (Wine starts
// its own helper processes from programs) may keep it open long after the
// child. When timeoutMs pass first the process is terminated; returns whether
// it ended by itself.
struct PipeText {
    HANDLE pipe;
    std::string* text;
};
bool ReadPipesUntilExit(HANDLE process, const std::vector<PipeText>& pipes, uint32_t timeoutMs);

// Whole lines to one stream from several threads: each line and its line end
// are written under one lock and flushed, so lines never interleave mid-line.
class LockedLineWriter {
public:
    explicit LockedLineWriter(std::ostream& stream) : stream_(stream) {}
    void WriteLine(std::string_view line);
    // A line callback for ChildOutputPipes::StartReaders; the writer must
    // outlive the readers.
    PipeLineReader::Callback Callback();

private:
    std::mutex mutex_;
    std::ostream& stream_;
};

// The process-wide writer of standard output (std::cout), for the echo of a
// child's lines and for result lines printed while the echo may run.
LockedLineWriter& StandardOutputLines();
