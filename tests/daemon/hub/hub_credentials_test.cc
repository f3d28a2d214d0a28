// The hub link's sign-in identity and credential pieces: identities of
// resolved credentials and their comparison, the commit that tells a
// changed sign-in, the sign-in problem logged once, the credential health,
// the refused-bearer log, the proactive token refresh on a manual clock and
// the single-flight trigger.

#include "daemon/hub/hub_credentials.h"

#include <deque>
#include <future>

#include "core/async/event.h"

#include <gtest/gtest.h>

#include "daemon/hub/hub_identity.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kCredentialsAliceJwt = "h.eyJzdWIiOiJhbGljZSJ9.s";
constexpr std::string_view kCredentialsBobJwt = "h.eyJzdWIiOiJib2IifQ.s";

CredentialState CredentialsSignedIn(std::string_view bearer, std::string username, std::optional<std::string> server,
                         std::optional<std::string> provider = std::string("workos")) {
  StoredTokens tokens;
  tokens.access_token = std::string(bearer);
  tokens.github_username = std::move(username);
  tokens.server_url = std::move(server);
  tokens.provider = std::move(provider);
  return CredentialState{.bearer = std::string(bearer),
                         .status = AuthStatus::kOk,
                         .resolution = TokenResolution{.tokens = tokens, .status = AuthStatus::kOk}};
}

CredentialState CredentialsWithout(AuthStatus status, std::optional<std::string> issued_by = std::nullopt,
                         std::optional<std::string> problem = std::nullopt) {
  return CredentialState{.status = status,
                         .resolution = TokenResolution{.status = status, .issued_server_url = std::move(issued_by)},
                         .problem = std::move(problem)};
}

TEST(HubIdentityTest, IdentityOfACredential) {
  const std::optional<std::string> a("https://a.example");
  EXPECT_EQ(HubIdentity::Of(CredentialsSignedIn(kCredentialsAliceJwt, "gh-alice", a)),
            (HubIdentity{.account = "alice", .server = a, .provider = "workos"}));
  // Tokens whose subject cannot be read fall back on the GitHub user name.
  for (std::string_view bearer : {"opaque", "h.eyJzdWIiOjd9.s", "h.WzFd.s", "h.!!!.s", "h."}) {
    SCOPED_TRACE(bearer);
    EXPECT_EQ(HubIdentity::Subject(bearer), std::nullopt);
    EXPECT_EQ(HubIdentity::Of(CredentialsSignedIn(bearer, "gh-alice", a))->account, "gh-alice");
  }
  EXPECT_EQ(HubIdentity::Of(CredentialsWithout(AuthStatus::kExpired)), std::nullopt);
  CredentialState ok_without_tokens = CredentialsWithout(AuthStatus::kOk);
  EXPECT_EQ(HubIdentity::Of(ok_without_tokens), std::nullopt);
}

TEST(HubIdentityTest, DifferencesAndChanges) {
  const HubIdentity alice{.account = "alice", .server = "https://a.example", .provider = "workos"};
  struct Case {
    const char* name;
    HubIdentity other;
    bool differs;
  };
  const Case cases[] = {
      {"same", alice, false},
      {"other account", {.account = "bob", .server = alice.server, .provider = alice.provider}, true},
      {"other provider", {.account = "alice", .server = alice.server, .provider = "GitHubApp"}, true},
      {"no provider", {.account = "alice", .server = alice.server, .provider = std::nullopt}, true},
      {"other server", {.account = "alice", .server = "https://b.example", .provider = alice.provider}, true},
      {"no server", {.account = "alice", .server = std::nullopt, .provider = alice.provider}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HubIdentity::Differs(alice, c.other), c.differs);
    EXPECT_EQ(HubIdentity::Differs(c.other, alice), c.differs);
  }
  EXPECT_FALSE(HubIdentity::Changed(std::nullopt, CredentialsWithout(AuthStatus::kNotAuthenticated)));
  EXPECT_TRUE(HubIdentity::Changed(alice, CredentialsWithout(AuthStatus::kNotAuthenticated)));
  EXPECT_TRUE(HubIdentity::Changed(alice, CredentialsWithout(AuthStatus::kWrongServer)));
  EXPECT_FALSE(HubIdentity::Changed(alice, CredentialsWithout(AuthStatus::kExpired)));
  EXPECT_FALSE(HubIdentity::Changed(alice, CredentialsWithout(AuthStatus::kUnusableServerUrl)));
  EXPECT_FALSE(HubIdentity::Changed(alice, CredentialsSignedIn(kCredentialsAliceJwt, "x", std::string("https://a.example"))));
  EXPECT_TRUE(HubIdentity::Changed(alice, CredentialsSignedIn(kCredentialsBobJwt, "x", std::string("https://a.example"))));
}

TEST(HubSignInTrackerTest, TheFirstOfferedIdentityIsCommittedAndAChangeIsToldOnce) {
  HubSignInTracker tracker("https://a.example", Logger("test"));
  const auto alice = HubIdentity::Of(CredentialsSignedIn(kCredentialsAliceJwt, "gh", std::string("https://a.example")));
  const auto alice_no_server = HubIdentity::Of(CredentialsSignedIn(kCredentialsAliceJwt, "gh", std::nullopt));
  const auto bob = HubIdentity::Of(CredentialsSignedIn(kCredentialsBobJwt, "gh", std::string("https://a.example")));

  // The first connection of the process tells nothing.
  tracker.OfferPending(alice);
  tracker.OfferPending(bob);  // a later token of the same negotiation loses
  EXPECT_FALSE(tracker.Commit());
  EXPECT_EQ(tracker.Negotiated(), alice);
  EXPECT_EQ(tracker.Pending(), alice);  // stays set until the next negotiation

  // Same account, a token naming no server: no change.
  tracker.ClearPending();
  tracker.OfferPending(alice_no_server);
  EXPECT_FALSE(tracker.Commit());

  tracker.ClearPending();
  tracker.OfferPending(bob);
  EXPECT_TRUE(tracker.Commit());
  EXPECT_FALSE(tracker.Commit());  // the same identity again

  // A connection negotiated with no identity after one with an identity.
  tracker.ClearPending();
  EXPECT_TRUE(tracker.Commit());
  EXPECT_EQ(tracker.Negotiated(), std::nullopt);
}

TEST(HubSignInTrackerTest, EachSignInProblemIsLoggedOnce) {
  testing_support::CapturedLog log;
  HubSignInTracker tracker("https://user:secret@a.example", Logger("test"));
  struct Step {
    CredentialState state;
    const char* logged;  // null: nothing
  };
  const Step steps[] = {
      {CredentialsWithout(AuthStatus::kNotAuthenticated), "no usable sign-in for https://***@a.example (NotAuthenticated)"},
      {CredentialsWithout(AuthStatus::kNotAuthenticated), nullptr},
      {CredentialsWithout(AuthStatus::kWrongServer, std::string("https://b.example")),
       "configured for https://***@a.example, but its profile's token was issued by https://b.example. Run `drav "
       "login` for https://***@a.example"},
      {CredentialsWithout(AuthStatus::kWrongServer, std::string("https://b.example")), nullptr},
      {CredentialsWithout(AuthStatus::kWrongServer, std::string("https://c.example")), "issued by https://c.example"},
      {CredentialsWithout(AuthStatus::kExpired, std::nullopt, std::string("the refresh token was revoked")),
       "cannot sign in to https://***@a.example: the refresh token was revoked"},
      {CredentialsWithout(AuthStatus::kNoAuthRequired), nullptr},
      {CredentialsWithout(AuthStatus::kExpired, std::nullopt, std::string("the refresh token was revoked")), nullptr},
  };
  for (const Step& step : steps) {
    const size_t before = log.Texts().size();
    tracker.LogSignInUnavailable(step.state);
    const auto texts = log.Texts();
    if (step.logged) {
      ASSERT_EQ(texts.size(), before + 1) << step.logged;
      EXPECT_NE(texts.back().find(step.logged), std::string::npos) << texts.back();
      EXPECT_EQ(texts.back().find("secret"), std::string::npos);
    } else {
      EXPECT_EQ(texts.size(), before);
    }
  }
  // After a bearer the same problem is logged again.
  tracker.ClearProblem();
  tracker.LogSignInUnavailable(CredentialsWithout(AuthStatus::kExpired, std::nullopt, std::string("the refresh token was revoked")));
  EXPECT_EQ(log.Texts().size(), 5u);
}

TEST(DaemonCredentialHealthTest, SignedOutAndRejectedAndWhatClearsThem) {
  ChangeSignal changes;
  DaemonCredentialHealth health(changes);
  const auto pulses = [&changes] { return static_cast<int>(changes.Version()); };
  EXPECT_EQ(health.State(), std::nullopt);
  health.Observe(CredentialsWithout(AuthStatus::kExpired));
  EXPECT_EQ(health.State(), "signed_out");
  EXPECT_EQ(pulses(), 1);
  health.Observe(CredentialsWithout(AuthStatus::kWrongServer));
  EXPECT_EQ(pulses(), 1);
  health.ObserveRejection();  // signed out stays signed out
  EXPECT_EQ(health.State(), "signed_out");
  health.Observe(CredentialsSignedIn(kCredentialsAliceJwt, "gh", std::nullopt));
  EXPECT_EQ(health.State(), std::nullopt);
  EXPECT_EQ(pulses(), 2);

  health.ObserveRejection();
  EXPECT_EQ(health.State(), "rejected");
  EXPECT_EQ(pulses(), 3);
  health.Observe(CredentialsSignedIn(kCredentialsAliceJwt, "gh", std::nullopt));  // a usable sign-in does not clear a refusal
  health.Observe(CredentialsWithout(AuthStatus::kNoAuthRequired));
  EXPECT_EQ(health.State(), "rejected");
  EXPECT_EQ(pulses(), 3);
  health.Reset();  // the link connected again
  EXPECT_EQ(health.State(), std::nullopt);
  EXPECT_EQ(pulses(), 4);
  health.Reset();
  EXPECT_EQ(pulses(), 4);

  // A sign-out seen while the link was coming up outlives the connection.
  health.Observe(CredentialsWithout(AuthStatus::kNotAuthenticated));
  EXPECT_EQ(pulses(), 5);
  health.Reset();
  EXPECT_EQ(health.State(), "signed_out");
  EXPECT_EQ(pulses(), 5);
}

TEST(BearerRefusalLogTest, EachBearersRefusalIsReportedOnce) {
  testing_support::CapturedLog log;
  BearerRefusalLog refusals(Logger("test.Refusals"));
  refusals.Presenting(std::string("one"));
  for (int i = 0; i < 10; ++i) refusals.Refused("refused one");
  refusals.Presenting(std::string("one"));
  refusals.Refused("refused one again");
  refusals.Presenting(std::string("two"));
  refusals.Refused("refused two");
  refusals.Presenting(std::nullopt);
  refusals.Refused("refused none");
  std::vector<std::string> reports;
  for (const auto& entry : log.Entries()) reports.push_back(entry.text);
  const std::string prefix = "Server refused the daemon's bearer — ";
  EXPECT_EQ(reports, (std::vector<std::string>{prefix + "refused one", prefix + "refused two", prefix + "refused none"}));
}

TEST(ObservedCredentialSourceTest, TheObserverSeesResolutionsButNotFailures) {
  struct Source final : ICredentialSource {
    asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
      co_return CredentialsSignedIn(kCredentialsAliceJwt, "gh", std::nullopt);
    }
    asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
      co_return Error::Make(ErrorReason::kIo, "offline");
    }
  };
  struct Seen final : ICredentialObserver {
    void Observe(const CredentialState& s) override { states.push_back(s); }
    std::vector<CredentialState> states;
  } observer;
  std::vector<CredentialState>& seen = observer.states;
  ObservedCredentialSource observed(MakeShared<Source>(), observer);
  testing_support::LoopThread loop;
  const auto resolved =
      loop.Run([&]() -> asio::awaitable<Result<CredentialState>> { co_return co_await observed.ResolveAsync({}); });
  const auto rotated = loop.Run([&]() -> asio::awaitable<Result<CredentialState>> {
    co_return co_await observed.RotateAsync(std::string("x"), {});
  });
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(rotated);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], *resolved);
}

struct CredentialsRefreshPort final : IProactiveTokenRefreshPort {
  asio::awaitable<Result<ProactiveRefreshOutcome>> RefreshAsync(CancelToken) override {
    ++calls;
    if (outcomes.empty()) co_return Error::Make(ErrorReason::kIo, "the token store is unreadable");
    const ProactiveRefreshOutcome next = outcomes.front();
    outcomes.pop_front();
    co_return next;
  }
  std::deque<ProactiveRefreshOutcome> outcomes;
  int calls = 0;
};

// Each outcome puts the next attempt off by its own back-off; ticks in
// between ask nothing.
TEST(TokenRefreshLoopTest, OutcomesSetTheirBackOff) {
  struct Case {
    ProactiveRefreshOutcome outcome;
    std::chrono::seconds quiet;  // 0: the next tick tries again
    const char* line;
  };
  const Case cases[] = {
      {ProactiveRefreshOutcome::kNotDue, 0s, "token still valid — nothing to do"},
      {ProactiveRefreshOutcome::kContended, 0s, "another process holds the refresh lock — retrying next tick"},
      {ProactiveRefreshOutcome::kRefreshed, 300s, "refreshed ahead of expiry"},
      {ProactiveRefreshOutcome::kFailed, 300s, "failed — backing off for 300s; run `drav login` if this persists"},
      {ProactiveRefreshOutcome::kRejected, 3600s, "was rejected — the stored credential is no longer valid"},
  };
  testing_support::LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::CapturedLog log;
    testing_support::ManualClock clock;
    CredentialsRefreshPort port;
    port.outcomes = {c.outcome, ProactiveRefreshOutcome::kNotDue};
    TokenRefreshLoop refresh(port, clock);
    loop.Run([&]() -> asio::awaitable<void> { co_await refresh.TickAsync({}); });
    EXPECT_TRUE(log.Contains(c.line));
    // Ticks every minute until the back-off has passed.
    for (auto waited = 60s; waited < c.quiet; waited += 60s) {
      clock.SetUtcNow(clock.UtcNow() + 60s);
      loop.Run([&]() -> asio::awaitable<void> { co_await refresh.TickAsync({}); });
      EXPECT_EQ(port.calls, 1) << waited.count();
    }
    clock.SetUtcNow(clock.UtcNow() + 60s);
    loop.Run([&]() -> asio::awaitable<void> { co_await refresh.TickAsync({}); });
    EXPECT_EQ(port.calls, 2);
  }
}

TEST(TokenRefreshLoopTest, AFaultedTickIsLoggedAndChangesNothing) {
  testing_support::LoopThread loop;
  testing_support::CapturedLog log;
  testing_support::ManualClock clock;
  CredentialsRefreshPort port;  // no outcome: fails
  TokenRefreshLoop refresh(port, clock);
  loop.Run([&]() -> asio::awaitable<void> { co_await refresh.TickAsync({}); });
  EXPECT_TRUE(log.Contains("Proactive token refresh tick faulted — continuing loop"));
  EXPECT_EQ(refresh.next_attempt(), std::nullopt);
}

// Reads `fn()` on the loop.
template <typename Fn>
auto CredentialsReadOnLoop(testing_support::LoopThread& loop, Fn fn) {
  decltype(fn()) value{};
  loop.Do([&] { value = fn(); });
  return value;
}

TEST(SingleFlightRefreshTest, TriggersDuringARunMakeOneMoreRun) {
  testing_support::LoopThread loop;
  std::shared_ptr<SingleFlightRefresh> trigger;
  auto release = std::make_shared<Event>(loop.executor());
  auto runs = std::make_shared<int>(0);
  auto faults = std::make_shared<std::vector<std::string>>();
  SingleFlightRefresh::Refresh refresh = [release, runs]() -> asio::awaitable<Result<void>> {
    ++*runs;
    co_await release->Wait({});
    if (*runs == 2) co_return Error::Make(ErrorReason::kIo, "second run failed");
    co_return Result<void>();
  };
  auto on_fault = [faults](const Error& error) { faults->push_back(error.message); };
  loop.Do([&] {
    trigger = std::make_shared<SingleFlightRefresh>(loop.executor());
    trigger->Trigger(refresh, on_fault);
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return CredentialsReadOnLoop(loop, [&] { return *runs == 1; }); }));
  loop.Do([&] {
    for (int i = 0; i < 3; ++i) trigger->Trigger(refresh, on_fault);
    release->Set();
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return CredentialsReadOnLoop(loop, [&] { return !trigger->Running(); }); }));
  EXPECT_EQ(CredentialsReadOnLoop(loop, [&] { return *runs; }), 2);
  EXPECT_EQ(CredentialsReadOnLoop(loop, [&] { return *faults; }), (std::vector<std::string>{"second run failed"}));
  // A fault does not stop later triggers.
  loop.Do([&] { trigger->Trigger(refresh, on_fault); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return CredentialsReadOnLoop(loop, [&] { return *runs == 3 && !trigger->Running(); }); }));
  loop.Do([&] { trigger.reset(); });
}

// The wait a stop makes for the refresh going: it lasts through the run
// and the one more run a trigger during it asked for, ends at once when no
// run goes, and ends with false when cancelled first.
TEST(SingleFlightRefreshTest, IdleWaitsForTheRunsGoingToEnd) {
  testing_support::LoopThread loop;
  std::shared_ptr<SingleFlightRefresh> trigger;
  auto release = std::make_shared<Event>(loop.executor());
  auto runs = std::make_shared<int>(0);
  SingleFlightRefresh::Refresh refresh = [release, runs]() -> asio::awaitable<Result<void>> {
    ++*runs;
    co_await release->Wait({});
    co_return Result<void>();
  };
  loop.Do([&] {
    trigger = std::make_shared<SingleFlightRefresh>(loop.executor());
    trigger->Trigger(refresh);
    trigger->Trigger(refresh);
  });
  CancelSource given_up;
  std::future<bool> idle = loop.Start(trigger->IdleAsync({}));
  std::future<bool> cancelled = loop.Start(trigger->IdleAsync(given_up.Token()));
  // Both waits have started and parked by the time this runs on the loop.
  loop.Do([] {});
  EXPECT_NE(idle.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  loop.Do([&] { given_up.Cancel(); });
  EXPECT_FALSE(cancelled.get());

  loop.Do([&] { release->Set(); });
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(CredentialsReadOnLoop(loop, [&] { return *runs; }), 2);
  EXPECT_TRUE(loop.Run([&] { return trigger->IdleAsync({}); }));
  loop.Do([&] { trigger.reset(); });
}

}  // namespace
}  // namespace drav
