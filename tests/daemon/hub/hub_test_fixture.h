#pragma once

// A ServerConnection on a loop thread against the loopback test hub.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

class HubConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    if (!connection_) return;
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->DisposeAsync(); });
    loop_.Do([&] { connection_.reset(); });
  }

  // `clock`: none for the system clock; else it must outlive the connection.
  void MakeConnection(std::string server_url, const Clock* clock = nullptr) {
    config_.server_url = std::move(server_url);
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(loop_.executor(), config_, status_, ServerConnectionOptions{.clock = clock});
    });
  }

  void Connect(const Clock* clock = nullptr) {
    MakeConnection(server_.base_url() + "/", clock);
    const Result<void> connected =
        loop_.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}); });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  // Declared first: it outlives the connection that waits on it.
  ManualClock manual_clock_;
  CapturedLog log_;
  test_server::TestHubServer server_;
  DaemonConfig config_;
  std::shared_ptr<DaemonStatusNotifier> status_ = std::make_shared<DaemonStatusNotifier>();
  LoopThread loop_;
  std::shared_ptr<ServerConnection> connection_;
};

}  // namespace drav::testing_support
