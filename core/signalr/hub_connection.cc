#include "core/signalr/hub_connection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/http/url.h"
#include "core/process/heap_memory.h"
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
constexpr LogMessage kLogNoHandler{4, LogLevel::kWarning, "NoHandler",
                                   "No client method with the name '{Method}' and {Count} arguments found"};
constexpr LogMessage kLogHandlerFailed{5, LogLevel::kError, "HandlerFailed",
                                       "A handler of client method '{Method}' failed: {Error}"};
constexpr LogMessage kLogIgnoredMessage{6, LogLevel::kDebug, "IgnoredMessage",
                                        "Ignored a {Kind} message for invocation {InvocationId}"};
constexpr LogMessage kLogCallbackFailed{7, LogLevel::kError, "CallbackFailed", "A {Event} callback failed: {Error}"};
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
constexpr char kLost[] = "Invocation canceled due to the underlying connection being closed.";
constexpr char kNoClientResult[] = "Client didn't provide a result.";

// Text from the server, fit for one log line.
std::string Outside(std::string_view text) { return EscapeLogText(text); }

struct PendingInvocation {
  explicit PendingInvocation(asio::any_io_executor executor) : done(std::move(executor)) {}
  Event done;
  std::optional<Result<std::string>> outcome;
};

// The most the client puts in one WebSocket frame when it sends several
// queued messages together.
constexpr size_t kMaxCoalescedFrameBytes = 32 * 1024;
// Bytes sent after which the write queue running empty counts as the end of
// a burst (terminal output, transcript lines, ACP updates), whose freed
// buffers are then given back to the system. Lower, a steady trickle of
// output would walk the heap every few messages.
constexpr size_t kReleaseHeapAfterBytes = 4 * 1024 * 1024;

// How a writer task begins (see Enqueue): with the queue's head at once,
// after the rest of a head the socket took whole in the call, or at the end
// of the loop's turn, so that what else the turn queues leaves with it.
enum class WriterStart { kNow, kAfterTheHead, kAtTheEndOfTheTurn };

struct QueuedWrite {
  QueuedWrite(std::string message, asio::any_io_executor executor) : text(std::move(message)), done(executor) {}
  std::string text;
  Event done;
  Result<void> result;
  // The invocation this message asks for, whose caller waits for its answer
  // rather than for the write: a failed write answers it. Empty for others.
  std::string invocation_id;
};

// One negotiated WebSocket, from the handshake until it ends.
struct Link {
  Link(asio::any_io_executor executor, std::unique_ptr<HubSocket> s, std::string id)
      : socket(std::move(s)), connection_id(std::move(id)), dispatch_wake(executor), close_done(executor) {}

  std::unique_ptr<HubSocket> socket;
  std::string connection_id;
  HubRecordBuffer records{kMaxHubRecordBytes};
  Clock::SteadyTime last_received{};
  Clock::SteadyTime last_sent{};
  std::map<std::string, std::shared_ptr<PendingInvocation>> pending;
  // Answered by the message just read; their callers resume once the reader
  // is done with it (ResumeAnswered).
  std::vector<std::shared_ptr<PendingInvocation>> answered;
  std::deque<std::shared_ptr<QueuedWrite>> writes;
  size_t queued_write_bytes = 0;
  size_t written_since_release = 0;  // bytes sent since the freed heap was last given back
  bool writing = false;              // a writer task is sending `writes`, or they are held
  // The reader is resuming answered callers (ResumeAnswered): what they
  // queue is held while they run, and leaves together once they are done.
  bool resuming = false;
  bool held = false;  // messages wait for the resumed callers to be done
  // A message went out at once, and no later turn has shown since (a message
  // coming in, a writer that waited, a sender back from its wait): the next
  // waits for the end of the loop's turn, so that a burst leaves together.
  bool sent_at_once = false;
  std::deque<HubMessage> invocations;  // server invocations waiting for their handlers
  Event dispatch_wake;
  bool closing = false;  // the one close handshake has begun
  Event close_done;
  Clock::SteadyTime attached_at{};
  bool ended = false;
  bool close_message = false;  // the server sent Close
  bool allow_reconnect = false;
  std::optional<Error> reason;  // why it ended

  void End(std::optional<Error> why) {
    if (ended) return;
    ended = true;
    if (!reason) reason = std::move(why);
    socket->Abort();
    for (auto& [id, invocation] : pending) {
      invocation->outcome = Error::Make(HubReason::kCancelled, kLost);
      invocation->done.Set();
    }
    pending.clear();
    for (auto& invocation : std::exchange(answered, {})) invocation->done.Set();
    for (auto& write : writes) {
      write->result = Error::Make(HubReason::kCancelled, kLost);
      write->done.Set();
    }
    writes.clear();
    queued_write_bytes = 0;
    dispatch_wake.Set();
  }
};

struct Registration {
  size_t arg_count;
  HubResultHandler handler;
  bool own_task = false;
};

}  // namespace

class HubConnection::Impl : public std::enable_shared_from_this<HubConnection::Impl> {
 public:
  Impl(asio::any_io_executor executor, HubConnectionOptions options, Shared<IAccessTokenProvider> access_tokens,
       const Clock& clock)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        access_tokens_(std::move(access_tokens)),
        clock_(clock),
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
    handlers_[std::move(method)].push_back(Registration{arg_count, std::move(handler), own_task});
  }
  void RemoveHandlers(const std::string& method) { handlers_.erase(method); }

  std::vector<std::function<void(const std::optional<Error>&)>> reconnecting_;
  std::vector<std::function<void(const std::string&)>> connected_;
  std::vector<std::function<void(const std::string&)>> reconnected_;
  std::vector<std::function<void(const std::optional<Error>&)>> closed_;

  HubConnectionState state_ = HubConnectionState::kDisconnected;
  std::string connection_id_;

 private:
  // The one close handshake of `link`: a later caller waits for the first
  // one's. Bounded by kCloseTimeout whatever the socket does (a peer that
  // stopped reading holds a close behind a write that never ends); then the
  // socket is shut hard.
  awaitable<void> CloseLink(std::shared_ptr<Link> link) {
    if (!link->closing) {
      link->closing = true;
      Spawn(executor_, "hub close handshake", CloseHandshake(link));
    }
    TimeLimit limit = co_await TimeLimit::Start(clock_, kCloseTimeout, CancelToken());
    co_await link->close_done.Wait(limit.Token());
    link->End(std::nullopt);
  }

  static awaitable<void> CloseHandshake(std::shared_ptr<Link> link) {
    co_await link->socket->CloseAsync(kCloseTimeout);
    link->close_done.Set();
  }

  struct ConnectAttempt {
    explicit ConnectAttempt(asio::any_io_executor executor) : done(std::move(executor)) {}
    Event done;
    std::optional<Result<std::shared_ptr<Link>>> outcome;
    bool abandoned = false;
  };

  // Connect(), given up at once when the connection is stopped or `cancel`
  // fires: the attempt goes on in the background until its own time-outs
  // end it, and a link it still opens is shut.
  awaitable<Result<std::shared_ptr<Link>>> ConnectUnlessStopped(CancelToken cancel) {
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
  awaitable<Result<std::shared_ptr<Link>>> Connect() {
    HubHeaders headers = co_await Headers();
    auto answer =
        co_await options_.transport->PostAsync(NegotiateUrl(options_.url), headers, options_.transport_timeout);
    if (!answer) co_return answer.error();
    if (answer->status < 200 || answer->status > 299) {
      Error refused =
          Error::Make(HubReason::kTransport,
                      "Response status code does not indicate success: " + std::to_string(answer->status) + ".");
      refused.http_status = answer->status;
      co_return refused;
    }
    auto negotiated = ParseNegotiateResponse(answer->body);
    if (!negotiated) co_return negotiated.error();
    if (stop_requested_) co_return Error::Make(HubReason::kCancelled, "The connection was stopped.");

    headers = co_await Headers();
    auto socket = co_await options_.transport->OpenWebSocketAsync(
        WebSocketUrl(options_.url, negotiated->connection_token), headers, options_.transport_timeout);
    if (!socket) co_return socket.error();
    auto link = std::make_shared<Link>(executor_, std::move(*socket), std::move(negotiated->connection_id));

    auto request = co_await link->socket->WriteAsync(HandshakeRequest());
    if (!request) co_return request.error();
    auto deadline = clock_.SteadyNow() + options_.handshake_timeout;
    auto handshake = ReadHandshake(link) || AbortAt(link, deadline);
    std::variant<Result<void>, std::monostate> outcome = co_await std::move(handshake);
    if (outcome.index() == 1) {
      co_return Error::Make(HubReason::kTimeout, "The handshake timed out after " +
                                                     std::to_string(options_.handshake_timeout.count()) + " ms.");
    }
    if (auto& done = std::get<0>(outcome); !done) {
      link->socket->Abort();
      co_return done.error();
    }
    co_return link;
  }

  awaitable<HubHeaders> Headers() {
    HubHeaders headers = options_.headers;
    std::optional<std::string> token = co_await access_tokens_->TokenAsync();
    if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
    co_return headers;
  }

  awaitable<Result<void>> ReadHandshake(std::shared_ptr<Link> link) {
    for (;;) {
      auto frame = co_await link->socket->ReadAsync();
      if (!frame) co_return frame.error();
      const size_t searched = link->records.size();  // holds no separator
      if (!link->records.Append(std::move(*frame)).empty() || link->records.skipping()) {
        co_return Error::Make(HubReason::kProtocol, "The server's handshake answer exceeds " +
                                                        std::to_string(kMaxHubRecordBytes) + " bytes.");
      }
      if (std::optional<std::string> record = link->records.TakeFirst(searched)) {
        co_return ParseHandshakeResponse(*record);
      }
    }
  }

  awaitable<void> AbortAt(std::shared_ptr<Link> link, Clock::SteadyTime deadline) {
    // Cancelled when the handshake came first: the socket stays open.
    if (co_await clock_.WaitUntil(deadline)) link->socket->Abort();
  }

  void Attach(const std::shared_ptr<Link>& link) {
    link_ = link;
    connection_id_ = link->connection_id;
    link->attached_at = link->last_received = link->last_sent = clock_.SteadyNow();
    state_ = HubConnectionState::kConnected;
    Raise("Connected", connected_, connection_id_);
    options_.logger.Log(kLogConnected, Outside(link->connection_id));
    Spawn(executor_, "hub dispatch", Dispatch(shared_from_this(), link));
  }

  // A failure inside ends the connection as a close with that error, so that
  // Stop() and the Closed event still come.
  static awaitable<void> Lifecycle(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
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

  awaitable<void> RunLinks(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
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
  awaitable<Result<std::shared_ptr<Link>>> Reconnect(std::optional<Error> reason, int64_t earlier_steps,
                                                     int64_t& walked) {
    state_ = HubConnectionState::kReconnecting;
    Raise("Reconnecting", reconnecting_, reason);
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
        Raise("Reconnected", reconnected_, connection_id_);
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
    Raise("Closed", closed_, reason);
    done_->Set();
  }

  template <typename Callbacks, typename Arg>
  void Raise(std::string_view event, const Callbacks& callbacks, const Arg& arg) {
    auto copy = callbacks;
    for (auto& callback : copy) {
      try {
        callback(arg);
      } catch (const std::exception& e) {
        options_.logger.Log(kLogCallbackFailed, event, e.what());
      }
    }
  }

  awaitable<void> Run(std::shared_ptr<Link> link) {
    auto loops = Receive(link) || KeepAlive(link);
    co_await std::move(loops);
    link->End(Error::Make(HubReason::kTransport, "The connection ended."));
  }

  awaitable<void> Receive(std::shared_ptr<Link> link) {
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
      auto frame = co_await link->socket->ReadAsync();
      if (!frame) {
        link->End(frame.error());
        co_return;
      }
      link->last_received = clock_.SteadyNow();
      link->sent_at_once = false;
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
  void ResumeAnswered(const std::shared_ptr<Link>& link) {
    if (link->answered.empty()) return;
    link->resuming = true;
    for (auto& invocation : std::exchange(link->answered, {})) invocation->done.SetAndResumeHere();
    link->resuming = false;
    if (!std::exchange(link->held, false)) return;
    if (link->ended) {
      link->writing = false;
      return;
    }
    link->sent_at_once = true;
    std::string frame;
    const size_t batch = TakeFrame(*link, frame);
    if (!WriteAtOnce(link, frame, batch)) {
      Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), link, WriterStart::kNow));
    }
  }

  // A record over kMaxHubRecordBytes, known by its head: a server invocation
  // it was is answered with an error, an answer to one of ours fails that
  // call; the connection goes on.
  void RefuseOversized(const std::shared_ptr<Link>& link, const SkippedRecord& skipped) {
    const HubRecordHead record = ReadHubRecordHead(skipped.head, KeptEnd(skipped.end));
    const std::string id = record.invocation_id.value_or("");
    options_.logger.Log(kLogRecordTooLarge, kMaxHubRecordBytes, Outside(record.target.value_or("")), Outside(id));
    if (!record.invocation_id) return;
    const std::string refusal = "The message exceeds the " + std::to_string(kMaxHubRecordBytes) +
                                " bytes one message may take; it was dropped.";
    if (record.type == static_cast<int64_t>(MessageType::kCompletion)) {
      Answer(*link, id, Error::Make(HubReason::kTooLarge, refusal));
      return;
    }
    if (record.type && record.type != static_cast<int64_t>(MessageType::kInvocation)) return;
    HubMessage completion{.type = MessageType::kCompletion, .invocation_id = id, .error = refusal};
    (void)Enqueue(link, WriteHubMessage(completion));
  }

  void Handle(Link& link, HubMessage message) {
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
        auto it = link.pending.find(*message.invocation_id);
        if (it == link.pending.end()) {
          options_.logger.Log(kLogIgnoredMessage, "completion", Outside(*message.invocation_id));
          break;
        }
        if (message.error) {
          it->second->outcome = Error::Make(HubReason::kServer, *message.error);
        } else {
          it->second->outcome = message.result.value_or("null");
        }
        link.answered.push_back(std::move(it->second));
        link.pending.erase(it);
        break;
      }
      case MessageType::kStreamItem: {
        // Only answers to a stream request carry items, and this client
        // makes none: an item for a plain invocation fails it.
        auto it = link.pending.find(*message.invocation_id);
        if (it == link.pending.end()) {
          options_.logger.Log(kLogIgnoredMessage, "stream item", Outside(*message.invocation_id));
          break;
        }
        it->second->outcome = Error::Make(HubReason::kProtocol, "A stream item came for a non-streaming invocation.");
        it->second->done.Set();
        link.pending.erase(it);
        break;
      }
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
  awaitable<void> KeepAlive(std::shared_ptr<Link> link) {
    static const std::string kPing = WriteHubMessage(HubMessage{.type = MessageType::kPing});
    while (!link->ended) {
      auto now = clock_.SteadyNow();
      auto timeout_at = link->last_received + options_.server_timeout;
      auto ping_at = link->last_sent + options_.keep_alive_interval;
      if (now >= timeout_at) {
        link->End(
            Error::Make(HubReason::kTimeout, "Server timeout elapsed without receiving a message from the server."));
        co_return;
      }
      if (now >= ping_at) {
        link->last_sent = now;  // one ping per interval, even while it is queued
        Enqueue(link, kPing);
        continue;
      }
      if (!co_await clock_.WaitUntil(std::min(timeout_at, ping_at))) co_return;
    }
  }

  // Ends `link` because one of its queues is full: a peer that stops reading
  // (or floods us) must not grow our memory without bound.
  void QueueFull(Link& link, std::string_view queue, const std::string& limit) {
    options_.logger.Log(kLogQueueFull, Outside(link.connection_id), queue, limit);
    link.End(
        Error::Make(HubReason::kTransport, "The " + std::string(queue) + " queue reached its limit of " + limit + "."));
  }

  // Ends the wait of one of our invocations with `outcome`; nothing when it
  // was answered or abandoned already.
  static void Answer(Link& link, const std::string& id, Result<std::string> outcome) {
    auto it = link.pending.find(id);
    if (it == link.pending.end()) return;
    it->second->outcome = std::move(outcome);
    it->second->done.Set();
    link.pending.erase(it);
  }

  // The most one message may take: what the queue holds and what the peer
  // accepts as one record. A larger one can never be sent.
  size_t MaxMessageBytes() const { return std::min(options_.max_queued_write_bytes, kMaxHubRecordBytes); }

  // None when the queue is full (the link has then ended). `invocation_id`
  // names the invocation the message asks for, if any. A message that finds
  // no write under way, and none sent at once in this turn, is on the socket
  // before this returns: the socket takes it whole in the call where it can
  // (WriteAtOnce), or a writer task starts at once (a spawned task runs up
  // to its first wait), so a request costs no hand-off through the loop's
  // queue. The ones after it in the same turn wait for the turn's end and
  // leave together: a burst is one socket write after its first. Those the
  // callers that the reader resumes queue wait for ResumeAnswered instead.
  std::shared_ptr<QueuedWrite> Enqueue(const std::shared_ptr<Link>& link, std::string text,
                                       std::string invocation_id = {}) {
    if (link->queued_write_bytes + text.size() > options_.max_queued_write_bytes) {
      QueueFull(*link, "outgoing", std::to_string(options_.max_queued_write_bytes) + " bytes");
      return nullptr;
    }
    link->queued_write_bytes += text.size();
    auto write = std::make_shared<QueuedWrite>(std::move(text), executor_);
    write->invocation_id = std::move(invocation_id);
    link->writes.push_back(write);
    if (!link->writing) {
      link->writing = true;
      if (link->resuming) {
        link->held = true;  // ResumeAnswered writes it with the rest
      } else if (std::exchange(link->sent_at_once, true)) {
        Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), link, WriterStart::kAtTheEndOfTheTurn));
      } else if (!WriteAtOnce(link, link->writes.front()->text, 1)) {
        Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), link, WriterStart::kNow));
      }
    }
    return write;
  }

  // The first `batch` queued messages, as `frame`, taken whole by the socket
  // in the call: no task, and nothing through the loop's queue, when the
  // kernel takes all of it. A writer task waits for the rest when it cannot,
  // and sends what is queued beyond the frame. False when the socket cannot
  // take it so; nothing was written then.
  bool WriteAtOnce(const std::shared_ptr<Link>& link, const std::string& frame, size_t batch) {
    const Clock::SteadyTime now = clock_.SteadyNow();
    auto taken = link->socket->WriteNow(frame);
    if (!taken) return false;
    link->last_sent = now;
    link->written_since_release += frame.size();
    if (*taken && !**taken) {
      Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), link, WriterStart::kAfterTheHead, batch));
      return true;
    }
    const Result<void> written = *taken ? Result<void>() : Result<void>(taken->error());
    FinishWrites(link, batch, written);
    if (written && !link->writes.empty()) {
      Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), link, WriterStart::kNow));
      return true;
    }
    link->writing = false;
    if (!written) link->End(written.error());
    return true;
  }

  // The queued messages from the head that go in one frame, appended to
  // `frame`; how many. A frame grows past kMaxCoalescedFrameBytes only by a
  // single message that is larger.
  static size_t TakeFrame(const Link& link, std::string& frame) {
    size_t batch = 1;
    frame = link.writes.front()->text;
    while (batch < link.writes.size() && frame.size() + link.writes[batch]->text.size() <= kMaxCoalescedFrameBytes) {
      frame += link.writes[batch]->text;
      ++batch;
    }
    return batch;
  }

  // The first `batch` queued messages left, or failed to.
  static void FinishWrites(const std::shared_ptr<Link>& link, size_t batch, const Result<void>& written) {
    for (size_t i = 0; i < batch; ++i) {
      auto write = std::move(link->writes.front());
      link->writes.pop_front();
      link->queued_write_bytes -= write->text.size();
      write->result = written;
      write->done.Set();
      if (!written && !write->invocation_id.empty()) Answer(*link, write->invocation_id, written.error());
    }
  }

  // Queues a message for the writer, or refuses it.
  Result<std::shared_ptr<QueuedWrite>> Queue(const std::shared_ptr<Link>& link, std::string text,
                                             std::string invocation_id = {}) {
    if (link->ended) return Error::Make(HubReason::kCancelled, kLost);
    // Refused alone: one message that no queue or peer would take says
    // nothing about the connection, and sending it again cannot help.
    if (text.size() > MaxMessageBytes()) {
      options_.logger.Log(kLogMessageTooLarge, text.size(), MaxMessageBytes());
      return Error::Make(HubReason::kTooLarge, "The message of " + std::to_string(text.size()) + " bytes exceeds the " +
                                                   std::to_string(MaxMessageBytes()) +
                                                   " bytes one message may take; it was not sent.");
    }
    auto write = Enqueue(link, std::move(text), std::move(invocation_id));
    if (!write) return Error::Make(HubReason::kCancelled, kLost);
    return write;
  }

  awaitable<Result<void>> Write(std::shared_ptr<Link> link, std::string text) {
    auto queued = Queue(link, std::move(text));
    if (!queued) co_return queued.error();
    auto write = std::move(*queued);
    if (!write->done.IsSet()) {
      if (!co_await write->done.Wait()) co_return Error::Make(HubReason::kCancelled, "The send was canceled.");
      link->sent_at_once = false;  // back in a later turn
    }
    co_return write->result;
  }

  // The one writer of the link's socket, from the message that found no
  // write under way until the queue runs empty; its own task, so that no
  // caller's cancellation cuts a frame. The messages queued while a write
  // is under way leave together in the next frame (each record carries its
  // separator, so a frame may hold many): a burst of small messages costs
  // one socket write, not one each (TakeFrame).
  // kAfterTheHead: the head's first `head` messages are with the socket.
  static awaitable<void> WriteQueued(std::shared_ptr<Impl> self, std::shared_ptr<Link> link, WriterStart start,
                                     size_t head = 1) {
    if (start == WriterStart::kAtTheEndOfTheTurn) co_await asio::post(self->executor_, asio::use_awaitable);
    if (start == WriterStart::kAfterTheHead) {
      auto written = co_await link->socket->WaitWrittenAsync();
      if (!link->ended) FinishWrites(link, head, written);
      if (!written) link->End(written.error());
    }
    std::string frame;
    while (!link->ended && !link->writes.empty()) {
      const size_t batch = TakeFrame(*link, frame);
      // Taken before the write, so that a message the server has seen is
      // never dated later than its arrival.
      link->last_sent = self->clock_.SteadyNow();
      link->written_since_release += frame.size();
      auto written = co_await link->socket->WriteAsync(std::move(frame));
      frame = std::string();
      if (link->ended) break;
      FinishWrites(link, batch, written);
      if (!written) {
        link->End(written.error());
        break;
      }
    }
    link->writing = false;
    if (start != WriterStart::kNow) link->sent_at_once = false;  // it ends in a later turn
    if (!link->ended && link->written_since_release >= kReleaseHeapAfterBytes) {
      // A burst has just left and its buffers are free: their pages go back
      // to the system now, not whenever the allocator gets to it.
      link->written_since_release = 0;
      ReleaseFreedHeap();
    }
  }

  // Runs the handlers of server invocations one after another, in order.
  static awaitable<void> Dispatch(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
    for (;;) {
      if (link->invocations.empty()) {
        if (link->ended) co_return;
        link->dispatch_wake.Reset();
        if (!co_await link->dispatch_wake.Wait()) co_return;
        continue;
      }
      HubMessage message = std::move(link->invocations.front());
      link->invocations.pop_front();
      if (self->RunsOnOwnTask(message)) {
        Spawn(self->executor_, "hub handler",
              [](std::shared_ptr<Impl> self, std::shared_ptr<Link> link, HubMessage message) -> awaitable<void> {
                co_await self->RunHandlers(std::move(link), std::move(message));
              }(self, link, std::move(message)));
        continue;
      }
      co_await self->RunHandlers(link, std::move(message));
    }
  }

  bool RunsOnOwnTask(const HubMessage& message) const {
    auto it = handlers_.find(message.target);
    if (it == handlers_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Registration& registration) {
      return registration.own_task && registration.arg_count == message.arguments.size();
    });
  }

  awaitable<void> RunHandlers(std::shared_ptr<Link> link, HubMessage message) {
    std::vector<HubResultHandler> matching;
    if (auto it = handlers_.find(message.target); it != handlers_.end()) {
      for (const Registration& registration : it->second) {
        if (registration.arg_count == message.arguments.size()) matching.push_back(registration.handler);
      }
    }
    HubMessage completion{.type = MessageType::kCompletion, .invocation_id = message.invocation_id};
    if (matching.empty()) {
      options_.logger.Log(kLogNoHandler, message.target, message.arguments.size());
      completion.error = std::string(kNoClientResult);
    }
    for (size_t i = 0; i < matching.size(); ++i) {
      try {
        Result<std::string> result = co_await matching[i](message.arguments);
        if (!result) {
          options_.logger.Log(kLogHandlerFailed, message.target, result.error().message);
          if (i == 0) completion.error = result.error().message;
        } else if (i == 0) {
          completion.result = std::move(*result);
        }
      } catch (const std::exception& e) {
        options_.logger.Log(kLogHandlerFailed, message.target, e.what());
        if (i == 0) completion.error = e.what();
      }
    }
    if (!message.invocation_id) co_return;
    auto sent = co_await Write(link, WriteHubMessage(completion));
    if (!sent) options_.logger.Log(kLogResultNotSent, Outside(*message.invocation_id), sent.error().message);
  }

  asio::any_io_executor executor_;
  HubConnectionOptions options_;
  const Shared<IAccessTokenProvider> access_tokens_;
  const Clock& clock_;
  std::map<std::string, std::vector<Registration>> handlers_;
  std::shared_ptr<Link> link_;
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
  impl_->reconnecting_.push_back(std::move(callback));
}
void HubConnection::OnConnected(std::function<void(const std::string&)> callback) {
  impl_->connected_.push_back(std::move(callback));
}
void HubConnection::OnReconnected(std::function<void(const std::string&)> callback) {
  impl_->reconnected_.push_back(std::move(callback));
}
void HubConnection::OnClosed(std::function<void(const std::optional<Error>&)> callback) {
  impl_->closed_.push_back(std::move(callback));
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
