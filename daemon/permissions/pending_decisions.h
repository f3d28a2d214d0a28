#pragma once

// The prompts relayed to the server whose decision has not come back yet.
// The relay registers a request id once the server has given it; the hub
// handler of the server's decision completes it. A decision that arrives
// before its wait begins is kept and returned when the wait starts.
// Loop-only.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/relay_records.h"

namespace drav {

template <typename Decision>
class PendingDecisions {
 public:
  // Early decisions kept for ids nobody waits for yet; past it the oldest
  // goes, so a server cannot grow this table without bound.
  static constexpr size_t kMaxEarlyDecisions = 1024;
  // Ids whose wait was given up, newest kept.
  static constexpr size_t kMaxAbandoned = 1024;

  explicit PendingDecisions(bool remember_abandoned) : remember_abandoned_(remember_abandoned) {}
  PendingDecisions(const PendingDecisions&) = delete;
  PendingDecisions& operator=(const PendingDecisions&) = delete;

  // The decision for `request_id`: at once when it already came; otherwise
  // once Resolve gives it; "cancelled" when `cancel` fires first (the
  // waiter is removed).
  boost::asio::awaitable<Result<Decision>> AwaitDecisionAsync(std::string request_id, CancelToken cancel);
  // Completes the wait for `request_id`, or keeps the decision for the next
  // wait (a later one replaces it). False when it was dropped: the first
  // answer to an abandoned id.
  bool Resolve(const std::string& request_id, Decision decision);

  size_t WaiterCount() const { return waiters_.size(); }
  bool IsWaiting(const std::string& request_id) const { return waiters_.contains(request_id); }
  bool IsAbandoned(const std::string& request_id) const { return abandoned_set_.contains(request_id); }

 private:
  struct Waiter;
  void Abandon(const std::string& request_id);
  // True when the id was marked abandoned.
  bool ClearAbandoned(const std::string& request_id);

  bool remember_abandoned_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, Decision> early_;
  std::deque<std::string> early_order_;
  std::deque<std::string> abandoned_order_;
  std::set<std::string> abandoned_set_;
};

// Permission prompts of the vendors' hooks.
class PendingPermissionRegistry : public PendingDecisions<PermissionDecision> {
 public:
  PendingPermissionRegistry() : PendingDecisions(false) {}
};

// Interactions of hosted agents; a cancelled wait marks its id abandoned so
// that a late decision is dropped.
class PendingAcpInteractionRegistry : public PendingDecisions<AcpInteractionDecision> {
 public:
  PendingAcpInteractionRegistry() : PendingDecisions(true) {}
};

extern template class PendingDecisions<PermissionDecision>;
extern template class PendingDecisions<AcpInteractionDecision>;

}  // namespace drav
