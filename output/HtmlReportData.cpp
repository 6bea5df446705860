/*
 * Turns report data into text that can stand in a page or a script. Counters are summed and
 * converted to JSON, and the script builders pass each JSON value through EscapeJson before
 * joining it to the script text, so they add no escaping of their own.
 */
#include "output/HtmlReportData.h"

namespace Output {

HtmlReportSummary& AddSummary(HtmlReportSummary& a, const HtmlReportSummary& b)
{
    a.lines += b.lines;
    a.hitLines += b.hitLines;
    a.functions += b.functions;
    a.hitFunctions += b.hitFunctions;
    return a;
}

nlohmann::json SummaryJson(const HtmlReportSummary& summary)
{
    nlohmann::json object = nlohmann::json::object();
    object["functions"] = summary.functions;
    object["hitFunctions"] = summary.hitFunctions;
    object["hitLines"] = summary.hitLines;
    object["lines"] = summary.lines;
    return object;
}

std::string EscapeJson(const nlohmann::json& value)
{
    const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string MakeSourceDataScript(const std::string& pageReference, const nlohmann::json& sourceDocument)
{
    std::string script = "window.quarrowSource(";
    script += EscapeJson(nlohmann::json(pageReference));
    script += ",";
    script += EscapeJson(sourceDocument);
    script += ");\n";
    return script;
}

std::string MakeNavigationScript(const nlohmann::json& navigationList)
{
    std::string script = "window.quarrowNavigation = ";
    script += EscapeJson(navigationList);
    script += ";\n";
    return script;
}

} // namespace Output
