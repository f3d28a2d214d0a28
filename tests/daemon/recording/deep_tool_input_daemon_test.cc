// Tool inputs nested as deep as a protobuf Struct allows, recorded from a
// terminal session by the built daemon (DRAV_DAEMON_RECORDING=1), reach the
// server as canonical events with the inputs intact. One level deeper fails
// that line alone: it is logged and sent without events, as a capture loss,
// and the lines around it still arrive as events, with no fall-back to raw
// lines. So do inputs nested past what the line reader takes.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json/json.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;

constexpr char kDeepInputSession[] = "5a6b7c8d9e0f4a1b8c2d3e4f5a6b7c80";

// A tool input of `depth` nested objects, the input itself the first.
std::string DeepToolInput(int depth) {
  std::string input = R"({"leaf":"depth )" + std::to_string(depth) + R"("})";
  for (int i = 1; i < depth; ++i) input = R"({"a":)" + input + "}";
  return input;
}

std::string DeepToolLine(int depth) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + std::to_string(depth) +
         R"(","name":"Deep","input":)" + DeepToolInput(depth) + "}]}}";
}

boost::json::value ParseDeep(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  return boost::json::parse(text, {}, options);
}

class DeepToolInputDaemonTest : public testing_support::ScratchDirTest {
 protected:
  bool Record(test_server::TestHubServer& server, const std::vector<std::string>& lines) {
    session_ = std::make_unique<TerminalRecordingSession>(root_, kDeepInputSession, lines);
    daemon_ = std::make_unique<DaemonProcess>(testing_support::RecordingDaemonOptions(
        root_, server.base_url(), "deep", {{"CLAUDE_CONFIG_DIR", session_->ClaudeHome().string()}}));
    if (!daemon_->WaitForLine("Connected and registered as 'deep'", testing_support::kDaemonConnectLimit)) {
      return false;
    }
    const RecordTerminalSourceDto request = session_->Request(server.base_url());
    std::string answer;
    const bool asked = testing_support::WaitUntil([&] {
      answer = TerminalRecordingSession::Ask((root_ / "daemons" / "deep.sock").string(), request);
      return answer != "not_yet";
    });
    return asked && answer == "recording";
  }

  // The events the server received, by line, and the capture losses' raw
  // texts, by line.
  struct Received {
    std::map<int32_t, std::vector<std::string>> types_by_line;
    std::map<int32_t, std::string> losses_by_line;
    std::map<std::string, boost::json::value> inputs;
  };
  static Received CanonicalBatches(const test_server::ServerRecords& records) {
    Received received;
    for (const test_server::ReceivedMessage& message : records.messages) {
      if (message.message.type != signalr::MessageType::kInvocation || message.message.target != "SendCanonicalBatch" ||
          message.message.arguments.empty()) {
        continue;
      }
      const boost::json::value batch = ParseDeep(message.message.arguments[0]);
      for (const boost::json::value& event : batch.at("events").as_array()) {
        received.types_by_line[static_cast<int32_t>(event.at("line").to_number<int64_t>())].push_back(
            std::string(event.at("type").as_string()));
        const boost::json::object& payload = event.at("payload").as_object();
        if (const boost::json::value* calls = payload.if_contains("tool_calls")) {
          for (const boost::json::value& call : calls->as_array()) {
            received.inputs[std::string(call.at("call_id").as_string())] = call.at("arguments");
          }
        }
      }
      if (const boost::json::value* losses = batch.as_object().if_contains("capture_loss")) {
        for (const boost::json::value& loss : losses->as_array()) {
          received.losses_by_line[static_cast<int32_t>(loss.at("line").to_number<int64_t>())] =
              std::string(loss.at("raw").as_string());
        }
      }
    }
    return received;
  }

  std::unique_ptr<TerminalRecordingSession> session_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DeepToolInputDaemonTest, ToolInputsAsDeepAsAStructArriveIntactAndDeeperFailsOnlyTheirLine) {
  struct Case {
    int depth;
    bool kept;
  };
  const std::vector<Case> cases{
      {25, true}, {58, true}, {60, true}, {json::kMaxValueDepth, true}, {json::kMaxValueDepth + 1, false}};
  std::vector<std::string> lines{R"({"type":"user","message":{"role":"user","content":"go deep"}})"};
  for (const Case& c : cases) lines.push_back(DeepToolLine(c.depth));
  lines.push_back(R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})");
  const auto rejected_line = static_cast<int32_t>(cases.size());

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kCanonical);
  ASSERT_TRUE(Record(server, lines)) << daemon_->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kDeepInputSession).size() == lines.size(); }))
      << daemon_->Text();
  EXPECT_TRUE(daemon_->WaitForLine("Line " + std::to_string(rejected_line) +
                                   " could not be projected: tool input cannot be held: "))
      << daemon_->Text();

  // Each event as the server received it, by line; the tool calls' inputs
  // by call id.
  const test_server::ServerRecords records = server.Records();
  Received received = CanonicalBatches(records);
  std::map<int32_t, std::vector<std::string>>& types_by_line = received.types_by_line;
  const std::map<std::string, boost::json::value>& inputs = received.inputs;
  EXPECT_EQ(test_server::CountMessages(records, signalr::MessageType::kInvocation, "SendTranscriptBatch2"), 0u);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    const auto line = static_cast<int32_t>(i + 1);
    const auto input = inputs.find("toolu_" + std::to_string(c.depth));
    if (!c.kept) {
      EXPECT_EQ(input, inputs.end());
      EXPECT_FALSE(types_by_line.contains(line));
      EXPECT_TRUE(received.losses_by_line.contains(line));
      continue;
    }
    ASSERT_NE(input, inputs.end());
    EXPECT_EQ(input->second, ParseDeep(DeepToolInput(c.depth)));
    EXPECT_EQ(types_by_line[line].size(), 1u);
  }
  // The lines after the rejected one still arrive as events.
  EXPECT_EQ(types_by_line[rejected_line + 1].size(), 1u);
  EXPECT_EQ(types_by_line[0].size(), 1u);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->WaitForExit(std::chrono::seconds(60)), 0) << daemon_->Text();
}

// Inputs nested past the depth the line reader takes (130 and 500 levels,
// well inside what redaction reads) reach the server as a capture-loss
// record of malformed input in place of their lines, with the lines' sizes
// and nothing of their text; the lines around them arrive as events.
TEST_F(DeepToolInputDaemonTest, InputsNestedPastTheReadersDepthArriveAsCaptureLosses) {
  const std::vector<int> depths{130, 500};
  std::vector<std::string> lines{R"({"type":"user","message":{"role":"user","content":"go deeper"}})"};
  for (int depth : depths) lines.push_back(DeepToolLine(depth));
  lines.push_back(R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})");

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kCanonical);
  ASSERT_TRUE(Record(server, lines)) << daemon_->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kDeepInputSession).size() == lines.size(); }))
      << daemon_->Text();

  const test_server::ServerRecords records = server.Records();
  const Received received = CanonicalBatches(records);
  EXPECT_EQ(test_server::CountMessages(records, signalr::MessageType::kInvocation, "SendTranscriptBatch2"), 0u);
  for (size_t i = 0; i < depths.size(); ++i) {
    SCOPED_TRACE("depth " + std::to_string(depths[i]));
    const auto line = static_cast<int32_t>(i + 1);
    EXPECT_FALSE(received.types_by_line.contains(line));
    const auto loss = received.losses_by_line.find(line);
    ASSERT_NE(loss, received.losses_by_line.end()) << daemon_->Text();
    const std::string size = std::to_string(lines[line].size());
    EXPECT_EQ(loss->second,
              R"({"type":"drav_capture_loss","version":1,"reason":"malformed_input","input_utf16_length":)" + size +
                  R"(,"input_utf8_bytes":)" + size + "}");
  }
  EXPECT_EQ(received.types_by_line.at(0).size(), 1u);
  EXPECT_EQ(received.types_by_line.at(static_cast<int32_t>(depths.size()) + 1).size(), 1u);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->WaitForExit(std::chrono::seconds(60)), 0) << daemon_->Text();
}

}  // namespace
}  // namespace drav
