/*
 * Walks the variable-length records of the symbol record stream and reports public functions that
 * the caller has not already seen. Each record's length field leads to the next record, so one bad
 * length ends the walk.
 */
#include "analysis/pdb/SymbolRecordStream.h"

namespace pdb {

namespace {

constexpr uint16_t S_PUB32 = 0x110E;

} // namespace

PublicSymbol PublicSymbol::Read(const uint8_t* p)
{
    PublicSymbol s;
    s.header = SymbolRecordHeader::Read(p);
    s.flags = ReadU32(p + 4);
    s.offset = ReadU32(p + 8);
    s.segment = ReadU16(p + 12);
    return s;
}

Walk SymbolRecordStream::ForEachPublicFunction(const std::unordered_set<uint64_t>& skip,
                                               const FunctionCallback& callback) const
{
    if (stream_.size < SymbolRecordHeader::kSize || ReadU16(stream_.data) < 2)
        return Walk::Finished;
    const uint8_t* s = stream_.data;
    const uint64_t end = stream_.size;
    uint64_t pos = 0;
    // pos never passes end, because a record is stepped over only after it was found to fit; the
    // subtraction cannot wrap.
    while (end - pos >= SymbolRecordHeader::kSize) {
        const SymbolRecordHeader header = SymbolRecordHeader::Read(s + pos);
        // The length leaves out its own two bytes but covers the two of the kind, hence the
        // minimum of 2. A length of 18 means a 20-byte record, with up to 6 bytes of name from
        // offset 14.
        if (header.length < 2 || uint64_t{header.length} + 2 > end - pos)
            break;
        const uint8_t* record = s + pos;
        if (header.kind == S_PUB32 && uint64_t{header.length} + 2 > PublicSymbol::kNameOffset) {
            const PublicSymbol symbol = PublicSymbol::Read(record);
            if ((symbol.flags & PublicSymbol::kFunction) != 0 && symbol.segment != 0 &&
                skip.count(AddressKey(symbol.segment, symbol.offset)) == 0) {
                FunctionInfo info;
                info.name = StringToEnd(record, uint64_t{header.length} + 2, PublicSymbol::kNameOffset);
                // The record holds no code length, type or module, so these fields get fixed
                // values.
                info.codeLength = 0;
                info.offset = symbol.offset;
                info.segment = symbol.segment;
                info.typeIndex = 0;
                info.moduleIndex = 0xFFFF;
                info.isGlobal = true;
                if (callback(info) == CallbackResult::Abort)
                    return Walk::Aborted;
            }
        }
        pos += uint64_t{header.length} + 2;
    }
    return Walk::Finished;
}

} // namespace pdb
