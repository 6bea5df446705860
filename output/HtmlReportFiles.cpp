// The report's files on disk: source text read at export time, pages and
// assets written with every error noticed, stale pages removed.

#include "output/HtmlReportInternal.h"

#include "foundation/Utils.h"
#include "output/CoverageDatabaseExporterFiles.h"
#include "output/HtmlReportAssets.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace Output {

namespace fs = std::filesystem;

namespace HtmlReport {
namespace {

std::string SystemMessage(DWORD code)
{
    // System texts can end in a full stop and a line break; these are cut off so that the text
    // fits into a one-line message.
    std::string text = std::system_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

[[noreturn]] void FailWithLastError(std::string_view what, const fs::path& path)
{
    // Read the error code first: the path conversion and the formatting below may make system
    // calls that overwrite it.
    const DWORD code = GetLastError();
    throw ExportFailure(fmt::format("{} {}: {}", what, Utils::ToUtf8(path.wstring()), SystemMessage(code)));
}

[[noreturn]] void FailWithCode(std::string_view what, const fs::path& path, const std::error_code& ec)
{
    throw ExportFailure(fmt::format("{} {}: {}", what, Utils::ToUtf8(path.wstring()), ec.message()));
}

// The final path of an existing entry (links resolved), empty when it cannot be opened.
std::wstring FinalPathOf(const fs::path& path)
{
    // Access 0 asks for neither read nor write rights, which is enough to query the path.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open directories, and links are followed because no
    // flag asks for the link itself.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    std::wstring final(1024, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
    // When the buffer is too small the call returns the length it needs, so it is repeated once
    // with more room. On success the length leaves out the terminating null.
    if (length >= final.size()) {
        final.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
    }
    CloseHandle(handle);
    if (length == 0 || length >= final.size())
        return {};
    final.resize(length);
    return final;
}

// A symbolic link, junction or any other reparse point, judged without
// following it; a missing entry is none. Besides the reparse attribute, an
// entry whose resolved path is not its folder's resolved path plus its own
// name counts as a link too: Wine shows links to files as plain files.
bool IsLinkEntry(const fs::path& path)
{
    // These are the attributes of the link itself, not of its target.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true;
    const std::wstring self = FinalPathOf(path);
    const std::wstring parent = FinalPathOf(path.parent_path());
    // An entry that exists but cannot be resolved counts as a link, so the callers refuse or skip
    // it rather than work through it.
    if (self.empty() || parent.empty())
        return true;
    // Links higher up do not count. If out is a link to D:\r, then out\files resolves to
    // D:\r\files and its folder to D:\r; folder plus name gives the same path, so files is no
    // link.
    const std::wstring expected = (fs::path(parent) / path.filename()).wstring();
    // TRUE ignores case, since the name on disk may be spelled in another case than the requested
    // one.
    return CompareStringOrdinal(self.c_str(), static_cast<int>(self.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL;
}

// Closes a Windows handle when it goes away.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle()
    {
        if (Valid())
            CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    // Hands the handle to the caller; the destructor then finds an invalid value and closes
    // nothing.
    HANDLE Release()
    {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE handle_;
};

// Writes one file from its start and turns failures into ExportFailure. Callers end with Close so
// that an error on closing is noticed. If an exception comes earlier, file_ closes the handle
// silently and the partly written file stays on disk.
class OutputFile {
public:
    explicit OutputFile(const fs::path& path) : path_(path), file_(Create(path)) {}

    void Write(std::string_view bytes)
    {
        // WriteFile takes a 32-bit length, so the bytes go out in chunks of at most 1 GiB: 2.5 GiB
        // needs at least three calls. A call that succeeds but writes nothing is a failure too, as
        // the loop would not end otherwise.
        while (!bytes.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_.Get(), bytes.data(), chunk, &written, nullptr) || written == 0)
                FailWithLastError("Cannot write", path_);
            bytes.remove_prefix(written);
        }
    }

    void Close()
    {
        // Release comes before the result is known, so a failed close is not tried again by the
        // destructor while the exception passes.
        if (!CloseHandle(file_.Release()))
            FailWithLastError("Cannot close", path_);
    }

private:
    // A program, a PDB or a database under a report's name stays as it is.
    static HANDLE Create(const fs::path& path)
    {
        // This check must come before CreateFileW, because CREATE_ALWAYS empties an existing file
        // at once.
        if (std::optional<std::string> refusal = ExporterFiles::ReplaceRefusal(path))
            throw ExportFailure(*refusal);
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            FailWithLastError("Cannot open", path);
        return file;
    }

    fs::path path_;
    FileHandle file_;
};

// Reads a source file line by line: lines end at '\n', one trailing '\r' is
// dropped, a last line without '\n' still counts.
class SourceReader {
public:
    explicit SourceReader(const fs::path& path)
        : file_(path.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                           nullptr))
    {
    }

    bool IsOpen() const { return file_.Valid(); }

    // False at the end. Returns false and sets failed() on a read error.
    bool NextLine(std::string& line)
    {
        line.clear();
        for (;;) {
            // The buffer is used up. Fill may deliver nothing, so the loop starts again and tests
            // for the end before it searches for a newline.
            if (position_ == buffer_.size()) {
                if (atEnd_)
                    break;
                Fill();
                if (failed_)
                    return false;
                continue;
            }
            const auto begin = buffer_.begin() + static_cast<ptrdiff_t>(position_);
            const auto newline = std::find(begin, buffer_.end(), '\n');
            // Append rather than assign, since a line can span several buffers. If one buffer ends
            // in "ab\r" and the next begins with "\n", the first pass keeps "ab\r" and the second
            // finds the newline and trims the line to "ab".
            line.append(begin, newline);
            if (newline != buffer_.end()) {
                position_ = static_cast<size_t>(newline - buffer_.begin()) + 1;
                haveText_ = false;
                TrimCarriageReturn(line);
                return true;
            }
            position_ = buffer_.size();
            haveText_ = true;
        }
        // The end was reached with text after the last newline. "a\nb" gives the lines "a" and
        // "b", while "a\n" gives just "a" and an empty file gives none.
        if (haveText_) {
            haveText_ = false;
            TrimCarriageReturn(line);
            return true;
        }
        return false;
    }

    bool Failed() const { return failed_; }

private:
    static void TrimCarriageReturn(std::string& line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }

    void Fill()
    {
        // Back to full size, because the previous read may have shrunk the buffer to the bytes it
        // got.
        buffer_.resize(64 * 1024);
        DWORD read = 0;
        if (!ReadFile(file_.Get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &read, nullptr)) {
            failed_ = true;
            buffer_.clear();
            position_ = 0;
            return;
        }
        buffer_.resize(read);
        position_ = 0;
        // A successful read of zero bytes marks the end of the file; a merely short read does not.
        if (read == 0)
            atEnd_ = true;
    }

    FileHandle file_;
    std::vector<char> buffer_;
    size_t position_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    // True while the current line holds text whose newline has not been found yet.
    bool haveText_ = false;
};

} // namespace

std::optional<std::vector<std::string>> ReadSourceLines(const fs::path& path, const std::string& recordedPath)
{
    SourceReader source(path);
    // Absent differs from an empty vector: an empty source file is available and has no lines.
    if (!source.IsOpen())
        return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (source.NextLine(line))
        lines.push_back(line);
    // NextLine returns false both at the end and on an error. Without this check a source that
    // broke off halfway would pass as complete.
    if (source.Failed())
        throw ExportFailure("Failed to read source: " + recordedPath);
    return lines;
}

void PrepareDirectories(std::initializer_list<fs::path> directories)
{
    // All directories are checked before the first one is created, so a refusal leaves nothing
    // behind. A directory that does not exist yet passes the check.
    for (const fs::path& dir : directories) {
        if (IsLinkEntry(dir))
            throw ExportFailure("Report source directories must not be symbolic links");
    }
    for (const fs::path& dir : directories) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            FailWithCode("Cannot create directory", dir, ec);
    }
}

// The style sheet and script names must match those that AppendPageHead writes into each page.
void WriteViewerAssets(const fs::path& outputDirectory)
{
    HtmlReportWriter::WriteAsset(outputDirectory / L"coverage.css", HtmlReportAssets::CoverageCss());
    HtmlReportWriter::WriteAsset(outputDirectory / L"coverage.js", HtmlReportAssets::CoverageJs());
    HtmlReportWriter::WriteAsset(outputDirectory / L"licenses.txt", HtmlReportAssets::Licenses());
}

} // namespace HtmlReport

using namespace HtmlReport;

void HtmlReportWriter::RemoveStalePages(const std::filesystem::path& directory, std::string_view extension,
                                        size_t count)
{
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        FailWithCode("Cannot list", directory, ec);

    // Files are collected first and deleted after the listing, so the directory does not change
    // under the iterator.
    std::vector<fs::path> stale;
    // On an error increment makes the iterator equal to end, so the loop stops and the check
    // behind it reports the failure.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = Utils::ToUtf8(path.filename().wstring());
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        const std::string_view stem = std::string_view(name).substr(0, dot);
        const std::string_view ext = std::string_view(name).substr(dot);
        // At least one character must follow "file-", and a leading zero is refused because page
        // numbers are written without one; this also leaves file-0 alone.
        if (ext != extension || stem.size() < 6 || stem.substr(0, 5) != "file-" || stem[5] == '0')
            continue;
        if (!std::all_of(stem.begin() + 5, stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Kept names are file-1 .. file-count; longer digit strings are beyond any count.
        const std::string_view digits = stem.substr(5);
        // Any 19-digit number fits into 64 bits, so stoull cannot overflow here.
        if (digits.size() <= 19 && std::stoull(std::string(digits)) <= count)
            continue;
        std::error_code statusError;
        // A matching name is not enough: links, entries that are not regular files and files that
        // ReplaceRefusal protects are kept.
        if (!fs::is_regular_file(fs::status(path, statusError)) || IsLinkEntry(path) ||
            ExporterFiles::ReplaceRefusal(path))
            continue;
        stale.push_back(path);
    }
    if (ec)
        FailWithCode("Cannot list", directory, ec);

    for (const fs::path& path : stale) {
        if (!DeleteFileW(path.c_str()))
            FailWithLastError("Cannot delete", path);
    }
}

void HtmlReportWriter::WriteTextFile(const std::filesystem::path& path, std::string_view text)
{
    OutputFile file(path);
    file.Write(text);
    file.Close();
}

void HtmlReportWriter::WriteAsset(const std::filesystem::path& path, std::span<const std::string_view> pieces)
{
    OutputFile file(path);
    for (std::string_view piece : pieces)
        file.Write(piece);
    file.Close();
}

} // namespace Output
