// quarrow.exe on programs whose PDB is wrong but agrees with itself (copies
// changed here, record by record, with the patcher of CliTestSupport): a
// start moved with its line records and its public symbol, every record
// moved by the same bytes, starts moved into a jump table, a byte table or
// data among the code, into the padding before a function, out of every
// section, onto another function's start; line records moved away. The
// image itself names its code (the exception table, the relocations of
// pointer tables, the export table, the calls of code walked from there);
// whatever the PDB says, per damage:
//  - the program prints and exits as it does without quarrow;
//  - every stored block starts at an instruction that native llvm-objdump
//    decodes from a procedure's real start (the fixture's .listing, made by
//    evidence_listing.sh), so none inside an instruction, in a table or in
//    data;
//  - the console warning counts every place where the PDB contradicts the
//    code, and one line names every function not measured, for whatever
//    cause;
//  - the function rows: those not measured are absent, the others start at
//    their real start (or, moved by a byte to the start of their second
//    instruction, there);
//  - a function whose start was moved back runs, and its first block is hit.
// Modules: evidence_prog for x64 (-O2) and 32-bit x86 (-O0 and -O2), and the
// 32-bit evidence_lib, a library selected under `modules:` that its host
// reaches through GetProcAddress. The 32-bit programs run where 32-bit
// programs do (x86_evidence); their analysis is checked everywhere.

#include "CliTestSupport.h"

#include "foundation/Utils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using CliTest::Placement;
using CliTest::Procedure;
using CliTest::RunQuarrow;

namespace {

// What native llvm-objdump decodes from each procedure's start, up to the
// next procedure (the fixture's <image>.listing).
struct Instruction {
    uint64_t address = 0;
    uint32_t size = 0;
    std::string mnemonic;
    std::string procedure;
    bool code = false;  // inside the procedure's recorded size
};

struct Listing {
    std::map<uint64_t, Instruction> instructions;
    std::map<std::string, uint64_t> starts;  // procedure -> its start

    // The instruction that holds the address, if the listing has one.
    const Instruction* Holding(uint64_t address) const
    {
        auto it = instructions.upper_bound(address);
        if (it == instructions.begin())
            return nullptr;
        --it;
        return address < it->second.address + it->second.size ? &it->second : nullptr;
    }
    bool BeginsCode(uint64_t address) const
    {
        const auto it = instructions.find(address);
        return it != instructions.end() && it->second.code;
    }
};

Listing ReadListing(const fs::path& path)
{
    Listing listing;
    std::istringstream in(TestSupport::ReadFileText(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, where;
        Instruction instruction;
        fields >> address >> instruction.size >> instruction.mnemonic >> instruction.procedure >> where;
        if (!fields)
            continue;
        instruction.address = std::stoull(address, nullptr, 16);
        instruction.code = where == "code";
        listing.starts.try_emplace(instruction.procedure, instruction.address);
        listing.instructions[instruction.address] = instruction;
    }
    return listing;
}

// Bytes among the code that are data: the table named by a symbol (a public
// symbol or a procedure), from `delta` bytes past it.
struct Table {
    const char* symbol;
    uint32_t delta;
    uint32_t bytes;
};

struct Module {
    const char* name;
    const wchar_t* folder;              // under the fixture folder
    const wchar_t* file;                // the module whose PDB is changed
    const wchar_t* program;             // what runs
    std::vector<const wchar_t*> beside; // further files copied beside it
    const char* settings;
    bool thirtyTwoBit;
    std::vector<Table> tables;
};

const char* const kProgramSettings = "coverage:\n  default: {}\n";
const char* const kLibrarySettings = "coverage:\n  default:\n    modules:\n      include: ['*evidence_lib.dll']\n"
                                     "    files:\n      include: ['*evidence_lib.c']\n";

const Module kX64 = {"x64 program -O2", L"", L"evidence_prog.exe", L"evidence_prog.exe", {}, kProgramSettings, false,
                     // pick's jump table right after its code, inside its runtime function
                     {{"select_case_table", 0, 16}, {"select_case_bytes", 0, 8}, {"weights", 0, 16}, {"pick", 100, 24}}};
const Module kX86O0 = {"32-bit program -O0", L"x86", L"evidence_prog_o0.exe", L"evidence_prog_o0.exe", {},
                       kProgramSettings, true,
                       {{"_select_case_table", 0, 16}, {"_select_case_bytes", 0, 8}, {"_weights", 0, 16}}};
const Module kX86O2 = {"32-bit program -O2", L"x86", L"evidence_prog_o2.exe", L"evidence_prog_o2.exe", {},
                       kProgramSettings, true,
                       {{"_select_case_table", 0, 16}, {"_select_case_bytes", 0, 8}, {"_weights", 0, 16}}};
const Module kX86Library = {"32-bit library", L"x86", L"evidence_lib.dll", L"evidence_host.exe",
                            {L"evidence_host.pdb"}, kLibrarySettings, true, {}};

// A change to a copy of the PDB.
struct Edit {
    enum Kind {
        Shift,     // the procedure's offset moves by `bytes` (with its line block and public symbol: `along`)
        ShiftAll,  // every procedure's, with their line blocks (along) and public symbols
        PlaceAt,   // the procedure (and its line block: along) goes to `at` + bytes, its length to `length`
        LinesAt,   // only the procedure's line block goes to `at` + bytes
        Section,   // the procedure's section becomes `section` (offset `bytes` when not 0)
        Length,    // the procedure's code length becomes `length`
    } kind;
    const char* function = "";
    int32_t bytes = 0;
    bool along = true;
    const char* at = "";
    uint32_t length = 0;
    uint16_t section = 0;
};

// One damage and what must come of it. For Shift and ShiftAll, what each
// function comes to follows from the listing alone: moved forward onto an
// instruction's start it is measured from there, into its first instruction
// it moves back to its start, deeper it is not measured; moved back into
// padding it moves forward to its start, into a table it is not measured
// (ExpectedShift); the damage names those left without source lines. Other
// damages name what they drop, and the places.
struct Damage {
    const char* name;
    const Module* module;
    Edit edit;
    std::set<std::string> dropped;  // not measured, and named
    size_t places = 0;              // "does not match its code at N places" (not for Shift, ShiftAll)
    const char* runs = nullptr;     // a function moved back that runs: its first block is hit
};

fs::path FixtureFile(const Module& module, const wchar_t* name)
{
    return TestSupport::FixturesDir() / module.folder / name;
}

// The undamaged module: each procedure's record, its line block and public
// symbol (where it has them), and the addresses of symbols.
struct Records {
    std::vector<uint8_t> pdb;
    CliTest::ImageLayout layout;
    std::map<std::string, Procedure> procedures;
    std::map<std::string, Placement> lines;
    std::map<std::string, Placement> publics;

    uint64_t Address(const std::string& symbol) const
    {
        if (const auto it = procedures.find(symbol); it != procedures.end())
            return layout.Address(it->second);
        const auto it = publics.find(symbol);
        return it == publics.end() ? 0 : layout.imageBase + layout.sections.at(it->second.section - 1u) + it->second.offset;
    }
    // A place counted from a symbol, as a record gives it (section, offset).
    std::pair<uint16_t, uint32_t> Place(const std::string& symbol, int32_t bytes) const
    {
        if (const auto it = procedures.find(symbol); it != procedures.end())
            return {it->second.section, it->second.offset + bytes};
        const Placement& p = publics.at(symbol);
        return {p.section, p.offset + bytes};
    }
};

Records ReadRecords(const Module& module, const Listing& listing)
{
    Records records;
    records.layout = CliTest::ReadLayout(TestSupport::ReadFileBytes(FixtureFile(module, module.file)));
    records.pdb =
        TestSupport::ReadFileBytes(FixtureFile(module, fs::path(module.file).replace_extension(L".pdb").c_str()));
    for (const auto& [name, start] : listing.starts) {
        const std::optional<Procedure> procedure = CliTest::FindProcedure(records.pdb, name);
        EXPECT_TRUE(procedure) << "no single procedure record of " << name;
        if (!procedure)
            continue;
        records.procedures[name] = *procedure;
        EXPECT_EQ(records.layout.Address(*procedure), start) << name;
        if (const std::optional<Placement> block = CliTest::FindLineBlock(records.pdb, *procedure))
            records.lines[name] = *block;
        if (const std::optional<Placement> symbol = CliTest::FindPublic(records.pdb, name))
            records.publics[name] = *symbol;
    }
    for (const Table& table : module.tables)
        if (records.procedures.count(table.symbol) == 0)
            if (const std::optional<Placement> symbol = CliTest::FindPublic(records.pdb, table.symbol))
                records.publics[table.symbol] = *symbol;
    return records;
}

// The PDB with the damage done.
std::vector<uint8_t> Damaged(const Records& records, const Edit& edit)
{
    std::vector<uint8_t> pdb = records.pdb;
    auto shift = [&](const std::string& name, int32_t bytes, bool along) {
        Procedure procedure = records.procedures.at(name);
        procedure.offset += bytes;
        CliTest::SetProcedure(pdb, procedure);
        if (!along)
            return;
        if (const auto block = records.lines.find(name); block != records.lines.end()) {
            Placement moved = block->second;
            moved.offset += bytes;
            CliTest::SetLineBlock(pdb, moved);
        }
        if (const auto symbol = records.publics.find(name); symbol != records.publics.end()) {
            Placement moved = symbol->second;
            moved.offset += bytes;
            CliTest::SetPublic(pdb, moved);
        }
    };
    switch (edit.kind) {
    case Edit::Shift:
        shift(edit.function, edit.bytes, edit.along);
        break;
    case Edit::ShiftAll:
        for (const auto& entry : records.procedures)
            shift(entry.first, edit.bytes, edit.along);
        break;
    case Edit::PlaceAt: {
        Procedure procedure = records.procedures.at(edit.function);
        std::tie(procedure.section, procedure.offset) = records.Place(edit.at, edit.bytes);
        if (edit.length != 0)
            procedure.length = edit.length;
        CliTest::SetProcedure(pdb, procedure);
        if (edit.along) {
            Placement block = records.lines.at(edit.function);
            std::tie(block.section, block.offset) = records.Place(edit.at, edit.bytes);
            CliTest::SetLineBlock(pdb, block);
        }
        break;
    }
    case Edit::LinesAt: {
        Placement block = records.lines.at(edit.function);
        std::tie(block.section, block.offset) = records.Place(edit.at, edit.bytes);
        CliTest::SetLineBlock(pdb, block);
        break;
    }
    case Edit::Section: {
        Procedure procedure = records.procedures.at(edit.function);
        procedure.section = edit.section;
        if (edit.bytes != 0)
            procedure.offset = static_cast<uint32_t>(edit.bytes);
        CliTest::SetProcedure(pdb, procedure);
        break;
    }
    case Edit::Length: {
        Procedure procedure = records.procedures.at(edit.function);
        procedure.length = edit.length;
        CliTest::SetProcedure(pdb, procedure);
        break;
    }
    }
    return pdb;
}

// What measuring a function comes to.
struct Outcome {
    bool measured = true;
    uint64_t start = 0;  // measured: its row's start
};

// A function's start moved by `bytes` (its line records along), judged
// from the listing alone.
Outcome ExpectedShift(const Listing& listing, const Records& records, const Module& module, const std::string& name,
                      int32_t bytes, bool& place)
{
    const uint64_t start = listing.starts.at(name);
    const uint64_t moved = start + bytes;
    place = true;
    for (const Table& table : module.tables) {
        const uint64_t from = records.Address(table.symbol) + table.delta;
        if (moved >= from && moved < from + table.bytes)
            return {false, 0};
    }
    if (listing.BeginsCode(moved)) {
        place = false;
        return {true, moved};
    }
    const Instruction* holder = listing.Holding(moved);
    EXPECT_NE(holder, nullptr) << name << " moved by " << bytes << ": nothing of the listing holds it";
    if (holder == nullptr)
        return {false, 0};
    if (bytes < 0) {
        const bool padding = holder->mnemonic.rfind("nop", 0) == 0 || holder->mnemonic == "int3";
        EXPECT_TRUE(padding) << name << " moved by " << bytes << " lands in " << holder->mnemonic;
        return {true, start};
    }
    if (holder->address == start)
        return {true, start};
    return {false, 0};
}

struct Expected {
    std::map<std::string, Outcome> functions;
    std::set<std::string> dropped;
    size_t places = 0;
};

Expected ExpectedOf(const Damage& damage, const Listing& listing, const Records& records)
{
    Expected expected;
    for (const auto& [name, start] : listing.starts)
        expected.functions[name] = {true, start};
    const Edit& edit = damage.edit;
    if (edit.kind != Edit::Shift && edit.kind != Edit::ShiftAll) {
        expected.dropped = damage.dropped;
        expected.places = damage.places;
        for (const std::string& name : damage.dropped)
            if (expected.functions.count(name) != 0)
                expected.functions[name].measured = false;
        return expected;
    }
    // A function whose start moved away from all its line records has no
    // source lines: it is not measured, and named (the damage names them).
    for (auto& [name, outcome] : expected.functions) {
        if (edit.kind == Edit::Shift && name != edit.function)
            continue;
        bool place = true;
        if (damage.dropped.count(name) != 0)
            outcome.measured = false;
        else
            outcome = ExpectedShift(listing, records, *damage.module, name, edit.bytes, place);
        if (!outcome.measured)
            expected.dropped.insert(name);
        expected.places += place ? 1 : 0;
    }
    return expected;
}

// The names that the console line of functions not measured lists (none
// when there is no such line).
std::set<std::string> NamedIn(const std::vector<std::string>& lines, const std::string& module)
{
    std::set<std::string> names;
    const std::string one = "quarrow: warning: " + module + ": function '";
    const std::string oneEnd = "' is not measured: its PDB records do not match the module's code";
    const std::string many = "functions are not measured: their PDB records do not match the module's code: ";
    for (const std::string& line : lines) {
        if (line.rfind(one, 0) == 0 && line.size() > one.size() + oneEnd.size() &&
            line.compare(line.size() - oneEnd.size(), oneEnd.size(), oneEnd) == 0) {
            names.insert(line.substr(one.size(), line.size() - one.size() - oneEnd.size()));
            continue;
        }
        const size_t list = line.find(many);
        if (line.rfind("quarrow: warning: " + module + ": ", 0) != 0 || list == std::string::npos)
            continue;
        std::string rest = line.substr(list + many.size());
        for (size_t at = 0; at < rest.size();) {
            if (rest[at] != '\'')
                break;
            const size_t end = rest.find('\'', at + 1);
            if (end == std::string::npos)
                break;
            names.insert(rest.substr(at + 1, end - at - 1));
            at = rest.compare(end + 1, 2, ", ") == 0 ? end + 3 : rest.size();
        }
    }
    return names;
}

// The exit code of the program named in quarrow's log of the run.
std::optional<uint32_t> ExitCodeInLog(const fs::path& log, const std::string& program)
{
    std::istringstream in(TestSupport::ReadFileText(log));
    const std::string process = "Process '" + program + "' (";
    std::optional<uint32_t> code;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(process);
        const size_t exited = at == std::string::npos ? at : line.find(") exited (", at);
        if (exited != std::string::npos)
            code = static_cast<uint32_t>(std::stoul(line.substr(exited + 10)));
    }
    return code;
}

void ExpectWarnings(const std::vector<std::string>& lines, const std::string& module, const Expected& expected)
{
    std::vector<std::string> places;
    for (const std::string& line : lines)
        if (line.find("does not match its code") != std::string::npos)
            places.push_back(line);
    if (expected.places == 0) {
        EXPECT_TRUE(places.empty()) << places.front();
    } else {
        EXPECT_EQ(places, std::vector<std::string>{"quarrow: warning: " + module +
                                                    ": its PDB does not match its code at " +
                                                    std::to_string(expected.places) +
                                                    (expected.places == 1 ? " place" : " places") +
                                                    "; those functions are measured as far as the code allows"});
    }
    EXPECT_EQ(NamedIn(lines, module), expected.dropped);
    // Nothing but these two lines.
    EXPECT_EQ(lines.size(), places.size() + (expected.dropped.empty() ? 0 : 1)) << ::testing::PrintToString(lines);
}

void ExpectRows(const fs::path& database, const std::string& module, const Listing& listing, const Expected& expected)
{
    for (const uint64_t start : CliTest::BlockStarts(database, module))
        EXPECT_TRUE(listing.BeginsCode(start))
            << "block at " << std::hex << start << " begins no instruction of a procedure that llvm-objdump decodes";
    for (const auto& [name, outcome] : expected.functions) {
        const std::optional<Database::FunctionRecord> row = CliTest::FunctionNamed(database, name);
        if (!outcome.measured) {
            EXPECT_FALSE(row) << name << " is measured at " << std::hex << row->start_address;
            continue;
        }
        ASSERT_TRUE(row) << name;
        EXPECT_EQ(row->start_address, outcome.start) << name;
    }
}

// The hits of the block that starts at the address.
int64_t HitsAt(const fs::path& database, uint64_t address)
{
    Database::CoverageDatabase db;
    if (!db.OpenReadOnly(database.wstring()))
        return -1;
    for (const auto& block : db.GetBasicBlocks())
        if (block.start_address == address)
            return block.hit_count;
    return -1;
}

// The one DEBUG line of a function's start moved by a Shift that the
// evidence contradicts: it names the start recorded and the place it
// conflicts with (the start it moves back to).
void ExpectConflictLogged(const fs::path& log, const Edit& edit, const Listing& listing, const Expected& expected)
{
    const uint64_t start = listing.starts.at(edit.function);
    const uint64_t recorded = start + edit.bytes;
    const Outcome& outcome = expected.functions.at(edit.function);
    if (outcome.measured && outcome.start == recorded)
        return;  // no conflict
    std::istringstream in(TestSupport::ReadFileText(log));
    const std::string head = fmt::format("Function '{}' at {:#x} ", edit.function, recorded);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find(head) != std::string::npos && line.find("SettleFunctions") != std::string::npos)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << head;
    EXPECT_NE(lines[0].find(",DEBUG,"), std::string::npos) << lines[0];
    const size_t rest = lines[0].find(head) + head.size();
    if (outcome.measured)
        EXPECT_NE(lines[0].find(fmt::format("{:#x}", start), rest), std::string::npos) << lines[0];
    else
        EXPECT_NE(lines[0].find("0x", rest), std::string::npos) << lines[0];
}

// Runs every damage of the module: analyze always, and the program where it
// can run (measure: false leaves the runs to another test).
void CheckDamages(const Module& module, const std::vector<Damage>& damages, bool measure)
{
    SCOPED_TRACE(module.name);
    const fs::path listingPath = FixtureFile(module, (std::wstring(module.file) + L".listing").c_str());
    ASSERT_TRUE(fs::exists(listingPath)) << listingPath.string();
    const Listing listing = ReadListing(listingPath);
    ASSERT_FALSE(listing.starts.empty());
    const Records records = ReadRecords(module, listing);
    ASSERT_EQ(records.procedures.size(), listing.starts.size());
    const std::string moduleName = Utils::ToUtf8(module.file);

    TestSupport::TempDir dir(L"quarrow-evidence");
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    CliTest::WriteSettings(dir / L".quarrow.yaml", module.settings);

    // Without quarrow, once.
    std::optional<CliTest::Result> plain;
    if (measure) {
        CliTest::Options plainOptions = options;
        plainOptions.program = FixtureFile(module, module.program);
        plain = RunQuarrow({L"5"}, plainOptions);
        ASSERT_FALSE(plain->out.empty());
        ASSERT_GE(plain->exitCode, 0);
    }

    for (const Damage& damage : damages) {
        if (damage.module != &module)
            continue;
        SCOPED_TRACE(damage.name);
        const fs::path folder = dir / Utils::FromUtf8(damage.name);
        fs::create_directories(folder);
        fs::copy_file(FixtureFile(module, module.file), folder / module.file);
        if (std::wstring(module.program) != module.file)
            fs::copy_file(FixtureFile(module, module.program), folder / module.program);
        for (const wchar_t* name : module.beside)
            fs::copy_file(FixtureFile(module, name), folder / name);
        const std::vector<uint8_t> pdb = Damaged(records, damage.edit);
        ASSERT_NE(pdb, records.pdb) << "the damage changed nothing";
        TestSupport::WriteFileBytes(folder / fs::path(module.file).replace_extension(L".pdb"), pdb.data(), pdb.size());
        const Expected expected = ExpectedOf(damage, listing, records);

        const fs::path analyzed = folder / L"analyzed.hitdb";
        const fs::path analysisLog = folder / L"analyze.log";
        const auto analysis = RunQuarrow({L"--log-file", analysisLog.wstring(), L"analyze", L"-c",
                                          (dir / L".quarrow.yaml").wstring(), L"-i", (folder / module.file).wstring(),
                                          L"-o", analyzed.wstring()},
                                         options);
        ASSERT_EQ(analysis.exitCode, 0) << analysis.out << analysis.err;
        ExpectWarnings(analysis.ErrLines(), moduleName, expected);
        ExpectRows(analyzed, moduleName, listing, expected);
        if (damage.edit.kind == Edit::Shift)
            ExpectConflictLogged(analysisLog, damage.edit, listing, expected);

        if (!measure)
            continue;
        const fs::path measured = folder / L"measured.hitdb";
        const fs::path log = folder / L"run.log";
        const auto run = RunQuarrow({L"--log-file", log.wstring(), L"-o", measured.wstring(),
                                     (folder / module.program).wstring(), L"5"},
                                    options);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(CliTest::Contains(run.out, plain->out)) << "without quarrow: " << plain->out
                                                             << "with it: " << run.out;
        EXPECT_EQ(ExitCodeInLog(log, Utils::ToUtf8(module.program)),
                  std::optional<uint32_t>(static_cast<uint32_t>(plain->exitCode)));
        ExpectWarnings(run.ErrLines(), moduleName, expected);
        ExpectRows(measured, moduleName, listing, expected);
        if (damage.runs != nullptr)
            EXPECT_GT(HitsAt(measured, listing.starts.at(damage.runs)), 0) << damage.runs;
    }
}

Edit Shift(const char* function, int32_t bytes, bool along = true)
{
    Edit edit{Edit::Shift};
    edit.function = function;
    edit.bytes = bytes;
    edit.along = along;
    return edit;
}

Edit ShiftAll(int32_t bytes, bool along = true)
{
    Edit edit{Edit::ShiftAll};
    edit.bytes = bytes;
    edit.along = along;
    return edit;
}

Edit PlaceAt(const char* function, const char* at, int32_t bytes, bool along, uint32_t length = 0)
{
    Edit edit{Edit::PlaceAt};
    edit.function = function;
    edit.at = at;
    edit.bytes = bytes;
    edit.along = along;
    edit.length = length;
    return edit;
}

Edit LinesAt(const char* function, const char* at, int32_t bytes)
{
    Edit edit{Edit::LinesAt};
    edit.function = function;
    edit.at = at;
    edit.bytes = bytes;
    return edit;
}

Edit InSection(const char* function, uint16_t section, uint32_t offset = 0)
{
    Edit edit{Edit::Section};
    edit.function = function;
    edit.section = section;
    edit.bytes = static_cast<int32_t>(offset);
    return edit;
}

Edit WithLength(const char* function, uint32_t length)
{
    Edit edit{Edit::Length};
    edit.function = function;
    edit.length = length;
    return edit;
}

const std::vector<Damage>& Damages()
{
    static const std::vector<Damage> damages = {
        // x64. The leaves start with instructions of 2 to 6 bytes, leaf_odd
        // with test cl,1 (3): moved by a byte, a probe there read test ah,1.
        {"x64 leaf +1 with its lines and public symbol", &kX64, Shift("leaf_odd", 1)},
        {"x64 every record +1", &kX64, ShiftAll(1)},
        // Only the procedure's record: no line record lies there.
        {"x64 start in the switch's jump table", &kX64, PlaceAt("leaf_sq", "pick", 108, false, 8), {"leaf_sq"}, 1},
        {"x64 start and lines in the hand-written jump table", &kX64, PlaceAt("leaf_mix", "select_case_table", 4, true),
         {"leaf_mix"}, 1},
        {"x64 start and lines in the hand-written byte table", &kX64, PlaceAt("leaf_mix", "select_case_bytes", 2, true),
         {"leaf_mix"}, 1},
        {"x64 start moved back into the data before it", &kX64, Shift("leaf_odd", -1)},
        // leaf_sq's padding: a 9-byte nop before twice (a call target).
        {"x64 start in the padding before a called function", &kX64, Shift("twice", -3, false), {}, 0, "twice"},
        {"x64 main in section 0", &kX64, InSection("main", 0), {"main"}, 1},
        {"x64 main in a section beyond the image's", &kX64, InSection("main", 50), {"main"}, 1},
        {"x64 main at an offset past its section", &kX64, InSection("main", 1, 0xFFFFFFF0), {"main"}, 1},
        {"x64 function given another function's start", &kX64, PlaceAt("leaf_mix", "report", 0, false), {"leaf_mix"},
         1},

        // 32-bit -O2: no exception table; relocations, calls and the entry
        // point name the code.
        {"x86 -O2 pointer-called +1", &kX86O2, Shift("leaf_odd", 1)},
        {"x86 -O2 pointer-called +2", &kX86O2, Shift("leaf_mix", 2)},
        {"x86 -O2 pointer-called +3", &kX86O2, Shift("leaf_sq", 3)},
        {"x86 -O2 main +2", &kX86O2, Shift("main", 2)},
        {"x86 -O2 fib +3", &kX86O2, Shift("fib", 3)},
        {"x86 -O2 start moved back 1 into the data table", &kX86O2, Shift("leaf_odd", -1)},
        {"x86 -O2 start moved back 4 into the data table", &kX86O2, Shift("leaf_odd", -4)},
        {"x86 -O2 start in the jump table in .text", &kX86O2, PlaceAt("leaf_mix", "_select_case_table", 4, true),
         {"leaf_mix"}, 1},
        {"x86 -O2 every record +1", &kX86O2, ShiftAll(1)},
        {"x86 -O2 every record +2", &kX86O2, ShiftAll(2)},
        {"x86 -O2 every record +3", &kX86O2, ShiftAll(3)},
        {"x86 -O2 every record -1", &kX86O2, ShiftAll(-1)},
        // leaf_sq's one line record stays behind: without source lines it
        // is not measured, and said.
        {"x86 -O2 start moved without its lines", &kX86O2, Shift("leaf_sq", 2, false), {"leaf_sq"}},
        // The leaves' one line record each stays behind (10 of 14 functions
        // disappeared without a word before).
        {"x86 -O2 every procedure +1, the line records in place", &kX86O2, ShiftAll(1, false),
         {"leaf_odd", "leaf_mix", "leaf_sq", "twice", "tail", "report", "fib"}},
        {"x86 -O2 length 0", &kX86O2, WithLength("twice", 0), {"twice"}, 1},
        {"x86 -O2 main in section 0", &kX86O2, InSection("main", 0), {"main"}, 1},
        {"x86 -O2 main in section 50", &kX86O2, InSection("main", 50), {"main"}, 1},
        {"x86 -O2 main in section 0xFFFF", &kX86O2, InSection("main", 0xFFFF), {"main"}, 1},
        {"x86 -O2 two functions at one start", &kX86O2, PlaceAt("leaf_mix", "leaf_odd", 0, false), {"leaf_mix"}, 1},
        {"x86 -O2 line block moved into padding", &kX86O2, LinesAt("fib", "leaf_sq", 12), {"fib"}, 1},
        {"x86 -O2 line block moved into data", &kX86O2, LinesAt("fib", "_weights", 0), {"fib"}, 1},
        {"x86 -O2 start in the nop padding before a called function", &kX86O2, Shift("twice", -4, false), {}, 0,
         "twice"},

        // 32-bit -O0: every function begins with push ebp; mov ebp, esp.
        {"x86 -O0 pointer-called +2", &kX86O0, Shift("leaf_odd", 2)},
        {"x86 -O0 main +2", &kX86O0, Shift("main", 2)},
        {"x86 -O0 pick +2", &kX86O0, Shift("pick", 2)},
        {"x86 -O0 every record -1", &kX86O0, ShiftAll(-1)},
        {"x86 -O0 start moved back 4 into the data table", &kX86O0, Shift("leaf_odd", -4)},

        // The library: ev_mix begins with mov eax, [esp+4] (4 bytes),
        // ev_scale with push ebx; push esi; mov ecx, [esp+12].
        {"x86 library export +1", &kX86Library, Shift("ev_mix", 1)},
        {"x86 library export +2", &kX86Library, Shift("ev_mix", 2)},
        {"x86 library export +3", &kX86Library, Shift("ev_scale", 3)},
    };
    return damages;
}

// A copy of the module with every record moved by `bytes` in its PDB, in a
// fresh folder with the settings: what a command given it says and does.
struct AllWrong {
    TestSupport::TempDir dir{L"quarrow-evidence"};
    CliTest::Options options;
    fs::path folder;
};

void MakeAllWrong(AllWrong& copy, const Module& module, int32_t bytes)
{
    const Listing listing = ReadListing(FixtureFile(module, (std::wstring(module.file) + L".listing").c_str()));
    const Records records = ReadRecords(module, listing);
    copy.folder = copy.dir / L"image";
    fs::create_directories(copy.folder);
    for (const wchar_t* name : {module.file, module.program})
        fs::copy_file(FixtureFile(module, name), copy.folder / name, fs::copy_options::overwrite_existing);
    const std::vector<uint8_t> pdb = Damaged(records, ShiftAll(bytes));
    TestSupport::WriteFileBytes(copy.folder / fs::path(module.file).replace_extension(L".pdb"), pdb.data(), pdb.size());
    copy.options.workingDirectory = copy.dir.Path();
    CliTest::WriteSettings(copy.dir / L".quarrow.yaml", module.settings);
}

// Every function of the -O0 build begins with push ebp; mov ebp, esp: moved
// by two bytes, every start lies inside the second instruction.
const std::string kNoneLeft = "quarrow: None of the functions that the PDB of 'evidence_prog_o0.exe' lists lies where "
                              "the module's code is (a damaged PDB, or one of another build): build it with "
                              "-gcodeview (clang, gcc) or /Zi (MSVC), link it with a full PDB (/DEBUG:FULL), and keep "
                              "the PDB beside the program";

void ExpectNothingMeasured(const CliTest::Result& result)
{
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    const std::vector<std::string> lines = result.ErrLines();
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "quarrow: warning: evidence_prog_o0.exe: its PDB does not match its code at 11 places; those "
                        "functions are measured as far as the code allows");
    EXPECT_EQ(lines[1].rfind("quarrow: warning: evidence_prog_o0.exe: 11 functions are not measured: their PDB records "
                             "do not match the module's code: 'leaf_odd', ",
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2], kNoneLeft);
}

} // namespace

TEST(CliEvidence, APdbWhoseEveryFunctionContradictsTheCodeHasNothingToMeasure)
{
    AllWrong copy;
    MakeAllWrong(copy, kX86O0, 2);
    const fs::path database = copy.dir / L"analyzed.hitdb";
    ExpectNothingMeasured(RunQuarrow({L"analyze", L"-c", (copy.dir / L".quarrow.yaml").wstring(), L"-i",
                                      (copy.folder / kX86O0.file).wstring(), L"-o", database.wstring()},
                                     copy.options));
    EXPECT_FALSE(fs::exists(database));
}

TEST(X86Evidence, APdbWhoseEveryFunctionContradictsTheCodeHasNothingToMeasure)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    AllWrong copy;
    MakeAllWrong(copy, kX86O0, 2);
    const fs::path database = copy.dir / L"measured.hitdb";
    const auto run = RunQuarrow({L"-o", database.wstring(), (copy.folder / kX86O0.program).wstring(), L"5"},
                                copy.options);
    ExpectNothingMeasured(run);
    EXPECT_FALSE(fs::exists(database));
}

// The fixture as the damages take it: clang placed pick's jump table in
// .text right after pick's code (inside its runtime function): six entries,
// relative to the table, that name instructions of pick as llvm-objdump
// decodes them.
TEST(CliEvidence, TheX64SwitchTableLiesInTheCodeRightAfterItsFunction)
{
    const Listing listing = ReadListing(FixtureFile(kX64, L"evidence_prog.exe.listing"));
    const Records records = ReadRecords(kX64, listing);
    const std::vector<uint8_t> image = TestSupport::ReadFileBytes(FixtureFile(kX64, kX64.file));
    auto u32 = [&](size_t offset) {
        uint32_t value = 0;
        std::memcpy(&value, image.data() + offset, sizeof value);
        return value;
    };
    const Table& table = kX64.tables.back();
    ASSERT_STREQ(table.symbol, "pick");
    const uint64_t pick = records.Address("pick");
    const uint64_t at = pick + table.delta;
    ASSERT_EQ(records.procedures.at("pick").length, table.delta);
    // The section that holds it is the first (.text), and its file offset.
    const uint32_t pe = u32(0x3C);
    const uint16_t optionalSize = static_cast<uint16_t>(u32(pe + 20) & 0xFFFF);
    const size_t header = pe + 24 + optionalSize;
    const uint64_t textStart = records.layout.imageBase + records.layout.sections.at(0);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(image.data() + header), 5), ".text");
    ASSERT_GE(at, textStart);
    const size_t file = u32(header + 20) + static_cast<size_t>(at - textStart);
    for (uint32_t entry = 0; entry < table.bytes / 4; ++entry) {
        const int32_t relative = static_cast<int32_t>(u32(file + 4 * entry));
        const uint64_t target = at + relative;
        EXPECT_TRUE(target > pick && target < at && listing.BeginsCode(target)) << "entry " << entry;
    }
}

// DbgHelp lists public symbols too (data, and code without debug
// information): none is a procedure whose records could contradict the
// code. Of the sound program nothing is said, and every function is
// measured from its start.
TEST(CliEvidence, TheNativeEngineSaysNothingOfASoundProgram)
{
    TestSupport::TempDir dir(L"quarrow-evidence");
    CliTest::Options options;
    options.workingDirectory = dir.Path();
    CliTest::WriteSettings(dir / L".quarrow.yaml", kX64.settings);
    const Listing listing = ReadListing(FixtureFile(kX64, L"evidence_prog.exe.listing"));
    Expected expected;
    for (const auto& [name, start] : listing.starts)
        expected.functions[name] = {true, start};
    const fs::path analyzed = dir / L"analyzed.hitdb";
    const auto analysis = RunQuarrow({L"--symbol-engine", L"native", L"analyze", L"-c",
                                      (dir / L".quarrow.yaml").wstring(), L"-i",
                                      FixtureFile(kX64, kX64.file).wstring(), L"-o", analyzed.wstring()},
                                     options);
    ASSERT_EQ(analysis.exitCode, 0) << analysis.out << analysis.err;
    EXPECT_EQ(analysis.err, "");
    ExpectRows(analyzed, Utils::ToUtf8(kX64.file), listing, expected);
    const fs::path measured = dir / L"measured.hitdb";
    const auto run = RunQuarrow({L"--symbol-engine", L"native", L"-o", measured.wstring(),
                                 FixtureFile(kX64, kX64.program).wstring(), L"5"},
                                options);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    ExpectRows(measured, Utils::ToUtf8(kX64.file), listing, expected);
}

TEST(CliEvidence, TheX64ProgramComputesWhatItDoesWithoutQuarrowWhateverItsPdbSays)
{
    CheckDamages(kX64, Damages(), true);
}

TEST(CliEvidence, The32BitModulesAreAnalysedAsTheirCodeSays)
{
    for (const Module* module : {&kX86O2, &kX86O0, &kX86Library})
        CheckDamages(*module, Damages(), false);
}

TEST(X86Evidence, The32BitModulesComputeWhatTheyDoWithoutQuarrowWhateverTheirPdbSays)
{
    QUARROW_SKIP_WITHOUT_32BIT_PROGRAMS();
    for (const Module* module : {&kX86O2, &kX86O0, &kX86Library})
        CheckDamages(*module, Damages(), true);
}
