#pragma once
// Bounds-checked pieces of a PDB's bytes: ranges, zero-terminated texts and
// the stream views the stream readers work on.

#include "foundation/LittleEndian.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pdb {

using Utils::ReadU16;
using Utils::ReadU32;

inline int32_t ReadI32(const uint8_t* p)
{
    return static_cast<int32_t>(ReadU32(p));
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool Fits(uint64_t size, uint64_t offset, uint64_t length)
{
    return offset <= size && length <= size - offset;
}

inline uint64_t CeilDiv(uint64_t value, uint64_t divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// A byte range inside a stream or the file; empty when data is null.
struct ByteSpan {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

// The text from `start` up to the first zero byte, or nothing when there is
// no buffer, the start is outside it or no zero byte follows inside it.
inline std::optional<std::string_view> FindString(const uint8_t* buffer, uint64_t size, uint64_t start)
{
    if (buffer == nullptr || start >= size)
        return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(buffer + start);
    const void* zero = std::memchr(begin, 0, static_cast<size_t>(size - start));
    if (zero == nullptr)
        return std::nullopt;
    return std::string_view(begin, static_cast<size_t>(static_cast<const char*>(zero) - begin));
}

// The text from `start` up to the first zero byte or the end of the buffer.
inline std::string_view StringToEnd(const uint8_t* buffer, uint64_t size, uint64_t start)
{
    if (start >= size)
        return {};
    const auto* begin = reinterpret_cast<const char*>(buffer + start);
    const auto length = static_cast<size_t>(size - start);
    const void* zero = std::memchr(begin, 0, length);
    return std::string_view(begin, zero ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : length);
}

// "0x1a2b" for messages.
inline std::string Hex(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// One stream's bytes: a view into the file when its blocks are consecutive,
// else a copy held in `storage`. Moving keeps `data` valid; copying is not
// allowed because `data` may point into the storage.
struct StreamData {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> storage;

    StreamData() = default;
    StreamData(StreamData&&) noexcept = default;
    StreamData& operator=(StreamData&&) noexcept = default;
    StreamData(const StreamData&) = delete;
    StreamData& operator=(const StreamData&) = delete;
};

} // namespace pdb
