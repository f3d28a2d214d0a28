#include "daemon/orchestrator/launch/launch_preparation.h"

#include <filesystem>
#include <span>
#include <system_error>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/input_messages.h"
#include "core/fs/path_safety.h"
#include "core/harness/headless_cli_run.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/policy/policy_wire.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/handoff/handoff_preparation.h"
#include "daemon/orchestrator/launch/flow_services.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/steering/steering_log.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAcceptedEfforts[] = {"low", "medium", "high", "xhigh", "max"};

Error PreparationFailure(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

PreparationRefusal SemanticRefusal(const std::string& agent_id, std::string reason) {
  return PreparationRefusal{.outcome = CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                                                      .agent_id = agent_id,
                                                      .reject_reason = CommandRejectedReason::kSemantic},
                            .report = std::move(reason)};
}

// A reviewer's use of its bridge token counts as the agent's activity.
class ReviewerClockActivity final : public IReviewerActivity {
 public:
  explicit ReviewerClockActivity(std::shared_ptr<AgentActivityClock> clock) : clock_(std::move(clock)) {}
  void Advance() override { clock_->Advance(); }

 private:
  std::shared_ptr<AgentActivityClock> clock_;
};

bool RepoDirectoryExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The refusal of a launch's repository: not allowed, missing, no launch's
// place or outside the capture scope. The allowed repository's canonical
// path goes on `prepared`.
asio::awaitable<std::optional<PreparationRefusal>> RepositoryRefusalAsync(const PreparationInputs& inputs,
                                                                          const PreparationServices& services,
                                                                          PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const std::string as_sent = command.repo_path.value_or("");
  const bool scratch = command.scratch_workspace;
  const bool reviewer = command.kind == LaunchKind::kReview || command.kind == LaunchKind::kReviewFlow;
  // Canonical repository.
  std::optional<std::string> canonical;
  if (!scratch && !as_sent.empty() && std::filesystem::path(as_sent).is_absolute()) {
    if (Result<std::string> resolved = CanonicalPath::TryResolve(as_sent)) canonical = *resolved;
  }
  // Allow-list and existence.
  if (!scratch) {
    const std::string asked = canonical.value_or(as_sent);
    // A session resumed in place stays where it ran: borrowing decides.
    const bool in_place = inputs.work == WorkLocation::kInPlace;
    if (!services.repo_checks.RepoAllowed(asked, in_place)) {
      co_return SemanticRefusal(agent_id, "Repo path not allowed: " + as_sent);
    }
    if (!canonical || !RepoDirectoryExists(*canonical)) {
      co_return SemanticRefusal(agent_id, "Repo path does not exist: " + as_sent);
    }
    // Whatever the allow-list says, some places are no launch's directory;
    // a worktree the daemon cuts comes from a repository's root.
    const bool own_worktree = !command.borrowed && !in_place;
    if (std::optional<LaunchLocationRefusal> place = services.repo_checks.LocationRefusal(*canonical, own_worktree)) {
      co_return SemanticRefusal(agent_id, "Repo path not allowed: " + as_sent + ": " + std::string(ReasonText(*place)));
    }
    prepared.repo_path = *canonical;
  }
  // Capture scope (a borrowed reviewer is checked on its borrowed directory).
  if (!scratch && !(command.borrowed && reviewer)) {
    std::optional<CommandOutcome> refused = co_await services.repo_checks.RefuseOutOfCaptureScopeAsync(
        agent_id, prepared.repo_path, &services.hub, services.logger);
    if (refused) co_return PreparationRefusal{.outcome = *refused, .report = std::nullopt};
  }
  co_return std::nullopt;
}

// The refusal of what the command asks of its agent: a review without its
// pull request, an effort or a model no program takes. The accepted effort
// goes on `prepared`.
std::optional<PreparationRefusal> OptionsRefusal(const LaunchAgentCommand& command, PreparedLaunch& prepared) {
  const std::string agent_id = command.agent_id.value_or("");
  // Pull request.
  if (command.kind == LaunchKind::kReview && !command.review) {
    return SemanticRefusal(agent_id, "Review launch missing PR info");
  }
  // Effort.
  Result<std::optional<std::string>> effort = LaunchPreparation::NormalizeEffort(command.effort);
  if (!effort) return SemanticRefusal(agent_id, effort.error().message);
  prepared.effort = *effort;
  // Model: the value of the program's model option, never an option itself.
  if (command.model) {
    if (std::optional<std::string> refusal = OptionValueRefusal("--model", *command.model)) {
      return SemanticRefusal(agent_id, *refusal);
    }
  }
  return std::nullopt;
}

// The account the launch runs on, onto `prepared`, or the refusal of one
// that cannot be had: a review or a review flow runs on the default account.
std::optional<PreparationRefusal> AccountRefusal(const PreparationInputs& inputs, const PreparationServices& services,
                                                 PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const bool names_account = command.account_id && !command.account_id->empty();
  if (command.kind == LaunchKind::kDefault || !names_account) {
    AccountResolutionOutcome account =
        ResolveAccount(services.accounts, command.vendor.value_or(""), command.account_id, inputs.resume_account);
    if (account.refusal) {
      return PreparationRefusal{
          .outcome = CommandOutcome{.kind = CommandOutcomeKind::kLaunchFailedCleaned, .agent_id = agent_id},
          .report = *account.refusal,
          .account = true};
    }
    if (account.unregistered_account && account.account) {
      services.logger.Log(LaunchPreparation::kLogResumeAccountUnregistered, agent_id, *account.unregistered_account,
                          account.account->directory);
    }
    if (account.account) {
      prepared.account_id = account.account->account_id;
      prepared.account = std::make_shared<const ResolvedAccount>(std::move(*account.account));
    }
    return std::nullopt;
  }
  return PreparationRefusal{
      .outcome = CommandOutcome{.kind = CommandOutcomeKind::kLaunchFailedCleaned, .agent_id = agent_id},
      .report = std::string("account_unavailable: a ") +
                (command.kind == LaunchKind::kReview ? "review" : "review-flow") +
                " launch runs on the default account",
      .account = true};
}

// A workspace step's answer: a failure, a refusal, or none to go on.
using WorkspaceAnswer = Result<std::optional<PreparationRefusal>>;

// The workspace of a borrowed launch: the user's own directory, once the
// borrow is authorized (and a reviewer's is inside the capture scope), or
// an independent snapshot of it.
asio::awaitable<WorkspaceAnswer> BorrowedWorkspaceAsync(const PreparationInputs& inputs,
                                                        const PreparationServices& services, PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const BorrowAuthorizer& lender = services.repo_checks.borrow;
  const BorrowAuthResult borrowed = lender.AuthorizeBorrow(command.borrow_cwd.value_or(""));
  if (!borrowed.allowed) co_return PreparationFailure("borrow_auth_failed: " + lender.RefusalText(borrowed));
  if ((command.kind == LaunchKind::kReview || command.kind == LaunchKind::kReviewFlow) && borrowed.canonical_cwd) {
    std::optional<CommandOutcome> refused = co_await services.repo_checks.RefuseOutOfCaptureScopeAsync(
        agent_id, *borrowed.canonical_cwd, &services.hub, services.logger);
    if (refused) co_return PreparationRefusal{.outcome = *refused, .report = std::nullopt};
  }
  if (!inputs.needs_snapshot) {
    if (!borrowed.canonical_cwd) co_return PreparationFailure("borrow_auth_failed: canonical_cwd_missing");
    prepared.worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo::Borrowed(*borrowed.canonical_cwd));
  } else if (!borrowed.canonical_cwd) {
    co_return PreparationFailure("borrow_auth_failed: canonical_cwd_missing");
  } else if (!borrowed.canonical_git_root) {
    co_return PreparationFailure("borrow_auth_failed: not_a_git_repository");
  } else {
    Result<WorktreeInfo> made = co_await services.worktrees.CreateBorrowedSnapshotAsync(
        *borrowed.canonical_git_root, *borrowed.canonical_cwd, AgentWorkspaceNames::BorrowedSnapshot(agent_id), {});
    if (!made) co_return made.error();
    prepared.worktree = std::make_shared<const WorktreeInfo>(std::move(*made));
    prepared.borrowed_snapshot_source = *borrowed.canonical_cwd;
  }
  co_return std::nullopt;
}

// The launch's workspace, onto `prepared`: the resumed agent's, a hand-off's,
// a borrowed one, a scratch workspace or a new worktree of the repository.
asio::awaitable<WorkspaceAnswer> WorkspaceAsync(const PreparationInputs& inputs, const PreparationServices& services,
                                                PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const bool scratch = command.scratch_workspace;
  if (!command.borrowed && !scratch && !StillResolvesToItself(prepared.repo_path)) {
    co_return SemanticRefusal(agent_id, "Repo path changed after it was allowed: " + command.repo_path.value_or(""));
  }
  if (inputs.resumed_worktree) {
    prepared.worktree = inputs.resumed_worktree;
  } else if (command.handoff) {
    Result<HandoffPreparationAnswer> handoff =
        co_await HandoffPreparation::PrepareAsync(services.worktrees, prepared.repo_path, command, inputs.cancel);
    if (!handoff) co_return handoff.error();
    if (auto* refusal = std::get_if<std::string>(&*handoff)) co_return SemanticRefusal(agent_id, std::move(*refusal));
    PreparedHandoff& made = std::get<PreparedHandoff>(*handoff);
    prepared.worktree = std::make_shared<const WorktreeInfo>(std::move(made.worktree));
    prepared.prompt = std::move(made.prompt);
  } else if (command.borrowed) {
    co_return co_await BorrowedWorkspaceAsync(inputs, services, prepared);
  } else if (scratch) {
    Result<WorktreeInfo> made =
        co_await services.worktrees.CreateScratchAsync(AgentWorkspaceNames::Scratch(agent_id), {});
    if (!made) co_return made.error();
    prepared.worktree = std::make_shared<const WorktreeInfo>(std::move(*made));
  } else {
    Result<WorktreeInfo> made =
        co_await services.worktrees.CreateAsync(prepared.repo_path, std::nullopt, prepared.base_ref);
    if (!made) co_return made.error();
    prepared.worktree = std::make_shared<const WorktreeInfo>(std::move(*made));
  }
  co_return std::nullopt;
}

// Fetches the launch's attachments to where its vendor reads them and
// names them in its prompt.
asio::awaitable<Result<void>> FetchAttachmentsAsync(const PreparationInputs& inputs,
                                                    const PreparationServices& services, const std::string& agent_id,
                                                    PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  if (!command.attachment_ids || command.attachment_ids->empty()) co_return Result<void>();
  std::vector<std::optional<std::string>> ids(command.attachment_ids->begin(), command.attachment_ids->end());
  if (std::optional<std::string> problem = AttachmentIds::Validate(ids)) {
    co_return PreparationFailure("attachments_refused: " + *problem);
  }
  if (prepared.placement == AttachmentPlacement::kWorktree && inputs.work != WorkLocation::kOwnedWorktree) {
    co_return PreparationFailure("attachments_refused: attachments need a daemon-owned worktree");
  }
  std::string directory;
  if (prepared.placement == AttachmentPlacement::kDaemonStore) {
    directory = AttachmentStore::DirectoryFor(services.daemons_directory, agent_id);
    prepared.attachment_lease = std::make_shared<AttachmentStoreLease>(services.daemons_directory, agent_id);
  } else {
    directory = prepared.worktree->path + "/.attached";
  }
  Result<FetchedAttachments> fetched =
      co_await services.attachments.FetchAsync(directory, prepared.placement, *command.attachment_ids, {});
  if (!fetched) {
    if (fetched.error().IsCancelled()) co_return fetched.error();
    const std::string failing =
        fetched.error().subject.empty() ? command.attachment_ids->front() : fetched.error().subject;
    services.logger.Log(steering_log::kLogAttachmentFetchFailed, failing, agent_id, fetched.error().message);
    co_return PreparationFailure("attachment_unavailable: " + failing + ": " + fetched.error().message);
  }
  prepared.prompt = AttachmentTrailer::Append(prepared.prompt, fetched->files);
  co_return Result<void>();
}

// What a reviewer needs of the bridge: its flow's result brokered through
// it, and (a Codex review flow) its MCP servers allowed.
struct BridgeNeeds {
  bool needs_bridge = false;
  bool codex_flow = false;
};

// The reviewer's grant on the bridge: its allowed MCP servers, the review
// context of a borrowed snapshot, and the agent it is attributed to.
ReviewerGrant ReviewerGrantOf(const PreparationInputs& inputs, const PreparationServices& services,
                              const std::string& agent_id, bool needs_bridge, const PreparedLaunch& prepared,
                              std::vector<std::string> allowlist, std::optional<ReviewContextGeneration> context) {
  // No Codex reviewer posture is modelled on this daemon: a Codex flow's
  // requests carry no approvals reviewer.
  return ReviewerGrant{
      .allowlist_servers = std::move(allowlist),
      .review_context = std::move(context),
      .activity = inputs.activity_clock ? std::make_shared<ReviewerClockActivity>(inputs.activity_clock) : nullptr,
      .agent = AttributedAgent{.agent_id = agent_id,
                               .policy_snapshot = prepared.policy_snapshot,
                               .policy_unavailable = prepared.policy_unavailable,
                               .bridged_since_start = false,
                               .unattended = true},
      .forwarder = needs_bridge ? std::shared_ptr<IFlowSubmitForwarder>(services.flow_submissions) : nullptr};
}

// Registers the reviewer's token on the loopback permission bridge and
// hands the launch its capability URLs; a refusal when a Codex flow asks
// for an MCP server that is not auto-approvable.
Result<std::optional<PreparationRefusal>> GrantReviewerCapabilities(const PreparationInputs& inputs,
                                                                    const PreparationServices& services,
                                                                    const std::string& agent_id, BridgeNeeds needs,
                                                                    PreparedLaunch& prepared) {
  const LaunchAgentCommand& command = inputs.command;
  if (!services.bridge.BaseUrl()) {
    return PreparationFailure("An unattended reviewer's capabilities require the local permission bridge.");
  }
  std::vector<std::string> allowlist;
  if (needs.codex_flow) {
    std::optional<std::span<const std::string>> requested;
    if (command.mcp_allowlist) requested = std::span<const std::string>(*command.mcp_allowlist);
    DravMcpRegistry::AllowlistResult resolved = DravMcpRegistry::TryResolveReviewFlowAllowlist(requested);
    if (!resolved.ok) {
      // The owned worktree goes with the refusal (PrepareAsync).
      return std::optional<PreparationRefusal>(SemanticRefusal(
          agent_id, "Review-flow reviewer MCP allowlist contains a server that is not auto-approvable: '" +
                        resolved.rejected.value_or("") + "'."));
    }
    allowlist = std::move(resolved.resolved);
  }
  std::optional<ReviewContextGeneration> context;
  if (inputs.needs_snapshot) {
    const std::optional<BorrowedReviewContextGeneration>& generation = prepared.worktree->review_context_generation;
    if (!generation) return PreparationFailure("borrowed_snapshot_review_context_missing");
    context = ReviewerContextOf(*generation);
  }
  Result<std::string> capability = services.bridge.RegisterReviewerToken(
      ReviewerGrantOf(inputs, services, agent_id, needs.needs_bridge, prepared, allowlist, std::move(context)));
  if (!capability) return capability.error();
  prepared.reviewer_bridge_token = *capability;
  if (needs.codex_flow) {
    prepared.bridge_url = *capability;
    prepared.mcp_allowlist = std::move(allowlist);
  }
  if (inputs.needs_snapshot) {
    prepared.review_context_capability_url = *capability + "/review-context/workspace-mcp-configs";
  }
  if (needs.needs_bridge) {
    prepared.flow_result_capability_url = *capability;
    prepared.requires_brokered_result_delivery = true;
  }
  return std::optional<PreparationRefusal>();
}

}  // namespace

Result<std::optional<std::string>> LaunchPreparation::NormalizeEffort(const std::optional<std::string>& effort) {
  if (!effort || effort->empty() || EqualsIgnoreAsciiCase(*effort, "auto")) return std::optional<std::string>();
  // "High" is "high": the server and the command line may spell it either way.
  for (std::string_view accepted : kAcceptedEfforts) {
    if (EqualsIgnoreAsciiCase(*effort, accepted)) return std::optional<std::string>(std::string(accepted));
  }
  return Error::Make(ErrorReason::kArgument, "Invalid effort level: " + *effort);
}

asio::awaitable<Result<PreparationAnswer>> LaunchPreparation::PrepareAsync(PreparationInputs inputs,
                                                                           PreparationServices services) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const std::string vendor = command.vendor.value_or("");
  PreparedLaunch prepared;
  prepared.prompt = inputs.prompt;

  if (std::optional<PreparationRefusal> refusal = co_await RepositoryRefusalAsync(inputs, services, prepared)) {
    co_return PreparationAnswer(std::move(*refusal));
  }
  if (std::optional<PreparationRefusal> refusal = OptionsRefusal(command, prepared)) {
    co_return PreparationAnswer(std::move(*refusal));
  }
  if (std::optional<PreparationRefusal> refusal = AccountRefusal(inputs, services, prepared)) {
    co_return PreparationAnswer(std::move(*refusal));
  }
  services.logger.Log(kLogLaunching, agent_id, command.repo_path.value_or(""),
                      vendor.empty() ? std::string("default") : vendor, prepared.effort.value_or("default"),
                      inputs.effective_model.value_or("default"));
  // Base ref.
  prepared.base_ref = command.kind == LaunchKind::kReview && command.review
                          ? "refs/pull/" + std::to_string(command.review->pr_number) + "/head"
                          : command.base_ref;
  // Workspace.
  WorkspaceAnswer workspace = co_await WorkspaceAsync(inputs, services, prepared);
  if (!workspace) co_return workspace.error();
  if (*workspace) co_return PreparationAnswer(std::move(**workspace));
  // Everything the daemon made for this launch goes again when the launch
  // does not go ahead; a borrowed directory of the user's stays.
  std::shared_ptr<const WorktreeInfo> made_here =
      (!command.borrowed || inputs.needs_snapshot) && !inputs.resumed_worktree ? prepared.worktree : nullptr;
  Result<PreparationAnswer> finished = co_await FinishAsync(inputs, services, std::move(prepared));
  const bool refused = finished && std::holds_alternative<PreparationRefusal>(*finished);
  if (made_here && (!finished || refused)) {
    // Nothing has run in it yet; a worktree goes unless git says otherwise,
    // a daemon-owned workspace (whose changes are the user's copied ones) goes.
    Result<WorktreeRemoval> removed =
        co_await services.worktrees.RemoveAsync(*made_here, true, !made_here->is_standalone);
    if (!removed) {
      services.logger.Log(kLogWorktreeDiscardFailed, agent_id, made_here->path, removed.error().message);
    } else if (removed->Kept()) {
      services.logger.Log(kLogWorktreeDiscardFailed, agent_id, made_here->path, "it holds " + *removed->kept_because);
    }
  }
  co_return finished;
}

asio::awaitable<std::shared_ptr<const PolicySnapshot>> LaunchPreparation::PolicySnapshotAsync(
    const IPolicySnapshotProvider& provider, IOrchestratorHub* hub, const Logger& logger, std::string agent_id,
    std::string directory, bool is_private) {
  const IPolicySnapshotProvider* source = &provider;
  Result<std::shared_ptr<const PolicySnapshot>> snapshot =
      co_await RunOnPool([source, directory] { return source->BuildFor(directory); });
  if (!snapshot) {
    logger.Log(kLogPolicySnapshotBuildFailed, agent_id);
    co_return nullptr;
  }
  const PolicySnapshot& built = **snapshot;
  if (!is_private && !built.IsEmpty()) {
    if (built.degraded) {
      logger.Log(kLogPolicySnapshotDegraded, agent_id,
                 built.degradations.empty() ? std::string("unspecified") : built.degradations.front());
    }
    // Not awaited: the run-event queue posts it.
    if (hub) hub->EnqueuePolicySnapshot(agent_id, PolicyWire::ToUpload(agent_id, built));
  }
  if (const size_t ignored = built.IgnoredRepoAllowRules(); ignored > 0) {
    logger.Log(kLogRepoAllowRulesIgnored, agent_id, ignored, directory);
  }
  co_return std::move(*snapshot);
}

asio::awaitable<Result<PreparationAnswer>> LaunchPreparation::FinishAsync(const PreparationInputs& inputs,
                                                                          const PreparationServices& services,
                                                                          PreparedLaunch prepared) {
  const LaunchAgentCommand& command = inputs.command;
  const std::string agent_id = command.agent_id.value_or("");
  const std::string vendor = command.vendor.value_or("");
  const bool review_flow = command.kind == LaunchKind::kReviewFlow;
  prepared.policy_snapshot = co_await PolicySnapshotAsync(services.policy_snapshots, &services.hub, services.logger,
                                                          agent_id, prepared.worktree->path, inputs.is_private);
  prepared.policy_unavailable = prepared.policy_snapshot == nullptr;
  prepared.placement = inputs.factory.AttachmentPlacementFor(command.kind);
  if (Result<void> attached = co_await FetchAttachmentsAsync(inputs, services, agent_id, prepared); !attached) {
    co_return attached.error();
  }
  // Reviewer capabilities on the loopback permission bridge.
  const bool needs_bridge = inputs.needs_snapshot || (review_flow && inputs.factory.ReviewFlowRedirectsHome());
  const bool codex_flow = review_flow && HostedVendorTraits::OfIgnoringCase(vendor).review_flow_mcp_allowlist;
  if (needs_bridge || codex_flow) {
    Result<std::optional<PreparationRefusal>> granted =
        GrantReviewerCapabilities(inputs, services, agent_id, BridgeNeeds{needs_bridge, codex_flow}, prepared);
    if (!granted) co_return granted.error();
    if (*granted) co_return PreparationAnswer(std::move(**granted));
  }
  co_return PreparationAnswer(std::move(prepared));
}

}  // namespace drav
