#include "daemon/acp/runtime/acp_hosted_runtime.h"

#include <fmt/format.h>

#include "core/base/round_trip_time.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

#include "core/http/bearer_rejection_report.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;

namespace {

// What one reduced update keeps: its texts and its raw JSON.
size_t UpdateBytes(const AcpSessionUpdate& update) {
  size_t bytes = update.raw ? update.raw->text().size() : 0;
  for (const std::optional<std::string>* text :
       {&update.text, &update.title, &update.tool_call_id, &update.tool_title, &update.tool_kind, &update.tool_status,
        &update.tool_input_json, &update.tool_result_text}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

}  // namespace

std::shared_ptr<AcpHostedRuntime> AcpHostedRuntime::Create(boost::asio::any_io_executor executor,
                                                           std::unique_ptr<AcpChildProcess> child,
                                                           std::unique_ptr<AcpConnection> connection,
                                                           const AcpVendorDescriptor& descriptor,
                                                           AcpHostedRuntimeOptions options, const Clock& clock) {
  std::shared_ptr<AcpHostedRuntime> runtime(
      new AcpHostedRuntime(std::move(executor), descriptor, std::move(options), clock));
  std::shared_ptr<Incarnation> first = runtime->MakeIncarnation(std::move(child), std::move(connection));
  runtime->installed_ = first;
  runtime->WireIncarnation(first);
  Spawn(runtime->executor_, "acp child exit watch", Hold(runtime, runtime->WatchProcessExitAsync(first)));
  return runtime;
}

AcpHostedRuntime::AcpHostedRuntime(boost::asio::any_io_executor executor, const AcpVendorDescriptor& descriptor,
                                   AcpHostedRuntimeOptions options, const Clock& clock)
    : executor_(std::move(executor)),
      descriptor_(descriptor),
      options_(std::move(options)),
      clock_(clock),
      vendor_(descriptor.Vendor()),
      logger_(options_.logger),
      reap_gate_([this] { return !first_turn_settled_.IsDone(); }),
      aggregator_(update_sink_, options_.logger, options_.debug_frames),
      updates_(executor_, kUpdateCapacity, ChannelFull::kDropOldest, {&UpdateBytes, kUpdateBytes}),
      envelopes_(executor_, options_.envelope_capacity, ChannelFull::kDropOldest,
                 {&AcpTranscriptForwarder::EstimateBytes}),
      pending_turns_(executor_, options_.pending_turn_capacity, ChannelFull::kRefuseNewest),
      first_turn_settled_(executor_),
      reconnect_settled_(Completion<Done>::Completed(executor_, Done{})),
      exited_(executor_) {
  if (options_.interaction) {
    AcpInteractionBridge::Options bridge = *options_.interaction;
    if (!bridge.question_protocol && descriptor_.QuestionProtocol()) bridge.question_protocol = *descriptor_.QuestionProtocol();
    bridge_.emplace(std::move(bridge), reaper_);
  }
  if (!descriptor_.CompletesPermissionToolCall()) announced_.emplace();
}

AcpHostedRuntime::~AcpHostedRuntime() = default;

void AcpHostedRuntime::UpdateSink::Emit(AcpEventEnvelope envelope) {
  runtime_.EmitEnvelope(std::move(envelope), true);
}

void AcpHostedRuntime::UpdateSink::Held() {
  runtime_.options_.activity->Advance();
  ++runtime_.content_count_;
}

void AcpHostedRuntime::Reaper::Reap(std::string reason) {
  runtime_.HandleUnexpectedUnattendedInteraction(std::move(reason));
}

std::string AcpHostedRuntime::UpdateSink::NowIso() const { return runtime_.NowIso(); }

std::optional<std::string> AcpHostedRuntime::UpdateSink::Model() const { return runtime_.resolved_model_; }

std::string AcpHostedRuntime::NowIso() const { return FormatRoundTripUtc(clock_.UtcNow()); }

std::shared_ptr<AcpHostedRuntime::Incarnation> AcpHostedRuntime::MakeIncarnation(
    std::unique_ptr<AcpChildProcess> child, std::unique_ptr<AcpConnection> connection) {
  return std::make_shared<Incarnation>(executor_, ++next_incarnation_, std::move(child), std::move(connection),
                                       shutdown_.Token());
}

// One incarnation's side of its conversation; it holds the runtime and the
// incarnation weakly, since the connection may outlive both.
class AcpHostedRuntime::IncarnationHandler final : public IAcpConversationHandler {
 public:
  IncarnationHandler(std::weak_ptr<AcpHostedRuntime> runtime, std::weak_ptr<Incarnation> incarnation, int64_t number,
                     bool answers_requests)
      : runtime_(std::move(runtime)),
        incarnation_(std::move(incarnation)),
        number_(number),
        answers_requests_(answers_requests) {}

  void OnNotification(const AcpNotification& notification) override {
    auto self = runtime_.lock();
    auto incarnation = incarnation_.lock();
    if (self && incarnation && incarnation->hears_notifications) self->HandleNotification(incarnation, notification);
  }
  // The agent's requests are routed only when the runtime bridges them.
  bool AnswersRequests() const override { return answers_requests_; }
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnRequestAsync(AcpRequest request,
                                                                                CancelToken cancel) override {
    auto self = runtime_.lock();
    if (!self) co_return std::optional<json::JsonElement>{};
    co_return co_await self->RouteServerRequestAsync(number_, std::move(request), std::move(cancel));
  }
  void TransportEnded() override {
    if (auto self = runtime_.lock()) self->HandleTransportEnded(number_);
  }

 private:
  std::weak_ptr<AcpHostedRuntime> runtime_;
  std::weak_ptr<Incarnation> incarnation_;
  int64_t number_;
  bool answers_requests_;
};

void AcpHostedRuntime::WireIncarnation(const std::shared_ptr<Incarnation>& incarnation) {
  std::weak_ptr<AcpHostedRuntime> weak = weak_from_this();
  incarnation->handler =
      std::make_shared<IncarnationHandler>(weak, incarnation, incarnation->number, bridge_.has_value());
  incarnation->connection->SetHandler(incarnation->handler);
  incarnation->connection->SetReadPacer(weak);
}

void AcpHostedRuntime::StartIncarnationTasks(const std::shared_ptr<Incarnation>& incarnation) {
  if (incarnation->loop_started) return;
  incarnation->loop_started = true;
  Spawn(executor_, "acp read loop", Hold(shared_from_this(), RunIncarnationLoopAsync(incarnation), incarnation->loop_done));
}

int AcpHostedRuntime::Pid() const { return installed_ && installed_->child ? installed_->child->Pid() : 0; }

bool AcpHostedRuntime::HasExited() const {
  if (phase_ == Phase::kReconnecting) return false;
  if (phase_ == Phase::kTerminal) return true;
  return !installed_ || installed_->child->HasExited();
}

std::optional<int> AcpHostedRuntime::ExitCode() const {
  if (phase_ == Phase::kReconnecting) return 0;
  if (!installed_) return std::nullopt;
  return installed_->child->ExitCode();
}

int64_t AcpHostedRuntime::IncarnationNumber() const { return installed_ ? installed_->number : 0; }

std::string AcpHostedRuntime::DiagnosticBinary() const { return AcpRuntimeNotes::DiagnosticBinary(vendor_); }
std::string AcpHostedRuntime::DiagnosticAuthHint() const { return AcpRuntimeNotes::DiagnosticAuthHint(vendor_); }

void AcpHostedRuntime::EmitEnvelope(AcpEventEnvelope envelope, bool advance_activity) {
  if (advance_activity) options_.activity->Advance();
  const std::string& kind = envelope.kind;
  if (kind == "assistant_text" || kind == "assistant_thinking" || kind == "tool_call" || kind == "tool_result" ||
      kind == "plan") {
    ++content_count_;
  }
  if (kind == "assistant_text" || kind == "assistant_thinking") visible_output_in_turn_ = true;
  if (envelopes_.IsCompleted()) {
    logger_.Log(log::kEnvelopeDroppedCompleted, kind);
    return;
  }
  if (envelopes_.Count() >= envelopes_.Capacity()) {
    ++dropped_envelopes_;
    logger_.Log(log::kTranscriptChannelFull, envelopes_.Capacity(), kind, dropped_envelopes_);
  }
  // The queue's bound in bytes: the newest texts give way, so the envelope
  // itself (its kind, its item, its place in the numbering) still goes.
  if (envelopes_.Count() > 0 &&
      envelopes_.Bytes() + AcpTranscriptForwarder::EstimateBytes(envelope) > kMaxEnvelopeBytes &&
      AcpTranscriptForwarder::CapEnvelope(envelope, 0)) {
    ++capped_envelopes_;
    if (!capping_logged_) {
      capping_logged_ = true;
      logger_.Log(log::kEnvelopeTextsCapped, options_.agent_id, envelopes_.Bytes(), kMaxEnvelopeBytes, kind);
    }
  }
  AcpEventEnvelope copy = options_.journal ? envelope : AcpEventEnvelope{};
  if (envelopes_.TryWrite(std::move(envelope)) && options_.journal) options_.journal->Record(copy);
}

void AcpHostedRuntime::EmitSystemNote(std::string text) {
  EmitEnvelope(AcpRuntimeNotes::SystemNote(std::move(text), NowIso()), true);
}

Result<void> AcpHostedRuntime::RequireSessionId() const {
  if (!session_id_ || session_id_->empty()) {
    return Error::Make(RuntimeStartReason::kInputNotAdmitted,
                       "AcpHostedAgentRuntime.SendUserInputAsync called before StartAsync established a session.");
  }
  return {};
}

Result<std::optional<Completion<Done>>> AcpHostedRuntime::EnqueueTurn(std::string text, bool wait_for_write,
                                                                      std::optional<json::Guid> dispatch_id) {
  std::optional<Completion<Done>> written;
  if (wait_for_write) written.emplace(executor_);
  if (pending_turns_.Count() >= pending_turns_.Capacity()) {
    ++dropped_turns_;
    logger_.Log(log::kPendingTurnsFull, pending_turns_.Capacity(), dropped_turns_);
    Error refusal = Error::Make(RuntimeStartReason::kInputNotAdmitted, "ACP pending-turns queue is full.");
    if (written) {
      written->TrySet(refusal);
      return written;
    }
    return refusal;
  }
  AcpEventEnvelope message = AcpEventTranslator::BuildUserMessage(0, NowIso(), text);
  message.dispatch_id = dispatch_id;
  EmitEnvelope(std::move(message), false);
  auto turn = std::make_shared<PendingTurn>(PendingTurn{std::move(text), written});
  if (!pending_turns_.TryWrite(turn)) {
    logger_.Log(log::kPromptDroppedCompleted);
    Error refusal = Error::Make(RuntimeStartReason::kInputNotAdmitted, "ACP runtime is terminal; this input was not queued.");
    if (written) {
      written->TrySet(refusal);
      return written;
    }
    return refusal;
  }
  return written;
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendUserInputAsync(std::string text) {
  if (Result<void> ready = RequireSessionId(); !ready) co_return ready.error();
  Result<std::optional<Completion<Done>>> queued = EnqueueTurn(std::move(text), false, std::nullopt);
  if (!queued) co_return queued.error();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  if (Result<void> ready = RequireSessionId(); !ready) co_return ready.error();
  Result<std::optional<Completion<Done>>> queued = EnqueueTurn(std::move(text), true, std::nullopt);
  if (!queued) co_return queued.error();
  Result<Done> written = co_await (*queued)->Wait();
  if (!written) co_return written.error();
  co_return Result<void>{};
}

boost::asio::awaitable<InputAdmissionResult> AcpHostedRuntime::SendDispatchedInputAsync(std::string text,
                                                                                       json::Guid dispatch_id) {
  if (Result<void> ready = RequireSessionId(); !ready) co_return ready.error();
  Result<std::optional<Completion<Done>>> queued = EnqueueTurn(std::move(text), true, dispatch_id);
  if (!queued) co_return queued.error();
  co_return InputAdmission::Of(*queued);
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendSpecialKeyAsync(std::string key) {
  logger_.Log(log::kSpecialKeyIgnored, key);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::SendRawInputAsync(std::string) {
  co_return Error::Make(
      "not_supported",
      "Local-attach raw input is a PTY-only surface; the ACP runtime has no equivalent channel.");
}

void AcpHostedRuntime::OnCommandsAvailable(HostedAgentCommandsCallback callback) {
  commands_.SetCallback(std::move(callback));
}

boost::asio::awaitable<std::optional<TerminalChunk>> AcpHostedRuntime::ReadOutputAsync(CancelToken cancel) {
  // An ACP agent has no terminal output: the stream only waits for its end.
  Completion<Done> exited = exited_;
  co_await exited.Wait(cancel);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<AcpEventEnvelope>> AcpHostedRuntime::ReadEnvelopeAsync(CancelToken cancel) {
  std::optional<AcpEventEnvelope> envelope = co_await envelopes_.ReadAsync(cancel);
  if (envelope) NoteEnvelopeTaken();
  co_return envelope;
}

std::optional<AcpEventEnvelope> AcpHostedRuntime::TryReadEnvelope() {
  std::optional<AcpEventEnvelope> envelope = envelopes_.TryRead();
  if (envelope) NoteEnvelopeTaken();
  return envelope;
}

void AcpHostedRuntime::NoteEnvelopeTaken() {
  envelope_reader_stalled_ = false;
  capping_logged_ = false;
  envelope_taken_.Pulse();
}

boost::asio::awaitable<void> AcpHostedRuntime::BeforeNextLineAsync(CancelToken cancel) {
  while (!envelope_reader_stalled_ && !envelopes_.IsCompleted() && envelopes_.Bytes() > kEnvelopeBytesBeforePause) {
    const uint64_t seen = envelope_taken_.Version();
    TimeLimit limit = co_await TimeLimit::Start(clock_, kEnvelopeReaderStallLimit, cancel);
    if (co_await envelope_taken_.WaitBeyond(seen, limit.Token())) continue;
    if (!limit.Expired()) co_return;
    envelope_reader_stalled_ = true;
    logger_.Log(log::kEnvelopeReaderStalled, options_.agent_id, envelopes_.Bytes(), kEnvelopeReaderStallLimit.count(),
                kMaxEnvelopeBytes);
  }
}

void AcpHostedRuntime::ReleaseFirstTurn() {
  if (!first_turn_gate_) return;
  if (first_turn_gate_->TrySet(Done{})) ArmFirstOutputWatchdog();
}

void AcpHostedRuntime::HandleNotification(const std::shared_ptr<Incarnation>& incarnation,
                                          const AcpNotification& notification) {
  (void)incarnation;
  if (options_.mcp_surface_monitor) {
    if (std::optional<std::string> violation = options_.mcp_surface_monitor->Observe(notification)) {
      HandleMcpSurfaceViolation(std::move(*violation));
    }
  }
  const std::optional<std::string> named_session = AcpNotificationSessionId(notification);
  if (notification.method != "session/update") {
    if (replay_suppression_) return;
    if (IsThisAcpSession(notification, session_id_) && descriptor_.TurnUsageReader()) {
      aggregator_.EmitTurnUsage(descriptor_.TurnUsageReader()(notification));
    } else if (!aggregator_.SubagentOf(named_session)) {
      return;
    }
    if (descriptor_.SubagentReader()) {
      for (const AcpSubagentSignal& signal : descriptor_.SubagentReader()(notification)) {
        aggregator_.HandleSubagentSignal(signal);
      }
    }
    return;
  }

  std::optional<json::JsonElement> update;
  if (notification.params) {
    if (std::optional<json::JsonElement> member = json::MemberOf(*notification.params, "update");
        member && member->kind() == json::JsonElement::Kind::kObject) {
      update = std::move(*member);
    }
  }
  if (replay_suppression_) {
    ++suppressed_replay_;
    if (update && IsThisAcpSession(notification, session_id_)) {
      AcpSessionUpdate reduced = AcpUpdateReducer::Reduce(*update);
      if (reduced.kind == AcpUpdateKind::kAvailableCommands) commands_.Publish(AcpAvailableCommands::Extract(update));
    }
    return;
  }
  if (!update) {
    logger_.Log(log::kUpdateMissing);
    return;
  }
  const std::optional<std::string> subagent = aggregator_.SubagentOf(named_session);
  if (!subagent && IsForeignAcpSession(notification, session_id_)) {
    logger_.Log(log::kUnannouncedSession);
    return;
  }
  if (announced_) announced_->Observe(*update);
  AcpSessionUpdate reduced = AcpUpdateReducer::Reduce(*update);
  if (reduced.kind == AcpUpdateKind::kAvailableCommands && !subagent) {
    commands_.Publish(AcpAvailableCommands::Extract(update));
  }
  if (static_cast<int>(reduced.kind) <= static_cast<int>(AcpUpdateKind::kPlan)) output_seen_ = true;
  if (!subagent && !updates_.TryWrite(reduced)) logger_.Log(log::kUpdateDroppedCompleted);
  aggregator_.Aggregate(reduced, subagent);
}

boost::asio::awaitable<void> AcpHostedRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  std::shared_ptr<AcpChildProcess> child = installed_ ? installed_->child : nullptr;
  if (!child) co_return;
  (void)co_await child->WaitForExitAsync(limit);
}

boost::asio::awaitable<void> AcpHostedRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  stopping_ = true;
  if (reconnect_cancel_) reconnect_cancel_->Cancel();
  ScheduleInteractionSweep(MarkPendingInteractionsCancelled());
  std::shared_ptr<AcpChildProcess> child = installed_ ? installed_->child : nullptr;
  if (!child) co_return;
  (void)co_await child->TerminateAsync(grace);
}

}  // namespace drav
