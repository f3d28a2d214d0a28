/*
 * Answers each blocking request of the child by waiting on one event that either the bridge's
 * answer or a sweep can set. RouteAsync lists the request in pending_, starts the bridge in a task
 * of its own and sleeps until that event fires. Cancelling takes two steps: MarkCancelled flags
 * the waiting entries at once and returns them, and Sweep must then be given that list to wake
 * them. The flag, not the event, decides the reply, so a bridge answer that is overtaken by the
 * mark gives way to the decline.
 */
#include "daemon/acp/runtime/acp_interaction_router.h"

#include "core/json/element_access.h"
#include "core/json/json.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"

namespace drav {

namespace log = acp_runtime_log;

AcpInteractionRouter::AcpInteractionRouter(const AcpRuntimeState& state, IAcpUnattendedReaper& reaper)
    : state_(state) {
  // Without interaction options bridge_ stays empty. RouteAsync dereferences it unchecked, so a
  // caller may pass serving as true only when Serves() holds.
  if (state_.options.interaction) {
    AcpInteractionBridge::Options bridge = *state_.options.interaction;
    // A question protocol set in the options wins over the descriptor's; the copy leaves the
    // shared options untouched.
    if (!bridge.question_protocol && state_.descriptor.QuestionProtocol()) {
      bridge.question_protocol = *state_.descriptor.QuestionProtocol();
    }
    bridge_.emplace(std::move(bridge), reaper);
  }
  if (!state_.descriptor.CompletesPermissionToolCall()) announced_.emplace();
}

void AcpInteractionRouter::ObserveUpdate(const json::JsonElement& update) {
  if (announced_) announced_->Observe(update);
}

std::optional<json::JsonElement> AcpInteractionRouter::DeclineFor(const AcpRequest& request) {
  const std::string method = request.method.value_or("");
  if (method == "session/request_permission") return AcpInteractionBridge::CancelledResult();
  if (method == "elicitation/create") {
    AcpMetrics::RecordElicitationUnrenderable("runtime_not_serving");
    state_.logger.Log(log::kElicitationDeclined, state_.options.agent_id);
    return AcpInteractionBridge::ElicitationCancelResult();
  }
  const AcpQuestionProtocol* questions = state_.descriptor.QuestionProtocol();
  if (questions != nullptr && method == questions->method && questions->reply) {
    state_.logger.Log(log::kQuestionDeclined, method, state_.options.agent_id);
    return questions->reply(std::nullopt);
  }
  // RouteAsync hands this on as a success that carries no result, not as an error.
  return std::nullopt;
}

void AcpInteractionRouter::NoteOutcome(std::string_view method, const std::optional<json::JsonElement>& result) {
  if (method != "session/request_permission" || !result) return;
  const std::optional<json::JsonElement> outcome = json::MemberOf(*result, "outcome");
  // The value sits one level down: {"outcome":{"outcome":"cancelled"}} adds one, while "selected"
  // in its place adds nothing.
  if (outcome && json::StringMemberOf(*outcome, "outcome") == "cancelled") ++refused_permissions_;
}

AcpInteractionRouter::Interactions AcpInteractionRouter::MarkCancelled() {
  Interactions marked;
  for (const std::shared_ptr<PendingInteraction>& interaction : pending_) {
    // Skipping marked entries means a second call returns only newly marked ones, so none is swept
    // twice.
    if (interaction->cancelled) continue;
    interaction->cancelled = true;
    marked.push_back(interaction);
  }
  return marked;
}

void AcpInteractionRouter::Sweep(Interactions interactions) {
  if (interactions.empty()) return;
  // Off the caller's path: the routing that waits on each interaction wakes
  // first and answers with the decline, then the bridge's work is cancelled.
  auto sweep = [](Interactions list) -> boost::asio::awaitable<void> {
    for (const auto& interaction : list) {
      interaction->done = true;
      interaction->wake->Set();
    }
    for (const auto& interaction : list) interaction->cancel.Cancel();
    co_return;
  };
  Spawn(state_.executor, "acp interaction sweep", sweep(std::move(interactions)));
}

boost::asio::awaitable<Result<std::optional<json::JsonElement>>> AcpInteractionRouter::RouteAsync(
    AcpRequest request, bool serving, CancelToken cancel) {
  const std::string method = request.method.value_or("");
  if (!serving) co_return DeclineFor(request);
  // Cancelling the caller's token reaches the bridge through this link but sets neither the flag
  // nor the event; the wait then ends when the bridge returns.
  auto interaction = std::make_shared<PendingInteraction>(state_.executor, cancel);
  pending_.push_back(interaction);
  struct RemoveOnExit {
    AcpInteractionRouter* self;
    std::shared_ptr<PendingInteraction> interaction;
    ~RemoveOnExit() { std::erase(self->pending_, interaction); }
  } remove_on_exit{this, interaction};

  if (interaction->cancelled) co_return DeclineFor(request);
  const AcpRequest routed = announced_ ? announced_->Complete(request) : request;

  using Answer = std::optional<Result<std::optional<json::JsonElement>>>;
  // Shared because a cancelled RouteAsync returns while the bridge task may still be running and
  // write here later.
  auto answer = std::make_shared<Answer>();
  // The runtime is held while the bridge answers: the bridge lives in it.
  auto ask = [](std::shared_ptr<void> owner, AcpInteractionBridge& bridge, AcpRequest routed_request,
                CancelToken token, std::shared_ptr<Answer> slot,
                std::shared_ptr<PendingInteraction> pending) -> boost::asio::awaitable<void> {
    Result<std::optional<json::JsonElement>> result = co_await bridge.HandleAsync(std::move(routed_request), token);
    // Filled before the wake, or the waiter would find the slot empty and decline.
    slot->emplace(std::move(result));
    pending->wake->Set();
    (void)owner;
  };
  Spawn(state_.executor, "acp interaction",
        ask(state_.owner.lock(), *bridge_, routed, interaction->cancel.Token(), answer, interaction));
  co_await interaction->wake->Wait();

  Result<std::optional<json::JsonElement>> reply = std::optional<json::JsonElement>{};
  // A bridge error also counts as an answer: it is returned unchanged and skips NoteOutcome.
  if (!interaction->cancelled && answer->has_value()) {
    reply = std::move(**answer);
  } else {
    interaction->cancel.Cancel();
    reply = DeclineFor(request);
  }
  if (reply) NoteOutcome(method, *reply);
  co_return reply;
}

}  // namespace drav
