/*
 * Picks the symbol resolver back end by kind and hands the caller's failure record on to it.
 */
#include "analysis/SymbolResolver.h"

#include "analysis/SymbolResolverBackends.h"
#include "foundation/Log.h"

namespace SymbolResolver {

std::shared_ptr<ISymbolResolver> Create(const std::wstring& modulePath, uint64_t baseAddress, int kind,
                                        CreateFailure* failure)
{
    // The back ends take a reference, so a null pointer is replaced with a local object.
    CreateFailure ignored;
    CreateFailure& why = failure ? *failure : ignored;
    // Clears what an earlier call may have left in the caller's object.
    why = CreateFailure{};
    if (kind == KindNative) {
        Log::Debug(__func__, "Using Native (DbgHelp) symbol resolver");
        return SymbolResolverBackends::CreateNative(modulePath, baseAddress, why);
    }
    Log::Debug(__func__, "Using Quarrow (proprietary) symbol resolver");
    return SymbolResolverBackends::CreateQuarrow(modulePath, baseAddress, why);
}

} // namespace SymbolResolver
