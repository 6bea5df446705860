#pragma once
// The PDB info stream (stream 1): the identity of the PDB and the map of
// named streams such as "/names".

#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pdb {

struct PdbInfoHeader {
    static constexpr uint64_t kSize = 28;
    uint32_t version = 0;
    uint32_t signature = 0; // time stamp
    uint32_t age = 0;
    std::array<uint8_t, 16> guid{};

    // `p` has kSize bytes.
    static PdbInfoHeader Read(const uint8_t* p);
};

class InfoStream {
public:
    InfoStream() = default;
    explicit InfoStream(StreamData stream) : stream_(std::move(stream)) {}

    // No value when the stream is missing or shorter than its header.
    std::optional<PdbIdentity> Identity() const;
    // The stream index the named stream map gives `name` (case-sensitive).
    Result<uint32_t> FindNamedStream(std::string_view name) const;

private:
    StreamData stream_;
};

} // namespace pdb
