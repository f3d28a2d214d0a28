/*
 * Checks how a client learns which auth provider a server uses, and how that answer is kept in
 * memory and in a JSON cache file. The first tests feed cache text straight to AuthProviderCache
 * with a fixed time. The others run AuthProviderDiscovery against a local HTTP server and judge it
 * by three things: the answer, the number of requests the server saw and the text left on disk. A
 * new AuthProviderDiscovery starts with empty memory, while the file under the test's scratch
 * directory outlives it, which is how a restart is imitated.
 */
#include "core/auth/auth_provider_discovery.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/auth/token_store.h"
#include "core/http/curl_transport.h"
#include "core/http/local_destination_handler.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/transport_http_clients.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;
using testing_support::ManualClock;

// Seconds since the epoch. The fixture's clock starts here, and the expected JSON spells the same
// number out as 1700000000.
constexpr int64_t kNow = 1'700'000'000;

// Both values are pasted in as raw JSON, so a caller passes the quotes of a string itself. That
// lets a row give the provider as the number 7 or fetched_at as a string.
std::string Entry(std::string_view provider, std::string_view fetched_at) {
  return R"({"https://a.example":{"provider":)" + std::string(provider) + R"(,"fetched_at":)" +
         std::string(fetched_at) + R"(,"machine_token_url":null}})";
}

TEST(AuthProviderCacheTest, ServesOnlyFreshWellFormedEntries) {
  struct Case {
    std::string name;
    std::optional<std::string> json;
    std::optional<std::string> provider;
  };
  // An entry is served at an age of 0 to 86,400 seconds, both ends included: 86,401 is too old,
  // and kNow + 1 has an age of -1 and is refused. The lowest 64-bit value is listed because
  // subtracting it from kNow does not fit in 64 bits; it must still count as a miss.
  const std::vector<Case> cases = {
      {"a day old to the second", Entry(R"("workos")", std::to_string(kNow - 86'400)), "workos"},
      {"just fetched", Entry(R"("workos")", std::to_string(kNow)), "workos"},
      {"a second too old", Entry(R"("workos")", std::to_string(kNow - 86'401)), std::nullopt},
      {"from the future", Entry(R"("workos")", std::to_string(kNow + 1)), std::nullopt},
      {"empty provider", Entry(R"("")", std::to_string(kNow)), std::nullopt},
      {"fetched_at a string", Entry(R"("workos")", "\"1700000000\""), std::nullopt},
      {"provider a number", Entry("7", std::to_string(kNow)), std::nullopt},
      {"fetched_at far in the past", Entry(R"("workos")", "-9223372036854775808"), std::nullopt},
      {"not JSON", "{not json", std::nullopt},
      {"another key", R"({"https://b.example":{"provider":"workos","fetched_at":1700000000}})", std::nullopt},
      {"blank", "  ", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthProviderCache::Read(c.json, "https://a.example", kNow), c.provider) << c.name;
  }
  // The first half of the pair tells whether the entry says anything about a token URL, the second
  // is the URL. An explicit null is a known "there is none" and gives true; an entry without the
  // member, as in the next check, gives false.
  EXPECT_EQ(AuthProviderCache::ReadMachineTokenUrl(Entry(R"("workos")", std::to_string(kNow)), "https://a.example",
                                                   kNow),
            std::make_pair(true, std::optional<std::string>()));
  EXPECT_EQ(AuthProviderCache::ReadMachineTokenUrl(
                R"({"https://a.example":{"provider":"workos","fetched_at":1700000000}})", "https://a.example", kNow),
            std::make_pair(false, std::optional<std::string>()));
}

TEST(AuthProviderCacheTest, UpsertReplacesOneEntryInPlace) {
  std::optional<std::string> text;
  for (std::string_view key : {"https://1", "https://2", "https://3"}) {
    // Each call takes the text the last one returned; the first starts from no text at all.
    text = AuthProviderCache::Upsert(text, key, "workos", kNow, std::nullopt);
  }
  // The second key keeps its place between its neighbours with all three members replaced, the
  // time becoming 1700000005. The new fourth key goes to the end.
  text = AuthProviderCache::Upsert(text, "https://2", "None", kNow + 5, "https://t/oauth2/token");
  text = AuthProviderCache::Upsert(text, "https://4", "github", kNow, std::nullopt);
  EXPECT_EQ(*text,
            R"({"https://1":{"provider":"workos","fetched_at":1700000000,"machine_token_url":null},)"
            R"("https://2":{"provider":"None","fetched_at":1700000005,"machine_token_url":"https://t/oauth2/token"},)"
            R"("https://3":{"provider":"workos","fetched_at":1700000000,"machine_token_url":null},)"
            R"("https://4":{"provider":"github","fetched_at":1700000000,"machine_token_url":null}})");
  // Text that is not a JSON object is dropped whole, and the result holds just the new entry.
  for (std::string_view unusable : {"not json", "[1,2]", "\"text\"", ""}) {
    EXPECT_EQ(AuthProviderCache::Upsert(std::string(unusable), "k", "p", 1, std::nullopt),
              R"({"k":{"provider":"p","fetched_at":1,"machine_token_url":null}})");
  }
  // An entry holding a number outside a double's range is kept as written
  // (numbers keep their digits), and the file stays readable for the entries
  // written next to it.
  const std::string updated = AuthProviderCache::Upsert(
      std::string(R"({"x":{"fetched_at":102345e916},"https://1":{"provider":"workos","fetched_at":5}})"), "k", "p",
      kNow, std::nullopt);
  EXPECT_EQ(AuthProviderCache::Read(updated, "k", kNow), "p");
  EXPECT_NE(updated.find(R"("x":{"fetched_at":102345e916})"), std::string::npos);
  // This entry was fetched at second 5, far too old to be served, yet it stays: an upsert does not
  // clear out stale entries.
  EXPECT_NE(updated.find("https://1"), std::string::npos);
}

// Gives each test its own config root, a clock standing at kNow and a token store, and runs the
// discovery coroutines on io_. The discovery objects are made in the tests, so that a test decides
// when memory starts empty.
class AuthProviderDiscoveryTest : public testing_support::ScratchDirTest {
 protected:
  // The anonymous lane: local-destination handling that follows redirects.
  Shared<HttpClientFactory> Factory() {
    return MakeShared<testing_support::TransportHttpClients>(transport_, /*following_redirects=*/true);
  }
  ConfigRoot Root() const { return ConfigRoot(root_.string()); }
  // A file that does not exist reads as empty text, so callers may use this before anything was
  // cached.
  std::string CacheText() const {
    std::ifstream in(AuthProviderCache::StorePath(Root()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<std::string> Discover(AuthProviderDiscovery& discovery, const std::string& url) {
    return RunOn(io_, discovery.DiscoverAsync(url, Root(), ProfileContext{}, *tokens_, {}));
  }

  // Members are built in this order and destroyed in reverse: transport_ uses io_, so io_ has to
  // come before it.
  boost::asio::io_context io_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>(io_, TransportOptions{});
  std::shared_ptr<TokenStore> tokens_;

  void SetUp() override {
    // Must run first, because Root() below reads root_, which belongs to the base class.
    ScratchDirTest::SetUp();
    tokens_ = std::make_shared<TokenStore>(Root(), ProfileOverrides{}, Factory(),
                                           std::make_shared<WorkOSClient>(Factory(), clock_), clock_,
                                           SystemAtomicWriteCalls());
  }
};

TEST_F(AuthProviderDiscoveryTest, AnswersFromTheServerThenFromMemory) {
  HttpTestServer server([](const ReceivedRequest&) {
    return TestResponse{.body = R"({"provider":"workos","machine_token_url":"http://127.0.0.1:1/oauth2/token"})"};
  });
  AuthProviderDiscovery discovery(Factory(), clock_);
  const std::string url = server.Url("/");  // ends in "/"
  EXPECT_EQ(Discover(discovery, url).value(), "workos");
  EXPECT_EQ(Discover(discovery, url).value(), "workos");
  EXPECT_EQ(RunOn(io_, discovery.MachineTokenUrlAsync(url, Root(), {})), "http://127.0.0.1:1/oauth2/token");
  // Two provider lookups and one token URL lookup cost a single request, so both kinds of lookup
  // share one remembered answer.
  ASSERT_EQ(server.requests().size(), 1u) << "later answers come from memory";
  // The path is appended to the URL as given, so a trailing slash is doubled. The cache key keeps
  // the slash as well, as the next check shows.
  EXPECT_EQ(server.requests()[0].target, "//auth/config");
  EXPECT_EQ(AuthProviderCache::Read(CacheText(), url, kNow), "workos");
  // The file must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(AuthProviderCache::StorePath(Root())).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A new process reads the disk cache instead of asking.
  AuthProviderDiscovery restarted(Factory(), clock_);
  // The count below stays at 1, so this answer and the token URL both came from the file.
  EXPECT_EQ(Discover(restarted, url).value(), "workos");
  EXPECT_EQ(RunOn(io_, restarted.MachineTokenUrlAsync(url, Root(), {})), "http://127.0.0.1:1/oauth2/token");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AuthProviderDiscoveryTest, BadAnswersFallBackWithoutBeingRemembered) {
  struct Case {
    std::string name;
    TestResponse answer;
    std::string provider;
    bool cached;
  };
  // `cached` means the answer can be served from disk. A null answer or a null provider is a valid
  // reply meaning "None" and is kept; a 500 or a body that is not JSON also gives "None" but is
  // not kept.
  const std::vector<Case> cases = {
      {"500", TestResponse{.status = 500}, "None", false},
      {"not JSON", TestResponse{.body = "<html>"}, "None", false},
      {"null", TestResponse{.body = "null"}, "None", true},
      {"null provider", TestResponse{.body = R"({"provider":null})"}, "None", true},
      {"no provider member", TestResponse{.body = "{}"}, "", false},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const ReceivedRequest&) { return c.answer; });
    AuthProviderDiscovery discovery(Factory(), clock_);
    // Cuts off the trailing slash, so the request path has a single one.
    const std::string url = server.Url("/").substr(0, server.Url("/").size() - 1);
    EXPECT_EQ(Discover(discovery, url).value(), c.provider) << c.name;
    EXPECT_EQ(Discover(discovery, url).value(), c.provider) << c.name;
    // Reads as (cached or empty provider) ? 1 : 2. The 500 row asks twice, the null row once. The
    // "{}" row also asks once, since its empty provider is remembered in memory although the file
    // never serves it.
    EXPECT_EQ(server.requests().size(), c.cached || c.provider.empty() ? 1u : 2u) << c.name;
    // An empty provider is written but never served from the disk.
    EXPECT_EQ(AuthProviderCache::Read(CacheText(), url, kNow).has_value(), c.cached) << c.name;
  }
}

// A server without the discovery route answers 404 for good: it is asked
// again only after a while, so that each request needing a credential does
// not cost a GET first. Other failures may pass, and are asked again.
TEST_F(AuthProviderDiscoveryTest, AMissingDiscoveryRouteIsAskedAgainOnlyAfterAWhile) {
  struct Case {
    int status;
    size_t asked_within_the_while;
  };
  // Three lookups follow, two for the provider and one for the token URL. A 404 answers all three
  // from one request, while 500 and 503 cost a request for each.
  for (const Case& c : {Case{404, 1}, Case{500, 3}, Case{503, 3}}) {
    HttpTestServer server([&](const ReceivedRequest&) { return TestResponse{.status = c.status}; });
    AuthProviderDiscovery discovery(Factory(), clock_);
    const std::string url = server.Url("/").substr(0, server.Url("/").size() - 1);
    EXPECT_EQ(Discover(discovery, url).value(), "None") << c.status;
    EXPECT_EQ(Discover(discovery, url).value(), "None") << c.status;
    EXPECT_EQ(RunOn(io_, discovery.MachineTokenUrlAsync(url, Root(), {})), std::nullopt) << c.status;
    EXPECT_EQ(server.requests().size(), c.asked_within_the_while) << c.status;
    // Moves the clock by exactly the retry delay, at which point a 404 must already be asked
    // again. The next lookup adds one request in every row: 404 goes from 1 to 2, the others from
    // 3 to 4.
    clock_.Advance(kAuthDiscoveryMissingRetryAfter);
    EXPECT_EQ(Discover(discovery, url).value(), "None") << c.status;
    EXPECT_EQ(server.requests().size(), c.asked_within_the_while + 1) << c.status;
    EXPECT_FALSE(AuthProviderCache::Read(CacheText(), url, kNow).has_value()) << "never written: " << c.status;
  }
}

TEST_F(AuthProviderDiscoveryTest, ARedirectedAnswerNamesNoTokenEndpoint) {
  HttpTestServer server([](const ReceivedRequest& request) {
    // Only the discovery path redirects. The target then serves a complete answer including a
    // token URL, so the missing URL below is down to the redirect and not to the body.
    if (request.target == "/auth/config") return TestResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}};
    return TestResponse{.body = R"({"provider":"workos","machine_token_url":"http://127.0.0.1:1/oauth2/token"})"};
  });
  AuthProviderDiscovery discovery(Factory(), clock_);
  const std::string url = server.Url("/").substr(0, server.Url("/").size() - 1);
  EXPECT_EQ(RunOn(io_, discovery.MachineTokenUrlAsync(url, Root(), {})), std::nullopt);
  // The provider from the redirected answer is still accepted; just the token endpoint is
  // withheld.
  EXPECT_EQ(Discover(discovery, url).value(), "workos");
  // The file records the withheld URL as null, a known "none", so a later process reading the
  // entry does not pick the URL up either.
  EXPECT_EQ(AuthProviderCache::ReadMachineTokenUrl(CacheText(), url, kNow),
            std::make_pair(true, std::optional<std::string>()));
}

TEST_F(AuthProviderDiscoveryTest, RefusesAServerUrlWithoutSchemeAndAsksNoPlainRemoteServer) {
  AuthProviderDiscovery discovery(Factory(), clock_);
  // One URL has no scheme and the other has one that is not accepted; both give the same message.
  for (std::string url : {"drav.example", "ftp://drav.example"}) {
    const auto refused = Discover(discovery, url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().message, "server_url is missing a scheme. Run: drav config set server_url https://<host>");
  }
  // A plain http URL to a remote host yields no token URL, and here that is an empty result and
  // not an error.
  EXPECT_EQ(RunOn(io_, discovery.MachineTokenUrlAsync("http://192.0.2.1", Root(), {})), std::nullopt);
  // Neither the refusals nor the lookup above left a cache file behind.
  EXPECT_FALSE(std::filesystem::exists(AuthProviderCache::StorePath(Root())));
}

TEST_F(AuthProviderDiscoveryTest, ACorruptCacheIsAMissAndIsReplaced) {
  HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.body = R"({"provider":"github"})"}; });
  // Nothing has been cached yet in this test, and opening a file for writing does not create its
  // directory.
  std::filesystem::create_directories(root_ / "cache");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // lookup reads them.
  std::ofstream(AuthProviderCache::StorePath(Root())) << "\x01garbage";
  AuthProviderDiscovery discovery(Factory(), clock_);
  const std::string url = server.Url("/").substr(0, server.Url("/").size() - 1);
  EXPECT_EQ(Discover(discovery, url).value(), "github");
  // Compares the whole file, so none of the old bytes may remain. The server sent no
  // machine_token_url, and that is written as null.
  EXPECT_EQ(CacheText(), R"({")" + url + R"(":{"provider":"github","fetched_at":1700000000,"machine_token_url":null}})");
}

}  // namespace
}  // namespace drav
