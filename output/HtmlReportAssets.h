#pragma once
// The constant assets of the HTML report: the viewer's style sheet and script
// and the licence notices of its web components. They are built from web/ and
// carried in the program as ordered pieces of at most 8000 bytes each, written
// one after the other as the whole file.

#include <span>
#include <string_view>

namespace Output::HtmlReportAssets {

// Every piece but the last is exactly this long.
inline constexpr size_t PieceSize = 8000;

std::span<const std::string_view> CoverageCss(); // coverage.css
std::span<const std::string_view> CoverageJs();  // coverage.js
std::span<const std::string_view> Licenses();    // licenses.txt

} // namespace Output::HtmlReportAssets
