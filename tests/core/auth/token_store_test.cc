/*
 * Checks how stored sign-in tokens are read, refreshed, saved and shared between processes, and
 * how the WorkOS client behind the refresh retries, times out and reports. The client tests run it
 * against loopback servers with prepared answers, and the rule tests call functions on expiry
 * dates and API bases. The store tests put a token file in a scratch directory, call the store,
 * then compare its result with the file and the exchanges the server recorded. Faked clocks make
 * long waits cheap. The final pair uses real processes that compete for one refresh.
 */
#include "core/auth/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/auth/workos_client.h"
#include "core/fs/atomic_write.h"
#include "core/http/curl_transport.h"
#include "core/http/http_handler.h"
#include "tests/support/child_run.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/transport_http_clients.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTime;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using test_server::AuthenticateAnswer;
using test_server::kAuthenticatePath;
using test_server::kClientCredentialsPath;
using test_server::kServerRefreshPath;
using test_server::TestHubServer;

using testing_support::ReadText;

// Writes without the store, its lock or its atomic save, so a test can plant damaged text as well.
// Binary mode keeps the bytes exact, and the temporary stream is closed at the end of the
// statement, so a read right after sees the whole file.
void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// base64url of {"exp":4102444800} (2100-01-01T00:00:00Z).
constexpr std::string_view kJwtWithExp = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

// Everything runs on the one io_context, which RunOn drives from the test's thread. The clock is
// declared before the WorkOS client because the client is built with it.
struct Harness {
  boost::asio::io_context io;
  FakeTime time;
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  Shared<HttpClientFactory> factory = MakeShared<testing_support::TransportHttpClients>(transport);
  std::shared_ptr<WorkOSClient> workos = std::make_shared<WorkOSClient>(factory, time);

  Harness() { time.park_at_least = 5s; }
};

// Leaves refresh_token, client_id and server_url unset and the provider at its default, which the
// exact-bytes test below shows to be "GitHubApp". Tests that need another provider or a server set
// those fields afterwards.
StoredTokens Tokens(std::string access, std::chrono::system_clock::time_point expires) {
  StoredTokens tokens;
  tokens.access_token = std::move(access);
  tokens.expires_at = json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(expires.time_since_epoch()).count());
  tokens.github_username = "octo";
  return tokens;
}

// The loopback test server, started.
struct StartedServer : TestHubServer {
  StartedServer() { EXPECT_TRUE(Start()); }
};

// The outcome is part of a successful result even when the service cannot be reached. A null body
// is retried like a 503 but ends as kRejected, whereas endless 503 answers end as
// kTransportFailed. A 400 stops at the first request.
TEST(WorkOSClientTest, ReplaysWithinItsBudget) {
  struct Case {
    std::vector<AuthenticateAnswer> script;  // then rotations
    WorkOSRefreshOutcome outcome;
    size_t requests;
  };
  // Thirty answers are more than the 16 attempts that fit the budget, so the script cannot run out
  // and turn into a rotation.
  const std::vector<AuthenticateAnswer> always_503(30, AuthenticateAnswer::kUnavailable);
  const std::vector<AuthenticateAnswer> always_null(30, AuthenticateAnswer::kNullBody);
  const std::vector<Case> cases = {
      {{AuthenticateAnswer::kBadRequest}, WorkOSRefreshOutcome::kRejected, 1},
      // Attempts at 0, 1, ... 15 s: the 17th would end past the 20 s budget.
      {always_503, WorkOSRefreshOutcome::kTransportFailed, 16},
      {{AuthenticateAnswer::kTooManyRequests, AuthenticateAnswer::kTooManyRequests}, WorkOSRefreshOutcome::kRotated, 3},
      {always_null, WorkOSRefreshOutcome::kRejected, 16},
      {{}, WorkOSRefreshOutcome::kRotated, 1},
  };
  // Each case gets its own server and harness, so the recorded exchanges, the script and the faked
  // time start afresh.
  for (const Case& c : cases) {
    StartedServer server;
    server.auth().AcceptRefreshToken("client", "r1");
    server.auth().ScriptAuthenticate(c.script);
    Harness h;
    auto result = RunOn(h.io, h.workos->RefreshAsync(server.base_url(), "client", "r1", {}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, c.outcome) << c.requests;
    const auto exchanges = server.auth().Exchanges();
    EXPECT_EQ(exchanges.size(), c.requests);
    EXPECT_EQ(exchanges.front().path, kAuthenticatePath);
    EXPECT_EQ(exchanges.front().content_type, "application/x-www-form-urlencoded");
    // The order of the fields is part of the comparison. For the replayed cases this looks at the
    // first request only; the count above covers the others.
    EXPECT_EQ(exchanges.front().body, "grant_type=refresh_token&client_id=client&refresh_token=r1");
    if (c.outcome == WorkOSRefreshOutcome::kRotated) {
      EXPECT_EQ(result->response->refresh_token, "refresh-1");
      EXPECT_EQ(result->response->user->id, "user_test");
    }
  }
  // A refresh token the service does not know is refused at once.
  StartedServer server;
  // This server was not told about r1, unlike those in the loop. The refusal must be final, hence
  // the single request.
  Harness h;
  auto unknown = RunOn(h.io, h.workos->RefreshAsync(server.base_url(), "client", "r1", {}));
  EXPECT_EQ(unknown->outcome, WorkOSRefreshOutcome::kRejected);
  EXPECT_EQ(server.auth().Count(kAuthenticatePath), 1u);
}

// A 302 counts as a passing failure and is replayed until the budget is spent, which gives the
// same 16 requests as endless 503 answers.
TEST(WorkOSClientTest, RedirectIsRetriedNeverFollowed) {
  HttpTestServer server([&](const ReceivedRequest& request) {
    // Any other path answers 200, so a client that followed the redirect would get an answer and
    // leave its target among the recorded requests.
    if (request.target != "/user_management/authenticate") return TestResponse{200, {}, "{}"};
    return TestResponse{302, {{"Location", "/steal"}}, ""};
  });
  Harness h;
  auto result = RunOn(h.io, h.workos->RefreshAsync(server.Url(""), "client", "r1", {}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, WorkOSRefreshOutcome::kTransportFailed);
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/user_management/authenticate");
  EXPECT_EQ(server.requests().size(), 16u);
}

// Runs the client on its own thread against a clock the test moves.
struct ManualHarness {
  // Declared before the loop: the coroutines the loop still holds when it is
  // destroyed unregister their waits from the clock.
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  Shared<HttpClientFactory> factory = MakeShared<testing_support::TransportHttpClients>(transport);
  std::shared_ptr<WorkOSClient> workos = std::make_shared<WorkOSClient>(factory, clock);

  // Usable once per harness: a second call would assign to a runner that is still joinable, which
  // ends the program. The thread runs the loop until no work is left, and the future carries the
  // task's result or exception back to the test's thread.
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    runner = std::thread([this] { io.run(); });
    return future;
  }
  // A failed ASSERT can leave the test while an attempt still hangs. Stopping the loop lets run()
  // return, and the join must come before the members go, since the thread uses io and a joinable
  // std::thread must not be destroyed.
  ~ManualHarness() {
    io.stop();
    if (runner.joinable()) runner.join();
  }
  std::thread runner;
};

// RefreshOnceAsync makes a single attempt and returns a pair: the response, if there was one, and
// how the attempt ended. A cut attempt is kTransient, the kind a replay may follow, and has no
// response.
TEST(WorkOSClientTest, HangingAttemptIsCutAtItsLimit) {
  StartedServer server;
  server.auth().ScriptAuthenticate({AuthenticateAnswer::kSilence});
  ManualHarness h;
  auto attempt = h.Start(h.workos->RefreshOnceAsync(server.base_url(), "client", "r1", {}));
  // Both conditions are needed. The request must have arrived for the silence to be tested, and
  // the client's wait must be registered with the clock before Advance; a wait registered later
  // would count from the moved time and not come due.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return server.auth().Count(kAuthenticatePath) == 1 && h.clock.WaiterCount() > 0; }));
  h.clock.Advance(h.workos->settings().refresh_timeout);
  auto result = attempt.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second, WorkOSClient::Attempt::kTransient);
  EXPECT_FALSE(result->first.has_value());
}

// Cancellation is the case in which RefreshAsync gives an error instead of an outcome, so a caller
// that gave up is not told that the service failed.
TEST(WorkOSClientTest, CancellationDuringAnAttemptReachesTheCaller) {
  StartedServer server;
  server.auth().ScriptAuthenticate({AuthenticateAnswer::kSilence});
  ManualHarness h;
  CancelSource cancel;
  auto refresh = h.Start(h.workos->RefreshAsync(server.base_url(), "client", "r1", cancel.Token()));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server.auth().Count(kAuthenticatePath) == 1; }));
  // The loop runs on the harness's own thread, so the cancellation is posted there rather than
  // called from the test's thread while the attempt uses the token.
  boost::asio::post(h.io, [&] { cancel.Cancel(); });
  auto result = refresh.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsCancelled());
  // No replay follows a cancelled attempt, even though most of the budget is left.
  EXPECT_EQ(server.auth().Count(kAuthenticatePath), 1u);
}

// The exact texts matter because they are shown to the person who has to repair the setup. Each
// failure is a problem in a successful result, and the rejected secret does not appear in its
// text.
TEST(WorkOSClientTest, MintTextsAreExact) {
  StartedServer server;
  server.auth().AcceptClientCredentials("id", "s3cret");
  HttpTestServer empty([](const ReceivedRequest&) { return TestResponse{200, {}, R"({"access_token":""})"}; });
  Harness h;
  const std::string token_url = server.base_url() + std::string(kClientCredentialsPath);
  auto refused = RunOn(h.io, h.workos->MintAsync(MachineCredential{"id", "wrong"}, token_url, {}));
  EXPECT_EQ(*refused->problem, "the machine credential was rejected by " + token_url +
                                   " (HTTP 401). Check DRAV_CLIENT_ID/DRAV_CLIENT_SECRET, or re-issue with "
                                   "'drav machine create'.");
  EXPECT_EQ(server.auth().Exchanges().front().body,
            "grant_type=client_credentials&client_id=id&client_secret=wrong");
  auto no_token = RunOn(h.io, h.workos->MintAsync(MachineCredential{"id", "s3cret"}, empty.Url("/t"), {}));
  EXPECT_EQ(*no_token->problem, empty.Url("/t") + " returned success with no access_token.");
  // A missing expires_in is reported as 0, so whoever reads the result must treat 0 as an unknown
  // lifetime and not as a token that has already expired.
  for (std::optional<int> lifetime : {std::optional<int>(60), std::optional<int>()}) {
    server.auth().SetMachineTokenLifetime(lifetime);
    auto minted = RunOn(h.io, h.workos->MintAsync(MachineCredential{"id", "s3cret"}, token_url, {}));
    ASSERT_TRUE(minted->access_token.has_value());
    EXPECT_FALSE(minted->problem.has_value());
    EXPECT_EQ(minted->expires_in, lifetime.value_or(0));
    // The server's recorded answer is the reference, so the test need not know how tokens are made
    // up.
    EXPECT_EQ(*minted->access_token, json::Read<MachineTokenResponse>(server.auth().Exchanges().back().answer)
                                         .value()
                                         .access_token);
  }
  auto unreachable = RunOn(h.io, h.workos->MintAsync(MachineCredential{"id", "s3cret"}, "http://127.0.0.1:1/t", {}));
  // rfind with position 0 tests for a prefix. What follows comes from the transport and may differ
  // between systems, so it is left open.
  EXPECT_EQ(unreachable->problem->rfind("could not reach http://127.0.0.1:1/t: ", 0), 0u) << *unreachable->problem;
  // Everything up to and including the @ is dropped, so the user and password do not reach a
  // message. The 100 characters left are over the limit and are cut to 80, with an ellipsis in
  // UTF-8 after them.
  EXPECT_EQ(WorkOSClient::SafeUrl("https://u:p@" + std::string(100, 'a')),
            std::string(80, 'a') + "\xE2\x80\xA6");
}

TEST(TokenRulesTest, JwtExpiryAndApiBase) {
  FakeTime time;
  // What JwtExpiry returns when it cannot read an expiry: five minutes from now. A malformed token
  // is therefore used for a short while and then refreshed, instead of failing the caller.
  const auto fallback = time.UtcNow() + 5min;
  EXPECT_EQ(JwtExpiry(kJwtWithExp, time), std::chrono::system_clock::time_point(std::chrono::seconds(4102444800)));
  for (std::string_view bad : {"", "abc", "a.!!!.c", "a.bnVsbA.c", "a.eyJleHAiOiJ4In0.c", "a.eyJleHAiOjEuNX0.c",
                               // 1e11, 1.5e10, 1e300 and -1e300: beyond what a time point holds.
                               "a.eyJleHAiOjEwMDAwMDAwMDAwMH0.c", "a.eyJleHAiOjEuNWUxMH0.c", "a.eyJleHAiOjFlMzAwfQ.c",
                               "a.eyJleHAiOi0xZTMwMH0.c",
                               // Padding only, or too much of it.
                               "==.==...", "a.====.c", "a.eyJ9fQ===.c"}) {
    EXPECT_EQ(JwtExpiry(bad, time), fallback) << bad;
  }
  struct Case {
    std::optional<std::string_view> server, stored;
    std::string_view base;
    bool rejected;
  };
  // The stored base is compared without regard to case or a final slash. A different base is
  // accepted only when server and base are both on loopback and it has no user part; the accepted
  // one loses its final slash. In the other cases the default is used, and rejected tells a
  // refused base from one that was not stored.
  const std::vector<Case> cases = {
      {"https://s.example", std::nullopt, WorkOSApiBaseRule::kDefaultApiBase, false},
      {"https://s.example", "  ", WorkOSApiBaseRule::kDefaultApiBase, false},
      {"https://s.example", "HTTPS://API.WORKOS.COM/", WorkOSApiBaseRule::kDefaultApiBase, false},
      {"https://s.example", "https://evil.example", WorkOSApiBaseRule::kDefaultApiBase, true},
      {"https://s.example", "http://127.0.0.1:9/", WorkOSApiBaseRule::kDefaultApiBase, true},
      {"http://localhost:8080", "http://127.0.0.1:9/", "http://127.0.0.1:9", false},
      {"http://localhost:8080", "http://user@127.0.0.1:9", WorkOSApiBaseRule::kDefaultApiBase, true},
  };
  for (const Case& c : cases) {
    auto [base, rejected] = WorkOSApiBaseRule::Resolve(c.server, c.stored);
    EXPECT_EQ(base, c.base) << c.stored.value_or("none");
    EXPECT_EQ(rejected, c.rejected) << c.stored.value_or("none");
  }
}

// Token files may carry any date from year 1 to 9999.
TEST(TokenRulesTest, ExpiryOfDatesFarOff) {
  FakeTime time;
  struct Case {
    std::string_view expires_at;
    bool expired;
  };
  // Nanoseconds since 1970 in 64 bits reach from about 1677 to 2262. The years 1, 1600, 2500 and
  // 9999 lie outside, so a plain conversion would overflow and could make a far future date look
  // past.
  const std::vector<Case> cases = {
      {"9999-12-31T23:59:59.9999999Z", false}, {"2500-01-01T00:00:00Z", false}, {"2200-01-01T00:00:00Z", false},
      {"0001-01-01T00:00:00Z", true},          {"1600-01-01T00:00:00Z", true},  {"1970-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    StoredTokens tokens;
    // Parsed from text, because the helper Tokens() goes through nanoseconds and could not carry
    // these dates.
    tokens.expires_at = json::DateTimeOffset::Parse(c.expires_at).value();
    EXPECT_EQ(IsExpiredAt(tokens, time.UtcNow()), c.expired) << c.expires_at;
    // The nearest date still to come is 2200, far beyond the 24 h window, so here a refresh is not
    // due exactly when the tokens have not expired.
    EXPECT_EQ(DecideProactiveRefresh(tokens, time.UtcNow(), 24h) == ProactiveRefreshRoute::kNotDue, !c.expired)
        << c.expires_at;
  }
}

// Gives each test a scratch directory as configuration root, a started server and a faked clock.
// The helpers that make expired tokens also register them with the server, so a refresh succeeds
// unless the test scripts another answer.
class TokenStoreTest : public testing_support::ScratchDirTest {
 protected:
  // A new store on the same root has nothing but the files to go by, as after a restart of the
  // program. The write calls can be replaced to make saves fail; they are passed by reference and
  // must outlive the store.
  TokenStore Store(AtomicWriteCalls& writes = SystemAtomicWriteCalls(), ProfileOverrides overrides = {}) {
    return TokenStore(ConfigRoot(root_.string()), std::move(overrides), h.factory, h.workos, h.time, writes);
  }
  std::filesystem::path TokenFile(std::string_view profile = "default") const {
    return root_ / "tokens" / (std::string(profile) + ".json");
  }
  StoredTokens FileTokens() const { return json::Read<StoredTokens>(ReadText(TokenFile())).value(); }
  // Expired "GitHubApp" tokens of the test server, which knows them.
  StoredTokens ExpiredServerTokens(std::string access = "old") {
    // Expired by one minute on the faked clock. The provider stays at its default, so the refresh
    // goes to server_url itself, at kServerRefreshPath.
    server.auth().AcceptServerToken(access);
    StoredTokens tokens = Tokens(std::move(access), h.time.UtcNow() - 1min);
    tokens.server_url = server.base_url();
    return tokens;
  }
  // Expired "workos" tokens whose refresh token the test server accepts.
  StoredTokens ExpiredWorkOSTokens() {
    server.auth().AcceptRefreshToken("client", "r1");
    StoredTokens tokens = Tokens("old", h.time.UtcNow() - 1min);
    tokens.provider = std::string(kWorkOSProvider);
    tokens.refresh_token = "r1";
    tokens.client_id = "client";
    tokens.server_url = server.base_url();
    // A loopback base passes WorkOSApiBaseRule only because server_url is on loopback too. With
    // another server_url the default base would be used and the refresh would leave the machine.
    tokens.workos_api_base = server.base_url();
    return tokens;
  }
  // Goes round the store on purpose: no lock is taken, and the file may hold expired tokens.
  void Save(const StoredTokens& tokens) { WriteFile(TokenFile(), json::Write(tokens).value()); }

  Harness h;
  StartedServer server;
};

TEST_F(TokenStoreTest, ReadsOnlyWholeTokenFiles) {
  struct Case {
    std::string_view text;
    TokenFileState state;
    std::optional<std::string> provider;
  };
  // A missing provider takes the default "GitHubApp", but an explicit null stays empty; files of
  // either kind load. A byte order mark in front is skipped. Without access_token or
  // github_username the file is unusable, which is a state of its own and not an error.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","expires_at":"2030-01-01T00:00:00+00:00","github_username":"u"})",
       TokenFileState::kLoaded, "GitHubApp"},
      {"\xEF\xBB\xBF{\"access_token\":\"a\",\"expires_at\":\"2030-01-01T00:00:00Z\",\"github_username\":\"u\","
       "\"provider\":null}",
       TokenFileState::kLoaded, std::nullopt},
      {R"({"access_token":"a","expires_at":"2030-01-01T00:00:00Z"})", TokenFileState::kUnusable, std::nullopt},
      {R"({"expires_at":"2030-01-01T00:00:00Z","github_username":"u"})", TokenFileState::kUnusable, std::nullopt},
      {"null", TokenFileState::kUnusable, std::nullopt},
      {"", TokenFileState::kUnusable, std::nullopt},
  };
  TokenStore store = Store();
  for (const Case& c : cases) {
    WriteFile(TokenFile(), c.text);
    auto read = RunOn(h.io, store.ReadTokenFileAsync(TokenFile().string()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first, c.state) << c.text;
    if (read->second) EXPECT_EQ(read->second->provider, c.provider) << c.text;
  }
  // Even a missing directory gives kMissing, so a first run needs no preparation.
  auto missing = RunOn(h.io, store.ReadTokenFileAsync((root_ / "nowhere" / "x.json").string()));
  EXPECT_EQ(missing->first, TokenFileState::kMissing);
  // Profile names become file names, so separators and dot names must be refused. The explicit
  // length 3 keeps the zero byte inside the last name; built from the bare literal, the view would
  // end after "a".
  for (std::string_view name : std::vector<std::string_view>{"", " ", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(TokenStore::ValidateProfileName(name).error().subject, "profile") << name;
  }
}

TEST_F(TokenStoreTest, SavesExactBytesOwnerOnlyAndRetiresLegacyFileOfActiveProfile) {
  WriteFile(root_ / "tokens.json", "{}");
  TokenStore store = Store();
  StoredTokens tokens = Tokens("a", std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)));
  // SaveLockedAsync does its work under a lock the caller already holds, so the lock for "work" is
  // taken before the save.
  auto lock = RunOn(h.io, store.TryAcquireProfileLockAsync("work", {}));
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  ASSERT_TRUE(RunOn(h.io, store.SaveLockedAsync("work", tokens, {})).has_value());
  // The comparison fixes field order, nulls and date form. Unset fields are written as null,
  // except workos_api_base, which is left out altogether.
  EXPECT_EQ(ReadText(TokenFile("work")),
            R"({"access_token":"a","refresh_token":null,"expires_at":"2030-01-01T00:00:00+00:00",)"
            R"("github_username":"octo","provider":"GitHubApp","client_id":null,"server_url":null})");
  struct stat info{};
  ASSERT_EQ(::stat(TokenFile("work").c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group and
  // others, since the file holds a usable token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(root_ / "tokens.json"));  // not the active profile
  // With no overrides "default" is the active profile. Its new file replaces the legacy one, which
  // would otherwise stay behind with old tokens.
  ASSERT_TRUE(RunOn(h.io, store.SaveLockedAsync("default", tokens, {})).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "tokens.json"));
}

TEST_F(TokenStoreTest, LegacyFileServesOnlyTheActiveProfileWithoutAFileOfItsOwn) {
  WriteFile(root_ / "tokens.json",
            R"({"access_token":"legacy","expires_at":"2099-01-01T00:00:00Z","github_username":"u"})");
  TokenStore store = Store();
  // The same legacy file gives three answers: the fallback for the active profile finds it, the
  // fallback for another profile does not, and LoadAsync does not look there at all.
  EXPECT_EQ(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value()->access_token, "legacy");
  EXPECT_FALSE(RunOn(h.io, store.LoadWithLegacyFallbackAsync("other")).value().has_value());
  EXPECT_FALSE(RunOn(h.io, store.LoadAsync("default")).value().has_value());
  // The presence of the profile's own file decides, not whether it can be read. A damaged file
  // must not bring back an old sign-in.
  WriteFile(TokenFile(), "{damaged");
  EXPECT_FALSE(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value().has_value());
}

TEST_F(TokenStoreTest, LockRefusesASecondHandleAndAnotherProcess) {
  TokenStore store = Store();
  auto first = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  // Two layers: the outer result says that nothing went wrong, the inner optional is empty because
  // the wait for the lock ran out. Callers have to check both.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // 30 s of 100 ms polls on the fake clock.
  EXPECT_GE(h.time.waits.size(), 300u);
  EXPECT_EQ(h.time.waits.front(), 100ms);
  // Dropping the handle releases the lock, so the third attempt succeeds within the same process.
  first->reset();
  auto third = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  EXPECT_TRUE(third->has_value());
}

// The lock is an ordinary flock on tokens/default.lock, so another program can hold it. The
// refresh must then report kContended without a request, because the holder may be spending the
// same token.
TEST_F(TokenStoreTest, ContendedByFlockElsewhereSendsNothing) {
  Save(ExpiredServerTokens());
  // flock(1) holds the lock until its stdin closes.
  std::filesystem::create_directories(root_ / "tokens");
  const std::string lock = (root_ / "tokens" / "default.lock").string();
  const std::string ready = (root_ / "ready").string();
  // The command runs only once flock has the lock, so the ready file proves that it is held. cat
  // keeps it until pclose closes the pipe, and exec lets flock take the place of the shell that
  // popen starts.
  FILE* holder = ::popen(("exec flock " + lock + " sh -c 'touch " + ready + "; cat >/dev/null'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(ready); }));
  TokenStore store = Store();
  auto outcome = RunOn(h.io, store.RefreshIfExpiringAsync("default", 5min));
  ::pclose(holder);
  // Checked after pclose, so that a failing ASSERT does not leave the holder behind.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ProactiveRefreshOutcome::kContended);
  EXPECT_TRUE(server.auth().Exchanges().empty());
}

// A positive expires_in counts from now, so 3600 gives one hour. With 0 or none the expiry inside
// the new token is used; taking 0 literally would store tokens that are expired at once.
TEST_F(TokenStoreTest, GitHubRefreshAtTheServer) {
  struct Case {
    std::optional<int> expires_in;
    bool known;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  const auto token_expiry = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800));
  server.auth().SetIssuedTokenExpiry(token_expiry);
  const std::vector<Case> cases = {
      {3600, true, h.time.UtcNow() + 1h},
      // No lifetime: the new token's own expiry, not now.
      {std::nullopt, true, token_expiry},
      {0, true, token_expiry},
      // A token the server does not know (401): none, the file unchanged.
      {3600, false, std::nullopt},
  };
  for (const Case& c : cases) {
    server.auth().SetServerTokenLifetime(c.expires_in);
    // The cases share one server, and a refresh spends "old" there. The known cases therefore
    // register it again, while the last one does not and gets its 401. Moving that case to the
    // front would not change this, but registering the token would.
    StoredTokens expired = c.known ? ExpiredServerTokens() : Tokens("old", h.time.UtcNow() - 1min);
    expired.server_url = server.base_url();
    Save(expired);
    TokenStore store = Store();
    auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ(fresh->has_value(), c.expires.has_value()) << c.expires_in.value_or(-1);
    const auto exchange = server.auth().Exchanges().back();
    EXPECT_EQ(exchange.path, kServerRefreshPath);
    EXPECT_EQ(exchange.body, R"({"access_token":"old"})");
    if (c.expires) {
      EXPECT_EQ(ExpiresAt(**fresh), *c.expires);
      EXPECT_EQ((*fresh)->access_token, json::Read<TokenExchangeResponse>(exchange.answer).value().access_token);
      // The file must hold just what the caller received; otherwise the next process would start
      // from a token that is already spent.
      EXPECT_EQ(ReadText(TokenFile()), json::Write(**fresh).value());
    } else {
      EXPECT_EQ(exchange.status, 401);
      EXPECT_EQ(ReadText(TokenFile()), json::Write(expired).value());
    }
  }
}

// A 200 alone is not success: a null body, an empty access_token and broken JSON must each leave
// the file as it was, or a usable sign-in would be overwritten with nothing.
TEST_F(TokenStoreTest, GitHubRefreshIgnoresUnreadableAnswers) {
  std::string answer;
  // The handler captures answer by reference, so each pass of the loop changes what the same
  // server sends.
  HttpTestServer odd([&](const ReceivedRequest&) { return TestResponse{200, {}, answer}; });
  for (std::string body : {"null", R"({"access_token":""})", "{"}) {
    answer = body;
    StoredTokens expired = Tokens("old", h.time.UtcNow() - 1min);
    expired.server_url = odd.Url("");
    Save(expired);
    TokenStore store = Store();
    auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->has_value()) << body;
    EXPECT_EQ(ReadText(TokenFile()), json::Write(expired).value());
  }
}

// Tokens() leaves server_url unset, so there is nowhere to send the refresh. The caller gets an
// empty optional, not an error.
TEST_F(TokenStoreTest, GitHubRefreshWithoutAServerSendsNothing) {
  Save(Tokens("old", h.time.UtcNow() - 1min));
  TokenStore store = Store();
  auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->has_value());
}

// By the time the save fails the server has already spent the old token. Dropping the new one
// would lose the sign-in, so the store keeps it in memory and hands it out although the file still
// shows the old one.
TEST_F(TokenStoreTest, FailedSaveKeepsTheRefreshedTokensUntilASaveSucceeds) {
  StoredTokens expired = ExpiredServerTokens();
  Save(expired);
  testing_support::FaultyAtomicWriteCalls writes =
      testing_support::FaultyAtomicWriteCalls::FailingEvery("open", ENOSPC);
  TokenStore store = Store(writes);
  auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_NE((*fresh)->access_token, "old");
  // Each save attempt opens its file once and fails there, so the opens count the attempts.
  EXPECT_EQ(writes.Count("open"), static_cast<size_t>(kTokenSaveAttempts));
  EXPECT_EQ(ReadText(TokenFile()), json::Write(expired).value());
  // A failed atomic write must not leave its temporary file in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tokens")) {
    EXPECT_NE(entry.path().extension(), ".tmp");
  }
  // Lookups use them while the file holds the token they replaced.
  EXPECT_EQ(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value()->access_token, (*fresh)->access_token);
  // The next locked procedure saves them first, then refreshes them at the
  // server, which knows only them now.
  writes.Heal();
  // Same store object as before, since the unsaved tokens live only in its memory. The 2 h window
  // is wide enough to make the freshly refreshed tokens due again.
  auto forced = RunOn(h.io, store.RefreshIfExpiringAsync("default", 2h));
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(*forced, ProactiveRefreshOutcome::kRefreshed);
  const auto exchanges = server.auth().Exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1].status, 200);
  // The request carries the token from memory. Sending "old", which the file held until then,
  // would have been refused.
  EXPECT_EQ(exchanges[1].body, R"({"access_token":")" + (*fresh)->access_token + R"("})");
  EXPECT_EQ(FileTokens().access_token, json::Read<TokenExchangeResponse>(exchanges[1].answer).value().access_token);
}

TEST_F(TokenStoreTest, ProactiveWorkOSRefreshAnswersItsOutcome) {
  struct Case {
    std::vector<AuthenticateAnswer> script;
    ProactiveRefreshOutcome outcome;
    std::optional<std::string> refresh_token;  // in the file afterwards
    bool access_replaced;
  };
  // A refusal clears refresh_token in the file, whereas an unreachable service leaves it in place,
  // since a later attempt may still succeed with it.
  const std::vector<Case> cases = {
      {{}, ProactiveRefreshOutcome::kRefreshed, "refresh-1", true},
      // Refused: no further attempts with that refresh token; the access
      // token stays.
      {{AuthenticateAnswer::kBadRequest}, ProactiveRefreshOutcome::kRejected, std::nullopt, false},
      // Unreachable for the whole budget: the file is unchanged.
      {std::vector<AuthenticateAnswer>(30, AuthenticateAnswer::kUnavailable), ProactiveRefreshOutcome::kFailed, "r1",
       false},
  };
  const auto token_expiry = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800));
  for (const Case& c : cases) {
    // Each case has its own identity service, so scripts and tokens do not mix. Only
    // workos_api_base points at it; server_url stays with the fixture's server.
    StartedServer service;
    service.auth().SetIssuedTokenExpiry(token_expiry);
    service.auth().AcceptRefreshToken("client", "r1");
    service.auth().ScriptAuthenticate(c.script);
    StoredTokens expired = ExpiredWorkOSTokens();
    expired.workos_api_base = service.base_url();
    Save(expired);
    TokenStore store = Store();
    auto outcome = RunOn(h.io, store.RefreshIfExpiringAsync("default", 5min));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    const StoredTokens saved = FileTokens();
    EXPECT_EQ(saved.refresh_token, c.refresh_token);
    EXPECT_EQ(saved.access_token != "old", c.access_replaced);
    if (c.access_replaced) EXPECT_EQ(ExpiresAt(saved), token_expiry);
    // The base is carried over into the saved file, or the next refresh would go to the default
    // service.
    EXPECT_EQ(saved.workos_api_base, service.base_url());
  }
}

// The identity service rotated the refresh token: the old one is spent, so
// the new tokens are saved even when the caller gave up meanwhile.
TEST_F(TokenStoreTest, LazyWorkOSRefreshSavesItsRotationDespiteCancellation) {
  Save(ExpiredWorkOSTokens());
  CancelSource cancel;
  // Called before the answer goes out.
  server.auth().SetObserver([&](const test_server::AuthExchange&) { boost::asio::post(h.io, [&] { cancel.Cancel(); }); });
  TokenStore store = Store();
  auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", cancel.Token()));
  // Makes sure that the cancellation really happened; without it the test could pass without
  // having tried anything.
  EXPECT_TRUE(cancel.IsCancelled());
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->refresh_token, "refresh-1");
  EXPECT_EQ(FileTokens(), **fresh);
}

// The first refresh clears the refresh token from the file. The second finds nothing to refresh
// with and answers kNotDue, and the lookup reports kExpired because the old access token is still
// there. All three calls together cost one request.
TEST_F(TokenStoreTest, RejectedRefreshTokenIsNeverSentAgain) {
  server.auth().ScriptAuthenticate({AuthenticateAnswer::kBadRequest});
  Save(ExpiredWorkOSTokens());
  TokenStore store = Store();
  EXPECT_EQ(RunOn(h.io, store.RefreshIfExpiringAsync("default", 5min)).value(), ProactiveRefreshOutcome::kRejected);
  EXPECT_EQ(RunOn(h.io, store.RefreshIfExpiringAsync("default", 5min)).value(), ProactiveRefreshOutcome::kNotDue);
  auto lookup = RunOn(h.io, store.GetValidTokensForServerAsync("default", server.base_url(), {}));
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->status, AuthStatus::kExpired);
  EXPECT_EQ(server.auth().Count(kAuthenticatePath), 1u);
}

TEST_F(TokenStoreTest, LookupForAServer) {
  struct Case {
    std::optional<std::string> issued;
    std::string asked;
    bool expired;
    AuthStatus status;
  };
  const std::string here = server.base_url();
  // The server check comes before the expiry check, so an expired token of another server is
  // kWrongServer and is not sent anywhere. Servers are compared without regard to case or a final
  // slash, and tokens without a server match whichever one is asked for.
  const std::vector<Case> cases = {
      {"https://a.example", "https://b.example", false, AuthStatus::kWrongServer},
      // Nothing is refreshed for another server.
      {"https://a.example", "https://b.example", true, AuthStatus::kWrongServer},
      {"https://a.example", "HTTPS://A.example/", false, AuthStatus::kOk},
      // Files of older sign-ins match any server.
      {std::nullopt, "https://b.example", false, AuthStatus::kOk},
      // Expired, and the server that issued them does not know them.
      {here, here, true, AuthStatus::kExpired},
  };
  for (const Case& c : cases) {
    StoredTokens tokens = Tokens("t", h.time.UtcNow() + (c.expired ? -1min : 1h));
    tokens.server_url = c.issued;
    Save(tokens);
    TokenStore store = Store();
    auto lookup = RunOn(h.io, store.GetValidTokensForServerAsync("default", c.asked, {}));
    ASSERT_TRUE(lookup.has_value());
    EXPECT_EQ(lookup->status, c.status) << c.issued.value_or("none") << " " << c.asked;
    EXPECT_EQ(lookup->tokens.has_value(), c.status == AuthStatus::kOk);
    // The issuing server is reported for a mismatch as well, so a caller can say where the tokens
    // belong.
    EXPECT_EQ(lookup->issued_server_url, c.issued);
    EXPECT_EQ(lookup->profile_name, "default");
  }
  // Only the last case may ask the server; the count runs over the whole table.
  EXPECT_EQ(server.auth().Count(kServerRefreshPath), 1u);
  std::filesystem::remove(TokenFile());
  auto none = RunOn(h.io, Store().GetValidTokensForServerAsync("default", here, {}));
  EXPECT_EQ(none->status, AuthStatus::kNotAuthenticated);
}

// Recovery is told which token was refused, here "T". If the file holds another one, that is tried
// first as the work of another process; if it still holds "T", a refresh is attempted, and where
// none is possible "T" itself comes back.
TEST_F(TokenStoreTest, RecoveryAfterARejectedToken) {
  struct Case {
    std::string name;
    StoredTokens on_disk;
    std::string asked;
    std::optional<std::string> answer;  // "<new>": a token the server issued now
    size_t refreshes;
  };
  const std::string here = server.base_url();
  // Without a provider there is no way to refresh, so these tokens test the path that sends
  // nothing.
  StoredTokens rejected_stays = Tokens("T", h.time.UtcNow() + 1h);
  rejected_stays.provider.reset();  // cannot be refreshed
  rejected_stays.server_url = here;
  StoredTokens replaced = Tokens("U", h.time.UtcNow() + 1h);
  replaced.server_url = here;
  StoredTokens replaced_expired = Tokens("U", h.time.UtcNow() - 1min);
  replaced_expired.provider.reset();
  replaced_expired.server_url = here;
  StoredTokens other_server = Tokens("U", h.time.UtcNow() + 1h);
  other_server.server_url = "https://elsewhere.example";
  const std::vector<Case> cases = {
      {"no refresh possible: the same token again", rejected_stays, here, "T", 0},
      {"already replaced by another process", replaced, here, "U", 0},
      {"replaced, but expired and not refreshable", replaced_expired, here, std::nullopt, 0},
      {"issued by another server", other_server, here, std::nullopt, 0},
      // Refreshed although its expiry is an hour away: the server refused it.
      {"refreshed at the server", ExpiredServerTokens("T"), here, "<new>", 1},
  };
  for (Case c : cases) {
    // Moves the expiry an hour ahead, so the refresh can only come from the refusal and not from
    // the date. This is why the loop copies each case.
    if (c.refreshes > 0) c.on_disk.expires_at = Tokens("", h.time.UtcNow() + 1h).expires_at;
    Save(c.on_disk);
    // The server is shared by all cases, so each one compares the difference and not the total.
    const size_t before = server.auth().Count(kServerRefreshPath);
    TokenStore store = Store();
    auto recovered = RunOn(h.io, store.RecoverForServerAsync("default", c.asked, "T", {}));
    ASSERT_TRUE(recovered.has_value()) << c.name;
    EXPECT_EQ(server.auth().Count(kServerRefreshPath) - before, c.refreshes) << c.name;
    ASSERT_EQ(recovered->has_value(), c.answer.has_value()) << c.name;
    if (!c.answer) continue;
    if (*c.answer == "<new>") {
      EXPECT_EQ((*recovered)->access_token,
                json::Read<TokenExchangeResponse>(server.auth().Exchanges().back().answer).value().access_token);
      EXPECT_EQ(ReadText(TokenFile()), json::Write(**recovered).value());
    } else {
      EXPECT_EQ((*recovered)->access_token, *c.answer) << c.name;
    }
  }
}

// Every prefix of a token file, as a torn write would leave it, gives the
// whole tokens or none.
TEST_F(TokenStoreTest, EveryPrefixOfATokenFileGivesTokensOrNone) {
  StoredTokens full = ExpiredWorkOSTokens();
  full.expires_at = Tokens("", h.time.UtcNow() + 1h).expires_at;
  // A two-byte character and an escaped quote put cuts inside a UTF-8 sequence and inside an
  // escape, if the writer keeps them in that form.
  full.refresh_token = "r\u00e9\"1";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string text = bom + json::Write(full).value() + "\n";
  TokenStore store = Store();
  for (size_t length = 0; length <= text.size(); ++length) {
    // Only the last two (with and without the newline) are whole.
    const bool whole = length + 1 >= text.size();
    const std::string_view prefix = std::string_view(text).substr(0, length);
    // ParseStoredTokens gets the text without the byte order mark, while the file below keeps it.
    // For lengths 0 to 2 only part of the mark is there, and min() makes the argument empty
    // instead of starting past the end.
    auto parsed = ParseStoredTokens(prefix.substr(std::min(length, bom.size())));
    EXPECT_EQ(parsed.has_value(), whole) << length;
    if (parsed) EXPECT_EQ(*parsed, full);
    WriteFile(TokenFile(), prefix);
    auto read = RunOn(h.io, store.ReadTokenFileAsync(TokenFile().string()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first, whole ? TokenFileState::kLoaded : TokenFileState::kUnusable) << length;
    auto lookup = RunOn(h.io, store.GetValidTokensForServerAsync("default", server.base_url(), {}));
    ASSERT_TRUE(lookup.has_value());
    // An unusable file looks like no sign-in at all. The whole one has an hour left, so no length
    // leads to a request, as the check after the loop confirms.
    EXPECT_EQ(lookup->status, whole ? AuthStatus::kOk : AuthStatus::kNotAuthenticated) << length;
  }
  EXPECT_TRUE(server.auth().Exchanges().empty());
}

// Set in the environment of the child processes of
// TwoProcessesRefreshOneExpiredTokenOnce: their configuration root.
constexpr const char* kChildRootVariable = "DRAV_TEST_TOKEN_CHILD_ROOT";

// The order of a directory listing is unspecified, so callers may rely on the number of results or
// on equal contents, but not on which file comes first.
std::vector<std::string> FilesStartingWith(const std::filesystem::path& directory, std::string_view prefix) {
  std::vector<std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(prefix)) contents.push_back(ReadText(entry.path()));
  }
  return contents;
}

// Both children are waiting with the same expired token when the lock is released. The one that
// gets it first refreshes and saves; the other must read the file again under the lock and take
// the new token, or it would send the spent one.
TEST_F(TokenStoreTest, TwoProcessesRefreshOneExpiredTokenOnce) {
  Save(ExpiredServerTokens());
  // Held until both children have seen the expired token.
  TokenStore store = Store();
  auto lock = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  testing_support::ChildOptions options;
  options.env = testing_support::CurrentEnvironment();
  (*options.env)[kChildRootVariable] = root_.string();
  // The running binary starts itself, with a filter that selects the child test alone.
  const std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=TokenStoreChildProcess.RefreshesTheExpiredToken"};
  std::vector<std::future<testing_support::ChildResult>> children;
  for (int i = 0; i < 2; ++i) {
    // Each child has its own thread, because RunChild returns its result only at the end. argv and
    // options are captured by reference and outlive the threads, which are collected below.
    children.push_back(std::async(std::launch::async, [&] { return testing_support::RunChild(argv, options); }));
  }
  // EXPECT and not ASSERT: even if a child is late, the lock must be released and both children
  // collected.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return FilesStartingWith(root_, "ready-").size() == 2; }));
  lock->reset();
  for (auto& child : children) {
    auto result = child.get();
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  }
  EXPECT_EQ(server.auth().Count(kServerRefreshPath), 1u);
  const std::string refreshed = FileTokens().access_token;
  EXPECT_NE(refreshed, "old");
  // Each child left the token it received in a file of its own. Two equal entries mean that the
  // loser ended up with the winner's token.
  EXPECT_EQ(FilesStartingWith(root_, "got-"), std::vector<std::string>(2, refreshed));
}

// The child of TwoProcessesRefreshOneExpiredTokenOnce: the test binary run
// again, with real time.
TEST(TokenStoreChildProcess, RefreshesTheExpiredToken) {
  // Unset in an ordinary run of the whole test binary, where this test is skipped. The variable
  // also tells the child which directory it shares with its parent.
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of TwoProcessesRefreshOneExpiredTokenOnce";
  boost::asio::io_context io;
  auto transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  Shared<HttpClientFactory> factory = MakeShared<testing_support::TransportHttpClients>(transport);
  TokenStore store(ConfigRoot(root), {}, factory, std::make_shared<WorkOSClient>(factory, SystemClock()), SystemClock(),
                   SystemAtomicWriteCalls());
  auto loaded = RunOn(io, store.LoadAsync("default"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ASSERT_TRUE(IsExpiredAt(**loaded, SystemClock().UtcNow()));
  const std::string pid = std::to_string(::getpid());
  // Written only after the expired token has been seen, since the parent releases the lock on this
  // sign. A child that loaded the file later might find it already refreshed. The process id keeps
  // the files of the two children apart.
  WriteFile(std::filesystem::path(root) / ("ready-" + pid), "");
  auto fresh = RunOn(io, store.GetValidTokensForProfileAsync("default", {}));
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  WriteFile(std::filesystem::path(root) / ("got-" + pid), (*fresh)->access_token);
}

}  // namespace
}  // namespace drav
