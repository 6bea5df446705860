#pragma once
// The DBI stream (stream 3): its header, the module info records and the
// source file names of the file info substream.

#include "analysis/pdb/PdbBytes.h"
#include "analysis/pdb/PdbError.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pdb {

struct DbiHeader {
    static constexpr uint64_t kSize = 64;
    static constexpr int32_t kNewFormat = -1; // version signature of every current DBI stream
    int32_t versionSignature = 0;
    uint32_t versionHeader = 0;
    uint32_t age = 0;
    uint16_t globalStreamIndex = 0;
    uint16_t buildNumber = 0;
    uint16_t publicStreamIndex = 0;
    uint16_t pdbDllVersion = 0;
    uint16_t symbolRecordStreamIndex = 0;
    uint16_t pdbDllRebuild = 0;
    // Sizes of the substreams that follow the header, in this order.
    int32_t moduleInfoSize = 0;
    int32_t sectionContributionSize = 0;
    int32_t sectionMapSize = 0;
    int32_t sourceInfoSize = 0;
    int32_t typeServerMapSize = 0;
    uint32_t mfcTypeServerIndex = 0;
    int32_t optionalDebugHeaderSize = 0;
    int32_t ecSubstreamSize = 0;
    uint16_t flags = 0;
    uint16_t machine = 0;
    uint32_t padding = 0;

    // `p` has kSize bytes.
    static DbiHeader Read(const uint8_t* p);
};

// The fixed part of a module info record; the module and object names follow
// it, each zero-terminated, and the record is padded to 4 bytes.
struct ModuleInfoHeader {
    static constexpr uint64_t kSize = 64;
    static constexpr uint16_t kNoStream = 0xFFFF;
    uint32_t unused = 0;
    // Section contribution of the module's first code (28 bytes).
    uint16_t contributionSection = 0;
    int32_t contributionOffset = 0;
    int32_t contributionSize = 0;
    uint32_t contributionCharacteristics = 0;
    uint16_t contributionModule = 0;
    uint32_t contributionDataCrc = 0;
    uint32_t contributionRelocationCrc = 0;
    uint16_t flags = 0;
    uint16_t symbolStream = 0; // kNoStream when the module has none
    int32_t symbolByteSize = 0; // symbols at the start of the module stream, with their 4-byte signature
    int32_t c11ByteSize = 0;
    int32_t c13ByteSize = 0;  // C13 line information right after the symbols
    uint16_t sourceFileCount = 0;
    uint32_t sourceFileNameIndex = 0;
    uint32_t pdbFilePathNameIndex = 0;

    // `p` has kSize bytes.
    static ModuleInfoHeader Read(const uint8_t* p);
};

// The head of the file info substream: then a 16-bit first-file index per
// module, a 16-bit file count per module, a 32-bit name offset per file and
// the names.
struct FileInfoHeader {
    static constexpr uint64_t kSize = 4;
    uint16_t moduleCount = 0;
    uint16_t sourceFileCount = 0;

    static FileInfoHeader Read(const uint8_t* p);
};

struct ModuleInfo {
    ModuleInfoHeader header;
    std::string_view moduleName;
    std::string_view objectName;
    uint32_t index = 0;
};

enum class Step { Continue, Stop };

class DbiStream {
public:
    DbiStream() = default;

    // Checks the header and that the substreams it sizes fit the stream.
    static Result<DbiStream> Parse(StreamData stream);

    const DbiHeader& Header() const { return header_; }

    // Calls step(const ModuleInfo&) for each module record in order until it
    // returns Step::Stop; stops quietly at a record that is cut short.
    template <typename StepFn>
    void ForEachModule(StepFn&& step) const;
    // Module `index`, or nothing when there are not that many records.
    std::optional<ModuleInfo> Module(uint32_t index) const;

    // The file info substream's names, in order.
    Result<Walk> ForEachSourceFile(const SourceFileCallback& callback) const;

private:
    StreamData stream_;
    DbiHeader header_;
    uint64_t moduleInfoOffset_ = 0;
    uint64_t fileInfoOffset_ = 0;
};

template <typename StepFn>
void DbiStream::ForEachModule(StepFn&& step) const
{
    const uint8_t* moduleInfo = stream_.data + moduleInfoOffset_;
    const uint64_t end = static_cast<uint64_t>(header_.moduleInfoSize);
    uint64_t pos = 0;
    uint32_t index = 0;
    while (pos < end) {
        const uint64_t remaining = end - pos;
        if (remaining < ModuleInfoHeader::kSize)
            return;
        const uint8_t* record = moduleInfo + pos;
        auto moduleName = FindString(record, remaining, ModuleInfoHeader::kSize);
        if (!moduleName)
            return;
        auto objectName = FindString(record, remaining, ModuleInfoHeader::kSize + moduleName->size() + 1);
        if (!objectName)
            return;
        const ModuleInfo module{ModuleInfoHeader::Read(record), *moduleName, *objectName, index};
        if (step(module) == Step::Stop)
            return;
        ++index;
        const uint64_t recordSize =
            (ModuleInfoHeader::kSize + moduleName->size() + 1 + objectName->size() + 1 + 3) & ~uint64_t{3};
        if (recordSize >= remaining)
            return;
        pos += recordSize;
    }
}

} // namespace pdb
