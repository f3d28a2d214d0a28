/*
 * Builds the JSON requests for one thread's turns, steering and compaction, and routes what the
 * child sends back. Text passes through Submit, which notes it in submitted_ and queues it in
 * dispatcher_; the request methods below serve that dispatcher. Notifications first update the
 * dispatcher, the activity and the model, then are mapped, stamped from submitted_, shown to the
 * policy seam and put in buffer_. StartThreadAsync has to succeed first, because turns, steering
 * and compaction are refused while thread_id_ is unset. Disposal, a lost connection and a stalled
 * buffer share End.
 */
#include "daemon/vendors/codex/codex_app_server_thread.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/base/unicode_space.h"
#include "core/json/written_element.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogTurnFailed{247797846, LogLevel::kWarning, "", "codex app-server: turn failed: {Error}"};
constexpr LogMessage kLogForwardStalled{
    254370205, LogLevel::kError, "",
    "codex app-server: forward buffer stalled for {StallSeconds}s (SignalR forwarding wedged); faulting the session "
    "\u2014 canonical tail truncated."};
constexpr LogMessage kLogUnexpectedRequest{
    1159588511, LogLevel::kError, "", "codex app-server: unexpected server request '{Method}' under approvalPolicy:never; declining."};

// Expects an object to be open in the writer and adds one member to it: "hi" gives
// "input":[{"type":"text","text":"hi"}]. Starting and steering a turn share it, so both send text
// in the same shape.
void WriteTextInput(json::Writer& writer, const std::string& text) {
  writer.Name("input");
  writer.BeginArray();
  writer.BeginObject();
  writer.Name("type");
  writer.String("text");
  writer.Name("text");
  writer.String(text);
  writer.EndObject();
  writer.EndArray();
}

// Reads turn.id out of the params. Missing params, turn or id all give nullopt, so the dispatcher
// is told of the event even when no id came with it.
std::optional<std::string> TurnIdOf(const std::optional<JsonElement>& params) {
  if (!params) return std::nullopt;
  std::optional<JsonElement> turn = json::MemberOf(*params, "turn");
  return turn ? json::StringMemberOf(*turn, "id") : std::nullopt;
}

constexpr std::string_view kRuntimeName = "CodexAppServerHostedAgentRuntime";

// Sets the runtime's name as the error's subject, which Error::Make is not given; both faults
// handed to FaultAll are built here.
template <typename Reason>
Error RuntimeError(Reason reason, std::string message) {
  Error error = Error::Make(reason, std::move(message));
  error.subject = std::string(kRuntimeName);
  return error;
}

}  // namespace

// Members are initialised in the order the header declares them, not in the order of this list.
// executor_, activity_, logger_ and lifetime_ must therefore stay declared ahead of dispatcher_
// and buffer_, which are built from them. parts.activity and parts.relay are dereferenced without
// a test, so both have to be set.
CodexAppServerThread::CodexAppServerThread(asio::any_io_executor executor, const CodexAppServerLaunch& launch,
                                           const CodexAppServerRuntimeParts& parts, const Clock& clock,
                                           const CodexAppServerRuntimeOptions& options, Logger logger,
                                           CancelToken lifetime, ICodexAppServerRequests& requests)
    : executor_(std::move(executor)),
      launch_(launch),
      activity_(*parts.activity),
      seam_(parts.seam),
      clock_(clock),
      options_(options),
      logger_(std::move(logger)),
      lifetime_(std::move(lifetime)),
      requests_(requests),
      exited_(executor_),
      dispatcher_(executor_, *this, *this, activity_, logger_, lifetime_,
                  options_.requires_source_claim_before_first_turn),
      mapper_(*this, logger_),
      submitted_(clock_),
      buffer_(executor_, kForwardCapacity, options_.forward_stall_timeout, clock_, lifetime_, *this, options_.journal,
              logger_),
      tasks_(executor_) {
  // All four conditions are needed for a person to be asked. If one fails, bridge_ stays empty,
  // OnServerRequestAsync declines by itself and OpenApprovalCards reports 0.
  if (parts.relay->Relays() && options_.agent_id && !options_.agent_id->empty() && launch_.approval != "never") {
    // The bridge gets a plain reference to the seam while seam_ keeps the Shared. seam_ is
    // declared before bridge_ and is thus destroyed after it.
    std::optional<std::reference_wrapper<ICodexHostedPolicySeam>> seam;
    if (seam_) seam.emplace(seam_->get());
    bridge_.emplace(*parts.relay, *options_.agent_id, logger_, options_.approval_timeout, clock_, seam);
  }
}

CodexAppServerThread::~CodexAppServerThread() = default;

asio::awaitable<Result<void>> CodexAppServerThread::StartThreadAsync(CancelToken cancel) {
  // Presence alone decides: an id of "" still counts as resuming and is then refused below, before
  // any request goes out.
  const bool resuming = launch_.resume_session_id.has_value();
  if (resuming && IsBlankText(*launch_.resume_session_id)) {
    co_return Error::Make(ErrorReason::kInvalidOperation, 
        "codex app-server: ResumeSessionId is present but blank; refusing to silently start a fresh thread.");
  }
  const std::string method = resuming ? "thread/resume" : "thread/start";
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("cwd");
  writer.String(launch_.cwd);
  // Writes into the object that is still open, so it has to run before EndObject. If it fails, the
  // half-written request is dropped and nothing is sent.
  Result<void> posture =
      CodexAppServerPosture::WriteMembers(writer, launch_, CodexAppServerPosture::Request::kThread);
  if (!posture) co_return posture.error();
  if (resuming) {
    writer.Name("threadId");
    writer.String(*launch_.resume_session_id);
  }
  writer.EndObject();
  Result<JsonElement> answer =
      co_await requests_.RequestAsync(method, json::WrittenElement(writer, json::ContextOptions()), cancel);
  if (!answer) co_return answer.error();

  std::optional<std::string> thread_id;
  if (std::optional<JsonElement> thread = json::MemberOf(*answer, "thread")) {
    thread_id = json::StringMemberOf(*thread, "id");
  }
  // The model named in the answer wins, then the launch's model if it is a concrete one, otherwise
  // the model is unknown. An answer with "model":"" is treated like one without the member and
  // falls back to the launch.
  std::optional<std::string> model = json::StringMemberOf(*answer, "model");
  if (model && !model->empty()) {
    resolved_model_ = std::move(model);
  } else if (CodexAppServerPosture::IsConcreteModel(launch_.model)) {
    resolved_model_ = launch_.model;
  } else {
    resolved_model_.reset();
  }
  activity_.SetLaunchStage(resuming ? "thread_resumed" : "thread_started");
  if (!thread_id || thread_id->empty()) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: " + method + " returned no thread id.");
  // Set only from an answer with a non-empty id; the turn, steer and compact requests take its
  // presence as proof that there is a thread to act on.
  thread_id_ = std::move(thread_id);
  if (!resuming) {
    // Only a new thread is announced to the seam, and only if its id has a canonical session form;
    // an id without one is passed over without an error.
    std::optional<std::string> session = SessionIds::Canonical(*thread_id_);
    if (session && seam_) (*seam_)->NoteThreadStarted(*session);
  }
  // A resumed thread may already have used tokens before this session, so its converter is told
  // that a baseline is still to come. A new thread leaves the flag alone.
  if (resuming) mapper_.UsageConverter().baseline_pending = true;
  co_return Result<void>();
}

asio::awaitable<Result<void>> CodexAppServerThread::QueueLaunchPromptAsync(CancelToken cancel) {
  if (!launch_.initial_prompt || launch_.initial_prompt->empty()) co_return Result<void>();
  // The held prompt gets a token of its own, so cancelling this call later does not withdraw it.
  // Returning without waiting matters: the prompt is not sent before BeginFirstTurnAsync, and a
  // wait here would hold up the caller that has yet to call it.
  if (options_.requires_source_claim_before_first_turn) {
    Result<Completion<Done>> submitted = Submit(*launch_.initial_prompt, std::nullopt, CancelToken());
    if (!submitted) co_return submitted.error();
    first_turn_ = *submitted;
    co_return Result<void>();
  }
  // Here the caller's token travels with the prompt, and a prompt that could not be sent fails
  // this call.
  Result<Completion<Done>> submitted = Submit(*launch_.initial_prompt, std::nullopt, cancel);
  if (!submitted) co_return submitted.error();
  Result<Done> sent = co_await submitted->Wait();
  if (!sent) co_return sent.error();
  co_return Result<void>();
}

// May run more than once, for example when the connection ends and the thread is disposed of
// afterwards; TrySet keeps the first completion. Cancelling exit_cancel_ is what releases
// WaitForTurnIdleAsync.
void CodexAppServerThread::End() {
  exited_.TrySet(Done{});
  exit_cancel_.Cancel();
}

// Ends the session before failing the inputs, so code that wakes on a failed input already finds
// Exited completed.
void CodexAppServerThread::OnConnectionEnded() {
  End();
  dispatcher_.FaultAll(
      RuntimeError(ChildProcessReason::kDisposed, "codex app-server connection ended with input still in flight."));
}

// The order matters. FaultAll comes before the wait on first_turn_, since a held prompt that was
// never released would otherwise keep that wait open: it has no token to end it. tasks_ stops
// last, after the faults have let its coroutines finish their clean-up of submitted_ and
// pending_compactions_.
asio::awaitable<void> CodexAppServerThread::DisposeAsync() {
  End();
  dispatcher_.FaultAll(RuntimeError(ChildProcessReason::kDisposed, "Cannot access a disposed object."));
  if (first_turn_) (void)co_await first_turn_->Wait();
  buffer_.Dispose();
  co_await dispatcher_.StopAsync();
  co_await tasks_.Stop();
}

asio::awaitable<std::optional<AcpEventEnvelope>> CodexAppServerThread::ReadEnvelopeAsync(CancelToken cancel) {
  co_return co_await buffer_.Reader().ReadAsync(cancel);
}

std::optional<AcpEventEnvelope> CodexAppServerThread::TryReadEnvelope() { return buffer_.Reader().TryRead(); }

Result<Completion<Done>> CodexAppServerThread::Submit(std::string text, std::optional<json::Guid> dispatch_id,
                                                       CancelToken cancel) {
  // Has to come before Enqueue, which moves the text away. It also means the entry is in place
  // before the child can echo the input, so Stamp can match it. If the queue refuses the input,
  // the entry is taken out again.
  const CodexSubmittedInputs::Handle handle = submitted_.Add(text, dispatch_id);
  Result<Completion<Done>> queued = dispatcher_.Enqueue(std::move(text), std::move(cancel));
  if (!queued) {
    submitted_.Remove(handle);
    return queued.error();
  }
  // A failed input brings no echo to stamp.
  tasks_.Spawn("codex app-server input", [](CodexAppServerThread& self, Completion<Done> sent,
                                            CodexSubmittedInputs::Handle handle) -> asio::awaitable<void> {
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps in
    // its frame. Captures would be gone with the temporary lambda by the time this wait resumes.
    Result<Done> outcome = co_await sent.Wait();
    if (!outcome) self.submitted_.Remove(handle);
  }(*this, *queued, handle));
  return queued;
}

// Waits until the dispatcher reports the input as sent, not until the turn is over. The fresh
// token means that nobody can cancel the input through this call.
asio::awaitable<Result<void>> CodexAppServerThread::SendUserInputAsync(std::string text) {
  Result<Completion<Done>> queued = Submit(std::move(text), std::nullopt, CancelToken());
  if (!queued) co_return queued.error();
  Result<Done> sent = co_await queued->Wait();
  if (!sent) co_return sent.error();
  co_return Result<void>();
}

asio::awaitable<InputAdmissionResult> CodexAppServerThread::SendDispatchedInputAsync(std::string text,
                                                                                      json::Guid dispatch_id) {
  Result<Completion<Done>> queued = Submit(std::move(text), dispatch_id, CancelToken());
  if (!queued) co_return queued.error();
  Result<Done> sent = co_await queued->Wait();
  if (!sent) co_return sent.error();
  // The input has already been sent at this point, so the admission carries a completion that is
  // done from the start.
  co_return InputAdmission::Of(Completion<Done>::Completed(executor_, Done{}));
}

// A token that is already cancelled leaves the dispatcher sealed and the prompt held. After
// Unseal, cancelling ends only this wait, because the prompt was queued with its own token. The
// outcome is dropped, so a failed first prompt is not reported here.
asio::awaitable<void> CodexAppServerThread::BeginFirstTurnAsync(CancelToken cancel) {
  if (cancel.IsCancelled()) co_return;
  dispatcher_.Unseal();
  if (first_turn_) (void)co_await first_turn_->Wait(cancel);
}

asio::awaitable<Result<CodexTurnStart>> CodexAppServerThread::StartTurnAsync(std::string text, CancelToken cancel) {
  if (!thread_id_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no thread to start a turn on.");
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("threadId");
  writer.String(*thread_id_);
  WriteTextInput(writer, text);
  Result<void> posture = CodexAppServerPosture::WriteMembers(writer, launch_, CodexAppServerPosture::Request::kTurn);
  if (!posture) co_return posture.error();
  // Effort is left out when unset or empty, so no "effort" member is sent; otherwise MapEffort
  // chooses the word to send.
  if (launch_.effort && !launch_.effort->empty()) {
    writer.Name("effort");
    writer.String(CodexAppServerPosture::MapEffort(*launch_.effort));
  }
  writer.EndObject();
  Result<JsonElement> answer =
      co_await requests_.RequestAsync("turn/start", json::WrittenElement(writer, json::ContextOptions()), cancel);
  if (!answer) co_return answer.error();
  std::optional<JsonElement> turn = json::MemberOf(*answer, "turn");
  std::optional<std::string> turn_id = turn ? json::StringMemberOf(*turn, "id") : std::nullopt;
  // The id is required, while a missing status is passed on as nullopt.
  if (!turn_id || turn_id->empty()) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: turn/start returned no turn id.");
  co_return CodexTurnStart{.turn_id = std::move(*turn_id), .status = json::StringMemberOf(*turn, "status")};
}

// Sends the id of the turn the text is meant for along with the text, but no posture or effort,
// unlike turn/start. The content of the answer is ignored; only a failed request counts.
asio::awaitable<Result<void>> CodexAppServerThread::SteerTurnAsync(std::string turn_id, std::string text,
                                                                    CancelToken cancel) {
  if (!thread_id_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no thread to steer.");
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("threadId");
  writer.String(*thread_id_);
  writer.Name("expectedTurnId");
  writer.String(turn_id);
  WriteTextInput(writer, text);
  writer.EndObject();
  Result<JsonElement> answer =
      co_await requests_.RequestAsync("turn/steer", json::WrittenElement(writer, json::ContextOptions()), cancel);
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

// Completes when the child has answered the request, whose content is not read; the answer is not
// taken as the end of the compaction.
asio::awaitable<Result<void>> CodexAppServerThread::CompactThreadAsync(CancelToken cancel) {
  if (!thread_id_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no thread to compact.");
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("threadId");
  writer.String(*thread_id_);
  writer.EndObject();
  Result<JsonElement> answer =
      co_await requests_.RequestAsync("thread/compact/start", json::WrittenElement(writer, json::ContextOptions()), cancel);
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

CompactionStart CodexAppServerThread::StartCompaction(json::Guid dispatch_id) {
  // While a person still has an approval card open, nothing is queued and no id is noted. Without
  // a bridge there are no cards, so this never refuses.
  if (bridge_ && bridge_->OpenApprovalCards() >= 1) return CompactionStart{.kind = CompactionStart::Kind::kPromptOpen};
  Result<CodexTurnInputDispatcher::CompactionTasks> queued = dispatcher_.EnqueueCompaction();
  if (!queued) {
    // A refusal by the dispatcher is still reported as kStarted, but with both completions already
    // failed. The caller learns of it by waiting on them, not from the kind.
    return CompactionStart{.written = Completion<Done>::Completed(executor_, queued.error()),
                           .completed = Completion<Done>::Completed(executor_, queued.error()),
                           .kind = CompactionStart::Kind::kStarted};
  }
  // Ids wait here in the order of their requests until a started turn claims them. The task below
  // takes the id out again if the compaction is not accepted; left in place, it would be attached
  // to a later one.
  pending_compactions_.push_back(dispatch_id);
  tasks_.Spawn("codex app-server compaction", [](CodexAppServerThread& self, Completion<Done> accepted,
                                                 json::Guid id) -> asio::awaitable<void> {
    Result<Done> outcome = co_await accepted.Wait();
    if (outcome) co_return;
    for (auto it = self.pending_compactions_.begin(); it != self.pending_compactions_.end(); ++it) {
      if (*it == id) {
        // Erasing from a deque invalidates its iterators, so the loop has to stop here. Only the
        // first match goes.
        self.pending_compactions_.erase(it);
        break;
      }
    }
  }(*this, queued->accepted, dispatch_id));
  return CompactionStart{.written = queued->accepted, .completed = queued->finished,
                         .kind = CompactionStart::Kind::kStarted};
}

// Puts a "/compact" user message into the transcript for the oldest compaction not yet recorded.
// With A and then B requested, the first call records A and the next one B; with none pending it
// does nothing.
asio::awaitable<void> CodexAppServerThread::RecordRequestedCompactionAsync() {
  if (pending_compactions_.empty()) co_return;
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.kind = "user_message";
  envelope.text = "/compact";
  envelope.timestamp_iso = FormatRoundTripUtc(clock_.UtcNow());
  envelope.dispatch_id = pending_compactions_.front();
  // Taken out before the emit suspends, so another call running in the meantime gets the next id
  // and not this one again.
  pending_compactions_.pop_front();
  co_await buffer_.EmitAsync(std::move(envelope));
}

asio::awaitable<void> CodexAppServerThread::WaitForTurnIdleAsync(CancelToken cancel) {
  // Three things end the wait: the caller's token, the runtime's lifetime and the end of the
  // session. Both registrations must stay alive until the wait returns. The result is dropped, so
  // the caller cannot tell an idle turn from an ended session.
  const CancelSource linked = CancelSource::LinkedTo(cancel);
  const CancelRegistration on_lifetime = lifetime_.OnCancel([linked] { linked.Cancel(); });
  const CancelRegistration on_exit = exit_cancel_.Token().OnCancel([linked] { linked.Cancel(); });
  (void)co_await dispatcher_.WaitForSettledAsync(linked.Token());
}

asio::awaitable<void> CodexAppServerThread::OnNotificationAsync(AcpNotification notification, CancelToken cancel) {
  (void)cancel;
  const std::string method = notification.method.value_or("");
  const std::optional<JsonElement>& params = notification.params;
  bool activity = true;
  if (method == "turn/started") {
    // OnTurnStarted has to stay on the left of the &&, since the dispatcher must hear of the turn
    // even when no transcript is wanted. The compaction is recorded here, ahead of the mapping
    // below, so "/compact" precedes the envelopes of the turn it started.
    if (dispatcher_.OnTurnStarted(TurnIdOf(params)) && options_.emits_transcript) {
      co_await RecordRequestedCompactionAsync();
    }
  } else if (method == "turn/completed") {
    // A completed turn is the one notification that does not advance the activity clock; methods
    // unknown to this function do advance it.
    activity = false;
    std::optional<JsonElement> turn = params ? json::MemberOf(*params, "turn") : std::nullopt;
    if (turn && json::StringMemberOf(*turn, "status") == "failed") {
      std::optional<JsonElement> error = json::MemberOf(*turn, "error");
      std::optional<std::string> message = error ? json::StringMemberOf(*error, "message") : std::nullopt;
      logger_.Log(kLogTurnFailed, message.value_or("(no error message)"));
    }
    // Runs for failed turns too: the failure is only logged above, and the dispatcher has to learn
    // that the turn is over either way.
    dispatcher_.OnTurnCompleted(TurnIdOf(params));
  } else if (method == "model/rerouted") {
    if (std::optional<std::string> target = params ? json::StringMemberOf(*params, "toModel") : std::nullopt) {
      // An empty "toModel" clears the model, while a missing one leaves the current model in
      // place.
      resolved_model_ = target->empty() ? std::nullopt : std::move(target);
    }
  }
  if (activity) activity_.Advance();

  // Has to run before the mapper, because params refers into the notification that is moved there.
  // It also stands before the transcript test, so the seam and the bridge learn of file changes
  // when no transcript is wanted.
  ObserveFileChange(method, params);
  if (!options_.emits_transcript) co_return;
  for (AcpEventEnvelope& mapped : mapper_.Map(std::move(notification))) {
    AcpEventEnvelope envelope = submitted_.Stamp(std::move(mapped));
    // The seam sees the envelope after stamping and before it is moved into the buffer.
    if (seam_) (*seam_)->ObserveEnvelope(envelope);
    co_await buffer_.EmitAsync(std::move(envelope));
  }
}

// The two notifications carry the same facts in different places: patchUpdated has "itemId" and
// "changes" at the top, while item/started nests "id" and "changes" in "item" and counts only if
// its type is "fileChange". Without both values nothing is observed.
void CodexAppServerThread::ObserveFileChange(const std::string& method, const std::optional<JsonElement>& params) {
  if (!params) return;
  std::optional<std::string> item_id;
  std::optional<JsonElement> changes;
  if (method == "item/fileChange/patchUpdated") {
    item_id = json::StringMemberOf(*params, "itemId");
    changes = json::MemberOf(*params, "changes");
  } else if (method == "item/started") {
    std::optional<JsonElement> item = json::MemberOf(*params, "item");
    if (item && json::StringMemberOf(*item, "type") == "fileChange") {
      item_id = json::StringMemberOf(*item, "id");
      changes = json::MemberOf(*item, "changes");
    }
  }
  if (!item_id || !changes) return;
  if (seam_) (*seam_)->ObserveFileChange(*item_id, *changes);
  if (bridge_) bridge_->FileChanges().Observe(*item_id, *changes);
}

asio::awaitable<Result<std::optional<JsonElement>>> CodexAppServerThread::OnServerRequestAsync(AcpRequest request,
                                                                                              CancelToken cancel) {
  if (bridge_) co_return co_await bridge_->OnServerRequestAsync(std::move(request), std::move(cancel));
  const std::string method = request.method.value_or("");
  logger_.Log(kLogUnexpectedRequest, method);
  // Picks the shape of the refusal by a case-sensitive search in the method name.
  // "item/tool/requestUserInput" gets {"action":"decline"}, and
  // "item/commandExecution/requestApproval" gets {"decision":"decline"}.
  const bool asks_person =
      method.find("elicitation") != std::string::npos || method.find("requestUserInput") != std::string::npos;
  co_return std::optional<JsonElement>(JsonElement::FromCanonicalText(
      asks_person ? R"({"action":"decline"})" : R"({"decision":"decline"})"));
}

// Logs the limit in fractional seconds, so 1500 ms appears as 1.5. It ends the session but does
// not fail queued inputs; OnConnectionEnded and DisposeAsync do that.
void CodexAppServerThread::OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) {
  logger_.Log(kLogForwardStalled, std::chrono::duration<double>(stall_timeout).count());
  End();
}

}  // namespace drav
