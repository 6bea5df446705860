#pragma once
// The log file sink: writes each formatted line straight to a file that
// several quarrow processes may share, and rotates it into numbered older
// files under a named mutex derived from the file's path.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Log {

class SharedRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using ErrorHandler = std::function<void(const std::string&)>;

    // Throws spdlog::spdlog_ex when the file cannot be opened.
    SharedRotatingFileSink(std::wstring path, uint64_t maximumSize, uint64_t maximumFiles, ErrorHandler errorHandler);
    ~SharedRotatingFileSink() override;

    // path for index 0; <stem>.<index><extension> beside it otherwise.
    static std::wstring CalcFilename(const std::wstring& path, uint64_t index);
    // "Local\quarrow-log-<FNV-1a of the lower-cased absolute path>".
    static std::wstring MutexName(const std::wstring& path);
    static std::string ErrorText(const std::string& verb, const std::wstring& path);
    static std::string WithWindowsError(const std::string& text);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool Open();
    void Close();
    bool IsSameFile() const;
    void Rotate();
    void ReportError(const std::string& text);

    std::wstring path_;
    uint64_t maximumSize_;
    uint64_t maximumFiles_;
    ErrorHandler errorHandler_;
    void* file_;   // INVALID_HANDLE_VALUE while closed
    void* mutex_;  // null when the mutex could not be created
    uint64_t currentLimit_;
};

} // namespace Log
