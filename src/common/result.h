#pragma once
// Errors as values. An Error carries the operator message and, when it is a
// Failure (a refusal or failure with observed evidence), its JSON details.
// Result<T> holds either a value or an Error; nothing is thrown across an
// operation's boundary.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zandrel {

struct Error {
  std::string message;
  // Present exactly when the error is a Failure; it may hold null.
  std::optional<nlohmann::json> details;

  bool is_failure() const { return details.has_value(); }
  // The debugging form names the kind and both fields.
  std::string debug() const;
};

inline Error error(std::string message) { return Error{std::move(message), std::nullopt}; }
inline Error failure(std::string message, nlohmann::json details) {
  return Error{std::move(message), std::move(details)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result of an action with no value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace zandrel

// Returns the error of `expr` from the enclosing function when it failed.
#define ZANDREL_TRY(expr)                                                         \
  do {                                                                            \
    auto zandrel_try_result_ = (expr);                                            \
    if (!zandrel_try_result_.ok()) return std::move(zandrel_try_result_).error(); \
  } while (0)

#define ZANDREL_CONCAT_INNER(a, b) a##b
#define ZANDREL_CONCAT(a, b) ZANDREL_CONCAT_INNER(a, b)
// Declares `decl` from the value of `expr`, or returns its error.
#define ZANDREL_ASSIGN(decl, expr) ZANDREL_ASSIGN_IMPL(ZANDREL_CONCAT(zandrel_r_, __LINE__), decl, expr)
#define ZANDREL_ASSIGN_IMPL(tmp, decl, expr)    \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
