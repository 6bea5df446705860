#pragma once
// The symbol record stream the DBI header names: the public symbols
// (S_PUB32) among the global symbol records.

#include "analysis/pdb/ModuleStream.h"
#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <cstdint>
#include <unordered_set>

namespace pdb {

// S_PUB32; the name follows at kNameOffset.
struct PublicSymbol {
    static constexpr uint64_t kNameOffset = 14;
    static constexpr uint32_t kFunction = 2; // flag bit
    SymbolRecordHeader header;
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint16_t segment = 0;

    // `p` has kNameOffset bytes.
    static PublicSymbol Read(const uint8_t* p);
};

// (segment << 32) | offset
inline uint64_t AddressKey(uint16_t segment, uint32_t offset)
{
    return (static_cast<uint64_t>(segment) << 32) | offset;
}

class SymbolRecordStream {
public:
    explicit SymbolRecordStream(StreamData stream) : stream_(std::move(stream)) {}

    // Every public function symbol in a section (segment not 0) at an
    // address whose key is not in `skip`; stops at the first malformed record.
    Walk ForEachPublicFunction(const std::unordered_set<uint64_t>& skip, const FunctionCallback& callback) const;

private:
    StreamData stream_;
};

} // namespace pdb
