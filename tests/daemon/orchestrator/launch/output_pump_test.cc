/*
 * Feeds scripted terminal chunks through the output pump and checks what reaches the agent's
 * buffer, its attached terminals, the hub and the orchestrator's table. A test publishes an agent,
 * builds a pump from the orchestrator's parts and pumps until the script ends, fails or is taken
 * for a wedged launch. In each of these endings the agent leaves the table, which is why the same
 * id can be published again. The hub, clock and log are shared by all runs within a test, so
 * counts are cleared or compared with that in mind.
 */
#include "daemon/orchestrator/launch/output_pump.h"

#include <deque>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "daemon/control/local_socket_sink.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/local_client_writer_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// Hands out the chunks it was given, then ends (or fails, when told).
class ScriptedOutputRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  explicit ScriptedOutputRuntime(std::vector<std::string> chunks, bool fail_at_end = false)
      : chunks_(chunks.begin(), chunks.end()), fail_at_end_(fail_at_end) {}

  // The hook gets the count before it is raised: 0 ahead of the first chunk, 2 once two chunks
  // have been handed out. When the script is empty, an empty optional means the output ended,
  // while the exception stands for a broken terminal.
  asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken) override {
    if (before_read) before_read(reads_);
    ++reads_;
    if (chunks_.empty()) {
      if (fail_at_end_) throw std::runtime_error("pty read failed");
      co_return std::nullopt;
    }
    // The text is moved out before the pop, which destroys the front element.
    std::string next = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::make_shared<const std::string>(std::move(next));
  }

  // Called before each read with the number of reads so far.
  std::function<void(int)> before_read;

 private:
  std::deque<std::string> chunks_;
  bool fail_at_end_;
  int reads_ = 0;
};

class OutputPumpTest : public testing_support::ScratchDirTest {
 protected:
  // The hub is built first because the orchestrator and its parts are given references to it.
  void SetUp() override {
    ScratchDirTest::SetUp();
    hub_ = std::make_unique<orchestrator_testing::RecordingHub>(io_.get_executor());
    AgentOrchestratorOptions options{.clock = clock_, .notifier = notifier_, .recorder = no_recorder_};
    options.instance_id = "instance-1";
    options.epoch = "epoch-1";
    options.defer_processor_publication = true;
    orchestrator_ = std::make_unique<AgentOrchestrator>(
        io_.get_executor(), *hub_, std::move(options),
        orchestrator_testing::NullParts(io_.get_executor(), *hub_, clock_), Logger("orch"));
  }

  // Disposal is a coroutine and needs the io_context, so it is run to its end here, while the hub,
  // clock and notifier still exist.
  void TearDown() override {
    testing_support::AwaitInTest(io_, [](AgentOrchestrator* orchestrator) -> asio::awaitable<bool> {
      co_await orchestrator->DisposeAsync();
      co_return true;
    }(orchestrator_.get()));
    ScratchDirTest::TearDown();
  }

  // Sets the privacy flag, start time and activity clock before the agent enters the table, so
  // nobody can find it there half prepared. Vendor and kind may still be changed afterwards, as
  // long as that happens before pumping.
  std::shared_ptr<AgentInstance> Publish(HostedRuntimeRoles runtime, bool is_private = false) {
    auto agent = std::make_shared<AgentInstance>(io_.get_executor(),
                                                 AgentInstance::Launch{.id = "a1", .vendor = "test"}, runtime);
    agent->is_private = is_private;
    // Long past the start-up window: an end here is an ordinary run end.
    agent->created_at = clock_.UtcNow() - std::chrono::seconds(10);
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity(), 1);
    orchestrator_->Table().Publish(agent);
    return agent;
  }

  // Waits for the read loop to return, then polls once more so that handlers it left queued have
  // run before the test checks their effects. The restart is needed in case the first run left the
  // context stopped.
  void Pump(AgentOutputPump& pump, std::shared_ptr<AgentInstance> agent) {
    testing_support::AwaitInTest(
        io_, [](AgentOutputPump* pump, std::shared_ptr<AgentInstance> agent) -> asio::awaitable<bool> {
          co_await pump->ReadAgentOutputAsync(agent);
          co_return true;
        }(&pump, std::move(agent)));
    io_.restart();
    io_.poll();
  }

  size_t StatusReports(std::string_view status) const {
    return std::count_if(hub_->statuses.begin(), hub_->statuses.end(),
                         [&](const AgentStatusChanged& s) { return s.status == status; });
  }

  // Members are destroyed in reverse order, so the orchestrator goes before the recorder,
  // notifier, hub, clock and io_context it was built on. Keep it last.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
  std::unique_ptr<orchestrator_testing::RecordingHub> hub_;
  DaemonStatusNotifier notifier_;
  NoAgentRecorder no_recorder_;
  std::unique_ptr<AgentOrchestrator> orchestrator_;
};

TEST_F(OutputPumpTest, TheFirstChunkOfAnyKindMeansRunningAndEveryChunkIsBufferedAndFannedOutOnce) {
  for (bool is_private : {false, true}) {
    SCOPED_TRACE(is_private);
    // Both passes record into one hub, so the reports of the public run must not be counted for
    // the private one.
    hub_->statuses.clear();
    hub_->run_stops.clear();
    // The first chunk is a bare colour sequence with no printable text, which shows that the pump
    // does not look for visible output before it calls the agent running.
    auto runtime = MakeShared<ScriptedOutputRuntime>(std::vector<std::string>{"\x1b[31m", "one", "two", "three"});
    auto agent = Publish(runtime, is_private);
    AgentOutputPump pump(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(),
                         testing_support::UnwatchedOutput(), Logger("pump"));
    std::shared_ptr<AgentTerminalFanout> fanout = pump.FanoutFor("a1");
    auto make_sink = [] {
      return std::make_shared<LocalSocketSink>(MakeShared<testing_support::CountingClientWriter>());
    };
    auto early = make_sink();
    agent->terminal_clients.Add(early);
    // Two terminals attach at the same moment, between chunks.
    auto late = make_sink();
    auto attached = make_sink();
    std::string replayed;
    runtime->before_read = [&](int reads) {
      EXPECT_EQ(agent->status, reads == 0 ? agent_status::kStarting : agent_status::kRunning);
      // Two reads done means the colour sequence and "one" are already in the buffer, while "two"
      // and "three" are still to come.
      if (reads != 2) return;
      // An attach between chunks: its replay plus its sink see each chunk once.
      std::lock_guard lock(fanout->OutputLock());
      // The snapshot and both additions happen under one hold of the output lock. If a chunk could
      // slip in between, a terminal would miss it, or see it twice with the order reversed.
      replayed = agent->output_buffer.Snapshot();
      agent->terminal_clients.Add(late);
      agent->terminal_clients.Add(attached);
    };
    Pump(pump, agent);
    EXPECT_EQ(agent->output_buffer.Snapshot(), "\x1b[31monetwothree");
    // The early sink was there for all four chunks. The later two hold just "two" and "three",
    // because the first two chunks reached them through the replay.
    EXPECT_EQ(early->Queued(), 4u);
    EXPECT_EQ(replayed, "\x1b[31mone");
    EXPECT_EQ(late->Queued(), 2u);
    EXPECT_EQ(attached->Queued(), 2u);
    EXPECT_TRUE(agent->has_received_output);
    // A private agent goes "Running" locally only; the run is finalised.
    EXPECT_EQ(StatusReports("Running"), is_private ? 0u : 1u);
    // The end of output removes the agent from the table for private and public runs alike, but
    // only the public one tells the hub that the run stopped.
    EXPECT_EQ(orchestrator_->Table().Find("a1"), nullptr);
    EXPECT_EQ(hub_->run_stops.size(), is_private ? 0u : 1u);
  }
}

TEST_F(OutputPumpTest, AFailedReadWarnsOnceAndFinalisesLikeAnEndOfOutput) {
  // The script hands out "hello" and then throws on the second read.
  auto agent = Publish(MakeShared<ScriptedOutputRuntime>(std::vector<std::string>{"hello"}, true));
  AgentOutputPump pump(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(),
                       testing_support::UnwatchedOutput(), Logger("pump"));
  Pump(pump, agent);
  size_t warnings = 0;
  // Adds each comparison as 0 or 1, so a repeated warning would show up as 2.
  for (const std::string& text : log_.Texts())
    warnings += text.find("Error reading output for agent a1") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(orchestrator_->Table().Find("a1"), nullptr);
  EXPECT_EQ(hub_->run_stops.size(), 1u);
}

TEST_F(OutputPumpTest, AWedgedClaudeLaunchIsFailedAndTheDialogChunkIsNeitherBufferedNorForwarded) {
  auto runtime = MakeShared<ScriptedOutputRuntime>(std::vector<std::string>{"boot", "Trust this folder?", "x"});
  auto agent = Publish(runtime);
  agent->vendor = "claude";
  agent->kind = LaunchKind::kReviewFlow;
  std::vector<std::string> wedges;
  // Takes a chunk containing "Trust" for a wedge and writes down what it is told. It never touches
  // the agent or the table, so the agent's removal checked below is not its doing.
  class TrustDialogWatch final : public IConsentWedgeWatch {
   public:
    explicit TrustDialogWatch(std::vector<std::string>& wedges) : wedges_(wedges) {}
    std::optional<std::string> Detect(AgentInstance&, const TerminalChunk& chunk) override {
      if (chunk->find("Trust") == std::string::npos) return std::nullopt;
      return std::string("trust dialog");
    }
    asio::awaitable<void> FailWedgedLaunchAsync(std::shared_ptr<AgentInstance>, TerminalChunk chunk,
                                                std::string wedge) override {
      wedges_.push_back(wedge + ": " + *chunk);
      co_return;
    }
    // Goes into the same list as the wedges, which lets the test check that forgetting comes after
    // the failure.
    void Forget(const std::string& agent_id) override { wedges_.push_back("forget " + agent_id); }

   private:
    std::vector<std::string>& wedges_;
  };
  OutputPumpParts parts = testing_support::UnwatchedOutput();
  // Replaces one part before the set is moved into the pump; the other parts stay as the helper
  // made them.
  parts.consent_wedges = MakeShared<TrustDialogWatch>(wedges);
  AgentOutputPump pump(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(), std::move(parts),
                       Logger("pump"));
  Pump(pump, agent);
  EXPECT_EQ(wedges, (std::vector<std::string>{"trust dialog: Trust this folder?", "forget a1"}));
  // The dialog text is missing, and so is the "x" scripted after it: the wedge ends the reading.
  EXPECT_EQ(agent->output_buffer.Snapshot(), "boot");
  EXPECT_EQ(orchestrator_->Table().Find("a1"), nullptr) << "finalised after the wedge";

  // Once the reviewer has a session, dialog-like output is plain output.
  auto later = MakeShared<ScriptedOutputRuntime>(std::vector<std::string>{"Trust this folder?"});
  auto started = Publish(later);
  started->vendor = "claude";
  started->kind = LaunchKind::kReviewFlow;
  started->session_id = "s1";
  Pump(pump, started);
  // The list was not cleared, so the one new entry is the last "forget a1". Nothing was reported
  // as a wedge, yet the ordinary end of the run still drops the watch's state for the agent.
  EXPECT_EQ(wedges, (std::vector<std::string>{"trust dialog: Trust this folder?", "forget a1", "forget a1"}));
  EXPECT_EQ(started->output_buffer.Snapshot(), "Trust this folder?");

  // A pull-request reviewer is as unattended; an interactive agent's
  // dialog waits for the person at its terminal and is never looked for.
  for (const LaunchKind kind : {LaunchKind::kReview, LaunchKind::kDefault}) {
    wedges.clear();
    auto shown = Publish(MakeShared<ScriptedOutputRuntime>(std::vector<std::string>{"Trust this folder?"}));
    shown->vendor = "claude";
    shown->kind = kind;
    Pump(pump, shown);
    const bool unattended = kind == LaunchKind::kReview;
    const std::vector<std::string> expected =
        unattended ? std::vector<std::string>{"trust dialog: Trust this folder?", "forget a1"}
                   : std::vector<std::string>{};
    EXPECT_EQ(wedges, expected) << LaunchKindName(kind);
    EXPECT_EQ(shown->output_buffer.Snapshot(), unattended ? "" : "Trust this folder?") << LaunchKindName(kind);
  }
}

}  // namespace
}  // namespace drav
