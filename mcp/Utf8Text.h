#pragma once
// Cutting UTF-8 text by a byte count without splitting a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace Mcp {

// The longest prefix of text of at most maxBytes bytes that does not end
// inside a multi-byte character. Bytes that are not valid UTF-8 are left as
// they are (the reply writer replaces them).
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);
// text cut to maxBytes as above, with marker appended when something was cut
// (the marker counts toward maxBytes when it fits).
std::string CutUtf8(std::string_view text, size_t maxBytes, std::string_view marker = "...");

} // namespace Mcp
