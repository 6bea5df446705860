// quarrow.exe on modules whose PDB is damaged (copies changed here, record by
// record): the program computes what it computes without quarrow, and the
// database holds exactly the blocks that the code has.
//  - a function's start moved into its own first instruction (measured from
//    its real start) or into a later one (not measured, and named);
//  - the last function's size made 1 MB or 100 MB (bounded to its section
//    and, on x64, by the next code the exception table names);
//  - two functions at one start with different sizes (one function, the
//    longer, and every block has one; the other is named).
// Each in the x64 mingw program damaged_prog, in the library damaged_lib
// selected under `modules:` (damaged_host loads it; the engine plants its
// probes), and in the 32-bit build of damaged_prog (analysed always, run
// where 32-bit programs run). The block starts are read off llvm-objdump's
// listings of the fixtures; the marked lines of the sources give the counts.

#include "CliTestSupport.h"

#include "foundation/Utils.h"
#include "support/FixtureMarks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Contains;
using CliTest::Procedure;
using CliTest::RunQuarrow;

namespace {

// One fixture module whose PDB is damaged.
struct Module {
    const char* name;
    const wchar_t* folder;                // under the fixture folder
    const wchar_t* file;                  // the module whose PDB is changed
    const wchar_t* program;               // what runs
    std::vector<const wchar_t*> beside;   // further files copied beside it
    const char* settings;
    const char* source;                   // its marked source, besides damaged_functions.h
    const char* last;                     // its last function in the PDB
    bool thirtyTwoBit;
    bool exceptionTable;                  // x64: .pdata names every function's code
    // Each function's block starts, as offsets from its start, from
    // `llvm-objdump -d` of the fixture (a branch target and the instruction
    // after a branch begin a block; calls do not end one).
    std::map<std::string, std::vector<uint64_t>> blocks;
};

const char* const kProgramSettings = "coverage:\n  default: {}\n";
const char* const kLibrarySettings = "coverage:\n  default:\n    modules:\n      include: ['*damaged_lib.dll']\n"
                                     "    files:\n      include: ['*damaged_lib.c', '*damaged_functions.h']\n";

const Module kModules[] = {
    {"x64 program", L"", L"damaged_prog.exe", L"damaged_prog.exe", {}, kProgramSettings, "damaged_prog.c", "printf",
     false, true,
     {{"f_alpha", {0x0}},
      {"f_beta", {0x0}},
      {"f_gamma", {0x0, 0x9, 0x13, 0x1B}},
      {"f_delta", {0x0, 0x5, 0xF}},
      {"main", {0x0, 0x21, 0x2C}},
      {"printf", {0x0}}}},
    {"library selected under modules", L"", L"damaged_lib.dll", L"damaged_host.exe", {L"damaged_host.pdb"},
     kLibrarySettings, "damaged_lib.c", "damaged_run", false, true,
     {{"f_alpha", {0x0}},
      {"f_beta", {0x0}},
      {"f_gamma", {0x0, 0x9, 0x13, 0x1B}},
      {"f_delta", {0x0, 0x5, 0xF}},
      {"damaged_run", {0x0}}}},
    {"32-bit program", L"x86", L"damaged_prog.exe", L"damaged_prog.exe", {}, kProgramSettings, "damaged_prog.c",
     "printf", true, false,
     {{"f_alpha", {0x0}},
      {"f_beta", {0x0}},
      {"f_gamma", {0x0, 0x9, 0x16}},
      {"f_delta", {0x0, 0x9, 0x13}},
      {"main", {0x0, 0x1B, 0x2B}},
      {"printf", {0x0}}}},
};

// One damage done to a copy of the module's PDB.
struct Damage {
    const char* name;
    enum Kind { MoveStart, SetLength, SameStart } kind;
    const char* function;   // the record changed ("" for the last function)
    uint32_t value;         // bytes moved, the new length
    const char* other;      // SameStart: the function whose start it takes
    // What is measured: a function dropped, whose blocks the database lacks.
    const char* dropped;
    size_t places;          // "does not match its code at N places"
};

const Damage kDamages[] = {
    // f_gamma begins with a 4-byte instruction (sub rsp, 40; mov eax,
    // [esp+4]); its .pdata entry (x64), main's calls and its line records
    // name its real start.
    {"start inside its own first instruction", Damage::MoveStart, "f_gamma", 3, nullptr, nullptr, 1},
    // Inside the add after the call that a line record of f_gamma begins.
    {"start inside a later instruction", Damage::MoveStart, "f_gamma", 0x10, nullptr, "f_gamma", 1},
    {"last function 1 MB long", Damage::SetLength, "", 0x100000, nullptr, nullptr, 0},
    {"last function 100 MB long", Damage::SetLength, "", 0x6400001, nullptr, nullptr, 0},
    // f_alpha, listed first and shorter, moved to f_gamma's start: f_gamma's
    // last blocks lie past f_alpha's length. f_alpha's own code is named by
    // nothing now: it is not measured, and said.
    {"two functions at one start", Damage::SameStart, "f_alpha", 0, "f_gamma", "f_alpha", 1},
};

fs::path FixtureFile(const Module& module, const wchar_t* name)
{
    return TestSupport::FixturesDir() / module.folder / name;
}

// What the undamaged module has: each function's start and length.
struct Expected {
    std::map<std::string, uint64_t> starts;
    std::map<std::string, uint32_t> lengths;
    std::set<uint64_t> blocks;  // every block start of the functions measured
};

// Copies the module into the folder with a PDB changed by the damage, and
// tells what the database must hold.
Expected DamagedCopy(const Module& module, const Damage& damage, const fs::path& folder)
{
    Expected expected;
    fs::create_directories(folder);
    fs::copy_file(FixtureFile(module, module.file), folder / module.file);
    if (std::wstring(module.program) != module.file)
        fs::copy_file(FixtureFile(module, module.program), folder / module.program);
    for (const wchar_t* name : module.beside)
        fs::copy_file(FixtureFile(module, name), folder / name);
    const std::vector<uint8_t> image = TestSupport::ReadFileBytes(folder / module.file);
    const CliTest::ImageLayout layout = CliTest::ReadLayout(image);
    const fs::path pdbName = fs::path(module.file).replace_extension(L".pdb");
    std::vector<uint8_t> pdb = TestSupport::ReadFileBytes(FixtureFile(module, pdbName.c_str()));

    std::map<std::string, Procedure> procedures;
    for (const auto& [name, offsets] : module.blocks) {
        const std::optional<Procedure> procedure = CliTest::FindProcedure(pdb, name);
        EXPECT_TRUE(procedure) << "no single procedure record of " << name;
        if (!procedure)
            return expected;
        procedures[name] = *procedure;
        expected.starts[name] = layout.Address(*procedure);
        expected.lengths[name] = procedure->length;
        if (damage.dropped && name == damage.dropped)
            continue;
        for (const uint64_t offset : offsets)
            expected.blocks.insert(expected.starts[name] + offset);
    }

    Procedure changed = procedures[*damage.function ? damage.function : module.last];
    switch (damage.kind) {
    case Damage::MoveStart: changed.offset += damage.value; break;
    case Damage::SetLength: changed.length = damage.value; break;
    case Damage::SameStart:
        changed.offset = procedures[damage.other].offset;
        changed.section = procedures[damage.other].section;
        EXPECT_LT(changed.length, procedures[damage.other].length) << "the function listed first is the shorter";
        break;
    }
    CliTest::SetProcedure(pdb, changed);
    TestSupport::WriteFileBytes(folder / pdbName, pdb.data(), pdb.size());
    return expected;
}

// The end of the section that holds the address, from the image's headers.
uint64_t SectionEnd(const fs::path& file, uint64_t address)
{
    const std::vector<uint8_t> image = TestSupport::ReadFileBytes(file);
    const uint64_t imageBase = CliTest::ReadLayout(image).imageBase;
    auto u32 = [&](size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, image.data() + at, sizeof value);
        return value;
    };
    const uint32_t pe = u32(0x3C);
    const uint16_t count = static_cast<uint16_t>(u32(pe + 6) & 0xFFFF);
    const uint16_t optionalSize = static_cast<uint16_t>(u32(pe + 20) & 0xFFFF);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t header = pe + 24 + optionalSize + 40u * i;
        const uint64_t start = imageBase + u32(header + 12);
        const uint64_t end = start + u32(header + 8);
        if (start <= address && address < end)
            return end;
    }
    return 0;
}

// Every block of the database belongs to a stored function whose range
// holds it.
void ExpectEveryBlockInAFunction(const fs::path& database)
{
    Database::CoverageDatabase db;
    ASSERT_TRUE(db.OpenReadOnly(database.wstring()));
    const auto functions = db.GetFunctions();
    for (const auto& block : db.GetBasicBlocks()) {
        bool held = false;
        for (const auto& function : functions)
            held = held || (function.start_address == block.function_start_address &&
                            block.start_address >= function.start_address &&
                            block.start_address < function.start_address + function.size);
        EXPECT_TRUE(held) << "block " << std::hex << block.start_address << " names function "
                          << block.function_start_address;
    }
}

// The lines the marks of the source expect, less those of a function that is
// not measured (its lines then have no count).
void ExpectMarksWithout(const fs::path& database, const std::string& source, const std::string& dropped)
{
    std::map<int, TestSupport::Mark> marks = TestSupport::ReadMarks(source);
    if (!dropped.empty()) {
        const std::string text = TestSupport::ReadFileText(TestSupport::SourceDir() / L"tests" / L"fixtures" /
                                                           Utils::FromUtf8(source));
        // The dropped function's lines: from its header ("int name(") to
        // its closing brace, on the same line or at the start of a later one.
        int line = 1;
        bool inside = false;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string row = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const bool header = row.find("int " + dropped + "(") != std::string::npos;
            inside = inside || header;
            if (inside)
                marks.erase(line);
            if (inside && (row.rfind("}", 0) == 0 || (header && row.find('}') != std::string::npos)))
                inside = false;
            ++line;
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    const std::map<int, int64_t> counts = CliTest::LineCounts(database, source);
    ASSERT_FALSE(counts.empty()) << source;
    TestSupport::ExpectMarks(marks, counts, false);
}

std::vector<std::string> WarningLines(const std::string& module, const Damage& damage)
{
    std::vector<std::string> lines;
    if (damage.places != 0)
        lines.push_back("quarrow: warning: " + module + ": its PDB does not match its code at " +
                        std::to_string(damage.places) + (damage.places == 1 ? " place" : " places") +
                        "; those functions are measured as far as the code allows");
    if (damage.dropped)
        lines.push_back("quarrow: warning: " + module + ": function '" + damage.dropped +
                        "' is not measured: its PDB records do not match the module's code");
    return lines;
}

} // namespace

TEST(CliDamagedPdb, TheProgramComputesWhatItDoesWithoutQuarrowAndEveryBlockIsTheCodes)
{
    for (const Module& module : kModules) {
        SCOPED_TRACE(module.name);
        const bool runs = !module.thirtyTwoBit || TestSupport::NoThirtyTwoBitPrograms().empty();
        for (const Damage& damage : kDamages) {
            SCOPED_TRACE(damage.name);
            TestSupport::TempDir dir(L"quarrow-damaged-pdb");
            const fs::path folder = dir / L"image";
            const Expected expected = DamagedCopy(module, damage, folder);
            ASSERT_FALSE(expected.blocks.empty());
            CliTest::Options options;
            options.workingDirectory = dir.Path();
            const fs::path settings = CliTest::WriteSettings(dir / L".quarrow.yaml", module.settings);
            const std::string moduleName = Utils::ToUtf8(module.file);
            const std::vector<std::string> warnings = WarningLines(moduleName, damage);

            auto expectRows = [&](const fs::path& database) {
                EXPECT_EQ(CliTest::BlockStarts(database, moduleName), expected.blocks);
                ExpectEveryBlockInAFunction(database);
                if (damage.dropped)
                    EXPECT_FALSE(CliTest::FunctionNamed(database, damage.dropped));
                // The function measured keeps its real start and length
                // (the range up to the next code where that is known).
                const char* function = *damage.function ? damage.function : module.last;
                if (damage.kind == Damage::SameStart)
                    function = damage.other;
                if (damage.dropped && std::string(function) == damage.dropped)
                    return;
                const auto row = CliTest::FunctionNamed(database, function);
                ASSERT_TRUE(row) << function;
                EXPECT_EQ(row->start_address, expected.starts.at(function));
                EXPECT_GE(row->size, expected.lengths.at(function));
                if (module.exceptionTable)
                    EXPECT_LT(row->size, expected.lengths.at(function) + 16u);
                else
                    EXPECT_LE(row->start_address + row->size, SectionEnd(folder / module.file, row->start_address));
            };

            const fs::path analyzed = dir / L"analyzed.hitdb";
            // With the settings the measure runs below find.
            const auto analysis = RunQuarrow({L"analyze", L"-c", settings.wstring(), L"-i",
                                              (folder / module.file).wstring(), L"-o", analyzed.wstring()},
                                             options);
            ASSERT_EQ(analysis.exitCode, 0) << analysis.out << analysis.err;
            EXPECT_EQ(analysis.ErrLines(), warnings) << analysis.err;
            expectRows(analyzed);

            if (!runs)
                continue;
            CliTest::Options plainOptions = options;
            plainOptions.program = folder / module.program;
            const auto plain = RunQuarrow({L"5"}, plainOptions);
            ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
            ASSERT_FALSE(plain.out.empty());

            const fs::path measured = dir / L"measured.hitdb";
            const auto run = RunQuarrow({L"-o", measured.wstring(), (folder / module.program).wstring(), L"5"}, options);
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, plain.out)) << "without quarrow: " << plain.out << "with it: " << run.out;
            EXPECT_FALSE(Contains(run.out, "warning")) << run.out;
            EXPECT_EQ(run.ErrLines(), warnings) << run.err;
            expectRows(measured);
            for (const char* source : {module.source, "damaged_functions.h"})
                ExpectMarksWithout(measured, source, damage.dropped ? damage.dropped : "");
        }
    }
}
