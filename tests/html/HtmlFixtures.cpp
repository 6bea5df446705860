/*
 * Turns short lists of files, functions and line hits into a coverage database, and writes source
 * text for the tests that read it. WriteDatabase creates the database file and hands it to Fill,
 * which adds the module, then each file, its functions and their blocks, and runs Compute last so
 * that the derived tables see all the rows. Addresses are made up from one running counter, so
 * they don't overlap. The first failing step ends the work, with its name and the database's
 * reason in the error text.
 */
#include "HtmlFixtures.h"

#include "foundation/Utils.h"

#include <algorithm>
#include <fstream>

namespace HtmlFixtures {
namespace {

constexpr const char* ModulePath = "C:\\build\\fixture.exe";
constexpr uint64_t ImageBase = 0x140000000;

bool Check(bool ok, Database::CoverageDatabase& database, const char* what, std::string* error)
{
    if (!ok && error)
        *error = std::string(what) + ": " + database.LastError();
    return ok;
}

} // namespace

bool Fill(Database::CoverageDatabase& database, const std::vector<File>& files, std::string* error)
{
    if (!Check(database.AddModule(ModulePath, "fixture.exe", ImageBase), database, "AddModule", error))
        return false;
    // The counter runs on across files, which keeps start addresses unique within the single
    // module.
    uint64_t next = ImageBase + 0x1000;
    for (const File& file : files) {
        if (!Check(database.AddFile(file.path, file.relativePath, std::string(ModulePath)), database, "AddFile", error))
            return false;
        for (const Function& function : file.functions) {
            const uint64_t start = next;
            // A function without lines still gets 0x10 bytes. With two lines it gets 0x20, and the
            // next function starts 0x30 after it, leaving a gap of 0x10.
            const uint64_t size = std::max<uint64_t>(1, function.lines.size()) * 0x10;
            next += size + 0x10;
            if (!Check(database.AddFunction({ModulePath, start, function.name, size}), database, "AddFunction", error))
                return false;
            uint64_t address = start;
            for (const LineHits& line : function.lines) {
                Database::BasicBlockRecord block;
                block.module_path = ModulePath;
                block.start_address = address;
                block.end_address = address + 0x10;
                block.size = 0x10;
                block.instruction_count = 3;
                block.function_start_address = start;
                block.hit_count = line.hits;
                if (!Check(database.AddBasicBlock(block), database, "AddBasicBlock", error))
                    return false;
                Database::SourceLocationRecord location;
                location.module_path = ModulePath;
                location.block_start_address = address;
                location.file_path = file.path;
                location.line_number = line.line;
                if (!Check(database.AddSourceLocation(location), database, "AddSourceLocation", error))
                    return false;
                address += 0x10;
            }
        }
    }
    return Check(database.Compute(), database, "Compute", error);
}

bool WriteDatabase(const std::filesystem::path& path, const std::vector<File>& files, std::string* error)
{
    Database::CoverageDatabase database;
    if (!Check(database.Create(path.wstring()), database, "Create", error))
        return false;
    return Fill(database, files, error);
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    // Binary mode matters on Windows, where text mode would turn each "\n" into "\r\n" and change
    // the bytes the tests expect.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string WindowsSeparators(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

} // namespace HtmlFixtures
