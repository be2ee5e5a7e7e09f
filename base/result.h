// Result<T>: a value or an error, for functions that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_) && "Result built from a null error");
  }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or a null Error on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

inline Error errorOf(const Error& e) { return e; }
template <class T>
Error errorOf(const Result<T>& r) { return r.error(); }

}  // namespace base

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// Returns the error of an Error/Result expression from the enclosing function.
#define ZV_TRY(expr)                                                  \
  do {                                                                \
    if (auto ZV_CONCAT(zv_err_, __LINE__) = ::base::errorOf(expr))    \
      return ZV_CONCAT(zv_err_, __LINE__);                            \
  } while (0)

// auto x = ...value of a Result, or return its error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr)                                \
  auto ZV_CONCAT(zv_res_, __LINE__) = (expr);                         \
  if (!ZV_CONCAT(zv_res_, __LINE__).ok())                             \
    return ZV_CONCAT(zv_res_, __LINE__).error();                      \
  lhs = std::move(ZV_CONCAT(zv_res_, __LINE__)).value()
