#include "daemon/hub/server_connection.h"

#include <algorithm>
#include <future>

#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/hub/daemon_hub.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/bearer_report_doubles.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using signalr::HubConnectionState;
using test_server::CountMessages;
using test_server::ServerRecords;
using testing_support::WaitUntil;

class ServerConnectionTest : public testing_support::HubConnectionTest {
 protected:
  // Starts ConnectAsync on the loop without waiting for it.
  std::future<Result<void>> StartConnect(CancelToken stopping) {
    return boost::asio::co_spawn(loop_.executor(), connection_->ConnectAsync(std::move(stopping), answerers_),
                                 boost::asio::use_future);
  }

  std::string AllLines() const { return fmt::format("{}", fmt::join(log_.Texts(), "\n")); }
};

TEST(DaemonHubTest, EndpointHasOneSlashBeforeTheHubPath) {
  for (const char* url : {"https://drav.example", "https://drav.example/", "https://drav.example///"}) {
    EXPECT_EQ(DaemonHub::Endpoint(url), "https://drav.example/hubs/sessions") << url;
  }
  EXPECT_EQ(DaemonHub::Endpoint("http://127.0.0.1:5000/team//"), "http://127.0.0.1:5000/team/hubs/sessions");
}

class DaemonHubLifetimeTest : public testing_support::HubConnectionTest {};

// The connection's tasks outlive the HubConnection and still log through the
// quiet logger, whose predicate must not reach the connection (found by the
// address sanitizer before the predicate read a flag of its own).
TEST_F(DaemonHubLifetimeTest, TheQuietLoggerOutlivesTheConnection) {
  config_.hub.server_url = server_.base_url();
  std::unique_ptr<signalr::HubConnection> hub;
  loop_.Do([&] {
    hub = DaemonHub::Build(loop_.executor(), config_, MakeShared<testing_support::FixedAccessToken>(),
                           MakeShared<testing_support::IgnoredBearerReports>(), SystemClock());
  });
  const auto started = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await hub->StartAsync();
  });
  ASSERT_TRUE(started) << started.error().message;
  loop_.Do([&] { hub.reset(); });  // its tasks end afterwards, and log as they go
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("ended: closed without an error"); }));
  loop_.Do([] {});
}

TEST_F(ServerConnectionTest, ConnectsWithKeepAliveAndConsumesUiBroadcasts) {
  Connect(&manual_clock_);
  EXPECT_TRUE(log_.Contains("Connecting to " + server_.base_url() + "/..."));
  // A keep-alive ping reaches the server without any traffic of ours once
  // its interval passed on the connection's clock, moved a second at a time.
  const auto pinged = [&] { return CountMessages(server_.Records(), signalr::MessageType::kPing) > 0; };
  std::chrono::milliseconds moved{0};
  ASSERT_TRUE(WaitUntil([&] {
    if (pinged()) return true;
    if (manual_clock_.WaiterCount() > 0 && moved < kDaemonHubKeepAlive) {
      manual_clock_.Advance(1s);
      moved += 1s;
    }
    return false;
  }));
  EXPECT_GE(moved, kDaemonHubKeepAlive) << "a ping before the keep-alive interval passed";

  // A broadcast of another shape is refused by the hub client; the listed
  // shape is consumed without a word.
  server_.InvokeClient("PermissionRequested", {"1", "2", "3", "4"});
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("'PermissionRequested' and 4 arguments"); }));
  server_.InvokeClient("PermissionRequested", {"\"a\"", "\"b\"", "{}", "null", "5"});
  server_.InvokeClient("DaemonsChanged", {});
  const auto echoed = loop_.Run([&]() -> boost::asio::awaitable<Result<std::string>> {
    co_return co_await connection_->hub().InvokeAsync("Echo", {"1"});
  });
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(log_.Contains("'PermissionRequested' and 5 arguments"));
  EXPECT_FALSE(log_.Contains("'DaemonsChanged'"));
  loop_.Do([&] { EXPECT_EQ(connection_->hub().state(), HubConnectionState::kConnected); });
}

TEST_F(ServerConnectionTest, ACloseWithoutAnErrorReconnectsAfterOneSecond) {
  Connect();
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Hub connection lost (closed by the server); reconnecting in 1s"); }));
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshakes == 2; }, 10s));
}

// A server that closes every connection at once without allowReconnect is
// reconnected on the ladder, never in a tight loop: the close waits its
// delay, and each connection that is gone before the daemon has registered
// on it is a failed attempt of the same loop.
TEST_F(ServerConnectionTest, ACloseWithoutReconnectIsFollowedByTheLadder) {
  Connect(&manual_clock_);
  server_.conduct().SetCloseAtOnce(true);
  server_.CloseConnections();  // the first connection came before the script
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"Connecting again in 1s", "1"},
      {"Connection attempt 1 failed (", "1"},
      {"Connection attempt 2 failed (", "2"},
      {"Connection attempt 3 failed (", "5"},
  };
  for (const auto& [line, delay] : steps) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(WaitUntil([&] { return log_.Contains(line) && manual_clock_.WaiterCount() > 0; })) << AllLines();
    const size_t handshakes = server_.Records().handshakes;
    const auto texts = log_.Texts();
    const auto found = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(line); });
    ASSERT_NE(found, texts.end());
    EXPECT_TRUE(found->ends_with(" " + delay + "s")) << *found;
    // Waiting on the clock, which does not move: no attempt meanwhile.
    loop_.Do([] {});
    EXPECT_EQ(server_.Records().handshakes, handshakes);
    manual_clock_.Advance(std::chrono::seconds(std::stoi(delay)));
    ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return r.handshakes == handshakes + 1; },
                                testing_support::kHubTestDeadline));
  }
}

// A server that accepts DaemonConnect and then drops the TCP connection
// (no Close): every loss waits on the ladder, which goes on up as long as
// no connection stays up a minute. 40 s of the manual clock see 5
// connections (at 0, 1, 3, 8 and 18 s), not one a second.
TEST_F(ServerConnectionTest, ConnectionsDroppedSoonAfterRegistrationClimbTheLadder) {
  Connect(&manual_clock_);
  server_.conduct().SetDropAfterRegistration(std::chrono::milliseconds(300));
  server_.DropConnections();  // the first connection came before the script
  const std::string lost = "Hub connection lost (";
  auto losses = [&] {
    const auto texts = log_.Texts();
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(lost); }));
  };
  std::vector<int> delays;
  size_t connections = 1;
  std::chrono::seconds elapsed{0};
  for (;;) {
    ASSERT_TRUE(WaitUntil([&] { return losses() == connections && manual_clock_.WaiterCount() > 0; }))
        << AllLines();
    const auto texts = log_.Texts();
    const auto last = std::find_if(texts.rbegin(), texts.rend(), [&](const std::string& t) { return t.starts_with(lost); });
    ASSERT_NE(last, texts.rend());
    const size_t in = last->rfind("reconnecting in ");
    ASSERT_NE(in, std::string::npos) << *last;
    const std::chrono::seconds delay{std::stoi(last->substr(in + 16))};
    if (elapsed + delay > std::chrono::seconds(40)) break;
    delays.push_back(static_cast<int>(delay.count()));
    const size_t handshakes = server_.Records().handshakes;
    manual_clock_.Advance(delay);
    elapsed += delay;
    ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return r.handshakes == handshakes + 1; },
                                testing_support::kHubTestDeadline));
    ++connections;
  }
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 5, 10})) << AllLines();
  EXPECT_EQ(connections, 5u);
}

TEST_F(ServerConnectionTest, WithoutAServerRetriesOnTheLadderUntilCancelled) {
  uint16_t port = 0;
  {
    test_server::TestHubServer gone;
    ASSERT_TRUE(gone.Start());
    port = gone.port();
  }
  MakeConnection("http://127.0.0.1:" + std::to_string(port), &manual_clock_);
  CancelSource stopping;
  std::future<Result<void>> connected = StartConnect(stopping.Token());
  const std::vector<std::string> delays = {"1", "2", "5", "10", "30", "30"};
  for (size_t i = 0; i < delays.size(); ++i) {
    const std::string line = "Connection attempt " + std::to_string(i + 1) + " failed (";
    ASSERT_TRUE(WaitUntil([&] { return log_.Contains(line) && manual_clock_.WaiterCount() > 0; }))
        << line << " waiters " << manual_clock_.WaiterCount() << "\n" << AllLines();
    const auto texts = log_.Texts();
    const auto found = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(line); });
    EXPECT_TRUE(found->ends_with("); retrying in " + delays[i] + "s")) << *found;
    if (i + 1 < delays.size()) manual_clock_.Advance(std::chrono::seconds(std::stoi(delays[i])));
  }
  loop_.Do([&] { stopping.Cancel(); });
  ASSERT_EQ(connected.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const Result<void> result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
}

// The stop ends a connect attempt at once, not at the attempt's time-out
// (which, on a clock that does not move, never comes).
TEST_F(ServerConnectionTest, StoppingEndsAConnectAttemptInItsHandshake) {
  server_.conduct().SetAnswerHandshakes(false);
  MakeConnection(server_.base_url(), &manual_clock_);
  CancelSource stopping;
  std::future<Result<void>> connected = StartConnect(stopping.Token());
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshake_requests == 1; },
                              testing_support::kHubTestDeadline));
  loop_.Do([&] { stopping.Cancel(); });
  ASSERT_EQ(connected.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const Result<void> result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
  loop_.Do([&] { EXPECT_EQ(connection_->hub().state(), HubConnectionState::kDisconnected); });
}

TEST_F(ServerConnectionTest, CredentialsOfTheServerUrlNeverReachTheLog) {
  MakeConnection("http://alice:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/?access_token=t0ken",
                 &manual_clock_);
  CancelSource stopping;
  std::future<Result<void>> connected = StartConnect(stopping.Token());
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Connection attempt 1 failed ("); })) << AllLines();
  loop_.Do([&] { stopping.Cancel(); });
  ASSERT_EQ(connected.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const std::string lines = AllLines();
  EXPECT_TRUE(log_.Contains("Connecting to http://***@127.0.0.1:")) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("alice"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("t0ken"), std::string::npos) << lines;
}

// A Close's error text is the server's: a line ending in it cannot forge a
// log entry, and a terminal escape does not pass.
TEST_F(ServerConnectionTest, AServersCloseTextIsEscapedInTheLog) {
  Connect();
  server_.CloseConnections("bye\n2030-01-01 [ERR] forged\x1b[31m", /*allow_reconnect=*/false);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("forged"); }));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("SignalR connection closed"); }));
  for (const std::string& text : log_.Texts()) {
    EXPECT_EQ(text.find("\n2030"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  EXPECT_TRUE(log_.Contains(R"(bye\n2030-01-01 [ERR] forged\u001B[31m)")) << AllLines();
}

}  // namespace
}  // namespace drav
