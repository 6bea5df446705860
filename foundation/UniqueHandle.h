#pragma once
// Sole owner of one Windows handle: closes it (CloseHandle) when destroyed or
// replaced. Null and INVALID_HANDLE_VALUE both mean "no handle" and are held
// as null, so Get() of an empty owner is always nullptr. Move-only.

typedef void* HANDLE;

namespace Utils {

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept;
    ~UniqueHandle();
    UniqueHandle(UniqueHandle&& other) noexcept;
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const noexcept { return handle_; }
    bool Valid() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return Valid(); }
    // Gives the handle up without closing it; the owner is empty afterwards.
    HANDLE Release() noexcept;
    // Closes the handle held, if any, and takes the new one.
    void Reset(HANDLE handle = nullptr) noexcept;

private:
    HANDLE handle_ = nullptr;
};

} // namespace Utils
