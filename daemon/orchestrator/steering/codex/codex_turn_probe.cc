// The Codex turn probe: after a delivery to Codex in a terminal, whether a
// turn really started, seen as the rollout file growing (or, for a
// review-flow reviewer, whose round is confirmed and resubmitted once, a
// turn attested on the activity clock). Only the newest delivery's probe
// reports.

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/steering/agent_steering.h"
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
constexpr int64_t kCodexRoundSeconds = 60;

}  // namespace

void AgentSteering::ArmCodexTurnProbe(AgentPtr agent, CodexProbeArm probe, std::optional<json::Guid> dispatch_id) {
  const std::optional<std::string> path = agent->transcript_path;
  if (!path || !probe.length_known) {
    logger_.Log(kLogCodexTurnRolloutUnresolved, agent->id);
    return;
  }
  Watch("codex turn probe " + agent->id,
        [](AgentSteering* self, AgentPtr agent, std::string path, CodexProbeArm probe,
           std::optional<json::Guid> dispatch_id) -> asio::awaitable<void> {
          try {
            co_await self->ObserveCodexTurnAsync(agent, std::move(path), probe, dispatch_id);
          } catch (const std::exception&) {
            self->logger_.Log(kLogCodexTurnObserveFailed, agent->id);
          }
        }(this, agent, *path, probe, dispatch_id));
}

asio::awaitable<void> AgentSteering::ObserveCodexTurnAsync(AgentPtr agent, std::string path, CodexProbeArm probe,
                                                               std::optional<json::Guid> dispatch_id) {
  // Ends with the agent's reading or the daemon's stop.
  const CancelSource observing = CancelSource::LinkedTo(agent->read_cts.Token());
  const CancelRegistration on_shutdown = ShutdownToken().OnCancel([observing] { observing.Cancel(); });
  const auto start = clock_.SteadyNow();
  const CodexTurnObserver::StillCurrent current = [agent, generation = probe.generation] {
    return agent->codex_turn_probe_gen == generation;
  };
  const CodexTurnObserver::SizeProbe size = [path] { return TryFileLength(path).value_or(-1); };
  const auto elapsed_ms = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count());
  };

  if (agent->kind != LaunchKind::kReviewFlow) {
    const CodexTurnObserver::Outcome outcome = co_await CodexTurnObserver::ObserveGrowthAsync(
        size, probe.length, kCodexProbeWindow, kCodexProbePoll, clock_, observing.Token(), current, std::nullopt);
    if (!current()) co_return;
    if (outcome == CodexTurnObserver::Outcome::kTurnObserved) logger_.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
    if (outcome == CodexTurnObserver::Outcome::kNotObserved) {
      logger_.Log(kLogCodexTurnNotObserved, agent->id, static_cast<int64_t>(kCodexProbeWindow.count()));
    }
    if (outcome == CodexTurnObserver::Outcome::kUnavailable) logger_.Log(kLogCodexTurnRolloutUnavailable, agent->id);
    co_return;
  }

  const CodexRoundConfirmation::TurnCounter turns = [agent] {
    return agent->activity_clock ? agent->activity_clock->TurnAttestations() : int64_t{0};
  };
  const CodexRoundConfirmation::Resubmit resubmit = [agent, current] { return agent->runtime->ResubmitAsync(current); };
  const CodexRoundConfirmation::Result round = co_await CodexRoundConfirmation::ConfirmAsync(
      size, probe.length, turns, probe.turn_attestations, resubmit, kCodexRoundWindow, kCodexProbePoll, clock_,
      observing.Token(), current);
  if (!current()) co_return;
  switch (round.verdict) {
    case CodexRoundConfirmation::Verdict::kStarted:
      logger_.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
      break;
    case CodexRoundConfirmation::Verdict::kStartedAfterResubmit:
      logger_.Log(kLogCodexTurnStartedAfterResubmit, agent->id, elapsed_ms());
      break;
    case CodexRoundConfirmation::Verdict::kNotStarted:
      co_await FailUnstartedCodexRoundAsync(agent, dispatch_id, round.resubmitted);
      break;
    case CodexRoundConfirmation::Verdict::kUnavailable:
      logger_.Log(kLogCodexTurnRolloutUnavailable, agent->id);
      break;
    case CodexRoundConfirmation::Verdict::kSuperseded:
    case CodexRoundConfirmation::Verdict::kCancelled:
      break;
  }
}

asio::awaitable<void> AgentSteering::FailUnstartedCodexRoundAsync(AgentPtr agent,
                                                                      std::optional<json::Guid> dispatch_id,
                                                                      bool resubmit_written) {
  if (agent->IsCleanupStarted() || agent->IsReapClaimed() || agent->runtime->HasExited()) co_return;
  logger_.Log(kLogCodexRoundNotStarted, agent->id, kCodexRoundSeconds, resubmit_written ? "True" : "False");
  std::optional<Completion<Done>> rejection;
  if (dispatch_id) {
    input_ledger_.Settle(*dispatch_id, DispatchState::kDropped, "turn_not_started");
    if (!agent->IsServerSilent()) {
      rejection.emplace(executor_);
      Watch("turn_not_started report " + agent->id,
            [](AgentSteering* self, std::string agent_id, json::Guid id,
               Completion<Done> sent) -> asio::awaitable<void> {
              Result<void> answer = Error::Make(ErrorReason::kIo, "not sent");
              try {
                answer = co_await self->hub_.SendInputRejectedAsync(agent_id, "turn_not_started", id);
              } catch (const std::exception& failure) {
                answer = Error::Make(ErrorReason::kIo, failure.what());
              }
              if (!answer) self->logger_.Log(kLogSendInputRejectReportFailed, agent_id, "turn_not_started");
              sent.TrySet(Done{});
            }(this, agent->id, *dispatch_id, *rejection));
    }
  }
  if (!agent->stop_detail) agent->stop_detail = "codex_reviewer_turn_not_started";
  agent->pending_end_reason = "codex_reviewer_turn_not_started";
  try {
    co_await agent->runtime->TerminateAsync(kUnstartedRoundTerminateGrace);
  } catch (const std::exception&) {
    logger_.Log(kLogCodexRoundStopError, agent->id);
  }
  if (rejection) (void)co_await rejection->Wait(ShutdownToken());
}

}  // namespace drav
