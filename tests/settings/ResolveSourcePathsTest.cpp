// The engine's source-path mapper installed into a module's symbol database.

#include "analysis/SymbolDatabase.h"
#include "engine/SourcePathResolution.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// Returns the 8.3 form of an existing path. GetShortPathNameW gives 0 on failure and the needed
// size, terminator included, when the buffer is too small, so a result of 1024 or more describes
// no text in the buffer; both cases give an empty string.
std::wstring ShortName(const std::wstring& path)
{
    wchar_t buffer[1024];
    DWORD length = GetShortPathNameW(path.c_str(), buffer, 1024);
    return length == 0 || length >= 1024 ? std::wstring() : std::wstring(buffer, length);
}

// A checkout with src\a.c, src\b.c and a long-named folder.
struct Checkout {
    TestSupport::TempDir dir;
    std::wstring base;
    Checkout()
    {
        base = Utils::GetLongPath((dir / L"checkout").wstring());
        CreateDirectoryW(base.c_str(), nullptr);
        // Taken again now that the folder exists, since Windows can look up the long name only of
        // something that exists. The tests compare whole strings against this spelling.
        base = Utils::GetLongPath(base);
        CreateDirectoryW((base + L"\\src").c_str(), nullptr);
        // Longer than eight characters and with spaces, so that it gets a short name with a tilde
        // on a volume that creates them.
        CreateDirectoryW((base + L"\\Generated Sources Folder").c_str(), nullptr);
        TestSupport::WriteFileText(base + L"\\src\\a.c", "\n");
        TestSupport::WriteFileText(base + L"\\src\\b.c", "\n");
        TestSupport::WriteFileText(base + L"\\Generated Sources Folder\\table.c", "\n");
    }
    // The rest is appended as it is, so it has to begin with its own backslash.
    std::string Utf8(const std::wstring& rest) const { return Utils::ToUtf8(base + rest); }
};

} // namespace

TEST(ResolveSourcePaths, MapsRecordedRootsUnderTheSourceRoot)
{
    Checkout checkout;
    const auto log = checkout.dir / L"test.log";
    Log::Options options;
    options.level = Log::Level::Info;
    options.file = log.wstring();
    Log::Initialize(options);

    SymbolDatabase database;
    const SourceFileId a = database.InternSourceFile("Q:\\build\\proj\\src\\a.c");
    // The same recorded root with other case and slashes. It has to map like the first one, as
    // src\b.c exists in the checkout too.
    const SourceFileId b = database.InternSourceFile("q:/BUILD/proj/src/b.c");
    const SourceFileId other = database.InternSourceFile("R:\\elsewhere\\x.c");
    const std::string root = Utils::ToUtf8(checkout.base);
    Engine::ResolveSourcePaths(database, root);

    EXPECT_EQ(database.GetSourceFile(a), checkout.Utf8(L"\\src\\a.c"));
    EXPECT_EQ(database.GetSourceFile(b), checkout.Utf8(L"\\src\\b.c"));
    EXPECT_EQ(database.GetSourceFile(other), "R:\\elsewhere\\x.c");
    // Paths interned later go through the same mapper.
    const SourceFileId later = database.InternSourceFile("Q:\\build\\proj\\include\\c.h");
    EXPECT_EQ(database.GetSourceFile(later), checkout.Utf8(L"\\include\\c.h"));
    // The recorded spelling still finds its old id, although the database now shows the checkout
    // path for it.
    EXPECT_EQ(database.InternSourceFile("Q:\\build\\proj\\src\\a.c"), a);
    // The log is closed before it is read back.
    Log::Shutdown();

    const std::string text = TestSupport::ReadFileText(log);
    const std::string line = "Sources recorded under Q:\\build\\proj are read from " + root;
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one line per root";
    EXPECT_NE(text.find(",ResolveSourcePaths,"), std::string::npos) << text;
}

TEST(ResolveSourcePaths, ShortNamesWithAndWithoutASourceRoot)
{
    Checkout checkout;
    const std::wstring longFile = checkout.base + L"\\Generated Sources Folder\\table.c";
    const std::wstring shortFile = ShortName(longFile);
    // Needs a volume with 8.3 names. Without them, or when ShortName returned an empty string,
    // there is no tilde and the test stops here instead of passing without a short path to expand.
    ASSERT_NE(shortFile.find(L'~'), std::wstring::npos) << Utils::ToUtf8(shortFile);

    // No source root: only short names change; everything else is kept byte
    // for byte, even text that is not UTF-8.
    SymbolDatabase plain;
    const SourceFileId shortId = plain.InternSourceFile(Utils::ToUtf8(shortFile));
    // The byte E9 followed by a dot is not valid UTF-8, so a round trip through wide text would
    // not give it back.
    const std::string raw = "C:\\src\\caf\xe9.c";
    const SourceFileId rawId = plain.InternSourceFile(raw);
    Engine::ResolveSourcePaths(plain, std::nullopt);
    EXPECT_EQ(plain.GetSourceFile(shortId), Utils::ToUtf8(longFile));
    EXPECT_EQ(plain.GetSourceFile(rawId), raw);

    // With a source root, recorded short paths are expanded before mapping.
    SymbolDatabase mapped;
    const SourceFileId id = mapped.InternSourceFile(Utils::ToUtf8(shortFile));
    // Found through its tail: Generated Sources Folder\table.c exists below the root, so Q:\b\p is
    // what gets replaced.
    const SourceFileId moved = mapped.InternSourceFile("Q:\\b\\p\\Generated Sources Folder\\table.c");
    Engine::ResolveSourcePaths(mapped, Utils::ToUtf8(checkout.base));
    EXPECT_EQ(mapped.GetSourceFile(id), Utils::ToUtf8(longFile));
    EXPECT_EQ(mapped.GetSourceFile(moved), Utils::ToUtf8(longFile));
}
