/*
 * Builds the function through which the symbol database passes its source paths. Short names are
 * expanded first; with a source root, the result is then looked up in a map built from all
 * recorded paths.
 */
#include "engine/SourcePathResolution.h"

#include "analysis/SymbolDatabase.h"
#include "foundation/Log.h"
#include "foundation/SourcePathMap.h"
#include "foundation/Utils.h"

#include <memory>
#include <vector>

namespace Engine {

void ResolveSourcePaths(SymbolDatabase& database, const std::optional<std::string>& sourceRoot)
{
    auto longPaths = std::make_shared<Utils::LongPaths>();
    std::shared_ptr<const Utils::SourcePathMap> map;

    if (sourceRoot) {
        std::vector<std::wstring> recorded;
        recorded.reserve(database.GetSourceFiles().size());
        // Expanded just as the mapper below does it, so that the map is built from the same
        // spelling it is later asked for.
        for (const auto& path : database.GetSourceFiles())
            recorded.push_back(longPaths->Expand(Utils::FromUtf8(path)));
        map = std::make_shared<const Utils::SourcePathMap>(recorded, Utils::FromUtf8(*sourceRoot),
                                                           &Utils::SourcePathMap::RegularFileExists);
        for (const auto& root : map->GetRoots())
            Log::Info(__func__, "Sources recorded under {} are read from {}", Utils::ToUtf8(root),
                      *sourceRoot);
    }

    // Captures shared pointers by value, because the mapper stays in use after this function
    // returns.
    database.ApplySourcePathMapper([longPaths, map](const std::string& path) -> std::string {
        if (!map) {
            // A short name contains a tilde, so other paths skip both conversions.
            if (path.empty() || path.find('~') == std::string::npos)
                return path;
            return Utils::ToUtf8(longPaths->Expand(Utils::FromUtf8(path)));
        }
        return Utils::ToUtf8(map->Resolve(longPaths->Expand(Utils::FromUtf8(path))));
    });
}

} // namespace Engine
