/*
 * Decides whether an Antigravity agent may launch, prepares an isolated home for it, and builds a
 * runtime that starts one child per turn. StartAsync drives the path: refusal checks, MCP servers,
 * home, journal, runtime, then a first turn that must report a conversation id before the launch
 * counts as a success. The home's removal is tied to the runtime's disposal, so a failed first
 * turn cleans up by disposing the runtime. The turn spawner is shared between the runtime and
 * StartAsync, which lets the failure text draw on the first child's diagnostics.
 */
#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime_factory.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/path_text.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/vendors/antigravity/antigravity_home_keychain.h"
#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime.h"
#include "daemon/vendors/antigravity/antigravity_launch_home.h"
#include "daemon/vendors/antigravity/antigravity_reviewer_gate.h"
#include "daemon/vendors/antigravity/antigravity_turn_command_line.h"
#include "daemon/vendors/antigravity/antigravity_user_directories.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kAgyLogFirstTurnNotQueued{
    1531411464, LogLevel::kDebug, "",
    "Antigravity: initial prompt not queued — the runtime is already being torn down."};

constexpr std::string_view kPrReviewUnsupported =
    "antigravity_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. A PR "
    "review needs the `drav mcp review` tool surface and review prompt, which only the PTY launchers build — launch "
    "the PR review with Claude.";
constexpr std::string_view kRequiresOwnedWorktree =
    "antigravity_reviewer_requires_owned_worktree: this runtime has no containment strategy for a borrowed workspace, "
    "so it runs only in a daemon-owned worktree.";

// The text up to the first colon becomes the error's reason, so each refusal text has to keep the
// form "code: explanation". kRequiresOwnedWorktree, for example, yields the reason
// "antigravity_reviewer_requires_owned_worktree" and keeps the whole text as its message. A text
// without a colon would become its own reason.
Error AgyRefusalError(std::string_view text) { return Error::Make(text.substr(0, text.find(':')), std::string(text)); }

// Tries each start position and ignores ASCII case only. With "Please LOG IN" (13 characters) and
// "log in" (6), the last position tried is 7, which is where it matches.
bool AgyContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (EqualsIgnoreAsciiCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// The turns of one launch: each turn's child is started from the launch's
// context and home; the first child is kept for the launch's failure text.
class AntigravityLaunchTurns final : public IAgyTurnSpawner {
 public:
  // The configuration is kept by reference and must outlive this object, while the context and
  // home are owned copies, because turns are still started long after the launch call has
  // returned.
  AntigravityLaunchTurns(const DaemonConfig& config, RuntimeStartContext context, std::string home,
                         Shared<IAgyTurnStarter> starter)
      : config_(config), context_(std::move(context)), home_(std::move(home)), starter_(std::move(starter)) {}

  // Builds a fresh command line for each turn, since the conversation id is absent on a new
  // agent's first turn and set later. The prompt is not given to the command line builder here; it
  // travels beside it in the spawn.
  asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> SpawnAsync(std::string prompt,
                                                                       std::optional<std::string> conversation_id,
                                                                       CancelToken cancel) override {
    AgyTurnSpawn spawn{AntigravityTurnCommandLine::BuildTurnPsi(config_, context_, conversation_id, home_),
                       std::move(prompt)};
    Result<std::shared_ptr<IAgyTurnProcess>> started = co_await starter_->StartAsync(std::move(spawn), cancel);
    // Only a successful start is kept, and later children never replace it. The shared pointer
    // keeps the child object readable after the runtime has let go of it.
    if (started && !first_) first_ = *started;
    co_return started;
  }
  // The start of the first turn child's diagnostics, or none.
  std::optional<std::string> FirstTurnHead() const { return first_ ? first_->DiagnosticHead() : std::nullopt; }

 private:
  const DaemonConfig& config_;
  const RuntimeStartContext context_;
  const std::string home_;
  Shared<IAgyTurnStarter> starter_;
  std::shared_ptr<IAgyTurnProcess> first_;
};

// Removes the launch home once the runtime's children are gone.
class AntigravityHomeRemoval final : public IAgyRuntimeDisposal {
 public:
  AntigravityHomeRemoval(std::string home, std::string state_directory, Logger logger)
      : home_(std::move(home)), state_directory_(std::move(state_directory)), logger_(std::move(logger)) {}
  void Disposed() override { AntigravityLaunchHome::Delete(home_, state_directory_, logger_); }

 private:
  const std::string home_;
  const std::string state_directory_;
  const Logger logger_;
};

// How the first turn went: why it failed, if it did, and whether the launch
// deadline had passed by then.
struct FirstTurn {
  // Empty means the conversation id arrived. StartAsync looks at deadline_passed only when this is
  // set.
  std::optional<Error> failure;
  bool deadline_passed = false;
};

// Queues the launch's prompt and waits, within the launch deadline, for the
// first child to name its conversation.
asio::awaitable<FirstTurn> QueueFirstTurnAsync(AntigravityHostedAgentRuntime& runtime, std::string prompt,
                                               const Clock& clock, std::chrono::seconds deadline, CancelToken cancel,
                                               const Logger& logger) {
  FirstTurn first;
  // The limit starts before the prompt is queued, so the time to start the child counts against it
  // too. It also takes the caller's cancel token, so a fault of the wait below does not by itself
  // tell a timeout from a cancellation.
  TimeLimit launch = co_await TimeLimit::Start(clock, deadline, cancel);
  // Does not ask to wait for the write: the launch depends on the conversation id, which the
  // barrier below reports.
  Result<InputWrite> queued = runtime.EnqueueTurn(std::move(prompt), false, std::nullopt);
  if (!queued) {
    // A refused admission is logged but not recorded as a failure. The barrier is still awaited,
    // and it faults when the runtime ends first, so the failure then comes from there. Any other
    // queueing error skips the wait.
    if (queued.error().Is(RuntimeStartReason::kInputNotAdmitted)) {
      logger.Log(kAgyLogFirstTurnNotQueued);
    } else {
      first.failure = queued.error();
    }
  }
  if (!first.failure) {
    Result<Done> ready = co_await runtime.ConversationIdBarrier().Wait(launch.Token());
    if (!ready) first.failure = ready.error();
  }
  // Read after the wait, so that a deadline which ended the wait is seen here.
  first.deadline_passed = launch.Expired();
  co_return first;
}

}  // namespace

// Cancellation is checked once, before the start; a child that has been started is returned even
// if the token fires afterwards. The caller gets shared ownership of it.
asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> AgyTurnProcessStarter::StartAsync(AgyTurnSpawn spawn,
                                                                                            CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::unique_ptr<AgyTurnProcess>> started =
      AgyTurnProcess::Start(executor_, std::move(spawn), clock_, Logger("drav.Vendors.Antigravity.AgyTurnProcess"));
  if (!started) co_return started.error();
  co_return std::shared_ptr<IAgyTurnProcess>(std::move(*started));
}

AntigravityHostedAgentRuntimeFactory::AntigravityHostedAgentRuntimeFactory(const DaemonConfig& config,
                                                                           AntigravityFactoryServices services,
                                                                           Logger logger)
    : config_(config), services_(std::move(services)), logger_(std::move(logger)) {}

std::string AntigravityHostedAgentRuntimeFactory::StateDirectory() const {
  return config_.paths.store->StateDirectory(config_.hub.name);
}

// A missing and an empty epoch are treated alike, so the launch home is always created with a
// non-empty epoch.
std::string AntigravityHostedAgentRuntimeFactory::Epoch() const {
  const std::optional<std::string>& epoch = config_.hub.daemon_epoch;
  return epoch && !epoch->empty() ? *epoch : std::string("unpinned");
}

// Clamped to at least one second: a setting of 0 or -5 gives 1 s, and 90 gives 90 s. StartAsync
// uses the value twice, for the runtime's setup and for its own wait on the first turn.
std::chrono::seconds AntigravityHostedAgentRuntimeFactory::LaunchDeadline() const {
  return std::chrono::seconds(std::max<int32_t>(1, config_.vendors.antigravity_launch_timeout_seconds));
}

std::chrono::seconds AntigravityHostedAgentRuntimeFactory::TurnDeadline() const {
  return std::chrono::seconds(AntigravityTurnCommandLine::PrintTimeoutSeconds(config_));
}

// Resolves the program anew on each call, so this factory's answer is not held from an earlier
// one.
bool AntigravityHostedAgentRuntimeFactory::IsAvailable() const {
  return services_.programs->Resolve(config_.programs.antigravity_path).has_value();
}

// Asks the gate twice. The first call passes no versions, so a refusal that does not depend on
// them is given without looking for the binary or reading versions. Only kVersionUnresolved leads
// on to those steps and the second decision.
AntigravityHostedAgentRuntimeFactory::Refusal AntigravityHostedAgentRuntimeFactory::LaunchRefusal(
    bool is_review_flow) const {
  // Only review flows need the configured consent. An interactive launch passes true here whatever
  // the setting, and still goes through the rest of the gate.
  const bool consent = !is_review_flow || config_.reviewers.antigravity_reviewer_gate;
  const std::string& path = config_.programs.antigravity_path;
  const auto& gate = AntigravityReviewerCapability::Gate();
  const AntigravityReviewerDecision first = gate.Decide(consent, std::nullopt, std::nullopt);
  if (first != AntigravityReviewerDecision::kVersionUnresolved) {
    return {AntigravityReviewerCapability::DenialReason(first, std::nullopt, std::nullopt, path), false};
  }
  // Checked before the versions are read, so that a missing binary gets its own text with the
  // install hint instead of a refusal about versions.
  if (!IsAvailable()) {
    return {"antigravity_reviewer_binary_missing: '" + path +
                "' does not resolve to an executable. Install the Antigravity CLI (the `agy` binary — the IDE alone "
                "is not enough), or set " +
                std::string(HarnessOverrides::PathEnvVar(HarnessId::kAntigravity)) + " to its location.",
            false};
  }
  const ReviewerVersionsRead versions =
      ReviewerVersionsRead::Of(*services_.programs, path, StateDirectory(), "antigravity");
  const AntigravityReviewerDecision decision = gate.Decide(consent, versions.Installed(), versions.Minimum());
  // A failed probe is passed on even when the launch is allowed, so an empty text does not imply
  // that probe_failed is false.
  if (decision == AntigravityReviewerDecision::kAllowed) return {std::nullopt, versions.ProbeFailed()};
  return {AntigravityReviewerCapability::DenialReason(decision, versions.Installed(), versions.Minimum(), path),
          versions.ProbeFailed()};
}

// Asks as a review flow, so the reviewer consent setting counts here. The check runs on the
// calling thread, whereas StartAsync moves it to the pool.
UnattendedSupport AntigravityHostedAgentRuntimeFactory::DescribeUnattendedSupport() const {
  const Refusal refusal = LaunchRefusal(true);
  return UnattendedSupport{
      .supported = !refusal.text, .withheld_reason = refusal.text, .probe_failed = refusal.probe_failed};
}

// Every check comes before the build, so the result is either the complete server list or an
// error, never a partial list.
Result<std::vector<AcpMcpServerSpec>> AntigravityHostedAgentRuntimeFactory::BuildReviewFlowMcp(
    const RuntimeStartContext& context) {
  if (IsBlankOrMissing(context.server_url) || IsBlankOrMissing(context.brindaval_path) ||
      IsBlankOrMissing(context.agent_id)) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "antigravity_reviewer_result_channel_incomplete: cannot inject the drav-flow-result channel "
                       "(missing server url / drav path / agent id).");
  }
  if (!context.requires_brokered_result_delivery) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "antigravity_reviewer_result_delivery_unbrokered: this reviewer runs under a per-launch "
                       "isolated HOME, so its result channel has no token store to authenticate from and must be "
                       "launched with a daemon-brokered delivery capability.");
  }
  // An absent allowlist stays distinct from an empty one: the first is passed as no value, the
  // second as an empty span. The span only views the context's list, which outlives the call.
  std::optional<std::span<const std::string>> requested;
  if (context.mcp_allowlist) requested = std::span<const std::string>(*context.mcp_allowlist);
  const DravMcpRegistry::AllowlistResult allowlist = DravMcpRegistry::TryResolveReviewFlowAllowlist(requested);
  if (!allowlist.ok) {
    return Error::Make(ErrorReason::kInvalidOperation, "antigravity_reviewer_mcp_allowlist_rejected: '" +
                                                           allowlist.rejected.value_or("") +
                                                           "' is not an auto-approvable read-only server.");
  }
  return AcpReviewFlowMcp::Build(context, allowlist.resolved);
}

// Needs both the flag's name and a complaint about it. "flag provided but not defined:
// -input-format" matches; "unknown flag: --verbose" does not, because it concerns another flag.
bool AntigravityHostedAgentRuntimeFactory::LooksLikeUnknownInputFormat(std::string_view text) {
  return AgyContainsIgnoreCase(text, "input-format") &&
         (AgyContainsIgnoreCase(text, "not defined") || AgyContainsIgnoreCase(text, "unknown flag"));
}

// One phrase is enough, and "oauth" matches wherever it occurs, even in a harmless line. That
// breadth suits DescribeLaunchFailure, which applies it only once a launch has failed.
bool AntigravityHostedAgentRuntimeFactory::LooksLikeAuthFailure(std::string_view text) {
  return AgyContainsIgnoreCase(text, "authentication required") || AgyContainsIgnoreCase(text, "log in") ||
         AgyContainsIgnoreCase(text, "oauth");
}

// The order of the cases matters: what the child printed outranks the deadline. A child that
// prints "log in" and then hangs until the deadline gets the authentication text, not the timeout
// text. A missing or empty head falls through to the last two cases.
Error AntigravityHostedAgentRuntimeFactory::DescribeLaunchFailure(const Error& inner,
                                                                  const std::optional<std::string>& first_turn_head,
                                                                  bool deadline_passed) {
  std::string text;
  if (first_turn_head && !first_turn_head->empty() && LooksLikeUnknownInputFormat(*first_turn_head)) {
    text =
        "antigravity_reviewer_agy_too_old: this agy does not accept --input-format, which the daemon needs to hand it "
        "a prompt on stdin instead of on its command line, where any local user could read it. agy 1.1.15 added the "
        "flag: run `agy update`.";
  } else if (first_turn_head && !first_turn_head->empty() && LooksLikeAuthFailure(*first_turn_head)) {
    text =
        "antigravity_reviewer_auth_unavailable: agy could not authenticate, and a daemon-hosted agy has no way to "
        "complete an interactive login (its stdin carries only the prompt). On macOS and Windows a hosted agy uses "
        "agy's own sign-in: run `agy` once in a terminal as this daemon's user and sign in. A daemon carrying "
        "AGY_ADC_AUTH=1 puts agy on Google Cloud credentials instead, so to use the sign-in re-run `drav daemon "
        "service install`, or stop and start the daemon, from a shell without AGY_ADC_AUTH. To use Google Cloud "
        "credentials instead, the only way on Linux: `gcloud auth application-default login`, set a project (`gcloud "
        "config set project <id>`), then stop and start the daemon (`drav daemon stop` then `drav daemon start` or "
        "`-d`), or on macOS and Linux re-run `drav daemon service install`. On macOS and Windows set AGY_ADC_AUTH=1 "
        "for that command; a Windows service cannot carry the credentials path, so there it has to be a daemon you "
        "start yourself. That derives GOOGLE_APPLICATION_CREDENTIALS and GOOGLE_CLOUD_PROJECT; the explicit "
        "credentials path matters even though ADC has a default location, because the launch redirects HOME and that "
        "default is not visible to it.";
  } else if (deadline_passed) {
    text =
        "antigravity_reviewer_launch_timeout: agy did not report a conversation within the launch deadline. The child "
        "was terminated and its isolated home removed. An unauthenticated agy can sit on an interactive login prompt "
        "rather than failing, which is the shape this bound exists for.";
  } else {
    text =
        "antigravity_reviewer_launch_failed: agy's first turn ended without reporting a conversation id, so there is "
        "no session to bind a transcript to.";
  }
  // The inner error's own message is not carried over; only its system part survives in the
  // described error.
  Error described = AgyRefusalError(text);
  described.system = inner.system;
  return described;
}

asio::awaitable<std::optional<ModelCatalog>> AntigravityHostedAgentRuntimeFactory::ProbeModelsAsync(
    CancelToken cancel) {
  const std::optional<std::string> program = services_.programs->Resolve(config_.programs.antigravity_path);
  if (!program) co_return std::nullopt;
  CliModelListRequest request{.vendor = "antigravity",
                              .program = *program,
                              .list = services_.model_list,
                              .probe_directory = JoinPath(StateDirectory(), "model-probe/antigravity")};
  // Captures follow_up by reference, not by copy, so it has to outlive the callback handed to the
  // probe.
  std::function<void()> still_stuck = [&follow_up = services_.follow_up] { follow_up.ProbeAgain("antigravity"); };
  co_return co_await services_.model_probe->RunAsync(std::move(request), std::move(cancel), std::move(still_stuck));
}

// The given context is read again after the first suspension, so the caller must keep it alive
// while this runs. Refusals come first, so a refused launch creates neither a home nor a child.
asio::awaitable<Result<HostedRuntimeStart>> AntigravityHostedAgentRuntimeFactory::StartAsync(
    const RuntimeStartContext& given, CancelToken cancel) {
  if (given.is_review) co_return AgyRefusalError(kPrReviewUnsupported);
  const bool review_flow = given.is_review_flow;
  const Refusal refusal = co_await RunOnPool([this, review_flow] { return LaunchRefusal(review_flow); });
  if (refusal.text) co_return AgyRefusalError(*refusal.text);
  // Applies to interactive launches as well, despite the reviewer wording of the code. It also
  // guarantees the worktree that is dereferenced below for the working directory.
  if (given.work != WorkLocation::kOwnedWorktree || !given.worktree) co_return AgyRefusalError(kRequiresOwnedWorktree);
  // The new launch identity goes into a copy, which all later steps use; the caller's context
  // stays unchanged.
  const RuntimeStartContext context = given.With([](RuntimeStartContext& copy) {
    copy.launch_identity = std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(false));
  });
  // A review flow gets only the servers built from its allowlist, and the context's own
  // mcp_servers are ignored. Other launches take those, or an empty list when there are none.
  std::vector<AcpMcpServerSpec> servers;
  if (context.is_review_flow) {
    Result<std::vector<AcpMcpServerSpec>> built = BuildReviewFlowMcp(context);
    if (!built) co_return built.error();
    servers = std::move(*built);
  } else if (context.mcp_servers) {
    servers = context.mcp_servers->servers;
  }
  const std::string cwd = context.worktree->path;
  const std::string agent_id = context.agent_id.value_or("");
  logger_.Log(kLogLaunching, agent_id, cwd, context.is_review_flow);

  const std::string state_directory = StateDirectory();
  Result<std::string> home =
      AntigravityLaunchHome::Create(state_directory, Epoch(), agent_id, servers, context.is_review_flow, logger_);
  if (!home) co_return home.error();
  if (Result<void> made = AntigravityUserDirectories::CreateLaunchDirectoriesIn(*home); !made) {
    co_return made.error();
  }
  // Done before the runtime exists, because every turn's child is started with this home.
  AntigravityHomeKeychain::Apply(config_.paths.home->path, *home, logger_);

  const std::optional<std::string> model = AntigravityTurnCommandLine::ResolveModel(config_, context);
  std::shared_ptr<TranscriptJournal> journal = context.journal;
  // The journal is optional, and one that is already open is not opened again. This has to precede
  // the runtime's construction, which moves the pointer away.
  if (journal && !journal->IsOpen()) co_await journal->OpenAsync(cwd, model);

  auto turns = MakeShared<AntigravityLaunchTurns>(config_, context, *home, services_.turns);
  // From here the home belongs to the runtime's disposal: AntigravityHomeRemoval deletes it once
  // the exits of the children are confirmed.
  auto runtime = MakeShared<AntigravityHostedAgentRuntime>(
      services_.executor, turns, Logger("drav.Vendors.Antigravity.AntigravityHostedAgentRuntime"), services_.clock,
      services_.activity->ActivityFor(context), MakeShared<AntigravityHomeRemoval>(*home, state_directory, logger_),
      AntigravityRuntimeSetup{.agent_id = agent_id,
                              .model = model,
                              .cwd = cwd,
                              .launch_deadline = LaunchDeadline(),
                              .turn_deadline = TurnDeadline(),
                              .journal = std::move(journal),
                              .resume_session_id = context.resume_session_id});

  // A missing prompt is queued as an empty one, since the launch needs a first child to report the
  // conversation id.
  const FirstTurn first = co_await QueueFirstTurnAsync(*runtime, context.prompt.value_or(""), services_.clock,
                                                       LaunchDeadline(), cancel, logger_);
  if (first.failure) {
    // Disposal comes before the cancellation check, so a cancelled launch is also torn down. The
    // caller then sees a cancellation as such, not as a launch failure. The first child's
    // diagnostics can still be read afterwards because turns holds that child.
    co_await runtime->DisposeAsync();
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    co_return DescribeLaunchFailure(*first.failure, turns->FirstTurnHead(), first.deadline_passed);
  }
  co_return HostedRuntimeStart{.roles = runtime};
}

}  // namespace drav
