/*
 * Ties a JSON-RPC line channel to a codex app-server child: it supplies the texts and log messages
 * and acts as the peer the channel calls back. Requests go straight out through the channel.
 * Notifications come back through OnNotificationAsync, which passes them to the subscribers one
 * after another, and the child's requests go to the single handler given at construction. The
 * subscriber map is state of its own, and a delivery checks it again before each call because
 * subscribers may change it meanwhile.
 */
#include "daemon/vendors/codex/codex_app_server_connection.h"

#include <exception>
#include <utility>
#include <vector>

#include "daemon/vendors/codex/codex_notification_mapper.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogCodexInboundFrame{1706202141, LogLevel::kDebug, "LogInboundFrame", "app-server <<< {Frame}"};
constexpr LogMessage kLogCodexOutboundFrame{1706202142, LogLevel::kDebug, "LogOutboundFrame",
                                            "app-server >>> {Frame}"};
constexpr LogMessage kLogCodexUnparseable{1983839865, LogLevel::kDebug, "",
                                          "app-server: skipping unparseable line ({Length} chars)"};
constexpr LogMessage kLogCodexNonObject{302002219, LogLevel::kDebug, "", "app-server: skipping non-object frame (kind={Kind})"};
constexpr LogMessage kLogCodexUnrecognized{407562387, LogLevel::kDebug, "", "app-server: skipping frame with unrecognized shape"};
constexpr LogMessage kLogCodexWrongTyped{
    780785898, LogLevel::kDebug, "",
    "app-server: skipping frame with wrong-typed field (method.kind={MethodKind}, id.kind={IdKind})"};
constexpr LogMessage kLogCodexIdNotIssued{293704598, LogLevel::kDebug, "",
                                          "app-server: response id is not a numeric value we issued; ignoring"};
constexpr LogMessage kLogCodexNoPending{1766996617, LogLevel::kDebug, "",
                                        "app-server: no pending request for response id={Id}; ignoring"};
constexpr LogMessage kLogCodexDeclined{
    1121067206, LogLevel::kDebug, "",
    "app-server: OnServerRequest handler declined method={Method}; responding -32601 Method not found"};
constexpr LogMessage kLogCodexHandlerFailed{901087123, LogLevel::kDebug, "",
                                            "app-server: OnServerRequest handler threw for method={Method}"};
constexpr LogMessage kLogCodexAnswerWriteFailed{
    1397925441, LogLevel::kDebug, "",
    "app-server: failed to write server-request response (method.kind={Kind}); sending internal-error fallback"};
constexpr LogMessage kLogCodexFallbackWriteFailed{
    2085198312, LogLevel::kDebug, "",
    "app-server: internal-error fallback response also failed to write (method.kind={Kind})"};
constexpr LogMessage kLogCodexNonStringMethod{
    1800518237, LogLevel::kDebug, "",
    "app-server: inbound server request with non-string method (kind={Kind}); responding -32600"};

// The subject is the name a "disposed" error carries; the rest are the wordings of the channel's
// failures and log lines. The table has static storage, so it outlives any connection that refers
// to it.
const JsonRpcLineTexts kCodexLineTexts{
    .subject = "CodexAppServerConnection",
    .duplicate_id_prefix = "Duplicate app-server request id ",
    .loop_ended = "codex app-server connection read loop ended with requests still pending.",
    .inbound_frame = kLogCodexInboundFrame,
    .outbound_frame = kLogCodexOutboundFrame,
    .unparseable = kLogCodexUnparseable,
    .non_object = kLogCodexNonObject,
    .unrecognized = kLogCodexUnrecognized,
    .wrong_typed = kLogCodexWrongTyped,
    .id_not_issued = kLogCodexIdNotIssued,
    .no_pending = kLogCodexNoPending,
    .declined = kLogCodexDeclined,
    .handler_failed = kLogCodexHandlerFailed,
    .answer_write_failed = kLogCodexAnswerWriteFailed,
    .fallback_write_failed = kLogCodexFallbackWriteFailed,
    .non_string_method = &kLogCodexNonStringMethod,
    .write_failures_name_method_kind = true,
    // The text of a delta, which may be long, is read once.
    .params_text_member = CodexNotificationMapper::kDeltaMember,
};

}  // namespace

// The channel receives this object as its peer while the object is still being built. Members are
// built in declaration order and destroyed in reverse, so the subscriber map exists before the
// channel does and goes away after it.
CodexAppServerConnection::CodexAppServerConnection(std::shared_ptr<ManagedChildProcess> child, Logger logger,
                                                   bool debug_frames, ICodexServerRequestHandler& server_requests)
    : server_requests_(server_requests),
      channel_(std::move(child), std::move(logger), debug_frames, kCodexLineTexts, *this) {}

// An owner may have called Dispose already, as CodexAppServerLink::TeardownAsync does, so this can
// be the second call.
CodexAppServerConnection::~CodexAppServerConnection() { Dispose(); }

asio::awaitable<Result<AcpReply>> CodexAppServerConnection::RequestAsync(std::string method,
                                                                         std::optional<JsonElement> params,
                                                                         CancelToken cancel) {
  co_return co_await channel_.RequestAsync(std::move(method), std::move(params), std::move(cancel), nullptr);
}

// Completes when the read loop has ended; CodexAppServerLink::RunConnectionAsync takes that as the
// end of the connection.
asio::awaitable<void> CodexAppServerConnection::RunAsync(CancelToken cancel) {
  co_await channel_.RunAsync(std::move(cancel));
}

uint64_t CodexAppServerConnection::Subscribe(ICodexNotificationSubscriber& subscriber) {
  // Ids start at 1 and are not reused, so 0 can stand for "not subscribed" and an id still in the
  // map means the same subscription as before.
  const uint64_t id = ++next_subscriber_id_;
  subscribers_.emplace(id, &subscriber);
  return id;
}

// An id that is unknown or already removed is ignored.
void CodexAppServerConnection::Unsubscribe(uint64_t id) { subscribers_.erase(id); }

// Adds no wait of its own: reading is held up by the awaits in OnNotificationAsync and
// OnServerRequestAsync instead.
asio::awaitable<void> CodexAppServerConnection::BeforeNextLineAsync(CancelToken) { co_return; }

// Delivers in ascending id order, which is the order of subscription, and waits for each
// subscriber before calling the next.
asio::awaitable<Result<void>> CodexAppServerConnection::OnNotificationAsync(AcpNotification notification,
                                                                            CancelToken cancel) {
  // A copy: a subscriber may subscribe or unsubscribe while it runs.
  const std::vector<std::pair<uint64_t, ICodexNotificationSubscriber*>> subscribers(subscribers_.begin(),
                                                                                   subscribers_.end());
  for (size_t i = 0; i < subscribers.size(); ++i) {
    const auto& [id, subscriber] = subscribers[i];
    // An earlier subscriber may have removed this one while it ran, and the copied pointer may
    // then be dangling; the live map decides. A subscriber added during the round is not in the
    // copy and gets its first notification with the next frame.
    if (!subscribers_.contains(id)) continue;
    // With three subscribers the first two get copies and the third the original. Moving any
    // sooner would leave the later ones an emptied notification.
    AcpNotification given = i + 1 == subscribers.size() ? std::move(notification) : notification;
    try {
      co_await subscriber->OnNotificationAsync(std::move(given), cancel);
    } catch (const std::exception& e) {
      // The exception becomes an error result for the channel, and the subscribers after this one
      // do not get the notification.
      co_return Error::Make(ErrorReason::kInvalidOperation, e.what());
    }
  }
  co_return Result<void>();
}

// False for DeclinedCodexServerRequests, which is how the channel learns that there is no handler
// worth calling.
bool CodexAppServerConnection::HandlesServerRequests() const {
  return server_requests_.Answers();
}

asio::awaitable<Result<std::optional<JsonElement>>> CodexAppServerConnection::OnServerRequestAsync(
    AcpRequest request, CancelToken cancel) {
  // The three outcomes (value, none, error) pass through unchanged; turning them into an answer to
  // the child is the channel's work.
  co_return co_await server_requests_.OnServerRequestAsync(std::move(request), std::move(cancel));
}

asio::awaitable<void> CodexAppServerConnection::CloseInputAsync() { co_await channel_.CloseInputAsync(); }

void CodexAppServerConnection::Dispose() { channel_.Dispose(); }

}  // namespace drav
