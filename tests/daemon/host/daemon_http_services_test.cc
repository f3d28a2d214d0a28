#include "daemon/host/daemon_http_services.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/brindaval_http_services.h"
#include "core/http/brindaval_server.h"
#include "core/http/observation_header_handler.h"
#include "core/http/server_version_store.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

class DaemonHttpServicesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    config_.config_root = ConfigRoot(root_.string());
    config_.profiles = ProfileContext{};
  }

  LocalRoot Local() const { return LocalRoot{(root_ / "local").string(), root_.string()}; }

  void WriteRegistry(const std::string& text) const {
    std::filesystem::create_directories(root_ / "local");
    std::ofstream(Local().RegistryPath()) << text;
  }

  static std::string Retiring(int port) {
    return R"({"schema": 1, "active": null, "retired": [{"id": "inst-old", "port": )" + std::to_string(port) +
           R"(, "server_url": "http://localhost:)" + std::to_string(port) + R"("}]})";
  }

  std::shared_ptr<BrindavalServer> Register(ServiceCollection& services) {
    EXPECT_EQ(&AddDaemonHttp(services, ConfigRoot(root_.string()), config_, {}, {}), &services);
    return services.Get<BrindavalServer>();
  }

  DaemonConfig config_;
};

TEST_F(DaemonHttpServicesTest, BuildsTheServerOnceOnItsFirstRequest) {
  ServiceCollection services;
  config_.server_url = "https://first.example/";
  const ProfileOverrides overrides{"https://override.example", "work"};
  const MachineAuth machine{"client", "secret", std::nullopt};
  AddDaemonHttp(services, ConfigRoot(root_.string()), config_, overrides, machine);
  EXPECT_EQ(*services.Get<ProfileOverrides>(), overrides);
  EXPECT_EQ(*services.Get<MachineAuth>(), machine);

  // Nothing is built at registration: the server reads the URL as it stands
  // at the first request.
  config_.server_url = "https://drav.example//";
  const std::shared_ptr<BrindavalServer> server = services.Get<BrindavalServer>();
  EXPECT_EQ(server->Url(), "https://drav.example");
  EXPECT_EQ(server->ConfigRoot(), root_);
  EXPECT_TRUE(server->Usable());

  config_.server_url = "https://later.example";
  EXPECT_EQ(services.Get<BrindavalServer>(), server);
  EXPECT_EQ(server->Url(), "https://drav.example");
}

TEST_F(DaemonHttpServicesTest, ClassifiesTheUrlByProfileOrLocalRegistry) {
  const RetiredInstallation retired{"inst-old", 6000, "http://localhost:6000"};
  const LocalInstallation active{"inst-new", 6000, "http://localhost:6000", "1.0"};
  struct Case {
    std::string name;
    LocalEndpointClass profile_endpoint;
    std::optional<std::string> registry;  // with a local root when set
    bool refused;
    bool local_installation;
  };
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
    std::filesystem::remove_all(root_ / "local");
    config_.server_url = "http://localhost:6000/";
    config_.profiles = ProfileContext{.resolved = {.endpoint = c.profile_endpoint}};
    config_.local_root.reset();
    if (c.registry) {
      WriteRegistry(*c.registry);
      config_.local_root = Local();
    }
    ServiceCollection services;
    const std::shared_ptr<BrindavalServer> server = Register(services);
    EXPECT_EQ(server->Refusal().has_value(), c.refused) << c.name;
    EXPECT_EQ(server->Usable(), !c.refused) << c.name;
    EXPECT_EQ(server->IsLocalInstallation(), c.local_installation) << c.name;
  }

  config_.local_root = Local();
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
  HttpClientFactory Clients(ServiceCollection& services, bool credentials = false) {
    services.AddInstance(std::shared_ptr<boost::asio::io_context>(std::shared_ptr<void>(), &io_));
    Register(services);
    if (!credentials) services.AddInstance<ICredentialSource>(NoCredentials::Instance());
    return *services.Get<HttpClientFactory>();
  }

  Result<HttpResponse> Get(const HttpClient& client, const std::string& url) {
    return RunOn(io_, client.GetAsync(url, {}));
  }

  HttpTestServer server_{[](const ReceivedRequest&) {
    return TestResponse{.headers = {{std::string(kServerVersionHeader), "9.8.7"}}, .body = "pong"};
  }};
  boost::asio::io_context io_;
};

TEST_F(DaemonHttpClientsTest, NamedClientsCarryTheirChains) {
  Profile quiet;
  quiet.update_check = false;
  config_.profiles = ProfileContext{.resolved = {.profile = quiet}};
  config_.server_url = server_.Url("/");
  config_.local_root = Local();  // no registry: every URL is ordinary
  ServiceCollection services;
  const HttpClientFactory clients = Clients(services);

  const HttpClient background = clients(kBackgroundClientName);
  EXPECT_EQ(clients(kBackgroundClientName), background) << "one chain per name";
  const Result<HttpResponse> answer = Get(background, server_.Url("/api/ping"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "pong");
  EXPECT_EQ(ServerVersionStore::Get(server_.Url("/"), root_), "9.8.7");

  ASSERT_TRUE(Get(clients(kLoopbackClientName), server_.Url("/local")).has_value());
  const std::vector<ReceivedRequest> received = server_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Header(kUpdateCheckHeader), "off");
  EXPECT_EQ(received[1].Header(kUpdateCheckHeader), std::nullopt) << "the loopback lane has no handlers";

  EXPECT_THROW(clients("brindaval-unknown"), std::invalid_argument);

  EXPECT_EQ(services.Get<IBrindavalHttpClient>()->ForBackground(), background);
}

TEST_F(DaemonHttpClientsTest, ARefusedServerIsNeverContactedOnTheServerLanes) {
  WriteRegistry(Retiring(server_.port()));
  config_.server_url = "http://localhost:" + std::to_string(server_.port());
  config_.local_root = Local();
  ServiceCollection services;
  const HttpClientFactory clients = Clients(services);

  for (std::string_view name :
       {kBackgroundClientName, kHookClientName, kMemoryClientName, kAnonymousClientName, kBearerClientName}) {
    const Result<HttpResponse> refused = Get(clients(name), server_.Url("/api/ping"));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().code, reason::kRefusedDestination) << name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace drav
