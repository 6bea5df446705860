/*
 * Answers each query by handing the stored target name to the settings at call time, so the name
 * and the file can be set in either order: a load keeps the name, and Reset drops it.
 */
#include "foundation/DebuggerFilter.h"

#include "foundation/Log.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

void DebuggerFilter::Reset()
{
    settings_.Reset();
    settingsPath_.clear();
    targetName_.clear();
}

void DebuggerFilter::SetTargetName(const std::wstring& name)
{
    if (&name != &targetName_)
        targetName_ = name;
}

bool DebuggerFilter::LoadFromFile(const std::wstring& path)
{
    // Reset clears the name as well, so it is moved out first and put back afterwards.
    std::wstring target = std::move(targetName_);
    Reset();
    targetName_ = std::move(target);
    // Stored before the existence check, so GetSettingsPath gives the requested path even after a
    // failed load.
    settingsPath_ = path;
    if (!Utils::PathGrammar::Exists(path)) {
        Log::Debug(__func__, "Settings file does not exist: {}", Utils::ToUtf8(path));
        return false;
    }
    return LoadFromYaml(path);
}

bool DebuggerFilter::LoadFromYaml(const std::wstring& path)
{
    if (!settings_.LoadFromFile(path))
        return false;
    Log::Debug(__func__, "Loaded coverage settings from YAML: {}", Utils::ToUtf8(path));
    return true;
}

bool DebuggerFilter::FollowChildren() const
{
    return settings_.FollowChildren(targetName_);
}

bool DebuggerFilter::HasModuleSelections() const
{
    return settings_.HasModuleIncludes(targetName_);
}

bool DebuggerFilter::IsFunctionFiltered(const std::wstring& functionName) const
{
    if (functionName.empty())
        return true;
    // Exclusion wins: a name matching both lists is filtered, and the include check is then
    // skipped.
    return settings_.IsFunctionExcluded(functionName, targetName_) ||
           !settings_.IsFunctionIncluded(functionName, targetName_);
}

bool DebuggerFilter::IsFileIncluded(const std::wstring& sourcePath) const
{
    return settings_.IsFileIncluded(sourcePath, targetName_);
}

// Unlike for functions, the include and exclude answers are not combined here.
bool DebuggerFilter::IsFileExcluded(const std::wstring& sourcePath) const
{
    return settings_.IsFileExcluded(sourcePath, targetName_);
}
