/*
 * Validates the header of a string table stream and wraps the stream so that its string buffer can
 * be handed out without copying. Parse checks length, signature and buffer size in that order,
 * each check relying on the one before, and then takes ownership of the stream.
 */
#include "analysis/pdb/StringTable.h"

#include <string>

namespace pdb {

StringTableHeader StringTableHeader::Read(const uint8_t* p)
{
    StringTableHeader h;
    h.signature = ReadU32(p);
    h.hashVersion = ReadU32(p + 4);
    h.byteSize = ReadU32(p + 8);
    return h;
}

Result<StringTable> StringTable::Parse(StreamData stream)
{
    // Must come first: Read takes 12 bytes without checking, and the subtraction below would wrap
    // on a shorter stream.
    if (stream.data == nullptr || stream.size < StringTableHeader::kSize)
        return Fail(Error::CorruptStreamData, "string table: the stream has " + std::to_string(stream.size) +
                                                  " bytes, fewer than the " +
                                                  std::to_string(StringTableHeader::kSize) + " of its header");
    const StringTableHeader header = StringTableHeader::Read(stream.data);
    if (header.signature != StringTableHeader::kSignature)
        return Fail(Error::CorruptStreamData, "string table: signature " + Hex(header.signature) + " is not " +
                                                  Hex(StringTableHeader::kSignature));
    // A 100-byte stream allows at most 88 string bytes. Fewer are accepted, and whatever follows
    // the buffer is left unread.
    if (header.byteSize > stream.size - StringTableHeader::kSize)
        return Fail(Error::CorruptStreamData, "string table: " + std::to_string(header.byteSize) +
                                                  " string bytes run past the stream's " +
                                                  std::to_string(stream.size) + " bytes");
    StringTable table;
    table.stream_ = std::move(stream);
    table.byteSize_ = header.byteSize;
    return table;
}

} // namespace pdb
