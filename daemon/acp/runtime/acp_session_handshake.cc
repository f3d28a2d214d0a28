// The start: from a spawned child to a session ready for turns, in four
// stages that each have their own deadline.

#include "daemon/acp/runtime/acp_session_handshake.h"

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::kRpcErrorCode;

namespace {

// Turns a typed record into the JSON element that RequestAsync takes, by writing it out and
// parsing it again; either step can fail.
template <typename T>
Result<json::JsonElement> ElementOf(const T& record) {
  Result<std::string> text = json::Write(record);
  if (!text) return text.error();
  return json::ParseElement(*text, json::VendorInputOptions());
}

// Without a message, a code of -32601 gives "ACP request failed with code -32601".
Error RpcError(const AcpError& error) {
  return Error::Make(kRpcErrorCode,
                     error.message.value_or("ACP request failed with code " + std::to_string(error.code)));
}

// The `protocolVersion` and capabilities of an initialize answer; none when
// the answer is not an object with an integer protocol version.
std::optional<InitializeResult> ReadInitializeResult(const json::JsonElement& result) {
  // An empty result is kept apart from a readable version that is not 1: InitializeAsync reports
  // the first as malformed and the second as a mismatch.
  const std::optional<json::JsonElement> version = json::MemberOf(result, "protocolVersion");
  if (!version || !json::Int64Of(*version)) return std::nullopt;
  Result<InitializeResult> read = json::Read<InitializeResult>(result.text());
  if (!read) return std::nullopt;
  return *read;
}

// A session/new answer that is an object with a non-empty string
// `sessionId`.
Result<json::JsonElement> NewSessionResult(json::JsonElement result) {
  if (result.kind() != json::JsonElement::Kind::kObject) {
    return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response is not a JSON object.");
  }
  const std::optional<json::JsonElement> id = json::MemberOf(result, "sessionId");
  // Null counts as missing: {"sessionId":null} and {"sessionId":""} both end in the "did not
  // contain" error, while {"sessionId":7} gets the "not a string" one.
  const bool absent = !id || id->kind() == json::JsonElement::Kind::kNull;
  if (!absent && id->kind() != json::JsonElement::Kind::kString) {
    return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response's sessionId is not a string.");
  }
  if (absent || json::StringOf(*id).value_or("").empty()) {
    return Error::Make(ErrorReason::kInvalidOperation, "ACP session/new response did not contain a sessionId.");
  }
  return result;
}

}  // namespace

// Runs one stage under its own deadline. The step gets the limit's token, so it is expected to end
// with a cancelled error when time runs out, which is then turned into a timeout error. The step's
// captures live in this coroutine's parameter, so they last as long as the await on it.
template <typename T>
boost::asio::awaitable<Result<T>> AcpSessionHandshake::RunStageAsync(
    std::string_view stage, std::function<boost::asio::awaitable<Result<T>>(CancelToken)> step, CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(state_.clock, kStageDeadline, cancel);
  Result<T> value = co_await step(limit.Token());
  // A cancelled error alone does not show who cancelled. It counts as a timeout only if the limit
  // expired and the caller's own token is still live; otherwise the error goes back unchanged.
  if (!value && value.error().IsCancelled() && limit.Expired() && !cancel.IsCancelled()) {
    AcpMetrics::RecordFailure("handshake");
    state_.logger.Log(log::kLaunchStageTimeout, stage, state_.options.agent_id,
                      static_cast<double>(kStageDeadline.count()));
    std::shared_ptr<AcpChildProcess> child = state_.InstalledChild();
    if (child) {
      // A child that missed the deadline is ended here. If that fails it is only logged, and the
      // caller still gets the timeout error.
      Result<void> terminated = co_await child->TerminateAsync(kWedgedChildGrace);
      if (!terminated) state_.logger.Log(log::kWedgedReapFailed, stage, terminated.error().message);
    }
    co_return Error::Make(kStageTimeoutCode, AcpRuntimeNotes::StageTimeout(stage, kStageDeadline));
  }
  // Recorded only on success, so after a failed stage the activity keeps the stage set before it.
  if (value) state_.options.activity->SetLaunchStage(std::string(stage));
  co_return value;
}

// Needs an installed incarnation, which it dereferences unchecked. Initialize has to come first,
// because LoadSessionAsync reads the capabilities it stores.
boost::asio::awaitable<Result<void>> AcpSessionHandshake::RunStagesAsync(const AcpStartRequest& request,
                                                                         CancelToken cancel) {
  std::shared_ptr<AcpConnection> connection = state_.installed->connection;
  // Lives in this frame for the whole handshake, since the stages take it by reference across
  // their awaits.
  const std::string binary = AcpRuntimeNotes::DiagnosticBinary(state_.vendor);
  if (Result<void> initialized = co_await InitializeAsync(connection, binary, cancel); !initialized) {
    co_return initialized.error();
  }
  if (request.resume_session_id) {
    co_return co_await LoadSessionAsync(connection, binary, *request.resume_session_id, cancel);
  }
  co_return co_await NewSessionAsync(connection, cancel);
}

boost::asio::awaitable<Result<void>> AcpSessionHandshake::InitializeAsync(std::shared_ptr<AcpConnection> connection,
                                                                          const std::string& binary,
                                                                          CancelToken cancel) {
  AcpSessionFacts& session = state_.session;
  Result<json::JsonElement> initialized = co_await RunStageAsync<json::JsonElement>(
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
  // The stage above succeeds on any answer without an error; what the answer says is checked only
  // here, so the "initialized" stage may be recorded and the handshake still fail.
  std::optional<InitializeResult> init = ReadInitializeResult(*initialized);
  if (!init) {
    AcpMetrics::RecordFailure("handshake");
    co_return Error::Make(kProtocolVersionCode, AcpRuntimeNotes::ProtocolMalformed(binary));
  }
  // Only version 1 is accepted: an agent answering 2 fails here, before any session request is
  // sent.
  if (init->protocol_version != 1) {
    AcpMetrics::RecordFailure("handshake");
    co_return Error::Make(kProtocolVersionCode, AcpRuntimeNotes::ProtocolMismatch(binary, init->protocol_version));
  }
  session.protocol_version = init->protocol_version;
  // An agent that names no capabilities gets default ones, so the optional always has a value
  // after this method succeeds.
  session.capabilities = init->agent_capabilities.value_or(AgentCapabilities{});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpSessionHandshake::LoadSessionAsync(std::shared_ptr<AcpConnection> connection,
                                                                           const std::string& binary, std::string id,
                                                                           CancelToken cancel) {
  AcpSessionFacts& session = state_.session;
  // Checked before anything is sent or any session fact is changed.
  if (!session.capabilities->load_session) {
    co_return Error::Make(ErrorReason::kInvalidOperation, AcpRuntimeNotes::NoLoadSession(binary, id));
  }
  // Both facts are set before the request, so they already hold while the history is replayed. A
  // failed load leaves them set.
  session.reopened = true;
  session.session_id = id;
  Result<json::JsonElement> loaded = co_await RunStageAsync<json::JsonElement>(
      "session_created",
      [this, connection, id](CancelToken token) -> boost::asio::awaitable<Result<json::JsonElement>> {
        Result<json::JsonElement> params =
            ElementOf(SessionLoadParams{id, state_.session.cwd, state_.session.mcp_servers});
        if (!params) co_return params.error();
        state_.replay_suppression = true;
        Result<AcpReply> reply = co_await connection->RequestAsync("session/load", *params, token);
        // Cleared before the reply is examined, so an error reply ends the suppression just as a
        // successful one does.
        state_.replay_suppression = false;
        if (!reply) co_return reply.error();
        if (reply->error) co_return RpcError(*reply->error);
        AcpMetrics::RecordSessionLoaded();
        co_return reply->result;
      },
      cancel);
  if (!loaded) co_return loaded.error();
  // SelectModelAsync reads the models and commands from this answer.
  session.last_load_result = *loaded;
  state_.logger.Log(log::kSessionLoaded, state_.options.agent_id, id);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpSessionHandshake::NewSessionAsync(std::shared_ptr<AcpConnection> connection,
                                                                          CancelToken cancel) {
  AcpSessionFacts& session = state_.session;
  std::optional<json::JsonObject> meta;
  // The descriptor's hook is optional; without one the request carries no meta.
  if (state_.descriptor.SessionNewMeta()) meta = state_.descriptor.SessionNewMeta()(state_.options.review_flow);
  Result<json::JsonElement> created = co_await RunStageAsync<json::JsonElement>(
      "session_created",
      [connection, params_record = SessionNewParams{session.cwd, session.mcp_servers, meta}](
          CancelToken token) -> boost::asio::awaitable<Result<json::JsonElement>> {
        Result<json::JsonElement> params = ElementOf(params_record);
        if (!params) co_return params.error();
        Result<AcpReply> reply = co_await connection->RequestAsync("session/new", *params, token);
        if (!reply) co_return reply.error();
        if (reply->error) co_return RpcError(*reply->error);
        // Validated inside the stage, so an answer without a usable id fails it and
        // "session_created" is not recorded.
        co_return NewSessionResult(std::move(reply->result));
      },
      cancel);
  if (!created) co_return created.error();
  session.last_load_result = *created;
  // NewSessionResult has already refused a missing, null, empty or non-string id, so the
  // dereference below has a value.
  session.session_id = json::StringMemberOf(*created, "sessionId");
  state_.logger.Log(log::kSessionStarted, state_.options.agent_id, *session.session_id);
  AcpMetrics::RecordSessionStarted();
  co_return Result<void>{};
}

// Runs the stages and decides how their failure reaches the caller. Other failures than the three
// passed through are wrapped under one code, with a sanitized message and a sign-in hint.
boost::asio::awaitable<Result<void>> AcpSessionHandshake::OpenSessionAsync(const AcpStartRequest& request,
                                                                           CancelToken cancel) {
  Result<void> handshake = co_await RunStagesAsync(request, cancel);
  if (handshake) co_return handshake;
  const Error& failure = handshake.error();
  // Timeouts and version errors already carry their own text and have been counted, so wrapping
  // them would count them twice. A cancellation is not counted as a handshake failure.
  if (failure.Is(kStageTimeoutCode) || failure.Is(kProtocolVersionCode) || failure.IsCancelled()) {
    co_return failure;
  }
  AcpMetrics::RecordFailure("handshake");
  const std::string label = request.resume_session_id ? "initialize/session-load" : "initialize/session-new";
  Error wrapped = Error::Make(
      kHandshakeFailedCode,
      AcpRuntimeNotes::HandshakeFailed(
          label, AcpRuntimeNotes::SanitizeForForward(failure.message, AcpHostedRuntime::kForwardedDetailLength),
          AcpRuntimeNotes::DiagnosticAuthHint(state_.vendor)));
  // The wrapper replaces the code, so the original one is kept in the subject.
  wrapped.subject = failure.code;
  co_return wrapped;
}

// Call it after OpenSessionAsync has succeeded: the step dereferences the session id and works
// from the stored session/new or session/load answer.
boost::asio::awaitable<Result<HostedAgentCommandList>> AcpSessionHandshake::SelectModelAsync(CancelToken cancel) {
  // Failures from here on leave the start unchanged.
  std::shared_ptr<AcpConnection> connection = state_.installed->connection;
  AcpSessionFacts& session = state_.session;
  const json::JsonElement session_result = session.last_load_result.value_or(json::JsonElement::Null());
  Result<std::optional<std::string>> applied = co_await RunStageAsync<std::optional<std::string>>(
      "model_set",
      [this, connection,
       session_result](CancelToken token) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
        co_return co_await TrySelectModelAsync(state_.descriptor.ModelHook(), *connection, *state_.session.session_id,
                                               session_result, state_.session.requested_model, state_.logger, token);
      },
      cancel);
  // Returning before the assignments below leaves the model facts as they were when the stage
  // fails.
  if (!applied) co_return applied.error();
  session.resolved_model = *applied;
  // The agent's current model stands in only when none was requested. If one was asked for and not
  // applied, resolved_model stays empty instead of naming a different model.
  if (!session.resolved_model && IsBlankOrMissing(session.requested_model)) {
    session.resolved_model = AcpSessionModelList::ExtractCurrentModel(session_result);
  }
  session.reported_models = AcpSessionModelList::Extract(session_result);
  co_return AcpAvailableCommands::Extract(session_result);
}

}  // namespace drav
