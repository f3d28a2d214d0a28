#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime_factory.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/harness/harness_names.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/vendors/pi/pi_launch_environment.h"
#include "daemon/vendors/pi/pi_model_catalog_probe.h"
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"
#include "daemon/vendors/reviewer_version_gates.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPiPrReviewUnsupported =
    "pi_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. A PR review "
    "needs the `drav mcp review` tool surface and review prompt, which only the PTY launchers build — launch the PR "
    "review with Claude.";
constexpr std::string_view kPiRequiresOwnedWorktree =
    "pi_requires_owned_worktree: this runtime has no containment strategy for a borrowed workspace, so it runs only "
    "in a daemon-owned worktree.";
constexpr std::string_view kPiReviewerUnavailable =
    "pi_reviewer_unavailable: this daemon does not launch unattended Pi reviewers yet.";

Error PiRefusal(std::string_view text) {
  // The code is the text up to its first ":" (the whole of a bare code).
  return Error::Make(text.substr(0, text.find(':')), std::string(text));
}

void SetPiVariableIfPresent(EnvironmentMap& environment, const std::string& name,
                            const std::optional<std::string>& value) {
  if (value && !value->empty()) environment[name] = *value;
}

}  // namespace

PiRpcHostedAgentRuntimeFactory::PiRpcHostedAgentRuntimeFactory(const DaemonConfig& config, PiRuntimeServices services,
                                                               std::optional<PiPaths> pi_paths, Logger logger)
    : config_(config), services_(std::move(services)), pi_paths_(std::move(pi_paths)), logger_(std::move(logger)) {}

bool PiRpcHostedAgentRuntimeFactory::IsAvailable() const {
  return services_.programs->Resolve(config_.programs.pi_path).has_value();
}

std::vector<std::string> PiRpcHostedAgentRuntimeFactory::CatalogFingerprintPaths() const {
  if (!pi_paths_) return {};
  return {pi_paths_->AuthJson(), pi_paths_->ModelsJson()};
}

PiRpcHostedAgentRuntimeFactory::ReviewerGate PiRpcHostedAgentRuntimeFactory::ReviewerRefusal() const {
  const bool consent = config_.reviewers.pi_reviewer_gate;
  const std::string& path = config_.programs.pi_path;
  const PiReviewerDecision first = PiReviewerCapability::Decide(true, consent, std::nullopt, std::nullopt);
  if (first != PiReviewerDecision::kVersionUnresolved) {
    return {PiReviewerCapability::DenialReason(first, std::nullopt, std::nullopt, path), false};
  }
  if (!IsAvailable()) {
    return {"pi_reviewer_binary_missing: '" + path + "' does not resolve to an executable. Install pi, or set " +
                std::string(HarnessOverrides::PathEnvVar(HarnessId::kPi)) + " to its location.",
            false};
  }
  const std::optional<std::string> installed = services_.programs->InstalledVersion(path);
  const bool probe_failed = !installed || installed->empty();
  const std::optional<std::string> minimum =
      ReviewerVersionStore::For(config_.paths.store->StateDirectory(config_.hub.name), "pi").Affirmed();
  const ReviewerVersion installed_view = installed ? ReviewerVersion(*installed) : std::nullopt;
  const ReviewerVersion minimum_view = minimum ? ReviewerVersion(*minimum) : std::nullopt;
  const PiReviewerDecision decision = PiReviewerCapability::Decide(true, consent, installed_view, minimum_view);
  if (decision == PiReviewerDecision::kAllowed) return {std::nullopt, probe_failed};
  return {PiReviewerCapability::DenialReason(decision, installed_view, minimum_view, path), probe_failed};
}

UnattendedSupport PiRpcHostedAgentRuntimeFactory::DescribeUnattendedSupport() const {
  const ReviewerGate gate = ReviewerRefusal();
  return UnattendedSupport{.supported = false,
                           .withheld_reason = gate.refusal.value_or(std::string(kPiReviewerUnavailable)),
                           .probe_failed = gate.probe_failed};
}

asio::awaitable<std::optional<ModelCatalog>> PiRpcHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  if (!IsAvailable()) co_return std::nullopt;
  if (probing_) {
    const Completion<std::optional<ModelCatalog>> running = *probing_;
    Result<std::optional<ModelCatalog>> shared = co_await running.Wait(cancel);
    co_return shared ? *shared : std::nullopt;
  }
  const Completion<std::optional<ModelCatalog>> run(services_.executor);
  probing_ = run;
  Result<std::optional<ModelCatalog>> probed = co_await PiModelCatalogProbe::RunAsync(
      services_.executor, config_.programs.pi_path,
      JoinPath(config_.paths.store->StateDirectory(config_.hub.name), "pi-probe"), services_.clock, logger_, cancel);
  probing_.reset();
  run.TrySet(probed);
  co_return probed ? *probed : std::nullopt;
}

std::optional<std::string> PiRpcHostedAgentRuntimeFactory::ResolveModel(const DaemonConfig& config,
                                                                        const RuntimeStartContext& context) {
  if (context.model && !context.model->empty() && !EqualsIgnoreAsciiCase(*context.model, "default")) {
    return context.model;
  }
  return config.programs.pi_model;
}

SpawnRequest PiRpcHostedAgentRuntimeFactory::BuildPsi(const DaemonConfig& config, const RuntimeStartContext& context) {
  SpawnRequest request;
  request.file_name = config.programs.pi_path;
  request.working_directory = context.worktree ? context.worktree->path : std::string();
  request.pipe_stdin = true;
  request.args = {"--mode", "rpc"};
  if (context.resume_session_id && !context.resume_session_id->empty()) {
    request.args.insert(request.args.end(), {"--session", *context.resume_session_id});
  }
  if (std::optional<std::string> model = ResolveModel(config, context); model && !model->empty()) {
    request.args.insert(request.args.end(), {"--model", *model});
  }
  EnvironmentMap environment = InheritedEnvironment();
  PiLaunchEnvironment::Apply(environment);
  SetPiVariableIfPresent(environment, "DRAV_URL", context.server_url);
  environment["DRAV_AGENT_ID"] = context.agent_id.value_or("");
  HostedLaunchMarkers::Apply(environment, context);
  SetPiVariableIfPresent(environment, "DRAV_DAEMON_ID", context.daemon_id);
  SetPiVariableIfPresent(environment, "DRAV_DAEMON_EPOCH", context.daemon_epoch);
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  return request;
}

std::optional<Error> PiRpcHostedAgentRuntimeFactory::DescribeLaunchFailure(
    const Error& error, const std::optional<std::string>& stderr_text) const {
  if (!stderr_text || stderr_text->empty()) return std::nullopt;
  logger_.Log(kLogPiLaunchStderr, *stderr_text);
  Error described = error;
  described.message = error.message + " (stderr captured in daemon log)";
  return described;
}

asio::awaitable<Result<HostedRuntimeStart>> PiRpcHostedAgentRuntimeFactory::StartAsync(
    const RuntimeStartContext& context, CancelToken cancel) {
  if (context.is_review) co_return PiRefusal(kPiPrReviewUnsupported);
  if (context.is_review_flow) {
    const ReviewerGate gate = co_await RunOnPool([this] { return ReviewerRefusal(); });
    co_return PiRefusal(gate.refusal.value_or(std::string(kPiReviewerUnavailable)));
  }
  if (context.work != WorkLocation::kOwnedWorktree || !context.worktree) co_return PiRefusal(kPiRequiresOwnedWorktree);
  if (context.is_borrowed_snapshot) co_return PiRefusal("borrowed_snapshot_containment_mismatch");
  co_return co_await StartInteractiveAsync(context, std::move(cancel));
}

asio::awaitable<Result<HostedRuntimeStart>> PiRpcHostedAgentRuntimeFactory::StartInteractiveAsync(
    const RuntimeStartContext& context, CancelToken cancel) {
  const std::string cwd = context.worktree->path;
  const std::optional<std::string> model = ResolveModel(config_, context);
  SpawnRequest request = BuildPsi(config_, context);
  logger_.Log(kLogLaunching, context.agent_id.value_or(""), cwd);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::unique_ptr<PiRpcProcess>> process = PiRpcProcess::Start(
      services_.executor, std::move(request), services_.clock, Logger("drav.Vendors.Pi.PiRpcProcess"));
  if (!process) co_return process.error();
  std::shared_ptr<TranscriptJournal> journal = context.journal;
  if (journal && !journal->IsOpen()) co_await journal->OpenAsync(cwd, model);
  auto runtime = std::make_shared<PiRpcHostedAgentRuntime>(
      services_.executor, std::move(*process), Logger("drav.Vendors.Pi.PiRpcHostedAgentRuntime"), services_.clock,
      services_.activity->ActivityFor(context), *services_.dialogs,
      PiRuntimeSetup{.agent_id = context.agent_id.value_or(""),
                     .initial_model = model,
                     .cwd = cwd,
                     .journal = std::move(journal)});
  std::optional<Error> failure;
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
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (std::optional<Error> described = DescribeLaunchFailure(*failure, stderr_text)) co_return *described;
    co_return *failure;
  }
  co_return HostedRuntimeStart{.runtime = runtime, .transcript = runtime};
}

}  // namespace drav
