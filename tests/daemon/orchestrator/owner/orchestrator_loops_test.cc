// The orchestrator's periodic loops and its re-registration of agents after
// a reconnect, on the manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orchestrator_testing::ExitedRuntime;
using testing_support::AwaitInTest;

// The link of the loops: registration answers scripted per agent (an empty
// script registers), the other calls recorded.
class LoopsTestLink final : public IOrchestratorLink {
 public:
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override {
    registrations.push_back(registration.agent_id);
    records.push_back(registration);
    auto& script = answers[registration.agent_id];
    if (script.empty()) co_return AgentRegisteredResponse::Accepted();
    Result<AgentRegisteredResponse> answer = script.front();
    script.pop_front();
    co_return answer;
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                   int32_t rows) override {
    dims.push_back(agent_id + ":" + std::to_string(columns) + "x" + std::to_string(rows));
    co_return Result<void>();
  }
  boost::asio::awaitable<void> ReportAgentCommandsAsync(ReportAgentCommandsArgs args) override {
    commands.push_back(args.agent_id);
    co_return;
  }
  void EnqueueRunEvent(std::string agent_id, AgentRunEvent event) override {
    if (fail_next_enqueue) {
      fail_next_enqueue = false;
      throw std::runtime_error("queue unavailable");
    }
    heartbeats.emplace_back(std::move(agent_id), std::get<AgentRunHeartbeat>(event).session_id.value_or("?"));
  }

  std::map<std::string, std::deque<Result<AgentRegisteredResponse>>> answers;
  std::vector<std::string> registrations;
  std::vector<AgentRegistered> records;
  std::vector<std::string> dims;
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::string>> heartbeats;
  bool fail_next_enqueue = false;
};

class OrchestratorLoopsTest : public orchestrator_testing::OrchestratorFixture {
 public:
  AgentOrchestratorOptions Options() {
    AgentOrchestratorOptions options = BaseOptions();
    options.loops.link = link_;
    return options;
  }
  void Start(AgentOrchestratorOptions options) { StartOrchestrator(std::move(options), "loops"); }

  std::shared_ptr<AgentInstance> PutAgent(std::string id, std::string_view status) {
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(), AgentInstance::Launch{.id = std::move(id)}, MakeShared<ExitedRuntime>());
    agent->registration.TrySet(true);
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, status);
    return agent;
  }

  // Runs what is ready, then moves the clock by `step`.
  void Advance(std::chrono::nanoseconds step) {
    io_.restart();
    io_.poll();
    clock_.Advance(step);
    io_.restart();
    io_.poll();
  }

  void ReRegister() {
    bool done = false;
    asio::co_spawn(io_,
                   [](AgentOrchestrator* o, bool* done) -> asio::awaitable<void> {
                     co_await o->ReRegistration().ReRegisterAgentsAsync();
                     *done = true;
                   }(orchestrator_.get(), &done),
                   testing_support::FailTestOnException{"re-registration"});
    // The pauses between attempts run on the manual clock.
    for (int i = 0; i < 50 && !done; ++i) Advance(250ms);
    ASSERT_TRUE(done);
  }

  LoopsTestLink link_;
};

TEST_F(OrchestratorLoopsTest, AgentHeartbeatReportsLiveAgentsAndStopsStuckStarts) {
  Start(Options());
  const auto now = clock_.UtcNow();
  struct Row {
    std::string id;
    std::string_view status;
    std::chrono::seconds output_ago;
    bool is_private = false;
    bool refused = false;
    std::optional<std::string> stop_detail;
  };
  const Row rows[] = {
      {"running", agent_status::kRunning, 500s, false, false, {}},
      {"starting-89", agent_status::kStarting, 59s, false, false, {}},  // 89 s at the tick
      {"starting-91", agent_status::kStarting, 61s, false, false, {}},
      {"starting-91-detail", agent_status::kStarting, 61s, false, false, "user"},
      {"private", agent_status::kStarting, 500s, true, false, {}},
      {"refused", agent_status::kRunning, 0s, false, true, {}},
      {"done", agent_status::kCompleted, 0s, false, false, {}},
  };
  std::map<std::string, std::shared_ptr<AgentInstance>> agents;
  for (const Row& row : rows) {
    auto agent = PutAgent(row.id, row.status);
    agent->last_output_at = now - row.output_ago;
    agent->is_private = row.is_private;
    agent->registration_refused = row.refused;
    agent->stop_detail = row.stop_detail;
    agent->session_id = "s-" + row.id;
    agents[row.id] = agent;
  }
  // No tick before one full period.
  Advance(29s);
  EXPECT_TRUE(link_.heartbeats.empty());
  Advance(1s);
  EXPECT_EQ(link_.heartbeats, (std::vector<std::pair<std::string, std::string>>{{"running", "s-running"},
                                                                                {"starting-89", "s-starting-89"}}));
  EXPECT_EQ(agents["starting-91"]->stop_detail, "agent_startup_timeout");
  EXPECT_EQ(agents["starting-91-detail"]->stop_detail, "user");
  EXPECT_TRUE(agents["starting-91"]->stop_requested);
  EXPECT_TRUE(agents["starting-91-detail"]->stop_requested);
  EXPECT_FALSE(agents["private"]->stop_requested);
  EXPECT_FALSE(agents["starting-89"]->stop_requested);
  EXPECT_TRUE(log_.Contains("Agent starting-91 stuck in Starting for 91.0s with no output (PID=0, exited=True)"));
}

// A runtime whose reviewer may be parked (its thread outlives the child).
class LoopsAppServerRuntime final : public ExitedRuntime {
 public:
  std::string RuntimeTransport() const override { return "app-server"; }
};

TEST_F(OrchestratorLoopsTest, AgentHeartbeatParksAndReapsReviewersPastTheirLimits) {
  AgentOrchestratorOptions options = Options();
  options.steering.reap_limits = ReviewerReapLimits{.max_lifetime = 0ms,
                                                    .idle_timeout = 10s,
                                                    .resumable_idle_timeout = 10s,
                                                    .turn_wedge_ceiling = 0ms};
  hub_->park_answer = ParkAnswer::kParked;
  const std::vector<std::string>& parks = hub_->parks;
  Start(std::move(options));

  struct Row {
    std::string id;
    LaunchKind kind;
    bool app_server = false;
    bool is_private = false;
    bool active_lately = false;
  };
  const Row rows[] = {
      {"idle-reviewer", LaunchKind::kReviewFlow},
      {"resumable-reviewer", LaunchKind::kReviewFlow, /*app_server=*/true},
      {"busy-reviewer", LaunchKind::kReviewFlow, false, false, /*active_lately=*/true},
      {"private-reviewer", LaunchKind::kReviewFlow, false, /*is_private=*/true},
      {"plain-agent", LaunchKind::kDefault},
  };
  std::map<std::string, std::shared_ptr<AgentInstance>> agents;
  for (const Row& row : rows) {
    HostedRuntimeRoles runtime = row.app_server ? HostedRuntimeRoles(MakeShared<LoopsAppServerRuntime>())
                                                : HostedRuntimeRoles(MakeShared<ExitedRuntime>());
    auto agent = std::make_shared<AgentInstance>(io_.get_executor(),
                                                 AgentInstance::Launch{.id = row.id}, std::move(runtime));
    agent->registration.TrySet(true);
    agent->kind = row.kind;
    agent->is_private = row.is_private;
    agent->last_output_at = clock_.UtcNow();
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity());
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
    agents[row.id] = agent;
  }
  Advance(25s);
  agents["busy-reviewer"]->activity_clock->Advance();
  Advance(5s);  // the first heartbeat
  ASSERT_TRUE(Drive([&] { return agents["idle-reviewer"]->stop_requested && parks.size() == 1; }));

  EXPECT_EQ(parks, std::vector<std::string>{"resumable-reviewer||reviewer_parked_resumable"});
  EXPECT_TRUE(agents["resumable-reviewer"]->stop_requested);
  EXPECT_EQ(agents["resumable-reviewer"]->pending_end_reason, "reviewer_parked_resumable");
  EXPECT_EQ(agents["idle-reviewer"]->pending_end_reason, "reviewer_idle_expired");
  for (const char* untouched : {"busy-reviewer", "private-reviewer", "plain-agent"}) {
    EXPECT_FALSE(agents[untouched]->stop_requested) << untouched;
    EXPECT_FALSE(agents[untouched]->IsReapClaimed()) << untouched;
  }
  EXPECT_TRUE(log_.Contains("Reaping review-flow reviewer idle-reviewer (reviewer_idle_expired)"));
}

// The spool drain: its first tick fails.
class FailingOnceSpool final : public IPeriodicWork {
 public:
  int ticks = 0;
  asio::awaitable<void> TickAsync(CancelToken) override {
    if (++ticks == 1) throw std::runtime_error("spool broke");
    co_return;
  }
};

// A profile without a bearer token: no refresher.
class NoBearerSignIn final : public ISignInRefresh {
 public:
  int subject_refreshes = 0;
  asio::awaitable<std::shared_ptr<TokenRefreshLoop>> StartAsync(CancelToken) override { co_return nullptr; }
  asio::awaitable<void> RefreshUserSubjectAsync(CancelToken) override {
    ++subject_refreshes;
    co_return;
  }
};

TEST_F(OrchestratorLoopsTest, TickLoopsLogAFailingTickAndCarryOn) {
  Shared<FailingOnceSpool> spool = MakeShared<FailingOnceSpool>();
  Shared<NoBearerSignIn> sign_in = MakeShared<NoBearerSignIn>();
  parts_->spool_drain = spool;
  parts_->sign_in = sign_in;
  const int& spool_ticks = spool->ticks;
  const int& subject_refreshes = sign_in->subject_refreshes;
  Start(Options());
  Advance(59s);
  EXPECT_EQ(spool_ticks, 0);
  Advance(1s);
  EXPECT_EQ(spool_ticks, 1);
  EXPECT_TRUE(log_.Contains("Spool-drain tick faulted — continuing loop"));
  Advance(60s);
  EXPECT_EQ(spool_ticks, 2);
  EXPECT_EQ(subject_refreshes, 0);
}

// The agent heartbeat too: a tick that throws is logged, and the next one
// still reports the agents.
TEST_F(OrchestratorLoopsTest, AFailingAgentHeartbeatTickIsLoggedAndTheLoopGoesOn) {
  Start(Options());
  PutAgent("a1", agent_status::kRunning);
  link_.fail_next_enqueue = true;
  Advance(30s);
  EXPECT_TRUE(log_.Contains("Heartbeat tick faulted — continuing loop"));
  EXPECT_TRUE(link_.heartbeats.empty());
  Advance(30s);
  ASSERT_EQ(link_.heartbeats.size(), 1u);
  EXPECT_EQ(link_.heartbeats[0].first, "a1");
}

// The participants' tombstones as the sweep reads them: each read waits
// for `released`; deletions, made on the pool, are recorded.
class TombstoneLedger final : public NoResumeLedger {
 public:
  explicit TombstoneLedger(asio::any_io_executor executor) : released(std::move(executor)) {}
  asio::awaitable<Result<std::vector<ResumeLedgerEntry>>> ReadTombstonesAsync() override {
    ++reads;
    co_await released.Wait();
    co_return tombstones;
  }
  void DeleteLedger(const std::string& agent_id) override {
    std::lock_guard lock(mutex_);
    deleted_.push_back(agent_id);
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }

  Event released;
  int reads = 0;
  std::vector<ResumeLedgerEntry> tombstones;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> deleted_;
};

// Each agent heartbeat starts the tombstone sweep, one at a time: a tick
// whose previous sweep still runs starts none, and once that sweep ended
// the next tick sweeps again. A tombstone whose agent is back stays.
TEST_F(OrchestratorLoopsTest, EachAgentHeartbeatSweepsTheTombstonesOneSweepAtATime) {
  auto ledger = MakeShared<TombstoneLedger>(io_.get_executor());
  for (const char* id : {"settled", "back"}) {
    ResumeLedgerEntry tombstone;
    tombstone.agent_id = id;
    tombstone.state = ResumeState::kInterrupted;
    tombstone.last_error = "tombstone:runtime_exited";
    ledger->tombstones.push_back(tombstone);
  }
  parts_->resume_ledger = ledger;
  Start(Options());
  PutAgent("back", agent_status::kRunning);
  Advance(29s);
  EXPECT_EQ(ledger->reads, 0);
  Advance(1s);
  EXPECT_EQ(ledger->reads, 1);
  // The first sweep is still reading.
  Advance(30s);
  Advance(30s);
  EXPECT_EQ(ledger->reads, 1);
  ledger->released.Set();
  ASSERT_TRUE(Drive([&] { return !ledger->Deleted().empty(); }));
  EXPECT_EQ(ledger->Deleted(), std::vector<std::string>{"settled"});
  ledger->tombstones.erase(ledger->tombstones.begin());
  ASSERT_TRUE(DriveAdvancing([&] { return ledger->reads == 2; }, 30s));
  io_.restart();
  io_.poll();
  EXPECT_EQ(ledger->Deleted(), std::vector<std::string>{"settled"});
}

TEST_F(OrchestratorLoopsTest, ReRegistrationHandlesEachAgentOnItsOwn) {
  Start(Options());
  const Error dropped = Error::Make(ErrorReason::kIo, "connection dropped");
  auto ok = PutAgent("ok", agent_status::kRunning);
  ok->current_cols = 120;
  ok->current_rows = 40;
  ok->commands = std::vector<HostedAgentCommand>{HostedAgentCommand{.name = "/help"}};
  auto retried = PutAgent("retried", agent_status::kStarting);
  link_.answers["retried"] = {dropped, dropped};
  auto failing = PutAgent("failing", agent_status::kRunning);
  link_.answers["failing"] = {dropped, dropped, dropped};
  auto vanished = PutAgent("vanished", agent_status::kRunning);
  link_.answers["vanished"] = {AgentRegisteredResponse{.registered = false, .refused_reason = "connection_vanished"}};
  auto refused = PutAgent("refused", agent_status::kRunning);
  refused->registration = Completion<bool>(io_.get_executor());
  refused->acp_cts.emplace();
  link_.answers["refused"] = {AgentRegisteredResponse{.registered = false, .refused_reason = "not_yours"}};
  auto stopping = PutAgent("stopping", agent_status::kRunning);
  stopping->stop_requested = true;
  auto hidden = PutAgent("private", agent_status::kRunning);
  hidden->is_private = true;
  auto was_refused = PutAgent("was-refused", agent_status::kRunning);
  was_refused->registration_refused = true;
  PutAgent("completed", agent_status::kCompleted);

  ReRegister();
  EXPECT_EQ(link_.registrations,
            (std::vector<std::string>{"failing", "failing", "failing", "ok", "refused", "retried", "retried", "retried",
                                      "stopping", "vanished"}));
  EXPECT_EQ(link_.dims, (std::vector<std::string>{"ok:120x40", "retried:0x0"}));
  EXPECT_EQ(link_.commands, std::vector<std::string>{"ok"});
  std::vector<std::string> statuses;
  for (const auto& s : hub_->statuses) statuses.push_back(s.agent_id + ":" + s.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok:Running", "retried:Starting"}));
  EXPECT_TRUE(log_.Contains("Failed to re-register agent failing"));
  EXPECT_TRUE(log_.Contains("Server refused the re-registration of agent vanished for this connection"));
  EXPECT_FALSE(vanished->registration_refused);
  EXPECT_TRUE(refused->registration_refused);
  EXPECT_EQ(refused->registration_refusal, "not_yours");
  EXPECT_TRUE(refused->acp_cts->IsCancelled());
  ASSERT_TRUE(refused->registration.IsDone());
  EXPECT_FALSE(refused->registration.Peek()->value());
}

// The re-registration sends the message the launch sent (one builder): the
// start title, not the title resolved since; the resumed session only while
// it is the agent's own; never the session id, which is an attached
// session's member.
TEST_F(OrchestratorLoopsTest, ReRegistrationSendsTheLaunchsRegistrationMessage) {
  Start(Options());
  auto titled = PutAgent("titled", agent_status::kRunning);
  titled->prompt = "fix the flaky test";
  titled->vendor = "claude";
  titled->model = "opus";
  titled->repo_path = "/repo";
  titled->start_title = AgentStartTitle{.text = "Flaky test", .derived = true};
  titled->resolved_title = "A title the server resolved";
  titled->session_id = "3f2c8e3a-0d7e-4c53-9f1e-2b8d6b1f0a11";
  auto resumed = PutAgent("resumed", agent_status::kRunning);
  resumed->session_id = "7a0c3b9e-5d1f-4e2a-8c6b-1f9e2d3c4b5a";
  resumed->resumed_session_id = resumed->session_id;
  auto moved_on = PutAgent("moved-on", agent_status::kRunning);
  moved_on->session_id = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
  moved_on->resumed_session_id = "7a0c3b9e-5d1f-4e2a-8c6b-1f9e2d3c4b5a";

  // As the launch would have sent it (the answer then marks the resumed
  // session answered).
  std::map<std::string, AgentRegistered> launched;
  for (const auto& agent : {titled, resumed, moved_on}) launched[agent->id] = BuildAgentRegistered(*agent);
  ReRegister();
  ASSERT_EQ(link_.records.size(), 3u);
  std::map<std::string, AgentRegistered> sent;
  for (const AgentRegistered& record : link_.records) sent[record.agent_id] = record;
  for (const auto& [id, message] : launched) {
    EXPECT_EQ(sent[id], message) << id;
    EXPECT_EQ(sent[id].session_id, std::nullopt) << id;
  }
  EXPECT_EQ(sent["titled"].title, "Flaky test");
  EXPECT_TRUE(sent["titled"].title_derived);
  EXPECT_EQ(sent["titled"].prompt, "fix the flaky test");
  EXPECT_EQ(sent["titled"].model, "opus");
  EXPECT_EQ(sent["titled"].repo_path, "/repo");
  EXPECT_EQ(sent["titled"].vendor, "claude");
  EXPECT_EQ(sent["resumed"].title, std::nullopt);
  EXPECT_FALSE(sent["resumed"].title_derived);
  EXPECT_EQ(sent["resumed"].resumed_session_id, resumed->session_id);
  EXPECT_TRUE(sent["resumed"].resume_first_announce);
  EXPECT_EQ(sent["moved-on"].resumed_session_id, std::nullopt);
  EXPECT_FALSE(sent["moved-on"].resume_first_announce);
}

// Records dialog reports; the first report of an agent may change what its
// screen shows, as a screen that moves on while the report is on its way.
class LoopsDialogSink final : public ITerminalDialogReportSink {
 public:
  boost::asio::awaitable<Result<void>> ReportAgentTerminalDialogAsync(
      std::string agent_id, std::optional<TerminalDialogDto> dialog) override {
    reports.push_back(agent_id + ":" + (dialog ? dialog->heading : "none"));
    if (auto change = std::exchange(on_first_report[agent_id], {})) change();
    co_return Result<void>();
  }
  std::vector<std::string> reports;
  std::map<std::string, std::function<void()>> on_first_report;
};

TEST_F(OrchestratorLoopsTest, ReRegistrationReportsTheOpenDialogUntilTheScreenSettles) {
  auto sink = std::make_shared<LoopsDialogSink>();
  AgentOrchestratorOptions options = Options();
  options.loops.dialog_reports = sink;
  Start(std::move(options));
  auto dialog = [](std::string heading) { return TerminalDialogDto{.heading = std::move(heading)}; };

  auto steady = PutAgent("steady", agent_status::kRunning);
  steady->screen_notes.terminal_dialog = dialog("Trust this folder?");
  auto moved = PutAgent("moved", agent_status::kRunning);
  moved->screen_notes.terminal_dialog = dialog("Trust this folder?");
  sink->on_first_report["moved"] = [&] { moved->screen_notes.terminal_dialog = dialog("Allow this tool?"); };
  auto closed = PutAgent("closed", agent_status::kRunning);
  closed->screen_notes.terminal_dialog = dialog("Trust this folder?");
  sink->on_first_report["closed"] = [&] { closed->screen_notes.terminal_dialog.reset(); };
  PutAgent("no-dialog", agent_status::kRunning);
  auto stopping = PutAgent("stopping", agent_status::kRunning);
  stopping->stop_requested = true;
  stopping->screen_notes.terminal_dialog = dialog("Trust this folder?");

  ReRegister();
  EXPECT_EQ(sink->reports, (std::vector<std::string>{"closed:Trust this folder?", "closed:none",
                                                     "moved:Trust this folder?", "moved:Allow this tool?",
                                                     "steady:Trust this folder?"}));
}

}  // namespace
}  // namespace drav
