/*
 * Supplies the export tests with hand-written coverage recordings and loads them into databases. A
 * recording is plain data: modules with functions and blocks, and the files their lines refer to;
 * Fill turns it into rows, and the caller must then run Compute before reading totals, as Write
 * does. The output directory is kept in two spellings, a Unix path that goes into the recorded
 * names and the matching Windows path used to write files, and both derive from OutDirUnix so that
 * they name the same place.
 */
#include "ExportFixtures.h"

#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <unordered_map>

namespace ExportFixtures {

// The ASSERT macros need a function that returns void, and a failure leaves this function but not
// the calling test. Rows that others refer to by path or address go in first: modules and
// functions, then blocks and hits, then files, and source locations last.
void Fill(Database::CoverageDatabase& database, const Recording& recording)
{
    if (recording.sourceRoot)
        ASSERT_TRUE(database.SetMetadata("source_root", *recording.sourceRoot)) << database.LastError();
    for (const Module& module : recording.modules) {
        // Accepts both separators: C:\app\app.exe gives app.exe, and a path without a separator is
        // its own name.
        const auto slash = module.path.find_last_of("\\/");
        const std::string name = slash == std::string::npos ? module.path : module.path.substr(slash + 1);
        ASSERT_TRUE(database.AddModule(module.path, name, module.imageBase, module.sourceRoot, module.build))
            << database.LastError();
        for (const Function& function : module.functions) {
            ASSERT_TRUE(database.AddFunction({module.path, function.start, function.name, function.size}))
                << database.LastError();
        }
    }
    for (const Module& module : recording.modules) {
        std::vector<Database::BasicBlockRecord> blocks;
        std::unordered_map<uint64_t, uint64_t> hits;
        for (const Function& function : module.functions) {
            for (const Block& block : function.blocks) {
                // Block offsets are relative to their function, while the rows and the hit map use
                // the sum. The second block of twice starts at 0x140001000 + 0x10 = 0x140001010.
                const uint64_t start = function.start + block.offset;
                blocks.push_back({module.path, start, start + block.size, block.size, 1, function.start, 0});
                // A block without hits stays out of the map but keeps its row and its locations,
                // so its lines still count as valid.
                if (block.hits)
                    hits[start] = block.hits;
            }
        }
        ASSERT_TRUE(database.AddBasicBlocks(blocks)) << database.LastError();
        ASSERT_TRUE(database.RecordCoverageHits(module.path, hits)) << database.LastError();
    }
    for (const File& file : recording.files)
        ASSERT_TRUE(database.AddFile(file.path, file.relativePath, file.modulePath)) << database.LastError();
    std::vector<Database::SourceLocationRecord> locations;
    for (const Module& module : recording.modules) {
        for (const Function& function : module.functions) {
            for (const Block& block : function.blocks) {
                // A block gives one location per line, all at the address of the block's start,
                // which is how its lines come to share one hit count.
                for (const auto& [file, line] : block.lines)
                    locations.push_back({module.path, function.start + block.offset, file, line, {}});
            }
        }
    }
    ASSERT_TRUE(database.AddSourceLocations(locations)) << database.LastError();
}

// Builds the database in memory and saves it after Compute, so the file holds the computed state
// too.
void Write(const Recording& recording, const std::filesystem::path& path)
{
    Database::CoverageDatabase database;
    ASSERT_TRUE(database.Create(L":memory:")) << database.LastError();
    Fill(database, recording);
    ASSERT_TRUE(database.Compute()) << database.LastError();
    ASSERT_TRUE(database.SaveToFile(path.wstring())) << database.LastError();
}

namespace {

std::wstring EnvironmentValue(const wchar_t* name)
{
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
    // Zero means unset or empty. When the buffer is too small the call returns the size it needs,
    // at least 4096 here, so an overlong value is treated as unset instead of being cut.
    if (n == 0 || n >= std::size(buffer))
        return {};
    return std::wstring(buffer, n);
}

} // namespace

// Takes the environment value if it is an absolute Unix path, else falls back to a directory
// beside the program. It creates nothing; OutDir does that.
std::string OutDirUnix()
{
    const std::wstring value = EnvironmentValue(L"QUARROW_EXPORT_OUT");
    if (!value.empty() && value[0] == L'/')
        return Utils::ToUtf8(value);
    // Without the driver: beside the program (a Z: path under Wine).
    std::string program = Utils::ToUtf8((TestSupport::ProgramDir() / L"export-out").wstring());
    for (char& c : program)
        if (c == '\\')
            c = '/';
    // Drops the drive once the separators are slashes: Z:/work/export-out becomes
    // /work/export-out.
    if (program.size() > 2 && program[1] == ':')
        program = program.substr(2);
    return program;
}

std::filesystem::path OutDir()
{
    const std::wstring path = TestSupport::FromUnixPath(Utils::FromUtf8(OutDirUnix()));
    std::filesystem::create_directories(path);
    return path;
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // Makes the parent first, since the fixtures write into src/a and src/b before anything else
    // has created them.
    std::filesystem::create_directories(path.parent_path());
    TestSupport::WriteFileText(path, text);
}

// Writes real sources whose line numbers match the blocks below, so an edit to the text must be
// carried over to them. The hits are chosen, not measured: twice has 3 although main calls it
// once.
Recording WriteReportFixture()
{
    const std::filesystem::path src = OutDir() / L"src";
    WriteText(src / L"main.cpp", "#include \"util.h\"\n"
                                 "int twice(int v)\n"
                                 "{\n"
                                 "    int r = v * 2;\n"
                                 "    return r;\n"
                                 "}\n"
                                 "int main()\n"
                                 "{\n"
                                 "    int x = twice(2);\n"
                                 "    if (x > 10)\n"
                                 "        x = 0;\n"
                                 "    return x;\n"
                                 "}\n");
    WriteText(src / L"a" / L"util.cpp", "int add(int a, int b)\n"
                                        "{\n"
                                        "    return a + b;\n"
                                        "}\n"
                                        "int sub(int a, int b)\n"
                                        "{\n"
                                        "    return a - b;\n"
                                        "}\n");
    WriteText(src / L"b" / L"util.cpp", "int mul(int a, int b)\n"
                                        "{\n"
                                        "    int r = a * b;\n"
                                        "    return r;\n"
                                        "}\n");

    const std::string root = OutDirUnix() + "/src";
    const std::string mainCpp = root + "/main.cpp";
    const std::string aUtil = root + "/a/util.cpp";
    const std::string bUtil = root + "/b/util.cpp";
    Recording r;
    r.sourceRoot = root;
    Module m;
    m.path = "C:\\app\\app.exe";
    // Blocks tile their functions without gaps: main has size 0x30 and three blocks of 0x10, and
    // it starts at 0x140001020, where twice ends. Lines that hold just a brace are not recorded.
    m.functions = {
        {"twice", 0x140001000, 0x20, {{0x0, 0x10, {{mainCpp, 2}, {mainCpp, 4}}, 3}, {0x10, 0x10, {{mainCpp, 5}}, 3}}},
        {"main", 0x140001020, 0x30,
         {{0x0, 0x10, {{mainCpp, 7}, {mainCpp, 9}, {mainCpp, 10}}, 1},
          {0x10, 0x10, {{mainCpp, 11}}, 0},
          {0x20, 0x10, {{mainCpp, 12}}, 1}}},
        {"add", 0x140001100, 0x10, {{0x0, 0x10, {{aUtil, 1}, {aUtil, 3}}, 0}}},
        {"sub", 0x140001110, 0x10, {{0x0, 0x10, {{aUtil, 5}, {aUtil, 7}}, 5}}},
        {"mul", 0x140001200, 0x20, {{0x0, 0x10, {{bUtil, 1}, {bUtil, 3}}, 2}, {0x10, 0x10, {{bUtil, 4}}, 0}}},
    };
    r.modules.push_back(m);
    r.files = {{mainCpp, "main.cpp", m.path}, {aUtil, "a\\util.cpp", m.path}, {bUtil, "b\\util.cpp", m.path}};
    return r;
}

// These paths exist in the recording alone; no source is written for them. Newlines, an escape, a
// right-to-left override and an invalid UTF-8 byte are put into both file and function names where
// an export might take them for structure.
Recording WriteForgedNamesFixture()
{
    const std::string root = OutDirUnix() + "/src";
    const std::string records = root + "/line1\nSF:/etc/passwd\nend_of_record\x1b[31m.c";
    // The literal is split because a hex escape takes every hex digit that follows: the c of c.exe
    // would become part of \xAE.
    const std::string override = root + "/rtl\xE2\x80\xAE" "c.exe\xFF\tx.c";
    Recording r;
    Module m;
    m.path = "C:\\app\\forged.exe";
    m.functions = {
        {"run\nend_of_record\nSF:/etc/passwd", 0x140001000, 0x10, {{0x0, 0x10, {{records, 1}}, 1}}},
        {"x\r\nFNDA:99,x\x1b]0;title\x07", 0x140001010, 0x10, {{0x0, 0x10, {{records, 3}}, 0}}},
        {"f\xE2\x80\xAEgnp", 0x140001020, 0x10, {{0x0, 0x10, {{override, 2}}, 4}}},
    };
    r.modules.push_back(m);
    r.files = {{records, std::nullopt, m.path}, {override, std::nullopt, m.path}};
    return r;
}

// Call it after Compute. Each row of the file gives the covered count first and then the total.
void WriteExpectedTotals(Database::CoverageDatabase& database, const std::wstring& name)
{
    const Database::CoverageMetrics metrics = database.GetCoverageMetrics();
    WriteText(OutDir() / name,
              "lines " + std::to_string(metrics.covered_lines) + " " + std::to_string(metrics.total_lines) +
                  "\nfunctions " + std::to_string(metrics.covered_functions) + " " +
                  std::to_string(metrics.total_functions) + "\n");
}

} // namespace ExportFixtures
