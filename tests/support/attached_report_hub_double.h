#pragma once

// A scripted stand-in for the hub calls of the attached sessions' report
// queue: answers come from a script (kAccepted once it runs out), every call
// is recorded, and Ready() is the test's to set.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "daemon/steering/claude/attached_report_hub.h"

namespace drav::testing_support {

class ScriptedAttachedReportHub : public IAttachedReportHub {
 public:
  struct Call {
    std::string method;
    json::Guid dispatch_id;
    std::string agent_id;
  };

  bool ready = true;
  std::deque<AttachedReportAnswer> answers;
  std::vector<Call> calls;

  bool Ready() const override { return ready; }
  boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request) override {
    co_return Answer("ReportInputLink", request.dispatch_id, request.agent_id);
  }
  boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(
      ReportInputUnconfirmedRequest request) override {
    co_return Answer("ReportInputUnconfirmed", request.dispatch_id, request.agent_id);
  }
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(json::Guid dispatch_id,
                                                                                 std::string agent_id,
                                                                                 std::string) override {
    co_return Answer("SendInputRejected", dispatch_id, agent_id);
  }

 private:
  AttachedReportAnswer Answer(std::string method, json::Guid dispatch_id, std::string agent_id) {
    calls.push_back({std::move(method), dispatch_id, std::move(agent_id)});
    if (answers.empty()) return AttachedReportAnswer::kAccepted;
    const AttachedReportAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// The whole hub of the attachments: registrations answered from a script
// (accepted once it runs out; "silent" waits on the clock until the
// attachments stop), the steering answer, the hand-over answers in order,
// and every call recorded by its hub method name.
class ScriptedAttachedAgentHub final : public ScriptedAttachedReportHub, public IAttachedAgentHub {
 public:
  explicit ScriptedAttachedAgentHub(const Clock& clock) : clock_(clock) {}

  std::optional<std::string> connection_id = "connection-1";
  std::optional<bool> steers = true;
  // None: the registration is never answered.
  std::deque<std::optional<AgentRegisteredResponse>> registrations;
  std::deque<ConfirmInputHandoverResponse> handovers;
  bool status_fails = false;
  std::vector<std::string> methods;  // "AgentRegisteredAcked:<id>", "AgentStatusChanged:<id>", ...
  std::vector<std::weak_ptr<IHubLinkObserver>> observers;
  bool steering_allowed = false;

  bool Ready() const override { return ready; }
  boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request) override {
    co_return co_await ScriptedAttachedReportHub::ReportInputLinkAsync(std::move(request));
  }
  boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(
      ReportInputUnconfirmedRequest request) override {
    co_return co_await ScriptedAttachedReportHub::ReportInputUnconfirmedAsync(std::move(request));
  }
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(json::Guid dispatch_id,
                                                                                 std::string agent_id,
                                                                                 std::string reason) override {
    co_return co_await ScriptedAttachedReportHub::ReportAttachedInputRejectedAsync(dispatch_id, std::move(agent_id),
                                                                                   std::move(reason));
  }
  std::optional<std::string> CurrentConnectionId() const override { return ready ? connection_id : std::nullopt; }
  boost::asio::awaitable<std::optional<bool>> ServerSteersAsync() override {
    methods.push_back("ConfirmInputHandover:probe");
    co_return steers;
  }
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AttachedAgentRegisteredAsync(
      std::string agent_id, std::string, std::string, std::optional<std::string>) override {
    methods.push_back("AgentRegisteredAcked:" + agent_id);
    std::optional<AgentRegisteredResponse> answer = AgentRegisteredResponse::Accepted();
    if (!registrations.empty()) {
      answer = registrations.front();
      registrations.pop_front();
    }
    if (!answer) {
      co_await clock_.Wait(std::chrono::hours(24));
      co_return Error::Make("timeout", "never answered");
    }
    co_return *answer;
  }
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                               std::optional<std::string>) override {
    methods.push_back("AgentStatusChanged:" + agent_id + ":" + status);
    if (status_fails) co_return Error::Make("io", "the hub dropped the call");
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(std::string agent_id) override {
    methods.push_back("AgentUnregistered:" + agent_id);
    co_return Result<void>();
  }
  boost::asio::awaitable<std::optional<ConfirmInputHandoverResponse>> ConfirmInputHandoverAsync(
      std::string agent_id, json::Guid dispatch_id, std::chrono::milliseconds) override {
    methods.push_back("ConfirmInputHandover:" + agent_id + ":" + dispatch_id.ToString());
    if (handovers.empty()) co_return std::nullopt;
    ConfirmInputHandoverResponse answer = handovers.front();
    handovers.pop_front();
    co_return answer;
  }
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedWithinAsync(
      json::Guid dispatch_id, std::string agent_id, std::string reason, std::chrono::milliseconds) override {
    co_return co_await ScriptedAttachedReportHub::ReportAttachedInputRejectedAsync(dispatch_id, std::move(agent_id),
                                                                                   std::move(reason));
  }
  void SetSteeringAllowed(bool allowed) override { steering_allowed = allowed; }
  void Observe(std::weak_ptr<IHubLinkObserver> observer) override { observers.push_back(std::move(observer)); }
  // Tells the live observers the connection is lost.
  void LoseConnection() {
    for (const auto& observer : observers) {
      if (auto live = observer.lock()) live->ConnectionLost();
    }
  }

  size_t Count(std::string_view prefix) const {
    size_t count = 0;
    for (const std::string& method : methods) count += method.starts_with(prefix) ? 1 : 0;
    return count;
  }

 private:
  const Clock& clock_;
};

}  // namespace drav::testing_support
