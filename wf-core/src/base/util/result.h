// Result<T>: either a value or an Error. Functions that can fail return one
// of these instead of throwing; WF_TRY and WF_TRY_ASSIGN pass a failure up.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace wf {

// E is the error type: Error almost everywhere; an operation whose callers
// must tell its failures apart by kind may use a type of its own.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "Result<E, E> is ambiguous");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U,
            std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                    !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>,
                int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(const E& error) : v_(std::in_place_index<1>, error) {}
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(const Error& error) : error_(error), failed_(true) {}
  Result(Error&& error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace wf

#define WF_CONCAT_INNER(a, b) a##b
#define WF_CONCAT(a, b) WF_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression and returns its error, if any,
// from the enclosing function.
#define WF_TRY(expr)                                               \
  do {                                                             \
    auto&& wf_try_result_ = (expr);                                \
    if (!wf_try_result_) return std::move(wf_try_result_).error(); \
  } while (0)

// WF_TRY_ASSIGN(auto x, f()); declares x from the value of f() or returns
// its error.
#define WF_TRY_ASSIGN(decl, expr) WF_TRY_ASSIGN_IMPL(WF_CONCAT(wf_try_r_, __LINE__), decl, expr)
#define WF_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                        \
  if (!tmp) return std::move(tmp).error();  \
  decl = std::move(tmp).value()

// Coroutine forms of the two macros.
#define WF_CO_TRY(expr)                                               \
  do {                                                                \
    auto&& wf_try_result_ = (expr);                                   \
    if (!wf_try_result_) co_return std::move(wf_try_result_).error(); \
  } while (0)
#define WF_CO_TRY_ASSIGN(decl, expr) \
  WF_CO_TRY_ASSIGN_IMPL(WF_CONCAT(wf_try_r_, __LINE__), decl, expr)
#define WF_CO_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                           \
  if (!tmp) co_return std::move(tmp).error();  \
  decl = std::move(tmp).value()
