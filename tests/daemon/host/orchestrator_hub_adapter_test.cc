// The orchestrator bound to the hub connection, against the loopback test
// server: numbered commands are answered in order by the orchestrator's
// lane, a launch of a vendor with no program is refused by the launch
// pipeline, status requests are answered with the live agents, and agent
// statuses reach the server through the status send.

#include "daemon/host/orchestrator_hub_adapter.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/json.hpp>

#include "core/harness/disabled_sessions.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/attached_report_hub_double.h"
#include "tests/support/launch_model_reports_double.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tools/test_server/numbered_commands.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::kHubTestDeadline;

std::string Stop(std::string_view epoch, int64_t seq, std::string_view command_id = "") {
  boost::json::object stop{{"agent_id", "a"},
                           {"epoch", epoch},
                           {"seq", seq},
                           {"command_id", command_id.empty() ? "c" + std::to_string(seq) : std::string(command_id)}};
  return boost::json::serialize(stop);
}

std::string Launch(std::string_view epoch, int64_t seq) {
  boost::json::object launch{{"agent_id", "l"}, {"epoch", epoch}, {"seq", seq}, {"command_id", "c" + std::to_string(seq)}};
  return boost::json::serialize(launch);
}

// The hosted agents' registration answers, whose status report after a
// registration a test may turn off.
class TestRegistrationSource final : public HostedAgentRegistrationSource {
 public:
  using HostedAgentRegistrationSource::HostedAgentRegistrationSource;
  void AfterRegistration() override {
    if (report_after_registration) HostedAgentRegistrationSource::AfterRegistration();
  }
  bool report_after_registration = true;
};

class OrchestratorHubAdapterTest : public testing_support::HubConnectionTest {
 protected:
  // The hosted agents' state over the epoch and configuration root the case
  // set, the registration answers over its readings, then the connection
  // that asks them (the orchestrator is built over the same state).
  void MakeConnection(std::string server_url) {
    loop_.Do([&] {
      state_ = MakeShared<HostedAgentState>(MakeShared<AgentTable>(notifier_), config_.hub.daemon_epoch.value_or(""),
                                            config_root_);
      readings_ = MakeShared<HostedAgentReadings>(**state_,
                                                  HostedAgentReadingParts{.attached_sessions = *attached_sessions_,
                                                                          .account_labels = *account_labels_,
                                                                          .resume_ledger = *resume_ledger_},
                                                  std::nullopt);
      source_ = std::make_unique<TestRegistrationSource>(accounts_, **readings_, (*state_)->Followers());
    });
    agents_ = source_.get();
    disabled_sessions_ = source_.get();
    HubConnectionTest::MakeConnection(std::move(server_url));
  }
  void TearDown() override {
    if (orchestrator_) {
      loop_.Run([&]() -> asio::awaitable<void> { co_await orchestrator_->DisposeAsync(); });
    }
    // The connection's handlers name the orchestrator: it goes after them.
    HubConnectionTest::TearDown();
  }

  // The orchestrator as the host builds it, over the connection.
  void Bind() {
    loop_.Do([&] {
      fence_ = std::make_unique<AdmissionFence>((std::filesystem::temp_directory_path() /
                                                 ("adapter-fence-" + std::to_string(::getpid()) + ".json"))
                                                    .string(),
                                                "instance-1", SystemClock(), Logger("fence"));
      adapter_ = std::make_shared<OrchestratorHubAdapter>(connection_, end_reasons_);
      // The real pipeline, with no vendor program registered.
      LaunchPipelineOptions pipeline_options{.pid_records = {.clock = SystemClock()}};
      policy_snapshots_ = std::make_unique<PolicySnapshotProvider>(
          ConfigRoot((std::filesystem::temp_directory_path() / "drav-adapter-no-config").string()));
      AgentOrchestratorParts parts = orchestrator_testing::NullParts(loop_.executor(), *adapter_, SystemClock());
      parts.attached_sessions = attached_sessions_;
      parts.account_labels = account_labels_;
      parts.resume_ledger = resume_ledger_;
      AgentOrchestratorOptions options{.clock = SystemClock(), .notifier = notifier_, .recorder = no_recorder_};
      options.instance_id = "instance-1";
      options.epoch = *config_.hub.daemon_epoch;
      options.loops.link = *adapter_;
      options.config_root = config_root_;
      parts.lanes = MakeShared<ServerCommandLanes>(loop_.executor(), connection_);
      parts.status_send = MakeShared<ServerAgentStatusSend>(
          loop_.executor(), MakeShared<ServerModelReportSink>(connection_->Client(connection_->reports())),
          Logger("status send"));
      orchestrator_ =
          std::make_unique<AgentOrchestrator>(loop_.executor(), *adapter_, std::move(options), std::move(parts),
                                              *state_, *readings_, Logger("orchestrator"));
      // No launch reaches the server: the pipeline has no vendor program.
      pump_ = std::make_unique<AgentOutputPump>(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(),
                                                testing_support::UnwatchedOutput(), Logger("pump"));
      pipeline_ = std::make_unique<LaunchPipeline>(
          loop_.executor(), std::move(pipeline_options),
          LaunchPipelineServices{
              .hub = *adapter_,
              .repo_checks =
                  LaunchRepoChecks{.allow_list = config_, .borrow = borrow_, .capture_scope = capture_scope_},
              .policy_snapshots = *policy_snapshots_,
              .journals = MakeShared<LaunchJournals>(
                  loop_.executor(), SystemClock(), journal_locks_,
                  (std::filesystem::temp_directory_path() / "drav-adapter-no-state").string()),
              .reviewer_certification = certification_,
              .installed_versions = orchestrator_testing::ClaudeInstalledVersionOnly(installed_version_),
              .claude_command_probe = MakeShared<orchestrator_testing::FixedCommandProbe>(),
              .acp_transcripts = transcript_binding_,
              .bridge = bridge_,
              .flow_submissions = MakeShared<orchestrator_testing::RecordingFlowServer>(),
              .attachments = attachments_,
              .termination = *termination_,
              .accounts = no_accounts_,
              .recorder = no_recordings_,
              .reviewer_floors = seeded_floors_},
          LaunchPipelineParts{.resume_ledger = *orchestrator_->Parts().resume_ledger,
                              .session_followers = *orchestrator_->Parts().session_followers,
                              .notifier = notifier_,
                              .clock = SystemClock(),
                              .epoch = orchestrator_->Epoch()},
          LaunchPipelineRuns{.orchestrator = orchestrator_->LaunchParts(),
                             .registration = registration_,
                             .pump = *pump_,
                             .commands = MakeShared<orchestrator_testing::RecordingCommandReports>(),
                             .session_ids = MakeShared<orchestrator_testing::FnSessionIdDetection>(),
                             .models = MakeShared<testing_support::RecordingLaunchModelReports>()},
          worktrees_.manager, Logger("pipeline"));
      dispatch_ = std::make_unique<LaunchDispatch>(
          orchestrator_->LaunchParts(), *adapter_, *fence_,
          LaunchDispatchParts{.pipeline = *pipeline_, .consent = consent_, .in_place = in_place_, .user = user_},
          Logger("orchestrator"));
      BindOrchestratorToHub(*connection_, *orchestrator_, *dispatch_);
    });
  }

  size_t Answers(const ServerRecords& r) const {
    size_t count = 0;
    for (const auto& [seq, answers] : AnswersBySeq(r)) count += answers.size();
    return count;
  }

  PublishedAccountsSnapshot accounts_;
  std::string config_root_;
  // The orchestrator's and the readings'.
  DaemonStatusNotifier notifier_;
  Shared<NoAttachedSessions> attached_sessions_ = MakeShared<NoAttachedSessions>();
  Shared<RegistryAccountLabels> account_labels_ = MakeShared<RegistryAccountLabels>(std::nullopt);
  Shared<NoResumeLedger> resume_ledger_ = MakeShared<NoResumeLedger>();
  std::optional<Shared<HostedAgentState>> state_;
  std::optional<Shared<HostedAgentReadings>> readings_;
  std::unique_ptr<TestRegistrationSource> source_;
  std::unique_ptr<AdmissionFence> fence_;
  // No table: every agent ended as "agent_exited".
  OrchestratorEndReasons end_reasons_{std::weak_ptr<const AgentTable>()};
  std::shared_ptr<OrchestratorHubAdapter> adapter_;
  testing_support::RealWorktreeManager worktrees_;
  Shared<orchestrator_testing::FixedReviewerCertificationFacts> certification_ =
      MakeShared<orchestrator_testing::FixedReviewerCertificationFacts>();
  Shared<orchestrator_testing::FixedInstalledVersion> installed_version_ =
      MakeShared<orchestrator_testing::FixedInstalledVersion>();
  NoCaptureScope capture_scope_;
  std::unique_ptr<PolicySnapshotProvider> policy_snapshots_;
  JournalPathLocks journal_locks_{SystemClock()};
  orchestrator_testing::CountingTranscriptBinding transcript_binding_;
  testing_support::NoPermissionBridge bridge_;
  NoAttachmentFetcher attachments_;
  std::shared_ptr<const ResumeTermination> termination_ = orchestrator_testing::RealResumeTermination();
  NoAccountChooser no_accounts_;
  NoRecordingClaims no_recordings_;
  SeededReviewerFloors seeded_floors_;
  BorrowAuthorizer borrow_{config_};
  NoAgentRecorder no_recorder_;
  orchestrator_testing::AcceptingRegistration registration_;
  NoInPlaceResume in_place_;
  orchestrator_testing::SettableSignedInUser user_;
  std::unique_ptr<LaunchPipeline> pipeline_;
  orchestrator_testing::AnsweringConsent consent_;
  std::unique_ptr<AgentOrchestrator> orchestrator_;
  std::unique_ptr<AgentOutputPump> pump_;
  std::unique_ptr<LaunchDispatch> dispatch_;
};

TEST_F(OrchestratorHubAdapterTest, NumberedCommandsAreAnsweredInSequence) {
  config_.hub.daemon_epoch = "ep";
  MakeConnection(server_.base_url());
  Bind();
  // A status report re-sends the processed acknowledgements the server has
  // not retired; these cases count each answer once.
  loop_.Do([&] { source_->report_after_registration = false; });
  ASSERT_TRUE(loop_.Run(
      [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); }));

  // The registration names the epoch and the empty watermarks.
  const auto& registration = server_.Records().messages;
  const auto connect = std::find_if(registration.begin(), registration.end(),
                                    [](const auto& m) { return m.message.target == "DaemonConnect"; });
  ASSERT_NE(connect, registration.end());
  const boost::json::object record = boost::json::parse(connect->message.arguments.at(0)).as_object();
  EXPECT_EQ(record.at("epoch"), "ep");
  EXPECT_EQ(record.at("highest_accepted_seq"), 0);
  EXPECT_EQ(record.at("last_processed_seq"), 0);

  server_.InvokeClient("StopAgentV2", {Stop("ep", 1)});
  server_.InvokeClient("LaunchAgent", {Launch("ep", 2)});
  server_.InvokeClient("StopAgentV2", {Stop("ep", 4)});           // a gap
  server_.InvokeClient("StopAgentV2", {Stop("other", 3)});        // another epoch
  // A duplicate is answered with the frozen settled acknowledgement only
  // once the first copy has settled; before that it is merely accepted.
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) {
    const auto by_seq = test_server::AnswersBySeq(r);
    const auto first = by_seq.find(1);
    return first != by_seq.end() && !first->second.empty();
  }, kHubTestDeadline));
  server_.InvokeClient("StopAgentV2", {Stop("ep", 1)});           // a duplicate
  server_.InvokeClient("StopAgentV2", {Stop("ep", 1, "stolen")});  // a collision
  server_.InvokeClient("StopAgentV2", {"{\"seq\":\"x\"}"});        // does not bind: dropped
  server_.InvokeClient("StopAgentV2", {Stop("ep", 3)});
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return Answers(r) == 8; }, kHubTestDeadline));
  const auto answers = test_server::AnswersBySeq(server_.Records());
  EXPECT_EQ(answers.at(1), (std::vector<std::string>{"ack:processed:stop_executed", "ack:processed:stop_executed",
                                                     "rejected:duplicate_collision"}));
  EXPECT_EQ(answers.at(2), (std::vector<std::string>{"rejected:semantic", "ack:processed:launch_rejected"}));
  EXPECT_EQ(answers.at(3), (std::vector<std::string>{"rejected:stale_epoch", "ack:processed:stop_executed"}));
  EXPECT_EQ(answers.at(4), (std::vector<std::string>{"rejected:wrong_next"}));
  EXPECT_TRUE(log_.Contains("Hub method 'StopAgentV2': arguments do not bind"));
  // The launch passed consent and was refused by the pipeline: no program
  // is registered for its (empty) vendor.
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) {
    return test_server::CountMessages(r, MessageType::kInvocation, "LaunchFailed") == 1;
  }, kHubTestDeadline));
  for (const auto& m : server_.Records().messages) {
    if (m.message.target != "LaunchFailed") continue;
    const boost::json::object failed = boost::json::parse(m.message.arguments.at(0)).as_object();
    EXPECT_EQ(failed.at("agent_id"), "l");
    EXPECT_EQ(std::string_view(failed.at("reason").as_string()), "Unknown vendor: ");
  }

  // The server's confirmed prefix retires the commands.
  server_.InvokeClient("AckProcessedPrefix", {R"({"epoch":"ep","up_to_seq":3})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t retained = 1;
    loop_.Do([&] {
      retained = std::static_pointer_cast<SequencedCommandProcessor>(orchestrator_->Lane().Processor())->Retained();
    });
    return retained == 0;
  }));
}

// The test server's command script, as drav-test-server --send-commands
// runs it, sent after the registration under its epoch.
TEST_F(OrchestratorHubAdapterTest, TheServersCommandScriptIsAnsweredBySeq) {
  config_.hub.daemon_epoch = "ep";
  test_server::SendAfterRegistration(server_, "next,stop,dup,gap,other-epoch,prefix");
  MakeConnection(server_.base_url());
  Bind();
  // A status report re-sends the processed acknowledgements the server has
  // not retired; these cases count each answer once.
  loop_.Do([&] { source_->report_after_registration = false; });
  ASSERT_TRUE(loop_.Run(
      [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); }));
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return Answers(r) == 6; }, kHubTestDeadline));
  const auto answers = test_server::AnswersBySeq(server_.Records());
  EXPECT_EQ(answers.at(1), (std::vector<std::string>{"rejected:semantic", "ack:processed:launch_rejected"}));
  // The stop runs behind the launch: its duplicate may come while it is
  // still only accepted.
  ASSERT_EQ(answers.at(2).size(), 2u);
  EXPECT_TRUE(answers.at(2)[0] == "ack:accepted:-" || answers.at(2)[0] == "ack:processed:stop_executed")
      << answers.at(2)[0];
  EXPECT_EQ(answers.at(2)[1], "ack:processed:stop_executed");
  EXPECT_EQ(answers.at(3), (std::vector<std::string>{"rejected:stale_epoch"}));
  EXPECT_EQ(answers.at(4), (std::vector<std::string>{"rejected:wrong_next"}));
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// The server asks for a status report with a nonce; the report names the
// live agents and echoes the nonce. A registration starts one report too.
TEST_F(OrchestratorHubAdapterTest, StatusRequestsAreAnsweredWithTheLiveAgents) {
  config_.hub.daemon_epoch = "ep";
  MakeConnection(server_.base_url());
  Bind();
  loop_.Do([&] {
    auto agent = std::make_shared<AgentInstance>(
        loop_.executor(),
        AgentInstance::Launch{.id = "live-1", .vendor = "claude"}, MakeShared<orchestrator_testing::ExitedRuntime>());
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
  });
  ASSERT_TRUE(loop_.Run(
      [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); }));
  server_.InvokeClient("RequestStatusReport2", {R"({"nonce":"n-1"})"});
  std::optional<boost::json::object> echoed;
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) {
    size_t reports = 0;
    for (const auto& m : r.messages) {
      if (m.message.target != "DaemonStatusReport") continue;
      ++reports;
      boost::json::object report = boost::json::parse(m.message.arguments.at(0)).as_object();
      if (report.at("echo_nonce") == "n-1") echoed = report;
    }
    return echoed && reports >= 2;
  }, kHubTestDeadline));
  const auto& live = echoed->at("live_agents").as_array();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].as_object().at("id"), "live-1");
  EXPECT_EQ(echoed->at("epoch"), "ep");
  // The registration carried the agent too.
  const auto& messages = server_.Records().messages;
  const auto connect = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.message.target == "DaemonConnect"; });
  ASSERT_NE(connect, messages.end());
  const boost::json::object registration = boost::json::parse(connect->message.arguments.at(0)).as_object();
  EXPECT_EQ(registration.at("live_agent_ids").as_array().size(), 1u);
}

// The statuses the server hears come through the status send: an agent
// whose run ended by itself is reported Completed; the send itself says
// nothing of an agent whose registration the server refused.
TEST_F(OrchestratorHubAdapterTest, StatusesReachTheServerThroughTheStatusSend) {
  config_.hub.daemon_epoch = "ep";
  MakeConnection(server_.base_url());
  Bind();
  ASSERT_TRUE(loop_.Run(
      [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); }));
  auto statuses = [](const ServerRecords& r) {
    std::vector<std::string> seen;
    for (const auto& m : r.messages) {
      if (m.message.type != MessageType::kInvocation || m.message.target != "AgentStatusChanged") continue;
      const boost::json::object record = boost::json::parse(m.message.arguments.at(0)).as_object();
      seen.push_back(std::string(record.at("agent_id").as_string()) + ":" +
                     std::string(record.at("status").as_string()));
    }
    return seen;
  };

  // Straight through the send: a refused agent starts nothing.
  ServerAgentStatusSend send(loop_.executor(),
                             MakeShared<ServerModelReportSink>(connection_->Client(connection_->reports())),
                             Logger("status send"));
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "registered");
    const std::string id = refused ? "refused-1" : "direct-1";
    std::optional<Completion<Done>> started;
    loop_.Do([&] {
      AgentInstance agent(loop_.executor(),
                          AgentInstance::Launch{.id = id}, MakeShared<orchestrator_testing::ExitedRuntime>());
      agent.registration_refused = refused;
      started = send.TrySend(agent, std::string(agent_status::kFailed));
    });
    ASSERT_EQ(started.has_value(), !refused);
    if (started) {
      ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<Result<Done>> { co_return co_await started->Wait(); }));
    }
  }
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return !statuses(r).empty(); }, kHubTestDeadline));

  // Through the orchestrator: the end of a run that produced output.
  std::shared_ptr<AgentInstance> agent;
  loop_.Do([&] {
    agent = std::make_shared<AgentInstance>(
        loop_.executor(),
        AgentInstance::Launch{.id = "done-1", .vendor = "claude"}, MakeShared<orchestrator_testing::ExitedRuntime>());
    agent->has_received_output = true;
    agent->last_output_at = agent->created_at + std::chrono::seconds(10);
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
  });
  loop_.Run([&]() -> asio::awaitable<void> { co_await orchestrator_->RunEnd().FinalizeAgentRunAsync(agent); });
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return statuses(r).size() == 2; }, kHubTestDeadline));
  EXPECT_EQ(statuses(server_.Records()), (std::vector<std::string>{"direct-1:Failed", "done-1:Completed"}));
}

// An ended runtime that also carries its own ACP session.
class HubAdapterAcpRuntime final : public orchestrator_testing::ExitedRuntime, public IAcpTranscriptSource {
 public:
  explicit HubAdapterAcpRuntime(std::string session) : session_(std::move(session)) {}
  std::optional<std::string> AcpSessionId() const override { return session_; }
  std::optional<std::string> Cwd() const override { return std::nullopt; }
  std::optional<std::string> ResolvedModel() const override { return std::nullopt; }
  bool Reopened() const override { return false; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override { co_return std::nullopt; }

 private:
  std::string session_;
};

// A person who disabled a session hears nothing more of it: the end of a run
// that knew the session under any of its ids sends no EndAgentSession, and
// the daemon says which sessions its agents host whatever the id's form.
TEST_F(OrchestratorHubAdapterTest, RunsOfDisabledSessionsEndWithoutASessionEnd) {
  char pattern[] = "/tmp/drav-adapter-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  config_root_ = pattern;
  struct RemoveRoot {
    std::string path;
    ~RemoveRoot() { std::filesystem::remove_all(path); }
  } remove_root{config_root_};
  const std::string disabled = "0f3c2d1e-aaaa-4bbb-8ccc-123456789abc";
  ASSERT_TRUE(DisabledSessions::Mark(disabled, ConfigRoot(config_root_)));
  // The braced upper-case form is the same session.
  const std::string braced = "{0F3C2D1E-AAAA-4BBB-8CCC-123456789ABC}";
  config_.hub.daemon_epoch = "ep";
  MakeConnection(server_.base_url());
  Bind();
  ASSERT_TRUE(loop_.Run(
      [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); }));

  struct Row {
    std::string id;
    std::function<void(AgentInstance&)> knows;
    bool acp = false;
  };
  const std::vector<Row> rows = {
      {"own-session", [&](AgentInstance& a) { a.session_id = disabled; }},
      {"vendor-session", [&](AgentInstance& a) { a.vendor_session = braced; }},
      {"resumed-session", [&](AgentInstance& a) { a.resumed_session_id = disabled; }},
      {"moved-session", [&](AgentInstance& a) { a.moved_to[braced] = 1; }},
      {"acp-session", [](AgentInstance&) {}, /*acp=*/true},
      {"other-session", [](AgentInstance& a) { a.session_id = "11111111-2222-4333-8444-555555555555"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::shared_ptr<AgentInstance> agent;
    loop_.Do([&] {
      HostedRuntimeRoles runtime = row.acp ? HostedRuntimeRoles(MakeShared<HubAdapterAcpRuntime>(braced))
                                           : HostedRuntimeRoles(MakeShared<orchestrator_testing::ExitedRuntime>());
      agent = std::make_shared<AgentInstance>(
          loop_.executor(), AgentInstance::Launch{.id = row.id, .vendor = "claude"}, std::move(runtime));
      row.knows(*agent);
      // The run before this one left the table.
      EXPECT_FALSE(HostsSession(orchestrator_->Table(), disabled, 0));
      agent->has_received_output = true;
      agent->last_output_at = agent->created_at + std::chrono::seconds(10);
      orchestrator_->Table().Publish(agent);
      orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
      EXPECT_EQ(HostsSession(orchestrator_->Table(), disabled, 0), row.id != "other-session");
    });
    loop_.Run([&]() -> asio::awaitable<void> { co_await orchestrator_->RunEnd().FinalizeAgentRunAsync(agent); });
  }
  auto ended = [](const ServerRecords& r) {
    std::vector<std::string> ids;
    for (const auto& m : r.messages) {
      if (m.message.type == MessageType::kInvocation && m.message.target == "EndAgentSession") {
        ids.push_back(boost::json::parse(m.message.arguments.at(0)).as_string().c_str());
      }
    }
    return ids;
  };
  auto unregistered = [](const ServerRecords& r) {
    size_t count = 0;
    for (const auto& m : r.messages) count += m.message.target == "AgentUnregistered" ? 1 : 0;
    return count;
  };
  // Every run still ends on the server; only the session end is held back.
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return unregistered(r) == rows.size(); },
                              kHubTestDeadline));
  EXPECT_EQ(ended(server_.Records()), std::vector<std::string>{"other-session"});
}

}  // namespace
}  // namespace drav
