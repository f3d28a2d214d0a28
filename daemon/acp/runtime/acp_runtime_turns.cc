// Turns: one session/prompt at a time, held across a reconnect, closed with
// the notes and signals the rest of the daemon relies on.

#include "core/base/utf16_length.h"
#include "core/json/json.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;
using acp_runtime_detail::kRpcErrorCode;
using acp_runtime_detail::kUndeliverableTurn;

// Settles the turn's written signal with an error. A null turn, or one without that signal, is
// skipped, so the worker can pass whatever it still holds when it ends.
void AcpHostedRuntime::FailTurn(const std::shared_ptr<PendingTurn>& turn, std::string_view message) {
  if (turn && turn->written) turn->written->TrySet(Error::Make(ErrorReason::kInvalidOperation, std::string(message)));
}

// Moves one turn at a time from in_hand to in_flight_turn_, or to held_turn_ while a reconnect is
// under way. Whatever is still in in_hand when the loop breaks is failed below it.
boost::asio::awaitable<void> AcpHostedRuntime::RunTurnWorkerAsync(CancelToken cancel) {
  std::shared_ptr<PendingTurn> in_hand;
  try {
    while (!cancel.IsCancelled()) {
      // The held turn goes ahead of the queue, so a reconnect does not let later turns overtake
      // it.
      if (held_turn_) {
        in_hand = std::move(held_turn_);
        held_turn_.reset();
      } else {
        std::optional<std::shared_ptr<PendingTurn>> next = co_await pending_turns_.ReadAsync(cancel);
        if (!next) break;
        in_hand = std::move(*next);
      }
      if (first_turn_gate_) {
        // The local copy keeps the completion usable through the wait, whatever happens to the
        // member meanwhile.
        Completion<Done> gate = *first_turn_gate_;
        if (!(co_await gate.Wait(cancel))) break;
      }
      // The phase is read only after the waits above, because it can change while this coroutine
      // is suspended.
      if (phase_ == Phase::kTerminal) {
        FailTurn(in_hand, kUndeliverableTurn);
        in_hand.reset();
        break;
      }
      if (phase_ == Phase::kReconnecting) {
        held_turn_ = std::move(in_hand);
        in_hand.reset();
        Completion<Done> settled = reconnect_settled_;
        if (!(co_await settled.Wait(cancel))) break;
        // Starts over rather than sending: the phase is read again, as the reconnect may have
        // ended in kTerminal or another may have begun.
        continue;
      }
      in_flight_turn_ = in_hand;
      // Progress is 0 while the turn waits for the prompt gate, 1 once it is about to be sent, and
      // 2 when the request's callback has run.
      in_flight_progress_ = 0;
      std::shared_ptr<PendingTurn> turn = std::move(in_hand);
      in_hand.reset();
      co_await ProcessAdmittedTurnAsync(turn, cancel);
      // A turn handed back (a reconnect began before it was sent) is the held
      // turn now; one that ended otherwise is done with.
    }
  } catch (const std::exception& failure) {
    logger_.Log(log::kWorkerEnded, failure.what());
  }
  FailTurn(in_hand, kUndeliverableTurn);
  // If the loop ended for another reason, such as an exception, the held and in-flight turns are
  // left as they are.
  if (cancel.IsCancelled() || phase_ == Phase::kTerminal) {
    FailTurn(held_turn_, kUndeliverableTurn);
    if (in_flight_turn_) FailTurn(in_flight_turn_, kUndeliverableTurn);
  }
}

boost::asio::awaitable<void> AcpHostedRuntime::ProcessAdmittedTurnAsync(std::shared_ptr<PendingTurn> turn,
                                                                       CancelToken cancel) {
  // The gate stays held until the turn is fully closed; WaitForTurnIdleAsync relies on that. Each
  // path out of here after a successful acquire has to release it.
  if (!co_await prompt_gate_.Acquire(cancel)) {
    FailTurn(turn, kUndeliverableTurn);
    if (in_flight_turn_ == turn) in_flight_turn_.reset();
    co_return;
  }
  // While this waited for the gate, a reconnect may have begun or the in-flight slot may have been
  // changed. Nothing was sent yet, so the turn can go back to the worker and be sent later.
  if (phase_ != Phase::kRunning || in_flight_turn_ != turn) {
    held_turn_ = turn;
    if (in_flight_turn_ == turn) in_flight_turn_.reset();
    prompt_gate_.Release();
    co_return;
  }
  in_flight_progress_ = 1;
  // These copies keep the connection alive across the request even if another incarnation is
  // installed meanwhile.
  std::shared_ptr<Incarnation> incarnation = installed_;
  std::shared_ptr<AcpConnection> connection = incarnation->connection;

  // Both flags describe a single turn and are read together after the reply, so they must be
  // cleared before the request goes out.
  permission_refused_in_turn_ = false;
  visible_output_in_turn_ = false;
  options_.activity->SetTurnInFlight(true);
  logger_.Log(log::kTurnStarted, options_.agent_id, vendor_);

  std::optional<CancelSource> silence;
  if (!options_.review_flow && !options_.first_output_bound) {
    silence.emplace(CancelSource::LinkedTo(cancel));
    Spawn(executor_, "acp turn silence watch", Hold(shared_from_this(), WatchForTurnSilenceAsync(turn, silence->Token())));
  }

  std::optional<std::string> error_text;
  bool completed = false;
  // A failure to write or parse the parameters becomes the reply's error, so the turn still passes
  // through the common closing steps below.
  SessionPromptParams params{session_id_, {PromptContentBlock{"text", turn->text}}};
  Result<std::string> params_text = json::Write(params);
  Result<json::JsonElement> params_element =
      params_text ? json::ParseElement(*params_text) : Result<json::JsonElement>(params_text.error());
  std::weak_ptr<AcpHostedRuntime> weak = weak_from_this();
  // The callback holds the runtime weakly, so a pending request does not extend its life. It
  // raises the progress only if this turn is still the in-flight one.
  Result<AcpReply> reply = params_element ? co_await connection->RequestAsync(
                                                "session/prompt", *params_element, cancel,
                                                [weak, turn] {
                                                  if (turn->written) turn->written->TrySet(Done{});
                                                  if (auto self = weak.lock(); self && self->in_flight_turn_ == turn) {
                                                    self->in_flight_progress_ = 2;
                                                  }
                                                })
                                          : Result<AcpReply>(params_element.error());
  // An error answered by the agent gets a system note; a request that failed gets none, and is
  // logged only if it was not cancelled.
  if (reply && reply->error) {
    error_text = reply->error->message.value_or("");
    Error failure = Error::Make(kRpcErrorCode, *error_text);
    if (turn->written) turn->written->TrySet(failure);
    logger_.Log(log::kTurnFaulted, failure.message);
  } else if (!reply) {
    if (turn->written) turn->written->TrySet(reply.error());
    if (!reply.error().IsCancelled()) logger_.Log(log::kTurnFaulted, reply.error().message);
  } else {
    completed = true;
    // Usage is taken from the reply only when the descriptor has no usage reader of its own.
    if (!descriptor_.TurnUsageReader()) {
      aggregator_.EmitTurnUsage(AcpPromptUsage::Read(reply->result, resolved_model_));
    }
  }

  aggregator_.FlushOpenRun();
  if (error_text) EmitSystemNote(AcpRuntimeNotes::PromptError(vendor_, *error_text));
  // A refusal followed by visible output needs no note; this one is for a turn that would
  // otherwise end with nothing shown.
  if (completed && permission_refused_in_turn_ && !visible_output_in_turn_) {
    EmitSystemNote(AcpRuntimeNotes::SilentPermissionRefusal());
  }
  output_seen_ = true;
  first_turn_settled_.TrySet(Done{});
  options_.activity->SetTurnInFlight(false);
  logger_.Log(log::kTurnEnded, options_.agent_id, vendor_);
  if (in_flight_turn_ == turn) in_flight_turn_.reset();
  if (silence) silence->Cancel();
  // Released last, so whoever acquires the gate next finds the activity flag cleared and this turn
  // out of the in-flight slot.
  prompt_gate_.Release();
}

boost::asio::awaitable<void> AcpHostedRuntime::WatchForTurnSilenceAsync(std::shared_ptr<PendingTurn> turn,
                                                                       CancelToken cancel) {
  // Silence means an unchanged count: if it was 12 here and is 13 after the wait, no notice is
  // given. The wait runs once, so a watch gives at most one notice.
  const int64_t seen = content_count_;
  if (!co_await clock_.Wait(kTurnSilenceNotice, cancel)) co_return;
  if (in_flight_turn_ != turn || cancel.IsCancelled() || content_count_ != seen) co_return;
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(kTurnSilenceNotice).count();
  std::optional<std::string> stderr_text = installed_ ? installed_->child->Diagnostics() : std::nullopt;
  // The child's standard error may carry credentials: its text reaches the
  // log only redacted, and only when the operator turned on the debug frames.
  if (options_.debug_frames && options_.stderr_redactor && stderr_text && !stderr_text->empty()) {
    logger_.Log(log::kTurnSilentWithStderr, options_.agent_id, vendor_, minutes,
                AcpDebugFrameLog::Cap(options_.stderr_redactor->Redact(*stderr_text)));
  } else {
    // Without the redacted text the log gets only its length, or 0 when there is none.
    logger_.Log(log::kTurnSilent, options_.agent_id, vendor_, minutes,
                stderr_text ? Utf16Length(*stderr_text) : 0);
  }
  EmitSystemNote(AcpRuntimeNotes::SilentTurn(vendor_, minutes));
}

// Passing through the gate proves that no turn was between acquire and release. Turns still queued
// do not hold it, so they are not waited for.
boost::asio::awaitable<void> AcpHostedRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  if (co_await prompt_gate_.Acquire(cancel)) prompt_gate_.Release();
}

}  // namespace drav
