#pragma once

// A ServerConnection on a loop thread against the loopback test hub.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/captured_log.h"
#include "tests/support/hub_subscriber_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/no_agents_registration_source.h"
#include "tests/support/server_connection_parts.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

// Registration answers a test sets one by one; those it leaves unset answer
// none, as for a daemon that hosts no agents.
class ScriptedRegistrationSource final : public NoAgentsRegistrationSource {
 public:
  std::function<std::vector<std::string>()> live_agent_ids;
  std::function<ActiveCountReading()> active_count;
  std::function<std::optional<AccountsSnapshotDto>()> accounts;

  std::optional<std::vector<std::string>> LiveAgentIds() override {
    if (!live_agent_ids) return std::nullopt;
    return live_agent_ids();
  }
  std::optional<ActiveCountReading> ActiveCount() override {
    if (!active_count) return std::nullopt;
    return active_count();
  }
  std::optional<AccountsSnapshotDto> Accounts() override {
    if (!accounts) return std::nullopt;
    return accounts();
  }
};

// Which sessions count as disabled, as a test says; unset: none.
class ScriptedDisabledSessions final : public IDisabledSessionCheck {
 public:
  std::function<bool(std::string_view, std::optional<std::string_view>)> ran_disabled_session;
  bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const override {
    return ran_disabled_session && ran_disabled_session(agent_id, session_id);
  }
};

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
    config_.hub.server_url = std::move(server_url);
    loop_.Do([&] {
      const Clock& used = clock != nullptr ? *clock : SystemClock();
      connection_ = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, used,
          HubCredentials(config_, used, status_), RunEventsPostedBy(run_event_poster_));
    });
  }

  void Connect(const Clock* clock = nullptr) {
    MakeConnection(server_.base_url() + "/", clock);
    ConnectMade();
  }

  // Connects the connection made before, answering with answerers_.
  void ConnectMade() {
    const Result<void> connected = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
      co_return co_await connection_->ConnectAsync({}, answerers_);
    });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  // Declared first: it outlives the connection that waits on it.
  ManualClock manual_clock_;
  CapturedLog log_;
  test_server::TestHubServer server_;
  DaemonConfig config_;
  Shared<DaemonStatusNotifier> status_ = MakeShared<DaemonStatusNotifier>();
  // What the connection asks about agents and disabled sessions; a test may
  // point them elsewhere before MakeConnection.
  ScriptedRegistrationSource scripted_agents_;
  ScriptedDisabledSessions scripted_disabled_;
  IRegistrationSource* agents_ = &scripted_agents_;
  const IDisabledSessionCheck* disabled_sessions_ = &scripted_disabled_;
  // What the registration advertises for headless prompts; none unless a
  // test sets them.
  Shared<ScriptedHeadlessVendors> headless_vendors_ = MakeShared<ScriptedHeadlessVendors>();
  // What posts the agent-run events straight to the server; nothing unless
  // a test sets one before MakeConnection.
  Shared<IAgentRunEventPoster> run_event_poster_ = MakeShared<NoRunEventPoster>();
  // What answers the server's requests once connected; a test may replace
  // them before it connects.
  ServerRequestAnswerers answerers_ = TestRequestAnswerers();
  LoopThread loop_;
  std::shared_ptr<ServerConnection> connection_;
};

}  // namespace drav::testing_support
