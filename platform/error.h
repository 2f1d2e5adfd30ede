#pragma once
// Errors as values: a message and an optional cause that callers can retrieve.
// Result<T> holds either a value or an Error; nothing here throws.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string message;
  // Set only where an error wraps another that a caller may need to inspect.
  std::shared_ptr<const Error> cause;
  // Optional machine-readable code (for example a service error code); empty when none.
  std::string code;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error wrapped)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  const std::string& what() const { return message; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A fallible operation with no value: empty on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};
