#pragma once
// The MSF 7.00 container of a PDB: the superblock, the block map, the stream
// directory, and each stream's bytes gathered from its blocks.

#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pdb {

// The fixed header at the start of the file.
struct MsfSuperblock {
    static constexpr uint64_t kSize = 56;
    std::array<uint8_t, 32> magic{};
    uint32_t blockSize = 0;
    uint32_t freeBlockMapBlock = 0;
    uint32_t blockCount = 0;
    uint32_t directorySize = 0; // bytes
    uint32_t reserved = 0;
    uint32_t blockMapBlock = 0; // block holding the directory's block list

    // `p` has kSize bytes.
    static MsfSuperblock Read(const uint8_t* p);
    bool HasMagic() const;
};

class MsfContainer {
public:
    MsfContainer() = default;
    MsfContainer(const MsfContainer&) = delete;
    MsfContainer& operator=(const MsfContainer&) = delete;

    // Checks the superblock, the block map and the stream directory of the
    // `size` bytes at `image`, which must outlive the container.
    Status Open(const uint8_t* image, uint64_t size);

    uint32_t StreamCount() const { return streamCount_; }
    // Stream `index`; empty for a stream of size 0 or a deleted one.
    Result<StreamData> Stream(uint32_t index) const;

private:
    Status ReadStreamDirectory(const uint8_t* directory, uint64_t size);

    const uint8_t* image_ = nullptr;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    uint32_t streamCount_ = 0;
    const uint8_t* streamSizes_ = nullptr;
    const uint8_t* blockIndices_ = nullptr;
    std::vector<uint32_t> firstBlock_;
    std::vector<uint8_t> directoryCopy_;
};

} // namespace pdb
