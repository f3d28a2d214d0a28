/*
 * Puts a pending prompt to the server and races that answer against the prompt's settlement
 * elsewhere. RunAsync begins the request, correlates its id through the broker, then waits for the
 * decision. A server decision is offered to the broker, while a settlement made elsewhere cancels
 * the wait and goes back through RelaySettlementAsync. A second coroutine joins the two sides by
 * watching the shared completion.
 */
#include "daemon/permissions/permission_server_leg.h"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<void> PermissionServerLeg::RunAsync(PermissionPendingDto pending, std::optional<std::string> tool_name,
                                                    std::optional<json::JsonElement> tool_input,
                                                    std::optional<json::JsonElement> suggestions,
                                                    Completion<PermissionSettlement> settled, CancelToken cancel) {
  // Any settlement ends the leg's wait for the server at once.
  CancelSource linked = CancelSource::LinkedTo(cancel);
  CancelSource leg_done;
  // The watcher takes its state as parameters, which live in its coroutine frame; captures would
  // die with the temporary lambda. If leg_done ends the wait while the prompt is still unsettled,
  // linked is left alone.
  Spawn(co_await asio::this_coro::executor, "permission server leg watch",
        [](Completion<PermissionSettlement> settled, CancelSource linked, CancelToken done) -> asio::awaitable<void> {
          if ((co_await settled.Wait(done)).has_value() || settled.IsDone()) linked.Cancel();
        }(settled, linked, leg_done.Token()));
  // Stops the watcher on every way out, exceptions included; otherwise it would keep waiting for
  // as long as the prompt stayed unsettled.
  struct EndWatch {
    CancelSource& done;
    ~EndWatch() { done.Cancel(); }
  } end_watch{leg_done};

  const std::string& request_id = pending.request_id;
  try {
    Result<std::string> begun = co_await server_.BeginPermissionRequestAsync(
        pending.session_id, tool_name, tool_input, suggestions, linked.Token(),
        [settled] { return settled.IsDone(); });
    if (!begun) {
      // These endings need no log. The IsDone check also covers a begin that failed for another
      // reason after the prompt was settled.
      if (begun.error().IsCancelled() || begun.error().Is(PermissionRequestReason::kPermissionRequestAbandoned) || settled.IsDone()) {
        co_return;
      }
      logger_.Log(kLogServerLegBeginFailed, request_id, begun.error().message);
      // Nobody could answer a prompt that neither a local interface nor the
      // server sees.
      broker_.TrySettleIfNoSubscriber(request_id, PermissionSettlements::PlainDeny(), "deny", "no_ui");
      co_return;
    }
    const std::string server_request_id = *begun;
    broker_.TryCorrelate(request_id, server_request_id);
    // The prompt may have been settled while the begin was suspended. The server now has a request
    // for it, so the result is relayed instead of awaiting a decision. A completion that holds an
    // error has no decision to relay.
    if (settled.IsDone()) {
      if (const auto& result = settled.Peek(); result && result->has_value()) {
        co_await RelaySettlementAsync(pending, server_request_id, result->value());
      }
      co_return;
    }
    Result<PermissionDecision> decision = co_await server_.AwaitDecisionAsync(server_request_id, linked.Token());
    if (decision) {
      const std::string behavior = decision->behavior;
      // False means the broker did not take this decision, so the settlement is awaited only to
      // log what the hook received.
      if (broker_.TrySettle(request_id, *decision, behavior, "server")) co_return;
      Result<PermissionSettlement> winner = co_await settled.Wait();
      logger_.Log(kLogServerDecisionArrivedLate, request_id, winner ? winner->decision.behavior : "deny");
      co_return;
    }
    if (!decision.error().IsCancelled()) {
      logger_.Log(kLogServerLegFaulted, request_id, decision.error().message);
      co_return;
    }
    // The bridge is stopping: the route settles the prompt itself.
    if (cancel.IsCancelled()) co_return;
    // Cancelled without the bridge stopping means the watcher fired linked, so a settlement is
    // there to be relayed.
    Result<PermissionSettlement> winner = co_await settled.Wait();
    if (winner) co_await RelaySettlementAsync(pending, server_request_id, *winner);
  } catch (const std::exception& e) {
    logger_.Log(kLogServerLegFaulted, request_id, e.what());
  }
}

asio::awaitable<void> PermissionServerLeg::RelaySettlementAsync(const PermissionPendingDto& pending,
                                                                const std::string& server_request_id,
                                                                const PermissionSettlement& settlement) {
  // "server" is the source RunAsync passes to TrySettle; relaying it would send the server its own
  // answer.
  if (settlement.source == "server") co_return;
  RespondOutcome outcome;
  if (settlement.source == "app") {
    outcome = co_await server_.RespondToPermissionAsync(pending.session_id, server_request_id, settlement.decision);
  } else {
    outcome = co_await server_.SettleAsync(pending.session_id, server_request_id, settlement.decision,
                                           settlement.source);
  }
  // The prompt is already settled here, so a failed relay is only logged, neither retried nor
  // reported to the caller.
  switch (outcome.kind) {
    case RespondOutcomeKind::kDelivered:
      break;
    case RespondOutcomeKind::kNoLongerPending:
      logger_.Log(kLogServerNoLongerHeld, pending.request_id, settlement.decision.behavior);
      break;
    case RespondOutcomeKind::kFailed:
      logger_.Log(kLogRespondFailed, pending.request_id, outcome.error.value_or(""));
      break;
  }
}

}  // namespace drav
