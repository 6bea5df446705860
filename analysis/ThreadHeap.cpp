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
        if (slot.heap == nullptr)
            slot.heap = HeapCreate(0, 0, 0);
        if (slot.heap == nullptr)
            slot.heap = GetProcessHeap();
    }
    return slot.heap;
}

} // namespace

void* Allocate(size_t bytes)
{
    HANDLE heap = CurrentHeap();
    void* raw = HeapAlloc(heap, 0, bytes + kHeader);
    if (raw == nullptr)
        throw std::bad_alloc();
    *static_cast<HANDLE*>(raw) = heap;
    return static_cast<char*>(raw) + kHeader;
}

void Free(void* block) noexcept
{
    if (block == nullptr)
        return;
    void* raw = static_cast<char*>(block) - kHeader;
    HeapFree(*static_cast<HANDLE*>(raw), 0, raw);
}

} // namespace ThreadHeap
