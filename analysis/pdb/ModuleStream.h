#pragma once
// A module's stream: its CodeView symbols (the procedures) and its C13 line
// information (file checksums, string table and line fragments).

#include "analysis/pdb/DbiStream.h"
#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <cstdint>
#include <functional>

namespace pdb {

// The head of every CodeView symbol record; `length` counts the bytes after
// itself.
struct SymbolRecordHeader {
    static constexpr uint64_t kSize = 4;
    uint16_t length = 0;
    uint16_t kind = 0;

    static SymbolRecordHeader Read(const uint8_t* p);
};

// S_GPROC32 and its kin; the name follows at kNameOffset.
struct ProcSymbol {
    static constexpr uint64_t kNameOffset = 39;
    SymbolRecordHeader header;
    uint32_t parent = 0;
    uint32_t end = 0;
    uint32_t next = 0;
    uint32_t codeSize = 0;
    uint32_t debugStart = 0;
    uint32_t debugEnd = 0;
    uint32_t typeIndex = 0;
    uint32_t offset = 0;
    uint16_t segment = 0;
    uint8_t flags = 0;

    // `p` has kNameOffset bytes.
    static ProcSymbol Read(const uint8_t* p);
};

// The head of a C13 debug subsection.
struct SubsectionHeader {
    static constexpr uint64_t kSize = 8;
    static constexpr uint32_t kIgnore = 0x80000000; // flag bit of the kind
    uint32_t kind = 0;
    uint32_t length = 0; // of the payload that follows

    static SubsectionHeader Read(const uint8_t* p);
};

// The head of a DEBUG_S_LINES payload: one code fragment.
struct LinesHeader {
    static constexpr uint64_t kSize = 12;
    static constexpr uint16_t kHasColumns = 1;
    uint32_t offset = 0;
    uint16_t segment = 0;
    uint16_t flags = 0;
    uint32_t codeSize = 0;

    static LinesHeader Read(const uint8_t* p);
};

// The head of one source file's block of lines inside a fragment; its line
// entries (8 bytes each), then its column entries (4 bytes each) follow.
struct LineBlockHeader {
    static constexpr uint64_t kSize = 12;
    uint32_t checksumOffset = 0; // of the file's entry in DEBUG_S_FILECHKSMS
    uint32_t lineCount = 0;
    uint32_t blockSize = 0; // with this header

    static LineBlockHeader Read(const uint8_t* p);
};

// One line entry of a line block.
struct LineEntry {
    static constexpr uint64_t kSize = 8;
    uint32_t offset = 0; // from the fragment's start
    uint32_t flags = 0;  // start line (24 bits), line delta (7 bits), statement (top bit)

    static LineEntry Read(const uint8_t* p);
    uint32_t LineStart() const { return flags & 0x00FFFFFF; }
    uint32_t LineEnd() const { return LineStart() + ((flags >> 24) & 0x7F); }
    bool IsStatement() const { return (flags & 0x80000000u) != 0; }
};

// One column entry of a line block, parallel to its line entries.
struct ColumnEntry {
    static constexpr uint64_t kSize = 4;
    uint16_t start = 0;
    uint16_t end = 0;

    static ColumnEntry Read(const uint8_t* p);
};

// The head of an entry of DEBUG_S_FILECHKSMS; the checksum bytes follow and
// the entry is padded to 4 bytes.
struct FileChecksumHeader {
    static constexpr uint64_t kSize = 6;
    uint32_t nameOffset = 0; // into the string table
    uint8_t checksumSize = 0;
    uint8_t checksumKind = 0;

    static FileChecksumHeader Read(const uint8_t* p);
};

class ModuleStream {
public:
    // The stream of `module`, as the container gave it.
    ModuleStream(StreamData stream, const ModuleInfo& module);

    // Every procedure among the module's symbols.
    Result<Walk> ForEachProcedure(const FunctionCallback& callback) const;
    // Every C13 line entry. File names come from the module's own string
    // table, else from `sharedStrings()` (called at most once).
    Result<Walk> ForEachLine(const LineCallback& callback, const std::function<ByteSpan()>& sharedStrings) const;

private:
    StreamData stream_;
    uint32_t moduleIndex_ = 0;
    int32_t symbolByteSize_ = 0;
    int32_t c13ByteSize_ = 0;
};

} // namespace pdb
