// The server's headless prompts run through Pi in the running daemon: a
// stand-in `pi` (tests/support/fake_vendor.py) answers on Pi's JSON event
// stream, in a private run directory under the daemon's headless run root
// that is gone once the run ends; like the published Pi it refuses options it
// does not know, and a Pi whose help lacks one of the run's is not offered.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/process/process_start_token.h"
#include "tests/support/advertised_capabilities.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::FakeVendor;
using testing_support::IsolatedDaemonEnvironment;

constexpr const char* kPiAgentEnd =
    R"({"type":"agent_end","messages":[{"role":"user","content":"say hi"},)"
    R"({"role":"assistant","content":[{"type":"text","text":"hi"}],"stopReason":"stop","model":"pm",)"
    R"("usage":{"input":10,"output":3,"cacheRead":2,"cacheWrite":1,"cost":{"total":0.25}}}]})";

using testing_support::HeadlessDeadlineIn;

class PiHeadlessDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "records");
    ASSERT_TRUE(server_.Start());
  }

  testing_support::DaemonProcessOptions Options() const {
    return {.args = {"--name", "pi-prompts"},
            .env = IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()}, {"DRAV_PI_PATH", (root_ / "bin" / "pi").string()}}),
            .new_session = true};
  }

  boost::json::object Ask(const boost::json::object& request, const DaemonProcess& daemon) {
    return testing_support::AskHeadlessPrompt(server_, request, daemon);
  }

  static boost::json::object Request(const std::string& id, const std::string& harness, std::string deadline,
                                     std::optional<std::string> schema = std::nullopt) {
    boost::json::object request{{"request_id", id},   {"harness", harness}, {"model", "m"},
                                {"prompt", "say hi"}, {"max_turns", 1},     {"deadline", std::move(deadline)}};
    if (schema) request["json_schema"] = *schema;
    return request;
  }

  bool Advertised(const std::string& vendor) const {
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "DaemonConnect") continue;
      const boost::json::value connect = boost::json::parse(m.message.arguments.at(0));
      for (const auto& listed : connect.at("headless_vendors").as_array()) {
        if (listed == vendor.c_str()) return true;
      }
    }
    return false;
  }

  test_server::TestHubServer server_;
};

TEST_F(PiHeadlessDaemonTest, PromptsRunThroughPiInAPrivateRunDirectory) {
  FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  pi.Scenario({{"stdout", std::string(kPiAgentEnd) + "\n"}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  EXPECT_TRUE(Advertised("pi"));
  // The start-up's model probe runs beside the registration and writes the
  // stand-in's records too: the run's own records come after it.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return pi.Argv() == std::vector<std::string>{"--mode", "rpc", "--offline", "--no-extensions", "--no-session"};
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();

  EXPECT_EQ(Ask(Request("p0", "nosuch", HeadlessDeadlineIn(300)), daemon).at("not_started_reason"), "no_harness");
  EXPECT_EQ(Ask(Request("p1", "pi", "2000-01-01T00:00:00+00:00"), daemon).at("not_started_reason"), "deadline_passed");

  const boost::json::object reply = Ask(Request("p2", "pi", HeadlessDeadlineIn(300)), daemon);
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("text"), "hi") << reply;
  EXPECT_EQ(reply.at("input_tokens"), 13) << reply;
  EXPECT_EQ(reply.at("output_tokens"), 3) << reply;
  EXPECT_EQ(reply.at("cost_usd"), 0.25) << reply;

  // Only options the published Pi takes (the stand-in refuses others).
  const std::vector<std::string> argv = pi.Argv();
  ASSERT_EQ(argv.size(), 17u) << pi.Read("argv.bin");
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 11),
            (std::vector<std::string>{"-p", "--mode", "json", "--no-tools", "--no-extensions", "--no-skills",
                                      "--no-prompt-templates", "--no-themes", "--no-context-files", "--no-session",
                                      "--offline"}));
  EXPECT_EQ(argv[11], "--system-prompt");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"--append-system-prompt", "", "--model", "m"}));
  const std::string cwd_record = pi.Read("cwd.txt");
  const std::string cwd = cwd_record.substr(0, cwd_record.rfind(' '));
  EXPECT_EQ(cwd_record.substr(cwd_record.rfind(' ') + 1), "700");
  const fs::path run = fs::path(cwd).parent_path();
  EXPECT_EQ(fs::path(cwd).filename(), "cwd");
  EXPECT_EQ(run.parent_path(), root_ / "daemons" / "pi-prompts" / "headless-runs");
  const std::string run_name = run.filename().string();
  EXPECT_TRUE(run_name.starts_with("pi-") && run_name.size() == 3 + 32 + 1 + 32) << run_name;
  EXPECT_EQ(argv[12], (run / "system-prompt.md").string());
  EXPECT_FALSE(fs::exists(run));
  const boost::json::object environment = pi.Environment();
  ASSERT_TRUE(environment.contains("DRAV_SKIP")) << pi.Read("env.json");
  EXPECT_EQ(boost::json::value_to<std::string>(environment.at("DRAV_SKIP")), "1");
  EXPECT_EQ(pi.Read("stdin.txt"), "say hi");

  // A structured reply is the reply's text read as JSON: here a JSON string.
  std::string quoted_reply(kPiAgentEnd);
  quoted_reply.replace(quoted_reply.find(R"("text":"hi")"), 11, R"("text":"\"hi\"")");
  pi.Scenario({{"stdout", quoted_reply + "\n"}});
  const boost::json::object structured =
      Ask(Request("p3", "pi", HeadlessDeadlineIn(300), R"({"type":"string"})"), daemon);
  EXPECT_EQ(structured.at("structured_json"), "\"hi\"") << structured;
  EXPECT_TRUE(structured.at("text").is_null()) << structured;
  EXPECT_NE(pi.Read("stdin.txt").find("JSON Schema:\n{\"type\":\"string\"}"), std::string::npos);

  fs::remove(root_ / "records" / "argv.bin");
  const boost::json::object refused =
      Ask(Request("p4", "pi", HeadlessDeadlineIn(300), R"({"type":"object","not":{}})"), daemon);
  // Refused before Pi starts: not started, the refusal its error.
  EXPECT_EQ(refused.at("started"), false) << refused;
  EXPECT_TRUE(refused.at("failure_kind").is_null()) << refused;
  EXPECT_EQ(refused.at("error"), "The JSON schema uses 'not', which a reply cannot be checked against.") << refused;
  EXPECT_FALSE(fs::exists(root_ / "records" / "argv.bin"));

  fs::remove(root_ / "bin" / "pi");
  EXPECT_EQ(Ask(Request("p5", "pi", HeadlessDeadlineIn(300)), daemon).at("not_started_reason"), "binary_missing");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A Pi whose help does not list an option of the one-shot run cannot start
// it: the daemon stops offering Pi for headless prompts (the registration or
// a later update says so) and a prompt for it does not start.
TEST_F(PiHeadlessDaemonTest, APiThatCannotStartTheRunIsNotOffered) {
  FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  pi.Scenario({{"stdout", std::string(kPiAgentEnd) + "\n"}});
  std::ofstream(root_ / "records" / "pi_help_omits.json") << R"(["--no-themes"])";
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  ASSERT_TRUE(
      daemon.WaitForLine("does not list the headless run's options --no-themes", testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::optional<bool> offered;
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        offered = testing_support::LastOfferedForHeadlessPrompts(records, "pi");
        return offered == false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  fs::remove(root_ / "records" / "argv.bin");
  EXPECT_EQ(Ask(Request("refused", "pi", HeadlessDeadlineIn(300)), daemon).at("not_started_reason"), "binary_missing");
  // The refused prompt started no one-shot run ("-p …"). The daemon's own
  // probes of the program (its model catalog) may still run beside it and
  // write the stand-in's records.
  if (fs::exists(root_ / "records" / "argv.bin")) {
    const std::vector<std::string> argv = pi.Argv();
    EXPECT_TRUE(argv.empty() || argv.front() != "-p") << pi.Read("argv.bin");
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

TEST_F(PiHeadlessDaemonTest, ADescendantHoldingTheOutputEndsAtTheDeadlineAndIsKilled) {
  FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  pi.Scenario({{"stdout", std::string(kPiAgentEnd) + "\n"}, {"leave_sleep", true}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // The runner's time is the deadline less the two seconds of clean-up.
  const boost::json::object reply = Ask(Request("held", "pi", HeadlessDeadlineIn(6)), daemon);
  EXPECT_EQ(reply.at("started"), true) << reply;
  EXPECT_EQ(reply.at("failure_kind"), "deadline") << reply;
  ASSERT_TRUE(pi.ChildStarted());
  const pid_t sleeper = pi.ChildPid();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ProcessStartToken::ForPid(sleeper).has_value(); },
                                         testing_support::kDaemonEventLimit));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A process the stand-in leaves in a session of its own as it exits at once
// (no listing of its descendants can catch it) is an orphan the daemon
// adopts: it carries the run's mark and is killed and reaped when the run
// ends, and no zombie is left.
TEST_F(PiHeadlessDaemonTest, WhatTheRunLeftInASessionOfItsOwnEndsWithTheRun) {
  FakeVendor pi(root_ / "bin", root_ / "records", {"pi"});
  pi.Scenario({{"stdout", std::string(kPiAgentEnd) + "\n"}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // The start-up's model probe runs the stand-in too: the orphan is the run's.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return pi.Argv() == std::vector<std::string>{"--mode", "rpc", "--offline", "--no-extensions", "--no-session"};
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  pi.Scenario({{"stdout", std::string(kPiAgentEnd) + "\n"}, {"leave_orphan", true}});

  const boost::json::object reply = Ask(Request("orphans", "pi", HeadlessDeadlineIn(300)), daemon);
  EXPECT_EQ(reply.at("text"), "hi") << reply;
  EXPECT_EQ(testing_support::EndedAdoptedOrphan(std::stoi(pi.Read("orphan.pid")), daemon.pid(),
                                                testing_support::kDaemonEventLimit),
            "")
      << "the run's orphan";

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
