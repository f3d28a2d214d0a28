/*
 * Joins a JSON-RPC line channel, which does the reading, writing and request matching, to a
 * conversation handler and a read pacer that others own. Outgoing calls pass straight to the
 * channel; while its read loop runs, the channel calls back into the private overrides here, which
 * forward to the handler or pacer. Both are held weakly and locked anew for each callback, so
 * either may go away between frames, and every override has an answer for that case.
 */
#include "daemon/acp/acp_connection.h"

#include <exception>
#include <utility>

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogInboundFrame{2087575987, LogLevel::kDebug, "LogInboundFrame", "ACP <<< {Frame}"};
constexpr LogMessage kLogOutboundFrame{2139880862, LogLevel::kDebug, "LogOutboundFrame", "ACP >>> {Frame}"};
constexpr LogMessage kLogUnparseable{813959386, LogLevel::kDebug, "", "ACP: skipping unparseable line ({Length} chars) {Failure}"};
constexpr LogMessage kLogNonObject{1303223664, LogLevel::kDebug, "", "ACP: skipping non-object frame (kind={Kind})"};
constexpr LogMessage kLogUnrecognized{1970097554, LogLevel::kDebug, "", "ACP: skipping frame with unrecognized shape"};
constexpr LogMessage kLogWrongTyped{
    828972216, LogLevel::kDebug, "",
    "ACP: skipping frame with wrong-typed field (method.kind={MethodKind}, id.kind={IdKind}) {Failure}"};
constexpr LogMessage kLogIdNotIssued{1055511923, LogLevel::kDebug, "",
                                     "ACP: response id is not a numeric value we issued; ignoring"};
constexpr LogMessage kLogNoPending{285317815, LogLevel::kDebug, "", "ACP: no pending request for response id={Id}; ignoring"};
constexpr LogMessage kLogDeclined{
    174913722, LogLevel::kDebug, "",
    "ACP: OnServerRequest handler declined method={Method}; responding -32601 Method not found"};
constexpr LogMessage kLogHandlerFailed{1536173564, LogLevel::kDebug, "",
                                       "ACP: OnServerRequest handler threw for method={Method} {Failure}"};
constexpr LogMessage kLogAnswerWriteFailed{
    1911927529, LogLevel::kDebug, "",
    "ACP: failed to write server-request response for method={Method}; sending internal-error fallback {Failure}"};
constexpr LogMessage kLogFallbackWriteFailed{
    1127027611, LogLevel::kDebug, "",
    "ACP: internal-error fallback response also failed to write for method={Method} {Failure}"};
constexpr LogMessage kLogHookFailed{664395346, LogLevel::kDebug, "",
                                    "ACP: BeforeFaultingPending hook threw; continuing teardown. {Failure}"};

// Gives the shared channel this protocol's own wording and log messages.
const JsonRpcLineTexts kAcpLineTexts{
    .subject = "AcpConnection",
    .duplicate_id_prefix = "Duplicate ACP request id ",
    .loop_ended = "ACP connection read loop ended with requests still pending.",
    .inbound_frame = kLogInboundFrame,
    .outbound_frame = kLogOutboundFrame,
    .unparseable = kLogUnparseable,
    .non_object = kLogNonObject,
    .unrecognized = kLogUnrecognized,
    .wrong_typed = kLogWrongTyped,
    .id_not_issued = kLogIdNotIssued,
    .no_pending = kLogNoPending,
    .declined = kLogDeclined,
    .handler_failed = kLogHandlerFailed,
    .answer_write_failed = kLogAnswerWriteFailed,
    .fallback_write_failed = kLogFallbackWriteFailed,
};

}  // namespace

AcpConnection::AcpConnection(std::shared_ptr<ManagedChildProcess> child, Logger logger, bool log_frames)
    : logger_(logger), channel_(std::move(child), std::move(logger), log_frames, kAcpLineTexts, *this) {}

// Disposing in the body, before any member is destroyed, means that a callback made during the
// teardown still finds the handler and logger in place.
AcpConnection::~AcpConnection() { Dispose(); }

asio::awaitable<Result<AcpReply>> AcpConnection::RequestAsync(std::string method,
                                                              std::optional<JsonElement> params, CancelToken cancel,
                                                              std::function<void()> on_written) {
  co_return co_await channel_.RequestAsync(std::move(method), std::move(params), std::move(cancel),
                                           std::move(on_written));
}

// A notification has no id and gets no reply, so it skips the channel's request matching and is
// written as a plain line. If it can't be serialized, the error is returned and nothing is
// written. The empty token means the caller has no way to cancel the write.
asio::awaitable<Result<void>> AcpConnection::NotifyAsync(std::string method, std::optional<JsonElement> params) {
  AcpNotification notification;
  notification.method = std::move(method);
  notification.params = std::move(params);
  Result<std::string> text = json::Write(notification);
  if (!text) co_return text.error();
  co_return co_await channel_.WriteLineAsync(std::move(*text), CancelToken());
}

asio::awaitable<void> AcpConnection::RunAsync(CancelToken cancel) { co_await channel_.RunAsync(std::move(cancel)); }

asio::awaitable<void> AcpConnection::BeforeNextLineAsync(CancelToken cancel) {
  // The locked pointer lives until the wait is over, so the pacer can't be destroyed in the middle
  // of it. With no pacer, the next line is read at once.
  if (std::shared_ptr<IAcpReadPacer> pacer = read_pacer_.lock()) co_await pacer->BeforeNextLineAsync(cancel);
}

asio::awaitable<Result<void>> AcpConnection::OnNotificationAsync(AcpNotification notification, CancelToken) {
  const std::shared_ptr<IAcpConversationHandler> handler = handler_.lock();
  // Success, not an error: a notification nobody listens for is dropped quietly.
  if (!handler) co_return Result<void>();
  try {
    handler->OnNotification(notification);
  } catch (const std::exception& e) {
    // The throw becomes an error result, so one bad notification costs that frame and not the read
    // loop. A handler throwing std::runtime_error("no id") yields kInvalidOperation with the
    // message "no id". Exceptions not derived from std::exception are not caught here.
    co_return Error::Make(ErrorReason::kInvalidOperation, e.what());
  }
  co_return Result<void>();
}

bool AcpConnection::HandlesServerRequests() const {
  const std::shared_ptr<IAcpConversationHandler> handler = handler_.lock();
  // The handler's own choice counts as well as its presence: a live handler that doesn't answer
  // requests gives the same false as none.
  return handler && handler->AnswersRequests();
}

asio::awaitable<Result<std::optional<JsonElement>>> AcpConnection::OnServerRequestAsync(AcpRequest request,
                                                                                       CancelToken cancel) {
  // Held for the answer: the handler may be let go while it waits.
  const std::shared_ptr<IAcpConversationHandler> handler = handler_.lock();
  // HandlesServerRequests may have said yes and the handler gone since, so this is checked again.
  // The empty optional declines the method (-32601), whereas an error would be answered -32603.
  if (!handler) co_return std::optional<JsonElement>();
  co_return co_await handler->OnRequestAsync(std::move(request), std::move(cancel));
}

void AcpConnection::OnTransportEnded() {
  // Set before the handler is called, so a handler that asks TransportEnded() already sees true,
  // and the mark stays even when there is no handler or it throws.
  transport_ended_ = true;
  const std::shared_ptr<IAcpConversationHandler> handler = handler_.lock();
  if (!handler) return;
  try {
    handler->TransportEnded();
  } catch (const std::exception& e) {
    // Logged and not rethrown, so the caller can go on with the teardown and fail the requests
    // still pending.
    logger_.Log(kLogHookFailed, e.what());
  }
}

asio::awaitable<void> AcpConnection::CloseInputAsync() { co_await channel_.CloseInputAsync(); }

void AcpConnection::Dispose() { channel_.Dispose(); }

}  // namespace drav
