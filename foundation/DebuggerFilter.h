#pragma once
// The loaded settings bound to the target being measured, so that the engine
// can ask which functions, files and libraries to measure without naming the
// target each time.

#include "foundation/CoverageSettings.h"

#include <string>

class DebuggerFilter {
public:
    DebuggerFilter() = default;

    void Reset();
    void SetTargetName(const std::wstring& name);
    // Loads the settings file; false with an empty last error when nothing
    // exists at the path. Throws std::filesystem::filesystem_error when the
    // existence query fails for another reason.
    bool LoadFromFile(const std::wstring& path);
    bool LoadFromYaml(const std::wstring& path);

    bool FollowChildren() const;
    bool HasModuleSelections() const;
    // True when the function is left out (an empty name always is).
    bool IsFunctionFiltered(const std::wstring& functionName) const;
    bool IsFileIncluded(const std::wstring& sourcePath) const;
    bool IsFileExcluded(const std::wstring& sourcePath) const;

    const std::wstring& GetSettingsPath() const { return settingsPath_; }
    const std::wstring& GetTargetName() const { return targetName_; }
    const CoverageSettings& GetSettings() const { return settings_; }
    CoverageSettings& GetSettings() { return settings_; }

private:
    std::wstring settingsPath_;
    std::wstring targetName_;
    CoverageSettings settings_;
};
