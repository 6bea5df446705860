#pragma once
// Allocation for the block analysis from per-thread heaps.
//
// The analysis allocates many small records on every pool thread at once; on
// a single process heap those allocations serialise the threads. Each thread
// allocates from a heap of its own instead (taken from a shared list when the
// thread first allocates, and given back when it ends). Every block records
// its heap, so memory may be freed on any thread, and the heaps keep their
// default locking for that case.

#include <cstddef>
#include <functional>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ThreadHeap {

void* Allocate(size_t bytes);  // throws std::bad_alloc
void Free(void* block) noexcept;
// C-style forms (null on failure), for libraries that take allocator hooks.
void* TryAllocate(size_t bytes) noexcept;
void* TryAllocateZeroed(size_t count, size_t size) noexcept;
void* TryReallocate(void* block, size_t bytes) noexcept;

} // namespace ThreadHeap

template <typename T>
struct ThreadHeapAllocator {
    using value_type = T;
    ThreadHeapAllocator() noexcept = default;
    template <typename U>
    ThreadHeapAllocator(const ThreadHeapAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(ThreadHeap::Allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { ThreadHeap::Free(p); }
    template <typename U>
    bool operator==(const ThreadHeapAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const ThreadHeapAllocator<U>&) const noexcept
    {
        return false;
    }
};

template <typename T>
using AnalysisVector = std::vector<T, ThreadHeapAllocator<T>>;
template <typename K, typename V>
using AnalysisMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, ThreadHeapAllocator<std::pair<const K, V>>>;
template <typename K>
using AnalysisSet = std::unordered_set<K, std::hash<K>, std::equal_to<K>, ThreadHeapAllocator<K>>;
