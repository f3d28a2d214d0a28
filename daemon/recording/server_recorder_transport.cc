/*
 * Runs the recorders' calls to the server over one shared hub connection and hands the server's
 * stop requests and reconnects back to them. The public methods work on one shared State: they
 * change what is wanted there and set `wake`, and the supervision loop answers by starting or
 * stopping the hub. A connect waits on `up` until the hub is usable, while batches and titles run
 * as tasks of their own that settle a per-session count when the invocation ends, whatever became
 * of the caller's wait. Silencing reads that same count, so each counted call has to be begun and
 * settled exactly once.
 */
#include "daemon/recording/server_recorder_transport.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/url_mask.h"
#include "core/recording/session_ids.h"
#include "core/signalr/hub_error.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/hub_payload.h"
#include "recording/recorder_log.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using signalr::HubArguments;
using signalr::HubConnectionState;

constexpr char kWatcherConnect[] = "WatcherConnect";
constexpr char kIngestCapabilities[] = "IngestCapabilities";
constexpr char kSendBatchAcked[] = "SendTranscriptBatchAcked";
constexpr char kSendBatch[] = "SendTranscriptBatch2";
constexpr char kSendCanonicalBatch[] = "SendCanonicalBatch";
constexpr char kSendTitle[] = "SendTitle";
constexpr char kUpdateTitle[] = "UpdateTitle";
constexpr char kDrainComplete[] = "WatcherDrainComplete";
constexpr char kWatcherDetach[] = "WatcherDetach";
constexpr char kStopSource[] = "StopSource";
constexpr char kStopWatcher[] = "StopWatcher";

// An id that has no canonical form is used as it stands, so a lookup still gets a key. Every map
// here is keyed through this function; mixing in a raw id would split one session into two
// entries.
std::string CanonicalId(std::string_view id) { return SessionIds::Canonical(id).value_or(std::string(id)); }

Error Silenced(const std::string& session_id) {
  return Error::Make(ErrorReason::kInvalidOperation, "Recording of session " + session_id + " has been stopped for good.");
}

// The server answered: it completed the call or refused it.
bool WasAnswered(const Result<std::string>& result) {
  return result.has_value() || result.error().Is(signalr::HubReason::kServer);
}

// A string always writes.
std::string Text(const std::string& value) { return *hub_payload::Arg(value); }
// Hub arguments are JSON text, so an absent value is the bare literal null and not a quoted
// string.
std::string OptionalText(const std::optional<std::string>& value) { return value ? Text(*value) : "null"; }

std::string Seconds(std::chrono::seconds bound) { return std::to_string(bound.count()); }

}  // namespace

// All of the transport's state, shared with its tasks and reached by the hub
// connection's callbacks through a weak reference. Touched only on the loop,
// so its bookkeeping needs no lock.
struct ServerRecorderTransport::State : std::enable_shared_from_this<State> {
  // One session's counted calls. Without silence the entry goes away when the count falls to zero;
  // with silence it stays, and its presence is what refuses later calls.
  struct SessionCalls {
    std::optional<Completion<bool>> silence;
    int32_t in_flight = 0;
    // Set when a call settles without the server's answer after silencing began; failures settled
    // before that do not count.
    bool unanswered = false;
  };

  State(asio::any_io_executor executor_in, std::unique_ptr<signalr::HubConnection> hub_in, const Clock& clock_in,
        RecorderLog& log_in, const IRecordingClaimCheck& claims_in)
      : executor(std::move(executor_in)),
        hub(std::move(hub_in)),
        clock(clock_in),
        log(log_in),
        claims(claims_in),
        up(std::make_shared<Event>(executor)),
        wake(executor) {}

  template <typename... Args>
  void Log(const LogMessage& message, const Args&... args) {
    log.Log(message, args...);
  }

  // Ordinary calls in flight do not hold the connection by themselves; they rely on a registered
  // source. Calls of a silenced session do, since SilenceAsync is still waiting to learn whether
  // the server answered them.
  bool Wanted() const {
    if (connects_in_flight > 0 || !registered.empty() || !pending_detaches.empty()) return true;
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const auto& entry) { return entry.second.silence && entry.second.in_flight > 0; });
  }

  bool IsSilenced(const std::string& session_id) const {
    auto found = sessions.find(CanonicalId(session_id));
    return found != sessions.end() && found->second.silence.has_value();
  }

  void MarkUp() {
    // A new connection may reach a server with other abilities, so the old answer is dropped.
    // Callers already waiting hold their own copy of the completion and still get its result.
    canonical_question.reset();
    up->Set();
  }
  void MarkDown() {
    canonical_question.reset();
    // An event not yet set is kept: connects may be waiting on it, and replacing it would leave
    // them on one that nobody sets.
    if (up->IsSet()) up = std::make_shared<Event>(executor);
  }

  // Counts a call of the session; refused when the session is silenced.
  Result<void> BeginCall(const std::string& session_id) {
    std::string canonical = CanonicalId(session_id);
    // The lookup creates the entry for a session's first call. A refusal needs an entry that
    // already carries silence, so refusing never leaves an empty one behind.
    SessionCalls& calls = sessions[canonical];
    if (calls.silence) return Silenced(session_id);
    ++calls.in_flight;
    return Result<void>();
  }

  // Takes one call off the count and, on the last one of a silenced session, completes the
  // silence. Example: a session is silenced with two calls in flight; the first is answered (2 to
  // 1), the second fails (1 to 0, `unanswered` set), and the silence completes with false.
  void SettleCall(const std::string& canonical_session, bool answered) {
    auto found = sessions.find(canonical_session);
    if (found != sessions.end()) {
      SessionCalls& calls = found->second;
      if (!answered && calls.silence) calls.unanswered = true;
      if (--calls.in_flight <= 0) {
        if (calls.silence) {
          calls.silence->TrySet(!calls.unanswered);
        } else {
          sessions.erase(found);
        }
      }
    }
    // The last call of a silenced session may have been all that kept the connection wanted, so
    // the loop has to look again.
    wake.Set();
  }

  // Starts `method` as a task of its own, never cancelled by a caller's
  // wait; a counted call settles when the invocation does.
  Completion<std::string> StartInvocation(std::string method, HubArguments arguments,
                                          std::optional<std::string> counted_session) {
    Completion<std::string> answer(executor);
    Spawn(executor, "recording hub call",
          RunInvocation(shared_from_this(), std::move(method), std::move(arguments), std::move(counted_session),
                        answer));
    return answer;
  }

  static awaitable<void> RunInvocation(std::shared_ptr<State> self, std::string method, HubArguments arguments,
                                       std::optional<std::string> counted_session, Completion<std::string> answer) {
    // `self` is held by value in this frame, so the hub outlives the invocation even when the
    // transport is destroyed meanwhile.
    Result<std::string> result = co_await self->hub->InvokeAsync(std::move(method), std::move(arguments));
    // Settled before the answer is published, so a caller that resumes finds its call already off
    // the count.
    if (counted_session) self->SettleCall(*counted_session, WasAnswered(result));
    answer.TrySet(std::move(result));
  }

  // A counted call whose caller waits at most `bound` (none: unbounded);
  // the two unanswered-batch errors replace a wait that ended without the
  // server's answer.
  awaitable<Result<std::string>> CountedCall(const std::string& session_id, std::string method,
                                             HubArguments arguments, CancelToken cancel,
                                             std::optional<std::chrono::seconds> bound) {
    // Checked before counting, so a call cancelled up front is neither counted nor sent.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    // Nothing suspends between counting here and starting the invocation, which then owns the duty
    // to settle. An early return placed between the two would leave the count too high and a later
    // silence waiting for good.
    if (Result<void> counted = BeginCall(session_id); !counted) co_return counted.error();
    Completion<std::string> answer =
        StartInvocation(std::move(method), std::move(arguments), CanonicalId(session_id));
    if (!bound) co_return co_await answer.Wait(cancel);
    TimeLimit limit = co_await TimeLimit::Start(clock, *bound, cancel);
    // The limit's token ends this wait and not the invocation. A batch that times out here stays
    // in flight and counted, so a silence still waits for its real outcome.
    Result<std::string> result = co_await answer.Wait(limit.Token());
    // The caller's own cancellation wins, even over an answer that has already arrived.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (!answer.IsDone() && limit.Expired()) {
      co_return Error::Make(ErrorReason::kTimeout,
                            "The server did not answer a transcript batch within " + Seconds(*bound) + "s.");
    }
    if (answer.IsDone() && !result && result.error().IsCancelled()) {
      co_return Error::Make(ErrorReason::kIo, "The connection closed under a transcript batch: " + result.error().message);
    }
    co_return result;
  }

  // --- events to the recorders ---

  void RaiseStopRequested(const std::string& recorder_key, const std::string& why) {
    // Isolated posts and does not call, so no subscriber can change the list while this loop walks
    // it.
    for (IRecorderTransportEvents* events : subscribers) {
      Isolated(events, [recorder_key, why](IRecorderTransportEvents& e) { e.OnStopRequested(recorder_key, why); });
    }
  }
  void RaiseReconnected() {
    for (IRecorderTransportEvents* events : subscribers) {
      Isolated(events, [](IRecorderTransportEvents& e) { e.OnReconnected(); });
    }
  }
  // Posted, so that the raising callback is answered first; a subscriber
  // gone by then does not hear it, and a failing one is only logged.
  template <typename Call>
  void Isolated(IRecorderTransportEvents* events, Call call) {
    // The raw pointer is compared with the current subscribers before it is used, so an event
    // posted before an Unsubscribe never touches a recorder that has left since.
    asio::post(executor, [weak = weak_from_this(), events, call = std::move(call)] {
      std::shared_ptr<State> self = weak.lock();
      if (!self || std::find(self->subscribers.begin(), self->subscribers.end(), events) == self->subscribers.end()) {
        return;
      }
      try {
        call(*events);
      } catch (const std::exception& e) {
        self->Log(recorder_log::kLogHandlerFailed, e.what());
      }
    });
  }

  // --- the hub connection's callbacks ---

  void OnStopSource(const HubArguments& arguments) {
    Result<std::string> key = hub_payload::Answer<std::string>(arguments.at(0));
    Result<std::string> why = hub_payload::Answer<std::string>(arguments.at(1));
    if (!key || !why) return;
    // The server names the source by its canonical key, while recorders know it by their own, so
    // the map translates. A key that is not registered, for instance because its detach has begun,
    // is ignored, as are arguments that do not parse.
    auto found = registered.find(*key);
    if (found == registered.end()) return;
    RaiseStopRequested(found->second, *why);
  }

  void OnReconnecting(const std::optional<Error>& error) {
    MarkDown();
    Log(recorder_log::kLogConnectionLost, error ? MaskUrlForLog(error->message) : std::string());
  }
  void OnReconnected(const std::string& connection_id) {
    Log(recorder_log::kLogConnectionBack, connection_id);
    MarkUp();
    RaiseReconnected();
  }
  void OnClosed(const std::optional<Error>& error) {
    // This callback may arrive when the hub is already connected again; marking down then would
    // hold connects back from a usable connection.
    if (hub->state() != HubConnectionState::kConnected) MarkDown();
    wake.Set();
    if (error) Log(recorder_log::kLogConnectionClosed, MaskUrlForLog(error->message));
  }

  // --- the supervision loop ---

  static awaitable<void> Supervise(std::shared_ptr<State> self) { co_await self->SuperviseAsync(); }

  // Each pass compares what is wanted with the hub's state and takes one step: stop, sleep until
  // woken, start, or back off. It ends when `lifetime` is cancelled.
  awaitable<void> SuperviseAsync() {
    const CancelToken ending = lifetime.Token();
    std::chrono::seconds delay = kFirstRetryDelay;
    // True once a start has succeeded, so that a later start is announced as a reconnect.
    bool raise_reconnected = false;
    std::optional<Clock::SteadyTime> connected_since;
    for (;;) {
      if (ending.IsCancelled()) co_return;
      // Reset before the state is read: a change made after this point sets the event again, and
      // the wait below returns at once. Resetting later could swallow that change.
      wake.Reset();
      const bool wanted = Wanted();
      const HubConnectionState state = hub->state();
      // A stop can outlast the bounded wait for it. While it runs, no second one is issued.
      const bool stopping = stop_in_flight && !stop_in_flight->IsDone();
      const bool stop = !stopping && ((state != HubConnectionState::kDisconnected && !wanted) ||
                                      (state == HubConnectionState::kConnected && restart_requested));
      // Cleared on every pass, acted on or not, so a request made while the connection is down
      // does not stop the next one.
      restart_requested = false;
      if (stop) {
        MarkDown();
      } else if (state == HubConnectionState::kConnected) {
        // Sets the event directly and not through MarkUp, because this runs on any pass that finds
        // the hub connected and would otherwise discard the capability answer each time.
        up->Set();
      }

      if (stop) {
        // After an idle stop the next start counts as a first one and is not announced. A
        // requested restart with work still wanted keeps the flag, so recorders hear of it.
        if (!wanted) raise_reconnected = false;
        // Without this the next pass would take the deliberate stop for a lost connection and
        // might delay the new start.
        connected_since.reset();
        delay = kFirstRetryDelay;
        co_await WaitOutStopAsync(StartStop());
        continue;
      }
      // Connected, connecting and reconnecting all wait here: the hub is left to finish by itself,
      // and its callbacks set `wake`.
      if (!wanted || state != HubConnectionState::kDisconnected) {
        if (!co_await wake.Wait(ending)) co_return;
        continue;
      }

      bool try_now = true;
      // A time still recorded here means the connection was lost and not stopped. Lost after 45 s,
      // it is restarted at once and the delay returns to 1 s. Lost after 10 s, this pass only
      // waits out the delay and the next one starts. A successful start alone does not reset the
      // delay, so a connection that keeps dropping is retried ever more slowly, up to the cap.
      if (connected_since) {
        const bool stable = clock.SteadyNow() - *connected_since >= kStableConnection;
        if (stable) delay = kFirstRetryDelay;
        try_now = stable;
        connected_since.reset();
      }
      if (try_now && co_await StartAsync(raise_reconnected)) {
        connected_since = clock.SteadyNow();
        raise_reconnected = true;
        continue;
      }
      // Setting `wake` does not shorten this wait. What changed meanwhile is read at the top of
      // the next pass.
      if (!co_await clock.Wait(delay, ending)) co_return;
      // The delays run 1, 2, 4, 8, 16, and then 32 is cut to 30.
      delay = std::min(delay * 2, kRetryDelayCap);
    }
  }

  awaitable<bool> StartAsync(bool raise_reconnected) {
    Result<void> started = co_await hub->StartAsync(lifetime.Token());
    if (!started) {
      // A start that fails because the transport is ending is expected and not logged.
      if (!lifetime.IsCancelled()) Log(recorder_log::kLogConnectionFailed, MaskUrlForLog(started.error().message));
      co_return false;
    }
    MarkUp();
    if (raise_reconnected) RaiseReconnected();
    co_return true;
  }

  // Runs the stop as its own task, so that the loop can give up waiting without cutting the stop
  // short. The completion is kept in `stop_in_flight` for later passes to test.
  Completion<Done> StartStop() {
    Completion<Done> stopped(executor);
    stop_in_flight = stopped;
    Spawn(executor, "recording connection stop", StopHub(shared_from_this(), stopped));
    return stopped;
  }

  static awaitable<void> StopHub(std::shared_ptr<State> self, Completion<Done> stopped) {
    co_await self->hub->StopAsync();
    // Completed before the wake, so the pass it triggers sees the stop as done.
    stopped.TrySet(Done{});
    self->wake.Set();
  }

  awaitable<void> WaitOutStopAsync(Completion<Done> stopped) {
    TimeLimit limit = co_await TimeLimit::Start(clock, kStopWait, lifetime.Token());
    co_await stopped.Wait(limit.Token());
    if (!stopped.IsDone() && limit.Expired()) {
      Log(recorder_log::kLogConnectionStopSlow, Seconds(kStopWait));
    }
  }

  // --- the capability question ---

  static awaitable<void> AskCapabilities(std::shared_ptr<State> self, Completion<bool> answer) {
    bool takes = false;
    std::optional<Error> failure;
    // No session is passed, so this call is not counted and cannot hold up a silence.
    Completion<std::string> asked = self->StartInvocation(kIngestCapabilities, {}, std::nullopt);
    {
      TimeLimit limit = co_await TimeLimit::Start(self->clock, kCapabilityBound, self->lifetime.Token());
      Result<std::string> raw = co_await asked.Wait(limit.Token());
      if (raw) {
        Result<CanonicalCapabilities> capabilities = hub_payload::Answer<CanonicalCapabilities>(*raw);
        if (capabilities) {
          takes = TakesCanonicalBatches(*capabilities);
        } else {
          failure = capabilities.error();
        }
      } else if (!raw.error().Is(signalr::HubReason::kServer)) {
        failure = limit.Expired() ? Error::Make(ErrorReason::kTimeout, "The server did not answer within " +
                                                                      Seconds(kCapabilityBound) + "s.")
                                  : raw.error();
      }
    }
    if (failure && !self->lifetime.IsCancelled()) {
      self->Log(recorder_log::kLogCanonicalUnasked, MaskUrlForLog(failure->message));
    }
    answer.TrySet(takes);
  }

  // --- detaches ---

  static awaitable<void> RunDetach(std::shared_ptr<State> self, std::string key, RecordingSource source,
                                   std::optional<Completion<Done>> predecessor, Completion<Done> detach) {
    // Leaves the stack of DetachAsync first, so nothing below runs inside its Spawn call.
    co_await asio::post(self->executor, asio::use_awaitable);
    // Detaches of one source run in the order they were asked for. The predecessor's own outcome
    // is not looked at.
    if (predecessor) co_await predecessor->Wait();
    Result<Done> outcome = Done{};
    // Without a connection nothing is sent and the detach succeeds.
    if (self->hub->state() == HubConnectionState::kConnected) {
      Result<std::string> sent =
          co_await self->hub->InvokeAsync(kWatcherDetach, {Text(source.session_id), OptionalText(source.agent_id)});
      if (!sent) outcome = sent.error();
    }
    auto found = self->pending_detaches.find(key);
    // A newer detach of the same source may have replaced the entry. Erasing that one would let a
    // connect overtake a detach that is still to be sent.
    if (found != self->pending_detaches.end() && found->second.SameAs(detach)) self->pending_detaches.erase(found);
    self->wake.Set();
    detach.TrySet(std::move(outcome));
  }

  // Declared before `up` and `wake`, which are built from it: members are initialised in
  // declaration order.
  asio::any_io_executor executor;
  std::unique_ptr<signalr::HubConnection> hub;
  const Clock& clock;
  RecorderLog& log;
  const IRecordingClaimCheck& claims;

  // Cancelled once, by DisposeAsync or the destructor. It ends the loop, a start in flight and the
  // transport's own timed waits.
  CancelSource lifetime;
  bool disposed = false;
  // Canonical key to recorder key.
  std::map<std::string, std::string> registered;
  // The newest detach for each canonical key. Waiting for it covers the earlier ones, as each
  // waits for its predecessor.
  std::map<std::string, Completion<Done>> pending_detaches;
  // By canonical session id.
  std::map<std::string, SessionCalls> sessions;
  // Set while the connection is usable; replaced by a fresh one when it goes
  // down, so that the waiters of the old one are not held back.
  std::shared_ptr<Event> up;
  // Wakes the supervision loop, its only waiter, which resets it before it
  // looks.
  Event wake;
  int32_t connects_in_flight = 0;
  bool restart_requested = false;
  // Never set back, so a State has at most one loop.
  bool supervising = false;
  std::optional<Completion<Done>> stop_in_flight;
  std::optional<Completion<bool>> canonical_question;
  // Not owned: a recorder has to unsubscribe before it is destroyed.
  std::vector<IRecorderTransportEvents*> subscribers;
};

ServerRecorderTransport::ServerRecorderTransport(asio::any_io_executor executor,
                                                 std::unique_ptr<signalr::HubConnection> hub, const Clock& clock,
                                                 RecorderLog& log, const IRecordingClaimCheck& claims)
    : state_(std::make_shared<State>(std::move(executor), std::move(hub), clock, log, claims)) {
  signalr::HubConnection& connection = *state_->hub;
  DaemonHub::IgnoreUiBroadcasts(connection);
  // The state owns the hub and the hub keeps these callbacks, so a strong reference in them would
  // be a cycle that never frees either.
  std::weak_ptr<State> weak = state_;
  connection.On(kStopSource, 2, [weak](HubArguments arguments) {
    if (std::shared_ptr<State> self = weak.lock()) self->OnStopSource(arguments);
  });
  connection.On(kStopWatcher, 1, [](HubArguments) {});
  connection.OnReconnecting([weak](const std::optional<Error>& error) {
    if (std::shared_ptr<State> self = weak.lock()) self->OnReconnecting(error);
  });
  connection.OnReconnected([weak](const std::string& connection_id) {
    if (std::shared_ptr<State> self = weak.lock()) self->OnReconnected(connection_id);
  });
  connection.OnClosed([weak](const std::optional<Error>& error) {
    if (std::shared_ptr<State> self = weak.lock()) self->OnClosed(error);
  });
}

ServerRecorderTransport::~ServerRecorderTransport() {
  // DisposeAsync has already taken over the stop. A destructor cannot await, so otherwise the stop
  // is spawned below.
  if (state_->disposed) return;
  state_->disposed = true;
  state_->lifetime.Cancel();
  // Calls still in flight hold the state, and with it the connection, until
  // the connection ends them.
  Spawn(state_->executor, "recording connection stop",
        [](std::shared_ptr<State> self) -> awaitable<void> { co_await self->hub->StopAsync(); }(state_));
}

std::string ServerRecorderTransport::CanonicalKey(const RecordingSource& source) {
  std::string key = CanonicalId(source.session_id);
  if (source.agent_id) key += "-" + CanonicalId(*source.agent_id);
  return key;
}

void ServerRecorderTransport::Restart() {
  // Acted on by the loop's next pass and not here; several requests before that pass amount to one
  // restart.
  state_->restart_requested = true;
  state_->wake.Set();
}

bool ServerRecorderTransport::IsConnected() const {
  return state_->hub->state() == HubConnectionState::kConnected;
}

// Registers a source in a fixed order: wait for the connection, wait behind pending detaches,
// check that registering is still allowed, then record the source and tell the server.
awaitable<Result<int32_t>> ServerRecorderTransport::ConnectAsync(const RecordingSource& source, CancelToken cancel) {
  std::shared_ptr<State> self = state_;
  const std::string key = CanonicalKey(source);
  // Counted before the loop is spawned or woken, so that its next look finds the connection
  // wanted.
  ++self->connects_in_flight;
  if (!self->supervising) {
    self->supervising = true;
    Spawn(self->executor, "recording connection supervision", State::Supervise(self));
  }
  self->wake.Set();
  // Whatever happens below, the loop looks again once this connect is over.
  struct ConnectEnds {
    std::shared_ptr<State> self;
    ~ConnectEnds() {
      --self->connects_in_flight;
      self->wake.Set();
    }
  } ends{self};

  // Holds the event itself, because MarkDown swaps the member for a new one while this connect may
  // be waiting.
  std::shared_ptr<Event> up = self->up;
  {
    TimeLimit limit = co_await TimeLimit::Start(self->clock, kConnectionWait, cancel);
    if (!co_await up->Wait(limit.Token())) {
      if (cancel.IsCancelled() || !limit.Expired()) co_return Error::Cancelled();
      co_return Error::Make(ErrorReason::kTimeout, "The recording connection was not usable within " +
                                                  Seconds(kConnectionWait) + "s.");
    }
  }
  // Looked up after the wait for the connection, so a detach begun during it is seen too.
  // Otherwise the detach could reach the server after this connect and undo it.
  if (auto pending = self->pending_detaches.find(key); pending != self->pending_detaches.end()) {
    Completion<Done> detach = pending->second;
    co_await detach.Wait(cancel);
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // The waits above can take many seconds, in which the claim may be lost or the session silenced,
  // so both are tested right before registering.
  if (!self->claims.Keeps(source)) {
    co_return Error::Make(ErrorReason::kIo, source.Key() + " is no longer this daemon's to register");
  }
  if (self->IsSilenced(source.session_id)) co_return Silenced(source.session_id);
  // Recorded before the call, so a stop request that overtakes the answer finds its source. The
  // entry also keeps the connection wanted once this connect ends; it stays if the call fails,
  // until DetachAsync removes it.
  self->registered[key] = source.Key();
  Result<std::string> answer =
      co_await self->hub->InvokeAsync(kWatcherConnect, {Text(source.session_id), OptionalText(source.agent_id)});
  if (!answer) co_return answer.error();
  co_return hub_payload::Answer<int32_t>(*answer);
}

awaitable<Result<int32_t>> ServerRecorderTransport::SendBatchAsync(const TranscriptBatch& batch, CancelToken cancel) {
  Result<std::string> payload = hub_payload::Arg(batch);
  if (!payload) co_return payload.error();
  if (SendsAcknowledged(batch)) {
    Result<std::string> raw = co_await state_->CountedCall(batch.session_id, kSendBatchAcked, {std::move(*payload)},
                                                           cancel, kBatchAnswerBound);
    if (!raw) co_return raw.error();
    Result<TranscriptBatchAck> ack = hub_payload::Answer<TranscriptBatchAck>(*raw);
    if (!ack) co_return ack.error();
    co_return ack->next_line_number;
  }
  Result<std::string> raw =
      co_await state_->CountedCall(batch.session_id, kSendBatch, {std::move(*payload)}, cancel, kBatchAnswerBound);
  if (!raw) co_return raw.error();
  if (!batch.line_numbers || batch.line_numbers->empty()) co_return 0;
  co_return batch.line_numbers->back() + 1;
}

awaitable<Result<bool>> ServerRecorderTransport::SupportsCanonicalAsync(CancelToken cancel) {
  std::shared_ptr<State> self = state_;
  if (!self->canonical_question) {
    // Stored before the task is spawned, so a second caller joins this question and does not ask
    // again.
    self->canonical_question.emplace(self->executor);
    Spawn(self->executor, "recording capability question", State::AskCapabilities(self, *self->canonical_question));
  }
  // A copy, since MarkUp and MarkDown clear the member while callers wait. Cancelling ends this
  // caller's wait and leaves the question running for the others.
  Completion<bool> question = *self->canonical_question;
  co_return co_await question.Wait(cancel);
}

awaitable<Result<CanonicalSendResult>> ServerRecorderTransport::SendCanonicalBatchAsync(
    const CanonicalTranscriptBatch& batch, CancelToken cancel) {
  Result<std::string> payload = hub_payload::Arg(batch);
  if (!payload) co_return payload.error();
  Result<std::string> raw = co_await state_->CountedCall(batch.session_id, kSendCanonicalBatch,
                                                         {std::move(*payload)}, cancel, kBatchAnswerBound);
  if (!raw) co_return raw.error();
  co_return hub_payload::Answer<CanonicalSendResult>(*raw);
}

awaitable<Result<void>> ServerRecorderTransport::SendTitleAsync(const std::string& session_id,
                                                                const std::string& title, CancelToken cancel) {
  // The literals take the positions that UpdateTitleAsync fills with the model and the four token
  // counts. No bound is given, so the wait lasts until the call ends or the caller cancels.
  Result<std::string> sent = co_await state_->CountedCall(
      session_id, kSendTitle, {Text(session_id), Text(title), "null", "0", "0", "0", "0"}, cancel, std::nullopt);
  if (!sent) co_return sent.error();
  co_return Result<void>();
}

awaitable<Result<void>> ServerRecorderTransport::UpdateTitleAsync(const std::string& session_id,
                                                                  const GeneratedTitle& title, CancelToken cancel) {
  HubArguments arguments{Text(session_id),
                         Text(title.result),
                         Text(title.model),
                         std::to_string(title.input_tokens),
                         std::to_string(title.output_tokens),
                         std::to_string(title.cache_read_tokens),
                         std::to_string(title.cache_write_tokens)};
  Result<std::string> sent =
      co_await state_->CountedCall(session_id, kUpdateTitle, std::move(arguments), cancel, std::nullopt);
  if (!sent) co_return sent.error();
  co_return Result<void>();
}

awaitable<Result<void>> ServerRecorderTransport::DrainCompleteAsync(const RecordingSource& source,
                                                                    CancelToken cancel) {
  std::shared_ptr<State> self = state_;
  if (self->IsSilenced(source.session_id)) co_return Silenced(source.session_id);
  // Refused for a silenced session but not counted, so a silence that begins later does not wait
  // for this call.
  Completion<std::string> answer = self->StartInvocation(
      kDrainComplete, {Text(source.session_id), OptionalText(source.agent_id)}, std::nullopt);
  Result<std::string> done = co_await answer.Wait(cancel);
  if (!done) co_return done.error();
  co_return Result<void>();
}

awaitable<Result<void>> ServerRecorderTransport::DetachAsync(const RecordingSource& source, CancelToken cancel) {
  std::shared_ptr<State> self = state_;
  std::string key = CanonicalKey(source);
  // Removed at once, so stop requests for the source are ignored from here on. The pending entry
  // is added below without a suspension in between, so the loop never sees a gap in which the
  // connection looks unwanted.
  self->registered.erase(key);
  std::optional<Completion<Done>> predecessor;
  if (auto found = self->pending_detaches.find(key); found != self->pending_detaches.end()) {
    predecessor = found->second;
  }
  Completion<Done> detach(self->executor);
  self->pending_detaches.insert_or_assign(key, detach);
  Spawn(self->executor, "recording detach", State::RunDetach(self, key, source, std::move(predecessor), detach));
  // Cancelling ends this wait; the detach itself still runs and still holds back a later connect
  // of the source.
  Result<Done> done = co_await detach.Wait(cancel);
  if (!done) co_return done.error();
  co_return Result<void>();
}

void ServerRecorderTransport::Subscribe(IRecorderTransportEvents& events) {
  // A second entry for the same recorder would deliver each event to it twice.
  if (std::find(state_->subscribers.begin(), state_->subscribers.end(), &events) == state_->subscribers.end()) {
    state_->subscribers.push_back(&events);
  }
}

void ServerRecorderTransport::Unsubscribe(IRecorderTransportEvents& events) {
  std::erase(state_->subscribers, &events);
}

awaitable<bool> ServerRecorderTransport::SilenceAsync(const std::string& session_id) {
  std::shared_ptr<State> self = state_;
  // Creates the entry for a session that has no calls, because the entry is what refuses later
  // ones.
  State::SessionCalls& calls = self->sessions[CanonicalId(session_id)];
  if (!calls.silence) calls.silence.emplace(self->executor);
  // With nothing in flight there is nothing to wait for, and a first silence completes with true.
  // Otherwise SettleCall completes it with the last call. A repeated silence shares the same
  // completion and gets the same answer.
  if (calls.in_flight <= 0) calls.silence->TrySet(!calls.unanswered);
  Completion<bool> silence = *calls.silence;
  Result<bool> answered = co_await silence.Wait();
  co_return answered && *answered;
}

awaitable<Result<void>> ServerRecorderTransport::Carrying(const std::string& session_id, CancelToken cancel,
                                                          CarriedCall work) {
  std::shared_ptr<State> self = state_;
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // When the session is silenced, `work` is never started.
  if (Result<void> counted = self->BeginCall(session_id); !counted) co_return counted.error();
  // Settles the call however the work ends, also when its caller's frame
  // is torn down under it (unanswered then).
  struct Settle {
    std::shared_ptr<State> self;
    std::string canonical;
    bool answered = false;
    ~Settle() { self->SettleCall(canonical, answered); }
  } settle{self, CanonicalId(session_id)};
  Result<void> result = co_await work();
  // A refusal by the server counts as an answer, the same rule WasAnswered applies to hub calls.
  settle.answered = result.has_value() || result.error().Is(signalr::HubReason::kServer);
  co_return result;
}

awaitable<void> ServerRecorderTransport::DisposeAsync() {
  std::shared_ptr<State> self = state_;
  // A second call returns at once and does not wait for the first one's stop.
  if (self->disposed) co_return;
  self->disposed = true;
  // Cancelled before the hub stops; the loop would otherwise see a wanted connection go down and
  // start it again.
  self->lifetime.Cancel();
  co_await asio::post(self->executor, asio::use_awaitable);
  co_await self->hub->StopAsync();
}

}  // namespace drav
