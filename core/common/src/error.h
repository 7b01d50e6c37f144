// The one error channel of every layer: a value-or-error result whose error
// carries a message, the chain of causes beneath it (outermost first) and a
// kind, for the few callers that answer differently by kind.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavri {

// What sort of failure an error is. Almost every error is kOther: callers
// report its message and need no more.
enum class ErrorKind {
  kOther,
  // A limit on attempts has been reached: the request was not even tried,
  // and the same request is refused until the limit is lifted.
  kLimitReached,
};

class Error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // Causes from the outermost inward; empty when the message is the root.
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error with `outer` as its message; this error's message and causes
  // become the new error's causes, and its kind is the new error's kind.
  Error context(std::string outer) const;

  // The debug form printed after "Error: ": the message, then, if there are
  // causes, an empty line, "Caused by:" and one line per cause. One cause is
  // indented by four spaces; several are numbered "    0: ", "    1: ".
  // Continuation lines of a multi-line cause are indented to the same column.
  // Ends without a trailing line feed.
  std::string report() const;
  // The message and its causes on one line, each after ": ", for a log line.
  std::string in_one_line() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// Result<T>: either a T or an Error. Result<void> carries only success or an
// Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

// The text of an operating-system error number, as the tools of this system
// show it: strerror's text, then " (os error N)", e.g. "Connection refused
// (os error 111)".
std::string os_error_text(int error_number);

}  // namespace kavri
