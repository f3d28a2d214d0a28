#pragma once

// The one error type of the code base. A failure that crosses a component
// boundary is a value: Result<T> holds either the answer or an Error.
//
//   Result<std::string> ReadConfig(const std::string& path);
//   auto text = ReadConfig(path);
//   if (!text) logger.Log(kLogUnreadable, text.error().message);
//
// The reason code is a short snake_case word that callers branch on
// ("timeout", "cancelled", "invalid", "io", ...); the message is the text a
// person reads. Cancellation is the reason "cancelled", never an exception.
// Exceptions are left for programming errors.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace drav {

// A component's reason codes are a closed enumeration declared beside its
// messages, and one function of that enumeration gives each its wire text,
// so that a misspelt reason does not compile:
//
//   enum class OwnerOnlyReason { kNotOwnerOnly, kUnsafeDirectory };
//   constexpr std::string_view ReasonText(OwnerOnlyReason reason) { ... }
//
//   return Error::Make(OwnerOnlyReason::kUnsafeDirectory, "...");
//   if (error.Is(OwnerOnlyReason::kUnsafeDirectory)) ...
template <typename R>
concept ReasonCode = std::is_enum_v<R> && requires(R reason) {
  { ReasonText(reason) } -> std::convertible_to<std::string_view>;
};

// A code as it came (from the server, a child, a file) against one of ours.
template <ReasonCode R>
bool operator==(std::string_view code, R reason) {
  return code == ReasonText(reason);
}

// Reason codes shared across components.
enum class ErrorReason {
  kCancelled,
  kTimeout,
  kIo,
  kInvalid,
  kNotFound,
  kTooLarge,
  kInvalidOperation,
  kArgument,
};
constexpr std::string_view ReasonText(ErrorReason reason) {
  switch (reason) {
    case ErrorReason::kCancelled:
      return "cancelled";
    case ErrorReason::kTimeout:
      return "timeout";
    case ErrorReason::kIo:
      return "io";
    case ErrorReason::kInvalid:
      return "invalid";
    case ErrorReason::kNotFound:
      return "not_found";
    case ErrorReason::kTooLarge:
      return "too_large";
    case ErrorReason::kInvalidOperation:
      return "invalid_operation";
    case ErrorReason::kArgument:
      return "argument";
  }
  return {};
}

struct Error {
  // Declared so that Error is no aggregate: an aggregate whose first member
  // is a string is constructible from a string, which makes
  // Result<std::string> ambiguous to construct from its value. Build one with
  // Make or FromErrno.
  Error() = default;

  // What went wrong, for callers to branch on.
  std::string code;
  // The text for a log line or for the user.
  std::string message;
  // The system error behind it, when there is one.
  std::error_code system;
  // What it concerns, when that is worth keeping apart from the message: a
  // file path, or the JSON path of a value ("$.lines[3].text").
  std::string subject;
  // The HTTP status of the answer behind it (a refused request, upgrade or
  // negotiate), when there was one.
  std::optional<int> http_status;

  bool operator==(const Error&) const = default;

  bool Is(std::string_view reason_code) const { return code == reason_code; }
  template <ReasonCode R>
  bool Is(R reason) const {
    return code == ReasonText(reason);
  }
  bool IsCancelled() const { return code == ErrorReason::kCancelled; }

  // `reason_code` as a text: a code passed on from elsewhere.
  static Error Make(std::string_view reason_code, std::string message) {
    Error error;
    error.code = std::string(reason_code);
    error.message = std::move(message);
    return error;
  }
  template <ReasonCode R>
  static Error Make(R reason, std::string message) {
    return Make(std::string_view(ReasonText(reason)), std::move(message));
  }
  static Error Cancelled(std::string message = "The operation was canceled.") {
    return Make(ErrorReason::kCancelled, std::move(message));
  }
  // A failed system call: "<what> '<path>': <strerror(err)>", reason "io"
  // (or "not_found" for a missing path).
  static Error FromErrno(int err, std::string_view what, std::string path);
};

template <typename T>
using Result = boost::system::result<T, Error>;

// True for the errors of a path whose file or directory does not exist.
inline bool IsMissingPath(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// Lets Result<T>::value() throw on an error (a programming error: callers
// test the result first).
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

}  // namespace drav
