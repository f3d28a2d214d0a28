#pragma once

// The daemon's side of one agent-client-protocol conversation: JSON-RPC 2.0,
// one JSON object per line, over the standard streams of one child. It
// numbers our requests from 1 and matches the responses, sends
// notifications, hands the agent's notifications and requests to its
// handler (writing the request's answer), and fails every request still
// pending when the conversation ends. It knows nothing of sessions:
// methods, params and results belong to the callers.
//
// Loop-only. Frames are dispatched strictly one at a time in arrival order:
// a request handler that waits (for a person, say) holds up reading, so
// every handler must end when the read loop's token is cancelled or the
// connection is disposed. The connection must outlive its RunAsync and every
// call on it.

#include <cstdint>
#include <functional>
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

// What the agent says on a connection: its notifications, its requests,
// and the end of the transport. Called on the loop, one frame at a time.
class IAcpConversationHandler {
 public:
  virtual ~IAcpConversationHandler() = default;
  // One notification; a throw drops the frame as wrong-typed.
  virtual void OnNotification(const AcpNotification& notification) = 0;
  // Whether the agent's requests reach OnRequestAsync; when not, each is
  // answered -32601 "Method not found: <method>".
  virtual bool AnswersRequests() const = 0;
  // The answer to one of the agent's requests: a value is its `result`;
  // none declines the method (-32601); an error answers -32603.
  virtual boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnRequestAsync(AcpRequest request,
                                                                                        CancelToken cancel) = 0;
  // The transport is marked ended (a failed write, the end of the read
  // loop), before pending requests fail. A throw is logged.
  virtual void TransportEnded() = 0;
};

class AcpConnection final : private IJsonRpcLinePeer {
 public:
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

  // Hears the agent while it lives; without one, notifications are dropped
  // and requests answered -32601.
  void SetHandler(std::weak_ptr<IAcpConversationHandler> handler) { handler_ = std::move(handler); }
  // Asked before each line is read, while it lives.
  void SetReadPacer(std::weak_ptr<IAcpReadPacer> pacer) { read_pacer_ = std::move(pacer); }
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
  bool HandlesServerRequests() const override;
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                      CancelToken cancel) override;
  void OnTransportEnded() override;

  Logger logger_;
  bool transport_ended_ = false;
  std::weak_ptr<IAcpConversationHandler> handler_;
  std::weak_ptr<IAcpReadPacer> read_pacer_;
  // Last: it refers to the members above.
  JsonRpcLineChannel channel_;
};

}  // namespace drav
