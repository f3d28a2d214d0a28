// Turns: one session/prompt at a time, held across a reconnect, closed with
// the notes and signals the rest of the daemon relies on.

#include "daemon/acp/runtime/acp_turn_worker.h"

#include "core/base/utf16_length.h"
#include "core/json/json.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;
using acp_runtime_detail::kRpcErrorCode;
using acp_runtime_detail::kUndeliverableTurn;

AcpTurnWorker::AcpTurnWorker(AcpRuntimeState& state, AcpTranscriptQueue& transcript,
                             const AcpInteractionRouter& router, AcpUpdateAggregator& aggregator,
                             AcpReviewerReap& reap)
    : state_(state),
      transcript_(transcript),
      router_(router),
      aggregator_(aggregator),
      reap_(reap),
      pending_(state.executor, state.options.pending_turn_capacity, ChannelFull::kRefuseNewest) {}

void AcpTurnWorker::Fail(const Turn& turn, std::string_view message) {
  if (turn && turn->written) turn->written->TrySet(Error::Make(ErrorReason::kInvalidOperation, std::string(message)));
}

Result<std::optional<Completion<Done>>> AcpTurnWorker::Enqueue(std::string text, bool wait_for_write,
                                                               std::optional<json::Guid> dispatch_id) {
  std::optional<Completion<Done>> written;
  if (wait_for_write) written.emplace(state_.executor);
  if (pending_.Count() >= pending_.Capacity()) {
    ++dropped_turns_;
    state_.logger.Log(log::kPendingTurnsFull, pending_.Capacity(), dropped_turns_);
    Error refusal = Error::Make(RuntimeStartReason::kInputNotAdmitted, "ACP pending-turns queue is full.");
    if (written) {
      written->TrySet(refusal);
      return written;
    }
    return refusal;
  }
  AcpEventEnvelope message = AcpEventTranslator::BuildUserMessage(0, transcript_.NowIso(), text);
  message.dispatch_id = dispatch_id;
  transcript_.Emit(std::move(message), false);
  auto turn = std::make_shared<PendingTurn>(PendingTurn{std::move(text), written});
  if (!pending_.TryWrite(turn)) {
    state_.logger.Log(log::kPromptDroppedCompleted);
    Error refusal =
        Error::Make(RuntimeStartReason::kInputNotAdmitted, "ACP runtime is terminal; this input was not queued.");
    if (written) {
      written->TrySet(refusal);
      return written;
    }
    return refusal;
  }
  return written;
}

void AcpTurnWorker::Start() {
  done_ = std::make_shared<Event>(state_.executor);
  Spawn(state_.executor, "acp turn worker", Hold(state_.owner.lock(), RunAsync(state_.shutdown.Token()), done_));
}

boost::asio::awaitable<void> AcpTurnWorker::RunAsync(CancelToken cancel) {
  Turn in_hand;
  try {
    while (!cancel.IsCancelled()) {
      if (held_) {
        in_hand = std::move(held_);
        held_.reset();
      } else {
        std::optional<Turn> next = co_await pending_.ReadAsync(cancel);
        if (!next) break;
        in_hand = std::move(*next);
      }
      if (first_turn_gate_) {
        Completion<Done> gate = *first_turn_gate_;
        if (!(co_await gate.Wait(cancel))) break;
      }
      if (state_.phase == AcpRuntimePhase::kTerminal) {
        Fail(in_hand, kUndeliverableTurn);
        in_hand.reset();
        break;
      }
      if (state_.phase == AcpRuntimePhase::kReconnecting) {
        held_ = std::move(in_hand);
        in_hand.reset();
        Completion<Done> settled = state_.reconnect_settled;
        if (!(co_await settled.Wait(cancel))) break;
        continue;
      }
      in_flight_ = in_hand;
      in_flight_progress_ = 0;
      Turn turn = std::move(in_hand);
      in_hand.reset();
      co_await ProcessAsync(turn, cancel);
      // A turn handed back (a reconnect began before it was sent) is the held
      // turn now; one that ended otherwise is done with.
    }
  } catch (const std::exception& failure) {
    state_.logger.Log(log::kWorkerEnded, failure.what());
  }
  Fail(in_hand, kUndeliverableTurn);
  if (cancel.IsCancelled() || state_.phase == AcpRuntimePhase::kTerminal) {
    Fail(held_, kUndeliverableTurn);
    if (in_flight_) Fail(in_flight_, kUndeliverableTurn);
  }
}

// The prompt's request to the child: the turn's text, in the session; the
// turn counts as written once the request is.
boost::asio::awaitable<Result<AcpReply>> AcpTurnWorker::SendPromptAsync(AcpConnection& connection, const Turn& turn,
                                                                        CancelToken cancel) {
  SessionPromptParams params{state_.session.session_id, {PromptContentBlock{"text", turn->text}}};
  Result<std::string> params_text = json::Write(params);
  Result<json::JsonElement> params_element = params_text ? json::ParseElement(*params_text, json::VendorInputOptions())
                                                         : Result<json::JsonElement>(params_text.error());
  std::weak_ptr<void> owner = state_.owner;
  co_return params_element ? co_await connection.RequestAsync("session/prompt", *params_element, cancel,
                                                              [this, owner, turn] {
                                                                if (turn->written) turn->written->TrySet(Done{});
                                                                if (owner.lock() && in_flight_ == turn)
                                                                  in_flight_progress_ = 2;
                                                              })
                           : Result<AcpReply>(params_element.error());
}

struct AcpTurnWorker::PromptOutcome {
  std::optional<std::string> error_text;
  bool completed = false;
};

// Settles the turn's write with the child's answer and logs a fault; a
// completed prompt's usage is reported unless the vendor reads it elsewhere.
AcpTurnWorker::PromptOutcome AcpTurnWorker::SettleReply(const Turn& turn, const Result<AcpReply>& reply) {
  PromptOutcome outcome;
  if (reply && reply->error) {
    outcome.error_text = reply->error->message.value_or("");
    Error failure = Error::Make(kRpcErrorCode, *outcome.error_text);
    if (turn->written) turn->written->TrySet(failure);
    state_.logger.Log(log::kTurnFaulted, failure.message);
  } else if (!reply) {
    if (turn->written) turn->written->TrySet(reply.error());
    if (!reply.error().IsCancelled()) state_.logger.Log(log::kTurnFaulted, reply.error().message);
  } else {
    outcome.completed = true;
    if (!state_.descriptor.TurnUsageReader()) {
      aggregator_.EmitTurnUsage(AcpPromptUsage::Read(reply->result, state_.session.resolved_model));
    }
  }
  return outcome;
}

boost::asio::awaitable<void> AcpTurnWorker::ProcessAsync(Turn turn, CancelToken cancel) {
  if (!co_await prompt_gate_.Acquire(cancel)) {
    Fail(turn, kUndeliverableTurn);
    if (in_flight_ == turn) in_flight_.reset();
    co_return;
  }
  if (state_.phase != AcpRuntimePhase::kRunning || in_flight_ != turn) {
    held_ = turn;
    if (in_flight_ == turn) in_flight_.reset();
    prompt_gate_.Release();
    co_return;
  }
  in_flight_progress_ = 1;
  std::shared_ptr<AcpConnection> connection = state_.installed->connection;
  const AcpHostedRuntimeOptions& options = state_.options;

  const int64_t refused_before = router_.RefusedPermissions();
  const int64_t visible_before = transcript_.VisibleEnvelopes();
  options.activity->SetTurnInFlight(true);
  state_.logger.Log(log::kTurnStarted, options.agent_id, state_.vendor);

  std::optional<CancelSource> silence;
  if (!options.review_flow && !options.first_output_bound) {
    silence.emplace(CancelSource::LinkedTo(cancel));
    Spawn(state_.executor, "acp turn silence watch",
          Hold(state_.owner.lock(), WatchSilenceAsync(turn, silence->Token())));
  }

  const PromptOutcome outcome = SettleReply(turn, co_await SendPromptAsync(*connection, turn, cancel));

  aggregator_.FlushOpenRun();
  if (outcome.error_text) {
    transcript_.EmitSystemNote(AcpRuntimeNotes::PromptError(state_.vendor, *outcome.error_text));
  }
  if (outcome.completed && router_.RefusedPermissions() != refused_before &&
      transcript_.VisibleEnvelopes() == visible_before) {
    transcript_.EmitSystemNote(AcpRuntimeNotes::SilentPermissionRefusal());
  }
  state_.output_seen = true;
  state_.first_turn_settled.TrySet(Done{});
  options.activity->SetTurnInFlight(false);
  state_.logger.Log(log::kTurnEnded, options.agent_id, state_.vendor);
  if (in_flight_ == turn) in_flight_.reset();
  if (silence) silence->Cancel();
  prompt_gate_.Release();
}

boost::asio::awaitable<void> AcpTurnWorker::WatchSilenceAsync(Turn turn, CancelToken cancel) {
  const int64_t seen = transcript_.ContentEnvelopes();
  if (!co_await state_.clock.Wait(kTurnSilenceNotice, cancel)) co_return;
  if (in_flight_ != turn || cancel.IsCancelled() || transcript_.ContentEnvelopes() != seen) co_return;
  const AcpHostedRuntimeOptions& options = state_.options;
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(kTurnSilenceNotice).count();
  std::optional<std::string> stderr_text = state_.installed ? state_.installed->child->Diagnostics() : std::nullopt;
  // The child's standard error may carry credentials: its text reaches the
  // log only redacted, and only when the operator turned on the debug frames.
  if (options.debug_frames && options.stderr_redactor && stderr_text && !stderr_text->empty()) {
    state_.logger.Log(log::kTurnSilentWithStderr, options.agent_id, state_.vendor, minutes,
                      AcpDebugFrameLog::Cap(options.stderr_redactor->Redact(*stderr_text)));
  } else {
    state_.logger.Log(log::kTurnSilent, options.agent_id, state_.vendor, minutes,
                      stderr_text ? Utf16Length(*stderr_text) : 0);
  }
  transcript_.EmitSystemNote(AcpRuntimeNotes::SilentTurn(state_.vendor, minutes));
}

boost::asio::awaitable<void> AcpTurnWorker::WaitForIdleAsync(CancelToken cancel) {
  if (co_await prompt_gate_.Acquire(cancel)) prompt_gate_.Release();
}

void AcpTurnWorker::ReleaseFirstTurn() {
  if (!first_turn_gate_) return;
  if (first_turn_gate_->TrySet(Done{})) ArmFirstOutputWatchdog();
}

void AcpTurnWorker::ArmFirstOutputWatchdog() {
  if (!state_.options.first_output_bound || watchdog_armed_) return;
  // The factory gives a bound only to a vendor whose notes hold its reason
  // (both are one row): a vendor without one has nothing to reap with.
  std::optional<std::string> reason =
      AcpRuntimeNotes::FirstOutputTimeout(state_.vendor, *state_.options.first_output_bound);
  if (!reason) return;
  watchdog_armed_ = true;
  Spawn(state_.executor, "acp first-output watchdog",
        Hold(state_.owner.lock(), WatchFirstOutputAsync(*state_.options.first_output_bound, std::move(*reason))));
}

boost::asio::awaitable<void> AcpTurnWorker::WatchFirstOutputAsync(std::chrono::nanoseconds bound, std::string reason) {
  if (!co_await state_.clock.Wait(bound, state_.shutdown.Token())) co_return;
  if (state_.output_seen) co_return;
  reap_.ReapForViolation(std::move(reason));
}

boost::asio::awaitable<void> AcpTurnWorker::DrainAsync() {
  bool ended = !done_;
  if (done_) {
    TimeLimit limit = co_await TimeLimit::Start(state_.clock, kTurnWorkerWaitAtDisposal, CancelToken{});
    ended = co_await done_->Wait(limit.Token());
  }
  if (!ended) co_return;
  while (std::optional<Turn> queued = pending_.TryRead()) Fail(*queued, kUndeliverableTurn);
}

}  // namespace drav
