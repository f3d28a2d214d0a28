#pragma once

// The reason codes of the hub client's errors. Its failures are the one
// drav::Error; `code` says which of these it is.

#include <string_view>

#include "core/base/error.h"

namespace drav::signalr {

enum class HubReason {
  // The server answered the invocation with an error; the message is its text.
  kServer,
  // The invocation was cancelled by its caller, or the connection it was
  // waiting on was lost before the answer came.
  kCancelled,
  // The call is not valid in the connection's current state (not connected).
  kInvalidOperation,
  // Negotiate, the WebSocket or the handshake failed, or the server closed the
  // connection with an error. A refused negotiate or upgrade keeps its HTTP
  // status in Error::http_status (401 for a refused bearer).
  kTransport,
  // A deadline passed (handshake, server time-out).
  kTimeout,
  // One message larger than the connection ever sends; it was refused alone
  // and the connection kept.
  kTooLarge,
  // The server sent something that is not the hub protocol.
  kProtocol,
};
// The codes compare with HubReason's enumerators wherever they are (found by
// argument-dependent lookup in this namespace).
using drav::operator==;

// The shared ones (cancelled, invalid_operation, timeout, too_large) keep
// the texts of ErrorReason.
constexpr std::string_view ReasonText(HubReason reason) {
  switch (reason) {
    case HubReason::kServer:
      return "server";
    case HubReason::kCancelled:
      return ReasonText(ErrorReason::kCancelled);
    case HubReason::kInvalidOperation:
      return ReasonText(ErrorReason::kInvalidOperation);
    case HubReason::kTransport:
      return "transport";
    case HubReason::kTimeout:
      return ReasonText(ErrorReason::kTimeout);
    case HubReason::kTooLarge:
      return ReasonText(ErrorReason::kTooLarge);
    case HubReason::kProtocol:
      return "protocol";
  }
  return {};
}

// Whether an invocation failed only because the connection dropped or was
// not active, so that re-running it on the next connection makes sense.
inline bool IsTransientDisconnect(const Error& error) {
  return error.Is(HubReason::kCancelled) || error.Is(HubReason::kInvalidOperation);
}

}  // namespace drav::signalr
