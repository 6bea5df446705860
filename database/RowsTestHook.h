#pragma once
// Test builds only: the rows of one module refused by the store, for
// programs that link the objects of database_rows_test_hook (see
// database/CMakeLists.txt), which take the place of the store of the
// database library. quarrow.exe never carries them.

#if !defined(QUARROW_ROWS_TEST_HOOK)
#error "the rows test hook exists only in programs that link database_rows_test_hook"
#endif

#include <optional>
#include <string>

namespace Database::RowsTestHook {

enum class Rows { Functions, Files, Blocks, Locations, Hits };

struct RowsFault {
    // The module's file name (ASCII letters in any case).
    std::string module;
    // Writing these rows of the module fails with kRefusal; building the
    // module's database in one step declines for any of them, so that its
    // rows are written one kind at a time.
    Rows rows = Rows::Blocks;
};

inline constexpr const char* kRefusal = "disk I/O error (rows test hook)";

// Applies to every database from now on; nullopt ends it.
void SetRowsFault(std::optional<RowsFault> fault);

// "<module file name>:<functions|files|blocks|locations|hits>"; nothing when
// the text is not of that form.
std::optional<RowsFault> ParseRowsFault(const std::string& text);

// For the store: whether the module is the faulted one and, with rows, whether
// writing those rows of it fails.
bool Faulted(const std::string& modulePath, std::optional<Rows> rows = std::nullopt);

} // namespace Database::RowsTestHook
