#include "core/signalr/hub_connection.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/http/url.h"
#include "core/signalr/hub_events.h"
#include "core/signalr/hub_handlers.h"
#include "core/signalr/hub_link.h"
#include "core/signalr/hub_link_opener.h"
#include "core/signalr/hub_protocol.h"
#include "core/signalr/hub_record_buffer.h"
#include "core/signalr/hub_url.h"

namespace drav::signalr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr LogMessage kLogStarting{1056656804, LogLevel::kDebug, "Starting", "Starting hub connection to {Url}"};
constexpr LogMessage kLogConnected{854839136, LogLevel::kInformation, "Connected",
                                   "Hub connection {ConnectionId} established"};
constexpr LogMessage kLogConnectionEnded{457258212, LogLevel::kInformation, "ConnectionEnded",
                                         "Hub connection {ConnectionId} ended: {Reason}"};
constexpr LogMessage kLogIgnoredMessage{6, LogLevel::kDebug, "IgnoredMessage",
                                        "Ignored a {Kind} message for invocation {InvocationId}"};
constexpr LogMessage kLogReconnectFailed{8, LogLevel::kDebug, "ReconnectFailed",
                                         "Reconnect attempt {Attempt} failed: {Reason}"};
constexpr LogMessage kLogResultNotSent{9, LogLevel::kDebug, "ResultNotSent",
                                       "The result of invocation {InvocationId} could not be sent: {Reason}"};
constexpr LogMessage kLogMessageTooLarge{12, LogLevel::kWarning, "MessageTooLarge",
                                         "A message of {Bytes} bytes exceeds the {Limit} bytes one message may take; "
                                         "it was dropped and the connection kept"};
constexpr LogMessage kLogRecordTooLarge{
    13, LogLevel::kWarning, "RecordTooLarge",
    "The server sent a message over the {Limit} bytes one message may take (target '{Target}', invocation "
    "'{InvocationId}'); it was dropped and the connection kept"};
constexpr LogMessage kLogQueueFull{10, LogLevel::kWarning, "QueueFull",
                                   "Hub connection {ConnectionId}: the {Queue} queue reached its limit of {Limit}; "
                                   "ending the connection"};
constexpr LogMessage kLogLifecycleFailed{11, LogLevel::kError, "LifecycleFailed",
                                         "The hub connection's lifecycle failed: {Error}"};

constexpr char kNotActive[] = "The connection is not active; the call cannot be made.";

// Text from the server, fit for one log line.
std::string Outside(std::string_view text) { return EscapeLogText(text); }

}  // namespace

class HubConnection::Impl : public std::enable_shared_from_this<HubConnection::Impl> {
 public:
  Impl(asio::any_io_executor executor, HubConnectionOptions options, Shared<IAccessTokenProvider> access_tokens,
       const Clock& clock)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        clock_(clock),
        opener_(executor_, options_, std::move(access_tokens), clock_),
        done_(std::make_shared<Event>(executor_)) {
    if (!options_.transport) options_.transport = MakeBeastHubTransport();
    done_->Set();
  }

  awaitable<Result<void>> Start(CancelToken cancel) {
    if (state_ != HubConnectionState::kDisconnected) {
      co_return Error::Make(HubReason::kInvalidOperation,
                            "The connection cannot be started unless it is in the Disconnected state.");
    }
    auto self = shared_from_this();
    options_.logger.Log(kLogStarting, MaskUrlForLog(options_.url));
    state_ = HubConnectionState::kConnecting;
    stop_requested_ = false;
    stop_source_ = CancelSource();
    done_ = std::make_shared<Event>(executor_);
    auto link = co_await ConnectUnlessStopped(cancel);
    if (link && stop_requested_) {
      (*link)->End(std::nullopt);
      link = Error::Make(HubReason::kCancelled, "The connection was stopped while it was being started.");
    }
    if (!link) {
      state_ = HubConnectionState::kDisconnected;
      done_->Set();
      co_return link.error();
    }
    Attach(*link);
    Spawn(executor_, "hub connection lifecycle", Lifecycle(self, *link));
    co_return Result<void>();
  }

  awaitable<void> Stop() {
    auto self = shared_from_this();
    if (done_->IsSet()) co_return;
    auto done = done_;
    stop_requested_ = true;
    stop_source_.Cancel();
    if (auto link = link_; link && !link->ended) co_await CloseLink(link);
    co_await done->Wait();
  }

  void Abandon() {
    stop_requested_ = true;
    stop_source_.Cancel();
    if (link_) link_->End(std::nullopt);
  }

  awaitable<Result<std::string>> Invoke(std::string method, HubArguments arguments) {
    auto self = shared_from_this();
    auto link = link_;
    if (state_ != HubConnectionState::kConnected || !link || link->ended) {
      co_return Error::Make(HubReason::kInvalidOperation, kNotActive);
    }
    HubMessage message{.type = MessageType::kInvocation,
                       .invocation_id = std::to_string(++last_invocation_id_),
                       .target = std::move(method),
                       .arguments = std::move(arguments)};
    std::string id = *message.invocation_id;
    auto pending = std::make_shared<PendingInvocation>(executor_);
    link->pending.emplace(id, pending);
    // One wait for the answer, not one for the write and then one for the
    // answer: a round trip wakes the caller once.
    auto queued = Queue(link, WriteHubMessage(message), id);
    if (!queued) {
      link->pending.erase(id);
      co_return queued.error();
    }
    bool completed = co_await pending->done.Wait();
    if (!completed) {
      link->pending.erase(id);
      co_return Error::Make(HubReason::kCancelled, "The invocation was canceled.");
    }
    co_return std::move(*pending->outcome);
  }

  awaitable<Result<void>> Send(std::string method, HubArguments arguments) {
    auto self = shared_from_this();
    auto link = link_;
    if (state_ != HubConnectionState::kConnected || !link || link->ended) {
      co_return Error::Make(HubReason::kInvalidOperation, kNotActive);
    }
    HubMessage message{
        .type = MessageType::kInvocation, .target = std::move(method), .arguments = std::move(arguments)};
    co_return co_await Write(link, WriteHubMessage(message));
  }

  void AddHandler(std::string method, size_t arg_count, HubResultHandler handler, bool own_task) {
    handlers_.Add(std::move(method), arg_count, std::move(handler), own_task);
  }
  void RemoveHandlers(const std::string& method) { handlers_.Remove(method); }

  HubEvents& events() { return events_; }

  HubConnectionState state_ = HubConnectionState::kDisconnected;
  std::string connection_id_;

 private:
  // The one close handshake of `link`: a later caller waits for the first
  // one's. Bounded by kCloseTimeout whatever the socket does (a peer that
  // stopped reading holds a close behind a write that never ends); then the
  // socket is shut hard.
  awaitable<void> CloseLink(std::shared_ptr<HubLink> link) {
    if (!link->closing) {
      link->closing = true;
      Spawn(executor_, "hub close handshake", CloseHandshake(link));
    }
    TimeLimit limit = co_await TimeLimit::Start(clock_, kCloseTimeout, CancelToken());
    co_await link->close_done.Wait(limit.Token());
    link->End(std::nullopt);
  }

  static awaitable<void> CloseHandshake(std::shared_ptr<HubLink> link) {
    co_await link->socket.CloseAsync(kCloseTimeout);
    link->close_done.Set();
  }

  struct ConnectAttempt {
    explicit ConnectAttempt(asio::any_io_executor executor) : done(std::move(executor)) {}
    Event done;
    std::optional<Result<std::shared_ptr<HubLink>>> outcome;
    bool abandoned = false;
  };

  // Connect(), given up at once when the connection is stopped or `cancel`
  // fires: the attempt goes on in the background until its own time-outs
  // end it, and a link it still opens is shut.
  awaitable<Result<std::shared_ptr<HubLink>>> ConnectUnlessStopped(CancelToken cancel) {
    auto attempt = std::make_shared<ConnectAttempt>(executor_);
    Spawn(executor_, "hub connect attempt", RunConnectAttempt(shared_from_this(), attempt));
    CancelSource either = CancelSource::LinkedTo(cancel);
    CancelRegistration on_stop = stop_source_.Token().OnCancel([&either] { either.Cancel(); });
    if (!co_await attempt->done.Wait(either.Token())) {
      attempt->abandoned = true;
      co_return Error::Make(HubReason::kCancelled, "The connection was stopped while it was being started.");
    }
    co_return std::move(*attempt->outcome);
  }

  static awaitable<void> RunConnectAttempt(std::shared_ptr<Impl> self, std::shared_ptr<ConnectAttempt> attempt) {
    auto link = co_await self->Connect();
    if (link && attempt->abandoned) (*link)->End(std::nullopt);
    attempt->outcome = std::move(link);
    attempt->done.Set();
  }

  // Negotiates and opens one WebSocket, through the handshake.
  awaitable<Result<std::shared_ptr<HubLink>>> Connect() {
    auto negotiated = co_await opener_.NegotiateAsync();
    if (!negotiated) co_return negotiated.error();
    if (stop_requested_) co_return Error::Make(HubReason::kCancelled, "The connection was stopped.");
    co_return co_await opener_.OpenAsync(std::move(*negotiated));
  }

  void Attach(const std::shared_ptr<HubLink>& link) {
    link_ = link;
    connection_id_ = link->connection_id;
    link->attached_at = link->last_received = clock_.SteadyNow();
    link->writer->MarkSent(link->attached_at);
    state_ = HubConnectionState::kConnected;
    events_.RaiseConnected(connection_id_);
    options_.logger.Log(kLogConnected, Outside(link->connection_id));
    Spawn(executor_, "hub dispatch", Dispatch(shared_from_this(), link));
  }

  // A failure inside ends the connection as a close with that error, so that
  // Stop() and the Closed event still come.
  static awaitable<void> Lifecycle(std::shared_ptr<Impl> self, std::shared_ptr<HubLink> link) {
    std::string failure;
    try {
      co_await self->RunLinks(self, link);
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    self->options_.logger.Log(kLogLifecycleFailed, failure);
    if (self->link_) self->link_->End(std::nullopt);
    self->link_.reset();
    self->connection_id_.clear();
    if (!self->done_->IsSet()) self->Close(Error::Make(HubReason::kTransport, failure));
  }

  awaitable<void> RunLinks(std::shared_ptr<Impl> self, std::shared_ptr<HubLink> link) {
    // Ladder steps walked by the reconnects whose connections were lost
    // before they stayed up options_.stable_connection: the next loss goes
    // on from there, so a server that accepts and then drops every
    // connection is not reconnected at the first step's pace forever.
    int64_t earlier_steps = 0;
    int64_t walked = 0;  // steps of the reconnect that brought `link`
    for (;;) {
      co_await self->Run(link);
      const bool stayed = self->clock_.SteadyNow() - link->attached_at >= self->options_.stable_connection;
      earlier_steps = stayed ? 0 : earlier_steps + walked;
      self->link_.reset();
      self->connection_id_.clear();
      self->options_.logger.Log(kLogConnectionEnded, Outside(link->connection_id),
                                link->reason ? Outside(link->reason->message) : "closed without an error");
      std::optional<Error> reason = link->reason;
      bool may_reconnect =
          !self->stop_requested_ && self->options_.reconnect_policy && (!link->close_message || link->allow_reconnect);
      if (!may_reconnect) {
        self->Close(self->stop_requested_ ? std::nullopt : reason);
        co_return;
      }
      auto next = co_await self->Reconnect(reason, earlier_steps, walked);
      if (!next) {
        self->Close(self->stop_requested_ ? std::nullopt : std::optional<Error>(next.error()));
        co_return;
      }
      link = *next;
    }
  }

  // Retries until connected, the policy gives up (its last reason comes
  // back) or the connection is stopped.
  // `walked` gets the number of ladder steps waited (one per attempt).
  awaitable<Result<std::shared_ptr<HubLink>>> Reconnect(std::optional<Error> reason, int64_t earlier_steps,
                                                        int64_t& walked) {
    state_ = HubConnectionState::kReconnecting;
    events_.RaiseReconnecting(reason);
    auto began = clock_.SteadyNow();
    for (int64_t retries = 0;; ++retries) {
      RetryContext context{retries, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - began),
                           reason, earlier_steps};
      std::optional<std::chrono::milliseconds> delay = options_.reconnect_policy->NextRetryDelay(context);
      if (!delay || stop_requested_) break;
      walked = retries + 1;
      co_await clock_.Wait(*delay, stop_source_.Token());
      if (stop_requested_) break;
      auto link = co_await ConnectUnlessStopped(CancelToken());
      if (link && stop_requested_) (*link)->End(std::nullopt);
      if (stop_requested_) break;
      if (link) {
        Attach(*link);
        events_.RaiseReconnected(connection_id_);
        co_return *link;
      }
      options_.logger.Log(kLogReconnectFailed, retries + 1, Outside(link.error().message));
      reason = link.error();
    }
    if (reason) co_return *reason;
    co_return Error::Make(HubReason::kCancelled, "Reconnecting ended.");
  }

  void Close(std::optional<Error> reason) {
    state_ = HubConnectionState::kDisconnected;
    events_.RaiseClosed(reason);
    done_->Set();
  }

  awaitable<void> Run(std::shared_ptr<HubLink> link) {
    auto loops = Receive(link) || KeepAlive(link);
    co_await std::move(loops);
    link->End(Error::Make(HubReason::kTransport, "The connection ended."));
  }

  awaitable<void> Receive(std::shared_ptr<HubLink> link) {
    while (!link->ended) {
      // The buffer may already hold records that came with the handshake.
      for (std::string& record : link->records.TakeRecords()) {
        auto message = ParseHubMessage(record);
        if (!message) {
          link->End(message.error());
          co_return;
        }
        if (*message) Handle(*link, std::move(**message));
        if (link->ended) co_return;
        if (link->close_message) {
          ResumeAnswered(link);
          co_await CloseLink(link);
          co_return;
        }
      }
      ResumeAnswered(link);
      if (link->ended) co_return;
      auto frame = co_await link->socket.ReadAsync();
      if (!frame) {
        link->End(frame.error());
        co_return;
      }
      link->last_received = clock_.SteadyNow();
      link->writer->NoteLaterTurn();
      for (const SkippedRecord& skipped : link->records.Append(std::move(*frame))) RefuseOversized(link, skipped);
    }
  }

  // The callers of the invocations the last message answered resume here,
  // inside the reader, once it holds nothing of that message: a round trip
  // then wakes its caller with no pass through the loop's queue, whose next
  // turn would begin with a poll that finds nothing. What they queue while
  // they run leaves together once the last is done, in one frame the socket
  // takes in the call where it can, before the reader waits again: a batch
  // of invocations made by resumed callers is one write, as is a lone one.
  void ResumeAnswered(const std::shared_ptr<HubLink>& link) {
    if (link->answered.empty()) return;
    link->writer->Hold();
    link->resuming.swap(link->answered);
    for (auto& invocation : link->resuming) invocation->done.SetAndResumeHere();
    link->resuming.clear();
    link->writer->SendHeld();
  }

  // A record over kMaxHubRecordBytes, known by its head: a server invocation
  // it was is answered with an error, an answer to one of ours fails that
  // call; the connection goes on.
  void RefuseOversized(const std::shared_ptr<HubLink>& link, const SkippedRecord& skipped) {
    const HubRecordHead record = ReadHubRecordHead(skipped.head, KeptEnd(skipped.end));
    const std::string id = record.invocation_id.value_or("");
    options_.logger.Log(kLogRecordTooLarge, kMaxHubRecordBytes, Outside(record.target.value_or("")), Outside(id));
    if (!record.invocation_id) return;
    const std::string refusal = "The message exceeds the " + std::to_string(kMaxHubRecordBytes) +
                                " bytes one message may take; it was dropped.";
    if (record.type == static_cast<int64_t>(MessageType::kCompletion)) {
      link->Answer(id, Error::Make(HubReason::kTooLarge, refusal));
      return;
    }
    if (record.type && record.type != static_cast<int64_t>(MessageType::kInvocation)) return;
    HubMessage completion{.type = MessageType::kCompletion, .invocation_id = id, .error = refusal};
    (void)Enqueue(*link, WriteHubMessage(completion));
  }

  void Handle(HubLink& link, HubMessage message) {
    switch (message.type) {
      case MessageType::kInvocation:
        if (link.invocations.size() >= options_.max_queued_invocations) {
          QueueFull(link, "incoming invocation", std::to_string(options_.max_queued_invocations) + " messages");
          break;
        }
        link.invocations.push_back(std::move(message));
        link.dispatch_wake.Set();
        break;
      case MessageType::kCompletion: {
        if (!link.AnswerAfterRead(message)) {
          options_.logger.Log(kLogIgnoredMessage, "completion", Outside(*message.invocation_id));
        }
        break;
      }
      case MessageType::kStreamItem:
        // Only answers to a stream request carry items, and this client
        // makes none: an item for a plain invocation fails it.
        if (!link.Answer(*message.invocation_id,
                         Error::Make(HubReason::kProtocol, "A stream item came for a non-streaming invocation."))) {
          options_.logger.Log(kLogIgnoredMessage, "stream item", Outside(*message.invocation_id));
        }
        break;
      case MessageType::kStreamInvocation:
      case MessageType::kCancelInvocation:
        options_.logger.Log(kLogIgnoredMessage, message.type == MessageType::kCancelInvocation ? "cancel" : "stream",
                            Outside(message.invocation_id.value_or("")));
        break;
      case MessageType::kPing:
        break;
      case MessageType::kClose:
        link.close_message = true;
        link.allow_reconnect = message.allow_reconnect;
        if (message.error) link.reason = Error::Make(HubReason::kTransport, *message.error);
        break;
    }
  }

  // Sends a ping when nothing was sent for the keep-alive interval, and ends
  // the link when nothing came for the server time-out.
  awaitable<void> KeepAlive(std::shared_ptr<HubLink> link) {
    static const std::string kPing = WriteHubMessage(HubMessage{.type = MessageType::kPing});
    while (!link->ended) {
      auto now = clock_.SteadyNow();
      auto timeout_at = link->last_received + options_.server_timeout;
      auto ping_at = link->writer->last_sent() + options_.keep_alive_interval;
      if (now >= timeout_at) {
        link->End(
            Error::Make(HubReason::kTimeout, "Server timeout elapsed without receiving a message from the server."));
        co_return;
      }
      if (now >= ping_at) {
        link->writer->MarkSent(now);  // one ping per interval, even while it is queued
        Enqueue(*link, kPing);
        continue;
      }
      if (!co_await clock_.WaitUntil(std::min(timeout_at, ping_at))) co_return;
    }
  }

  // Ends `link` because one of its queues is full: a peer that stops reading
  // (or floods us) must not grow our memory without bound.
  void QueueFull(HubLink& link, std::string_view queue, const std::string& limit) {
    options_.logger.Log(kLogQueueFull, Outside(link.connection_id), queue, limit);
    link.End(
        Error::Make(HubReason::kTransport, "The " + std::string(queue) + " queue reached its limit of " + limit + "."));
  }

  // The most one message may take: what the queue holds and what the peer
  // accepts as one record. A larger one can never be sent.
  size_t MaxMessageBytes() const { return std::min(options_.max_queued_write_bytes, kMaxHubRecordBytes); }

  // None when the queue is full; the link has then ended (see
  // HubWriter::Enqueue).
  std::shared_ptr<QueuedWrite> Enqueue(HubLink& link, std::string text, std::string invocation_id = {}) {
    auto write = link.writer->Enqueue(std::move(text), std::move(invocation_id));
    if (!write) QueueFull(link, "outgoing", std::to_string(options_.max_queued_write_bytes) + " bytes");
    return write;
  }

  // Queues a message for the writer, or refuses it.
  Result<std::shared_ptr<QueuedWrite>> Queue(const std::shared_ptr<HubLink>& link, std::string text,
                                             std::string invocation_id = {}) {
    if (link->ended) return Error::Make(HubReason::kCancelled, kLinkLost);
    // Refused alone: one message that no queue or peer would take says
    // nothing about the connection, and sending it again cannot help.
    if (text.size() > MaxMessageBytes()) {
      options_.logger.Log(kLogMessageTooLarge, text.size(), MaxMessageBytes());
      return Error::Make(HubReason::kTooLarge, "The message of " + std::to_string(text.size()) + " bytes exceeds the " +
                                                   std::to_string(MaxMessageBytes()) +
                                                   " bytes one message may take; it was not sent.");
    }
    auto write = Enqueue(*link, std::move(text), std::move(invocation_id));
    if (!write) return Error::Make(HubReason::kCancelled, kLinkLost);
    return write;
  }

  awaitable<Result<void>> Write(std::shared_ptr<HubLink> link, std::string text) {
    auto queued = Queue(link, std::move(text));
    if (!queued) co_return queued.error();
    auto write = std::move(*queued);
    if (!write->done.IsSet()) {
      if (!co_await write->done.Wait()) co_return Error::Make(HubReason::kCancelled, "The send was canceled.");
      link->writer->NoteLaterTurn();  // back in a later turn
    }
    co_return write->result;
  }

  // Runs the handlers of server invocations one after another, in order.
  static awaitable<void> Dispatch(std::shared_ptr<Impl> self, std::shared_ptr<HubLink> link) {
    for (;;) {
      if (link->invocations.empty()) {
        if (link->ended) co_return;
        link->dispatch_wake.Reset();
        if (!co_await link->dispatch_wake.Wait()) co_return;
        continue;
      }
      HubMessage message = std::move(link->invocations.front());
      link->invocations.pop_front();
      if (self->handlers_.RunsOnOwnTask(message)) {
        Spawn(self->executor_, "hub handler",
              [](std::shared_ptr<Impl> self, std::shared_ptr<HubLink> link, HubMessage message) -> awaitable<void> {
                co_await self->RunHandlers(std::move(link), std::move(message));
              }(self, link, std::move(message)));
        continue;
      }
      co_await self->RunHandlers(link, std::move(message));
    }
  }

  awaitable<void> RunHandlers(std::shared_ptr<HubLink> link, HubMessage message) {
    HubMessage completion = co_await handlers_.Run(message);
    if (!message.invocation_id) co_return;
    auto sent = co_await Write(link, WriteHubMessage(completion));
    if (!sent) options_.logger.Log(kLogResultNotSent, Outside(*message.invocation_id), sent.error().message);
  }

  asio::any_io_executor executor_;
  HubConnectionOptions options_;
  const Clock& clock_;
  HubLinkOpener opener_;
  HubHandlers handlers_{options_.logger};
  HubEvents events_{options_.logger};
  std::shared_ptr<HubLink> link_;
  CancelSource stop_source_;
  std::shared_ptr<Event> done_;  // set while the connection is Disconnected
  bool stop_requested_ = false;
  uint64_t last_invocation_id_ = 0;
};

HubConnection::HubConnection(asio::any_io_executor executor, HubConnectionOptions options,
                             Shared<IAccessTokenProvider> access_tokens, const Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(access_tokens), clock)) {}

HubConnection::~HubConnection() { impl_->Abandon(); }

awaitable<Result<void>> HubConnection::StartAsync(CancelToken cancel) { return impl_->Start(std::move(cancel)); }
awaitable<void> HubConnection::StopAsync() { return impl_->Stop(); }

awaitable<Result<std::string>> HubConnection::InvokeAsync(std::string method, HubArguments arguments) {
  return impl_->Invoke(std::move(method), std::move(arguments));
}

awaitable<Result<void>> HubConnection::SendAsync(std::string method, HubArguments arguments) {
  return impl_->Send(std::move(method), std::move(arguments));
}

void HubConnection::AddHandler(std::string method, size_t arg_count, HubResultHandler handler, bool own_task) {
  impl_->AddHandler(std::move(method), arg_count, std::move(handler), own_task);
}

HubResultHandler HubConnection::WrapSync(HubSyncHandler handler) {
  return [handler = std::move(handler)](HubArguments arguments) -> awaitable<Result<std::string>> {
    handler(std::move(arguments));
    co_return "null";
  };
}

HubResultHandler HubConnection::WrapValue(HubHandler handler) {
  return [handler = std::move(handler)](HubArguments arguments) -> awaitable<Result<std::string>> {
    co_return co_await handler(std::move(arguments));
  };
}

void HubConnection::Remove(const std::string& method) { impl_->RemoveHandlers(method); }

void HubConnection::OnReconnecting(std::function<void(const std::optional<Error>&)> callback) {
  impl_->events().OnReconnecting(std::move(callback));
}
void HubConnection::OnConnected(std::function<void(const std::string&)> callback) {
  impl_->events().OnConnected(std::move(callback));
}
void HubConnection::OnReconnected(std::function<void(const std::string&)> callback) {
  impl_->events().OnReconnected(std::move(callback));
}
void HubConnection::OnClosed(std::function<void(const std::optional<Error>&)> callback) {
  impl_->events().OnClosed(std::move(callback));
}

HubConnectionState HubConnection::state() const { return impl_->state_; }
const std::string& HubConnection::connection_id() const { return impl_->connection_id_; }

std::string_view HubConnectionStateName(HubConnectionState state) {
  switch (state) {
    case HubConnectionState::kDisconnected:
      return "Disconnected";
    case HubConnectionState::kConnecting:
      return "Connecting";
    case HubConnectionState::kConnected:
      return "Connected";
    case HubConnectionState::kReconnecting:
      return "Reconnecting";
  }
  return "Unknown";
}

}  // namespace drav::signalr
