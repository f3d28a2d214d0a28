// The real daemon against a team-server hub framed by the official SignalR
// package (tools/conformance/daemon_hub.js, installed by
// scripts/install-peers): the registration's shape at connect and after a
// reconnect, the answers to numbered commands, and the exit on a name in use.

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/contract_fixtures.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::EnvironmentWith;
using testing_support::IsolatedDaemonEnvironment;

const std::filesystem::path kDaemonHubDir = std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";

// The member names of the registration record, from its golden fixture.
std::vector<std::string> RegistrationMembers() {
  std::ifstream in(std::filesystem::path(DRAV_SOURCE_DIR) / "tests" / "support" / "fixtures" / "contracts" /
                   "daemon_connect.hub.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const boost::json::value fixture = boost::json::parse(text);
  std::vector<std::string> names;
  for (const auto& member : fixture.as_object()) names.emplace_back(member.key());
  return names;
}

// The hub's JSON event lines of one kind.
std::vector<boost::json::object> Events(const DaemonProcess& hub, std::string_view kind) {
  std::vector<boost::json::object> events;
  for (const std::string& line : hub.Lines()) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto* event = value.as_object().if_contains("event");
    if (event != nullptr && event->is_string() && event->as_string() == kind) events.push_back(value.as_object());
  }
  return events;
}

class DaemonHubConformanceTest : public testing_support::ScratchDirTest {
 protected:
  // Starts the node hub and returns its port, or empty.
  std::string StartHub(std::vector<std::string> args) {
    std::vector<std::string> argv = {"node", (kDaemonHubDir / "daemon_hub.js").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    hub_.emplace(DaemonProcessOptions{.program = "/usr/bin/env", .args = argv, .env = EnvironmentWith({})});
    if (!hub_->WaitForLine(R"({"port":)", 30s)) return {};
    for (const std::string& line : hub_->Lines()) {
      if (line.starts_with(R"({"port":)")) return line.substr(8, line.size() - 9);
    }
    return {};
  }

  DaemonProcessOptions Daemon(const std::string& port) const {
    std::filesystem::create_directories(root_ / "home");
    return {.args = {"--name", "conformance"},
            .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", "http://127.0.0.1:" + port}}),
            .new_session = true};
  }

  std::optional<DaemonProcess> hub_;
};

TEST_F(DaemonHubConformanceTest, RegistersAnswersNumberedCommandsAndRegistersAgainAfterADrop) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@microsoft/signalr"));
  const std::string port = StartHub({});
  ASSERT_FALSE(port.empty()) << hub_->Text();
  DaemonProcess daemon(Daemon(port));
  ASSERT_TRUE(hub_->WaitForLine(R"({"event":"done"})", 60s)) << hub_->Text() << "\n--- daemon\n" << daemon.Text();

  const auto connects = Events(*hub_, "connect");
  ASSERT_EQ(connects.size(), 2u) << hub_->Text();
  for (const auto& connect : connects) {
    const boost::json::object& record = connect.at("record").as_object();
    for (const std::string& name : RegistrationMembers()) EXPECT_TRUE(record.contains(name)) << name;
    EXPECT_EQ(record.size(), RegistrationMembers().size());
    EXPECT_EQ(record.at("name"), "conformance");
    EXPECT_EQ(record.at("supports_sequenced_commands"), true);
  }
  const boost::json::object& first = connects[0].at("record").as_object();
  const boost::json::object& second = connects[1].at("record").as_object();
  EXPECT_EQ(first.at("highest_accepted_seq"), 0);
  EXPECT_EQ(first.at("last_processed_seq"), 0);
  // The same daemon run: the same epoch and instance, and the watermarks of
  // the commands it answered.
  EXPECT_EQ(second.at("epoch"), first.at("epoch"));
  EXPECT_EQ(second.at("instance_id"), first.at("instance_id"));
  EXPECT_EQ(second.at("highest_accepted_seq"), 2);
  EXPECT_EQ(second.at("last_processed_seq"), 2);

  // "ack:<state>:<outcome>" or "rejected:<reason>" per seq, in arrival order.
  std::map<int64_t, std::vector<std::string>> answers;
  for (const auto& answer : Events(*hub_, "answer")) {
    const boost::json::object& record = answer.at("record").as_object();
    const int64_t seq = record.at("seq").to_number<int64_t>();
    answers[seq].push_back(
        test_server::CommandAnswerText(answer.at("method").as_string(), boost::json::serialize(record)));
  }
  // A processed command's ack may come again (status reports repeat the
  // acks the server has not retired): each seq's answers, repeats folded.
  for (auto& [seq, list] : answers) list.erase(std::unique(list.begin(), list.end()), list.end());
  // The hub sends seq 1 twice at once: a copy that arrives while the first
  // is still being carried out is acknowledged as accepted, one that arrives
  // after it as processed again (folded above).
  EXPECT_THAT(answers[1], ::testing::AnyOf(::testing::ElementsAre("ack:processed:stop_executed"),
                                           ::testing::ElementsAre("ack:accepted:-", "ack:processed:stop_executed")));
  EXPECT_EQ(answers[2], (std::vector<std::string>{"rejected:stale_epoch", "ack:processed:stop_executed"}));
  EXPECT_EQ(answers[3], (std::vector<std::string>{"rejected:wrong_next"}));

  // The question the hub asked first, for a run the daemon never prepared:
  // the completion the official classes parsed carries exactly our record.
  const auto questions = Events(*hub_, "question");
  ASSERT_EQ(questions.size(), 1u) << hub_->Text();
  const boost::json::object& completion = questions[0].at("completion").as_object();
  EXPECT_FALSE(completion.contains("error"));
  EXPECT_EQ(completion.at("result"),
            boost::json::parse(testing_support::ContractFixture("question_result_v2.not_cached.hub.json")));
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(daemon.WaitForExit(30s).has_value());
}

TEST_F(DaemonHubConformanceTest, ANameInUseEndsTheDaemonWithExitThree) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@microsoft/signalr"));
  const std::string port = StartHub({"--refuse", std::string(test_server::kNameInUseRefusal)});
  ASSERT_FALSE(port.empty()) << hub_->Text();
  DaemonProcess daemon(Daemon(port));
  EXPECT_EQ(daemon.WaitForExit(60s), 3) << daemon.Text();
  EXPECT_EQ(Events(*hub_, "connect").size(), 1u) << hub_->Text();
}

}  // namespace
}  // namespace drav
