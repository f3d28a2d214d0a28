// The agent command and acknowledgement records: presence and order of
// members against hand-written golden fixtures, enumeration wire names and
// their case rules, and the small rules that come with the records.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/input_handover_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;



TEST(CommandAckContractTest, FixturesWriteEveryMemberInTableOrderNullsIncluded) {
  const auto hub = json::HubOptions();
  const CommandAck stop{.epoch = "00112233445566778899aabbccddeeff",
                        .seq = 7,
                        .command_id = "cmd-7",
                        .state = CommandAckState::kProcessed,
                        .outcome_kind = CommandOutcomeKind::kStopExecuted,
                        .current_state = AgentLiveness::kDead,
                        .agent_id = "agent-1"};
  EXPECT_EQ(ReadsAndWritesBack<CommandAck>("command_ack.stop_processed.hub.json", hub), stop);

  const CommandAck accepted{.epoch = "00112233445566778899aabbccddeeff", .seq = 8, .command_id = "cmd-8"};
  EXPECT_EQ(ReadsAndWritesBack<CommandAck>("command_ack.accepted.hub.json", hub), accepted);

  const CommandRejected rejected{.epoch = "ffeeddccbbaa99887766554433221100",
                                 .seq = 3,
                                 .command_id = "cmd-3",
                                 .reason = CommandRejectedReason::kDaemonCapacity,
                                 .agent_id = "agent-2"};
  EXPECT_EQ(ReadsAndWritesBack<CommandRejected>("command_rejected.hub.json", hub), rejected);

  const SendInputAcked acked{.dispatch_id = GuidOf("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), .agent_id = "agent-1"};
  EXPECT_EQ(ReadsAndWritesBack<SendInputAcked>("send_input_acked.hub.json", hub), acked);
}

TEST(CommandAckContractTest, ExplicitWireNamesReadOnlyInTheirExactCaseButIntegersRead) {
  const auto hub = json::HubOptions();
  struct Case {
    std::string_view state;
    bool reads;
    CommandAckState expected;
  };
  for (const Case& c : {Case{R"("processed")", true, CommandAckState::kProcessed},
                        Case{"1", true, CommandAckState::kProcessed},
                        Case{"0", true, CommandAckState::kAccepted},
                        Case{R"("Processed")", false, {}},
                        Case{R"("PROCESSED")", false, {}}}) {
    auto ack = json::Read<CommandAck>(std::string(R"({"STATE":)") + std::string(c.state) + "}", hub);
    ASSERT_EQ(static_cast<bool>(ack), c.reads) << c.state;
    if (c.reads) EXPECT_EQ(ack->state, c.expected) << c.state;
  }
  // An absent state reads as accepted.
  EXPECT_EQ(json::Read<CommandAck>("{}", hub).value().state, CommandAckState::kAccepted);
  EXPECT_FALSE(json::Read<CommandRejected>(R"({"reason":"DaemonCapacity"})", hub));
  EXPECT_EQ(json::Read<CommandRejected>(R"({"reason":6})", hub).value().reason, CommandRejectedReason::kSemantic);
}

TEST(CommandAckContractTest, RejectionReasonTokenIsTheWireNameWithoutQuotes) {
  EXPECT_EQ(RejectionReasonToken(CommandRejectedReason::kDaemonCapacity), "daemon_capacity");
  EXPECT_EQ(RejectionReasonToken(CommandRejectedReason::kSemantic), "semantic");
  EXPECT_EQ(RejectionReasonToken(CommandRejectedReason::kDuplicateCollision), "duplicate_collision");
  // Written inside an acknowledgement the token is plain text.
  CommandAck ack{.state = CommandAckState::kProcessed,
                 .outcome_kind = CommandOutcomeKind::kLaunchRejected,
                 .rejection_reason = RejectionReasonToken(CommandRejectedReason::kDaemonCapacity)};
  const std::string text = json::Write(ack, json::HubOptions()).value();
  EXPECT_NE(text.find(R"("outcome_kind":"launch_rejected")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rejection_reason":"daemon_capacity")"), std::string::npos) << text;
}

TEST(CommandAckContractTest, ServerAnswersReadNamesInAnyCaseAndNullEntriesAsEmpty) {
  const auto hub = json::HubOptions();
  EXPECT_EQ(json::Read<AckProcessedPrefix>(R"({"Epoch":"e1","UP_TO_SEQ":5,"extra":[1]})", hub).value(),
            (AckProcessedPrefix{.epoch = "e1", .up_to_seq = 5}));
  EXPECT_EQ(json::Read<AckProcessedPrefix>("{}", hub).value(), AckProcessedPrefix{});
  EXPECT_FALSE(json::Read<AckProcessedPrefix>(R"({"up_to_seq":"5"})", hub));

  EXPECT_TRUE(json::Read<AckResolvedCandidates>(R"({"entries":null})", hub).value().entries.empty());
  EXPECT_TRUE(json::Read<AckResolvedCandidates>("{}", hub).value().entries.empty());
  EXPECT_EQ(json::Read<AckResolvedCandidates>(R"({"Entries":[{"Generation":2,"agent_id":"a","OLD_EPOCH":"e0"}]})", hub)
                .value()
                .entries,
            (std::vector<ResolvedCandidateAck>{{.generation = 2, .agent_id = "a", .old_epoch = "e0"}}));
  EXPECT_FALSE(json::Read<AckResolvedCandidates>(R"({"entries":{}})", hub));
}

TEST(AgentControlContractTest, CommandsReadFromZeroAndRefuseWrongKinds) {
  const auto hub = json::HubOptions();
  EXPECT_EQ(json::Read<StopAgentV2>(R"({"AGENT_ID":"a","Epoch":"e","seq":4,"command_id":"c"})", hub).value(),
            (StopAgentV2{.agent_id = "a", .epoch = "e", .seq = 4, .command_id = "c"}));
  EXPECT_EQ(json::Read<StopAgentV2>(R"({"agent_id":"a"})", hub).value(), (StopAgentV2{.agent_id = "a"}));

  auto input = json::Read<SendInputCommand>(R"({"agent_id":"a","text":"hi"})", hub).value();
  EXPECT_FALSE(input.dispatch_id);
  EXPECT_FALSE(input.attachment_ids);
  input = json::Read<SendInputCommand>(
              R"({"agent_id":"a","text":"hi","attachment_ids":["x"],"dispatch_id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})",
              hub)
              .value();
  EXPECT_EQ(input.dispatch_id, GuidOf("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
  EXPECT_EQ(input.attachment_ids, std::vector<std::string>{"x"});

  // The base64 text stays a string, valid or not; the handler decides.
  EXPECT_EQ(json::Read<SendRawInputCommand>(R"({"agent_id":"a","data":"not base64!"})", hub).value().data,
            "not base64!");

  EXPECT_EQ(json::Write(ResizeTerminalCommand{}, hub).value(), R"({"agent_id":"","cols":0,"rows":0})");

  for (std::string_view bad : {"null", R"({"agent_id":"a","seq":"1"})", R"({"agent_id":"a","seq":1.5})"}) {
    EXPECT_FALSE(json::Read<StopAgentV2>(bad, hub)) << bad;
  }
  for (std::string_view bad : {"null", R"({"cols":70000000000})", R"({"rows":"24"})"}) {
    EXPECT_FALSE(json::Read<ResizeTerminalCommand>(bad, hub)) << bad;
  }
  for (std::string_view bad : {R"({"dispatch_id":"not-a-guid"})", R"({"dispatch_id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9"})"}) {
    EXPECT_FALSE(json::Read<SendInputCommand>(bad, hub)) << bad;
    EXPECT_FALSE(json::Read<CompactAgentCommand>(bad, hub)) << bad;
  }
}

TEST(AgentControlContractTest, ResizeSetsWithinRangeClearsAtZeroAndIgnoresTheRest) {
  struct Case {
    int32_t cols, rows;
    ServerViewResize action;
  };
  for (const Case& c : {Case{80, 24, ServerViewResize::kSet}, Case{1, 1, ServerViewResize::kSet},
                        Case{65535, 65535, ServerViewResize::kSet}, Case{0, 0, ServerViewResize::kClear},
                        Case{0, 24, ServerViewResize::kIgnore}, Case{80, 0, ServerViewResize::kIgnore},
                        Case{70000, 24, ServerViewResize::kIgnore}, Case{65536, 1, ServerViewResize::kIgnore},
                        Case{-1, 24, ServerViewResize::kIgnore}, Case{-80, -24, ServerViewResize::kIgnore}}) {
    EXPECT_EQ((ResizeTerminalCommand{.cols = c.cols, .rows = c.rows}.Action()), c.action) << c.cols << "x" << c.rows;
  }
}

TEST(AgentControlContractTest, CompactionWithoutDispatchIdHasNoDedupKey) {
  const auto hub = json::HubOptions();
  auto bare = json::Read<CompactAgentCommand>(R"({"agent_id":"a"})", hub).value();
  EXPECT_EQ(bare.dispatch_id, json::Guid{});
  EXPECT_FALSE(bare.DedupKey());
  auto zero = json::Read<CompactAgentCommand>(R"({"dispatch_id":"00000000-0000-0000-0000-000000000000"})", hub);
  EXPECT_FALSE(zero.value().DedupKey());
  auto keyed = json::Read<CompactAgentCommand>(R"({"dispatch_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})", hub);
  EXPECT_EQ(keyed.value().DedupKey(), GuidOf("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
}

TEST(AgentReportContractTest, HostedRegistrationWritesSeventeenMembersAndResumeOnlyWhenSet) {
  const auto hub = json::HubOptions();
  AgentRegistered hosted{.agent_id = "agent-1",
                         .prompt = "Fix the flaky test",
                         .model = "opus",
                         .effort = "high",
                         .repo_path = "/home/dev/repo",
                         .permission_preset = "default",
                         .runtime_transport = "pty",
                         .active_count = 2,
                         .active_count_version = 17,
                         .vendor = "claude"};
  EXPECT_EQ(ReadsAndWritesBack<AgentRegistered>("agent_registered.hosted.hub.json", hub), hosted);

  hosted.resumed_session_id = "s-1";
  std::string text = json::Write(hosted, hub).value();
  EXPECT_NE(text.find(R"("account_label":null,"resumed_session_id":"s-1"})"), std::string::npos) << text;
  hosted.resume_first_announce = true;
  text = json::Write(hosted, hub).value();
  EXPECT_NE(text.find(R"("resumed_session_id":"s-1","resume_first_announce":true})"), std::string::npos) << text;

  AgentRegistered attached{.agent_id = "a2", .runtime_transport = "mod", .vendor = "claude",
                           .session_id = "s", .process_key = "p", .replaces_agent_id = "a1"};
  text = json::Write(attached, hub).value();
  EXPECT_NE(text.find(R"("account_label":null,"session_id":"s","process_key":"p","replaces_agent_id":"a1"})"),
            std::string::npos)
      << text;
}

TEST(AgentReportContractTest, RegistrationAnswerIsAlwaysAnsweredAndRefusesTheConnectionOnlyForExactReasons) {
  const auto hub = json::HubOptions();
  struct Case {
    std::string_view text;
    bool registered;
    bool refuses_connection;
  };
  for (const Case& c : {Case{R"({"REGISTERED":true})", true, false}, Case{"{}", false, false},
                        Case{R"({"registered":false,"refused_reason":"not_a_daemon"})", false, true},
                        Case{R"({"registered":false,"refused_reason":"connection_vanished"})", false, true},
                        Case{R"({"registered":false,"refused_reason":"Not_A_Daemon"})", false, false},
                        Case{R"({"registered":true,"refused_reason":"not_a_daemon"})", true, false},
                        Case{R"({"registered":false,"answered":false,"refuses_connection":true})", false, false}}) {
    auto answer = json::Read<AgentRegisteredResponse>(c.text, hub);
    ASSERT_TRUE(answer) << c.text;
    EXPECT_EQ(answer->registered, c.registered) << c.text;
    EXPECT_TRUE(answer->answered) << c.text;
    EXPECT_EQ(answer->RefusesConnection(), c.refuses_connection) << c.text;
  }
  EXPECT_EQ(json::Write(AgentRegisteredResponse::Unanswered(), hub).value(),
            R"({"registered":true,"refused_reason":null})");
  EXPECT_TRUE(AgentRegisteredResponse::Accepted().answered);
  EXPECT_FALSE(AgentRegisteredResponse::Unanswered().answered);

  EXPECT_EQ(json::Read<EndAgentSessionResult>(R"({"Generate_Whats_Done":true,"SESSION_ID":"s"})", hub).value(),
            (EndAgentSessionResult{.generate_whats_done = true, .session_id = "s"}));
  EXPECT_FALSE(json::Read<EndAgentSessionResult>(R"({"generate_whats_done":"yes"})", hub));
}

TEST(AgentReportContractTest, StopReasonPrefersVerdictCodeThenStopCodeThenEndReason) {
  using V = std::optional<std::string_view>;
  struct Case {
    V verdict, stop_code, end_reason;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{" reaped_orphan : pid 12 gone", "user_stop", "x", "reaped_orphan"},
                        Case{"no_colon_verdict", {}, {}, "no_colon_verdict"},
                        Case{" : detail only", "user_stop", {}, "user_stop"},
                        Case{{}, "user_stop", "agent_exited", "user_stop"},
                        Case{{}, {}, "agent_startup_timeout", "agent_startup_timeout"},
                        Case{{}, {}, "agent_exited", std::nullopt}, Case{{}, {}, "", std::nullopt},
                        Case{{}, {}, {}, std::nullopt}}) {
    EXPECT_EQ(AgentStopReason(c.verdict, c.stop_code, c.end_reason), c.expected)
        << c.verdict.value_or("-") << "|" << c.stop_code.value_or("-") << "|" << c.end_reason.value_or("-");
  }
  EXPECT_EQ(json::Write(AgentUnregistered{.agent_id = "a"}, json::HubOptions()).value(),
            R"({"agent_id":"a","active_count":null,"active_count_version":null,"stop_reason":null,"worktree_removed":null})");
}

TEST(AgentReportContractTest, EarlyExitReasonNeverCarriesTerminalText) {
  EXPECT_EQ(EarlyExitLaunchFailureReason(3), "Process exited immediately (exit code 3)");
  EXPECT_EQ(EarlyExitLaunchFailureReason(-9), "Process exited immediately (exit code -9)");
  EXPECT_EQ(EarlyExitLaunchFailureReason(0), "Process exited before establishing a session");
  EXPECT_EQ(EarlyExitLaunchFailureReason(std::nullopt), "Process exited before establishing a session");
}

TEST(AgentReportContractTest, RunEventEnvelopeAndTerminalRecords) {
  EXPECT_EQ(WriteRunEvent(AgentRunHeartbeat{}).value(), ContractFixture("agent_run_heartbeat.context.json"));
  EXPECT_EQ(WriteRunEvent(AgentRunStopped{.reason = "exited", .exit_code = 0}).value(),
            R"({"event_type":"AgentRunStopped","data":{"reason":"exited","exit_code":0,"daemon_instance_id":null}})");
  EXPECT_EQ(json::Read<AgentRunStarted>(R"({"prompt":"p"})").value().vendor, std::nullopt);

  const TerminalOutput chunk{.agent_id = "a", .base64_data = "+/8="};
  EXPECT_EQ(json::Write(chunk, json::HubOptions()).value(), R"({"agent_id":"a","base64_data":"+/8="})");
  EXPECT_EQ(json::Write(chunk, json::ContextOptions()).value(), R"({"agent_id":"a","base64_data":"\u002B/8="})");

  EXPECT_EQ(json::Write(ReportAgentTerminalDialogArgs{.agent_id = "a"}, json::HubOptions()).value(),
            R"({"agent_id":"a","dialog":null})");
  auto dialog = json::Read<TerminalDialogDto>(R"({"heading":"h","options":null})").value();
  EXPECT_TRUE(dialog.options.empty());
  EXPECT_EQ(dialog.selected, 0);
  EXPECT_EQ(json::Write(TerminalDialogDto{.selected = -1}, json::HubOptions()).value(),
            R"({"heading":"","body":"","options":[],"selected":-1,"screen":""})");

  ReportAgentCommandsArgs commands{.agent_id = "a", .commands = {{.name = "compact", .description = "Compact"}}};
  EXPECT_EQ(json::Write(commands, json::HubOptions()).value(),
            R"({"agent_id":"a","commands":[{"name":"compact","description":"Compact","argument_hint":null}]})");
}

TEST(InputHandoverContractTest, OutcomeComparesExactlyAndRequestsWriteGuidsFirst) {
  const auto hub = json::HubOptions();
  struct Case {
    std::string_view text;
    bool handed_over, drop, hold;
  };
  for (const Case& c : {Case{R"({"outcome":"handed_over"})", true, false, false},
                        Case{R"({"OUTCOME":"drop"})", false, true, false},
                        Case{R"({"outcome":"hold","blocking_dispatch_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})",
                             false, false, true},
                        Case{R"({"outcome":"Handed_Over"})", false, false, false},
                        Case{R"({"outcome":null})", false, false, false}, Case{"{}", false, false, false}}) {
    auto answer = json::Read<ConfirmInputHandoverResponse>(c.text, hub);
    ASSERT_TRUE(answer) << c.text;
    EXPECT_EQ(answer->HandedOver(), c.handed_over) << c.text;
    EXPECT_EQ(answer->Drop(), c.drop) << c.text;
    EXPECT_EQ(answer->Hold(), c.hold) << c.text;
  }
  EXPECT_FALSE(json::Read<ConfirmInputHandoverResponse>("{}", hub).value().blocking_dispatch_id);
  EXPECT_FALSE(json::Read<ConfirmInputHandoverResponse>(R"({"blocking_dispatch_id":"nope"})", hub));

  ConfirmInputHandoverRequest request{.dispatch_id = GuidOf("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), .agent_id = "mod-1"};
  EXPECT_EQ(json::Write(request, hub).value(),
            R"({"dispatch_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","agent_id":"mod-1"})");
}

TEST(InputHandoverContractTest, ReportGuardsKeepBadReportsFromTheServer) {
  const json::Guid id = GuidOf("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  const std::string session = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77";
  EXPECT_TRUE((ReportInputLinkRequest{.dispatch_id = id, .session_id = session, .row_uuid = id}.IsSendable()));
  EXPECT_FALSE((ReportInputLinkRequest{.session_id = session, .row_uuid = id}.IsSendable()));
  EXPECT_FALSE((ReportInputLinkRequest{.dispatch_id = id, .session_id = session}.IsSendable()));
  for (std::string_view bad : {"", "not-a-guid", "5f0c6b2e8a434d0a9a5e0d6f3c1b2a77", "{5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77}"}) {
    EXPECT_FALSE((ReportInputLinkRequest{.dispatch_id = id, .session_id = std::string(bad), .row_uuid = id}.IsSendable()))
        << bad;
  }
  EXPECT_TRUE(ReportInputUnconfirmedRequest::IsValidReason("transcript_row.not-found"));
  EXPECT_TRUE(ReportInputUnconfirmedRequest::IsValidReason(std::string(100, 'a')));
  for (const std::string& bad : {std::string(), std::string(101, 'a'), std::string("has space"), std::string("slash/"),
                                 std::string("caf\xC3\xA9"), std::string("a\nb")}) {
    EXPECT_FALSE(ReportInputUnconfirmedRequest::IsValidReason(bad)) << bad;
  }
}

TEST(InputHandoverContractTest, ParkOutcomeReadsNamesInAnyCaseAndAnyInteger) {
  const auto hub = json::HubOptions();
  for (std::string_view text : {R"("parked")", R"("PARKED")", R"("Parked")", "0"}) {
    EXPECT_EQ(json::Read<ParkParticipantOutcome>(text, hub).value(), ParkParticipantOutcome::kParked) << text;
  }
  EXPECT_EQ(json::Read<ParkParticipantOutcome>(R"("rejected")", hub).value(), ParkParticipantOutcome::kRejected);
  auto other = json::Read<ParkParticipantOutcome>("2", hub);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, ParkParticipantOutcome::kParked);
  EXPECT_NE(*other, ParkParticipantOutcome::kRejected);
  EXPECT_FALSE(json::Read<ParkParticipantOutcome>(R"("parked_ok")", hub));
  EXPECT_FALSE(json::Read<ParkParticipantOutcome>("null", hub));
}

}  // namespace
}  // namespace drav
