/*
 * Starts a vendor's terminal program in a PTY and hands back the runtime that types into it.
 * StartAsync runs the steps in a fixed order: plan a review, prepare the launcher, build the
 * arguments, build the environment, spawn, wrap the process in a runtime, then paste or hold the
 * first input. The helpers ahead of it each do one step and return a Result, so an error ends the
 * start before later steps run. PtyVendorRules holds the differences between vendors that the
 * steps branch on. A prompt that had to be pasted is followed by a separate coroutine, which
 * outlives StartAsync and only logs how the delivery went.
 */
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/change_signal.h"
#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/utf16_length.h"
#include "core/process/agent_environment.h"
#include "daemon/runtimes/command_line_prompt.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "transcripts/claude/claude_transcript_scans.h"
#include "transcripts/claude/user_messages.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Both values are used here only to fill {Seconds} in log messages. They set no deadline in this
// code, so they have to agree with the waits that really run.
constexpr int64_t kArrivalSeconds = 20;
constexpr int64_t kSettleSeconds = 10;

// Values are passed to Log in the order of the placeholders, here the agent id and then the error.
// Changing a placeholder means changing its Log call as well.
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

// Tells apart only the two withdrawn outcomes. Anything other than kStopRequested reads as
// "Cancelled", so a further outcome routed here needs its own name.
std::string_view OutcomeName(LaunchPromptOutcome outcome) {
  return outcome == LaunchPromptOutcome::kStopRequested ? "StopRequested" : "Cancelled";
}

}  // namespace

namespace {

// Compares whole arguments. With the value "fix it", the list {"-p", "fix it"} matches, while
// {"--prompt=fix it"} does not.
bool HasArgument(const std::vector<std::string>& args, const std::string& value) {
  return std::find(args.begin(), args.end(), value) != args.end();
}

// An absent value and an empty string count as the same "nothing given".
bool NonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

namespace {

// A pull-request review's launcher reads the review's plan off the record:
// the start context with the plan, none for another launch.
asio::awaitable<Result<std::optional<RuntimeStartContext>>> PlanReviewAsync(IReviewLaunchPlanner& reviews,
                                                                            const std::string& vendor,
                                                                            const RuntimeStartContext& context) {
  // Stays empty unless the context both is marked as a review and carries review details. The
  // caller then goes on with its original context instead of a copy.
  std::optional<RuntimeStartContext> planned;
  if (context.is_review && context.review) {
    // A missing server URL reaches the planner as an empty string. A planner error ends the start
    // before anything was prepared or spawned.
    Result<std::shared_ptr<const ReviewLaunchPlan>> built =
        co_await reviews.BuildAsync(vendor, context.brindaval_path, context.server_url.value_or(""), *context.review);
    if (!built) co_return built.error();
    // The plan goes into a derived context. The caller's own context is const and stays without
    // it, which is why later steps take both contexts.
    planned = context.With([&built](RuntimeStartContext& c) { c.review_launch = *built; });
  }
  co_return planned;
}

// How the runtime types into the program and learns of its turns: Codex
// submits through the Enter ladder when it asks no approvals; hooks report
// turns where they are wired to the bridge.
PtyRuntimeSettings RuntimeSettingsFor(const IHostedAgentLauncher& launcher, const std::string& vendor,
                                      const PtyVendorRules& rules, const RuntimeStartContext& context,
                                      const RuntimeStartContext& launcher_context) {
  // The launcher is asked about approval prompts only when the vendor's rules allow the ladder at
  // all.
  const bool enter_ladder = rules.enter_ladder_without_prompts && launcher.DisablesApprovalPrompts(launcher_context);
  bool hooks_report = false;
  // Hooks can report turns only through the daemon bridge, so a private agent or an empty bridge
  // URL leaves this false whatever the vendor's rules say. With a bridge, the Codex row sets
  // hooks_always_report and settles it without asking HooksWired.
  if (!context.is_private && NonEmpty(context.daemon_bridge_url)) {
    hooks_report = rules.hooks_always_report || launcher.HooksWired(launcher_context);
  }
  PtyRuntimeSettings settings;
  settings.vendor = vendor;
  settings.submit_with_enter_ladder = enter_ladder;
  settings.ready_on_bracketed_paste = rules.announces_readiness;
  // Waiting for a session start needs both a vendor that announces readiness and hooks that can
  // relay it. For example, Claude without wired hooks gets ready_on_bracketed_paste but not this,
  // so no launch prompt is held for an event that cannot come.
  settings.awaits_session_start = hooks_report && rules.announces_readiness;
  settings.hooks_report_turns = hooks_report;
  settings.input_log = context.input_log;
  settings.agent_id = context.agent_id;
  return settings;
}

// Prepares the launcher off the loop (it takes file locks and writes
// files), and records the daemon's baseline of an owned worktree whatever
// it did. Only a refusal fails the start; another failure is logged.
asio::awaitable<Result<void>> PrepareLauncherAsync(IHostedAgentLauncher& launcher, const PtyLaunchParts& parts,
                                                   const Logger& logger, const RuntimeStartContext& context,
                                                   const RuntimeStartContext& launcher_context,
                                                   const std::optional<std::string>& worktree_path) {
  // Taken before Prepare and recorded after it, so the baseline is made from the state ahead of
  // the launcher's writes. It stays empty for any work location other than an owned worktree, and
  // then nothing is recorded.
  std::optional<std::map<std::string, std::string>> stamp;
  if (context.work == WorkLocation::kOwnedWorktree && worktree_path) {
    stamp = parts.workspace->StampDaemonPaths(*worktree_path);
  }
  // The lambda borrows the launcher and the context. Both stay valid because this coroutine is
  // suspended until the pool is done with them.
  Result<void> prepared =
      co_await RunOnPool([&launcher, &launcher_context] { return launcher.Prepare(launcher_context); });
  // The baseline is recorded whatever Prepare did.
  if (stamp) parts.workspace->RecordDaemonBaseline(*worktree_path, *stamp);
  if (!prepared) {
    // kLaunchRefused is the one code that stops the launch. Any other failure leaves the agent
    // starting with whatever Prepare managed to do, so a launcher must use this code for
    // conditions that really forbid a start.
    if (prepared.error().code == PtyRuntimeReason::kLaunchRefused) co_return prepared.error();
    logger.Log(kLogPrepareSoftFailure, context.agent_id.value_or(""), prepared.error().message);
  }
  co_return Result<void>();
}

// The program's arguments, and the prompt pasted once it runs when the
// prompt cannot stay on its command line.
struct PtyLaunchArgs {
  // When launch_prompt is set, these arguments were built without the prompt, so it is delivered
  // either on the command line or by pasting, not both.
  LauncherArgs built;
  std::optional<std::string> launch_prompt;
};

// Builds the arguments off the loop: building may ask the vendor's program
// (its configured servers).
asio::awaitable<Result<PtyLaunchArgs>> BuildLaunchArgsAsync(IHostedAgentLauncher& launcher, const Logger& logger,
                                                            const RuntimeStartContext& context,
                                                            const RuntimeStartContext& launcher_context) {
  // The first build includes the prompt, because only the finished arguments show whether the
  // launcher put it on the command line.
  Result<LauncherArgs> first =
      co_await RunOnPool([&launcher, &launcher_context] { return launcher.BuildArgs(launcher_context); });
  if (!first) co_return first.error();
  PtyLaunchArgs args{.built = std::move(*first)};
  const std::optional<std::string>& prompt = context.prompt;
  // All three conditions must hold before the prompt is pasted instead: there is one, it appears
  // verbatim as an argument, and it may not stay inline. A prompt the launcher passed in some
  // other form is left as built.
  if (NonEmpty(prompt) && HasArgument(args.built.args, *prompt) && !CommandLinePrompt::StaysInline(*prompt)) {
    // The arguments are built again rather than having the prompt erased from the list, since a
    // launcher may choose other flags along with it. Only the prompt differs between the two
    // contexts.
    const RuntimeStartContext without_prompt = launcher_context.With([](RuntimeStartContext& c) { c.prompt.reset(); });
    Result<LauncherArgs> again =
        co_await RunOnPool([&launcher, &without_prompt] { return launcher.BuildArgs(without_prompt); });
    if (!again) co_return again.error();
    args.built = std::move(*again);
    logger.Log(kLogPromptPastedAfterSpawn, context.agent_id.value_or(""), Utf16Length(*prompt));
    args.launch_prompt = *prompt;
  }
  co_return args;
}

// The variables the program is started with and those it is started
// without.
struct PtyChildEnvironment {
  EnvironmentMap overrides;
  std::vector<std::string> removals;
};

// Later writes win: the hosted markers come first, then the agent's variables replace entries of
// the same name, and the account home is applied last.
Result<PtyChildEnvironment> ChildEnvironment(const RuntimeStartContext& context, const IVendorAccountHomes& homes,
                                             const std::string& vendor) {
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
    Result<std::optional<std::string>> removed = homes.Apply(environment, vendor, *context.account);
    if (!removed) return removed.error();
    // The outer dereference opens the Result and the inner one the optional name. Apply may change
    // the overrides and also name one inherited variable that the child must not see.
    if (*removed) removals.push_back(**removed);
  }
  return PtyChildEnvironment{.overrides = std::move(environment), .removals = std::move(removals)};
}

// The prompt typed on the command line is the person's input: it is logged
// as pending before the program starts (its entry, none when not logged).
std::optional<int64_t> AppendTypedPrompt(const RuntimeStartContext& context,
                                         const RuntimeStartContext& launcher_context, const PtyLaunchArgs& args,
                                         const IPersonTextClassifier& person_text, const std::string& vendor) {
  std::optional<json::Guid> dispatch = context.launch_dispatch_id;
  // A dispatch is attributed only together with the agent it goes to. With either one missing, the
  // entry gets an empty attribution.
  auto stamp_of = [&]() {
    InputAttribution attribution;
    if (dispatch && context.agent_id) attribution = InputAttribution{dispatch, context.agent_id, false};
    return attribution;
  };
  // A prompt set aside for pasting is skipped here, since it is not on the command line. The
  // argument check looks in args.built.args, so this has to run before StartAsync moves that list
  // into the spawn options.
  if (!args.launch_prompt && context.input_log && NonEmpty(launcher_context.prompt) &&
      HasArgument(args.built.args, *launcher_context.prompt) &&
      person_text.IsPersonText(*launcher_context.prompt, vendor)) {
    return context.input_log->AppendPending(stamp_of(), *launcher_context.prompt);
  }
  return std::nullopt;
}

}  // namespace

bool PersonRowClassifier::IsPersonText(std::string_view text, std::string_view vendor) const {
  return PersonRows::IsPersonText(text, vendor);
}

// Looks up the vendor's row by harness id. A name that HarnessNames does not know gives an empty
// id, which equals no row, so it ends in the same exception as a known harness without a row. A
// new terminal vendor therefore needs a row here.
PtyVendorRules PtyVendorRules::For(std::string_view vendor) {
  static constexpr PtyVendorRules kRows[] = {
      {.harness = HarnessId::kClaude,
       .resumes_reviewer_after_restart = true,
       .reports_lost_work = true,
       .announces_readiness = true},
      {.harness = HarnessId::kCodex,
       .clamps_borrowed_review = true,
       .enter_ladder_without_prompts = true,
       .hooks_always_report = true},
  };
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  for (const PtyVendorRules& row : kRows) {
    if (id == row.harness) return row;
  }
  throw std::invalid_argument("no terminal rules for vendor '" + std::string(vendor) + "'");
}

// Throws std::invalid_argument for a vendor without terminal rules, so a factory that exists has
// its rules. The rules are read from vendor_, because the parameter has been moved from by then;
// vendor_ must stay declared before rules_, as members are initialized in declaration order.
PtyHostedAgentRuntimeFactory::PtyHostedAgentRuntimeFactory(std::string vendor, std::string program,
                                                           std::shared_ptr<const HarnessRegistry> harnesses,
                                                           Shared<IHostedAgentLauncher> launcher,
                                                           Shared<const IReviewerModelResolver> reviewer_models,
                                                           Shared<IPtyProcessFactory> pty_factory, const Clock& clock,
                                                           Logger logger, PtyLaunchParts parts)
    : vendor_(std::move(vendor)),
      rules_(PtyVendorRules::For(vendor_)),
      program_(std::move(program)),
      harnesses_(std::move(harnesses)),
      launcher_(std::move(launcher)),
      reviewer_models_(reviewer_models),
      pty_factory_(std::move(pty_factory)),
      clock_(clock),
      logger_(std::move(logger)),
      parts_(std::move(parts)) {}

// The registry is asked on each call instead of once at construction, so each start uses the
// command it gives at that moment. The configured program is passed along to it.
std::string PtyHostedAgentRuntimeFactory::CliPath() const {
  const std::optional<HarnessId> id = HarnessNames::From(vendor_);
  return id ? harnesses_->LaunchCommand(*id, program_) : program_;
}

// The first argument plays no part in the answer: only the vendor's rules and an owned worktree
// decide it.
bool PtyHostedAgentRuntimeFactory::SupportsReviewerRestartResume(std::string_view, WorkLocation work) const {
  return rules_.resumes_reviewer_after_restart && work == WorkLocation::kOwnedWorktree;
}

// The text is scanned only for a vendor whose rules say it reports lost work, because the scan
// knows Claude's wording.
bool PtyHostedAgentRuntimeFactory::ReportsLostWork(std::string_view text) const {
  return rules_.reports_lost_work && ClaudeLostWork::IsReported(std::string(text));
}

std::optional<std::string> PtyHostedAgentRuntimeFactory::BorrowedReviewContainment() const {
  if (rules_.clamps_borrowed_review) return "native-tool-clamp";
  return std::nullopt;
}

// The context is held by reference across every suspension, so the caller must keep it alive until
// the awaitable completes. Cancellation is polled between steps and does not interrupt a running
// one.
asio::awaitable<Result<HostedRuntimeStart>> PtyHostedAgentRuntimeFactory::StartAsync(const RuntimeStartContext& context,
                                                                                     CancelToken cancel) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string agent_id = context.agent_id.value_or("");

  // A cancelled start stops at the next step, and before the spawn it has
  // started nothing.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::optional<RuntimeStartContext>> planned = co_await PlanReviewAsync(*parts_.reviews, vendor_, context);
  if (!planned) co_return planned.error();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // Refers into planned when there is a review plan, so planned has to live until the end of the
  // start. Launcher calls get this context, while identity, bridge and terminal size are read from
  // the original.
  const RuntimeStartContext& launcher_context = *planned ? **planned : context;

  std::optional<std::string> worktree_path = parts_.workspace->WorktreePath(context);
  if (Result<void> prepared =
          co_await PrepareLauncherAsync(*launcher_, parts_, logger_, context, launcher_context, worktree_path);
      !prepared) {
    co_return prepared.error();
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<PtyLaunchArgs> args = co_await BuildLaunchArgsAsync(*launcher_, logger_, context, launcher_context);
  if (!args) co_return args.error();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<PtyChildEnvironment> environment = ChildEnvironment(context, *parts_.account_homes, vendor_);
  if (!environment) co_return environment.error();

  // Reads launcher_context after Prepare has run, so HooksWired can answer for the state the
  // launcher has just set up.
  PtyRuntimeSettings settings = RuntimeSettingsFor(*launcher_, vendor_, rules_, context, launcher_context);
  const std::optional<int64_t> typed_entry =
      AppendTypedPrompt(context, launcher_context, *args, *parts_.person_text, vendor_);

  PtySpawnOptions options;
  options.file = CliPath();
  // The arguments and the variables are the spawn's from here on.
  options.args = std::move(args->built.args);
  // The worktree comes first, then the source repository, and the daemon's own current directory
  // if neither is given.
  options.working_directory = worktree_path.value_or(context.source_repo_path.value_or("."));
  options.env_overrides = std::move(environment->overrides);
  // A size of zero means unknown and keeps the default of PtySpawnOptions. Columns and rows are
  // decided separately.
  if (context.cols > 0) options.cols = context.cols;
  if (context.rows > 0) options.rows = context.rows;
  options.env_removals = std::move(environment->removals);
  Result<Shared<IPtyProcess>> process = co_await pty_factory_->SpawnAsync(std::move(options));
  if (!process) co_return process.error();
  // Cancelled while the child was spawned: the child is ended here, since
  // no runtime will own it.
  if (cancel.IsCancelled()) {
    co_await (*process)->DisposeAsync();
    co_return Error::Cancelled();
  }
  // The pending entry counts as written only now that the child runs with the prompt among its
  // arguments. A failed or cancelled spawn returns earlier and leaves it pending.
  if (typed_entry) context.input_log->MarkWritten(*typed_entry);

  Result<Shared<PtyHostedAgentRuntime>> runtime =
      PtyHostedAgentRuntime::Create(executor, *process, clock_, logger_, parts_.person_text, std::move(settings));
  // The child is already running but has no runtime to end it, so it is disposed before the error
  // is returned.
  if (!runtime) {
    co_await (*process)->DisposeAsync();
    co_return runtime.error();
  }

  // Still valid although args->built.args was moved out: only that list was handed over. The same
  // goes for mcp_config_path in the result.
  const std::optional<std::string>& launch_prompt = args->launch_prompt;
  if (launch_prompt) {
    (*runtime)->DeliverLaunchPrompt(*launch_prompt, context.agent_id ? context.launch_dispatch_id : std::nullopt);
    // Must come after DeliverLaunchPrompt, because the logging coroutine returns at once when it
    // finds no delivery. It runs on its own, so the start does not wait for the prompt to arrive.
    Spawn(executor, "launch prompt outcome log", LogLaunchPromptOutcomeAsync(*runtime, agent_id, logger_));
  } else if (context.resume_session_id) {
    (*runtime)->HoldInputUntilReady();
  }
  co_return HostedRuntimeStart{*runtime, args->built.mcp_config_path};
}

// Takes its arguments by value because it runs on after StartAsync has returned. Its share of the
// runtime also keeps the progress signal, held below by reference, alive.
asio::awaitable<void> PtyHostedAgentRuntimeFactory::LogLaunchPromptOutcomeAsync(
    std::shared_ptr<PtyHostedAgentRuntime> runtime, std::string agent_id, Logger logger) {
  std::optional<Completion<LaunchPromptOutcome>> delivery = runtime->LaunchPromptDelivery();
  if (!delivery) co_return;
  Completion<bool> pasted = runtime->LaunchPromptPasted();
  // One wait on the prompt's progress instead of one per completion.
  ChangeSignal& progress = runtime->LaunchPromptProgress();
  const auto wait_until = [&progress](auto reached) -> asio::awaitable<void> {
    for (;;) {
      // The version is read before the condition is tested. A change between the test and the wait
      // is then already beyond seen and wakes it at once; read the other way round, that change
      // could be missed. When WaitBeyond returns false the wait ends without the condition being
      // met, so callers test the completions again.
      const uint64_t seen = progress.Version();
      if (reached() || !co_await progress.WaitBeyond(seen)) co_return;
    }
  };
  if (std::optional<Completion<Done>> overdue = runtime->LaunchPromptOverdue()) {
    co_await wait_until([&] { return overdue->IsDone() || pasted.IsDone() || delivery->IsDone(); });
    // Several completions may be done by the time this resumes. The warning is logged only if the
    // prompt is still held, not when it was pasted or given up in the meantime.
    if (overdue->IsDone() && !pasted.IsDone() && !delivery->IsDone()) {
      logger.Log(kLogLaunchPromptHeld, agent_id, kArrivalSeconds);
    }
  }
  // The delivery can end without any paste, for instance when the agent exits first, so waiting
  // for the paste alone could wait forever.
  co_await wait_until([&] { return pasted.IsDone() || delivery->IsDone(); });
  // The first dereference gives the Result, whose test skips a failed completion, and the second
  // gives the flag. True means the terminal had settled before the paste, false that the prompt
  // went in without that sign.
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
  // One message closes each delivery, in addition to the paste message above. There is no default
  // case, so compilers that check enum switches can point out an outcome added later.
  switch (*outcome) {
    case LaunchPromptOutcome::kDelivered:
    // Both outcomes mean pasted but not confirmed by a turn. Whether the terminal had settled was
    // already logged from the pasted flag, so they share one message.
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
