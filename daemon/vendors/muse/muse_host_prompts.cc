/*
 * Turns host notifications into background prompts and sends each outcome back as a request. The
 * On... methods pick out an id and hand a body to StartPrompt, which registers it in `prompts_`
 * and has RunPromptAsync await it; the body then obtains a decision or answers and sends them
 * through `requests_`. A resolved or settled notification cancels the prompt through its token.
 * That token stops the asking, but it is not passed to the requests, so a decision already being
 * sent runs to its reply.
 */
#include "daemon/vendors/muse/muse_host_prompts.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/element_access.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/vendors/muse/muse_msp_requests.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

MuseHostPrompts::MuseHostPrompts(MuseMspRequests& requests, MuseBackgroundWork& work, IAcpInteractionRoute& route,
                                 IMuseReviewerReap& reap, const MuseSessionHandshake& session,
                                 const MuseSessionSettings& settings, const Clock& clock, Logger logger,
                                 CancelToken lifetime)
    : requests_(requests),
      work_(work),
      route_(route),
      reap_(reap),
      session_(session),
      settings_(settings),
      clock_(clock),
      logger_(std::move(logger)),
      lifetime_(std::move(lifetime)) {}

// For example, {"a":1,"b":{"x":1}} updated with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}: a nested
// object is replaced whole. If either side is not an object, the update stands alone.
JsonElement MuseHostPrompts::Merge(const JsonElement& stored, const JsonElement& update) {
  Result<json::JsonObject> merged = json::ParseObject(stored.text());
  Result<json::JsonObject> over = json::ParseObject(update.text());
  if (!merged || !over) return update;
  for (const auto& [name, value] : *over) merged->Set(name, value);
  return json::ElementOf(*merged).value_or(update);
}

// A view that names no session is taken to belong to the one this runtime launched.
std::string MuseHostPrompts::SessionIdOf(const JsonElement& view) const {
  return json::StringMemberOf(view, "sessionId").value_or(session_.LaunchSessionId());
}

void MuseHostPrompts::OnApprovalView(const JsonElement& params, bool update) {
  const std::optional<std::string> approval_id = json::StringMemberOf(params, "approvalId");
  if (!approval_id) return;
  JsonElement view = params;
  if (update) {
    // An update for an approval with no stored view is handled like a first view.
    if (auto stored = views_.find(*approval_id); stored != views_.end()) view = Merge(stored->second, params);
  }
  // Stored before the check below, so that later updates build on this one even when no prompt
  // starts.
  views_[*approval_id] = view;
  const std::optional<JsonElement> requirement = json::MemberOf(view, "currentRequirementId");
  // With "r1" decided, a view still naming "r1" stops here, while one naming "r2" starts a new
  // prompt. Until a decision is being sent nothing is recorded, so an update then replaces the
  // live prompt and asks again with the newer view.
  if (requirement) {
    auto decided = decided_.find(*approval_id);
    if (decided != decided_.end() && json::DeepEqual(decided->second, *requirement)) return;
  }
  const std::string id = *approval_id;
  // The id and view are captured by value because the body runs after this method has returned.
  StartPrompt(id, [this, id, view](CancelToken token) { return HandleApprovalAsync(id, view, std::move(token)); });
}

void MuseHostPrompts::OnUserInputRequested(const JsonElement& view) {
  const std::optional<std::string> user_input_id = json::StringMemberOf(view, "userInputId");
  if (!user_input_id) return;
  const std::string id = *user_input_id;
  StartPrompt(id, [this, id, view](CancelToken token) { return HandleUserInputAsync(id, view, std::move(token)); });
}

void MuseHostPrompts::OnApprovalResolved(const std::optional<JsonElement>& params) {
  const std::optional<std::string> approval_id = params ? json::StringMemberOf(*params, "approvalId") : std::nullopt;
  if (!approval_id) return;
  CancelPrompt(*approval_id);
  views_.erase(*approval_id);
  decided_.erase(*approval_id);
}

void MuseHostPrompts::OnUserInputSettled(const std::optional<JsonElement>& params) {
  const std::optional<std::string> user_input_id = params ? json::StringMemberOf(*params, "userInputId") : std::nullopt;
  if (user_input_id) CancelPrompt(*user_input_id);
}

// The source is copied and the entry erased before Cancel runs, so whatever the cancel sets off
// finds no prompt under this key. An unknown key is ignored, which lets callers cancel without
// checking.
void MuseHostPrompts::CancelPrompt(const std::string& key) {
  auto found = prompts_.find(key);
  if (found == prompts_.end()) return;
  const CancelSource source = found->second.source;
  prompts_.erase(found);
  source.Cancel();
}

void MuseHostPrompts::CancelAll() {
  // The map is emptied first and the loop walks a local copy, so a prompt that ends during the
  // cancels cannot disturb the iteration.
  std::map<std::string, Prompt> live = std::exchange(prompts_, {});
  for (const auto& [key, prompt] : live) prompt.source.Cancel();
}

void MuseHostPrompts::StartPrompt(std::string key, Body body) {
  CancelPrompt(key);
  // Linked to the runtime's lifetime, so the prompt ends when either its own source or that
  // lifetime is cancelled.
  const CancelSource source = CancelSource::LinkedTo(lifetime_);
  const uint64_t serial = ++next_serial_;
  prompts_[key] = Prompt{source, serial};
  // If the task is not accepted, nothing will run to remove the entry, so it is taken out here.
  if (!work_.Track("muse prompt", RunPromptAsync(key, serial, source.Token(), std::move(body)))) {
    prompts_.erase(key);
  }
}

asio::awaitable<Result<void>> MuseHostPrompts::RunPromptAsync(std::string key, uint64_t serial, CancelToken token,
                                                              Body body) {
  // Never inside the read loop that started it.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Result<void> ended = co_await body(token);
  // The serial guards against a late finisher: if prompt 4 was replaced by prompt 5 under the same
  // key, 4 finds serial 5 here and leaves the entry alone.
  auto found = prompts_.find(key);
  if (found != prompts_.end() && found->second.serial == serial) prompts_.erase(found);
  co_return ended;
}

// An empty result means the prompt was cancelled and nothing may be sent. A failure to ask is
// different: it becomes a decline, so the host still gets a reply.
asio::awaitable<std::optional<MuseApprovalDecision>> MuseHostPrompts::ObtainDecisionAsync(
    const std::string& approval_id, const JsonElement& view, const CancelToken& token) {
  if (settings_.plan.is_reviewer) co_return MuseUnattendedApprovals::Decide(view, settings_.plan.admitted_tools);
  AcpInteractionRequest request =
      MuseApprovalBridge::ToInteraction(settings_.agent_id, session_.LaunchSessionId(), view);
  Result<AcpInteractionDecision> answer = co_await route_.RequestInteractionAsync(std::move(request), token);
  // Both tests are needed. A cancelled error from the route while this prompt's token is still
  // live counts as a failure to ask, and is declined.
  if (!answer && answer.error().IsCancelled() && token.IsCancelled()) co_return std::nullopt;
  if (!answer) {
    logger_.Log(kLogUndecided, approval_id, settings_.agent_id, answer.error().message);
    co_return MuseApprovalBridge::Decline(view);
  }
  co_return MuseApprovalBridge::ToDecision(*answer, view);
}

asio::awaitable<Result<void>> MuseHostPrompts::HandleApprovalAsync(std::string approval_id, JsonElement view,
                                                                   CancelToken token) {
  std::optional<MuseApprovalDecision> decision = co_await ObtainDecisionAsync(approval_id, view, token);
  // The token is tested again because an answer can arrive after the prompt was cancelled or
  // replaced.
  if (!decision || token.IsCancelled()) co_return Result<void>();
  const std::optional<JsonElement> requirement = json::MemberOf(view, "currentRequirementId");
  if (!requirement) {
    logger_.Log(kLogNoRequirement, approval_id, settings_.agent_id);
    co_return Result<void>();
  }
  bool taken = co_await DecideAsync(approval_id, view, *requirement, std::move(*decision));
  // For a person's session a refused decision ends here, and a later view can ask again. A
  // reviewer has nobody to ask, so it tries once more with a decline and is ended if that fails
  // too.
  if (taken || !settings_.plan.is_reviewer || token.IsCancelled()) co_return Result<void>();
  taken = co_await DecideAsync(approval_id, view, *requirement, MuseApprovalBridge::Decline(view));
  if (!taken) {
    reap_.StartReap("muse_reviewer_approval_refused: the Muse host did not take any decision on approval " +
                    approval_id + ", so the reviewer cannot continue.");
  }
  co_return Result<void>();
}

// Returns true when the host accepted the decision or had already resolved the approval, and false
// when the requirement is still open.
asio::awaitable<bool> MuseHostPrompts::DecideAsync(std::string approval_id, const JsonElement& view,
                                                   JsonElement requirement_id, MuseApprovalDecision decision) {
  // Recorded before the request is sent, so that a view naming this requirement during the wait
  // does not start a second prompt. The failure paths below erase it again, or the approval could
  // not be asked about later.
  decided_[approval_id] = requirement_id;
  const std::string session_id = SessionIdOf(view);
  const std::string command_id = MuseMsp::NewId(clock_);
  // The lambda borrows locals, which stay alive because this coroutine is suspended until the
  // request ends. The command id is made outside it, so each frame built for this decision carries
  // the same one.
  auto build = [&, requirement = std::optional<JsonElement>(requirement_id)](int64_t id) {
    std::optional<std::string_view> feedback;
    if (decision.feedback) feedback = *decision.feedback;
    return MuseMsp::ApprovalDecide(id, command_id, session_id, approval_id, requirement, decision.choice_id, feedback);
  };
  Result<MuseMspFrame> answer = co_await requests_.RequestAsync(build, std::nullopt, nullptr, requests_.Budget());
  if (!answer) {
    decided_.erase(approval_id);
    // Once the request channel is terminal an undelivered decision is expected, so it is logged at
    // debug level instead of as a warning.
    if (requests_.Terminal()) {
      logger_.Log(kLogDecisionNotDelivered, approval_id, settings_.agent_id, answer.error().message);
    } else {
      logger_.Log(kLogDecisionNotTaken, decision.choice_id, approval_id, settings_.agent_id, answer.error().message);
    }
    co_return false;
  }
  const std::optional<std::string> error = MuseMspReplies::ErrorMessage(*answer);
  if (!error) co_return true;
  if (MuseMspReplies::IsAlreadyResolved(*answer)) {
    logger_.Log(kLogAlreadyResolved, approval_id, settings_.agent_id);
    co_return true;
  }
  decided_.erase(approval_id);
  logger_.Log(kLogDecisionRefused, decision.choice_id, approval_id, *error, settings_.agent_id);
  co_return false;
}

asio::awaitable<Result<void>> MuseHostPrompts::HandleUserInputAsync(std::string user_input_id, JsonElement view,
                                                                    CancelToken token) {
  // Left empty by a reviewer or a failed ask, which leads straight to the cancel request at the
  // end.
  std::optional<std::vector<MuseUserInputAnswer>> answers;
  if (settings_.plan.is_reviewer) {
    logger_.Log(kLogCancellingQuestion, user_input_id, settings_.agent_id);
  } else {
    AcpInteractionRequest request =
        MuseUserInputBridge::ToInteraction(settings_.agent_id, session_.LaunchSessionId(), view);
    Result<AcpInteractionDecision> answer = co_await route_.RequestInteractionAsync(std::move(request), token);
    // Checked before the answer is used: a settled question needs neither an answer nor a cancel.
    if (token.IsCancelled()) co_return Result<void>();
    if (!answer) {
      logger_.Log(kLogQuestionNotAsked, user_input_id, settings_.agent_id, answer.error().message);
    } else {
      answers = MuseUserInputBridge::ToAnswers(*answer, view);
    }
  }
  const std::string session_id = SessionIdOf(view);
  if (answers) {
    const std::string command_id = MuseMsp::NewId(clock_);
    auto build = [&](int64_t id) -> Result<std::string> {
      return MuseMsp::UserInputAnswer(id, command_id, session_id, user_input_id, *answers);
    };
    Result<MuseMspFrame> answered = co_await requests_.RequestAsync(build, std::nullopt, nullptr, std::nullopt);
    // A request that fails outright ends the prompt with its error. A reply that carries an error
    // falls through instead, so the question is cancelled and not left waiting.
    if (!answered) co_return answered.error();
    const std::optional<std::string> error = MuseMspReplies::ErrorMessage(*answered);
    if (!error) co_return Result<void>();
    logger_.Log(kLogAnswerRefused, user_input_id, *error, settings_.agent_id);
    if (token.IsCancelled()) co_return Result<void>();
  }
  // The cancel is a separate command from any refused answer, so it gets its own id.
  const std::string command_id = MuseMsp::NewId(clock_);
  auto build = [&](int64_t id) -> Result<std::string> {
    return MuseMsp::UserInputCancel(id, command_id, session_id, user_input_id);
  };
  Result<MuseMspFrame> cancelled = co_await requests_.RequestAsync(build, std::nullopt, nullptr, std::nullopt);
  if (!cancelled) co_return cancelled.error();
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*cancelled)) {
    logger_.Log(kLogCancelRefused, user_input_id, *error, settings_.agent_id);
  }
  co_return Result<void>();
}

}  // namespace drav
