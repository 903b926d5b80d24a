// The fault guard: contains an unexpected fault (an exception that escapes an operation) inside
// that operation. A caught fault prints the stack trace to standard error and logs
// "[Recovery] panic recovered:<fault>" at error level through module "system".
#pragma once
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace corvane::recovery {

// The text of a fault: what() of a std::exception, else "unknown fault".
std::string FaultText(const std::exception_ptr& fault);

// Reports a caught fault: stack trace to standard error, then the error line. Returns the
// fault's text.
std::string Report(const std::exception_ptr& fault);

// For use inside a catch block: reports the exception being handled.
//   try { ... } catch (...) { recovery::Recovery(); }
std::string Recovery();

// Runs fn; on a fault reports it and returns fn's result type default-constructed (nothing for
// void). Note that for a Result-returning fn the empty result is a success: use GuardError where
// a fault must read as a failure.
template <typename F>
auto Guard(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    Recovery();
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

namespace detail {
template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<std::expected<T, Error>> : std::true_type {};
template <typename R> struct AsResult { using type = Result<R>; };
template <> struct AsResult<void> { using type = Result<>; };
template <typename T> struct AsResult<std::expected<T, Error>> { using type = std::expected<T, Error>; };
}  // namespace detail

// Runs fn and returns its outcome as a Result (a Result-returning fn passes through; a void fn
// gives Result<>, any other T gives Result<T>). On a fault reports it and returns the error
// "panic recovered: <fault>".
template <typename F>
auto GuardError(F&& fn) -> typename detail::AsResult<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)();
      return {};
    } else {
      return std::forward<F>(fn)();
    }
  } catch (...) {
    return std::unexpected<Error>(Error("panic recovered: " + Recovery()));
  }
}

}  // namespace corvane::recovery
