/*
 * Reads a PDB's identity from the start of the info stream and looks up stream numbers by name in
 * the map that follows. Both queries work directly on the stored bytes and check sizes on each
 * call, so they can be made in either order. A short stream gives no identity, while a damaged or
 * cut-off map is reported as StreamNotFound, just like an absent name.
 */
#include "analysis/pdb/InfoStream.h"

#include <cstring>
#include <string>

namespace pdb {

PdbInfoHeader PdbInfoHeader::Read(const uint8_t* p)
{
    PdbInfoHeader h;
    h.version = ReadU32(p);
    h.signature = ReadU32(p + 4);
    h.age = ReadU32(p + 8);
    // The 16 GUID bytes are copied in stream order, with no byte swapping of its parts; they fill
    // bytes 12 to 27, the end of the header.
    std::memcpy(h.guid.data(), p + 12, h.guid.size());
    return h;
}

std::optional<PdbIdentity> InfoStream::Identity() const
{
    if (stream_.data == nullptr || stream_.size < PdbInfoHeader::kSize)
        return std::nullopt;
    const PdbInfoHeader header = PdbInfoHeader::Read(stream_.data);
    PdbIdentity identity;
    identity.age = header.age;
    identity.guid = header.guid;
    return identity;
}

// After the header: the size of the name buffer, the names, then a hash
// table: entry count, capacity, the present and deleted bit vectors (each a
// word count and the words) and one (name offset, stream index) pair per
// present entry.
Result<uint32_t> InfoStream::FindNamedStream(std::string_view name) const
{
    const std::string what = "PDB info stream: named stream map";
    const uint8_t* s = stream_.data;
    const uint64_t z = stream_.size;
    if (s == nullptr || z < PdbInfoHeader::kSize + 4)
        return Fail(Error::StreamNotFound, what + " missing: the stream has " + std::to_string(z) + " bytes");
    uint64_t pos = PdbInfoHeader::kSize;
    const uint64_t nameBytes = ReadU32(s + pos);
    pos += 4;
    // The 8 extra bytes are the entry count and the capacity, which are therefore covered before
    // either is passed or read.
    if (nameBytes > z - pos || !Fits(z, pos + nameBytes, 8))
        return Fail(Error::StreamNotFound, what + ": name buffer of " + std::to_string(nameBytes) +
                                               " bytes runs past the stream's " + std::to_string(z) + " bytes");
    const uint8_t* nameBuffer = s + pos;
    pos += nameBytes + 4; // skip the entry count
    const uint32_t capacity = ReadU32(s + pos);
    if (capacity == 0)
        return Fail(Error::StreamNotFound, what + ": hash table capacity is 0");
    pos += 4;
    if (!Fits(z, pos, 4))
        return Fail(Error::StreamNotFound, what + ": present-bit vector missing");
    const uint32_t presentWords = ReadU32(s + pos);
    pos += 4;
    if (!Fits(z, pos, 4ull * presentWords))
        return Fail(Error::StreamNotFound, what + ": present-bit vector of " + std::to_string(presentWords) +
                                               " words runs past the stream");
    const uint8_t* present = s + pos;
    pos += 4ull * presentWords;
    if (!Fits(z, pos, 4))
        return Fail(Error::StreamNotFound, what + ": deleted-bit vector missing");
    const uint32_t deletedWords = ReadU32(s + pos);
    pos += 4;
    if (!Fits(z, pos, 4ull * deletedWords))
        return Fail(Error::StreamNotFound, what + ": deleted-bit vector of " + std::to_string(deletedWords) +
                                               " words runs past the stream");
    pos += 4ull * deletedWords;

    // Scans the buckets in order instead of hashing the name. Pairs are stored for present buckets
    // alone, so pos moves on just for set bits: with bits 1 and 3 set, bucket 1 uses the first
    // pair and bucket 3 the second.
    for (uint64_t i = 0; i < capacity; ++i) {
        // Ends the scan once no whole pair is left or the bit vector runs out, so a huge capacity
        // cannot drive reads past either.
        if (!Fits(z, pos, 8) || i / 32 >= presentWords)
            break;
        const uint32_t word = ReadU32(present + 4 * (i / 32));
        if ((word & (1u << (i % 32))) == 0)
            continue;
        const uint32_t nameOffset = ReadU32(s + pos);
        const uint32_t stream = ReadU32(s + pos + 4);
        pos += 8;
        // An entry whose name cannot be read is passed over, and the search goes on.
        auto entry = FindString(nameBuffer, nameBytes, nameOffset);
        if (entry && *entry == name)
            return stream;
    }
    return Fail(Error::StreamNotFound, what + " has no stream named \"" + std::string(name) + "\"");
}

} // namespace pdb
