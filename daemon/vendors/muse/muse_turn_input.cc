/*
 * Delivers text to the host's session, into the running turn or as a new one. DeliverAsync waits
 * for the handshake, then holds a gate for the whole exchange, so the steer state in `turns_`
 * serves one input at a time. A steer known not to have been taken falls through to a new turn
 * with the same text; one whose fate stays unknown counts as delivered, which avoids running the
 * text twice. Cancelling a turn bypasses the gate.
 */
#include "daemon/vendors/muse/muse_turn_input.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/completion.h"
#include "daemon/vendors/muse/muse_msp.h"
#include "daemon/vendors/muse/muse_msp_requests.h"
#include "daemon/vendors/muse/muse_session_handshake.h"
#include "daemon/vendors/muse/muse_turn_state.h"

namespace drav {

namespace asio = boost::asio;

MuseTurnInput::MuseTurnInput(MuseMspRequests& requests, MuseTurnState& turns, const MuseSessionHandshake& session,
                             const MuseSessionSettings& settings, const Clock& clock, Logger logger,
                             CancelToken lifetime)
    : requests_(requests),
      turns_(turns),
      session_(session),
      settings_(settings),
      clock_(clock),
      logger_(std::move(logger)),
      lifetime_(std::move(lifetime)) {}

asio::awaitable<Result<void>> MuseTurnInput::DeliverAsync(std::string text, bool strict) {
  // Waiting for readiness before the gate means a failed handshake gives its own reason to each
  // waiting input.
  Result<Done> ready = co_await session_.Ready().Wait(lifetime_);
  if (!ready) co_return ready.error();
  std::optional<AsyncGate::Permit> permit = co_await gate_.EnterAsync(lifetime_);
  if (!permit) co_return Error::Cancelled();
  Result<void> delivered = co_await DeliverHoldingGateAsync(text, strict);
  // Swaps the general timeout for one that names the limit. The cast truncates, so a deadline of
  // 1500ms would read as 1s.
  if (!delivered && delivered.error().Is(ErrorReason::kTimeout)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(requests_.RequestDeadline()).count();
    co_return Error::Make(ErrorReason::kTimeout,
                          "Muse: the input was not written and answered within " + std::to_string(seconds) + "s.");
  }
  co_return delivered;
}

asio::awaitable<Result<void>> MuseTurnInput::DeliverHoldingGateAsync(const std::string& text, bool strict) {
  if (!session_.Session()) co_return Error::Make(ErrorReason::kInvalidOperation, std::string(MuseMspRequests::kEnded));
  const std::string session_id = session_.Session()->session_id;
  // Read under the gate, so it reflects what the previous input left behind.
  if (const std::optional<std::string> running = turns_.RunningTurnId()) {
    Result<bool> steered = co_await SteerAsync(session_id, *running, text, strict);
    // An error ends the delivery and true completes it; false goes on to turn/start under a new
    // command id.
    if (!steered) co_return steered.error();
    if (*steered) co_return Result<void>();
  }
  const std::string command_id = MuseMsp::NewId(clock_);
  // Borrows this coroutine's locals, which stay alive because the request is awaited here; the
  // builder must not be kept beyond that.
  auto build = [&](int64_t id) -> Result<std::string> { return MuseMsp::TurnStart(id, command_id, session_id, text); };
  Result<std::optional<MuseMspFrame>> frame =
      co_await requests_.RequestInputAsync(build, "turn/start", strict, &turns_);
  if (!frame) co_return frame.error();
  if (!*frame) co_return Result<void>();
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(**frame)) {
    logger_.Log(kLogNotAccepted, *error, settings_.agent_id);
    co_return Error::Make(ErrorReason::kInvalidOperation, "Muse: the input was not accepted: " + *error);
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> MuseTurnInput::SteerAsync(const std::string& session_id, const std::string& turn_id,
                                                        const std::string& text, bool strict) {
  const std::string command_id = MuseMsp::NewId(clock_);
  const Completion<bool> outcome(co_await asio::this_coro::executor);
  // Registered before the request is written, because the echo or the turn's end may arrive ahead
  // of the answer and would otherwise be missed.
  turns_.BeginSteer(command_id, turn_id, outcome);
  auto build = [&](int64_t id) -> Result<std::string> {
    return MuseMsp::TurnSteer(id, command_id, session_id, turn_id, text);
  };
  Result<std::optional<MuseMspFrame>> frame =
      co_await requests_.RequestInputAsync(build, "turn/steer", strict, nullptr);
  // Stays true when no frame comes back: an unconfirmed ordinary input is not sent again as a new
  // turn.
  Result<bool> steered = true;
  if (!frame) {
    steered = frame.error();
  } else if (*frame) {
    if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(**frame)) {
      logger_.Log(kLogSteerRefused, turn_id, *error, settings_.agent_id);
      // Gives the refused turn time to end before the caller starts another.
      co_await WaitForTurnToSettleAsync();
      steered = false;
    } else {
      steered = co_await AwaitSteerOutcomeAsync(turn_id, outcome);
    }
  }
  // No branch above returns early, so the steer state is cleared for each result before the next
  // input can enter the gate.
  turns_.EndSteer();
  co_return steered;
}

asio::awaitable<bool> MuseTurnInput::AwaitSteerOutcomeAsync(const std::string& turn_id,
                                                            const Completion<bool>& outcome) {
  TimeLimit bound = co_await TimeLimit::Start(clock_, kSteerSeenWait, lifetime_);
  Result<bool> seen = co_await outcome.Wait(bound.Token());
  // No outcome means the wait expired or the lifetime was cancelled. Both count as delivered, but
  // only the expiry is logged.
  if (!seen) {
    if (bound.Expired()) logger_.Log(kLogSteerNotSeen, turn_id, kSteerSeenWait.count(), settings_.agent_id);
    co_return true;
  }
  if (*seen) co_return true;
  // The turn ended without the echo. That proves the text was not taken only if this host has been
  // seen to echo commands and the turn state is not sealed; otherwise a resend could run it twice.
  if (turns_.Sealed() || !turns_.CommandEchoSeen()) {
    logger_.Log(kLogTurnEndedUnseen, turn_id, settings_.agent_id);
    co_return true;
  }
  logger_.Log(kLogTurnEndedWithout, turn_id, settings_.agent_id);
  co_return false;
}

asio::awaitable<void> MuseTurnInput::WaitForTurnToSettleAsync() {
  TimeLimit bound = co_await TimeLimit::Start(clock_, kSettleWait, lifetime_);
  Result<Done> idle = co_await turns_.WaitForTurnIdleAsync(bound.Token());
  // Giving up is no error: the caller goes on to turn/start either way.
  if (!idle && bound.Expired()) logger_.Log(kLogNotSettled, settings_.agent_id);
}

// Takes no gate, so a cancel can go out while DeliverAsync is still waiting, for instance during
// the 30s allowed for a steer's echo.
asio::awaitable<Result<void>> MuseTurnInput::CancelRunningTurnAsync() {
  const std::optional<std::string> turn_id = turns_.RunningTurnId();
  if (!turn_id || !session_.Session()) co_return Result<void>();
  const std::string session_id = session_.Session()->session_id;
  const std::string command_id = MuseMsp::NewId(clock_);
  const std::string turn = *turn_id;
  co_return co_await requests_.SendWithoutWaitingAsync(
      [command_id, session_id, turn](int64_t id) -> Result<std::string> {
        return MuseMsp::TurnCancel(id, command_id, session_id, turn);
      },
      "turn/cancel");
}

}  // namespace drav
