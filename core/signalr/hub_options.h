#pragma once

// The limits and settings of a hub connection, read by the connection and by
// the parts it opens its links with.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/logging/log.h"
#include "core/signalr/hub_transport.h"
#include "core/signalr/retry_policy.h"

namespace drav::signalr {

inline constexpr std::chrono::milliseconds kDefaultKeepAliveInterval{7000};
inline constexpr std::chrono::milliseconds kDefaultServerTimeout{30000};
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{15000};
// Bound on the negotiate request and the WebSocket upgrade.
inline constexpr std::chrono::milliseconds kDefaultTransportTimeout{30000};
// Bound on the WebSocket close handshake; past it the socket is shut hard,
// so a peer that stopped reading cannot hold a stop.
inline constexpr std::chrono::milliseconds kCloseTimeout{2000};
// Bytes of messages waiting to be written. A peer that stops reading fills
// this queue; past the bound the connection is ended.
inline constexpr size_t kDefaultMaxQueuedWriteBytes = 16 * 1024 * 1024;
// Bytes of one record, across WebSocket messages: the bound of one message
// (kMaxWebSocketMessageBytes). A longer record is skipped to its end and
// refused (a server invocation it was gets an error completion, an answer
// to one of our calls fails that call); the connection goes on.
inline constexpr size_t kMaxHubRecordBytes = 16 * 1024 * 1024;
// A connection that stayed up this long restarts the reconnect ladder; one
// lost sooner makes the next reconnect go on up the ladder.
inline constexpr std::chrono::seconds kDefaultStableConnection{60};
// Server invocations waiting for their handlers; past the bound the
// connection is ended.
inline constexpr size_t kDefaultMaxQueuedInvocations = 1024;

struct HubConnectionOptions {
  std::string url;                                // the hub endpoint, http(s) or ws(s)
  HubHeaders headers;                             // sent with negotiate and with the upgrade
  std::shared_ptr<HubTransport> transport;        // default: MakeBeastHubTransport()
  std::shared_ptr<RetryPolicy> reconnect_policy;  // none: never reconnect
  std::chrono::milliseconds keep_alive_interval = kDefaultKeepAliveInterval;
  std::chrono::milliseconds server_timeout = kDefaultServerTimeout;
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  std::chrono::milliseconds transport_timeout = kDefaultTransportTimeout;
  size_t max_queued_write_bytes = kDefaultMaxQueuedWriteBytes;
  size_t max_queued_invocations = kDefaultMaxQueuedInvocations;
  std::chrono::milliseconds stable_connection = kDefaultStableConnection;
  Logger logger{"drav.SignalR.HubConnection"};
};

}  // namespace drav::signalr
