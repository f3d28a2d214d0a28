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

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace drav {

// Reason codes shared across components. A component may add its own, as
// snake_case words, next to its messages.
namespace reason {
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInvalidOperation = "invalid_operation";
inline constexpr std::string_view kArgument = "argument";
}  // namespace reason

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
  bool IsCancelled() const { return code == reason::kCancelled; }

  static Error Make(std::string_view reason_code, std::string message) {
    Error error;
    error.code = std::string(reason_code);
    error.message = std::move(message);
    return error;
  }
  static Error Cancelled(std::string message = "The operation was canceled.") {
    return Make(reason::kCancelled, std::move(message));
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
