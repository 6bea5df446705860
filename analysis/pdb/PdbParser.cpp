#include "analysis/pdb/PdbParser.h"
#include "foundation/LittleEndian.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace pdb {

const char* errorToString(Error error)
{
    switch (error) {
    case Error::Success: return "Success";
    case Error::InvalidArgument: return "Invalid argument";
    case Error::FileNotFound: return "File not found";
    case Error::FileMappingFailed: return "File mapping failed";
    case Error::InvalidPdbSignature: return "Invalid PDB signature";
    case Error::InvalidPdbFormat: return "Invalid PDB format";
    case Error::StreamNotFound: return "Stream not found";
    case Error::CorruptStreamData: return "Corrupt stream data";
    case Error::UnsupportedPdbVersion: return "Unsupported PDB version";
    case Error::OutOfMemory: return "Out of memory";
    case Error::CallbackRequestedAbort: return "Callback requested abort";
    }
    return "Unknown error";
}

namespace detail {

using Utils::ReadU16;
using Utils::ReadU32;

inline int32_t ReadI32(const uint8_t* p)
{
    return static_cast<int32_t>(ReadU32(p));
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool Fits(uint64_t size, uint64_t offset, uint64_t length)
{
    return offset <= size && length <= size - offset;
}

inline uint64_t CeilDiv(uint64_t value, uint64_t divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The text from `start` up to the first zero byte, or nothing when there is
// no buffer, the start is outside it or no zero byte follows inside it.
std::optional<std::string_view> FindString(const uint8_t* buffer, uint64_t size, uint64_t start)
{
    if (buffer == nullptr || start >= size)
        return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(buffer + start);
    const void* zero = std::memchr(begin, 0, static_cast<size_t>(size - start));
    if (zero == nullptr)
        return std::nullopt;
    return std::string_view(begin, static_cast<size_t>(static_cast<const char*>(zero) - begin));
}

// The text from `start` up to the first zero byte or the end of the buffer.
std::string_view StringToEnd(const uint8_t* buffer, uint64_t size, uint64_t start)
{
    if (start >= size)
        return {};
    const auto* begin = reinterpret_cast<const char*>(buffer + start);
    const auto length = static_cast<size_t>(size - start);
    const void* zero = std::memchr(begin, 0, length);
    return std::string_view(begin, zero ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : length);
}

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const uint8_t* view, uint64_t size, HANDLE file, HANDLE mapping)
        : view_(view), size_(size), file_(file), mapping_(mapping)
    {
    }
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept { Take(other); }
    MappedFile& operator=(MappedFile&& other) noexcept
    {
        if (this != &other) {
            Close();
            Take(other);
        }
        return *this;
    }

    const uint8_t* View() const { return view_; }
    uint64_t Size() const { return size_; }

    void Close()
    {
        if (view_ != nullptr)
            UnmapViewOfFile(view_);
        if (mapping_ != nullptr)
            CloseHandle(mapping_);
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        view_ = nullptr;
        size_ = 0;
        file_ = INVALID_HANDLE_VALUE;
        mapping_ = nullptr;
    }

private:
    void Take(MappedFile& other)
    {
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        file_ = std::exchange(other.file_, INVALID_HANDLE_VALUE);
        mapping_ = std::exchange(other.mapping_, nullptr);
    }

    const uint8_t* view_ = nullptr;
    uint64_t size_ = 0;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
};

struct StreamData {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> storage;
};

} // namespace detail

namespace {

using detail::Fits;
using detail::ReadI32;
using detail::ReadU16;
using detail::ReadU32;
using detail::StreamData;

constexpr uint8_t kMsfMagic[32] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'C', '/', 'C', '+', '+', ' ',
                                   'M', 'S', 'F', ' ', '7', '.', '0', '0', '\r', '\n', 0x1A, 0x44, 0x53, 0, 0, 0};
constexpr uint32_t kDeletedStream = 0xFFFFFFFF;
constexpr uint32_t kDbiStream = 3;
constexpr uint32_t kInfoStream = 1;
constexpr uint32_t kDbiHeaderSize = 64;
constexpr uint32_t kModuleInfoHeadSize = 64;
constexpr uint16_t kNoStream = 0xFFFF;
constexpr uint32_t kC13Signature = 4;
constexpr uint32_t kNamesSignature = 0xEFFEEFFE;

constexpr uint16_t S_PUB32 = 0x110E;
constexpr uint16_t S_LPROC32 = 0x110F;
constexpr uint16_t S_GPROC32 = 0x1110;
constexpr uint16_t S_LPROC32_ID = 0x1146;
constexpr uint16_t S_GPROC32_ID = 0x1147;
constexpr uint16_t S_LPROC32_DPC = 0x1155;
constexpr uint16_t S_LPROC32_DPC_ID = 0x1156;

constexpr uint32_t DEBUG_S_LINES = 0xF2;
constexpr uint32_t DEBUG_S_STRINGTABLE = 0xF3;
constexpr uint32_t DEBUG_S_FILECHKSMS = 0xF4;
constexpr uint32_t DEBUG_S_IGNORE = 0x80000000;

// Result of a module's walk that stops the whole enumeration.
constexpr Error kAbort = Error::CallbackRequestedAbort;

struct ModuleRecord {
    const uint8_t* head = nullptr; // 64-byte fixed part
    std::string_view moduleName;
    uint32_t index = 0;
    uint16_t StreamIndex() const { return ReadU16(head + 34); }
    int32_t SymbolByteSize() const { return ReadI32(head + 36); }
    int32_t C13ByteSize() const { return ReadI32(head + 44); }
};

enum class Step { Continue, Stop };

struct ChecksumEntry {
    uint32_t offset;   // byte offset within the checksum subsection
    uint32_t ordinal;  // 0-based entry counter
    uint32_t nameOffset;
};

} // namespace

class PdbParserImpl final : public IPdbParser {
public:
    explicit PdbParserImpl(detail::MappedFile file) : file_(std::move(file))
    {
        image_ = file_.View();
        imageSize_ = file_.Size();
    }
    explicit PdbParserImpl(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
    {
        image_ = bytes_.empty() ? nullptr : bytes_.data();
        imageSize_ = bytes_.size();
    }

    Error initialize();

    Error enumerateFunctions(const FunctionCallback& callback) override;
    Error enumerateSourceFiles(const SourceFileCallback& callback) override;
    Error enumerateLines(const LineCallback& callback) override;
    uint32_t getModuleCount() override;
    std::string_view getModuleName(uint32_t index) override;
    std::optional<PdbIdentity> getIdentity() override;

    Expected<StreamData> getStream(uint32_t index) const;
    std::optional<uint32_t> findNamedStream(std::string_view name) const;
    Error loadNamesStream();

private:
    Error readStreamDirectory(const uint8_t* directory, uint64_t size);
    template <typename StepFn>
    void forEachModule(StepFn&& step) const;
    Error enumerateModuleFunctions(uint32_t stream, int32_t symbolBytes, uint32_t moduleIndex,
                                   const FunctionCallback& callback);
    void enumeratePublicFunctions(const std::unordered_set<uint64_t>& procedures, const FunctionCallback& callback);
    Error enumerateModuleLines(uint32_t stream, int32_t offset, int32_t size, const LineCallback& callback);
    // The "/names" string buffer, or an empty view.
    std::pair<const uint8_t*, uint64_t> namesBuffer();

    detail::MappedFile file_;
    std::vector<uint8_t> bytes_;
    const uint8_t* image_ = nullptr;
    uint64_t imageSize_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    uint32_t streamCount_ = 0;
    const uint8_t* streamSizes_ = nullptr;
    const uint8_t* blockIndices_ = nullptr;
    std::vector<uint32_t> firstBlock_;
    std::vector<uint8_t> directoryCopy_;
    StreamData dbi_;
    const uint8_t* dbiHeader_ = nullptr;
    const uint8_t* moduleInfo_ = nullptr;
    const uint8_t* sectionContributions_ = nullptr;
    const uint8_t* fileInfo_ = nullptr;
    StreamData info_;
    StreamData names_;
    bool namesAttempted_ = false;
};

Expected<std::unique_ptr<IPdbParser>> IPdbParser::create(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Error::FileNotFound;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return Error::FileMappingFailed;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        CloseHandle(file);
        return Error::FileMappingFailed;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        CloseHandle(file);
        return Error::FileMappingFailed;
    }
    auto parser = std::make_unique<PdbParserImpl>(
        detail::MappedFile(static_cast<const uint8_t*>(view), static_cast<uint64_t>(size.QuadPart), file, mapping));
    if (Error error = parser->initialize(); error != Error::Success)
        return error;
    return std::unique_ptr<IPdbParser>(std::move(parser));
}

Expected<std::unique_ptr<IPdbParser>> IPdbParser::createFromMemory(const void* data, uint64_t size)
{
    std::vector<uint8_t> bytes;
    if (size != 0 && data != nullptr) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.assign(p, p + size);
    }
    auto parser = std::make_unique<PdbParserImpl>(std::move(bytes));
    if (Error error = parser->initialize(); error != Error::Success)
        return error;
    return std::unique_ptr<IPdbParser>(std::move(parser));
}

Error PdbParserImpl::initialize()
{
    if (image_ == nullptr || imageSize_ < 56 || std::memcmp(image_, kMsfMagic, sizeof kMsfMagic) != 0)
        return Error::InvalidPdbSignature;

    const uint32_t blockSize = ReadU32(image_ + 32);
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        return Error::InvalidPdbFormat;
    blockSize_ = blockSize;

    const uint32_t blockCount = ReadU32(image_ + 40);
    if (blockCount == 0 || static_cast<uint64_t>(blockCount) * blockSize > imageSize_)
        return Error::InvalidPdbFormat;
    blockCount_ = blockCount;

    const uint32_t directorySize = ReadU32(image_ + 44);
    if (directorySize < 4)
        return Error::InvalidPdbFormat;
    const uint64_t directoryBlocks = detail::CeilDiv(directorySize, blockSize);
    if (directoryBlocks > blockSize / 4 || directoryBlocks > blockCount)
        return Error::InvalidPdbFormat;

    const uint32_t blockMapBlock = ReadU32(image_ + 52);
    if (blockMapBlock == 0 || blockMapBlock >= blockCount)
        return Error::InvalidPdbFormat;

    // The block map lies inside the image (block < count, count * size <=
    // image size) and its entries fit one block (checked above).
    const uint8_t* blockMap = image_ + static_cast<uint64_t>(blockMapBlock) * blockSize;
    std::vector<uint32_t> directoryBlockList(static_cast<size_t>(directoryBlocks));
    for (uint64_t i = 0; i < directoryBlocks; ++i) {
        const uint32_t block = ReadU32(blockMap + 4 * i);
        if (block >= blockCount)
            return Error::CorruptStreamData;
        directoryBlockList[static_cast<size_t>(i)] = block;
    }

    const uint8_t* directory = nullptr;
    if (directoryBlocks == 1) {
        directory = image_ + static_cast<uint64_t>(directoryBlockList[0]) * blockSize;
    } else {
        directoryCopy_.resize(directorySize);
        uint64_t copied = 0;
        for (uint32_t block : directoryBlockList) {
            const uint64_t piece = std::min<uint64_t>(blockSize, directorySize - copied);
            std::memcpy(directoryCopy_.data() + copied, image_ + static_cast<uint64_t>(block) * blockSize,
                        static_cast<size_t>(piece));
            copied += piece;
        }
        directory = directoryCopy_.data();
    }

    if (Error error = readStreamDirectory(directory, directorySize); error != Error::Success)
        return error;

    auto dbi = getStream(kDbiStream);
    if (!dbi)
        return dbi.error();
    dbi_ = std::move(dbi.value());
    if (dbi_.data == nullptr || dbi_.size < kDbiHeaderSize)
        return Error::InvalidPdbFormat;
    dbiHeader_ = dbi_.data;
    if (ReadI32(dbiHeader_) != -1)
        return Error::UnsupportedPdbVersion;

    const int32_t moduleInfoSize = ReadI32(dbiHeader_ + 24);
    const int32_t sectionContributionSize = ReadI32(dbiHeader_ + 28);
    const int32_t sectionMapSize = ReadI32(dbiHeader_ + 32);
    const int32_t fileInfoSize = ReadI32(dbiHeader_ + 36);
    if (moduleInfoSize < 0 || sectionContributionSize < 0 || sectionMapSize < 0 || fileInfoSize < 0)
        return Error::CorruptStreamData;
    const uint64_t total = uint64_t{kDbiHeaderSize} + static_cast<uint64_t>(moduleInfoSize) +
                           static_cast<uint64_t>(sectionContributionSize) + static_cast<uint64_t>(sectionMapSize) +
                           static_cast<uint64_t>(fileInfoSize);
    if (total > dbi_.size)
        return Error::CorruptStreamData;
    moduleInfo_ = dbiHeader_ + kDbiHeaderSize;
    sectionContributions_ = moduleInfo_ + moduleInfoSize;
    fileInfo_ = sectionContributions_ + sectionContributionSize + sectionMapSize;

    if (auto info = getStream(kInfoStream))
        info_ = std::move(info.value());
    return Error::Success;
}

Error PdbParserImpl::readStreamDirectory(const uint8_t* directory, uint64_t size)
{
    const uint32_t count = ReadU32(directory);
    const uint64_t words = (size - 4) / 4;
    if (count > words)
        return Error::CorruptStreamData;
    firstBlock_.assign(count, 0);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t streamSize = ReadU32(directory + 4 + 4ull * i);
        const uint64_t blocks = streamSize == kDeletedStream ? 0 : detail::CeilDiv(streamSize, blockSize_);
        if (blocks > words - count - sum)
            return Error::CorruptStreamData;
        firstBlock_[i] = static_cast<uint32_t>(sum);
        sum += blocks;
    }
    streamCount_ = count;
    streamSizes_ = directory + 4;
    blockIndices_ = directory + 4 + 4ull * count;
    return Error::Success;
}

Expected<StreamData> PdbParserImpl::getStream(uint32_t index) const
{
    if (index >= streamCount_)
        return Error::StreamNotFound;
    const uint32_t size = ReadU32(streamSizes_ + 4ull * index);
    if (size == 0 || size == kDeletedStream)
        return StreamData{};
    const uint64_t blocks = detail::CeilDiv(size, blockSize_);
    if (blocks > blockCount_)
        return Error::CorruptStreamData;
    const uint8_t* list = blockIndices_ + 4ull * firstBlock_[index];
    bool consecutive = true;
    uint32_t previous = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint32_t block = ReadU32(list + 4 * i);
        if (block >= blockCount_)
            return Error::CorruptStreamData;
        if (i > 0 && block != previous + 1)
            consecutive = false;
        previous = block;
    }
    StreamData stream;
    stream.size = size;
    if (consecutive) {
        stream.data = image_ + static_cast<uint64_t>(ReadU32(list)) * blockSize_;
        return stream;
    }
    stream.storage.resize(size);
    uint64_t copied = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint64_t piece = std::min<uint64_t>(blockSize_, size - copied);
        std::memcpy(stream.storage.data() + copied, image_ + static_cast<uint64_t>(ReadU32(list + 4 * i)) * blockSize_,
                    static_cast<size_t>(piece));
        copied += piece;
    }
    stream.data = stream.storage.data();
    return stream;
}

std::optional<uint32_t> PdbParserImpl::findNamedStream(std::string_view name) const
{
    const uint8_t* s = info_.data;
    const uint64_t z = info_.size;
    if (s == nullptr || z < 32)
        return std::nullopt;
    const uint64_t nameBytes = ReadU32(s + 28);
    if (nameBytes > z - 32 || !Fits(z, 32 + nameBytes, 8))
        return std::nullopt;
    const uint8_t* nameBuffer = s + 32;
    uint64_t pos = 32 + nameBytes + 4; // skip the entry count
    const uint32_t capacity = ReadU32(s + pos);
    if (capacity == 0)
        return std::nullopt;
    pos += 4;
    if (!Fits(z, pos, 4))
        return std::nullopt;
    const uint32_t presentWords = ReadU32(s + pos);
    pos += 4;
    if (!Fits(z, pos, 4ull * presentWords))
        return std::nullopt;
    const uint8_t* present = s + pos;
    pos += 4ull * presentWords;
    if (!Fits(z, pos, 4))
        return std::nullopt;
    const uint32_t deletedWords = ReadU32(s + pos);
    pos += 4;
    if (!Fits(z, pos, 4ull * deletedWords))
        return std::nullopt;
    pos += 4ull * deletedWords;

    for (uint64_t i = 0; i < capacity; ++i) {
        if (!Fits(z, pos, 8) || i / 32 >= presentWords)
            break;
        const uint32_t word = ReadU32(present + 4 * (i / 32));
        if ((word & (1u << (i % 32))) == 0)
            continue;
        const uint32_t nameOffset = ReadU32(s + pos);
        const uint32_t stream = ReadU32(s + pos + 4);
        pos += 8;
        auto entry = detail::FindString(nameBuffer, nameBytes, nameOffset);
        if (entry && *entry == name)
            return stream;
    }
    return std::nullopt;
}

Error PdbParserImpl::loadNamesStream()
{
    namesAttempted_ = true;
    auto index = findNamedStream("/names");
    if (!index)
        return Error::StreamNotFound;
    auto stream = getStream(*index);
    if (!stream)
        return stream.error();
    names_ = std::move(stream.value());
    return Error::Success;
}

std::pair<const uint8_t*, uint64_t> PdbParserImpl::namesBuffer()
{
    if (!namesAttempted_)
        loadNamesStream();
    if (names_.data == nullptr || names_.size < 12 || ReadU32(names_.data) != kNamesSignature)
        return {nullptr, 0};
    const uint32_t bytes = ReadU32(names_.data + 8);
    if (bytes > names_.size - 12u)
        return {nullptr, 0};
    return {names_.data + 12, bytes};
}

std::optional<PdbIdentity> PdbParserImpl::getIdentity()
{
    if (info_.data == nullptr || info_.size < 28)
        return std::nullopt;
    PdbIdentity identity;
    identity.age = ReadU32(info_.data + 8);
    std::memcpy(identity.guid.data(), info_.data + 12, identity.guid.size());
    return identity;
}

template <typename StepFn>
void PdbParserImpl::forEachModule(StepFn&& step) const
{
    const uint64_t end = static_cast<uint64_t>(ReadI32(dbiHeader_ + 24));
    uint64_t pos = 0;
    uint32_t index = 0;
    while (pos < end) {
        const uint64_t remaining = end - pos;
        if (remaining < kModuleInfoHeadSize)
            return;
        const uint8_t* record = moduleInfo_ + pos;
        auto moduleName = detail::FindString(record, remaining, kModuleInfoHeadSize);
        if (!moduleName)
            return;
        auto objectName = detail::FindString(record, remaining, kModuleInfoHeadSize + moduleName->size() + 1);
        if (!objectName)
            return;
        ModuleRecord module{record, *moduleName, index};
        if (step(module) == Step::Stop)
            return;
        ++index;
        const uint64_t recordSize = (moduleName->size() + objectName->size() + 69) & ~uint64_t{3};
        if (recordSize >= remaining)
            return;
        pos += recordSize;
    }
}

uint32_t PdbParserImpl::getModuleCount()
{
    uint32_t count = 0;
    forEachModule([&](const ModuleRecord&) {
        ++count;
        return Step::Continue;
    });
    return count;
}

std::string_view PdbParserImpl::getModuleName(uint32_t index)
{
    std::string_view name;
    forEachModule([&](const ModuleRecord& module) {
        if (module.index != index)
            return Step::Continue;
        name = module.moduleName;
        return Step::Stop;
    });
    return name;
}

Error PdbParserImpl::enumerateFunctions(const FunctionCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    std::unordered_set<uint64_t> procedures;
    const FunctionCallback recording = [&](const FunctionInfo& info) {
        procedures.insert((static_cast<uint64_t>(info.segment) << 32) | info.offset);
        return callback(info);
    };
    bool aborted = false;
    forEachModule([&](const ModuleRecord& module) {
        if (module.StreamIndex() == kNoStream || module.SymbolByteSize() <= 0)
            return Step::Continue;
        if (enumerateModuleFunctions(module.StreamIndex(), module.SymbolByteSize(), module.index, recording) == kAbort) {
            aborted = true;
            return Step::Stop;
        }
        return Step::Continue;
    });
    if (aborted)
        return Error::Success;
    enumeratePublicFunctions(procedures, callback);
    return Error::Success;
}

Error PdbParserImpl::enumerateModuleFunctions(uint32_t streamIndex, int32_t symbolBytes, uint32_t moduleIndex,
                                              const FunctionCallback& callback)
{
    auto fetched = getStream(streamIndex);
    if (!fetched)
        return fetched.error();
    const StreamData& stream = fetched.value();
    if (stream.size < 4 || symbolBytes < 4)
        return Error::Success;
    const uint64_t end = static_cast<uint64_t>(symbolBytes);
    if (end > stream.size)
        return Error::CorruptStreamData;
    const uint8_t* s = stream.data;
    if (ReadU32(s) != kC13Signature)
        return Error::UnsupportedPdbVersion;

    uint64_t pos = 4;
    while (end - pos >= 4) {
        const uint16_t length = ReadU16(s + pos);
        if (length < 2 || uint64_t{length} + 2 > end - pos)
            break;
        const uint16_t kind = ReadU16(s + pos + 2);
        const uint8_t* record = s + pos;
        bool isProcedure = false;
        bool isGlobal = false;
        switch (kind) {
        case S_GPROC32:
        case S_GPROC32_ID:
            isProcedure = true;
            isGlobal = true;
            break;
        case S_LPROC32:
        case S_LPROC32_ID:
        case S_LPROC32_DPC:
        case S_LPROC32_DPC_ID:
            isProcedure = true;
            break;
        default:
            break;
        }
        if (isProcedure && length >= 38) {
            FunctionInfo info;
            info.codeLength = ReadU32(record + 16);
            info.typeIndex = ReadU32(record + 28);
            info.offset = ReadU32(record + 32);
            info.segment = ReadU16(record + 36);
            info.name = detail::StringToEnd(record, uint64_t{length} + 2, 39);
            info.moduleIndex = static_cast<uint16_t>(moduleIndex);
            info.isGlobal = isGlobal;
            if (callback(info) == CallbackResult::Abort)
                return kAbort;
        }
        pos += uint64_t{length} + 2;
    }
    return Error::Success;
}

void PdbParserImpl::enumeratePublicFunctions(const std::unordered_set<uint64_t>& procedures,
                                             const FunctionCallback& callback)
{
    const uint16_t streamIndex = ReadU16(dbiHeader_ + 20);
    if (streamIndex == 0 || streamIndex == kNoStream)
        return;
    auto fetched = getStream(streamIndex);
    if (!fetched)
        return;
    const StreamData& stream = fetched.value();
    if (stream.size < 4 || ReadU16(stream.data) < 2)
        return;
    const uint8_t* s = stream.data;
    const uint64_t end = stream.size;
    uint64_t pos = 0;
    while (end - pos >= 4) {
        const uint16_t length = ReadU16(s + pos);
        if (length < 2 || uint64_t{length} + 2 > end - pos)
            break;
        const uint8_t* record = s + pos;
        if (ReadU16(record + 2) == S_PUB32 && length >= 13) {
            const uint32_t flags = ReadU32(record + 4);
            const uint32_t offset = ReadU32(record + 8);
            const uint16_t segment = ReadU16(record + 12);
            const uint64_t key = (static_cast<uint64_t>(segment) << 32) | offset;
            if ((flags & 2) != 0 && segment != 0 && procedures.count(key) == 0) {
                FunctionInfo info;
                info.name = detail::StringToEnd(record, uint64_t{length} + 2, 14);
                info.codeLength = 0;
                info.offset = offset;
                info.segment = segment;
                info.typeIndex = 0;
                info.moduleIndex = 0xFFFF;
                info.isGlobal = true;
                if (callback(info) == CallbackResult::Abort)
                    return;
            }
        }
        pos += uint64_t{length} + 2;
    }
}

Error PdbParserImpl::enumerateLines(const LineCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    forEachModule([&](const ModuleRecord& module) {
        if (module.StreamIndex() == kNoStream || module.C13ByteSize() <= 0)
            return Step::Continue;
        if (enumerateModuleLines(module.StreamIndex(), module.SymbolByteSize(), module.C13ByteSize(), callback) == kAbort)
            return Step::Stop;
        return Step::Continue;
    });
    return Error::Success;
}

Error PdbParserImpl::enumerateModuleLines(uint32_t streamIndex, int32_t offset, int32_t size,
                                          const LineCallback& callback)
{
    if (size < 1 || offset < 0)
        return Error::Success;
    auto fetched = getStream(streamIndex);
    if (!fetched)
        return fetched.error();
    const StreamData& stream = fetched.value();
    if (static_cast<uint64_t>(offset) >= stream.size)
        return Error::Success;
    const uint8_t* block = stream.data + offset;
    const uint64_t blockSize = std::min<uint64_t>(static_cast<uint64_t>(size), stream.size - static_cast<uint64_t>(offset));
    if (blockSize < 8)
        return Error::Success;

    // Walks the subsections, calling fn(kind, payload, length).
    auto forEachSubsection = [&](auto&& fn) {
        uint64_t pos = 0;
        while (blockSize - pos >= 8) {
            const uint32_t kind = ReadU32(block + pos) & ~DEBUG_S_IGNORE;
            const uint32_t length = ReadU32(block + pos + 4);
            if (length > blockSize - pos - 8)
                break;
            if (!fn(kind, block + pos + 8, length))
                return false;
            const uint64_t advance = 8 + ((uint64_t{length} + 3) & ~uint64_t{3});
            pos = advance > blockSize - pos ? blockSize : pos + advance;
        }
        return true;
    };

    const uint8_t* checksums = nullptr;
    uint32_t checksumsLength = 0;
    const uint8_t* strings = nullptr;
    uint64_t stringsLength = 0;
    forEachSubsection([&](uint32_t kind, const uint8_t* payload, uint32_t length) {
        if (kind == DEBUG_S_FILECHKSMS) {
            checksums = payload;
            checksumsLength = length;
        } else if (kind == DEBUG_S_STRINGTABLE) {
            strings = payload;
            stringsLength = length;
        }
        return true;
    });
    if (strings == nullptr) {
        auto names = namesBuffer();
        strings = names.first;
        stringsLength = names.second;
    }

    // Checksum entries are met in ascending offset order.
    std::vector<ChecksumEntry> entries;
    if (checksums != nullptr && checksumsLength >= 6) {
        uint64_t pos = 0;
        uint32_t ordinal = 0;
        while (checksumsLength - pos >= 6) {
            entries.push_back(ChecksumEntry{static_cast<uint32_t>(pos), ordinal, ReadU32(checksums + pos)});
            const uint64_t entrySize = (uint64_t{checksums[pos + 4]} + 9) & ~uint64_t{3};
            if (entrySize >= checksumsLength - pos)
                break;
            pos += entrySize;
            ++ordinal;
        }
    }

    bool aborted = false;
    forEachSubsection([&](uint32_t kind, const uint8_t* payload, uint32_t length) {
        if (kind != DEBUG_S_LINES || length < 12)
            return true;
        const uint32_t fragmentOffset = ReadU32(payload);
        const uint16_t fragmentSegment = ReadU16(payload + 4);
        const bool hasColumns = (ReadU16(payload + 6) & 1) != 0;
        uint64_t pos = 12;
        while (length - pos >= 12) {
            const uint8_t* header = payload + pos;
            const uint32_t checksumOffset = ReadU32(header);
            const uint32_t lineCount = ReadU32(header + 4);
            const uint32_t size = ReadU32(header + 8);
            if (size < 12 || size > length - pos)
                break;
            LineInfo line;
            auto it = std::lower_bound(entries.begin(), entries.end(), checksumOffset,
                                       [](const ChecksumEntry& e, uint32_t o) { return e.offset < o; });
            if (it != entries.end() && it->offset == checksumOffset) {
                line.fileId = it->ordinal;
                if (auto name = detail::FindString(strings, stringsLength, it->nameOffset))
                    line.fileName = *name;
            }
            const uint64_t needed = 12 + uint64_t{lineCount} * (hasColumns ? 12 : 8);
            if (needed <= size) {
                const uint8_t* lines = header + 12;
                const uint8_t* columns = lines + 8ull * lineCount;
                for (uint64_t i = 0; i < lineCount; ++i) {
                    const uint32_t entryOffset = ReadU32(lines + 8 * i);
                    const uint32_t flags = ReadU32(lines + 8 * i + 4);
                    line.offset = fragmentOffset + entryOffset;
                    line.segment = fragmentSegment;
                    line.lineStart = flags & 0x00FFFFFF;
                    line.lineEnd = line.lineStart + ((flags >> 24) & 0x7F);
                    line.isStatement = (flags & 0x80000000u) != 0;
                    if (hasColumns) {
                        line.columnStart = ReadU16(columns + 4 * i);
                        line.columnEnd = ReadU16(columns + 4 * i + 2);
                    }
                    if (callback(line) == CallbackResult::Abort) {
                        aborted = true;
                        return false;
                    }
                }
            }
            pos += size;
        }
        return true;
    });
    return aborted ? kAbort : Error::Success;
}

Error PdbParserImpl::enumerateSourceFiles(const SourceFileCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    const int32_t signedSize = ReadI32(dbiHeader_ + 36);
    if (signedSize < 8)
        return Error::Success;
    const uint64_t size = static_cast<uint64_t>(signedSize);
    const uint8_t* s = fileInfo_;
    const uint32_t modules = ReadU16(s);
    const uint32_t files = ReadU16(s + 2);
    const uint64_t offsetsStart = 4 + 4ull * modules;
    const uint64_t namesStart = offsetsStart + 4ull * files;
    if (namesStart > size)
        return Error::CorruptStreamData;
    const uint8_t* names = s + namesStart;
    const uint64_t namesSize = size - namesStart;
    for (uint32_t i = 0; i < files; ++i) {
        const uint32_t nameOffset = ReadU32(s + offsetsStart + 4ull * i);
        auto name = detail::FindString(names, namesSize, nameOffset);
        if (!name)
            return Error::CorruptStreamData;
        SourceFileInfo info;
        info.name = *name;
        if (callback(info, i) == CallbackResult::Abort)
            return Error::Success;
    }
    return Error::Success;
}

} // namespace pdb
