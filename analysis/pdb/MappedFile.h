#pragma once
// A file mapped read-only into memory, unmapped and closed on destruction.

#include "analysis/pdb/PdbError.h"

#include <cstdint>
#include <string>

namespace pdb {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept { Take(other); }
    MappedFile& operator=(MappedFile&& other) noexcept
    {
        if (this != &other) {
            Close();
            Take(other);
        }
        return *this;
    }

    static Result<MappedFile> Open(const std::wstring& path);

    const uint8_t* View() const { return view_; }
    uint64_t Size() const { return size_; }
    void Close();

private:
    void Take(MappedFile& other);

    const uint8_t* view_ = nullptr;
    uint64_t size_ = 0;
    void* file_ = nullptr;    // a HANDLE; null when there is none
    void* mapping_ = nullptr; // a HANDLE
};

} // namespace pdb
