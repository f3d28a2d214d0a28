/*
 * Runs one agent child behind the hosted-runtime interfaces, from its first wiring to its
 * disposal, by passing each call to the part that owns that job. Input enters through the turn
 * worker, the child's notifications and requests come back through a per-child handler, and
 * transcript envelopes leave by the read calls. The parts share one state object, whose phase,
 * stopping flag and installed incarnation decide whether a request is served and what callers see
 * as an exit. Create comes first, then one StartAsync, then input; DisposeAsync ends everything in
 * a fixed order.
 */
#include "daemon/acp/runtime/acp_hosted_runtime.h"

#include "core/json/json.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;

Shared<AcpHostedRuntime> AcpHostedRuntime::Create(boost::asio::any_io_executor executor,
                                                  std::unique_ptr<AcpChildProcess> child,
                                                  std::unique_ptr<AcpConnection> connection,
                                                  const AcpVendorDescriptor& descriptor,
                                                  AcpHostedRuntimeOptions options, const Clock& clock) {
  // The wiring needs shared ownership to exist already: the handler takes a weak pointer from
  // weak_from_this and the exit watch locks the owner. Hence this work is done here and not in the
  // constructor.
  Shared<AcpHostedRuntime> runtime =
      MakeShared<AcpHostedRuntime>(CreateKey(), std::move(executor), descriptor, std::move(options), clock);
  runtime->state_.owner = std::shared_ptr<AcpHostedRuntime>(runtime);
  std::shared_ptr<AcpIncarnation> first = runtime->state_.MakeIncarnation(std::move(child), std::move(connection));
  runtime->state_.installed = first;
  // The handler goes on before the exit watch starts, because the watch reports the end through
  // that handler.
  runtime->wiring_.Wire(first);
  runtime->wiring_.WatchExit(first);
  return runtime;
}

AcpHostedRuntime::AcpHostedRuntime(CreateKey /*key*/, boost::asio::any_io_executor executor, const AcpVendorDescriptor& descriptor,
                                   AcpHostedRuntimeOptions options, const Clock& clock)
    : state_(std::move(executor), descriptor, std::move(options), clock) {}

AcpHostedRuntime::~AcpHostedRuntime() = default;

// One incarnation's side of its conversation; it holds the runtime and the
// incarnation weakly, since the connection may outlive both.
class AcpHostedRuntime::IncarnationHandler final : public IAcpConversationHandler {
 public:
  IncarnationHandler(std::weak_ptr<AcpHostedRuntime> runtime, std::weak_ptr<AcpIncarnation> incarnation,
                     int64_t number, bool answers_requests)
      : runtime_(std::move(runtime)),
        incarnation_(std::move(incarnation)),
        number_(number),
        answers_requests_(answers_requests) {}

  void OnNotification(const AcpNotification& notification) override {
    auto self = runtime_.lock();
    auto incarnation = incarnation_.lock();
    // Disposal clears hears_notifications, so updates still arriving from the child while it is
    // being shut down are dropped here.
    if (self && incarnation && incarnation->hears_notifications) self->intake_.Handle(notification);
  }
  // The agent's requests are routed only when the runtime bridges them.
  bool AnswersRequests() const override { return answers_requests_; }
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnRequestAsync(AcpRequest request,
                                                                                CancelToken cancel) override {
    auto self = runtime_.lock();
    if (!self) co_return std::optional<json::JsonElement>{};
    const AcpRuntimeState& state = self->state_;
    // The number check turns away a replaced child: a request from incarnation 1 that arrives once
    // incarnation 2 is installed is routed with serving false. Stopping, or any phase but running,
    // does the same.
    const bool serving = !state.stopping && state.phase == Phase::kRunning && state.installed &&
                         state.installed->number == number_;
    co_return co_await self->router_.RouteAsync(std::move(request), serving, std::move(cancel));
  }
  void TransportEnded() override {
    // Both the read loop's end and the process exit arrive here, so the reconnector can be told of
    // the same number twice.
    if (auto self = runtime_.lock()) self->reconnector_.TransportEnded(number_);
  }

 private:
  std::weak_ptr<AcpHostedRuntime> runtime_;
  std::weak_ptr<AcpIncarnation> incarnation_;
  int64_t number_;
  bool answers_requests_;
};

std::shared_ptr<IAcpConversationHandler> AcpHostedRuntime::ConversationSide::HandlerFor(
    const std::shared_ptr<AcpIncarnation>& incarnation) {
  return std::make_shared<IncarnationHandler>(runtime_.weak_from_this(), incarnation, incarnation->number,
                                              runtime_.router_.Serves());
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::StartAsync(AcpStartRequest request, CancelToken cancel) {
  if (start_called_) co_return Error::Make(ErrorReason::kInvalidOperation, "The ACP runtime was already started.");
  // Set before the first suspension and never cleared, so a second call is refused even while the
  // first is still waiting or after it failed.
  start_called_ = true;
  auto self = shared_from_this();
  AcpSessionFacts& session = state_.session;
  const AcpHostedRuntimeOptions& options = state_.options;
  session.cwd = request.cwd;
  session.requested_model = request.model;
  session.mcp_servers = request.mcp_servers;
  if (options.policy_degradation) {
    transcript_.EmitSystemNote(AcpRuntimeNotes::PolicyDegraded(*options.policy_degradation));
  }

  // The loop has to be reading before the handshake begins, since the child's answers come in over
  // this connection.
  wiring_.StartReadLoop(state_.installed);
  turns_.Start();
  options.activity->SetLaunchStage("spawned");
  // Descendants are tracked from here through the handshake and the model selection; the stop
  // below ends it once both have succeeded.
  tracker_.Start(state_.installed, cancel);

  // A reopened session's first turn waits until the forwarder caught up.
  if (request.resume_session_id) turns_.GateFirstTurn();
  if (Result<void> opened = co_await handshake_.OpenSessionAsync(request, cancel); !opened) co_return opened.error();
  Result<HostedAgentCommandList> selected = co_await handshake_.SelectModelAsync(cancel);
  if (!selected) co_return selected.error();
  if (!selected->empty()) intake_.Commands().Publish(std::move(*selected));

  co_await tracker_.StopAsync(state_.installed);
  state_.logger.Log(log::kHandshakeOk, options.agent_id, session.protocol_version.value_or(0),
                    session.capabilities && session.capabilities->load_session,
                    session.resolved_model.value_or(""));
  // The note needs both a non-empty explanation and a session without a resolved model. If the
  // handshake did resolve one, the explanation is dropped.
  if (request.model_owed_explanation && !request.model_owed_explanation->empty() && !session.resolved_model) {
    transcript_.EmitSystemNote(AcpRuntimeNotes::ModelFallback(state_.vendor, *request.model_owed_explanation));
  }

  // An empty prompt counts as none, so no blank turn is queued.
  const bool has_prompt = request.prompt && !request.prompt->empty();
  if (session.reopened) transcript_.EmitSystemNote(AcpRuntimeNotes::ReopenedAfterRestart());
  if (!has_prompt) {
    // With no first turn to come, nothing later in this start would settle it, so it is settled
    // here for whoever waits on it.
    state_.first_turn_settled.TrySet(Done{});
    co_return Result<void>{};
  }
  Result<std::optional<Completion<Done>>> queued = turns_.Enqueue(*request.prompt, false, std::nullopt);
  // A prompt that could not be queued is logged but does not fail the start: the session is open
  // and can take later input.
  if (!queued) {
    state_.logger.Log(log::kInitialPromptNotQueued);
    co_return Result<void>{};
  }
  // For a reopened session the first turn is still gated, so the watchdog is left to
  // ReleaseFirstTurn; arming it now would count the gated time as the child's silence.
  if (!session.reopened) turns_.ArmFirstOutputWatchdog();
  co_return Result<void>{};
}

int AcpHostedRuntime::Pid() const {
  return state_.installed && state_.installed->child ? state_.installed->child->Pid() : 0;
}

bool AcpHostedRuntime::HasExited() const {
  // While a replacement is being brought up the old child may be dead, yet callers must not see an
  // exit. The terminal phase is the reverse: it reports an exit even if the process still runs.
  if (state_.phase == Phase::kReconnecting) return false;
  if (state_.phase == Phase::kTerminal) return true;
  return !state_.installed || state_.installed->child->HasExited();
}

std::optional<int> AcpHostedRuntime::ExitCode() const {
  // A placeholder, not a real code: during a reconnect the dead child's own exit code is not
  // passed on.
  if (state_.phase == Phase::kReconnecting) return 0;
  if (!state_.installed) return std::nullopt;
  return state_.installed->child->ExitCode();
}

std::optional<TerminationVerdict> AcpHostedRuntime::ReadTerminationVerdict() const {
  return reap_.Gate().ReadVerdict();
}

AcpRuntimeCounters AcpHostedRuntime::Counters() const {
  return {.incarnation = state_.installed ? state_.installed->number : 0,
          .resume_count = reconnector_.ResumeCount(),
          .capped_envelopes = transcript_.CappedEnvelopes(),
          .dropped_turns = turns_.DroppedTurns(),
          .suppressed_replay_updates = state_.suppressed_replay};
}

namespace {

Result<void> RequireSession(const AcpSessionFacts& session) {
  if (!session.session_id || session.session_id->empty()) {
    return Error::Make(RuntimeStartReason::kInputNotAdmitted,
                       "AcpHostedAgentRuntime.SendUserInputAsync called before StartAsync established a session.");
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendUserInputAsync(std::string text) {
  if (Result<void> ready = RequireSession(state_.session); !ready) co_return ready.error();
  // No completion is asked for, so success means the text was queued, not that the child has
  // received it.
  Result<std::optional<Completion<Done>>> queued = turns_.Enqueue(std::move(text), false, std::nullopt);
  if (!queued) co_return queued.error();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  if (Result<void> ready = RequireSession(state_.session); !ready) co_return ready.error();
  Result<std::optional<Completion<Done>>> queued = turns_.Enqueue(std::move(text), true, std::nullopt);
  if (!queued) co_return queued.error();
  // Passing true above asked for a completion, which is why the optional is dereferenced
  // unchecked. The wait's error, if any, becomes the result.
  Result<Done> written = co_await (*queued)->Wait();
  if (!written) co_return written.error();
  co_return Result<void>{};
}

boost::asio::awaitable<InputAdmissionResult> AcpHostedRuntime::SendDispatchedInputAsync(std::string text,
                                                                                       json::Guid dispatch_id) {
  if (Result<void> ready = RequireSession(state_.session); !ready) co_return ready.error();
  Result<std::optional<Completion<Done>>> queued = turns_.Enqueue(std::move(text), true, dispatch_id);
  if (!queued) co_return queued.error();
  // The completion is handed over unawaited, so the caller learns of admission at once and can
  // follow the write by itself.
  co_return InputAdmission::Of(*queued);
}

boost::asio::awaitable<void> AcpHostedRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  co_await turns_.WaitForIdleAsync(std::move(cancel));
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendSpecialKeyAsync(std::string key) {
  // There is no terminal to send a key to, so the key is logged and the call succeeds.
  state_.logger.Log(log::kSpecialKeyIgnored, key);
  co_return Result<void>{};
}

void AcpHostedRuntime::OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) {
  intake_.Commands().Subscribe(std::move(listener));
}

boost::asio::awaitable<void> AcpHostedRuntime::WaitForEndAsync(CancelToken cancel) {
  Completion<Done> exited = state_.exited;
  // The wait's result is discarded, so a return caused by cancellation looks the same as a real
  // end.
  co_await exited.Wait(cancel);
}

boost::asio::awaitable<std::optional<AcpEventEnvelope>> AcpHostedRuntime::ReadEnvelopeAsync(CancelToken cancel) {
  co_return co_await transcript_.ReadAsync(std::move(cancel));
}

std::optional<AcpEventEnvelope> AcpHostedRuntime::TryReadEnvelope() { return transcript_.TryRead(); }

boost::asio::awaitable<void> AcpHostedRuntime::BeforeNextLineAsync(CancelToken cancel) {
  co_await transcript_.BeforeNextLineAsync(std::move(cancel));
}

boost::asio::awaitable<void> AcpHostedRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  // Binds to the child installed at this moment; a replacement installed during the wait is not
  // followed.
  std::shared_ptr<AcpChildProcess> child = state_.InstalledChild();
  if (!child) co_return;
  (void)co_await child->WaitForExitAsync(limit);
}

boost::asio::awaitable<void> AcpHostedRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  // Stopping is set and the reconnector cancelled before the child is ended, so that its death is
  // not taken as a reason to start another one.
  state_.stopping = true;
  reconnector_.Cancel();
  router_.Sweep(router_.MarkCancelled());
  std::shared_ptr<AcpChildProcess> child = state_.InstalledChild();
  if (!child) co_return;
  (void)co_await child->TerminateAsync(grace);
}

boost::asio::awaitable<void> AcpHostedRuntime::RequestGracefulStopAsync() {
  state_.stopping = true;
  // Taken as a shared pointer before the first suspension, so the connection stays alive through
  // the waits below even if the installed incarnation changes.
  std::shared_ptr<AcpConnection> connection = state_.installed ? state_.installed->connection : nullptr;
  reconnector_.Cancel();
  if (!connection) co_return;
  if (state_.session.session_id) {
    Result<std::string> text = json::Write(SessionCancelParams{state_.session.session_id});
    Result<json::JsonElement> params =
        text ? json::ParseElement(*text, json::VendorInputOptions()) : Result<json::JsonElement>(text.error());
    bool sent = false;
    if (params) {
      // The write gets at most a second; a later failure of it is only seen.
      auto notify = [](std::shared_ptr<AcpConnection> conn, json::JsonElement p,
                       std::shared_ptr<Event> done) -> boost::asio::awaitable<void> {
        (void)co_await conn->NotifyAsync("session/cancel", std::move(p));
        // Set whether or not the notification succeeded, since its result is discarded: the event
        // means the attempt finished, not that the child got it.
        done->Set();
      };
      // Shared with the spawned task, which may outlast the one-second limit and still needs an
      // event to set.
      auto done = std::make_shared<Event>(state_.executor);
      Spawn(state_.executor, "acp session/cancel", notify(connection, *params, done));
      TimeLimit limit = co_await TimeLimit::Start(state_.clock, kGracefulStopWait, CancelToken{});
      sent = co_await done->Wait(limit.Token());
    }
    // Also logged when the parameters could not be built, as sent then stays false. Either way the
    // input is closed next.
    if (!sent) state_.logger.Log(log::kSessionCancelIncomplete);
  }
  co_await connection->CloseInputAsync();
}

// Early phase: stop every task of the runtime.
boost::asio::awaitable<void> AcpHostedRuntime::StopTasksAsync(const std::shared_ptr<AcpIncarnation>& installed) {
  // Everything is told to stop before anything is awaited, so that no task is waited for while it
  // still expects more work.
  reconnector_.Cancel();
  state_.shutdown.Cancel();
  state_.updates.Complete();
  turns_.Complete();
  co_await reconnector_.WaitForOwnerAsync();
  co_await turns_.DrainAsync();
  // Must follow the drain and precede Complete: the drained turns may leave an open run of text,
  // and its flush needs a transcript that still accepts envelopes.
  intake_.Aggregator().FlushOpenRun();
  transcript_.Complete();
  if (installed) {
    installed->cancel.Cancel();
    // A runtime disposed before StartAsync never started its loop, and waiting for loop_done would
    // then never end.
    if (installed->loop_started) co_await installed->loop_done->Wait();
  }
}

// The child's end: its descendants stopped and reaped when it may come back,
// then its connection and process disposed and its orphans reaped.
boost::asio::awaitable<void> AcpHostedRuntime::EndChildAsync(const std::shared_ptr<AcpIncarnation>& installed) {
  const AcpHostedRuntimeOptions& options = state_.options;
  // Without reconnect support this pass is skipped, and the orphan reap after the child's disposal
  // is the one that runs.
  if (options.reconnect) {
    co_await tracker_.StopAsync(installed);
    if (!co_await tracker_.ReapAsync(installed)) {
      state_.logger.Log(log::kDisposeDescendantUnconfirmed, options.agent_id);
    }
  }

  installed->connection->Dispose();
  co_await installed->child->DisposeAsync();
  if (!co_await tracker_.ReapOrphansAsync(installed)) {
    state_.logger.Log(log::kDisposeDescendantUnconfirmed, options.agent_id);
  }
}

boost::asio::awaitable<void> AcpHostedRuntime::DisposeAsync() {
  // A repeated call returns immediately; it does not wait for the first disposal to finish.
  if (disposed_) co_return;
  disposed_ = true;
  auto self = shared_from_this();
  const AcpHostedRuntimeOptions& options = state_.options;
  if (state_.session.session_id) state_.logger.Log(log::kSessionEnded, options.agent_id, *state_.session.session_id);

  state_.stopping = true;
  // Phase and stopping change before any waiter is woken, so whoever resumes from the completions
  // below already sees a terminal runtime.
  state_.phase = Phase::kTerminal;
  // This copy keeps the incarnation alive and the same one in use for every later step.
  std::shared_ptr<AcpIncarnation> installed = state_.installed;
  AcpInteractionRouter::Interactions cancelled = router_.MarkCancelled();
  state_.reconnect_settled.TrySet(Done{});
  router_.Sweep(std::move(cancelled));
  // Wakes WaitForEndAsync now, before the process has actually been ended further down.
  state_.exited.TrySet(Done{});
  if (installed) installed->hears_notifications = false;

  co_await StopTasksAsync(installed);

  if (ReapVerdictGate::Task reap = reap_.Gate().TakeReap()) {
    TimeLimit limit = co_await TimeLimit::Start(state_.clock, kReapWaitAtDisposal, CancelToken{});
    // A reap under way gets up to five seconds; after that disposal logs it and goes on.
    if (!co_await reap->Wait(limit.Token())) state_.logger.Log(log::kReapNotSettled);
  }

  bool skip_cleanup = false;
  if (options.cleanup && installed) {
    Result<void> exited = co_await installed->child->WaitForExitAsync(kChildExitWaitBeforeCleanup);
    if (!exited) state_.logger.Log(log::kChildExitUnconfirmed);
    // The process is asked again instead of trusting the wait's result: a child that exits just
    // after the five seconds still gets its cleanup, while one still running may be using what the
    // cleanup would remove.
    if (!installed->child->HasExited()) {
      state_.logger.Log(log::kChildKeepsReviewerHome, options.agent_id);
      skip_cleanup = true;
    }
  }

  // Runs even when the cleanup is skipped, so a child that would not exit is still disposed.
  if (installed) co_await EndChildAsync(installed);
  if (options.cleanup && !skip_cleanup) {
    try {
      options.cleanup->Cleanup();
    } catch (const std::exception& failure) {
      state_.logger.Log(log::kCleanupFailed, options.agent_id, failure.what());
    }
  }
}

}  // namespace drav
