#pragma once

// What the hub client needs of the network: one HTTP POST (negotiate) and
// WebSockets. The default sends the POST through the curl client and opens
// WebSockets through the bounded opener of core/http; the daemon may put its
// own HTTP handler chain and socket factory behind this interface.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/websocket_opener.h"
#include "core/signalr/hub_error.h"

namespace drav {
class HttpHandler;
}  // namespace drav

namespace drav::signalr {

using HubHeaders = std::vector<std::pair<std::string, std::string>>;

struct HubHttpResponse {
  int status = 0;
  std::string body;
};

// One open WebSocket carrying text messages. Reads and writes may overlap
// each other, but never two reads or two writes at once.
class HubSocket {
 public:
  virtual ~HubSocket() = default;
  // The next text message. One over the size limit is read to its end and
  // comes `dropped`, with only its head; the socket stays usable.
  virtual boost::asio::awaitable<Result<WebSocketMessage>> ReadAsync() = 0;
  virtual boost::asio::awaitable<Result<void>> WriteAsync(std::string text) = 0;
  // Takes a message whole in the call, when the socket allows it: true when
  // all of it is with the kernel, false when the rest leaves as the peer
  // reads (WaitWrittenAsync waits for it), or the failure. None: nothing was
  // taken, WriteAsync is for it.
  virtual std::optional<Result<bool>> WriteNow(const std::string& text) {
    (void)text;
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<void>> WaitWrittenAsync() { co_return Result<void>(); }
  // A WebSocket close handshake, bounded by `timeout` even when a write the
  // peer does not read holds it up; the socket is shut afterwards in any
  // case. Safe to call more than once, also concurrently.
  virtual boost::asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) = 0;
  // Shuts the socket at once; pending reads and writes fail.
  virtual void Abort() = 0;
};

class HubTransport {
 public:
  virtual ~HubTransport() = default;
  // POSTs an empty body to `url`. A non-2xx answer is a response, not an error.
  virtual boost::asio::awaitable<Result<HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                                       std::chrono::milliseconds timeout) = 0;
  // Opens a WebSocket to `url` (ws or wss). A refused upgrade fails with
  // kTransport and the answer's HTTP status.
  virtual boost::asio::awaitable<Result<std::unique_ptr<HubSocket>>> OpenWebSocketAsync(
      std::string url, HubHeaders headers, std::chrono::milliseconds timeout) = 0;
};

// The default transport. wss and https verify the peer against the system's
// trust store and the host name. The negotiate POST goes through `http`; none:
// a curl transport of its own on the loop's io_context. Each step, name
// resolution included, runs within the given timeout.
std::shared_ptr<HubTransport> MakeBeastHubTransport(std::shared_ptr<HttpHandler> http = nullptr);

}  // namespace drav::signalr
