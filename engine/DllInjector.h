#pragma once
// Loading the agent into a measured process: an asynchronous procedure call
// of LoadLibraryW with the agent's path, queued on the process's initial
// thread at its initial breakpoint. The call runs when the thread resumes.
// Libraries instrumented by the engine in persistent mode can instead be
// made to import the agent, so that the loader maps it with them.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// (QueueWow64Apc, engine/ProcessMachine.h).
class InjectWithWow64APC : public IDllInjector {
public:
    bool Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath) override;
    bool IsLoaded() const override { return queued_; }

private:
    bool queued_ = false;
};

// ---- Making a library import the agent -------------------------------------
// A library the engine instruments in persistent mode is made to import
// `QuarrowAgentImport` from the agent before its imports are bound, so that
// the system loader maps the agent as one of its dependencies. The new import
// descriptor and its tables live in one read/write block placed within 2 GB
// above the library (import RVAs are 32 bits).

inline constexpr const char* kAgentImportName = "QuarrowAgentImport";

// Size of the descriptor area at the start of an import block for a library
// with `existingCount` descriptors: the new one, the copies and a zero one,
// aligned up to 8 bytes.
uint32_t ImportDescriptorAreaSize(size_t existingCount);

// The import block for a block placed at `blockRva` (relative to the
// library's base): the new descriptor, the existing ones in their order, a
// zero descriptor, the lookup and address tables (8-byte entries, 4-byte in a
// 32-bit library), the hint/name entry and the agent path.
std::vector<uint8_t> BuildImportBlock(uint32_t blockRva, const std::vector<IMAGE_IMPORT_DESCRIPTOR>& existing,
                                      const std::string& agentPath, bool is32Bit);

// Rewrites the import directory of the library mapped at `libraryBase` in the
// process so that it imports the agent first. Returns the block's address in
// the process, 0 when the library was left unchanged.
uint64_t AddAgentImport(HANDLE process, uint64_t libraryBase, const std::string& agentPath, bool is32Bit);

// The agent path as an import can name it (single-byte characters up to
// 127): the path itself, else its short form, else none.
std::optional<std::string> AgentImportPath(const std::wstring& agentPath);

// ---- 32-bit kernel32 -------------------------------------------------------

// RVA of the export `name` in a PE file's bytes whose header names `machine`
// (0x14C: PE32 only; 0x8664: PE32+ only); 0 when the file is no such image,
// the name is not exported, or the export is forwarded.
uint32_t FindExportRva(const std::vector<uint8_t>& file, const std::string& name, uint16_t machine);

// An address in a 32-bit process: the module base plus an RVA, wrapping in
// 32 bits as the process's own arithmetic would.
inline uint32_t Wow64Address(uint32_t moduleBase, uint32_t rva)
{
    return static_cast<uint32_t>(moduleBase + rva);
}
