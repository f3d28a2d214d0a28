#include "daemon/acp/acp_connection.h"

#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/base/utf16_length.h"
#include "core/json/reader.h"
#include "daemon/acp/acp_frame.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr std::chrono::seconds kCloseInputLockWait{1};

constexpr LogMessage kLogInboundFrame{2087575987, LogLevel::kDebug, "LogInboundFrame", "ACP <<< {Frame}"};
constexpr LogMessage kLogOutboundFrame{2139880862, LogLevel::kDebug, "LogOutboundFrame", "ACP >>> {Frame}"};
constexpr LogMessage kLogUnparseable{0, LogLevel::kDebug, "", "ACP: skipping unparseable line ({Length} chars) {Failure}"};
constexpr LogMessage kLogNonObject{0, LogLevel::kDebug, "", "ACP: skipping non-object frame (kind={Kind})"};
constexpr LogMessage kLogUnrecognized{0, LogLevel::kDebug, "", "ACP: skipping frame with unrecognized shape"};
constexpr LogMessage kLogWrongTyped{
    0, LogLevel::kDebug, "",
    "ACP: skipping frame with wrong-typed field (method.kind={MethodKind}, id.kind={IdKind}) {Failure}"};
constexpr LogMessage kLogIdNotIssued{0, LogLevel::kDebug, "",
                                     "ACP: response id is not a numeric value we issued; ignoring"};
constexpr LogMessage kLogNoPending{0, LogLevel::kDebug, "", "ACP: no pending request for response id={Id}; ignoring"};
constexpr LogMessage kLogDeclined{
    0, LogLevel::kDebug, "",
    "ACP: OnServerRequest handler declined method={Method}; responding -32601 Method not found"};
constexpr LogMessage kLogHandlerFailed{0, LogLevel::kDebug, "",
                                       "ACP: OnServerRequest handler threw for method={Method} {Failure}"};
constexpr LogMessage kLogAnswerWriteFailed{
    0, LogLevel::kDebug, "",
    "ACP: failed to write server-request response for method={Method}; sending internal-error fallback {Failure}"};
constexpr LogMessage kLogFallbackWriteFailed{
    0, LogLevel::kDebug, "",
    "ACP: internal-error fallback response also failed to write for method={Method} {Failure}"};
constexpr LogMessage kLogHookFailed{0, LogLevel::kDebug, "",
                                    "ACP: BeforeFaultingPending hook threw; continuing teardown. {Failure}"};

constexpr int32_t kMethodNotFound = -32601;
constexpr int32_t kInternalError = -32603;

// The text of a JSON string element.
std::optional<std::string> StringValue(const JsonElement& element) {
  if (element.kind() != JsonElement::Kind::kString) return std::nullopt;
  json::Reader reader(element.text(), json::ContextOptions());
  if (!reader.Read()) return std::nullopt;
  return std::string(reader.Text());
}

template <class T>
std::optional<T> IntegerValue(const JsonElement& element) {
  if (element.kind() != JsonElement::Kind::kNumber) return std::nullopt;
  const std::string_view text = element.text();
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `method` as the frame carries it: a string, or null for the empty string.
Result<std::string> MethodOf(const JsonElement& method) {
  if (method.kind() == JsonElement::Kind::kNull) return std::string();
  if (std::optional<std::string> text = StringValue(method)) return std::move(*text);
  return Error::Make(reason::kInvalid, "The method is not a string.");
}

// The agent's error object as forgiving as the wire: a code that is not a
// 32-bit number reads 0, a message that is not a string reads empty.
AcpError ReadRpcError(const JsonElement& error) {
  AcpError rpc;
  rpc.message = std::string();
  if (error.kind() != JsonElement::Kind::kObject) return rpc;
  json::Reader reader(error.text(), json::ContextOptions());
  if (!reader.Read()) return rpc;
  while (reader.Read() && reader.token() == json::Token::kPropertyName) {
    const std::string name(reader.Text());
    JsonElement value;
    if (!reader.Read() || !reader.ReadElement(value)) break;
    if (name == "code") {
      rpc.code = IntegerValue<int32_t>(value).value_or(0);
    } else if (name == "message") {
      rpc.message = StringValue(value).value_or(std::string());
    } else if (name == "data") {
      rpc.data = std::move(value);
    }
  }
  return rpc;
}

Error DisposedError(std::string message) {
  Error error = Error::Make(reason::kDisposed, std::move(message));
  error.subject = "AcpConnection";
  return error;
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The answer to one of the agent's requests, composed by hand so that the
// raw id goes back exactly as it came: jsonrpc first, then id, then result
// or error.
std::string AnswerFrame(const JsonElement& raw_id, const std::optional<JsonElement>& result, const AcpError* error) {
  std::string frame = R"({"jsonrpc":"2.0","id":)";
  frame += raw_id.text();
  if (error != nullptr) {
    frame += R"(,"error":)";
    auto text = json::Write(*error);
    frame += text ? *text : R"({"code":-32603,"message":"Internal error"})";
  } else {
    frame += R"(,"result":)";
    frame += result && result->IsDefined() ? result->text() : std::string_view("null");
  }
  frame += '}';
  return frame;
}

AcpError MakeRpcError(int32_t code, std::string message) {
  AcpError error;
  error.code = code;
  error.message = std::move(message);
  return error;
}

}  // namespace

std::string AcpDebugFrameLog::Cap(std::string_view text) {
  const size_t length = Utf16Length(text);
  if (length <= kMaxChars) return std::string(text);
  const std::string_view kept = Utf16Prefix(text, kMaxChars);
  return std::string(kept) + "...[+" + std::to_string(length - Utf16Length(kept)) + " chars truncated]";
}

struct AcpConnection::Waiter {
  explicit Waiter(asio::any_io_executor executor) : done(std::move(executor)) {}
  void Complete(Result<AcpReply> value) {
    if (outcome) return;
    outcome.emplace(std::move(value));
    // Event waiters resume through the executor, never inside this call.
    done.Set();
  }
  Event done;
  std::optional<Result<AcpReply>> outcome;
};

AcpConnection::AcpConnection(std::shared_ptr<ManagedChildProcess> child, Logger logger, bool log_frames)
    : child_(std::move(child)), logger_(std::move(logger)), log_frames_(log_frames) {}

AcpConnection::~AcpConnection() { Dispose(); }

asio::awaitable<Result<AcpReply>> AcpConnection::RequestAsync(std::string method,
                                                              std::optional<JsonElement> params, CancelToken cancel,
                                                              std::function<void()> on_written) {
  const int64_t id = ++next_id_;
  if (pending_.contains(id)) {
    co_return Error::Make(reason::kInvalidOperation,
                          "Duplicate ACP request id " + std::to_string(id) + " — id allocation is broken.");
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  pending_.emplace(id, waiter);
  CancelRegistration on_cancel = cancel.OnCancel([this, id] {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    std::shared_ptr<Waiter> cancelled = found->second;
    pending_.erase(found);
    cancelled->Complete(Error::Cancelled());
  });
  if (waiter->outcome) co_return std::move(*waiter->outcome);

  AcpRequest request;
  request.id = id;
  request.method = std::move(method);
  request.params = std::move(params);
  Result<std::string> text = json::Write(request);
  Result<void> written = text ? co_await WriteFrameAsync(std::move(*text), cancel) : Result<void>(text.error());
  if (written && on_written) {
    try {
      on_written();
    } catch (const std::exception& e) {
      written = Error::Make(reason::kInvalidOperation, e.what());
    }
  }
  if (!written) {
    pending_.erase(id);
    waiter->Complete(Error::Cancelled());
    co_return written.error();
  }
  if (!co_await waiter->done.Wait()) {
    // The awaiting coroutine itself was cancelled.
    pending_.erase(id);
    co_return Error::Cancelled();
  }
  co_return std::move(*waiter->outcome);
}

asio::awaitable<Result<void>> AcpConnection::NotifyAsync(std::string method, std::optional<JsonElement> params) {
  AcpNotification notification;
  notification.method = std::move(method);
  notification.params = std::move(params);
  Result<std::string> text = json::Write(notification);
  if (!text) co_return text.error();
  co_return co_await WriteFrameAsync(std::move(*text), CancelToken());
}

asio::awaitable<Result<void>> AcpConnection::WriteFrameAsync(std::string text, CancelToken cancel) {
  Result<void> written = co_await child_->WriteLineAsync(text, cancel);
  if (!written) {
    if (!cancel.IsCancelled()) MarkTransportEnded();
    co_return written;
  }
  if (log_frames_ && logger_.IsEnabled(LogLevel::kDebug)) logger_.Log(kLogOutboundFrame, AcpDebugFrameLog::Cap(text));
  co_return written;
}

asio::awaitable<void> AcpConnection::RunAsync(CancelToken cancel) {
  if (running_) co_return;
  running_ = true;
  while (!cancel.IsCancelled()) {
    if (std::shared_ptr<IAcpReadPacer> pacer = read_pacer_.lock()) co_await pacer->BeforeNextLineAsync(cancel);
    Result<std::optional<ChildLine>> line = co_await child_->ReadLineAsync(cancel);
    if (!line || !*line) break;
    const ChildLine& read = **line;
    if (read.dropped) {
      // Too long to keep; its length is counted in bytes.
      logger_.Log(kLogUnparseable, read.length, "(over the line limit)");
      continue;
    }
    if (IsBlank(read.text)) continue;
    co_await DispatchLineAsync(read.text, cancel);
  }
  MarkTransportEnded();
  FaultAllPending(DisposedError("ACP connection read loop ended with requests still pending."));
}

asio::awaitable<void> AcpConnection::DispatchLineAsync(const std::string& line, CancelToken cancel) {
  if (log_frames_ && logger_.IsEnabled(LogLevel::kDebug)) logger_.Log(kLogInboundFrame, AcpDebugFrameLog::Cap(line));

  AcpFrame frame = ClassifyAcpFrame(line);
  switch (frame.kind) {
    case AcpFrameKind::kUnparseable:
      logger_.Log(kLogUnparseable, Utf16Length(line), frame.failure);
      co_return;
    case AcpFrameKind::kNonObject:
      logger_.Log(kLogNonObject, frame.value_kind);
      co_return;
    case AcpFrameKind::kUnrecognized:
      logger_.Log(kLogUnrecognized);
      co_return;
    default:
      break;
  }
  auto wrong_typed = [&](std::string_view failure) {
    logger_.Log(kLogWrongTyped, AcpJsonKindName(frame.method), AcpJsonKindName(frame.id), failure);
  };
  if (frame.kind == AcpFrameKind::kResponse) {
    if (frame.id->kind() != JsonElement::Kind::kNumber) {
      wrong_typed("The response id is not a number.");
      co_return;
    }
    HandleResponse(*frame.id, frame.result ? &*frame.result : nullptr, frame.error ? &*frame.error : nullptr);
    co_return;
  }
  Result<std::string> name = MethodOf(*frame.method);
  if (!name) {
    wrong_typed(name.error().message);
    co_return;
  }
  if (frame.kind == AcpFrameKind::kRequest) {
    co_await HandleServerRequestAsync(std::move(*name), std::move(frame.params), std::move(*frame.id), cancel);
    co_return;
  }
  AcpNotification notification;
  notification.method = std::move(*name);
  notification.params = std::move(frame.params);
  // A copy: a handler may add or remove handlers.
  const auto handlers = notification_handlers_;
  for (const auto& [handler_id, handler] : handlers) {
    try {
      handler(notification);
    } catch (const std::exception& e) {
      wrong_typed(e.what());
      co_return;
    }
  }
}
void AcpConnection::HandleResponse(const JsonElement& id, const JsonElement* result, const JsonElement* error) {
  const std::optional<int64_t> number = IntegerValue<int64_t>(id);
  if (!number) {
    logger_.Log(kLogIdNotIssued);
    return;
  }
  auto found = pending_.find(*number);
  if (found == pending_.end()) {
    logger_.Log(kLogNoPending, *number);
    return;
  }
  std::shared_ptr<Waiter> waiter = found->second;
  pending_.erase(found);
  AcpReply reply;
  if (error != nullptr) {
    reply.error = ReadRpcError(*error);
  } else {
    reply.result = *result;
  }
  waiter->Complete(std::move(reply));
}

asio::awaitable<void> AcpConnection::HandleServerRequestAsync(std::string method,
                                                              std::optional<JsonElement> params, JsonElement raw_id,
                                                              CancelToken cancel) {
  std::optional<JsonElement> answer;
  std::optional<AcpError> failure;
  if (!server_request_handler_) {
    failure = MakeRpcError(kMethodNotFound, "Method not found: " + method);
  } else {
    // The agent's raw id never reaches the handler.
    AcpRequest request;
    request.id = 0;
    request.method = method;
    request.params = std::move(params);
    ServerRequestHandler handler = server_request_handler_;
    Result<std::optional<JsonElement>> handled = Error::Make(reason::kInvalidOperation, "no answer");
    try {
      handled = co_await handler(std::move(request), cancel);
    } catch (const std::exception& e) {
      handled = Error::Make(reason::kInvalidOperation, e.what());
    }
    if (!handled) {
      logger_.Log(kLogHandlerFailed, method, handled.error().message);
      failure = MakeRpcError(kInternalError, "Internal error");
    } else if (!*handled) {
      logger_.Log(kLogDeclined, method);
      failure = MakeRpcError(kMethodNotFound, "Method not found: " + method);
    } else {
      answer = std::move(**handled);
    }
  }
  Result<void> written =
      co_await WriteFrameAsync(AnswerFrame(raw_id, answer, failure ? &*failure : nullptr), CancelToken());
  if (written) co_return;
  logger_.Log(kLogAnswerWriteFailed, method, written.error().message);
  const AcpError fallback = MakeRpcError(kInternalError, "Internal error");
  written = co_await WriteFrameAsync(AnswerFrame(raw_id, std::nullopt, &fallback), CancelToken());
  if (!written) logger_.Log(kLogFallbackWriteFailed, method, written.error().message);
}

uint64_t AcpConnection::AddNotificationHandler(NotificationHandler handler) {
  const uint64_t id = ++next_handler_id_;
  notification_handlers_.emplace(id, std::move(handler));
  return id;
}

void AcpConnection::RemoveNotificationHandler(uint64_t id) { notification_handlers_.erase(id); }

void AcpConnection::MarkTransportEnded() {
  transport_ended_ = true;
  if (!before_faulting_pending_) return;
  try {
    before_faulting_pending_();
  } catch (const std::exception& e) {
    logger_.Log(kLogHookFailed, e.what());
  }
}

void AcpConnection::FaultAllPending(const Error& failure) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (auto& [id, waiter] : pending_) waiters.push_back(waiter);
  pending_.clear();
  for (const auto& waiter : waiters) waiter->Complete(failure);
}

asio::awaitable<void> AcpConnection::CloseInputAsync() {
  if (disposed_) co_return;
  co_await child_->CloseInputAsync(kCloseInputLockWait);
  child_->CloseInputNow();
}

void AcpConnection::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  FaultAllPending(DisposedError("Cannot access a disposed object."));
  child_->CloseInputNow();
  child_->CloseOutput();
}

}  // namespace drav
