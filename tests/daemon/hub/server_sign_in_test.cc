// The control hub connection's sign-in against the loopback server: the
// bearer it presents, the identity it commits at each connection, the
// sign-in change it tells, and the credential health a refused bearer and a
// new connection leave. Also the other links that share the sign-in: the
// recording hub link (its bearer, its refusals reported once per bearer, its
// restart on a changed sign-in) and the agent-run event client.

#include <mutex>

#include "core/http/curl_transport.h"
#include "daemon/hub/agent_run_event_pump.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::WaitUntil;

constexpr std::string_view kSignInAliceJwt = "h.eyJzdWIiOiJhbGljZSJ9.s";
constexpr std::string_view kSignInBobJwt = "h.eyJzdWIiOiJib2IifQ.s";

// The stored sign-in, which the test replaces underneath the connection.
class SwappableSignIn final : public ICredentialSource {
 public:
  void Set(std::string_view bearer) {
    StoredTokens tokens;
    tokens.access_token = std::string(bearer);
    tokens.github_username = "gh";
    tokens.provider = "workos";
    std::lock_guard lock(mutex_);
    state_ = CredentialState{.bearer = std::string(bearer),
                             .status = AuthStatus::kOk,
                             .resolution = TokenResolution{.tokens = tokens, .status = AuthStatus::kOk}};
  }
  void SignOut() {
    std::lock_guard lock(mutex_);
    state_ = CredentialState{.status = AuthStatus::kNotAuthenticated,
                             .resolution = TokenResolution{.status = AuthStatus::kNotAuthenticated}};
  }
  asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    std::lock_guard lock(mutex_);
    co_return state_;
  }
  asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
    std::lock_guard lock(mutex_);
    co_return state_;
  }

 private:
  std::mutex mutex_;
  CredentialState state_;
};

class ServerSignInTest : public testing_support::HubConnectionTest {
 protected:
  void ConnectSignedIn() {
    source_->Set(kSignInAliceJwt);
    config_.hub.server_url = server_.base_url();
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, SystemClock(),
          testing_support::HubCredentials(config_, SystemClock(), status_, source_),
          testing_support::RunEventsPostedBy());
      connection_->Observe(observer_);
    });
    const Result<void> connected = loop_.Run(
        [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  bool CredentialChanged() {
    const Result<bool> changed = loop_.Run(
        [&]() -> asio::awaitable<Result<bool>> { co_return co_await connection_->registration().CredentialChangedAsync({}); });
    return changed && *changed;
  }

  template <typename Fn>
  auto OnLoop(Fn fn) {
    decltype(fn()) value{};
    loop_.Do([&] { value = fn(); });
    return value;
  }

  Shared<SwappableSignIn> source_ = MakeShared<SwappableSignIn>();
  std::shared_ptr<testing_support::CountingLinkObserver> observer_ = std::make_shared<testing_support::CountingLinkObserver>();
  const std::atomic<int>& sign_in_changes_ = observer_->sign_in_changed;
};

TEST_F(ServerSignInTest, ASignInReplacedUnderTheLinkIsToldOnceAtTheNextConnection) {
  ConnectSignedIn();
  EXPECT_EQ(server_.Records().upgrades.back().authorization, "Bearer " + std::string(kSignInAliceJwt));
  EXPECT_EQ(OnLoop([&] { return connection_->credentials().sign_in().Negotiated(); })->account, "alice");
  EXPECT_FALSE(CredentialChanged());
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_.load(); }), 0);  // the first connection tells nothing

  source_->Set(kSignInBobJwt);
  EXPECT_TRUE(CredentialChanged());
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonConnect") == 2;
      },
      testing_support::kHubTestDeadline));
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return sign_in_changes_.load(); }) == 1; }));
  EXPECT_EQ(OnLoop([&] { return connection_->credentials().sign_in().Negotiated(); })->account, "bob");
  EXPECT_FALSE(CredentialChanged());

  // Signed out underneath the link: a change, and the health says so.
  source_->SignOut();
  EXPECT_TRUE(CredentialChanged());
  EXPECT_EQ(OnLoop([&] { return connection_->credentials().CredentialHealth(); }), "signed_out");
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_.load(); }), 1);
}

TEST_F(ServerSignInTest, ARefusedBearerReadsRejectedUntilTheLinkConnectsAgain) {
  ConnectSignedIn();
  server_.RefuseToken(std::string(kSignInAliceJwt));
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return connection_->credentials().CredentialHealth(); }) == "rejected"; }));
  EXPECT_TRUE(log_.Contains("Server refused the daemon's bearer — "));
  EXPECT_FALSE(log_.Contains(std::string(kSignInAliceJwt)));
  // Every change of the health reaches the status streams.
  const uint64_t seen = status_->Version();

  source_->Set(kSignInBobJwt);
  ASSERT_TRUE(WaitUntil([&] {
    return OnLoop([&] { return connection_->Ready() && !connection_->credentials().CredentialHealth().has_value(); });
  }));
  EXPECT_GT(status_->Version(), seen);
  // The first identity offered during the reconnect (the refused one) is
  // the one committed, so the reconnect tells no change; the heartbeat's
  // check sees the difference and forces the reconnect that tells it.
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_.load(); }), 0);
  EXPECT_TRUE(CredentialChanged());
}

size_t SignInLogLines(const testing_support::CapturedLog& log, std::string_view category, std::string_view fragment) {
  size_t count = 0;
  for (const auto& entry : log.Entries()) {
    if (entry.category == category && entry.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

TEST_F(ServerSignInTest, TheRecordingLinkReportsEachRefusedBearerOnceAndRestartsWhenTheSignInChanges) {
  ConnectSignedIn();
  // Wired as the daemon wires it.
  auto recording = std::make_shared<RecordingHubSignIn>(connection_->credentials().credential_source(), Logger("test.RecordingHub"));
  struct CountingLink final : IRestartableLink {
    void RestartLink() override { ++restarts; }
    std::atomic<int> restarts{0};
  };
  auto counting = std::make_shared<CountingLink>();
  std::atomic<int>* restarts = &counting->restarts;
  loop_.Do([&] { connection_->Observe(recording); });
  recording->SignInChanged();  // nothing to restart yet
  recording->OnRestart(counting);

  std::unique_ptr<signalr::HubConnection> link;
  loop_.Do([&] {
    link = DaemonHub::Build(loop_.executor(), config_, recording->AccessTokenProvider(), recording->BearerRejected(),
                            SystemClock());
  });
  auto start_link = [&] {
    return loop_.Run([&]() -> asio::awaitable<Result<void>> { co_return co_await link->StartAsync(); });
  };
  ASSERT_TRUE(start_link());
  EXPECT_EQ(server_.Records().upgrades.back().authorization, "Bearer " + std::string(kSignInAliceJwt));
  loop_.Run([&]() -> asio::awaitable<void> { co_await link->StopAsync(); });

  // The server refuses the same bearer at every start: one report.
  server_.RefuseToken(std::string(kSignInAliceJwt));
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(start_link());
  EXPECT_EQ(SignInLogLines(log_, "test.RecordingHub", "Server refused the daemon's bearer — "), 1u);
  EXPECT_FALSE(log_.Contains(std::string(kSignInAliceJwt)));

  // A new sign-in: the control hub's next connection tells the change, which
  // restarts the recording link; its new bearer, refused too, is reported.
  source_->Set(kSignInBobJwt);
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return sign_in_changes_.load(); }) == 1; }));
  EXPECT_EQ(restarts->load(), 1);
  server_.RefuseToken(std::string(kSignInBobJwt));
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(start_link());
  EXPECT_EQ(SignInLogLines(log_, "test.RecordingHub", "Server refused the daemon's bearer — "), 2u);
  loop_.Do([&] { link.reset(); });
}

TEST_F(ServerSignInTest, ARefusedRunEventIsLoggedWithoutItsBearerAndLeavesTheLinkHealthy) {
  testing::HttpTestServer events([](const testing::ReceivedRequest&) { return testing::TestResponse{.status = 401}; });
  ConnectSignedIn();
  AgentRunEventQueue queue;
  std::unique_ptr<AgentRunEventPump> pump;
  loop_.Do([&] {
    HttpClient inner("events", std::make_shared<CurlTransport>(loop_.executor().context(), TransportOptions{}));
    pump = std::make_unique<AgentRunEventPump>(queue, events.Url("/"), connection_->credentials().AgentRunEventClient(inner),
                                               connection_->credentials().credential_source(), SystemClock(), Logger("test.pump"));
  });
  const Result<void> posted = loop_.Run([&]() -> asio::awaitable<Result<void>> {
    co_return co_await pump->PostDirectAsync("a1", AgentRunHeartbeat{.session_id = "s1"});
  });
  EXPECT_FALSE(posted);
  ASSERT_FALSE(events.requests().empty());
  EXPECT_EQ(events.requests().front().Header("Authorization"), "Bearer " + std::string(kSignInAliceJwt));
  EXPECT_TRUE(log_.Contains("Server refused the daemon's bearer — "));
  EXPECT_FALSE(log_.Contains(std::string(kSignInAliceJwt)));
  // The hub link's own bearer was not refused.
  EXPECT_EQ(OnLoop([&] { return connection_->credentials().CredentialHealth(); }), std::nullopt);
  loop_.Do([&] { pump.reset(); });
}

}  // namespace
}  // namespace drav
