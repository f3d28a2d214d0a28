#pragma once

// What ACP tests stand in for the daemon's interaction route and a
// runtime's reap: a person's decisions from a script, the notices and reaps
// recorded.

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/acp/acp_interaction_bridge.h"

namespace drav::testing_support {

class ScriptedInteractionRoute final : public IAcpInteractionRoute {
 public:
  // Each request takes the next decision; without one it fails ("no person").
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                               CancelToken) override {
    asked.push_back(std::move(request));
    if (decisions.empty()) co_return Error::Make(reason::kIo, "no person");
    Result<AcpInteractionDecision> next = std::move(decisions.front());
    decisions.pop_front();
    co_return next;
  }
  void NotifyAutoApproval(const AcpAutoApprovalNotice& notice) override { notices.push_back(notice); }

  std::deque<Result<AcpInteractionDecision>> decisions;
  std::vector<AcpInteractionRequest> asked;
  std::vector<AcpAutoApprovalNotice> notices;
};

// Answers every request with one decision; with `fail_if_asked` a request
// fails the test.
class FixedInteractionRoute final : public IAcpInteractionRoute {
 public:
  FixedInteractionRoute(AcpInteractionDecision decision, bool fail_if_asked = false)
      : decision_(std::move(decision)), fail_if_asked_(fail_if_asked) {}
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest,
                                                                               CancelToken) override {
    if (fail_if_asked_) ADD_FAILURE() << "nobody may be asked here";
    co_return decision_;
  }
  void NotifyAutoApproval(const AcpAutoApprovalNotice&) override {}

 private:
  const AcpInteractionDecision decision_;
  const bool fail_if_asked_;
};

class RecordingReaper final : public IAcpUnattendedReaper {
 public:
  void Reap(std::string reason) override { reasons.push_back(std::move(reason)); }
  std::vector<std::string> reasons;
};

}  // namespace drav::testing_support
