/*
 * Checks how a configured server address and the stored credentials combine into one
 * authentication attempt. The address is judged first, and only a usable one leads to the
 * credential source, whose state then decides the attempt's status. A source that counts its calls
 * makes that order visible. The last test covers the time limit placed around an attempt, using a
 * fake clock. No request is sent, so the clients are built without a handler chain.
 */
#include "core/http/brindaval_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/http/bounded_auth.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/transport_http_clients.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::RunOn;

// Hands out one fixed state and counts how often it is resolved. Rotation returns the same state
// and leaves the counter alone.
class CountingSource final : public ICredentialSource {
 public:
  explicit CountingSource(CredentialState state) : state_(std::move(state)) {}
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    ++resolves;
    co_return state_;
  }
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
    co_return state_;
  }
  int resolves = 0;

 private:
  CredentialState state_;
};

HttpClient MakeClient(std::string_view name) { return HttpClient(std::string(name), nullptr); }
// Clients with no chain, like MakeClient's: these tests never send.
Shared<HttpClientFactory> ChainlessClients() { return MakeShared<testing_support::TransportHttpClients>(nullptr); }

TEST(BrindavalServerTest, ClassifiesTheServerUrl) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> refusal;
    std::string stored;
    bool usable;
  };
  // All trailing slashes are trimmed from the stored address. An address without a scheme is
  // stored as given but is not usable, and a refusal makes a well-formed address unusable without
  // erasing it. A missing address is stored as an empty string.
  const Case cases[] = {
      {"https://drav.example//", std::nullopt, "https://drav.example", true},
      {std::nullopt, std::nullopt, "", false},
      {"drav.example:8080", std::nullopt, "drav.example:8080", false},
      {"http://127.0.0.1:4000", "That installation was removed.", "http://127.0.0.1:4000", false},
  };
  for (const Case& c : cases) {
    BrindavalServer server(c.url, "/cfg", c.refusal);
    EXPECT_EQ(server.Url(), c.stored);
    EXPECT_EQ(server.Usable(), c.usable) << c.stored;
  }
}

TEST(BrindavalServerTest, AnUnusableServerIsReportedWithoutResolvingCredentials) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> refusal;
    std::string problem;
  };
  const Case cases[] = {{"drav.example:8080", std::nullopt, std::string(kMissingSchemeProblem)},
                        {"http://127.0.0.1:4000", "Refused.", "Refused."}};
  for (const Case& c : cases) {
    // The source holds a good token, so a status other than kOk below can only come from the
    // server check.
    auto source = MakeShared<CountingSource>(CredentialState{"t", AuthStatus::kOk, std::nullopt, std::nullopt});
    BrindavalHttpClient clients(ChainlessClients(), source,
                                std::make_shared<BrindavalServer>(c.url, "/cfg", c.refusal));
    boost::asio::io_context io;
    auto attempt = RunOn(io, clients.AttemptAsync(HttpClientName::kHook, {}));
    ASSERT_TRUE(attempt.has_value());
    // A named client comes back even when the attempt failed, so callers must look at Usable() and
    // not at the presence of a client.
    EXPECT_EQ(attempt->client.name(), "brindaval-hook");
    EXPECT_EQ(attempt->status, AuthStatus::kUnusableServerUrl);
    EXPECT_EQ(attempt->problem, c.problem);
    EXPECT_FALSE(attempt->Usable());
    EXPECT_EQ(source->resolves, 0);
  }
}

TEST(BrindavalServerTest, AUsableServerReportsTheCredentialState) {
  // The resolution carries the address the expired token was issued for. It differs from the
  // configured server, which shows that issued_server_url is taken from here.
  TokenResolution resolution{std::nullopt, AuthStatus::kExpired, "https://old.example", "default"};
  auto source = MakeShared<CountingSource>(CredentialState{std::nullopt, AuthStatus::kExpired, resolution, std::nullopt});
  BrindavalHttpClient clients(ChainlessClients(), source,
                              std::make_shared<BrindavalServer>("https://drav.example", "/cfg"));
  boost::asio::io_context io;
  auto attempt = RunOn(io, clients.AttemptAsync(HttpClientName::kBackground, {}));
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->status, AuthStatus::kExpired);
  EXPECT_EQ(attempt->issued_server_url, "https://old.example");
  EXPECT_FALSE(attempt->Usable());
  // An absent problem prints as nothing between "= " and the comma.
  EXPECT_EQ(attempt->ToString(),
            "AuthAttempt { Client = brindaval, Status = Expired, Problem = , IssuedServerUrl = https://old.example, "
            "Usable = False }");
  EXPECT_EQ(clients.ForBackground().name(), "brindaval");
  // Usable without any token, because this status means none is needed.
  EXPECT_TRUE((AuthAttempt{{}, AuthStatus::kNoAuthRequired, {}, {}}.Usable()));
}

TEST(NoCredentialsTest, AnswersNoAuthRequiredWithoutABearer) {
  boost::asio::io_context io;
  NoCredentials source;
  CredentialState expected{std::nullopt, AuthStatus::kNoAuthRequired, std::nullopt, std::nullopt};
  EXPECT_EQ(RunOn(io, source.ResolveAsync({})).value(), expected);
  // Rotation after a rejected token gives the same answer as resolving, as there is nothing to
  // rotate.
  EXPECT_EQ(RunOn(io, source.RotateAsync("rejected", {})).value(), expected);
}

TEST(BoundedAuthTest, AnswersWithinTheLimitOrNone) {
  testing_support::FakeTime time;
  boost::asio::io_context io;
  int started = 0;
  int timeouts = 0;
  auto on_timeout = [&] { ++timeouts; };
  // The lambda must stay a named local: a coroutine lambda's captures live in the closure object,
  // not in the coroutine frame, and would dangle if a temporary closure died before the coroutine
  // finished.
  auto quick = [&]() -> boost::asio::awaitable<Result<AuthAttempt>> {
    ++started;
    co_return AuthAttempt{MakeClient("brindaval"), AuthStatus::kOk, {}, {}};
  };
  // A zero limit counts as already elapsed: the attempt is never started, yet the time-out action
  // still runs once.
  auto zero = RunOn(io, BoundedAuth::CreateClientWithinAsync(quick, 0ms, time, on_timeout));
  EXPECT_FALSE(zero.has_value());
  EXPECT_EQ(started, 0);
  EXPECT_EQ(timeouts, 1);

  auto done = RunOn(io, BoundedAuth::CreateClientWithinAsync(quick, 500ms, time, on_timeout));
  ASSERT_TRUE(done.has_value());
  // Two layers are unwrapped here: the outer one says whether the attempt beat the limit, the
  // inner one is the attempt's own Result.
  EXPECT_EQ((*done)->status, AuthStatus::kOk);

  // An attempt that needs more than the limit: it is released only by the
  // time-out action, and then completes late and is dropped.
  CancelSource release;
  auto slow = [&]() -> boost::asio::awaitable<Result<AuthAttempt>> {
    co_await time.Wait(10s, release.Token());
    co_return AuthAttempt{MakeClient("brindaval"), AuthStatus::kOk, {}, {}};
  };
  // Set to the length of slow's own wait, which puts that wait and the 500 ms limit on different
  // sides of the threshold.
  time.park_at_least = 10s;
  auto late = RunOn(io, BoundedAuth::CreateClientWithinAsync(slow, 500ms, time, [&] {
    on_timeout();
    release.Cancel();
  }));
  EXPECT_FALSE(late.has_value());
  // One from the zero limit and one from the late attempt, so the quick attempt that finished in
  // time added none.
  EXPECT_EQ(timeouts, 2);
}

}  // namespace
}  // namespace drav
