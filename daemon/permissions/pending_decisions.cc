#include "daemon/permissions/pending_decisions.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"

namespace drav {

template <typename Decision>
struct PendingDecisions<Decision>::Waiter {
  explicit Waiter(boost::asio::any_io_executor executor) : done(std::move(executor)) {}
  Event done;
  std::optional<Decision> decision;
};

template <typename Decision>
boost::asio::awaitable<Result<Decision>> PendingDecisions<Decision>::AwaitDecisionAsync(std::string request_id,
                                                                                        CancelToken cancel) {
  // A new wait takes back an id given up earlier: its decision is awaited
  // again.
  ClearAbandoned(request_id);
  if (auto early = early_.find(request_id); early != early_.end()) {
    Decision decision = std::move(early->second);
    early_.erase(early);
    std::erase(early_order_, request_id);
    co_return decision;
  }
  if (cancel.IsCancelled()) {
    Abandon(request_id);
    co_return Error::Cancelled();
  }
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  // A second wait for the same id replaces the first, which then ends
  // cancelled: one decision has one taker.
  waiters_[request_id] = waiter;
  co_await waiter->done.Wait(cancel);
  if (auto it = waiters_.find(request_id); it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  if (waiter->decision) co_return std::move(*waiter->decision);
  Abandon(request_id);
  co_return Error::Cancelled();
}

template <typename Decision>
bool PendingDecisions<Decision>::Resolve(const std::string& request_id, Decision decision) {
  // The late answer to a wait given up is dropped once.
  if (ClearAbandoned(request_id)) return false;
  if (auto it = waiters_.find(request_id); it != waiters_.end()) {
    std::shared_ptr<Waiter> waiter = std::move(it->second);
    waiters_.erase(it);
    waiter->decision = std::move(decision);
    waiter->done.Set();
    return true;
  }
  // A later decision replaces an earlier one and keeps its place.
  if (auto early = early_.find(request_id); early != early_.end()) {
    early->second = std::move(decision);
    return true;
  }
  if (early_order_.size() >= kMaxEarlyDecisions) {
    early_.erase(early_order_.front());
    early_order_.pop_front();
  }
  early_.emplace(request_id, std::move(decision));
  early_order_.push_back(request_id);
  return true;
}

template <typename Decision>
void PendingDecisions<Decision>::Abandon(const std::string& request_id) {
  if (!remember_abandoned_) return;
  // Marked again: it becomes the newest mark.
  ClearAbandoned(request_id);
  if (abandoned_order_.size() >= kMaxAbandoned) {
    abandoned_set_.erase(abandoned_order_.front());
    abandoned_order_.pop_front();
  }
  abandoned_set_.insert(request_id);
  abandoned_order_.push_back(request_id);
}

template <typename Decision>
bool PendingDecisions<Decision>::ClearAbandoned(const std::string& request_id) {
  if (abandoned_set_.erase(request_id) == 0) return false;
  std::erase(abandoned_order_, request_id);
  return true;
}

template class PendingDecisions<PermissionDecision>;
template class PendingDecisions<AcpInteractionDecision>;

}  // namespace drav
