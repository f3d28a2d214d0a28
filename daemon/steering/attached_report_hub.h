#pragma once

// The hub calls that carry an attached session's input reports to the
// server, as the report queue needs them; HubAttachedReports is the control
// hub connection's.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/contracts/input_handover_records.h"
#include "core/json/json.h"
#include "daemon/hub/hub_reports.h"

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

class HubAttachedReports final : public IAttachedReportHub {
 public:
  explicit HubAttachedReports(std::shared_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}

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
