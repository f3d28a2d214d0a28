// Attached terminal sessions over a real hub connection to the loopback
// server, with the orchestrator that routes the server's input to them, a
// manual clock and the state file in a temporary folder: registration, the
// status report, the hand-over of the server's inputs, the lapse, a report
// the server keeps refusing, and a restart.

#include <unistd.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/recording/session_ids.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "daemon/steering/mod_attachments.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tools/test_server/test_attached_agents.h"

namespace drav {
namespace mod_attachments_hub_test {
namespace {

namespace asio = boost::asio;
using test_server::TestAttachedAgents;
using testing_support::kHubTestDeadline;

constexpr std::string_view kSession = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr std::string_view kKey = "4242:tty1";

std::string Dispatch(int n) { return "d1000000-0000-0000-0000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n); }
json::Guid Guid(const std::string& text) { return *json::Guid::Parse(text); }

// A hosted agent that keeps running.
class RunningRuntime final : public orchestrator_testing::ExitedRuntime {
 public:
  bool HasExited() const override { return false; }
};

// The daemon hosts no terminal session of these tests.
class NothingHosted final : public IHostedSessionCheck {
 public:
  bool Hosts(const std::string&, int) const override { return false; }
};

bool Carries(const test_server::ReceivedMessage& received, std::string_view target,
             std::initializer_list<std::string_view> fragments) {
  if (received.message.type != signalr::MessageType::kInvocation || received.message.target != target) return false;
  for (std::string_view fragment : fragments) {
    if (received.record.find(fragment) == std::string::npos) return false;
  }
  return true;
}

size_t Count(const test_server::ServerRecords& records, std::string_view target,
             std::initializer_list<std::string_view> fragments = {}) {
  size_t count = 0;
  for (const auto& received : records.messages) count += Carries(received, target, fragments) ? 1 : 0;
  return count;
}

// The index of the first such message; none when there is none.
std::optional<size_t> IndexOf(const test_server::ServerRecords& records, std::string_view target,
                              std::initializer_list<std::string_view> fragments) {
  for (size_t i = 0; i < records.messages.size(); ++i) {
    if (Carries(records.messages[i], target, fragments)) return i;
  }
  return std::nullopt;
}

class ModAttachmentsHubTest : public testing_support::HubConnectionTest {
 protected:
  void SetUp() override {
    HubConnectionTest::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("drav-attached-hub-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    consent_.emplace(root_.string(), Logger("Consent"), SystemAtomicWriteCalls(), manual_clock_);
    ASSERT_TRUE(consent_->TrySetSteering(true));
    Build();
  }
  void TearDown() override {
    TearDownParts();
    HubConnectionTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  // A connection (not yet connected), the registry over the state file and
  // the orchestrator that routes the server's commands to it.
  void Build() {
    MakeConnection(server_.base_url() + "/", &manual_clock_);
    loop_.Do([&] {
      Shared<ModAttachments> attachments = MakeShared<ModAttachments>(
          loop_.executor(), MakeShared<HubAttachedReports>(connection_), MakeShared<NothingHosted>(),
          ModAttachmentStore(StatePath(), manual_clock_, Logger("Steering")), *consent_, manual_clock_, status_,
          Logger("Steering"));
      attachments_ = attachments;
      attachments_->Start();
      hub_ = std::make_shared<OrchestratorHubAdapter>(connection_, end_reasons_);
      AgentOrchestratorOptions options{.clock = manual_clock_, .notifier = notifier_, .recorder = no_recorder_};
      options.defer_processor_publication = true;
      options.steering = SteeringSettingsOf(config_);
      AgentOrchestratorParts parts = orchestrator_testing::NullParts(loop_.executor(), *hub_, manual_clock_);
      parts.attached_sessions = attachments;
      orchestrator_ = std::make_shared<AgentOrchestrator>(loop_.executor(), *hub_, std::move(options), std::move(parts),
                                                          Logger("orchestrator"));
      BindOrchestratorSteering(connection_, orchestrator_);
    });
  }
  void TearDownParts() {
    if (!orchestrator_) return;
    loop_.Run([&]() -> asio::awaitable<void> {
      co_await orchestrator_->DisposeAsync();
      co_await attachments_->StopAsync();
      co_await connection_->DisposeAsync();
    });
    loop_.Do([&] {
      hosted_.reset();
      orchestrator_.reset();
      attachments_.reset();
      hub_.reset();
      connection_.reset();
    });
  }

  void ConnectNow() {
    const Result<void> connected = loop_.Run(
        [&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  std::string StatePath() const { return (root_ / "steering-attachments.json").string(); }
  std::string Agent() const { return *ModAgentIds::AgentIdOfSession(kSession); }

  SteeringAttachReply Attach() {
    return loop_.Run([&]() -> asio::awaitable<SteeringAttachReply> {
      co_return co_await attachments_->AttachAsync(std::string(kSession), std::string(kKey), std::nullopt);
    });
  }
  std::optional<SteeringNextReply> Poll() {
    return loop_.Run([&]() -> asio::awaitable<std::optional<SteeringNextReply>> {
      co_return co_await attachments_->Handovers().NextAsync(Agent(), std::string(kKey), true, std::nullopt);
    });
  }
  size_t Held() {
    size_t held = 0;
    loop_.Do([&] { held = attachments_->HeldCount(Agent()); });
    return held;
  }
  bool WaitForHeld(size_t count) {
    return testing_support::WaitUntil([&] { return Held() == count; }, kHubTestDeadline);
  }
  bool WaitForServer(const std::function<bool(const test_server::ServerRecords&)>& predicate) {
    return server_.WaitFor(predicate, kHubTestDeadline);
  }
  // Moves the clock in steps longer than the hub's keep-alive and well
  // within its server time-out: each step sends the server something (a
  // ping at least), whose answer keeps the link through a long silence of
  // the plug-in.
  void AdvanceKeepingTheLink(std::initializer_list<std::chrono::seconds> steps) {
    for (std::chrono::seconds step : steps) {
      const size_t before = server_.Records().messages.size();
      manual_clock_.Advance(step);
      ASSERT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) { return r.messages.size() > before; }));
    }
  }

  std::filesystem::path root_;
  std::optional<LaunchConsentStore> consent_;
  std::shared_ptr<ModAttachments> attachments_;
  // No table: every agent ended as "agent_exited".
  OrchestratorEndReasons end_reasons_{std::weak_ptr<const AgentTable>()};
  std::shared_ptr<OrchestratorHubAdapter> hub_;
  DaemonStatusNotifier notifier_;
  NoAgentRecorder no_recorder_;
  std::shared_ptr<AgentOrchestrator> orchestrator_;
  std::shared_ptr<AgentInstance> hosted_;
  TestAttachedAgents attached_{server_};
};

TEST_F(ModAttachmentsHubTest, AttachedOnceTheHubIsUpRegisteredRunningAndListedBesideTheHostedAgents) {
  // The hub is down: refused for later, and nothing is kept.
  EXPECT_EQ(Attach(), SteeringAttachReply::Refusal("unreachable", true));
  EXPECT_FALSE(std::filesystem::exists(StatePath()));

  ConnectNow();
  EXPECT_EQ(Count(server_.Records(), "DaemonConnect", {"steering/1"}), 1u);
  const std::string agent = Agent();
  EXPECT_EQ(Attach(), SteeringAttachReply::Attached(agent, std::chrono::seconds(1)));
  const test_server::ServerRecords records = server_.Records();
  const std::optional<size_t> registered =
      IndexOf(records, "AgentRegisteredAcked", {agent, "\"mod\"", "\"claude\"", kKey, kSession});
  const std::optional<size_t> running = IndexOf(records, "AgentStatusChanged", {agent, "\"Running\""});
  ASSERT_TRUE(registered && running);
  EXPECT_LT(*registered, *running);
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<bool> { co_return co_await attachments_->TrySaveAsync(); }));
  EXPECT_EQ(ModAttachmentStore(StatePath(), manual_clock_, Logger("t")).Load().attachments.size(), 1u);

  // The status report lists it after the daemon's own agent.
  loop_.Do([&] {
    hosted_ = std::make_shared<AgentInstance>(loop_.executor(),
                                              AgentInstance::Launch{.id = "a1"}, MakeShared<RunningRuntime>());
    orchestrator_->Table().Publish(hosted_);
    orchestrator_->Table().SetStatus(*hosted_, agent_status::kRunning);
  });
  loop_.Run(
      [&]() -> asio::awaitable<void> { co_await orchestrator_->StatusReport().SendDaemonStatusReportOnceAsync("n1"); });
  ASSERT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) {
    return Count(r, "DaemonStatusReport", {"n1"}) == 1;
  }));
  const test_server::ServerRecords reported = server_.Records();
  const std::optional<size_t> report = IndexOf(reported, "DaemonStatusReport", {"n1"});
  ASSERT_TRUE(report);
  const std::string& text = reported.messages[*report].record;
  ASSERT_NE(text.find("\"a1\""), std::string::npos) << text;
  ASSERT_NE(text.find(agent), std::string::npos) << text;
  EXPECT_LT(text.find("\"a1\""), text.find(agent)) << text;
}

TEST_F(ModAttachmentsHubTest, ARegistrationTheServerNeverAnswersIsRefusedForLaterAfterFifteenSeconds) {
  ConnectNow();
  attached_.Script("AgentRegisteredAcked", {std::nullopt});
  std::future<SteeringAttachReply> reply = asio::co_spawn(
      loop_.executor(),
      [](std::shared_ptr<ModAttachments> attachments) -> asio::awaitable<SteeringAttachReply> {
        co_return co_await attachments->AttachAsync(std::string(kSession), std::string(kKey), std::nullopt);
      }(attachments_),
      asio::use_future);
  ASSERT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) { return Count(r, "AgentRegisteredAcked") == 1; }));
  // The invocation is on the wire before its 15 s limit starts counting, so
  // the server can see it first: a few turns of the loop start the limit.
  for (int turn = 0; turn < 3; ++turn) loop_.Do([] {});
  manual_clock_.Advance(std::chrono::milliseconds(14'900));
  // What the clock woke has run once the loop has turned a few times.
  for (int turn = 0; turn < 3; ++turn) loop_.Do([] {});
  EXPECT_NE(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  manual_clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_EQ(reply.wait_for(kHubTestDeadline), std::future_status::ready);
  EXPECT_EQ(reply.get(), SteeringAttachReply::Refusal("unreachable", true));
  EXPECT_TRUE(log_.Contains("Attached agent " + Agent() + " could not be registered"));
  loop_.Do([&] { EXPECT_TRUE(attachments_->Live().empty()); });
  EXPECT_EQ(Count(server_.Records(), "AgentStatusChanged"), 0u);
}

TEST_F(ModAttachmentsHubTest, TheServersInputIsHeldConfirmedHandedOverAndReportedUnconfirmedOnLapse) {
  ConnectNow();
  const std::string agent = Agent();
  ASSERT_TRUE(Attach().agent_id);

  // Held, then handed over on the poll once the server confirms it; the
  // plug-in links it.
  attached_.SendInput(agent, "one", Dispatch(1));
  ASSERT_TRUE(WaitForHeld(1));
  EXPECT_EQ(Poll(), (SteeringNextReply{.dispatch_id = Dispatch(1), .text = "one"}));
  EXPECT_EQ(Count(server_.Records(), "ConfirmInputHandover", {Dispatch(1), agent}), 1u);
  loop_.Do([&] { attachments_->HandoverWritten(Guid(Dispatch(1))); });
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<bool> {
    co_return co_await attachments_->Handovers().Link(agent, std::string(kKey), Guid(Dispatch(1)), std::string(kSession),
                                          Guid("e0000000-0000-0000-0000-000000000001"));
  }));
  ASSERT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) {
    return Count(r, "ReportInputLink", {Dispatch(1), agent, "e0000000-0000-0000-0000-000000000001"}) == 1;
  }));

  // Held behind a dispatch the plug-in never had: that one is reported
  // dropped, and the input waits for the next poll.
  attached_.Script("ConfirmInputHandover", {TestAttachedAgents::Handover("hold", Dispatch(9))});
  attached_.SendInput(agent, "two", Dispatch(2));
  ASSERT_TRUE(WaitForHeld(1));
  EXPECT_EQ(Poll(), std::nullopt);
  EXPECT_EQ(Count(server_.Records(), "SendInputRejected", {Dispatch(9), agent, "not_held_by_mod"}), 1u);
  EXPECT_TRUE(log_.Contains("Dispatch " + Dispatch(9) + " of attached agent " + agent +
                            " reported dropped: its mod has no record of it"));
  EXPECT_EQ(Count(server_.Records(), "SendInputRejected", {Dispatch(1)}), 0u) << "the linked one is settled";
  EXPECT_EQ(Held(), 1u);

  // One poll: two dropped by the server, the third handed over.
  attached_.Script("ConfirmInputHandover",
                   {TestAttachedAgents::Handover("drop"), TestAttachedAgents::Handover("drop"),
                    TestAttachedAgents::Handover("handed_over")});
  attached_.SendInput(agent, "three", Dispatch(3));
  attached_.SendInput(agent, "four", Dispatch(4));
  ASSERT_TRUE(WaitForHeld(3));
  EXPECT_EQ(Poll(), (SteeringNextReply{.dispatch_id = Dispatch(4), .text = "four"}));
  EXPECT_EQ(Held(), 0u);
  for (int n : {2, 3, 4}) EXPECT_EQ(Count(server_.Records(), "ConfirmInputHandover", {Dispatch(n)}), n == 2 ? 2u : 1u) << n;
  loop_.Do([&] { attachments_->HandoverWritten(Guid(Dispatch(4))); });

  // Input without a dispatch id can be neither held nor refused: it is
  // dropped before it reaches the attachment.
  attached_.SendInput(agent, "plain", std::nullopt);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return log_.Contains("SendInput dropped: attached agent " + agent +
                             " takes only input with a dispatch id (attached_input_without_dispatch)");
      },
      kHubTestDeadline));
  EXPECT_EQ(Held(), 0u);

  // 31 s without a request: the attachment lapses, the hand-over never
  // linked is reported unconfirmed, and the agent is unregistered.
  AdvanceKeepingTheLink({std::chrono::seconds(8), std::chrono::seconds(8), std::chrono::seconds(8),
                         std::chrono::seconds(7)});
  for (int sweep = 0; sweep < 2; ++sweep) {
    loop_.Run([&]() -> asio::awaitable<void> { co_await attachments_->SweepAsync(); });
  }
  ASSERT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) {
    return Count(r, "ReportInputUnconfirmed", {Dispatch(4), agent, "attachment_lapsed"}) == 1 &&
           Count(r, "AgentUnregistered", {agent}) == 1;
  }));
  EXPECT_EQ(Count(server_.Records(), "ReportInputUnconfirmed"), 1u);
  EXPECT_TRUE(log_.Contains("Attached agent " + agent + " lapsed after 30s without a request"));
  EXPECT_EQ(Poll(), (SteeringNextReply{.gone = "lapsed", .retry = true}));
  // The daemon acknowledged no input of the attached agent itself.
  EXPECT_EQ(Count(server_.Records(), "SendInputAcked", {agent}), 0u);
}

TEST_F(ModAttachmentsHubTest, AReportRefusedThirtySixTimesIsDropped) {
  ConnectNow();
  const std::string agent = Agent();
  ASSERT_TRUE(Attach().agent_id);
  TestAttachedAgents::Answers refusals(40, TestAttachedAgents::Refusal("not now"));
  attached_.Script("ReportInputLink", std::move(refusals));
  const std::string dispatch = Dispatch(7);
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<bool> {
    co_return co_await attachments_->Handovers().Link(agent, std::string(kKey), Guid(dispatch), std::string(kSession),
                                          Guid("e0000000-0000-0000-0000-000000000001"));
  }));
  const std::string dropped = "The server refused the link report of dispatch " + dispatch + " under agent " + agent +
                              " 36 times; it was dropped";
  // Each sweep sends a refused report once more.
  for (int sweep = 0; sweep < 40 && !log_.Contains(dropped); ++sweep) {
    loop_.Run([&]() -> asio::awaitable<void> { co_await attachments_->SweepAsync(); });
  }
  EXPECT_TRUE(log_.Contains(dropped));
  EXPECT_EQ(Count(server_.Records(), "ReportInputLink", {dispatch}), 36u);
  loop_.Run([&]() -> asio::awaitable<void> { co_await attachments_->SweepAsync(); });
  EXPECT_EQ(Count(server_.Records(), "ReportInputLink", {dispatch}), 36u);
  loop_.Do([&] { EXPECT_FALSE(attachments_->queue().Holds(Guid(dispatch))); });
}

TEST_F(ModAttachmentsHubTest, ARestartRegistersTheStoredAttachmentOnTheFirstSweep) {
  ConnectNow();
  const std::string agent = Agent();
  ASSERT_TRUE(Attach().agent_id);
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<bool> { co_return co_await attachments_->TrySaveAsync(); }));
  TearDownParts();

  // A second daemon over the same file: the attachment is back before the
  // hub is, and is registered by the sweep of its first registration.
  Build();
  loop_.Do([&] { EXPECT_EQ(attachments_->Live().size(), 1u); });
  ConnectNow();
  EXPECT_TRUE(WaitForServer([&](const test_server::ServerRecords& r) {
    return Count(r, "AgentRegisteredAcked", {agent, "\"mod\""}) == 2 && Count(r, "AgentStatusChanged", {agent, "\"Running\""}) == 2;
  }));
}

}  // namespace
}  // namespace mod_attachments_hub_test
}  // namespace drav
