#include "daemon/control/permission_ipc.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "daemon/control/control_connection.h"

namespace drav {
namespace {

constexpr LogMessage kLogLostClaim{1005001, LogLevel::kDebug, "LogLostClaim",
                                   "Permission resolve for {RequestId} lost the claim"};

PermissionAckDto RefusedPermissionAck(std::string_view error) { return {false, std::string(error)}; }

LocalFrame ItemFrame(const PermissionStreamItem& item) {
  if (const auto* pending = std::get_if<PermissionPendingDto>(&item)) {
    return LocalFrame::Text(FrameType::kPermissionPending, WriteControlMessage(*pending));
  }
  return LocalFrame::Text(FrameType::kPermissionResolved, WriteControlMessage(std::get<PermissionResolvedDto>(item)));
}

}  // namespace

PermissionAckDto PermissionIpc::Resolve(std::string_view text) {
  auto read = ReadControlMessage<PermissionResolveDto>(text);
  if (!read) return RefusedPermissionAck(PermissionWire::kMalformed);
  const std::optional<PermissionResolveDto>& request = *read;
  if (!request || !request->request_id || request->request_id->empty() || !request->decision) {
    return RefusedPermissionAck(PermissionWire::kInvalid);
  }
  const std::string& decision = *request->decision;
  bool settled = false;
  if (decision == "allow" || decision == "deny") {
    settled = prompts_.TrySettle(
        *request->request_id,
        PermissionDecision{
            .behavior = decision, .apply_permissions = request->apply_permissions, .updated_input = request->updated_input},
        decision, "app");
  } else if (decision == "withdraw") {
    // Taken away without an answer of the person's own: a bare deny.
    settled = prompts_.TrySettle(*request->request_id, PermissionSettlements::PlainDeny(), "withdrawn", "tool_settled");
  } else {
    return RefusedPermissionAck(PermissionWire::kInvalid);
  }
  if (!settled) {
    logger_.Log(kLogLostClaim, *request->request_id);
    return RefusedPermissionAck(PermissionWire::kNotPending);
  }
  return {true, std::nullopt};
}

boost::asio::awaitable<void> PermissionIpc::HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                                 CancelToken token) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const PermissionSubscriber subscriber = prompts_.Subscribe(executor);
  const CancelSource subscription = CancelSource::LinkedTo(token);
  const CancelToken ends = subscription.Token();
  // Cancelling the subscription cancels the socket's read and any write.
  auto abort = ends.OnCancel([connection] { connection->Cancel(); });
  auto watcher_ended = std::make_shared<Event>(executor);
  Spawn(executor, "permission subscription hang-up watch", WatchForHangUp(connection, subscription, watcher_ended));
  while (auto item = co_await subscriber.items->ReadAsync(ends)) {
    if (!co_await connection->Write(ItemFrame(*item))) break;
  }
  prompts_.Unsubscribe(subscriber.id);
  subscription.Cancel();
  co_await watcher_ended->Wait();
}

boost::asio::awaitable<void> PermissionIpc::HandleResolveAsync(std::string text,
                                                               std::shared_ptr<ControlConnection> connection,
                                                               CancelToken) {
  const PermissionAckDto ack = Resolve(text);
  (void)co_await connection->Write(LocalFrame::Text(FrameType::kPermissionAck, WriteControlMessage(ack)));
}

}  // namespace drav
