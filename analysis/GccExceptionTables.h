#pragma once
// Readers of the exception tables that gcc and clang write for mingw
// programs (the Itanium C++ ABI's form): the language-specific data area
// (LSDA) whose call-site table names the landing pads of a function's catch
// and cleanup code, and the .eh_frame section whose FDEs point 32-bit
// functions at their LSDA. x64 programs keep the LSDA in the handler data of
// the function's UNWIND_INFO instead (after __gxx_personality_seh0's RVA).
//
// Everything here works on bytes it is given and never reads outside them;
// a table that does not parse gives nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class BinaryAnalyzer;
class InstructionSet;
struct FunctionInfo;

namespace GccEh {

// DW_EH_PE_* pointer encodings.
enum : uint8_t {
    kPeAbsPtr = 0x00,
    kPeUleb128 = 0x01,
    kPeUdata2 = 0x02,
    kPeUdata4 = 0x03,
    kPeUdata8 = 0x04,
    kPeSigned = 0x08,
    kPeSleb128 = 0x09,
    kPeSdata2 = 0x0A,
    kPeSdata4 = 0x0B,
    kPeSdata8 = 0x0C,
    kPePcRel = 0x10,
    kPeTextRel = 0x20,
    kPeDataRel = 0x30,
    kPeFuncRel = 0x40,
    kPeAligned = 0x50,
    kPeIndirect = 0x80,
    kPeOmit = 0xFF,
};

struct CallSite {
    uint64_t start = 0;       // absolute: region start + offset
    uint64_t length = 0;
    uint64_t landingPad = 0;  // absolute; 0: none
    uint64_t action = 0;      // 0: cleanup only; else 1 + offset into the action table
};

struct Lsda {
    uint64_t lpStart = 0;  // base of the landing pads (the region start unless given)
    uint8_t typeEncoding = kPeOmit;
    uint8_t callSiteEncoding = kPeUleb128;
    std::vector<CallSite> callSites;
};

// Parses the LSDA that starts at `bytes[0]`, found at virtual address
// `address`, of the code region [regionStart, regionStart + regionLength)
// (the FDE's or the runtime function's range). `pointerSize` is 4 or 8.
// Nothing when the header or call-site table is malformed, uses an encoding
// the unwinder could not read, runs past the bytes, or names a call site
// outside the region.
std::optional<Lsda> ParseLsda(std::span<const uint8_t> bytes, uint64_t address, uint64_t regionStart,
                              uint64_t regionLength, unsigned pointerSize);

// The landing pads of the LSDA that lie inside [functionStart, functionEnd),
// in call-site order without duplicates; nothing when the LSDA does not parse.
std::vector<uint64_t> LandingPads(std::span<const uint8_t> bytes, uint64_t address, uint64_t regionStart,
                                  uint64_t regionLength, uint64_t functionStart, uint64_t functionEnd,
                                  unsigned pointerSize);

// One FDE of .eh_frame that names an LSDA.
struct FrameEntry {
    uint64_t begin = 0;  // pc_begin
    uint64_t end = 0;    // pc_begin + pc_range
    uint64_t lsda = 0;   // virtual address of the LSDA
};

// The FDEs with an LSDA of an .eh_frame section whose bytes are `section`,
// loaded at virtual address `sectionAddress`, sorted by begin. CIEs and FDEs
// that do not parse are left out; a length that runs past the section ends
// the walk.
std::vector<FrameEntry> ParseEhFrame(std::span<const uint8_t> section, uint64_t sectionAddress,
                                     unsigned pointerSize);

// The FDE index of a PE image, built once when the image is loaded and only
// read afterwards (by every analysis thread).
class FrameIndex {
public:
    explicit FrameIndex(std::vector<FrameEntry> entries) : entries_(std::move(entries)) {}
    // The entries whose begin lies in [start, end).
    std::span<const FrameEntry> EntriesIn(uint64_t start, uint64_t end) const;
    const std::vector<FrameEntry>& Entries() const { return entries_; }

private:
    std::vector<FrameEntry> entries_;
};

// Finds the .eh_frame section of a PE image (`image` is the whole file; the
// NT headers start at `ntHeaders`) and indexes its FDEs. The name is looked
// up as lld writes it (".eh_fram", cut to eight characters) and as GNU ld
// does ("/N", an offset into the COFF string table). Null when the image has
// no such section or no FDE with an LSDA.
std::shared_ptr<const FrameIndex> IndexImageFrames(std::span<const uint8_t> image, uint64_t ntHeaders,
                                                   uint64_t imageBase, unsigned pointerSize);

// The landing pads inside the function that its gcc-style tables name: on
// x64 from the LSDA in the handler data of its runtime function's unwind
// information, on 32-bit x86 from the LSDAs of the FDEs that start in it.
std::vector<uint64_t> LandingPadEntries(const BinaryAnalyzer& image, const InstructionSet& isa,
                                        const FunctionInfo& function);

} // namespace GccEh
