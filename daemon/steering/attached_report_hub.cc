/*
 * Forwards readiness to the control hub connection and the input reports to its reports() object,
 * returning the answers unchanged; nothing is queued or retried here.
 */
#include "daemon/steering/attached_report_hub.h"

#include "daemon/hub/server_connection.h"

namespace drav {

bool HubAttachedReports::Ready() const { return connection_->Ready(); }

// The body first runs when awaited, so this object must still exist then; the request, taken by
// value, lives in the coroutine's frame.
boost::asio::awaitable<AttachedReportAnswer> HubAttachedReports::ReportInputLinkAsync(ReportInputLinkRequest request) {
  co_return co_await connection_->reports().ReportInputLinkAsync(std::move(request));
}

boost::asio::awaitable<AttachedReportAnswer> HubAttachedReports::ReportInputUnconfirmedAsync(
    ReportInputUnconfirmedRequest request) {
  co_return co_await connection_->reports().ReportInputUnconfirmedAsync(std::move(request));
}

boost::asio::awaitable<AttachedReportAnswer> HubAttachedReports::ReportAttachedInputRejectedAsync(
    json::Guid dispatch_id, std::string agent_id, std::string reason) {
  co_return co_await connection_->reports().ReportAttachedInputRejectedAsync(dispatch_id, std::move(agent_id),
                                                                             std::move(reason));
}

}  // namespace drav
