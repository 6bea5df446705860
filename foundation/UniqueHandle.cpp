/*
 * Implements the handle owner: whatever comes in is normalised first, and closing happens in Reset
 * alone, which the destructor and move assignment also use.
 */
#include "foundation/UniqueHandle.h"

#include <windows.h>

#include <utility>

namespace Utils {
namespace {

HANDLE Normalised(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

} // namespace

UniqueHandle::UniqueHandle(HANDLE handle) noexcept : handle_(Normalised(handle)) {}

UniqueHandle::~UniqueHandle() { Reset(); }

UniqueHandle::UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

HANDLE UniqueHandle::Release() noexcept { return std::exchange(handle_, nullptr); }

void UniqueHandle::Reset(HANDLE handle) noexcept
{
    const HANDLE old = std::exchange(handle_, Normalised(handle));
    // The new handle is already stored here. Resetting to the handle already held must not close
    // it, or the owner would keep a dead one.
    if (old != nullptr && old != handle_)
        CloseHandle(old);
}

} // namespace Utils
