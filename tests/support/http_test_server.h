#pragma once

// A loopback HTTP server for tests, on its own thread: answers each request as
// the test's handler says (any status, headers, delay, gzip body, a dropped
// connection, a WebSocket upgrade that echoes), records what it received and
// counts connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/run_awaitable.h"

namespace drav::testing {

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                  // compress the body, with Content-Encoding: gzip
  bool chunked = false;               // send the body chunked, its length unannounced
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop_connection = false;       // close the connection without answering
  bool accept_websocket = false;      // complete a WebSocket upgrade and echo text frames
  bool websocket_stops_reading = false;  // with accept_websocket: never read after the upgrade
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpTestServer {
 public:
  using Handler = std::function<TestResponse(const ReceivedRequest&)>;

  // Without a handler every request is answered 200 with an empty body.
  explicit HttpTestServer(Handler handler = {});
  ~HttpTestServer();

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  int connections() const;
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests arrived, or the deadline passed.
  bool WaitForRequests(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// Runs `awaitable` on `io` until it completes and answers its value.
template <typename T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> awaitable) {
  return testing_support::RunOnLoop(io, std::move(awaitable));
}

}  // namespace drav::testing
