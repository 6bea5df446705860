#pragma once
// The PDB reader behind pdb::IPdbParser: opens the MSF container, checks the
// DBI stream and ties the stream readers together. Its own operations answer
// with a ReadError that names the structure and the fault; the public
// interface passes on the error code alone.

#include "analysis/pdb/DbiStream.h"
#include "analysis/pdb/InfoStream.h"
#include "analysis/pdb/MappedFile.h"
#include "analysis/pdb/ModuleStream.h"
#include "analysis/pdb/MsfContainer.h"
#include "analysis/pdb/PdbError.h"
#include "analysis/pdb/PdbParser.h"
#include "analysis/pdb/StringTable.h"
#include "analysis/pdb/SymbolRecordStream.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pdb {

class PdbReader final : public IPdbParser {
public:
    static Result<std::unique_ptr<PdbReader>> OpenFile(const std::wstring& path);
    // Reads a copy of the `size` bytes at `data`.
    static Result<std::unique_ptr<PdbReader>> OpenMemory(const void* data, uint64_t size);

    Error enumerateFunctions(const FunctionCallback& callback) override;
    Error enumerateSourceFiles(const SourceFileCallback& callback) override;
    Error enumerateLines(const LineCallback& callback) override;
    uint32_t getModuleCount() override;
    std::string_view getModuleName(uint32_t index) override;
    std::optional<PdbIdentity> getIdentity() override;

    const MsfContainer& Container() const { return msf_; }
    const DbiStream& Dbi() const { return dbi_; }
    // The stream of `module`.
    Result<ModuleStream> LoadModule(const ModuleInfo& module) const;
    // The symbol record stream the DBI header names.
    Result<SymbolRecordStream> LoadSymbolRecords() const;
    // The "/names" string table, read at the first call.
    const Result<StringTable>& Strings();

private:
    PdbReader(MappedFile file);
    PdbReader(std::vector<uint8_t> bytes);
    Status Initialize();
    // The "/names" string buffer, or an empty one.
    ByteSpan SharedStrings();

    MappedFile file_;
    std::vector<uint8_t> bytes_;
    const uint8_t* image_ = nullptr;
    uint64_t imageSize_ = 0;
    MsfContainer msf_;
    DbiStream dbi_;
    InfoStream info_;
    std::optional<Result<StringTable>> strings_;
};

} // namespace pdb
