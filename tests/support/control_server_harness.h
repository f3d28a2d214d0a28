#pragma once

// A LocalControlServer listening on a real Unix socket, run on a test's own
// io_context: Start with the routes under test, Stop (in TearDown) before
// the test's root goes.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/cancellation.h"
#include "core/control/frame_io.h"
#include "core/control/local_frame.h"
#include "daemon/control/local_control_server.h"
#include "daemon/control/local_control_socket.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/control_server_doubles.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav::testing_support {

class ControlServerHarness {
 public:
  explicit ControlServerHarness(boost::asio::io_context& io) : io_(io) {}

  void Start(const std::string& socket_path, ControlRoutes routes) {
    socket_ = std::make_unique<LocalControlSocket>(socket_path);
    LocalControlServer::Options options;
    options.identity = {"1.2.3", "box", "0123456789abcdef0123456789abcdef", false};
    options.routes = std::move(routes);
    server_ = std::make_unique<LocalControlServer>(io_.get_executor(), *socket_, nullptr, std::move(options), restart_,
                                                   resumer_, Logger("drav.Control.LocalControlServer"));
    boost::asio::co_spawn(io_, server_->RunAsync(stopping_.Token()), [this](std::exception_ptr failure) {
      run_ended_ = true;
      FailTestOnException{"control server"}(failure);
    });
  }

  // Stops the server and expects its run to have ended; once.
  void Stop() {
    if (!server_ || stopped_) return;
    stopped_ = true;
    stopping_.Cancel();
    (void)AwaitInTest(io_, [](LocalControlServer& s) -> boost::asio::awaitable<int> {
      co_await s.StopAsync();
      co_return 0;
    }(*server_));
    WaitUntil(
        io_, [this] { return run_ended_; }, std::chrono::seconds(2));
    EXPECT_TRUE(run_ended_);
  }

  const std::string& Path() const { return socket_->Path(); }

 private:
  boost::asio::io_context& io_;
  std::unique_ptr<LocalControlSocket> socket_;
  CancelSource stopping_;
  // The server's restart and resume requests, which these tests do not send.
  FakeRestart restart_;
  FakeResumer resumer_;
  std::unique_ptr<LocalControlServer> server_;
  bool run_ended_ = false;
  bool stopped_ = false;
};

// One request on a fresh connection; every reply frame until the close.
inline boost::asio::awaitable<std::vector<LocalFrame>> ControlExchangeOnce(std::string path, LocalFrame request) {
  using boost::asio::local::stream_protocol;
  stream_protocol::socket socket(co_await boost::asio::this_coro::executor);
  co_await socket.async_connect(stream_protocol::endpoint(path), boost::asio::use_awaitable);
  (void)co_await FrameIo::Write(socket, request);
  socket.shutdown(stream_protocol::socket::shutdown_send);
  std::vector<LocalFrame> replies;
  for (;;) {
    auto frame = co_await FrameIo::Read(socket);
    if (!frame || !*frame) break;
    replies.push_back(std::move(**frame));
  }
  co_return replies;
}

}  // namespace drav::testing_support
