// BinaryAnalyzer: loading a PE image and its section and import model.

#include "analysis/BinaryAnalyzer.h"
#include "analysis/GccExceptionTables.h"
#include "analysis/NoReturnNames.h"
#include "analysis/arch/InstructionSet.h"
#include "foundation/LittleEndian.h"
#include "foundation/Log.h"
#include "foundation/SystemUtils.h"
#include "foundation/PeHeader.h"
#include "foundation/Utils.h"

#include <windows.h>

#include <share.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
    // fclose.
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

// Reads the whole file into image_ and hands over to ParsePE. The address lookups below then work
// on this buffer and not on the file, which is closed on return.
bool BinaryAnalyzer::LoadBinary(const std::wstring& path)
{
    // _SH_DENYNO lets the open succeed alongside other handles that read or write the file.
    std::unique_ptr<FILE, FileCloser> file(_wfsopen(path.c_str(), L"rb", _SH_DENYNO));
    if (!file) {
        Log::Error(__func__, "Failed to open binary file: {} (Errno: {})", Utils::ToUtf8(path), errno);
        return false;
    }
    // The size stays -1 if the seek fails, so the single check below covers a failed seek, a
    // failed tell and an empty file.
    int64_t size = -1;
    if (_fseeki64(file.get(), 0, SEEK_END) == 0)
        size = _ftelli64(file.get());
    if (size <= 0 || _fseeki64(file.get(), 0, SEEK_SET) != 0) {
        Log::Error(__func__, "Binary file is empty or invalid size");
        return false;
    }
    image_.resize(static_cast<size_t>(size));
    if (std::fread(image_.data(), 1, image_.size(), file.get()) != image_.size()) {
        Log::Error(__func__, "Failed to read binary file content");
        return false;
    }
    return ParsePE();
}

// Checks the headers in image_, then fills the members in dependency order. A false return comes
// before any of the assignments below.
bool BinaryAnalyzer::ParsePE()
{
    // 64 bytes is the size of the DOS header, which starts with "MZ" (0x5A4D when read
    // little-endian) and holds the offset of the PE header at byte 60.
    if (image_.size() < 64 || Utils::ReadU16(image_.data()) != 0x5A4D)
        return false;
    const int32_t lfanew = static_cast<int32_t>(Utils::ReadU32(image_.data() + 60));
    if (lfanew < 0 || static_cast<uint64_t>(lfanew) >= image_.size())
        return false;
    const std::optional<PeHeaderInfo> header =
        Utils::ParsePeHeader(image_.data() + lfanew, image_.size() - static_cast<size_t>(lfanew));
    if (!header)
        return false;

    // The machine decides the instruction set for the whole image.
    std::optional<MachineKind> kind;
    switch (header->machine) {
    // Machine and optional header format must agree: x86 only with PE32, x64 and ARM64 only with
    // PE32+. A mismatch leaves kind empty and is rejected like an unknown machine.
    case 0x14C: if (!header->isPe32Plus) kind = MachineKind::X86; break;
    case 0x8664: if (header->isPe32Plus) kind = MachineKind::X64; break;
    case 0xAA64: if (header->isPe32Plus) kind = MachineKind::Arm64; break;
    default: break;
    }
    if (!kind) {
        Log::Error(__func__, "Cannot analyze a {} image (machine type {:#06x}); quarrow measures x64, ARM64 and 32-bit x86",
                   Utils::MachineDisplayName(header->machine), header->machine);
        return false;
    }

    // imageBase_ and machine_ must be set before the calls below: ReadSectionTable adds the base
    // to each section address, and ParseImportTable takes its entry width from the machine.
    imageBase_ = header->imageBase;
    exceptionDirectoryRva_ = header->exceptionDirectory.virtualAddress;
    exceptionDirectorySize_ = header->exceptionDirectory.size;
    machine_ = *kind;
    isa_ = &InstructionSetFor(machine_);
    entryPointRva_ = header->entryPoint;
    exportDirectoryRva_ = header->exportDirectory.virtualAddress;
    exportDirectorySize_ = header->exportDirectory.size;
    relocationDirectoryRva_ = header->relocationDirectory.virtualAddress;
    relocationDirectorySize_ = header->relocationDirectory.size;
    ReadSectionTable(static_cast<uint64_t>(lfanew) + header->sectionHeadersOffset, header->numberOfSections);
    // 32-bit mingw programs find their C++ exception tables through .eh_frame.
    frameIndex_ = machine_ == MachineKind::X86 ? GccEh::IndexImageFrames(image_, static_cast<uint64_t>(lfanew), imageBase_, 4)
                                               : nullptr;
    // Must follow ReadSectionTable, because import reads turn addresses into file offsets through
    // sections_.
    ParseImportTable(header->importDirectory.virtualAddress, header->importDirectory.size);
    {
        // Entries cached for a previously loaded image must not answer for this one.
        std::lock_guard<CacheMutex> lock(mutex_);
        callReturnsCache_.clear();
    }
    return true;
}

// Builds sections_ from count 40-byte headers at the given file offset. If the table does not fit
// in the file, sections_ stays empty and every address lookup fails.
void BinaryAnalyzer::ReadSectionTable(uint64_t offset, uint32_t count)
{
    sections_.clear();
    if (image_.size() < 64 || offset + 40ull * count > image_.size())
        return;
    sections_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* h = image_.data() + offset + 40ull * i;
        ImageSection s;
        s.virtualAddress = imageBase_ + Utils::ReadU32(h + 12);
        s.virtualSize = Utils::ReadU32(h + 8);
        s.rawDataSize = Utils::ReadU32(h + 16);
        s.rawDataOffset = Utils::ReadU32(h + 20);
        s.characteristics = Utils::ReadU32(h + 36);
        // A truncated or crafted file may claim raw data it does not hold.
        if (s.rawDataOffset >= image_.size())
            s.rawDataSize = 0;
        else
            s.rawDataSize = std::min<uint64_t>(s.rawDataSize, image_.size() - s.rawDataOffset);
        sections_.push_back(s);
    }
    // FindSection's binary search needs this order, and the loop below relies on it to meet the
    // lowest executable section first.
    std::sort(sections_.begin(), sections_.end(),
              [](const ImageSection& a, const ImageSection& b) { return a.virtualAddress < b.virtualAddress; });
    codeLow_ = codeHigh_ = 0;
    for (const ImageSection& s : sections_) {
        if ((s.characteristics & 0x20000000) == 0)  // IMAGE_SCN_MEM_EXECUTE
            continue;
        // Equal bounds mean no executable range has been recorded yet. The result is one span,
        // gaps included: executable sections at 0x1000-0x3000 and 0x8000-0x9000 give
        // 0x1000-0x9000.
        if (codeLow_ == codeHigh_)
            codeLow_ = s.virtualAddress;
        codeHigh_ = std::max(codeHigh_, s.virtualAddress + s.virtualSize);
    }
}

const ImageSection* BinaryAnalyzer::FindSection(uint64_t va) const
{
    // Finds the first section whose end lies above va; this expects sections that do not overlap.
    // The check after it rejects a va that falls in the gap before that section.
    auto it = std::upper_bound(sections_.begin(), sections_.end(), va, [](uint64_t v, const ImageSection& s) {
        return v < s.virtualAddress + s.virtualSize;
    });
    if (it == sections_.end() || va < it->virtualAddress || va >= it->virtualAddress + it->virtualSize)
        return nullptr;
    return &*it;
}

// Returns -1 for an address outside all sections and for one with no bytes in the file. With a
// virtual size of 0x1000 and raw size of 0x200, an offset of 0x300 into the section exists only in
// memory.
int64_t BinaryAnalyzer::VaToFileOffset(uint64_t va) const
{
    const ImageSection* s = FindSection(va);
    if (s == nullptr)
        return -1;
    const uint64_t delta = va - s->virtualAddress;
    if (delta >= s->rawDataSize)
        return -1;
    const uint64_t offset = s->rawDataOffset + delta;
    if (offset >= image_.size())
        return -1;
    return static_cast<int64_t>(offset);
}

// Returns 0 for an offset outside every section's raw data, such as one in the headers. With raw
// data at 0x400 and a section address of 0x140001000, offset 0x410 gives 0x140001010.
uint64_t BinaryAnalyzer::FileOffsetToVa(uint64_t offset) const
{
    for (const ImageSection& s : sections_)
        if (offset >= s.rawDataOffset && offset < s.rawDataOffset + s.rawDataSize)
            return s.virtualAddress + (offset - s.rawDataOffset);
    return 0;
}

// The pointer aims into image_ and holds only until another load resizes it. The available count
// runs to the end of the file, not of the section.
const uint8_t* BinaryAnalyzer::FileBytesAt(uint64_t va, size_t& available) const
{
    const int64_t offset = VaToFileOffset(va);
    if (offset < 0) {
        available = 0;
        return nullptr;
    }
    available = image_.size() - static_cast<size_t>(offset);
    return image_.data() + offset;
}

// Copies all size bytes or none. Only the start address is mapped; the length is checked against
// the end of the file.
bool BinaryAnalyzer::ReadBytes(uint64_t va, void* out, size_t size) const
{
    const int64_t offset = VaToFileOffset(va);
    if (offset < 0 || image_.size() - static_cast<uint64_t>(offset) < size)
        return false;
    std::memcpy(out, image_.data() + offset, size);
    return true;
}

std::optional<uint32_t> BinaryAnalyzer::ReadU32(uint64_t va) const
{
    uint32_t v;
    if (!ReadBytes(va, &v, 4))
        return std::nullopt;
    return v;
}

// Maps the address of each import slot to whether the imported name is a no-return function.
// Imports by ordinal have no name and get no entry.
void BinaryAnalyzer::ParseImportTable(uint32_t rva, uint32_t size)
{
    importSlots_.clear();
    if (rva == 0 || size < 20)
        return;
    // Import lookup entries: 8 bytes in PE32+, 4 in PE32 (x86).
    const uint64_t width = machine_ == MachineKind::X86 ? 4 : 8;
    // A crafted directory size or lookup list must not make loading crawl:
    // the directory cannot be larger than the file, nor can the lookup
    // entries read in all be more than the file holds.
    const uint64_t directorySize = std::min<uint64_t>(size, image_.size());
    uint64_t entryBudget = image_.size() / 4 + 65536;
    // Only whole 20-byte descriptors are visited: a size of 60 allows k = 0, 1 and 2.
    for (uint64_t k = 0; 20 * (k + 1) <= directorySize && entryBudget > 0; ++k) {
        const uint64_t descriptor = imageBase_ + rva + 20 * k;
        const uint32_t firstThunk = ReadU32(descriptor + 16).value_or(0);
        const uint32_t originalFirstThunk = ReadU32(descriptor).value_or(0);
        // Without a first thunk there are no slots to record. The scan goes on to the next
        // descriptor, so the directory size ends it, not a zero descriptor.
        if (firstThunk == 0)
            continue;
        // Names come from the lookup table when there is one, otherwise from the thunk table,
        // which in a file on disk can hold the same entries.
        const uint32_t list = originalFirstThunk != 0 ? originalFirstThunk : firstThunk;
        // Skipped entries spend the budget too, since the step also runs on continue. A 1 MiB file
        // gets 262144 + 65536 = 327680 entries over all descriptors.
        for (uint64_t i = 0; i < 65536 && entryBudget > 0; ++i, --entryBudget) {
            const uint64_t entry = imageBase_ + list + i * width;
            const std::optional<uint32_t> low = ReadU32(entry);
            if (!low)
                break;
            const uint32_t high = width == 8 ? ReadU32(entry + 4).value_or(0) : 0;
            if (*low == 0 && high == 0)
                break;
            // The top bit of the entry marks an import by ordinal; in 8-byte entries it sits in
            // the high half.
            const bool ordinal = width == 8 ? (high & 0x80000000u) != 0 : (*low & 0x80000000u) != 0;
            if (ordinal)
                continue;
            // The entry points to a 2-byte hint followed by the name, hence the + 2.
            const int64_t nameOffset = VaToFileOffset(imageBase_ + *low + 2);
            if (nameOffset < 0)
                continue;
            // The cap keeps strnlen inside image_ when a name at the end of the file has no
            // terminator.
            const size_t maxLength = std::min<size_t>(512, image_.size() - static_cast<size_t>(nameOffset));
            const char* text = reinterpret_cast<const char*>(image_.data() + nameOffset);
            const size_t length = strnlen(text, maxLength);
            if (length == 0)
                continue;
            // The slot lies in the thunk table even when the name came from the lookup table,
            // because code calls through it. With firstThunk 0x3000 and 8-byte entries, i = 2
            // gives imageBase_ + 0x3010.
            const uint64_t slot = imageBase_ + firstThunk + i * width;
            importSlots_.emplace(slot, IsNoReturnName(std::string_view(text, length)));
        }
    }
}

std::optional<ImageInfo> BinaryAnalyzer::ReadImageInfo(const std::wstring& path)
{
    const std::optional<PeFileHeaderInfo> header = Utils::ReadPeHeaderFromFile(path);
    if (!header)
        return std::nullopt;
    return ImageInfo{header->imageBase, header->machine, header->timeDateStamp, header->sizeOfImage};
}

// Returns 0 when the header cannot be read.
uint64_t BinaryAnalyzer::ReadImageBase(const std::wstring& path)
{
    const std::optional<ImageInfo> info = ReadImageInfo(path);
    return info ? info->imageBase : 0;
}

uint16_t BinaryAnalyzer::ReadImageMachine(const std::wstring& path)
{
    const std::optional<PeFileHeaderInfo> header = Utils::ReadPeHeaderFromFile(path);
    return header ? header->machine : 0;
}

// A WOW64 process also holds 64-bit system modules, so there only modules with an x86 header
// match, and an unreadable header counts as no match. For other processes the header is not read.
bool BinaryAnalyzer::ModuleMatchesProcess(void* process, uint64_t moduleBase, bool processIsWow64)
{
    if (!processIsWow64)
        return true;
    const std::optional<PeHeaderInfo> header = Utils::ReadPeHeaderFromProcess(process, moduleBase);
    return header && header->machine == 0x14C;
}

bool BinaryAnalyzer::IsNoReturnName(std::string_view name)
{
    return IsNoReturnFunctionName(name);
}
