// The bearer a running daemon presents to its server's hub, from machine
// credentials in its environment or the profile's stored sign-in.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using test_server::kClientCredentialsPath;
using test_server::kDiscoveryPath;
using test_server::kServerRefreshPath;
using test_server::ServerRecords;
using test_server::TestHubServer;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;

class DaemonCredentialsTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-1", "secret-1");
  }

  DaemonProcessOptions Options(std::map<std::string, std::optional<std::string>> extra) const {
    extra["DRAV_URL"] = server_.base_url();
    return {.args = {"--name", "creds"}, .env = IsolatedDaemonEnvironment(root_, extra), .new_session = true};
  }

  // The Authorization headers of the first `count` negotiations.
  std::vector<std::string> Negotiations(size_t count) const {
    EXPECT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return r.negotiations.size() >= count; }, 30s));
    std::vector<std::string> headers;
    for (const auto& record : server_.Records().negotiations) headers.push_back(record.authorization);
    headers.resize(std::min(headers.size(), count));
    return headers;
  }

  void WriteTokens(std::string_view access_token, std::string_view expires_at) const {
    std::filesystem::create_directories(root_ / "config" / "tokens");
    std::ofstream(root_ / "config" / "tokens" / "default.json")
        << R"({"access_token":")" << access_token << R"(","expires_at":")" << expires_at
        << R"(","github_username":"octo","provider":"GitHubApp","server_url":")" << server_.base_url() << R"("})";
  }

  TestHubServer server_;
};

TEST_F(DaemonCredentialsTest, AMachinePairMintsOnceAndEveryHubConnectionCarriesTheToken) {
  server_.auth().RequireKnownBearer(true);
  DaemonProcess daemon(Options({{"DRAV_CLIENT_ID", "machine-1"}, {"DRAV_CLIENT_SECRET", " secret-1 "}}));
  const auto headers = Negotiations(1);
  ASSERT_EQ(headers.size(), 1u);
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshakes >= 1; }, 30s)) << daemon.Text();
  EXPECT_EQ(server_.Records().negotiations[0].status, 200);
  EXPECT_TRUE(headers[0].starts_with("Bearer ")) << headers[0];
  // The hub drops the link; the reconnection uses the cached token.
  server_.CloseConnections(std::nullopt, true);
  const auto again = Negotiations(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], headers[0]);
  const auto exchanges = server_.auth().Exchanges();
  size_t mints = 0;
  for (const auto& exchange : exchanges) {
    if (exchange.path != kClientCredentialsPath) continue;
    ++mints;
    EXPECT_EQ(exchange.body, "grant_type=client_credentials&client_id=machine-1&client_secret=secret-1");
  }
  EXPECT_EQ(mints, 1u);
  EXPECT_EQ(daemon.Text().find("secret-1"), std::string::npos) << "the secret is never printed";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0);
}

TEST_F(DaemonCredentialsTest, UnusableMachineSettingsSendNoBearerAndNoSecret) {
  WriteTokens("T1", "2100-01-01T00:00:00+00:00");
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
  };
  const std::vector<Case> cases = {
      {"secret alone, beside a valid token file", {{"DRAV_CLIENT_SECRET", "secret-1"}}},
      {"token endpoint neither https nor loopback",
       {{"DRAV_CLIENT_ID", "machine-1"}, {"DRAV_CLIENT_SECRET", "secret-1"},
        {"DRAV_WORKOS_TOKEN_URL", "http://192.0.2.1/token"}}},
  };
  for (const Case& c : cases) {
    const size_t before = server_.Records().negotiations.size();
    DaemonProcess daemon(Options(c.env));
    const auto headers = Negotiations(before + 1);
    ASSERT_EQ(headers.size(), before + 1) << c.name;
    EXPECT_EQ(headers[before], "") << c.name;
    EXPECT_EQ(server_.auth().Count(kClientCredentialsPath), 0u) << c.name;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(), 0) << c.name;
  }
}

// A server whose discovery names no provider (null) needs no sign-in:
// neither a stored sign-in nor a machine pair is presented to it.
TEST_F(DaemonCredentialsTest, AServerWithANullProviderGetsNoCredential) {
  server_.auth().SetDiscovery({.body = std::string(R"({"provider":null})")});
  WriteTokens("T1", "2100-01-01T00:00:00+00:00");
  DaemonProcess daemon(Options({{"DRAV_CLIENT_ID", "machine-1"}, {"DRAV_CLIENT_SECRET", "secret-1"}}));
  EXPECT_EQ(Negotiations(1).at(0), "") << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Connected and registered as 'creds'")) << daemon.Text();
  EXPECT_EQ(server_.auth().Count(kClientCredentialsPath), 0u);
  EXPECT_GE(server_.auth().Count(kDiscoveryPath), 1u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

TEST_F(DaemonCredentialsTest, StoredSignInGivesTheBearerAndIsRefreshedWhenExpired) {
  server_.auth().SetDiscovery({.provider = "GitHubApp"});
  {
    WriteTokens("T1", "2100-01-01T00:00:00+00:00");
    DaemonProcess daemon(Options({}));
    EXPECT_EQ(Negotiations(1).at(0), "Bearer T1") << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(), 0);
  }
  {
    WriteTokens("T0", "2000-01-01T00:00:00+00:00");
    server_.auth().AcceptServerToken("T0");
    DaemonProcess daemon(Options({}));
    const auto headers = Negotiations(2);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(server_.auth().Count(kServerRefreshPath), 1u);
    EXPECT_TRUE(headers[1].starts_with("Bearer ")) << headers[1];
    EXPECT_NE(headers[1], "Bearer T0");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(), 0);
  }
  EXPECT_GE(server_.auth().Count(kDiscoveryPath), 1u);
}

}  // namespace
}  // namespace drav
