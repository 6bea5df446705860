#pragma once
// The PDB string table (the "/names" stream): the file names the C13 file
// checksums of modules without their own string table refer to.

#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <cstdint>

namespace pdb {

struct StringTableHeader {
    static constexpr uint64_t kSize = 12;
    static constexpr uint32_t kSignature = 0xEFFEEFFE;
    uint32_t signature = 0;
    uint32_t hashVersion = 0;
    uint32_t byteSize = 0; // of the string buffer that follows

    // `p` has kSize bytes.
    static StringTableHeader Read(const uint8_t* p);
};

class StringTable {
public:
    StringTable() = default;

    // Checks the header of `stream` and keeps the stream.
    static Result<StringTable> Parse(StreamData stream);

    // The string buffer; name offsets count from its start.
    ByteSpan Strings() const { return {stream_.data + StringTableHeader::kSize, byteSize_}; }

private:
    StreamData stream_;
    uint32_t byteSize_ = 0;
};

} // namespace pdb
