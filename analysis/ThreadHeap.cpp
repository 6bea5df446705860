/*
 * Serves memory from a Windows heap held by the calling thread, with the heap's handle stored in
 * front of each block. Freeing and resizing read that handle, so a block may be released on a
 * different thread. When a thread ends, its heap joins a mutex-guarded spare list, and a later
 * thread takes it over together with any blocks still alive in it.
 */
#include "analysis/ThreadHeap.h"

#include <windows.h>

#include <mutex>

namespace ThreadHeap {
namespace {

// 16 bytes before each block: the heap it came from (keeps 16-byte alignment).
constexpr size_t kHeader = 16;

std::mutex& SpareMutex()
{
    static std::mutex m;
    return m;
}

std::vector<HANDLE>& SpareHeaps()
{
    static std::vector<HANDLE>* heaps = new std::vector<HANDLE>();  // outlives every thread
    return *heaps;
}

struct ThreadSlot {
    HANDLE heap = nullptr;
    ~ThreadSlot()
    {
        if (heap == nullptr)
            return;
        std::lock_guard<std::mutex> lock(SpareMutex());
        SpareHeaps().push_back(heap);
    }
};

HANDLE CurrentHeap()
{
    thread_local ThreadSlot slot;
    if (slot.heap == nullptr) {
        {
            std::lock_guard<std::mutex> lock(SpareMutex());
            if (!SpareHeaps().empty()) {
                slot.heap = SpareHeaps().back();
                SpareHeaps().pop_back();
            }
        }
        // Created with serialization left on, because other threads may free into this heap.
        if (slot.heap == nullptr)
            slot.heap = HeapCreate(0, 0, 0);
        if (slot.heap == nullptr)
            slot.heap = GetProcessHeap();
    }
    return slot.heap;
}

} // namespace

static void* TryAllocateFlags(size_t bytes, DWORD flags) noexcept
{
    // Without this check, adding the header could wrap to a tiny size.
    if (bytes > static_cast<size_t>(-1) - kHeader)
        return nullptr;
    HANDLE heap = CurrentHeap();
    void* raw = HeapAlloc(heap, flags, bytes + kHeader);
    if (raw == nullptr)
        return nullptr;
    *static_cast<HANDLE*>(raw) = heap;
    return static_cast<char*>(raw) + kHeader;
}

void* Allocate(size_t bytes)
{
    void* block = TryAllocateFlags(bytes, 0);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void* TryAllocate(size_t bytes) noexcept
{
    return TryAllocateFlags(bytes, 0);
}

void* TryAllocateZeroed(size_t count, size_t size) noexcept
{
    // Dividing avoids the overflow that count * size could hide.
    if (size != 0 && count > static_cast<size_t>(-1) / size)
        return nullptr;
    return TryAllocateFlags(count * size, HEAP_ZERO_MEMORY);
}

void* TryReallocate(void* block, size_t bytes) noexcept
{
    if (block == nullptr)
        return TryAllocate(bytes);
    if (bytes > static_cast<size_t>(-1) - kHeader)
        return nullptr;
    void* raw = static_cast<char*>(block) - kHeader;
    HANDLE heap = *static_cast<HANDLE*>(raw);
    // The header moves with the contents. On failure the old block stays valid and still belongs
    // to the caller.
    void* moved = HeapReAlloc(heap, 0, raw, bytes + kHeader);
    if (moved == nullptr)
        return nullptr;
    return static_cast<char*>(moved) + kHeader;
}

void Free(void* block) noexcept
{
    if (block == nullptr)
        return;
    void* raw = static_cast<char*>(block) - kHeader;
    HeapFree(*static_cast<HANDLE*>(raw), 0, raw);
}

} // namespace ThreadHeap
