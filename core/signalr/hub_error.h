#pragma once

// The reason codes of the hub client's errors. Its failures are the one
// drav::Error; `code` says which of these it is.

#include <string_view>

#include "core/base/error.h"

namespace drav::signalr {

namespace reason {
// The server answered the invocation with an error; the message is its text.
inline constexpr std::string_view kServer = "server";
// The invocation was cancelled by its caller, or the connection it was
// waiting on was lost before the answer came.
using drav::reason::kCancelled;
// The call is not valid in the connection's current state (not connected).
using drav::reason::kInvalidOperation;
// Negotiate, the WebSocket or the handshake failed, or the server closed the
// connection with an error. A refused negotiate or upgrade keeps its HTTP
// status in Error::http_status (401 for a refused bearer).
inline constexpr std::string_view kTransport = "transport";
// A deadline passed (handshake, server time-out).
using drav::reason::kTimeout;
// One message larger than the connection ever sends; it was refused alone
// and the connection kept.
using drav::reason::kTooLarge;
// The server sent something that is not the hub protocol.
inline constexpr std::string_view kProtocol = "protocol";
}  // namespace reason

// Whether an invocation failed only because the connection dropped or was
// not active, so that re-running it on the next connection makes sense.
inline bool IsTransientDisconnect(const Error& error) {
  return error.Is(reason::kCancelled) || error.Is(reason::kInvalidOperation);
}

}  // namespace drav::signalr
