/*
 * Brings the coverage agent into a target process in one of two ways. The Inject methods write the
 * agent's path into the target and queue LoadLibraryW on a thread with that path as its argument;
 * for a 32-bit target the function's address is worked out from the kernel32 file on disk and the
 * module base in the process. AddAgentImport instead gives a mapped library a new import table
 * that names the agent first, so that the loader brings it in with the library's own imports. That
 * table is built locally by BuildImportBlock, with a path that AgentImportPath has reduced to
 * ASCII.
 */
#include "engine/DllInjector.h"

#include "engine/ProcessMachine.h"
#include "foundation/Log.h"
#include "foundation/PeHeader.h"
#include "foundation/Utils.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// ---- 32-bit kernel32 -------------------------------------------------------

template <typename T>
bool ReadAt(const std::vector<uint8_t>& bytes, uint64_t offset, T& value)
{
    // The offset is tested first so that the subtraction cannot wrap. In a file of 100 bytes, a
    // 4-byte value at offset 98 fails because only 2 bytes remain.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// File offset of an RVA through the section table; none outside every
// section's raw data.
std::optional<uint64_t> RvaToFileOffset(const std::vector<uint8_t>& file, const PeFileHeaderInfo& header, uint32_t rva)
{
    for (uint16_t i = 0; i < header.numberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!ReadAt(file, header.sectionHeadersFileOffset + uint64_t(i) * sizeof(section), section))
            return std::nullopt;
        // Memory and raw sizes may differ, so the larger one decides whether the RVA belongs to
        // the section. With address 0x1000, virtual size 0x300, raw size 0x200 and file position
        // 0x400, RVA 0x1010 gives 0x410, while 0x1250 lies in the part that has no bytes in the
        // file and gives none.
        const uint32_t extent = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent) {
            const uint32_t delta = rva - section.VirtualAddress;
            if (delta >= section.SizeOfRawData)
                return std::nullopt;
            return uint64_t(section.PointerToRawData) + delta;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    LARGE_INTEGER size{};
    std::optional<std::vector<uint8_t>> result;
    // Empty files and those of 256 MB or more are refused, which also keeps the size within the
    // DWORD that ReadFile takes. A short read counts as a failure, so callers never see a partly
    // filled buffer.
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (256ll << 20)) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size())
            result = std::move(bytes);
    }
    CloseHandle(file);
    return result;
}

// RVA of LoadLibraryW in the system's 32-bit kernel32, looked up once per
// quarrow process (0 when it cannot be found; that stays).
uint32_t Wow64LoadLibraryRva()
{
    // The static initialiser runs once even with several threads calling. The file is parsed as
    // plain data, because a 64-bit process cannot load a 32-bit kernel32 and ask it for the
    // address.
    static const uint32_t rva = []() -> uint32_t {
        wchar_t directory[260];
        const UINT length = GetSystemWow64DirectoryW(directory, 260);
        // A buffer that is too small makes the call return the size needed, which the second test
        // catches; 0 is a failure, as on a system without WOW64.
        if (length == 0 || length > 259)
            return 0;
        std::wstring path(directory, length);
        path += L"\\kernel32.dll";
        std::optional<std::vector<uint8_t>> file = ReadWholeFile(path);
        return file ? FindExportRva(*file, "LoadLibraryW", IMAGE_FILE_MACHINE_I386) : 0;
    }();
    return rva;
}

// Base of the 32-bit kernel32 among the process's first 256 32-bit modules.
uint32_t Wow64Kernel32Base(HANDLE process)
{
    HMODULE modules[256];
    DWORD needed = 0;
    if (!EnumProcessModulesEx(process, modules, sizeof(modules), &needed, LIST_MODULES_32BIT))
        return 0;
    // The size reported is that of the whole list, which may exceed the array; only the entries
    // that were filled in are read.
    const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), 256);
    const std::wstring suffix = L"\\kernel32.dll";
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[260];
        const DWORD length = GetModuleFileNameExW(process, modules[i], name, 260);
        // A length of 260 means the name may have been cut off. Shorter names than the suffix are
        // skipped, since the comparison below steps back from the end of the name.
        if (length < suffix.size() || length >= 260)
            continue;
        // The suffix starts with the backslash, so "mykernel32.dll" does not match.
        if (_wcsicmp(name + length - suffix.size(), suffix.c_str()) == 0)
            return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(modules[i]));
    }
    return 0;
}

// 0 means not known yet. Only a full answer is stored: a process whose kernel32 is not mapped yet
// fails by itself and does not spoil later calls. Threads that get here together store the same
// address.
std::atomic<uint32_t> g_wow64LoadLibrary{0};

// Address of LoadLibraryW in the process's 32-bit kernel32. The 32-bit
// kernel32 lies at the same address in every WOW64 process until the system
// restarts, so the first answer serves every later process.
uint32_t GetLoadLibraryAddress(HANDLE process)
{
    if (const uint32_t cached = g_wow64LoadLibrary.load())
        return cached;
    const uint32_t rva = Wow64LoadLibraryRva();
    if (rva == 0) {
        Log::Error(__func__, "Failed to find LoadLibraryW in the 32-bit kernel32.dll.");
        return 0;
    }
    const uint32_t base = Wow64Kernel32Base(process);
    if (base == 0) {
        Log::Error(__func__, "The 32-bit kernel32.dll is not loaded in the process.");
        return 0;
    }
    const uint32_t address = Wow64Address(base, rva);
    g_wow64LoadLibrary.store(address);
    return address;
}

// ---- import block ----------------------------------------------------------

template <typename T>
bool ReadRemote(HANDLE process, uint64_t address, T& value)
{
    // A partial read is a failure, so `value` may be used only after true.
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), &value, sizeof(value), &read) &&
           read == sizeof(value);
}

// The alignment must be a power of two. With 0x10000, 0x12345 becomes 0x20000, and 0x20000 stays
// as it is.
uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// Reserves and commits `size` read/write bytes in the first free region at
// or above the library's end (64 KB steps) whose end stays within 2 GB of the
// library's base, and in a 32-bit process below 4 GB, where its loader can
// read it; 0 when there is none.
uint64_t AllocateImportBlock(HANDLE process, uint64_t base, uint32_t sizeOfImage, size_t size, bool is32Bit)
{
    constexpr uint64_t kGranularity = 0x10000;
    constexpr uint64_t kReach = 0x80000000ull;
    const uint64_t limit = is32Bit ? 0x100000000ull : ~0ull;
    uint64_t candidate = AlignUp(base + sizeOfImage, kGranularity);
    // The distance is measured from the library's base to the block's end because import tables
    // refer to their parts by 32-bit offsets from that base.
    while (candidate + size - base <= kReach && candidate + size <= limit) {
        MEMORY_BASIC_INFORMATION info{};
        // The query fails above the user address range, and there is nothing further up to try.
        if (VirtualQueryEx(process, reinterpret_cast<LPCVOID>(candidate), &info, sizeof(info)) == 0)
            return 0;
        // A free region is tried once, at its first 64 KB step. When the allocation fails there,
        // because the room is too small or was just taken, the search moves on to the next region.
        if (info.State == MEM_FREE) {
            if (void* block = VirtualAllocEx(process, reinterpret_cast<LPVOID>(candidate), size,
                                             MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
                return reinterpret_cast<uint64_t>(block);
        }
        // Continues behind the region: one at 0x10020000 of size 0x3000 ends at 0x10023000, and
        // the next candidate is 0x10030000. The test below makes the candidate grow in each round,
        // so the loop ends.
        const uint64_t next =
            AlignUp(reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize, kGranularity);
        if (next <= candidate)
            candidate += kGranularity;
        else
            candidate = next;
    }
    return 0;
}

// Gives the address even when the write failed, with `written` false, so that the caller can free
// the memory; 0 means nothing was allocated. The byte count includes the terminating zero.
uint64_t WritePath(HANDLE process, const std::wstring& path, bool* written)
{
    const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    *written = false;
    if (!remote)
        return 0;
    SIZE_T count = 0;
    *written = WriteProcessMemory(process, remote, path.c_str(), bytes, &count) && count == bytes;
    return reinterpret_cast<uint64_t>(remote);
}

} // namespace

// Queues LoadLibraryW as a user APC whose one argument is the path's address in the target. True
// means the load is queued: it happens when the thread next takes user APCs, not before this
// returns.
bool InjectWithAPC::Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath)
{
    Log::Debug(__func__, "Loading coverage agent: {}", Utils::ToUtf8(libraryPath));
    bool written = false;
    pathAddress_ = WritePath(process, libraryPath, &written);
    if (!pathAddress_) {
        Log::Error(__func__, "Failed to allocate memory for remote path address.");
        return false;
    }
    // Used up to the point where the APC is queued. After that the target still has to read the
    // path, so the memory must stay; pathAddress_ is cleared here so that it does not name freed
    // memory.
    auto fail = [&]() {
        VirtualFreeEx(process, reinterpret_cast<LPVOID>(pathAddress_), 0, MEM_RELEASE);
        pathAddress_ = 0;
        return false;
    };
    if (!written) {
        Log::Error(__func__, "Failed to write remote path address.");
        return fail();
    }
    // The address found in this process is used in the target: kernel32 lies at the same address
    // in processes of the same bitness until the system restarts.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC loadLibrary = kernel32 ? GetProcAddress(kernel32, "LoadLibraryW") : nullptr;
    if (!loadLibrary) {
        Log::Error(__func__, "Failed to get LoadLibraryW address. {:#x}", GetLastError());
        return fail();
    }
    // Queueing an APC needs just this right. Closing the handle afterwards does not take the APC
    // back.
    HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, threadId);
    if (!thread) {
        Log::Error(__func__, "Failed to open thread for APC. ThreadId: {}. Error: {:#x}", threadId, GetLastError());
        return fail();
    }
    if (!QueueUserAPC(reinterpret_cast<PAPCFUNC>(loadLibrary), thread, static_cast<ULONG_PTR>(pathAddress_))) {
        Log::Error(__func__, "QueueUserAPC failed. Error: {:#x}", GetLastError());
        CloseHandle(thread);
        return fail();
    }
    CloseHandle(thread);
    queued_ = true;
    Log::Debug(__func__, "Coverage agent loaded");
    return true;
}

bool InjectWithWow64APC::Inject(HANDLE process, DWORD threadId, const std::wstring& libraryPath)
{
    Log::Debug(__func__, "Loading 32-bit coverage agent: {}", Utils::ToUtf8(libraryPath));
    // The route, the process type and the function's address are settled before anything is
    // allocated, so these early returns have nothing to undo.
    if (SelectWow64ApcRoute(SystemNtdllExport) == Wow64ApcRoute::None) {
        Log::Error(__func__, "RtlQueueApcWow64Thread is not available.");
        return false;
    }
    // Only a 32-bit process has the 32-bit kernel32 this load goes through.
    BOOL wow64 = FALSE;
    if (!IsWow64Process(process, &wow64) || !wow64) {
        Log::Error(__func__, "The process is not a 32-bit process under WOW64; the 32-bit agent cannot be loaded.");
        return false;
    }
    const uint32_t target = GetLoadLibraryAddress(process);
    if (target == 0)
        return false;
    const SIZE_T bytes = (libraryPath.size() + 1) * sizeof(wchar_t);
    // The path must lie where the 32-bit code can read it: below 4 GB.
    void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    if (!remote) {
        Log::Error(__func__, "Failed to allocate memory for the remote path. Error: {}", GetLastError());
        return false;
    }
    const uint64_t remoteAddress = reinterpret_cast<uint64_t>(remote);
    HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, threadId);
    SIZE_T count = 0;
    // The order matters: without a thread, or with an address that does not fit the 32-bit
    // argument, nothing is written.
    bool ok = thread && remoteAddress <= 0xFFFFFFFFull &&
              WriteProcessMemory(process, remote, libraryPath.c_str(), bytes, &count) && count == bytes;
    // Fetched at once, before closing handles or logging can overwrite it.
    DWORD error = GetLastError();
    if (ok) {
        // The queueing reports an NTSTATUS, which stands for the error then.
        const LONG status = QueueWow64Apc(thread, target, static_cast<uint32_t>(remoteAddress));
        // An NTSTATUS is negative for errors; 0 and positive values count as success.
        ok = status >= 0;
        error = static_cast<DWORD>(status);
    }
    if (!ok) {
        if (thread)
            CloseHandle(thread);
        Log::Error(__func__, "Failed to queue the LoadLibraryW APC. ThreadId: {}. Error: {}", threadId, error);
        // The path is freed only when no APC was queued; a queued one reads it later.
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
        return false;
    }
    CloseHandle(thread);
    queued_ = true;
    Log::Debug(__func__, "Coverage agent loaded");
    return true;
}

// ---- public helpers ----------------------------------------------------------

uint32_t FindExportRva(const std::vector<uint8_t>& file, const std::string& name, uint16_t machine)
{
    // Finds a named export in a PE file image held in memory, following the name, ordinal and
    // function tables by file offset. 0 stands for any failure: a malformed file, another machine
    // type, a missing name or a forwarded export.
    uint16_t magic = 0;
    int32_t lfanew = 0;
    if (!ReadAt(file, 0, magic) || magic != IMAGE_DOS_SIGNATURE || !ReadAt(file, 60, lfanew) || lfanew <= 0 ||
        lfanew >= 4096 || static_cast<size_t>(lfanew) >= file.size())
        return 0;
    // The headers are parsed from the first 4096 bytes at most: with the PE header at 240, the
    // parser gets no more than 3856.
    const size_t available = std::min<size_t>(file.size(), 4096) - static_cast<size_t>(lfanew);
    std::optional<PeHeaderInfo> parsed = Utils::ParsePeHeader(file.data() + lfanew, available);
    // A 32-bit x86 image must be PE32 and other machines PE32+; a mismatch means the headers
    // cannot be relied on.
    if (!parsed || parsed->machine != machine || parsed->isPe32Plus != (machine != IMAGE_FILE_MACHINE_I386) ||
        parsed->exportDirectory.virtualAddress == 0)
        return 0;
    PeFileHeaderInfo header;
    static_cast<PeHeaderInfo&>(header) = *parsed;
    // The parser counts from the PE header, while RvaToFileOffset needs the position from the
    // start of the file.
    header.sectionHeadersFileOffset = uint64_t(lfanew) + parsed->sectionHeadersOffset;

    const Utils::PeDataDirectory exports = parsed->exportDirectory;
    IMAGE_EXPORT_DIRECTORY directory;
    std::optional<uint64_t> at = RvaToFileOffset(file, header, exports.virtualAddress);
    if (!at || !ReadAt(file, *at, directory))
        return 0;
    auto names = RvaToFileOffset(file, header, directory.AddressOfNames);
    auto ordinals = RvaToFileOffset(file, header, directory.AddressOfNameOrdinals);
    auto functions = RvaToFileOffset(file, header, directory.AddressOfFunctions);
    if (!names || !ordinals || !functions)
        return 0;
    // The name's index selects an ordinal, and the ordinal selects the function. For a match at
    // index 3, the ordinal is read 6 bytes into its table; if it is 7, the RVA is read 28 bytes
    // into the function table.
    for (uint32_t i = 0; i < directory.NumberOfNames; ++i) {
        uint32_t nameRva = 0;
        if (!ReadAt(file, *names + uint64_t(i) * 4, nameRva))
            return 0;
        std::optional<uint64_t> text = RvaToFileOffset(file, header, nameRva);
        if (!text || *text >= file.size())
            continue;
        const char* begin = reinterpret_cast<const char*>(file.data() + *text);
        const size_t room = file.size() - *text;
        // The search for the name's end stops at the end of the file. Equal lengths are required
        // first, so a longer name that merely begins with `name` does not match, and the
        // comparison stays inside the file.
        if (strnlen(begin, room) != name.size() || std::memcmp(begin, name.data(), name.size()) != 0)
            continue;
        uint16_t ordinal = 0;
        uint32_t rva = 0;
        // The ordinal comes from the file and is used as an index, so it is checked against the
        // size of the function table.
        if (!ReadAt(file, *ordinals + uint64_t(i) * 2, ordinal) || ordinal >= directory.NumberOfFunctions ||
            !ReadAt(file, *functions + uint64_t(ordinal) * 4, rva))
            return 0;
        // An RVA inside the export directory is a forwarder string.
        if (rva >= exports.virtualAddress && rva - exports.virtualAddress < exports.size)
            return 0;
        return rva;
    }
    return 0;
}

uint32_t ImportDescriptorAreaSize(size_t existingCount)
{
    // Two more than exist: the agent's own and the zero entry that ends the list. With 3 existing
    // descriptors of 20 bytes, 5 take 100 bytes, rounded up to 104 so that the tables behind them
    // are aligned.
    return static_cast<uint32_t>(AlignUp(sizeof(IMAGE_IMPORT_DESCRIPTOR) * (existingCount + 2), 8));
}

// Lays out descriptors, lookup table, address table, hint with import name, and agent path, one
// behind the other. For a 64-bit library with 3 imports the first four start at 0, 104, 120 and
// 136. The agent's descriptor goes first, so the loader reaches it before the library's own
// imports. `blockRva` changes only the values stored, not the size.
std::vector<uint8_t> BuildImportBlock(uint32_t blockRva, const std::vector<IMAGE_IMPORT_DESCRIPTOR>& existing,
                                      const std::string& agentPath, bool is32Bit)
{
    // Each table has two entries of this size, the agent's import and a zero that ends the table.
    // The block starts out zeroed, which also supplies the hint, the string ends and the last
    // descriptor.
    const uint32_t thunk = is32Bit ? 4 : 8;
    const uint32_t descriptors = ImportDescriptorAreaSize(existing.size());
    const uint32_t lookup = descriptors;
    const uint32_t addresses = descriptors + 2 * thunk;
    const uint32_t hintName = descriptors + 4 * thunk;
    const size_t nameLength = std::strlen(kAgentImportName);
    const uint32_t path = hintName + 2 + static_cast<uint32_t>(nameLength) + 1;
    std::vector<uint8_t> block(path + agentPath.size() + 1, 0);

    IMAGE_IMPORT_DESCRIPTOR first{};
    first.OriginalFirstThunk = blockRva + lookup;
    first.Name = blockRva + path;
    first.FirstThunk = blockRva + addresses;
    std::memcpy(block.data(), &first, sizeof(first));
    if (!existing.empty())
        std::memcpy(block.data() + sizeof(first), existing.data(), existing.size() * sizeof(first));
    const uint64_t entry = blockRva + hintName;  // import by name: the high bit stays clear
    // Copying `thunk` bytes takes the low half of the value for a 32-bit library. Both tables
    // start out equal; the loader later puts the function's address into the second.
    std::memcpy(block.data() + lookup, &entry, thunk);
    std::memcpy(block.data() + addresses, &entry, thunk);
    std::memcpy(block.data() + hintName + 2, kAgentImportName, nameLength);
    std::memcpy(block.data() + path, agentPath.data(), agentPath.size());
    return block;
}

// Points a mapped library's import directory at a new block that names the agent as well. This
// works only while the loader has not yet processed the library's imports. Returns the block's
// address, or 0 when the import could not be added.
uint64_t AddAgentImport(HANDLE process, uint64_t libraryBase, const std::string& agentPath, bool is32Bit)
{
    uint8_t dos[64];
    int32_t lfanew = 0;
    if (!ReadRemote(process, libraryBase, dos) || dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    std::memcpy(&lfanew, dos + 60, sizeof(lfanew));
    if (lfanew <= 0)
        return 0;
    // Offsets from here: the optional header follows 4 bytes of signature and 20 of file header,
    // so its magic is at 24. SizeOfImage is 56 bytes into it, at 80, for both formats.
    const uint64_t nt = libraryBase + static_cast<uint32_t>(lfanew);
    uint32_t signature = 0;
    uint16_t magic = 0;
    uint32_t sizeOfImage = 0;
    if (!ReadRemote(process, nt, signature) || signature != IMAGE_NT_SIGNATURE || !ReadRemote(process, nt + 24, magic) ||
        magic != (is32Bit ? IMAGE_NT_OPTIONAL_HDR32_MAGIC : IMAGE_NT_OPTIONAL_HDR64_MAGIC) ||
        !ReadRemote(process, nt + 80, sizeOfImage))
        return 0;
    // The directories start 96 bytes into a 32-bit optional header and 112 into a 64-bit one,
    // which gives 24 + 96 = 120 and 24 + 112 = 136. Their count is the 4 bytes just before.
    const uint64_t directoriesAt = nt + (is32Bit ? 120 : 136);
    uint32_t directoryCount = 0;
    // The address table's entry has the highest index used below, so a count above it covers the
    // import and bound import entries too.
    if (!ReadRemote(process, directoriesAt - 4, directoryCount) || directoryCount <= IMAGE_DIRECTORY_ENTRY_IAT)
        return 0;
    IMAGE_DATA_DIRECTORY directories[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {};
    const size_t directoryBytes = std::min<uint32_t>(directoryCount, IMAGE_NUMBEROF_DIRECTORY_ENTRIES) *
                                  sizeof(IMAGE_DATA_DIRECTORY);
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(directoriesAt), directories, directoryBytes, &read) ||
        read != directoryBytes)
        return 0;
    // A library with imports must show where its address table lies; one
    // without any has none, and its only import becomes the agent's.
    if (directories[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress != 0 &&
        directories[IMAGE_DIRECTORY_ENTRY_IAT].VirtualAddress == 0)
        return 0;

    std::vector<IMAGE_IMPORT_DESCRIPTOR> existing;
    if (const uint32_t importRva = directories[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress) {
        for (uint64_t at = libraryBase + importRva;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR descriptor;
            if (!ReadRemote(process, at, descriptor))
                return 0;
            // The loader's list ends with a zero entry. The cap below stops the walk through a
            // table that has no such end.
            if (descriptor.Name == 0 || descriptor.FirstThunk == 0)
                break;
            if (existing.size() >= 0xFFFF)
                return 0;
            existing.push_back(descriptor);
        }
    }

    // Built once with RVA 0 just to learn the size: the block's place depends on its size, and its
    // contents depend on its place.
    const size_t size = BuildImportBlock(0, existing, agentPath, is32Bit).size();
    const uint64_t block = AllocateImportBlock(process, libraryBase, sizeOfImage, size, is32Bit);
    if (block == 0)
        return 0;
    // Fits in 32 bits because AllocateImportBlock stays above the library and within 2 GB of its
    // base.
    const uint32_t blockRva = static_cast<uint32_t>(block - libraryBase);
    const std::vector<uint8_t> bytes = BuildImportBlock(blockRva, existing, agentPath, is32Bit);
    // The size covers the agent's descriptor and the ending zero entry but not the padding: 100
    // bytes for 3 existing imports, not 104.
    directories[IMAGE_DIRECTORY_ENTRY_IMPORT] = {blockRva,
                                                 static_cast<DWORD>(sizeof(IMAGE_IMPORT_DESCRIPTOR) *
                                                                    (existing.size() + 2))};
    // Bound import data describes the old table; with it cleared, the loader resolves the imports
    // from the new one.
    directories[IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT] = {0, 0};

    SIZE_T written = 0;
    DWORD previous = 0;
    // The block is complete before the directories refer to it. They lie in the library's headers,
    // which are normally read-only, hence the change of protection; up to here a failure leaves
    // the library as it was, and the block can be freed.
    if (!WriteProcessMemory(process, reinterpret_cast<LPVOID>(block), bytes.data(), bytes.size(), &written) ||
        written != bytes.size() ||
        !VirtualProtectEx(process, reinterpret_cast<LPVOID>(directoriesAt), directoryBytes, PAGE_READWRITE,
                          &previous)) {
        VirtualFreeEx(process, reinterpret_cast<LPVOID>(block), 0, MEM_RELEASE);
        return 0;
    }
    const bool directoriesWritten =
        WriteProcessMemory(process, reinterpret_cast<LPVOID>(directoriesAt), directories, directoryBytes, &written) &&
        written == directoryBytes;
    DWORD ignored = 0;
    VirtualProtectEx(process, reinterpret_cast<LPVOID>(directoriesAt), directoryBytes, previous, &ignored);
    // Once the directories may point into the block it stays allocated, also
    // after a partial write: the loader could already follow them.
    return directoriesWritten ? block : 0;
}

// Gives a pure ASCII path to the agent for the import table, which stores names as bytes with no
// code page. Tries the path as it is, then with a shortened folder, then shortened as a whole;
// none when each attempt leaves other characters or fails.
std::optional<std::string> AgentImportPath(const std::wstring& agentPath)
{
    auto narrow = [](const std::wstring& path) -> std::optional<std::string> {
        if (path.empty())
            return std::nullopt;
        std::string result;
        result.reserve(path.size());
        for (wchar_t c : path) {
            if (c > 127)
                return std::nullopt;
            result.push_back(static_cast<char>(c));
        }
        return result;
    };
    if (auto path = narrow(agentPath))
        return path;
    if (agentPath.empty())
        return std::nullopt;
    auto shortForm = [](const std::wstring& path) -> std::optional<std::wstring> {
        wchar_t buffer[260];
        const DWORD length = GetShortPathNameW(path.c_str(), buffer, 260);
        // Too small a buffer makes the call return the size needed instead of a length, so
        // anything above 259 is refused.
        if (length == 0 || length > 259)
            return std::nullopt;
        return std::wstring(buffer, length);
    };
    // The loader names a module by the file name it was given, and the agent
    // is recognised at its load event by its file name: shorten the folder
    // and keep the file's own name when that is plain ASCII.
    const size_t cut = agentPath.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0) {
        // Keeps its leading separator, so folder and name join without another:
        // "C:\data\agent.dll" splits into "C:\data" and "\agent.dll".
        const std::wstring fileName = agentPath.substr(cut);
        if (narrow(fileName)) {
            std::optional<std::wstring> folder = shortForm(agentPath.substr(0, cut));
            // 259 characters and the terminating zero fill the classic 260-character path limit.
            if (folder && folder->size() + fileName.size() <= 259) {
                if (auto path = narrow(*folder + fileName))
                    return path;
            }
        }
    }
    // The last resort, also when the file's own name is not ASCII; the name may change here. On a
    // volume without short names the long form can come back, and the ASCII test then rejects it.
    std::optional<std::wstring> whole = shortForm(agentPath);
    return whole ? narrow(*whole) : std::nullopt;
}
