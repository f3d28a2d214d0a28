/*
 * Takes one launch command from its checks to a registered, running agent, or undoes what the
 * launch made when a step fails. Both public entries lead to LaunchAsync, which fills one Launch
 * record, refuses what it can before taking anything, then claims the agent id and a place in the
 * capacity. RunReservedAsync runs RunBody (prepare, track as pending, claim the recording, start
 * the runtime, publish, register, wire), and an error from it goes to UndoFailure. The steps share
 * that record: which of its fields are set tells the undo how far the launch got, so each must be
 * set as soon as its step succeeds.
 */
#include "daemon/orchestrator/launch/launch_pipeline.h"

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/secure_random.h"
#include "core/harness/disabled_sessions.h"
#include "core/recording/transcript_journal.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/handoff/handoff_preparation.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/runtimes/pid_recorded_runtime.h"
#include "daemon/vendors/vendor_launch_rules.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Reported in place of the error's own text when the launch's cancel token was cancelled before
// the agent was published.
constexpr std::string_view kPipelineLaunchCancelled = "launch_cancelled";

// The session id is left unset here; RunBody adds it to the one outcome that has a live agent
// behind it.
CommandOutcome PipelineOutcome(CommandOutcomeKind kind, const std::string& agent_id,
                               std::optional<CommandRejectedReason> reject = std::nullopt) {
  return CommandOutcome{.kind = kind, .agent_id = agent_id, .reject_reason = reject};
}

// The slash commands an agent's runtime announces, reported as the agent's.
class AgentCommandsForwarder final : public IHostedAgentCommandsListener {
 public:
  // Holds the agent's id by value, so forwarding a command list needs no access to the agent's
  // record.
  AgentCommandsForwarder(Shared<IAgentCommandReports> reports, std::string agent_id)
      : reports_(std::move(reports)), agent_id_(std::move(agent_id)) {}
  void OnCommands(const HostedAgentCommandList& commands) override { reports_->ReportCommands(agent_id_, commands); }

 private:
  Shared<IAgentCommandReports> reports_;
  std::string agent_id_;
};

}  // namespace

// Lives in LaunchAsync's frame and is handed by reference to steps that are awaited before that
// frame ends. It fills in stages: Describe and PlaceWork set what the command implies, the claims
// follow, and the later fields stay empty until their step has succeeded.
struct LaunchPipeline::Launch {
  // The launch's record, as admission made it; it outlives the launch.
  const LaunchAgentCommand& command;
  LaunchConsentDecision consent;
  // Not owned: the hold is the caller's. RunBody leaves the command lane through it before the
  // runtime starts, and PublishAsync disposes it once the agent is in the table.
  LaunchHold* hold = nullptr;
  // The caller's cancellation alone. The daemon's shutdown is a separate token, linked with this
  // one where a step must stop for either; UndoFailure looks at this one to choose the reported
  // reason.
  CancelToken cancel;
  AgentCallback on_agent;

  std::string agent_id;
  std::string vendor;
  std::shared_ptr<IHostedAgentRuntimeFactory> factory;
  bool is_private = false;
  // The model the launch will really ask for. HeadRefusal empties it when the vendor is to start
  // on its default model, and the name that was asked for then moves to dropped_model.
  std::optional<std::string> effective_model;
  std::optional<std::string> dropped_model;
  std::optional<AgentStartTitle> start_title;
  // Set when the certification is what refused the launch; LaunchAsync then asks for a refresh
  // after the refusal was reported.
  bool refresh_capabilities = false;
  // Asked only for a certified Claude Code review flow.
  std::optional<std::string> installed_cli_version;
  // Whether the vendor hosts an unattended agent, and one in a borrowed
  // review flow: asked (off the loop) only for a review flow.
  bool supports_unattended = true;
  bool supports_borrowed_review_flow = true;
  // True for a borrowed launch whose vendor needs a snapshot of its own; such a launch is placed
  // in an owned worktree although the command says borrowed.
  bool needs_snapshot = false;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  // A launch that brings an agent back, and the workspace it had.
  ResumeLaunch* resume = nullptr;
  // Set for a resume. UndoFailure leaves such a worktree in place, as it was there before this
  // launch.
  std::shared_ptr<const WorktreeInfo> resumed_worktree;
  std::shared_ptr<AgentActivityClock> activity_clock;

  // Declared first of what the launch holds, so that it is let go last.
  std::unique_ptr<LaunchAdmission::AgentIdClaim> id_claim;
  // Turns into the published agent through Publish. After a failure it is let go only when the
  // undo is over, so the place stays taken while the runtime is still ending.
  std::unique_ptr<LaunchAdmission::CapacityReservation> reservation;
  std::optional<PreparedLaunch> prepared;
  // Made once the preparation answered; everything later reads them here.
  AgentLaunchFacts facts;
  // Chosen by the daemon for a new session only, so it and the command's resume id are never both
  // in use.
  std::optional<std::string> pinned_session_id;
  std::shared_ptr<TranscriptJournal> journal;
  // The launch's row among the pending ones, from the end of the preparation until RunBody is
  // over, however it ended.
  std::unique_ptr<LaunchAdmission::PendingLaunchScope> pending;
  std::optional<HostedRuntimeStart> started;
  std::chrono::system_clock::time_point spawned_at{};
  std::shared_ptr<AgentInstance> agent;
  // Chooses between the two ways of undoing: by the agent's regular clean-up once true, piece by
  // piece while false.
  bool published = false;
  // The recorder's claim on the session. PublishAsync starts the recording from it; a launch that
  // ends unpublished has to release it.
  std::optional<RecordedSource> claim;
};

LaunchPipeline::LaunchPipeline(asio::any_io_executor executor, LaunchPipelineOptions options,
                               LaunchPipelineServices services, LaunchPipelineParts parts, LaunchPipelineRuns runs,
                               WorktreeManager& worktrees, Logger logger)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      services_(std::move(services)),
      parts_(std::move(parts)),
      worktrees_(worktrees),
      logger_(std::move(logger)),
      runs_(std::move(runs)) {}

// A message of blanks counts as none, so the server gets some text in any case: a blank message
// with the code "io" gives "launch failed (io)", and with no code either "launch failed (error)".
std::string LaunchPipeline::DescribeLaunchFailure(const Error& error) {
  if (!TrimAscii(error.message).empty()) return error.message;
  return "launch failed (" + (error.code.empty() ? std::string("error") : error.code) + ")";
}

// A worktree with an empty path is treated like no worktree. The result is empty when the context
// has no source repository either.
std::optional<std::string> LaunchPipeline::WorktreePathOf(const RuntimeStartContext& context) {
  if (context.worktree && !context.worktree->path.empty()) return context.worktree->path;
  return context.source_repo_path;
}

// Empty entries are skipped and the first match in list order wins. The null it returns for an
// unknown vendor is carried in the Launch until HeadRefusal turns it into a refusal.
std::shared_ptr<IHostedAgentRuntimeFactory> LaunchPipeline::FactoryFor(std::string_view vendor) const {
  for (const auto& factory : options_.factories) {
    if (factory && factory->Vendor() == vendor) return factory;
  }
  return nullptr;
}

asio::awaitable<void> LaunchPipeline::Report(const Launch& launch, std::string reason) {
  // A private agent's failure is not told to the server. The caller still gets its outcome, so
  // silence here does not lose the result.
  if (launch.is_private) co_return;
  LaunchFailed report{.agent_id = launch.agent_id, .reason = std::move(reason)};
  (void)co_await services_.hub.LaunchFailedAsync(std::move(report));
}

// Needs launch.prepared, which it reads without a check, so it runs only after the preparation
// succeeded. An agent brought back takes no title from its prompt, and counts as bridged since its
// start only if the command names no session to resume; LaunchAsync has dropped an empty resume id
// by then.
AgentLaunchFacts LaunchPipeline::FactsOf(const Launch& launch) {
  const LaunchAgentCommand& command = launch.command;
  const PreparedLaunch& prepared = *launch.prepared;
  return AgentLaunchFacts{.id = launch.agent_id,
                          .prompt = prepared.prompt,
                          .model = launch.effective_model,
                          .effort = prepared.effort,
                          .repo_path = command.repo_path.value_or(""),
                          .vendor = launch.vendor,
                          .worktree = prepared.worktree,
                          .account = prepared.account,
                          .kind = command.kind,
                          .flow_run_id = command.flow_run_id,
                          .flow_role = command.flow_role,
                          .requester_user_id = command.requester_user_id,
                          .requester_display = command.requester_display,
                          .inactivity_bound_seconds = command.inactivity_bound_seconds,
                          .permission_preset = command.acp_permission_preset,
                          .start_title = launch.start_title,
                          .title_from_prompt = !launch.resume,
                          .work = launch.work,
                          .scratch_workspace = command.scratch_workspace,
                          .is_private = launch.is_private,
                          .bridged_since_start = !command.resume_session_id.has_value(),
                          .handoff_source = command.handoff ? std::optional(command.handoff->source) : std::nullopt};
}

// Gives the first reason to refuse, or nothing when the launch may go on. It runs before the id,
// the capacity or a worktree is taken, so a refusal has nothing to undo. It also writes to the
// launch: it may drop the model, and it marks a failed certification for a refresh.
std::optional<std::string> LaunchPipeline::HeadRefusal(Launch& launch) {
  const LaunchAgentCommand& command = launch.command;
  const bool review = command.kind == LaunchKind::kReview;
  const bool review_flow = command.kind == LaunchKind::kReviewFlow;
  // Must stay first: the factory is dereferenced right below, and PlaceWork relies on this check
  // too.
  if (TrimAscii(launch.vendor).empty() || !launch.factory) return "Unknown vendor: " + launch.vendor;
  if (std::optional<std::string> refusal = HandoffLaunchRefusal(command, false)) return refusal;
  const IHostedAgentRuntimeFactory& factory = *launch.factory;
  if (std::optional<std::string> refusal =
          UnattendedLaunchPolicy::RejectionReason(launch.vendor, launch.supports_unattended, review_flow)) {
    return refusal;
  }
  const bool explicit_model = command.explicit_reviewer_model.has_value();
  switch (
      ModelSelectionLaunchPolicy::Evaluate(launch.effective_model, factory.SupportsModelSelection(), explicit_model)) {
    case ModelSelectionOutcome::kRefuse:
      return ModelSelectionLaunchPolicy::RejectionReason(launch.vendor, launch.effective_model.value_or(""));
    case ModelSelectionOutcome::kLaunchWithDefault:
      // Logged before the move, which takes the name out of effective_model. The reset after it is
      // needed because a moved-from optional still counts as holding a value, and the vendor would
      // be handed an empty model name instead of none.
      logger_.Log(ModelSelectionLaunchPolicy::kLogLaunchingWithDefault, launch.vendor,
                  launch.effective_model.value_or(""));
      launch.dropped_model = std::move(launch.effective_model);
      launch.effective_model.reset();
      break;
    case ModelSelectionOutcome::kProceed:
      break;
  }
  // The support flag keeps its default of true unless AskVendorSupportAsync asked the vendor,
  // which it does for a borrowed review flow.
  if (review_flow && command.borrowed && !launch.supports_borrowed_review_flow) {
    return "Borrowed review flows are not certified for '" + launch.vendor + "'; retry with an owned review worktree.";
  }
  if (review && command.borrowed) return "Borrowed PR reviews are not supported; retry with an owned review worktree.";
  if (std::optional<std::string> refusal = ScratchLaunchRejection(command)) return refusal;
  if (std::optional<std::string> refusal = VendorLaunchRules::StartRejectionReason(command)) return refusal;
  // Comes last, so a refresh is asked only for a launch that passed every other check. The version
  // compared is the one AskVendorSupportAsync fetched before.
  if (review_flow && command.reviewer_certification) {
    const IReviewerCertificationFacts& facts = *services_.reviewer_certification;
    CertificationVerdict verdict = EvaluateReviewerCertification(
        launch.vendor, launch.installed_cli_version, facts.CurrentConnectionId(), *command.reviewer_certification,
        [&facts](std::string_view installed, std::string_view ranges) {
          return facts.VersionAllowed(installed, ranges);
        });
    if (!verdict.accepted) {
      launch.refresh_capabilities = true;
      return CertificationRefusal(verdict);
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<CommandOutcome>> LaunchPipeline::LaunchAdmittedAsync(const LaunchAgentCommand& command,
                                                                            LaunchConsentDecision consent,
                                                                            LaunchHold& hold, CancelToken cancel,
                                                                            AgentCallback on_agent) {
  // No frame of its own: the launch's frame takes the arguments (the
  // command and the hold stay the awaiting caller's).
  return LaunchAsync(command, nullptr, std::move(consent), hold, std::move(cancel), std::move(on_agent));
}

asio::awaitable<Result<CommandOutcome>> LaunchPipeline::LaunchResumedAsync(const LaunchAgentCommand& command,
                                                                           ResumeLaunch& resume,
                                                                           LaunchConsentDecision consent,
                                                                           LaunchHold& hold, CancelToken cancel,
                                                                           AgentCallback on_agent) {
  // Answers with an error, not with a rejected outcome, and reports nothing to the hub: the caller
  // has to deal with it. Without this check a resume could reach the preparation with no workspace
  // to come back to.
  if (!resume.worktree) co_return Error::Make(ErrorReason::kInvalidOperation, "a resumed launch needs its worktree");
  co_return co_await LaunchAsync(command, &resume, std::move(consent), hold, std::move(cancel), std::move(on_agent));
}

// Keeps references to the command and the hold across its waits, so both must outlive the returned
// awaitable. Refusals before the reservation come back as kLaunchRejected with their reason
// reported; after it RunReservedAsync turns errors into outcomes as well.
asio::awaitable<Result<CommandOutcome>> LaunchPipeline::LaunchAsync(const LaunchAgentCommand& asked,
                                                                    ResumeLaunch* resume, LaunchConsentDecision consent,
                                                                    LaunchHold& hold, CancelToken cancel,
                                                                    AgentCallback on_agent) {
  // An empty resume id asks for no resume: only then is the command copied,
  // without it.
  std::optional<LaunchAgentCommand> without_resume;
  if (asked.resume_session_id && asked.resume_session_id->empty()) {
    without_resume = asked;
    without_resume->resume_session_id.reset();
  }
  // Refers either to the caller's command or to the copy above. The copy is declared before the
  // Launch that points to it, so it is destroyed after it.
  const LaunchAgentCommand& command = without_resume ? *without_resume : asked;
  Launch launch{.command = command};
  // Comes before the vendor is asked, because the questions go to the factory and the vendor name
  // that are looked up here.
  Describe(launch, resume);
  launch.consent = std::move(consent);
  launch.hold = &hold;
  launch.cancel = cancel;
  launch.on_agent = std::move(on_agent);
  // The checks that follow are synchronous and read its answers from the launch, so everything
  // that has to be waited for is asked now.
  co_await AskVendorSupportAsync(launch);
  if (std::optional<std::string> refusal = HeadRefusal(launch)) {
    co_await Report(launch, *refusal);
    if (launch.refresh_capabilities) services_.reviewer_certification->RefreshAfterRefusal();
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchRejected, launch.agent_id, CommandRejectedReason::kSemantic);
  }
  // Only after the checks: it calls the factory without testing it for null.
  PlaceWork(launch);

  // Only the resume that holds the id launches under it while it runs.
  LaunchAdmission& admission = runs_.orchestrator.admission;
  // The special claim needs all three: a resume, from the ledger, whose attempt is for this very
  // id. A resume for "a1" that launches as "a1" passes by its own attempt's hold on the id; one
  // that launches as "a2" must claim "a2" like any new agent.
  launch.id_claim = launch.resume && launch.resume->from_ledger && launch.resume->attempt_of == launch.agent_id
                        ? admission.TryClaimResumedAgentId(launch.agent_id)
                        : admission.TryClaimAgentId(launch.agent_id);
  if (!launch.id_claim) {
    logger_.Log(kLogAgentIdHeld, launch.agent_id);
    co_await Report(launch, std::string(kReasonAgentIdHeld));
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchRejected, launch.agent_id, CommandRejectedReason::kSemantic);
  }
  // Taken after the id claim, which goes with the Launch when this returns. A full daemon is told
  // apart from a bad request by its reject reason, kDaemonCapacity instead of kSemantic; with a
  // limit of 4 the report reads "At max capacity (4 agents)".
  launch.reservation = runs_.orchestrator.admission.TryReserveCapacity();
  if (!launch.reservation) {
    co_await Report(
        launch, "At max capacity (" + std::to_string(runs_.orchestrator.admission.MaxConcurrentAgents()) + " agents)");
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchRejected, launch.agent_id,
                              CommandRejectedReason::kDaemonCapacity);
  }
  co_return co_await RunReservedAsync(launch);
}

// Fills in what follows from the command and the resume without waiting. A missing id or vendor
// becomes an empty string here, and an empty vendor is refused later by HeadRefusal.
void LaunchPipeline::Describe(Launch& launch, ResumeLaunch* resume) const {
  const LaunchAgentCommand& command = launch.command;
  launch.resume = resume;
  if (resume) launch.resumed_worktree = resume->worktree;
  // An agent brought back is as private as it was.
  launch.is_private = resume && resume->IsPrivate();
  launch.agent_id = command.agent_id.value_or("");
  launch.vendor = command.vendor.value_or("");
  launch.factory = FactoryFor(launch.vendor);
  // The reviewer's explicit choice wins only if it names a launch model: with "m1" there and "m2"
  // in the command, "m1" is used; an explicit choice without a launch model falls back to "m2".
  launch.effective_model = command.explicit_reviewer_model && command.explicit_reviewer_model->launch_model
                               ? command.explicit_reviewer_model->launch_model
                               : command.model;
  launch.start_title = StartTitleOf(command, resume != nullptr);
}

// Leaves the launch's defaults alone for every kind but a review flow: both support flags stay
// true and no version is set. The same holds for the flags when no factory was found, as
// HeadRefusal refuses that launch anyway.
asio::awaitable<void> LaunchPipeline::AskVendorSupportAsync(Launch& launch) {
  // The certification compares the vendor's program installed now: its
  // version is asked (without blocking the loop) before the checks run.
  if (launch.command.kind == LaunchKind::kReviewFlow && launch.command.reviewer_certification) {
    launch.installed_cli_version = co_await services_.installed_versions->For(launch.vendor).AskAsync();
  }
  // A vendor's unattended support may ask its program for its version,
  // which can take seconds: never on the loop, and only where it decides.
  if (launch.command.kind == LaunchKind::kReviewFlow && launch.factory) {
    // The lambda owns copies of the factory pointer and the flag, so the pool thread touches
    // nothing of the Launch. Support for borrowed flows is asked only if the flow is borrowed;
    // otherwise the second answer is true without a call.
    const std::pair<bool, bool> support = co_await RunOnPool([factory = launch.factory,
                                                              borrowed = launch.command.borrowed] {
      return std::pair<bool, bool>(factory->SupportsUnattended(), !borrowed || factory->SupportsBorrowedReviewFlow());
    });
    launch.supports_unattended = support.first;
    launch.supports_borrowed_review_flow = support.second;
  }
}

void LaunchPipeline::PlaceWork(Launch& launch) {
  // Not borrowed means an owned worktree; borrowed with a snapshot also means an owned one; only
  // borrowed without a snapshot works in the borrowed directory. The result matters again in
  // UndoFailure, which removes worktrees of the owned kind only.
  launch.needs_snapshot = launch.command.borrowed && launch.factory->BorrowedReviewRequiresIndependentSnapshot();
  launch.work =
      (!launch.command.borrowed || launch.needs_snapshot) ? WorkLocation::kOwnedWorktree : WorkLocation::kBorrowedCwd;
  // Overrides the placement just computed: a resume works where its own record says, while
  // needs_snapshot keeps the value taken from the command.
  if (launch.resume) launch.work = launch.resume->Work();
  // A participant brought back goes on counting where it stopped.
  const std::optional<ParticipantResume>& participant = launch.resume ? launch.resume->entry.participant : std::nullopt;
  // The stored number was already used, so the clock starts one above it: an entry with
  // activity_seq 41 goes on at 42, with the recorded age carried over. Any other launch gets a
  // fresh clock.
  launch.activity_clock =
      participant ? runs_.orchestrator.hooks.CreateActivityClock(static_cast<int64_t>(participant->activity_seq) + 1,
                                                                 static_cast<int64_t>(participant->age_ms))
                  : runs_.orchestrator.hooks.CreateActivityClock();
}

// Turns an error or a standard exception from RunBody into an outcome, so that a failure after the
// reservation goes through one undo. It expects the id claim and the reservation to be held
// already.
asio::awaitable<CommandOutcome> LaunchPipeline::RunReservedAsync(Launch& launch) {
  Result<CommandOutcome> body = Error::Make(ErrorReason::kInvalidOperation, "");
  try {
    body = co_await RunBody(launch);
  } catch (const std::exception& failure) {
    // The exception is only stored here: C++ allows no co_await inside a catch handler, so the
    // undo has to wait until after it.
    body = Error::Make(ErrorReason::kInvalidOperation, failure.what());
  }
  // The pending row leaves before anything is undone.
  launch.pending.reset();
  CommandOutcome outcome;
  if (body) {
    // An outcome from RunBody is final even when it says the launch failed: that path has cleaned
    // up for itself, and the undo must not run on top of it.
    outcome = *body;
  } else {
    outcome = co_await UndoFailure(launch, body.error());
  }
  // After the undo, so that another launch cannot take the place while this one's runtime is still
  // being terminated.
  launch.reservation.reset();
  co_return outcome;
}

namespace {

// A resumed agent comes back on the account its entry recorded.
std::optional<ResumeAccount> ResumeAccountOf(const ResumeLaunch* resume) {
  // Empty for a new agent, and for a resume whose entry has no launch record; the preparation then
  // gets no recorded account.
  if (!resume || !resume->entry.launch) return std::nullopt;
  return ResumeAccount{.account_directory = resume->entry.launch->account_directory,
                       .account_id = resume->entry.launch->account_id};
}

}  // namespace

// The two kinds of answer mean different things to RunReservedAsync. An error asks for
// UndoFailure; an outcome says that nothing is left to undo. A new early return must choose
// accordingly, and an outcome returned after the recording claim has to release what the launch
// holds by itself.
asio::awaitable<Result<CommandOutcome>> LaunchPipeline::RunBody(Launch& launch) {
  const std::string& id = launch.agent_id;
  // The preparation gets one token that either the caller or the daemon's shutdown can cancel. The
  // registration is a named local so that it lasts through the waits below.
  const CancelSource launch_cancel = CancelSource::LinkedTo(launch.cancel);
  const CancelRegistration on_stop = runs_.orchestrator.shutdown.OnCancel([launch_cancel] { launch_cancel.Cancel(); });
  Result<PreparationAnswer> answer = co_await PrepareAsync(launch, launch_cancel.Token());
  if (!answer) co_return answer.error();
  if (auto* refusal = std::get_if<PreparationRefusal>(&*answer)) {
    // Kept on the resume as well as reported, so that whoever started it can tell a refusal over
    // the account from other failures.
    if (refusal->account && launch.resume) launch.resume->account_refusal = refusal->report;
    if (refusal->report) co_await Report(launch, *refusal->report);
    co_return refusal->outcome;
  }
  launch.prepared = std::get<PreparedLaunch>(std::move(*answer));
  const PreparedLaunch& prepared = *launch.prepared;
  // Made before the next three steps, which read the facts rather than the command and the
  // preparation again.
  launch.facts = FactsOf(launch);
  // Goes before the session claim and the start context: it sets the journal and the pinned
  // session id that both of them may need.
  TrackPending(launch);
  std::shared_ptr<InputLog> input_log = co_await ClaimSessionAsync(launch);
  const RuntimeStartContext context = StartContextOf(launch, std::move(input_log));
  // The program's own start-up (a handshake may wait minutes for its peer)
  // runs beside the command lane: the commands behind this launch go on.
  launch.hold->LeaveLane();
  // From here a failure may leave a live process behind; StartRuntimeAsync stores it in the
  // launch, where the undo finds it.
  if (Result<void> started = co_await StartRuntimeAsync(launch, context); !started) co_return started.error();
  const Shared<IHostedAgentRuntime> runtime = launch.started->roles.runtime;
  if (prepared.worktree) worktrees_.AgentStarted(prepared.worktree->path);
  logger_.Log(kLogAgentSpawned, id, static_cast<int64_t>(runtime->Pid()),
              prepared.worktree ? prepared.worktree->path : std::string(), launch.vendor);
  const std::shared_ptr<AgentInstance> agent = MakeAgent(launch);
  launch.agent = agent;

  // A resume given up on while its agent started: nothing of it is
  // published, and nobody is told (the stop that withdrew it answers).
  if (launch.resume && parts_.resume_ledger.IsWithdrawn(launch.resume->attempt_of)) {
    co_await AbandonWithdrawnResumeAsync(launch);
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
  }
  // Comes before the registration, so a registration that fails is undone through the regular
  // clean-up of an agent in the table.
  if (Result<void> published = co_await PublishAsync(launch); !published) co_return published.error();

  Result<AgentRegisteredResponse> registered = co_await runs_.registration.RegisterAgentAsync(agent);
  // A local agent comes back as its spawn started it: usable in its
  // terminal whatever the server made of its registration.
  const bool local_resume = launch.resume && launch.resume->FromLocalSpawn();
  // Only a failure other than cancellation is forgiven: a cancelled registration still ends the
  // launch, for a local agent too.
  if (!registered && local_resume && !registered.error().IsCancelled()) {
    logger_.Log(orchestrator_log::kLogLocalRegisterFailed, id);
  } else if (!registered) {
    co_return registered.error();
  }
  // The server may accept the registration and yet refuse the resume, so its answer is examined a
  // second time. It is skipped for a local agent whose registration failed, as there is no answer
  // to examine.
  if (launch.resume && registered) {
    std::optional<std::string> refusal = co_await runs_.registration.ResumeRefusalAsync(agent, *registered);
    if (refusal) {
      co_await EndRefusedResumeAsync(launch, std::move(*refusal));
      co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
    }
  }
  // The output pump, the command listener and the running status start only now, after the
  // registration was settled and a refused resume was ended.
  Wire(launch);

  // The agent may have ended during the waits above. The pointers are compared, not just the id,
  // so another agent that holds the same id by now does not make this launch look successful.
  if (runs_.orchestrator.table.Find(id) == agent) {
    CommandOutcome executed = PipelineOutcome(CommandOutcomeKind::kLaunchExecuted, id);
    executed.session_id = agent->session_id;
    co_return executed;
  }
  co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
}

asio::awaitable<Result<PreparationAnswer>> LaunchPipeline::PrepareAsync(const Launch& launch, CancelToken cancel) {
  const LaunchAgentCommand& command = launch.command;
  // The inputs hold references into the launch, and both argument objects are temporaries; they
  // last because the whole call is awaited within this one expression. The token is the linked
  // one, not launch.cancel, so the daemon's shutdown stops the preparation too.
  co_return co_await LaunchPreparation::PrepareAsync(
      PreparationInputs{.command = command,
                        .factory = *launch.factory,
                        .is_private = launch.is_private,
                        .needs_snapshot = launch.needs_snapshot,
                        .work = launch.work,
                        .resumed_worktree = launch.resumed_worktree,
                        .effective_model = launch.effective_model,
                        .resume_account = ResumeAccountOf(launch.resume),
                        .prompt = command.prompt.value_or(""),
                        .activity_clock = launch.activity_clock,
                        .cancel = std::move(cancel)},
      PreparationServices{.repo_checks = services_.repo_checks,
                          .policy_snapshots = services_.policy_snapshots,
                          .accounts = services_.accounts,
                          .hub = services_.hub,
                          .worktrees = worktrees_,
                          .attachments = services_.attachments,
                          .daemons_directory = options_.daemons_directory,
                          .bridge = services_.bridge,
                          .flow_submissions = services_.flow_submissions,
                          .logger = logger_});
}

void LaunchPipeline::TrackPending(Launch& launch) {
  const LaunchAgentCommand& command = launch.command;
  const AgentLaunchFacts& facts = launch.facts;
  // The agent's journal: a runtime with its own transcript opens it when
  // its session starts; the agent's clean-up completes it.
  launch.journal = services_.journals->ForAgent(launch.agent_id);
  // A pinned session id is chosen up front, so the transcript is known
  // before the program writes it.
  if (!command.resume_session_id && HostedVendorTraits::Of(launch.vendor).pins_session_id) {
    launch.pinned_session_id = RandomGuid().ToString();
  }

  // Taken before the program starts. It becomes the agent's creation time and first output time,
  // and the session detection receives it as the moment of the launch.
  launch.spawned_at = parts_.clock.UtcNow();
  // The row's title is the start title if there is one, else the shortened prompt for a new agent.
  // An agent brought back without a start title shows none.
  launch.pending = runs_.orchestrator.admission.TrackPendingLaunch(
      PendingLaunch{.id = facts.id,
                    .kind = facts.kind,
                    .flow_run_id = facts.flow_run_id,
                    .flow_role = facts.flow_role,
                    .activity_clock = launch.activity_clock,
                    .vendor = facts.vendor,
                    .repo_path = command.repo_path,
                    .title = facts.start_title         ? std::optional<std::string>(facts.start_title->text)
                             : facts.title_from_prompt ? AgentStartTitle::Shorten(facts.prompt)
                                                       : std::nullopt});
}

asio::awaitable<std::shared_ptr<InputLog>> LaunchPipeline::ClaimSessionAsync(Launch& launch) {
  // The recorder claims the session before its program starts, so that the
  // new process's prompts are stamped on the lines it writes.
  const LaunchAgentCommand& command = launch.command;
  const AgentLaunchFacts& facts = launch.facts;
  std::shared_ptr<InputLog> input_log;
  // At most one of the two ids exists, since a pinned one is made only when nothing is resumed.
  // With neither, the claim is made without a session id.
  std::optional<std::string> session = launch.pinned_session_id ? launch.pinned_session_id : command.resume_session_id;
  // The directory the program will run in: its worktree, or the command's repository when there is
  // no worktree or its path is empty.
  std::optional<std::string> cwd = facts.worktree && !facts.worktree->path.empty()
                                       ? std::optional<std::string>(facts.worktree->path)
                                       : command.repo_path;
  // Given the shutdown token only, so cancelling this launch does not interrupt the claim; the
  // cancellation is noticed in StartRuntimeAsync, and the undo then releases the claim.
  launch.claim = co_await ClaimRecordingAsync(&services_.recorder,
                                              RecordingClaimRequest{.agent_id = launch.agent_id,
                                                                    .vendor = launch.vendor,
                                                                    .session_id = std::move(session),
                                                                    .is_private = launch.is_private,
                                                                    .cwd = std::move(cwd),
                                                                    .account = std::nullopt},
                                              runs_.orchestrator.shutdown);
  // Without a claim the input log stays null, and the launch goes on without one.
  if (launch.claim) input_log = services_.recorder.InputLogForNewProcess(*launch.claim);
  co_return input_log;
}

// The launch record the vendor's factory starts from, made once: the
// agent's facts, what the preparation made and the daemon's own names.
RuntimeStartContext LaunchPipeline::StartContextOf(const Launch& launch, std::shared_ptr<InputLog> input_log) const {
  const LaunchAgentCommand& command = launch.command;
  const PreparedLaunch& prepared = *launch.prepared;
  const AgentLaunchFacts& facts = launch.facts;
  // What the preparation made wins over the general values: its bridge address over the agent's
  // default one, its allowlist over the command's. The flow role is passed on for a review flow
  // only. The pinned session id and the journal must have been set by TrackPending before.
  return RuntimeStartContext{
      .agent_id = facts.id,
      .vendor = facts.vendor,
      .source_repo_path = command.repo_path,
      .worktree = facts.worktree,
      .prompt = facts.prompt,
      .model = facts.model,
      .effort = facts.effort,
      .tools = command.tools,
      .is_review = command.kind == LaunchKind::kReview,
      .is_review_flow = command.kind == LaunchKind::kReviewFlow,
      .review = command.review,
      .cols = kStartCols,
      .rows = kStartRows,
      .server_url = options_.server_url,
      .daemon_bridge_url = prepared.bridge_url ? prepared.bridge_url : services_.bridge.AgentBaseUrl(facts.id),
      .brindaval_path = options_.brindaval_path,
      .mcp_allowlist = prepared.mcp_allowlist ? prepared.mcp_allowlist : command.mcp_allowlist,
      .work = facts.work,
      .daemon_id = options_.daemon_id,
      .daemon_epoch = parts_.epoch,
      .daemon_name = options_.daemon_name,
      .is_borrowed_snapshot = launch.needs_snapshot,
      .review_context_capability_url = prepared.review_context_capability_url,
      .flow_result_capability_url = prepared.flow_result_capability_url,
      .requires_brokered_result_delivery = prepared.requires_brokered_result_delivery,
      .dropped_model_pick = launch.dropped_model,
      .codex_posture = command.codex_posture,
      .activity_clock = launch.activity_clock,
      .acp_permission_preset = facts.permission_preset,
      .resume_session_id = command.resume_session_id,
      .permission_mode = command.permission_mode,
      .policy_snapshot = prepared.policy_snapshot,
      .journal = launch.journal,
      .flow_role = command.kind == LaunchKind::kReviewFlow ? facts.flow_role : std::nullopt,
      .is_private = facts.is_private,
      .pinned_session_id = launch.pinned_session_id,
      .expected_runtime_transport = command.expected_runtime_transport,
      .account = facts.account,
      .input_log = std::move(input_log),
      .launch_dispatch_id = command.launch_dispatch_id};
}

asio::awaitable<Result<void>> LaunchPipeline::StartRuntimeAsync(Launch& launch, const RuntimeStartContext& context) {
  // Links the shutdown and the launch's own cancel, so that both the wait for the reviewer floors
  // and the factory's start end for either.
  CancelSource linked = CancelSource::LinkedTo(runs_.orchestrator.shutdown);
  CancelRegistration on_cancel = launch.cancel.OnCancel([linked] { linked.Cancel(); });
  const std::string vendor = context.vendor.value_or("");
  if (services_.reviewer_floors.Pending(vendor)) {
    logger_.Log(kLogLaunchAwaitsReviewerFloors, context.agent_id.value_or(""), vendor);
    // A wait that ends without success is answered as a cancellation, before any program was
    // started.
    if (!co_await services_.reviewer_floors.WaitAsync(linked.Token())) co_return Error::Cancelled();
  }
  Result<HostedRuntimeStart> started = co_await launch.factory->StartAsync(context, linked.Token());
  if (!started) co_return started.error();
  // Stored before the cancel check below: the undo terminates only what launch.started holds, and
  // a runtime dropped here would keep running.
  launch.started = std::move(*started);
  // A start that finished although the launch was cancelled meanwhile is
  // not published: its runtime is terminated by the undo.
  if (linked.IsCancelled()) co_return Error::Cancelled();
  co_return Result<void>{};
}

// The agent record of a started runtime, not yet published.
std::shared_ptr<AgentInstance> LaunchPipeline::MakeAgent(const Launch& launch) const {
  const LaunchAgentCommand& command = launch.command;
  const PreparedLaunch& prepared = *launch.prepared;
  const Shared<IHostedAgentRuntime>& runtime = launch.started->roles.runtime;
  const std::optional<Shared<IAcpTranscriptSource>> transcript = launch.started->roles.transcript;
  // A copy, because the launch's own facts are read again for the pid record. In the agent's copy
  // a runtime with a transcript replaces the model asked for with the one it resolved.
  AgentLaunchFacts started_facts = launch.facts;
  if (transcript) started_facts.model = (*transcript)->ResolvedModel();
  auto agent = std::make_shared<AgentInstance>(executor_, std::move(started_facts), launch.started->roles);
  agent->created_at = launch.spawned_at;
  agent->last_output_at = launch.spawned_at;
  if (transcript) {
    agent->session_id = SessionIdNames::Canonical((*transcript)->AcpSessionId());
    // The daemon's own transcript of the session is the one recorded.
    agent->journal = launch.journal;
    // A journal that is not open yet gives no path; the agent then has the journal but no
    // transcript path from here.
    if (launch.journal && launch.journal->IsOpen()) agent->transcript_path = launch.journal->Path();
  }
  // The best known name of the vendor's session, in falling order of authority: the runtime's own
  // resume token, the transcript's session id, the id the daemon pinned, and last the id the
  // command asked to resume. The last may be empty, and then so is the result.
  if (std::optional<std::string> token = runtime->VendorResumeToken()) {
    agent->vendor_session = token;
  } else if (transcript && (*transcript)->AcpSessionId()) {
    agent->vendor_session = (*transcript)->AcpSessionId();
  } else if (launch.pinned_session_id) {
    agent->vendor_session = launch.pinned_session_id;
  } else {
    agent->vendor_session = command.resume_session_id;
  }
  VendorLaunchRules::AgentPosture posture = VendorLaunchRules::PostureOf(launch.vendor, command, launch.work);
  // Only logged: the launch goes on under the posture the command asked for.
  if (posture.defeats_bridge) {
    logger_.Log(kLogBridgeDefeatingPosture, launch.agent_id, posture.sandbox.value_or(""),
                posture.approval.value_or(""));
  }
  agent->sandbox_policy = std::move(posture.sandbox);
  agent->approval_policy = std::move(posture.approval);
  agent->approvals_reviewer = std::move(posture.approvals_reviewer);
  agent->activity_clock = launch.activity_clock;
  agent->mcp_config_path = launch.started->mcp_config_path;
  // The same constants the start context gave the program, so the record agrees with the size it
  // was started with.
  agent->current_cols = kStartCols;
  agent->current_rows = kStartRows;
  agent->policy_snapshot = prepared.policy_snapshot;
  agent->policy_unavailable = prepared.policy_unavailable;
  agent->placement = prepared.placement;
  agent->borrowed_snapshot_source = prepared.borrowed_snapshot_source;
  // From here the agent's clean-up revokes it.
  agent->reviewer_bridge_token = prepared.reviewer_bridge_token;
  // A flow participant its vendor can bring back after a restart keeps what
  // its launch asked for in its entry (an app-server reviewer is parked
  // instead).
  const std::string transport = runtime->RuntimeTransport();
  if (command.kind == LaunchKind::kReviewFlow && !launch.is_private && transport != "app-server" &&
      launch.factory->SupportsReviewerRestartResume(transport, launch.work)) {
    // A participant that was itself brought back passes on its earlier record, so that what it had
    // is not lost when it is resumed again.
    agent->resumable_participant = std::make_unique<const ParticipantResume>(ResumeEntryContent::ParticipantOf(
        command.kind, command, launch.resume ? launch.resume->entry.participant : std::nullopt));
  }
  return agent;
}

// Puts the started agent in the table, hands it its recording, resume entry
// and pid record, and lets the launch's hold go.
asio::awaitable<Result<void>> LaunchPipeline::PublishAsync(Launch& launch) {
  const std::shared_ptr<AgentInstance> agent = launch.agent;
  const Shared<IHostedAgentRuntime> runtime = launch.started->roles.runtime;
  // The id claim keeps every other launch off the id; an agent published
  // elsewhere under it (a local spawn) must not be written over.
  if (!launch.reservation->Publish(agent)) {
    // Left before published is set, which matters: the undo then ends this launch's own runtime,
    // whereas the regular clean-up goes by id and would hit the other agent that holds it.
    co_return Error::Make(ErrorReason::kInvalidOperation, "another agent holds the id " + launch.agent_id);
  }
  // Set directly after the table took the agent. Each error below, such as a pid record that
  // cannot be written, now ends the agent through its regular clean-up.
  launch.published = true;
  // Lets the resume's starter reach the new agent even if a later step of the launch fails.
  if (launch.resume) launch.resume->agent = agent;
  if (launch.prepared && launch.prepared->attachment_lease) launch.prepared->attachment_lease->Keep();
  if (launch.claim) services_.recorder.StartForAgent(*launch.claim);
  // Called with the agent already in the table, but before its resume entry is written and before
  // it is registered.
  if (launch.on_agent) launch.on_agent(agent);
  Spawn(executor_, "launch prompt watch " + launch.agent_id,
        LaunchWatchers::WatchLaunchPromptAsync(runtime, parts_.notifier));
  // Let go before the writes below, so that nothing waits on this launch while they run.
  launch.hold->Dispose();
  // An agent brought back keeps the entry it came from, now a running one.
  if (!launch.resume) {
    // A new agent gets a fresh entry and a resumed one rewrites the entry it came from. When the
    // resume has defers_ledger set, neither is written here.
    co_await parts_.resume_ledger.WriteLedgerAsync(agent, "server");
  } else if (!launch.resume->defers_ledger) {
    co_await parts_.resume_ledger.WriteResumedLedgerAsync(agent, launch.resume->entry);
  }
  // The pid and the start identity are recorded together, as a pid alone may be given to another
  // process later. A failure here is an error although the agent already runs, and so ends it.
  Result<std::optional<std::string>> identity = PersistPidRecordOrThrow(
      options_.pid_records, PidRecordAgent::Of(launch.facts), runtime->Pid(), runtime->StartIdentity());
  if (!identity) co_return identity.error();
  agent->start_identity = *identity;
  // A runtime that starts a child per turn records each from now on.
  if (const std::shared_ptr<IPidRecordedRuntime>& recorded = launch.started->roles.pid_recorded) {
    recorded->AssignPidRecord(MakeShared<LaunchPidRecord>(options_.pid_records, PidRecordAgent::Of(launch.facts)));
  }
  co_return Result<void>{};
}

// Connects a published agent to what reads from it. A server-silent agent is still pumped, bound
// and marked running in the table; only what would be sent for it (commands, status, launch model)
// is left out.
void LaunchPipeline::Wire(Launch& launch) {
  const std::shared_ptr<AgentInstance>& agent = launch.agent;
  IAgentInput& input = *agent->runtime;
  const bool silent = agent->IsServerSilent();
  if (!silent) {
    input.OnCommandsAvailable(MakeShared<AgentCommandsForwarder>(runs_.commands, agent->id));
  }
  // Only a default launch is probed, so reviews and flows are not. The vendor is matched here
  // regardless of case, unlike in FactoryFor.
  if (!silent && HostedVendorTraits::OfIgnoringCase(agent->vendor).probes_commands &&
      agent->kind == LaunchKind::kDefault) {
    std::string directory = agent->worktree ? agent->worktree->path : agent->repo_path;
    Spawn(executor_, "claude command probe " + agent->id,
          LaunchWatchers::ProbeClaudeCommandsAsync(agent->id, std::move(directory), services_.claude_command_probe,
                                                   runs_.commands, runs_.orchestrator.shutdown, logger_));
  }
  // An agent without a terminal has no first screen output to wait for, so it counts as running at
  // once and its launch stage is over.
  if (!agent->HasTerminal()) {
    runs_.orchestrator.table.SetStatus(*agent, agent_status::kRunning);
    agent->has_received_output = true;
    if (!silent) runs_.orchestrator.run_end.TrySendAgentStatus(*agent, std::string(agent_status::kRunning));
    if (agent->activity_clock) agent->activity_clock->ClearLaunchStage();
  }
  const std::optional<Shared<IAcpTranscriptSource>>& transcript = agent->transcript_source;
  if (transcript) {
    // Nothing is recorded for a private agent, so its first turn is not held.
    if (agent->is_private && (*transcript)->Reopened()) (*transcript)->ReleaseFirstTurn();
    // Bound before the output pump starts and after any held first turn of a reopened private
    // session was released.
    services_.acp_transcripts.Bind(agent, *transcript);
  }
  parts_.session_followers.StartHandoffTakeover(*agent);
  Spawn(executor_, "output pump " + agent->id, runs_.pump.ReadAgentOutputAsync(agent));
  // A runtime with a transcript already told its session id in MakeAgent; for the others it has to
  // be detected while they run.
  if (!transcript) agent->session_id_detection = runs_.session_ids->DetectAsync(agent, launch.spawned_at);
  if (!silent) runs_.models->ReportLaunchModel(agent, launch.command, *launch.factory);
}

// Undoes a started but unpublished agent without telling the server. It releases the claim, the
// reviewer token and the journal itself, because RunBody answers this case with an outcome and
// UndoFailure does not run.
asio::awaitable<void> LaunchPipeline::AbandonWithdrawnResumeAsync(Launch& launch) {
  const std::shared_ptr<AgentInstance>& agent = launch.agent;
  std::exception_ptr failure;
  // Each step has its own try block, so that a termination that throws does not keep the runtime
  // from being disposed. If both throw, the later failure replaces the earlier, and one line is
  // logged for the two.
  try {
    co_await agent->runtime->TerminateAsync(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWithdrawnTerminateGrace));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await agent->runtime->DisposeAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger_.Log(orchestrator_log::kLogCleanupStepFailed, "terminating a withdrawn resume", agent->id);
  agent->read_cts.Cancel();
  if (launch.claim) services_.recorder.ReleaseClaim(*launch.claim);
  if (agent->reviewer_bridge_token) services_.bridge.RevokeReviewerToken(*agent->reviewer_bridge_token);
  // After the runtime was terminated and disposed, so that it no longer writes to the journal
  // being discarded.
  co_await services_.journals->DiscardFailedLaunchAsync(launch.journal, launch.agent_id);
}

asio::awaitable<void> LaunchPipeline::EndRefusedResumeAsync(Launch& launch, std::string refusal) {
  ResumeLaunch& resume = *launch.resume;
  const ResumeTermination& termination = services_.termination;
  // Left on the resume for its starter to read, as the outcome returned by RunBody carries no
  // reason.
  resume.refused_registration = std::move(refusal);
  // If the end of the process is not confirmed, its identity is noted before the clean-up takes
  // the agent away. The resume then still knows which process may be using the session.
  if (!co_await termination.TerminateConfirmedAsync(launch.agent)) {
    resume.survivor = termination.SurvivorOf(*launch.agent);
  }
  co_await runs_.orchestrator.run_end.CleanupAgentAsync(launch.agent_id);
  // Ended meanwhile, or its pid now names another process: nothing of the
  // agent is left to keep the session's lease for.
  if (resume.survivor && !termination.StillOurs(*resume.survivor)) resume.survivor.reset();
}

// Runs after the pending row is gone and while the id and the capacity are still held. A published
// agent goes through its regular clean-up; an unpublished one is taken apart here, in an order
// that ends the runtime before its journal and its worktree are removed.
asio::awaitable<CommandOutcome> LaunchPipeline::UndoFailure(Launch& launch, const Error& error) {
  const std::string& id = launch.agent_id;
  // Read once, before the waits below, so that a cancel arriving during the undo does not change
  // the reason given for a failure that came first.
  const bool cancelled = launch.cancel.IsCancelled();
  logger_.Log(kLogLaunchFailed, id, error.message);
  if (launch.published) {
    co_await runs_.orchestrator.run_end.CleanupAgentAsync(id);
    // The error's own text is reported here even after a cancel, and for a resume too; the special
    // reason and the silent ending below apply only to launches that were never published.
    co_await Report(launch, DescribeLaunchFailure(error));
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
  }
  // Both this and the token below exist only if their step was reached, so the undo works from any
  // point of RunBody.
  if (launch.claim) services_.recorder.ReleaseClaim(*launch.claim);
  // A reviewer that never became an agent loses its capabilities at once.
  if (launch.prepared && launch.prepared->reviewer_bridge_token) {
    services_.bridge.RevokeReviewerToken(*launch.prepared->reviewer_bridge_token);
  }
  // A started runtime that never became an agent: no child may outlive the
  // failed launch. Besides it, the launch may have made an owned worktree,
  // which goes unless it holds work (no ledger entry exists on this daemon
  // yet).
  if (launch.started) {
    const Shared<IHostedAgentRuntime> runtime = launch.started->roles.runtime;
    co_await runtime->TerminateAsync(std::chrono::duration_cast<std::chrono::nanoseconds>(kUnpublishedTerminateGrace));
    co_await runtime->DisposeAsync();
  }
  // What the launch journaled goes with it, once its runtime wrote its last.
  co_await services_.journals->DiscardFailedLaunchAsync(launch.journal, id);
  // Only a worktree this launch made is removed: not a borrowed directory, and not one a resume
  // came back to. A removal that fails or keeps the worktree is logged and leaves the outcome
  // unchanged.
  if (launch.prepared && launch.prepared->worktree && launch.work == WorkLocation::kOwnedWorktree &&
      !launch.resumed_worktree) {
    Result<WorktreeRemoval> removed = co_await worktrees_.RemoveAsync(*launch.prepared->worktree, true, true);
    if (!removed) {
      logger_.Log(kLogLaunchFailed, id, "its worktree could not be removed: " + removed.error().message);
    } else if (removed->Kept()) {
      logger_.Log(kLogLaunchFailed, id, "its worktree was kept: it holds " + *removed->kept_because);
    }
  }
  // A resume given up on ends silently: its attempt answers for it.
  if (launch.resume && (cancelled || error.IsCancelled())) {
    co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
  }
  // A cancelled launch reports "launch_cancelled" whatever error the cancellation surfaced as; any
  // other reports its message, or its code when the message is blank.
  co_await Report(launch, cancelled ? std::string(kPipelineLaunchCancelled) : DescribeLaunchFailure(error));
  co_return PipelineOutcome(CommandOutcomeKind::kLaunchFailedCleaned, id);
}

}  // namespace drav
