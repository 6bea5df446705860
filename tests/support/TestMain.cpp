#include <gtest/gtest.h>

#include <windows.h>

namespace {
constexpr int kAllTestsSkipped = 77;
}

int main(int argc, char** argv)
{
    SetConsoleOutputCP(CP_UTF8);
    // Keep Windows error boxes out of unattended runs.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A program whose every test was skipped (none failed, none passed)
    // exits with the code ctest reads as "skipped" (SKIP_RETURN_CODE).
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0)
        return kAllTestsSkipped;
    return result;
}
