/*
 * Decides whether the daemon can run Pi, as an interactive agent or an unattended reviewer, and
 * launches the `pi --mode rpc` child when it can. StartAsync turns away what it cannot host and
 * then takes one of two paths; both build the command line with BuildPsi, start the child, open
 * the journal and wrap the child in a runtime. The interactive path writes its prompt before it
 * waits for the handshake, while the reviewer path waits first and checks the child's tools before
 * it prompts. A launch that fails after the runtime exists disposes it before reading stderr and
 * choosing an error. Concurrent model probes share one run through probing_.
 */
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime_factory.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/path_text.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/vendors/pi/pi_launch_environment.h"
#include "daemon/vendors/pi/pi_model_catalog_probe.h"
#include "daemon/vendors/pi/pi_reviewer_gate.h"
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// In these refusal texts the word before the first colon becomes the error's code in PiRefusal, so
// a reworded text must keep that word and its colon.
constexpr std::string_view kPiPrReviewUnsupported =
    "pi_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. A PR review "
    "needs the `drav mcp review` tool surface and review prompt, which only the PTY launchers build — launch the PR "
    "review with Claude.";
constexpr std::string_view kPiRequiresOwnedWorktree =
    "pi_requires_owned_worktree: this runtime has no containment strategy for a borrowed workspace, so it runs only "
    "in a daemon-owned worktree.";
// Shares its code with kPiFirstPromptMissing, so only the message tells the two apart.
constexpr std::string_view kPiResultChannelIncomplete =
    "pi_reviewer_launch_context_incomplete: the result channel needs a server url, a drav path and an agent id.";
constexpr std::string_view kPiFirstPromptMissing =
    "pi_reviewer_launch_context_incomplete: a reviewer needs a first prompt to run.";
constexpr std::string_view kPiReviewerExtensionFailed =
    "pi_reviewer_extension_failed: the reviewer child did not start. Its extension refuses to load when a result "
    "server or a required tool is unavailable (stderr is in the daemon log).";
// ReviewerLaunchFailureAsync tests an error's message, not its code, for this prefix. A refusal
// raised while a reviewer is brought up needs it to reach the caller unchanged.
constexpr std::string_view kPiReviewerPrefix = "pi_reviewer_";

// The message keeps the code at its front: kPiRequiresOwnedWorktree gives the code
// "pi_requires_owned_worktree" and a message that starts with the same word. The prefix test on
// failed reviewer launches relies on that.
Error PiRefusal(std::string_view text) {
  // The code is the text up to its first ":" (the whole of a bare code).
  return Error::Make(text.substr(0, text.find(':')), std::string(text));
}

}  // namespace

PiRpcHostedAgentRuntimeFactory::PiRpcHostedAgentRuntimeFactory(const DaemonConfig& config, PiRuntimeServices services,
                                                               std::optional<PiPaths> pi_paths, Logger logger)
    : config_(config), services_(std::move(services)), pi_paths_(std::move(pi_paths)), logger_(std::move(logger)) {}

bool PiRpcHostedAgentRuntimeFactory::IsAvailable() const {
  return services_.programs->Resolve(config_.programs.pi_path).has_value();
}

std::vector<std::string> PiRpcHostedAgentRuntimeFactory::CatalogFingerprintPaths() const {
  // Without Pi's paths there is nothing to fingerprint, so the list is empty.
  if (!pi_paths_) return {};
  return {pi_paths_->AuthJson(), pi_paths_->ModelsJson()};
}

// Asks in stages, cheapest first: the decision without versions, then whether the binary resolves,
// then the versions themselves. An empty refusal means the reviewer may run. The early exits
// report probe_failed as false because no version was read yet.
PiRpcHostedAgentRuntimeFactory::ReviewerGate PiRpcHostedAgentRuntimeFactory::ReviewerRefusal() const {
  const bool consent = config_.reviewers.pi_reviewer_gate;
  const std::string& path = config_.programs.pi_path;
  const PiReviewerDecision first = PiReviewerCapability::Decide(true, consent, std::nullopt, std::nullopt);
  // Only kVersionUnresolved goes on, since both versions were left out on purpose. Every other
  // decision is answered at once as a refusal, without looking for the binary.
  if (first != PiReviewerDecision::kVersionUnresolved) {
    return {PiReviewerCapability::DenialReason(first, std::nullopt, std::nullopt, path), false};
  }
  // Tested before the versions are read, so a missing program is reported as missing, with the way
  // to set its path, and not as an unresolved version.
  if (!IsAvailable()) {
    return {"pi_reviewer_binary_missing: '" + path + "' does not resolve to an executable. Install pi, or set " +
                std::string(HarnessOverrides::PathEnvVar(HarnessId::kPi)) + " to its location.",
            false};
  }
  const ReviewerVersionsRead versions =
      ReviewerVersionsRead::Of(*services_.programs, path, config_.paths.store->StateDirectory(config_.hub.name), "pi");
  const PiReviewerDecision decision =
      PiReviewerCapability::Decide(true, consent, versions.Installed(), versions.Minimum());
  // Even an allowed reviewer carries the probe flag on, so a caller can see that the version probe
  // failed although the gate is open.
  if (decision == PiReviewerDecision::kAllowed) return {std::nullopt, versions.ProbeFailed()};
  return {PiReviewerCapability::DenialReason(decision, versions.Installed(), versions.Minimum(), path),
          versions.ProbeFailed()};
}

UnattendedSupport PiRpcHostedAgentRuntimeFactory::DescribeUnattendedSupport() const {
  const ReviewerGate gate = ReviewerRefusal();
  // Both the support flag and the reason come from the same optional, so a reason is present
  // exactly when support is withheld.
  return UnattendedSupport{
      .supported = !gate.refusal, .withheld_reason = gate.refusal, .probe_failed = gate.probe_failed};
}

// Names the containment only while unattended launches are supported. StartAsync backs it by
// demanding a snapshot root for a borrowed snapshot, which CreateReviewerLaunchDir then uses as
// the review root.
std::optional<std::string> PiRpcHostedAgentRuntimeFactory::BorrowedReviewContainment() const {
  if (!SupportsUnattended()) return std::nullopt;
  return "independent-snapshot";
}

std::string PiRpcHostedAgentRuntimeFactory::StateDirectory() const {
  return config_.paths.store->StateDirectory(config_.hub.name);
}

asio::awaitable<std::optional<ModelCatalog>> PiRpcHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  if (!IsAvailable()) co_return std::nullopt;
  // There is no suspension between this test and the assignment of probing_ below, so callers on
  // one executor cannot both start a probe. Later callers wait for the outcome of the first, whose
  // token is the one the run uses.
  if (probing_) {
    // Copied out of the member because the caller that runs the probe resets probing_ before it
    // wakes the waiters.
    const Completion<std::optional<ModelCatalog>> running = *probing_;
    Result<std::optional<ModelCatalog>> shared = co_await running.Wait(cancel);
    co_return shared ? *shared : std::nullopt;
  }
  const Completion<std::optional<ModelCatalog>> run(services_.executor);
  probing_ = run;
  Result<std::optional<ModelCatalog>> probed =
      co_await PiModelCatalogProbe::RunAsync(services_.executor, config_.programs.pi_path,
                                             JoinPath(StateDirectory(), "pi-probe"), services_.clock, logger_, cancel);
  // Cleared before the result is published, so a waiter that asks again starts a new probe and
  // does not join the finished one.
  probing_.reset();
  run.TrySet(probed);
  // A failed probe and a probe without a catalog both answer nullopt; waiters get the same
  // reduction.
  co_return probed ? *probed : std::nullopt;
}

std::optional<std::string> PiRpcHostedAgentRuntimeFactory::ResolveModel(const DaemonConfig& config,
                                                                        const RuntimeStartContext& context) {
  // A missing or empty model and the word "default" in any ASCII case mean the configured one:
  // "Default" gives pi_model, while "some-model" is returned as it stands. pi_model may itself be
  // absent.
  if (context.model && !context.model->empty() && !EqualsIgnoreAsciiCase(*context.model, "default")) {
    return context.model;
  }
  return config.programs.pi_model;
}

// Builds the whole launch from its arguments alone. For example, a resumed interactive agent with
// session "s1" and model "m" gets `--mode rpc --session s1 --model m`.
SpawnRequest PiRpcHostedAgentRuntimeFactory::BuildPsi(const DaemonConfig& config, const RuntimeStartContext& context,
                                                      const std::optional<PiReviewerLaunchArgs>& reviewer) {
  SpawnRequest request;
  request.file_name = config.programs.pi_path;
  request.working_directory = context.worktree ? context.worktree->path : std::string();
  request.pipe_stdin = true;
  request.args = {"--mode", "rpc"};
  // An empty id counts as no resume. StartInteractiveAsync sets the runtime's reopened flag by the
  // same rule, and the two must stay in step.
  if (context.resume_session_id && !context.resume_session_id->empty()) {
    request.args.insert(request.args.end(), {"--session", *context.resume_session_id});
  }
  if (reviewer) {
    // Turns off extension discovery and then loads the reviewer's own extension by path, limits
    // the tools to the allowlist, and leaves out context files, skills and prompt templates. The
    // system prompt and the session directory come from the launch directory, so they belong to
    // this launch.
    request.args.insert(request.args.end(),
                        {"--no-extensions", "-e", reviewer->paths.extension, "--tools",
                         PiReviewerToolSurface::AllowlistArg(reviewer->surface), "--no-context-files", "--no-skills",
                         "--no-prompt-templates", "--no-themes", "--system-prompt", reviewer->paths.system_prompt,
                         "--append-system-prompt", "", "--offline", "--session-dir", reviewer->paths.sessions});
  }
  // The configured model can be empty too, so it is tested again here; without a model the flag is
  // left out and Pi chooses.
  if (std::optional<std::string> model = ResolveModel(config, context); model && !model->empty()) {
    request.args.insert(request.args.end(), {"--model", *model});
  }
  // Starts from the daemon's own environment, and each step below edits what the one before it
  // left. The launch markers go in last, over the Pi and reviewer settings.
  EnvironmentMap environment = InheritedEnvironment();
  PiLaunchEnvironment::Apply(environment);
  if (reviewer) PiLaunchEnvironment::ApplyReviewer(environment, reviewer->paths.manifest);
  HostedLaunchMarkers::ApplyWithAgentEnvironment(environment, context);
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  return request;
}

std::optional<Error> PiRpcHostedAgentRuntimeFactory::DescribeLaunchFailure(
    const Error& error, const std::optional<std::string>& stderr_text) const {
  // Nullopt means there is nothing to add, and the caller then answers with the original error.
  if (!stderr_text || stderr_text->empty()) return std::nullopt;
  logger_.Log(kLogPiLaunchStderr, *stderr_text);
  // Only the message changes, so the code stays usable to callers. The stderr text itself goes to
  // the log and not into the error.
  Error described = error;
  described.message = error.message + " (stderr captured in daemon log)";
  return described;
}

asio::awaitable<Result<HostedRuntimeStart>> PiRpcHostedAgentRuntimeFactory::StartAsync(
    const RuntimeStartContext& context, CancelToken cancel) {
  if (context.is_review) co_return PiRefusal(kPiPrReviewUnsupported);
  if (context.is_review_flow) {
    // The gate resolves the program and reads versions, so it runs on the pool and keeps the
    // executor free. It comes before the worktree checks, so a reviewer that is not allowed hears
    // that reason first.
    const ReviewerGate gate = co_await RunOnPool([this] { return ReviewerRefusal(); });
    if (gate.refusal) co_return PiRefusal(*gate.refusal);
  }
  // Both launch paths dereference context.worktree without a test and depend on this check.
  if (context.work != WorkLocation::kOwnedWorktree || !context.worktree) co_return PiRefusal(kPiRequiresOwnedWorktree);
  // A borrowed snapshot is for reviewers only and must bring its root, which
  // CreateReviewerLaunchDir dereferences untested.
  if (context.is_borrowed_snapshot && (!context.is_review_flow || !context.worktree->snapshot_root)) {
    co_return PiRefusal("borrowed_snapshot_containment_mismatch");
  }
  if (context.is_review_flow) co_return co_await StartReviewerAsync(context, std::move(cancel));
  co_return co_await StartInteractiveAsync(context, std::move(cancel));
}

// Changes the context in place, but only after every check has passed. Once it succeeds, the agent
// id and the prompt are known to be present, and StartReviewerAsync dereferences both.
Result<std::vector<AcpMcpServerSpec>> PiRpcHostedAgentRuntimeFactory::ValidateReviewerContext(
    RuntimeStartContext& context) {
  if (IsBlankOrMissing(context.server_url) || IsBlankOrMissing(context.brindaval_path) ||
      IsBlankOrMissing(context.agent_id)) {
    return PiRefusal(kPiResultChannelIncomplete);
  }
  if (IsBlankOrMissing(context.prompt)) return PiRefusal(kPiFirstPromptMissing);
  // Refused here, before a launch directory or a child exists, so there is nothing to undo.
  if (PiReviewerWatch::IsCommand(*context.prompt)) return PiRefusal(PiReviewerWatch::kPromptIsCommandText);
  std::optional<std::span<const std::string>> requested;
  // An absent allowlist stays nullopt and is thereby told apart from one that is present but
  // empty.
  if (context.mcp_allowlist) requested = std::span<const std::string>(*context.mcp_allowlist);
  const DravMcpRegistry::AllowlistResult allowlist = DravMcpRegistry::TryResolveReviewFlowAllowlist(requested);
  if (!allowlist.ok) {
    return PiRefusal("pi_reviewer_allowlist_rejected: '" + allowlist.rejected.value_or("") +
                     "' is not an auto-approvable review-flow server.");
  }
  // The new identity must be in place before Build below, which is handed the renewed context.
  context = context.With([](RuntimeStartContext& renewed) {
    renewed.launch_identity = std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(false));
  });
  return AcpReviewFlowMcp::Build(context, allowlist.resolved);
}

asio::awaitable<Result<HostedRuntimeStart>> PiRpcHostedAgentRuntimeFactory::StartInteractiveAsync(
    const RuntimeStartContext& context, CancelToken cancel) {
  const std::string cwd = context.worktree->path;
  const std::optional<std::string> model = ResolveModel(config_, context);
  SpawnRequest request = BuildPsi(config_, context, std::nullopt);
  logger_.Log(kLogLaunching, context.agent_id.value_or(""), cwd);
  // The last point at which a cancelled launch has no child to clean up.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::unique_ptr<LineProtocolChild>> process =
      StartPiRpcChild(services_.executor, std::move(request), services_.clock, Logger("drav.Vendors.Pi.PiRpcProcess"));
  if (!process) co_return process.error();
  std::shared_ptr<TranscriptJournal> journal = context.journal;
  // Opened before the runtime is made, because construction starts the read pump and events may
  // follow at once. A journal that is already open is left alone.
  if (journal && !journal->IsOpen()) co_await journal->OpenAsync(cwd, model);
  auto runtime = MakeShared<PiRpcHostedAgentRuntime>(
      services_.executor, std::move(*process), Logger("drav.Vendors.Pi.PiRpcHostedAgentRuntime"), services_.clock,
      services_.activity->ActivityFor(context), *services_.dialogs,
      PiRuntimeSetup{.agent_id = context.agent_id.value_or(""),
                     .initial_model = model,
                     .cwd = cwd,
                     .journal = std::move(journal),
                     .reopened = context.resume_session_id.has_value() && !context.resume_session_id->empty()});
  std::optional<Error> failure;
  // Written without waiting for the handshake. If the write fails, the wait below is skipped and
  // the launch goes straight to disposal.
  if (context.prompt && !context.prompt->empty()) {
    Result<void> sent = co_await runtime->SendAsync(*context.prompt, std::nullopt);
    if (!sent) failure = sent.error();
  }
  if (!failure) {
    Result<Done> ready = co_await runtime->SessionReady().Wait(cancel);
    if (!ready) failure = ready.error();
  }
  if (failure) {
    // Disposal waits for the stderr drain, so the head is whole after it.
    co_await runtime->DisposeAsync();
    const std::optional<std::string> stderr_text = runtime->StderrText();
    // Cancellation outranks the recorded failure, since a cancelled wait shows up as a failed
    // handshake.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (std::optional<Error> described = DescribeLaunchFailure(*failure, stderr_text)) co_return *described;
    co_return *failure;
  }
  co_return HostedRuntimeStart{.roles = runtime};
}

}  // namespace drav

namespace drav {

namespace {

// The reviewer's launch directory, with the manifest of the tools its MCP
// servers give it.
Result<PiReviewerLaunchPaths> CreateReviewerLaunchDir(const RuntimeStartContext& context,
                                                      const std::vector<AcpMcpServerSpec>& servers,
                                                      const std::vector<PiReviewerTool>& surface,
                                                      const std::string& state_directory, const Logger& logger) {
  // Only the manifest's review root moves to the snapshot; the child's working directory stays the
  // worktree path in both cases.
  const std::string review_root =
      context.is_borrowed_snapshot ? *context.worktree->snapshot_root : context.worktree->path;
  const std::string manifest = PiReviewerManifest::Build(review_root, servers, surface);
  // An absent and an empty epoch both become "unpinned", so Create gets a non-empty name.
  const std::string epoch = context.daemon_epoch && !context.daemon_epoch->empty() ? *context.daemon_epoch : "unpinned";
  return PiReviewerLaunchDir::Create(state_directory, epoch, *context.agent_id, manifest, logger);
}

// Brings a started reviewer to its first turn: its session ready, its
// extension's tools the ones asked for, its prompt sent, and not reaped on
// the way; the failure otherwise.
asio::awaitable<std::optional<Error>> BringUpReviewerAsync(const Shared<PiRpcHostedAgentRuntime>& runtime,
                                                           const PiReviewerLaunchPaths& paths,
                                                           const std::vector<PiReviewerTool>& surface,
                                                           const std::string& prompt, CancelToken cancel) {
  Result<Done> ready = co_await runtime->SessionReady().Wait(cancel);
  if (!ready) co_return ready.error();
  // Checked after the handshake and before the prompt, so a child whose tools differ from the
  // surface is given no work.
  if (std::optional<std::string> mismatch = PiReviewerReadiness::Verify(paths.ready, surface)) {
    co_return PiRefusal(*mismatch);
  }
  Result<void> sent = co_await runtime->SendAsync(prompt, std::nullopt);
  if (!sent) co_return sent.error();
  // The write can succeed although the watch has already reaped the child, so success is reported
  // only when there is no verdict.
  if (std::optional<TerminationVerdict> verdict = runtime->ReadTerminationVerdict()) {
    co_return PiReviewerReapedException::Make(verdict->reason);
  }
  co_return std::nullopt;
}

// What a reviewer launch that failed answers, once what it made is gone.
asio::awaitable<Error> ReviewerLaunchFailureAsync(const std::optional<Shared<PiRpcHostedAgentRuntime>>& runtime,
                                                  const Error& failure, const PiReviewerLaunchPaths& paths,
                                                  const std::string& state_directory, const Logger& logger,
                                                  const CancelToken& cancel) {
  // Disposal waits for the stderr drain, so the head is whole after it; the
  // runtime's disposal removes the launch directory.
  std::optional<std::string> stderr_text;
  // Exactly one branch removes the launch directory: a runtime does it in its disposal, and
  // without one it has to be deleted here.
  if (runtime) {
    co_await (*runtime)->DisposeAsync();
    stderr_text = (*runtime)->StderrText();
  } else {
    PiReviewerLaunchDir::Delete(paths.dir, state_directory, logger);
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // From here the most telling cause wins: a reap already recognised, then a verdict on the
  // runtime, then a failure with the reviewer prefix, and last the general extension refusal.
  if (failure.Is(PiReviewerReapedException::kCode)) co_return failure;
  if (runtime) {
    // A reap can first appear as a broken handshake or a failed write; the verdict gives the real
    // reason and replaces that error.
    if (std::optional<TerminationVerdict> verdict = (*runtime)->ReadTerminationVerdict()) {
      co_return PiReviewerReapedException::Make(verdict->reason);
    }
  }
  // Other errors, such as a child that could not be started, are answered with the general refusal
  // below, and their stderr goes to the log.
  if (failure.message.starts_with(kPiReviewerPrefix)) co_return failure;
  if (stderr_text && !stderr_text->empty())
    logger.Log(PiRpcHostedAgentRuntimeFactory::kLogPiLaunchStderr, *stderr_text);
  co_return PiRefusal(kPiReviewerExtensionFailed);
}

}  // namespace

// Takes the context by value because ValidateReviewerContext replaces it with one that has a new
// launch identity.
asio::awaitable<Result<HostedRuntimeStart>> PiRpcHostedAgentRuntimeFactory::StartReviewerAsync(
    RuntimeStartContext context, CancelToken cancel) {
  Result<std::vector<AcpMcpServerSpec>> servers = ValidateReviewerContext(context);
  if (!servers) co_return servers.error();
  Result<std::vector<PiReviewerTool>> surface = PiReviewerToolSurface::For(*servers);
  if (!surface) co_return surface.error();
  const std::string state_directory = StateDirectory();
  // Returns up to and including this step's own failure need no cleanup here. Once the directory
  // exists, every failure must leave through ReviewerLaunchFailureAsync.
  Result<PiReviewerLaunchPaths> paths = CreateReviewerLaunchDir(context, *servers, *surface, state_directory, logger_);
  if (!paths) co_return paths.error();

  const std::string cwd = context.worktree->path;
  const std::optional<std::string> model = ResolveModel(config_, context);
  logger_.Log(kLogLaunching, *context.agent_id, cwd);
  std::unique_ptr<LineProtocolChild> process;
  std::optional<Shared<PiRpcHostedAgentRuntime>> runtime;
  std::optional<Error> failure;
  // Recorded and not returned, because the launch directory already exists and must be removed.
  if (cancel.IsCancelled()) {
    failure = Error::Cancelled();
  } else {
    Result<std::unique_ptr<LineProtocolChild>> started =
        StartPiRpcChild(services_.executor, BuildPsi(config_, context, PiReviewerLaunchArgs{*paths, *surface}),
                        services_.clock, Logger("drav.Vendors.Pi.PiRpcProcess"));
    if (started) {
      process = std::move(*started);
    } else {
      failure = started.error();
    }
  }
  if (process) {
    std::shared_ptr<TranscriptJournal> journal = context.journal;
    if (journal && !journal->IsOpen()) co_await journal->OpenAsync(cwd, model);
    const Shared<PiRpcHostedAgentRuntime> made = MakeShared<PiRpcHostedAgentRuntime>(
        services_.executor, std::move(process), Logger("drav.Vendors.Pi.PiRpcHostedAgentRuntime"), services_.clock,
        services_.activity->ActivityFor(context), *services_.dialogs,
        PiRuntimeSetup{
            .agent_id = *context.agent_id,
            .initial_model = model,
            .cwd = cwd,
            .journal = std::move(journal),
            .reviewer = PiReviewerSetup{
                .guards = PiReviewerGuards{}, .launch_dir = paths->dir, .state_directory = state_directory}});
    // Stored before the bring-up, so a failure there finds the runtime and disposes it.
    runtime = made;
    // The references passed on point into this coroutine's frame, which stays alive while it
    // awaits the bring-up.
    failure = co_await BringUpReviewerAsync(made, *paths, *surface, *context.prompt, cancel);
  }
  if (!failure) co_return HostedRuntimeStart{.roles = *runtime};
  co_return co_await ReviewerLaunchFailureAsync(runtime, *failure, *paths, state_directory, logger_, cancel);
}

}  // namespace drav
