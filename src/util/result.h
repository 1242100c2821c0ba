// A value or an error message: the shape of every fallible operation in the
// application (operations answer a value or one user-facing message).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorlin {

// Wraps an error so a Result can tell it from a value even when T and E are the same type, as in
// Result<std::string>.
template <class E>
struct Err {
  E error;
};

template <class E>
Err(E) -> Err<E>;
// The usual way to fail: return fail("message"); converts into any Result whose E can be
// constructed from std::string.
inline Err<std::string> fail(std::string message) { return Err<std::string>{std::move(message)}; }

template <class T, class E = std::string>
class Result {
 public:
  // in_place_index picks the alternative by position, because constructing the variant by type
  // would be ambiguous when T and E are the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the result holds an error, so check ok() first;
  // error() likewise needs !ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class E>
class Result<void, E> {
 public:
  // A default-constructed result is a success; error_ means something only when failed_ is set.
  Result() = default;
  Result(Unit) {}  // NOLINT(implicit)
  template <class U>
  Result(Err<U> e) : error_(E(std::move(e.error))), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;
inline Status ok_status() { return Status{}; }

}  // namespace quorlin
