#pragma once
// Runs quarrow.exe as a separate process, the way a user does, and collects
// its exit code, standard output and standard error.

#include "database/CoverageDatabase.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace CliTest {

struct Result {
    int exitCode = -1;  // -1 when the process could not start or timed out
    std::string out;    // standard output, CR LF turned into LF
    std::string err;    // standard error, likewise
    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
};

struct Options {
    // The working directory; empty: the test's own.
    std::filesystem::path workingDirectory;
    // Variables set for the run (an empty value removes one). Every QUARROW_*
    // variable of the test's own environment is removed first.
    std::map<std::wstring, std::wstring> environment;
    // The program; empty: quarrow.exe of the build.
    std::filesystem::path program;
    // Standard input at its end from the start (a pipe whose writing end is
    // closed) instead of the test's own: a program that reads it, such as
    // the MCP server, sees the end of its input at once.
    bool closedInput = false;
    uint32_t timeoutMs = 180000;
};

// quarrow.exe beside libquarrow.dll in the build.
std::filesystem::path QuarrowExe();

Result RunQuarrow(const std::vector<std::wstring>& arguments, const Options& options = {});

// Writes a settings file (UTF-8) and returns its path.
std::filesystem::path WriteSettings(const std::filesystem::path& path, const std::string& yaml);

// YAML single-quoted scalar of a path.
std::string YamlPath(const std::filesystem::path& path);

bool Contains(const std::string& text, const std::string& part);

// Line -> execution count of the executable lines of the source file whose
// path ends with `sourceName`, in a saved database; empty when it is not there.
std::map<int, int64_t> LineCounts(const std::filesystem::path& database, const std::string& sourceName);

// The counts in a saved database against the marks of `fixtureSource` (see
// support/FixtureMarks.h): "hits: N" exactly N when exact, else 1 to N.
void ExpectMarks(const std::filesystem::path& database, const std::string& fixtureSource, bool exact);

// A procedure record of a PDB's module stream (S_LPROC32, S_GPROC32 and
// their _ID forms), as the tests change it in copies of a fixture's PDB:
// code length at +16, offset at +32, section at +36, name at +39.
struct Procedure {
    size_t record = 0;  // position of the record in the file
    uint32_t offset = 0;
    uint16_t section = 0;
    uint32_t length = 0;
};

// The only procedure record named `name`; nothing when there is none or
// more than one (the test could not tell which to change).
std::optional<Procedure> FindProcedure(const std::vector<uint8_t>& pdb, const std::string& name);
// Writes the record's fields back into the PDB's bytes.
void SetProcedure(std::vector<uint8_t>& pdb, const Procedure& procedure);

// Other records that place a function, changed the same way:
//  - a public symbol (S_PUB32 of the symbol record stream): offset at +8,
//    section at +12, name at +14;
//  - the line block of a procedure (the DEBUG_S_LINES subsection of its
//    module whose code range is the procedure's: offset at +8, section at
//    +12, code length at +16 of the subsection).
// The `record` of a line block is the position of its offset.
struct Placement {
    size_t record = 0;
    uint32_t offset = 0;
    uint16_t section = 0;
};
// The only public symbol named `name`; nothing when there is none or more.
std::optional<Placement> FindPublic(const std::vector<uint8_t>& pdb, const std::string& name);
// The only line block whose code range is the procedure's.
std::optional<Placement> FindLineBlock(const std::vector<uint8_t>& pdb, const Procedure& procedure);
// Writes a public symbol's or a line block's place back (offset, section).
void SetPublic(std::vector<uint8_t>& pdb, const Placement& symbol);
void SetLineBlock(std::vector<uint8_t>& pdb, const Placement& block);

// The image base and the section addresses (RVAs, by 1-based section
// number) of a PE32 or PE32+ image.
struct ImageLayout {
    uint64_t imageBase = 0;
    std::vector<uint32_t> sections;
    uint64_t Address(const Procedure& procedure) const
    {
        return imageBase + sections.at(procedure.section - 1u) + procedure.offset;
    }
};
ImageLayout ReadLayout(const std::vector<uint8_t>& image);

// The block starts of a saved database (of the modules whose path ends
// with `module`, or of all), each expected once.
std::set<uint64_t> BlockStarts(const std::filesystem::path& database, const std::string& module = "");
// The function row of a saved database with that name.
std::optional<Database::FunctionRecord> FunctionNamed(const std::filesystem::path& database, const std::string& name);

} // namespace CliTest
