// The Gemini CLI hosted by the built daemon: the loopback test server's
// demo launches it over ACP in a borrowed repository, the model API is
// played by a loopback stand-in and the daemon's environment is a scratch
// home with a dummy key. The launch prompt makes a whole turn, a typed line
// makes the CLI ask before writing a file, the server's answer lets the
// write happen, the session's transcript reaches the server numbered in
// order and the daemon journals the same envelopes; a numbered stop ends
// the program. Run by scripts/gemini-job; never part of the default test
// run.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/orchestrator/agent_instance.h"
#include "tests/gemini_job/gemini_model_stand_in.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/demo_launch.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace gjson = boost::json;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;

// A hang guard for one step of the hosted CLI's work (node start-up, a model
// round trip, the daemon's start-up probes); never a measure of speed.
constexpr std::chrono::seconds kGeminiDaemonStepLimit{300};
constexpr char kGeminiDaemonName[] = "gemini-job";
constexpr char kGeminiDummyKey[] = "dummy-key-for-the-loopback-stand-in";

// The texts of the envelopes of `kind` the server received, in order.
std::vector<std::string> GeminiEnvelopeTexts(const ServerRecords& records, std::string_view kind) {
  std::vector<std::string> texts;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionEvents" ||
        m.message.arguments.size() < 3) {
      continue;
    }
    const gjson::value batch = gjson::parse(m.message.arguments.at(2));
    for (const gjson::value& envelope : batch.as_array()) {
      const gjson::object& fields = envelope.as_object();
      const gjson::value* text = fields.if_contains("text");
      const gjson::value* named = fields.if_contains("kind");
      if (named != nullptr && named->is_string() && named->as_string() == kind && text != nullptr && text->is_string()) {
        texts.emplace_back(text->as_string());
      }
    }
  }
  return texts;
}

bool GeminiAcked(const ServerRecords& records, int64_t seq, std::string_view outcome) {
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "CommandAck") continue;
    const gjson::object ack = gjson::parse(m.message.arguments.at(0)).as_object();
    const gjson::value* kind = ack.if_contains("outcome_kind");
    const gjson::value* number = ack.if_contains("seq");
    if (number != nullptr && number->to_number<int64_t>() == seq && kind != nullptr && kind->is_string() &&
        kind->as_string() == outcome) {
      return true;
    }
  }
  return false;
}

// The parent of `pid`, or -1.
pid_t GeminiParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(std::istreambuf_iterator<char>(stat), {});
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The processes under `ancestor` that run the CLI over ACP.
std::vector<pid_t> GeminiChildrenOf(pid_t ancestor) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that ends while its line is read fails the read (ESRCH),
    // which ReadText takes for an empty file instead of throwing.
    const std::string arguments = testing_support::ReadText(entry.path() / "cmdline");
    if (arguments.find("--experimental-acp") == std::string::npos) continue;
    for (pid_t up = GeminiParentOf(pid); up > 1; up = GeminiParentOf(up)) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class GeminiDaemonJobTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const char* program = std::getenv("DRAV_GEMINI_PATH");
    ASSERT_TRUE(program != nullptr && *program != '\0')
        << "DRAV_GEMINI_PATH names no Gemini CLI: run this binary through scripts/gemini-job";
    program_ = program;
    fs::create_directories(root_ / "home" / ".gemini");
    fs::create_directories(root_ / "tmp");
    // No update checks and no usage reports from a test run.
    std::ofstream(root_ / "home" / ".gemini" / "settings.json")
        << R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
        << R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})";
    repo_ = fs::canonical(sandbox_.InitRepo("repo"));
    model_.emplace(repo_.string());
    test_server::StartDemo(server_, {.vendor = "gemini", .repo = repo_.string(), .show = [](std::string_view) {}});
    ASSERT_TRUE(server_.Start());
  }

  testing_support::DaemonProcessOptions Options() const {
    return {.args = {"--name", kGeminiDaemonName},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_GEMINI_PATH", program_},
                        {"TMPDIR", (root_ / "tmp").string()},
                        {"GEMINI_API_KEY", kGeminiDummyKey},
                        {"GOOGLE_GEMINI_BASE_URL", model_->BaseUrl()}}),
            .new_session = true};
  }

  // The epoch the daemon registered under.
  std::string Epoch() const {
    for (const auto& m : server_.Records().messages) {
      if (m.message.type == MessageType::kInvocation && m.message.target == "DaemonConnect") {
        return std::string(gjson::parse(m.message.arguments.at(0)).at("epoch").as_string());
      }
    }
    return {};
  }

  bool ServerHeard(std::string_view kind, std::string_view text) const {
    const std::vector<std::string> texts = GeminiEnvelopeTexts(server_.Records(), kind);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // The envelopes of the daemon's journal of the demo agent.
  std::vector<gjson::object> Journal() const {
    const fs::path path = root_ / "daemons" / kGeminiDaemonName / "transcripts" /
                          (AgentFileNames::For(test_server::DemoAgentId("gemini")) + ".jsonl");
    std::vector<gjson::object> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(gjson::parse(line).as_object());
    return lines;
  }

  std::string program_;
  fs::path repo_;
  testing_support::GitSandbox sandbox_;
  std::optional<testing_support::GeminiModelStandIn> model_;
  test_server::TestHubServer server_;
  test_server::TestAcpHub acp_{server_};
};

TEST_F(GeminiDaemonJobTest, TheDemoLaunchRunsTurnsAsksBeforeAWriteAndIsRecorded) {
  const std::string agent = test_server::DemoAgentId("gemini");
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'gemini-job'", kGeminiDaemonStepLimit)) << daemon.Text();
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return GeminiAcked(r, 1, "launch_executed"); },
                              kGeminiDaemonStepLimit))
      << daemon.Text();

  // The launch prompt is the person's first message and the CLI's model
  // answers it.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ServerHeard("assistant_text", "ok"); }, kGeminiDaemonStepLimit))
      << daemon.Text();
  EXPECT_TRUE(ServerHeard("user_message", "Say hello to the demo."));
  // The CLI called the model with the dummy key the daemon's environment
  // handed on, and nothing else.
  for (const drav::testing::ReceivedRequest& request : model_->Requests()) {
    EXPECT_EQ(request.Header("x-goog-api-key"), kGeminiDummyKey) << request.target;
  }
  {
    const ServerRecords records = server_.Records();
    for (const auto& m : records.messages) {
      if (m.message.type != MessageType::kInvocation || m.message.target != "AcpSessionStarted") continue;
      EXPECT_EQ(gjson::parse(m.message.arguments.at(0)), gjson::value(agent));
      EXPECT_EQ(gjson::parse(m.message.arguments.at(1)), gjson::value("gemini"));
    }
  }

  // A typed line makes the CLI ask before it writes: the question reaches
  // the server, nothing is written before its answer, and the answer (the
  // first allowing option) lets the write happen.
  server_.InvokeClient("SendInput", {R"({"agent_id":")" + agent + R"(","text":"write:note.txt=from the job"})"});
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        return test_server::CountMessages(r, MessageType::kInvocation, "AcpRequestInteraction") > 0;
      },
      kGeminiDaemonStepLimit))
      << daemon.Text();
  gjson::object asked;
  for (const auto& m : server_.Records().messages) {
    if (m.message.target == "AcpRequestInteraction") asked = gjson::parse(m.message.arguments.at(0)).as_object();
  }
  EXPECT_EQ(asked.at("kind"), "permission");
  EXPECT_EQ(asked.at("agent_id").as_string(), agent);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ServerHeard("assistant_text", "written"); },
                                         kGeminiDaemonStepLimit))
      << daemon.Text();
  std::ifstream written(repo_ / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "from the job");

  // The server holds the whole session numbered from 0 without a gap, the
  // opening envelope alone first; the tool call is in it.
  const std::vector<test_server::AcpEventsBatch> batches = acp_.Batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.front().kinds, std::vector<std::string>{"session_started"});
  std::vector<int64_t> seqs;
  std::vector<std::string> sent_kinds;
  for (const auto& batch : batches) {
    EXPECT_EQ(batch.agent_id, agent);
    seqs.insert(seqs.end(), batch.seqs.begin(), batch.seqs.end());
    sent_kinds.insert(sent_kinds.end(), batch.kinds.begin(), batch.kinds.end());
  }
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i)) << "position " << i;
  EXPECT_TRUE(std::any_of(sent_kinds.begin(), sent_kinds.end(), [](const std::string& k) {
    return k.starts_with("tool_call");
  })) << ::testing::PrintToString(sent_kinds);

  // A numbered stop ends the program; the daemon's own journal of the
  // session then holds what the server was sent, in the same order.
  const std::vector<pid_t> children = GeminiChildrenOf(daemon.pid());
  EXPECT_FALSE(children.empty()) << "no child of the daemon runs the CLI over ACP";
  gjson::object stop{{"agent_id", agent}, {"epoch", Epoch()}, {"seq", 2}, {"command_id", "gemini-stop"}};
  server_.InvokeClient("StopAgentV2", {gjson::serialize(stop)});
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return GeminiAcked(r, 2, "stop_executed"); },
                              kGeminiDaemonStepLimit))
      << daemon.Text();
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        return test_server::CountMessages(r, MessageType::kInvocation, "AgentUnregistered") > 0;
      },
      kGeminiDaemonStepLimit))
      << daemon.Text();
  std::vector<std::string> journaled_kinds;
  for (const gjson::object& line : Journal()) journaled_kinds.emplace_back(line.at("kind").as_string());
  std::vector<std::string> final_kinds;
  for (const auto& batch : acp_.Batches()) final_kinds.insert(final_kinds.end(), batch.kinds.begin(), batch.kinds.end());
  EXPECT_EQ(journaled_kinds, final_kinds);
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return std::all_of(children.begin(), children.end(), testing_support::IsGone); }, kGeminiDaemonStepLimit));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(kGeminiDaemonStepLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
