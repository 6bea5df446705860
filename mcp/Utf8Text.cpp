/*
 * Finds a cut at or below a byte limit by stepping back from the limit to a lead byte. CutUtf8
 * first takes the marker's size off the limit and leaves the cut itself to Utf8Prefix.
 */
#include "mcp/Utf8Text.h"

namespace Mcp {

namespace {

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts, 0 for a byte that leads none.
size_t SequenceLength(unsigned char byte)
{
    if (byte < 0x80)
        return 1;
    if (byte >= 0xC2 && byte <= 0xDF)
        return 2;
    if (byte >= 0xE0 && byte <= 0xEF)
        return 3;
    if (byte >= 0xF0 && byte <= 0xF4)
        return 4;
    return 0;
}

} // namespace

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // The text is longer than maxBytes here, so text[lead] is in range. With "a€" (61 E2 82 AC)
    // and maxBytes 3, lead steps from 3 back to 1, where E2 needs 3 bytes; 1 + 3 exceeds 3, so
    // only "a" is kept.
    size_t lead = maxBytes;
    while (lead > 0 && maxBytes - lead < 3 && IsContinuation(static_cast<unsigned char>(text[lead])))
        --lead;
    const size_t length = SequenceLength(static_cast<unsigned char>(text[lead]));
    if (lead < maxBytes && length > 1 && lead + length > maxBytes)
        return text.substr(0, lead);
    return text.substr(0, maxBytes);
}

std::string CutUtf8(std::string_view text, size_t maxBytes, std::string_view marker)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // A marker as long as the limit or longer leaves no room for text, and the result is then the
    // marker alone, uncut.
    const size_t room = marker.size() < maxBytes ? maxBytes - marker.size() : 0;
    std::string result(Utf8Prefix(text, room));
    result += marker;
    return result;
}

} // namespace Mcp
