/*
 * Decodes one module's stream in two independent walks, one over its procedure symbols and one
 * over its C13 line records. The Read functions turn raw bytes into structs without checking
 * bounds, so the walks compare the remaining length before calling them. Line decoding takes two
 * passes over the subsections: the first finds the checksums and strings, the second resolves each
 * line block's file through them. A malformed record ends a walk early as Finished, while a bad
 * symbol size or signature is an error.
 */
#include "analysis/pdb/ModuleStream.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pdb {

namespace {

constexpr uint32_t kC13Signature = 4;

// The procedure kinds ForEachProcedure accepts, all read with the one ProcSymbol layout. The
// S_GPROC32 pair sets isGlobal, the others leave it false.
constexpr uint16_t S_LPROC32 = 0x110F;
constexpr uint16_t S_GPROC32 = 0x1110;
constexpr uint16_t S_LPROC32_ID = 0x1146;
constexpr uint16_t S_GPROC32_ID = 0x1147;
constexpr uint16_t S_LPROC32_DPC = 0x1155;
constexpr uint16_t S_LPROC32_DPC_ID = 0x1156;

// Compared with a subsection's kind after the kIgnore bit has been masked off.
constexpr uint32_t DEBUG_S_LINES = 0xF2;
constexpr uint32_t DEBUG_S_STRINGTABLE = 0xF3;
constexpr uint32_t DEBUG_S_FILECHKSMS = 0xF4;

// Links the byte offset a line block stores to the file's position in the checksum list, which
// becomes LineInfo::fileId.
struct ChecksumEntry {
    uint32_t offset;  // byte offset within the checksum subsection
    uint32_t ordinal; // 0-based entry counter
    uint32_t nameOffset;
};

} // namespace

SymbolRecordHeader SymbolRecordHeader::Read(const uint8_t* p)
{
    return SymbolRecordHeader{ReadU16(p), ReadU16(p + 2)};
}

// Read field by field because the record is packed: flags sits at byte 38 and the name starts at
// 39, while the struct in memory has padding.
ProcSymbol ProcSymbol::Read(const uint8_t* p)
{
    ProcSymbol s;
    s.header = SymbolRecordHeader::Read(p);
    s.parent = ReadU32(p + 4);
    s.end = ReadU32(p + 8);
    s.next = ReadU32(p + 12);
    s.codeSize = ReadU32(p + 16);
    s.debugStart = ReadU32(p + 20);
    s.debugEnd = ReadU32(p + 24);
    s.typeIndex = ReadU32(p + 28);
    s.offset = ReadU32(p + 32);
    s.segment = ReadU16(p + 36);
    s.flags = p[38];
    return s;
}

SubsectionHeader SubsectionHeader::Read(const uint8_t* p)
{
    return SubsectionHeader{ReadU32(p), ReadU32(p + 4)};
}

LinesHeader LinesHeader::Read(const uint8_t* p)
{
    return LinesHeader{ReadU32(p), ReadU16(p + 4), ReadU16(p + 6), ReadU32(p + 8)};
}

LineBlockHeader LineBlockHeader::Read(const uint8_t* p)
{
    return LineBlockHeader{ReadU32(p), ReadU32(p + 4), ReadU32(p + 8)};
}

LineEntry LineEntry::Read(const uint8_t* p)
{
    return LineEntry{ReadU32(p), ReadU32(p + 4)};
}

ColumnEntry ColumnEntry::Read(const uint8_t* p)
{
    return ColumnEntry{ReadU16(p), ReadU16(p + 2)};
}

// The two single bytes end the head at 6, so sizeof, which includes padding, can't stand in for
// kSize.
FileChecksumHeader FileChecksumHeader::Read(const uint8_t* p)
{
    return FileChecksumHeader{ReadU32(p), p[4], p[5]};
}

// Keeps the sizes signed and unchecked; each walk rejects negative values before converting them
// to unsigned.
ModuleStream::ModuleStream(StreamData stream, const ModuleInfo& module)
    : stream_(std::move(stream)),
      moduleIndex_(module.index),
      symbolByteSize_(module.header.symbolByteSize),
      c13ByteSize_(module.header.c13ByteSize)
{
}

// Names handed to the callback point into this stream's bytes. Aborting is a normal result, not an
// error.
Result<Walk> ModuleStream::ForEachProcedure(const FunctionCallback& callback) const
{
    // A module without symbols is nothing to report. This also drops a negative size before the
    // cast below.
    if (stream_.size < 4 || symbolByteSize_ < 4)
        return Walk::Finished;
    const uint64_t end = static_cast<uint64_t>(symbolByteSize_);
    if (end > stream_.size)
        return Fail(Error::CorruptStreamData, "module " + std::to_string(moduleIndex_) + " symbols: " +
                                                  std::to_string(end) + " symbol bytes run past the stream's " +
                                                  std::to_string(stream_.size) + " bytes");
    const uint8_t* s = stream_.data;
    if (const uint32_t signature = ReadU32(s); signature != kC13Signature)
        return Fail(Error::UnsupportedPdbVersion, "module " + std::to_string(moduleIndex_) + " symbols: signature " +
                                                      std::to_string(signature) + " is not 4 (C13)");

    // Starts behind the signature. pos never passes end, so the unsigned subtraction in the loop
    // can't wrap.
    uint64_t pos = 4;
    while (end - pos >= SymbolRecordHeader::kSize) {
        const SymbolRecordHeader header = SymbolRecordHeader::Read(s + pos);
        // length leaves out its own two bytes but covers the kind, so 2 is the smallest valid
        // value and a length of 46 means a 48-byte record. The lower bound also guarantees that
        // pos moves forward.
        if (header.length < 2 || uint64_t{header.length} + 2 > end - pos)
            break;
        const uint8_t* record = s + pos;
        bool isProcedure = false;
        bool isGlobal = false;
        switch (header.kind) {
        case S_GPROC32:
        case S_GPROC32_ID:
            isProcedure = true;
            isGlobal = true;
            break;
        case S_LPROC32:
        case S_LPROC32_ID:
        case S_LPROC32_DPC:
        case S_LPROC32_DPC_ID:
            isProcedure = true;
            break;
        default:
            break;
        }
        // Requires the 39 fixed bytes and at least one byte of name, so length must be 38 or more.
        // Shorter procedure records are skipped and the walk goes on.
        if (isProcedure && header.length + 2u >= ProcSymbol::kNameOffset + 1) {
            const ProcSymbol proc = ProcSymbol::Read(record);
            FunctionInfo info;
            info.codeLength = proc.codeSize;
            info.typeIndex = proc.typeIndex;
            info.offset = proc.offset;
            info.segment = proc.segment;
            // The name is bounded by its own record, so one lacking a zero byte stops at the
            // record's end instead of running into the next.
            info.name = StringToEnd(record, uint64_t{header.length} + 2, ProcSymbol::kNameOffset);
            info.moduleIndex = static_cast<uint16_t>(moduleIndex_);
            info.isGlobal = isGlobal;
            if (callback(info) == CallbackResult::Abort)
                return Walk::Aborted;
        }
        pos += uint64_t{header.length} + 2;
    }
    return Walk::Finished;
}

// Gives no error itself: sizes or records that don't fit just end the walk or skip a block.
Result<Walk> ModuleStream::ForEachLine(const LineCallback& callback,
                                       const std::function<ByteSpan()>& sharedStrings) const
{
    const int32_t offset = symbolByteSize_;
    const int32_t size = c13ByteSize_;
    if (size < 1 || offset < 0)
        return Walk::Finished;
    if (static_cast<uint64_t>(offset) >= stream_.size)
        return Walk::Finished;
    const uint8_t* block = stream_.data + offset;
    // A C13 size larger than the rest of the stream is cut down to what is there, so the lines
    // that are present still get read.
    const uint64_t blockSize =
        std::min<uint64_t>(static_cast<uint64_t>(size), stream_.size - static_cast<uint64_t>(offset));
    if (blockSize < SubsectionHeader::kSize)
        return Walk::Finished;

    // Walks the subsections, calling fn(kind, payload, length).
    auto forEachSubsection = [&](auto&& fn) {
        uint64_t pos = 0;
        while (blockSize - pos >= SubsectionHeader::kSize) {
            const SubsectionHeader header = SubsectionHeader::Read(block + pos);
            const uint32_t kind = header.kind & ~SubsectionHeader::kIgnore;
            // Can't wrap, because the loop condition left room for the header.
            if (header.length > blockSize - pos - SubsectionHeader::kSize)
                break;
            if (!fn(kind, block + pos + SubsectionHeader::kSize, header.length))
                return false;
            // Payloads are padded to 4 bytes: a length of 5 advances 8 + 8 = 16. The last one may
            // lack its padding, so pos is clamped to blockSize, which ends the loop.
            const uint64_t advance = SubsectionHeader::kSize + ((uint64_t{header.length} + 3) & ~uint64_t{3});
            pos = advance > blockSize - pos ? blockSize : pos + advance;
        }
        return true;
    };

    const uint8_t* checksums = nullptr;
    uint32_t checksumsLength = 0;
    ByteSpan strings;
    // Runs before any line is decoded because the checksums and strings may come after the line
    // fragments. If a kind occurs twice, the last one is used.
    forEachSubsection([&](uint32_t kind, const uint8_t* payload, uint32_t length) {
        if (kind == DEBUG_S_FILECHKSMS) {
            checksums = payload;
            checksumsLength = length;
        } else if (kind == DEBUG_S_STRINGTABLE) {
            strings = {payload, length};
        }
        return true;
    });
    // An own table of length 0 still has a non-null pointer, so the shared strings are fetched
    // only when the module has no table at all.
    if (strings.data == nullptr)
        strings = sharedStrings();

    // Checksum entries are met in ascending offset order.
    std::vector<ChecksumEntry> entries;
    if (checksums != nullptr && checksumsLength >= FileChecksumHeader::kSize) {
        uint64_t pos = 0;
        uint32_t ordinal = 0;
        while (checksumsLength - pos >= FileChecksumHeader::kSize) {
            const FileChecksumHeader header = FileChecksumHeader::Read(checksums + pos);
            entries.push_back(ChecksumEntry{static_cast<uint32_t>(pos), ordinal, header.nameOffset});
            // Rounds head plus checksum up to 4 bytes: a 16-byte checksum gives 6 + 16 = 22,
            // padded to 24.
            const uint64_t entrySize = (FileChecksumHeader::kSize + uint64_t{header.checksumSize} + 3) & ~uint64_t{3};
            // Stopping here keeps pos below checksumsLength, so the loop's subtraction can't wrap.
            if (entrySize >= checksumsLength - pos)
                break;
            pos += entrySize;
            ++ordinal;
        }
    }

    bool aborted = false;
    forEachSubsection([&](uint32_t kind, const uint8_t* payload, uint32_t length) {
        if (kind != DEBUG_S_LINES || length < LinesHeader::kSize)
            return true;
        const LinesHeader fragment = LinesHeader::Read(payload);
        const bool hasColumns = (fragment.flags & LinesHeader::kHasColumns) != 0;
        uint64_t pos = LinesHeader::kSize;
        while (length - pos >= LineBlockHeader::kSize) {
            const uint8_t* header = payload + pos;
            const LineBlockHeader lineBlock = LineBlockHeader::Read(header);
            // A block size below its own header would let pos stall, and one beyond the payload
            // would read outside it. Either ends this fragment only; later subsections are still
            // walked.
            if (lineBlock.blockSize < LineBlockHeader::kSize || lineBlock.blockSize > length - pos)
                break;
            LineInfo line;
            // Binary search works because entries were appended by rising offset. Only an exact
            // match counts; otherwise fileId stays 0 and fileName empty.
            auto it = std::lower_bound(entries.begin(), entries.end(), lineBlock.checksumOffset,
                                       [](const ChecksumEntry& e, uint32_t o) { return e.offset < o; });
            if (it != entries.end() && it->offset == lineBlock.checksumOffset) {
                line.fileId = it->ordinal;
                if (auto name = FindString(strings.data, strings.size, it->nameOffset))
                    line.fileName = *name;
            }
            const uint64_t entrySize = LineEntry::kSize + (hasColumns ? ColumnEntry::kSize : 0);
            // Computed in 64 bits so that a huge lineCount can't wrap and pass the check. With
            // columns, 10 lines need 12 + 10 * 12 = 132 bytes. A block too small for its count is
            // skipped whole.
            const uint64_t needed = LineBlockHeader::kSize + uint64_t{lineBlock.lineCount} * entrySize;
            if (needed <= lineBlock.blockSize) {
                const uint8_t* lines = header + LineBlockHeader::kSize;
                // The columns form a separate array behind all the line entries, not interleaved
                // with them.
                const uint8_t* columns = lines + LineEntry::kSize * lineBlock.lineCount;
                for (uint64_t i = 0; i < lineBlock.lineCount; ++i) {
                    const LineEntry entry = LineEntry::Read(lines + LineEntry::kSize * i);
                    line.offset = fragment.offset + entry.offset;
                    line.segment = fragment.segment;
                    line.lineStart = entry.LineStart();
                    line.lineEnd = entry.LineEnd();
                    line.isStatement = entry.IsStatement();
                    if (hasColumns) {
                        const ColumnEntry column = ColumnEntry::Read(columns + ColumnEntry::kSize * i);
                        line.columnStart = column.start;
                        line.columnEnd = column.end;
                    }
                    if (callback(line) == CallbackResult::Abort) {
                        // Returning false stops the subsection walk, and the flag carries the
                        // reason out of the lambda.
                        aborted = true;
                        return false;
                    }
                }
            }
            pos += lineBlock.blockSize;
        }
        return true;
    });
    return aborted ? Walk::Aborted : Walk::Finished;
}

} // namespace pdb
