/*
 * Runs a command-line program in a child process and gives tests the means to check what it left
 * behind. RunQuarrow builds an environment and a command line, starts the process with both
 * outputs on pipes and returns a Result; the database helpers then open a saved coverage database
 * read-only and pick out line counts, block starts or a function. A second group works on PDB and
 * image bytes held in memory: a Find function returns a record's position and fields, the caller
 * alters the fields, and the matching Set function writes them back in place. Nothing is shared
 * between calls except the files and buffers the caller passes.
 */
#include "CliTestSupport.h"

#include "database/CoverageDatabase.h"
#include "engine/TargetLaunch.h"
#include "foundation/ChildOutput.h"
#include "foundation/Utils.h"
#include "support/FixtureMarks.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <sstream>

namespace CliTest {

namespace {

// Drops a CR only when an LF follows at once, so a lone CR stays: "a\r\r\nb" becomes "a\r\nb".
std::string Normalise(std::string text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        result.push_back(text[i]);
    }
    return result;
}

// A final LF does not add an empty line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Builds the block CreateProcessW takes: the inherited variables are filtered first and the
// overrides applied after, so an override can bring back a variable the filter dropped.
std::wstring BuildEnvironment(const std::map<std::wstring, std::wstring>& overrides)
{
    std::map<std::wstring, std::wstring> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name
        // itself begins with an equals sign.
        const size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos)
            continue;
        std::wstring name = text.substr(0, equals);
        // The prefix is matched in any letter case, while the three names that stay inherited must
        // match exactly.
        if (Utils::ToLowerAscii(Utils::ToUtf8(name)).rfind("quarrow_", 0) == 0 &&
            name != L"QUARROW_SOURCE_DIR" && name != L"QUARROW_BINARY_DIR" && name != L"QUARROW_FIXTURES")
            continue;
        variables[name] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    // The map compares names by exact case, so an override replaces or removes an inherited
    // variable only when spelled the same way.
    for (const auto& [name, value] : overrides) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    // Each entry ends in a null character, and one more null marks the end of the block.
    std::wstring result;
    for (const auto& [name, value] : variables) {
        result += name + L"=" + value;
        result.push_back(L'\0');
    }
    result.push_back(L'\0');
    return result;
}

} // namespace

std::vector<std::string> Result::OutLines() const
{
    return SplitLines(out);
}

std::vector<std::string> Result::ErrLines() const
{
    return SplitLines(err);
}

std::filesystem::path QuarrowExe()
{
    return TestSupport::BinaryDir() / L"bin" / L"quarrow.exe";
}

// Each early return hands back the untouched Result, so a failed pipe or process start shows as
// exit code -1 with empty output.
Result RunQuarrow(const std::vector<std::wstring>& arguments, const Options& options)
{
    Result result;
    const std::filesystem::path program = options.program.empty() ? QuarrowExe() : options.program;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0))
        return result;
    if (!CreatePipe(&errRead, &errWrite, &sa, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return result;
    }
    // The pipes were created inheritable for the child's sake; the reading ends belong to this
    // process alone, so inheritance is turned off for them before the child starts.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE inRead = nullptr;
    if (options.closedInput) {
        HANDLE inWrite = nullptr;
        if (!CreatePipe(&inRead, &inWrite, &sa, 0)) {
            for (HANDLE h : {outRead, outWrite, errRead, errWrite})
                CloseHandle(h);
            return result;
        }
        // This must happen before the child starts: the writing end is inheritable, and a copy
        // held by the child would keep its own input from ever reaching the end.
        CloseHandle(inWrite);
    }

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead ? inRead : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = BuildCommandLine(program.wstring(), arguments);
    std::wstring environment = BuildEnvironment(options.environment);
    const std::wstring directory = options.workingDirectory.wstring();
    const BOOL created =
        CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(), directory.empty() ? nullptr : directory.c_str(),
                       &si, &pi);
    // A pipe reports its end only once every writing handle is closed, so this process gives up
    // its copies as soon as the child has its own.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (inRead)
        CloseHandle(inRead);
    if (!created) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        return result;
    }
    std::string out, err;
    const bool ended = ReadPipesUntilExit(pi.hProcess, {{outRead, &out}, {errRead, &err}}, options.timeoutMs);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // A run that did not end in time gets -1, since the code read for a process still running
    // would be 259 (STILL_ACTIVE). Output collected until then is still returned. Large codes turn
    // negative: 0xC0000005 becomes -1073741819.
    result.exitCode = ended ? static_cast<int>(code) : -1;
    result.out = Normalise(std::move(out));
    result.err = Normalise(std::move(err));
    return result;
}

std::filesystem::path WriteSettings(const std::filesystem::path& path, const std::string& yaml)
{
    TestSupport::WriteFileText(path, yaml);
    return path;
}

// Inside single quotes YAML leaves backslashes alone and needs only the quote doubled: C:\it's
// becomes 'C:\it''s'.
std::string YamlPath(const std::filesystem::path& path)
{
    std::string text = Utils::ToUtf8(path.wstring());
    std::string quoted = "'";
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'')
            quoted.push_back('\'');
    }
    return quoted + "'";
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Stored paths are lowered before the comparison but sourceName is not, so it must be given in
// lower case. The match is a plain suffix: "a.cpp" also fits "data.cpp", and the counts of all
// matching files are added up by line number.
std::map<int, int64_t> LineCounts(const std::filesystem::path& database, const std::string& sourceName)
{
    std::map<int, int64_t> counts;
    Database::CoverageDatabase db;
    if (!db.OpenReadOnly(database.wstring()))
        return counts;
    for (const std::string& path : db.GetFilePaths()) {
        const std::string lower = Utils::ToLowerAscii(path);
        if (lower.size() < sourceName.size() ||
            lower.compare(lower.size() - sourceName.size(), sourceName.size(), sourceName) != 0)
            continue;
        for (const auto& row : db.GetLineCoverage(path)) {
            // An executable line that never ran still gets an entry, with count 0, which sets it
            // apart from a line that is absent.
            if (row.is_executable)
                counts[row.line_number] += row.execution_count;
        }
    }
    return counts;
}

// The name serves both to read the marks and as the path suffix for LineCounts. A failed ASSERT
// leaves this function only; the calling test goes on.
void ExpectMarks(const std::filesystem::path& database, const std::string& fixtureSource, bool exact)
{
    SCOPED_TRACE(fixtureSource);
    const std::map<int, int64_t> counts = LineCounts(database, fixtureSource);
    ASSERT_FALSE(counts.empty()) << fixtureSource << " is not in " << Utils::ToUtf8(database.wstring());
    TestSupport::ExpectMarks(TestSupport::ReadMarks(fixtureSource), counts, exact);
}

namespace {

// Copies the bytes because the position may be unaligned. There is no bounds check: the caller
// must ensure that four bytes exist at `at`.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint16_t U16(const std::vector<uint8_t>& bytes, size_t at)
{
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The position of the only symbol record of one of the kinds whose name, at
// nameOffset in the record, is `name`; nothing when there is none or more.
std::optional<size_t> FindNamedRecord(const std::vector<uint8_t>& pdb, const std::string& name, size_t nameOffset,
                                      std::initializer_list<uint16_t> kinds)
{
    std::optional<size_t> found;
    // The terminating null is part of the key, so "Run" does not match the start of "RunAll".
    const std::string key = name + '\0';
    for (size_t at = nameOffset; at + key.size() <= pdb.size(); ++at) {
        if (std::memcmp(pdb.data() + at, key.data(), key.size()) != 0)
            continue;
        // The name's bytes can also turn up elsewhere, for instance at the end of a longer name,
        // so the hit counts only if the kind field, two bytes into the supposed record, fits.
        // Starting the scan at nameOffset keeps this subtraction from going below zero.
        const size_t record = at - nameOffset;
        const uint16_t kind = U16(pdb, record + 2);
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            continue;
        if (found)
            return std::nullopt;
        found = record;
    }
    return found;
}

} // namespace

std::optional<Procedure> FindProcedure(const std::vector<uint8_t>& pdb, const std::string& name)
{
    // S_LPROC32, S_GPROC32 and their _ID forms.
    const std::optional<size_t> record = FindNamedRecord(pdb, name, 39, {0x110F, 0x1110, 0x1146, 0x1147});
    if (!record)
        return std::nullopt;
    return Procedure{*record, U32(pdb, *record + 32), U16(pdb, *record + 36), U32(pdb, *record + 16)};
}

// Overwrites fields of fixed size, so the buffer keeps its length and positions found earlier stay
// valid.
void SetProcedure(std::vector<uint8_t>& pdb, const Procedure& procedure)
{
    std::memcpy(pdb.data() + procedure.record + 16, &procedure.length, sizeof procedure.length);
    std::memcpy(pdb.data() + procedure.record + 32, &procedure.offset, sizeof procedure.offset);
    std::memcpy(pdb.data() + procedure.record + 36, &procedure.section, sizeof procedure.section);
}

std::optional<Placement> FindPublic(const std::vector<uint8_t>& pdb, const std::string& name)
{
    const std::optional<size_t> record = FindNamedRecord(pdb, name, 14, {0x110E});  // S_PUB32
    if (!record)
        return std::nullopt;
    return Placement{*record, U32(pdb, *record + 8), U16(pdb, *record + 12)};
}

// Matches on the procedure's current offset, section and length, so look the block up before
// changing those fields in the Procedure. The scan steps by 4 because subsections are aligned to
// that. The 20 bytes needed are the type and size (8) plus the 12-byte lines header, which is also
// the smallest size accepted.
std::optional<Placement> FindLineBlock(const std::vector<uint8_t>& pdb, const Procedure& procedure)
{
    constexpr uint32_t kLines = 0xF2;  // DEBUG_S_LINES
    std::optional<Placement> found;
    for (size_t at = 0; at + 20 <= pdb.size(); at += 4) {
        if (U32(pdb, at) != kLines || U32(pdb, at + 8) != procedure.offset || U16(pdb, at + 12) != procedure.section ||
            U32(pdb, at + 16) != procedure.length || U32(pdb, at + 4) < 12)
            continue;
        if (found)
            return std::nullopt;
        found = Placement{at + 8, procedure.offset, procedure.section};
    }
    return found;
}

// Here `record` is the start of the symbol record, unlike in SetLineBlock, where it is already the
// position of the offset; the two are not interchangeable.
void SetPublic(std::vector<uint8_t>& pdb, const Placement& symbol)
{
    std::memcpy(pdb.data() + symbol.record + 8, &symbol.offset, sizeof symbol.offset);
    std::memcpy(pdb.data() + symbol.record + 12, &symbol.section, sizeof symbol.section);
}

void SetLineBlock(std::vector<uint8_t>& pdb, const Placement& block)
{
    std::memcpy(pdb.data() + block.record, &block.offset, sizeof block.offset);
    std::memcpy(pdb.data() + block.record + 4, &block.section, sizeof block.section);
}

// The dword at 0x3C locates the PE signature, and the optional header begins 24 bytes after it.
// PE32+ stores an 8-byte image base at 24 in that header, PE32 a 4-byte one at 28.
ImageLayout ReadLayout(const std::vector<uint8_t>& image)
{
    ImageLayout layout;
    const uint32_t pe = U32(image, 0x3C);
    const uint16_t count = U16(image, pe + 6);
    const uint16_t optionalSize = U16(image, pe + 20);
    const bool pe32Plus = U16(image, pe + 24) == 0x20B;
    if (pe32Plus)
        std::memcpy(&layout.imageBase, image.data() + pe + 24 + 24, sizeof layout.imageBase);
    else
        layout.imageBase = U32(image, pe + 24 + 28);
    // Section headers are 40 bytes each and follow the optional header, with the address at +12.
    // With pe = 0x80 and optionalSize = 0xF0 the table starts at 0x188, so the first two addresses
    // are read at 0x194 and 0x1BC.
    for (uint16_t i = 0; i < count; ++i)
        layout.sections.push_back(U32(image, pe + 24 + optionalSize + 40u * i + 12));
    return layout;
}

// The module suffix is compared with exact case, and an empty one fits every path. A start address
// seen twice, even in two different modules, fails the test but does not stop the collection.
std::set<uint64_t> BlockStarts(const std::filesystem::path& database, const std::string& module)
{
    Database::CoverageDatabase db;
    std::set<uint64_t> starts;
    EXPECT_TRUE(db.OpenReadOnly(database.wstring())) << Utils::ToUtf8(database.wstring());
    for (const auto& block : db.GetBasicBlocks()) {
        const std::string& path = block.module_path;
        if (path.size() < module.size() || path.compare(path.size() - module.size(), module.size(), module) != 0)
            continue;
        EXPECT_TRUE(starts.insert(block.start_address).second) << "twice: " << std::hex << block.start_address;
    }
    return starts;
}

// Returns the first row with exactly this name; a database that cannot be opened and a missing
// function both give nothing.
std::optional<Database::FunctionRecord> FunctionNamed(const std::filesystem::path& database, const std::string& name)
{
    Database::CoverageDatabase db;
    if (!db.OpenReadOnly(database.wstring()))
        return std::nullopt;
    for (auto& function : db.GetFunctions())
        if (function.name == name)
            return function;
    return std::nullopt;
}

} // namespace CliTest
