// The "native" symbol resolver: asks the Windows DbgHelp library for a
// module's functions and lines.

#include "analysis/SymbolResolverBackends.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <dbghelp.h>

#include <atomic>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Values that DbgHelp puts in SYMBOL_INFO::Tag.
constexpr ULONG kSymTagFunction = 5;
constexpr ULONG kSymTagPublicSymbol = 10;
constexpr DWORD kAddedOptions = 0x80002936;
// Line numbers the compilers write for code that belongs to no source line.
constexpr DWORD kHiddenLine = 0xFEEFEE;
constexpr DWORD kHiddenLineAlt = 0xF00F00;

// DbgHelp tells its sessions apart by the handle given to SymInitialize, which need not be a real
// process handle as long as no process is invaded. The counter gives each resolver a session of
// its own, so that closing one leaves the modules of the others loaded.
std::atomic<uint64_t> g_nextHandle{0x10000000};

// A record as DbgHelp enumerates it, before selection.
struct EnumeratedSymbol {
    FunctionInfo function;
};

// One DbgHelp session with one module loaded in it. Initialize must succeed first; until then the
// queries return empty results. Analyze asks DbgHelp directly for the line of each function start,
// while the two calls that locate addresses share lineCache_. The session ends with the object.
class SymbolResolverNative : public ISymbolResolver, public std::enable_shared_from_this<SymbolResolverNative> {
public:
    // Keeps the line number as DbgHelp gave it, hidden ones included. Line filters those on each
    // read, so a hidden address is not looked up in DbgHelp again.
    struct CachedLine {
        std::string file;
        uint32_t line = 0;
    };
    // std::make_shared cannot call the protected constructor; this derived type offers it a public
    // one.
    struct MakeSharedEnabler;

    ~SymbolResolverNative() override { Cleanup(); }

    std::unique_ptr<SymbolDatabase> Analyze(const std::wstring& sourceFilter) override;
    void ResolveSourceLocations(const std::vector<uint64_t>& addresses, SymbolDatabase& database) override;
    SourceLines LocateSourceLines(std::span<const uint64_t> addresses, SymbolDatabase& database) override;
    std::vector<uint64_t> LineAddresses() override;

    bool Initialize(SymbolResolver::CreateFailure& failure);

protected:
    SymbolResolverNative(const std::wstring& modulePath, uint64_t baseAddress)
        : dbgHelpHandle_(g_nextHandle.fetch_add(1)), baseAddress_(baseAddress), modulePath_(Utils::ToUtf8(modulePath))
    {
    }

private:
    static BOOL CALLBACK EnumSymbolsCallback(PSYMBOL_INFO symbol, ULONG symbolSize, PVOID context);
    HANDLE Handle() const { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(dbgHelpHandle_)); }
    // False when DbgHelp found nothing but the exports for the module (no PDB
    // or other debug information).
    bool HasDebugInformation();
    bool LineFromAddress(uint64_t address, std::string& file, uint32_t& line);
    // The address's line (cached), or null when it has none.
    const CachedLine* Line(uint64_t address);
    void Cleanup();

    uint64_t dbgHelpHandle_ = 0;
    uint64_t baseAddress_ = 0;
    // UTF-8 for the messages; converted back where a wide path is needed.
    std::string modulePath_;
    bool initialized_ = false;
    // By address. Addresses without a line are not entered, so DbgHelp is asked about them each
    // time.
    std::unordered_map<uint64_t, CachedLine> lineCache_;
};

struct SymbolResolverNative::MakeSharedEnabler : SymbolResolverNative {
    MakeSharedEnabler(const std::wstring& modulePath, uint64_t baseAddress)
        : SymbolResolverNative(modulePath, baseAddress)
    {
    }
};

// Opens the session, loads the module and then checks its debug information. A step that fails
// after SymInitialize closes the session itself, because Cleanup acts only once initialized_ is
// set. After a success, another call returns at once.
bool SymbolResolverNative::Initialize(SymbolResolver::CreateFailure& failure)
{
    using Failure = SymbolResolver::CreateFailure;
    if (initialized_)
        return true;
    // Tested before DbgHelp is involved, so that a missing file is reported as ModuleUnreadable
    // and not as Other.
    if (!std::filesystem::exists(std::filesystem::path(Utils::FromUtf8(modulePath_)))) {
        // The caller reports it.
        Log::Warn(__func__, "Module file does not exist: {}", modulePath_);
        failure = Failure{Failure::ModuleUnreadable, "Module file does not exist: " + modulePath_};
        return false;
    }
    // The options belong to the whole process, not to one session, so the bits are added to those
    // already set.
    SymSetOptions(SymGetOptions() | kAddedOptions);
    // FALSE keeps DbgHelp from listing the modules of a process: the handle is a mere number here,
    // and the one module is loaded by path below.
    if (!SymInitialize(Handle(), nullptr, FALSE)) {
        const uint32_t error = GetLastError();
        Log::Error(__func__, "SymInitialize failed with error: {:#x}", error);
        failure = Failure{Failure::Other, fmt::format("SymInitialize failed with error: {:#x}", error)};
        return false;
    }
    const std::wstring widePath = Utils::FromUtf8(modulePath_);
    const DWORD64 loaded = SymLoadModuleExW(Handle(), nullptr, widePath.c_str(), nullptr, baseAddress_, 0, nullptr, 0);
    if (loaded == 0) {
        // Read before the logging and SymCleanup, which may change the thread's last error.
        const DWORD error = GetLastError();
        Log::Error(__func__, "SymLoadModuleExW failed for '{}' with error: {:#x}", modulePath_,
                   static_cast<uint32_t>(error));
        failure = Failure{Failure::Other, fmt::format("SymLoadModuleExW failed for '{}' with error: {:#x}",
                                                      modulePath_, static_cast<uint32_t>(error))};
        SymCleanup(Handle());
        return false;
    }
    if (loaded != baseAddress_) {
        Log::Warn(__func__, "Module loaded at {:#x} but requested {:#x}", static_cast<uint64_t>(loaded), baseAddress_);
        // The later module, symbol and line calls find the module by this base, so they need the
        // address DbgHelp really used. Reported addresses are then based on it as well, not on the
        // requested one.
        baseAddress_ = loaded;
    }
    if (!HasDebugInformation()) {
        // DbgHelp lists the exports of a module whose PDB it did not load,
        // and says no more; quarrow's own search tells a PDB of another
        // build, which must not stand for no PDB at all.
        Failure why;
        // The resolver created here is only a probe and is dropped at once. Just a mismatch ends
        // the set-up: if quarrow succeeds, or fails for another reason, DbgHelp stays in use with
        // whatever symbols it has, be it only exports.
        if (!SymbolResolverBackends::CreateQuarrow(widePath, baseAddress_, why) && why.kind == Failure::PdbMismatch) {
            Log::Warn(__func__, "DbgHelp loaded no PDB for '{}': {}", modulePath_, why.detail);
            failure = why;
            SymUnloadModule64(Handle(), baseAddress_);
            SymCleanup(Handle());
            return false;
        }
    }
    Log::Info(__func__, "Successfully loaded symbols for '{}' at base {:#x}", modulePath_, baseAddress_);
    initialized_ = true;
    return true;
}

// DbgHelp calls this once per symbol while SymEnumSymbols runs; context is the vector that Analyze
// passed. It returns TRUE on skipped symbols too, because FALSE would end the enumeration.
BOOL CALLBACK SymbolResolverNative::EnumSymbolsCallback(PSYMBOL_INFO symbol, ULONG, PVOID context)
{
    if (symbol == nullptr)
        return TRUE;
    const bool isFunction = symbol->Tag == kSymTagFunction;
    // A public symbol needs a size to be kept, while a function record is taken even with size 0.
    const bool isPublic = symbol->Tag == kSymTagPublicSymbol && symbol->Size != 0;
    if (!isFunction && !isPublic)
        return TRUE;
    EnumeratedSymbol record;
    // Stops at NameLen or at a terminator, whichever comes first: "main" with a NameLen of 5 that
    // counts the terminator still gives four characters.
    if (symbol->NameLen != 0)
        record.function.name.assign(symbol->Name, strnlen(symbol->Name, symbol->NameLen));
    record.function.address = symbol->Address;
    record.function.size = symbol->Size;
    record.function.publicSymbol = !isFunction;
    static_cast<std::vector<EnumeratedSymbol>*>(context)->push_back(std::move(record));
    return TRUE;
}

bool SymbolResolverNative::HasDebugInformation()
{
    IMAGEHLP_MODULEW64 module{};
    module.SizeOfStruct = sizeof module;
    // A failed query counts as debug information being present, so that it alone cannot make
    // Initialize look for a mismatched PDB and give up.
    if (!SymGetModuleInfoW64(Handle(), baseAddress_, &module))
        return true;
    if (module.SymType == SymDeferred) {
        // Symbols load on first use: a search in the module for a name it
        // does not hold loads them.
        const std::wstring name = std::wstring(module.ModuleName) + L"!quarrow-debug-information-probe";
        // Zeroed, so MaxNameLen is 0 and no room for a name has to follow the structure. The
        // result of the search is ignored; only the loading it triggers matters.
        SYMBOL_INFOW probe{};
        probe.SizeOfStruct = sizeof probe;
        SymFromNameW(Handle(), name.c_str(), &probe);
        // Asked again, since the first answer dates from before the symbols were loaded.
        module = {};
        module.SizeOfStruct = sizeof module;
        if (!SymGetModuleInfoW64(Handle(), baseAddress_, &module))
            return true;
    }
    // A module that is still deferred after the probe also counts as having debug information.
    return module.SymType != SymNone && module.SymType != SymExport;
}

// Accepts an address inside a line's code as well as its start; the distance from the start is
// dropped. On failure, file and line keep the values the caller gave them.
bool SymbolResolverNative::LineFromAddress(uint64_t address, std::string& file, uint32_t& line)
{
    IMAGEHLP_LINE64 info = {};
    info.SizeOfStruct = sizeof info;
    DWORD displacement = 0;
    if (!SymGetLineFromAddr64(Handle(), address, &displacement, &info))
        return false;
    // A null file name becomes the empty path, which is interned as id 0.
    file = info.FileName ? std::string(info.FileName) : std::string();
    line = info.LineNumber;
    return true;
}

std::unique_ptr<SymbolDatabase> SymbolResolverNative::Analyze(const std::wstring& sourceFilter)
{
    // With tag 0 the file ids are simply the 1-based path indices.
    auto database = std::make_unique<SymbolDatabase>(0);
    if (!initialized_) {
        Log::Warn(__func__, "Symbol resolver not initialized");
        return database;
    }
    const std::string filter = Utils::ToLowerAscii(Utils::ToUtf8(sourceFilter));
    // Collected in full before anything is selected, because a public symbol may be listed ahead
    // of the function at the same address.
    std::vector<EnumeratedSymbol> symbols;
    // When the enumeration fails, symbols already collected are discarded and the database is
    // returned without functions.
    if (!SymEnumSymbols(Handle(), baseAddress_, "*", &SymbolResolverNative::EnumSymbolsCallback, &symbols)) {
        Log::Warn(__func__, "SymEnumSymbols failed with error: {:#x}", static_cast<uint32_t>(GetLastError()));
        return database;
    }

    // Some DbgHelp versions also report the public symbol of a function, with
    // a size of 1; it must not stand for the function a second time.
    std::unordered_set<uint64_t> functionAddresses;
    for (const EnumeratedSymbol& symbol : symbols) {
        if (!symbol.function.publicSymbol)
            functionAddresses.insert(symbol.function.address);
    }

    for (EnumeratedSymbol& symbol : symbols) {
        if (symbol.function.publicSymbol && functionAddresses.count(symbol.function.address) != 0)
            continue;
        std::string file;
        uint32_t line = 0;
        // A function's source file is the one of the line at its start address. Without such a
        // line the path is empty: the function is then kept with file id 0 if there is no filter,
        // and left out if there is one.
        if (!LineFromAddress(symbol.function.address, file, line))
            file.clear();
        if (!filter.empty()) {
            // Both sides are in lower case and the filter may match anywhere in the path: "core"
            // keeps "D:\Core\a.cpp" and "D:\score.cpp" alike.
            if (file.empty() || Utils::ToLowerAscii(file).find(filter) == std::string::npos)
                continue;
        }
        // Interned after the filter, so that the database lists no path it rejected. The id must
        // be set before the function is moved away on the next line.
        symbol.function.sourceFile = database->InternSourceFile(file);
        database->AddFunction(std::move(symbol.function));
    }
    Log::Debug(__func__, "Analyzed {} functions from symbols", database->GetFunctions().size());
    return database;
}

const SymbolResolverNative::CachedLine* SymbolResolverNative::Line(uint64_t address)
{
    const CachedLine* cached = nullptr;
    if (auto it = lineCache_.find(address); it != lineCache_.end()) {
        cached = &it->second;
    } else {
        CachedLine entry;
        if (!LineFromAddress(address, entry.file, entry.line))
            return nullptr;
        // The pointer stays valid as the cache grows, because unordered_map does not move its
        // elements and nothing is erased from this one.
        cached = &lineCache_.emplace(address, std::move(entry)).first->second;
    }
    if (cached->line == kHiddenLine || cached->line == kHiddenLineAlt)
        return nullptr; // compiler-generated code without a source line
    return cached;
}

void SymbolResolverNative::ResolveSourceLocations(const std::vector<uint64_t>& addresses, SymbolDatabase& database)
{
    if (!initialized_)
        return;
    for (uint64_t address : addresses) {
        // An address without a line is passed over, so a location recorded for it earlier stays in
        // the database.
        if (const CachedLine* cached = Line(address))
            database.AddSourceLocation(address, database.InternSourceFile(cached->file), cached->line);
    }
}

ISymbolResolver::SourceLines SymbolResolverNative::LocateSourceLines(std::span<const uint64_t> addresses,
                                                                    SymbolDatabase& database)
{
    // The elements start out unset, not zeroed, so the loop has to write each of them, even when
    // the resolver is not initialized.
    SourceLines locations(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        const CachedLine* cached = initialized_ ? Line(addresses[i]) : nullptr;
        locations[i] = cached ? SourceLocation{database.InternSourceFile(cached->file), cached->line}
                              : SourceLocation{0, 0};
    }
    return locations;
}

std::vector<uint64_t> SymbolResolverNative::LineAddresses()
{
    std::vector<uint64_t> addresses;
    if (!initialized_)
        return addresses;
    // The ANSI form: Wine's DbgHelp implements it, while its wide form is a
    // stub that ends the process.
    const auto collect = [](PSRCCODEINFO line, PVOID context) -> BOOL {
        // DbgHelp takes a plain function pointer, so the lambda can capture nothing and gets the
        // vector through context.
        static_cast<std::vector<uint64_t>*>(context)->push_back(line->Address);
        return TRUE;
    };
    // The two null arguments set no limit on object file or source file, so the lines of the whole
    // module are listed.
    if (!SymEnumLines(Handle(), baseAddress_, nullptr, nullptr, collect, &addresses)) {
        Log::Debug(__func__, "DbgHelp lists no line records of {} (error {})", modulePath_, GetLastError());
        // Records gathered before the failure are dropped, so the caller gets no partial list.
        addresses.clear();
    }
    return addresses;
}

void SymbolResolverNative::Cleanup()
{
    // A failed Initialize has already closed what it opened, so only a completed set-up is undone
    // here. The module is unloaded first, as SymCleanup ends the session that the handle names.
    if (initialized_ && dbgHelpHandle_ != 0) {
        SymUnloadModule64(Handle(), baseAddress_);
        SymCleanup(Handle());
        // Resetting both fields makes a repeated call do nothing.
        initialized_ = false;
        dbgHelpHandle_ = 0;
    }
}

} // namespace

namespace SymbolResolverBackends {

std::shared_ptr<ISymbolResolver> CreateNative(const std::wstring& modulePath, uint64_t baseAddress,
                                              SymbolResolver::CreateFailure& failure)
{
    auto resolver = std::make_shared<SymbolResolverNative::MakeSharedEnabler>(modulePath, baseAddress);
    // The failed resolver is destroyed on return; its destructor finds initialized_ false and
    // makes no further DbgHelp call.
    if (!resolver->Initialize(failure))
        return nullptr;
    return resolver;
}

} // namespace SymbolResolverBackends
