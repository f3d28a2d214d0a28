// The built daemon starts while every vendor program on its PATH is held in
// its first answer: a stand-in for each (a script of the test's own) waits
// until the test releases it. The daemon registers with the loopback test
// server, and its control socket answers, while they all still wait; what
// they answer once released is advertised after.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "tests/support/advertised_capabilities.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

// Every name under which the daemon looks for a vendor's program.
constexpr const char* kVendorPrograms[] = {"claude",   "codex", "cursor-agent", "copilot", "gemini", "kiro-cli", "pi",
                                           "opencode", "agy",   "vibe-acp",     "vibe",    "grok",   "muse"};

class StartupProbesDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
    // Each start is logged as "<pid> <program> <arguments>" before it
    // waits; an answer is logged once released.
    for (const char* program : kVendorPrograms) {
      testing_support::WriteVendorFile(root_ / "bin" / program,
                                       "#!/bin/sh\n"
                                       "echo \"$$ $0 $*\" >> '" +
                                           Started() +
                                           "'\n"
                                           "while [ ! -e '" +
                                           Release() +
                                           "' ]; do sleep 0.05; done\n"
                                           "echo \"$0 $*\" >> '" +
                                           (root_ / "answered").string() +
                                           "'\n"
                                           "echo '" +
                                           std::string(program) + " 1.2.3'\n",
                                       true);
    }
  }

  std::string Started() const { return (root_ / "started").string(); }
  std::string Release() const { return (root_ / "release").string(); }

  // The pids of the stand-ins started so far that still run.
  std::vector<pid_t> Waiting() const {
    std::vector<pid_t> waiting;
    std::istringstream lines(testing_support::ReadText(Started()));
    for (std::string line; std::getline(lines, line);) {
      const pid_t pid = std::stoi(line.substr(0, line.find(' ')));
      if (::kill(pid, 0) == 0) waiting.push_back(pid);
    }
    return waiting;
  }

  test_server::TestHubServer server_;
};

// The CLI version the last advertisement gave `vendor` for unattended
// launches; none before one carried it.
std::optional<std::string> AdvertisedVersion(const ServerRecords& records, std::string_view vendor) {
  std::optional<std::string> version;
  for (const boost::json::object& sent : testing_support::Advertisements(records)) {
    const boost::json::value* listed = sent.if_contains("unattended_vendor_capabilities");
    if (listed == nullptr || !listed->is_array()) continue;
    for (const boost::json::value& capability : listed->as_array()) {
      const boost::json::value* name = capability.as_object().if_contains("vendor");
      const boost::json::value* cli = capability.as_object().if_contains("cli_version");
      if (name && name->is_string() && name->as_string() == vendor && cli && cli->is_string()) {
        version = std::string(cli->as_string());
      }
    }
  }
  return version;
}

TEST_F(StartupProbesDaemonTest, RegistersAndAnswersItsSocketWhileEveryVendorProgramWaits) {
  const std::string socket = (root_ / "daemons" / "held-vendors.sock").string();
  DaemonProcess daemon({.args = {"--name", "held-vendors"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                 {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                                                 {"CURSOR_CONFIG_DIR", std::nullopt},
                                                                 {"XDG_CONFIG_HOME", std::nullopt}}),
                        .new_session = true});

  // The control socket answers a hello at once: the daemon is starting, or
  // its control server has taken over already.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(socket); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  testing_support::BlockingControlClient client(socket);
  ASSERT_TRUE(client.Send(FrameType::kHello, R"({"client_name":"test"})"));
  const std::optional<LocalFrame> hello = client.Read();
  ASSERT_TRUE(hello) << daemon.Text();
  if (hello->type == FrameType::kError) {
    EXPECT_EQ(hello->text, "the daemon is starting; try again in a moment");
  } else {
    EXPECT_EQ(hello->type, FrameType::kHelloReply) << hello->text;
  }

  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'held-vendors'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  // The probes started and still wait: nothing has answered.
  EXPECT_FALSE(Waiting().empty()) << testing_support::ReadText(Started()) << daemon.Text();
  EXPECT_FALSE(fs::exists(root_ / "answered"));
  EXPECT_FALSE(AdvertisedVersion(server_.Records(), "claude"));
  testing_support::BlockingControlClient after(socket);
  ASSERT_TRUE(after.Send(FrameType::kHello, R"({"client_name":"test"})"));
  const std::optional<LocalFrame> served = after.Read();
  ASSERT_TRUE(served) << daemon.Text();
  EXPECT_EQ(served->type, FrameType::kHelloReply) << served->text;

  std::ofstream(Release()).put('\n');
  std::optional<std::string> version;
  ASSERT_TRUE(
      server_.WaitFor([&](const ServerRecords& r) { return (version = AdvertisedVersion(r, "claude")).has_value(); },
                      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(*version, "1.2.3");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

// The probes answer after the registration, so their versions go out in a
// capabilities update. A server that answers it with an error, or not at
// all, has not applied it: the daemon warns with the server's error and
// registers again, and that registration carries the versions.
TEST_F(StartupProbesDaemonTest, AnUpdateTheServerFailsOrLeavesUnansweredIsCarriedByARegistration) {
  struct Case {
    const char* label;
    std::optional<test_server::InvocationAnswer> answer;
    std::string warning;
  };
  const Case cases[] = {
      {"error", test_server::InvocationAnswer{.result = std::nullopt, .error = "capabilities store offline"},
       "The server did not apply the capabilities update (capabilities store offline)"},
      {"silent", std::nullopt, "The server did not apply the capabilities update (no answer within 300 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(Release());
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.AnswerInvocations("DaemonUpdateCapabilities",
                             [answer = c.answer](const signalr::HubMessage&) { return answer; });
    const std::string name = std::string("update-") + c.label;
    DaemonProcess daemon(
        {.args = {"--name", name},
         .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                  {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                                  {"DRAV_DEBUG_CAPABILITIES_UPDATE_ANSWER_MS", "300"},
                                                  {"CURSOR_CONFIG_DIR", std::nullopt},
                                                  {"XDG_CONFIG_HOME", std::nullopt}}),
         .new_session = true});
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as '" + name + "'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    ASSERT_FALSE(AdvertisedVersion(server.Records(), "claude"));
    std::ofstream(Release()).put('\n');

    // A registration, not the update, brings the versions to the server.
    const auto registered_version = [](const ServerRecords& records) {
      std::optional<std::string> version;
      for (const auto& m : records.messages) {
        if (m.message.type != signalr::MessageType::kInvocation || m.message.target != "DaemonConnect") continue;
        ServerRecords one;
        one.messages.push_back(m);
        if (auto advertised = AdvertisedVersion(one, "claude")) version = advertised;
      }
      return version;
    };
    EXPECT_TRUE(server.WaitFor([&](const ServerRecords& r) { return registered_version(r) == "1.2.3"; },
                               testing_support::kDaemonEventLimit))
        << daemon.Text();
    EXPECT_TRUE(daemon.WaitForLine(c.warning, testing_support::kDaemonEventLimit)) << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  }
}

// A stop while every probe waits ends them: the daemon exits, no vendor
// program it started outlives it, and none starts after its exit line (the
// Codex probe would try again after each attempt's limit).
TEST_F(StartupProbesDaemonTest, AStopDuringTheProbesEndsThemAndStartsNoProgramAfterItsExitLine) {
  DaemonProcess daemon({.args = {"--name", "held-vendors"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                 {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                                                 {"CURSOR_CONFIG_DIR", std::nullopt},
                                                                 {"XDG_CONFIG_HOME", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'held-vendors'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return testing_support::ReadText(Started()).find("/codex --version") != std::string::npos;
  })) << testing_support::ReadText(Started())
      << daemon.Text();
  daemon.Signal(SIGTERM);
  ASSERT_TRUE(daemon.WaitForLine("Exiting with code 0", testing_support::kDaemonEventLimit)) << daemon.Text();
  const std::string started_at_exit = testing_support::ReadText(Started());
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Waiting().empty(); }))
      << testing_support::ReadText(Started()) << daemon.Text();
  EXPECT_EQ(testing_support::ReadText(Started()), started_at_exit) << daemon.Text();
}

// One program that does not answer holds only its own vendor: with `codex`
// held in its first answer (its attempts given a minute each, so that only
// the release ends the hold) and every other program answering at once, an
// advertisement carries the others' versions while codex still waits, and a
// later one carries codex's once it is released.
TEST_F(StartupProbesDaemonTest, AHeldProgramHoldsOnlyItsOwnVendorsAdvertisement) {
  for (const char* program : kVendorPrograms) {
    if (std::string_view(program) == "codex") continue;
    testing_support::WriteVendorFile(root_ / "bin" / program, "#!/bin/sh\necho '" + std::string(program) + " 1.2.3'\n",
                                     true);
  }
  DaemonProcess daemon({.args = {"--name", "held-codex"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                 {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                                                 {"DRAV_DEBUG_STARTUP_VERSION_ATTEMPT_MS", "60000"},
                                                                 {"CURSOR_CONFIG_DIR", std::nullopt},
                                                                 {"XDG_CONFIG_HOME", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'held-codex'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return AdvertisedVersion(r, "claude") == "1.2.3"; },
                              testing_support::kDaemonEventLimit))
      << daemon.Text();
  // Only codex waits for the release, and it still does.
  EXPECT_FALSE(Waiting().empty()) << testing_support::ReadText(Started()) << daemon.Text();
  EXPECT_FALSE(fs::exists(root_ / "answered"));
  EXPECT_FALSE(testing_support::LastAdvertisedUnattended(server_.Records(), "codex"));
  EXPECT_EQ(daemon.Text().find("vendors probed"), std::string::npos);
  const size_t before_release = testing_support::Advertisements(server_.Records()).size();

  std::ofstream(Release()).put('\n');
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return AdvertisedVersion(r, "codex") == "1.2.3"; },
                              testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_GT(testing_support::Advertisements(server_.Records()).size(), before_release);
  EXPECT_EQ(AdvertisedVersion(server_.Records(), "claude"), "1.2.3");
  EXPECT_TRUE(daemon.WaitForLine("vendors probed", testing_support::kDaemonEventLimit)) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
}

// Whether `sent` lists `vendor` among the vendors the daemon can host.
bool ListsSupported(const boost::json::object& sent, std::string_view vendor) {
  const boost::json::value* listed = sent.if_contains("supported_vendors");
  if (listed == nullptr || !listed->is_array()) return false;
  for (const boost::json::value& name : listed->as_array()) {
    if (name.is_string() && name.as_string() == vendor) return true;
  }
  return false;
}

// A `grok` is offered only when its help shows the ACP agent its launch
// starts (`grok agent --no-leader stdio`): another program of that name,
// which answers a version but has no such agent, is never advertised.
TEST_F(StartupProbesDaemonTest, AGrokIsAdvertisedOnlyWhenItsHelpShowsTheAcpAgent) {
  struct Case {
    const char* label;
    std::string program;
    bool advertised;
  };
  const Case cases[] = {
      {"acp-grok",
       "#!/bin/sh\n"
       "if [ \"$1 $2\" = 'agent --help' ]; then echo 'Usage: grok agent [--no-leader] stdio'; exit 0; fi\n"
       "echo 'grok 1.4.0'\n",
       true},
      // Its help for any command is its own usage.
      {"other-grok",
       "#!/bin/sh\n"
       "if [ \"$1\" = --version ]; then echo '0.0.34'; exit 0; fi\n"
       "printf 'Usage: grok [options] [command]\\n  -p, --prompt <prompt>\\n  -d, --directory <dir>\\n'\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = root_ / c.label;
    fs::create_directories(root / "home");
    testing_support::WriteVendorFile(root / "bin" / "grok", c.program, true);
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    const std::string name = std::string("grok-") + c.label;
    DaemonProcess daemon(
        {.args = {"--name", name},
         .env = IsolatedDaemonEnvironment(
             root, {{"DRAV_URL", server.base_url()}, {"PATH", (root / "bin").string() + ":/usr/bin:/bin"}}),
         .new_session = true});
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as '" + name + "'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    if (c.advertised) {
      EXPECT_TRUE(server.WaitFor(
          [&](const ServerRecords& r) {
            const auto sent = testing_support::Advertisements(r);
            return !sent.empty() && ListsSupported(sent.back(), "grok");
          },
          testing_support::kDaemonEventLimit))
          << daemon.Text();
    } else {
      EXPECT_TRUE(daemon.WaitForLine(
          "does not list --no-leader in what '" + (root / "bin" / "grok").string() + " agent --help' prints",
          testing_support::kDaemonEventLimit))
          << daemon.Text();
      for (const boost::json::object& sent : testing_support::Advertisements(server.Records())) {
        EXPECT_FALSE(ListsSupported(sent, "grok")) << boost::json::serialize(sent);
      }
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Text();
  }
}

}  // namespace
}  // namespace drav
