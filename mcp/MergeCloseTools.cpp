// The merge and close tools: combining coverage databases into a new file
// after checks that keep the merge from replacing a file it should not, and
// releasing a session of either kind.

#include "mcp/CoverageTools.h"
#include "mcp/ToolContext.h"

#include "database/CoverageDatabaseMerger.h"
#include "foundation/FileIdentity.h"
#include "foundation/FileKind.h"
#include "foundation/PathGrammar.h"
#include "foundation/Utils.h"

#include <fmt/format.h>

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <system_error>

namespace Mcp {

// The error_code overload turns a file system failure into false instead of an exception, so a
// missing path, a directory and an unreadable location all give the same answer. A path whose
// conversion yields no text is refused before the file system is asked.
bool IsRegularFile(const std::string& path)
{
    const std::wstring wide = Utils::FromUtf8(path);
    if (wide.empty())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(wide), error) && !error;
}

// The length test demands at least one character before the extension: ".hitdb" alone has 6
// characters and fails, while "a.hitdb" has 7 and passes. Case is ignored for ASCII letters, so
// "A.HITDB" passes as well.
bool HasHitdbExtension(std::string_view path)
{
    if (path.size() <= 6)
        return false;
    return Utils::ToLowerAscii(path.substr(path.size() - 6)) == ".hitdb";
}

namespace {

// An empty return means there is nothing to refuse, which is why callers test the text with
// empty() before they answer with it. The consequence completes the sentence after the colon, so
// it has to read as a clause of its own.
std::string DeviceNameRefusal(std::string_view argument, const std::string& path, std::string_view consequence)
{
    if (!Utils::PathGrammar::IsDeviceFileName(Utils::FromUtf8(path)))
        return {};
    return fmt::format("{} '{}' ends in a Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$ or "
                       "CONOUT$, with any extension), which cannot be used as a file: {}",
                       argument, path, consequence);
}

} // namespace

std::string DeviceNameOutputRefusal(const std::string& outputPath)
{
    return DeviceNameRefusal("output_path", outputPath,
                             "writing there would reach the device. Give the output another name.");
}

std::string DeviceNameInputRefusal(std::string_view argument, const std::string& path)
{
    return DeviceNameRefusal(argument, path,
                             "reading it would reach the device and could wait forever. Give the file another name.");
}

// The database is opened only to see whether that works and is closed again before returning, so
// this check keeps nothing open when the merger later reads the same file. The error text is
// written only on failure, and a null pointer is accepted by callers that need no reason.
bool IsOpenableDatabase(const std::string& path, std::string* error)
{
    Database::CoverageDatabase database;
    if (!database.OpenReadOnly(Utils::FromUtf8(path))) {
        if (error)
            *error = database.LastError();
        return false;
    }
    database.Close();
    return true;
}

// Produces a key for comparing paths as text, not a path to show or open. The path is made
// absolute against the current directory, dot segments are resolved, separators are unified and
// letters are lowered, so "C:/Data/x/../A.hitdb" becomes "c:\data\a.hitdb". The file need not
// exist, which matters for an output that is still to be written. None is returned for an empty
// path or when Windows cannot expand it.
std::optional<std::wstring> NormalizePathForCompare(const std::wstring& path)
{
    if (path.empty())
        return std::nullopt;
    // With a zero-sized buffer this call returns the size needed including the terminating null,
    // whereas the second call returns the length without it.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return std::nullopt;
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    // A successful second call gives a length below the buffer size. A value at or above it means
    // the buffer was too small after all, for instance because the current directory changed
    // between the two calls, and the text must not be used.
    if (written == 0 || written >= needed)
        return std::nullopt;
    full.resize(written);
    std::wstring normal = std::filesystem::path(full).lexically_normal().make_preferred().wstring();
    // Collapse repeated separators that the path library keeps (the root of a share).
    std::wstring collapsed;
    for (wchar_t c : normal) {
        // The size condition protects the two leading separators of a share path: when the second
        // one arrives, only one character has been collected, so it is kept. A third one, or a
        // doubled one further along, is dropped.
        if (c == L'\\' && !collapsed.empty() && collapsed.back() == L'\\' && collapsed.size() > 1)
            continue;
        collapsed += c;
    }
    // Trailing separators go, so that "c:\data\" equals "c:\data", but the loop stops at three
    // characters because the separator in "c:\" is part of the drive root.
    while (collapsed.size() > 3 && collapsed.back() == L'\\')
        collapsed.pop_back();
    for (wchar_t& c : collapsed)
        c = static_cast<wchar_t>(std::towlower(c));
    return collapsed;
}

// When both paths yield a file identity, that alone decides and the spelling is not consulted. If
// either has none, as with an output that does not exist yet, the normalised texts are compared
// instead. A path that cannot be normalised compares as different, even from itself.
bool SamePath(const std::string& a, const std::string& b)
{
    const std::wstring wideA = Utils::FromUtf8(a);
    const std::wstring wideB = Utils::FromUtf8(b);
    const std::optional<Utils::FileIdentity> first = Utils::IdentityOf(wideA);
    const std::optional<Utils::FileIdentity> second = Utils::IdentityOf(wideB);
    if (first && second)
        return *first == *second;
    const std::optional<std::wstring> normalA = NormalizePathForCompare(wideA);
    const std::optional<std::wstring> normalB = NormalizePathForCompare(wideB);
    return normalA && normalB && *normalA == *normalB;
}

// Checks run from the shape of the arguments to the input files, then the output path, and finally
// a trial opening of each input. The merger is called only after all of them pass, so each earlier
// return is a refusal made before any merging. The first problem found is the only one reported.
MCP::ToolExecutorResult ToolContext::Merge(const nlohmann::json& arguments)
{
    const char* needInputs = "merge needs an \"input_paths\" argument: an array of at least 2 paths to existing .hitdb "
                             "coverage database files to combine.";
    if (!arguments.is_object())
        return ErrorResult(needInputs);
    const auto list = arguments.find("input_paths");
    if (list == arguments.end() || !list->is_array())
        return ErrorResult(needInputs);
    std::vector<std::string> inputs;
    for (const auto& element : *list) {
        // The type test has to come first, because get_ref throws when the element is not a
        // string. One unusable element refuses the whole list instead of being dropped, so a merge
        // never silently covers fewer inputs than were asked for.
        if (!element.is_string() || element.get_ref<const std::string&>().empty())
            return ErrorResult(needInputs);
        inputs.push_back(element.get<std::string>());
    }
    if (inputs.size() < 2)
        return ErrorResult(fmt::format("merge needs at least 2 input_paths, and {} was given. Merging combines the "
                                       "coverage of several runs into one database; to read a single .hitdb, pass it "
                                       "to open_coverage instead.",
                                       inputs.size()));
    const std::optional<std::string> output = GetStringArgument(arguments, "output_path");
    if (!output)
        return ErrorResult("merge needs an \"output_path\" argument: the path of the .hitdb file to write the merged "
                           "coverage to.");
    for (const auto& input : inputs) {
        // The device name is tested before IsRegularFile so that the file system is not asked
        // about an input that would lead to a device.
        if (std::string refusal = DeviceNameInputRefusal("input_paths entry", input); !refusal.empty())
            return ErrorResult(std::move(refusal));
        if (!IsRegularFile(input))
            return ErrorResult(fmt::format("No file at '{}'. Every entry of input_paths must be the path of an "
                                           "existing .hitdb coverage database file.",
                                           input));
    }
    // Each input is compared through SamePath and not as plain text, so a different spelling of an
    // input, such as other letter case or a relative form, is still recognised as the output.
    for (const auto& input : inputs) {
        if (SamePath(input, *output))
            return ErrorResult(fmt::format("output_path '{}' is also one of the input_paths. The merge replaces "
                                           "whatever is at its output path with the merged result, so that input "
                                           "would be lost. Write the merge to a new path.",
                                           *output));
    }
    for (const auto& open : OpenCoveragePaths()) {
        if (SamePath(open, *output))
            return ErrorResult(fmt::format("output_path '{}' is a coverage database this server currently has open "
                                           "as a session. The merge would replace that file while the session still "
                                           "reads it. Close that session first, or merge to a different path.",
                                           *output));
    }
    if (std::string refusal = DeviceNameOutputRefusal(*output); !refusal.empty())
        return ErrorResult(std::move(refusal));
    if (!HasHitdbExtension(*output))
        return ErrorResult(fmt::format("output_path '{}' does not end in .hitdb. merge creates a coverage database and "
                                       "replaces whatever is already at that path, so it will only write to a path "
                                       "named like one. Give the output a .hitdb name.",
                                       *output));
    // The extension was only a naming test. This one judges what is actually found at the output
    // path, so a foreign file that merely carries a .hitdb name is not replaced.
    if (!Utils::DatabaseMayReplace(Utils::KindOfFile(Utils::FromUtf8(*output))))
        return ErrorResult(fmt::format("output_path '{}' already exists and is not a coverage database this build can "
                                       "open. merge would replace it. Refusing, in case that file is not what the "
                                       "name suggests - merge to a new path instead.",
                                       *output));
    // Every input goes through the guarded reader before the merger sees it,
    // so a file that is no coverage database is named in the answer.
    for (const auto& input : inputs) {
        std::string why;
        if (!IsOpenableDatabase(input, &why))
            return ErrorResult(fmt::format("'{}' in input_paths could not be opened as a coverage database: {}. "
                                           "Nothing was merged or written.",
                                           input, why));
    }

    std::vector<std::wstring> wideInputs;
    wideInputs.reserve(inputs.size());
    for (const auto& input : inputs)
        wideInputs.push_back(Utils::FromUtf8(input));
    Database::CoverageDatabaseMerger merger;
    const bool merged = merger.MergeDatabases(wideInputs, Utils::FromUtf8(*output));
    // Bound before the outcome is examined because both outcomes read it: failureText when the
    // merge failed, the counters when it succeeded.
    const Database::MergeStatistics& statistics = merger.Statistics();
    if (!merged) {
        // The merger writes its output in one step only after every input
        // merged, so a file at the output path now is the one that was there.
        const bool writing = statistics.failureText.rfind("Failed to write the merged database", 0) == 0;
        std::string suffix;
        // With no file at the output path there is nothing to say about its state, so the suffix
        // stays empty and the reply ends with the failure text.
        if (IsRegularFile(*output))
            suffix = writing ? fmt::format("\n\nThe merge failed while writing its result, so the file at '{}' may "
                                           "be the one that was there before or an incomplete copy. Open it with "
                                           "open_coverage to check before relying on it, or merge again to a new "
                                           "path.",
                                           *output)
                             : fmt::format("\n\nThe file already at '{}' was left as it was: the merge writes its "
                                           "output only after every input has been merged, so nothing of this "
                                           "attempt reached it.",
                                           *output);
        return ErrorResult(fmt::format("Merging into '{}' failed: {}{}", *output, statistics.failureText, suffix));
    }

    nlohmann::json answer = nlohmann::json::object();
    answer["outputPath"] = *output;
    answer["inputDatabases"] = statistics.mergedInputs;
    answer["totalModules"] = statistics.modulesAdded;
    answer["totalFiles"] = statistics.filesAdded;
    answer["totalFunctions"] = statistics.functionsAdded;
    answer["totalBasicBlocks"] = statistics.blocksAdded;
    // The key differs from its source: the client sees as mergedHitCounts what the merger counts
    // as overlappingBlocks. Renaming either side must leave the key alone, since clients read it.
    answer["mergedHitCounts"] = statistics.overlappingBlocks;
    answer["remappedModules"] = statistics.remappedModules;
    answer["remappedFiles"] = statistics.remappedFiles;
    answer["nextStep"] = fmt::format("The merged database is written but not open. Call open_coverage with path '{}' "
                                     "to get a session_id for it.",
                                     *output);
    return StructuredResult(std::move(answer));
}

// Both a missing argument and an id that RemoveSession does not accept come back as tool errors,
// not exceptions. Closing the same session twice therefore gives a success first and the unknown
// id message afterwards.
MCP::ToolExecutorResult ToolContext::Close(const nlohmann::json& arguments)
{
    const std::optional<std::string> id = GetStringArgument(arguments, "session_id");
    if (!id)
        return ErrorResult("close needs a \"session_id\" argument: the id of the session to release, of either kind.");
    if (RemoveSession(*id))
        return TextResult(fmt::format("Closed session '{}'. Any coverage database it held is closed and the id names "
                                      "nothing now, so calls that pass it will fail; open_coverage returns a new "
                                      "session_id.",
                                      *id));
    return ErrorResult(fmt::format("Unknown session_id '{}': nothing was closed. No open session has that id - it may "
                                   "have been closed already, in which case there is nothing left to release. "
                                   "open_coverage returns a new session_id to work with.",
                                   *id));
}

} // namespace Mcp
