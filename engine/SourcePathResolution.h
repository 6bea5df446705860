#pragma once
// Maps the source paths recorded in a module's symbols to files on this
// machine: short (8.3) names expanded, and, with a source root, paths
// recorded under another machine's folders mapped below that root.

#include <optional>
#include <string>

class SymbolDatabase;

namespace Engine {

// Installs the path mapper in the database (rewriting the paths it already
// holds; paths interned later pass through it too) and logs every recorded
// root it maps. sourceRoot is UTF-8.
void ResolveSourcePaths(SymbolDatabase& database, const std::optional<std::string>& sourceRoot);

} // namespace Engine
