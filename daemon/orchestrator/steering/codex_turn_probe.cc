// The Codex turn probe: after a delivery to Codex in a terminal, whether a
// turn really started, seen as the rollout file growing (or, for a
// review-flow reviewer, a turn attested on the activity clock). Only the
// newest delivery's probe reports.

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/steering_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace steering_log;

namespace {

constexpr std::chrono::seconds kCodexProbePoll{2};
constexpr std::chrono::seconds kCodexProbeWindow{120};
constexpr std::chrono::seconds kCodexRoundWindow{30};
// Two windows of 30 s, before and after the resubmission, as the log reports them; it has to
// change together with kCodexRoundWindow.
constexpr int64_t kCodexRoundSeconds = 60;

// kEnded means the watch was cut short by the end of reading or a shutdown. It is kept apart from
// kNotStarted so that a stop is not taken for a failed round.
enum class CodexTurnVerdict { kStarted, kNotStarted, kUnreadable, kEnded };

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

// Outside the review flow this is one window of 120 s whose result is only logged. A review-flow
// round gets 30 s, one resubmission and another 30 s before FailUnstartedCodexRoundAsync ends the
// agent.
asio::awaitable<void> AgentSteering::ObserveCodexTurnAsync(AgentPtr agent, std::string path, CodexProbeArm probe,
                                                               std::optional<json::Guid> dispatch_id) {
  const CancelToken read = agent->read_cts.Token();
  const auto start = clock_.SteadyNow();
  // Reads the agent's counter afresh at each call, so a later delivery that moves it on turns this
  // false, and the probe then ends without reporting.
  const auto current = [agent, generation = probe.generation] { return agent->codex_turn_probe_gen == generation; };
  const auto elapsed_ms = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count());
  };
  // Polls until the file grows (or, when `attested` is set, a turn is
  // attested), the window ends, or the rollout cannot be read.
  const auto observe = [&](std::chrono::nanoseconds window, bool attested) -> asio::awaitable<CodexTurnVerdict> {
    const auto deadline = clock_.SteadyNow() + window;
    while (true) {
      // Cuts the last sleep to the deadline. A 30 s window is read after about 2, 4 and so on up
      // to 30 s, and since the deadline is tested last, growth at the very end still counts as a
      // start.
      const auto next = std::min(clock_.SteadyNow() + kCodexProbePoll, deadline);
      if (!co_await clock_.WaitUntil(next, read) || IsShuttingDown()) co_return CodexTurnVerdict::kEnded;
      std::optional<int64_t> length = TryFileLength(path);
      if (!length) co_return CodexTurnVerdict::kUnreadable;
      // Both windows compare with the length from the delivery, so growth during the resubmission
      // is still seen. From a baseline of 4096, a length of 4096 keeps waiting and 4097 is a
      // start.
      if (*length > probe.length) co_return CodexTurnVerdict::kStarted;
      if (attested && agent->activity_clock && agent->activity_clock->TurnAttestations() > probe.turn_attestations) {
        co_return CodexTurnVerdict::kStarted;
      }
      if (clock_.SteadyNow() >= deadline) co_return CodexTurnVerdict::kNotStarted;
    }
  };

  if (agent->kind != LaunchKind::kReviewFlow) {
    const CodexTurnVerdict verdict = co_await observe(kCodexProbeWindow, false);
    if (!current()) co_return;
    if (verdict == CodexTurnVerdict::kStarted) logger_.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
    if (verdict == CodexTurnVerdict::kNotStarted) {
      logger_.Log(kLogCodexTurnNotObserved, agent->id, static_cast<int64_t>(kCodexProbeWindow.count()));
    }
    if (verdict == CodexTurnVerdict::kUnreadable) logger_.Log(kLogCodexTurnRolloutUnavailable, agent->id);
    co_return;
  }

  CodexTurnVerdict verdict = co_await observe(kCodexRoundWindow, true);
  if (!current() || verdict == CodexTurnVerdict::kEnded) co_return;
  if (verdict == CodexTurnVerdict::kStarted) {
    logger_.Log(kLogCodexTurnStarted, agent->id, elapsed_ms());
    co_return;
  }
  if (verdict == CodexTurnVerdict::kUnreadable) {
    logger_.Log(kLogCodexTurnRolloutUnavailable, agent->id);
    co_return;
  }
  // A false answer does not skip the second window, as the turn may still start; it only goes into
  // the log if the round fails.
  const bool resubmitted = co_await agent->runtime->ResubmitAsync(current);
  verdict = co_await observe(kCodexRoundWindow, true);
  if (!current() || verdict == CodexTurnVerdict::kEnded) co_return;
  if (verdict == CodexTurnVerdict::kStarted) logger_.Log(kLogCodexTurnStartedAfterResubmit, agent->id, elapsed_ms());
  if (verdict == CodexTurnVerdict::kUnreadable) logger_.Log(kLogCodexTurnRolloutUnavailable, agent->id);
  if (verdict == CodexTurnVerdict::kNotStarted) co_await FailUnstartedCodexRoundAsync(agent, dispatch_id, resubmitted);
}

asio::awaitable<void> AgentSteering::FailUnstartedCodexRoundAsync(AgentPtr agent,
                                                                      std::optional<json::Guid> dispatch_id,
                                                                      bool resubmit_written) {
  // Leaves an agent that is already ending alone, before the ledger or the server is touched.
  if (agent->IsCleanupStarted() || agent->IsReapClaimed() || agent->runtime->HasExited()) co_return;
  logger_.Log(kLogCodexRoundNotStarted, agent->id, kCodexRoundSeconds, resubmit_written ? "True" : "False");
  std::optional<Completion<Done>> rejection;
  if (dispatch_id) {
    input_ledger_.Settle(*dispatch_id, DispatchState::kDropped, "turn_not_started");
    if (!agent->IsServerSilent()) {
      rejection.emplace(executor_);
      // Runs beside the termination, so that a slow hub does not delay it. The id and name are
      // passed as parameters, so the coroutine owns its copies.
      Watch("turn_not_started report " + agent->id,
            [](AgentSteering* self, std::string agent_id, json::Guid id,
               Completion<Done> sent) -> asio::awaitable<void> {
              Result<void> answer = Error::Make(reason::kIo, "not sent");
              try {
                answer = co_await self->hub_.SendInputRejectedAsync(agent_id, "turn_not_started", id);
              } catch (const std::exception& failure) {
                answer = Error::Make(reason::kIo, failure.what());
              }
              if (!answer) self->logger_.Log(kLogSendInputRejectReportFailed, agent_id, "turn_not_started");
              // Reached after a failed report too, so the wait at the end is not left hanging on
              // it.
              sent.TrySet(Done{});
            }(this, agent->id, *dispatch_id, *rejection));
    }
  }
  if (!agent->stop_detail) agent->stop_detail = "codex_reviewer_turn_not_started";
  agent->pending_end_reason = "codex_reviewer_turn_not_started";
  // A termination that throws a standard exception is only logged, so the pending report is still
  // waited for.
  try {
    co_await agent->runtime->TerminateAsync(kUnstartedRoundTerminateGrace);
  } catch (const std::exception&) {
    logger_.Log(kLogCodexRoundStopError, agent->id);
  }
  // Holds the coroutine until the report attempt is over or the daemon stops. Without a dispatch
  // id, or with a silent server, there is nothing to wait for.
  if (rejection) (void)co_await rejection->Wait(ShutdownToken());
}

}  // namespace drav
