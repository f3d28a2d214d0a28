#pragma once

// The hub calls that carry an attached session's input reports to the
// server, as the report queue needs them; HubAttachedReports is the control
// hub connection's.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/json/json.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/hub/server_connection_interface.h"

namespace drav {

class ServerConnection;

class IAttachedReportHub {
 public:
  virtual ~IAttachedReportHub() = default;
  // Connected, and the daemon registered on this connection.
  virtual bool Ready() const = 0;
  virtual boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request) = 0;
  virtual boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(
      ReportInputUnconfirmedRequest request) = 0;
  // "SendInputRejected", within the hub client's own bound.
  virtual boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(json::Guid dispatch_id,
                                                                                        std::string agent_id,
                                                                                        std::string reason) = 0;
};

// The rest of what the attachments ask of the control hub: the steering
// probe, registration, status and end of attached agents, the hand-over
// question and the hub's events.
class IAttachedAgentHub : public IAttachedReportHub {
 public:
  // None while not connected.
  virtual std::optional<std::string> CurrentConnectionId() const = 0;
  // True: the server takes attached agents; none: not known.
  virtual boost::asio::awaitable<std::optional<bool>> ServerSteersAsync() = 0;
  virtual boost::asio::awaitable<Result<AgentRegisteredResponse>> AttachedAgentRegisteredAsync(
      std::string agent_id, std::string session_id, std::string process_key,
      std::optional<std::string> replaces_agent_id) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                                       std::optional<std::string> session_id) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(std::string agent_id) = 0;
  virtual boost::asio::awaitable<std::optional<ConfirmInputHandoverResponse>> ConfirmInputHandoverAsync(
      std::string agent_id, json::Guid dispatch_id, std::chrono::milliseconds wait) = 0;
  virtual boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedWithinAsync(
      json::Guid dispatch_id, std::string agent_id, std::string reason, std::chrono::milliseconds wait) = 0;
  // Advertises "steering/1" with the daemon's registration.
  virtual void SetSteeringAllowed(bool allowed) = 0;
  // Raised on the loop when the connection is lost, and after every
  // completed registration.
  // Tells `observer` (held weakly) of lost connections and registrations.
  virtual void Observe(std::weak_ptr<IHubLinkObserver> observer) = 0;
};

class HubAttachedReports final : public IAttachedAgentHub {
 public:
  explicit HubAttachedReports(std::shared_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}

  std::optional<std::string> CurrentConnectionId() const override;
  boost::asio::awaitable<std::optional<bool>> ServerSteersAsync() override;
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AttachedAgentRegisteredAsync(
      std::string agent_id, std::string session_id, std::string process_key,
      std::optional<std::string> replaces_agent_id) override;
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                               std::optional<std::string> session_id) override;
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(std::string agent_id) override;
  boost::asio::awaitable<std::optional<ConfirmInputHandoverResponse>> ConfirmInputHandoverAsync(
      std::string agent_id, json::Guid dispatch_id, std::chrono::milliseconds wait) override;
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedWithinAsync(
      json::Guid dispatch_id, std::string agent_id, std::string reason, std::chrono::milliseconds wait) override;
  void SetSteeringAllowed(bool allowed) override;
  void Observe(std::weak_ptr<IHubLinkObserver> observer) override;

  bool Ready() const override;
  boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request) override;
  boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(
      ReportInputUnconfirmedRequest request) override;
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(json::Guid dispatch_id,
                                                                                std::string agent_id,
                                                                                std::string reason) override;

 private:
  std::shared_ptr<ServerConnection> connection_;
};

}  // namespace drav
