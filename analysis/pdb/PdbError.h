#pragma once
// The PDB reader's own error value: the public error code together with a
// message naming the structure that failed its check and what was wrong.
// Every stream reader answers with a Result; the public interface passes on
// the code alone.

#include "analysis/pdb/PdbParser.h"

#include <string>
#include <utility>
#include <variant>

namespace pdb {

struct ReadError {
    Error code = Error::Success;
    std::string message;
};

inline ReadError Fail(Error code, std::string message)
{
    return ReadError{code, std::move(message)};
}

// Exactly one of a value and a ReadError.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(ReadError error) : state_(std::move(error)) {}

    bool HasValue() const { return state_.index() == 0; }
    explicit operator bool() const { return HasValue(); }
    T& Value() { return std::get<0>(state_); }
    const T& Value() const { return std::get<0>(state_); }
    T& operator*() { return Value(); }
    const T& operator*() const { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    // The error; only when there is no value.
    const ReadError& Failure() const { return std::get<1>(state_); }
    Error Code() const { return HasValue() ? Error::Success : Failure().code; }

private:
    std::variant<T, ReadError> state_;
};

struct Done {};
// Success or a ReadError, for checks that give no value.
using Status = Result<Done>;

inline Status Ok()
{
    return Done{};
}

// How a walk over records ended: every record seen, or the callback stopped it.
enum class Walk { Finished, Aborted };

} // namespace pdb
