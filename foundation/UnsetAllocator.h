#pragma once
// An allocator whose containers leave new elements default-initialised:
// unset for types without initialisers of their own. Large arrays that are
// filled side by side then have their memory first touched by the threads
// that fill them, not zeroed on one thread before.

#include <memory>
#include <utility>

namespace Platform {

template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() noexcept = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

} // namespace Platform
