// The records the server sends on the hub, read from what our hub client
// received from the loopback test server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/signalr/hub_connection.h"
#include "core/signalr/hub_url.h"
#include "core/wire/eval_command_records.h"
#include "core/wire/reviewer_model_records.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::InvocationAnswer;

class HubInboundRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    signalr::HubConnectionOptions options;
    options.url = signalr::HubEndpoint(server_.base_url() + "/", test_server::kHubPath);
    hub_ = std::make_unique<signalr::HubConnection>(loop_.executor(), std::move(options),
                                                    MakeShared<testing_support::FixedAccessToken>(), SystemClock());
    hub_->On("RequestStatusReport2", 1, [this](signalr::HubArguments args) {
      std::lock_guard lock(mutex_);
      requests_.push_back(args.at(0));
    });
    for (const char* method : {"LaunchAgent", "StopAgentV2", "SendInput", "SendRawInput", "ResizeTerminalAggregate",
                               "CompactAgent", "AckProcessedPrefix", "AckResolvedCandidates", "PrepareEval",
                               "RunQuestion", "FinalizeEval", "CancelEval", "RunHeadlessPrompt",
                               "CancelHeadlessPrompt", "FindRepoForRemote", "ResolveReviewerModel",
                               "PermissionResolved", "AcpInteractionResolved"}) {
      hub_->On(method, 1, [this, method](signalr::HubArguments args) {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(method, args.at(0));
      });
    }
    auto started = loop_.Run([&]() -> boost::asio::awaitable<bool> {
      auto result = co_await hub_->StartAsync();
      co_return static_cast<bool>(result);
    });
    ASSERT_TRUE(started);
  }
  void TearDown() override {
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
    loop_.Do([&] { hub_.reset(); });
  }

  // The raw result of an invocation; empty when it failed.
  std::string Invoke(const std::string& method) {
    return loop_.Run([&]() -> boost::asio::awaitable<std::string> {
      auto result = co_await hub_->InvokeAsync(method, {});
      co_return result ? *result : std::string();
    });
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  test_server::TestHubServer server_;
  testing_support::LoopThread loop_;
  std::unique_ptr<signalr::HubConnection> hub_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> commands_;

  std::vector<std::pair<std::string, std::string>> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
};

TEST_F(HubInboundRecordsTest, AnswersReadIgnoringTheLetterCaseOfNames) {
  auto answer = [](std::string result) {
    return [result](const signalr::HubMessage&) { return std::optional(InvocationAnswer{result, {}}); };
  };
  server_.AnswerInvocations("SendTranscriptBatchAcked", answer(R"({"Next_Line_Number":15,"Extra":[1,{"a":null}]})"));
  server_.AnswerInvocations("IngestCapabilities", answer(R"({"CANONICAL_FORMAT":1})"));
  server_.AnswerInvocations("SendCanonicalBatch", answer(R"({"next_line_number":20,"Unsupported":true})"));
  server_.AnswerInvocations("DaemonUpdateCapabilities", answer(R"({"Applied":true})"));
  server_.AnswerInvocations("DaemonUpdateCapabilitiesNull", answer("null"));

  const auto options = json::HubOptions();
  EXPECT_EQ(json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options).value(),
            TranscriptBatchAck{.next_line_number = 15});
  EXPECT_TRUE(TakesCanonicalBatches(json::Read<CanonicalCapabilities>(Invoke("IngestCapabilities"), options).value()));
  EXPECT_EQ(json::Read<CanonicalSendResult>(Invoke("SendCanonicalBatch"), options).value(),
            (CanonicalSendResult{.next_line_number = 20, .unsupported = true}));
  using Response = std::optional<DaemonCapabilitiesUpdateResponse>;
  EXPECT_EQ(json::Read<Response>(Invoke("DaemonUpdateCapabilities"), options).value(),
            DaemonCapabilitiesUpdateResponse{.applied = true});
  EXPECT_EQ(json::Read<Response>(Invoke("DaemonUpdateCapabilitiesNull"), options).value(), std::nullopt);

  server_.InvokeClient("RequestStatusReport2", {R"({"Nonce":"n-1"})"});
  server_.InvokeClient("RequestStatusReport2", {"{}"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Requests().size() == 2; }, testing_support::kHubTestDeadline));
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[0], options).value().nonce, "n-1");
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[1], options).value().nonce, std::nullopt);
}

TEST_F(HubInboundRecordsTest, ABadRecordIsRefusedWithItsPathAndTheConnectionGoesOn) {
  // The first answer is malformed, the next one is not.
  auto answers = std::make_shared<std::atomic<int>>(0);
  server_.AnswerInvocations("SendTranscriptBatchAcked", [answers](const signalr::HubMessage&) {
    const bool first = answers->fetch_add(1) == 0;
    return std::optional(
        InvocationAnswer{first ? R"({"next_line_number":"15"})" : R"({"next_line_number":16})", {}});
  });
  server_.AnswerInvocations("IngestCapabilities", [](const signalr::HubMessage&) {
    return std::optional(InvocationAnswer{R"({"canonical_format":1.5})", {}});
  });

  const auto options = json::HubOptions();
  auto bad_ack = json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options);
  ASSERT_FALSE(bad_ack);
  EXPECT_EQ(bad_ack.error().subject, "$.next_line_number");
  EXPECT_NE(bad_ack.error().message.find("Path: $.next_line_number | LineNumber: 0 | BytePositionInLine:"),
            std::string::npos)
      << bad_ack.error().message;
  auto bad_caps = json::Read<CanonicalCapabilities>(Invoke("IngestCapabilities"), options);
  ASSERT_FALSE(bad_caps);
  EXPECT_EQ(bad_caps.error().subject, "$.canonical_format");

  server_.InvokeClient("RequestStatusReport2", {"null"});
  server_.InvokeClient("RequestStatusReport2", {R"({"nonce":"after"})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Requests().size() == 2; }, testing_support::kHubTestDeadline));
  // A null request is a value that does not read: it gets no report.
  EXPECT_FALSE(json::Read<StatusReportRequest>(Requests()[0], options));
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[1], options).value().nonce, "after");

  // The connection still carries the next answer.
  EXPECT_EQ(json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options).value().next_line_number, 16);
  EXPECT_EQ(hub_->state(), signalr::HubConnectionState::kConnected);
}

TEST_F(HubInboundRecordsTest, AgentCommandsAndAnswersReadInAnyCaseAndBadOnesDoNotStopTheConnection) {
  auto answer = [](std::string result) {
    return [result](const signalr::HubMessage&) { return std::optional(InvocationAnswer{result, {}}); };
  };
  server_.AnswerInvocations("AgentRegisteredAcked",
                            answer(R"({"Registered":false,"REFUSED_REASON":"not_a_daemon","answered":false})"));
  server_.AnswerInvocations("EndAgentSession", answer(R"({"Generate_Whats_Done":true,"session_id":"s-1"})"));
  server_.AnswerInvocations("ConfirmInputHandover",
                            answer(R"({"Outcome":"hold","Blocking_Dispatch_Id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})"));
  server_.AnswerInvocations("ReportParticipantParked", answer(R"("PARKED")"));

  const auto options = json::HubOptions();
  auto registered = json::Read<AgentRegisteredResponse>(Invoke("AgentRegisteredAcked"), options).value();
  EXPECT_TRUE(registered.answered);
  EXPECT_TRUE(registered.RefusesConnection());
  EXPECT_EQ(json::Read<EndAgentSessionResult>(Invoke("EndAgentSession"), options).value(),
            (EndAgentSessionResult{.generate_whats_done = true, .session_id = "s-1"}));
  auto handover = json::Read<ConfirmInputHandoverResponse>(Invoke("ConfirmInputHandover"), options).value();
  EXPECT_TRUE(handover.Hold());
  EXPECT_TRUE(handover.blocking_dispatch_id);
  EXPECT_EQ(json::Read<ParkParticipantOutcome>(Invoke("ReportParticipantParked"), options).value(),
            ParkParticipantOutcome::kParked);

  // Good and bad commands interleaved: each bad one fails alone with its path.
  server_.InvokeClient("LaunchAgent", {R"({"Agent_Id":"a1","KIND":"reviewflow","Epoch":"e","Seq":1,"Command_Id":"c"})"});
  server_.InvokeClient("LaunchAgent", {"null"});
  server_.InvokeClient("StopAgentV2", {R"({"agent_id":"a1","epoch":"e","seq":"1","command_id":"c"})"});
  server_.InvokeClient("SendInput", {R"({"agent_id":"a1","text":"hi","dispatch_id":"not-a-guid"})"});
  server_.InvokeClient("LaunchAgent", {R"({"agent_id":"a2","kind":"Nightly"})"});
  server_.InvokeClient("StopAgentV2", {R"({"AGENT_ID":"a1","epoch":"e","seq":2,"command_id":"c2"})"});
  server_.InvokeClient("SendRawInput", {R"({"agent_id":"a1","data":"DQ=="})"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","COLS":0,"rows":0})"});
  server_.InvokeClient("CompactAgent", {R"({"agent_id":"a1"})"});
  server_.InvokeClient("AckProcessedPrefix", {R"({"EPOCH":"e","Up_To_Seq":2})"});
  server_.InvokeClient("AckResolvedCandidates", {R"({"entries":null})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Commands().size() == 11; }, testing_support::kHubTestDeadline));
  const auto commands = Commands();

  auto launch = json::Read<LaunchAgentCommand>(commands[0].second, options).value();
  EXPECT_EQ(launch.kind, LaunchKind::kReviewFlow);
  EXPECT_EQ(launch.Sequencing(), LaunchSequencing::kComplete);
  auto null_launch = json::Read<LaunchAgentCommand>(commands[1].second, options);
  ASSERT_FALSE(null_launch);
  EXPECT_EQ(null_launch.error().subject, "$");
  auto quoted_seq = json::Read<StopAgentV2>(commands[2].second, options);
  ASSERT_FALSE(quoted_seq);
  EXPECT_EQ(quoted_seq.error().subject, "$.seq");
  auto bad_guid = json::Read<SendInputCommand>(commands[3].second, options);
  ASSERT_FALSE(bad_guid);
  EXPECT_EQ(bad_guid.error().subject, "$.dispatch_id");
  auto bad_kind = json::Read<LaunchAgentCommand>(commands[4].second, options);
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().subject, "$.kind");
  EXPECT_NE(bad_kind.error().message.find("Path: $.kind"), std::string::npos) << bad_kind.error().message;

  EXPECT_EQ(json::Read<StopAgentV2>(commands[5].second, options).value(),
            (StopAgentV2{.agent_id = "a1", .epoch = "e", .seq = 2, .command_id = "c2"}));
  EXPECT_EQ(json::Read<SendRawInputCommand>(commands[6].second, options).value().data, "DQ==");
  EXPECT_EQ(json::Read<ResizeTerminalCommand>(commands[7].second, options).value().Action(), ServerViewResize::kClear);
  EXPECT_FALSE(json::Read<CompactAgentCommand>(commands[8].second, options).value().DedupKey());
  EXPECT_EQ(json::Read<AckProcessedPrefix>(commands[9].second, options).value(),
            (AckProcessedPrefix{.epoch = "e", .up_to_seq = 2}));
  EXPECT_TRUE(json::Read<AckResolvedCandidates>(commands[10].second, options).value().entries.empty());
  EXPECT_EQ(hub_->state(), signalr::HubConnectionState::kConnected);
}

TEST_F(HubInboundRecordsTest, EvaluationHeadlessReviewerAndRelayRecordsReadFromTheHub) {
  auto answer = [](std::string result) {
    return [result](const signalr::HubMessage&) { return std::optional(InvocationAnswer{result, {}}); };
  };
  server_.AnswerInvocations("AcpSessionEvents",
                            answer(R"({"Accepted_Seq":5,"persisted_seq":4,"EXPECTED_NEXT_SEQ":6,"rejected":false})"));
  server_.AnswerInvocations("AcpSessionSourceClaim",
                            answer(R"({"outcome":"rejected","Ownership_Token":0,"accepted_seq":-1})"));
  server_.AnswerInvocations("AcpSessionSourceClaimBad", answer(R"({"outcome":"Maybe"})"));
  server_.AnswerInvocations("ConfirmSessionLaunch", answer(R"("alreadyconfirmed")"));
  server_.AnswerInvocations("ConfirmSessionLaunchNumber", answer("3"));
  server_.AnswerInvocations("ConfirmSessionLaunchBad", answer(R"("Gone")"));

  const auto options = json::HubOptions();
  EXPECT_EQ(json::Read<AcpBatchAck>(Invoke("AcpSessionEvents"), options).value(),
            (AcpBatchAck{.accepted_seq = 5, .persisted_seq = 4, .expected_next_seq = 6}));
  EXPECT_EQ(json::Read<AcpSourceClaimOutcome>(Invoke("AcpSessionSourceClaim"), options).value(),
            (AcpSourceClaimOutcome{.outcome = AcpBindOutcome::kRejected, .accepted_seq = -1}));
  auto bad_claim = json::Read<AcpSourceClaimOutcome>(Invoke("AcpSessionSourceClaimBad"), options);
  ASSERT_FALSE(bad_claim);
  EXPECT_EQ(bad_claim.error().subject, "$.outcome");
  EXPECT_EQ(json::Read<AcpLaunchConfirmOutcome>(Invoke("ConfirmSessionLaunch"), options).value(),
            AcpLaunchConfirmOutcome::kAlreadyConfirmed);
  EXPECT_EQ(json::Read<AcpLaunchConfirmOutcome>(Invoke("ConfirmSessionLaunchNumber"), options).value(),
            AcpLaunchConfirmOutcome::kNotFound);
  EXPECT_FALSE(json::Read<AcpLaunchConfirmOutcome>(Invoke("ConfirmSessionLaunchBad"), options));

  const std::string question = R"({"Category":"safety","id":"q1","text":"t","prompt":"p","needs_tools":true,)"
                               R"("strategy_version":"7","reports_obligations":true})";
  server_.InvokeClient("PrepareEval", {R"({"eval_run_id":"r1","SESSION_ID":"s1","model":"opus","chain":true,)"
                                       R"("threshold_bytes":65536,"questions":[)" + question + "]}"});
  server_.InvokeClient("PrepareEval", {R"({"eval_run_id":"r1","threshold_bytes":"big"})"});
  server_.InvokeClient("RunQuestion", {R"({"eval_run_id":"r1","question":)" + question + R"(,"index":0,"total":3})"});
  server_.InvokeClient("RunQuestion", {R"({"eval_run_id":"r1","question":{"category":"c","id":"q","text":"t"}})"});
  server_.InvokeClient("FinalizeEval", {R"({"eval_run_id":"r1","model":"opus","verdicts":[{"category":"c",)"
                                        R"("question_id":"q1","score":4,"verdict":"pass","finding":"ok"}]})"});
  server_.InvokeClient("CancelEval", {R"({"Eval_Run_Id":"r1"})"});
  server_.InvokeClient("RunHeadlessPrompt", {R"({"request_id":"h1","harness":"claude","prompt":"hi",)"
                                             R"("max_turns":2,"deadline":"2025-03-04T05:06:07Z"})"});
  server_.InvokeClient("CancelHeadlessPrompt", {R"({"request_id":"h1"})"});
  server_.InvokeClient("FindRepoForRemote", {R"({"owner":"acme","repo":"app","candidate_paths":null})"});
  server_.InvokeClient("ResolveReviewerModel", {R"({"request_id":"rm-1","vendor":"codex","requested_model":"o3",)"
                                                R"("expected_policy_version":"reviewer_model_resolve_v1"})"});
  server_.InvokeClient("PermissionResolved", {R"({"request_id":"p1","decision":{"behavior":"allow"}})"});
  server_.InvokeClient("AcpInteractionResolved", {R"({"request_id":"i1","decision":{"outcome":"selected",)"
                                                  R"("selected_option_ids":["a","b"]}})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Commands().size() == 12; }, testing_support::kHubTestDeadline));
  const auto commands = Commands();

  auto prepare = json::Read<PrepareEvalCommand>(commands[0].second, options).value();
  EXPECT_EQ(prepare.session_id, "s1");
  EXPECT_EQ(prepare.threshold_bytes, 65536);
  ASSERT_EQ(prepare.questions.size(), 1u);
  // What only the daemon may set is not taken from the server.
  EXPECT_EQ(prepare.questions[0].strategy_version, std::nullopt);
  EXPECT_FALSE(prepare.questions[0].reports_obligations);
  auto bad_prepare = json::Read<PrepareEvalCommand>(commands[1].second, options);
  ASSERT_FALSE(bad_prepare);
  EXPECT_EQ(bad_prepare.error().subject, "$.threshold_bytes");
  EXPECT_EQ(json::Read<RunQuestionCommand>(commands[2].second, options).value().question.category, "safety");
  auto bad_question = json::Read<RunQuestionCommand>(commands[3].second, options);
  ASSERT_FALSE(bad_question);
  EXPECT_NE(bad_question.error().message.find("'prompt'"), std::string::npos) << bad_question.error().message;
  EXPECT_EQ(json::Read<FinalizeEvalCommand>(commands[4].second, options).value().verdicts.at(0).score, 4);
  EXPECT_EQ(json::Read<CancelEvalCommand>(commands[5].second, options).value().eval_run_id, "r1");
  auto headless = json::Read<RunHeadlessPromptArgs>(commands[6].second, options).value();
  EXPECT_EQ(headless.max_turns, 2);
  EXPECT_TRUE(IsBlankSchema(headless.json_schema));
  EXPECT_EQ(json::Read<CancelHeadlessPromptArgs>(commands[7].second, options).value().request_id, "h1");
  EXPECT_TRUE(json::Read<FindRepoForRemoteRequest>(commands[8].second, options).value().candidate_paths.empty());
  auto resolve = json::Read<ReviewerModelResolveRequestV1>(commands[9].second, options).value();
  EXPECT_EQ(AnswerReviewerModelRequest(resolve, std::nullopt).disposition, "unavailable");
  EXPECT_EQ(json::Read<PermissionResolution>(commands[10].second, options).value().decision.behavior, "allow");
  auto interaction = json::Read<AcpInteractionResolution>(commands[11].second, options).value();
  EXPECT_EQ(interaction.decision.selected_option_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hub_->state(), signalr::HubConnectionState::kConnected);
}

}  // namespace
}  // namespace drav
