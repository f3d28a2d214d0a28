/*
 * Registers the daemon's HTTP services in a container, resolves them again and checks the
 * resulting objects and the requests they really send to loopback servers. The base fixture
 * supplies the configuration and a local installation registry; one derived fixture adds a plain
 * answering server, the other a hub server with machine credentials. Registration builds no server
 * object: the first request for BrindavalServer reads the configuration, so a test must finish
 * setting config_ before that. Clients are then fetched by name, and the recorded requests show
 * which lanes add headers, sign in, retry, follow redirects or refuse to send.
 */
#include "daemon/host/daemon_http_services.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/auth/github_oauth_client.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/download_clients.h"
#include "core/http/brindaval_server.h"
#include "core/http/observation_header_handler.h"
#include "core/http/server_version_store.h"
#include "core/http/team_resource_clients.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// The registered services read config_ after registration, so it must outlive the container.
// Containers here are either locals of a test or members of a derived fixture, and both are
// destroyed before this base part.
class DaemonHttpServicesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    config_.paths.config_root = ConfigRoot(root_.string());
    config_.start.profiles = ProfileContext{};
  }

  LocalRoot Local() const { return LocalRoot{(root_ / "local").string(), root_.string()}; }

  // An output stream does not create parent directories, hence the first step. Tests pair this
  // with setting config_.paths.local_root to Local(), which points at the same file.
  void WriteRegistry(const std::string& text) const {
    std::filesystem::create_directories(root_ / "local");
    std::ofstream(Local().RegistryPath()) << text;
  }

  static std::string Retiring(int port) {
    return R"({"schema": 1, "active": null, "retired": [{"id": "inst-old", "port": )" + std::to_string(port) +
           R"(, "server_url": "http://localhost:)" + std::to_string(port) + R"("}]})";
  }

  // Resolving the server here builds it at once, so the URL, profile and local root have to be in
  // config_ before this is called. The address comparison checks that registration returns the
  // collection it was given.
  std::shared_ptr<BrindavalServer> Register(ServiceCollection& services) {
    EXPECT_EQ(&AddDaemonHttp(services, ConfigRoot(root_.string()), config_, {}, {}), &services);
    return services.Get<BrindavalServer>();
  }

  DaemonConfig config_;
};

// The URL changes twice, once between registration and the first request and once after it. Only
// the first change may show in the server.
TEST_F(DaemonHttpServicesTest, BuildsTheServerOnceOnItsFirstRequest) {
  ServiceCollection services;
  config_.hub.server_url = "https://first.example/";
  const ProfileOverrides overrides{"https://override.example", "work"};
  const MachineAuth machine{"client", "secret", std::nullopt};
  AddDaemonHttp(services, ConfigRoot(root_.string()), config_, overrides, machine);
  EXPECT_EQ(*services.Get<ProfileOverrides>(), overrides);
  EXPECT_EQ(*services.Get<MachineAuth>(), machine);

  // Nothing is built at registration: the server reads the URL as it stands
  // at the first request.
  config_.hub.server_url = "https://drav.example//";
  const std::shared_ptr<BrindavalServer> server = services.Get<BrindavalServer>();
  // Both trailing slashes of the configured URL are gone.
  EXPECT_EQ(server->Url(), "https://drav.example");
  EXPECT_EQ(server->ConfigRoot(), root_);
  EXPECT_TRUE(server->Usable());

  config_.hub.server_url = "https://later.example";
  // The same object comes back, which is why the later URL has no effect on it.
  EXPECT_EQ(&services.Get<BrindavalServer>().get(), server.get());
  EXPECT_EQ(server->Url(), "https://drav.example");
}

TEST_F(DaemonHttpServicesTest, ClassifiesTheUrlByProfileOrLocalRegistry) {
  // Both installations use port 6000, the port of the URL under test, so the outcome depends on
  // the retired or active state and not on a mismatch of addresses.
  const RetiredInstallation retired{"inst-old", 6000, "http://localhost:6000"};
  const LocalInstallation active{"inst-new", 6000, "http://localhost:6000", "1.0"};
  struct Case {
    std::string name;
    LocalEndpointClass profile_endpoint;
    std::optional<std::string> registry;  // with a local root when set
    bool refused;
    bool local_installation;
  };
  // In the last row the registry retires port 6001 while the URL uses 6000, so nothing matches and
  // the server stays usable. The active row gives the profile a retired endpoint on purpose, to
  // show that the registry overrules it.
  const Case cases[] = {
      {"profile: retired", RetiredEndpoint{retired}, std::nullopt, true, false},
      {"profile: undetermined", UndeterminedEndpoint{"unreadable"}, std::nullopt, true, false},
      {"profile: local installation", LocalEndpoint{active}, std::nullopt, false, true},
      {"profile: ordinary", OrdinaryEndpoint{}, std::nullopt, false, false},
      // With a local root the registry decides, whatever the profile carries.
      {"registry: retired", OrdinaryEndpoint{}, Retiring(6000), true, false},
      {"registry: active", RetiredEndpoint{retired},
       R"({"schema": 1, "active": {"id": "inst-new", "port": 6000, "server_url": "http://localhost:6000",)"
       R"( "version": "1.0"}, "retired": []})",
       false, true},
      {"registry: another port retired", OrdinaryEndpoint{}, Retiring(6001), false, false},
  };
  for (const Case& c : cases) {
    // The registry file and the local root are both cleared, or a profile row could be decided by
    // a registry left from an earlier one.
    std::filesystem::remove_all(root_ / "local");
    // The trailing slash is deliberate: the registry stores the address without it, and the two
    // must still match.
    config_.hub.server_url = "http://localhost:6000/";
    config_.start.profiles = ProfileContext{.resolved = {.endpoint = c.profile_endpoint}};
    config_.paths.local_root.reset();
    if (c.registry) {
      WriteRegistry(*c.registry);
      config_.paths.local_root = Local();
    }
    // A fresh collection is needed for each row because a collection keeps the server it built
    // first, along with that server's classification.
    ServiceCollection services;
    const std::shared_ptr<BrindavalServer> server = Register(services);
    EXPECT_EQ(server->Refusal().has_value(), c.refused) << c.name;
    EXPECT_EQ(server->Usable(), !c.refused) << c.name;
    EXPECT_EQ(server->IsLocalInstallation(), c.local_installation) << c.name;
  }

  config_.paths.local_root = Local();
  WriteRegistry(Retiring(6000));
  ServiceCollection services;
  EXPECT_EQ(Register(services)->Refusal(),
            "http://localhost:6000/ belonged to the local installation inst-old, which was removed with drav local "
            "uninstall --purge; nothing is sent to it. Point the profile at a server with drav setup.");
}

class DaemonHttpClientsTest : public DaemonHttpServicesTest {
 protected:
  // Without credentials unless `credentials` is set: the registered source
  // would first ask the server how it signs people in.
  Shared<HttpClientFactory> Clients(ServiceCollection& services, bool credentials = false) {
    // The clients and RunOn have to use the same context, since RunOn is what drives a request to
    // its end. This goes in before the factory is resolved.
    services.AddInstance(Unowned(io_));
    Register(services);
    // Registered after AddDaemonHttp's own source so that this one takes its place, and before the
    // factory is requested.
    if (!credentials) services.AddInstance<ICredentialSource>(MakeShared<NoCredentials>());
    return services.Get<HttpClientFactory>();
  }

  Result<HttpResponse> Get(const HttpClient& client, const std::string& url) {
    return RunOn(io_, client.GetAsync(url, {}));
  }

  // It answers any path alike, with a version header on each answer, so tests can use made-up
  // paths and tell requests apart by their target.
  HttpTestServer server_{[](const ReceivedRequest&) {
    return TestResponse{.headers = {{std::string(kServerVersionHeader), "9.8.7"}}, .body = "pong"};
  }};
  boost::asio::io_context io_;
};

// Two requests go to the same server, one on the background lane and one on the loopback lane, and
// the headers that arrived are compared.
TEST_F(DaemonHttpClientsTest, NamedClientsCarryTheirChains) {
  Profile quiet;
  // Switching the update check off makes the server lanes send an "off" header. That header serves
  // these tests as the visible sign that a request went through the server's handlers.
  quiet.update_check = false;
  config_.start.profiles = ProfileContext{.resolved = {.profile = quiet}};
  config_.hub.server_url = server_.Url("/");
  config_.paths.local_root = Local();  // no registry: every URL is ordinary
  ServiceCollection services;
  const Shared<HttpClientFactory> clients = Clients(services);

  const HttpClient background = clients->Make(kBackgroundClientName);
  EXPECT_EQ(clients->Make(kBackgroundClientName), background) << "one chain per name";
  const Result<HttpResponse> answer = Get(background, server_.Url("/api/ping"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "pong");
  // The version was taken from the header of the ping answer and stored under the server's URL and
  // the configuration root; nothing in the test writes it.
  EXPECT_EQ(ServerVersionStore::Get(server_.Url("/"), root_), "9.8.7");

  ASSERT_TRUE(Get(clients->Make(kLoopbackClientName), server_.Url("/local")).has_value());
  const std::vector<ReceivedRequest> received = server_.requests();
  ASSERT_EQ(received.size(), 2u);
  // Requests are recorded in order of arrival: index 0 is the background ping, index 1 the
  // loopback request.
  EXPECT_EQ(received[0].Header(kUpdateCheckHeader), "off");
  EXPECT_EQ(received[1].Header(kUpdateCheckHeader), std::nullopt) << "the loopback lane has no handlers";

  // Every name has its chain, made under that name.
  for (const HttpClientName name : kHttpClientNames) {
    EXPECT_EQ(clients->Make(name).name(), HttpClientNameText(name));
  }

  // The typed client's background lane is the very chain the factory hands out under that name,
  // not a second one.
  EXPECT_EQ(services.Get<IBrindavalHttpClient>()->ForBackground(), background);
}

// The server is running and would answer, so an empty request list shows that the refusal came
// before anything was sent, and not that the server could not be reached.
TEST_F(DaemonHttpClientsTest, ARefusedServerIsNeverContactedOnTheServerLanes) {
  WriteRegistry(Retiring(server_.port()));
  // Written with the host name localhost because that is how the registry entry spells the retired
  // address.
  config_.hub.server_url = "http://localhost:" + std::to_string(server_.port());
  config_.paths.local_root = Local();
  ServiceCollection services;
  const Shared<HttpClientFactory> clients = Clients(services);

  for (const HttpClientName name :
       {kBackgroundClientName, kHookClientName, kMemoryClientName, kAnonymousClientName, kBearerClientName}) {
    const Result<HttpResponse> refused = Get(clients->Make(name), server_.Url("/api/ping"));
    ASSERT_FALSE(refused.has_value()) << HttpClientNameText(name);
    EXPECT_EQ(refused.error().code, HttpReason::kRefusedDestination) << HttpClientNameText(name);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DaemonHttpClientsTest, RegistersTheResourceAndSignInClients) {
  Profile quiet;
  quiet.update_check = false;
  config_.start.profiles = ProfileContext{.resolved = {.profile = quiet}};
  config_.hub.server_url = server_.Url("/");
  ServiceCollection services;
  Clients(services);
  services.AddInstance<ICredentialSource>(MakeShared<NoCredentials>());

  const std::shared_ptr<IBrindavalHttpClient> http = services.Get<IBrindavalHttpClient>();
  const std::shared_ptr<BrindavalServer> server = services.Get<BrindavalServer>();
  const std::shared_ptr<Clock> clock = services.Get<Clock>();
  // The cast to the concrete class gives access to the collaborators it was built with. It yields
  // null if another implementation is registered, which the assertion stops on.
  const auto passes = dynamic_cast<PassesApi*>(&services.Get<IPassesApi>().get());
  ASSERT_NE(passes, nullptr);
  // Comparing addresses shows that the client shares the container's objects; an equal copy would
  // not pass.
  EXPECT_EQ(&passes->http().get(), http.get());
  EXPECT_EQ(passes->server(), server);
  EXPECT_EQ(passes->time(), clock);
  EXPECT_EQ(&services.Get<IPassesApi>().get(), &services.Get<IPassesApi>().get()) << "one shared instance";
  const auto review = dynamic_cast<ReviewApi*>(&services.Get<IReviewApi>().get());
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->server(), server);
  EXPECT_EQ(review->time(), nullptr) << "the review client is built without the clock";
  // For the remaining clients it is enough that they resolve: a dependency that cannot be provided
  // would throw here.
  EXPECT_NO_THROW(services.Get<ISessionsApi>());
  EXPECT_NO_THROW(services.Get<ITrajectoryApi>());
  EXPECT_NO_THROW(services.Get<IProjectsApi>());
  EXPECT_NO_THROW(services.Get<IRepositoriesApi>());
  EXPECT_NO_THROW(services.Get<IFeedbackApi>());
  EXPECT_NO_THROW(services.Get<IArtefactsApi>());
  EXPECT_NO_THROW(services.Get<ISharingApi>());
  EXPECT_NO_THROW(services.Get<IMachinesApi>());

  // The sign-in clients have their own lanes, without the server's handlers.
  const auto proxy = dynamic_cast<AuthProxyClient*>(&services.Get<IAuthProxyClient>().get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->http().name(), HttpClientNameText(kAuthProxyClientName));
  EXPECT_EQ(proxy->time(), clock);
  const auto provisioning = services.Get<TenantProvisioningClient>();
  EXPECT_EQ(provisioning->http().name(), HttpClientNameText(kTenantProvisioningClientName));
  // The update check is off in this profile, so a lane with the server's handlers would send the
  // "off" header. Its absence from both requests below shows that these lanes lack them.
  ASSERT_TRUE(Get(proxy->http(), server_.Url("/proxy")).has_value());
  ASSERT_TRUE(Get(provisioning->http(), server_.Url("/provision")).has_value());
  for (const ReceivedRequest& received : server_.requests()) {
    EXPECT_EQ(received.Header(kUpdateCheckHeader), std::nullopt) << received.target;
  }
}

// The whole composition against the loopback test server, signed in as a
// machine: discovery, one mint, the bearer on every server lane, and the 401
// recovery where the table puts it.
TEST_F(DaemonHttpClientsTest, ForeignClientsSendTheirOwnHeadersAndFollowRedirectsOnlyWithoutSecrets) {
  Profile quiet;
  quiet.update_check = false;
  config_.start.profiles = ProfileContext{.resolved = {.profile = quiet}};
  config_.hub.server_url = server_.Url("/");
  // A second server, distinct from the configured one, stands for a foreign host. Its /moved path
  // redirects to the relative address /final, which the client has to resolve against the
  // request's own URL.
  HttpTestServer hops([](const ReceivedRequest& request) {
    if (request.target == "/moved") return TestResponse{.status = 302, .headers = {{"Location", "/final"}}};
    return TestResponse{.body = "arrived"};
  });
  ServiceCollection services;
  const Shared<HttpClientFactory> clients = Clients(services);

  // follows says whether a redirect is followed inside the client; download_agent says whether the
  // client puts its own User-Agent on requests that have none.
  struct Case {
    HttpClientName name;
    bool follows;
    bool download_agent;
  };
  const Case cases[] = {
      {kNpmRegistryClientName, true, true},
      {kReleaseClientName, true, true},
      {kBundleClientName, true, true},
      // These post secrets: a 3xx reaches the caller.
      {kGitHubClientName, false, false},
      {kWorkOSClientName, false, false},
  };
  for (const Case& c : cases) {
    // The server's request list grows over all rows, so the count from before marks where this
    // row's requests begin.
    const size_t before = hops.requests().size();
    const Result<HttpResponse> answer = Get(clients->Make(c.name), hops.Url("/moved"));
    ASSERT_TRUE(answer.has_value()) << HttpClientNameText(c.name) << ": " << answer.error().message;
    // A following client makes two requests and ends with 200 at /final. The others make one and
    // hand back the 302, still at /moved.
    EXPECT_EQ(answer->status, c.follows ? 200 : 302) << HttpClientNameText(c.name);
    EXPECT_EQ(answer->request_url, hops.Url(c.follows ? "/final" : "/moved")) << HttpClientNameText(c.name);
    const std::vector<ReceivedRequest> received = hops.requests();
    ASSERT_EQ(received.size(), before + (c.follows ? 2 : 1)) << HttpClientNameText(c.name);
    // The headers are checked on both hops, since a followed redirect is a new request that could
    // lose the agent.
    for (size_t i = before; i < received.size(); ++i) {
      if (c.download_agent)
        EXPECT_EQ(received[i].Header("User-Agent"), "drav-cli") << HttpClientNameText(c.name) << " hop " << i;
      EXPECT_EQ(received[i].Header(kUpdateCheckHeader), std::nullopt)
          << HttpClientNameText(c.name) << ": not a server lane";
    }
  }

  // A caller's own User-Agent is kept.
  HttpRequest request;
  request.url = hops.Url("/final");
  request.headers.Add("User-Agent", "drav-cli/installer");
  ASSERT_TRUE(RunOn(io_, clients->Make(kReleaseClientName).SendAsync(request, {})).has_value());
  const std::vector<ReceivedRequest> received = hops.requests();
  EXPECT_EQ(received.back().Header("User-Agent"), "drav-cli/installer");
  // Looking a header up by name would not reveal a second User-Agent added beside the caller's, so
  // the occurrences are counted.
  size_t agents = 0;
  for (const auto& [name, value] : received.back().headers) agents += name == "User-Agent" ? 1 : 0;
  EXPECT_EQ(agents, 1u);

  // Each typed client is one shared instance over its own named client.
  EXPECT_EQ(&services.Get<DravReleaseClient>().get(), &services.Get<DravReleaseClient>().get());
  EXPECT_EQ(services.Get<DravReleaseClient>()->http(), clients->Make(kReleaseClientName));
  EXPECT_EQ(services.Get<LocalBundleClient>()->http(), clients->Make(kBundleClientName));
  EXPECT_EQ(services.Get<NpmRegistryClient>()->http(), clients->Make(kNpmRegistryClientName));
  EXPECT_EQ(services.Get<NpmRegistryClient>()->registry_url(), HostsSettings::kPublicNpmRegistry);
  // The registry client must use the container's clock, not one of its own, so the addresses are
  // compared.
  EXPECT_EQ(services.Get<NpmRegistryClient>()->time().get(), &services.Get<Clock>().get());
  EXPECT_EQ(services.Get<GitHubOAuthClient>()->http(), clients->Make(kGitHubClientName));
}

// Unlike the fixture above, this one keeps the registered credential source. A request therefore
// goes through discovery and a client-credentials mint before it carries a bearer, and the hub
// server's counters and records show how often that happened.
class ComposedCredentialsTest : public DaemonHttpServicesTest {
 protected:
  void SetUp() override {
    DaemonHttpServicesTest::SetUp();
    // The server is started before its base URL is read into the configuration.
    ASSERT_TRUE(server_.Start());
    // The same pair is passed to AddDaemonHttp below; the two have to agree for a mint to succeed.
    server_.auth().AcceptClientCredentials("machine-1", "secret-1");
    config_.hub.server_url = server_.base_url();
    services_.AddInstance(Unowned(io_));
    AddDaemonHttp(services_, ConfigRoot(root_.string()), config_, {},
                  MachineAuth{"machine-1", "secret-1", std::nullopt});
  }

  HttpClient Lane(HttpClientName name) { return services_.Get<HttpClientFactory>()->Make(name); }
  Result<HttpResponse> Get(HttpClientName lane, const std::string& path) {
    return RunOn(io_, Lane(lane).GetAsync(server_.base_url() + path, {}));
  }
  // Counts requests to the token path, so it also shows mints whose token was never used.
  size_t Mints() { return server_.auth().Count(test_server::kClientCredentialsPath); }
  // Lists the authorization values of the recorded negotiate requests in order, which lets a test
  // compare tokens between lanes and before and after a rotation.
  std::vector<std::string> Authorizations() const {
    std::vector<std::string> headers;
    for (const auto& record : server_.Records().negotiations) headers.push_back(record.authorization);
    return headers;
  }
  // A negotiate is a request every lane can make: the hub answers it.
  static constexpr std::string_view kNegotiate = "/hubs/sessions/negotiate";
  Result<HttpResponse> Negotiate(HttpClientName lane) {
    HttpRequest request;
    request.method = "POST";
    request.url = server_.base_url() + std::string(kNegotiate);
    request.body = "";
    return RunOn(io_, Lane(lane).SendAsync(request, {}));
  }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  // Declared last so that it is destroyed first: the services refer to io_ and must be gone before
  // the context is.
  ServiceCollection services_;
};

// Runs in three stages that build on each other: one token shared by three lanes, a 401 passed
// through on the hook lane, then a rotation on the background lane. The mint count carries over
// from stage to stage.
TEST_F(ComposedCredentialsTest, LanesCarryTheMintedBearerAndRecoverWhereTheTableSays) {
  server_.auth().RequireKnownBearer(true);
  ASSERT_EQ(Negotiate(kBackgroundClientName)->status, 200);
  ASSERT_EQ(Negotiate(kHookClientName)->status, 200);
  ASSERT_EQ(Negotiate(kMemoryClientName)->status, 200);
  // Three lanes made a request each, yet there was one discovery and one mint, so the token is
  // kept and shared.
  EXPECT_EQ(Mints(), 1u);
  EXPECT_EQ(server_.auth().Count(test_server::kDiscoveryPath), 1u);
  const auto first = Authorizations();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].starts_with("Bearer "));
  EXPECT_EQ(first[1], first[0]);
  EXPECT_EQ(first[2], first[0]);

  // The hook lane hands a 401 back without rotating.
  server_.auth().ScriptUnauthorized(1);
  EXPECT_EQ(Negotiate(kHookClientName)->status, 401);
  EXPECT_EQ(Mints(), 1u);

  // Two requests refused at once both rotate the same token: one mint, and
  // both are sent again with the new token.
  server_.auth().ScriptUnauthorized(2);
  int ok = 0;
  for (int i = 0; i < 2; ++i) {
    // Spawning only queues the work. Neither request starts until io_.run() below, so both are
    // under way together, which two RunOn calls in a row could not achieve. The captured
    // references stay valid because run() returns only when both are finished.
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          HttpRequest request;
          request.method = "POST";
          request.url = server_.base_url() + std::string(kNegotiate);
          request.body = "";
          auto answer = co_await Lane(kBackgroundClientName).SendAsync(request, {});
          if (answer && answer->status == 200) ++ok;
        },
        testing_support::FailTestOnException{"negotiate"});
  }
  // The earlier RunOn calls may have left the context stopped, and then run() would return at once
  // without sending anything.
  io_.restart();
  io_.run();
  EXPECT_EQ(ok, 2);
  // One mint from the first stage plus one for both refused requests. Separate rotations would
  // make it three.
  EXPECT_EQ(Mints(), 2u);
  const auto later = Authorizations();
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(later.size(), 2u);
  EXPECT_NE(later.back(), first[0]);
  // The last two recorded requests carry the same token, and it differs from the first one.
  EXPECT_EQ(later[later.size() - 2], later.back());
}

// The same redirected path is asked on two lanes: the memory lane returns the 302, the background
// lane follows it and ends at a 404.
TEST_F(ComposedCredentialsTest, ARedirectReachesTheCallerOnlyOnTheMemoryLane) {
  server_.auth().SetDiscovery({.provider = "None"});
  test_server::DiscoveryAnswer moved;
  // /auth/config itself is the one route the test server can redirect; the
  // lanes ask it like any other path.
  moved.redirect = "/auth/elsewhere";
  // Must come before the redirect is set. The credential source asks /auth/config for the
  // provider, and its lookup would otherwise meet the redirect meant for the lanes. The 404 shows
  // that the request itself got through to the server.
  ASSERT_EQ(Get(kBackgroundClientName, "/api/ping")->status, 404) << "resolves the provider first";
  server_.auth().SetDiscovery(moved);
  EXPECT_EQ(Get(kMemoryClientName, "/auth/config")->status, 302);
  EXPECT_EQ(Get(kBackgroundClientName, "/auth/config")->status, 404) << "followed to a route nobody serves";
  // Machine credentials are configured in this fixture, so the zero comes from the provider being
  // "None" and not from having nothing to sign in with.
  EXPECT_EQ(Mints(), 0u) << "a server without sign-in gets no credentials";
}

}  // namespace
}  // namespace drav
