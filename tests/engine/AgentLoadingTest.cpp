// Loading the agent into measured processes: the queued LoadLibraryW call at
// the initial breakpoint, and the import-table rewrite that makes the system
// loader map the agent together with a library (a library with imports, one
// without any, an agent path with non-ASCII characters). Also the pieces of
// the 32-bit path: the export-table walk over x86 and x64 fixture images, the
// 32-bit address arithmetic, and the choice of the call that queues the
// 32-bit LoadLibraryW (the 32-bit processes themselves run in x86_* tests).

#include "engine/AgentDebugger.h"
#include "engine/EngineTestSupport.h"
#include "engine/ProcessMachine.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

using EngineTest::AgentFile;
using EngineTest::BuiltAgent;
using EngineTest::LogCapture;
using EngineTest::StartDebuggee;

namespace {

std::string Narrow(const std::wstring& text)
{
    return Utils::ToUtf8(text);
}

bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() &&
           _wcsicmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

// The same file on disk, whatever path names it.
bool SameFile(const std::wstring& a, const std::wstring& b)
{
    auto identity = [](const std::wstring& path) {
        BY_HANDLE_FILE_INFORMATION info{};
        HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return std::string();
        GetFileInformationByHandle(file, &info);
        CloseHandle(file);
        return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
               std::to_string(info.nFileIndexLow);
    };
    const std::string first = identity(a);
    return !first.empty() && first == identity(b);
}

// The import directory of an image mapped in this process, as the system's
// own image helper finds it.
struct ImportView {
    const IMAGE_IMPORT_DESCRIPTOR* descriptors = nullptr;
    ULONG size = 0;
};

ImportView Imports(HMODULE module)
{
    ImportView view;
    view.descriptors = static_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
        ImageDirectoryEntryToData(module, TRUE, IMAGE_DIRECTORY_ENTRY_IMPORT, &view.size));
    return view;
}

// ---- import rewrite on libraries mapped in this process --------------------

TEST(AgentLoading, ImportRewriteOfMappedLibraries)
{
    // The 64-bit libraries are mapped without their imports bound, as the
    // loader has them at the load event; the 32-bit one is mapped as an image
    // resource (no 32-bit process runs here). The rewrite goes through the
    // same process-memory calls as for a target.
    const std::string agent = "C:\\agents\\libquarrow.dll";
    struct Case {
        const wchar_t* fixture;
        bool is32Bit;
        size_t existing;            // descriptors the library had
        const char* firstExisting;  // the name of the first of them
    };
    const Case cases[] = {
        {L"loading_lib-x64.dll", false, 1, "kernel32.dll"},
        {L"loading_bare-x64.dll", false, 0, nullptr},
        {L"loading_lib-x86.dll", true, 1, "kernel32.dll"},
        {L"loading_export_walk-x86.dll", true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.fixture));
        HMODULE handle = LoadLibraryExW(TestSupport::Fixture(c.fixture).c_str(), nullptr,
                                        c.is32Bit ? LOAD_LIBRARY_AS_IMAGE_RESOURCE : DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(handle, nullptr);
        HMODULE module = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(handle) & ~uintptr_t(3));
        const uint64_t base = reinterpret_cast<uint64_t>(module);
        // The other word size is refused and changes nothing.
        EXPECT_EQ(AddAgentImport(GetCurrentProcess(), base, agent, !c.is32Bit), 0u);
        const uint64_t block = AddAgentImport(GetCurrentProcess(), base, agent, c.is32Bit);
        ASSERT_NE(block, 0u);
        EXPECT_GT(block, base);
        EXPECT_LE(block - base, 0x80000000ull);
        EXPECT_EQ(block % 0x10000, 0u);

        ImportView view = Imports(module);
        ASSERT_NE(view.descriptors, nullptr);
        EXPECT_EQ(reinterpret_cast<uint64_t>(view.descriptors), block);
        EXPECT_EQ(view.size, 20 * (c.existing + 2));
        const char* moduleBytes = reinterpret_cast<const char*>(module);
        // First the agent, imported by name through QuarrowAgentImport, with
        // thunks of the library's word size.
        const IMAGE_IMPORT_DESCRIPTOR& first = view.descriptors[0];
        EXPECT_STREQ(moduleBytes + first.Name, agent.c_str());
        auto thunk = [&](uint32_t rva, int index) -> uint64_t {
            if (c.is32Bit)
                return reinterpret_cast<const uint32_t*>(moduleBytes + rva)[index];
            return reinterpret_cast<const uint64_t*>(moduleBytes + rva)[index];
        };
        const uint64_t byNameRva = thunk(first.OriginalFirstThunk, 0);
        ASSERT_EQ(byNameRva >> (c.is32Bit ? 31 : 63), 0u);  // by name, not by ordinal
        ASSERT_LT(byNameRva, 0x80000000ull);
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(moduleBytes + byNameRva);
        EXPECT_STREQ(reinterpret_cast<const char*>(byName->Name), "QuarrowAgentImport");
        EXPECT_EQ(thunk(first.OriginalFirstThunk, 1), 0u);
        EXPECT_EQ(thunk(first.FirstThunk, 0), byNameRva);
        EXPECT_EQ(thunk(first.FirstThunk, 1), 0u);
        // Then the library's own imports, unchanged, and the end.
        if (c.firstExisting)
            EXPECT_EQ(_stricmp(moduleBytes + view.descriptors[1].Name, c.firstExisting), 0);
        EXPECT_EQ(view.descriptors[c.existing + 1].Name, 0u);
        EXPECT_EQ(view.descriptors[c.existing + 1].FirstThunk, 0u);
        ULONG boundSize = 0;
        EXPECT_EQ(ImageDirectoryEntryToData(module, TRUE, IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT, &boundSize), nullptr);
        VirtualFree(reinterpret_cast<void*>(block), 0, MEM_RELEASE);
        FreeLibrary(handle);
    }
}

// Headers that cannot take the new import are left exactly as they were.
TEST(AgentLoading, ImportRewriteRefusals)
{
    struct Case {
        const char* name;
        std::function<void(uint8_t* optionalHeader)> spoil;
        bool is32Bit;
    };
    const Case cases[] = {
        {"twelve data directories", [](uint8_t* h) { *reinterpret_cast<uint32_t*>(h + 108) = 12; }, false},
        {"imports without an import address table",
         [](uint8_t* h) { reinterpret_cast<IMAGE_OPTIONAL_HEADER64*>(h)->DataDirectory[12] = {0, 0}; }, false},
        {"a 64-bit library taken for a 32-bit one", [](uint8_t*) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE module = LoadLibraryExW(TestSupport::Fixture(L"loading_lib-x64.dll").c_str(), nullptr,
                                        DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(module, nullptr);
        auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(module);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(reinterpret_cast<uint8_t*>(module) + dos->e_lfanew);
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(nt, sizeof(*nt), PAGE_READWRITE, &old));
        c.spoil(reinterpret_cast<uint8_t*>(&nt->OptionalHeader));
        IMAGE_NT_HEADERS64 before = *nt;
        EXPECT_EQ(AddAgentImport(GetCurrentProcess(), reinterpret_cast<uint64_t>(module), "C:\\a\\libquarrow.dll",
                                 c.is32Bit),
                  0u);
        EXPECT_EQ(std::memcmp(&before, nt, sizeof(before)), 0);
        // Undo the spoiling before the loader sees the module again.
        FreeLibrary(module);
    }
}

TEST(AgentLoading, AgentImportPath)
{
    TestSupport::TempDir dir;
    const std::filesystem::path folder = dir / L"agent-\u00fc\u00e9\u00df";
    std::filesystem::create_directories(folder);
    const std::filesystem::path agent = folder / L"libquarrow.dll";
    std::filesystem::copy_file(BuiltAgent(), agent);

    EXPECT_EQ(AgentImportPath(L"C:\\tools\\libquarrow.dll"), std::optional<std::string>("C:\\tools\\libquarrow.dll"));
    EXPECT_EQ(AgentImportPath(L""), std::nullopt);
    // A character above 127 in a path that does not exist: no short form.
    EXPECT_EQ(AgentImportPath((dir / L"gone-\u00e9\\libquarrow.dll").wstring()), std::nullopt);
    // An existing folder with such characters: the short form, in ASCII,
    // names the same file.
    std::optional<std::string> path = AgentImportPath(agent.wstring());
    ASSERT_TRUE(path.has_value());
    for (char ch : *path)
        EXPECT_LT(static_cast<unsigned char>(ch), 128u) << *path;
    EXPECT_TRUE(SameFile(Utils::FromUtf8(*path), agent.wstring())) << *path;
    // Only the folder is shortened: the agent keeps the file name by which
    // its load event is recognised.
    EXPECT_TRUE(EndsWithIgnoringCase(Utils::FromUtf8(*path), L"\\libquarrow.dll")) << *path;
    EXPECT_EQ(path->rfind("\\libquarrow.dll"), path->size() - 15) << *path;
}

// ---- 32-bit kernel32: export walk and address arithmetic -------------------

// The export walk finds the RVA whose bytes, in the image as the system maps
// it, spell the export's own marker; forwarded and missing names give 0.
TEST(AgentLoading, ExportWalkOverFixtureImages)
{
    struct Image {
        const wchar_t* fixture;
        uint16_t machine;
    };
    const Image images[] = {
        {L"loading_export_walk-x86.dll", IMAGE_FILE_MACHINE_I386},
        {L"loading_export_walk-x64.dll", IMAGE_FILE_MACHINE_AMD64},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(Narrow(image.fixture));
        const std::filesystem::path path = TestSupport::Fixture(image.fixture);
        const std::vector<uint8_t> file = TestSupport::ReadFileBytes(path);
        HMODULE mapped = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(mapped, nullptr) << GetLastError();
        const char* base = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(mapped) & ~uintptr_t(3));
        for (const char* name : {"LoadLibraryW", "AddAtomW", "LoadLibraryExW"}) {
            SCOPED_TRACE(name);
            const uint32_t rva = FindExportRva(file, name, image.machine);
            ASSERT_NE(rva, 0u);
            EXPECT_EQ(std::string(base + rva), std::string("marker:") + name);
        }
        FreeLibrary(mapped);
        EXPECT_EQ(FindExportRva(file, "Forwarded", image.machine), 0u);     // forwarder
        EXPECT_EQ(FindExportRva(file, "LoadLibraryA", image.machine), 0u);  // forwarder
        EXPECT_EQ(FindExportRva(file, "LoadLibrary", image.machine), 0u);   // a prefix only
        EXPECT_EQ(FindExportRva(file, "LoadLibraryWx", image.machine), 0u);
        // The other machine's kernel32 is not this one.
        const uint16_t other =
            image.machine == IMAGE_FILE_MACHINE_I386 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
        EXPECT_EQ(FindExportRva(file, "LoadLibraryW", other), 0u);

        // Damaged files give 0 and are never read outside their bytes.
        const uint32_t lfanew = *reinterpret_cast<const uint32_t*>(file.data() + 60);
        struct Damage {
            const char* name;
            std::function<void(std::vector<uint8_t>&)> apply;
        };
        const Damage damages[] = {
            {"empty", [](std::vector<uint8_t>& f) { f.clear(); }},
            {"headers only", [&](std::vector<uint8_t>& f) { f.resize(lfanew + 100); }},
            {"cut in the export table", [](std::vector<uint8_t>& f) { f.resize(f.size() * 2 / 3); }},
            {"no MZ", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
            {"e_lfanew 4096", [](std::vector<uint8_t>& f) { *reinterpret_cast<uint32_t*>(f.data() + 60) = 4096; }},
            {"e_lfanew negative",
             [](std::vector<uint8_t>& f) { *reinterpret_cast<int32_t*>(f.data() + 60) = -8; }},
            {"no PE signature", [&](std::vector<uint8_t>& f) { f[lfanew] = 'X'; }},
        };
        for (const Damage& damage : damages) {
            SCOPED_TRACE(damage.name);
            std::vector<uint8_t> broken = file;
            damage.apply(broken);
            broken.shrink_to_fit();
            EXPECT_EQ(FindExportRva(broken, "LoadLibraryW", image.machine), 0u);
        }
    }
}

TEST(AgentLoading, Wow64AddressesWrapInThirtyTwoBits)
{
    EXPECT_EQ(Wow64Address(0x76540000u, 0x1F2C0u), 0x7655F2C0u);
    EXPECT_EQ(Wow64Address(0xFFFF0000u, 0x20000u), 0x10000u);
    // A 64-bit process has no 32-bit kernel32: the 32-bit injector refuses it
    // before it writes or queues anything.
    InjectWithWow64APC injector;
    LogCapture log;
    EXPECT_FALSE(injector.Inject(GetCurrentProcess(), GetCurrentThreadId(), L"C:\\x\\libquarrow32.dll"));
    EXPECT_FALSE(injector.IsLoaded());
    EXPECT_NE(log.Text().find("not a 32-bit process under WOW64"), std::string::npos) << log.Text();
}

// Wine's 64-bit ntdll exports RtlQueueApcWow64Thread as an unimplemented stub
// that aborts its caller: where ntdll is Wine's, the APC goes through
// NtQueueApcThread, and the stub is never called.
namespace {
std::set<std::string> g_exports;
FARPROC FakeExport(const char* name)
{
    return g_exports.count(name) ? reinterpret_cast<FARPROC>(&FakeExport) : nullptr;
}
} // namespace

TEST(AgentLoading, Wow64ApcRouteNeverCallsWinesStub)
{
    struct Case {
        const char* name;
        std::set<std::string> exports;
        Wow64ApcRoute route;
    };
    const Case cases[] = {
        {"Windows", {"RtlQueueApcWow64Thread", "NtQueueApcThread"}, Wow64ApcRoute::RtlQueueApcWow64Thread},
        {"Wine", {"wine_get_version", "RtlQueueApcWow64Thread", "NtQueueApcThread"}, Wow64ApcRoute::NtQueueApcThread},
        {"Wine without NtQueueApcThread", {"wine_get_version", "RtlQueueApcWow64Thread"}, Wow64ApcRoute::None},
        {"Windows without WOW64", {"NtQueueApcThread"}, Wow64ApcRoute::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_exports = c.exports;
        EXPECT_EQ(SelectWow64ApcRoute(FakeExport), c.route);
    }
    // This process runs under Wine.
    ASSERT_NE(SystemNtdllExport("wine_get_version"), nullptr);
    EXPECT_EQ(SelectWow64ApcRoute(SystemNtdllExport), Wow64ApcRoute::NtQueueApcThread);
}

// ---- real processes ----------------------------------------------------------

class LoadingDebugger : public AgentDebugger {
public:
    using AgentDebugger::AgentDebugger;
    using AgentDebugger::Processes;

    bool injectAtStart = true;               // the queued load at the initial breakpoint
    std::wstring importInto;                 // file name of the library made to import the agent
    std::wstring agentPathOverride;          // the agent path of the main process
    std::vector<std::wstring> loads;         // file names of the load events, in order
    uint32_t importDirectorySize = 0;        // as read from the target right after the rewrite
    std::string importedPath;                // the path named by the new descriptor

    DebuggeeProcess* Main() { return Processes().count(GetMainProcessId()) ? Processes()[GetMainProcessId()].get() : nullptr; }

    uint32_t OnCreateProcess(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        const uint32_t status = AgentDebugger::OnCreateProcess(event, continueStatus);
        if (DebuggeeProcess* process = Main(); process && !agentPathOverride.empty())
            process->agentPath = agentPathOverride;
        return status;
    }
    uint32_t OnInitialBreakpoint(uint32_t processId, uint32_t threadId) override
    {
        return injectAtStart ? AgentDebugger::OnInitialBreakpoint(processId, threadId) : 0;
    }
    uint32_t OnLoadDll(const DEBUG_EVENT& event, DWORD* continueStatus) override
    {
        const std::wstring path = Utils::GetFinalPathFromHandle(event.u.LoadDll.hFile);
        const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
        loads.push_back(name);
        DebuggeeProcess* process = Main();
        if (process && !importInto.empty() && _wcsicmp(name.c_str(), importInto.c_str()) == 0) {
            auto module = std::make_unique<InstrumentedModule>();
            module->path = path;
            module->base = reinterpret_cast<uint64_t>(event.u.LoadDll.lpBaseOfDll);
            ImportAgent(*process, *module);
            if (module->importBlock)
                ReadImport(*process, *module);
            process->modules.push_back(std::move(module));
        }
        return AgentDebugger::OnLoadDll(event, continueStatus);
    }

private:
    void ReadImport(DebuggeeProcess& process, const InstrumentedModule& module)
    {
        uint8_t headers[4096];
        SIZE_T read = 0;
        ReadProcessMemory(process.processHandle, reinterpret_cast<LPCVOID>(module.base), headers, sizeof(headers),
                          &read);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(headers);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(headers + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        importDirectorySize = imports.Size;
        IMAGE_IMPORT_DESCRIPTOR first{};
        ReadProcessMemory(process.processHandle, reinterpret_cast<LPCVOID>(module.base + imports.VirtualAddress),
                          &first, sizeof(first), &read);
        char name[300] = {};
        ReadProcessMemory(process.processHandle, reinterpret_cast<LPCVOID>(module.base + first.Name), name,
                          sizeof(name) - 1, &read);
        importedPath = name;
    }
};

TEST(AgentLoading, QueuedLoadAtTheInitialBreakpoint)
{
    AgentFile agent(BuiltAgent());
    LogCapture log;
    LaunchedProcess target = StartDebuggee(L"engine_spawn.exe", L"child", false);
    LoadingDebugger debugger(std::move(target), nullptr, ExecutionMode::ONE_SHOT, false);
    EXPECT_EQ(debugger.Run(), 0u);
    EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(42));  // the program is unchanged
    DebuggeeProcess* main = debugger.Main();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->injector->IsLoaded());
    auto* apc = dynamic_cast<InjectWithAPC*>(main->injector.get());
    ASSERT_NE(apc, nullptr);
    EXPECT_NE(apc->PathAddress(), 0u);
    EXPECT_TRUE(main->agentEverMapped);
    // The real agent asked for its nonce; without regions it stays idle.
    EXPECT_TRUE(main->bootstrapAnswered);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Loading coverage agent: " + Narrow(agent.Path().wstring())), std::string::npos) << text;
    EXPECT_NE(text.find("Instrumentation ready for 'engine_spawn.exe'"), std::string::npos) << text;
    EXPECT_NE(text.find("no shared memory for the agent; it stays idle."), std::string::npos) << text;
}

TEST(AgentLoading, ImportRewriteMakesTheLoaderLoadTheAgent)
{
    AgentFile agent(BuiltAgent());
    TestSupport::TempDir dir;
    const std::filesystem::path nonAscii = dir / L"agent-\u00fc\u00e9\u00df";
    std::filesystem::create_directories(nonAscii);
    std::filesystem::copy_file(BuiltAgent(), nonAscii / L"libquarrow.dll");

    struct Case {
        const char* name;
        const wchar_t* library;
        ExecutionMode mode;
        std::wstring agentPath;  // empty: the one beside the program
        uint32_t exitCode;       // the library's value
        bool imports;            // the library is made to import the agent
        size_t existing;         // the library's own import descriptors
    };
    const Case cases[] = {
        {"library with an import", L"loading_lib-x64.dll", ExecutionMode::PERSISTENT, L"", 31, true, 1},
        {"library without imports", L"loading_bare-x64.dll", ExecutionMode::PERSISTENT, L"", 32, true, 0},
        {"non-ASCII agent folder", L"loading_lib-x64.dll", ExecutionMode::PERSISTENT,
         (nonAscii / L"libquarrow.dll").wstring(), 31, true, 1},
        {"one-shot mode leaves libraries alone", L"loading_lib-x64.dll", ExecutionMode::ONE_SHOT, L"", 31, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::wstring library = TestSupport::Fixture(c.library).wstring();
        LaunchedProcess target = StartDebuggee(L"loading_host.exe", L"\"" + library + L"\"", false);
        LoadingDebugger debugger(std::move(target), nullptr, c.mode, false);
        debugger.injectAtStart = false;  // the agent may come only through the library
        debugger.importInto = c.library;
        debugger.agentPathOverride = c.agentPath;
        EXPECT_EQ(debugger.Run(), 0u);
        EXPECT_EQ(debugger.GetMetrics().mainExitCode, std::optional<uint32_t>(c.exitCode));
        DebuggeeProcess* main = debugger.Main();
        ASSERT_NE(main, nullptr);
        ASSERT_EQ(main->modules.size(), 1u);
        EXPECT_EQ(main->modules[0]->importBlock != 0, c.imports);
        EXPECT_EQ(main->agentEverMapped, c.imports);
        const std::string text = log.Text();
        if (!c.imports) {
            EXPECT_EQ(text.find("import the agent"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(debugger.importDirectorySize, 20 * (c.existing + 2));
        for (char ch : debugger.importedPath)
            EXPECT_LT(static_cast<unsigned char>(ch), 128u) << debugger.importedPath;
        const std::wstring expectedAgent = c.agentPath.empty() ? agent.Path().wstring() : c.agentPath;
        EXPECT_TRUE(SameFile(Utils::FromUtf8(debugger.importedPath), expectedAgent)) << debugger.importedPath;
        if (c.agentPath.empty())
            EXPECT_EQ(Utils::FromUtf8(debugger.importedPath), expectedAgent);
        // The agent's load event follows the library's.
        auto libraryAt = std::find_if(debugger.loads.begin(), debugger.loads.end(),
                                      [&](const std::wstring& n) { return _wcsicmp(n.c_str(), c.library) == 0; });
        auto agentAt = std::find_if(debugger.loads.begin(), debugger.loads.end(), [](const std::wstring& n) {
            return EndsWithIgnoringCase(n, L"libquarrow.dll");
        });
        ASSERT_NE(libraryAt, debugger.loads.end());
        ASSERT_NE(agentAt, debugger.loads.end()) << text;
        EXPECT_GT(agentAt - debugger.loads.begin(), libraryAt - debugger.loads.begin());
        EXPECT_NE(text.find("' imports the agent."), std::string::npos) << text;
        EXPECT_NE(text.find("Instrumentation ready for 'loading_host.exe'"), std::string::npos) << text;
        EXPECT_TRUE(main->bootstrapAnswered);
    }
}

} // namespace
