#pragma once
// Reader of the headers of a Windows PE image: machine, PE32 or PE32+, image
// base, size in memory, time stamp, the entry point, where the section
// headers lie, and the export, import, exception, base relocation and debug
// data directories. It reads from a
// buffer, from a file, or from another process at a module's load base.
// Every reader gives no value for anything that is not a valid header, and
// never reads outside what it was given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef void* HANDLE;

namespace Utils {

struct PeDataDirectory {
    uint32_t virtualAddress = 0;
    uint32_t size = 0;
};

struct PeHeaderInfo {
    uint16_t machine = 0;              // IMAGE_FILE_HEADER Machine
    uint16_t numberOfSections = 0;
    uint32_t timeDateStamp = 0;
    uint16_t characteristics = 0;      // IMAGE_FILE_HEADER Characteristics (0x2000: a DLL)
    bool isPe32Plus = false;           // optional-header magic 0x20B
    uint64_t imageBase = 0;            // PE32: 32-bit field zero-extended
    uint32_t sizeOfImage = 0;
    uint32_t fileAlignment = 0;        // optional header FileAlignment
    uint32_t sizeOfHeaders = 0;        // optional header SizeOfHeaders
    uint32_t sectionHeadersOffset = 0; // from the NT headers: SizeOfOptionalHeader + 24
    uint32_t entryPoint = 0;           // AddressOfEntryPoint (RVA; 0 for none)
    PeDataDirectory exportDirectory;   // data directory 0
    PeDataDirectory importDirectory;   // 1
    PeDataDirectory debugDirectory;    // 6
    PeDataDirectory exceptionDirectory; // 3, PE32+ only
    PeDataDirectory relocationDirectory; // 5, base relocations
};

struct PeFileHeaderInfo : PeHeaderInfo {
    // Position in the file of the first section header: e_lfanew + sectionHeadersOffset.
    uint64_t sectionHeadersFileOffset = 0;
};

// What a file is, judged by its PE headers and section table against its
// length: an image; no image at all (no MZ or PE signature, or headers that
// cannot be read); or an image cut short (its headers, section table or a
// section's raw data run past the end of the file, by more than the file
// alignment a linker may leave off the last section).
enum class PeFileShape { Image, NotAnImage, CutShort };
struct PeFileCheck {
    PeFileShape shape = PeFileShape::NotAnImage;
    uint64_t fileSize = 0;
    uint64_t neededSize = 0;  // CutShort: the length its headers and sections need
};

// Bytes that begin at the NT headers ("PE\0\0"); reads at most 264 bytes.
std::optional<PeHeaderInfo> ParsePeHeader(const void* ntHeaders, size_t available);
std::optional<PeFileHeaderInfo> ReadPeHeaderFromFile(const std::wstring& path);
// No value when the file cannot be opened or read.
std::optional<PeFileCheck> CheckPeFile(const std::wstring& path);
// One CodeView (RSDS) record of an image's debug directory: the identity of
// the PDB written with the image (GUID and age) and the PDB path as written
// there (UTF-8 from the linkers quarrow knows; empty when the record holds
// no terminated path within 4096 bytes).
struct CodeViewRecord {
    std::array<uint8_t, 16> guid{};
    uint32_t age = 0;
    std::string path;
};
// The image's CodeView records, in directory order; empty when the file is
// no image or records none. A directory that runs past the end of the file
// gives the entries that are there.
std::vector<CodeViewRecord> ReadCodeViewRecords(const std::wstring& path);
// The module at `base` in another process (handle with PROCESS_VM_READ).
std::optional<PeHeaderInfo> ReadPeHeaderFromProcess(HANDLE process, uint64_t base);

} // namespace Utils

using Utils::PeFileHeaderInfo;
using Utils::PeHeaderInfo;
