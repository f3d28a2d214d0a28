#pragma once

// Opens the hub's WebSocket within a time limit, with the upgrade headers the
// server expects, and reports a refused bearer (401 on the upgrade) in one
// line. The open connection is handed to the hub client.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/http/bearer_rejection_report.h"
#include "core/async/time_provider.h"

namespace drav {

inline constexpr std::chrono::milliseconds kDefaultWebSocketOpenLimit{30'000};

// An open WebSocket (ws or wss). Loop-only; one reader and one writer at a time.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next whole message (text or binary).
  virtual boost::asio::awaitable<HttpResultOf<std::string>> ReadAsync(CancelToken cancel) = 0;
  virtual boost::asio::awaitable<HttpResultOf<void>> WriteTextAsync(std::string text, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<void> CloseAsync() = 0;
};

// Answers the bearer to send, or none.
using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct WebSocketOpenOptions {
  TokenProvider token_provider;                      // may be empty
  std::map<std::string, std::string> extra_headers;  // e.g. the observation headers
  std::optional<std::chrono::milliseconds> open_limit;  // none: 30 s
};

// Connects and upgrades. Sends "X-Requested-With: XMLHttpRequest" and, for a
// non-blank token, "Authorization: Bearer <token>". A limit that passes first
// fails with kTimedOut "No answer from <host> within <N>s while opening the
// WebSocket."; the caller's cancellation fails with kCancelled; a 401 upgrade
// is reported to `sink` and then fails like any refused upgrade.
boost::asio::awaitable<HttpResultOf<std::unique_ptr<WebSocketConnection>>> ConnectWebSocketAsync(
    std::string url, WebSocketOpenOptions options, TimeProvider time, ReportSink sink, CancelToken cancel);

}  // namespace drav
