// The working half of the Codex app-server runtime: inputs into turns, the
// child's notifications, compaction and the answers to the child's requests
// when no approval bridge takes them.

#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "daemon/vendors/codex/codex_app_server_runtime.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogTurnFailed{0, LogLevel::kWarning, "", "codex app-server: turn failed: {Error}"};
constexpr LogMessage kLogForwardStalled{
    0, LogLevel::kError, "",
    "codex app-server: forward buffer stalled for {StallSeconds}s (SignalR forwarding wedged); faulting the session "
    "\u2014 canonical tail truncated."};
constexpr LogMessage kLogUnexpectedRequest{
    0, LogLevel::kError, "", "codex app-server: unexpected server request '{Method}' under approvalPolicy:never; declining."};

// Adds one member to an object the caller has open, and leaves that object open: "hi" gives
// "input":[{"type":"text","text":"hi"}].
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

// Copies the writer's text, so the element does not depend on the writer. The caller must have
// closed the outermost object first.
JsonElement Written(const json::Writer& writer) { return JsonElement::FromCanonicalText(std::string(writer.text())); }

// {"turn":{"id":"t1"}} gives "t1". Missing params, turn or id give none, which the callers hand to
// the dispatcher as it is.
std::optional<std::string> TurnIdOf(const std::optional<JsonElement>& params) {
  if (!params) return std::nullopt;
  std::optional<JsonElement> turn = json::MemberOf(*params, "turn");
  return turn ? json::StringMemberOf(*turn, "id") : std::nullopt;
}

}  // namespace

// Every input, plain or dispatched, is queued here. The returned completion settles when the
// dispatcher is done sending the text or has failed to.
Result<Completion<Done>> CodexAppServerRuntime::Submit(std::string text, std::optional<json::Guid> dispatch_id,
                                                       CancelToken cancel) {
  // Recorded before it is queued, so that the record is there when the child's echo reaches Stamp
  // in OnNotificationAsync. It must also come before Enqueue because the text is moved away there.
  const CodexSubmittedInputs::Handle handle = submitted_.Add(text, dispatch_id);
  Result<Completion<Done>> queued = dispatcher_.Enqueue(std::move(text), std::move(cancel));
  if (!queued) {
    // Refused at once, so no echo will come. A record left behind could be matched to a later
    // input.
    submitted_.Remove(handle);
    return queued.error();
  }
  // A failed input brings no echo to stamp.
  tasks_.Spawn("codex app-server input", [](CodexAppServerRuntime& self, Completion<Done> sent,
                                            CodexSubmittedInputs::Handle handle) -> asio::awaitable<void> {
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would be gone with the closure once the call is over.
    Result<Done> outcome = co_await sent.Wait();
    if (!outcome) self.submitted_.Remove(handle);
  }(*this, *queued, handle));
  return queued;
}

asio::awaitable<Result<void>> CodexAppServerRuntime::SendUserInputAsync(std::string text) {
  // The empty token means that a text, once queued, is not withdrawn by its caller.
  Result<Completion<Done>> queued = Submit(std::move(text), std::nullopt, CancelToken());
  if (!queued) co_return queued.error();
  Result<Done> sent = co_await queued->Wait();
  if (!sent) co_return sent.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> CodexAppServerRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  co_return co_await SendUserInputAsync(std::move(text));
}

asio::awaitable<InputAdmissionResult> CodexAppServerRuntime::SendDispatchedInputAsync(std::string text,
                                                                                      json::Guid dispatch_id) {
  Result<Completion<Done>> queued = Submit(std::move(text), dispatch_id, CancelToken());
  if (!queued) co_return queued.error();
  Result<Done> sent = co_await queued->Wait();
  if (!sent) co_return sent.error();
  // The send has already been awaited above, so the admission carries a completion that is
  // finished from the start.
  co_return InputAdmission::Of(Completion<Done>::Completed(executor_, Done{}));
}

asio::awaitable<void> CodexAppServerRuntime::BeginFirstTurnAsync(CancelToken cancel) {
  // A caller that has already given up must not release the launch prompt, so the dispatcher stays
  // sealed. A cancel after Unseal ends only the wait; nothing here seals it again.
  if (cancel.IsCancelled()) co_return;
  dispatcher_.Unseal();
  // Without a first turn this returns right after unsealing. The outcome is dropped, so a failed
  // first turn is not reported to this caller.
  if (first_turn_) (void)co_await first_turn_->Wait(cancel);
}

asio::awaitable<Result<CodexTurnStart>> CodexAppServerRuntime::StartTurnAsync(std::string text, CancelToken cancel) {
  // thread_id_ is needed for the parameters, so an input sent before the thread exists fails here
  // without a request.
  if (!thread_id_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no thread to start a turn on.");
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("threadId");
  writer.String(*thread_id_);
  WriteTextInput(writer, text);
  // Writes its members straight into the open object. On failure the half-written object is
  // dropped and nothing is sent.
  Result<void> posture = CodexAppServerPosture::WriteMembers(writer, launch_, CodexAppServerPosture::Request::kTurn);
  if (!posture) co_return posture.error();
  // An unset and an empty effort are treated alike: the member is left out instead of being sent
  // empty.
  if (launch_.effort && !launch_.effort->empty()) {
    writer.Name("effort");
    writer.String(CodexAppServerPosture::MapEffort(*launch_.effort));
  }
  writer.EndObject();
  Result<JsonElement> answer = co_await RequestAsync("turn/start", Written(writer), cancel);
  if (!answer) co_return answer.error();
  std::optional<JsonElement> turn = json::MemberOf(*answer, "turn");
  std::optional<std::string> turn_id = turn ? json::StringMemberOf(*turn, "id") : std::nullopt;
  // A turn without an id could not be steered later, since SteerTurnAsync must name it, so the
  // answer counts as a failure. The status may be missing. `turn` has a value below this line,
  // because the id can only have come from it.
  if (!turn_id || turn_id->empty()) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: turn/start returned no turn id.");
  co_return CodexTurnStart{.turn_id = std::move(*turn_id), .status = json::StringMemberOf(*turn, "status")};
}

// Adds text to a turn that is already running. Unlike turn/start it sends neither posture nor
// effort, and from the answer only success or error is used.
asio::awaitable<Result<void>> CodexAppServerRuntime::SteerTurnAsync(std::string turn_id, std::string text,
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
  Result<JsonElement> answer = co_await RequestAsync("turn/steer", Written(writer), cancel);
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

// Success means that the request was accepted; the content of the answer is not used.
// StartCompaction hands out the accepted and finished completions separately.
asio::awaitable<Result<void>> CodexAppServerRuntime::CompactThreadAsync(CancelToken cancel) {
  if (!thread_id_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no thread to compact.");
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("threadId");
  writer.String(*thread_id_);
  writer.EndObject();
  Result<JsonElement> answer = co_await RequestAsync("thread/compact/start", Written(writer), cancel);
  if (!answer) co_return answer.error();
  co_return Result<void>();
}

CompactionStart CodexAppServerRuntime::StartCompaction(json::Guid dispatch_id) {
  // Checked before anything is queued, so a refused compaction leaves no trace in the dispatcher
  // or in pending_compactions_. Without a bridge there are no cards to wait for.
  if (bridge_ && bridge_->OpenApprovalCards() >= 1) return CompactionStart{.kind = CompactionStart::Kind::kPromptOpen};
  Result<CodexTurnInputDispatcher::CompactionTasks> queued = dispatcher_.EnqueueCompaction();
  if (!queued) {
    // A refused queue is still reported as kStarted, with the error in both completions. Callers
    // must therefore look at the completions and not rely on the kind alone.
    return CompactionStart{.written = Completion<Done>::Completed(executor_, queued.error()),
                           .completed = Completion<Done>::Completed(executor_, queued.error()),
                           .kind = CompactionStart::Kind::kStarted};
  }
  // Nothing suspends between queueing and this line, so on the one loop no turn/started can be
  // handled before the id is in place.
  pending_compactions_.push_back(dispatch_id);
  tasks_.Spawn("codex app-server compaction", [](CodexAppServerRuntime& self, Completion<Done> accepted,
                                                 json::Guid id) -> asio::awaitable<void> {
    Result<Done> outcome = co_await accepted.Wait();
    if (outcome) co_return;
    // A compaction that was not accepted starts no turn, so its id must go or the next one would
    // be recorded under it. With A and B pending and A failing, only B is left for the next
    // compaction turn. The search is by id because A need not be at the front any more, and the
    // loop ends at the erase, which may invalidate the iterator.
    for (auto it = self.pending_compactions_.begin(); it != self.pending_compactions_.end(); ++it) {
      if (*it == id) {
        self.pending_compactions_.erase(it);
        break;
      }
    }
  }(*this, queued->accepted, dispatch_id));
  return CompactionStart{.written = queued->accepted, .completed = queued->finished,
                         .kind = CompactionStart::Kind::kStarted};
}

asio::awaitable<void> CodexAppServerRuntime::RecordRequestedCompactionAsync() {
  // With no request pending there is no id to record, so a compaction that nobody asked for here
  // adds no "/compact" message.
  if (pending_compactions_.empty()) co_return;
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.kind = "user_message";
  envelope.text = "/compact";
  envelope.timestamp_iso = FormatRoundTripUtc(clock_.UtcNow());
  envelope.dispatch_id = pending_compactions_.front();
  // Removed before the wait below. EmitAsync may suspend, and a second call in the meantime would
  // otherwise take the same id.
  pending_compactions_.pop_front();
  co_await buffer_.EmitAsync(std::move(envelope));
}

asio::awaitable<void> CodexAppServerRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  // Three things end the wait early: the caller's token, the runtime's disposal and the end of the
  // session. Both registrations are named so that they last until the wait is over. The result is
  // dropped, so returning does not prove that the turn is idle.
  const CancelSource linked = CancelSource::LinkedTo(cancel);
  const CancelRegistration on_lifetime = lifetime_.Token().OnCancel([linked] { linked.Cancel(); });
  const CancelRegistration on_exit = exit_cancel_.Token().OnCancel([linked] { linked.Cancel(); });
  (void)co_await dispatcher_.WaitForSettledAsync(linked.Token());
}

asio::awaitable<void> CodexAppServerRuntime::OnNotificationAsync(AcpNotification notification, CancelToken cancel) {
  (void)cancel;
  const std::string method = notification.method.value_or("");
  // A reference into `notification`, which is moved into the mapper further down; neither may be
  // used after that.
  const std::optional<JsonElement>& params = notification.params;
  bool activity = true;
  if (method == "turn/started") {
    // OnTurnStarted must stay on the left of the condition. It tells the dispatcher about the
    // turn, and with the option tested first a runtime without a transcript would skip it.
    if (dispatcher_.OnTurnStarted(TurnIdOf(params)) && options_.emits_transcript) {
      // Awaited before the mapping below, so "/compact" stands ahead of whatever this notification
      // itself adds to the transcript.
      co_await RecordRequestedCompactionAsync();
    }
  } else if (method == "turn/completed") {
    // The end of a turn is the one notification that does not advance the activity clock.
    activity = false;
    std::optional<JsonElement> turn = params ? json::MemberOf(*params, "turn") : std::nullopt;
    if (turn && json::StringMemberOf(*turn, "status") == "failed") {
      std::optional<JsonElement> error = json::MemberOf(*turn, "error");
      std::optional<std::string> message = error ? json::StringMemberOf(*error, "message") : std::nullopt;
      logger_.Log(kLogTurnFailed, message.value_or("(no error message)"));
    }
    dispatcher_.OnTurnCompleted(TurnIdOf(params));
  } else if (method == "model/rerouted") {
    if (std::optional<std::string> target = params ? json::StringMemberOf(*params, "toModel") : std::nullopt) {
      // An empty "toModel" clears the model, while a missing one leaves the earlier value.
      resolved_model_ = target->empty() ? std::nullopt : std::move(target);
    }
  }
  if (activity) parts_.activity->Advance();

  // Comes before the transcript check, so file changes are observed even when no envelopes are
  // produced.
  ObserveFileChange(method, params);
  if (!options_.emits_transcript) co_return;
  for (AcpEventEnvelope& mapped : mapper_.Map(std::move(notification))) {
    // Stamped first, so the policy seam and the buffer both see the finished envelope. The seam
    // looks at it before EmitAsync, which takes it away.
    AcpEventEnvelope envelope = submitted_.Stamp(std::move(mapped));
    parts_.seam->ObserveEnvelope(envelope);
    co_await buffer_.EmitAsync(std::move(envelope));
  }
}

// The same facts arrive in two shapes. patchUpdated has "itemId" and "changes" at the top;
// item/started has "id" and "changes" inside "item", and counts only if its type is "fileChange".
// If either value is missing, nothing is observed.
void CodexAppServerRuntime::ObserveFileChange(const std::string& method, const std::optional<JsonElement>& params) {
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
  parts_.seam->ObserveFileChange(*item_id, *changes);
  if (bridge_) bridge_->FileChanges().Observe(*item_id, *changes);
}

asio::awaitable<Result<std::optional<JsonElement>>> CodexAppServerRuntime::OnServerRequestAsync(AcpRequest request,
                                                                                              CancelToken) {
  const std::string method = request.method.value_or("");
  logger_.Log(kLogUnexpectedRequest, method);
  // The two kinds of request expect different members in the answer. A name containing
  // "requestUserInput" gets {"action":"decline"}; one such as "item/fileChange/requestApproval"
  // gets {"decision":"decline"}, as does a request without a method. The match is case-sensitive.
  const bool asks_person =
      method.find("elicitation") != std::string::npos || method.find("requestUserInput") != std::string::npos;
  co_return std::optional<JsonElement>(JsonElement::FromCanonicalText(
      asks_person ? R"({"action":"decline"})" : R"({"decision":"decline"})"));
}

// Called when forwarding made no progress for the stall timeout. The session is ended rather than
// continued with a gap in its transcript. The log takes fractional seconds, so 1500 ms is written
// as 1.5.
void CodexAppServerRuntime::OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) {
  logger_.Log(kLogForwardStalled, std::chrono::duration<double>(stall_timeout).count());
  FireExit();
}

}  // namespace drav
