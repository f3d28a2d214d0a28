// Typed text for a hosted agent from local tools, session renames, and the
// signed-in user's subject that renames are checked against.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/http/credentials.h"
#include "core/http/jwt_claims.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_sessions.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogSendInputQuitCommand{
    13104, LogLevel::kInformation, "LogSendInputQuitCommand",
    "SendInput to agent {AgentId} is a quit command; {Vendor} has no TUI to interpret it, stopping the agent instead "
    "of forwarding"};
inline constexpr LogMessage kLogSendTextAckNotWritten{
    13105, LogLevel::kDebug, "LogSendTextAckNotWritten",
    "SendText: the ack could not be written; the delivery already settled ({Reason})"};
inline constexpr LogMessage kLogRenameServerFailed{13106, LogLevel::kDebug, "LogRenameServerFailed",
                                                   "SessionRename: the server call failed for {AgentId}"};
inline constexpr LogMessage kLogRenameAckNotWritten{13107, LogLevel::kDebug, "LogRenameAckNotWritten",
                                                    "SessionRename: the ack could not be written ({Reason})"};

SendTextAckDto SendTextRefusal(std::string reason, std::string error) {
  return SendTextAckDto{.ok = false, .reason = std::move(reason), .error = std::move(error), .outcome = std::nullopt};
}

bool SendTextIsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

SessionRenameAckDto RenameRefusal(std::string reason, std::optional<std::string> title = std::nullopt) {
  return SessionRenameAckDto{.ok = false, .reason = std::move(reason), .title = std::move(title)};
}

}  // namespace

asio::awaitable<SendTextAckDto> LocalAgentControl::AnswerSendTextAsync(std::string json) {
  Result<SendTextDto> read = json::Read<SendTextDto>(json, json::ControlSocketOptions());
  std::optional<SendTextDto> request;
  if (read) request = std::move(*read);
  if (!InputWire::IsStructurallyValid(request)) {
    co_return SendTextRefusal("malformed", std::string(InputWire::kExpectedSendText));
  }
  co_return co_await AnswerSendTextCoreAsync(*request->agent_id, *request->text, {});
}

asio::awaitable<SendTextAckDto> LocalAgentControl::AnswerSendTextWithAttachmentsAsync(std::string json) {
  Result<SendTextWithAttachmentsDto> read = json::Read<SendTextWithAttachmentsDto>(json, json::ControlSocketOptions());
  std::optional<SendTextWithAttachmentsDto> request;
  if (read) request = std::move(*read);
  if (!InputWire::IsStructurallyValid(request)) {
    co_return SendTextRefusal("malformed", std::string(InputWire::kExpectedWithAttachments));
  }
  if (request->attachment_ids->empty()) co_return SendTextRefusal("malformed", std::string(InputWire::kNoAttachments));
  co_return co_await AnswerSendTextCoreAsync(*request->agent_id, *request->text, *request->attachment_ids);
}

asio::awaitable<SendTextAckDto> LocalAgentControl::AnswerSendTextCoreAsync(
    std::string agent_id, std::string text, std::vector<std::optional<std::string>> attachments) {
  try {
    if (SendTextIsBlank(text) && attachments.empty()) co_return SendTextRefusal("text_empty", "text is empty");
    if (text.size() > InputWire::kMaxTextBytes) {
      co_return SendTextRefusal("too_large", "text exceeds " + std::to_string(InputWire::kMaxTextBytes) + " bytes");
    }
    AgentPtr agent = orchestrator_.table.Find(agent_id);
    if (!agent) co_return SendTextRefusal("no_such_agent", "no agent " + agent_id);
    if (agent->kind != LaunchKind::kDefault && agent->kind != LaunchKind::kReview) {
      co_return SendTextRefusal("protected_kind", local_agent::ProtectionReason(*agent));
    }
    if (agent->status == agent_status::kCompleted || agent->status == agent_status::kFailed) {
      co_return SendTextRefusal("not_running", "agent is " + agent->status);
    }
    const bool terminal = agent->HasTerminal();
    const bool quit = InputWire::IsQuitCommand(text);
    if (agent->kind == LaunchKind::kReview && !terminal && quit) {
      co_return SendTextRefusal("protected_kind", local_agent::ProtectionReason(*agent) + ": use Stop to end it");
    }
    std::vector<std::string> ids;
    if (!attachments.empty()) {
      std::optional<std::vector<std::optional<std::string>>> wrapped(attachments);
      if (std::optional<std::string> problem = AttachmentIds::Validate(wrapped)) {
        co_return SendTextRefusal("attachments_refused", *problem);
      }
      if (agent->placement == AttachmentPlacement::kWorktree &&
          (agent->work == WorkLocation::kBorrowedCwd || agent->work == WorkLocation::kInPlace)) {
        co_return SendTextRefusal("attachments_refused", "attachments need a daemon-owned worktree");
      }
      if (!terminal && quit) co_return SendTextRefusal("attachments_refused", "a quit command takes no attachments");
      for (const std::optional<std::string>& id : attachments) ids.push_back(id.value_or(""));
    }
    OwnerInputDelivery delivery = co_await input_->DeliverAsync(agent, std::move(text), std::move(ids));
    switch (delivery.kind) {
      case OwnerInputDelivery::Kind::kDelivered:
        co_return SendTextAckDto{.ok = true, .reason = std::nullopt, .error = std::nullopt, .outcome = "delivered"};
      case OwnerInputDelivery::Kind::kDropped:
        co_return SendTextRefusal(std::move(delivery.reason), std::move(delivery.detail));
      case OwnerInputDelivery::Kind::kQuitRequested: {
        logger_.Log(kLogSendInputQuitCommand, agent->id, agent->runtime->Vendor());
        if (co_await orchestrator_.run_end.StopAgentCoreAsync(agent)) {
          co_return SendTextAckDto{.ok = true, .reason = std::nullopt, .error = std::nullopt, .outcome = "stopped"};
        }
        co_return SendTextRefusal("stop_failed", "the agent did not stop");
      }
    }
    co_return SendTextRefusal("delivery_failed", "unknown delivery outcome");
  } catch (const std::exception& failure) {
    co_return SendTextRefusal("delivery_failed", failure.what());
  }
}

asio::awaitable<void> LocalAgentControl::HandleSendTextAsync(std::string json,
                                                             std::shared_ptr<ControlConnection> connection,
                                                             CancelToken token, bool with_attachments) {
  auto executor = co_await asio::this_coro::executor;
  // The answer runs on its own: a client that hangs up does not stop the
  // delivery, which settles either way.
  Completion<SendTextAckDto> answer(executor);
  auto run = [](LocalAgentControl* self, std::string body, bool attachments,
                Completion<SendTextAckDto> done) -> asio::awaitable<void> {
    try {
      SendTextAckDto ack = attachments ? co_await self->AnswerSendTextWithAttachmentsAsync(std::move(body))
                                       : co_await self->AnswerSendTextAsync(std::move(body));
      done.TrySet(std::move(ack));
    } catch (...) {
      done.TrySet(Error::Cancelled());
      throw;
    }
  };
  Spawn(executor, "send text", run(this, std::move(json), with_attachments, answer));
  Result<SendTextAckDto> ack = co_await answer.Wait(token);
  if (!ack) co_return;
  Result<std::string> body = json::Write(*ack, json::ControlSocketOptions());
  Result<void> written =
      body ? co_await connection->Write(LocalFrame::Text(FrameType::kSendTextAck, *body)) : Result<void>(body.error());
  if (!written && !written.error().IsCancelled()) {
    logger_.Log(kLogSendTextAckNotWritten, ack->reason.value_or(ack->outcome.value_or("")));
  }
}

std::optional<std::string> LocalAgentControl::UserSubject() const { return user_subject_; }

void LocalAgentControl::SetUserSubject(std::optional<std::string> subject) {
  if (subject == user_subject_) return;
  user_subject_ = std::move(subject);
  orchestrator_.notifier.Pulse();
}

void LocalAgentControl::ObserveCredential(const CredentialState& state) {
  switch (state.status) {
    case AuthStatus::kOk: {
      std::optional<std::string> subject;
      // The access token of the resolution, else the bearer it gave (a
      // machine sign-in resolves to a bearer only).
      if (state.resolution && state.resolution->tokens) {
        subject = JwtClaims::TryGetString(state.resolution->tokens->access_token, "sub");
      } else if (state.bearer) {
        subject = JwtClaims::TryGetString(*state.bearer, "sub");
      }
      SetUserSubject(std::move(subject));
      return;
    }
    case AuthStatus::kNoAuthRequired:
    case AuthStatus::kNotAuthenticated:
    case AuthStatus::kWrongServer:
      SetUserSubject(std::nullopt);
      return;
    case AuthStatus::kExpired:
    case AuthStatus::kUnusableServerUrl:
      return;
  }
}

asio::awaitable<SessionRenameAckDto> LocalAgentControl::AnswerRenameAsync(std::string json) {
  Result<SessionRenameDto> read = json::Read<SessionRenameDto>(json, json::ControlSocketOptions());
  if (!read || !read->agent_id || read->agent_id->empty()) co_return RenameRefusal("malformed");
  std::optional<std::string> title = RenameWire::NormalizeTitle(read->title);
  if (!title) co_return RenameRefusal("malformed");
  AgentPtr agent = orchestrator_.table.Find(*read->agent_id);
  if (!agent) co_return RenameRefusal("unknown_agent");
  if (agent->is_private) co_return RenameRefusal("private_agent");
  // A session its person disabled gets no title work.
  if (orchestrator_.sessions.RanDisabledSession(agent->id, std::nullopt)) co_return RenameRefusal("no_session");
  if (!read->expected_user_subject || read->expected_user_subject != user_subject_) {
    co_return RenameRefusal("identity_mismatch");
  }
  std::optional<std::string> session = agent->session_id;
  if (!session) {
    if (const auto& source = agent->transcript_source) session = (*source)->AcpSessionId();
  }
  if (!session || session->empty()) co_return RenameRefusal("no_session");

  Result<KeyedAsyncGate::Releaser> held = co_await title_gate_.EnterAsync(agent->id, orchestrator_.shutdown);
  if (!held) co_return RenameRefusal("server_error");
  Result<TitleRenameOutcome> renamed = Error::Cancelled();
  try {
    renamed = co_await titles_->RenameAsync(*session, *title, orchestrator_.shutdown);
  } catch (const std::exception& failure) {
    renamed = Error::Make(ErrorReason::kIo, failure.what());
  }
  held->Dispose();
  if (!renamed) {
    if (!renamed.error().IsCancelled()) logger_.Log(kLogRenameServerFailed, agent->id);
    co_return RenameRefusal("server_error");
  }
  if (!renamed->applied) co_return RenameRefusal(renamed->reason.value_or("refused"), renamed->title);
  const std::string applied = renamed->title.value_or(*title);
  orchestrator_.table.SetResolvedTitle(*agent, applied);
  // The title resolution holds the rename against the server's older title.
  renames_->ApplyRename(agent->id, applied);
  co_return SessionRenameAckDto{.ok = true, .reason = std::nullopt, .title = applied};
}

asio::awaitable<void> LocalAgentControl::HandleRenameAsync(std::string json,
                                                           std::shared_ptr<ControlConnection> connection,
                                                           CancelToken token) {
  (void)token;
  SessionRenameAckDto ack = co_await AnswerRenameAsync(std::move(json));
  Result<std::string> body = json::Write(ack, json::ControlSocketOptions());
  Result<void> written =
      body ? co_await connection->Write(LocalFrame::Text(FrameType::kSessionRenameAck, *body)) : Result<void>(body.error());
  if (!written) logger_.Log(kLogRenameAckNotWritten, ack.reason.value_or("applied"));
}

asio::awaitable<OwnerInputDelivery> OrchestratorOwnerInput::DeliverAsync(std::shared_ptr<AgentInstance> agent,
                                                                       std::string text,
                                                                       std::vector<std::string> attachment_ids) {
  const InputDeliveryOutcome outcome = co_await steering_.DeliverInputAsync(
      std::move(agent), std::move(text), std::move(attachment_ids), std::nullopt, true, false);
  switch (outcome.kind) {
    case InputDeliveryKind::kDelivered:
      co_return OwnerInputDelivery{};
    case InputDeliveryKind::kQuitRequested:
      co_return OwnerInputDelivery{.kind = OwnerInputDelivery::Kind::kQuitRequested};
    case InputDeliveryKind::kDropped:
      break;
  }
  co_return OwnerInputDelivery{.kind = OwnerInputDelivery::Kind::kDropped,
                               .reason = outcome.reason.value_or("delivery_failed"),
                               .detail = outcome.detail.value_or("")};
}

}  // namespace drav
