#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/utf16_length.h"
#include "core/process/agent_environment.h"
#include "daemon/runtimes/command_line_prompt.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "transcripts/claude/claude_transcript_scans.h"
#include "transcripts/user_messages.h"

namespace drav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int64_t kArrivalSeconds = 20;
constexpr int64_t kSettleSeconds = 10;

constexpr LogMessage kLogPrepareSoftFailure{1402011, LogLevel::kWarning, "LogPrepareSoftFailure",
                                            "Launcher Prepare soft-failure for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogPromptPastedAfterSpawn{
    1402012, LogLevel::kDebug, "LogPromptPastedAfterSpawn",
    "Agent {AgentId} receives its {Length}-character prompt through the PTY after spawn"};
constexpr LogMessage kLogLaunchPromptSubmitted{1402013, LogLevel::kInformation, "LogLaunchPromptSubmitted",
                                               "Agent {AgentId}'s launch prompt was pasted and submitted"};
constexpr LogMessage kLogLaunchPromptConfirmed{
    1402014, LogLevel::kInformation, "LogLaunchPromptConfirmed",
    "Agent {AgentId} received its launch prompt: its hooks reported the turn it started"};
constexpr LogMessage kLogLaunchPromptUnchecked{
    1402015, LogLevel::kDebug, "LogLaunchPromptUnchecked",
    "Agent {AgentId}'s launch prompt was not checked for arrival: its Claude Code settings do not run the tool's "
    "hooks"};
constexpr LogMessage kLogLaunchPromptConfirmedAfterResubmit{
    1402016, LogLevel::kWarning, "LogLaunchPromptConfirmedAfterResubmit",
    "Agent {AgentId} received its launch prompt only after Enter was sent again: no turn was reported within "
    "{Seconds}s of the first"};
constexpr LogMessage kLogLaunchPromptNotConfirmed{
    1402017, LogLevel::kWarning, "LogLaunchPromptNotConfirmed",
    "Agent {AgentId}'s launch prompt was not seen to arrive: no turn was reported within {Seconds}s of either "
    "Enter, and it may be sitting unsent in the composer"};
constexpr LogMessage kLogLaunchPromptHeld{
    1402018, LogLevel::kWarning, "LogLaunchPromptHeld",
    "Agent {AgentId} has not reported SessionStart after {Seconds}s, so its launch prompt stays held: it may be "
    "waiting for input in its terminal"};
constexpr LogMessage kLogLaunchPromptPastedBlind{
    1402019, LogLevel::kWarning, "LogLaunchPromptPastedBlind",
    "Agent {AgentId} never settled ready for input; its launch prompt was pasted after {Seconds}s"};
constexpr LogMessage kLogLaunchPromptAgentExited{1402020, LogLevel::kWarning, "LogLaunchPromptAgentExited",
                                                 "Agent {AgentId} exited before it received its launch prompt"};
constexpr LogMessage kLogLaunchPromptWriteFailed{1402021, LogLevel::kWarning, "LogLaunchPromptWriteFailed",
                                                 "Agent {AgentId}'s launch prompt could not be written to its PTY"};
constexpr LogMessage kLogLaunchPromptWithdrawn{1402022, LogLevel::kDebug, "LogLaunchPromptWithdrawn",
                                               "Agent {AgentId}'s launch prompt was withdrawn ({Outcome})"};
constexpr LogMessage kLogLaunchPromptFaulted{1402023, LogLevel::kWarning, "LogLaunchPromptFaulted",
                                             "Agent {AgentId}'s launch prompt delivery faulted: {Error}"};

std::string_view OutcomeName(LaunchPromptOutcome outcome) {
  return outcome == LaunchPromptOutcome::kStopRequested ? "StopRequested" : "Cancelled";
}

}  // namespace

namespace {

bool HasArgument(const std::vector<std::string>& args, const std::string& value) {
  return std::find(args.begin(), args.end(), value) != args.end();
}

bool NonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

bool PersonRowClassifier::IsPersonText(std::string_view text, std::string_view vendor) const {
  return PersonRows::IsPersonText(text, vendor);
}

PtyHostedAgentRuntimeFactory::PtyHostedAgentRuntimeFactory(std::string vendor, std::string program,
                                                           std::shared_ptr<const HarnessRegistry> harnesses,
                                                           Shared<IHostedAgentLauncher> launcher,
                                                           Shared<const IReviewerModelResolver> reviewer_models,
                                                           Shared<IPtyProcessFactory> pty_factory, const Clock& clock,
                                                           Logger logger, PtyLaunchParts parts)
    : vendor_(std::move(vendor)),
      program_(std::move(program)),
      harnesses_(std::move(harnesses)),
      launcher_(std::move(launcher)),
      reviewer_models_(reviewer_models),
      pty_factory_(std::move(pty_factory)),
      clock_(clock),
      logger_(std::move(logger)),
      parts_(std::move(parts)) {}

std::string PtyHostedAgentRuntimeFactory::CliPath() const {
  const std::optional<HarnessId> id = HarnessNames::From(vendor_);
  return id ? harnesses_->LaunchCommand(*id, program_) : program_;
}

bool PtyHostedAgentRuntimeFactory::SupportsReviewerRestartResume(std::string_view, WorkLocation work) const {
  return !IsCodex() && work == WorkLocation::kOwnedWorktree;
}

bool PtyHostedAgentRuntimeFactory::ReportsLostWork(std::string_view text) const {
  return !IsCodex() && ClaudeLostWork::IsReported(std::string(text));
}

std::optional<std::string> PtyHostedAgentRuntimeFactory::BorrowedReviewContainment() const {
  if (IsCodex()) return "native-tool-clamp";
  return std::nullopt;
}

asio::awaitable<Result<HostedRuntimeStart>> PtyHostedAgentRuntimeFactory::StartAsync(const RuntimeStartContext& context,
                                                                                   CancelToken cancel) {
  (void)cancel;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string agent_id = context.agent_id.value_or("");

  // A pull-request review's launcher reads the review's plan off the record.
  std::optional<RuntimeStartContext> planned;
  if (context.is_review && context.review) {
    Result<std::shared_ptr<const ReviewLaunchPlan>> built = co_await parts_.reviews->BuildAsync(
        vendor_, context.brindaval_path, context.server_url.value_or(""), *context.review);
    if (!built) co_return built.error();
    planned = context.With([&built](RuntimeStartContext& c) { c.review_launch = *built; });
  }
  const RuntimeStartContext& launcher_context = planned ? *planned : context;

  std::optional<std::string> worktree_path = parts_.workspace->WorktreePath(context);
  std::optional<std::map<std::string, std::string>> stamp;
  if (context.work == WorkLocation::kOwnedWorktree && worktree_path) {
    stamp = parts_.workspace->StampDaemonPaths(*worktree_path);
  }
  // Preparing takes file locks and writes files: off the loop.
  Result<void> prepared =
      co_await RunOnPool([&launcher = *launcher_, &launcher_context] { return launcher.Prepare(launcher_context); });
  // The baseline is recorded whatever Prepare did.
  if (stamp) parts_.workspace->RecordDaemonBaseline(*worktree_path, *stamp);
  if (!prepared) {
    if (prepared.error().code == PtyRuntimeReason::kLaunchRefused) co_return prepared.error();
    logger_.Log(kLogPrepareSoftFailure, agent_id, prepared.error().message);
  }

  // Building the arguments may ask the vendor's program (its configured
  // servers): off the loop too.
  Result<LauncherArgs> first =
      co_await RunOnPool([&launcher = *launcher_, &launcher_context] { return launcher.BuildArgs(launcher_context); });
  if (!first) co_return first.error();
  LauncherArgs built = std::move(*first);
  std::optional<std::string> launch_prompt;
  const std::optional<std::string>& prompt = context.prompt;
  if (NonEmpty(prompt) && HasArgument(built.args, *prompt) && !CommandLinePrompt::StaysInline(*prompt)) {
    const RuntimeStartContext without_prompt = launcher_context.With([](RuntimeStartContext& c) { c.prompt.reset(); });
    Result<LauncherArgs> again =
        co_await RunOnPool([&launcher = *launcher_, &without_prompt] { return launcher.BuildArgs(without_prompt); });
    if (!again) co_return again.error();
    built = std::move(*again);
    logger_.Log(kLogPromptPastedAfterSpawn, agent_id, Utf16Length(*prompt));
    launch_prompt = *prompt;
  }

  EnvironmentMap environment;
  if (!context.is_private) {
    environment["DRAV_RENDERED_AGENT"] = "1";
    HostedLaunchMarkers::ApplyOverlay(environment, context);
  }
  // A private agent is not named by its id, and its hooks have no bridge.
  const AgentEnvironment agent_environment{
      .agent_id = context.is_private ? std::nullopt : context.agent_id,
      .daemon_id = context.daemon_id,
      .daemon_epoch = context.daemon_epoch,
      .server_url = context.server_url,
      .daemon_bridge_url = context.is_private ? std::nullopt : context.daemon_bridge_url};
  for (auto& [name, value] : agent_environment.Variables()) environment[name] = std::move(value);
  if (context.is_review && context.review) environment["DRAV_REVIEW_PR"] = std::to_string(context.review->pr_number);
  std::vector<std::string> removals = agent_environment.Unset();
  if (context.account) {
    Result<std::optional<std::string>> removed = parts_.account_homes->Apply(environment, vendor_, *context.account);
    if (!removed) co_return removed.error();
    if (*removed) removals.push_back(**removed);
  }

  const bool enter_ladder = IsCodex() && launcher_->DisablesApprovalPrompts(launcher_context);
  bool hooks_report = false;
  if (!context.is_private && NonEmpty(context.daemon_bridge_url)) {
    hooks_report = IsCodex() || launcher_->HooksWired(launcher_context);
  }

  std::optional<json::Guid> dispatch = context.launch_dispatch_id;
  auto stamp_of = [&]() {
    InputAttribution attribution;
    if (dispatch && context.agent_id) attribution = InputAttribution{dispatch, context.agent_id, false};
    return attribution;
  };
  std::optional<int64_t> typed_entry;
  if (!launch_prompt && context.input_log && NonEmpty(launcher_context.prompt) &&
      HasArgument(built.args, *launcher_context.prompt) &&
      parts_.person_text->IsPersonText(*launcher_context.prompt, vendor_)) {
    typed_entry = context.input_log->AppendPending(stamp_of(), *launcher_context.prompt);
  }

  PtySpawnOptions options;
  options.file = CliPath();
  options.args = built.args;
  options.working_directory = worktree_path.value_or(context.source_repo_path.value_or("."));
  options.env_overrides = environment;
  if (context.cols > 0) options.cols = context.cols;
  if (context.rows > 0) options.rows = context.rows;
  options.env_removals = removals;
  Result<Shared<IPtyProcess>> process = co_await pty_factory_->SpawnAsync(std::move(options));
  if (!process) co_return process.error();
  if (typed_entry) context.input_log->MarkWritten(*typed_entry);

  PtyRuntimeSettings settings;
  settings.vendor = vendor_;
  settings.submit_with_enter_ladder = enter_ladder;
  settings.ready_on_bracketed_paste = !IsCodex();
  settings.awaits_session_start = hooks_report && !IsCodex();
  settings.hooks_report_turns = hooks_report;
  settings.input_log = context.input_log;
  settings.agent_id = context.agent_id;
  Result<std::shared_ptr<PtyHostedAgentRuntime>> runtime =
      PtyHostedAgentRuntime::Create(executor, *process, clock_, logger_, parts_.person_text, std::move(settings));
  if (!runtime) {
    co_await (*process)->DisposeAsync();
    co_return runtime.error();
  }

  if (launch_prompt) {
    (*runtime)->DeliverLaunchPrompt(*launch_prompt, context.agent_id ? dispatch : std::nullopt);
    Spawn(executor, "launch prompt outcome log", LogLaunchPromptOutcomeAsync(*runtime, agent_id, logger_));
  } else if (context.resume_session_id) {
    (*runtime)->HoldInputUntilReady();
  }
  co_return HostedRuntimeStart{*runtime, built.mcp_config_path};
}

asio::awaitable<void> PtyHostedAgentRuntimeFactory::LogLaunchPromptOutcomeAsync(
    std::shared_ptr<PtyHostedAgentRuntime> runtime, std::string agent_id, Logger logger) {
  std::optional<Completion<LaunchPromptOutcome>> delivery = runtime->LaunchPromptDelivery();
  if (!delivery) co_return;
  Completion<bool> pasted = runtime->LaunchPromptPasted();
  if (std::optional<Completion<Done>> overdue = runtime->LaunchPromptOverdue()) {
    co_await (overdue->Wait() || pasted.Wait() || delivery->Wait());
    if (overdue->IsDone() && !pasted.IsDone() && !delivery->IsDone()) {
      logger.Log(kLogLaunchPromptHeld, agent_id, kArrivalSeconds);
    }
  }
  co_await (pasted.Wait() || delivery->Wait());
  if (pasted.IsDone() && *pasted.Peek()) {
    if (**pasted.Peek()) {
      logger.Log(kLogLaunchPromptSubmitted, agent_id);
    } else {
      logger.Log(kLogLaunchPromptPastedBlind, agent_id, kSettleSeconds);
    }
  }
  Result<LaunchPromptOutcome> outcome = co_await delivery->Wait();
  if (!outcome) {
    logger.Log(kLogLaunchPromptFaulted, agent_id, outcome.error().message);
    co_return;
  }
  switch (*outcome) {
    case LaunchPromptOutcome::kDelivered:
    case LaunchPromptOutcome::kDeliveredAfterMaxWait:
      logger.Log(kLogLaunchPromptUnchecked, agent_id);
      break;
    case LaunchPromptOutcome::kAgentExited:
      logger.Log(kLogLaunchPromptAgentExited, agent_id);
      break;
    case LaunchPromptOutcome::kStopRequested:
    case LaunchPromptOutcome::kCancelled:
      logger.Log(kLogLaunchPromptWithdrawn, agent_id, OutcomeName(*outcome));
      break;
    case LaunchPromptOutcome::kWriteFailed:
      logger.Log(kLogLaunchPromptWriteFailed, agent_id);
      break;
    case LaunchPromptOutcome::kConfirmed:
      logger.Log(kLogLaunchPromptConfirmed, agent_id);
      break;
    case LaunchPromptOutcome::kConfirmedAfterResubmit:
      logger.Log(kLogLaunchPromptConfirmedAfterResubmit, agent_id, kArrivalSeconds);
      break;
    case LaunchPromptOutcome::kNotConfirmed:
      logger.Log(kLogLaunchPromptNotConfirmed, agent_id, kArrivalSeconds);
      break;
  }
}

}  // namespace drav
