/*
 * Gives the exporters their shared checks as optional texts, where an empty optional means success
 * and a text is the reason to report. PrepareExport runs before any output; TextFile then
 * remembers a failed write until Close, so callers can write without checking each call.
 */
#include "output/CoverageDatabaseExporterFiles.h"

#include "foundation/FileKind.h"
#include "foundation/SystemUtils.h"
#include "foundation/Utils.h"

#include <share.h>

#include <system_error>

namespace fs = std::filesystem;

namespace Output::ExporterFiles {

namespace {

std::string SystemMessage(const std::error_code& code)
{
    // Only system category codes are Windows error numbers; other categories describe their values
    // themselves.
    if (code.category() == std::system_category())
        return Utils::WindowsErrorText(static_cast<uint32_t>(code.value()));
    return code.message();
}

} // namespace

std::optional<std::string> PrepareExport(const Database::CoverageDatabase& database, const fs::path& outputDirectory)
{
    if (!database.IsOpen())
        return "Database not open";
    if (auto failure = CreateDirectoryIfMissing(outputDirectory))
        return "Failed to create output directory: " + *failure;
    return std::nullopt;
}

std::optional<std::string> ReplaceRefusal(const fs::path& path)
{
    const Utils::FileKind kind = Utils::KindOfFile(path.wstring());
    if (Utils::ReportMayReplace(kind))
        return std::nullopt;
    return Utils::ShownText(path.wstring()) + " is " + std::string(Utils::DescribeFileKind(kind)) +
           ", not a report; a report never replaces one";
}

std::optional<std::string> ReadFailure(const Database::CoverageDatabase& database)
{
    if (!database.ReadFailed())
        return std::nullopt;
    return "Failed to read the coverage database: " + database.LastError();
}

std::optional<std::string> CreateDirectoryIfMissing(const fs::path& directory)
{
    if (directory.empty())
        return std::nullopt;
    std::error_code code;
    // If the check itself fails, exists returns false and creation is tried, so that its error is
    // the one reported.
    if (fs::exists(directory, code))
        return std::nullopt;
    code.clear();
    fs::create_directories(directory, code);
    if (!code)
        return std::nullopt;
    // A second code keeps the creation error intact for the message below.
    std::error_code again;
    if (fs::is_directory(directory, again))
        return std::nullopt; // made meanwhile by someone else
    return SystemMessage(code);
}

TextFile::~TextFile()
{
    // Reached with an open file when an export returns early; errors of this close go unreported.
    if (file_)
        fclose(file_);
}

bool TextFile::Open(const std::wstring& path)
{
    if (file_)
        fclose(file_);
    failed_ = false;
    file_ = _wfsopen(path.c_str(), L"wt", _SH_DENYNO);
    return file_ != nullptr;
}

void TextFile::Write(std::string_view text)
{
    if (!file_ || failed_ || text.empty())
        return;
    // After one short write, later text is dropped, so the file doesn't continue past a gap.
    if (fwrite(text.data(), 1, text.size(), file_) != text.size())
        failed_ = true;
}

bool TextFile::Close()
{
    if (!file_)
        return false;
    bool ok = !failed_;
    // Each step runs even if an earlier one failed, so the handle is released in any case. ferror
    // has to be asked before fclose ends the stream.
    if (fflush(file_) != 0 || ferror(file_))
        ok = false;
    if (fclose(file_) != 0)
        ok = false;
    // Keeps the destructor from closing the same stream again.
    file_ = nullptr;
    return ok;
}

} // namespace Output::ExporterFiles
