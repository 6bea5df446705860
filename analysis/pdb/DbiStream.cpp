/*
 * Decodes the DBI stream's fixed-size headers from raw bytes and gives access to its module
 * records and source file names. Parse comes first: it checks the header and the sizes of the
 * leading four substreams, then keeps the stream together with the offsets where module info and
 * file info begin. Module and ForEachSourceFile rely on those checks and do not test the outer
 * bounds again. Names inside a substream are still checked one at a time, because their positions
 * come from the data.
 */
#include "analysis/pdb/DbiStream.h"

#include <string>

namespace pdb {

// Fields are picked out at fixed offsets, so the struct's layout in memory need not match the
// stream's. The last read ends at byte 63; the caller must have checked that kSize bytes exist.
DbiHeader DbiHeader::Read(const uint8_t* p)
{
    DbiHeader h;
    h.versionSignature = ReadI32(p);
    h.versionHeader = ReadU32(p + 4);
    h.age = ReadU32(p + 8);
    h.globalStreamIndex = ReadU16(p + 12);
    h.buildNumber = ReadU16(p + 14);
    h.publicStreamIndex = ReadU16(p + 16);
    h.pdbDllVersion = ReadU16(p + 18);
    h.symbolRecordStreamIndex = ReadU16(p + 20);
    h.pdbDllRebuild = ReadU16(p + 22);
    h.moduleInfoSize = ReadI32(p + 24);
    h.sectionContributionSize = ReadI32(p + 28);
    h.sectionMapSize = ReadI32(p + 32);
    h.sourceInfoSize = ReadI32(p + 36);
    h.typeServerMapSize = ReadI32(p + 40);
    h.mfcTypeServerIndex = ReadU32(p + 44);
    h.optionalDebugHeaderSize = ReadI32(p + 48);
    h.ecSubstreamSize = ReadI32(p + 52);
    h.flags = ReadU16(p + 56);
    h.machine = ReadU16(p + 58);
    h.padding = ReadU32(p + 60);
    return h;
}

// The offsets jump where the record has gaps: bytes 6-7, 22-23 and 50-51 pad a 16-bit field, and
// bytes 52-55 are not read. Closing a gap would shift the fields after it.
ModuleInfoHeader ModuleInfoHeader::Read(const uint8_t* p)
{
    ModuleInfoHeader h;
    h.unused = ReadU32(p);
    h.contributionSection = ReadU16(p + 4);
    h.contributionOffset = ReadI32(p + 8);
    h.contributionSize = ReadI32(p + 12);
    h.contributionCharacteristics = ReadU32(p + 16);
    h.contributionModule = ReadU16(p + 20);
    h.contributionDataCrc = ReadU32(p + 24);
    h.contributionRelocationCrc = ReadU32(p + 28);
    h.flags = ReadU16(p + 32);
    h.symbolStream = ReadU16(p + 34);
    h.symbolByteSize = ReadI32(p + 36);
    h.c11ByteSize = ReadI32(p + 40);
    h.c13ByteSize = ReadI32(p + 44);
    h.sourceFileCount = ReadU16(p + 48);
    h.sourceFileNameIndex = ReadU32(p + 56);
    h.pdbFilePathNameIndex = ReadU32(p + 60);
    return h;
}

FileInfoHeader FileInfoHeader::Read(const uint8_t* p)
{
    return FileInfoHeader{ReadU16(p), ReadU16(p + 2)};
}

Result<DbiStream> DbiStream::Parse(StreamData stream)
{
    if (stream.data == nullptr || stream.size < DbiHeader::kSize)
        return Fail(Error::InvalidPdbFormat, "DBI stream: " + std::to_string(stream.size) +
                                                 " bytes, fewer than the " + std::to_string(DbiHeader::kSize) +
                                                 " of its header");
    const DbiHeader header = DbiHeader::Read(stream.data);
    if (header.versionSignature != DbiHeader::kNewFormat)
        return Fail(Error::UnsupportedPdbVersion, "DBI header: version signature " +
                                                      std::to_string(header.versionSignature) + " is not -1");

    const struct {
        const char* name;
        int32_t size;
    } substreams[] = {
        {"module info", header.moduleInfoSize},
        {"section contribution", header.sectionContributionSize},
        {"section map", header.sectionMapSize},
        {"file info", header.sourceInfoSize},
    };
    // Summed in 64 bits, so four sizes near the 32-bit maximum cannot wrap around and slip past
    // the comparison with the stream size.
    uint64_t total = DbiHeader::kSize;
    for (const auto& substream : substreams) {
        // Must come before the cast: -1 would turn into 2^64 - 1 and take the total from 64 down
        // to 63.
        if (substream.size < 0)
            return Fail(Error::CorruptStreamData, std::string("DBI header: ") + substream.name + " size " +
                                                      std::to_string(substream.size) + " is negative");
        total += static_cast<uint64_t>(substream.size);
    }
    if (total > stream.size)
        return Fail(Error::CorruptStreamData, "DBI header: header and substreams of " + std::to_string(total) +
                                                  " bytes run past the stream's " + std::to_string(stream.size) +
                                                  " bytes");
    DbiStream dbi;
    dbi.header_ = header;
    dbi.moduleInfoOffset_ = DbiHeader::kSize;
    // File info is the fourth substream, so its offset is the header plus the three before it:
    // sizes 1000, 200 and 40 give 64 + 1240 = 1304.
    dbi.fileInfoOffset_ = DbiHeader::kSize + static_cast<uint64_t>(header.moduleInfoSize) +
                          static_cast<uint64_t>(header.sectionContributionSize) +
                          static_cast<uint64_t>(header.sectionMapSize);
    dbi.stream_ = std::move(stream);
    return dbi;
}

// Walks the records from the start, since their varying length rules out jumping to an index;
// looking up many modules is cheaper with one ForEachModule. The names in the result are views and
// do not own their text.
std::optional<ModuleInfo> DbiStream::Module(uint32_t index) const
{
    std::optional<ModuleInfo> found;
    ForEachModule([&](const ModuleInfo& module) {
        if (module.index != index)
            return Step::Continue;
        found = module;
        return Step::Stop;
    });
    return found;
}

Result<Walk> DbiStream::ForEachSourceFile(const SourceFileCallback& callback) const
{
    // Too small a substream counts as having no source files, not as an error, and the callback is
    // not called.
    if (header_.sourceInfoSize < 8)
        return Walk::Finished;
    const uint64_t size = static_cast<uint64_t>(header_.sourceInfoSize);
    const uint8_t* s = stream_.data + fileInfoOffset_;
    const FileInfoHeader head = FileInfoHeader::Read(s);
    const uint32_t modules = head.moduleCount;
    const uint32_t files = head.sourceFileCount;
    // The two 16-bit arrays per module are skipped as 4 bytes per module. With 3 modules and 5
    // files the name offsets start at 4 + 12 = 16 and the names at 16 + 20 = 36.
    const uint64_t offsetsStart = FileInfoHeader::kSize + 4ull * modules;
    const uint64_t namesStart = offsetsStart + 4ull * files;
    if (namesStart > size)
        return Fail(Error::CorruptStreamData, "DBI file info: " + std::to_string(modules) + " modules and " +
                                                  std::to_string(files) + " files need " + std::to_string(namesStart) +
                                                  " bytes before the names, more than its " + std::to_string(size));
    const uint8_t* names = s + namesStart;
    const uint64_t namesSize = size - namesStart;
    for (uint32_t i = 0; i < files; ++i) {
        // Offsets count from the start of the names, not of the substream. A bad one ends the walk
        // with an error, after earlier files have already reached the callback.
        const uint32_t nameOffset = ReadU32(s + offsetsStart + 4ull * i);
        auto name = FindString(names, namesSize, nameOffset);
        if (!name)
            return Fail(Error::CorruptStreamData, "DBI file info: name of file " + std::to_string(i) +
                                                      " at offset " + std::to_string(nameOffset) +
                                                      " is not a terminated text inside its " +
                                                      std::to_string(namesSize) + " name bytes");
        SourceFileInfo info;
        info.name = *name;
        if (callback(info, i) == CallbackResult::Abort)
            return Walk::Aborted;
    }
    return Walk::Finished;
}

} // namespace pdb
