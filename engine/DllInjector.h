#pragma once
// Loading the agent into a measured process: an asynchronous procedure call
// of LoadLibraryW with the agent's path, queued on the process's initial
// thread at its initial breakpoint. The call runs when the thread resumes.

#include <windows.h>

#include <cstdint>
#include <string>

class IDllInjector {
public:
    virtual ~IDllInjector() = default;
    // Writes the path into the process and queues the load; false after one
    // ERROR line when any step failed (nothing is left queued then).
    virtual bool Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath) = 0;
    virtual void Reserved() {}
    // True once a load has been queued.
    virtual bool IsLoaded() const = 0;
};

// Native (64-bit) processes: kernel32 lies at the same address in every
// process, so this process's LoadLibraryW is the target's.
class InjectWithAPC : public IDllInjector {
public:
    bool Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath) override;
    bool IsLoaded() const override { return queued_; }
    // The path buffer in the target (0 before a successful Inject). It is
    // never freed: the queued call reads it later.
    uint64_t PathAddress() const { return pathAddress_; }

private:
    bool queued_ = false;
    uint64_t pathAddress_ = 0;
};

// 32-bit processes under WOW64: the APC goes to the 32-bit LoadLibraryW
// through RtlQueueApcWow64Thread.
class InjectWithWow64APC : public IDllInjector {
public:
    bool Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath) override;
    bool IsLoaded() const override { return queued_; }

private:
    bool queued_ = false;
};
