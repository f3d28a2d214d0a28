#pragma once

// A ServerConnection on a loop thread against the loopback test hub.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/captured_log.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

// Polls `predicate` until it holds or the hub test deadline passes.
inline bool Eventually(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kHubTestDeadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class HubConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    if (!connection_) return;
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->DisposeAsync(); });
    loop_.Do([&] { connection_.reset(); });
  }

  void MakeConnection(std::string server_url, std::shared_ptr<signalr::HubTime> time = nullptr) {
    config_.server_url = std::move(server_url);
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(loop_.executor(), config_, ServerConnectionOptions{.time = time});
    });
  }

  void Connect() {
    MakeConnection(server_.base_url() + "/");
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->ConnectAsync(CancelToken()); });
  }

  CapturedLog log_;
  test_server::TestHubServer server_;
  DaemonConfig config_;
  LoopThread loop_;
  std::shared_ptr<ServerConnection> connection_;
};

}  // namespace drav::testing_support
