#pragma once

// Errors of the hub client, as values.

#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace drav::signalr {

enum class HubErrorKind {
  // The server answered the invocation with an error; `message` is its text.
  kServer,
  // The invocation was cancelled by its caller, or the connection it was
  // waiting on was lost before the answer came.
  kCanceled,
  // The call is not valid in the connection's current state (not connected).
  kInvalidOperation,
  // Negotiate, the WebSocket or the handshake failed, or the server closed
  // the connection with an error.
  kTransport,
  // A deadline passed (handshake, server time-out).
  kTimeout,
  // The server sent something that is not the hub protocol.
  kProtocol,
};

struct HubError {
  HubErrorKind kind = HubErrorKind::kTransport;
  std::string message;
  // The HTTP status of a refused negotiate or upgrade (401 for a refused
  // bearer); none for other errors.
  std::optional<int> http_status;
  bool operator==(const HubError&) const = default;
};

// Whether an invocation failed only because the connection dropped or was
// not active, so that re-running it on the next connection makes sense.
inline bool IsTransientDisconnect(const HubError& error) {
  return error.kind == HubErrorKind::kCanceled || error.kind == HubErrorKind::kInvalidOperation;
}

// Thrown by HubResult::value() on an error.
class HubException : public std::exception {
 public:
  explicit HubException(HubError error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.message.c_str(); }
  const HubError& error() const { return error_; }

 private:
  HubError error_;
};

[[noreturn]] inline void throw_exception_from_error(const HubError& error, const boost::source_location&) {
  throw HubException(error);
}

template <typename T>
using HubResult = boost::system::result<T, HubError>;

}  // namespace drav::signalr
