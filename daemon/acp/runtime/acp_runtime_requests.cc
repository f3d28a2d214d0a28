// The runtime's edges: the child's blocking requests, reaping an unattended
// reviewer, the child's descendants, the graceful stop and disposal.


#include "core/json/element_access.h"
#include "core/json/json.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;
using acp_runtime_detail::kUndeliverableTurn;

// Builds the answer for a child whose request will not be served, in the shape its method expects,
// since the child blocks until it gets one. Other methods give nullopt, and so does a question
// protocol without a reply function.
std::optional<json::JsonElement> AcpHostedRuntime::DeclineFor(const AcpRequest& request) {
  const std::string method = request.method.value_or("");
  if (method == "session/request_permission") return AcpInteractionBridge::CancelledResult();
  if (method == "elicitation/create") {
    AcpMetrics::RecordElicitationUnrenderable("runtime_not_serving");
    logger_.Log(log::kElicitationDeclined, options_.agent_id);
    return AcpInteractionBridge::ElicitationCancelResult();
  }
  const AcpQuestionProtocol* questions = descriptor_.QuestionProtocol();
  if (questions != nullptr && method == questions->method && questions->reply) {
    logger_.Log(log::kQuestionDeclined, method, options_.agent_id);
    return questions->reply(std::nullopt);
  }
  return std::nullopt;
}

// Looks for {"outcome":{"outcome":"cancelled"}}; the two levels share one name. The flag is only
// raised here, so a later granted permission does not undo an earlier refusal.
void AcpHostedRuntime::NotePermissionOutcome(std::string_view method,
                                             const std::optional<json::JsonElement>& result) {
  if (method != "session/request_permission" || !result) return;
  const std::optional<json::JsonElement> outcome = json::MemberOf(*result, "outcome");
  if (outcome && json::StringMemberOf(*outcome, "outcome") == "cancelled") permission_refused_in_turn_ = true;
}

// Marks without waking anyone and returns just the newly marked ones, so calling it from several
// ending paths sweeps each interaction once. Callers pass the result to ScheduleInteractionSweep,
// without which the routing would keep waiting.
std::vector<std::shared_ptr<AcpHostedRuntime::PendingInteraction>> AcpHostedRuntime::MarkPendingInteractionsCancelled() {
  std::vector<std::shared_ptr<PendingInteraction>> marked;
  for (const std::shared_ptr<PendingInteraction>& interaction : pending_interactions_) {
    if (interaction->cancelled) continue;
    interaction->cancelled = true;
    marked.push_back(interaction);
  }
  return marked;
}

// The interactions must be marked cancelled beforehand: the woken routing looks at that mark to
// choose the decline.
void AcpHostedRuntime::ScheduleInteractionSweep(std::vector<std::shared_ptr<PendingInteraction>> interactions) {
  if (interactions.empty()) return;
  // Off the caller's path: the routing that waits on each interaction wakes
  // first and answers with the decline, then the bridge's work is cancelled.
  auto sweep = [](std::vector<std::shared_ptr<PendingInteraction>> list) -> boost::asio::awaitable<void> {
    for (const auto& interaction : list) {
      interaction->done = true;
      interaction->wake->Set();
    }
    for (const auto& interaction : list) interaction->cancel.Cancel();
    co_return;
  };
  // The list is a coroutine parameter and not a capture, because the lambda object is gone before
  // the spawned coroutine has finished.
  Spawn(executor_, "acp interaction sweep", sweep(std::move(interactions)));
}

// Hands one request of the child to the bridge and waits for either the answer or a cancellation
// of the interaction. While it waits, the interaction stands in pending_interactions_, where a
// crash, a stop or disposal can find and mark it.
boost::asio::awaitable<Result<std::optional<json::JsonElement>>> AcpHostedRuntime::RouteServerRequestAsync(
    int64_t number, AcpRequest request, CancelToken cancel) {
  const std::string method = request.method.value_or("");
  // Only the installed child of a running session is served. During a reconnect, a candidate's
  // requests are declined at once and never reach the bridge.
  if (stopping_ || phase_ != Phase::kRunning || !installed_ || installed_->number != number) {
    co_return DeclineFor(request);
  }
  auto interaction = std::make_shared<PendingInteraction>(executor_, cancel);
  pending_interactions_.push_back(interaction);
  // Takes the entry off the list on every way out, including an exception. It compares shared
  // pointers, so only this interaction goes.
  struct RemoveOnExit {
    AcpHostedRuntime* self;
    std::shared_ptr<PendingInteraction> interaction;
    ~RemoveOnExit() { std::erase(self->pending_interactions_, interaction); }
  } remove_on_exit{this, interaction};

  if (interaction->cancelled) co_return DeclineFor(request);
  const AcpRequest routed = announced_ ? announced_->Complete(request) : request;

  // Shared with the spawned coroutine, which may still write its result after this routing was
  // cancelled and has returned.
  auto answer = std::make_shared<std::optional<Result<std::optional<json::JsonElement>>>>();
  auto ask = [](std::shared_ptr<AcpHostedRuntime> self, AcpRequest routed_request, CancelToken token,
                std::shared_ptr<std::optional<Result<std::optional<json::JsonElement>>>> slot,
                std::shared_ptr<PendingInteraction> pending) -> boost::asio::awaitable<void> {
    Result<std::optional<json::JsonElement>> result = co_await self->bridge_->HandleAsync(std::move(routed_request), token);
    slot->emplace(std::move(result));
    pending->wake->Set();
  };
  Spawn(executor_, "acp interaction", ask(shared_from_this(), routed, interaction->cancel.Token(), answer, interaction));
  // Two sides set this event: the bridge coroutine after filling the slot, and the sweep, which
  // leaves the slot alone.
  co_await interaction->wake->Wait();

  Result<std::optional<json::JsonElement>> reply = std::optional<json::JsonElement>{};
  // A cancellation wins even if an answer has arrived meanwhile, so a request from before a crash
  // is never granted after it.
  if (!interaction->cancelled && answer->has_value()) {
    reply = std::move(**answer);
  } else {
    interaction->cancel.Cancel();
    reply = DeclineFor(request);
  }
  // Applies to declines as well, so a permission dropped by the sweep also counts as refused in
  // this turn.
  if (reply) NotePermissionOutcome(method, *reply);
  co_return reply;
}

// Differs from the unattended case below only in that the reason is logged when the reap starts.
void AcpHostedRuntime::HandleMcpSurfaceViolation(std::string violation) { StartReap(std::move(violation), true); }

void AcpHostedRuntime::HandleUnexpectedUnattendedInteraction(std::string reason) { StartReap(std::move(reason), false); }

// Both kinds of violation and the first-output watchdog end up here, and the gate decides whether
// a reap begins. The event returned by the callback is what disposal later takes from the gate and
// waits on.
void AcpHostedRuntime::StartReap(std::string reason, bool log_violation) {
  std::weak_ptr<AcpHostedRuntime> weak = weak_from_this();
  reap_gate_.TryStartReap(reason, [&]() -> ReapVerdictGate::Task {
    auto done = std::make_shared<Event>(executor_);
    auto self = weak.lock();
    // With the runtime already going away there is nothing to reap. The event is set at once, so
    // that whoever waits on it does not hang.
    if (!self) {
      done->Set();
      return done;
    }
    if (log_violation) logger_.Log(log::kReapingReviewer, reason);
    // The runtime's tasks are told to stop before the child is terminated.
    shutdown_.Cancel();
    Spawn(executor_, "acp reviewer reap", Hold(self, ReapUnexpectedInteractionAsync(reason), done));
    return done;
  });
}

boost::asio::awaitable<void> AcpHostedRuntime::ReapUnexpectedInteractionAsync(std::string reason) {
  // Holding the child itself keeps it alive during the termination, whatever happens to
  // installed_.
  std::shared_ptr<AcpChildProcess> child = installed_ ? installed_->child : nullptr;
  if (!child) co_return;
  if (Result<void> terminated = co_await child->TerminateAsync(kReviewerReapGrace); !terminated) {
    logger_.Log(log::kReviewerReapFailed, AcpRuntimeNotes::SanitizeForForward(reason, kForwardedDetailLength),
                terminated.error().message);
  }
}

// Does nothing unless a process tree is available. tracking_cancel also serves as the mark that
// tracking was started, so a second call for the same incarnation has no effect.
void AcpHostedRuntime::StartTrackingDescendants(const std::shared_ptr<Incarnation>& incarnation, CancelToken cancel) {
  if (!options_.reconnect || !options_.reconnect->process_tree || incarnation->tracking_cancel) return;
  incarnation->tracking_cancel.emplace(CancelSource::LinkedTo(cancel));
  incarnation->tracking_done = std::make_shared<Event>(executor_);
  Spawn(executor_, "acp descendant tracker",
        Hold(shared_from_this(), TrackDescendantsAsync(incarnation, incarnation->tracking_cancel->Token()),
             incarnation->tracking_done));
}

// Adds to the known descendants and never removes any. A grandchild whose parent exits drops out
// of the tree under pid, and only the earlier entry still allows it to be reaped.
void AcpHostedRuntime::MergeDescendants(Incarnation& incarnation) {
  const AcpReconnectSupport& support = *options_.reconnect;
  const pid_t pid = incarnation.child->Pid();
  if (!support.process_tree || pid <= 0) return;
  std::vector<std::pair<pid_t, std::string>> found = support.process_tree->Descendants(pid);
  if (found.empty()) return;
  std::vector<std::pair<pid_t, std::string>> merged = incarnation.descendants;
  for (auto& entry : found) {
    // Pid and token are compared together: (400, "a") and (400, "b") are two entries, so a reused
    // pid does not hide the new process.
    if (std::find(merged.begin(), merged.end(), entry) == merged.end()) merged.push_back(std::move(entry));
  }
  incarnation.descendants = std::move(merged);
}

boost::asio::awaitable<void> AcpHostedRuntime::TrackDescendantsAsync(std::shared_ptr<Incarnation> incarnation,
                                                                    CancelToken cancel) {
  const Clock& clock = *options_.reconnect->clock;
  try {
    while (!incarnation->child->HasExited()) {
      MergeDescendants(*incarnation);
      // The shutdown ends tracking too.
      if (cancel.IsCancelled() || shutdown_.IsCancelled() ||
          !co_await clock.Wait(kTrackingInterval, cancel)) {
        // One last look when tracking is stopped, for processes started since the previous round.
        MergeDescendants(*incarnation);
        break;
      }
    }
  } catch (const std::exception&) {
    // The list may now be incomplete. ReapDescendantsAsync therefore refuses to confirm, even if
    // every process it knows is gone.
    incarnation->tracking_failed = true;
  }
}

// Waits until the tracker has ended, after which the descendant list no longer changes. Callers do
// this before reaping, and without tracking it returns at once.
boost::asio::awaitable<void> AcpHostedRuntime::StopTrackingDescendantsAsync(std::shared_ptr<Incarnation> incarnation) {
  if (!incarnation || !incarnation->tracking_cancel) co_return;
  incarnation->tracking_cancel->Cancel();
  co_await incarnation->tracking_done->Wait();
}

// Kills the known descendants and polls until they are gone or terminate_window has passed. True
// means confirmed gone, or that there is no reconnect support or process tree to check with. The
// child itself is not covered, so callers check HasExited separately.
boost::asio::awaitable<bool> AcpHostedRuntime::ReapDescendantsAsync(std::shared_ptr<Incarnation> incarnation) {
  if (!options_.reconnect) co_return true;
  const AcpReconnectSupport& support = *options_.reconnect;
  const std::vector<std::pair<pid_t, std::string>> known = incarnation->descendants;
  if (!support.process_tree) co_return true;
  for (const auto& [pid, token] : known) support.process_tree->Kill(pid, token);
  // The deadline runs on the injected monotonic clock.
  const Clock::SteadyTime deadline = support.clock->SteadyNow() + support.terminate_window;
  auto any_alive = [&] {
    for (const auto& [pid, token] : known) {
      if (support.process_tree->IsAlive(pid, token)) return true;
    }
    return false;
  };
  while (any_alive()) {
    // Tested only while something is still alive, so a process that disappears just at the
    // deadline still counts as reaped.
    if (support.clock->SteadyNow() >= deadline) co_return false;
    co_await support.clock->Wait(kTrackingInterval);
  }
  co_return !incarnation->tracking_failed;
}

// Asks the child to finish but neither waits for its exit nor kills it. First it announces
// session/cancel, then it closes the input.
boost::asio::awaitable<void> AcpHostedRuntime::RequestGracefulStopAsync() {
  // Set first, so that the transport end caused by this stop is not taken for a crash and answered
  // with a reconnect.
  stopping_ = true;
  std::shared_ptr<AcpConnection> connection = installed_ ? installed_->connection : nullptr;
  if (reconnect_cancel_) reconnect_cancel_->Cancel();
  if (!connection) co_return;
  if (session_id_) {
    Result<std::string> text = json::Write(SessionCancelParams{session_id_});
    Result<json::JsonElement> params = text ? json::ParseElement(*text) : Result<json::JsonElement>(text.error());
    bool sent = false;
    if (params) {
      // The write gets at most a second; a later failure of it is only seen.
      auto notify = [](std::shared_ptr<AcpConnection> conn, json::JsonElement p,
                       std::shared_ptr<Event> done) -> boost::asio::awaitable<void> {
        (void)co_await conn->NotifyAsync("session/cancel", std::move(p));
        done->Set();
      };
      // Shared with the notify coroutine, which may outlast the wait below and still has to set
      // it.
      auto done = std::make_shared<Event>(executor_);
      Spawn(executor_, "acp session/cancel", notify(connection, *params, done));
      TimeLimit limit = co_await TimeLimit::Start(clock_, kGracefulStopWait, CancelToken{});
      // True means that the write finished in time, not that it succeeded, as its result is
      // discarded.
      sent = co_await done->Wait(limit.Token());
    }
    if (!sent) logger_.Log(log::kSessionCancelIncomplete);
  }
  // Has to follow the notification, which needs the input open.
  co_await connection->CloseInputAsync();
}

// Tears the runtime down in a fixed order: refuse new work, stop the tasks, fail the queued turns,
// settle a running reap, reap descendants, release the child, then clean up. The waits for the
// owner, the worker and a reap are bounded, so a stuck one delays disposal without blocking it.
boost::asio::awaitable<void> AcpHostedRuntime::DisposeAsync() {
  // A second call returns immediately and does not wait for the first to finish.
  if (disposed_) co_return;
  disposed_ = true;
  auto self = shared_from_this();
  if (session_id_) logger_.Log(log::kSessionEnded, options_.agent_id, *session_id_);

  stopping_ = true;
  // In this phase an owner that is still running can neither commit nor reopen, and
  // HandleTransportEnded ignores the child's end.
  phase_ = Phase::kTerminal;
  std::shared_ptr<Incarnation> installed = installed_;
  std::vector<std::shared_ptr<PendingInteraction>> cancelled = MarkPendingInteractionsCancelled();
  reconnect_settled_.TrySet(Done{});
  ScheduleInteractionSweep(std::move(cancelled));
  exited_.TrySet(Done{});
  if (installed) installed->hears_notifications = false;

  // Early phase: stop every task of the runtime.
  if (reconnect_cancel_) reconnect_cancel_->Cancel();
  shutdown_.Cancel();
  updates_.Complete();
  pending_turns_.Complete();
  if (owner_done_) {
    TimeLimit limit = co_await TimeLimit::Start(clock_, kOwnerWaitAtDisposal, CancelToken{});
    (void)co_await owner_done_->Wait(limit.Token());
  }
  // A worker that never started counts as ended, so turns queued before the start are failed too.
  bool worker_ended = !worker_started_;
  if (worker_done_) {
    TimeLimit limit = co_await TimeLimit::Start(clock_, kTurnWorkerWaitAtDisposal, CancelToken{});
    worker_ended = co_await worker_done_->Wait(limit.Token());
  }
  // Drained only once the worker has stopped, so that a turn is not taken from the queue by both.
  if (worker_ended) {
    while (std::optional<std::shared_ptr<PendingTurn>> queued = pending_turns_.TryRead()) {
      FailTurn(*queued, kUndeliverableTurn);
    }
  }
  aggregator_.FlushOpenRun();
  envelopes_.Complete();
  if (installed) {
    installed->cancel.Cancel();
    if (installed->loop_started) co_await installed->loop_done->Wait();
  }

  if (ReapVerdictGate::Task reap = reap_gate_.TakeReap()) {
    TimeLimit limit = co_await TimeLimit::Start(clock_, kReapWaitAtDisposal, CancelToken{});
    if (!co_await reap->Wait(limit.Token())) logger_.Log(log::kReapNotSettled);
  }

  bool skip_cleanup = false;
  // A cleanup must not run under a living child. The wait for its exit is bounded, and if the
  // child is still running afterwards the cleanup is skipped and logged.
  if (options_.cleanup && installed) {
    Result<void> exited = co_await installed->child->WaitForExitAsync(kChildExitWaitBeforeCleanup);
    if (!exited) logger_.Log(log::kChildExitUnconfirmed);
    if (!installed->child->HasExited()) {
      logger_.Log(log::kChildKeepsReviewerHome, options_.agent_id);
      skip_cleanup = true;
    }
  }

  if (options_.reconnect && installed) {
    // Done before the child is disposed of, with the tracker stopped first so that the reap sees
    // the complete list.
    co_await StopTrackingDescendantsAsync(installed);
    if (!co_await ReapDescendantsAsync(installed)) logger_.Log(log::kDisposeDescendantUnconfirmed, options_.agent_id);
  }

  if (installed) {
    installed->connection->Dispose();
    co_await installed->child->DisposeAsync();
  }
  if (options_.cleanup && !skip_cleanup) {
    // An exception from the callback is logged and does not escape from disposal.
    try {
      options_.cleanup();
    } catch (const std::exception& failure) {
      logger_.Log(log::kCleanupFailed, options_.agent_id, failure.what());
    }
  }
}

}  // namespace drav
