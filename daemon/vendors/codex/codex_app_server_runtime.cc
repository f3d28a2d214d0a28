/*
 * Brings one Codex session up, passes its traffic on and takes it down. StartAsync runs the
 * handshake under a deadline, queues the launch prompt and leaves a skills listing running in the
 * background. Requests travel from the thread back through this class to the link, while the link
 * reports notifications, server requests and a lost connection straight to the thread. One
 * lifetime token ties the two halves and the background task together: DisposeAsync cancels it
 * first and then retires the child, the thread, the read loops and the tasks, in that order.
 */
#include "daemon/vendors/codex/codex_app_server_runtime.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_skills.h"
#include "core/json/writer.h"
#include "core/json/written_element.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

constexpr LogMessage kLogSeedingTrust{962419930, LogLevel::kInformation, "",
                                      "codex app-server: seeding hook trust and restarting the child."};
// Logged at debug because the start has already succeeded by the time this can happen; the session
// just has no slash commands.
constexpr LogMessage kLogSkillsFailed{475341243, LogLevel::kDebug, "",
                                      "codex app-server: skills/list failed; no slash commands surfaced. {Error}"};
constexpr LogMessage kLogLaunchStageTimeout{1409002, LogLevel::kError, "LogLaunchStageTimeout",
                                            "codex app-server: the launch did not reach '{Stage}' within its deadline "
                                            "(agentId={AgentId}, deadline={Seconds}s)"};
constexpr LogMessage kLogInterruptFailed{
    836477916, LogLevel::kDebug, "",
    "codex app-server: turn/interrupt during graceful stop failed; continuing to shutdown. {Error}"};

// Joins with a comma and a space, so "Stop" and "PreToolUse" become "Stop, PreToolUse". The
// callers add the square brackets, and an empty list would leave them empty.
std::string Joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Both list requests ask about one directory but the parameter is an array: "/work" gives
// {"cwds":["/work"]}.
JsonElement CwdsParams(const std::string& cwd) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("cwds");
  writer.BeginArray();
  writer.String(cwd);
  writer.EndArray();
  writer.EndObject();
  return json::WrittenElement(writer, json::ContextOptions());
}

// Only a failed request is an error here. Missing or untrusted hooks come back as a successful
// decision, which HandshakeAsync has to examine.
asio::awaitable<Result<CodexHookTrustDecision::Case>> ClassifyHooksAsync(CodexAppServerLink& link,
                                                                         const std::string& cwd,
                                                                         const std::optional<std::string>& own_cli,
                                                                         CancelToken cancel) {
  Result<JsonElement> listed = co_await link.RequestAsync("hooks/list", CwdsParams(cwd), cancel);
  if (!listed) co_return listed.error();
  co_return CodexHookTrust::Classify(CodexHookTrust::ParseHooksList(*listed), own_cli);
}

// Runs as a background task, so link, cwd, commands and logger are references that must stay valid
// until it ends. StartAsync passes members, and DisposeAsync stops the task scope before they go.
asio::awaitable<void> PublishSkillsAsync(CodexAppServerLink& link, const std::string& cwd,
                                         HostedAgentCommandsRelay& commands, const Logger& logger,
                                         CancelToken cancel) {
  Result<JsonElement> listed = co_await link.RequestAsync("skills/list", CwdsParams(cwd), cancel);
  if (!listed) {
    logger.Log(kLogSkillsFailed, listed.error().message);
    co_return;
  }
  std::vector<HostedAgentCommand> skills = CodexSkills::Extract(*listed);
  // An empty list is not published, so listeners are not called for a child without skills.
  if (!skills.empty()) commands.Publish(std::move(skills));
}

}  // namespace

// Members are built in their declared order, not as the arguments arrive. The thread gets *this
// for its requests before link_ exists, so it must not send one from its constructor. The link
// takes the thread in three roles: notification subscriber, request handler and end observer.
// Since link_ is declared after thread_, it is destroyed first and does not outlive what it refers
// to.
CodexAppServerRuntime::CodexAppServerRuntime(asio::any_io_executor executor, CodexAppServerLaunch launch,
                                             CodexAppServerRuntimeParts parts, const Clock& clock,
                                             CodexAppServerRuntimeOptions options)
    : executor_(std::move(executor)),
      launch_(std::move(launch)),
      parts_(std::move(parts)),
      clock_(clock),
      options_(std::move(options)),
      logger_(options_.logger),
      thread_(executor_, launch_, parts_, clock_, options_, logger_, lifetime_.Token(), *this),
      link_(executor_, *parts_.children, *parts_.activity, clock_, logger_,
            CodexAppServerLinkOptions{.client_version = launch_.client_version,
                                      .emits_transcript = options_.emits_transcript,
                                      .debug_frames = options_.debug_frames},
            thread_, thread_, thread_, lifetime_.Token()),
      tasks_(executor_) {}

CodexAppServerRuntime::~CodexAppServerRuntime() = default;

asio::awaitable<Result<void>> CodexAppServerRuntime::StartAsync(CancelToken cancel) {
  if (started_) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: the runtime was started already.");
  // Set before the first suspension and never reset, so a second call fails even while the first
  // is running or after it has failed. A retry needs a new runtime.
  started_ = true;
  const CancelSource start = CancelSource::LinkedTo(cancel);
  // Ties the start to the runtime's lifetime as well as to the caller's token, so DisposeAsync
  // ends a start still under way. The registration has to live as long as this coroutine.
  const CancelRegistration ended = lifetime_.Token().OnCancel([start] { start.Cancel(); });
  const CancelToken token = start.Token();

  {
    // A child that never answers (silent, junk, a line past the cap) holds
    // the launch no longer than this; the caller's disposal ends it.
    TimeLimit deadline = co_await TimeLimit::Start(clock_, options_.launch_deadline, token);
    // Written by HandshakeAsync before each wait, so after a failure it names the stage that was
    // not reached.
    std::string stage;
    if (Result<void> up = co_await HandshakeAsync(stage, deadline.Token()); !up) {
      // A step that failed by itself, or a start that was cancelled, keeps its own error, even if
      // the deadline has run out too. Only an expired deadline without a cancel is reported as a
      // timeout. With a new thread and a child that is silent on hooks/list for the 120 s default,
      // the stage reported is "thread_started".
      if (!deadline.Expired() || token.IsCancelled()) co_return up.error();
      const double seconds = std::chrono::duration<double>(options_.launch_deadline).count();
      logger_.Log(kLogLaunchStageTimeout, stage, options_.agent_id.value_or(""), seconds);
      co_return Error::Make(kLaunchStageTimeoutCode, LaunchStageTimeout(stage, options_.launch_deadline));
    }
  }
  // The deadline ended with the block above, so queueing the launch prompt is bound only by the
  // caller's token and the lifetime.
  parts_.activity->ClearLaunchStage();
  if (Result<void> queued = co_await thread_.QueueLaunchPromptAsync(token); !queued) co_return queued.error();
  // Takes the lifetime token rather than the start's, because the task goes on after StartAsync
  // has returned.
  tasks_.Spawn("codex app-server skills",
               PublishSkillsAsync(link_, launch_.cwd, commands_, logger_, lifetime_.Token()));
  co_return Result<void>();
}

// The order is fixed: initialize, check the hooks, restart at most once, then open the thread. The
// hook check comes before the thread so that no thread is started on a child that is about to be
// replaced. On failure the child is left for the caller's disposal.
asio::awaitable<Result<void>> CodexAppServerRuntime::HandshakeAsync(std::string& stage, CancelToken token) {
  stage = "initialized";
  if (Result<void> up = co_await link_.SpawnAndInitializeAsync(std::nullopt, token); !up) co_return up.error();
  stage = launch_.resume_session_id ? "thread_resumed" : "thread_started";
  Result<CodexHookTrustDecision::Case> decision = co_await ClassifyHooksAsync(link_, launch_.cwd, options_.own_cli, token);
  if (!decision) co_return decision.error();
  if (const auto* seed = std::get_if<CodexHookTrustDecision::SeedAndRestart>(&*decision)) {
    logger_.Log(kLogSeedingTrust);
    // A copy, because `seed` points into `decision`, which is assigned again after the restart.
    const std::string config_override = seed->state_override;
    co_await link_.TeardownAsync();
    // The new child begins from nothing, so the stage steps back. A timeout here names
    // "initialized" again, although the first child had passed it.
    stage = "initialized";
    if (Result<void> up = co_await link_.SpawnAndInitializeAsync(config_override, token); !up) co_return up.error();
    stage = launch_.resume_session_id ? "thread_resumed" : "thread_started";
    decision = co_await ClassifyHooksAsync(link_, launch_.cwd, options_.own_cli, token);
    if (!decision) co_return decision.error();
    // After the restart anything but Proceed is final, including a second SeedAndRestart. This is
    // what keeps the launch from restarting in a loop.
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
  co_return co_await thread_.StartThreadAsync(token);
}

// The code comes first, then the stage. Seconds are rounded up, so 1.5 s reads as "2s" here while
// the log line gets 1.5.
std::string CodexAppServerRuntime::LaunchStageTimeout(std::string_view stage, std::chrono::nanoseconds deadline) {
  return fmt::format(
      "{}:{}: the codex app-server handshake did not reach '{}' within {}s; the child and what it left were ended.",
      kLaunchStageTimeoutCode, stage, stage, std::chrono::ceil<std::chrono::seconds>(deadline).count());
}

asio::awaitable<Result<JsonElement>> CodexAppServerRuntime::RequestAsync(std::string method, JsonElement params,
                                                                         CancelToken cancel) {
  co_return co_await link_.RequestAsync(std::move(method), std::move(params), std::move(cancel));
}

int CodexAppServerRuntime::Pid() const { return link_.Pid(); }

bool CodexAppServerRuntime::HasExited() const { return link_.HasExited(); }

std::optional<int> CodexAppServerRuntime::ExitCode() const { return link_.ExitCode(); }

// Waits for the end of the session as the thread signals it, whereas WaitForExitAsync waits on the
// link's child. The outcome is dropped, so a caller that cancels must look at its own token to
// tell the two apart.
asio::awaitable<void> CodexAppServerRuntime::WaitForEndAsync(CancelToken cancel) {
  const Completion<Done> exited = thread_.Exited();
  co_await exited.Wait(cancel);
}

asio::awaitable<Result<void>> CodexAppServerRuntime::SendUserInputAsync(std::string text) {
  co_return co_await thread_.SendUserInputAsync(std::move(text));
}

asio::awaitable<Result<void>> CodexAppServerRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  co_return co_await thread_.SendUserInputAsync(std::move(text));
}

asio::awaitable<InputAdmissionResult> CodexAppServerRuntime::SendDispatchedInputAsync(std::string text,
                                                                                      json::Guid dispatch_id) {
  co_return co_await thread_.SendDispatchedInputAsync(std::move(text), dispatch_id);
}

CompactionStart CodexAppServerRuntime::StartCompaction(json::Guid dispatch_id) {
  return thread_.StartCompaction(dispatch_id);
}

asio::awaitable<void> CodexAppServerRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  co_await thread_.WaitForTurnIdleAsync(std::move(cancel));
}

asio::awaitable<void> CodexAppServerRuntime::BeginFirstTurnAsync(CancelToken cancel) {
  co_await thread_.BeginFirstTurnAsync(std::move(cancel));
}

asio::awaitable<std::optional<AcpEventEnvelope>> CodexAppServerRuntime::ReadEnvelopeAsync(CancelToken cancel) {
  co_return co_await thread_.ReadEnvelopeAsync(std::move(cancel));
}

std::optional<AcpEventEnvelope> CodexAppServerRuntime::TryReadEnvelope() { return thread_.TryReadEnvelope(); }

void CodexAppServerRuntime::OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) {
  commands_.Subscribe(std::move(listener));
}

asio::awaitable<void> CodexAppServerRuntime::RequestGracefulStopAsync() {
  // Held for the whole stop, so a teardown during one of the waits cannot free the connection
  // under this coroutine.
  const std::shared_ptr<CodexAppServerConnection> connection = link_.Connection();
  if (!connection) co_return;
  const std::optional<std::string> turn_id = thread_.CurrentTurnId();
  if (thread_.ThreadId() && turn_id) {
    json::Writer writer(json::ContextOptions());
    writer.BeginObject();
    writer.Name("threadId");
    writer.String(*thread_.ThreadId());
    writer.Name("turnId");
    writer.String(*turn_id);
    writer.EndObject();
    // Sent on the held connection, not through link_, so the interrupt and the closing of the
    // input reach the same child and an overloaded answer is not repeated.
    Result<AcpReply> interrupted = co_await connection->RequestAsync(
        "turn/interrupt", json::WrittenElement(writer, json::ContextOptions()), lifetime_.Token());
    // Either the request failed or the child answered with an error. Both skip the wait for idle,
    // as no interrupted turn is expected to settle.
    if (!interrupted || interrupted->error) {
      logger_.Log(kLogInterruptFailed, interrupted ? interrupted->error->message.value_or("") : interrupted.error().message);
    } else {
      TimeLimit bound = co_await TimeLimit::Start(clock_, kGracefulInterruptWait, lifetime_.Token());
      co_await thread_.WaitForTurnIdleAsync(bound.Token());
    }
  }
  // Reached with or without a turn, and also when the turn did not settle within
  // kGracefulInterruptWait. Nothing here kills the child; that is left to TerminateAsync.
  co_await connection->CloseInputAsync();
}

asio::awaitable<void> CodexAppServerRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  co_await link_.WaitForExitAsync(limit);
}

asio::awaitable<void> CodexAppServerRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  co_await link_.TerminateAsync(grace);
}

asio::awaitable<void> CodexAppServerRuntime::DisposeAsync() {
  // A repeated call returns at once, even while the first is still waiting, so only the first
  // caller learns when disposal is complete.
  if (std::exchange(disposed_, true)) co_return;
  // Cancelled first so that a running start, skills request or interrupt gives up instead of
  // holding the steps below. The teardown comes before the thread's disposal, so the connection
  // ends on purpose and is not reported as lost.
  lifetime_.Cancel();
  co_await link_.TeardownAsync();
  co_await thread_.DisposeAsync();
  co_await link_.StopAsync();
  co_await tasks_.Stop();
}

}  // namespace drav
