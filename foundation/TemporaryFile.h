#pragma once
// A new file beside a target, where the target's next content is written
// before it takes the target's place: in the target's folder (so the move
// over the target stays on one volume) under a name that nothing there holds,
// "<target's name>.<8 hex digits>.tmp". When that name would be longer than
// a file name may be (255 characters), the target's name is cut at its end
// so that it fits. The file is created exclusively, so a file or folder
// already at a name tried is never opened, written or removed; the next name
// is tried instead. The file is removed when the owner goes away, unless
// Keep() was called (it has been moved over the target).

#include "foundation/UniqueHandle.h"

#include <cstdint>
#include <string>
#include <vector>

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
    // Closes the handle and removes the file now: 0, or the system's error
    // code when it could not be removed (it is not tried again). A file that
    // is no longer there counts as removed.
    uint32_t Remove();

    // The part of the temporary files' names before ".<8 hex digits>.tmp"
    // for a target's file name: the name itself, or its beginning when the
    // whole would be too long for a file name.
    static std::wstring NamePrefix(const std::wstring& targetName);

    // Files beside the target whose names this scheme makes for it, as the
    // system lists them, sorted: left by a save that was cut short (the
    // program was ended during it). A file that another process holds open
    // (a save under way) is not listed, nor is anything else: folders, and
    // names that differ from the scheme's in any way.
    static std::vector<std::wstring> LeftoversBeside(const std::wstring& target);

private:
    std::wstring path_;
    UniqueHandle handle_;
    uint32_t error_ = 0;
    bool kept_ = false;
};

} // namespace Utils
