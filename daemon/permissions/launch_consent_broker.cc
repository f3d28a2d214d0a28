/*
 * Keeps the prompts that wait for an answer and passes them to the approval interfaces' queues. A
 * prompt is written to each queue, filed under its request id and waited for on the event in its
 * Answer; resolving it removes the entry, fills in that Answer and sets the event. The maps have
 * no lock, so calls must stay on one loop, and state may change across a co_await.
 */
#include "daemon/permissions/launch_consent_broker.h"

namespace drav {
namespace {

// The launch is still refused as timed out; this line keeps the log from
// claiming that a person was asked about it.
constexpr LogMessage kLogDuplicatePrompt{
    1366791366, LogLevel::kWarning, "LogDuplicateConsentPrompt",
    "Consent prompt for {AgentId} not sent: a prompt for that agent is still pending"};

}  // namespace

LaunchConsentBroker::LaunchConsentBroker(boost::asio::any_io_executor executor, Logger logger)
    : executor_(std::move(executor)), logger_(std::move(logger)), subscribed_(std::make_shared<Event>(executor_)) {}

LaunchConsentSubscriber LaunchConsentBroker::Subscribe(boost::asio::any_io_executor executor) {
  LaunchConsentSubscriber subscriber{++last_id_, LaunchConsentSubscriber::NewQueue(std::move(executor))};
  // No suspension separates this replay from the insertion below, so a prompt reaches the new
  // queue once: here or from PromptAsync.
  for (const auto& [id, pending] : pending_) subscriber.prompts->TryWrite(pending.request);
  subscribers_.emplace(subscriber.id, subscriber.prompts);
  if (subscribers_.size() == 1) subscribed_->Set();
  return subscriber;
}

void LaunchConsentBroker::Unsubscribe(uint64_t id) {
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  std::shared_ptr<LaunchConsentPromptQueue> queue = std::move(it->second);
  subscribers_.erase(it);
  if (subscribers_.empty()) subscribed_ = std::make_shared<Event>(executor_);
  queue->Complete();
}

bool LaunchConsentBroker::TryResolve(std::string_view request_id, bool allow,
                                     std::optional<std::string_view> prompt_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  // An answer to an earlier prompt of the same agent leaves this one pending.
  if (prompt_id && *prompt_id != it->second.request.prompt_id) return false;
  // Taken out before the erase, which destroys the entry; a second answer then finds nothing and
  // gets false.
  std::shared_ptr<Answer> answer = std::move(it->second.answer);
  pending_.erase(it);
  // Set before the event, so the woken waiter finds the value.
  answer->allow = allow;
  answer->given.Set();
  return true;
}

boost::asio::awaitable<Result<bool>> LaunchConsentBroker::WaitForSubscriberAsync(std::chrono::nanoseconds grace,
                                                                                 const Clock& clock,
                                                                                 CancelToken token) {
  if (!subscribers_.empty()) co_return true;
  // Held by its own pointer because Unsubscribe may replace subscribed_ during the wait.
  const std::shared_ptr<Event> signal = subscribed_;
  TimeLimit limit = co_await TimeLimit::Start(clock, grace, token);
  if (co_await signal->Wait(limit.Token())) co_return true;
  if (token.IsCancelled()) co_return Error::Cancelled();
  co_return !subscribers_.empty();
}

boost::asio::awaitable<Result<std::optional<bool>>> LaunchConsentBroker::PromptAsync(
    LaunchConsentPromptRequest request, std::chrono::nanoseconds timeout, const Clock& clock, CancelToken token) {
  if (pending_.contains(request.request_id)) {
    logger_.Log(kLogDuplicatePrompt, request.request_id);
    co_return std::optional<bool>();
  }
  // Copied because the request is moved into the map, while Withdraw still needs the id.
  const std::string request_id = request.request_id;
  auto answer = std::make_shared<Answer>(executor_);
  for (const auto& [id, queue] : subscribers_) queue->TryWrite(request);
  pending_.emplace(request_id, Pending{std::move(request), answer});

  TimeLimit limit = co_await TimeLimit::Start(clock, timeout, token);
  (void)co_await answer->given.Wait(limit.Token());
  // After a time-out this drops the entry, so a late answer gets false; after an answer it is
  // already gone.
  Withdraw(request_id, answer);
  // An answer that came with the cancellation is not acted on: nothing
  // decided on a cancelled launch is recorded.
  if (token.IsCancelled()) co_return Error::Cancelled();
  co_return answer->allow;
}

void LaunchConsentBroker::Withdraw(const std::string& request_id, const std::shared_ptr<Answer>& answer) {
  auto it = pending_.find(request_id);
  // The same agent may have a newer prompt under this id by now; comparing the Answer leaves that
  // one alone.
  if (it != pending_.end() && it->second.answer == answer) pending_.erase(it);
}

}  // namespace drav
