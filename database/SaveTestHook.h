#pragma once
// Test builds only: faults injected into the writing of a saved database's
// new file, for programs that link the objects of database_save_test_hook
// (see database/CMakeLists.txt), which take the place of the store of the
// database library. quarrow.exe never carries them.

#if !defined(QUARROW_SAVE_TEST_HOOK)
#error "the save test hook exists only in programs that link database_save_test_hook"
#endif

#include <cstdint>
#include <optional>

namespace Database::SaveTestHook {

struct WriteFault {
    // The disk takes this many bytes of the new file: the write that would
    // go past them writes up to them and reports success with the shorter
    // count, as a full disk does under Wine.
    std::optional<uint64_t> writeLimit;
    // Flushing the new file fails with this system error code (0: it works).
    uint32_t flushError = 0;
};

// Applies to every save from now on; nullopt ends it.
void SetWriteFault(std::optional<WriteFault> fault);

} // namespace Database::SaveTestHook
