// Antigravity and Kiro sessions handed over to the built daemon.
// Antigravity: the step transcript is recorded, and each child conversation
// that an INVOKE_SUBAGENT step names is linked to it on the server once; a
// link the server refused is posted again by a later drain, though no later
// line names the child; a step whose id is no GUID is logged as drift.
// Kiro: each turn's usage from the metadata file beside the transcript
// rides along, once, as a backfill line and inside the turn's last
// assistant line. A line goes to the server again only when the stop cut
// off the pass that sent it before the server's answer came back: the final
// drain then sends it under the same number, and nothing else twice.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/recording_daemon_test.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

constexpr char kLinkedChild[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string AntigravityInvokeStep(int step, const std::string& child) {
  return R"({"type":"INVOKE_SUBAGENT","step_index":)" + std::to_string(step) +
         R"(,"content":"Started subagent {\"conversationId\":\")" + child + R"(\",\"name\":\"helper\"} ok"})";
}

constexpr int32_t kKiroBackfillLine = 2'000'000'000;

// A Kiro turn whose usage lies in the metadata file beside the transcript,
// and the prompt appended to it once its first drain is on the server.
const std::vector<std::string> kKiroTurn = {
    R"({"kind":"Prompt","data":{"message_id":"p1","content":[{"kind":"text","data":"add a test"}]}})",
    R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":[{"kind":"text","data":"done"}]}})"};
constexpr char kKiroLaterPrompt[] =
    R"({"kind":"Prompt","data":{"message_id":"p2","content":[{"kind":"text","data":"thanks"}]}})";

size_t KiroBackfillsSent(const test_server::TestRecordingHub& hub, const std::string& session) {
  size_t backfills = 0;
  for (const std::vector<int32_t>& batch : hub.BatchLineNumbers(session)) {
    backfills += static_cast<size_t>(std::count(batch.begin(), batch.end(), kKiroBackfillLine));
  }
  return backfills;
}

class AntigravityKiroDaemonTest : public testing_support::RecordingDaemonTest {
 protected:
  fs::path KiroTranscriptOf(const std::string& session) const {
    return root_ / "home" / ".kiro" / "sessions" / "cli" / (session + ".jsonl");
  }
  // The Kiro turn's transcript, with its metadata file written beside it.
  TerminalTranscript KiroTurn(const std::string& session) const {
    fs::create_directories(KiroTranscriptOf(session).parent_path());
    std::ofstream(fs::path(KiroTranscriptOf(session)).replace_extension(".json"))
        << R"({"title":"  Tidy the parser  ","session_state":{"conversation_metadata":{"user_turn_metadatas":[{"message_ids":["p1","m1"],)"
        << R"("metering_usage":[{"unit":"credit","value":0.8}],"context_usage_percentage":12.5}]}}})";
    return TerminalTranscript("kiro", KiroTranscriptOf(session), kKiroTurn);
  }
  // A daemon started against `server` that records `terminal`, once the
  // turn's lines and backfill are on the server.
  std::unique_ptr<DaemonProcess> RecordKiroTurn(const TerminalRecordingSession& terminal, const std::string& session,
                                                const test_server::TestHubServer& server,
                                                const test_server::TestRecordingHub& hub) const {
    auto daemon = StartRecordingDaemon(server.base_url());
    Record(*daemon, terminal, server.base_url());
    EXPECT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(session).contains(kKiroBackfillLine); },
                                           testing_support::kDaemonEventLimit))
        << daemon->Text();
    return daemon;
  }
  void AppendKiroLaterPrompt(const std::string& session) const {
    std::ofstream(KiroTranscriptOf(session), std::ios::app) << kKiroLaterPrompt << "\n";
  }
  fs::path TranscriptOf(const std::string& session) const {
    return root_ / "home" / ".gemini" / "antigravity" / "brain" / session / ".system_generated" / "logs" /
           "transcript_full.jsonl";
  }
};

TEST_F(AntigravityKiroDaemonTest, AChildIsLinkedOnceAndARefusedLinkIsPostedAgainByALaterDrain) {
  const std::string session = "a1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  test_server::TestScriptedPost& links = server.antigravity_subagent_link();
  links.Script({400, R"({"error":"not yet"})", {}});
  const std::vector<std::string> lines = {
      R"({"type":"USER_INPUT","step_index":0,"content":"<USER_REQUEST>split the work</USER_REQUEST>"})",
      R"({"type":"PLANNER_RESPONSE","step_index":1,"tool_calls":[{"name":"invoke_subagent","args":{}}]})",
      AntigravityInvokeStep(2, kLinkedChild), AntigravityInvokeStep(3, "not-a-guid")};
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("antigravity", TranscriptOf(session), lines));
  auto daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(session).size() == lines.size(); },
                                         testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !links.Requests().empty(); }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(
      daemon->WaitForLine("Antigravity INVOKE_SUBAGENT step had no parseable child conversationId (format drift?)",
                          testing_support::kDaemonEventLimit))
      << daemon->Text();

  // The server takes links now; a drain of a line that names no child posts
  // the refused one again.
  links.Script({200, "{}", {}});
  std::ofstream(TranscriptOf(session), std::ios::app)
      << R"({"type":"PLANNER_RESPONSE","step_index":4,"content":"waiting for the helper"})"
      << "\n";
  const auto linked = [&] {
    for (const auto& request : links.Requests()) {
      if (request.status == 200) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::WaitUntil(linked, testing_support::kDaemonEventLimit)) << daemon->Text();
  // A later step naming the same child, and the final drain, post nothing.
  std::ofstream(TranscriptOf(session), std::ios::app) << AntigravityInvokeStep(5, kLinkedChild) << "\n";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(session).size() == lines.size() + 2; },
                                         testing_support::kDaemonEventLimit))
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();

  const std::vector<test_server::ScriptedPostRequest> requests = links.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().status, 400);
  EXPECT_EQ(requests.back().status, 200) << "nothing is posted after the link was taken";
  for (size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i].status, 400) << i;
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, R"({"hook_event_name":"subagent-link","session_id":")" + session + R"(","agent_id":")" +
                                std::string(kLinkedChild) + R"("})");
    EXPECT_TRUE(request.content_type.starts_with("application/json")) << request.content_type;
  }
}

TEST_F(AntigravityKiroDaemonTest, AKiroTurnsUsageIsSentOnceAndInsideItsLastAssistantLine) {
  const std::string session = "b1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  TerminalRecordingSession terminal(root_, session, KiroTurn(session));
  std::unique_ptr<DaemonProcess> daemon = RecordKiroTurn(terminal, session, server, hub);
  ASSERT_FALSE(HasFailure());
  std::map<int32_t, std::string> sent = hub.Lines(session);
  EXPECT_EQ(
      sent[kKiroBackfillLine],
      R"({"kind":"KiroUsageBackfilled","data":{"message_id":"m1","credits":0.8,"context_usage_percentage":12.5}})");
  EXPECT_EQ(sent[1],
            R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":[{"kind":"text","data":"done"}],)"
            R"("_drav_usage":{"credits":0.8,"context_usage_percentage":12.5}}})");
  EXPECT_EQ(sent[0], kKiroTurn[0]);

  // The title the session has in Kiro is posted as its harness title.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles()) {
          if (post.body.find(R"("Tidy the parser")") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();

  // Later drains send the turn's backfill no more. The stop comes once the
  // daemon has taken the answer of every batch the server holds, so the
  // final drain has nothing left to send again.
  AppendKiroLaterPrompt(session);
  const auto answers_taken = [&] {
    if (!hub.Lines(session).contains(2)) return false;
    const std::vector<std::string> log = daemon->Lines();
    const auto taken = std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find(" line(s) via SignalR") != std::string::npos;
    });
    const std::vector<std::vector<int32_t>> batches = hub.BatchLineNumbers(session);
    const auto with_lines =
        std::count_if(batches.begin(), batches.end(), [](const std::vector<int32_t>& batch) { return !batch.empty(); });
    return taken == with_lines;
  };
  ASSERT_TRUE(testing_support::WaitUntil(answers_taken, testing_support::kDaemonEventLimit)) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  EXPECT_EQ(KiroBackfillsSent(hub, session), 1u);
  const test_server::RecordingReport report = hub.Report(session);
  EXPECT_EQ(report.duplicates, std::vector<int32_t>{});
  EXPECT_EQ(report.gaps, std::vector<int32_t>{});
}

// The server took the batch of the later prompt, but its answer had not come
// back when the daemon was told to stop: the cut-off pass moved no cursor,
// so the final drain sends that line again, under its number and with its
// text. Nothing whose answer came back goes twice, the backfill included.
TEST_F(AntigravityKiroDaemonTest, ALineWhoseAnswerTheStopCutOffIsSentAgainByTheFinalDrainAndNothingElse) {
  const std::string session = "d1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  TerminalRecordingSession terminal(root_, session, KiroTurn(session));
  std::unique_ptr<DaemonProcess> daemon = RecordKiroTurn(terminal, session, server, hub);
  ASSERT_FALSE(HasFailure());

  hub.HoldBatchCarrying(2);
  AppendKiroLaterPrompt(session);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.BatchHeld(); }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();

  const test_server::RecordingReport report = hub.Report(session);
  EXPECT_EQ(report.duplicates, std::vector<int32_t>{2});
  EXPECT_EQ(report.gaps, std::vector<int32_t>{});
  std::vector<std::vector<int32_t>> carrying_the_prompt;
  for (const std::vector<int32_t>& batch : hub.BatchLineNumbers(session)) {
    if (std::find(batch.begin(), batch.end(), 2) != batch.end()) carrying_the_prompt.push_back(batch);
  }
  EXPECT_EQ(carrying_the_prompt, (std::vector<std::vector<int32_t>>{{2}, {2}}));
  EXPECT_EQ(hub.Lines(session)[2], kKiroLaterPrompt);
  EXPECT_EQ(KiroBackfillsSent(hub, session), 1u);
}

// A Kiro Crew session's first prompt is the crew's envelope around the
// person's request: the session is titled by the request alone.
TEST_F(AntigravityKiroDaemonTest, AKiroCrewSessionIsTitledByThePersonsRequestNotTheEnvelope) {
  const std::string session = "c1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const std::vector<std::string> lines = {
      R"({"kind":"Prompt","data":{"message_id":"p1","content":[{"kind":"text","data":)"
      R"("[AGENT SYSTEM PROMPT]\nYou are the crew's builder.\n[RUNTIME] KiroCrew 1.4 worker=builder\n)"
      R"([CURRENT USER REQUEST -- respond to this]\nhi"}]}})",
      R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":[{"kind":"text","data":"hello"}]}})"};
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("kiro", KiroTranscriptOf(session), lines));
  auto daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  std::optional<test_server::RecordedTitle> sent;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        for (const test_server::RecordedTitle& title : hub.Titles()) {
          if (title.method == "SendTitle" && title.session_id == session) sent = title;
        }
        return sent.has_value();
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(sent->title, "hi");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
