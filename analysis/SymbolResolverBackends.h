#pragma once
// The two symbol resolver back ends, reached only through SymbolResolver::Create.

#include "analysis/SymbolResolver.h"

#include <cstdint>
#include <memory>
#include <string>

namespace SymbolResolverBackends {

// Initialized resolvers, or an empty pointer (the reason is logged and
// stored in `failure`).
std::shared_ptr<ISymbolResolver> CreateNative(const std::wstring& modulePath, uint64_t baseAddress,
                                              SymbolResolver::CreateFailure& failure);
std::shared_ptr<ISymbolResolver> CreateQuarrow(const std::wstring& modulePath, uint64_t baseAddress,
                                               SymbolResolver::CreateFailure& failure);

} // namespace SymbolResolverBackends
