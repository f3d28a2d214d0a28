#pragma once

// The daemon's end of the JSON-RPC 2.0 conversation with a `codex
// app-server` child: one JSON object per line on the child's standard
// streams. We are the client: our requests carry numeric ids from 1 and wait
// for their responses; the child sends notifications (thread, turn and item
// events), handed to every subscriber, and requests of its own (approval
// questions), answered by one handler. It knows nothing of Codex methods:
// its owners choose methods and params.
//
// Frames are handled strictly one at a time in arrival order on the read
// loop: a subscriber that waits (for room downstream) or a handler that
// waits (for a person) holds up reading, so the child is paced by us.
// Every pending request fails when the read loop ends ("codex app-server
// connection read loop ended with requests still pending.") or the
// connection is disposed; a request sent after the loop ended fails at once.
//
// Loop-only. The connection must outlive its RunAsync and every call on it;
// subscribers and the handler must outlive the connection or unsubscribe.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/logging/log.h"
#include "core/process/managed_child_process.h"
#include "daemon/acp/json_rpc_line_channel.h"

namespace drav {

// Receives each notification of the child, on the read loop, in order; the
// next line is read once this completes. Each subscriber is given the
// notification as its own (the last one the connection's, the others a
// copy), so that a long delta text can be moved on instead of copied.
class ICodexNotificationSubscriber {
 public:
  virtual ~ICodexNotificationSubscriber() = default;
  virtual boost::asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken cancel) = 0;
};

// Answers the child's requests. `request.id` is 0 (the child's own id stays
// in the connection and is echoed in the answer); `request.params` is the
// child's params when it sent any. A value answers with it as "result";
// none declines (-32601 "Method not found: <method>"); an error answers
// -32603 "Internal error".
class ICodexServerRequestHandler {
 public:
  virtual ~ICodexServerRequestHandler() = default;
  virtual boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(
      AcpRequest request, CancelToken cancel) = 0;
  // Whether the owner answers the child's requests at all.
  virtual bool Answers() const { return true; }
};

// The handler of an owner that answers no request of the child (the model
// probe's): each is answered -32601 without being logged.
class DeclinedCodexServerRequests final : public ICodexServerRequestHandler {
 public:
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest,
                                                                                        CancelToken) override {
    co_return std::optional<json::JsonElement>();
  }
  bool Answers() const override { return false; }
};

class CodexAppServerConnection final : private IJsonRpcLinePeer {
 public:
  // `child` carries the conversation on its stdin and stdout; `debug_frames`
  // (DRAV_ACP_DEBUG_FRAMES) logs every line, cut, at debug level.
  CodexAppServerConnection(std::shared_ptr<ManagedChildProcess> child, Logger logger, bool debug_frames,
                           ICodexServerRequestHandler& server_requests);
  CodexAppServerConnection(const CodexAppServerConnection&) = delete;
  CodexAppServerConnection& operator=(const CodexAppServerConnection&) = delete;
  ~CodexAppServerConnection() override;

  // Sends {"id":n,"method":...,"params":...,"jsonrpc":"2.0"} ("params" left
  // out when none) and waits for the response, with no time limit of its
  // own: its result (a JSON null included) or its error object ("error" wins
  // over "result"); "cancelled" when `cancel` fired first (a late response
  // is then dropped); "disposed" naming "CodexAppServerConnection" after
  // disposal or the end of the read loop; or the write's failure.
  boost::asio::awaitable<Result<AcpReply>> RequestAsync(std::string method, std::optional<json::JsonElement> params,
                                                        CancelToken cancel = {});

  // The read loop, started once by the owner after subscribing.
  boost::asio::awaitable<void> RunAsync(CancelToken cancel = {});

  uint64_t Subscribe(ICodexNotificationSubscriber& subscriber);
  void Unsubscribe(uint64_t id);

  // Closes the child's input so that it sees the end of its input, after a
  // write under way (waiting at most 1 s for it).
  boost::asio::awaitable<void> CloseInputAsync();

  // Once: fails pending requests ("Cannot access a disposed object.") and
  // closes both streams, which ends the read loop.
  void Dispose();

 private:
  boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> OnNotificationAsync(AcpNotification notification,
                                                           CancelToken cancel) override;
  bool HandlesServerRequests() const override;
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                      CancelToken cancel) override;
  void OnTransportEnded() override {}

  ICodexServerRequestHandler& server_requests_;
  std::map<uint64_t, ICodexNotificationSubscriber*> subscribers_;
  uint64_t next_subscriber_id_ = 0;
  // Last: it refers to the members above.
  JsonRpcLineChannel channel_;
};

}  // namespace drav
