/*
 * Opens an MSF image and hands out its streams by index. Open checks the superblock, then follows
 * the block map to the stream directory, joins the directory's blocks if there are several, and
 * lets ReadStreamDirectory index it. Stream then uses that index to find a stream's block list and
 * returns either a view into the image or a gathered copy. Open must succeed before Stream can
 * find anything, and the image must stay in place as long as the container or such a view is used.
 */
#include "analysis/pdb/MsfContainer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pdb {

namespace {

// Written as an array because the trailing zeros belong to the magic; HasMagic compares all 32
// bytes.
constexpr uint8_t kMsfMagic[32] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'C', '/', 'C', '+', '+', ' ',
                                   'M', 'S', 'F', ' ', '7', '.', '0', '0', '\r', '\n', 0x1A, 0x44, 0x53, 0, 0, 0};
// Stored in place of a size for a deleted stream, which has no entries in the block lists.
constexpr uint32_t kDeletedStream = 0xFFFFFFFF;

std::string N(uint64_t value)
{
    return std::to_string(value);
}

} // namespace

MsfSuperblock MsfSuperblock::Read(const uint8_t* p)
{
    MsfSuperblock s;
    std::memcpy(s.magic.data(), p, s.magic.size());
    s.blockSize = ReadU32(p + 32);
    s.freeBlockMapBlock = ReadU32(p + 36);
    s.blockCount = ReadU32(p + 40);
    s.directorySize = ReadU32(p + 44);
    s.reserved = ReadU32(p + 48);
    s.blockMapBlock = ReadU32(p + 52);
    return s;
}

bool MsfSuperblock::HasMagic() const
{
    return std::memcmp(magic.data(), kMsfMagic, sizeof kMsfMagic) == 0;
}

// The members are set only after the superblock passes, and streamCount_ last of all, so a fresh
// container whose Open failed answers StreamNotFound for any index.
Status MsfContainer::Open(const uint8_t* image, uint64_t size)
{
    if (image == nullptr || size < MsfSuperblock::kSize)
        return Fail(Error::InvalidPdbSignature,
                    "MSF superblock: the file has " + N(image == nullptr ? 0 : size) + " bytes, fewer than the " +
                        N(MsfSuperblock::kSize) + " of the superblock");
    const MsfSuperblock super = MsfSuperblock::Read(image);
    if (!super.HasMagic())
        return Fail(Error::InvalidPdbSignature, "MSF superblock: the file does not start with the MSF 7.00 magic");

    const uint32_t blockSize = super.blockSize;
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 3072 & 3071 is
    // 2048.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        return Fail(Error::InvalidPdbFormat,
                    "MSF superblock: block size " + N(blockSize) + " is not a power of two from 512 to 65536");

    const uint32_t blockCount = super.blockCount;
    if (blockCount == 0)
        return Fail(Error::InvalidPdbFormat, "MSF superblock: block count is 0");
    // The product needs 64 bits, since 65536 blocks of 65536 bytes would wrap to 0 in 32. From
    // here on, any block number below blockCount lies wholly inside the image.
    if (static_cast<uint64_t>(blockCount) * blockSize > size)
        return Fail(Error::InvalidPdbFormat, "MSF superblock: " + N(blockCount) + " blocks of " + N(blockSize) +
                                                 " bytes do not fit the file's " + N(size) + " bytes");

    const uint32_t directorySize = super.directorySize;
    if (directorySize < 4)
        return Fail(Error::InvalidPdbFormat,
                    "MSF superblock: stream directory size " + N(directorySize) + " is below the 4 of its stream count");
    const uint64_t directoryBlocks = CeilDiv(directorySize, blockSize);
    // One block map block holds blockSize / 4 numbers: with 4096-byte blocks that is 1024, and a
    // 5000-byte directory uses 2 of them.
    if (directoryBlocks > blockSize / 4)
        return Fail(Error::InvalidPdbFormat, "MSF superblock: stream directory of " + N(directoryBlocks) +
                                                 " blocks has more than the " + N(blockSize / 4) +
                                                 " entries of one block map block");
    if (directoryBlocks > blockCount)
        return Fail(Error::InvalidPdbFormat, "MSF superblock: stream directory of " + N(directoryBlocks) +
                                                 " blocks is larger than the file's " + N(blockCount) + " blocks");

    const uint32_t blockMapBlock = super.blockMapBlock;
    // Block 0 is refused because the superblock is there.
    if (blockMapBlock == 0 || blockMapBlock >= blockCount)
        return Fail(Error::InvalidPdbFormat, "MSF superblock: block map block " + N(blockMapBlock) +
                                                 " is not one of blocks 1 to " + N(blockCount - 1));

    image_ = image;
    blockSize_ = blockSize;
    blockCount_ = blockCount;

    // The block map lies inside the image (block < count, count * size <=
    // image size) and its entries fit one block (checked above).
    const uint8_t* blockMap = image_ + static_cast<uint64_t>(blockMapBlock) * blockSize;
    std::vector<uint32_t> directoryBlockList(static_cast<size_t>(directoryBlocks));
    for (uint64_t i = 0; i < directoryBlocks; ++i) {
        const uint32_t block = ReadU32(blockMap + 4 * i);
        if (block >= blockCount)
            return Fail(Error::CorruptStreamData, "MSF block map: stream directory block " + N(block) + " at entry " +
                                                      N(i) + " is outside the file's " + N(blockCount) + " blocks");
        directoryBlockList[static_cast<size_t>(i)] = block;
    }

    const uint8_t* directory = nullptr;
    // A directory in one block is used in place. The pointers kept by ReadStreamDirectory then
    // refer to the image, otherwise to directoryCopy_, which must not be resized afterwards.
    if (directoryBlocks == 1) {
        directory = image_ + static_cast<uint64_t>(directoryBlockList[0]) * blockSize;
    } else {
        directoryCopy_.resize(directorySize);
        uint64_t copied = 0;
        for (uint32_t block : directoryBlockList) {
            // The last piece is cut to what remains: 5000 bytes in 4096-byte blocks are copied as
            // 4096 and 904.
            const uint64_t piece = std::min<uint64_t>(blockSize, directorySize - copied);
            std::memcpy(directoryCopy_.data() + copied, image_ + static_cast<uint64_t>(block) * blockSize,
                        static_cast<size_t>(piece));
            copied += piece;
        }
        directory = directoryCopy_.data();
    }
    return ReadStreamDirectory(directory, directorySize);
}

// The directory is a stream count, that many sizes, then the block lists end to end. Nothing
// stores where a list starts, so firstBlock_ records the running sum. Needs size of at least 4 and
// blockSize_ already set.
Status MsfContainer::ReadStreamDirectory(const uint8_t* directory, uint64_t size)
{
    const uint32_t count = ReadU32(directory);
    const uint64_t words = (size - 4) / 4;
    // Checked before firstBlock_ is allocated, so the directory's real size limits the allocation.
    if (count > words)
        return Fail(Error::CorruptStreamData, "MSF stream directory: " + N(count) + " stream sizes do not fit its " +
                                                  N(size) + " bytes");
    firstBlock_.assign(count, 0);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t streamSize = ReadU32(directory + 4 + 4ull * i);
        const uint64_t blocks = streamSize == kDeletedStream ? 0 : CeilDiv(streamSize, blockSize_);
        // Earlier passes kept sum within words - count, so the subtraction can't wrap. With
        // 4096-byte blocks, sizes 5000, deleted and 100 take 2, 0 and 1 entries, giving
        // firstBlock_ 0, 2, 2.
        if (blocks > words - count - sum)
            return Fail(Error::CorruptStreamData, "MSF stream directory: the block list of stream " + N(i) + " (" +
                                                      N(streamSize) + " bytes) runs past the directory's " + N(size) +
                                                      " bytes");
        firstBlock_[i] = static_cast<uint32_t>(sum);
        sum += blocks;
    }
    streamCount_ = count;
    streamSizes_ = directory + 4;
    blockIndices_ = directory + 4 + 4ull * count;
    return Ok();
}

// A stream's block numbers are checked here and not in Open, so a bad list fails this stream
// alone.
Result<StreamData> MsfContainer::Stream(uint32_t index) const
{
    if (index >= streamCount_)
        return Fail(Error::StreamNotFound,
                    "MSF stream directory: no stream " + N(index) + " among its " + N(streamCount_) + " streams");
    const uint32_t size = ReadU32(streamSizes_ + 4ull * index);
    // The result has null data and size 0, and still counts as success.
    if (size == 0 || size == kDeletedStream)
        return StreamData{};
    const uint64_t blocks = CeilDiv(size, blockSize_);
    // Keeps the storage allocated below from exceeding the size of the file.
    if (blocks > blockCount_)
        return Fail(Error::CorruptStreamData, "MSF stream " + N(index) + ": its " + N(size) + " bytes need " +
                                                  N(blocks) + " blocks, more than the file's " + N(blockCount_));
    const uint8_t* list = blockIndices_ + 4ull * firstBlock_[index];
    bool consecutive = true;
    uint32_t previous = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint32_t block = ReadU32(list + 4 * i);
        if (block >= blockCount_)
            return Fail(Error::CorruptStreamData, "MSF stream " + N(index) + ": block " + N(block) + " at entry " +
                                                      N(i) + " is outside the file's " + N(blockCount_) + " blocks");
        // Blocks 7, 8, 9 can be viewed in place; 7, 9, 8 must be copied. A single block is always
        // consecutive.
        if (i > 0 && block != previous + 1)
            consecutive = false;
        previous = block;
    }
    StreamData stream;
    stream.size = size;
    if (consecutive) {
        // Each block was checked against blockCount_, so the whole run lies inside the image.
        stream.data = image_ + static_cast<uint64_t>(ReadU32(list)) * blockSize_;
        return stream;
    }
    stream.storage.resize(size);
    uint64_t copied = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint64_t piece = std::min<uint64_t>(blockSize_, size - copied);
        std::memcpy(stream.storage.data() + copied, image_ + static_cast<uint64_t>(ReadU32(list + 4 * i)) * blockSize_,
                    static_cast<size_t>(piece));
        copied += piece;
    }
    // Taken after the resize, which may move the buffer. Moving the StreamData out keeps the
    // pointer valid.
    stream.data = stream.storage.data();
    return stream;
}

} // namespace pdb
