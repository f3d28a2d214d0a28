#include "daemon/vendors/codex/codex_app_server_runtime.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/unicode_space.h"
#include "core/harness/codex_hook_trust.h"
#include "core/harness/codex_skills.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/recording/session_ids.h"
#include "daemon/vendors/codex/codex_rpc_error.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogSeedingTrust{0, LogLevel::kInformation, "",
                                      "codex app-server: seeding hook trust and restarting the child."};
constexpr LogMessage kLogSkillsFailed{0, LogLevel::kDebug, "",
                                      "codex app-server: skills/list failed; no slash commands surfaced. {Error}"};
constexpr LogMessage kLogInterruptFailed{
    0, LogLevel::kDebug, "",
    "codex app-server: turn/interrupt during graceful stop failed; continuing to shutdown. {Error}"};

constexpr std::string_view kRuntimeName = "CodexAppServerHostedAgentRuntime";

std::string Joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

JsonElement CwdsParams(const std::string& cwd) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("cwds");
  writer.BeginArray();
  writer.String(cwd);
  writer.EndArray();
  writer.EndObject();
  return JsonElement::FromCanonicalText(std::string(writer.text()));
}

}  // namespace

// One child and the connection on its streams. A retired incarnation was
// torn down on purpose: the end of its read loop signals nothing.
struct CodexAppServerRuntime::Incarnation {
  explicit Incarnation(const asio::any_io_executor& executor) : ended(executor) {}
  std::shared_ptr<AcpChildProcess> child;
  std::shared_ptr<CodexAppServerConnection> connection;
  uint64_t subscription = 0;
  CancelSource cancel;
  Completion<Done> ended;
  bool retired = false;
};

std::chrono::milliseconds CodexAppServerRuntime::OverloadBackoff(int attempt) {
  return std::chrono::milliseconds(attempt * 50 + (attempt * 17) % 40);
}

CodexAppServerRuntime::CodexAppServerRuntime(asio::any_io_executor executor, CodexAppServerLaunch launch,
                                             CodexAppServerRuntimeParts parts, const Clock& clock,
                                             CodexAppServerRuntimeOptions options)
    : executor_(std::move(executor)),
      launch_(std::move(launch)),
      parts_(std::move(parts)),
      clock_(clock),
      options_(std::move(options)),
      logger_(options_.logger),
      exited_(executor_),
      dispatcher_(executor_, *this, *this, *parts_.activity, logger_, lifetime_.Token(),
                  options_.requires_source_claim_before_first_turn),
      mapper_(*this, logger_),
      submitted_(clock_),
      buffer_(executor_, kForwardCapacity, options_.forward_stall_timeout, clock_, lifetime_.Token(), *this,
              options_.journal, logger_),
      tasks_(executor_) {
  if (parts_.relay->Relays() && options_.agent_id && !options_.agent_id->empty() &&
      launch_.approval != "never") {
    bridge_.emplace(*parts_.relay, *options_.agent_id, logger_, options_.approval_timeout, clock_, *parts_.seam);
  }
}

CodexAppServerRuntime::~CodexAppServerRuntime() = default;

asio::awaitable<Result<void>> CodexAppServerRuntime::StartAsync(CancelToken cancel) {
  if (started_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: the runtime was started already.");
  started_ = true;
  const CancelSource start = CancelSource::LinkedTo(cancel);
  const CancelRegistration ended = lifetime_.Token().OnCancel([start] { start.Cancel(); });
  const CancelToken token = start.Token();

  if (Result<void> up = co_await SpawnAndInitializeAsync(std::nullopt, token); !up) co_return up.error();
  Result<CodexHookTrustDecision::Case> decision = co_await ClassifyHooksAsync(token);
  if (!decision) co_return decision.error();
  if (const auto* seed = std::get_if<CodexHookTrustDecision::SeedAndRestart>(&*decision)) {
    logger_.Log(kLogSeedingTrust);
    const std::string config_override = seed->state_override;
    co_await TeardownChildAsync();
    if (Result<void> up = co_await SpawnAndInitializeAsync(config_override, token); !up) co_return up.error();
    decision = co_await ClassifyHooksAsync(token);
    if (!decision) co_return decision.error();
    if (!std::holds_alternative<CodexHookTrustDecision::Proceed>(*decision)) {
      co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: hook-trust seeding did not take effect after restart.");
    }
  } else if (const auto* missing = std::get_if<CodexHookTrustDecision::MissingRequiredHooks>(&*decision)) {
    co_return Error::Make(CodexHookTrustReason::kCodexHooksNotInstalled, "codex app-server: required hooks missing for events [" +
                                                               Joined(missing->missing_events) + "].");
  } else if (const auto* unseedable = std::get_if<CodexHookTrustDecision::Unseedable>(&*decision)) {
    co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: untrusted drav hooks cannot be seeded (no current hash): [" +
                               Joined(unseedable->keys) + "].");
  }

  if (Result<void> thread = co_await StartThreadAsync(token); !thread) co_return thread.error();
  parts_.activity->ClearLaunchStage();

  if (launch_.initial_prompt && !launch_.initial_prompt->empty()) {
    if (options_.requires_source_claim_before_first_turn) {
      Result<Completion<Done>> submitted = Submit(*launch_.initial_prompt, std::nullopt, CancelToken());
      if (!submitted) co_return submitted.error();
      first_turn_ = *submitted;
    } else {
      Result<Completion<Done>> submitted = Submit(*launch_.initial_prompt, std::nullopt, token);
      if (!submitted) co_return submitted.error();
      Result<Done> sent = co_await submitted->Wait();
      if (!sent) co_return sent.error();
    }
  }
  tasks_.Spawn("codex app-server skills", PublishSkillsAsync(lifetime_.Token()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> CodexAppServerRuntime::SpawnAndInitializeAsync(
    std::optional<std::string> config_override, CancelToken cancel) {
  Result<std::unique_ptr<AcpChildProcess>> child = parts_.children->Start(config_override);
  if (!child) co_return child.error();
  ++children_started_;
  auto incarnation = std::make_shared<Incarnation>(executor_);
  incarnation->child = std::move(*child);
  ICodexServerRequestHandler& handler =
      bridge_ ? static_cast<ICodexServerRequestHandler&>(*bridge_) : static_cast<ICodexServerRequestHandler&>(*this);
  incarnation->connection = std::make_shared<CodexAppServerConnection>(incarnation->child->Child(), logger_,
                                                                       options_.debug_frames, handler);
  incarnation->subscription = incarnation->connection->Subscribe(*this);
  incarnation->cancel = CancelSource::LinkedTo(lifetime_.Token());
  incarnation_ = incarnation;
  tasks_.Spawn("codex app-server read loop", RunConnectionAsync(incarnation));
  parts_.activity->SetLaunchStage("spawned");

  static constexpr std::string_view kDeltaMethods[] = {
      "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
      "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("clientInfo");
  writer.BeginObject();
  writer.Name("name");
  writer.String("drav-daemon");
  writer.Name("version");
  writer.String(launch_.client_version);
  writer.EndObject();
  writer.Name("capabilities");
  writer.BeginObject();
  writer.Name("optOutNotificationMethods");
  writer.BeginArray();
  if (!options_.emits_transcript) {
    for (std::string_view method : kDeltaMethods) writer.String(method);
  }
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  Result<JsonElement> initialized =
      co_await RequestAsync("initialize", JsonElement::FromCanonicalText(std::string(writer.text())), cancel);
  if (!initialized) co_return initialized.error();
  parts_.activity->SetLaunchStage("initialized");
  co_return Result<void>();
}

asio::awaitable<Result<CodexHookTrustDecision::Case>> CodexAppServerRuntime::ClassifyHooksAsync(CancelToken cancel) {
  Result<JsonElement> listed = co_await RequestAsync("hooks/list", CwdsParams(launch_.cwd), cancel);
  if (!listed) co_return listed.error();
  co_return CodexHookTrust::Classify(CodexHookTrust::ParseHooksList(*listed), options_.own_cli);
}

asio::awaitable<Result<void>> CodexAppServerRuntime::StartThreadAsync(CancelToken cancel) {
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
  Result<void> posture =
      CodexAppServerPosture::WriteMembers(writer, launch_, CodexAppServerPosture::Request::kThread);
  if (!posture) co_return posture.error();
  if (resuming) {
    writer.Name("threadId");
    writer.String(*launch_.resume_session_id);
  }
  writer.EndObject();
  Result<JsonElement> answer =
      co_await RequestAsync(method, JsonElement::FromCanonicalText(std::string(writer.text())), cancel);
  if (!answer) co_return answer.error();

  std::optional<std::string> thread_id;
  if (std::optional<JsonElement> thread = json::MemberOf(*answer, "thread")) {
    thread_id = json::StringMemberOf(*thread, "id");
  }
  std::optional<std::string> model = json::StringMemberOf(*answer, "model");
  if (model && !model->empty()) {
    resolved_model_ = std::move(model);
  } else if (CodexAppServerPosture::IsConcreteModel(launch_.model)) {
    resolved_model_ = launch_.model;
  } else {
    resolved_model_.reset();
  }
  parts_.activity->SetLaunchStage(resuming ? "thread_resumed" : "thread_started");
  if (!thread_id || thread_id->empty()) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: " + method + " returned no thread id.");
  thread_id_ = std::move(thread_id);
  if (!resuming) {
    if (std::optional<std::string> session = SessionIds::Canonical(*thread_id_)) parts_.seam->NoteThreadStarted(*session);
  }
  if (resuming) mapper_.UsageConverter().baseline_pending = true;
  co_return Result<void>();
}

asio::awaitable<void> CodexAppServerRuntime::PublishSkillsAsync(CancelToken cancel) {
  Result<JsonElement> listed = co_await RequestAsync("skills/list", CwdsParams(launch_.cwd), cancel);
  if (!listed) {
    logger_.Log(kLogSkillsFailed, listed.error().message);
    co_return;
  }
  std::vector<HostedAgentCommand> commands = CodexSkills::Extract(*listed);
  if (!commands.empty()) commands_.Publish(std::move(commands));
}

asio::awaitable<void> CodexAppServerRuntime::RunConnectionAsync(std::shared_ptr<Incarnation> incarnation) {
  co_await incarnation->connection->RunAsync(incarnation->cancel.Token());
  incarnation->ended.TrySet(Done{});
  if (incarnation->retired) co_return;
  FireExit();
  dispatcher_.FaultAll(InFlightEnded());
}

Error CodexAppServerRuntime::InFlightEnded() const {
  Error error = Error::Make(ChildProcessReason::kDisposed, "codex app-server connection ended with input still in flight.");
  error.subject = std::string(kRuntimeName);
  return error;
}

asio::awaitable<Result<JsonElement>> CodexAppServerRuntime::RequestAsync(std::string method, JsonElement params,
                                                                         CancelToken cancel) {
  for (int attempt = 1;; ++attempt) {
    const std::shared_ptr<Incarnation> incarnation = incarnation_;
    if (!incarnation) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no connection.");
    Result<AcpReply> reply = co_await incarnation->connection->RequestAsync(method, params, cancel);
    Error failure = reply ? Error() : reply.error();
    if (reply) {
      if (!reply->error) co_return std::move(reply->result);
      failure = CodexRpcError::From(*reply->error);
    }
    if (CodexRpcError::CodeOf(failure) != CodexRpcError::kServerOverloaded || attempt >= kMaxRequestAttempts) {
      co_return failure;
    }
    if (!co_await clock_.Wait(OverloadBackoff(attempt), cancel)) co_return Error::Cancelled();
  }
}

void CodexAppServerRuntime::FireExit() {
  exited_.TrySet(Done{});
  exit_cancel_.Cancel();
}

asio::awaitable<void> CodexAppServerRuntime::TeardownChildAsync() {
  std::shared_ptr<Incarnation> incarnation = std::move(incarnation_);
  incarnation_.reset();
  if (!incarnation) co_return;
  incarnation->retired = true;
  incarnation->cancel.Cancel();
  {
    TimeLimit bound = co_await TimeLimit::Start(clock_, kTeardownWait, CancelToken());
    co_await incarnation->ended.Wait(bound.Token());
  }
  incarnation->connection->Unsubscribe(incarnation->subscription);
  incarnation->connection->Dispose();
  co_await incarnation->child->DisposeAsync();
}

int CodexAppServerRuntime::Pid() const { return incarnation_ ? incarnation_->child->Pid() : 0; }

bool CodexAppServerRuntime::HasExited() const { return incarnation_ ? incarnation_->child->HasExited() : false; }

std::optional<int> CodexAppServerRuntime::ExitCode() const {
  if (!incarnation_) return std::nullopt;
  return incarnation_->child->ExitCode();
}

asio::awaitable<std::optional<TerminalChunk>> CodexAppServerRuntime::ReadOutputAsync(CancelToken cancel) {
  const Completion<Done> exited = exited_;
  co_await exited.Wait(cancel);
  co_return std::nullopt;
}

asio::awaitable<std::optional<AcpEventEnvelope>> CodexAppServerRuntime::ReadEnvelopeAsync(CancelToken cancel) {
  co_return co_await buffer_.Reader().ReadAsync(cancel);
}

std::optional<AcpEventEnvelope> CodexAppServerRuntime::TryReadEnvelope() { return buffer_.Reader().TryRead(); }

asio::awaitable<Result<void>> CodexAppServerRuntime::SendRawInputAsync(std::string) {
  co_return Error::Make(ErrorReason::kInvalidOperation,
                        "codex app-server hosted agents have no local-attach terminal surface.");
}

void CodexAppServerRuntime::OnCommandsAvailable(HostedAgentCommandsCallback callback) {
  commands_.SetCallback(std::move(callback));
}

asio::awaitable<void> CodexAppServerRuntime::RequestGracefulStopAsync() {
  const std::shared_ptr<Incarnation> incarnation = incarnation_;
  if (!incarnation) co_return;
  const std::optional<std::string> turn_id = dispatcher_.CurrentTurnId();
  if (thread_id_ && turn_id) {
    json::Writer writer(json::ContextOptions());
    writer.BeginObject();
    writer.Name("threadId");
    writer.String(*thread_id_);
    writer.Name("turnId");
    writer.String(*turn_id);
    writer.EndObject();
    Result<AcpReply> interrupted = co_await incarnation->connection->RequestAsync(
        "turn/interrupt", JsonElement::FromCanonicalText(std::string(writer.text())), lifetime_.Token());
    if (!interrupted || interrupted->error) {
      logger_.Log(kLogInterruptFailed, interrupted ? interrupted->error->message.value_or("") : interrupted.error().message);
    } else {
      TimeLimit bound = co_await TimeLimit::Start(clock_, kGracefulInterruptWait, lifetime_.Token());
      co_await WaitForTurnIdleAsync(bound.Token());
    }
  }
  co_await incarnation->connection->CloseInputAsync();
}

asio::awaitable<void> CodexAppServerRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  const std::shared_ptr<Incarnation> incarnation = incarnation_;
  if (!incarnation) co_return;
  (void)co_await incarnation->child->WaitForExitAsync(limit);
}

asio::awaitable<void> CodexAppServerRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  const std::shared_ptr<Incarnation> incarnation = incarnation_;
  if (!incarnation) co_return;
  (void)co_await incarnation->child->TerminateAsync(grace);
}

asio::awaitable<void> CodexAppServerRuntime::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  lifetime_.Cancel();
  co_await TeardownChildAsync();
  FireExit();
  Error disposed = Error::Make(ChildProcessReason::kDisposed, "Cannot access a disposed object.");
  disposed.subject = std::string(kRuntimeName);
  dispatcher_.FaultAll(std::move(disposed));
  if (first_turn_) (void)co_await first_turn_->Wait();
  buffer_.Dispose();
  co_await dispatcher_.StopAsync();
  co_await tasks_.Stop();
}

}  // namespace drav
