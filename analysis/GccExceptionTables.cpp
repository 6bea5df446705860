// Readers of gcc-style exception tables: the LSDA and .eh_frame.

#include "analysis/GccExceptionTables.h"
#include "analysis/BinaryAnalyzer.h"
#include "analysis/arch/InstructionSet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace GccEh {

namespace {

// A cursor over a byte range; every read checks the bounds and a failed read
// leaves the cursor failed for good.
class Reader {
public:
    Reader(std::span<const uint8_t> bytes, size_t pos = 0, size_t end = SIZE_MAX)
        : bytes_(bytes), pos_(pos), end_(std::min(end, bytes.size()))
    {
        if (pos_ > end_)
            ok_ = false;
    }

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t end() const { return end_; }
    size_t left() const { return ok_ ? end_ - pos_ : 0; }

    void Seek(size_t pos)
    {
        if (pos > end_)
            ok_ = false;
        else
            pos_ = pos;
    }

    uint64_t Unsigned(unsigned size)
    {
        if (!ok_ || end_ - pos_ < size) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += size;
        return v;
    }

    int64_t Signed(unsigned size)
    {
        const uint64_t v = Unsigned(size);
        if (size >= 8)
            return static_cast<int64_t>(v);
        const uint64_t sign = 1ull << (8 * size - 1);
        return static_cast<int64_t>((v ^ sign) - sign);
    }

    uint8_t U8() { return static_cast<uint8_t>(Unsigned(1)); }

    uint64_t Uleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0; ok_; shift += 7) {
            const uint8_t b = U8();
            if (!ok_)
                break;
            if (shift >= 64 || (shift == 63 && (b & 0x7E) != 0)) {
                ok_ = false;  // more than 64 bits
                break;
            }
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0)
                return v;
        }
        return 0;
    }

    int64_t Sleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0; ok_; shift += 7) {
            const uint8_t b = U8();
            if (!ok_)
                break;
            if (shift >= 64) {
                ok_ = false;
                break;
            }
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                if (shift + 7 < 64 && (b & 0x40) != 0)
                    v |= ~0ull << (shift + 7);
                return static_cast<int64_t>(v);
            }
        }
        return 0;
    }

    // A NUL-terminated string.
    std::string String()
    {
        std::string s;
        while (ok_) {
            const uint8_t c = U8();
            if (!ok_ || c == 0)
                break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    void Fail() { ok_ = false; }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_;
    size_t end_;
    bool ok_ = true;
};

bool ValidFormat(uint8_t encoding)
{
    switch (encoding & 0x0F) {
    case kPeAbsPtr:
    case kPeUleb128:
    case kPeUdata2:
    case kPeUdata4:
    case kPeUdata8:
    case kPeSigned:
    case kPeSleb128:
    case kPeSdata2:
    case kPeSdata4:
    case kPeSdata8:
        return true;
    default:
        return false;
    }
}

// The value of the encoding's format at the cursor, before any application.
uint64_t ReadFormat(Reader& r, uint8_t encoding, unsigned pointerSize)
{
    switch (encoding & 0x0F) {
    case kPeAbsPtr: return r.Unsigned(pointerSize);
    case kPeUleb128: return r.Uleb();
    case kPeUdata2: return r.Unsigned(2);
    case kPeUdata4: return r.Unsigned(4);
    case kPeUdata8: return r.Unsigned(8);
    case kPeSigned: return static_cast<uint64_t>(r.Signed(pointerSize));
    case kPeSleb128: return static_cast<uint64_t>(r.Sleb());
    case kPeSdata2: return static_cast<uint64_t>(r.Signed(2));
    case kPeSdata4: return static_cast<uint64_t>(r.Signed(4));
    case kPeSdata8: return static_cast<uint64_t>(r.Signed(8));
    default: r.Fail(); return 0;
    }
}

uint64_t Wrap(uint64_t value, unsigned pointerSize)
{
    return pointerSize == 4 ? (value & 0xFFFFFFFFull) : value;
}

// An address-valued pointer: absolute or relative to its own field. Indirect
// pointers and the other applications (text, data, function relative,
// aligned) are not accepted: nothing written for mingw uses them here.
std::optional<uint64_t> ReadAddress(Reader& r, uint8_t encoding, uint64_t baseAddress, unsigned pointerSize)
{
    if (!ValidFormat(encoding) || (encoding & kPeIndirect) != 0)
        return std::nullopt;
    const uint8_t application = encoding & 0x70;
    if (application != 0 && application != kPePcRel)
        return std::nullopt;
    const uint64_t field = baseAddress + r.pos();
    const uint64_t value = ReadFormat(r, encoding, pointerSize);
    if (!r.ok())
        return std::nullopt;
    // A stored 0 is a null pointer whatever the application, as unwinders
    // read it.
    if (value == 0)
        return 0;
    return Wrap(application == kPePcRel ? field + value : value, pointerSize);
}

// The chain of action records from `offset` into the action table
// [tableStart, tableEnd): pairs of SLEB128 (type filter, displacement of the
// next record from the displacement's own field; 0 ends the chain).
bool ActionChainReadable(std::span<const uint8_t> bytes, size_t tableStart, size_t tableEnd, uint64_t offset)
{
    if (offset >= tableEnd - tableStart)
        return false;
    size_t at = tableStart + static_cast<size_t>(offset);
    for (int step = 0; step < 256; ++step) {
        Reader r(bytes, at, tableEnd);
        r.Sleb();
        const size_t field = r.pos();
        const int64_t next = r.Sleb();
        if (!r.ok())
            return false;
        if (next == 0)
            return true;
        const int64_t target = static_cast<int64_t>(field) + next;
        if (target < static_cast<int64_t>(tableStart) || target >= static_cast<int64_t>(tableEnd))
            return false;
        at = static_cast<size_t>(target);
    }
    return false;  // a cycle
}

} // namespace

std::optional<Lsda> ParseLsda(std::span<const uint8_t> bytes, uint64_t address, uint64_t regionStart,
                              uint64_t regionLength, unsigned pointerSize)
{
    if (pointerSize != 4 && pointerSize != 8)
        return std::nullopt;
    Lsda lsda;
    // Positions count from the LSDA's first byte, which lies at `address`.
    Reader r(bytes);
    const uint8_t lpStartEncoding = r.U8();
    if (!r.ok())
        return std::nullopt;
    lsda.lpStart = regionStart;
    if (lpStartEncoding != kPeOmit) {
        const std::optional<uint64_t> lpStart = ReadAddress(r, lpStartEncoding, address, pointerSize);
        if (!lpStart)
            return std::nullopt;
        lsda.lpStart = *lpStart;
    }
    lsda.typeEncoding = r.U8();
    size_t typeBase = 0;  // the end of the type table; 0 without one
    if (!r.ok())
        return std::nullopt;
    if (lsda.typeEncoding != kPeOmit) {
        if (!ValidFormat(lsda.typeEncoding) || (lsda.typeEncoding & 0x70) == kPeAligned ||
            (lsda.typeEncoding & 0x70) > kPeAligned)
            return std::nullopt;
        const uint64_t offset = r.Uleb();
        if (!r.ok() || offset > r.left())
            return std::nullopt;
        typeBase = r.pos() + static_cast<size_t>(offset);
    }
    // Call-site offsets and lengths are plain numbers.
    lsda.callSiteEncoding = r.U8();
    if (!r.ok() || lsda.callSiteEncoding == kPeOmit || !ValidFormat(lsda.callSiteEncoding) ||
        (lsda.callSiteEncoding & 0xF0) != 0)
        return std::nullopt;
    const uint64_t tableLength = r.Uleb();
    if (!r.ok() || tableLength > r.left())
        return std::nullopt;
    const size_t tableEnd = r.pos() + static_cast<size_t>(tableLength);
    if (typeBase != 0 && tableEnd > typeBase)
        return std::nullopt;
    // The action table follows the call sites; with a type table it ends
    // before the type table's end.
    const size_t actionLimit = typeBase != 0 ? typeBase : bytes.size();

    Reader sites(bytes, r.pos(), tableEnd);
    uint64_t previousStart = 0;
    while (sites.ok() && sites.pos() < tableEnd) {
        const uint64_t start = ReadFormat(sites, lsda.callSiteEncoding, pointerSize);
        const uint64_t length = ReadFormat(sites, lsda.callSiteEncoding, pointerSize);
        const uint64_t pad = ReadFormat(sites, lsda.callSiteEncoding, pointerSize);
        const uint64_t action = sites.Uleb();
        if (!sites.ok())
            return std::nullopt;
        // Sorted by start (the personality stops at the first site past the
        // address it looks for), and inside the region.
        if (start < previousStart || start > regionLength || length > regionLength - start)
            return std::nullopt;
        if (action != 0 && !ActionChainReadable(bytes, tableEnd, actionLimit, action - 1))
            return std::nullopt;
        previousStart = start;
        CallSite site;
        site.start = Wrap(regionStart + start, pointerSize);
        site.length = length;
        site.landingPad = pad != 0 ? Wrap(lsda.lpStart + pad, pointerSize) : 0;
        site.action = action;
        lsda.callSites.push_back(site);
    }
    if (!sites.ok() || sites.pos() != tableEnd)
        return std::nullopt;
    return lsda;
}

std::vector<uint64_t> LandingPads(std::span<const uint8_t> bytes, uint64_t address, uint64_t regionStart,
                                  uint64_t regionLength, uint64_t functionStart, uint64_t functionEnd,
                                  unsigned pointerSize)
{
    std::vector<uint64_t> pads;
    const std::optional<Lsda> lsda = ParseLsda(bytes, address, regionStart, regionLength, pointerSize);
    if (!lsda)
        return pads;
    for (const CallSite& site : lsda->callSites) {
        if (site.landingPad == 0 || site.landingPad < functionStart || site.landingPad >= functionEnd)
            continue;
        if (std::find(pads.begin(), pads.end(), site.landingPad) == pads.end())
            pads.push_back(site.landingPad);
    }
    return pads;
}

namespace {

struct CieInfo {
    bool valid = false;
    bool augmented = false;          // 'z': the FDE has augmentation data
    uint8_t fdeEncoding = kPeAbsPtr;  // 'R'
    std::optional<uint8_t> lsdaEncoding;  // 'L'
};

// The bounds of the entry at `pos`: where its content starts and ends.
// Nothing at a terminator or when it runs past the section.
struct EntryBounds {
    size_t content = 0;
    size_t end = 0;
};

std::optional<EntryBounds> ReadEntryBounds(std::span<const uint8_t> section, size_t pos)
{
    Reader r(section, pos);
    uint64_t length = r.Unsigned(4);
    if (r.ok() && length == 0xFFFFFFFFull)
        length = r.Unsigned(8);  // the 64-bit format
    if (!r.ok() || length == 0 || length > r.left())
        return std::nullopt;
    return EntryBounds{r.pos(), r.pos() + static_cast<size_t>(length)};
}

CieInfo ParseCie(std::span<const uint8_t> section, size_t pos, unsigned pointerSize)
{
    CieInfo cie;
    const std::optional<EntryBounds> bounds = ReadEntryBounds(section, pos);
    if (!bounds)
        return cie;
    Reader r(section, bounds->content, bounds->end);
    const uint64_t id = r.Unsigned(4);
    if (!r.ok() || id != 0)
        return cie;
    const uint8_t version = r.U8();
    if (version != 1 && version != 3 && version != 4)
        return cie;
    const std::string augmentation = r.String();
    if (version == 4) {
        r.U8();  // address size
        r.U8();  // segment selector size
    }
    size_t at = 0;
    if (augmentation.compare(0, 2, "eh") == 0) {
        r.Unsigned(pointerSize);  // the old gcc's exception table pointer
        at = 2;
    }
    r.Uleb();  // code alignment
    r.Sleb();  // data alignment
    if (version == 1)
        r.U8();  // return address register
    else
        r.Uleb();
    if (!r.ok())
        return cie;
    if (at == augmentation.size()) {
        cie.valid = true;
        return cie;
    }
    if (augmentation[at] != 'z')
        return cie;  // an augmentation the FDE's layout cannot be known for
    cie.augmented = true;
    const uint64_t dataLength = r.Uleb();
    if (!r.ok() || dataLength > r.left())
        return cie;
    Reader data(section, r.pos(), r.pos() + static_cast<size_t>(dataLength));
    for (size_t i = at + 1; i < augmentation.size() && data.ok(); ++i) {
        const char c = augmentation[i];
        if (c == 'L') {
            cie.lsdaEncoding = data.U8();
        } else if (c == 'R') {
            cie.fdeEncoding = data.U8();
        } else if (c == 'P') {
            const uint8_t encoding = data.U8();
            if (!ValidFormat(encoding) || (encoding & 0x70) == kPeAligned)
                return cie;
            ReadFormat(data, encoding, pointerSize);
        } else if (c == 'S' || c == 'B' || c == 'G') {
            // No data.
        } else {
            break;  // unknown: the rest of the data is skipped, as unwinders do
        }
    }
    if (!data.ok())
        return cie;
    cie.valid = true;
    return cie;
}

} // namespace

std::vector<FrameEntry> ParseEhFrame(std::span<const uint8_t> section, uint64_t sectionAddress,
                                     unsigned pointerSize)
{
    std::vector<FrameEntry> entries;
    if (pointerSize != 4 && pointerSize != 8)
        return entries;
    std::unordered_map<size_t, CieInfo> cies;
    size_t pos = 0;
    while (pos < section.size()) {
        const std::optional<EntryBounds> bounds = ReadEntryBounds(section, pos);
        if (!bounds)
            break;  // the terminator, or a length past the section
        const size_t next = bounds->end;
        Reader r(section, bounds->content, bounds->end);
        // The CIE id and the FDE's CIE pointer take 4 bytes in .eh_frame,
        // also in the 64-bit format.
        const size_t idField = r.pos();
        const uint64_t id = r.Unsigned(4);
        if (!r.ok() || id == 0 || id > idField) {
            pos = next;  // a CIE (read when an FDE names it), or a pointer before the section
            continue;
        }
        // An FDE: its CIE lies `id` bytes before the id field.
        const size_t ciePos = idField - static_cast<size_t>(id);
        auto it = cies.find(ciePos);
        if (it == cies.end())
            it = cies.emplace(ciePos, ParseCie(section, ciePos, pointerSize)).first;
        const CieInfo& cie = it->second;
        if (cie.valid && cie.augmented && cie.lsdaEncoding && *cie.lsdaEncoding != kPeOmit) {
            const std::optional<uint64_t> begin = ReadAddress(r, cie.fdeEncoding, sectionAddress, pointerSize);
            const uint64_t range = ReadFormat(r, cie.fdeEncoding, pointerSize);
            const uint64_t dataLength = r.Uleb();
            if (begin && r.ok() && dataLength <= r.left()) {
                Reader data(section, r.pos(), r.pos() + static_cast<size_t>(dataLength));
                const std::optional<uint64_t> lsda =
                    ReadAddress(data, *cie.lsdaEncoding, sectionAddress, pointerSize);
                // A null LSDA pointer: the function has no handler.
                if (lsda && *lsda != 0)
                    entries.push_back({*begin, Wrap(*begin + range, pointerSize), *lsda});
            }
        }
        pos = next;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FrameEntry& a, const FrameEntry& b) { return a.begin < b.begin; });
    return entries;
}

std::span<const FrameEntry> FrameIndex::EntriesIn(uint64_t start, uint64_t end) const
{
    auto first = std::lower_bound(entries_.begin(), entries_.end(), start,
                                  [](const FrameEntry& e, uint64_t a) { return e.begin < a; });
    auto last = first;
    while (last != entries_.end() && last->begin < end)
        ++last;
    return std::span<const FrameEntry>(entries_.data() + (first - entries_.begin()), last - first);
}

std::shared_ptr<const FrameIndex> IndexImageFrames(std::span<const uint8_t> image, uint64_t ntHeaders,
                                                   uint64_t imageBase, unsigned pointerSize)
{
    // IMAGE_FILE_HEADER after "PE\0\0": machine, section count, time stamp,
    // symbol table pointer, symbol count, optional header size.
    Reader header(image, static_cast<size_t>(std::min<uint64_t>(ntHeaders, image.size())));
    if (header.Unsigned(4) != 0x4550)
        return nullptr;
    header.Unsigned(2);
    const uint64_t sectionCount = header.Unsigned(2);
    header.Unsigned(4);
    const uint64_t symbolTable = header.Unsigned(4);
    const uint64_t symbolCount = header.Unsigned(4);
    const uint64_t optionalSize = header.Unsigned(2);
    if (!header.ok())
        return nullptr;
    const uint64_t sections = ntHeaders + 24 + optionalSize;
    // The COFF string table follows the symbols (18 bytes each).
    const uint64_t strings = symbolTable + 18 * symbolCount;
    for (uint64_t i = 0; i < sectionCount; ++i) {
        const uint64_t h = sections + 40 * i;
        if (h + 40 > image.size())
            return nullptr;
        const char* raw = reinterpret_cast<const char*>(image.data() + h);
        std::string name(raw, strnlen(raw, 8));
        if (name.size() > 1 && name[0] == '/' && symbolTable != 0) {
            // "/N": the name lies at offset N of the string table.
            uint64_t offset = 0;
            bool digits = true;
            for (size_t k = 1; k < name.size(); ++k) {
                digits = digits && name[k] >= '0' && name[k] <= '9';
                offset = offset * 10 + static_cast<uint64_t>(name[k] - '0');
            }
            if (!digits || strings + offset >= image.size())
                continue;
            const char* s = reinterpret_cast<const char*>(image.data() + strings + offset);
            name.assign(s, strnlen(s, std::min<uint64_t>(256, image.size() - strings - offset)));
        }
        if (name != ".eh_frame" && name != ".eh_fram")
            continue;
        Reader fields(image, static_cast<size_t>(h + 8));
        const uint64_t virtualSize = fields.Unsigned(4);
        const uint64_t rva = fields.Unsigned(4);
        const uint64_t rawSize = fields.Unsigned(4);
        const uint64_t rawOffset = fields.Unsigned(4);
        if (!fields.ok() || rawOffset >= image.size())
            return nullptr;
        const uint64_t size = std::min({virtualSize != 0 ? virtualSize : rawSize, rawSize, image.size() - rawOffset});
        std::vector<FrameEntry> entries =
            ParseEhFrame(image.subspan(static_cast<size_t>(rawOffset), static_cast<size_t>(size)), imageBase + rva,
                         pointerSize);
        if (entries.empty())
            return nullptr;
        return std::make_shared<const FrameIndex>(std::move(entries));
    }
    return nullptr;
}

std::vector<uint64_t> LandingPadEntries(const BinaryAnalyzer& image, const InstructionSet& isa,
                                        const FunctionInfo& function)
{
    std::vector<uint64_t> pads;
    const uint64_t imageBase = image.GetImageBase();
    const uint64_t functionEnd = function.address + function.size;
    if (function.address < imageBase || function.size == 0)
        return pads;
    auto add = [&](uint64_t lsda, uint64_t regionStart, uint64_t regionLength, unsigned pointerSize) {
        size_t available = 0;
        const uint8_t* bytes = image.FileBytesAt(lsda, available);
        if (bytes == nullptr)
            return;
        for (uint64_t pad : LandingPads(std::span<const uint8_t>(bytes, available), lsda, regionStart, regionLength,
                                        function.address, functionEnd, pointerSize))
            if (std::find(pads.begin(), pads.end(), pad) == pads.end())
                pads.push_back(pad);
    };
    if (image.GetMachineKind() == MachineKind::X86) {
        if (const FrameIndex* index = image.GetFrameIndex())
            for (const FrameEntry& entry : index->EntriesIn(function.address, functionEnd))
                add(entry.lsda, entry.begin, entry.end - entry.begin, 4);
        return pads;
    }
    if (image.GetMachineKind() != MachineKind::X64)
        return pads;
    // The runtime function that starts at the function; its unwind
    // information's handler data is the LSDA (__gxx_personality_seh0 reads it
    // from there).
    const uint64_t rva = function.address - imageBase;
    const std::optional<uint64_t> entry = image.RuntimeFunctionAtOrBefore(rva);
    const std::optional<uint32_t> begin = entry ? image.ReadU32(*entry) : std::nullopt;
    const std::optional<uint32_t> end = entry ? image.ReadU32(*entry + 4) : std::nullopt;
    if (!begin || !end || *begin != rva || *end <= *begin)
        return pads;
    const std::optional<uint64_t> data = isa.HandlerData(image, *entry);
    if (data)
        add(*data, imageBase + *begin, *end - *begin, 8);
    return pads;
}

} // namespace GccEh
