/*
 * Moves an ended session's work over to its successor in the background and records how that went.
 * Start admits one takeover per successor and spawns HandOffAsync, which runs TakeOverAsync and
 * stores the outcome. TakeOverAsync obtains a lease token from the hub, keeps it renewed in a
 * second task while the takeover engine runs, and gives it back at the end. A lost lease cancels
 * the engine, and the shutdown token cancels both the attempts to begin and the engine. DrainAsync
 * waits a limited time for the running tasks, which use this object through a raw pointer.
 */
#include "daemon/orchestrator/handoff/handoff_takeovers.h"

#include <utility>
#include <vector>

#include "core/async/await_all.h"
#include "core/async/bounded_task.h"
#include "core/async/spawn.h"
#include "core/recording/session_ids.h"
#include "core/resume/handoff_outcomes.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/stop/handoff_outcome_store.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The one refusal that BeginAsync tries again; other refusals are final.
constexpr std::string_view kSuccessorUnknown = "successor_unknown";

// The items are an empty list and not absent, and the source's own id and title are kept for
// display.
HandoffOutcomeDto Failed(const HandoffSourceContext& source, std::string detail) {
  return HandoffOutcomeDto{.source_session_id = source.session_id,
                           .source_title = source.title,
                           .state = std::string("failed"),
                           .detail = std::move(detail),
                           .items = std::vector<HandoffOutcomeItemDto>()};
}

}  // namespace

// Renews at a third of the lease and gives each try half of that. A 30-second lease gives an
// interval of 10 seconds and tries of 5, unless the upper limits are lower. A failed try is thus
// noticed about 15 seconds after the last renewal, with half the lease left to stop the engine.
LeaseTiming HandoffLease::TimingFor(std::optional<int32_t> lease_seconds) {
  using std::chrono::nanoseconds;
  // Also the interval for a lease that is absent, zero or negative.
  nanoseconds interval = kLongestInterval;
  if (lease_seconds && *lease_seconds > 0) {
    const nanoseconds third = nanoseconds(std::chrono::seconds(*lease_seconds)) / 3;
    if (third < kLongestInterval) interval = third;
  }
  nanoseconds try_timeout = interval / 2;
  if (try_timeout > kLongestTry) try_timeout = kLongestTry;
  return LeaseTiming{.interval = interval, .try_timeout = try_timeout};
}

HandoffTakeovers::HandoffTakeovers(asio::any_io_executor executor, HandoffTakeoverParts parts, CancelToken shutdown,
                                   Logger logger)
    : executor_(std::move(executor)), parts_(parts), shutdown_(std::move(shutdown)), logger_(std::move(logger)) {}

// May be called repeatedly for an agent: calls return without effect until the source, a valid
// session id and a transcript are all present.
void HandoffTakeovers::Start(const std::shared_ptr<AgentInstance>& agent) {
  if (!agent || !agent->handoff_source) return;
  const std::optional<std::string> successor = SessionIds::Canonical(agent->session_id);
  if (!successor) return;
  // Recorded: the runtime delivers its transcript itself, or the vendor's
  // file was found.
  const bool recorded =
      agent->transcript_source.has_value() || agent->transcript_path;
  if (!recorded) return;
  int32_t expected = 0;
  // Claims the agent's single attempt. It must follow the checks above, or a call made before the
  // transcript exists would use the attempt up.
  if (!agent->handoff_takeover_started.compare_exchange_strong(expected, 1)) return;
  // The claim belongs to one agent object; this set also covers a second object with the same
  // session id.
  if (running_.contains(*successor)) return;
  const std::optional<HandoffOutcomeDto> stored = parts_.outcomes.Get(*successor);
  // A stored outcome other than "interrupted" settles the matter, so a finished takeover is not
  // repeated.
  if (stored && stored->state != std::optional<std::string>("interrupted")) return;
  running_.insert(*successor);
  // A copy, because HandOffAsync clears the agent's field when the outcome is saved.
  const HandoffSourceContext source = *agent->handoff_source;
  (void)Put(*successor, HandoffOutcomes::Running(source.session_id, source.title));
  auto done = std::make_shared<Completion<Done>>(executor_);
  // Registered before the task is spawned, so that DrainAsync can see it from the start.
  tasks_.insert(done);
  // Captures nothing; what the task needs lives in its parameters and so in the coroutine's frame,
  // after this function has returned.
  auto tracked = [](HandoffTakeovers* self, std::shared_ptr<AgentInstance> agent, HandoffSourceContext source,
                    std::string successor, std::shared_ptr<Completion<Done>> done) -> asio::awaitable<void> {
    co_await self->HandOffAsync(std::move(agent), std::move(source), successor);
    // The task leaves the sets before it reports completion. A drain already waiting holds its own
    // shared pointer and still sees the report.
    self->tasks_.erase(done);
    self->running_.erase(successor);
    done->TrySet(Done{});
  };
  Spawn(executor_, "HandoffTakeover", tracked(this, agent, source, *successor, done));
}

asio::awaitable<void> HandoffTakeovers::HandOffAsync(std::shared_ptr<AgentInstance> agent,
                                                     HandoffSourceContext source, std::string successor) {
  HandoffOutcomeDto outcome;
  // An exception is turned into a failed outcome, so the entry does not stay at "running" for a
  // takeover that has ended.
  try {
    outcome = co_await TakeOverAsync(agent->id, source, successor, shutdown_);
  } catch (const std::exception&) {
    logger_.Log(kLogHandoffTakeoverFailed, agent->id, source.session_id);
    outcome = Failed(source, "takeover_error");
  }
  // A daemon stop leaves "running", which reads as "interrupted" at the next
  // start, so the resumed successor takes over again.
  if (shutdown_.IsCancelled()) co_return;
  // The source is cleared after the outcome is saved, not before: if saving fails, the agent keeps
  // its hand-off source.
  if (!Put(successor, outcome)) co_return;
  agent->handoff_source.reset();
  logger_.Log(kLogHandoffTakeover, agent->id, successor, source.session_id, outcome.state.value_or(""),
              outcome.detail.value_or(""));
}

// Reports a failed save by log and return value. Start ignores the result and goes on;
// HandOffAsync stops on it.
bool HandoffTakeovers::Put(const std::string& successor, const HandoffOutcomeDto& outcome) {
  Result<void> stored = parts_.outcomes.Put(successor, outcome);
  if (!stored) {
    logger_.Log(kLogHandoffOutcomeNotSaved, successor);
    return false;
  }
  return true;
}

asio::awaitable<HandoffOutcomeDto> HandoffTakeovers::TakeOverAsync(std::string agent_id, HandoffSourceContext source,
                                                                   std::string successor, CancelToken cancel) {
  // An id without a canonical form is used as it was recorded.
  const std::string source_id = SessionIds::Canonical(source.session_id).value_or(source.session_id);
  // A source session still hosted by this daemon is refused before the server is asked, as it
  // could still be writing. An id that does not parse skips this check.
  if (std::optional<SessionId> parsed = SessionId::Parse(source_id); parsed && parts_.hosted.HostsSession(*parsed)) {
    co_return HandoffOutcomes::Refused(source.session_id, source.title, "source_active");
  }
  Result<HandoffBeginResult> begun = co_await BeginAsync(source_id, successor, cancel);
  if (!begun) co_return Failed(source, "server_unreachable");
  switch (begun->kind) {
    case HandoffBeginResult::Kind::kUnsupported:
      co_return Failed(source, "server_unsupported");
    case HandoffBeginResult::Kind::kUnreachable:
      co_return Failed(source, "server_unreachable");
    case HandoffBeginResult::Kind::kAnswered:
      break;
  }
  // An answer without an admission is treated as an empty one and so ends as a refusal below.
  const HandoffTakeoverAdmission admission = begun->admission.value_or(HandoffTakeoverAdmission{});
  // The token is the proof of admission: absent or empty means refused, with a general reason when
  // the server gives none.
  if (!admission.token || admission.token->empty()) {
    co_return HandoffOutcomes::Refused(source.session_id, source.title, admission.refusal.value_or("refused"));
  }
  const std::string token = *admission.token;
  // Cancelled by shutdown through the link or by the renewal task when the lease is lost.
  CancelSource takeover = CancelSource::LinkedTo(cancel);
  // Not linked to shutdown, so the lease is still renewed while a cancelled engine winds down.
  CancelSource stop;
  Completion<Done> renewed(executor_);
  auto renew = [](HandoffTakeovers* self, std::string agent_id, std::string token, std::optional<int32_t> lease,
                  CancelSource takeover, CancelToken stop, Completion<Done> renewed) -> asio::awaitable<void> {
    co_await self->RenewLeaseAsync(std::move(agent_id), std::move(token), lease, std::move(takeover), std::move(stop));
    renewed.TrySet(Done{});
  };
  Spawn(executor_, "HandoffLeaseRenewal", renew(this, agent_id, token, admission.lease_seconds, takeover, stop.Token(), renewed));

  std::optional<Result<TakeoverResult>> result;
  // A coroutine cannot await inside a catch block, so the exception is kept here and thrown again
  // after the renewal and the lease have been ended.
  std::exception_ptr failure;
  try {
    // The engine's requests carry the token as a default header, which ties them to this
    // reservation.
    HttpClient client =
        parts_.server.Client().WithDefaultHeaders({{std::string(SessionTakeover::kReservationHeader), token}});
    HostedSessionLiveness liveness(parts_.hosted);
    SessionTakeover engine(liveness, parts_.clock);
    result = co_await engine.RunAsync(client, parts_.server.BaseUrl(), source_id, successor, TakeoverMode::kHandoff,
                                      true, takeover.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  // However the engine ended: the renewal stops before the lease ends.
  stop.Cancel();
  (void)co_await renewed.Wait();
  // Comes after the renewal task has finished, so that no renewal can follow the release.
  co_await EndLeaseAsync(token);
  if (failure) std::rethrow_exception(failure);

  // The optional holds a value here, since an engine that threw has left by the rethrow above.
  if (!*result) co_return Failed(source, "takeover_error");
  TakeoverResult taken = std::move(**result);
  if (auto* interrupted = std::get_if<TakeoverInterrupted>(&taken)) {
    // The engine reports "cancelled" whatever the cause. If the takeover's token is cancelled and
    // the outer one is not, the cause was the lost lease, and the code is changed to say so.
    if (interrupted->code == "cancelled" && takeover.IsCancelled() && !cancel.IsCancelled()) {
      interrupted->code = "source_reservation_lost";
    }
  }
  co_return HandoffOutcomes::From(source.session_id, source.title, taken);
}

// Repeats a try until its answer is final or the patience runs out. Each try is told how much time
// is left. An error Result ends the loop at once, while an answer worth retrying is returned as it
// is when time is up.
asio::awaitable<Result<HandoffBeginResult>> HandoffTakeovers::BeginWithinPatienceAsync(
    std::function<asio::awaitable<Result<HandoffBeginResult>>(std::chrono::nanoseconds, CancelToken)> begin_once,
    std::function<bool(const HandoffBeginResult&)> again, CancelToken cancel) {
  const Clock::SteadyTime deadline = parts_.clock.SteadyNow() + kBeginPatience;
  for (;;) {
    Result<HandoffBeginResult> answer = co_await begin_once(deadline - parts_.clock.SteadyNow(), cancel);
    if (!answer) co_return answer;
    // Stops when less than one pause remains, so the wait does not run past the deadline: with a
    // pause of 5 seconds and 4 left, the last answer is returned.
    if (!again(*answer) || deadline - parts_.clock.SteadyNow() < kBeginRetry) co_return answer;
    if (!co_await parts_.clock.Wait(kBeginRetry, cancel)) co_return Error::Cancelled();
  }
}

asio::awaitable<Result<HandoffBeginResult>> HandoffTakeovers::BeginAsync(std::string source, std::string successor,
                                                                         CancelToken cancel) {
  // The captured references point at this coroutine's parameters, which live until the await below
  // has ended. The time left is ignored here, so the patience limits new tries but not the length
  // of one.
  auto once = [this, &source, &successor](std::chrono::nanoseconds, CancelToken cancel) {
    return parts_.hub.BeginHandoffTakeoverAsync(source, successor, std::move(cancel));
  };
  // An unreachable server and a successor it does not know yet can both change within the
  // patience. A token or another refusal ends the tries.
  auto again = [](const HandoffBeginResult& answer) {
    const bool unknown_successor = answer.kind == HandoffBeginResult::Kind::kAnswered && answer.admission &&
                                   !answer.admission->token && answer.admission->refusal == kSuccessorUnknown;
    return answer.kind == HandoffBeginResult::Kind::kUnreachable || unknown_successor;
  };
  co_return co_await BeginWithinPatienceAsync(once, again, std::move(cancel));
}

// Like BeginAsync but for resuming the source itself, with each try cut off at the time that is
// left.
asio::awaitable<Result<HandoffBeginResult>> HandoffTakeovers::BeginSourceResumeAsync(std::string agent_id,
                                                                                     std::string source,
                                                                                     CancelToken cancel) {
  auto once = [this, &source](std::chrono::nanoseconds left, CancelToken cancel)
      -> asio::awaitable<Result<HandoffBeginResult>> {
    // The deadline may have passed by the time the try starts; no call is made then.
    if (left <= std::chrono::nanoseconds::zero()) co_return HandoffBeginResult::Unreachable();
    TimeLimit limit = co_await TimeLimit::Start(parts_.clock, left, cancel);
    Result<HandoffBeginResult> answer = co_await parts_.hub.BeginSourceResumeAsync(source, limit.Token());
    // The time-out, not the caller, ended the try.
    if (!answer && answer.error().IsCancelled() && !cancel.IsCancelled()) co_return HandoffBeginResult::Unreachable();
    co_return answer;
  };
  bool waiting = false;
  auto again = [&](const HandoffBeginResult& answer) {
    // An answer from the server is final here, whatever it says.
    if (answer.kind != HandoffBeginResult::Kind::kUnreachable) return false;
    // The exchange returns the old value, so the notice is logged on the first retry and not on
    // later ones.
    if (!std::exchange(waiting, true)) {
      logger_.Log(kLogWaitingForSourceLease, agent_id, source, kBeginRetry.count(), kBeginPatience.count());
    }
    return true;
  };
  co_return co_await BeginWithinPatienceAsync(once, again, std::move(cancel));
}

// Runs beside the engine until stopped. Ending through stop is the normal way out and leaves the
// takeover alone; a lost lease or an exception cancels it, as the engine must not go on without
// the reservation.
asio::awaitable<void> HandoffTakeovers::RenewLeaseAsync(std::string agent_id, std::string token,
                                                        std::optional<int32_t> lease_seconds, CancelSource takeover,
                                                        CancelToken stop) {
  const LeaseTiming timing = HandoffLease::TimingFor(lease_seconds);
  try {
    for (;;) {
      // The first renewal comes one interval after the start, because the lease has just been
      // granted. A false wait means stop was cancelled.
      if (!co_await parts_.clock.Wait(timing.interval, stop)) co_return;
      if (co_await RenewOnceAsync(token, timing.try_timeout, stop)) continue;
      // Stopping can also cut a renewal short. That is not a lost lease and must not cancel the
      // takeover.
      if (stop.IsCancelled()) co_return;
      logger_.Log(kLogHandoffLeaseLost, agent_id);
      takeover.Cancel();
      co_return;
    }
  } catch (const std::exception&) {
    // The second argument takes the place that holds the source id in the other use of this
    // message.
    logger_.Log(kLogHandoffTakeoverFailed, agent_id, "lease renewal");
    takeover.Cancel();
  }
}

// True means the lease still holds. A refusal by the server, an error and a time-out all give
// false, and the caller does not try again after one.
asio::awaitable<bool> HandoffTakeovers::RenewOnceAsync(std::string token, std::chrono::nanoseconds try_timeout,
                                                       CancelToken stop) {
  TimeLimit limit = co_await TimeLimit::Start(parts_.clock, try_timeout, stop);
  Result<bool> renewed = co_await parts_.hub.RenewHandoffTakeoverAsync(std::move(token), limit.Token());
  if (!renewed) {
    logger_.Log(kLogRenewalFailed);
    co_return false;
  }
  co_return *renewed;
}

// Passes no cancel token, so the lease is given back during a daemon stop too. A failure is logged
// and does not change the takeover's outcome.
asio::awaitable<void> HandoffTakeovers::EndLeaseAsync(std::string token) {
  Result<void> ended = co_await parts_.hub.EndHandoffTakeoverAsync(std::move(token));
  if (!ended) logger_.Log(kLogEndFailed);
}

// Waits but cancels nothing itself; the running takeovers end early through the shutdown token.
asio::awaitable<void> HandoffTakeovers::DrainAsync() {
  // A copy, because finishing tasks erase themselves from the set while this waits.
  const std::vector<std::shared_ptr<Completion<Done>>> snapshot(tasks_.begin(), tasks_.end());
  if (snapshot.empty()) co_return;
  auto all = [](std::vector<std::shared_ptr<Completion<Done>>> tasks) -> asio::awaitable<void> {
    // Waiting in turn takes no longer than the slowest task, since all of them run meanwhile.
    for (const auto& task : tasks) (void)co_await task->Wait();
  };
  if (co_await BoundedTask::FinishedWithinAsync("HandoffTakeoverDrain", all(snapshot), kDrainWait, parts_.clock)) {
    co_return;
  }
  size_t left = 0;
  // Counts what is unfinished after the time-out: of three tasks with one done, two are logged as
  // abandoned.
  for (const auto& task : snapshot) left += task->IsDone() ? 0 : 1;
  logger_.Log(kLogHandoffTakeoversAbandoned, left);
}

}  // namespace drav
