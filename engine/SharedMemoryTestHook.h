#pragma once
// Test builds only: the region test hook of the shared-memory manager, for
// programs that link the objects of engine_region_test_hook (see
// engine/CMakeLists.txt), which take the place of the manager of the engine
// library. quarrow.exe never carries it.

#if !defined(QUARROW_REGION_TEST_HOOK)
#error "the region test hook exists only in programs that link engine_region_test_hook"
#endif

#include "engine/SharedMemoryManager.h"

#include <cstdint>
#include <optional>

namespace SharedMemoryTestHook {

// One region of the next Setups of every manager made wrong on purpose, so
// that tests can watch the agent refuse it.
struct RegionTestHook {
    SharedMemoryManager::Region region = SharedMemoryManager::Region::Coverage;
    uint64_t size = 0;    // 0 keeps the normal size
    bool hidden = false;  // created under a name the agent does not open
};

void SetRegionTestHook(std::optional<RegionTestHook> hook);

} // namespace SharedMemoryTestHook
