// The bearer a running daemon presents to its server's hub, from machine
// credentials in its environment or the profile's stored sign-in.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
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

// Whether a user with no rights of its own can reach `path`: every folder
// above it searchable by others (a checkout under a 0700 folder is not).
bool OthersCanReach(const std::filesystem::path& path) {
  for (std::filesystem::path dir = path.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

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
       {{"DRAV_CLIENT_ID", "machine-1"},
        {"DRAV_CLIENT_SECRET", "secret-1"},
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

// The machine secret is read once and is then out of reach of every other
// process of the user, a hosted agent included: the daemon is non-dumpable,
// which the kernel shows by giving its /proc entries to root. Run as root,
// the test starts the daemon as nobody so that the ownership tells.
TEST_F(DaemonCredentialsTest, TheDaemonIsNotDumpable) {
  DaemonProcessOptions options = Options({{"DRAV_CLIENT_ID", "machine-1"}, {"DRAV_CLIENT_SECRET", "secret-1"}});
  if (::geteuid() == 0) {
    if (!OthersCanReach(DRAV_DAEMON_BINARY)) {
      GTEST_SKIP() << "run as root, the daemon runs as nobody, which cannot reach " << DRAV_DAEMON_BINARY;
    }
    if (!OthersCanReach(root_)) {
      GTEST_SKIP() << "run as root, the daemon runs as nobody, which cannot reach the test's folder under "
                   << root_.parent_path();
    }
    constexpr uid_t kNobody = 65534;
    options.user = std::make_pair(kNobody, static_cast<gid_t>(kNobody));
    ASSERT_EQ(::chown(root_.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
  DaemonProcess daemon(options);
  // The token was minted with the secret: start-up has read it.
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshakes >= 1; }, 30s)) << daemon.Text();
  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  std::string status;
  {
    std::ifstream in(proc + "/status");
    status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t uid_line = status.find("\nUid:\t");
  ASSERT_NE(uid_line, std::string::npos) << status;
  ASSERT_NE(std::stoul(status.substr(uid_line + 6)), 0u) << "the daemon must run as a user for the test to tell";
  struct stat info {};
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "the daemon is dumpable: its /proc entries belong to its user";
  // Its user cannot read its environment block.
  std::ifstream environ_file(proc + "/environ");
  const std::string block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  if (::geteuid() != 0) EXPECT_EQ(block, "");
}

// Once read, the machine secret is gone from the environment block that
// /proc/<pid>/environ shows, which only root may read of a non-dumpable
// daemon; the daemon's other variables stay in it.
TEST_F(DaemonCredentialsTest, TheMachineSecretLeavesTheEnvironmentBlockAsRoot) {
  DRAV_NEEDS_ROOT("it reads the environment block of a non-dumpable daemon, which only root may");
  DaemonProcess daemon(Options({{"DRAV_CLIENT_ID", "machine-1"}, {"DRAV_CLIENT_SECRET", "secret-1"}}));
  // The token was minted with the secret: start-up has read it.
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshakes >= 1; }, 30s)) << daemon.Text();
  std::ifstream environ_file("/proc/" + std::to_string(daemon.pid()) + "/environ");
  const std::string block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(block.find("DRAV_CLIENT_ID=machine-1"), std::string::npos) << "the block was not read";
  EXPECT_EQ(block.find("secret-1"), std::string::npos);
  EXPECT_EQ(block.find("DRAV_CLIENT_SECRET"), std::string::npos);
}

// Every URL in a log line goes through the one masking: the start-up line
// that names the server shows neither the user information nor a token in
// its query.
TEST_F(DaemonCredentialsTest, TheServerUrlIsMaskedInEveryLogLine) {
  const std::string url = "http://octo:hunter2@127.0.0.1:" + std::to_string(server_.port()) + "/?access_token=tok-42";
  DaemonProcessOptions options = Options({});
  options.env["DRAV_URL"] = url;
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine("starting, connecting to")) << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Connecting to")) << daemon.Text();
  const std::string text = daemon.Text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-42"), std::string::npos) << text;
  EXPECT_NE(text.find("starting, connecting to http://***@127.0.0.1:"), std::string::npos) << text;
}

}  // namespace
}  // namespace drav
