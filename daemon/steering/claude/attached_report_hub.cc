/*
 * Adapts the control hub connection to what attached sessions need, keeping no state beyond the
 * shared connection. Reports, registration, status and hand-over questions are coroutines that
 * pass through reports() and return its result as it came. Readiness, the connection id and
 * observers go to the connection itself, and the steering switch goes to its registration().
 */
#include "daemon/steering/claude/attached_report_hub.h"

#include "daemon/hub/server_connection.h"
#include "daemon/steering/claude/mod_agent_ids.h"

namespace drav {

bool HubAttachedReports::Ready() const { return connection_->Ready(); }

// Arguments are taken by value throughout these coroutines, so they live in the frame across the
// suspension and can be moved on. The member connection is read only once the coroutine runs, so
// this object must outlive that point.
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

std::optional<std::string> HubAttachedReports::CurrentConnectionId() const {
  return connection_->CurrentConnectionId();
}

// The optional passes through untouched, so a caller must keep "not known" apart from a plain
// false.
boost::asio::awaitable<std::optional<bool>> HubAttachedReports::ServerSteersAsync() {
  co_return co_await connection_->reports().ServerSteersAsync();
}

// The caller does not choose the vendor: ModAgentIds supplies it, copied into a string because
// VendorId returns a view.
boost::asio::awaitable<Result<AgentRegisteredResponse>> HubAttachedReports::AttachedAgentRegisteredAsync(
    std::string agent_id, std::string session_id, std::string process_key,
    std::optional<std::string> replaces_agent_id) {
  co_return co_await connection_->reports().AttachedAgentRegisteredAsync(
      std::move(agent_id), std::move(session_id), std::move(process_key), std::move(replaces_agent_id),
      std::string(ModAgentIds::VendorId()));
}

boost::asio::awaitable<Result<void>> HubAttachedReports::AgentStatusChangedAsync(
    std::string agent_id, std::string status, std::optional<std::string> session_id) {
  co_return co_await connection_->reports().AgentStatusChangedAsync(std::move(agent_id), std::move(status),
                                                                    std::move(session_id));
}

// Only the agent id is given; the two further arguments of the hub call are left empty.
boost::asio::awaitable<Result<void>> HubAttachedReports::AgentUnregisteredAsync(std::string agent_id) {
  co_return co_await connection_->reports().AgentUnregisteredAsync(std::move(agent_id), std::nullopt, std::nullopt);
}

boost::asio::awaitable<std::optional<ConfirmInputHandoverResponse>> HubAttachedReports::ConfirmInputHandoverAsync(
    std::string agent_id, json::Guid dispatch_id, std::chrono::milliseconds wait) {
  co_return co_await connection_->reports().ConfirmInputHandoverAsync(std::move(agent_id), dispatch_id, wait);
}

// Reaches the same hub call as ReportAttachedInputRejectedAsync, but passes the caller's wait as a
// fourth argument in place of the call's own bound.
boost::asio::awaitable<AttachedReportAnswer> HubAttachedReports::ReportAttachedInputRejectedWithinAsync(
    json::Guid dispatch_id, std::string agent_id, std::string reason, std::chrono::milliseconds wait) {
  co_return co_await connection_->reports().ReportAttachedInputRejectedAsync(dispatch_id, std::move(agent_id),
                                                                             std::move(reason), wait);
}

void HubAttachedReports::SetSteeringAllowed(bool allowed) { connection_->registration().SetSteeringAllowed(allowed); }

// The caller must keep its own shared reference to the observer, since this one does not keep it
// alive.
void HubAttachedReports::Observe(std::weak_ptr<IHubLinkObserver> observer) {
  connection_->Observe(std::move(observer));
}

}  // namespace drav
