/*
 * Appends each formatted log record to a file that other processes may have open too, and shifts a
 * full file through numbered older names. sink_it_ opens the file if needed, takes the named
 * mutex, compares the size with currentLimit_, calls Rotate when the record would not fit, then
 * writes. Rotate first checks that the path still names the open file, because another process may
 * have rotated it already. Failures go to errorHandler_; ReportError also raises currentLimit_, so
 * that a failing rotation is not tried again at every record.
 */
#include "foundation/SharedRotatingFileSink.h"

#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <spdlog/common.h>
#include <windows.h>

#include <cwchar>

namespace Log {
namespace {

// Holds the rotation mutex for one rotation; releases it only when owned.
class RotationLock {
public:
    explicit RotationLock(HANDLE mutex) : mutex_(mutex)
    {
        if (mutex_ == nullptr)
            return;
        DWORD wait = WaitForSingleObject(mutex_, 2000);
        // WAIT_ABANDONED means the previous owner ended without releasing; ownership has still
        // passed to this thread, so it must be released like a normal acquisition.
        owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~RotationLock()
    {
        if (owned_)
            ReleaseMutex(mutex_);
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;
    bool Owned() const { return owned_; }

private:
    HANDLE mutex_;
    bool owned_ = false;
};

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

} // namespace

SharedRotatingFileSink::SharedRotatingFileSink(std::wstring path, uint64_t maximumSize, uint64_t maximumFiles,
                                               ErrorHandler errorHandler)
    : path_(std::move(path)),
      maximumSize_(maximumSize),
      maximumFiles_(maximumFiles),
      errorHandler_(std::move(errorHandler)),
      file_(INVALID_HANDLE_VALUE),
      mutex_(nullptr),
      currentLimit_(maximumSize)
{
    // Opening comes before the mutex is created: when this throws, the destructor does not run,
    // and there is no mutex handle yet to leak.
    if (!Open())
        throw spdlog::spdlog_ex(ErrorText("open", path_));
    mutex_ = CreateMutexW(nullptr, FALSE, MutexName(path_).c_str());
}

SharedRotatingFileSink::~SharedRotatingFileSink()
{
    Close();
    if (mutex_ != nullptr)
        CloseHandle(mutex_);
}

std::wstring SharedRotatingFileSink::CalcFilename(const std::wstring& path, uint64_t index)
{
    if (index == 0)
        return path;
    auto sep = path.find_last_of(L"\\/");
    std::wstring folder = sep == std::wstring::npos ? std::wstring{} : path.substr(0, sep + 1);
    std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    std::wstring stem = name;
    std::wstring extension;
    if (name != L"." && name != L"..") {
        auto dot = name.find_last_of(L'.');
        // A leading dot does not start an extension: index 1 turns ".log" into ".log.1", while
        // "a.b.log" becomes "a.b.1.log".
        if (dot != std::wstring::npos && dot > 0) {
            stem = name.substr(0, dot);
            extension = name.substr(dot);
        }
    }
    return folder + stem + L"." + std::to_wstring(index) + extension;
}

std::wstring SharedRotatingFileSink::MutexName(const std::wstring& path)
{
    // The absolute path lets processes that spell the same file differently arrive at one mutex
    // name.
    std::wstring full = Utils::PathGrammar::TryFullPath(path);
    if (full.empty())
        full = path;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (wchar_t unit : full) {
        // Folds only A to Z, so the result does not depend on the locale. All processes sharing a
        // file must compute the same hash, so a change here separates them from processes still
        // using the old one.
        auto lower = static_cast<uint16_t>(unit >= L'A' && unit <= L'Z' ? unit - L'A' + L'a' : unit);
        hash ^= lower;
        hash *= 0x100000001b3ULL;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\quarrow-log-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string SharedRotatingFileSink::ErrorText(const std::string& verb, const std::wstring& path)
{
    return WithWindowsError(fmt::format("cannot {} {}", verb, Utils::ToUtf8(path)));
}

std::string SharedRotatingFileSink::WithWindowsError(const std::string& text)
{
    return fmt::format("{} (Windows error {})", text, GetLastError());
}

bool SharedRotatingFileSink::Open()
{
    // Append access makes writes go to the end of the file, and FILE_SHARE_DELETE lets another
    // process rename the file while this handle is open.
    file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
}

void SharedRotatingFileSink::Close()
{
    if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

bool SharedRotatingFileSink::IsSameFile() const
{
    // A handle follows its file through a rename, so after a rotation elsewhere it refers to a
    // numbered file while the path names a new one. Volume serial and file index reveal that; any
    // failure here counts as a different file.
    BY_HANDLE_FILE_INFORMATION open{};
    if (!GetFileInformationByHandle(file_, &open))
        return false;
    HANDLE other = CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION atPath{};
    BOOL ok = GetFileInformationByHandle(other, &atPath);
    CloseHandle(other);
    return ok && open.dwVolumeSerialNumber == atPath.dwVolumeSerialNumber &&
           open.nFileIndexHigh == atPath.nFileIndexHigh && open.nFileIndexLow == atPath.nFileIndexLow;
}

void SharedRotatingFileSink::ReportError(const std::string& text)
{
    LARGE_INTEGER size{};
    // With a maximum of 1000 and a file of 1010 bytes, the next attempt comes when the file would
    // pass 2010.
    if (file_ != INVALID_HANDLE_VALUE && GetFileSizeEx(file_, &size))
        currentLimit_ = maximumSize_ + static_cast<uint64_t>(size.QuadPart);
    if (errorHandler_)
        errorHandler_(text);
}

void SharedRotatingFileSink::Rotate()
{
    // sink_it_ normally holds this mutex already. A Windows mutex can be taken again by its owning
    // thread, and each release undoes one acquisition.
    RotationLock lock(mutex_);
    if (!lock.Owned()) {
        ReportError(fmt::format("cannot rotate {}: another quarrow holds its rotation lock", Utils::ToUtf8(path_)));
        return;
    }
    // The comparison needs the open handle, so it must come before Close.
    bool same = IsSameFile();
    Close();
    if (!same) {
        // Another process rotated it (or the path was deleted): just reopen.
        Open();
        currentLimit_ = maximumSize_;
        return;
    }
    std::string error;
    if (maximumFiles_ > 0) {
        // Goes from the oldest down so that no file is overwritten before it has moved: with 3
        // files, 2 replaces 3, 1 becomes 2, and the live file becomes 1.
        for (uint64_t i = maximumFiles_; i >= 1; --i) {
            auto from = CalcFilename(path_, i - 1);
            auto to = CalcFilename(path_, i);
            if (!FileExists(from))
                continue;
            if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                error = WithWindowsError(
                    fmt::format("cannot rotate {} to {}", Utils::ToUtf8(from), Utils::ToUtf8(to)));
                // Going on would move the next newer file over the one that could not be moved.
                break;
            }
        }
    } else {
        HANDLE truncate = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (truncate == INVALID_HANDLE_VALUE)
            error = ErrorText("empty", path_);
        else
            CloseHandle(truncate);
    }
    if (!Open()) {
        auto text = ErrorText("reopen", path_);
        error = error.empty() ? text : error + "; " + text;
    }
    // Must precede ReportError, which may raise the limit again.
    currentLimit_ = maximumSize_;
    if (!error.empty())
        ReportError(error);
}

void SharedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (file_ == INVALID_HANDLE_VALUE && !Open())
        return;
    // Appends through FILE_APPEND_DATA are not atomic between processes
    // everywhere (Wine computes the end of file and then writes), so lines of
    // two processes could overwrite each other: the size check, any rotation
    // and the write run under the path's mutex. A holder that does not let go
    // within the wait does not stop this process from logging.
    RotationLock writeLock(mutex_);
    const auto n = static_cast<uint64_t>(formatted.size());
    LARGE_INTEGER size{};
    // With a limit of 1000 and 950 bytes in the file, a record of 50 still fits and one of 51
    // rotates first.
    if (GetFileSizeEx(file_, &size) && static_cast<uint64_t>(size.QuadPart) + n > currentLimit_) {
        Rotate();
        if (file_ == INVALID_HANDLE_VALUE)
            return;
    }
    DWORD written = 0;
    if (WriteFile(file_, formatted.data(), static_cast<DWORD>(n), &written, nullptr)) {
        // The handler runs while base_sink holds its non-recursive mutex, so it must not log
        // through this same sink.
        if (written < n && errorHandler_)
            errorHandler_(fmt::format("wrote {} of {} bytes to {}", written, n, Utils::ToUtf8(path_)));
    } else if (errorHandler_) {
        errorHandler_(ErrorText("write to", path_));
    }
}

// Nothing is buffered in the process, since each record goes straight to WriteFile.
void SharedRotatingFileSink::flush_() {}

} // namespace Log
