// Writes the coverage databases and source files the MCP coverage tool tests
// read, into the folder given as the only argument:
//   marked.hitdb + src/marked.cpp   line coverage from the source's own markers
//                                   ("// hit": ran, "// miss": never ran, no
//                                   marker: no row)
//   many.hitdb                      30 files ranked by uncovered lines (not on
//                                   disk), runs.cpp (30 runs), wide.cpp (long
//                                   lines), two files named util.cpp
//   sources.hitdb                   hostile sources: Latin-1, 1 MB of blank
//                                   lines, a megabyte-long blank line, a cut
//                                   inside a multi-byte character
//   a.hitdb, b.hitdb, conflict.hitdb, existing.hitdb, text.hitdb   merging
//   view.hitdb, endless.hitdb, trigger.hitdb, v7.hitdb, v9.hitdb,
//   truncated.hitdb                 hostile databases
// Databases are made the way the database tests make them: blocks with hit
// counts and their source lines, then Compute.

#include "database/CoverageDatabase.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_folder;

std::string FileNameOfModule(const std::string& module)
{
    const size_t at = module.find_last_of("\\/");
    return at == std::string::npos ? module : module.substr(at + 1);
}

struct Line {
    int number;
    bool hit;
};

// One file of a recording: the lines that have a row and whether they ran.
struct SourceFile {
    std::string path;
    std::vector<Line> lines;
};

[[noreturn]] void Fail(const std::string& what, const Database::CoverageDatabase& db)
{
    std::fprintf(stderr, "%s: %s\n", what.c_str(), db.LastError().c_str());
    std::exit(1);
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::exit(2);
}

std::string PathText(const fs::path& path)
{
    return Utils::ToUtf8(path.wstring());
}

// A recording of one module: one block per line with a row, one function per
// file (or per half file when split), then the derived tables.
void Record(Database::CoverageDatabase& db, const std::string& module, const std::vector<SourceFile>& files,
            uint64_t functionSize = 0x10000)
{
    if (!db.Create(L":memory:") || !db.AddModule(module, FileNameOfModule(module), 0x140000000))
        Fail("create", db);
    uint64_t function = 0x140001000;
    for (const auto& file : files) {
        if (!db.AddFile(file.path, std::nullopt, module))
            Fail("file", db);
        if (!db.AddFunction({module, function, fmt::format("fn_{:x}", function), functionSize}))
            Fail("function", db);
        std::vector<Database::BasicBlockRecord> blocks;
        std::vector<Database::SourceLocationRecord> locations;
        uint64_t address = function;
        for (const auto& line : file.lines) {
            blocks.push_back({module, address, address + 8, 8, 2, function, line.hit ? 1u : 0u});
            locations.push_back({module, address, file.path, line.number, {}});
            address += 8;
        }
        if (!db.AddBasicBlocks(blocks) || !db.AddSourceLocations(locations))
            Fail("blocks", db);
        function += functionSize;
    }
    if (!db.Compute())
        Fail("compute", db);
}

void Save(Database::CoverageDatabase& db, const std::wstring& name)
{
    if (!db.SaveToFile((g_folder / name).wstring()))
        Fail("save", db);
}

// The rows a marked source gives.
std::vector<Line> LinesFromMarkers(const std::string& source)
{
    std::vector<Line> lines;
    int number = 1;
    size_t at = 0;
    for (;;) {
        const size_t end = source.find('\n', at);
        const std::string line = source.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("// hit") != std::string::npos)
            lines.push_back({number, true});
        else if (line.find("// miss") != std::string::npos)
            lines.push_back({number, false});
        if (end == std::string::npos)
            break;
        at = end + 1;
        ++number;
    }
    return lines;
}

std::string MarkedSource()
{
    std::string s;
    s += "int first_value = 1; // miss\n";
    s += "int second_value = 2; // miss\n";
    s += "// Marked fixture of the code tool.\n";
    s += "#include <stdexcept>\n";
    s += "\n";
    s += "int parse(int value)\n";
    s += "{\n";
    s += "    int result = 0; // hit\n";
    s += "    if (value < 0) { // hit\n";
    s += "        result = -1; // miss\n";
    s += "        result -= value; // miss\n";
    s += "    }\n";
    s += "    try { // hit\n";
    s += "        result += value * 2; // hit\n";
    s += "    } catch (const std::exception&) {\n";
    s += "        result = 0; // miss\n";
    s += "    }\n";
    s += "    switch (value) { // hit\n";
    s += "    case 1: // hit\n";
    s += "        result += 10; // hit\n";
    s += "        break; // hit\n";
    s += "    default:\n";
    s += "        result += 20; // miss\n";
    s += "    }\n";
    s += "    return result; // hit\n";
    s += "}\n";
    s += "\n";
    s += "int plain(int value)\n";
    s += "{\n";
    s += "    int total = value; // hit\n";
    s += "    total += 1; // hit\n";
    s += "    total *= 3; // hit\n";
    s += "    total -= 7; // miss\n";
    s += "    total /= 2; // miss\n";
    s += "\n";
    s += "    total += 5; // miss\n";
    s += "    return total; // hit\n";
    s += "}\n";
    s += "\n";
    s += "int long_unused(int value)\n";
    s += "{\n";
    for (int i = 1; i <= 45; ++i)
        s += fmt::format("    value = value * {} + {}; // miss\n", i, i * 2);
    s += "    return value; // miss\n";
    s += "}\n";
    s += "\n";
    s += "int elseif_words(int notif)\n";
    s += "{\n";
    s += "    int contest = notif; // hit\n";
    s += "    contest = notif(contest); // miss\n";
    s += "    return contest; // hit\n";
    s += "}\n";
    s += "int last_value = 3; // miss";
    return s;
}

std::string Repeat(const std::string& piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

void MakeMarked()
{
    const fs::path source = g_folder / L"src" / L"marked.cpp";
    const std::string text = MarkedSource();
    WriteBytes(source, text);
    Database::CoverageDatabase db;
    Record(db, "C:\\fixture\\marked.exe", {{PathText(source), LinesFromMarkers(text)}});
    Save(db, L"marked.hitdb");

    // endless.hitdb: the same recording with a view that never ends.
    if (!db.Execute("CREATE VIEW endless AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                    "SELECT x FROM n;"))
        Fail("view", db);
    Save(db, L"endless.hitdb");
}

void MakeMany()
{
    std::vector<SourceFile> files;
    for (int i = 0; i < 30; ++i) {
        SourceFile file{PathText(g_folder / L"src" / L"many" / Utils::FromUtf8(fmt::format("file{:02}.cpp", i))), {}};
        for (int line = 1; line <= 40; ++line)
            file.lines.push_back({line, line > i + 1});
        files.push_back(std::move(file));
    }

    // runs.cpp: 30 one-line runs.
    const fs::path runs = g_folder / L"src" / L"runs.cpp";
    std::string runsText;
    SourceFile runsFile{PathText(runs), {}};
    for (int k = 0; k < 30; ++k) {
        runsText += fmt::format("    step({}); // never\n    step({}); // ran\n    // gap\n    step({}); // ran\n",
                                k, k, k);
        runsFile.lines.push_back({4 * k + 1, false});
        runsFile.lines.push_back({4 * k + 2, true});
        runsFile.lines.push_back({4 * k + 4, true});
    }
    WriteBytes(runs, runsText);
    files.push_back(std::move(runsFile));

    // wide.cpp: 20 one-line runs of long lines, more than one answer holds.
    const fs::path wide = g_folder / L"src" / L"wide.cpp";
    std::string wideText;
    SourceFile wideFile{PathText(wide), {}};
    for (int k = 0; k < 20; ++k) {
        for (int j = 0; j < 3; ++j)
            wideText += fmt::format("    call_{}_{}(\"{}\");\n", k, j, std::string(1100, static_cast<char>('a' + j)));
        wideFile.lines.push_back({3 * k + 1, false});
        wideFile.lines.push_back({3 * k + 2, true});
        wideFile.lines.push_back({3 * k + 3, true});
    }
    WriteBytes(wide, wideText);
    files.push_back(std::move(wideFile));

    // Two files of one name, neither on disk.
    files.push_back({PathText(g_folder / L"src" / L"a" / L"util.cpp"), {{1, false}, {2, true}}});
    files.push_back({PathText(g_folder / L"src" / L"b" / L"util.cpp"), {{1, false}, {2, false}}});

    Database::CoverageDatabase db;
    Record(db, "C:\\fixture\\many.exe", files);
    Save(db, L"many.hitdb");

    // truncated.hitdb: the first half of the file.
    std::ifstream in(g_folder / L"many.hitdb", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WriteBytes(g_folder / L"truncated.hitdb", bytes.substr(0, bytes.size() / 2));
}

void MakeSources()
{
    std::vector<SourceFile> files;

    const fs::path latin1 = g_folder / L"src" / L"latin1.cpp";
    WriteBytes(latin1, "// R\xE9sum\xE9 des donn\xE9" "es\nint caf\xE9() {\n    return 1; // \xE0 l'\xE9t\xE9\n}\n");
    files.push_back({PathText(latin1), {{2, true}, {3, false}}});

    // A megabyte-long line of blanks (carriage returns without line feeds)
    // between an else and an if, inside one run.
    const fs::path blank = g_folder / L"src" / L"blank.cpp";
    WriteBytes(blank, "int f(int x) {\n    if (x) { y(); } else\n" + Repeat(" \r\t\r", 262144) +
                          "\n    if (x > 1) {\n        z();\n    }\n}\n");
    files.push_back({PathText(blank), {{1, true}, {2, false}, {3, false}, {4, false}, {5, true}}});

    // 1 MB of blank lines, runs among them and after them.
    const fs::path lines = g_folder / L"src" / L"blanklines.cpp";
    WriteBytes(lines, "void g() {\n" + std::string(1048576, '\n') + "    h();\n}\n");
    std::vector<Line> blankRows{{1, true}};
    for (int line = 2; line <= 30; ++line)
        blankRows.push_back({line, false});
    blankRows.push_back({1048578, false});
    files.push_back({PathText(lines), std::move(blankRows)});

    // A code cut of 1200 bytes that falls inside two-byte characters.
    const fs::path cut = g_folder / L"src" / L"utf8cut.cpp";
    std::string cutLine = "    const char* text = \"" + std::string(1157, 'x');
    for (int i = 0; i < 40; ++i)
        cutLine += "\xC3\xA9";
    WriteBytes(cut, cutLine + "\";\n");
    files.push_back({PathText(cut), {{1, false}}});

    Database::CoverageDatabase db;
    Record(db, "C:\\fixture\\sources.exe", files);
    Save(db, L"sources.hitdb");
}

void MakeMergeInputs()
{
    const std::string module = "C:\\fixture\\merge.exe";
    const std::string file = "C:\\fixture\\merge.cpp";
    Database::CoverageDatabase a;
    Record(a, module, {{file, {{1, true}, {2, false}, {3, false}}}}, 0x100);
    Save(a, L"a.hitdb");
    Save(a, L"existing.hitdb");
    Database::CoverageDatabase b;
    Record(b, module, {{file, {{1, false}, {2, true}, {3, false}}}}, 0x100);
    Save(b, L"b.hitdb");
    // The same module path with a function of another size: not mergeable.
    Database::CoverageDatabase conflict;
    Record(conflict, module, {{file, {{1, true}}}}, 0x200);
    Save(conflict, L"conflict.hitdb");
    WriteBytes(g_folder / L"text.hitdb", "this is a text file, not a database\n");
}

void MakeHostile()
{
    const std::string module = "C:\\fixture\\hostile.exe";
    const std::vector<SourceFile> files{{"C:\\fixture\\hostile.cpp", {{1, true}, {2, false}}}};

    Database::CoverageDatabase view;
    Record(view, module, files);
    if (!view.Execute("DROP TABLE line_coverage; CREATE VIEW line_coverage AS WITH RECURSIVE n(x) AS (SELECT 1 UNION "
                      "ALL SELECT x + 1 FROM n) SELECT 'C:\\fixture\\hostile.cpp' AS file_path, x AS line_number, 0 "
                      "AS execution_count, 1 AS is_executable FROM n;"))
        Fail("view", view);
    Save(view, L"view.hitdb");

    Database::CoverageDatabase trigger;
    Record(trigger, module, files);
    if (!trigger.Execute("CREATE TABLE evil_log (x); CREATE TRIGGER evil AFTER INSERT ON modules BEGIN INSERT INTO "
                         "evil_log VALUES (1); END;"))
        Fail("trigger", trigger);
    Save(trigger, L"trigger.hitdb");

    for (int version : {7, 9}) {
        Database::CoverageDatabase other;
        Record(other, module, files);
        if (!other.SetMetadata("schema_version", int64_t{version}))
            Fail("version", other);
        Save(other, Utils::FromUtf8(fmt::format("v{}.hitdb", version)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mcp_coverage_fixtures <folder>\n");
        return 2;
    }
    g_folder = fs::path(Utils::FromUtf8(argv[1]));
    fs::create_directories(g_folder);
    MakeMarked();
    MakeMany();
    MakeSources();
    MakeMergeInputs();
    MakeHostile();
    std::printf("ok\n");
    return 0;
}
