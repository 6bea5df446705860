// The PDB reader on small containers built here: the layouts real linkers
// write beside those of the fixtures (streams in scattered blocks, a stream
// directory of several blocks, small blocks), the container checks and their
// error codes and messages, string tables, public symbols and callback aborts.
#include "analysis/pdb/PdbParser.h"
#include "analysis/pdb/PdbReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes at a byte offset and grows the buffer with zeros when the value would pass its end.
// Writing at the current size therefore appends, which is what Append16 and Append32 rely on.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    std::memcpy(b.data() + at, &v, 2);
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
void Append32(Bytes& b, uint32_t v) { Put32(b, b.size(), v); }
void Append16(Bytes& b, uint16_t v) { Put16(b, b.size(), v); }
void AppendText(Bytes& b, const std::string& s)
{
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}
// Pads relative to the start of the buffer, so a record is aligned in its stream only if it is
// appended at a multiple of 4.
void Align4(Bytes& b)
{
    while (b.size() % 4)
        b.push_back(0);
}

constexpr uint8_t kMagic[32] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'C', '/', 'C', '+', '+', ' ',
                                'M', 'S', 'F', ' ', '7', '.', '0', '0', '\r', '\n', 0x1A, 0x44, 0x53, 0, 0, 0};

// An MSF 7.00 container of the given streams.
struct Msf {
    uint32_t blockSize = 4096;
    // The position in this vector is the stream number that other streams refer to.
    std::vector<Bytes> streams;
    bool scatter = false;  // each stream's blocks in reverse order
    uint32_t padStreams = 0; // extra one-byte streams, to make the directory long

    // Lays the container out in two passes: first it hands out block numbers to the streams and
    // then to the directory, then it copies the bytes to those blocks. The numbers must be final
    // before the directory is written, since the directory contains them, and its own size decides
    // how many blocks it takes.
    Bytes Build() const
    {
        std::vector<Bytes> all = streams;
        for (uint32_t i = 0; i < padStreams; ++i)
            all.push_back(Bytes{0x55});
        uint32_t next = 4; // 0 superblock, 1 and 2 free maps, 3 block map
        std::vector<std::vector<uint32_t>> lists;
        for (const auto& s : all) {
            std::vector<uint32_t> list;
            // One block per started blockSize: 5000 bytes at 4096 take two blocks, and an empty
            // stream takes none.
            for (size_t at = 0; at < s.size(); at += blockSize)
                list.push_back(next++);
            // The list stays in the order of the stream's content, so after the reversal its first
            // entry still holds the first bytes but has the highest block number. A reader that
            // assumes ascending neighbours would join the pieces wrongly.
            if (scatter)
                std::reverse(list.begin(), list.end());
            lists.push_back(list);
        }
        // The directory is the stream count, then the size of every stream, then the block lists
        // one after the other without separators. A reader finds a list by adding up the block
        // counts of the streams before it.
        Bytes directory;
        Append32(directory, static_cast<uint32_t>(all.size()));
        for (const auto& s : all)
            Append32(directory, static_cast<uint32_t>(s.size()));
        for (const auto& list : lists)
            for (uint32_t block : list)
                Append32(directory, block);
        std::vector<uint32_t> directoryBlocks;
        for (size_t at = 0; at < directory.size(); at += blockSize)
            directoryBlocks.push_back(next++);
        if (scatter)
            std::reverse(directoryBlocks.begin(), directoryBlocks.end());

        // next is now one past the last block handed out, hence the block count. The zero fill
        // supplies the padding behind short last blocks.
        Bytes file(size_t{next} * blockSize, 0);
        std::memcpy(file.data(), kMagic, 32);
        // Superblock fields behind the magic: block size at 32, free block map at 36, block count
        // at 40, directory size in bytes at 44 and the block map's block number at 52. The
        // container checks below corrupt these offsets.
        Put32(file, 32, blockSize);
        Put32(file, 36, 1);
        Put32(file, 40, next);
        Put32(file, 44, static_cast<uint32_t>(directory.size()));
        Put32(file, 52, 3);
        // The block map is one block listing the directory's blocks, so the directory may have at
        // most blockSize / 4 of them: 128 at block size 512, 1024 at 4096.
        for (size_t i = 0; i < directoryBlocks.size(); ++i)
            Put32(file, 3 * blockSize + 4 * i, directoryBlocks[i]);
        auto place = [&](const Bytes& data, const std::vector<uint32_t>& list) {
            for (size_t i = 0; i < list.size(); ++i) {
                // The last piece is usually shorter than a block; copying a full block would read
                // past the end of the data.
                const size_t n = std::min<size_t>(blockSize, data.size() - i * blockSize);
                std::memcpy(file.data() + size_t{list[i]} * blockSize, data.data() + i * blockSize, n);
            }
        };
        for (size_t i = 0; i < all.size(); ++i)
            place(all[i], lists[i]);
        place(directory, directoryBlocks);
        return file;
    }
};

// One procedure symbol. The kind goes into the record unchanged; by the expected results 0x1110
// and 0x1147 are read as global and 0x110F as local.
struct Proc {
    uint16_t kind;
    std::string name;
    uint32_t offset, length;
};
// One line entry. The offset counts from the start of the fragment. In flags the low 24 bits are
// the first line, the next 7 the distance to the last line, and the top bit marks a statement.
struct Line {
    uint32_t offset;
    uint32_t flags;
};

// The info stream: a 28-byte header with age and GUID, then the named stream map holding a single
// name. Without names the map stays well formed but holds "/other", so the lookup of "/names"
// fails for want of the name and not for a broken map.
Bytes InfoStream(bool withNames, const std::string& namesKey = "/names")
{
    Bytes b;
    Append32(b, 20000404);
    Append32(b, 0x12345678);
    Append32(b, 7); // age
    // The GUID bytes run from 0xA0 to 0xAF, so a shifted or reordered read shows at its first or
    // last byte.
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<uint8_t>(0xA0 + i));
    Bytes names;
    AppendText(names, withNames ? namesKey : "/other");
    Append32(b, static_cast<uint32_t>(names.size()));
    b.insert(b.end(), names.begin(), names.end());
    // From here seven words end the stream, and a test below reaches the capacity as the sixth
    // word from the end. Adding a word here would move that corruption to another field.
    Append32(b, 1); // count
    Append32(b, 1); // capacity
    Append32(b, 1); // present words
    // Bit 0 set: slot 0 of the table is in use.
    Append32(b, 1);
    Append32(b, 0); // deleted words
    Append32(b, 0); // name offset
    // Must match the position of NamesStream in BuildPdb.
    Append32(b, 5); // stream index
    return b;
}

// The string table: a 12-byte header, then the strings, addressed by byte offset. Offset 0 is the
// empty string, "C:\\src\\a.c" starts at 1 and, being 11 bytes with its terminator, puts
// "C:\\src\\b.h" at 12. The whole stream has 12 + 23 = 35 bytes, a number that an expected message
// repeats.
Bytes NamesStream()
{
    Bytes strings{0};
    AppendText(strings, "C:\\src\\a.c");
    AppendText(strings, "C:\\src\\b.h");
    Bytes b;
    Append32(b, 0xEFFEEFFE);
    Append32(b, 1);
    Append32(b, static_cast<uint32_t>(strings.size()));
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
}

// A module stream: the procedures, then C13 lines: one file checksum entry per
// name offset and one block per file, all lines in one fragment at 0x10.
Bytes ModuleStream(const std::vector<Proc>& procs, const std::vector<std::pair<uint32_t, std::vector<Line>>>& blocks,
                   bool ownStrings, uint32_t& symbolBytes)
{
    Bytes b;
    Append32(b, 4);
    for (const auto& p : procs) {
        // The fixed part of a procedure record is 39 bytes, with the name right behind it: code
        // length at 16, type at 28, offset at 32 and segment at 36.
        Bytes r(39, 0);
        Put16(r, 2, p.kind);
        Put32(r, 16, p.length);
        Put32(r, 28, 0x1001);
        Put32(r, 32, p.offset);
        Put16(r, 36, 1);
        AppendText(r, p.name);
        Align4(r);
        // The length field does not count its own two bytes, so it can be set only after name and
        // padding: "global_fn" gives 39 + 10 = 49, padded to 52, and stores 50.
        Put16(r, 0, static_cast<uint16_t>(r.size() - 2));
        b.insert(b.end(), r.begin(), r.end());
        Append16(b, 2); // S_END
        Append16(b, 6);
    }
    // The symbol part includes the 4-byte signature. The caller needs this count for the module's
    // DBI record, and what follows it is the C13 part.
    symbolBytes = static_cast<uint32_t>(b.size());

    Bytes checksums;
    for (const auto& block : blocks) {
        // An entry is the name's offset in the string table, a checksum size of 0 and a kind of 0,
        // padded to 8 bytes.
        Append32(checksums, block.first);
        checksums.push_back(0);
        checksums.push_back(0);
        Align4(checksums);
    }
    // A C13 subsection starts with its kind and its byte size, which leaves out this 8-byte head.
    Append32(b, 0xF4);
    Append32(b, static_cast<uint32_t>(checksums.size()));
    b.insert(b.end(), checksums.begin(), checksums.end());
    if (ownStrings) {
        // Both names are as long as those of NamesStream and so have the same offsets, 1 and 12.
        // The checksum entries fit either table, and the drive letter tells which one was used.
        Bytes strings{0};
        AppendText(strings, "D:\\own\\a.c");
        AppendText(strings, "D:\\own\\b.h");
        Append32(b, 0x80000000u | 0xF3); // the ignore bit is masked off
        // The size is the unpadded 23 bytes; the padding to 24 comes after the data and has to be
        // skipped by the reader.
        Append32(b, static_cast<uint32_t>(strings.size()));
        b.insert(b.end(), strings.begin(), strings.end());
        Align4(b);
    }
    Bytes lines;
    // The fragment header: offset 0x10 in segment 1, no flags, 0x100 bytes of code. The line
    // offsets are added to 0x10, so an entry at 0x20 is reported at 0x30, or 48.
    Append32(lines, 0x10);
    Append16(lines, 1);
    Append16(lines, 0);
    Append32(lines, 0x100);
    uint32_t checksumOffset = 0;
    for (const auto& block : blocks) {
        // A file block names its file by the byte offset of the checksum entry, not by its index;
        // the step of 8 is the size of the entries written above.
        Append32(lines, checksumOffset);
        checksumOffset += 8;
        Append32(lines, static_cast<uint32_t>(block.second.size()));
        // The block size includes its own 12-byte head: two lines give 12 + 16 = 28.
        Append32(lines, static_cast<uint32_t>(12 + 8 * block.second.size()));
        for (const auto& l : block.second) {
            Append32(lines, l.offset);
            Append32(lines, l.flags);
        }
    }
    Append32(b, 0xF2);
    Append32(b, static_cast<uint32_t>(lines.size()));
    b.insert(b.end(), lines.begin(), lines.end());
    return b;
}

// One public symbol record per tuple of flags, segment, offset and name. The fixed part has 14
// bytes, and the length again leaves out its own two bytes.
Bytes PublicsStream(const std::vector<std::tuple<uint32_t, uint16_t, uint32_t, std::string>>& publics)
{
    Bytes b;
    for (const auto& [flags, segment, offset, name] : publics) {
        Bytes r(14, 0);
        Put16(r, 2, 0x110E);
        Put32(r, 4, flags);
        Put32(r, 8, offset);
        Put16(r, 12, segment);
        AppendText(r, name);
        Align4(r);
        Put16(r, 0, static_cast<uint16_t>(r.size() - 2));
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// DBI stream with one module record per (stream, symbol bytes, C13 bytes).
Bytes DbiStream(const std::vector<std::tuple<uint16_t, uint32_t, uint32_t>>& modules, uint16_t symbolRecords)
{
    Bytes moduleInfo;
    int n = 0;
    for (const auto& [stream, symbols, c13] : modules) {
        // A module record has 64 fixed bytes, then the module name and the object name. The stream
        // number at 34 may be 0xFFFF for a module without a stream. Bytes 40 to 43, between the
        // symbol and the C13 sizes, stay 0.
        Bytes r(64, 0);
        Put16(r, 34, stream);
        Put32(r, 36, symbols);
        Put32(r, 44, c13);
        AppendText(r, "module" + std::to_string(n));
        AppendText(r, "object" + std::to_string(n++) + ".obj");
        Align4(r);
        moduleInfo.insert(moduleInfo.end(), r.begin(), r.end());
    }
    // File info for one module with two files: the two counts, the module's first index and file
    // count, two name offsets, then 8 bytes of names, 24 bytes in total. It does not depend on the
    // modules passed in, so it says one module even where there are three records.
    Bytes fileInfo;
    Append16(fileInfo, 1);
    Append16(fileInfo, 2);
    Append16(fileInfo, 0);
    Append16(fileInfo, 2);
    Append32(fileInfo, 0);
    Append32(fileInfo, 4);
    AppendText(fileInfo, "a.c");
    AppendText(fileInfo, "b.h");
    Align4(fileInfo);

    // The 64-byte header. The substreams follow in the order module info, section contributions,
    // section map, file info. The middle two have sizes 28 and 32 left at 0, so the file info
    // directly follows the module info.
    Bytes b(64, 0);
    Put32(b, 0, 0xFFFFFFFF);
    Put32(b, 4, 19990903);
    Put16(b, 20, symbolRecords);
    Put32(b, 24, static_cast<uint32_t>(moduleInfo.size()));
    Put32(b, 36, static_cast<uint32_t>(fileInfo.size()));
    b.insert(b.end(), moduleInfo.begin(), moduleInfo.end());
    b.insert(b.end(), fileInfo.begin(), fileInfo.end());
    return b;
}

// The tests fill this by position, as in {true, false, 512, true, 200}, so the order of the fields
// matters.
struct Options {
    bool names = true;
    bool ownStrings = false;
    uint32_t blockSize = 4096;
    bool scatter = false;
    uint32_t padStreams = 0;
    // Changes the streams before they are put in the container.
    std::function<void(std::vector<Bytes>&)> editStreams;
};

// Streams: 0 empty, 1 info, 2 empty, 3 DBI, 4 module, 5 "/names",
// 6 symbol records (publics), 7 a second module without C13 lines.
Bytes BuildPdb(const Options& o = {})
{
    uint32_t symbolBytes = 0;
    Bytes module = ModuleStream({{0x1110, "global_fn", 0x10, 0x20}, {0x110F, "local_fn", 0x30, 0x8}},
                                {{1, {{0, 0x80000005}, {4, 0x80000000u | (2u << 24) | 6}}}, {12, {{0x20, 40}}}},
                                o.ownStrings, symbolBytes);
    // Here 204 bytes in the stream less 112 of symbols leave 92 for the C13 part.
    const uint32_t c13 = static_cast<uint32_t>(module.size()) - symbolBytes;
    uint32_t secondSymbols = 0;
    Bytes second = ModuleStream({{0x1147, "id_fn", 0x40, 0x4}}, {}, false, secondSymbols);
    // ModuleStream writes checksum and line subsections even without blocks; cutting at the symbol
    // size drops them and makes this a module with symbols alone.
    second.resize(secondSymbols);
    Msf msf;
    msf.blockSize = o.blockSize;
    msf.scatter = o.scatter;
    msf.padStreams = o.padStreams;
    // The order is fixed by the numbers inside the streams: the info stream points to 5, the DBI
    // stream to 4, 7 and 6. Module 1 has no stream, yet keeps its index, so id_fn belongs to
    // module 2. Of the publics just "public_only" is expected: the first shares its address with
    // global_fn, "data_symbol" lacks flag 2 and "absolute" has segment 0.
    msf.streams = {
        {},
        InfoStream(o.names),
        {},
        DbiStream({{4, symbolBytes, c13}, {0xFFFF, 0, 0}, {7, secondSymbols, 0}}, 6),
        module,
        NamesStream(),
        PublicsStream({{2, 1, 0x10, "?global_fn@@YAXXZ"},
                       {2, 1, 0x2000, "public_only"},
                       {0, 1, 0x3000, "data_symbol"},
                       {2, 0, 0x50, "absolute"}}),
        second,
    };
    // Edits run before the layout, so sizes and block lists match the changed streams and the
    // fault stays inside the stream. A fault in the container itself has to be made in the built
    // bytes.
    if (o.editStreams)
        o.editStreams(msf.streams);
    return msf.Build();
}

// A failed open is recorded as a test failure and gives null, so callers assert the pointer before
// they use it.
std::unique_ptr<pdb::IPdbParser> Open(const Bytes& bytes)
{
    auto parser = pdb::IPdbParser::createFromMemory(bytes.data(), bytes.size());
    EXPECT_TRUE(parser) << pdb::errorToString(parser.error());
    return parser ? std::move(parser.value()) : nullptr;
}

// Turns the result into a plain code, with Success for a parser that opened, so that good and bad
// input can be compared alike.
pdb::Error OpenError(const Bytes& bytes)
{
    auto parser = pdb::IPdbParser::createFromMemory(bytes.data(), bytes.size());
    return parser ? pdb::Error::Success : parser.error();
}

// Formats a function as name, segment:offset, code length, module and g or l, numbers in decimal.
// The list keeps the order of the callbacks, so comparing it also checks that order.
std::vector<std::string> Functions(pdb::IPdbParser& parser)
{
    std::vector<std::string> out;
    parser.enumerateFunctions([&](const pdb::FunctionInfo& f) {
        out.push_back(std::string(f.name) + " " + std::to_string(f.segment) + ":" + std::to_string(f.offset) + " " +
                      std::to_string(f.codeLength) + " m" + std::to_string(f.moduleIndex) + (f.isGlobal ? " g" : " l"));
        return pdb::CallbackResult::Continue;
    });
    return out;
}

// Formats an entry as segment:offset, first-last line, s for a statement, the file's ordinal in
// its module and the file name.
std::vector<std::string> Lines(pdb::IPdbParser& parser)
{
    std::vector<std::string> out;
    parser.enumerateLines([&](const pdb::LineInfo& l) {
        out.push_back(std::to_string(l.segment) + ":" + std::to_string(l.offset) + " " + std::to_string(l.lineStart) +
                      "-" + std::to_string(l.lineEnd) + (l.isStatement ? " s" : " -") + " f" +
                      std::to_string(l.fileId) + " " + std::string(l.fileName));
        return pdb::CallbackResult::Continue;
    });
    return out;
}

// Procedures come first in module order, then the public symbol, which has length 0 and module
// 0xFFFF, shown as 65535.
const std::vector<std::string> kFunctions = {
    "global_fn 1:16 32 m0 g", "local_fn 1:48 8 m0 l", "id_fn 1:64 4 m2 g", "public_only 1:8192 0 m65535 g"};
const std::vector<std::string> kLines = {"1:16 5-5 s f0 C:\\src\\a.c", "1:20 6-8 s f0 C:\\src\\a.c",
                                         "1:48 40-40 - f1 C:\\src\\b.h"};

} // namespace

TEST(PdbReader, LayoutsGiveTheSameRecords)
{
    // Only the layout differs between these entries, not the content. With 200 extra streams the
    // directory has 4 + 208 * 4 + 206 * 4 = 1660 bytes, which take four blocks of 512.
    const Options layouts[] = {
        {},                                      // contiguous streams, one directory block
        {true, false, 4096, true, 0},            // scattered streams
        {true, false, 512, true, 200},           // small blocks, scattered, directory of several blocks
        {true, false, 512, false, 200},          // several directory blocks in order
        {true, false, 65536, false, 0},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "block size " << layout.blockSize << " scatter " << layout.scatter
                                        << " pad " << layout.padStreams);
        auto parser = Open(BuildPdb(layout));
        ASSERT_TRUE(parser);
        EXPECT_EQ(Functions(*parser), kFunctions);
        EXPECT_EQ(Lines(*parser), kLines);
        EXPECT_EQ(parser->getModuleCount(), 3u);
        EXPECT_EQ(parser->getModuleName(2), "module2");
        // There are modules 0 to 2; an index past the last gives an empty name.
        EXPECT_EQ(parser->getModuleName(3), "");
        auto identity = parser->getIdentity();
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->age, 7u);
        EXPECT_EQ(identity->guid[0], 0xA0);
        EXPECT_EQ(identity->guid[15], 0xAF);
        std::vector<std::string> files;
        // The names come from the DBI file info, not from the string table, hence "a.c" without a
        // folder.
        EXPECT_EQ(parser->enumerateSourceFiles([&](const pdb::SourceFileInfo& f, uint32_t) {
            files.emplace_back(f.name);
            return pdb::CallbackResult::Continue;
        }),
                  pdb::Error::Success);
        EXPECT_EQ(files, (std::vector<std::string>{"a.c", "b.h"}));
    }
}

TEST(PdbReader, StringTables)
{
    // A module's own string table wins over "/names".
    auto own = Open(BuildPdb({true, true}));
    ASSERT_TRUE(own);
    EXPECT_EQ(Lines(*own).front(), "1:16 5-5 s f0 D:\\own\\a.c");
    // Without "/names" (the lookup is case-sensitive) the names are empty but
    // the lines are still reported with their file ordinal.
    Options noNames;
    // The map then holds "/other", still pointing to stream 5: the table exists but cannot be
    // found by its name.
    noNames.names = false;
    auto none = Open(BuildPdb(noNames));
    ASSERT_TRUE(none);
    EXPECT_EQ(Lines(*none), (std::vector<std::string>{"1:16 5-5 s f0 ", "1:20 6-8 s f0 ", "1:48 40-40 - f1 "}));
}

// Stopping early is the caller's choice and counts as success, while a missing callback is an
// invalid argument.
TEST(PdbReader, CallbacksMayAbort)
{
    auto parser = Open(BuildPdb());
    ASSERT_TRUE(parser);
    int calls = 0;
    EXPECT_EQ(parser->enumerateFunctions([&](const pdb::FunctionInfo&) {
        ++calls;
        return pdb::CallbackResult::Abort;
    }),
              pdb::Error::Success);
    // One call in total shows that the abort ends the whole walk, not merely the current module or
    // the pass over procedures.
    EXPECT_EQ(calls, 1) << "no further procedure and no public symbol";
    calls = 0;
    EXPECT_EQ(parser->enumerateLines([&](const pdb::LineInfo&) {
        ++calls;
        return pdb::CallbackResult::Abort;
    }),
              pdb::Error::Success);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(parser->enumerateFunctions(nullptr), pdb::Error::InvalidArgument);
    EXPECT_EQ(parser->enumerateLines(nullptr), pdb::Error::InvalidArgument);
    EXPECT_EQ(parser->enumerateSourceFiles(nullptr), pdb::Error::InvalidArgument);
}

TEST(PdbReader, ContainerChecks)
{
    const Bytes good = BuildPdb();
    // The unchanged container has to open, or the failures below would prove nothing about the
    // single change made in each case.
    ASSERT_EQ(OpenError(good), pdb::Error::Success);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        pdb::Error expected;
    };
    // A constant with a constant initializer may be used in the lambdas below without being
    // captured; making it a variable would break them.
    const uint32_t bs = 4096;
    const Case cases[] = {
        {"55 bytes", [](Bytes& b) { b.resize(55); }, pdb::Error::InvalidPdbSignature},
        {"magic byte 30", [](Bytes& b) { b[30] = 1; }, pdb::Error::InvalidPdbSignature},
        {"block size 256", [](Bytes& b) { Put32(b, 32, 256); }, pdb::Error::InvalidPdbFormat},
        {"block size 3072", [](Bytes& b) { Put32(b, 32, 3072); }, pdb::Error::InvalidPdbFormat},
        {"block size 131072", [](Bytes& b) { Put32(b, 32, 131072); }, pdb::Error::InvalidPdbFormat},
        {"block count 0", [](Bytes& b) { Put32(b, 40, 0); }, pdb::Error::InvalidPdbFormat},
        {"one block short", [](Bytes& b) { b.resize(b.size() - 1); }, pdb::Error::InvalidPdbFormat},
        {"directory size 3", [](Bytes& b) { Put32(b, 44, 3); }, pdb::Error::InvalidPdbFormat},
        {"directory of 1025 blocks", [](Bytes& b) { Put32(b, 44, 1025 * bs); }, pdb::Error::InvalidPdbFormat},
        {"block map block 0", [](Bytes& b) { Put32(b, 52, 0); }, pdb::Error::InvalidPdbFormat},
        {"block map block = count", [](Bytes& b) { Put32(b, 52, static_cast<uint32_t>(b.size() / bs)); },
         pdb::Error::InvalidPdbFormat},
        {"directory block = count", [](Bytes& b) { Put32(b, 3 * bs, static_cast<uint32_t>(b.size() / bs)); },
         pdb::Error::CorruptStreamData},
        {"stream count too large",
         [](Bytes& b) {
             // Entry 0 of the block map in block 3 gives the directory's block, and the directory
             // begins with the stream count that is overwritten next.
             uint32_t dir;
             std::memcpy(&dir, b.data() + 3 * bs, 4);
             Put32(b, size_t{dir} * bs, 0x10000000);
         },
         pdb::Error::CorruptStreamData},
        {"three streams",
         [](Bytes& b) {
             uint32_t dir;
             std::memcpy(&dir, b.data() + 3 * bs, 4);
             // The DBI stream is number 3, so a directory of three streams, 0 to 2, lacks it.
             Put32(b, size_t{dir} * bs, 3);
         },
         pdb::Error::StreamNotFound},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up.
        Bytes b = good;
        c.change(b);
        EXPECT_EQ(OpenError(b), c.expected) << c.what;
    }
    EXPECT_EQ(OpenError({}), pdb::Error::InvalidPdbSignature);
    EXPECT_EQ(pdb::IPdbParser::create(L"Z:\\no\\such\\file.pdb").error(), pdb::Error::FileNotFound);
    // The codes 11 and -1 lie on either side of the known errors; both must give the fallback
    // text.
    EXPECT_STREQ(pdb::errorToString(static_cast<pdb::Error>(11)), "Unknown error");
    EXPECT_STREQ(pdb::errorToString(static_cast<pdb::Error>(-1)), "Unknown error");
    EXPECT_STREQ(pdb::errorToString(pdb::Error::CorruptStreamData), "Corrupt stream data");
}

TEST(PdbReader, DbiHeaderChecks)
{
    // Builds the smallest container needed here: four streams, with a DBI stream that has no
    // modules and 0xFFFF for its symbol records. The change is applied to the DBI bytes before the
    // layout.
    auto withDbi = [](const std::function<void(Bytes&)>& change) {
        Msf msf;
        Bytes dbi = DbiStream({}, 0xFFFF);
        change(dbi);
        msf.streams = {{}, InfoStream(true), {}, dbi};
        return OpenError(msf.Build());
    };
    // The unchanged stream opens, so a PDB without modules or symbol records is valid input.
    EXPECT_EQ(withDbi([](Bytes&) {}), pdb::Error::Success);
    // One byte less than the header; the next case has an empty stream and must give the same
    // code.
    EXPECT_EQ(withDbi([](Bytes& d) { d.resize(63); }), pdb::Error::InvalidPdbFormat);
    EXPECT_EQ(withDbi([](Bytes& d) { d.clear(); }), pdb::Error::InvalidPdbFormat);
    EXPECT_EQ(withDbi([](Bytes& d) { Put32(d, 0, 0); }), pdb::Error::UnsupportedPdbVersion);
    // Sizes are signed: this one is -1. The next is the largest positive value and has to be
    // caught by comparing it with the stream's length.
    EXPECT_EQ(withDbi([](Bytes& d) { Put32(d, 32, 0xFFFFFFFF); }), pdb::Error::CorruptStreamData);
    EXPECT_EQ(withDbi([](Bytes& d) { Put32(d, 36, 0x7FFFFFFF); }), pdb::Error::CorruptStreamData);
}

namespace {

// Copies the bytes because the offset need not be aligned. The four bytes must lie inside the
// buffer; unlike Put32 it does not grow it.
uint32_t Get32(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Where a corruption shows: opening the PDB, or reading one of its parts.
enum class Stage { Open, SourceFiles, ModuleSymbols, Strings };

// The error the stage gives, or Success with no message.
pdb::ReadError Check(const Bytes& bytes, Stage stage)
{
    auto reader = pdb::PdbReader::OpenMemory(bytes.data(), bytes.size());
    if (!reader)
        return reader.Failure();
    // A case for a later stage must get past this point; if its corruption already stops the
    // opening, that error is returned above and the comparison fails.
    if (stage == Stage::Open)
        return {};
    pdb::PdbReader& r = *reader.Value();
    switch (stage) {
    case Stage::SourceFiles: {
        auto walk = r.Dbi().ForEachSourceFile([](const pdb::SourceFileInfo&, uint32_t) {
            return pdb::CallbackResult::Continue;
        });
        return walk ? pdb::ReadError{} : walk.Failure();
    }
    case Stage::ModuleSymbols: {
        // A missing module 0 gets a message of its own, so it cannot pass for one of the expected
        // errors.
        auto module = r.Dbi().Module(0);
        if (!module)
            return {pdb::Error::InvalidArgument, "no module 0"};
        auto stream = r.LoadModule(*module);
        if (!stream)
            return stream.Failure();
        // Loading the module and walking its procedures can both fail, and either error is the
        // stage's answer.
        auto walk = stream->ForEachProcedure([](const pdb::FunctionInfo&) { return pdb::CallbackResult::Continue; });
        return walk ? pdb::ReadError{} : walk.Failure();
    }
    case Stage::Strings: {
        const auto& table = r.Strings();
        return table ? pdb::ReadError{} : table.Failure();
    }
    // Already answered before the switch; the label keeps every stage named in it.
    case Stage::Open:
        break;
    }
    return {};
}

// DBI stream offsets of the first module record and of the file info substream.
constexpr size_t kDbiModules = 64;
// Adds the sizes of the three substreams before the file info to the 64-byte header: 64 + 252 + 0
// + 0 = 316 in the built PDB. The sizes in the header must still be intact when this is called.
size_t DbiFileInfo(const Bytes& dbi)
{
    return 64 + size_t{Get32(dbi, 24)} + Get32(dbi, 28) + Get32(dbi, 32);
}

} // namespace

// Each check of the reader, failed by one corruption of the built PDB, answers
// with its own message naming the structure and the fault (and the same error
// code the public interface reports).
TEST(PdbReader, EachCheckHasItsOwnMessage)
{
    const uint32_t bs = 4096;
    const Bytes good = BuildPdb();
    // The built PDB has 11 blocks: four reserved, one for each of the six streams with content,
    // and one for the directory. Valid block numbers are thus 0 to 10, and 11 is the first
    // outside.
    const uint32_t blocks = static_cast<uint32_t>(good.size() / bs);
    const uint32_t directoryBytes = Get32(good, 44);
    // The directory's byte position in the unchanged container: block 10 at 40960. Edits of the
    // whole file use it, which holds because those cases leave the streams alone.
    const size_t directory = size_t{Get32(good, 3 * bs)} * bs;
    const std::string B = std::to_string(blocks);
    // All stages must succeed on the unchanged PDB before a failure can be put down to a case's
    // corruption.
    for (Stage stage : {Stage::Open, Stage::SourceFiles, Stage::ModuleSymbols, Stage::Strings})
        ASSERT_EQ(Check(good, stage).code, pdb::Error::Success) << Check(good, stage).message;

    using Edit = std::function<void(Bytes&)>;
    using EditStreams = std::function<void(std::vector<Bytes>&)>;
    // A case sets one of the two edits and leaves the other empty. The message is the expected
    // beginning, so it may stop before a number that is not worth computing here.
    struct Case {
        const char* what;
        Edit editFile;           // applied to the whole container
        EditStreams editStreams; // applied to the streams before they are laid out
        Stage stage;
        pdb::Error code;
        std::string message;
    };
    // Wraps an edit of the DBI stream, number 3, as an edit of the stream list. The inner lambda
    // copies the edit because it outlives this call.
    auto dbi = [](std::function<void(Bytes&)> edit) -> EditStreams {
        return [edit](std::vector<Bytes>& s) { edit(s[3]); };
    };
    // The numbers in the messages follow from the builders. 65535 files need 4 + 4 + 4 * 65535 =
    // 262148 bytes before the names. An info stream cut to 34 bytes ends inside the 7-byte name
    // buffer that starts at 32. Resizing the DBI stream leaves its header sizes alone, so they
    // claim four bytes more than remain.
    const Case cases[] = {
        // MSF superblock
        {"55 bytes", [](Bytes& b) { b.resize(55); }, {}, Stage::Open, pdb::Error::InvalidPdbSignature,
         "MSF superblock: the file has 55 bytes, fewer than the 56 of the superblock"},
        {"magic byte 30", [](Bytes& b) { b[30] = 1; }, {}, Stage::Open, pdb::Error::InvalidPdbSignature,
         "MSF superblock: the file does not start with the MSF 7.00 magic"},
        {"block size 3072", [](Bytes& b) { Put32(b, 32, 3072); }, {}, Stage::Open, pdb::Error::InvalidPdbFormat,
         "MSF superblock: block size 3072 is not a power of two from 512 to 65536"},
        {"block count 0", [](Bytes& b) { Put32(b, 40, 0); }, {}, Stage::Open, pdb::Error::InvalidPdbFormat,
         "MSF superblock: block count is 0"},
        {"one byte short", [](Bytes& b) { b.resize(b.size() - 1); }, {}, Stage::Open, pdb::Error::InvalidPdbFormat,
         "MSF superblock: " + B + " blocks of 4096 bytes do not fit the file's " + std::to_string(good.size() - 1) +
             " bytes"},
        {"directory size 3", [](Bytes& b) { Put32(b, 44, 3); }, {}, Stage::Open, pdb::Error::InvalidPdbFormat,
         "MSF superblock: stream directory size 3 is below the 4 of its stream count"},
        {"directory of 1025 blocks", [](Bytes& b) { Put32(b, 44, 1025 * bs); }, {}, Stage::Open,
         pdb::Error::InvalidPdbFormat,
         "MSF superblock: stream directory of 1025 blocks has more than the 1024 entries of one block map block"},
        {"directory larger than the file", [&](Bytes& b) { Put32(b, 44, (blocks + 1) * bs); }, {}, Stage::Open,
         pdb::Error::InvalidPdbFormat,
         "MSF superblock: stream directory of " + std::to_string(blocks + 1) + " blocks is larger than the file's " +
             B + " blocks"},
        {"block map block 0", [](Bytes& b) { Put32(b, 52, 0); }, {}, Stage::Open, pdb::Error::InvalidPdbFormat,
         "MSF superblock: block map block 0 is not one of blocks 1 to " + std::to_string(blocks - 1)},
        {"block map block = count", [&](Bytes& b) { Put32(b, 52, blocks); }, {}, Stage::Open,
         pdb::Error::InvalidPdbFormat,
         "MSF superblock: block map block " + B + " is not one of blocks 1 to " + std::to_string(blocks - 1)},
        // MSF block map and stream directory
        {"directory block = count", [&](Bytes& b) { Put32(b, 3 * bs, blocks); }, {}, Stage::Open,
         pdb::Error::CorruptStreamData,
         "MSF block map: stream directory block " + B + " at entry 0 is outside the file's " + B + " blocks"},
        {"stream count too large", [&](Bytes& b) { Put32(b, directory, 0x10000000); }, {}, Stage::Open,
         pdb::Error::CorruptStreamData,
         "MSF stream directory: 268435456 stream sizes do not fit its " + std::to_string(directoryBytes) + " bytes"},
        {"stream 4 of 2 GiB", [&](Bytes& b) { Put32(b, directory + 4 + 4 * 4, 0x7FFFFFFF); }, {}, Stage::Open,
         pdb::Error::CorruptStreamData,
         "MSF stream directory: the block list of stream 4 (2147483647 bytes) runs past the directory's " +
             std::to_string(directoryBytes) + " bytes"},
        {"three streams", [&](Bytes& b) { Put32(b, directory, 3); }, {}, Stage::Open, pdb::Error::StreamNotFound,
         "MSF stream directory: no stream 3 among its 3 streams"},
        // Streams 0 and 2 are empty and stream 1 has one block, so the DBI
        // stream's first block entry follows the 8 sizes and that one entry.
        {"DBI block outside the file", [&](Bytes& b) { Put32(b, directory + 4 + 8 * 4 + 4, blocks); }, {},
         Stage::Open, pdb::Error::CorruptStreamData,
         "MSF stream 3: block " + B + " at entry 0 is outside the file's " + B + " blocks"},
        // DBI header
        {"DBI of 63 bytes", {}, dbi([](Bytes& d) { d.resize(63); }), Stage::Open, pdb::Error::InvalidPdbFormat,
         "DBI stream: 63 bytes, fewer than the 64 of its header"},
        {"DBI version 0", {}, dbi([](Bytes& d) { Put32(d, 0, 0); }), Stage::Open, pdb::Error::UnsupportedPdbVersion,
         "DBI header: version signature 0 is not -1"},
        {"module info size -1", {}, dbi([](Bytes& d) { Put32(d, 24, 0xFFFFFFFF); }), Stage::Open,
         pdb::Error::CorruptStreamData, "DBI header: module info size -1 is negative"},
        {"section contribution size -2", {}, dbi([](Bytes& d) { Put32(d, 28, 0xFFFFFFFE); }), Stage::Open,
         pdb::Error::CorruptStreamData, "DBI header: section contribution size -2 is negative"},
        {"section map size -1", {}, dbi([](Bytes& d) { Put32(d, 32, 0xFFFFFFFF); }), Stage::Open,
         pdb::Error::CorruptStreamData, "DBI header: section map size -1 is negative"},
        {"file info size -1", {}, dbi([](Bytes& d) { Put32(d, 36, 0xFFFFFFFF); }), Stage::Open,
         pdb::Error::CorruptStreamData, "DBI header: file info size -1 is negative"},
        {"substreams past the stream", {}, dbi([](Bytes& d) { d.resize(d.size() - 4); }), Stage::Open,
         pdb::Error::CorruptStreamData, "DBI header: header and substreams of "},
        // DBI file info substream: 1 module, 2 files, names "a.c" and "b.h"
        {"65535 files", {}, dbi([](Bytes& d) { Put16(d, DbiFileInfo(d) + 2, 0xFFFF); }), Stage::SourceFiles,
         pdb::Error::CorruptStreamData,
         "DBI file info: 1 modules and 65535 files need 262148 bytes before the names, more than its 24"},
        {"name offset past the names", {}, dbi([](Bytes& d) { Put32(d, DbiFileInfo(d) + 12, 100); }),
         Stage::SourceFiles, pdb::Error::CorruptStreamData,
         "DBI file info: name of file 1 at offset 100 is not a terminated text inside its 8 name bytes"},
        // Module 0's symbols
        {"module stream 99", {}, dbi([](Bytes& d) { Put16(d, kDbiModules + 34, 99); }), Stage::ModuleSymbols,
         pdb::Error::StreamNotFound, "MSF stream directory: no stream 99 among its 8 streams"},
        {"symbol bytes past the stream", {}, dbi([](Bytes& d) { Put32(d, kDbiModules + 36, 0x10000); }),
         Stage::ModuleSymbols, pdb::Error::CorruptStreamData, "module 0 symbols: 65536 symbol bytes run past the stream's "},
        {"symbols signature 1", {}, [](std::vector<Bytes>& s) { Put32(s[4], 0, 1); }, Stage::ModuleSymbols,
         pdb::Error::UnsupportedPdbVersion, "module 0 symbols: signature 1 is not 4 (C13)"},
        // "/names": the info stream's named stream map and the string table
        {"no /names", {}, [](std::vector<Bytes>& s) { s[1] = InfoStream(true, "/NAMES"); }, Stage::Strings,
         pdb::Error::StreamNotFound, "PDB info stream: named stream map has no stream named \"/names\""},
        {"hash table capacity 0", {},
         [](std::vector<Bytes>& s) { Put32(s[1], s[1].size() - 6 * 4, 0); }, Stage::Strings,
         pdb::Error::StreamNotFound, "PDB info stream: named stream map: hash table capacity is 0"},
        {"info stream cut in its name buffer", {}, [](std::vector<Bytes>& s) { s[1].resize(34); }, Stage::Strings,
         pdb::Error::StreamNotFound, "PDB info stream: named stream map: name buffer of 7 bytes runs past"},
        {"string table of 8 bytes", {}, [](std::vector<Bytes>& s) { s[5].resize(8); }, Stage::Strings,
         pdb::Error::CorruptStreamData, "string table: the stream has 8 bytes, fewer than the 12 of its header"},
        {"string table signature", {}, [](std::vector<Bytes>& s) { Put32(s[5], 0, 0xFEEFFEEF); }, Stage::Strings,
         pdb::Error::CorruptStreamData, "string table: signature 0xfeeffeef is not 0xeffeeffe"},
        {"string bytes past the stream", {}, [](std::vector<Bytes>& s) { Put32(s[5], 8, 1000); }, Stage::Strings,
         pdb::Error::CorruptStreamData, "string table: 1000 string bytes run past the stream's 35 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        // An empty edit leaves the streams as they are, since BuildPdb tests it before the call.
        options.editStreams = c.editStreams;
        Bytes b = BuildPdb(options);
        // Runs after the build, because superblock, block map and directory do not exist before
        // it.
        if (c.editFile)
            c.editFile(b);
        const pdb::ReadError error = Check(b, c.stage);
        EXPECT_EQ(error.code, c.code) << error.message;
        // Compares just the length of the expected text; a shorter actual message still fails.
        EXPECT_EQ(error.message.substr(0, c.message.size()), c.message);
        // The other stages are left out because their PDB is expected to open without error; their
        // faults show when the part is read.
        if (c.stage == Stage::Open)
            EXPECT_EQ(OpenError(b), c.code) << "the public interface reports the same code";
    }
}
