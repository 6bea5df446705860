#pragma once
// The source lines of a module's instructions as one table by address, made
// from the lines located for the instructions block by block (the tracker's
// helper, not part of its interface).

#include "analysis/SymbolDatabase.h"
#include "foundation/UnsetAllocator.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Engine {

// The instructions of one block: `count` entries from `first` on in the
// lists of addresses and locations.
struct InstructionRun {
    uint64_t start;  // the block's start
    size_t first;
    size_t count;
};
// New elements are left unset, to be filled.
using InstructionRuns = std::vector<InstructionRun, Platform::UnsetAllocator<InstructionRun>>;

// Every instruction with a location that names a file, by address, each
// address once (an address has one location, however often it is listed).
// The runs may come in any order and overlap; they are taken by start, side
// by side over ranges of them.
SymbolDatabase::LocationTable LinesByAddress(InstructionRuns runs, std::span<const uint64_t> addresses,
                                             std::span<const SourceLocation> located);

} // namespace Engine
