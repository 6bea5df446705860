// Prints what quarrow's PDB reader enumerates from one PDB, one record a line:
//   F <module> <section>:<offset> <length> <name>   a procedure
//   P <section>:<offset> <name>                     a public function without procedure
//   L <section>:<offset> <line> <file>              a line entry
// Numbers are hexadecimal except module, length and line. Exit code 1 when
// the PDB cannot be read.
#include "analysis/pdb/PdbParser.h"
#include "foundation/Utils.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pdb_dump file.pdb\n");
        return 2;
    }
    auto parser = pdb::IPdbParser::create(argv[1]);
    if (!parser) {
        std::fprintf(stderr, "pdb_dump: %s\n", pdb::errorToString(parser.error()));
        return 1;
    }
    std::string out;
    char buffer[128];
    parser.value()->enumerateFunctions([&](const pdb::FunctionInfo& f) {
        if (f.moduleIndex == 0xFFFF)
            std::snprintf(buffer, sizeof buffer, "P %04X:%08X ", f.segment, f.offset);
        else
            std::snprintf(buffer, sizeof buffer, "F %u %04X:%08X %u ", f.moduleIndex, f.segment, f.offset, f.codeLength);
        out += buffer;
        out.append(f.name.data(), f.name.size());
        out += '\n';
        return pdb::CallbackResult::Continue;
    });
    parser.value()->enumerateLines([&](const pdb::LineInfo& l) {
        std::snprintf(buffer, sizeof buffer, "L %04X:%08X %u ", l.segment, l.offset, l.lineStart);
        out += buffer;
        out.append(l.fileName.data(), l.fileName.size());
        out += '\n';
        return pdb::CallbackResult::Continue;
    });
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
