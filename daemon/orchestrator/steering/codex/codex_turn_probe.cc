/*
 * Judges after a delivery whether Codex began a turn, by comparing the transcript's length with a
 * baseline taken earlier. Start takes the baseline and a new generation, Follow on the returned
 * handle arms the probe, and ObserveAsync then watches in a spawned task. Outside the review flow
 * the result is only logged, while a review-flow round that never starts is settled as dropped and
 * its agent terminated. The generation kept per agent is shared state: raising it silences the
 * older probes.
 */
#include "daemon/orchestrator/steering/codex/codex_turn_probe.h"

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"
#include "daemon/orchestrator/steering/steering_log.h"
#include "daemon/vendors/codex/codex_round_confirmation.h"

namespace drav {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace steering_log;

namespace {

constexpr std::chrono::seconds kCodexProbePoll{2};
constexpr std::chrono::seconds kCodexProbeWindow{120};
constexpr std::chrono::seconds kCodexRoundWindow{30};
// The seconds logged when a round did not start. It is a separate literal, not derived from
// kCodexRoundWindow, so changing the window leaves the logged figure as it is.
constexpr int64_t kCodexRoundSeconds = 60;

}  // namespace

// A probe started by one delivery, armed once the delivery is over.
class CodexTerminalTurnProbe::Started final : public IStartedTurnProbe {
 public:
  Started(CodexTerminalTurnProbe& owner, std::shared_ptr<AgentInstance> agent, CodexProbeArm probe)
      : owner_(owner), agent_(std::move(agent)), probe_(probe) {}
  void Follow(std::optional<json::Guid> dispatch_id) override { owner_.Arm(agent_, probe_, dispatch_id); }

 private:
  CodexTerminalTurnProbe& owner_;
  std::shared_ptr<AgentInstance> agent_;
  CodexProbeArm probe_;
};

// What an armed probe starts from: its generation, the turns attested so far
// and the transcript's length.
std::unique_ptr<IStartedTurnProbe> CodexTerminalTurnProbe::Start(std::shared_ptr<AgentInstance> agent) {
  const Shared<CodexProbeRounds> rounds = RoundsOf(agent);
  CodexProbeArm probe;
  // Raised here and not in Follow, so a probe still watching this agent stops being current even
  // before the new one is armed. The first delivery gets 1, which leaves 0 for agents without a
  // probe in StartedFor.
  probe.generation = ++rounds->generation;
  probe.rounds = rounds;
  probe.turn_attestations = agent->activity_clock ? agent->activity_clock->TurnAttestations() : 0;
  if (agent->transcript_path) {
    // When there is no path or the file cannot be examined, length_known stays false and Arm gives
    // up, because growth cannot be judged without a baseline.
    if (std::optional<int64_t> length = TryFileLength(*agent->transcript_path)) {
      probe.length_known = true;
      probe.length = *length;
    }
  }
  return std::make_unique<Started>(*this, std::move(agent), probe);
}

int64_t CodexTerminalTurnProbe::StartedFor(const std::shared_ptr<AgentInstance>& agent) const {
  const auto found = rounds_.find(agent);
  return found == rounds_.end() ? 0 : found->second->generation;
}

Shared<CodexProbeRounds> CodexTerminalTurnProbe::RoundsOf(const std::shared_ptr<AgentInstance>& agent) {
  // Swept on each call, so entries of destroyed agents do not pile up. A probe under way holds its
  // own share of the rounds and is not affected by the erasure.
  std::erase_if(rounds_, [](const auto& entry) { return entry.first.expired(); });
  auto found = rounds_.find(agent);
  if (found == rounds_.end()) found = rounds_.emplace(agent, MakeShared<CodexProbeRounds>()).first;
  return found->second;
}

void CodexTerminalTurnProbe::Arm(std::shared_ptr<AgentInstance> agent, CodexProbeArm probe,
                                 std::optional<json::Guid> dispatch_id) {
  const std::optional<std::string> path = agent->transcript_path;
  if (!path || !probe.length_known) {
    parts_.logger.Log(kLogCodexTurnRolloutUnresolved, agent->id);
    return;
  }
  // The lambda captures nothing and takes everything as parameters, because those are kept in the
  // coroutine's frame, while captures would die with the temporary lambda object.
  Watch("codex turn probe " + agent->id,
        [](CodexTerminalTurnProbe* self, std::shared_ptr<AgentInstance> agent, std::string path, CodexProbeArm probe,
           std::optional<json::Guid> dispatch_id) -> asio::awaitable<void> {
          try {
            co_await self->ObserveAsync(agent, std::move(path), probe, dispatch_id);
          } catch (const std::exception&) {
            self->parts_.logger.Log(kLogCodexTurnObserveFailed, agent->id);
          }
        }(this, agent, *path, probe, dispatch_id));
}

asio::awaitable<void> CodexTerminalTurnProbe::ObserveAsync(std::shared_ptr<AgentInstance> agent, std::string path,
                                                           CodexProbeArm probe, std::optional<json::Guid> dispatch_id) {
  // Ends with the agent's reading or the daemon's stop.
  const CancelSource observing = CancelSource::LinkedTo(agent->read_cts.Token());
  const CancelRegistration on_shutdown = parts_.shutdown.OnCancel([observing] { observing.Cancel(); });
  const auto start = parts_.clock.SteadyNow();
  // With generation 2 in this probe, a delivery that raises the shared count to 3 makes this
  // false. It holds the rounds themselves, so it needs no lookup in rounds_.
  const CodexTurnObserver::StillCurrent current = [rounds = probe.rounds, generation = probe.generation] {
    return rounds->generation == generation;
  };
  const CodexTurnObserver::SizeProbe size = [path] { return TryFileLength(path).value_or(-1); };
  const auto elapsed_ms = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.SteadyNow() - start).count());
  };

  if (agent->kind != LaunchKind::kReviewFlow) {
    const CodexTurnObserver::Outcome outcome = co_await CodexTurnObserver::ObserveGrowthAsync(
        size, probe.length, kCodexProbeWindow, kCodexProbePoll, parts_.clock, observing.Token(), current, std::nullopt);
    if (!current()) co_return;
    if (outcome == CodexTurnObserver::Outcome::kTurnObserved)
      parts_.logger.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
    if (outcome == CodexTurnObserver::Outcome::kNotObserved) {
      parts_.logger.Log(kLogCodexTurnNotObserved, agent->id, static_cast<int64_t>(kCodexProbeWindow.count()));
    }
    if (outcome == CodexTurnObserver::Outcome::kUnavailable)
      parts_.logger.Log(kLogCodexTurnRolloutUnavailable, agent->id);
    co_return;
  }

  // Without an activity clock this answers 0, as the baseline in Start does, so attestations do
  // not appear to advance and the file alone can show a turn.
  const CodexRoundConfirmation::TurnCounter turns = [agent] {
    return agent->activity_clock ? agent->activity_clock->TurnAttestations() : int64_t{0};
  };
  const CodexRoundConfirmation::Resubmit resubmit = [agent, current] { return agent->runtime->ResubmitAsync(current); };
  const CodexRoundConfirmation::Result round = co_await CodexRoundConfirmation::ConfirmAsync(
      size, probe.length, turns, probe.turn_attestations, resubmit, kCodexRoundWindow, kCodexProbePoll, parts_.clock,
      observing.Token(), current);
  if (!current()) co_return;
  // Only kNotStarted ends the agent. An unreadable transcript says nothing about the turn, so it
  // is just logged, and superseded or cancelled rounds stay silent.
  switch (round.verdict) {
    case CodexRoundConfirmation::Verdict::kStarted:
      parts_.logger.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
      break;
    case CodexRoundConfirmation::Verdict::kStartedAfterResubmit:
      parts_.logger.Log(kLogCodexTurnStartedAfterResubmit, agent->id, elapsed_ms());
      break;
    case CodexRoundConfirmation::Verdict::kNotStarted:
      co_await FailUnstartedRoundAsync(agent, dispatch_id, round.resubmitted);
      break;
    case CodexRoundConfirmation::Verdict::kUnavailable:
      parts_.logger.Log(kLogCodexTurnRolloutUnavailable, agent->id);
      break;
    case CodexRoundConfirmation::Verdict::kSuperseded:
    case CodexRoundConfirmation::Verdict::kCancelled:
      break;
  }
}

asio::awaitable<void> CodexTerminalTurnProbe::FailUnstartedRoundAsync(std::shared_ptr<AgentInstance> agent,
                                                                      std::optional<json::Guid> dispatch_id,
                                                                      bool resubmit_written) {
  // An agent already being cleaned up, claimed for reaping or exited is left to that path: nothing
  // is settled, reported or terminated here.
  if (agent->IsCleanupStarted() || agent->IsReapClaimed() || agent->runtime->HasExited()) co_return;
  parts_.logger.Log(kLogCodexRoundNotStarted, agent->id, kCodexRoundSeconds, resubmit_written ? "True" : "False");
  std::optional<Completion<Done>> rejection;
  if (dispatch_id) {
    // Settled before the report goes out, so the same dispatch sent again is answered as dropped,
    // and a late kTaken cannot change that.
    parts_.input_ledger.Settle(*dispatch_id, DispatchState::kDropped, "turn_not_started");
    if (!agent->IsServerSilent()) {
      rejection.emplace(parts_.executor);
      // Spawned rather than awaited, so that a slow hub does not hold up the termination below.
      Watch("turn_not_started report " + agent->id,
            [](CodexTerminalTurnProbe* self, std::string agent_id, json::Guid id,
               Completion<Done> sent) -> asio::awaitable<void> {
              Result<void> answer = Error::Make(ErrorReason::kIo, "not sent");
              try {
                answer = co_await self->parts_.hub.SendInputRejectedAsync(agent_id, "turn_not_started", id);
              } catch (const std::exception& failure) {
                answer = Error::Make(ErrorReason::kIo, failure.what());
              }
              if (!answer) self->parts_.logger.Log(kLogSendInputRejectReportFailed, agent_id, "turn_not_started");
              // Set after a failed report as well as a sent one; otherwise the wait at the end
              // would last until shutdown.
              sent.TrySet(Done{});
            }(this, agent->id, *dispatch_id, *rejection));
    }
  }
  // A stop detail set earlier is kept, while the end reason is overwritten. Both are in place
  // before the termination starts.
  if (!agent->stop_detail) agent->stop_detail = "codex_reviewer_turn_not_started";
  agent->pending_end_reason = "codex_reviewer_turn_not_started";
  try {
    co_await agent->runtime->TerminateAsync(kUnstartedRoundTerminateGrace);
  } catch (const std::exception&) {
    parts_.logger.Log(kLogCodexRoundStopError, agent->id);
  }
  if (rejection) (void)co_await rejection->Wait(parts_.shutdown);
}

}  // namespace drav
