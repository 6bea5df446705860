// The HTML report's files: directory layout, page names, exact page and data
// script text, source reading, stale-page removal, repeat runs and failures.

#include "HtmlFixtures.h"
#include "support/TestSupport.h"

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"
#include "output/HtmlReportAssets.h"
#include "output/HtmlReportData.h"
#include "output/HtmlReportWriter.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using HtmlFixtures::File;
using HtmlFixtures::Function;
using Output::HtmlReportOptions;
using Output::HtmlReportWriter;
using TestSupport::ReadFileText;
using TestSupport::TempDir;

namespace {

std::string Utf8(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// Every regular file under a folder, by relative path, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    // The map is keyed by relative path, with backslashes on Windows. Comparing two snapshots
    // therefore shows an added, a removed and a changed file alike. Folders themselves are not
    // recorded, so an empty one goes unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[Utf8(fs::relative(entry.path(), root))] = ReadFileText(entry.path());
    }
    return files;
}

// The assets are held in pieces; this gives the text that the written file must match.
std::string Joined(std::span<const std::string_view> pieces)
{
    std::string text;
    for (std::string_view piece : pieces)
        text += piece;
    return text;
}

// Counts matches that don't overlap, as the search goes on after each match. The needle must not
// be empty, or the search would not advance.
size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A page is complete static HTML: the whole document, the fallback content,
// and no script other than the two deferred assets and the JSON data block.
void ExpectCompletePage(const std::string& page, const std::string& prefix)
{
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the page.
    EXPECT_EQ(page.rfind("<!doctype html><html lang=en><head><meta charset=utf-8>", 0), 0u);
    EXPECT_TRUE(page.ends_with("</script></body></html>"));
    EXPECT_NE(page.find("<div id=\"report-app\" hidden></div><div id=\"report-fallback\"><header><a class=brand href=\"" +
                        prefix + "index.html\">quarrow</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<footer>Coverage reflects the recorded run. Source text is read at export time.</footer>"
                        "</main></div><script type=\"application/json\" id=\"coverage-data\">"),
              std::string::npos);
    // Two deferred assets and the data block make three. A fourth would mean that markup from a
    // name or a source line got through unescaped.
    EXPECT_EQ(Count(page, "<script"), 3u);
    EXPECT_EQ(Count(page, "</script>"), 3u);
    EXPECT_NE(page.find("<script defer src=\"" + prefix + "navigation.js\"></script><script defer src=\"" + prefix +
                        "coverage.js\"></script>"),
              std::string::npos);
    const size_t data = page.find("id=\"coverage-data\">");
    // ASSERT leaves only this function, not the calling test. It is needed here because the
    // offsets below make no sense without a match.
    ASSERT_NE(data, std::string::npos);
    // 19 is the length of the marker id="coverage-data"> and 23 that of the closing
    // "</script></body></html>". What lies between them is the JSON alone.
    const std::string json = page.substr(data + 19, page.size() - data - 19 - 23);
    EXPECT_EQ(json.find('<'), std::string::npos) << "the data block holds no '<'";
    EXPECT_NO_THROW((void)nlohmann::json::parse(json));
}

// A Unix path as Wine sees it on drive Z:.
fs::path UnixToWindows(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return fs::path(Utils::FromUtf8("Z:" + path));
}

// Gives each test its own temporary folder. out() only names the report folder below it; creating
// that folder is left to the writer, and one test checks that it is absent after an early failure.
struct Written {
    TempDir dir{L"quarrow-html"};
    fs::path out() const { return dir.Path() / L"report"; }
};

} // namespace

// Checks the text helpers on their own, without a database or files, so that a wrong escape or
// rounding shows up here before it shows up in a whole page.
TEST(HtmlReportText, EscapingPercentagesAndJson)
{
    // The five markup characters are replaced, while a control byte and the two UTF-8 bytes of a
    // letter pass through untouched.
    EXPECT_EQ(HtmlReportWriter::EscapeHtml("<b>&\"'x\x01\xc3\xb6"), "&lt;b&gt;&amp;&quot;&#39;x\x01\xc3\xb6");
    // One decimal, rounded: 2 of 3 gives 66.7%. 1234567 of 1234568 rounds up to 100.0% although a
    // line is missing, so the counts beside it matter. A total of 0 gives N/A and not a division
    // by zero.
    const struct {
        uint64_t hit, total;
        const char* cell;
    } cells[] = {
        {2, 3, "66.7% <small>2 / 3</small>"},   {1, 3, "33.3% <small>1 / 3</small>"},
        {2, 2, "100.0% <small>2 / 2</small>"},  {0, 5, "0.0% <small>0 / 5</small>"},
        {0, 0, "<span class=muted>N/A</span> <small>0 / 0</small>"},
        {1234567, 1234568, "100.0% <small>1234567 / 1234568</small>"},
    };
    for (const auto& c : cells)
        EXPECT_EQ(HtmlReportWriter::FormatPercentCell(c.hit, c.total), c.cell);

    // Only '<' needs the escape; '>' and '&' stay readable.
    EXPECT_EQ(Output::EscapeJson("</script><b>"), "\"\\u003c/script>\\u003cb>\"");
    EXPECT_EQ(Output::EscapeJson("operator<=>"), "\"operator\\u003c=>\"");
    // The literal is split because a hex escape takes as many hex digits as follow, and the 'e' of
    // "e.c" would be read as one. The same goes for "\xff" "b" below.
    EXPECT_EQ(Output::EscapeJson("Gr\xc3\xb6\xc3\x9f" "e.c"), "\"Gr\\u00f6\\u00dfe.c\"");
    // 0xff can't occur in UTF-8, so it becomes the replacement character U+FFFD and the export
    // goes on.
    EXPECT_EQ(Output::EscapeJson("a\xff" "b"), "\"a\\ufffdb\"");
    // A character above U+FFFF is written as a surrogate pair, 0x7f is escaped, and the slash is
    // left alone.
    EXPECT_EQ(Output::EscapeJson("\xf0\x9f\x98\x80/\x7f\t&>"), "\"\\ud83d\\ude00/\\u007f\\t&>\"");
    // The values are lines, hit lines, functions and hit functions, in that order. The JSON has
    // its keys in alphabetical order instead, as nlohmann::json sorts them.
    Output::HtmlReportSummary s{4, 3, 2, 1};
    EXPECT_EQ(Output::EscapeJson(Output::SummaryJson(s)), R"({"functions":2,"hitFunctions":1,"hitLines":3,"lines":4})");
    // Adds into the first argument: 4 + 1 lines and 1 + 1 hit functions.
    Output::AddSummary(s, {1, 1, 1, 1});
    EXPECT_EQ(s.lines, 5u);
    EXPECT_EQ(s.hitFunctions, 2u);

    HtmlReportWriter::LineTable table;
    table[2] = {"f", 2, -1, true}; // 2^64 - 1 hits, as SQLite hands it over
    table[3] = {"f", 3, 0, true};
    // AppendSourceLine adds each line twice, as a table row to the page and as an object to this
    // array, so both must agree afterwards.
    nlohmann::json document = {{"lines", nlohmann::json::array()}};
    std::string page;
    HtmlReportWriter::AppendSourceLine(table, document, page, 1, "<i>");
    HtmlReportWriter::AppendSourceLine(table, document, page, 2, "x");
    HtmlReportWriter::AppendSourceLine(table, document, page, 3, "y");
    EXPECT_EQ(page, "<tr id=\"L1\" class=\"neutral\"><td class=number><a href=\"#L1\">1</a></td><td class=count></td>"
                    "<td><pre>&lt;i&gt;</pre></td></tr>"
                    "<tr id=\"L2\" class=\"hit\"><td class=number><a href=\"#L2\">2</a></td><td class=count>+ "
                    "18446744073709551615</td><td><pre>x</pre></td></tr>"
                    "<tr id=\"L3\" class=\"miss\"><td class=number><a href=\"#L3\">3</a></td><td class=count>\u2212 0"
                    "</td><td><pre>y</pre></td></tr>");
    // Hit counts are JSON strings because a JavaScript number is exact only up to 2^53 and would
    // round 18446744073709551615.
    EXPECT_EQ(Output::EscapeJson(document["lines"]),
              R"([{"hits":null,"number":1,"text":"\u003ci>"},{"hits":"18446744073709551615","number":2,"text":"x"},)"
              R"({"hits":"0","number":3,"text":"y"}])");
}

// An empty result means that no source path could be formed. With a source root set, the recorded
// absolute path is not used as a fallback.
TEST(HtmlReportText, SourcePathResolution)
{
    HtmlReportOptions noRoot;
    // Without a root the recorded path is taken as it is, and the relative path plays no part.
    EXPECT_EQ(HtmlReportWriter::ResolveSourcePath({"C:\\src\\a.c", std::string("a.c"), std::nullopt}, noRoot),
              fs::path(L"C:\\src\\a.c"));

    HtmlReportOptions withRoot;
    withRoot.sourceRoot = L"D:\\checkout";
    // The relative path is normalized before it is joined to the root: "./a/../b.c" becomes "b.c".
    // Refused are paths that climb out of the root, such as "a/../../x.c", those with a root or a
    // drive of their own, a missing or empty one, and "a/..", which names the root folder itself.
    const struct {
        std::string path;
        std::optional<std::string> relative;
        std::wstring expected;
    } cases[] = {
        {"C:\\src\\b.c", std::string("./a/../b.c"), L"D:\\checkout\\b.c"},
        {"C:\\src\\lib\\a.c", std::string("lib/a.c"), L"D:\\checkout\\lib\\a.c"},
        {"C:\\x.c", std::string("../x.c"), L""},
        {"C:\\x.c", std::string("a/../../x.c"), L""},
        {"C:\\x.c", std::nullopt, L""},
        {"x.c", std::string("\\x.c"), L""},
        {"x.c", std::string("C:x.c"), L""},
        {"x.c", std::string(""), L""},
        {"x.c", std::string("a/.."), L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HtmlReportWriter::ResolveSourcePath({c.path, c.relative, std::nullopt}, withRoot).wstring(),
                  c.expected)
            << c.path << " / " << c.relative.value_or("(none)");
    }
}

// Exports five small files, each with a different edge case, and compares the results with exact
// text. The numbers expected further down all follow from the hits listed in the file table, so a
// change there changes many of them.
TEST(HtmlReportFiles, LayoutPagesAndRepeatRuns)
{
    Written w;
    const fs::path src = w.dir.Path() / L"src";
    // CRLF line ends, markup in the text, a last line without a line feed.
    HtmlFixtures::WriteText(src / L"lib" / L"a.c", "int a;\r\n<b>&\r\n\r\nint f(void)\r\n{ return 1; }");
    HtmlFixtures::WriteText(src / L"lib" / L"b.c", "x\ny\n");
    HtmlFixtures::WriteText(src / L"empty.c", "");
    // The text holds a valid two-byte letter followed by a byte that is not UTF-8, which is
    // expected as U+FFFD in the data script.
    HtmlFixtures::WriteText(src / L"Gr\u00f6\u00dfe.c", "// \xc3\xa4\xff\n");
    const std::string root = Utf8(src);
    const std::vector<File> files = {
        {root + "\\lib\\a.c", std::string("lib\\a.c"),
         {{"f", {{4, 3}, {5, 3}}}, {"operator<=>", {{2, 0}}}, {"far", {{9, 0}}}}},
        {root + "\\lib\\b.c", std::string("lib/b.c"), {{"g", {{1, 1}, {2, 0}}}}},
        {root + "\\empty.c", std::string("empty.c"), {{"e", {{3, 2}}}}},
        {root + "\\Gr\xc3\xb6\xc3\x9f" "e.c", std::nullopt, {{"h", {{1, 0}}}}},
        {root + "\\missing\\gone.c", std::string("missing/gone.c"), {{"gone", {{7, 0}, {2, 5}}}}},
    };
    Database::CoverageDatabase database;
    ASSERT_TRUE(database.Create(L":memory:"));
    std::string fillError;
    ASSERT_TRUE(HtmlFixtures::Fill(database, files, &fillError)) << fillError;

    HtmlReportOptions options;
    options.title = "Nightly <run> & \"more\"";
    // Starts with old text to show that a successful run clears the error.
    std::string error = "stale";
    ASSERT_TRUE(HtmlReportWriter::Write(error, database, w.out().wstring(), options)) << error;
    EXPECT_EQ(error, "");

    // Layout and names: sorted by recorded path, byte by byte.
    const std::map<std::string, std::string> first = Snapshot(w.out());
    // The map is already sorted by name, so the expected list can be written in plain byte order.
    std::vector<std::string> names;
    for (const auto& [name, text] : first)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "coverage.css", "coverage.js", "data\\file-1.js", "data\\file-2.js", "data\\file-3.js",
                         "data\\file-4.js", "data\\file-5.js", "files\\file-1.html", "files\\file-2.html",
                         "files\\file-3.html", "files\\file-4.html", "files\\file-5.html", "index.html",
                         "licenses.txt", "navigation.js"}));
    EXPECT_EQ(first.at("coverage.css"), Joined(Output::HtmlReportAssets::CoverageCss()));
    EXPECT_EQ(first.at("coverage.js"), Joined(Output::HtmlReportAssets::CoverageJs()));
    EXPECT_EQ(first.at("licenses.txt"), Joined(Output::HtmlReportAssets::Licenses()));
    // Every piece but the last must have the full PieceSize; the last one may be shorter.
    for (auto pieces : {Output::HtmlReportAssets::CoverageCss(), Output::HtmlReportAssets::CoverageJs(),
                        Output::HtmlReportAssets::Licenses()}) {
        ASSERT_FALSE(pieces.empty());
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i + 1 < pieces.size())
                EXPECT_EQ(pieces[i].size(), Output::HtmlReportAssets::PieceSize);
            else
                EXPECT_LE(pieces[i].size(), Output::HtmlReportAssets::PieceSize);
        }
    }

    // Writing order: Größe.c (0x47) < empty.c < lib\a.c < lib\b.c < missing\gone.c
    const std::string nav = first.at("navigation.js");
    EXPECT_EQ(nav.rfind("window.quarrowNavigation = [{\"directory\":\"", 0), 0u);
    EXPECT_TRUE(nav.ends_with("];\n"));
    // 27 is the length of "window.quarrowNavigation = ", and 29 adds the closing ";" and line
    // feed. The rest must parse as a JSON array.
    const nlohmann::json navigation = nlohmann::json::parse(nav.substr(27, nav.size() - 29));
    ASSERT_EQ(navigation.size(), 5u);
    // Pairs of display name and directory. The empty directory of the first entry is a placeholder
    // and is not compared, since that file lies directly in the temporary source folder.
    const std::vector<std::pair<std::string, std::string>> expectedNames = {
        {root + "/Gr\xc3\xb6\xc3\x9f" "e.c", ""}, {"empty.c", "."}, {"lib/a.c", "lib"}, {"lib/b.c", "lib"},
        {"missing/gone.c", "missing"}};
    for (size_t i = 0; i < 5; ++i) {
        std::string expectedName = expectedNames[i].first;
        std::replace(expectedName.begin(), expectedName.end(), '\\', '/');
        EXPECT_EQ(navigation[i]["name"], expectedName);
        EXPECT_EQ(navigation[i]["href"], "files/file-" + std::to_string(i + 1) + ".html");
        if (i > 0)
            EXPECT_EQ(navigation[i]["directory"], expectedNames[i].second);
    }
    // A recorded path only: its display path is the recorded one with '/' separators; the
    // non-ASCII letters are escaped in JSON while the page keeps the UTF-8 bytes.
    EXPECT_NE(nav.find("Gr\\u00f6\\u00dfe.c"), std::string::npos);
    EXPECT_NE(first.at("files\\file-1.html").find("Gr\xc3\xb6\xc3\x9f" "e.c \u00b7 quarrow</title>"), std::string::npos);
    EXPECT_NE(first.at("data\\file-1.js").find("\"text\":\"// \\u00e4\\ufffd\""), std::string::npos);

    // lib\a.c is page 3: CRLF removed, markup escaped, the last line kept, placeholders after it.
    const std::string a = first.at("files\\file-3.html");
    ExpectCompletePage(a, "../");
    // Pages lie one folder below the index, so their links to the shared files start with "../".
    EXPECT_NE(a.find("<title>lib/a.c \u00b7 quarrow</title><link rel=stylesheet href=\"../coverage.css\">"),
              std::string::npos);
    // Recorded lines are 2, 4, 5 and 9, of which 4 and 5 were hit: 2 of 4. Of the three functions
    // only f ran.
    EXPECT_NE(a.find("</header><main><h1>lib/a.c</h1><a href=../index.html>\u2190 All files</a><div class=cards>"
                     "<div class=card>Line coverage<strong>50.0% <small>2 / 4</small></strong></div>"
                     "<div class=card>Function coverage<strong>33.3% <small>1 / 3</small></strong></div>"
                     "<div class=card>Uncovered lines<strong>2</strong></div></div>"
                     "<details><summary>Functions (3)</summary>"),
              std::string::npos);
    // Functions are listed by line, not in recorded order, and each name links to the row of its
    // line.
    EXPECT_NE(a.find("<tr><td><a href=\"#L2\">operator&lt;=&gt;</a></td><td>0</td></tr>"), std::string::npos);
    EXPECT_NE(a.find("<tbody><tr id=\"L1\" class=\"neutral\"><td class=number><a href=\"#L1\">1</a></td>"
                     "<td class=count></td><td><pre>int a;</pre></td></tr>"
                     "<tr id=\"L2\" class=\"miss\"><td class=number><a href=\"#L2\">2</a></td>"
                     "<td class=count>\u2212 0</td><td><pre>&lt;b&gt;&amp;</pre></td></tr>"
                     "<tr id=\"L3\" class=\"neutral\"><td class=number><a href=\"#L3\">3</a></td>"
                     "<td class=count></td><td><pre></pre></td></tr>"
                     "<tr id=\"L4\" class=\"hit\"><td class=number><a href=\"#L4\">4</a></td>"
                     "<td class=count>+ 3</td><td><pre>int f(void)</pre></td></tr>"
                     "<tr id=\"L5\" class=\"hit\"><td class=number><a href=\"#L5\">5</a></td>"
                     "<td class=count>+ 3</td><td><pre>{ return 1; }</pre></td></tr>"
                     "<tr id=\"L9\" class=\"miss\"><td class=number><a href=\"#L9\">9</a></td>"
                     "<td class=count>\u2212 0</td><td><pre>[Line beyond current source]</pre></td></tr>"
                     "</tbody></table></div>"),
              std::string::npos);
    // A line beyond the end of the source doesn't count as an unavailable source, so there is no
    // notice.
    EXPECT_EQ(a.find("notice"), std::string::npos);

    const std::string aScript = first.at("data\\file-3.js");
    // The script calls a function with the page's address first, then the document with the page's
    // data.
    EXPECT_EQ(aScript.rfind("window.quarrowSource(\"files/file-3.html\",{\"available\":true,\"functions\":[{\"hits\":\"0\",\"line\":2,"
                            "\"name\":\"operator\\u003c=>\"},{\"hits\":\"3\",\"line\":4,\"name\":\"f\"},", 0),
              0u) << aScript.substr(0, 120);
    EXPECT_TRUE(aScript.ends_with("});\n"));
    // The first comma ends the address argument, which holds none itself. The last three
    // characters, ");" and the line feed, are cut off to leave the JSON.
    const size_t comma = aScript.find(',');
    const nlohmann::json aDoc = nlohmann::json::parse(aScript.substr(comma + 1, aScript.size() - comma - 1 - 3));
    EXPECT_EQ(aDoc["kind"], "source");
    EXPECT_EQ(aDoc["href"], "files/file-3.html");
    EXPECT_EQ(aDoc["title"], options.title);
    EXPECT_EQ(aDoc["name"], "lib/a.c");
    EXPECT_EQ(aDoc["lines"].size(), 6u);
    EXPECT_EQ(aDoc["lines"][1]["text"], "<b>&");
    EXPECT_NE(aScript.find("\\u003cb>&"), std::string::npos);
    EXPECT_EQ(aDoc["functions"][0]["name"], "operator<=>");
    EXPECT_EQ(aDoc["functions"][2]["name"], "far");
    EXPECT_EQ(aDoc["functions"][2]["line"], 9);
    // The embedded document is the same document.
    const size_t data = a.find("id=\"coverage-data\">") + 19;
    EXPECT_EQ(nlohmann::json::parse(a.substr(data, a.size() - data - 23)), aDoc);

    // An empty source that opens: placeholders only, still available.
    const std::string emptyPage = first.at("files\\file-2.html");
    EXPECT_NE(emptyPage.find("<tbody><tr id=\"L3\" class=\"hit\"><td class=number><a href=\"#L3\">3</a></td><td "
                             "class=count>+ 2</td><td><pre>[Line beyond current source]</pre></td></tr></tbody>"),
              std::string::npos);
    // Available means that the file could be opened, not that it held any text.
    EXPECT_NE(first.at("data\\file-2.js").find("{\"available\":true,"), std::string::npos);

    // A source that cannot be opened: the notice and one placeholder per recorded line, ascending.
    const std::string gone = first.at("files\\file-5.html");
    EXPECT_NE(gone.find("<p class=notice>Source unavailable. Recorded coverage is shown below. Use --html-source-root "
                        "to locate a moved checkout.</p><div class=toolbar>"),
              std::string::npos);
    EXPECT_NE(gone.find("<tbody><tr id=\"L2\" class=\"hit\"><td class=number><a href=\"#L2\">2</a></td><td "
                        "class=count>+ 5</td><td><pre>[Source unavailable]</pre></td></tr><tr id=\"L7\" "
                        "class=\"miss\"><td class=number><a href=\"#L7\">7</a></td><td class=count>\u2212 0</td><td>"
                        "<pre>[Source unavailable]</pre></td></tr></tbody>"),
              std::string::npos);
    EXPECT_NE(first.at("data\\file-5.js").find("{\"available\":false,"), std::string::npos);

    // The index: title escaped, totals, directory rows (own files only), file rows.
    const std::string index = first.at("index.html");
    ExpectCompletePage(index, "");
    // The title passes through the HTML escape here, while the page script checked above holds it
    // unchanged once parsed.
    EXPECT_NE(index.find("<title>Nightly &lt;run&gt; &amp; &quot;more&quot; \u00b7 quarrow</title>"), std::string::npos);
    // The totals add up all five files: 4 + 1 + 2 + 1 + 2 lines, 5 of them hit. The hit functions
    // are f, e, g and gone. The last counts although its first block has 0 hits, because its other
    // block ran.
    EXPECT_NE(index.find("<h1>Nightly &lt;run&gt; &amp; &quot;more&quot;</h1><p class=muted>Explore coverage, review "
                         "source, and find the paths still untested.</p><div class=cards><div class=card>Line coverage"
                         "<strong>50.0% <small>5 / 10</small></strong></div><div class=card>Function coverage<strong>"
                         "57.1% <small>4 / 7</small></strong></div><div class=card>Uncovered lines<strong>5</strong>"
                         "</div></div><details><summary>Directories (4)</summary>"),
              std::string::npos);
    // The file without a relative path is listed under its full folder, shown with forward
    // slashes.
    const std::string rootDir = [&] {
        std::string d = root;
        std::replace(d.begin(), d.end(), '\\', '/');
        return d;
    }();
    // The "." row holds just empty.c, which lies at the top of the relative paths.
    EXPECT_NE(index.find("<tbody><tr><td>.</td><td>100.0% <small>1 / 1</small></td><td>100.0% <small>1 / 1</small>"
                         "</td></tr><tr><td>" + HtmlReportWriter::EscapeHtml(rootDir) + "</td>"),
              std::string::npos);
    // a.c gives 2 of 4 lines and b.c 1 of 2, so the folder has 3 of 6; its functions are 1 of 3
    // and 1 of 1.
    EXPECT_NE(index.find("<tr><td>lib</td><td>50.0% <small>3 / 6</small></td><td>50.0% <small>2 / 4</small></td></tr>"),
              std::string::npos);
    EXPECT_NE(index.find("<span id=results role=status>5 files shown</span></div><div class=scroll><table id=files>"),
              std::string::npos);
    EXPECT_NE(index.find("<tr data-missing=\"2\"><td><a href=\"files/file-3.html\">lib/a.c</a></td><td>50.0% <small>2 "
                         "/ 4</small></td><td>33.3% <small>1 / 3</small></td></tr>"),
              std::string::npos);
    EXPECT_EQ(index.find("No source files"), std::string::npos);
    const size_t indexData = index.find("id=\"coverage-data\">") + 19;
    const nlohmann::json overview = nlohmann::json::parse(index.substr(indexData, index.size() - indexData - 23));
    EXPECT_EQ(overview["kind"], "overview");
    // The index embeds the same file list that navigation.js holds, so the two can't drift apart.
    EXPECT_EQ(overview["files"], navigation);
    EXPECT_EQ(overview["directories"].size(), 4u);
    EXPECT_EQ(overview["summary"], nlohmann::json::parse(R"({"functions":7,"hitFunctions":4,"hitLines":5,"lines":10})"));
    for (const auto& [name, text] : first) {
        if (name.ends_with(".html") && name != "index.html")
            ExpectCompletePage(text, "../");
    }

    // A second run gives the same bytes.
    ASSERT_TRUE(HtmlReportWriter::Write(error, database, w.out().wstring(), options)) << error;
    EXPECT_EQ(Snapshot(w.out()), first);
}

// Writes a report of ten files, then one of seven and one of none into the same folder. Between
// the runs it adds files whose names come close to a page name, to pin down exactly what the
// clean-up may delete.
TEST(HtmlReportFiles, StalePagesAreRemovedOthersKept)
{
    Written w;
    std::vector<File> ten;
    // f0.c to f9.c become pages 1 to 10. The names sort in the order they are added here.
    for (int i = 0; i < 10; ++i)
        ten.push_back({"C:\\nowhere\\f" + std::to_string(i) + ".c", std::nullopt, {{"f", {{1, 1}}}}});
    Database::CoverageDatabase database;
    ASSERT_TRUE(database.Create(L":memory:"));
    ASSERT_TRUE(HtmlFixtures::Fill(database, ten));
    std::string error;
    ASSERT_TRUE(HtmlReportWriter::Write(error, database, w.out().wstring(), {})) << error;
    ASSERT_TRUE(fs::exists(w.out() / L"files" / L"file-10.html"));

    const fs::path files = w.out() / L"files";
    // None of these matches "file-", a number without a leading zero, and ".html" exactly: they
    // have a zero, a capital letter, another extension, no number or a stray letter.
    for (const wchar_t* keep : {L"file-0.html", L"file-07.html", L"File-11.html", L"file-11.HTML", L"file-9.htm",
                                L"notes.html", L"file-.html", L"file-9x.html", L"file-99999999999999999999.txt"})
        HtmlFixtures::WriteText(files / keep, "keep");
    // The number is too large for 64 bits, yet the name has the form of a page, so it must go. A
    // check that first converted the digits to an integer could miss it.
    HtmlFixtures::WriteText(files / L"file-99999999999999999999.html", "stale");
    // A folder with the name of a page is kept, since the clean-up is for files.
    fs::create_directories(files / L"file-12.html");

    Database::CoverageDatabase seven;
    ASSERT_TRUE(seven.Create(L":memory:"));
    ASSERT_TRUE(HtmlFixtures::Fill(seven, std::vector<File>(ten.begin(), ten.begin() + 7)));
    ASSERT_TRUE(HtmlReportWriter::Write(error, seven, w.out().wstring(), {})) << error;

    // Pages 8 to 10 have no file in the second report, so both the page and its data script must
    // be gone.
    for (int i = 1; i <= 10; ++i) {
        const bool kept = i <= 7;
        EXPECT_EQ(fs::exists(files / ("file-" + std::to_string(i) + ".html")), kept) << i;
        EXPECT_EQ(fs::exists(w.out() / L"data" / ("file-" + std::to_string(i) + ".js")), kept) << i;
    }
    for (const wchar_t* keep : {L"file-0.html", L"file-07.html", L"File-11.html", L"file-11.HTML", L"file-9.htm",
                                L"notes.html", L"file-.html", L"file-9x.html", L"file-99999999999999999999.txt"})
        EXPECT_TRUE(fs::exists(files / keep)) << Utils::ToUtf8(keep);
    EXPECT_FALSE(fs::exists(files / L"file-99999999999999999999.html"));
    EXPECT_TRUE(fs::is_directory(files / L"file-12.html"));

    // An empty database removes every page and data script and says so on the index.
    Database::CoverageDatabase empty;
    ASSERT_TRUE(empty.Create(L":memory:"));
    // Fill is not used here, so Compute has to be called directly.
    ASSERT_TRUE(empty.Compute());
    ASSERT_TRUE(HtmlReportWriter::Write(error, empty, w.out().wstring(), {})) << error;
    for (int i = 1; i <= 7; ++i)
        EXPECT_FALSE(fs::exists(files / ("file-" + std::to_string(i) + ".html"))) << i;
    // The folder itself stays. The files folder can't be checked this way, as the kept names are
    // still in it.
    EXPECT_TRUE(fs::is_empty(w.out() / L"data"));
    EXPECT_EQ(ReadFileText(w.out() / L"navigation.js"), "window.quarrowNavigation = [];\n");
    const std::string index = ReadFileText(w.out() / L"index.html");
    ExpectCompletePage(index, "");
    EXPECT_NE(index.find("<div class=card>Line coverage<strong><span class=muted>N/A</span> <small>0 / 0</small>"
                         "</strong></div><div class=card>Function coverage<strong><span class=muted>N/A</span> "
                         "<small>0 / 0</small></strong></div><div class=card>Uncovered lines<strong>0</strong></div>"),
              std::string::npos);
    EXPECT_NE(index.find("<summary>Directories (0)</summary>"), std::string::npos);
    EXPECT_NE(index.find("0 files shown</span></div><p class=notice>No source files in this coverage database.</p>"),
              std::string::npos);
    // With default options the title is "Coverage report". The empty lists are still written as
    // arrays and the summary as zeros.
    EXPECT_TRUE(index.ends_with(R"({"directories":[],"files":[],"kind":"overview",)"
                                R"("summary":{"functions":0,"hitFunctions":0,"hitLines":0,"lines":0},)"
                                R"("title":"Coverage report"}</script></body></html>)"));
}

// A database read that fails partway (a derived table gone, say) ends the
// export with the reason instead of a report with coverage missing: neither
// navigation.js nor index.html is written, and an earlier run's index stays.
TEST(HtmlReportFiles, DatabaseReadFailuresAreReported)
{
    // Each case drops one table that the export reads. The message must name the missing table
    // after the fixed prefix.
    const struct {
        const char* table;
        const char* error;
    } cases[] = {
        {"files", "Failed to export HTML report: Failed to read the coverage database: no such table: files"},
        {"line_coverage",
         "Failed to export HTML report: Failed to read the coverage database: no such table: line_coverage"},
        {"function_coverage",
         "Failed to export HTML report: Failed to read the coverage database: no such table: function_coverage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        Written w;
        Database::CoverageDatabase database;
        ASSERT_TRUE(database.Create(L":memory:"));
        ASSERT_TRUE(HtmlFixtures::Fill(database, {{"C:\\a.c", std::nullopt, {{"f", {{1, 1}}}}},
                                                  {"C:\\b.c", std::nullopt, {{"g", {{2, 0}}}}}}));
        // With foreign keys on, SQLite first deletes the rows of a dropped table, which can fail
        // while other tables refer to them.
        ASSERT_TRUE(database.Execute(std::string("PRAGMA foreign_keys = OFF; DROP TABLE ") + c.table + ";"))
            << database.LastError();

        std::string error;
        EXPECT_FALSE(HtmlReportWriter::Write(error, database, w.out().wstring(), {}));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fs::exists(w.out() / L"index.html"));
        EXPECT_FALSE(fs::exists(w.out() / L"navigation.js"));
    }

    // Over an earlier report the failed run leaves its index and pages alone.
    Written w;
    Database::CoverageDatabase database;
    ASSERT_TRUE(database.Create(L":memory:"));
    ASSERT_TRUE(HtmlFixtures::Fill(database, {{"C:\\a.c", std::nullopt, {{"f", {{1, 1}}}}}}));
    std::string error;
    ASSERT_TRUE(HtmlReportWriter::Write(error, database, w.out().wstring(), {})) << error;
    // Taken after a good run, so the comparison at the end covers the pages, data scripts and
    // assets as well as the index.
    const std::map<std::string, std::string> before = Snapshot(w.out());
    ASSERT_TRUE(database.Execute("DROP TABLE function_coverage;")) << database.LastError();
    EXPECT_FALSE(HtmlReportWriter::Write(error, database, w.out().wstring(), {}));
    EXPECT_EQ(error,
              "Failed to export HTML report: Failed to read the coverage database: no such table: function_coverage");
    EXPECT_EQ(Snapshot(w.out()), before);
}

// Goes through the failures in the order in which the export can meet them: no open database, no
// output path, folders that can't be made, a page that can't be opened, and links. Each failed
// call must also replace the previous error text.
TEST(HtmlReportFiles, FailuresAreReported)
{
    Written w;
    std::string error = "old";
    Database::CoverageDatabase closed;
    EXPECT_FALSE(HtmlReportWriter::Write(error, closed, w.out().wstring(), {}));
    EXPECT_EQ(error, "Database not open");
    // This check comes before any folder is created, so nothing is left behind.
    EXPECT_FALSE(fs::exists(w.out()));

    Database::CoverageDatabase database;
    ASSERT_TRUE(database.Create(L":memory:"));
    ASSERT_TRUE(HtmlFixtures::Fill(database, {{"C:\\a.c", std::nullopt, {{"f", {{1, 1}}}}}}));
    EXPECT_FALSE(HtmlReportWriter::Write(error, database, L"", {}));
    EXPECT_EQ(error, "HTML output directory must not be empty");

    // The output path is a file: its subfolders cannot be made.
    HtmlFixtures::WriteText(w.dir.Path() / L"plain", "x");
    EXPECT_FALSE(HtmlReportWriter::Write(error, database, (w.dir.Path() / L"plain").wstring(), {}));
    // Only the start is compared, because the rest depends on the temporary path and the system's
    // message.
    EXPECT_EQ(error.rfind("Failed to export HTML report: Cannot create directory ", 0), 0u) << error;

    // A page that cannot be written (a folder in its place) fails after the assets.
    const fs::path blocked = w.dir.Path() / L"blocked";
    fs::create_directories(blocked / L"index.html");
    EXPECT_FALSE(HtmlReportWriter::Write(error, database, blocked.wstring(), {}));
    EXPECT_EQ(error.rfind("Failed to export HTML report: Cannot open ", 0), 0u) << error;
    // The assets are written before the index, so they are present although the run failed.
    EXPECT_TRUE(fs::exists(blocked / L"coverage.js"));

    // out/files as a symbolic link, even to a valid folder, is refused; out itself may be one.
    // The links are made by the test driver (QUARROW_HTML_LINKS): linked/files -> real and
    // linked-out -> real-out.
    const char* links = std::getenv("QUARROW_HTML_LINKS");
    // An unset and an empty variable are treated alike. The checks above have already run at this
    // point; only the link cases are skipped.
    if (!links || !*links)
        GTEST_SKIP() << "QUARROW_HTML_LINKS not set: run through ctest for the symbolic-link cases";
    const fs::path base = UnixToWindows(links);
    const fs::path linked = base / L"linked";
    // Makes sure that the link resolves, so that the refusal below is due to the link and not to a
    // missing folder.
    ASSERT_TRUE(fs::exists(linked / L"files"));
    EXPECT_FALSE(HtmlReportWriter::Write(error, database, linked.wstring(), {}));
    EXPECT_EQ(error, "Failed to export HTML report: Report source directories must not be symbolic links");
    // The refusal comes before the first asset is written, and the folder behind the link stays
    // empty.
    EXPECT_FALSE(fs::exists(linked / L"coverage.js"));
    EXPECT_TRUE(fs::is_empty(base / L"real"));

    EXPECT_TRUE(HtmlReportWriter::Write(error, database, (base / L"linked-out").wstring(), {})) << error;
    // Page 1 must turn up in the folder that the link points to.
    EXPECT_TRUE(fs::exists(base / L"real-out" / L"files" / L"file-1.html"));

    // Stale-page clean-up leaves linked entries alone, even when they look like pages.
    EXPECT_TRUE(fs::exists(base / L"real-out" / L"files" / L"file-5.html"));
    EXPECT_TRUE(fs::exists(base / L"page-target.html"));
}
