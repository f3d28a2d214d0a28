#pragma once

// The daemon's side of one agent-client-protocol conversation: JSON-RPC 2.0,
// one JSON object per line, over the standard streams of one child. It
// numbers our requests from 1 and matches the responses, sends
// notifications, hands the agent's notifications to subscribers and its
// requests to one handler whose answer it writes, and fails every request
// still pending when the conversation ends. It knows nothing of sessions:
// methods, params and results belong to the callers.
//
// Loop-only. Frames are dispatched strictly one at a time in arrival order:
// a request handler that waits (for a person, say) holds up reading, so
// every handler must end when the read loop's token is cancelled or the
// connection is disposed. The connection must outlive its RunAsync and every
// call on it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/logging/log.h"
#include "core/process/managed_child_process.h"
#include "daemon/acp/acp_frame.h"
#include "daemon/acp/json_rpc_line_channel.h"

namespace drav {

// Paces a connection's read loop: the owner holds reading (and with it the
// agent, once its pipe is full) while what it made of earlier lines still
// waits to be taken.
class IAcpReadPacer {
 public:
  virtual ~IAcpReadPacer() = default;
  // Completes when the next line may be read, or once `cancel` fired.
  virtual boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel) = 0;
};

class AcpConnection final : private IJsonRpcLinePeer {
 public:
  // The answer to one of the agent's requests: a value is its `result`;
  // none declines the method (-32601); an error answers -32603.
  using ServerRequestHandler =
      std::function<boost::asio::awaitable<Result<std::optional<json::JsonElement>>>(AcpRequest, CancelToken)>;
  using NotificationHandler = std::function<void(const AcpNotification&)>;

  // `child` supplies the two streams. `log_frames` logs every frame in full
  // (cut) at debug level.
  AcpConnection(std::shared_ptr<ManagedChildProcess> child, Logger logger, bool log_frames);
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;
  ~AcpConnection();

  // Sends a request and waits for its response: no time limit; ends with
  // the reply, "cancelled" (nothing is sent to the agent), "disposed" when
  // the conversation ends first, or the write's own failure.
  // `on_written` runs once the line is written.
  boost::asio::awaitable<Result<AcpReply>> RequestAsync(std::string method, std::optional<json::JsonElement> params,
                                                        CancelToken cancel = {},
                                                        std::function<void()> on_written = nullptr);

  // Sends a notification; completes once the line is written.
  boost::asio::awaitable<Result<void>> NotifyAsync(std::string method, std::optional<json::JsonElement> params);

  // The read loop: until the child's output ends or `cancel` fires. Then
  // marks the transport ended and fails what is still pending. Once.
  boost::asio::awaitable<void> RunAsync(CancelToken cancel = {});

  uint64_t AddNotificationHandler(NotificationHandler handler);
  void RemoveNotificationHandler(uint64_t id);
  void SetServerRequestHandler(ServerRequestHandler handler) { server_request_handler_ = std::move(handler); }
  // Asked before each line is read, while it lives.
  void SetReadPacer(std::weak_ptr<IAcpReadPacer> pacer) { read_pacer_ = std::move(pacer); }
  // Runs whenever the transport is marked ended (a failed write, the end of
  // the read loop), before pending requests fail.
  void SetBeforeFaultingPending(std::function<void()> hook) { before_faulting_pending_ = std::move(hook); }
  bool TransportEnded() const { return transport_ended_; }

  // Closes the child's input (after a write under way, for at most 1 s).
  boost::asio::awaitable<void> CloseInputAsync();

  // Once: fails pending requests and closes both streams, which ends the
  // read loop.
  void Dispose();

 private:
  boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> OnNotificationAsync(AcpNotification notification,
                                                           CancelToken cancel) override;
  bool HandlesServerRequests() const override { return static_cast<bool>(server_request_handler_); }
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                      CancelToken cancel) override;
  void OnTransportEnded() override;

  Logger logger_;
  bool transport_ended_ = false;
  std::map<uint64_t, NotificationHandler> notification_handlers_;
  uint64_t next_handler_id_ = 0;
  ServerRequestHandler server_request_handler_;
  std::function<void()> before_faulting_pending_;
  std::weak_ptr<IAcpReadPacer> read_pacer_;
  // Last: it refers to the members above.
  JsonRpcLineChannel channel_;
};

}  // namespace drav
