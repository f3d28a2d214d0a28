#include "core/auth/token_store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/auth/workos_client.h"
#include "core/http/curl_transport.h"
#include "core/http/http_handler.h"
#include "tests/core/http/fake_time.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::FakeTime;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// base64url of {"exp":4102444800} (2100-01-01T00:00:00Z).
constexpr std::string_view kJwtWithExp = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

struct Harness {
  boost::asio::io_context io;
  FakeTime time;
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  HttpClientFactory factory = [this](std::string_view name) {
    return HttpClient(std::string(name), BuildChain({}, transport));
  };
  std::shared_ptr<WorkOSClient> workos = std::make_shared<WorkOSClient>(factory, time);

  Harness() { time.park_at_least = 5s; }
};

StoredTokens Tokens(std::string access, std::chrono::system_clock::time_point expires) {
  StoredTokens tokens;
  tokens.access_token = std::move(access);
  tokens.expires_at = json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(expires.time_since_epoch()).count());
  tokens.github_username = "octo";
  return tokens;
}

TEST(WorkOSClientTest, ReplaysWithinItsBudget) {
  struct Case {
    std::vector<int> statuses;  // the last repeats
    std::string body;
    WorkOSRefreshOutcome outcome;
    size_t requests;
  };
  const std::string rotated = R"({"access_token":"new","refresh_token":"r2"})";
  const std::vector<Case> cases = {
      {{400}, "", WorkOSRefreshOutcome::kRejected, 1},
      // Attempts at 0, 1, ... 15 s: the 17th would end past the 20 s budget.
      {{503}, "", WorkOSRefreshOutcome::kTransportFailed, 16},
      {{429, 429, 200}, rotated, WorkOSRefreshOutcome::kRotated, 3},
      {{200}, "null", WorkOSRefreshOutcome::kRejected, 16},
      // A redirect is never followed with a refresh token; it is retried.
      {{302}, "", WorkOSRefreshOutcome::kTransportFailed, 16},
  };
  for (const Case& c : cases) {
    std::atomic<size_t> seen = 0;
    HttpTestServer server([&](const ReceivedRequest&) {
      size_t index = std::min(seen++, c.statuses.size() - 1);
      TestResponse response{c.statuses[index], {}, c.body};
      if (c.statuses[index] == 302) response.headers.emplace_back("Location", "http://127.0.0.1:1/steal");
      return response;
    });
    Harness h;
    auto result = RunOn(h.io, h.workos->RefreshAsync(server.Url(""), "client", "r1", {}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, c.outcome) << c.statuses.front();
    EXPECT_EQ(server.requests().size(), c.requests) << c.statuses.front();
    const auto first = server.requests().front();
    EXPECT_EQ(first.target, "/user_management/authenticate");
    EXPECT_EQ(first.body, "grant_type=refresh_token&client_id=client&refresh_token=r1");
    if (c.outcome == WorkOSRefreshOutcome::kRotated) EXPECT_EQ(result->response->refresh_token, "r2");
  }
}

TEST(WorkOSClientTest, MintTextsAreExact) {
  HttpTestServer refusing([](const ReceivedRequest&) { return TestResponse{401, {}, ""}; });
  HttpTestServer empty([](const ReceivedRequest&) { return TestResponse{200, {}, R"({"access_token":""})"}; });
  HttpTestServer minting(
      [](const ReceivedRequest&) { return TestResponse{200, {}, R"({"access_token":"m","expires_in":60})"}; });
  Harness h;
  MachineCredential credential{"id", "s3cret"};
  auto refused = RunOn(h.io, h.workos->MintAsync(credential, refusing.Url("/oauth2/token"), {}));
  EXPECT_EQ(*refused->problem, "the machine credential was rejected by " + refusing.Url("/oauth2/token") +
                                   " (HTTP 401). Check DRAV_CLIENT_ID/DRAV_CLIENT_SECRET, or re-issue with "
                                   "'drav machine create'.");
  EXPECT_EQ(refusing.requests().front().body, "grant_type=client_credentials&client_id=id&client_secret=s3cret");
  auto no_token = RunOn(h.io, h.workos->MintAsync(credential, empty.Url("/t"), {}));
  EXPECT_EQ(*no_token->problem, empty.Url("/t") + " returned success with no access_token.");
  auto minted = RunOn(h.io, h.workos->MintAsync(credential, minting.Url("/t"), {}));
  EXPECT_EQ(*minted, (MachineTokenMint{"m", 60, std::nullopt}));
  auto unreachable = RunOn(h.io, h.workos->MintAsync(credential, "http://127.0.0.1:1/t", {}));
  EXPECT_EQ(unreachable->problem->rfind("could not reach http://127.0.0.1:1/t: ", 0), 0u) << *unreachable->problem;
  EXPECT_EQ(WorkOSClient::SafeUrl("https://u:p@" + std::string(100, 'a')),
            std::string(80, 'a') + "\xE2\x80\xA6");
}

TEST(TokenRulesTest, JwtExpiryAndApiBase) {
  FakeTime time;
  const auto fallback = time.UtcNow() + 5min;
  EXPECT_EQ(JwtExpiry(kJwtWithExp, time), std::chrono::system_clock::time_point(std::chrono::seconds(4102444800)));
  for (std::string_view bad : {"", "abc", "a.!!!.c", "a.bnVsbA.c", "a.eyJleHAiOiJ4In0.c", "a.eyJleHAiOjEuNX0.c"}) {
    EXPECT_EQ(JwtExpiry(bad, time), fallback) << bad;
  }
  struct Case {
    std::optional<std::string_view> server, stored;
    std::string_view base;
    bool rejected;
  };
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

class TokenStoreTest : public testing_support::ScratchDirTest {
 protected:
  TokenStore Store(TokenStore::FileWriter writer = {}, ProfileOverrides overrides = {}) {
    return TokenStore(ConfigRoot(root_.string()), std::move(overrides), h.factory, h.workos, h.time,
                      std::move(writer));
  }
  std::filesystem::path TokenFile(std::string_view profile = "default") const {
    return root_ / "tokens" / (std::string(profile) + ".json");
  }
  Harness h;
};

TEST_F(TokenStoreTest, ReadsOnlyWholeTokenFiles) {
  struct Case {
    std::string_view text;
    TokenFileState state;
    std::optional<std::string> provider;
  };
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
  auto missing = RunOn(h.io, store.ReadTokenFileAsync((root_ / "nowhere" / "x.json").string()));
  EXPECT_EQ(missing->first, TokenFileState::kMissing);
  for (std::string_view name : std::vector<std::string_view>{"", " ", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(TokenStore::ValidateProfileName(name).error().subject, "profile") << name;
  }
}

TEST_F(TokenStoreTest, SavesExactBytesOwnerOnlyAndRetiresLegacyFileOfActiveProfile) {
  WriteFile(root_ / "tokens.json", "{}");
  TokenStore store = Store();
  StoredTokens tokens = Tokens("a", std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)));
  auto lock = RunOn(h.io, store.TryAcquireProfileLockAsync("work", {}));
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  ASSERT_TRUE(RunOn(h.io, store.SaveLockedAsync("work", tokens, {})).has_value());
  EXPECT_EQ(ReadFile(TokenFile("work")),
            R"({"access_token":"a","refresh_token":null,"expires_at":"2030-01-01T00:00:00+00:00",)"
            R"("github_username":"octo","provider":"GitHubApp","client_id":null,"server_url":null})");
  struct stat info{};
  ASSERT_EQ(::stat(TokenFile("work").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(root_ / "tokens.json"));  // not the active profile
  ASSERT_TRUE(RunOn(h.io, store.SaveLockedAsync("default", tokens, {})).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "tokens.json"));
}

TEST_F(TokenStoreTest, LegacyFileServesOnlyTheActiveProfileWithoutAFileOfItsOwn) {
  WriteFile(root_ / "tokens.json",
            R"({"access_token":"legacy","expires_at":"2099-01-01T00:00:00Z","github_username":"u"})");
  TokenStore store = Store();
  EXPECT_EQ(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value()->access_token, "legacy");
  EXPECT_FALSE(RunOn(h.io, store.LoadWithLegacyFallbackAsync("other")).value().has_value());
  EXPECT_FALSE(RunOn(h.io, store.LoadAsync("default")).value().has_value());
  WriteFile(TokenFile(), "{damaged");
  EXPECT_FALSE(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value().has_value());
}

TEST_F(TokenStoreTest, LockRefusesASecondHandleAndAnotherProcess) {
  TokenStore store = Store();
  auto first = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // 30 s of 100 ms polls on the fake clock.
  EXPECT_GE(h.time.waits.size(), 300u);
  EXPECT_EQ(h.time.waits.front(), 100ms);
  first->reset();
  auto third = RunOn(h.io, store.TryAcquireProfileLockAsync("default", {}));
  EXPECT_TRUE(third->has_value());
}

TEST_F(TokenStoreTest, ContendedByFlockElsewhereSendsNothing) {
  std::atomic<int> posts = 0;
  HttpTestServer server([&](const ReceivedRequest&) {
    ++posts;
    return TestResponse{200, {}, R"({"access_token":"new","expires_in":3600})"};
  });
  StoredTokens expired = Tokens("old", h.time.UtcNow() - 1min);
  expired.server_url = server.Url("");
  WriteFile(TokenFile(), json::Write(expired).value());
  // flock(1) holds the lock until its stdin closes.
  std::filesystem::create_directories(root_ / "tokens");
  const std::string lock = (root_ / "tokens" / "default.lock").string();
  const std::string ready = (root_ / "ready").string();
  FILE* holder = ::popen(("exec flock " + lock + " sh -c 'touch " + ready + "; cat >/dev/null'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(ready); }));
  TokenStore store = Store();
  auto outcome = RunOn(h.io, store.RefreshIfExpiringAsync("default", 5min));
  ::pclose(holder);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ProactiveRefreshOutcome::kContended);
  EXPECT_EQ(posts.load(), 0);
}

TEST_F(TokenStoreTest, GitHubRefreshAtTheServer) {
  struct Case {
    std::string body;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  std::string answer;
  HttpTestServer server([&](const ReceivedRequest&) { return TestResponse{200, {}, answer}; });
  const std::vector<Case> cases = {
      {R"({"access_token":"new","expires_in":3600})", h.time.UtcNow() + 1h},
      // No lifetime: the new token's own expiry, not now.
      {R"({"access_token":"h.eyJleHAiOjQxMDI0NDQ4MDB9.s"})",
       std::chrono::system_clock::time_point(std::chrono::seconds(4102444800))},
      {"null", std::nullopt},
      {R"({"access_token":""})", std::nullopt},
  };
  for (const Case& c : cases) {
    answer = c.body;
    StoredTokens expired = Tokens("old", h.time.UtcNow() - 1min);
    expired.server_url = server.Url("");
    WriteFile(TokenFile(), json::Write(expired).value());
    TokenStore store = Store();
    auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ(fresh->has_value(), c.expires.has_value()) << c.body;
    if (c.expires) {
      EXPECT_EQ(ExpiresAt(**fresh), *c.expires);
      EXPECT_EQ(ReadFile(TokenFile()), json::Write(**fresh).value());
    } else {
      EXPECT_EQ(ReadFile(TokenFile()), json::Write(expired).value());
    }
  }
  EXPECT_EQ(server.requests().front().body, R"({"access_token":"old"})");
}

TEST_F(TokenStoreTest, GitHubRefreshWithoutAServerSendsNothing) {
  WriteFile(TokenFile(), json::Write(Tokens("old", h.time.UtcNow() - 1min)).value());
  TokenStore store = Store();
  auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->has_value());
}

TEST_F(TokenStoreTest, FailedSaveKeepsTheRefreshedTokensUntilASaveSucceeds) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return TestResponse{200, {}, R"({"access_token":"new","expires_in":3600})"}; });
  StoredTokens expired = Tokens("old", h.time.UtcNow() - 1min);
  expired.server_url = server.Url("");
  WriteFile(TokenFile(), json::Write(expired).value());
  int calls = 0;
  bool failing = true;
  TokenStore store = Store([&](const std::string& path, std::string_view content, const AtomicWriteOptions& o) {
    ++calls;
    if (failing) return Result<void>(Error::Make(reason::kIo, "disk full"));
    return WriteFileAtomic(path, content, o);
  });
  auto fresh = RunOn(h.io, store.GetValidTokensForProfileAsync("default", {}));
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->access_token, "new");
  EXPECT_EQ(calls, kTokenSaveAttempts);
  EXPECT_EQ(ReadFile(TokenFile()), json::Write(expired).value());
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tokens")) {
    EXPECT_NE(entry.path().extension(), ".tmp");
  }
  // Lookups use them while the file holds the token they replaced.
  EXPECT_EQ(RunOn(h.io, store.LoadWithLegacyFallbackAsync("default")).value()->access_token, "new");
  failing = false;
  auto forced = RunOn(h.io, store.RefreshIfExpiringAsync("default", 2h));
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(json::Read<StoredTokens>(ReadFile(TokenFile())).value().access_token, "new");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace drav
