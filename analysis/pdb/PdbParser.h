#pragma once
// quarrow's own read-only reader of PDB 7 program databases (MSF 7.00
// container): procedures and public function symbols of every module, C13
// line records with their source file names, the DBI source-file list and the
// identity (GUID and age) of the PDB info stream.
//
// The reader neither logs nor throws for bad input: every check is a
// pdb::Error, and every read of file data is bounds-checked against the
// mapped file, so a truncated or crafted file gives an error or fewer
// records, never a read outside the file. One thread at a time per parser.
// Inside the reader each check also carries a message naming the structure
// and the fault (pdb::ReadError, analysis/pdb/PdbReader.h).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pdb {

enum class Error : uint32_t {
    Success = 0,
    InvalidArgument = 1,
    FileNotFound = 2,
    FileMappingFailed = 3,
    InvalidPdbSignature = 4,
    InvalidPdbFormat = 5,
    StreamNotFound = 6,
    CorruptStreamData = 7,
    UnsupportedPdbVersion = 8,
    OutOfMemory = 9,
    CallbackRequestedAbort = 10,
};

const char* errorToString(Error error);

enum class CallbackResult : uint32_t {
    Continue = 0,
    Abort = 1,
};

struct FunctionInfo {
    std::string_view name;   // valid only during the callback
    uint32_t codeLength = 0; // 0 for a public symbol
    uint32_t offset = 0;     // within the section
    uint16_t segment = 0;    // 1-based section number
    uint32_t typeIndex = 0;
    uint16_t moduleIndex = 0; // 0xFFFF for a public symbol
    bool isGlobal = false;
};

struct LineInfo {
    uint32_t offset = 0;
    uint16_t segment = 0;
    uint32_t lineStart = 0;
    uint32_t lineEnd = 0;
    uint16_t columnStart = 0;
    uint16_t columnEnd = 0;
    bool isStatement = false;
    uint32_t fileId = 0;
    std::string_view fileName; // valid only during the callback; empty when unknown
};

struct SourceFileInfo {
    std::string_view name;
    uint8_t checksumKind = 0;
    std::array<uint8_t, 16> checksum{};
};

// GUID and age from the PDB info stream; they match the CodeView (RSDS)
// record of the image the PDB was written for.
struct PdbIdentity {
    std::array<uint8_t, 16> guid{};
    uint32_t age = 0;
};

using FunctionCallback = std::function<CallbackResult(const FunctionInfo&)>;
using LineCallback = std::function<CallbackResult(const LineInfo&)>;
using SourceFileCallback = std::function<CallbackResult(const SourceFileInfo&, uint32_t index)>;

// Exactly one of a value and an error.
template <typename T>
class Expected {
public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(Error error) : state_(error) {}
    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    Error error() const { return has_value() ? Error::Success : std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

class IPdbParser {
public:
    virtual ~IPdbParser() = default;

    // Every procedure of every module, then every public function symbol at an
    // address no procedure had. Success also when the callback aborted.
    virtual Error enumerateFunctions(const FunctionCallback& callback) = 0;
    // The DBI file-info substream's names.
    virtual Error enumerateSourceFiles(const SourceFileCallback& callback) = 0;
    // Every C13 line entry of every module.
    virtual Error enumerateLines(const LineCallback& callback) = 0;
    virtual uint32_t getModuleCount() = 0;
    virtual std::string_view getModuleName(uint32_t index) = 0;
    // GUID and age of the PDB info stream; no value when it is missing or short.
    virtual std::optional<PdbIdentity> getIdentity() = 0;

    static Expected<std::unique_ptr<IPdbParser>> create(const std::wstring& path);
    static Expected<std::unique_ptr<IPdbParser>> createFromMemory(const void* data, uint64_t size);
};

} // namespace pdb
