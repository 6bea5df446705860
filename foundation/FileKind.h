#pragma once
// What is at a path, and for a file what it holds, told by its first bytes:
// a database (SQLite), a Windows image (a program or a library), a PDB, an
// empty file or anything else. The outputs decide by it what they may
// replace: a coverage database takes the place of nothing but an empty file
// or another database, and a report never takes the place of an image, a PDB
// or a database.

#include <string>
#include <string_view>

namespace Utils {

enum class FileKind {
    Missing,   // nothing at the path
    Folder,
    Special,   // a device, a pipe or a socket: no file to read or replace
    Empty,
    Database,  // begins "SQLite format 3\0"
    Image,     // begins "MZ"
    Pdb,       // begins "Microsoft C/C++ MSF 7.00" or "Microsoft C/C++ program database"
    Other,     // anything else, and a file that cannot be read
};

// Never opens a device by its name (aux, COM1.hitdb: Special), nor reads
// anything but a file on a disk, so that a pipe cannot hold it up.
FileKind KindOfFile(const std::wstring& path);

// The kind as a line names it: "a Windows program or library", "a PDB", "a
// database", "a device or a pipe", "an empty file", "a file".
std::string_view DescribeFileKind(FileKind kind);

// Whether a coverage database may take the place of what is at the path:
// nothing, an empty file or a database (a folder is left to the writer,
// which refuses it on its own).
bool DatabaseMayReplace(FileKind kind);
// Whether a report file may take the place of it: anything but an image, a
// PDB, a database, a device or a pipe.
bool ReportMayReplace(FileKind kind);

} // namespace Utils
