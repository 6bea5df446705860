#pragma once
// Names of well-known functions that never return to their caller (process
// and thread exit, abort, fail-fast, the C++ runtime's throw helpers).

#include <string_view>

// True for a name of the fixed list (whole, case-sensitive match) and for the
// standard library's throw helpers, decorated ("?_Xlength_error@std@@YAXPEBD@Z")
// or undecorated ("std::_Throw_bad_array_new_length").
bool IsNoReturnFunctionName(std::string_view name);
