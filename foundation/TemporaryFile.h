#pragma once
// A new file beside a target, where the target's next content is written
// before it takes the target's place: in the target's folder (so the move
// over the target stays on one volume) under a name that nothing there holds,
// "<target>.<8 hex digits>.tmp". The file is created exclusively, so a file
// or folder already at a name tried is never opened, written or removed; the
// next name is tried instead. The file is removed when the owner goes away,
// unless Keep() was called (it has been moved over the target).

#include "foundation/UniqueHandle.h"

#include <cstdint>
#include <string>

namespace Utils {

class TemporaryFile {
public:
    // Creates the file, open for reading and writing and shared with no one.
    explicit TemporaryFile(const std::wstring& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // False when no file could be created; Error() then gives the system's
    // error code of the last try.
    explicit operator bool() const { return !path_.empty(); }
    uint32_t Error() const { return error_; }

    const std::wstring& Path() const { return path_; }
    // Null once closed.
    HANDLE Handle() const { return handle_.Get(); }
    // Closes the handle; the file stays until the owner goes away.
    void Close() { handle_.Reset(); }
    // Closes the handle and leaves the file to whoever has it now.
    void Keep();

private:
    std::wstring path_;
    UniqueHandle handle_;
    uint32_t error_ = 0;
    bool kept_ = false;
};

} // namespace Utils
