#pragma once

// What ACP tests stand in for the daemon's interaction route and a
// runtime's reap: a person's decisions from a script, the notices and reaps
// recorded.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_permission_surface.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/permissions/permission_prompt_broker.h"

namespace drav::testing_support {

// Also the server of the permission surfaces in front of it, so that every
// request, permission prompts included, takes the next decision.
class ScriptedInteractionRoute final : public IAcpInteractionRoute, public IAcpPermissionServer {
 public:
  // Each request takes the next decision; without one it fails ("no person").
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                               CancelToken) override {
    asked.push_back(std::move(request));
    if (decisions.empty()) co_return Error::Make(ErrorReason::kIo, "no person");
    Result<AcpInteractionDecision> next = std::move(decisions.front());
    decisions.pop_front();
    co_return next;
  }
  void NotifyAutoApproval(const AcpAutoApprovalNotice& notice) override { notices.push_back(notice); }
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAsync(AcpInteractionRequest request,
                                                                      std::function<void(const std::string&)>,
                                                                      CancelToken cancel) override {
    co_return co_await RequestInteractionAsync(std::move(request), std::move(cancel));
  }
  boost::asio::awaitable<Result<void>> ResolveAsync(std::string, std::string request_id,
                                                    AcpInteractionDecision) override {
    resolved.push_back(std::move(request_id));
    co_return Result<void>();
  }

  std::deque<Result<AcpInteractionDecision>> decisions;
  std::vector<std::string> resolved;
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

class RecordedDecisionLog final : public IPermissionDecisionLog {
 public:
  void Record(const PermissionDecisionRecord& record) override { records.push_back(record); }
  std::vector<PermissionDecisionRecord> records;
};

// The prompt broker of an ACP factory's permission lane, for a test that
// does not look at it: nobody subscribes, so the server's answer decides.
inline Shared<IPermissionPromptBroker> UnwatchedPromptBroker(boost::asio::any_io_executor executor) {
  return MakeShared<PermissionPromptBroker>(std::move(executor));
}

class RecordingReaper final : public IAcpUnattendedReaper {
 public:
  void Reap(std::string reason) override { reasons.push_back(std::move(reason)); }
  std::vector<std::string> reasons;
};

}  // namespace drav::testing_support
