/*
 * Turns a launch context into a running ACP child with an established session, or into one error
 * that says why it failed. StartAsync copies the context into a Launch, and StartLaunchAsync takes
 * that through checks, spawn, connection, journal, options and runtime start. The Launch is filled
 * step by step, so the order matters: identity and review servers must be set before the options
 * are built. A failure after the runtime exists goes through SettleFailedStartAsync, which
 * releases the runtime and then picks the error to return. Availability rests on a cached help
 * check that a mutex guards.
 */
#include "daemon/acp/runtime/acp_runtime_factory.h"

#include <stdexcept>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/process/process_runner.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/acp_permission_presets.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The arguments of a Log call fill the placeholders in order, so a change to the text of one of
// these messages has to be matched at its call.
constexpr LogMessage kFactoryLogLaunching{1421601, LogLevel::kInformation, "LogLaunching",
                                          "ACP hosted agent launch: agentId={AgentId} vendor={Vendor} cwd={Cwd}"};
constexpr LogMessage kFactoryLogReportedModels{1421602, LogLevel::kInformation, "LogReportedModels",
                                               "ACP {Vendor} reported {Count} models; kept for the model catalog"};
constexpr LogMessage kFactoryLogReportedModelsNotKept{
    1421603, LogLevel::kWarning, "LogReportedModelsNotKept",
    "ACP {Vendor} reported models could not be kept for the model catalog"};
constexpr LogMessage kFactoryLogReviewerMcpSurface{
    1421604, LogLevel::kInformation, "LogReviewerMcpSurface",
    "ACP reviewer MCP surface: agentId={AgentId} vendor={Vendor} transport={Transport} servers=[{ServerNames}]"};
constexpr LogMessage kFactoryLogReapAfterDeadlineFailed{
    1421605, LogLevel::kDebug, "LogReapAfterDeadlineFailed",
    "ACP: failed to reap {Vendor} reviewer after its launch deadline expired."};
constexpr LogMessage kFactoryLogDisposalFaulted{
    1421606, LogLevel::kDebug, "LogDisposalFaulted",
    "ACP: runtime disposal faulted during launch-failure teardown; the coded "
    "verdict (if any) still governs reclassification. {Error}"};

Error RefuseFactoryLaunch(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

// An absent path is a no-op. The error_code overload keeps a missing or locked file from throwing,
// which matters because callers run this while they already hold a result to return.
void RemoveFileQuietly(const std::optional<std::string>& path) {
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

// Fires the launch cap: cancels the start's token once the reviewer's
// deadline passed, unless the start ended first.
asio::awaitable<void> RunLaunchCapAsync(const Clock& clock, std::chrono::seconds timeout,
                                        std::shared_ptr<CancelSource> linked, std::shared_ptr<bool> fired,
                                        CancelToken start_ended) {
  // Wait yields true when the timeout ran out and false when start_ended came first. The flag is
  // set before the cancel, so whoever the cancel wakes already sees that the cap was the cause.
  if (co_await clock.Wait(timeout, start_ended)) {
    *fired = true;
    linked->Cancel();
  }
}

}  // namespace

// The state of one start. It lives in StartAsync's coroutine frame, and the steps below take it by
// reference, so it stays valid until StartLaunchAsync has finished.
struct AcpHostedAgentRuntimeFactory::Launch {
  // A copy of the caller's context, because PrepareLaunchAsync writes a fresh identity into it.
  RuntimeStartContext context;
  std::optional<std::string> resume_session_id;
  // None and an empty list are told apart here, but the readers that need a plain list treat both
  // as empty.
  std::optional<std::vector<AcpMcpServerSpec>> review_servers;
  AcpUnattendedInteractionPolicy policy = AcpUnattendedInteractionPolicy::kDisabled;
  // Set for a reviewer with a launch cap. Its presence arms the cap task, the home cleanup and the
  // first-output bound together.
  std::optional<std::chrono::seconds> launch_timeout;
  std::string worktree;
  // Filled after the spawn and before RuntimeOptions, which hands it to the runtime.
  IAcpTranscriptJournals::Recorder journal;
  bool surface_logged = false;
};

// The initializers depend on the member order in the class: policy_ reads services_, and
// reviewers_ reads descriptor_, settings_, parts_ and services_. They use the members because the
// parameters have been moved from by then. An explicit policy in the services wins; otherwise a
// vendor whose traits sandbox borrowed reviews gets the Copilot policy, and the rest get the one
// from their descriptor.
AcpHostedAgentRuntimeFactory::AcpHostedAgentRuntimeFactory(const AcpVendorDescriptor& descriptor,
                                                           AcpLaunchSettings settings, AcpFactoryParts parts,
                                                           AcpFactoryServices services)
    : descriptor_(descriptor),
      settings_(std::move(settings)),
      parts_(std::move(parts)),
      services_(std::move(services)),
      policy_(services_.borrowed_review_policy ? *services_.borrowed_review_policy
              : HostedVendorTraits::Of(descriptor.Harness()).sandboxes_borrowed_reviews
                  ? CopilotBorrowedReviewPolicy::Current()
                  : ResolvedBorrowedReviewPolicy::FromDescriptor(descriptor)),
      reviewers_(descriptor_, settings_, parts_.launch, services_.logger) {}

std::optional<std::string> AcpHostedAgentRuntimeFactory::ResolveCli() const {
  // A program of the vendor's name that is not its own: the one resolver
  // skips it.
  if (AcpVendorDescriptor::ProgramSkipFn skip = descriptor_.PassedOverProgram()) {
    return parts_.launch.programs->Resolve(settings_.program, skip);
  }
  return parts_.launch.programs->Resolve(settings_.program);
}

bool AcpHostedAgentRuntimeFactory::IsAvailable() const {
  const std::optional<std::string> program = ResolveCli();
  if (!program) return false;
  if (!descriptor_.LaunchHelp()) return true;
  // Read on the pool too (the unattended classification).
  std::lock_guard lock(launch_check_mutex_);
  // The cached verdict counts for the exact path it was read from. If the check ran on /a/tool and
  // the lookup now gives /b/tool, the answer is false until CheckLaunchAsync has run again.
  return launch_checked_ && launch_checked_->program == *program && launch_checked_->runs;
}

// Tells whether availability changed, not whether the program is available. A first check that
// finds all the words goes from false to true and returns true; the same check repeated returns
// false. A vendor without launch help, or a program that does not resolve, has nothing to check
// and returns false.
asio::awaitable<bool> AcpHostedAgentRuntimeFactory::CheckLaunchAsync(CancelToken cancel) {
  const std::optional<AcpLaunchHelp>& help = descriptor_.LaunchHelp();
  const std::optional<std::string> program = ResolveCli();
  if (!help || !program) co_return false;
  // Taken before the run so that it can be compared with the state after the new verdict is
  // stored.
  const bool before = IsAvailable();
  RunOptions options;
  options.timeout = kLaunchHelpLimit;
  options.cancel_mode = CancelMode::kKillTree;
  const ProcessRunResult printed =
      co_await ProcessRunner().RunAsync(*program, help->argv, services_.clock.get(), std::move(options), cancel);
  // A cancelled run says nothing about the program, so the earlier verdict stays in place.
  if (cancel.IsCancelled()) co_return false;
  std::string missing;
  // A run that failed or timed out skips the search and leaves `missing` empty, which is stored
  // below as a program that runs.
  if (printed && !printed->timed_out) {
    // Help may be printed on either stream, so both are searched. The newline keeps the end of one
    // and the start of the other from forming a word together.
    const std::string text = printed->stdout_text + "\n" + printed->stderr_text;
    for (const std::string& word : help->required) {
      // A plain substring test. With a, b and c required and just b printed, `missing` becomes "a
      // c".
      if (text.find(word) == std::string::npos) missing += (missing.empty() ? "" : " ") + word;
    }
  }
  {
    // The lock covers the store alone. It must not be held across a co_await, since the coroutine
    // may resume on another thread, and it must be released before the IsAvailable call below,
    // which takes the same non-recursive mutex.
    std::lock_guard lock(launch_check_mutex_);
    launch_checked_ = LaunchCheck{.program = *program, .runs = missing.empty()};
  }
  if (!missing.empty()) {
    std::string command = *program;
    for (const std::string& arg : help->argv) command += " " + arg;
    services_.logger.Log(kLogLaunchHelpLacks, Vendor(), *program, missing, command);
  }
  co_return IsAvailable() != before;
}

// For a vendor with a skip rule the bare program name could point at the wrong executable, so the
// resolved path is given. If nothing resolves, the configured name is still returned, so a result
// here does not mean the program is installed.
std::string AcpHostedAgentRuntimeFactory::CliPath() const {
  if (descriptor_.PassedOverProgram() != nullptr) {
    if (std::optional<std::string> resolved = ResolveCli()) return *resolved;
  }
  return settings_.program;
}

std::optional<std::string> AcpHostedAgentRuntimeFactory::BorrowedReviewContainment() const {
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a containment is added.
  switch (policy_.containment) {
    case AcpBorrowedReviewContainment::kNativeToolClamp:
      return "native-tool-clamp";
    case AcpBorrowedReviewContainment::kIndependentSnapshot:
      return "independent-snapshot";
    case AcpBorrowedReviewContainment::kNone:
      break;
  }
  return std::nullopt;
}

// Three answers are possible: a vendor that does not take unattended work gives false with no
// reason, a refusal gives false with its text, and no refusal gives true. The last field passes on
// whether the admission could tell the program's version.
UnattendedSupport AcpHostedAgentRuntimeFactory::DescribeUnattendedSupport() const {
  if (!descriptor_.SupportsUnattended()) return {false, std::nullopt, false};
  bool version_unknown = false;
  std::optional<std::string> refusal = reviewers_.Refusal(&version_unknown);
  return {!refusal.has_value(), refusal, version_unknown};
}

asio::awaitable<std::optional<ModelCatalog>> AcpHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  // An empty catalog means that the vendor offers no models to choose from. None can come solely
  // from the catalog's own probe, so callers can tell the two apart.
  if (!descriptor_.SupportsModelSelection()) co_return ModelCatalog{};
  if (!services_.models) co_return ModelCatalog{};
  co_return co_await services_.models->ProbeAsync(ResolveCli(), std::move(cancel));
}

std::vector<std::string> AcpHostedAgentRuntimeFactory::CatalogFingerprintPaths() const {
  if (!descriptor_.SupportsModelSelection()) return {};
  return services_.models ? services_.models->FingerprintPaths() : std::vector<std::string>{};
}

Result<std::optional<std::string>> AcpHostedAgentRuntimeFactory::RestartResumeSessionId(
    const RuntimeStartContext& context) const {
  // No id means a normal fresh start. An id that is present but blank is refused below, not
  // treated as absent. An accepted id is passed on untrimmed.
  if (!context.resume_session_id) return std::optional<std::string>();
  const std::string& id = *context.resume_session_id;
  if (descriptor_.SupportsRestartResume() && !context.is_review_flow && !TrimAscii(id).empty()) {
    return std::optional<std::string>(id);
  }
  return RefuseFactoryLaunch(Vendor() + " cannot reopen session '" + id +
                             "' for this launch; refusing to start a fresh session in its place.");
}

std::string AcpHostedAgentRuntimeFactory::WorktreePath(const RuntimeStartContext& context) const {
  return parts_.launch.site->WorktreePath(context).value_or("");
}

Result<std::unique_ptr<AcpChildProcess>> AcpHostedAgentRuntimeFactory::StartRealProcess(
    const asio::any_io_executor& executor, const RuntimeStartContext& context) const {
  // The reviewer gate was decided once by the start, before this.
  Result<AcpProcessStartInfo> info =
      AcpChildCommandLine::BuildProcessStartInfo(descriptor_, settings_, context, policy_, parts_.launch, nullptr);
  if (!info) return info.error();
  // `info` is copied from, not moved, because the failure branch still needs its program,
  // arguments and paths.
  SpawnRequest request{info->program, info->args, info->EnvironmentEntries(), info->working_directory, true};
  Result<std::unique_ptr<AcpChildProcess>> child =
      AcpChildProcess::Start(executor, std::move(request), services_.clock.get(), Logger("drav.Daemon.Acp.Child"),
                             settings_.debug_frames, Vendor());
  // With no child there is no runtime whose cleanup could run later, so the files prepared for
  // this launch are removed here.
  if (!child) {
    RemoveFileQuietly(info->copilot_mcp_config_path);
    if (info->reviewer_directory) {
      AcpChildCommandLine::ReviewerHomeOf(Vendor())->Delete(*info->reviewer_directory,
                                                            settings_.reviewer_state_directory, services_.logger);
    }
    std::string command = info->program;
    for (const std::string& arg : info->args) command += " " + arg;
    // A copy with a new message, so the code and subject of the spawn error survive. Program p
    // with arguments a and b reads "Failed to start 'p a b': " and the cause; nothing is quoted,
    // so the text is for reading and not for running.
    Error error = child.error();
    error.message = "Failed to start '" + command + "': " + error.message;
    return error;
  }
  return child;
}

std::string AcpHostedAgentRuntimeFactory::FormatFallbackLaunchReason(std::string_view detail) {
  // The escaped bytes are a UTF-8 em dash. The space after them also ends the last hex escape,
  // which would otherwise swallow a following hex digit. A detail of "x" gives "launch_failed:x",
  // the dash and "see daemon log".
  return "launch_failed:" + std::string(detail) + " \xE2\x80\x94 see daemon log";
}

std::string AcpHostedAgentRuntimeFactory::DescribeLaunchFailure(const Error& error) {
  if (!TrimAscii(error.message).empty()) return error.message;
  return FormatFallbackLaunchReason(error.code);
}

// A handshake failure with text is passed through whole. Other causes, and a handshake failure
// with a blank message, are sanitized and held to the forwarded length.
std::string AcpTransportFailures::DescribeTransportCause(const Error& error) {
  if (error.code == AcpHostedRuntime::kHandshakeFailedCode && !TrimAscii(error.message).empty()) {
    return error.message;
  }
  return ReapVerdictGate::SanitizeReason(error.message, AcpHostedRuntime::kForwardedDetailLength);
}

// None means that no reaper ended the runtime, and the caller goes on with its own failure. With
// the reason "idle" and the cause "broken pipe" the message is "idle (transport: broken pipe)".
std::optional<Error> AcpTransportFailures::ReclassifyIfReaped(const IAcpLaunchedRuntime& runtime, const Error& error) {
  std::optional<TerminationVerdict> verdict = runtime.ReadTerminationVerdict();
  if (!verdict) return std::nullopt;
  Error reaped = Error::Make(AcpRuntimeReason::kAcpReviewerReaped,
                             verdict->reason + " (transport: " + DescribeTransportCause(error) + ")");
  // The new reason replaces the original code, so that code is kept in the subject.
  reaped.subject = error.code;
  return reaped;
}

std::optional<Error> AcpHostedAgentRuntimeFactory::DescribeQuit(
    const Error& failure, const std::optional<std::string>& first_stderr_line) const {
  if (!first_stderr_line || TrimAscii(*first_stderr_line).empty()) return std::nullopt;
  // Redaction runs on the full line before it is cut, since a secret cut in half might no longer
  // be recognized by the redactor.
  const std::string line = AcpRuntimeNotes::SanitizeForForward(parts_.stderr_redactor->Redact(*first_stderr_line),
                                                               AcpHostedRuntime::kForwardedDetailLength);
  Error described =
      Error::Make(AcpHostedRuntime::kHandshakeFailedCode,
                  AcpRuntimeNotes::QuitDuringHandshake(AcpRuntimeNotes::DiagnosticBinary(Vendor()), line));
  described.subject = failure.subject;
  return described;
}

// Either pointer may be null. The connection was built over the child's process, so it is disposed
// after the process is terminated but before the child object is released. The caller keeps
// ownership of both and must keep them alive until this completes.
asio::awaitable<void> AcpHostedAgentRuntimeFactory::DisposeUnclaimedSpawnAsync(AcpConnection* connection,
                                                                               AcpChildProcess* child) const {
  if (child != nullptr) (void)co_await child->TerminateAsync(std::chrono::nanoseconds(kTeardownGrace));
  if (connection != nullptr) connection->Dispose();
  // The child's disposal ends the orphans it left.
  if (child != nullptr) co_await child->DisposeAsync();
}

asio::awaitable<void> AcpHostedAgentRuntimeFactory::DisposeRuntimeContainedAsync(IAcpLaunchedRuntime& runtime) const {
  // A teardown that throws must not replace the launch failure that the caller is about to return,
  // so the exception ends in a debug log entry.
  try {
    co_await runtime.DisposeAsync();
  } catch (const std::exception& failure) {
    services_.logger.Log(kFactoryLogDisposalFaulted, std::string(failure.what()));
  }
}

// A reconnect's child, started as the launch's first was. It holds only the
// factory and the launch's context: the runtime calls it later, on its own
// tasks.
class AcpHostedAgentRuntimeFactory::LaunchRespawner final : public IAcpRespawner {
 public:
  // The factory is held by reference and so must outlive the runtime that keeps this respawner.
  // The context is a copy, because the Launch it came from is gone once the start returns.
  LaunchRespawner(const AcpHostedAgentRuntimeFactory& factory, asio::any_io_executor executor,
                  RuntimeStartContext context)
      : factory_(factory), executor_(std::move(executor)), context_(std::move(context)) {}
  Result<std::unique_ptr<AcpChildProcess>> Respawn() override { return factory_.SpawnFor(executor_, context_); }

 private:
  const AcpHostedAgentRuntimeFactory& factory_;
  const asio::any_io_executor executor_;
  const RuntimeStartContext context_;
};

namespace {

// A capped reviewer's isolated home, deleted once its child exited.
class ReviewerHomeCleanup final : public IAcpRuntimeCleanup {
 public:
  ReviewerHomeCleanup(const AcpHostedAgentRuntimeFactory& factory, RuntimeStartContext context)
      : factory_(factory), context_(std::move(context)) {}
  // Goes through the factory's admission with the launch's own context, including the identity set
  // for it, so it addresses the same directory as the launch did.
  void Cleanup() override { factory_.Reviewers().DeleteIsolatedDirectory(context_); }

 private:
  const AcpHostedAgentRuntimeFactory& factory_;
  const RuntimeStartContext context_;
};

}  // namespace

// Builds what the runtime needs from a Launch that PrepareLaunchAsync has completed and whose
// journal is set. It can fail while the tool list is worked out, and at that point the child is
// already running, so the caller has to release it.
Result<AcpHostedRuntimeOptions> AcpHostedAgentRuntimeFactory::RuntimeOptions(Launch& launch,
                                                                             const asio::any_io_executor& executor) {
  const RuntimeStartContext& context = launch.context;
  AcpHostedRuntimeOptions options{.activity = parts_.activity->ActivityFor(context)};
  options.agent_id = context.agent_id.value_or("");
  options.debug_frames = settings_.debug_frames;
  options.review_flow = context.is_review_flow;

  // Reviewers get no reconnect even when the vendor and the setting allow it. For them `reconnect`
  // keeps its default.
  if (descriptor_.SupportsReconnectResume() && !context.is_review_flow && settings_.acp_reconnect) {
    options.reconnect = AcpReconnectSupport{.respawn = MakeShared<LaunchRespawner>(*this, executor, context),
                                            .clock = services_.clock,
                                            .pid_record = parts_.pid_records->PidRecordFor(context),
                                            .process_tree = MakeShared<SystemAcpProcessTree>()};
  }
  options.journal = launch.journal;
  options.stderr_redactor = parts_.stderr_redactor;
  options.mcp_surface_monitor = parts_.mcp_surface_monitors->For(
      descriptor_, context, launch.review_servers.value_or(std::vector<AcpMcpServerSpec>{}));
  if (launch.launch_timeout) {
    options.cleanup = std::make_shared<ReviewerHomeCleanup>(*this, context);
    // The same limit serves twice: here as the runtime's bound for its first output, and in
    // StartLaunchAsync as the cap on the start. A cap of 90 s becomes 90,000,000,000 ns.
    options.first_output_bound = std::chrono::nanoseconds(*launch.launch_timeout);
  }

  AcpInteractionBridge::Options interaction{
      .route = MakeShared<AcpPermissionRoute>(
          parts_.interactions,
          MakeShared<AcpPermissionSurface>(AcpPermissionSurface::Options{.broker = parts_.prompts,
                                                                         .vendor = Vendor(),
                                                                         .server = parts_.permission_server,
                                                                         .log = parts_.decisions},
                                           services_.clock.get()))};
  interaction.agent_id = options.agent_id;
  interaction.logger = Logger("drav.Daemon.Acp.Interaction");
  interaction.policy = launch.policy;
  const std::optional<UnattendedToolAdmitter>& admitter = descriptor_.ToolAdmitter();
  // The tool list is worked out from this launch's own servers and identity, so it is asked for
  // just when both exist and the vendor approves by allowlist. Otherwise `admitted_tools` keeps
  // its default.
  if (descriptor_.UnattendedInteractionPolicy() == AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove &&
      context.is_review_flow && launch.review_servers && !launch.review_servers->empty() && context.launch_identity &&
      admitter) {
    Result<ToolKindSet> admitted = admitter->admitted_for(*launch.review_servers, *context.launch_identity);
    if (!admitted) return admitted.error();
    interaction.admitted_tools = std::move(*admitted);
  }
  if (admitter && admitter->is_admitted != nullptr) interaction.admission = admitter->is_admitted;
  // The preset is an attended agent's setting. A reviewer's context may carry one too, but it has
  // no effect.
  if (!context.is_review_flow) interaction.preset = AcpPermissionPresets::TryResolve(context.acp_permission_preset);
  interaction.vendor = Vendor();
  if (descriptor_.QuestionProtocol() != nullptr) interaction.question_protocol = *descriptor_.QuestionProtocol();
  // The policy lane is for launches without an unattended interaction policy that also carry a
  // snapshot. A reviewer with a policy of its own is not judged by it.
  if (launch.policy == AcpUnattendedInteractionPolicy::kDisabled && context.policy_snapshot) {
    interaction.policy_lane = AcpPolicyLane{.snapshot = context.policy_snapshot,
                                            .cwd = launch.worktree,
                                            .judge = *parts_.policy_judge,
                                            .decisions = *parts_.policy_decisions,
                                            .redactor = *parts_.policy_redactor,
                                            .clock = services_.clock.get()};
  }
  options.interaction = std::move(interaction);
  return options;
}

// Both the first spawn and a reconnect's respawn come through here, so an injected spawner serves
// both.
Result<std::unique_ptr<AcpChildProcess>> AcpHostedAgentRuntimeFactory::SpawnFor(
    const asio::any_io_executor& executor, const RuntimeStartContext& context) const {
  if (services_.spawner) return services_.spawner->Spawn(executor, context);
  return StartRealProcess(executor, context);
}

std::vector<AcpMcpServerSpec> AcpHostedAgentRuntimeFactory::SessionMcpServers(const Launch& launch) const {
  const RuntimeStartContext& context = launch.context;
  if (context.is_review_flow) {
    // Servers are put in the session request for the kSessionNew transport alone. With another
    // transport the list is left empty here, so they are not passed in the session request.
    if (descriptor_.ReviewFlowMcpTransport() != AcpReviewFlowMcpTransport::kSessionNew) return {};
    std::vector<AcpMcpServerSpec> servers = launch.review_servers.value_or(std::vector<AcpMcpServerSpec>{});
    // The vendor's function gets the final say on the list, and it is called even when the list is
    // empty.
    if (AcpVendorDescriptor::ReviewServersFn review_servers = descriptor_.ReviewServers()) {
      return review_servers(servers, settings_.home);
    }
    return servers;
  }
  if (!descriptor_.SupportsMcpServers()) return {};
  std::vector<AcpMcpServerSpec> own =
      context.mcp_servers ? context.mcp_servers->servers : std::vector<AcpMcpServerSpec>{};
  return AcpChildCommandLine::InteractiveMcpServers(descriptor_, context, std::move(own));
}

// Waits for a session, since before that the child has not been given its servers.
// StartLaunchAsync calls it on success and on failure, so a reviewer that got a session and then
// failed is still logged.
void AcpHostedAgentRuntimeFactory::LogSurfaceOnce(Launch& launch, const IAcpLaunchedRuntime& runtime) const {
  if (launch.surface_logged || !launch.context.is_review_flow || !runtime.SessionEstablished()) return;
  launch.surface_logged = true;
  std::string names;
  for (const AcpMcpServerSpec& server : launch.review_servers.value_or(std::vector<AcpMcpServerSpec>{})) {
    // Servers without a name are left out: a, unnamed, b is logged as "a,b".
    if (!server.name || server.name->empty()) continue;
    if (!names.empty()) names += ",";
    names += *server.name;
  }
  services_.logger.Log(kFactoryLogReviewerMcpSurface, launch.context.agent_id.value_or(""), Vendor(),
                       std::string(AcpReviewFlowMcpTransportName(descriptor_.ReviewFlowMcpTransport())), names);
}

void AcpHostedAgentRuntimeFactory::RecordReportedModels(const IAcpLaunchedRuntime& runtime) const {
  if (!services_.models || !descriptor_.SupportsModelSelection()) return;
  Result<bool> kept = services_.models->RecordReported(runtime.ReportedModels());
  // Three outcomes: an error is logged as a warning and does not fail the launch, true is logged
  // with the count, and false, for nothing to keep, is silent.
  if (!kept) {
    services_.logger.Log(kFactoryLogReportedModelsNotKept, Vendor());
  } else if (*kept) {
    services_.logger.Log(kFactoryLogReportedModels, Vendor(), runtime.ReportedModels().size());
  }
}

asio::awaitable<Result<HostedRuntimeStart>> AcpHostedAgentRuntimeFactory::StartAsync(const RuntimeStartContext& context,
                                                                                     CancelToken cancel) {
  Launch launch;
  launch.context = context;
  Result<HostedRuntimeStart> result = co_await StartLaunchAsync(launch, std::move(cancel));
  // Copilot has read its MCP configuration by the time its session exists;
  // the file holds capability URLs, so it does not outlive the start.
  if (launch.context.launch_identity &&
      descriptor_.ReviewFlowMcpTransport() == AcpReviewFlowMcpTransport::kAdditionalConfigFile) {
    RemoveFileQuietly(
        AcpChildCommandLine::CopilotMcpConfigPath(descriptor_, settings_, *launch.context.launch_identity));
  }
  co_return result;
}

// The launch's resume id, identity, reviewer checks, review servers and
// unattended policy, before anything is spawned.
asio::awaitable<Result<void>> AcpHostedAgentRuntimeFactory::PrepareLaunchAsync(Launch& launch) {
  Result<std::optional<std::string>> resume = RestartResumeSessionId(launch.context);
  if (!resume) co_return resume.error();
  launch.resume_session_id = *resume;
  if (Result<void> artifact = AcpChildCommandLine::ValidateBorrowedArtifact(launch.context, policy_); !artifact) {
    co_return artifact.error();
  }
  // Every start gets its own identity, also when the context carried one;
  // a reconnect's respawn sees this copy.
  launch.context.launch_identity =
      std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(descriptor_.AliasesResultChannel()));
  if (launch.context.is_review_flow) {
    // Asking the program for its version blocks.
    auto check = [this] { return reviewers_.Require(true); };
    // Run on the pool so that the executor's other work is not held up. The lambda captures
    // `this`, which is fine as long as the factory outlives the awaited call.
    Result<void> capable = co_await RunOnPool(std::move(check));
    if (!capable) co_return capable.error();
  }
  Result<std::optional<std::vector<AcpMcpServerSpec>>> review_servers =
      AcpChildCommandLine::ValidateAndBuildReviewFlowMcp(launch.context, descriptor_, policy_);
  if (!review_servers) co_return review_servers.error();
  launch.review_servers = std::move(*review_servers);
  launch.policy = reviewers_.InteractionPolicy(launch.context);
  launch.launch_timeout = reviewers_.LaunchTimeout(launch.context);
  co_return Result<void>();
}

asio::awaitable<Result<HostedRuntimeStart>> AcpHostedAgentRuntimeFactory::StartLaunchAsync(Launch& launch,
                                                                                           CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  launch.worktree = WorktreePath(launch.context);
  services_.logger.Log(kFactoryLogLaunching, launch.context.agent_id.value_or(""), Vendor(), launch.worktree);
  AcpMetrics::RecordLaunch();

  if (Result<void> prepared = co_await PrepareLaunchAsync(launch); !prepared) co_return prepared.error();

  Result<std::unique_ptr<AcpChildProcess>> spawned = SpawnFor(executor, launch.context);
  if (!spawned) co_return spawned.error();
  std::unique_ptr<AcpChildProcess> child = std::move(*spawned);
  // Taken now because the child is moved into the runtime below, and a failed start still needs
  // the first line it wrote to standard error.
  const std::shared_ptr<const AcpStderrTail> stderr_tail = child->StderrTail();

  // Until the runtime exists, the spawn is ours to release.
  auto connection =
      std::make_unique<AcpConnection>(child->Child(), Logger("drav.Daemon.Acp.Connection"), settings_.debug_frames);
  const std::optional<std::string> model = AcpChildCommandLine::ResolveRequestedModel(settings_, launch.context);
  Result<IAcpTranscriptJournals::Recorder> journal =
      co_await parts_.journals->OpenAsync(launch.context, launch.worktree, model);
  // Joins the two steps that can fail between spawn and runtime, so that one branch below releases
  // the child and the reviewer's directory for both.
  auto with_journal = [&]() -> Result<AcpHostedRuntimeOptions> {
    if (!journal) return journal.error();
    launch.journal = std::move(*journal);
    return RuntimeOptions(launch, executor);
  };
  Result<AcpHostedRuntimeOptions> options = with_journal();
  if (!options) {
    co_await DisposeUnclaimedSpawnAsync(connection.get(), child.get());
    reviewers_.DeleteIsolatedDirectory(launch.context);
    co_return options.error();
  }
  // The child and the connection belong to the runtime from here on, and later failures must go
  // through its disposal instead of DisposeUnclaimedSpawnAsync.
  std::shared_ptr<IAcpLaunchedRuntime> runtime = parts_.construct_runtime->Construct(
      executor, std::move(child), std::move(connection), descriptor_, std::move(*options), services_.clock.get());

  AcpStartRequest request = StartRequestOf(launch, model);
  // Either the caller or the cap can cancel the start through this source. It and the flag are
  // shared pointers because the cap task runs on its own and may end after this frame.
  auto linked = std::make_shared<CancelSource>(CancelSource::LinkedTo(cancel));
  auto cap_fired = std::make_shared<bool>(false);
  CancelSource start_ended;
  if (launch.launch_timeout) {
    Spawn(executor, "ACP reviewer launch cap",
          RunLaunchCapAsync(services_.clock.get(), *launch.launch_timeout, linked, cap_fired, start_ended.Token()));
  }
  Result<void> started = co_await runtime->StartAsync(std::move(request), linked->Token());
  // Ends the cap task's wait. Without it the task would sleep on and cancel the linked token of a
  // start that had already finished.
  start_ended.Cancel();

  LogSurfaceOnce(launch, *runtime);
  if (started) {
    // A fresh attended session is the one case whose model report is kept; reviewers and resumed
    // sessions are left out.
    if (!launch.context.is_review_flow && !launch.resume_session_id) RecordReportedModels(*runtime);
    co_return runtime->Published();
  }
  // When the caller cancelled as well, the failure is not put down to the deadline, even if the
  // cap fired too.
  const bool deadline_expired = *cap_fired && !cancel.IsCancelled();
  co_return co_await SettleFailedStartAsync(launch, *runtime, started.error(), *stderr_tail, deadline_expired);
}

AcpStartRequest AcpHostedAgentRuntimeFactory::StartRequestOf(const Launch& launch,
                                                             const std::optional<std::string>& model) const {
  AcpStartRequest request;
  request.cwd = launch.worktree;
  request.prompt = launch.context.prompt;
  request.model = model;
  request.mcp_servers = SessionMcpServers(launch);
  request.model_owed_explanation = AcpChildCommandLine::ModelOwedAnExplanation(launch.context);
  request.resume_session_id = launch.resume_session_id;
  return request;
}

asio::awaitable<Error> AcpHostedAgentRuntimeFactory::SettleFailedStartAsync(const Launch& launch,
                                                                            IAcpLaunchedRuntime& runtime,
                                                                            const Error& failure,
                                                                            const AcpStderrTail& stderr_tail,
                                                                            bool deadline_expired) {
  // A reviewer past its cap may still be working, so it is told to end before disposal. If it has
  // not exited after the grace time that is only logged, and the settling goes on.
  if (deadline_expired) {
    HostedRuntimeStart published = runtime.Published();
    co_await published.roles.runtime->TerminateAsync(std::chrono::nanoseconds(kTeardownGrace));
    if (!published.roles.runtime->HasExited()) services_.logger.Log(kFactoryLogReapAfterDeadlineFailed, Vendor());
  }
  bool quit = false;
  // A handshake can break because the program is quitting. The short wait lets such an exit show,
  // so it can be told from a program that is alive but answered badly. After a deadline the child
  // was ended from here, so its exit would prove nothing.
  if (failure.Is(AcpHostedRuntime::kHandshakeFailedCode) && !deadline_expired) {
    HostedRuntimeStart published = runtime.Published();
    co_await published.roles.runtime->WaitForExitAsync(std::chrono::nanoseconds(kQuitExitWait));
    quit = published.roles.runtime->HasExited();
  }
  // Disposal waits for the standard-error drain.
  co_await DisposeRuntimeContainedAsync(runtime);
  // The order of these answers is their priority: a reaper's verdict, then what a program that
  // quit wrote, then the deadline, then the failure as it came. The verdict is read after
  // disposal, so one recorded during the teardown counts too.
  if (std::optional<Error> reaped = AcpTransportFailures::ReclassifyIfReaped(runtime, failure)) co_return *reaped;
  if (quit) {
    if (std::optional<Error> described = DescribeQuit(failure, stderr_tail.First())) co_return *described;
  }
  if (deadline_expired) {
    co_return RefuseFactoryLaunch(Vendor() +
                                  "_reviewer_launch_timeout: the reviewer did not complete its first prompt within " +
                                  std::to_string(launch.launch_timeout->count()) +
                                  "s. The child was terminated and its isolated directory removed. " +
                                  AcpReviewerAdmission::LaunchTimeoutHint(descriptor_));
  }
  co_return failure;
}

}  // namespace drav
