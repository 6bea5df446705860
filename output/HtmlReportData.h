#pragma once
// The data the HTML report carries for its viewer: the summary counters, the
// JSON text of the embedded documents and the two kinds of script (one data
// script per source page, one navigation script for the whole report).
//
// JSON objects are written with their members in byte order of the keys; the
// text is pure ASCII and holds no '<', so a document can sit inside a script
// element whatever the source lines or names contain.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace Output {

// Line and function counters of one file, one directory or the whole report.
struct HtmlReportSummary {
    uint64_t lines = 0;        // executable lines
    uint64_t hitLines = 0;     // of those, executed at least once
    uint64_t functions = 0;    // function records
    uint64_t hitFunctions = 0; // function records with hits
};

// Adds b to a counter by counter; returns a.
HtmlReportSummary& AddSummary(HtmlReportSummary& a, const HtmlReportSummary& b);
// {"functions":..,"hitFunctions":..,"hitLines":..,"lines":..}
nlohmann::json SummaryJson(const HtmlReportSummary& summary);
// Compact ASCII JSON text (ill-formed UTF-8 becomes \ufffd) with every '<'
// written as \u003c.
std::string EscapeJson(const nlohmann::json& value);

// data/file-N.js: window.quarrowSource("files/file-N.html",{...});\n
std::string MakeSourceDataScript(const std::string& pageReference, const nlohmann::json& sourceDocument);
// navigation.js: window.quarrowNavigation = [...];\n
std::string MakeNavigationScript(const nlohmann::json& navigationList);

} // namespace Output
