/*
 * Runs the launch watchers as coroutines on a hand-polled io_context with a manual clock, so a
 * test decides when a prompt settles, time passes or a token is cancelled. Each case spawns a
 * watcher, polls until it waits, changes the runtime, agent or clock, and polls again to let it
 * react. Results are read from a change signal, the captured log, the agent's read_cts or
 * recording doubles. A poll has to come between spawning and advancing the clock, or the watcher
 * would start its wait from the later time.
 */
#include "daemon/orchestrator/launch/launch_watchers.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runtime whose launch prompt and liveness the test settles.
class WatchedRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  explicit WatchedRuntime(asio::any_io_executor executor) : delivery(executor), overdue(executor) {}
  // Reads has_prompt at the moment of the call, so a test sets it before it spawns the watcher. An
  // empty optional means there is nothing to wait for, unlike a completion that is still
  // unsettled.
  std::optional<Completion<LaunchPromptOutcome>> LaunchPromptDelivery() const override {
    if (!has_prompt) return std::nullopt;
    return delivery;
  }
  std::optional<Completion<Done>> LaunchPromptOverdue() const override { return overdue; }
  bool HasExited() const override { return exited; }
  std::optional<int> ExitCode() const override { return exited ? std::optional<int>(7) : std::nullopt; }

  bool has_prompt = true;
  bool exited = false;
  Completion<LaunchPromptOutcome> delivery;
  Completion<Done> overdue;
};

class LaunchWatchersTest : public ::testing::Test {
 protected:
  // Polling runs the ready handlers without blocking. The restart comes first because a context
  // that ran out of work stays stopped, and a later poll would run nothing.
  void Poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
};

TEST_F(LaunchWatchersTest, TheLaunchPromptWatchPulsesWhenOverdueAndWhenLeftUnconfirmed) {
  struct Case {
    std::string name;
    bool has_prompt;
    bool overdue_first;
    LaunchPromptOutcome outcome;
    int pulses;
  };
  // The two causes add up: being overdue gives one pulse and ending unconfirmed gives another,
  // hence 2 for the second row. A confirmation that comes first ends the watch, so the later
  // overdue adds nothing and the count stays 0.
  const Case cases[] = {
      {"no launch prompt", false, true, LaunchPromptOutcome::kNotConfirmed, 0},
      {"overdue, then not confirmed", true, true, LaunchPromptOutcome::kNotConfirmed, 2},
      {"overdue, then confirmed", true, true, LaunchPromptOutcome::kConfirmed, 1},
      {"confirmed before overdue", true, false, LaunchPromptOutcome::kConfirmed, 0},
      {"not confirmed before overdue", true, false, LaunchPromptOutcome::kNotConfirmed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = MakeShared<WatchedRuntime>(io_.get_executor());
    runtime->has_prompt = c.has_prompt;
    ChangeSignal pulses;
    bool ended = false;
    // The lambda takes its values as parameters because the coroutine frame keeps those. Captures
    // would live in the temporary lambda, which is gone before the coroutine resumes.
    asio::co_spawn(
        io_,
        [](Shared<WatchedRuntime> runtime, ChangeSignal* pulses, bool* ended) -> asio::awaitable<void> {
          co_await LaunchWatchers::WatchLaunchPromptAsync(runtime, *pulses);
          *ended = true;
        }(runtime, &pulses, &ended),
        testing_support::FailTestOnException{"prompt watch"});
    Poll();
    // Polling between the two settlements lets the watcher see them one at a time. Without it both
    // would be settled when it resumes, and the order under test would be lost.
    if (c.overdue_first) {
      runtime->overdue.TrySet(Done{});
      Poll();
      runtime->delivery.TrySet(c.outcome);
    } else {
      runtime->delivery.TrySet(c.outcome);
      Poll();
      runtime->overdue.TrySet(Done{});
    }
    Poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(pulses.Version(), static_cast<uint64_t>(c.pulses));
  }
}

TEST_F(LaunchWatchersTest, TheUnlinkedWarningWarnsAfterAMinuteAndEndsTheRunOfAnExitedChild) {
  struct Case {
    std::string name;
    bool linked;
    bool exited;
    bool warned;
    bool ended;
  };
  const Case cases[] = {
      {"linked within the minute", true, false, false, false},
      {"alive but unlinked", false, false, true, false},
      {"exited but its output never ended", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = MakeShared<WatchedRuntime>(io_.get_executor());
    runtime->exited = c.exited;
    auto agent =
        std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = "agent-" + c.name}, runtime);
    // The log is shared by all cases, so each one looks only at the texts added after this count.
    const size_t logged = log_.Texts().size();
    asio::co_spawn(io_, LaunchWatchers::WarnIfStillUnlinkedAsync(agent, clock_, {}, Logger("watch")),
                   testing_support::FailTestOnException{"unlinked warning"});
    Poll();
    // Stops one second short of the 60 s limit, so a transcript path set now still counts as
    // linked in time.
    clock_.Advance(59s);
    Poll();
    if (c.linked) agent->transcript_path = "/t.jsonl";
    clock_.Advance(1s);
    Poll();
    // At the 60 s mark even the exited child's read is still running. Its cancellation comes
    // within the next two seconds, which gives late output a short grace.
    EXPECT_FALSE(agent->read_cts.IsCancelled());
    clock_.Advance(2s);
    Poll();
    const std::vector<std::string> texts = log_.Texts();
    const std::vector<std::string> mine(texts.begin() + logged, texts.end());
    const auto has = [&](std::string_view fragment) {
      return std::any_of(mine.begin(), mine.end(),
                         [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    };
    EXPECT_EQ(has("still has no transcript 60s after spawn"), c.warned);
    EXPECT_EQ(has("has exited (code 7) though its output had not ended"), c.ended);
    EXPECT_EQ(agent->read_cts.IsCancelled(), c.ended);
  }
}

TEST_F(LaunchWatchersTest, TheUnlinkedWarningEndsQuietlyWhenTheDiscoveryEnds) {
  auto runtime = MakeShared<WatchedRuntime>(io_.get_executor());
  // An exited child would have its read cancelled after the grace, so a read left alone here is
  // due to the cancelled discovery.
  runtime->exited = true;
  auto agent = std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = "a"}, runtime);
  CancelSource discovery;
  asio::co_spawn(io_, LaunchWatchers::WarnIfStillUnlinkedAsync(agent, clock_, discovery.Token(), Logger("watch")),
                 testing_support::FailTestOnException{"unlinked warning"});
  Poll();
  clock_.Advance(60s);
  Poll();
  discovery.Cancel();
  Poll();
  clock_.Advance(5s);
  Poll();
  EXPECT_FALSE(agent->read_cts.IsCancelled());
  // No waiter on the clock means the cancelled watcher did not leave its timed wait behind.
  EXPECT_EQ(clock_.WaiterCount(), 0u);
}

TEST_F(LaunchWatchersTest, TheCommandProbeReportsOnlyANonEmptyAnswer) {
  struct Case {
    std::string name;
    std::vector<HostedAgentCommand> answer;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"commands", {HostedAgentCommand{.name = "/review"}}, {"a1:1"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = MakeShared<orchestrator_testing::FixedCommandProbe>(c.answer);
    auto reports = MakeShared<orchestrator_testing::RecordingCommandReports>();
    asio::co_spawn(io_, LaunchWatchers::ProbeClaudeCommandsAsync("a1", "/w", probe, reports, {}, Logger("probe")),
                   testing_support::FailTestOnException{"probe"});
    Poll();
    // The probe is asked once, in the launch directory and with a 30 s limit, whatever it answers.
    // An empty answer produces no report at all, not a report of zero commands.
    EXPECT_EQ(probe->directories, std::vector<std::string>{"/w"});
    EXPECT_EQ(probe->limits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)});
    EXPECT_EQ(reports->reported, c.reported);
  }
}

}  // namespace
}  // namespace drav
