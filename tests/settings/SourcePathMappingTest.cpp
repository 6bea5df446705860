// Recorded source paths of a module built elsewhere mapped to files under the
// source root, and 8.3 short names expanded.

#include "foundation/Log.h"
#include "foundation/SourcePathMap.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using Utils::SourcePathMap;

namespace {

// An existence test over a fixed set of files that counts its calls.
struct FakeDisk {
    std::set<std::wstring> files;
    mutable int calls = 0;

    SourcePathMap::ExistsPredicate Predicate() const
    {
        return [this](const std::wstring& path) {
            ++calls;
            return files.count(path) != 0;
        };
    }
};

std::string Narrow(const std::vector<std::wstring>& paths)
{
    std::string text;
    for (const auto& path : paths)
        text += Utils::ToUtf8(path) + ";";
    return text;
}

std::string Resolve(const SourcePathMap& map, const std::wstring& path)
{
    return Utils::ToUtf8(map.Resolve(path));
}

} // namespace

TEST(SourcePathMapping, RootFoundWhenEveryMissingFileResolves)
{
    FakeDisk disk{{L"C:\\co\\src\\a.c", L"C:\\co\\src\\b.c"}};
    SourcePathMap map({L"D:\\build\\proj\\src\\a.c", L"D:\\build\\proj\\src\\b.c"}, L"C:\\co", disk.Predicate());
    EXPECT_EQ(Narrow(map.GetRoots()), "D:\\build\\proj;");
    // Case and separators of the recorded path do not matter.
    EXPECT_EQ(Resolve(map, L"d:\\BUILD\\proj\\src\\a.c"), "C:\\co\\src\\a.c");
    EXPECT_EQ(Resolve(map, L"D:/build/Proj/src/b.c"), "C:\\co\\src\\b.c");
    EXPECT_EQ(Resolve(map, L"D:\\build\\proj\\src\\..\\src\\a.c"), "C:\\co\\src\\a.c");
    // Under the root but not on disk: still mapped.
    EXPECT_EQ(Resolve(map, L"D:\\build\\proj\\lib\\z.c"), "C:\\co\\lib\\z.c");
    // Whole components only: projX is not under proj.
    EXPECT_EQ(Resolve(map, L"D:\\build\\projX\\src\\a.c"), "D:\\build\\projX\\src\\a.c");
    // Outside every root.
    EXPECT_EQ(Resolve(map, L"E:\\other\\a.c"), "E:\\other\\a.c");
    EXPECT_EQ(Resolve(map, L""), "");
}

TEST(SourcePathMapping, VoteKeepsARootWhenHalfResolve)
{
    FakeDisk disk{{L"C:\\co\\proj\\src\\a.c"}};
    SourcePathMap map({L"D:\\build\\proj\\src\\a.c", L"D:\\build\\proj\\src\\b.c"}, L"C:\\co", disk.Predicate());
    EXPECT_EQ(Narrow(map.GetRoots()), "D:\\build;");
    EXPECT_EQ(Resolve(map, L"D:\\build\\proj\\src\\b.c"), "C:\\co\\proj\\src\\b.c");
}

TEST(SourcePathMapping, VoteDropsARootWhenFewerThanHalfResolve)
{
    FakeDisk disk{{L"C:\\co\\src\\a.c"}};
    SourcePathMap map({L"D:\\b\\p\\src\\a.c", L"D:\\b\\p\\src\\b.c", L"D:\\b\\p\\src\\c.c"}, L"C:\\co",
                      disk.Predicate());
    EXPECT_TRUE(map.GetRoots().empty());
    EXPECT_EQ(Resolve(map, L"D:\\b\\p\\src\\a.c"), "D:\\b\\p\\src\\a.c");
}

TEST(SourcePathMapping, VotesCountOnlyForTheFirstMatchingCandidate)
{
    // Candidate D:\a\b from the first file, D:\a from the second (not under
    // D:\a\b); a third missing file under D:\a\b votes only for D:\a\b.
    FakeDisk disk{{L"C:\\co\\s\\1.c", L"C:\\co\\c\\t\\2.c"}};
    SourcePathMap map({L"D:\\a\\b\\s\\1.c", L"D:\\a\\c\\t\\2.c", L"D:\\a\\b\\s\\3.c"}, L"C:\\co",
                      disk.Predicate());
    EXPECT_EQ(Narrow(map.GetRoots()), "D:\\a\\b;D:\\a;");
    // Both roots match; the first accepted one wins.
    EXPECT_EQ(Resolve(map, L"D:\\a\\b\\q\\z.c"), "C:\\co\\q\\z.c");
    EXPECT_EQ(Resolve(map, L"D:\\a\\x\\z.c"), "C:\\co\\x\\z.c");
}

TEST(SourcePathMapping, ExistingRelativeAndShallowPaths)
{
    FakeDisk disk{{L"C:\\co\\src\\a.c", L"D:\\build\\proj\\src\\here.c", L"C:\\co\\src\\here.c", L"C:\\co\\x.c"}};
    SourcePathMap map({L"D:\\build\\proj\\src\\a.c", L"D:\\build\\proj\\src\\here.c", L"D:\\x.c", L"src\\a.c", L""},
                      L"C:\\co", disk.Predicate());
    EXPECT_EQ(Narrow(map.GetRoots()), "D:\\build\\proj;");
    // A file that exists as recorded is returned unchanged, even under a root.
    EXPECT_EQ(Resolve(map, L"D:\\build\\proj\\src\\here.c"), "D:\\build\\proj\\src\\here.c");
    // A bare file name after the root never makes a candidate.
    FakeDisk shallowDisk{{L"C:\\co\\x.c"}};
    SourcePathMap shallow({L"D:\\x.c"}, L"C:\\co", shallowDisk.Predicate());
    EXPECT_TRUE(shallow.GetRoots().empty());
    // Relative recorded paths need no root.
    EXPECT_EQ(Resolve(shallow, L"src\\a.c"), "src\\a.c");
    EXPECT_EQ(Resolve(map, L"src\\a.c"), "C:\\co\\src\\a.c");
    EXPECT_EQ(Resolve(map, L"src/../src/a.c"), "C:\\co\\src\\a.c");
    EXPECT_EQ(Resolve(map, L"src\\missing.c"), "src\\missing.c");
}

TEST(SourcePathMapping, UncAndForwardSlashRoots)
{
    FakeDisk disk{{L"C:\\co\\src\\a.c", L"C:\\co\\src\\b.c"}};
    SourcePathMap map({L"\\\\BuildSrv\\share\\proj\\src\\a.c", L"//buildsrv/share/proj/src/b.c"}, L"C:\\co",
                      disk.Predicate());
    EXPECT_EQ(Narrow(map.GetRoots()), "\\\\BuildSrv\\share\\proj;");
    EXPECT_EQ(Resolve(map, L"\\\\buildsrv\\SHARE\\proj\\src\\b.c"), "C:\\co\\src\\b.c");
    EXPECT_EQ(Resolve(map, L"\\\\othersrv\\share\\proj\\src\\b.c"), "\\\\othersrv\\share\\proj\\src\\b.c");
}

TEST(SourcePathMapping, NoBaseNoRoots)
{
    FakeDisk disk{{L"src\\a.c"}};
    SourcePathMap map({L"D:\\build\\proj\\src\\a.c"}, L"", disk.Predicate());
    EXPECT_TRUE(map.GetRoots().empty());
    EXPECT_EQ(disk.calls, 0);
    EXPECT_EQ(Resolve(map, L"D:\\build\\proj\\src\\a.c"), "D:\\build\\proj\\src\\a.c");
    EXPECT_EQ(Resolve(map, L"src\\a.c"), "src\\a.c");
}

TEST(SourcePathMapping, RealFoldersUnderWine)
{
    TestSupport::TempDir dir;
    const std::wstring base = (dir / L"co").wstring();
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((base + L"\\src").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((base + L"\\Include").c_str(), nullptr));
    TestSupport::WriteFileText(base + L"\\src\\main.cpp", "int main() {}\n");
    TestSupport::WriteFileText(base + L"\\src\\util.cpp", "\n");
    TestSupport::WriteFileText(base + L"\\Include\\util.h", "\n");

    // Recorded on a build machine's drive that does not exist here, in
    // another case; one recorded header was deleted since.
    const std::vector<std::wstring> recorded = {
        L"Q:\\agent\\_work\\7\\s\\SRC\\Main.cpp", L"Q:\\agent\\_work\\7\\s\\src\\util.cpp",
        L"q:/agent/_work/7/s/include/util.h", L"Q:\\agent\\_work\\7\\s\\include\\gone.h",
        L"src\\util.cpp"};
    SourcePathMap map(recorded, base, SourcePathMap::RegularFileExists);
    EXPECT_EQ(Narrow(map.GetRoots()), "Q:\\agent\\_work\\7\\s;");
    // The file system compares names without regard to case.
    EXPECT_EQ(Resolve(map, recorded[0]), Utils::ToUtf8(base) + "\\SRC\\Main.cpp");
    EXPECT_EQ(Resolve(map, recorded[2]), Utils::ToUtf8(base) + "\\include\\util.h");
    EXPECT_EQ(Resolve(map, recorded[3]), Utils::ToUtf8(base) + "\\include\\gone.h");
    EXPECT_EQ(Resolve(map, recorded[4]), Utils::ToUtf8(base) + "\\src\\util.cpp");
    // A folder is not a source file.
    EXPECT_FALSE(SourcePathMap::RegularFileExists(base + L"\\src"));
    EXPECT_TRUE(SourcePathMap::RegularFileExists(base + L"\\src\\main.cpp"));
    EXPECT_FALSE(SourcePathMap::RegularFileExists(L"Q:\\agent\\x.cpp"));

    // Recorded paths that exist where they were recorded stay as they are.
    SourcePathMap local({base + L"\\src\\main.cpp"}, base, SourcePathMap::RegularFileExists);
    EXPECT_TRUE(local.GetRoots().empty());
    EXPECT_EQ(Resolve(local, base + L"\\src\\main.cpp"), Utils::ToUtf8(base) + "\\src\\main.cpp");
}

namespace {

std::wstring ShortPath(const std::wstring& path)
{
    DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::wstring buffer(size, L'\0');
    DWORD length = GetShortPathNameW(path.c_str(), buffer.data(), size);
    if (length == 0 || length >= size)
        return {};
    buffer.resize(length);
    return buffer;
}

} // namespace

TEST(SourcePathMapping, ShortNamesExpanded)
{
    TestSupport::TempDir dir;
    const std::wstring root = Utils::GetLongPath(dir.Path().wstring());
    const std::wstring folder = root + L"\\Long Folder Name For Sources";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring file = folder + L"\\a rather long source name.cpp";
    TestSupport::WriteFileText(file, "\n");

    const std::wstring shortFile = ShortPath(file);
    ASSERT_FALSE(shortFile.empty());
    ASSERT_NE(shortFile.find(L'~'), std::wstring::npos) << Utils::ToUtf8(shortFile);

    Utils::LongPaths longPaths;
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(shortFile)), Utils::ToUtf8(file));
    // A short folder with a long file name, and a file that does not exist
    // in a short folder: the folder is expanded, the name kept.
    const std::wstring shortFolder = ShortPath(folder);
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(shortFolder + L"\\a rather long source name.cpp")), Utils::ToUtf8(file));
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(shortFolder + L"\\NOTHERE~1.CPP")),
              Utils::ToUtf8(folder + L"\\NOTHERE~1.CPP"));
    // Without '~' nothing is looked up; an unknown short path stays.
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(L"C:\\src\\a.c")), "C:\\src\\a.c");
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(L"Q:\\NOPE~1\\x.c")), "Q:\\NOPE~1\\x.c");
    EXPECT_EQ(Utils::ToUtf8(longPaths.Expand(L"")), "");

    // Several threads share one expander.
    std::vector<std::thread> threads;
    std::vector<std::wstring> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n)
                results[i] = longPaths.Expand(shortFile);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(Utils::ToUtf8(result), Utils::ToUtf8(file));

    // Recorded short paths expanded first then mapped: the short folder and
    // the long one are the same place.
    Utils::LongPaths expander;
    SourcePathMap map({expander.Expand(shortFile)}, root, SourcePathMap::RegularFileExists);
    EXPECT_EQ(Utils::ToUtf8(map.Resolve(expander.Expand(shortFile))), Utils::ToUtf8(file));
}
