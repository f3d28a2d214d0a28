#pragma once

// What the hub client needs of the network: one HTTP POST (negotiate) and
// WebSockets. The default works over Beast (ws:// and wss://); the daemon may
// put its own HTTP handler chain and socket factory behind this interface.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/signalr/hub_error.h"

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
  // The next whole text message.
  virtual boost::asio::awaitable<HubResult<std::string>> ReadAsync() = 0;
  virtual boost::asio::awaitable<HubResult<void>> WriteAsync(std::string text) = 0;
  // A WebSocket close handshake, bounded by `timeout`; the socket is shut
  // afterwards in any case.
  virtual boost::asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) = 0;
  // Shuts the socket at once; pending reads and writes fail.
  virtual void Abort() = 0;
};

class HubTransport {
 public:
  virtual ~HubTransport() = default;
  // POSTs an empty body to `url`. A non-2xx answer is a response, not an error.
  virtual boost::asio::awaitable<HubResult<HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                                       std::chrono::milliseconds timeout) = 0;
  // Opens a WebSocket to `url` (ws or wss). A refused upgrade fails with
  // kTransport and the answer's HTTP status.
  virtual boost::asio::awaitable<HubResult<std::unique_ptr<HubSocket>>> OpenWebSocketAsync(
      std::string url, HubHeaders headers, std::chrono::milliseconds timeout) = 0;
};

// The Beast transport. wss and https verify the peer against the system's
// trust store and the host name.
std::shared_ptr<HubTransport> MakeBeastHubTransport();

}  // namespace drav::signalr
