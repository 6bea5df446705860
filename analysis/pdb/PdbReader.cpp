/*
 * Opens a PDB image, either mapped from a file or copied from memory, and answers queries about
 * its functions, source lines, source files and modules. Both factories run Initialize before
 * handing out a reader, so msf_ and dbi_ are filled before a query can run. Queries walk the
 * module list in dbi_ and load each module's stream from msf_ as they reach it. The string table
 * is the one piece read late and then kept.
 */
#include "analysis/pdb/PdbReader.h"

#include <unordered_set>
#include <utility>

namespace pdb {

namespace {

constexpr uint32_t kInfoStream = 1;
constexpr uint32_t kDbiStream = 3;

} // namespace

PdbReader::PdbReader(MappedFile file) : file_(std::move(file))
{
    // Taken from the member, since the parameter has already been moved from.
    image_ = file_.View();
    imageSize_ = file_.Size();
}

PdbReader::PdbReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
{
    // An empty vector's data() need not be null, so the empty image is given one fixed form: null
    // with size 0.
    image_ = bytes_.empty() ? nullptr : bytes_.data();
    imageSize_ = bytes_.size();
}

Result<std::unique_ptr<PdbReader>> PdbReader::OpenFile(const std::wstring& path)
{
    auto file = MappedFile::Open(path);
    if (!file)
        return file.Failure();
    // Plain new, because the constructors are private and std::make_unique cannot reach them.
    std::unique_ptr<PdbReader> reader(new PdbReader(std::move(file.Value())));
    if (Status status = reader->Initialize(); !status)
        return status.Failure();
    return reader;
}

Result<std::unique_ptr<PdbReader>> PdbReader::OpenMemory(const void* data, uint64_t size)
{
    std::vector<uint8_t> bytes;
    // Null data with a nonzero size is treated like size 0; both leave an empty image for
    // Initialize to judge.
    if (size != 0 && data != nullptr) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.assign(p, p + size);
    }
    std::unique_ptr<PdbReader> reader(new PdbReader(std::move(bytes)));
    if (Status status = reader->Initialize(); !status)
        return status.Failure();
    return reader;
}

Status PdbReader::Initialize()
{
    // The container must be open before a stream can be fetched. A failure here or in the DBI
    // stream fails the whole open, while a missing info stream does not.
    if (Status opened = msf_.Open(image_, imageSize_); !opened)
        return opened;
    auto dbiStream = msf_.Stream(kDbiStream);
    if (!dbiStream)
        return dbiStream.Failure();
    auto dbi = DbiStream::Parse(std::move(dbiStream.Value()));
    if (!dbi)
        return dbi.Failure();
    dbi_ = std::move(dbi.Value());
    // Without an info stream the PDB has no identity and no named streams.
    if (auto info = msf_.Stream(kInfoStream))
        info_ = InfoStream(std::move(info.Value()));
    return Ok();
}

Result<ModuleStream> PdbReader::LoadModule(const ModuleInfo& module) const
{
    auto stream = msf_.Stream(module.header.symbolStream);
    if (!stream)
        return stream.Failure();
    return ModuleStream(std::move(stream.Value()), module);
}

Result<SymbolRecordStream> PdbReader::LoadSymbolRecords() const
{
    // Index 0 and kNoStream both count as "no stream", which gives this failure its own message
    // instead of one from the container.
    const uint16_t index = dbi_.Header().symbolRecordStreamIndex;
    if (index == 0 || index == ModuleInfoHeader::kNoStream)
        return Fail(Error::StreamNotFound, "DBI header: no symbol record stream");
    auto stream = msf_.Stream(index);
    if (!stream)
        return stream.Failure();
    return SymbolRecordStream(std::move(stream.Value()));
}

const Result<StringTable>& PdbReader::Strings()
{
    // The outcome is stored whether it succeeded or not, so a missing or corrupt table is not
    // looked up again on later calls.
    if (!strings_) {
        auto index = info_.FindNamedStream("/names");
        if (!index) {
            strings_.emplace(index.Failure());
        } else if (auto stream = msf_.Stream(index.Value()); !stream) {
            strings_.emplace(stream.Failure());
        } else {
            strings_.emplace(StringTable::Parse(std::move(stream.Value())));
        }
    }
    return *strings_;
}

ByteSpan PdbReader::SharedStrings()
{
    // The span points into the table held by strings_, so it must not outlive this reader.
    const Result<StringTable>& table = Strings();
    return table ? table->Strings() : ByteSpan{};
}

std::optional<PdbIdentity> PdbReader::getIdentity()
{
    return info_.Identity();
}

uint32_t PdbReader::getModuleCount()
{
    // Counted by walking the module list on each call; a caller that loops over modules should
    // keep the result.
    uint32_t count = 0;
    dbi_.ForEachModule([&](const ModuleInfo&) {
        ++count;
        return Step::Continue;
    });
    return count;
}

std::string_view PdbReader::getModuleName(uint32_t index)
{
    auto module = dbi_.Module(index);
    return module ? module->moduleName : std::string_view();
}

Error PdbReader::enumerateFunctions(const FunctionCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    // Addresses of the procedures, so that a public symbol of the same
    // function is not reported again.
    std::unordered_set<uint64_t> procedures;
    // Wraps the caller's callback to note the address before passing the procedure on. Segment 1,
    // offset 0x1000 is stored as key 0x100001000.
    const FunctionCallback recording = [&](const FunctionInfo& info) {
        procedures.insert(AddressKey(info.segment, info.offset));
        return callback(info);
    };
    bool aborted = false;
    // A module whose stream cannot be read is skipped.
    dbi_.ForEachModule([&](const ModuleInfo& module) {
        if (module.header.symbolStream == ModuleInfoHeader::kNoStream || module.header.symbolByteSize <= 0)
            return Step::Continue;
        auto stream = LoadModule(module);
        if (!stream)
            return Step::Continue;
        // If the walk itself fails, procedures already reported stay reported and the next module
        // follows.
        auto walk = stream->ForEachProcedure(recording);
        if (walk && walk.Value() == Walk::Aborted) {
            aborted = true;
            return Step::Stop;
        }
        return Step::Continue;
    });
    // The caller asked to stop, so the public symbols must not be reported either. An abort still
    // counts as success.
    if (aborted)
        return Error::Success;
    // Runs after the modules because it needs the complete set of procedure addresses. If the
    // records cannot be loaded, the result is still success with the procedures alone.
    if (auto publics = LoadSymbolRecords())
        publics->ForEachPublicFunction(procedures, callback);
    return Error::Success;
}

Error PdbReader::enumerateLines(const LineCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    // Passed as a function so that the "/names" table is read only if a module's line walk asks
    // for it.
    const std::function<ByteSpan()> sharedStrings = [this] { return SharedStrings(); };
    dbi_.ForEachModule([&](const ModuleInfo& module) {
        if (module.header.symbolStream == ModuleInfoHeader::kNoStream || module.header.c13ByteSize <= 0)
            return Step::Continue;
        auto stream = LoadModule(module);
        if (!stream)
            return Step::Continue;
        auto walk = stream->ForEachLine(callback, sharedStrings);
        if (walk && walk.Value() == Walk::Aborted)
            return Step::Stop;
        return Step::Continue;
    });
    return Error::Success;
}

Error PdbReader::enumerateSourceFiles(const SourceFileCallback& callback)
{
    if (!callback)
        return Error::InvalidArgument;
    // Unlike the two enumerations above, a failure while reading is returned to the caller here.
    return dbi_.ForEachSourceFile(callback).Code();
}

} // namespace pdb
