// The ACP launch wiring: the hub link's session calls against the loopback
// test server's ACP answers, and the pid record hooks of in-place
// reconnects over a real record store.

#include "daemon/host/acp_launch_wiring.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/agent_process_stores.h"
#include "daemon/orchestrator/recording_claim.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_acp_hub.h"

namespace drav {
namespace {

using test_server::AcpEventsAck;

class AcpLaunchWiringHubTest : public testing_support::HubConnectionTest {
 protected:
  std::vector<AcpEventEnvelope> Envelopes(std::vector<int64_t> seqs) {
    std::vector<AcpEventEnvelope> envelopes;
    for (int64_t seq : seqs) {
      AcpEventEnvelope envelope;
      envelope.seq = seq;
      envelope.kind = seq == 0 ? "session_started" : "assistant_text";
      envelopes.push_back(std::move(envelope));
    }
    return envelopes;
  }
  // What the composition hands the shared services, over `connection`.
  AcpSharedServicesInputs WiringInputs(std::weak_ptr<ServerConnection> connection) {
    return AcpSharedServicesInputs{.executor = loop_.executor(),
                                   .connection = std::move(connection),
                                   .launch = testing_support::StandInAcpLaunchParts(),
                                   .journals = MakeShared<AgentTranscriptJournals>(),
                                   .prompts = testing_support::UnwatchedPromptBroker(loop_.executor()),
                                   .decisions = MakeShared<testing_support::RecordedDecisionLog>(),
                                   .redactor = MakeShared<SecretLineRedactor>(),
                                   .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
                                   .policy_judge = MakeShared<testing_support::ScriptedJudgeGateway>(),
                                   .policy_decisions = MakeShared<testing_support::RecordingPolicyDecisionEvents>(),
                                   .policy_redactor = MakeShared<SecretLineRedactor>()};
  }
};

// Each scripted answer reaches the daemon's side as the forwarder reads it:
// accepted numbers advance with no expected number, a gap and a batch that
// skips numbers leave them where they were and name the number expected, a
// rejection says so, and a failed call is an error.
TEST_F(AcpLaunchWiringHubTest, ScriptedBatchAnswersReachTheDaemonAsTheServerMeantThem) {
  test_server::TestAcpHub acp(server_);
  Connect();
  auto hub = std::make_shared<AcpServerHub>(connection_->Client(connection_->relays()));
  struct Case {
    const char* name;
    AcpEventsAck ack;
    std::vector<int64_t> seqs;
    bool fails;
    int64_t accepted;
    bool rejected;
    bool gap;  // the answer names the number the server expects
  };
  const std::vector<Case> cases = {
      {"opening envelope", AcpEventsAck::kAccept, {0}, false, 0, false, false},
      {"scripted gap", AcpEventsAck::kGap, {1, 2}, false, 0, false, true},
      {"failed call", AcpEventsAck::kFail, {1, 2}, true, 0, false, false},
      {"resent after the gap", AcpEventsAck::kAccept, {1, 2}, false, 2, false, false},
      {"skipped numbers", AcpEventsAck::kAccept, {5}, false, 2, false, true},
      {"empty probe", AcpEventsAck::kAccept, {}, false, 2, false, false},
      {"rejected", AcpEventsAck::kReject, {3}, false, 2, true, false},
  };
  std::vector<AcpEventsAck> script;
  for (const Case& c : cases) script.push_back(c.ack);
  acp.ScriptEventAcks(script);

  const Result<void> bound = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await hub->AcpSessionStartedAsync("a-1", "cursor", "s-1", "/work", "m-1", {});
  });
  ASSERT_TRUE(bound) << bound.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AcpBatchAck> ack = loop_.Run([&]() -> boost::asio::awaitable<Result<AcpBatchAck>> {
      co_return co_await hub->SendAcpEventsAsync("a-1", "s-1", Envelopes(c.seqs), {});
    });
    ASSERT_EQ(ack.has_value(), !c.fails);
    if (c.fails) continue;
    EXPECT_EQ(ack->accepted_seq, c.accepted);
    EXPECT_EQ(ack->expected_next_seq, c.gap ? std::optional<int64_t>(c.accepted + 1) : std::nullopt);
    EXPECT_EQ(ack->rejected, c.rejected);
  }
  ASSERT_EQ(acp.Batches().size(), cases.size());
  EXPECT_EQ(acp.Batches()[1].seqs, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(test_server::DescribeEventsBatch(acp.Batches()[1]), "ACP batch a-1/s-1 seq 1..2: assistant_text assistant_text");

  // A claim of the same session resumes after what the server holds; the
  // launch is confirmed with the claim's token.
  const Result<AcpSourceClaimOutcome> claim = loop_.Run([&]() -> boost::asio::awaitable<Result<AcpSourceClaimOutcome>> {
    co_return co_await hub->AcpSessionSourceClaimAsync("a-1", "s-1", {});
  });
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->outcome, AcpBindOutcome::kBound);
  EXPECT_EQ(claim->accepted_seq, 2);
  const Result<AcpLaunchConfirmOutcome> confirmed =
      loop_.Run([&]() -> boost::asio::awaitable<Result<AcpLaunchConfirmOutcome>> {
        co_return co_await hub->ConfirmSessionLaunchAsync("a-1", "s-1", claim->ownership_token, {});
      });
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(*confirmed, AcpLaunchConfirmOutcome::kConfirmed);

  // A refused bind is an error; a refused claim is an answer.
  acp.RejectBinds(true);
  const Result<void> refused = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await hub->AcpSessionStartedAsync("a-2", "cursor", "s-2", "/work", "m-1", {});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, HubReportReason::kAcpBindRejected);
  const Result<AcpSourceClaimOutcome> refused_claim =
      loop_.Run([&]() -> boost::asio::awaitable<Result<AcpSourceClaimOutcome>> {
        co_return co_await hub->AcpSessionSourceClaimAsync("a-2", "s-2", {});
      });
  ASSERT_TRUE(refused_claim);
  EXPECT_EQ(refused_claim->outcome, AcpBindOutcome::kRejected);

  // The binding the hub link announces again after a reconnect.
  loop_.Do([&] { hub->RegisterBinding("a-1", AcpBindInfo{"cursor", "s-1", "/work", "m-1", std::nullopt}); });
  loop_.Do([&] { EXPECT_TRUE(connection_->relays().acp_bindings().contains("a-1")); });
  loop_.Do([&] { hub->RemoveBinding("a-1"); });
  loop_.Do([&] { EXPECT_FALSE(connection_->relays().acp_bindings().contains("a-1")); });
}

// The server answers an interaction with its request id, then resolves it:
// the relay hands the agent the decision.
TEST_F(AcpLaunchWiringHubTest, AnInteractionIsAnsweredByTheServersResolution) {
  test_server::TestAcpHub acp(server_);
  Connect();
  AcpSharedFactory services = AcpSharedServices(WiringInputs(connection_));
  AcpInteractionRequest request;
  request.agent_id = "a-1";
  request.acp_session_id = "s-1";
  request.kind = "permission";
  request.options = std::vector<AcpInteractionOption>{{"no", "Reject", std::nullopt, "reject_once"},
                                                      {"yes", "Allow", std::nullopt, "allow_once"}};
  const Result<AcpInteractionDecision> decision =
      loop_.Run([&]() -> boost::asio::awaitable<Result<AcpInteractionDecision>> {
        co_return co_await services.parts.interactions->RequestInteractionAsync(request, {});
      });
  ASSERT_TRUE(decision) << decision.error().message;
  EXPECT_EQ(decision->outcome, "allow");
  EXPECT_EQ(decision->selected_option_id, "yes");

  // Without the connection an interaction fails at once.
  AcpSharedFactory orphaned = AcpSharedServices(WiringInputs({}));
  const Result<AcpInteractionDecision> gone =
      loop_.Run([&]() -> boost::asio::awaitable<Result<AcpInteractionDecision>> {
        co_return co_await orphaned.parts.interactions->RequestInteractionAsync(request, {});
      });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsCancelled());
}

class AcpLaunchWiringPidTest : public testing_support::ScratchDirTest {};

// A reconnect's child is recorded with what the launch wrote about the
// agent, also after a failed candidate's clear deleted the record; before
// the launch wrote anything the recorder refuses.
TEST_F(AcpLaunchWiringPidTest, AReconnectRewritesTheLaunchsRecordForTheNewChild) {
  AgentPidRecordStore store(Logger("test.acp.pids"), (root_ / "agents").string());
  testing_support::ManualClock clock;
  AcpReconnectPidRecord hooks(store, "a-1", "d-1", "epoch-1", clock);
  const pid_t child = ::getpid();

  const Result<void> early = hooks.Record(child);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "ACP reconnect: PID recorder not yet wired (crash raced launch registration).");

  const PidRecordDaemon daemon{.store = store, .daemon_id = "d-1", .daemon_epoch = "epoch-1", .clock = clock};
  ASSERT_TRUE(PersistPidRecordOrThrow(daemon,
                                      PidRecordAgent{.id = "a-1",
                                                     .kind = "Review",
                                                     .vendor = "cursor",
                                                     .flow_run_id = "run-1",
                                                     .flow_role = "reviewer"},
                                      1, std::string()));
  for (const char* step : {"first reconnect", "after a clear"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(hooks.Record(child));
    const std::optional<AgentPidRecord> record = store.TryRead("a-1").record;
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, child);
    EXPECT_EQ(record->kind, "Review");
    EXPECT_EQ(record->vendor, "cursor");
    EXPECT_EQ(record->flow_run_id, "run-1");
    EXPECT_EQ(record->flow_role, "reviewer");
    EXPECT_EQ(record->daemon_epoch, "epoch-1");
    EXPECT_EQ(record->identity_kind, PidIdentityKind::kPresent);
    EXPECT_FALSE(record->start_identity.value_or("").empty());
    hooks.Clear();
    EXPECT_FALSE(store.Exists("a-1"));
  }
}

}  // namespace
}  // namespace drav
