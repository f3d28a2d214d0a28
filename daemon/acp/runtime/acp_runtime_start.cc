// The start: from a spawned child to a session ready for turns, in four
// stages that each have their own deadline.

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;
using acp_runtime_detail::kRpcErrorCode;

namespace {

// Goes through text because the connection takes its parameters as a parsed element; a failure to
// write or to parse comes back as the error.
template <typename T>
Result<json::JsonElement> ElementOf(const T& record) {
  Result<std::string> text = json::Write(record);
  if (!text) return text.error();
  return json::ParseElement(*text);
}

// Without a message the code is put into the text: -32601 becomes "ACP request failed with code
// -32601".
Error RpcError(const AcpError& error) {
  return Error::Make(kRpcErrorCode, error.message.value_or("ACP request failed with code " + std::to_string(error.code)));
}

// The `protocolVersion` and capabilities of an initialize answer; none when
// the answer is not an object with an integer protocol version.
std::optional<InitializeResult> ReadInitializeResult(const json::JsonElement& result) {
  // Checked on the raw answer first, so a missing version is reported as malformed, whatever the
  // typed read would make of it.
  const std::optional<json::JsonElement> version = json::MemberOf(result, "protocolVersion");
  if (!version || !json::Int64Of(*version)) return std::nullopt;
  Result<InitializeResult> read = json::Read<InitializeResult>(result.text());
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

// Runs one step of the start under its own deadline and turns a missed deadline into
// kStageTimeoutCode. Every other failure is returned as the step gave it, and the child is left
// alone.
template <typename T>
boost::asio::awaitable<Result<T>> AcpHostedRuntime::RunHandshakeStageAsync(
    std::string_view stage, std::function<boost::asio::awaitable<Result<T>>(CancelToken)> step, CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(clock_, kStageDeadline, cancel);
  Result<T> value = co_await step(limit.Token());
  // The step sees the same cancelled error for a deadline and for a caller who gave up. Only an
  // expired limit with the caller's token still uncancelled is a timeout, and only then is the
  // child terminated here.
  if (!value && value.error().IsCancelled() && limit.Expired() && !cancel.IsCancelled()) {
    AcpMetrics::RecordFailure("handshake");
    logger_.Log(log::kLaunchStageTimeout, stage, options_.agent_id, static_cast<double>(kStageDeadline.count()));
    std::shared_ptr<AcpChildProcess> child = installed_ ? installed_->child : nullptr;
    if (child) {
      Result<void> terminated = co_await child->TerminateAsync(kWedgedChildGrace);
      if (!terminated) logger_.Log(log::kWedgedReapFailed, stage, terminated.error().message);
    }
    co_return Error::Make(kStageTimeoutCode, AcpRuntimeNotes::StageTimeout(stage, kStageDeadline));
  }
  // Set only on success, so the recorded stage is the last one that was completed. If session/new
  // hangs, it still reads "initialized".
  if (value) options_.activity->SetLaunchStage(std::string(stage));
  co_return value;
}

// Negotiates the protocol, then either loads the requested session or creates a new one. On
// success session_id_, capabilities_ and last_load_result_ are set, which the model stage and a
// later reconnect rely on. installed_ must be set already.
boost::asio::awaitable<Result<void>> AcpHostedRuntime::HandshakeAsync(const AcpStartRequest& request,
                                                                     CancelToken cancel) {
  std::shared_ptr<AcpConnection> connection = installed_->connection;
  const std::string binary = DiagnosticBinary();

  Result<json::JsonElement> initialized = co_await RunHandshakeStageAsync<json::JsonElement>(
      "initialized",
      [connection](CancelToken token) -> boost::asio::awaitable<Result<json::JsonElement>> {
        Result<json::JsonElement> params = ElementOf(OurInitializeParams(true));
        if (!params) co_return params.error();
        Result<AcpReply> reply = co_await connection->RequestAsync("initialize", *params, token);
        if (!reply) co_return reply.error();
        if (reply->error) co_return RpcError(*reply->error);
        co_return reply->result;
      },
      cancel);
  if (!initialized) co_return initialized.error();
  // An unreadable answer and a wrong version get different texts but the same code, which
  // StartAsync passes on without wrapping.
  std::optional<InitializeResult> init = ReadInitializeResult(*initialized);
  if (!init) {
    AcpMetrics::RecordFailure("handshake");
    co_return Error::Make(kProtocolVersionCode, AcpRuntimeNotes::ProtocolMalformed(binary));
  }
  if (init->protocol_version != 1) {
    AcpMetrics::RecordFailure("handshake");
    co_return Error::Make(kProtocolVersionCode, AcpRuntimeNotes::ProtocolMismatch(binary, init->protocol_version));
  }
  protocol_version_ = init->protocol_version;
  // Absent capabilities become the defaults, so the optional has a value from here on and is
  // dereferenced below without a check.
  capabilities_ = init->agent_capabilities.value_or(AgentCapabilities{});

  if (request.resume_session_id) {
    const std::string id = *request.resume_session_id;
    // Refused before any session state is touched, because a child without loadSession cannot
    // reopen the old conversation.
    if (!capabilities_->load_session) {
      co_return Error::Make(ErrorReason::kInvalidOperation, AcpRuntimeNotes::NoLoadSession(binary, id));
    }
    first_turn_gate_.emplace(executor_);
    reopened_ = true;
    session_id_ = id;
    Result<json::JsonElement> loaded = co_await RunHandshakeStageAsync<json::JsonElement>(
        "session_created",
        [this, connection, id](CancelToken token) -> boost::asio::awaitable<Result<json::JsonElement>> {
          Result<json::JsonElement> params = ElementOf(SessionLoadParams{id, cwd_, mcp_servers_});
          if (!params) co_return params.error();
          // The agent replays the old conversation while it loads. Suppression covers just this
          // request and is lifted before the reply is examined, so a failed load does not leave it
          // on.
          replay_suppression_ = true;
          Result<AcpReply> reply = co_await connection->RequestAsync("session/load", *params, token);
          replay_suppression_ = false;
          if (!reply) co_return reply.error();
          if (reply->error) co_return RpcError(*reply->error);
          AcpMetrics::RecordSessionLoaded();
          co_return reply->result;
        },
        cancel);
    if (!loaded) co_return loaded.error();
    last_load_result_ = *loaded;
    logger_.Log(log::kSessionLoaded, options_.agent_id, id);
    co_return Result<void>{};
  }

  std::optional<json::JsonObject> meta;
  // The descriptor's function may be empty, in which case the request carries no meta.
  if (descriptor_.SessionNewMeta()) meta = descriptor_.SessionNewMeta()();
  Result<json::JsonElement> created = co_await RunHandshakeStageAsync<json::JsonElement>(
      "session_created",
      [connection, params_record = SessionNewParams{cwd_, mcp_servers_, meta}](
          CancelToken token) -> boost::asio::awaitable<Result<json::JsonElement>> {
        Result<json::JsonElement> params = ElementOf(params_record);
        if (!params) co_return params.error();
        Result<AcpReply> reply = co_await connection->RequestAsync("session/new", *params, token);
        if (!reply) co_return reply.error();
        if (reply->error) co_return RpcError(*reply->error);
        if (reply->result.kind() != json::JsonElement::Kind::kObject) {
          co_return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response is not a JSON object.");
        }
        const std::optional<json::JsonElement> id = json::MemberOf(reply->result, "sessionId");
        // A null id counts as missing. So null and "" give the "did not contain" error, while 7
        // gives "is not a string". These errors leave the stage as failures, so it is not recorded
        // as reached.
        const bool absent = !id || id->kind() == json::JsonElement::Kind::kNull;
        if (!absent && id->kind() != json::JsonElement::Kind::kString) {
          co_return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response's sessionId is not a string.");
        }
        if (absent || json::StringOf(*id).value_or("").empty()) {
          co_return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response did not contain a sessionId.");
        }
        co_return reply->result;
      },
      cancel);
  if (!created) co_return created.error();
  last_load_result_ = *created;
  // The stage has already checked for a non-empty string, so the id dereferenced in the next
  // statement is present.
  session_id_ = json::StringMemberOf(*created, "sessionId");
  logger_.Log(log::kSessionStarted, options_.agent_id, *session_id_);
  AcpMetrics::RecordSessionStarted();
  co_return Result<void>{};
}

// Brings the spawned child to a session that accepts turns and queues the first prompt if there is
// one. The read loop and the turn worker are started before the handshake, since its replies
// arrive through that loop.
boost::asio::awaitable<Result<void>> AcpHostedRuntime::StartAsync(AcpStartRequest request, CancelToken cancel) {
  // The flag stays set after a failed start, so the same runtime cannot be started again.
  if (start_called_) co_return Error::Make(ErrorReason::kInvalidOperation, "The ACP runtime was already started.");
  start_called_ = true;
  auto self = shared_from_this();
  cwd_ = request.cwd;
  requested_model_ = request.model;
  mcp_servers_ = request.mcp_servers;
  if (options_.policy_degradation) EmitSystemNote(AcpRuntimeNotes::PolicyDegraded(*options_.policy_degradation));

  StartIncarnationTasks(installed_);
  worker_started_ = true;
  worker_done_ = std::make_shared<Event>(executor_);
  Spawn(executor_, "acp turn worker", Hold(self, RunTurnWorkerAsync(shutdown_.Token()), worker_done_));
  options_.activity->SetLaunchStage("spawned");
  StartTrackingDescendants(installed_, cancel);

  Result<void> handshake = co_await HandshakeAsync(request, cancel);
  if (!handshake) {
    const Error& failure = handshake.error();
    // These three already say what went wrong or that the caller gave up, and callers can tell
    // them apart by code. The rest are wrapped into kHandshakeFailedCode with a sanitized message.
    if (failure.Is(kStageTimeoutCode) || failure.Is(kProtocolVersionCode) || failure.IsCancelled()) {
      co_return failure;
    }
    AcpMetrics::RecordFailure("handshake");
    const std::string label = request.resume_session_id ? "initialize/session-load" : "initialize/session-new";
    Error wrapped = Error::Make(
        kHandshakeFailedCode,
        AcpRuntimeNotes::HandshakeFailed(label, AcpRuntimeNotes::SanitizeForForward(failure.message, kForwardedDetailLength),
                                         DiagnosticAuthHint()));
    // Keeps the original code, which the wrapping would otherwise lose.
    wrapped.subject = failure.code;
    co_return wrapped;
  }

  // The model stage: failures from here on leave the start unchanged.
  std::shared_ptr<AcpConnection> connection = installed_->connection;
  const json::JsonElement session_result = last_load_result_.value_or(json::JsonElement::Null());
  Result<std::optional<std::string>> applied = co_await RunHandshakeStageAsync<std::optional<std::string>>(
      "model_set",
      [this, connection, session_result](
          CancelToken token) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
        co_return co_await descriptor_.ModelSelector().TrySelectAsync(*connection, *session_id_, session_result,
                                                                      requested_model_, logger_, token);
      },
      cancel);
  // Returned without the handshake wrapping. A selection that chose nothing is an empty value, not
  // an error, and the start goes on.
  if (!applied) co_return applied.error();
  resolved_model_ = *applied;
  // The session's own current model is reported only if none was asked for. If a requested "x" was
  // not applied, resolved_model_ stays empty, which the fallback note below depends on.
  if (!resolved_model_ && IsBlankOrMissing(requested_model_)) {
    resolved_model_ = AcpSessionModelList::ExtractCurrentModel(session_result);
  }
  reported_models_ = AcpSessionModelList::Extract(session_result);
  if (HostedAgentCommandList commands = AcpAvailableCommands::Extract(session_result); !commands.empty()) {
    commands_.Publish(std::move(commands));
  }

  // Descendants are followed only during the start; those found so far stay in the incarnation for
  // later reaps.
  co_await StopTrackingDescendantsAsync(installed_);
  logger_.Log(log::kHandshakeOk, options_.agent_id, protocol_version_.value_or(0),
              capabilities_ && capabilities_->load_session, resolved_model_.value_or(""));
  if (request.model_owed_explanation && !request.model_owed_explanation->empty() && !resolved_model_) {
    EmitSystemNote(AcpRuntimeNotes::ModelFallback(vendor_, *request.model_owed_explanation));
  }

  const bool has_prompt = request.prompt && !request.prompt->empty();
  if (reopened_) EmitSystemNote(AcpRuntimeNotes::ReopenedAfterRestart());
  if (!has_prompt) {
    // No first turn will come, so anyone waiting for it to settle is released now.
    first_turn_settled_.TrySet(Done{});
    co_return Result<void>{};
  }
  Result<std::optional<Completion<Done>>> queued = EnqueueTurn(*request.prompt, false, std::nullopt);
  // The session itself is usable, so a prompt that could not be queued is logged and the start
  // still succeeds.
  if (!queued) {
    logger_.Log(log::kInitialPromptNotQueued);
    co_return Result<void>{};
  }
  // A reopened session gets no first-output limit, even when it comes with a prompt.
  if (!reopened_) ArmFirstOutputWatchdog();
  co_return Result<void>{};
}

// Armed at most once, and only if a bound is configured.
void AcpHostedRuntime::ArmFirstOutputWatchdog() {
  if (!options_.first_output_bound || watchdog_armed_) return;
  watchdog_armed_ = true;
  Spawn(executor_, "acp first-output watchdog",
        Hold(shared_from_this(), FirstOutputWatchdogAsync(*options_.first_output_bound)));
}

boost::asio::awaitable<void> AcpHostedRuntime::FirstOutputWatchdogAsync(std::chrono::nanoseconds bound) {
  // False means the shutdown came first, and then the silence of the child no longer matters.
  if (!co_await clock_.Wait(bound, shutdown_.Token())) co_return;
  if (output_seen_) co_return;
  // No output within the bound is handled like a surface violation: it is logged, the runtime
  // shuts down and the child is terminated.
  HandleMcpSurfaceViolation(AcpRuntimeNotes::FirstOutputTimeout(vendor_, bound));
}

}  // namespace drav
