/*
 * Decides from a name alone whether a function returns to its caller. The throw helpers of the C++
 * standard library are matched by prefix, while other names must equal an entry of a fixed list,
 * searched from front to back.
 */
#include "analysis/NoReturnNames.h"

#include <array>

namespace {

constexpr std::array<std::string_view, 24> kNoReturnNames = {
    "ExitProcess",
    "ExitThread",
    "FatalExit",
    "FatalAppExitA",
    "FatalAppExitW",
    "FreeLibraryAndExitThread",
    "RaiseFailFastException",
    "RtlExitUserProcess",
    "RtlExitUserThread",
    "RtlRaiseStatus",
    "exit",
    "_exit",
    "_Exit",
    "quick_exit",
    "abort",
    "terminate",
    "?terminate@@YAXXZ",
    "_invalid_parameter_noinfo_noreturn",
    "_invoke_watson",
    "_CxxThrowException",
    "__std_terminate",
    "longjmp",
    "__report_gsfailure",
    "__fastfail",
};

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool IsNoReturnFunctionName(std::string_view name)
{
    // The namespace part is needed too: "?_Xfoo@@YAXXZ", a function outside std, has the prefix
    // but must not match.
    if ((StartsWith(name, "?_X") || StartsWith(name, "?_Throw") || StartsWith(name, "?_Rethrow")) &&
        name.find("@std@@", 1) != std::string_view::npos)
        return true;
    if (StartsWith(name, "std::_X") || StartsWith(name, "std::_Throw") || StartsWith(name, "std::_Rethrow"))
        return true;
    for (std::string_view known : kNoReturnNames) {
        if (name == known)
            return true;
    }
    return false;
}
