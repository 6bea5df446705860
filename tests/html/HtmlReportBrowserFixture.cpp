// Writes the reports that the browser test opens:
//   <out>/sources/...   the source files of the main report
//   <out>/report/       a report of six files (one without its source)
//   <out>/hostile/      a report whose paths, names, title and source lines hold markup
// Usage: html_report_fixture OUTDIR (a Unix path, as Wine sees it on drive Z:, or a Windows path)

#include "HtmlFixtures.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/HtmlReportWriter.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using HtmlFixtures::File;
using HtmlFixtures::Function;
using HtmlFixtures::LineHits;

namespace {

fs::path ToWindowsPath(std::string path)
{
    // A path that starts with '/' is taken as a Unix path: "/tmp/out" becomes "Z:\tmp\out". Other
    // paths, such as "C:\out", pass through unchanged.
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return fs::path(Utils::FromUtf8(path));
}

std::string Utf8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// A C source of `count` small functions after a three-line header. Function k
// starts at line 4 + 10k; its executable lines are offsets 0, 3, 4, 6 and 7.
// Every function runs except `uncoveredFunction`; in even-numbered functions the
// early return (offset 4) never runs.
struct Generated {
    // The text and the functions describe the same lines, so a change to one needs the matching
    // change to the other.
    std::string text;
    std::vector<Function> functions;
};

// Pass -1 as uncoveredFunction to have every function run, since k starts at 0. Function k runs
// baseHits + k times, so counts differ between functions.
Generated MakeSource(const std::string& unit, int count, int uncoveredFunction, uint64_t baseHits)
{
    Generated g;
    g.text = "/* " + unit + ": fixture source for the HTML report tests. */\n#include \"" + unit + ".h\"\n\n";
    // Each pass must add exactly ten lines of text. One more or less would shift the later
    // functions away from the line numbers computed below.
    for (int k = 0; k < count; ++k) {
        const std::string name = unit + "_step_" + std::to_string(k);
        g.text += "static int " + name + "(struct " + unit + " *state, int value)\n";
        g.text += "{\n";
        g.text += "    /* step " + std::to_string(k) + " adds a weighted value */\n";
        g.text += "    if (value < 0) {\n";
        g.text += "        return -1;\n";
        g.text += "    }\n";
        g.text += "    state->total += value * " + std::to_string(k + 1) + ";\n";
        g.text += "    return state->total;\n";
        g.text += "}\n";
        g.text += "\n";
        const int start = 4 + 10 * k;
        const uint64_t hits = k == uncoveredFunction ? 0 : baseHits + static_cast<uint64_t>(k);
        // An uncovered function with an odd number gets 0 here as well, because hits is already 0.
        const uint64_t early = (k % 2 == 0) ? 0 : hits;
        g.functions.push_back({name,
                               {{start, hits}, {start + 3, hits}, {start + 4, early}, {start + 6, hits},
                                {start + 7, hits}}});
    }
    return g;
}

// Works in two steps: the database is written and closed by WriteDatabase, then opened again from
// disk for the export. The report is thus made from what was really stored. Each failure is
// printed with the step it came from.
bool WriteReport(const fs::path& databasePath, const fs::path& out, const std::vector<File>& files,
                 const Output::HtmlReportOptions& options)
{
    std::string error;
    if (!HtmlFixtures::WriteDatabase(databasePath, files, &error)) {
        std::fprintf(stderr, "fixture database: %s\n", error.c_str());
        return false;
    }
    Database::CoverageDatabase database;
    if (!database.OpenReadWrite(databasePath.wstring())) {
        std::fprintf(stderr, "open: %s\n", database.LastError().c_str());
        return false;
    }
    if (!Output::HtmlReportWriter::Write(error, database, out.wstring(), options)) {
        std::fprintf(stderr, "report: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: html_report_fixture OUTDIR\n");
        return 2;
    }
    // All output paths hang off this one folder, and the recorded source paths are built from it
    // too, so the writer can open the sources where they were just written.
    const fs::path base = ToWindowsPath(argv[1]);
    const fs::path sources = base / L"sources";
    const std::string root = Utf8(sources);

    // Main report: file-1 include/api.h, file-2 src/core/engine.c (uncovered lines
    // 8, 28, 34, 37, 38, 40, 41, 48, ...), file-3 src/core/parser.c, file-4
    // src/util/strings.c (fully covered), file-5 tools/gen/generate.c (no source),
    // file-6 version.c.
    Generated api = MakeSource("api", 3, -1, 3);
    const Generated engine = MakeSource("engine", 14, 3, 1);
    const Generated parser = MakeSource("parser", 6, 5, 12);
    Generated strings = MakeSource("strings", 4, -1, 40);
    // The even-numbered functions still have an early return with 0 hits. Raising those to 7 makes
    // the file fully covered; the other counts stay as they are.
    for (Function& f : strings.functions)
        for (LineHits& l : f.lines)
            l.hits = l.hits ? l.hits : 7;
    // The same for the header, with 2 as the raised count.
    for (Function& f : api.functions)
        for (LineHits& l : f.lines)
            l.hits = l.hits ? l.hits : 2;
    const std::string version = "/* version.c */\nconst char *quarrow_fixture_version(void)\n{\n    return \"1.0\";\n}\n";

    HtmlFixtures::WriteText(sources / L"include" / L"api.h", api.text);
    HtmlFixtures::WriteText(sources / L"src" / L"core" / L"engine.c", engine.text);
    HtmlFixtures::WriteText(sources / L"src" / L"core" / L"parser.c", parser.text);
    HtmlFixtures::WriteText(sources / L"src" / L"util" / L"strings.c", strings.text);
    HtmlFixtures::WriteText(sources / L"version.c", version);

    // Builds both recorded paths from one relative path: "src/core/engine.c" is recorded as
    // "src\core\engine.c", and in full below the sources folder.
    const auto file = [&](const std::string& relative, const std::vector<Function>& functions) {
        const std::string windows = HtmlFixtures::WindowsSeparators(relative);
        return File{root + "\\" + windows, windows, functions};
    };
    // The writer numbers pages by sorted recorded path, and this list is already in that order.
    // generate.c has no WriteText call above, so its page must do without source text.
    const std::vector<File> files = {
        file("include/api.h", api.functions),
        file("src/core/engine.c", engine.functions),
        file("src/core/parser.c", parser.functions),
        file("src/util/strings.c", strings.functions),
        file("tools/gen/generate.c", {{"generate_tables", {{3, 1}, {4, 0}, {9, 1}}}}),
        file("version.c", {{"quarrow_fixture_version", {{2, 0}, {4, 0}}}}),
    };
    Output::HtmlReportOptions options;
    options.title = "Fixture coverage report";
    if (!WriteReport(base / L"report.hitdb", base / L"report", files, options))
        return 1;

    // Hostile report: markup everywhere the database and the sources can put it.
    const std::string evilSource =
        "int main(void)\n"
        "{\n"
        "    /* </script><img src=x onerror=window.__xss=4> */\n"
        "    const char *s = \"\\\"><svg onload=window.__xss=5>\";\n"
        "    return 0; // <script>window.__xss=9</script>\n"
        "}\n";
    HtmlFixtures::WriteText(base / L"hostile-src" / L"evil" / L"inject.c", evilSource);
    const std::string hostileRoot = Utf8(base / L"hostile-src");
    const std::vector<File> hostile = {
        {"C:\\src\\<img src=x onerror=window.__xss=1>.c", std::string("evil/<img src=x onerror=window.__xss=1>.c"),
         {{"<img src=x onerror=\"window.__xss=2\">", {{3, 0}, {4, 1}}},
          {"</script><script>window.__xss=3</script>", {{8, 1}}}}},
        {hostileRoot + "\\evil\\inject.c", std::string("evil\\inject.c"),
         {{"<script>window.__xss=6</script>", {{1, 1}, {3, 0}, {5, 1}}}}},
        {"C:\\src\\x.c", std::string("<b onmouseover=window.__xss=10>dir</b>/x.c"), {{"x", {{1, 1}}}}},
    };
    // The title is the one field that comes from the options and not from the database or the
    // sources.
    Output::HtmlReportOptions hostileOptions;
    hostileOptions.title = "<img src=x onerror=window.__xss=7>";
    if (!WriteReport(base / L"hostile.hitdb", base / L"hostile", hostile, hostileOptions))
        return 1;
    std::printf("reports written under %s\n", Utf8(base).c_str());
    return 0;
}
