// The control hub connection's sign-in against the loopback server: the
// bearer it presents, the identity it commits at each connection, the
// sign-in change it tells, and the credential health a refused bearer and a
// new connection leave.

#include <mutex>

#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_test_fixture.h"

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
    config_.server_url = server_.base_url();
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(loop_.executor(), config_,
                                                       ServerConnectionOptions{.credential_source = source_});
      connection_->OnSignInChanged([this] { ++sign_in_changes_; });
      connection_->OnCredentialHealthChanged([this] { ++health_changes_; });
    });
    const Result<void> connected =
        loop_.Run([&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}); });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  bool CredentialChanged() {
    const Result<bool> changed = loop_.Run(
        [&]() -> asio::awaitable<Result<bool>> { co_return co_await connection_->CredentialChangedAsync({}); });
    return changed && *changed;
  }

  template <typename Fn>
  auto OnLoop(Fn fn) {
    decltype(fn()) value{};
    loop_.Do([&] { value = fn(); });
    return value;
  }

  std::shared_ptr<SwappableSignIn> source_ = std::make_shared<SwappableSignIn>();
  int sign_in_changes_ = 0;
  int health_changes_ = 0;
};

TEST_F(ServerSignInTest, ASignInReplacedUnderTheLinkIsToldOnceAtTheNextConnection) {
  ConnectSignedIn();
  EXPECT_EQ(server_.Records().upgrades.back().authorization, "Bearer " + std::string(kSignInAliceJwt));
  EXPECT_EQ(OnLoop([&] { return connection_->sign_in().Negotiated(); })->account, "alice");
  EXPECT_FALSE(CredentialChanged());
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_; }), 0);  // the first connection tells nothing

  source_->Set(kSignInBobJwt);
  EXPECT_TRUE(CredentialChanged());
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonConnect") == 2;
      },
      testing_support::kHubTestDeadline));
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return sign_in_changes_; }) == 1; }));
  EXPECT_EQ(OnLoop([&] { return connection_->sign_in().Negotiated(); })->account, "bob");
  EXPECT_FALSE(CredentialChanged());

  // Signed out underneath the link: a change, and the health says so.
  source_->SignOut();
  EXPECT_TRUE(CredentialChanged());
  EXPECT_EQ(OnLoop([&] { return connection_->CredentialHealth(); }), "signed_out");
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_; }), 1);
}

TEST_F(ServerSignInTest, ARefusedBearerReadsRejectedUntilTheLinkConnectsAgain) {
  ConnectSignedIn();
  server_.RefuseToken(std::string(kSignInAliceJwt));
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return connection_->CredentialHealth(); }) == "rejected"; }));
  EXPECT_TRUE(log_.Contains("Server refused the daemon's bearer — "));
  EXPECT_FALSE(log_.Contains(std::string(kSignInAliceJwt)));
  const int changes = OnLoop([&] { return health_changes_; });
  EXPECT_GE(changes, 1);

  source_->Set(kSignInBobJwt);
  ASSERT_TRUE(WaitUntil([&] {
    return OnLoop([&] { return connection_->Ready() && !connection_->CredentialHealth().has_value(); });
  }));
  EXPECT_EQ(OnLoop([&] { return health_changes_; }), changes + 1);
  // The first identity offered during the reconnect (the refused one) is
  // the one committed, so the reconnect tells no change; the heartbeat's
  // check sees the difference and forces the reconnect that tells it.
  EXPECT_EQ(OnLoop([&] { return sign_in_changes_; }), 0);
  EXPECT_TRUE(CredentialChanged());
}

}  // namespace
}  // namespace drav
