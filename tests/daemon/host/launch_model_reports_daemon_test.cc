// The built daemon reports the model a server launch runs once the agent is
// registered. A launch that pins a reviewer model goes to the vendor's
// reviewer-model resolver: Claude Code's resolves "opus" to its family, and
// the report goes out once, after the registration, while the agent runs.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// Bounds only the wait for the daemon's registration line. Each later wait gets its own
// kModelsEventLimit, so the limits add up instead of sharing one deadline.
constexpr auto kModelsConnectLimit = 90s;
constexpr auto kModelsEventLimit = 60s;

// Counts invocations whose target matches exactly; other message types are left out even if they
// carry that target. It serves both as a wait condition and for the final counts.
size_t CountModelReports(const ServerRecords& records, std::string_view target) {
  return static_cast<size_t>(std::count_if(records.messages.begin(), records.messages.end(), [&](const auto& m) {
    return m.message.type == MessageType::kInvocation && m.message.target == target;
  }));
}

// Returns the first ack that has both this seq and the state "processed". An ack for seq 1 in
// another state is passed over and gives nullopt, so a wait built on this goes on.
std::optional<boost::json::object> ModelsProcessedAck(const ServerRecords& records, int64_t seq) {
  for (const auto& m : records.messages) {
    if (m.message.target != "CommandAck") continue;
    // The ack travels as JSON text inside the first argument, hence the second parse. A missing
    // argument or key throws instead of being skipped.
    boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (ack.at("seq").to_number<int64_t>() == seq && ack.at("state").as_string() == "processed") return ack;
  }
  return std::nullopt;
}

class LaunchModelReportsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The order matters: the server runs before it is given credentials, and registered_ is built on
  // it last. If Start fails, the assertion leaves registered_ empty and gtest does not run the
  // test body, which dereferences it.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    // The daemon's DRAV_CLIENT_ID and DRAV_CLIENT_SECRET in the test must repeat this pair.
    server_.auth().AcceptClientCredentials("machine-models", "secret-models");
    registered_.emplace(server_);
  }

  // A fake `claude` that answers --version and otherwise waits for "/exit".
  fs::path FakeClaude() {
    return testing_support::FakeClaudeScript()
        .AnswersVersion()
        .Line("echo 'reviewer ready'\n")
        .UntilExit()
        .Install(root_ / "bin");
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  // Optional because it is built in SetUp, once the server runs. Declared after server_, it is
  // destroyed before the server it was given.
  std::optional<test_server::RegisteredDaemon> registered_;
};

TEST_F(LaunchModelReportsDaemonTest, APinnedReviewerModelIsReportedOnceTheAgentIsRegistered) {
  const fs::path bin = FakeClaude();
  // getenv returns null when PATH is unset, which the environment below turns into an empty
  // string. The fake's folder goes in front so that its `claude` is found first, while the other
  // programs stay reachable.
  const char* path = std::getenv("PATH");
  DaemonProcess daemon({.args = {"--name", "models"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server_.base_url()},
                                    {"DRAV_CLIENT_ID", "machine-models"},
                                    {"DRAV_CLIENT_SECRET", "secret-models"},
                                    {"PATH", bin.string() + ":" + (path ? path : "")}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'models'", kModelsConnectLimit)) << daemon.Text();
  // What the vendor probes found goes in a second registration on this
  // server, which registers every hosted agent again: the launch waits.
  ASSERT_TRUE(daemon.WaitForLine("startup phase: vendors probed", kModelsEventLimit)) << daemon.Text();

  // The helper returns JSON text, so it is parsed back into an object to take one more field
  // before it is sent. The epoch comes from the registered daemon, and seq 1 is what the ack is
  // looked up by.
  boost::json::object command = boost::json::parse(test_server::BorrowedLaunchCommand(
                                                       {.agent_id = "agent-1",
                                                        .epoch = registered_->Epoch(),
                                                        .seq = 1,
                                                        .command_id = "cmd-1",
                                                        .prompt = "review the change",
                                                        .vendor = "claude",
                                                        .repo = repo_.string()}))
                                    .as_object();
  // The attempt id and the policy version are the two values looked for in the report below, so
  // they must change together with those checks.
  command["explicit_reviewer_model"] = boost::json::object{{"launch_attempt_id", "attempt-1"},
                                                           {"launch_model", "opus"},
                                                           {"policy_version", "claude-reviewer-model-v1"},
                                                           {"equivalence_key", "opus"},
                                                           {"report_protocol_version", 1}};
  server_.InvokeClient("LaunchAgent", {boost::json::serialize(command)});

  // The predicate assigns the ack as it tests for it, so the ack that ended the wait is still at
  // hand for the outcome check.
  std::optional<boost::json::object> ack;
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return (ack = ModelsProcessedAck(r, 1)).has_value(); },
                              kModelsEventLimit))
      << daemon.Text();
  // "processed" alone does not tell how the command ended; the outcome kind shows that it
  // launched.
  EXPECT_EQ(ack->at("outcome_kind").as_string(), "launch_executed") << daemon.Text();
  // The report waits for the registration.
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) { return CountModelReports(r, "ReportExplicitReviewerModelResolved") == 1; },
      kModelsEventLimit))
      << daemon.Text();
  // One copy, taken after the report arrived, so the counts and the order check look at the same
  // messages.
  const ServerRecords records = server_.Records();
  EXPECT_EQ(CountModelReports(records, "AgentRegisteredAcked"), 1u);
  // The pinned launch is reported through the explicit reviewer-model message alone.
  EXPECT_EQ(CountModelReports(records, "ReportAgentResolvedModel"), 0u);
  bool after_registration = false;
  bool registered = false;
  for (const auto& m : records.messages) {
    if (m.message.target == "AgentRegisteredAcked") registered = true;
    if (m.message.target == "ReportExplicitReviewerModelResolved") {
      // Takes the flag as it stands when the report is met: registration then report gives true,
      // report then registration gives false.
      after_registration = registered;
      EXPECT_NE(m.record.find("claude-reviewer-model-v1"), std::string::npos) << m.record;
      EXPECT_NE(m.record.find("attempt-1"), std::string::npos) << m.record;
    }
  }
  EXPECT_TRUE(after_registration);
  EXPECT_EQ(daemon.Text().find("Could not build the explicit reviewer-model resolved report"), std::string::npos)
      << daemon.Text();
}

}  // namespace
}  // namespace drav
