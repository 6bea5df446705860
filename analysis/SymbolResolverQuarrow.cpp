// The default symbol resolver: finds the module's PDB itself and reads it with
// quarrow's own PDB reader. Addresses are the base address given to the
// factory plus the section's virtual address plus the offset in the section.

#include "analysis/SymbolResolverBackends.h"
#include "analysis/pdb/PdbParser.h"
#include "foundation/LittleEndian.h"
#include "foundation/ParallelFor.h"
#include "foundation/Log.h"
#include "foundation/PeHeader.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Line numbers the compilers write for code that belongs to no source line.
constexpr uint32_t kHiddenLine = 0xFEEFEE;
constexpr uint32_t kHiddenLineAlt = 0xF00F00;
// fileIndex of a line entry that marks hidden code: lookups landing in it
// find no source line.
constexpr uint64_t kHiddenFileIndex = ~uint64_t{0};

// ReadPESections steps through the section table in strides of this size and takes the virtual
// size at byte 8 and the virtual address at byte 12 of each header.
constexpr uint32_t kSectionHeaderSize = 40;
// moduleIndex of a public symbol in the reader's records.
constexpr uint16_t kPublicSymbolModule = 0xFFFF;

using Utils::ReadU32;

int64_t ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A file opened for reading with positioned reads.
class ReadOnlyFile {
public:
    // Sharing for write lets the open succeed while another process holds the file open for
    // writing. A failed open leaves INVALID_HANDLE_VALUE, so callers check IsOpen before reading.
    explicit ReadOnlyFile(const std::wstring& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~ReadOnlyFile()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    // A copy would close the same handle a second time in its destructor.
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

    // A failed query also gives 0, so the result does not tell an error from an empty file.
    uint64_t Size() const
    {
        LARGE_INTEGER size;
        return GetFileSizeEx(handle_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    }

    // Reads up to `size` bytes at `offset`; the number of bytes read (0 on errors).
    size_t ReadAt(uint64_t offset, void* buffer, size_t size) const
    {
        // QuadPart is signed; a larger offset would turn negative in the cast below.
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return 0;
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(offset);
        // The position belongs to the handle, so although the method is const, two threads must
        // not read through one object at the same time.
        if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN))
            return 0;
        size_t total = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (total < size) {
            DWORD got = 0;
            // ReadFile takes a 32-bit count, so large requests go out in pieces of at most 1 GiB;
            // a 2.5 GiB read takes at least three calls.
            const DWORD ask = static_cast<DWORD>(std::min<size_t>(size - total, 1u << 30));
            // At end of file ReadFile succeeds with got == 0, and without that test the loop would
            // not end. Bytes read before an error or the end still count, so the result can be
            // short.
            if (!ReadFile(handle_, out + total, ask, &got, nullptr) || got == 0)
                break;
            total += got;
        }
        return total;
    }

    bool ReadExactly(uint64_t offset, void* buffer, size_t size) const { return ReadAt(offset, buffer, size) == size; }

private:
    HANDLE handle_;
};

bool IsRegularFile(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// True for a DOS device name (CON, NUL, COM1, LPT1, ...) with any extension.
bool IsDeviceName(std::wstring_view element)
{
    // Cuts at the first dot, not the last, so "nul.tar.pdb" is tested as "nul".
    std::wstring base(element.substr(0, element.find(L'.')));
    // Trailing spaces and colons are dropped before comparing, so "CON :" is tested as "CON".
    while (!base.empty() && (base.back() == L' ' || base.back() == L':'))
        base.pop_back();
    for (wchar_t& c : base)
        c = static_cast<wchar_t>(towupper(c));
    static const std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (auto name : plain) {
        if (base == name)
            return true;
    }
    // Exactly one digit must follow: "com1.pdb" matches, while "COM10" and "COMMON" do not.
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
        base[3] >= L'0' && base[3] <= L'9')
        return true;
    return false;
}

// A path recorded in an image may name a network share or a device; opening
// it would reach the network with the user's credentials (or a device), so
// such paths are never tried.
bool IsUnsafeRecordedPath(const std::wstring& path)
{
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        return true; // \\server\share, \\?\..., \\.\device
    if (path.size() >= 4 && IsSeparator(path[0]) && path[1] == L'?' && path[2] == L'?' && IsSeparator(path[3]))
        return true; // \??\ native path
    size_t start = 0;
    // The test is `<=` so that a trailing separator yields one last empty element; start then
    // becomes size + 1 and ends the loop. "C:\a\" gives "C:", "a" and "".
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::wstring_view element(path.data() + start, end - start);
        // a drive prefix such as "C:" is not an element of its own name
        if (!(start == 0 && element.size() == 2 && element[1] == L':') && IsDeviceName(element))
            return true;
        start = end + 1;
    }
    return false;
}

// Accepts both kinds of separator. A path that ends in one gives an empty string, which
// FindPdbFile skips.
std::wstring LastElement(const std::wstring& path)
{
    size_t cut = path.find_last_of(L"\\/");
    std::wstring last = cut == std::wstring::npos ? path : path.substr(cut + 1);
    if (last.size() >= 2 && last[1] == L':' && cut == std::wstring::npos)
        last = last.substr(2); // "C:x.pdb"
    return last;
}

// A bare file name has no directory and gives an empty string; FindPdbFile then uses the PDB's
// name on its own, relative to the current directory.
std::wstring DirectoryOf(const std::wstring& path)
{
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring NarrowToWide(const std::string& text)
{
    if (text.empty())
        return {};
    // Uses the code page that the narrow Windows file functions currently use, so the bytes decode
    // to the name those functions would open.
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    // The first call only measures. Because the source length is passed explicitly, the count
    // includes no terminating null and fits the string exactly.
    const int length = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The first three GUID fields are stored little-endian, so their bytes are printed in reverse: 01
// 02 03 04 at the start becomes "04030201". The last eight bytes are printed in stored order.
std::string FormatGuid(const std::array<uint8_t, 16>& g)
{
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                       g[15]);
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Initialize has to succeed before the queries give results: it reads the sections and opens the
// matching PDB into parser_. The line table is built by the first query that needs it and kept for
// the object's lifetime. No lock guards this state, so calls on one resolver must not overlap.
class SymbolResolverQuarrow : public ISymbolResolver, public std::enable_shared_from_this<SymbolResolverQuarrow> {
public:
    // Copied from a section header. The address is relative to the module's base, not absolute.
    struct SectionRange {
        uint32_t virtualAddress = 0;
        uint32_t virtualSize = 0;
    };
    // One place where a source line begins. It covers the code up to the next entry of the same
    // section; section numbers start at 1, and fileIndex points into fileNames_ unless it is
    // kHiddenFileIndex.
    struct LineEntry {
        uint32_t offset = 0;
        uint16_t section = 0;
        uint32_t line = 0;
        uint64_t fileIndex = 0;
    };
    // One CodeView (RSDS) record of the debug directory.
    struct CodeViewRecord {
        // GUID and age must both agree before a PDB counts as belonging to the image.
        pdb::PdbIdentity identity;
        std::string path;
    };

    struct MakeSharedEnabler;

    ~SymbolResolverQuarrow() override = default;

    std::unique_ptr<SymbolDatabase> Analyze(const std::wstring& sourceFilter) override;
    void ResolveSourceLocations(const std::vector<uint64_t>& addresses, SymbolDatabase& database) override;
    SourceLines LocateSourceLines(std::span<const uint64_t> addresses, SymbolDatabase& database) override;
    std::vector<uint64_t> LineAddresses() override;
    // Returns a copy; the list is empty before the first Analyze and starts afresh with each one
    // that runs on an initialized resolver.
    std::vector<std::string> UnplacedFunctions() override { return unplaced_; }

    // On false, `failure` says why. After a success, further calls return true without doing
    // anything.
    bool Initialize(SymbolResolver::CreateFailure& failure);

protected:
    SymbolResolverQuarrow(const std::wstring& modulePath, uint64_t baseAddress)
        : baseAddress_(baseAddress), modulePath_(modulePath)
    {
    }

private:
    bool ReadPESections();
    std::vector<CodeViewRecord> ReadCodeViewRecords() const;
    // Finds the PDB written for this image and opens it into parser_.
    std::wstring FindPdbFile();
    bool TryOpenPdb(const std::wstring& candidate, const std::vector<CodeViewRecord>& records);
    void CacheLineInfo();
    uint64_t InternFileName(std::string_view name);
    uint64_t SectionOffsetToAddress(uint16_t section, uint32_t offset) const;
    // The line entry that covers the address (lines_.size() when none): the
    // entry at its place, else the one before it in the same section. `hint`
    // is the answer for a nearby address, tried before searching.
    size_t FindLine(uint64_t address, size_t hint) const;

    // Set by TryOpenPdb only once the PDB's identity has matched a record of the image.
    std::unique_ptr<pdb::IPdbParser> parser_;
    uint64_t baseAddress_ = 0;
    // The base recorded in the image, used only for logging; addresses are computed from
    // baseAddress_, which may differ when the module was loaded elsewhere.
    uint64_t imageBase_ = 0;
    uint64_t sectionHeadersFileOffset_ = 0;
    uint16_t machine_ = 0;
    std::wstring modulePath_;
    std::wstring pdbPath_;
    bool initialized_ = false;
    // Section number n of the PDB is element n - 1.
    std::vector<SectionRange> sections_;
    // After CacheLineInfo, sorted by section and offset with at most one entry per place; the
    // binary searches in Analyze and FindLine depend on this.
    std::vector<LineEntry> lines_;
    std::vector<std::string> fileNames_;
    // The reverse of fileNames_: maps a name to its position there. InternFileName keeps the two
    // in step.
    std::unordered_map<std::string, uint64_t> fileNameIndex_;
    // A separate flag, because a PDB without line records leaves lines_ empty and would otherwise
    // be read again on each query.
    bool linesCached_ = false;
    // Set by FindPdbFile when a candidate could not be opened.
    std::optional<std::pair<std::wstring, pdb::Error>> lastOpenError_;
    // The first candidate that opened but belongs to another build.
    std::optional<std::wstring> firstMismatch_;
    // Procedures left out by the last Analyze: no section, or no code.
    std::vector<std::string> unplaced_;
};

// std::make_shared needs a public constructor, while the resolver's own is protected; this derived
// type offers one to CreateQuarrow.
struct SymbolResolverQuarrow::MakeSharedEnabler : SymbolResolverQuarrow {
    MakeSharedEnabler(const std::wstring& modulePath, uint64_t baseAddress)
        : SymbolResolverQuarrow(modulePath, baseAddress)
    {
    }
};

bool SymbolResolverQuarrow::Initialize(SymbolResolver::CreateFailure& failure)
{
    using Failure = SymbolResolver::CreateFailure;
    if (initialized_)
        return true;
    // The caller reports the failure once, in its own words.
    auto fail = [&](Failure::Kind kind, std::string detail) {
        // The name is spelled out because __func__ inside a lambda gives "operator()".
        Log::Warn("Initialize", "{}", detail);
        failure = Failure{kind, std::move(detail)};
        return false;
    };
    if (!std::filesystem::exists(std::filesystem::path(modulePath_)))
        return fail(Failure::ModuleUnreadable, "Module file does not exist: " + Utils::ToUtf8(modulePath_));
    if (!ReadPESections())
        return fail(Failure::ModuleUnreadable, "Failed to read PE sections from: " + Utils::ToUtf8(modulePath_));
    pdbPath_ = FindPdbFile();
    if (pdbPath_.empty() || !parser_) {
        // A PDB that could not be opened is reported ahead of a mismatch. If one candidate is
        // unreadable and another is from a different build, the caller gets PdbUnreadable.
        if (lastOpenError_)
            return fail(Failure::PdbUnreadable, fmt::format("Failed to create PDB parser for '{}': {}",
                                                            Utils::ToUtf8(lastOpenError_->first),
                                                            pdb::errorToString(lastOpenError_->second)));
        if (firstMismatch_) {
            const std::string pdbPath = Utils::ToUtf8(*firstMismatch_);
            // fail replaces the whole failure object, so pdbPath has to be filled in after the
            // call.
            fail(Failure::PdbMismatch, "No PDB of this build found for " + Utils::ToUtf8(modulePath_) +
                                           "; the PDB found is from another build: " + pdbPath);
            failure.pdbPath = pdbPath;
            return false;
        }
        return fail(Failure::NoPdb, "Failed to find PDB file for: " + Utils::ToUtf8(modulePath_));
    }
    Log::Info(__func__, "Successfully loaded PDB '{}' for module at base {:#x}", Utils::ToUtf8(pdbPath_),
              baseAddress_);
    initialized_ = true;
    return true;
}

bool SymbolResolverQuarrow::ReadPESections()
{
    auto header = Utils::ReadPeHeaderFromFile(modulePath_);
    if (!header)
        return false;
    imageBase_ = header->imageBase;
    sectionHeadersFileOffset_ = header->sectionHeadersFileOffset;
    machine_ = header->machine;

    ReadOnlyFile file(modulePath_);
    if (!file.IsOpen())
        return false;
    const size_t count = header->numberOfSections;
    std::vector<uint8_t> table(count * kSectionHeaderSize);
    // With no sections there is nothing to read; the loop below does not run and the method
    // succeeds with an empty sections_.
    const size_t got = table.empty() ? 0 : file.ReadAt(sectionHeadersFileOffset_, table.data(), table.size());
    sections_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A table cut short by the end of the file fails the whole read. With 5 sections and 180
        // bytes read, the fifth header would need 200, so the result is false.
        if ((i + 1) * kSectionHeaderSize > got)
            return false;
        const uint8_t* h = table.data() + i * kSectionHeaderSize;
        // The fields follow SectionRange's order, address first, although the size comes first in
        // the header.
        sections_.push_back(SectionRange{ReadU32(h + 12), ReadU32(h + 8)});
    }
    Log::Debug(__func__, "Read {} sections from PE, image base: {:#x}", sections_.size(), imageBase_);
    return true;
}

// Keeps all records in the order read, because an image can carry more than one and FindPdbFile
// tries each in turn.
std::vector<SymbolResolverQuarrow::CodeViewRecord> SymbolResolverQuarrow::ReadCodeViewRecords() const
{
    std::vector<CodeViewRecord> records;
    for (Utils::CodeViewRecord& read : Utils::ReadCodeViewRecords(modulePath_)) {
        CodeViewRecord record;
        record.identity.guid = read.guid;
        record.identity.age = read.age;
        record.path = std::move(read.path);
        records.push_back(std::move(record));
    }
    return records;
}

// Opens the candidate and keeps it only if its identity equals one of the records. A rejected
// parser is destroyed on return, leaving parser_ as it was. With no records nothing can match.
bool SymbolResolverQuarrow::TryOpenPdb(const std::wstring& candidate, const std::vector<CodeViewRecord>& records)
{
    auto created = pdb::IPdbParser::create(candidate);
    if (!created) {
        Log::Warn(__func__, "Cannot read PDB '{}': {}", Utils::ToUtf8(candidate),
                  pdb::errorToString(created.error()));
        // Overwritten by each further failure, so the last one is reported, whereas firstMismatch_
        // keeps the first.
        lastOpenError_ = std::make_pair(candidate, created.error());
        return false;
    }
    // A PDB from which no identity can be read matches no record and is treated as a mismatch.
    auto identity = created.value()->getIdentity();
    for (const CodeViewRecord& record : records) {
        if (identity && identity->guid == record.identity.guid && identity->age == record.identity.age) {
            parser_ = std::move(created.value());
            return true;
        }
    }
    if (!records.empty()) {
        if (!firstMismatch_)
            firstMismatch_ = candidate;
        Log::Warn(__func__, "Skipping PDB '{}': GUID {} age {} do not match module '{}' (GUID {} age {})",
                  Utils::ToUtf8(candidate), identity ? FormatGuid(identity->guid) : std::string("none"),
                  identity ? identity->age : 0u, Utils::ToUtf8(modulePath_), FormatGuid(records.front().identity.guid),
                  records.front().identity.age);
    }
    return false;
}

// Returns the path of the PDB now held by parser_, or an empty string. The first match ends the
// search; what went wrong with other candidates stays in lastOpenError_ and firstMismatch_ for
// Initialize.
std::wstring SymbolResolverQuarrow::FindPdbFile()
{
    const std::vector<CodeViewRecord> records = ReadCodeViewRecords();
    std::unordered_set<std::wstring> tried;
    auto consider = [&](const std::wstring& candidate, const std::vector<CodeViewRecord>& match) {
        if (candidate.empty() || !IsRegularFile(candidate))
            return false;
        // The key is lower-cased so that "C:\Out\a.pdb" and "c:\out\A.PDB" count as one file,
        // which is then opened and logged once.
        std::wstring key = candidate;
        for (wchar_t& c : key)
            c = static_cast<wchar_t>(towlower(c));
        if (!tried.insert(key).second)
            return false;
        return TryOpenPdb(candidate, match);
    };

    // 1. Beside the module, with the extension replaced.
    std::wstring beside = std::filesystem::path(modulePath_).replace_extension(L".pdb").wstring();
    if (IsRegularFile(beside)) {
        // Without a record nothing could confirm the match, so the file is not opened. The record
        // loop has nothing to do either, and Initialize reports NoPdb.
        if (records.empty()) {
            Log::Warn(__func__, "Module '{}' has no CodeView (RSDS) record, so PDB '{}' cannot be matched to it",
                      Utils::ToUtf8(modulePath_), Utils::ToUtf8(beside));
        } else if (consider(beside, records)) {
            return beside;
        }
    }

    // 2. Every CodeView record: its recorded path, then its file name beside the module.
    for (const CodeViewRecord& record : records) {
        if (record.path.empty())
            continue;
        // Candidates found through a record are compared with that record alone, while the file
        // beside the module may match any of them.
        const std::vector<CodeViewRecord> match{record};
        const std::wstring recorded = NarrowToWide(record.path);
        if (recorded.empty())
            continue;
        // Only the recorded location is given up here. For "\\server\out\a.pdb", the name "a.pdb"
        // is still tried beside the module below.
        if (IsUnsafeRecordedPath(recorded)) {
            Log::Warn(__func__, "Not opening network or device path recorded in '{}': {}",
                      Utils::ToUtf8(modulePath_), record.path);
        } else if (consider(recorded, match)) {
            return recorded;
        }
        const std::wstring name = LastElement(recorded);
        // The name is checked again by itself, since "." and ".." are directories and a device
        // name stays one even behind a directory.
        if (name.empty() || name == L"." || name == L".." || IsDeviceName(name))
            continue;
        const std::wstring directory = DirectoryOf(modulePath_);
        const std::wstring local = directory.empty() ? name : Utils::AppendPathElement(directory, name);
        if (consider(local, match))
            return local;
    }
    return {};
}

// Walks the PDB's function records and adds those that have code, lie in a known section and pass
// the filter. An uninitialized resolver gives an empty database, not null.
std::unique_ptr<SymbolDatabase> SymbolResolverQuarrow::Analyze(const std::wstring& sourceFilter)
{
    const auto start = std::chrono::steady_clock::now();
    auto database = std::make_unique<SymbolDatabase>(0);
    if (!initialized_ || !parser_) {
        Log::Warn(__func__, "Symbol resolver not initialized");
        return database;
    }
    const std::string filter = Utils::ToLowerAscii(Utils::ToUtf8(sourceFilter));
    // Must come before the enumeration, whose callback searches lines_ and relies on its sorted
    // order.
    CacheLineInfo();
    uint64_t total = 0;
    unplaced_.clear();
    parser_->enumerateFunctions([&](const pdb::FunctionInfo& info) {
        const bool procedure = info.moduleIndex != kPublicSymbolModule;
        if (info.codeLength == 0) {
            // Public symbols carry no length; a procedure without one has
            // no code to measure.
            if (procedure && !info.name.empty()) {
                Log::Debug("Analyze", "Procedure '{}' at section {} offset {:#x} has no code length; it is not measured",
                           info.name, info.segment, info.offset);
                unplaced_.emplace_back(info.name);
            }
            return pdb::CallbackResult::Continue;
        }
        // Counts records with code before the name, section and filter tests, so the log line at
        // the end shows how many of them were dropped.
        ++total;
        if (StartsWith(info.name, "??@") || StartsWith(info.name, "??__E") || StartsWith(info.name, "??__F"))
            return pdb::CallbackResult::Continue;
        // 0x14C is the PE machine type for 32-bit x86, where a leading '@' is the decoration of
        // __fastcall names. On other machines such names are kept.
        if (machine_ == 0x14C && !info.name.empty() && info.name[0] == '@')
            return pdb::CallbackResult::Continue;
        const uint64_t address = SectionOffsetToAddress(info.segment, info.offset);
        if (address == 0) {
            // Section 0 with offset 0 names no place at all, so such a procedure is dropped
            // without being listed as unplaced.
            if (procedure && (info.segment != 0 || info.offset != 0)) {
                Log::Debug("Analyze", "Procedure '{}' at section {} offset {:#x} lies in no section of the module (it "
                           "has {}); it is not measured",
                           info.name, info.segment, info.offset, sections_.size());
                unplaced_.emplace_back(info.name);
            }
            return pdb::CallbackResult::Continue;
        }

        // The first line entry inside the procedure names its file.
        const std::string* file = nullptr;
        // Computed in 64 bits, because offset plus length could wrap in 32.
        const uint64_t end = uint64_t{info.offset} + info.codeLength;
        // Finds the first entry at or after the procedure's start. For a procedure at 0x100 with
        // length 0x40, an entry at 0xF0 is passed over and entries from 0x100 to 0x13F are
        // considered.
        auto it = std::lower_bound(lines_.begin(), lines_.end(), std::make_pair(info.segment, info.offset),
                                   [](const LineEntry& e, const std::pair<uint16_t, uint32_t>& key) {
                                       return e.section != key.first ? e.section < key.first : e.offset < key.second;
                                   });
        for (; it != lines_.end() && it->section == info.segment && it->offset < end; ++it) {
            // kHiddenFileIndex is larger than any real index, so hidden entries fail this test and
            // the loop goes on to the next one.
            if (it->fileIndex < fileNames_.size()) {
                file = &fileNames_[static_cast<size_t>(it->fileIndex)];
                break;
            }
        }
        // With a filter set, a procedure without a known file is left out; without one it is kept.
        // The match is a substring of the path that ignores ASCII case.
        if (!filter.empty()) {
            if (file == nullptr || Utils::ToLowerAscii(*file).find(filter) == std::string::npos)
                return pdb::CallbackResult::Continue;
        }
        FunctionInfo function;
        function.name.assign(info.name.data(), info.name.size());
        function.address = address;
        function.size = info.codeLength;
        // Id 0 stands for no source file.
        function.sourceFile = file ? database->InternSourceFile(*file) : 0;
        database->AddFunction(std::move(function));
        return pdb::CallbackResult::Continue;
    });
    Log::Debug(__func__, "Analyzed {} of {} functions from PDB symbols ({} ms)", database->GetFunctions().size(), total,
               ElapsedMs(start));
    return database;
}

// Follows the order of lines_, by section and then offset. Starts of hidden code are included;
// entries whose section the module lacks are left out.
std::vector<uint64_t> SymbolResolverQuarrow::LineAddresses()
{
    std::vector<uint64_t> addresses;
    if (!initialized_ || !parser_)
        return addresses;
    CacheLineInfo();
    addresses.reserve(lines_.size());
    for (const LineEntry& line : lines_)
        if (const uint64_t address = SectionOffsetToAddress(line.section, line.offset); address != 0)
            addresses.push_back(address);
    return addresses;
}

// Returns 0 when the section number is 0 or beyond the table; callers test for that. The offset is
// not compared with the section's size.
uint64_t SymbolResolverQuarrow::SectionOffsetToAddress(uint16_t section, uint32_t offset) const
{
    if (section == 0 || section > sections_.size())
        return 0;
    // For base 0x140000000, a section at 0x1000 and offset 0x20 this gives 0x140001020. The
    // relative part is summed in 32 bits before the base is added.
    return baseAddress_ + static_cast<uint32_t>(sections_[section - 1].virtualAddress + offset);
}

// Returns the name's position in fileNames_, adding it when new. Names are compared exactly, so
// two spellings that differ in case get separate indices.
uint64_t SymbolResolverQuarrow::InternFileName(std::string_view name)
{
    std::string key(name);
    auto it = fileNameIndex_.find(key);
    if (it != fileNameIndex_.end())
        return it->second;
    const uint64_t index = fileNames_.size();
    // Copied here before the next statement moves the key into the map.
    fileNames_.push_back(key);
    fileNameIndex_.emplace(std::move(key), index);
    return index;
}

void SymbolResolverQuarrow::CacheLineInfo()
{
    if (linesCached_ || !parser_)
        return;
    const auto start = std::chrono::steady_clock::now();
    // Consecutive records of one block share their file name view.
    const char* lastName = nullptr;
    size_t lastLength = 0;
    uint64_t lastIndex = 0;
    parser_->enumerateLines([&](const pdb::LineInfo& line) {
        if (line.fileName.empty())
            return pdb::CallbackResult::Continue;
        uint64_t fileIndex;
        if (line.lineStart == kHiddenLine || line.lineStart == kHiddenLineAlt) {
            fileIndex = kHiddenFileIndex;
        } else {
            // Comparing pointer and length only saves a map lookup. The same name at another
            // address goes through InternFileName and receives the same index.
            if (line.fileName.data() != lastName || line.fileName.size() != lastLength) {
                lastIndex = InternFileName(line.fileName);
                lastName = line.fileName.data();
                lastLength = line.fileName.size();
            }
            fileIndex = lastIndex;
        }
        lines_.push_back(LineEntry{line.offset, line.segment, line.lineStart, fileIndex});
        return pdb::CallbackResult::Continue;
    });
    // Of several records at one place the first read stays, but a real line
    // wins over a hidden-code marker.
    std::stable_sort(lines_.begin(), lines_.end(), [](const LineEntry& a, const LineEntry& b) {
        if (a.section != b.section)
            return a.section < b.section;
        if (a.offset != b.offset)
            return a.offset < b.offset;
        // false sorts before true, which puts real lines ahead of markers at the same place.
        return (a.fileIndex == kHiddenFileIndex) < (b.fileIndex == kHiddenFileIndex);
    });
    lines_.erase(std::unique(lines_.begin(), lines_.end(),
                             [](const LineEntry& a, const LineEntry& b) {
                                 return a.section == b.section && a.offset == b.offset;
                             }),
                 lines_.end());
    lines_.shrink_to_fit();
    linesCached_ = true;
    Log::Debug(__func__, "Cached {} line entries from {} files ({} ms)", lines_.size(), fileNames_.size(),
               ElapsedMs(start));
}

// Turns the address into a section number and offset, then looks for the last entry at or before
// it. Needs lines_ sorted by CacheLineInfo.
size_t SymbolResolverQuarrow::FindLine(uint64_t address, size_t hint) const
{
    const size_t none = lines_.size();
    if (address < baseAddress_)
        return none;
    const uint32_t rva = static_cast<uint32_t>(address - baseAddress_);
    size_t sectionIndex = sections_.size();
    for (size_t i = 0; i < sections_.size(); ++i) {
        // The section's end is computed in 64 bits so that it cannot wrap. An address in the
        // headers or in a gap between sections belongs to none.
        if (sections_[i].virtualAddress <= rva && rva < uint64_t{sections_[i].virtualAddress} + sections_[i].virtualSize) {
            sectionIndex = i;
            break;
        }
    }
    if (sectionIndex == sections_.size())
        return none;
    const uint16_t section = static_cast<uint16_t>(sectionIndex + 1);
    // Section index 0xFFFF would become number 0 in the 16-bit cast, and 0 names no section.
    if (section == 0)
        return none;
    const uint32_t offset = rva - sections_[sectionIndex].virtualAddress;
    // The last entry at or before (section, offset); entries are unique and sorted.
    auto atOrBefore = [&](const LineEntry& e) {
        // True for a leading run of lines_ and false for the rest, which is what
        // std::partition_point requires.
        return e.section != section ? e.section < section : e.offset <= offset;
    };
    size_t found = none;
    // The hint is right if its entry is at or before the address and the next one is not.
    // Ascending addresses mostly stay on the hint or move to the entry after it, so the binary
    // search is the fallback. A hint equal to lines_.size() fails both tests.
    if (hint < none && atOrBefore(lines_[hint]) && (hint + 1 == none || !atOrBefore(lines_[hint + 1]))) {
        found = hint;
    } else if (hint + 1 < none && atOrBefore(lines_[hint + 1]) &&
               (hint + 2 == none || !atOrBefore(lines_[hint + 2]))) {
        found = hint + 1;
    } else {
        const auto it = std::partition_point(lines_.begin(), lines_.end(), atOrBefore);
        if (it == lines_.begin())
            return none;
        found = static_cast<size_t>(it - lines_.begin()) - 1;
    }
    // The entry found may end an earlier section. If section 2's first entry is at 0x10, offset
    // 0x08 lands on section 1's last entry and has no line.
    return lines_[found].section == section ? found : none;
}

// Works in three passes: threads look up the entries, one thread interns the files, and threads
// then replace the temporary file numbers with database ids. The result has one element per
// address, in the same order, with file 0 where no line was found.
ISymbolResolver::SourceLines SymbolResolverQuarrow::LocateSourceLines(std::span<const uint64_t> addresses,
                                                                     SymbolDatabase& database)
{
    SourceLines locations(addresses.size());
    const bool ready = initialized_ && parser_;
    // Has to finish before the parallel part, whose threads read lines_ and fileNames_ without a
    // lock.
    if (ready)
        CacheLineInfo();

    // The entry of every address, side by side: its file index + 1 (0 for
    // none) and line, and per range the file indices in the order in which
    // the range first names them.
    const size_t files = fileNames_.size();
    const Platform::Ranges ranges = Platform::SplitRanges(addresses.size(), 4096);
    std::vector<std::vector<uint32_t>> firstNamed(ranges.parts);
    Platform::ParallelForRanges(ranges, [&](size_t range, size_t first, size_t last) {
        // Each range has its own `seen`, its own list in firstNamed and its own stretch of
        // locations, so the threads write nothing in common.
        std::vector<char> seen(files, 0);
        std::vector<uint32_t>& named = firstNamed[range];
        size_t hint = lines_.size();
        for (size_t i = first; i < last; ++i) {
            locations[i] = {0, 0};
            const size_t found = ready ? FindLine(addresses[i], hint) : lines_.size();
            if (found == lines_.size())
                continue;
            // Only a successful lookup moves the hint, so an address without a line does not lose
            // the place reached.
            hint = found;
            const LineEntry& entry = lines_[found];
            if (entry.fileIndex >= files)
                continue;  // hidden code
            const auto file = static_cast<uint32_t>(entry.fileIndex);
            locations[i] = {SourceFileId{file} + 1, entry.line};
            if (!seen[file]) {
                seen[file] = 1;
                named.push_back(file);
            }
        }
    });

    // Interned in the order in which the addresses first name them.
    std::vector<SourceFileId> ids(files + 1, 0);
    // Runs on one thread so that the ids do not depend on thread timing. If the first range names
    // files 3, 1 and the second 1, 4, they are interned as 3, 1, 4.
    for (const std::vector<uint32_t>& named : firstNamed)
        for (const uint32_t file : named)
            if (ids[file + 1] == 0)
                ids[file + 1] = database.InternSourceFile(fileNames_[file]);
    Platform::ParallelForRanges(ranges, [&](size_t, size_t first, size_t last) {
        // ids[0] is never assigned and stays 0, so addresses without a line keep 0.
        for (size_t i = first; i < last; ++i)
            locations[i].sourceFile = ids[static_cast<size_t>(locations[i].sourceFile)];
    });
    return locations;
}

void SymbolResolverQuarrow::ResolveSourceLocations(const std::vector<uint64_t>& addresses, SymbolDatabase& database)
{
    const SourceLines locations = LocateSourceLines(addresses, database);
    // Addresses without a source file add nothing to the database.
    for (size_t i = 0; i < addresses.size(); ++i)
        if (locations[i].sourceFile != 0)
            database.AddSourceLocation(addresses[i], locations[i].sourceFile, locations[i].line);
}

} // namespace

namespace SymbolResolverBackends {

// Returns null with `failure` filled in when the module or its PDB cannot be used; on success
// `failure` is left untouched.
std::shared_ptr<ISymbolResolver> CreateQuarrow(const std::wstring& modulePath, uint64_t baseAddress,
                                               SymbolResolver::CreateFailure& failure)
{
    auto resolver = std::make_shared<SymbolResolverQuarrow::MakeSharedEnabler>(modulePath, baseAddress);
    if (!resolver->Initialize(failure))
        return nullptr;
    return resolver;
}

} // namespace SymbolResolverBackends
