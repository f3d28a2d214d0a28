/*
 * Checks how a machine credential is read, which token endpoint it may be sent to, and how the
 * minted tokens are cached and presented. The first tests are plain tables over MachineAuth and
 * need no server. The later ones go through MintHarness, which ties a provider to a loopback
 * server that counts mints and to a clock moved by hand. Reuse shows as a mint count that stays
 * put, and expiry is reached by advancing the clock.
 */
#include "core/auth/machine_credentials.h"

#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"
#include "tests/support/transport_http_clients.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing::RunOn;
using testing_support::ManualClock;
using test_server::kClientCredentialsPath;
using test_server::TestHubServer;

const std::string kDash = "\u2014";

// Blank values count as unset: two blanks give neither a credential nor a problem, while one blank
// half is reported as missing. What remains is trimmed, so " id " becomes "id".
TEST(MachineAuthTest, ReadsThePairOrNamesTheMissingHalf) {
  struct Case {
    std::optional<std::string> id, secret;
    std::optional<MachineCredential> credential;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"  ", "\t", std::nullopt, std::nullopt},
      {std::nullopt, "s", std::nullopt,
       "DRAV_CLIENT_SECRET is set but DRAV_CLIENT_ID is not " + kDash + " a machine needs both."},
      {"id", " ", std::nullopt,
       "DRAV_CLIENT_ID is set but DRAV_CLIENT_SECRET is not " + kDash + " a machine needs both."},
      {" id ", " secret\n", MachineCredential{"id", "secret"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [credential, problem] = MachineAuth{c.id, c.secret, std::nullopt}.TryRead();
    EXPECT_EQ(credential, c.credential) << c.id.value_or("(none)");
    EXPECT_EQ(problem, c.problem) << c.id.value_or("(none)");
  }
}

// The override comes first, then the advertised URL, then the default. An advertised URL of blanks
// falls through to the default. Plain http passes for loopback hosts alone. A refusal for the
// scheme quotes just scheme and host, so /secret/path?q=1 does not reach the text.
TEST(MachineAuthTest, ChoosesAndChecksTheTokenEndpoint) {
  struct Case {
    std::optional<std::string> override_url, advertised;
    std::optional<std::string> endpoint, problem;
  };
  const std::string https = "https://id.example/oauth2/token";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::string(kDefaultMachineTokenUrl), std::nullopt},
      {std::nullopt, "  ", std::string(kDefaultMachineTokenUrl), std::nullopt},
      {std::nullopt, " " + https + " ", https, std::nullopt},
      {" http://127.0.0.5:81/t ", https, "http://127.0.0.5:81/t", std::nullopt},
      {std::nullopt, "http://localhost:9/t", "http://localhost:9/t", std::nullopt},
      // An empty override still wins, and is refused.
      {"", https, std::nullopt, "DRAV_WORKOS_TOKEN_URL is not a valid absolute URL ()."},
      {std::nullopt, "http://id.example/secret/path?q=1", std::nullopt,
       "The server's machine_token_url must be https (or http on loopback for testing) " + kDash +
           " refusing to send a machine credential to http://id.example."},
      {"ftp://files.example/t", std::nullopt, std::nullopt,
       "DRAV_WORKOS_TOKEN_URL must be https (or http on loopback for testing) " + kDash +
           " refusing to send a machine credential to ftp://files.example."},
  };
  for (const Case& c : cases) {
    const MachineAuth machine{"id", "secret", c.override_url};
    const auto [endpoint, problem] = machine.TryResolveTokenUrl(c.advertised);
    EXPECT_EQ(endpoint, c.endpoint) << c.advertised.value_or("(none)");
    EXPECT_EQ(problem, c.problem) << c.advertised.value_or("(none)");
  }
}

// The whole text is compared, so a value that slipped into the output would fail the test. An
// override of two blanks prints as unset.
TEST(MachineAuthTest, PrintsOnlyWhetherEachValueIsSet) {
  const MachineAuth machine{"client-7", "very-secret", "  "};
  std::ostringstream printed;
  printed << machine;
  EXPECT_EQ(printed.str(), "MachineAuth { ClientId = set, ClientSecret = set, TokenUrlOverride = unset }");
  std::ostringstream cached;
  cached << MachineTokenProvider::CachedToken{"tok-secret", "client-7", "https://t", {}};
  EXPECT_EQ(cached.str().find("tok-secret"), std::string::npos);
}

// A provider minting from the loopback test server's token endpoint.
struct MintHarness {
  MintHarness() {
    EXPECT_TRUE(server.Start());
    server.auth().AcceptClientCredentials("machine-1", "secret-1");
  }
  std::string TokenUrl() const { return server.base_url() + std::string(kClientCredentialsPath); }
  // Leaving out advertised means the test server's own endpoint, so the built-in default URL
  // cannot be reached through this helper.
  Result<MachineTokenResult> Get(const MachineCredential& credential, std::optional<std::string> rejected = {},
                                 std::optional<std::string> advertised = {}) {
    return RunOn(io, provider.GetTokenAsync(*workos, credential, std::move(rejected), {},
                                            advertised ? advertised : TokenUrl()));
  }
  size_t Mints() { return server.auth().Count(kClientCredentialsPath); }

  // The order matters: the transport needs io, the WorkOS client needs factory and clock, and the
  // provider needs clock. Destruction runs the other way round.
  TestHubServer server;
  boost::asio::io_context io;
  ManualClock clock{std::chrono::system_clock::time_point(1'000'000s)};
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  Shared<HttpClientFactory> factory = MakeShared<testing_support::TransportHttpClients>(transport);
  std::shared_ptr<WorkOSClient> workos = std::make_shared<WorkOSClient>(factory, clock);
  MachineTokenProvider provider{MachineAuth{"machine-1", "secret-1", std::nullopt}, clock};
  MachineCredential credential{"machine-1", "secret-1"};
};

TEST(MachineTokenProviderTest, TenSimultaneousFirstCallsMintOnce) {
  MintHarness h;
  std::vector<std::optional<std::string>> tokens(10);
  int finished = 0;
  // co_spawn only queues the work; nothing runs before io.run(). All ten calls are thus pending
  // together on one thread, and the later ones ask while the first still awaits its mint. The
  // vector has its full size beforehand, so the captured references stay valid.
  for (auto& token : tokens) {
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
          auto result = co_await h.provider.GetTokenAsync(*h.workos, h.credential, {}, {}, h.TokenUrl());
          if (result) token = result->token;
          ++finished;
        },
        testing_support::FailTestOnException{"GetTokenAsync"});
  }
  h.io.run();
  EXPECT_EQ(finished, 10);
  EXPECT_EQ(h.Mints(), 1u);
  ASSERT_TRUE(tokens[0].has_value());
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
}

TEST(MachineTokenProviderTest, HandsOutATokenOnlyWhileMoreThanAMinuteRemains) {
  struct Case {
    std::optional<int> expires_in;
    std::chrono::seconds reused_until;  // the last moment the first token is handed out
  };
  // With a lifetime of 3600 s, 61 s remain after 3539 s and the token is reused; one second more
  // leaves 60 and a new one is minted. A lifetime of 0 or none acts as 300 s: 300 - 239 = 61.
  for (const Case& c : {Case{3600, 3539s}, Case{0, 239s}, Case{std::nullopt, 239s}}) {
    MintHarness h;
    h.server.auth().SetMachineTokenLifetime(c.expires_in);
    const auto first = h.Get(h.credential);
    ASSERT_TRUE(first && first->token) << (first ? first->problem.value_or("") : first.error().message);
    h.clock.Advance(c.reused_until);
    EXPECT_EQ(h.Get(h.credential)->token, first->token);
    EXPECT_EQ(h.Mints(), 1u);
    h.clock.Advance(1s);  // exactly 60 s left: not handed out
    const auto second = h.Get(h.credential);
    EXPECT_NE(second->token, first->token);
    EXPECT_EQ(h.Mints(), 2u);
  }
}

TEST(MachineTokenProviderTest, RotatesOnlyTheTokenThatWasRejected) {
  MintHarness h;
  const std::string first = *h.Get(h.credential)->token;
  // The rejected token equals the one in the slot, so a new one is minted and stored. Had the slot
  // held another token, that one would be returned without a mint, as the next call shows.
  const std::string second = *h.Get(h.credential, first)->token;
  EXPECT_NE(second, first);
  EXPECT_EQ(h.Mints(), 2u);
  // A late report of the first token's rejection hands out the newer one.
  EXPECT_EQ(h.Get(h.credential, first)->token, second);
  EXPECT_EQ(h.Mints(), 2u);
  EXPECT_EQ(h.provider.Slot()->token, second);
}

TEST(MachineTokenProviderTest, KeepsTokensApartAndSurvivesAFailedMint) {
  MintHarness h;
  const std::string first = *h.Get(h.credential)->token;
  // Another endpoint never shares the token.
  const auto elsewhere = h.Get(h.credential, std::nullopt, h.server.base_url() + "/other/oauth2/token");
  EXPECT_EQ(h.Mints(), 1u) << "the other path is no token endpoint of the test server";
  EXPECT_FALSE(elsewhere->token.has_value());
  EXPECT_TRUE(elsewhere->problem.has_value());
  // The failed mint left the slot alone.
  EXPECT_EQ(h.Get(h.credential)->token, first);
  // A refused credential gives the mint's problem; the slot is unchanged.
  const auto refused = h.Get(MachineCredential{"machine-2", "wrong"});
  // The slot holds a token of machine-1, which must not serve another credential. The 401 comes
  // back as a problem inside a successful Result, not as an error.
  EXPECT_FALSE(refused->token.has_value());
  EXPECT_NE(refused->problem->find("HTTP 401"), std::string::npos);
  EXPECT_EQ(h.provider.Slot()->token, first);
}

TEST(MachineTokenProviderTest, NeverSendsTheSecretToAnEndpointItRefuses) {
  MintHarness h;
  const auto refused = h.Get(h.credential, std::nullopt, "http://192.0.2.1/token");
  EXPECT_FALSE(refused->token.has_value());
  EXPECT_EQ(refused->problem, "The server's machine_token_url must be https (or http on loopback for testing) " +
                                  kDash + " refusing to send a machine credential to http://192.0.2.1.");
  EXPECT_EQ(h.Mints(), 0u);
}

TEST(MachineCredentialsTest, PresentsTheTokenOrTheProblem) {
  MintHarness h;
  // The aliasing constructor with an empty owner gives a shared_ptr that points at the harness's
  // provider without owning it. Nothing is deleted when it goes, so h must outlive both
  // MachineCredentials; it does, being declared first.
  auto provider = std::shared_ptr<MachineTokenProvider>(std::shared_ptr<void>(), &h.provider);
  MachineCredentials good(provider, h.workos, h.credential, h.TokenUrl());
  const auto state = RunOn(h.io, good.ResolveAsync({}));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, AuthStatus::kOk);
  ASSERT_TRUE(state->bearer.has_value());
  // The bearer just resolved is passed as the rejected one. It matches the slot, which forces a
  // new mint.
  const auto rotated = RunOn(h.io, good.RotateAsync(state->bearer, {}));
  EXPECT_NE(rotated->bearer, state->bearer);

  // Shares the provider, whose slot by now holds a good token of machine-1.
  MachineCredentials bad(provider, h.workos, MachineCredential{"machine-2", "wrong"}, h.TokenUrl());
  const auto refused = RunOn(h.io, bad.ResolveAsync({}));
  EXPECT_EQ(refused->status, AuthStatus::kNotAuthenticated);
  EXPECT_FALSE(refused->bearer.has_value());
  EXPECT_TRUE(refused->problem.has_value());
}

}  // namespace
}  // namespace drav
