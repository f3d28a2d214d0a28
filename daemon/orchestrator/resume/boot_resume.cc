/*
 * Brings agents back after a daemon restart, working from the resume ledger. SortResumeLedger
 * decides what happens to the entries and fills two lists, blocked and to be resumed;
 * ResumeOnBootAsync then reports the first and feeds the second to a few workers. An attempt goes
 * through RunResumeThroughLaneAsync, which first relaunches the vendor's own session and, where
 * that fails and the entry allows it, continues with ContinueEntryAsync. ResumeInterruptedAsync
 * enters the same path on request. What ties these together is the claim in parts_.entries: it
 * keeps an entry to one attempt at a time, and code that has awaited asks IsResuming again to
 * learn whether the entry was withdrawn meanwhile.
 */
#include "daemon/orchestrator/resume/boot_resume.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <typeinfo>
#include <stdexcept>
#include <system_error>

#include "core/async/async_gate.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/base/type_name.h"
#include "core/fs/shared_read.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/orchestrator/resume/resume_log.h"
#include "daemon/orchestrator/resume/ring_replay.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/orchestrator/resume_prompts.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/attachment_removal.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

using resume_log::kLogForeignEntry;
using resume_log::kLogLedgerUnreadable;
using resume_log::kLogResumeLaneFailed;

namespace {

// Rethrowing is the way to reach the dynamic type behind an exception_ptr. Just the type's name is
// kept, not the message, because the result is stored as an entry's last error.
std::string TypeNameOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return TypeName(typeid(error));
  } catch (...) {
    return "unknown";
  }
}

// The agent's output ring as the previous run left it; none when there is
// none or it cannot be read.
asio::awaitable<std::optional<std::string>> ReadRingAsync(const std::string& ring_path) {
  // The pool job borrows ring_path, so the caller's string has to live until this await finishes.
  // RelaunchAsync keeps it as a local for that reason.
  co_return co_await RunOnPool([&ring_path]() -> std::optional<std::string> {
    std::error_code error;
    if (!std::filesystem::exists(ring_path, error)) return std::nullopt;
    Result<std::string> bytes = SharedFileText::ReadAllBytesShared(ring_path, kRingReplayBytes * 4, false);
    return bytes ? std::optional(*bytes) : std::nullopt;
  });
}

// No keeper means that no lease was taken, so there is none to lose.
bool LeaseLost(SourceLeaseKeeper* keeper) { return keeper && keeper->Lost(); }

}  // namespace

// The parts are moved into parts_ first, so the members after it must be built from parts_ and not
// from the emptied argument.
BootResume::BootResume(BootResumeParts parts, const Clock& clock, BootResumeSettings settings, Logger logger)
    : parts_(std::move(parts)),
      clock_(clock),
      settings_(settings),
      logger_(std::move(logger)),
      reports_(parts_.orchestrator.instance_id, parts_.orchestrator.sessions, parts_.hub),
      participants_(parts_.orchestrator.table, parts_.orchestrator.steering, parts_.orchestrator.run_end,
                    parts_.orchestrator.notifier, parts_.entries, parts_.ledger, parts_.reaper, reports_, clock_,
                    ParticipantRecoverySettings{.auto_resume = settings_.auto_resume,
                                                .prior_instance_id = settings_.prior_instance_id},
                    logger_) {
  // With zero or fewer workers the queue in ResumeOnBootAsync would never be drained, so a setting
  // of 0 or -3 becomes 1.
  settings_.concurrency = std::max<int32_t>(settings_.concurrency, 1);
  server_connected_.emplace(parts_.orchestrator.executor);
}

// Entries written before the transcript's path was kept (schema 1 and
// before, a vendor transcript) are given it by their vendor, which knows
// where its transcripts are.
ResumeLedgerEntry BootResume::WithTranscriptPath(ResumeLedgerEntry entry) const {
  // An entry that passes has a vendor, no path, a schema below 2 and a transcript format that is
  // either absent or "vendor". Schema 1 with no format goes on to the lookup; schema 2 comes back
  // as it is even when its path is missing.
  if (entry.transcript_path || !entry.vendor || (entry.transcript_format && *entry.transcript_format != "vendor") ||
      entry.schema_version >= 2) {
    return entry;
  }
  const std::optional<HarnessId> harness = HarnessNames::From(*entry.vendor);
  // Both an unknown vendor name and a vendor without a finder end up as null here, and the entry
  // is then returned unchanged.
  const ResumeEntryMigration::FindTranscriptFn find = harness ? ResumeEntryMigration::Of(*harness) : nullptr;
  if (find == nullptr) return entry;
  std::optional<std::string> found = find(entry, settings_.vendor_homes);
  if (!found) return entry;
  entry.transcript_path = std::move(*found);
  // The path found is written back to the ledger, so that the lookup need not be repeated for this
  // entry at the next start.
  parts_.entries.ReplaceLedger(entry);
  return entry;
}

// Vendor names are compared without regard to ASCII case and the first match wins. Null is a
// normal answer: ResumeEntryAsync takes it as no native resume.
std::shared_ptr<IHostedAgentRuntimeFactory> BootResume::FactoryFor(std::string_view vendor) const {
  for (const auto& factory : parts_.factories) {
    if (factory && EqualsIgnoreAsciiCase(factory->Vendor(), vendor)) return factory;
  }
  return nullptr;
}

// Returns false when the ledger cannot be read, with nothing sorted; otherwise the answer is that
// of the participants' own sort, which needs the finished list of entries to resume.
bool BootResume::SortResumeLedger() {
  // The time is taken before the ledger is read, so the time spent reading and sorting counts as
  // passed for the participants.
  const Clock::SteadyTime loaded = clock_.SteadyNow();
  const ResumeLedgerStore& store = parts_.ledger.Main();
  Result<std::vector<ResumeLedgerEntry>> entries = store.ReadAll();
  if (!entries) {
    logger_.Log(kLogLedgerUnreadable);
    return false;
  }
  // Collected once ahead of the loop, so that every entry is judged against the same set of
  // earlier processes that are still unaccounted for.
  std::set<std::string> unresolved;
  for (const UnresolvedStartupCandidate& candidate : parts_.reaper.BlockedCandidates()) {
    unresolved.insert(candidate.agent_id);
  }
  const auto now = clock_.UtcNow();
  const std::string& daemon_id = parts_.entries.Writer().daemon_id;
  for (ResumeLedgerEntry& entry : *entries) {
    // An entry of another daemon is logged and otherwise left alone: it is neither deleted nor
    // marked, since its owner may still need it.
    if (!OwnEntry(entry, daemon_id)) {
      logger_.Log(kLogForeignEntry, entry.agent_id, entry.daemon_id.value_or(""));
      continue;
    }
    const LedgerSortFacts facts{.now = now,
                                .last_heartbeat = settings_.last_heartbeat,
                                .auto_resume = settings_.auto_resume,
                                .max_age = settings_.max_age,
                                .predecessor_unresolved = unresolved.contains(entry.agent_id),
                                .worktree_exists = entry.launch && DirectoryExists(entry.launch->worktree_path),
                                .written_by_this_run = WrittenByThisRun(entry, parts_.entries)};
    const LedgerSortAction action = SortEntry(entry, facts);
    // The transcript lookup is skipped for an entry about to be deleted, which ReplaceLedger would
    // write again, and for one this run wrote itself.
    if (action.kind != LedgerSortAction::Kind::kDelete && !facts.written_by_this_run) {
      entry = WithTranscriptPath(std::move(entry));
    }
    switch (action.kind) {
      case LedgerSortAction::Kind::kDelete:
        parts_.entries.DeleteLedger(entry.agent_id);
        break;
      case LedgerSortAction::Kind::kWait:
        break;
      // The entry is marked in the ledger now, but its owner is told later: blocked_ keeps it with
      // its reason until ResumeOnBootAsync runs.
      case LedgerSortAction::Kind::kBlock:
        InterruptEntry(entry.agent_id, action.reason);
        blocked_.emplace_back(entry, action.reason);
        break;
      case LedgerSortAction::Kind::kResume: {
        // `drav agent resume` may have started this entry while the sort
        // read it: one attempt per entry.
        if (!parts_.entries.BeginResuming(entry)) break;
        to_resume_.push_back(std::move(entry));
        break;
      }
    }
  }
  return participants_.Sort(loaded, to_resume_);
}

// Works through the lists SortResumeLedger left, so the sort has to come first. It returns when
// the workers have finished, or early on cancellation.
asio::awaitable<void> BootResume::ResumeOnBootAsync(CancelToken token) {
  // Opens the gate that requests from ResumeInterruptedAsync wait at. It comes before everything
  // else, so those requests do not wait for the boot entries.
  server_connected_->TrySet(Done{});
  try {
    // The outcomes are logged in a loop of their own, since the reporting loop below can stop
    // halfway on cancellation and would leave some entries without a log line.
    for (const auto& [entry, reason] : blocked_) {
      logger_.Log(kLogResumeOutcome, entry.agent_id, DescribeResume(ResumeOutcome::kInterrupted, reason));
    }
    for (const auto& [entry, reason] : blocked_) {
      if (token.IsCancelled()) co_return;
      // A private agent's failure stays in the local log and ledger. An entry without a launch
      // descriptor cannot be known to be private and is reported.
      if (!entry.launch || !entry.launch->is_private) co_await reports_.ReportFailedAsync(entry, reason, std::nullopt);
    }
    for (const auto& [entry, reason] : participants_.NotResumed()) {
      if (token.IsCancelled()) co_return;
      co_await participants_.FailAsync(entry, reason, std::nullopt);
    }
    const auto executor = parts_.orchestrator.executor;
    const bool participants = std::any_of(to_resume_.begin(), to_resume_.end(),
                                          [](const ResumeLedgerEntry& entry) { return entry.participant.has_value(); });
    // The deadline runs beside the lane and is not awaited, because it has to be able to give up
    // on a participant while its attempt is still waiting or running.
    if (participants) Spawn(executor, "participant recovery deadline", participants_.ObserveDeadlineAsync(token));
    // The lane: a few workers take the entries in order.
    auto queue = std::make_shared<std::deque<ResumeLedgerEntry>>(to_resume_.begin(), to_resume_.end());
    // The lambda captures nothing and takes its state as parameters, which the coroutine frame
    // keeps. Captures would live in the lambda object, which is gone once this block is left.
    auto worker = [](BootResume* self, std::shared_ptr<std::deque<ResumeLedgerEntry>> queue,
                     CancelToken token) -> asio::awaitable<bool> {
      while (!queue->empty() && !token.IsCancelled()) {
        // There is no suspension between the test for empty, the move and the pop, so workers that
        // run one at a time on the executor cannot take the same entry twice.
        ResumeLedgerEntry entry = std::move(queue->front());
        queue->pop_front();
        co_await self->RunResumeThroughLaneAsync(std::move(entry), token);
      }
      co_return true;
    };
    std::vector<std::shared_ptr<SharedResult<bool>>> workers;
    // With a concurrency of 2 and five entries, two attempts run at once and whichever worker
    // finishes first takes the third.
    for (int32_t i = 0; i < settings_.concurrency; ++i) {
      workers.push_back(SharedResult<bool>::Start(executor, worker(this, queue, token)));
    }
    for (const auto& running : workers) co_await running->Await();
  } catch (...) {
    if (!token.IsCancelled()) logger_.Log(kLogResumeLaneFailed);
  }
}

// Runs one claimed entry from start to end. Whatever the attempt does, throwing included, the code
// after the try still ends the attempt, pulses the notifier and settles the held input, so new
// early returns do not belong between the two.
asio::awaitable<void> BootResume::RunResumeThroughLaneAsync(ResumeLedgerEntry entry, CancelToken token) {
  // The attempt has its own source, so that it can be cancelled alone, while a cancelled parent
  // token still reaches it.
  const CancelSource attempt = CancelSource::LinkedTo(token);
  // An entry withdrawn while it waited makes no attempt.
  const std::optional<uint64_t> serial = parts_.entries.StartAttempt(entry.agent_id, attempt);
  if (!serial) co_return;
  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block, and recording it has to await.
  std::exception_ptr failure;
  try {
    const ResumeOutcome outcome = co_await ResumeEntryAsync(entry, attempt.Token());
    std::optional<std::string> last_error;
    // The outcome says no more than that the entry was interrupted; the reason is read back from
    // the ledger, where ResumeEntryAsync has put it.
    if (outcome == ResumeOutcome::kInterrupted) last_error = ReadStoredLastError(entry.agent_id);
    logger_.Log(kLogResumeOutcome, entry.agent_id, DescribeResume(outcome, last_error));
  } catch (...) {
    failure = std::current_exception();
  }
  // A withdrawn attempt's cancellation ends it quietly.
  const bool withdrawn_quietly = attempt.IsCancelled() && !IsResuming(entry.agent_id);
  if (failure && !token.IsCancelled() && !withdrawn_quietly) {
    logger_.Log(kLogResumeFailed, entry.agent_id);
    // An agent in the table did come up, so its entry must not be marked interrupted; nor may an
    // entry whose claim has been given up in the meantime.
    if (!parts_.orchestrator.table.Find(entry.agent_id) && IsResuming(entry.agent_id)) {
      const std::string reason = TypeNameOf(failure);
      if (entry.participant) {
        co_await participants_.FailAsync(entry, reason, std::nullopt);
      } else {
        // Marking the entry touches the ledger on disk, hence the pool. The references stay valid
        // because this coroutine waits for the job.
        co_await RunOnPool([this, &entry, &reason] { InterruptEntry(entry.agent_id, reason); });
      }
    }
  }
  // The serial names this very attempt. The flag that comes back says whether someone discarded
  // the entry while the attempt ran and left the removal of its resources to this method.
  const bool discard = parts_.entries.EndAttempt(entry.agent_id, *serial).discard;
  parts_.entries.StopAwaiting(entry.agent_id);
  parts_.orchestrator.notifier.Pulse();
  // What the server sent while the agent was away reaches it now, in
  // order; without it, the server learns it was dropped.
  if (parts_.orchestrator.table.Find(entry.agent_id)) {
    co_await participants_.ReleaseHeldInputAsync(entry.agent_id);
  } else {
    co_await participants_.DropHeldInputAsync(entry.agent_id);
    // The recording restored for it waited for the agent; it is not back.
    co_await parts_.orchestrator.run_end.FinishUnresumedRecordingAsync(entry.agent_id);
  }
  // The table is asked again after the awaits above: if the agent is running, it is still using
  // what would be removed here.
  if (discard && !parts_.orchestrator.table.Find(entry.agent_id)) co_await RemoveDiscardedResourcesAsync(entry);
}

asio::awaitable<void> BootResume::RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry) {
  co_await parts_.orchestrator.run_end.RemoveDiscardedResourcesAsync(entry);
}

asio::awaitable<DiscardedEntry> BootResume::DiscardResumeEntryAsync(std::string agent_id) {
  co_return co_await parts_.orchestrator.run_end.DiscardResumeEntryAsync(std::move(agent_id));
}

// Three cases. An agent that is already live is stopped. An entry with no attempt running has its
// resources removed here. With an attempt running, removal is left to the end of
// RunResumeThroughLaneAsync, so the two do not remove things under each other. The result is false
// when there was neither an agent nor an entry.
asio::awaitable<bool> BootResume::WithdrawPendingAsync(std::string agent_id) {
  DiscardedEntry discarded = co_await DiscardResumeEntryAsync(std::move(agent_id));
  if (discarded.live) co_return co_await parts_.orchestrator.run_end.StopAgentCoreAsync(discarded.live);
  if (discarded.entry && !discarded.attempt_running) co_await RemoveDiscardedResourcesAsync(*discarded.entry);
  co_return discarded.entry.has_value();
}

std::vector<std::string> BootResume::PendingParticipantIds() const { return participants_.PendingIds(); }

std::optional<ResumeLedgerEntry> BootResume::ParticipantEntry(const std::string& agent_id) const {
  return participants_.Entry(agent_id);
}

bool BootResume::IsResuming(const std::string& agent_id) const {
  return parts_.entries.IsResuming(agent_id);
}

// Tries the native resume, then the continuation, and marks the entry interrupted when neither
// brought an agent back. kStopped means that the entry was withdrawn or the attempt cancelled, and
// then nothing further is marked or reported.
asio::awaitable<ResumeOutcome> BootResume::ResumeEntryAsync(const ResumeLedgerEntry& entry, CancelToken token) {
  const std::shared_ptr<IHostedAgentRuntimeFactory> factory = FactoryFor(entry.vendor.value_or(""));
  // A native resume needs the vendor's session, a factory and a launch descriptor. Participants
  // are asked about with their transport and work location, other agents with the general
  // capability.
  const bool native =
      entry.vendor_session && factory && entry.launch &&
      (entry.participant ? factory->SupportsReviewerRestartResume(entry.transport.value_or(""), entry.launch->work)
                         : factory->SupportsRestartResume());
  // This starting value is what the rest of the method sees when no native resume is possible,
  // unless the account check below replaces the reason.
  NativeResult result{.failed = true, .reason = "native_resume_unsupported", .exit_code = std::nullopt};
  if (native) {
    result = co_await NativeResumeAsync(entry, token);
    if (!result.failed) co_return ResumeOutcome::kResumed;
    if (result.reason == "stopped") co_return ResumeOutcome::kStopped;
    // A cancelled attempt may fail with another reason, such as "runtime_exited" when the
    // readiness wait was cut short. The token decides, so that shutdown is not counted as a failed
    // attempt.
    if (token.IsCancelled()) co_return ResumeOutcome::kStopped;
  } else {
    // A new agent carries on only on the account the entry ran on.
    const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
    AccountResolutionOutcome account =
        ResolveAccount(parts_.accounts, entry.vendor.value_or(""), launch.account_id,
                       ResumeAccount{.account_directory = launch.account_directory, .account_id = launch.account_id});
    // The refusal replaces the general reason, so that the decision below and the stored error
    // both name the account. The attempt is counted here because the native branch further down is
    // not taken.
    if (account.refusal) {
      result.reason = std::move(*account.refusal);
      std::optional<ResumeLedgerEntry> recorded =
          co_await RunOnPool([this, &entry, &result] { return RecordFailedAttempt(entry, result.reason); });
      if (!recorded) co_return ResumeOutcome::kStopped;
    }
  }
  // The choice is made from the entry as it was read. RecordFailedAttempt changes a copy, so an
  // entry with 1 attempt is still judged with 1 here even after the ledger has been given 2.
  const AfterNativeFailure next = AfterNativeFailureOf(entry, result.reason);
  if (next == AfterNativeFailure::kFailParticipant) {
    if (!IsResuming(entry.agent_id)) co_return ResumeOutcome::kStopped;
    co_await participants_.FailAsync(entry, result.reason, result.exit_code);
    co_return ResumeOutcome::kInterrupted;
  }
  // The failure is written before the continuation starts, so that the ledger already holds the
  // count and the reason if the daemon ends during it.
  if (native) {
    const std::string last_error = LastErrorOf(result.reason, result.exit_code);
    std::optional<ResumeLedgerEntry> recorded =
        co_await RunOnPool([this, &entry, &last_error] { return RecordFailedAttempt(entry, last_error); });
    if (!recorded) co_return ResumeOutcome::kStopped;
  }
  if (next == AfterNativeFailure::kContinue) {
    const ResumeOutcome continued = co_await ContinueEntryAsync(entry, result.reason, token);
    // Only kInterrupted falls through to the marking below; a continuation that succeeded or was
    // stopped is the final answer.
    if (continued != ResumeOutcome::kInterrupted) co_return continued;
    if (!IsResuming(entry.agent_id)) co_return ResumeOutcome::kStopped;
  }
  const std::string last_error = LastErrorOf(result.reason, result.exit_code);
  co_await RunOnPool([this, &entry, &last_error] { InterruptEntry(entry.agent_id, last_error); });
  const bool is_private = entry.launch && entry.launch->is_private;
  if (!is_private && ReportsResumeFailure(result.reason)) {
    co_await reports_.ReportFailedAsync(entry, result.reason, result.exit_code);
  }
  co_return ResumeOutcome::kInterrupted;
}

// Rebuilds the consent request from what the entry kept of the first launch. Missing fields become
// empty strings, an entry without a participant counts as the default kind, and the earlier source
// of consent is handed on beside the new one.
LaunchConsentDecision BootResume::RecordConsent(const std::string& agent_id, const ResumeLedgerEntry& entry,
                                                std::string source) const {
  const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
  const LaunchKind kind = entry.participant ? entry.participant->kind : LaunchKind::kDefault;
  return parts_.consent.Done(agent_id,
                              LaunchConsentRequest{.requester = launch.requester_user_id.value_or(""),
                                                   .kind = std::string(LaunchConsentEngine::KindToken(kind)),
                                                   .repo_path = launch.repo_path,
                                                   .vendor = entry.vendor.value_or(""),
                                                   .requester_display = launch.requester_display.value_or("")},
                              std::move(source), launch.consent_source.value_or(""));
}

// Passes the checks that must come before a process is started, takes the lease where one is due,
// and leaves the launch itself to RelaunchAsync. A refusal is returned as a failed result whose
// reason drives the choice in ResumeEntryAsync.
asio::awaitable<BootResume::NativeResult> BootResume::NativeResumeAsync(const ResumeLedgerEntry& entry,
                                                                        CancelToken token) {
  const OrchestratorResumeParts& orchestrator = parts_.orchestrator;
  // The admission stays in this local until the coroutine ends, so it covers the whole relaunch
  // and not just this check.
  std::optional<AdmissionFence::Admission> admission = parts_.fence.TryAdmit();
  if (!admission) co_return NativeResult{.failed = true, .reason = "daemon_renaming"};
  // The hold is taken before the awaits below and handed to RelaunchAsync, which gives it up as
  // soon as the launch has returned.
  LaunchHold hold(orchestrator.admission.AdmittedLaunchCount());
  const LaunchConsentDecision consent = RecordConsent(entry.agent_id, entry, "resume");
  const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
  // A checkout of the person's must still be lendable, and the store of a
  // session resumed in place the same.
  if (std::optional<std::string> refusal = DirectoryRefusal(entry)) {
    co_return NativeResult{.failed = true, .reason = std::move(*refusal)};
  }
  if (launch.work == WorkLocation::kInPlace) {
    if (std::optional<std::string> refusal = parts_.in_place.StoreRefusal(
            entry.vendor.value_or(""), launch.account_id, launch.account_directory.value_or(""))) {
      co_return NativeResult{.failed = true, .reason = std::move(*refusal)};
    }
  }
  // The server is asked for the session's lease, unless the agent is its
  // owner's alone or a flow's.
  std::unique_ptr<SourceLeaseKeeper> keeper;
  if (!entry.participant && !launch.is_private && entry.session_id) {
    Result<HandoffBeginResult> begun =
        co_await parts_.leases.BeginSourceResumeAsync(entry.agent_id, *entry.session_id, token);
    // A request for the lease that fails outright is given as "stopped", which ResumeEntryAsync
    // turns into kStopped: the entry is not marked interrupted for it.
    if (!begun) co_return NativeResult{.failed = true, .reason = "stopped"};
    const SourceLeaseVerdict verdict = SourceLeaseVerdictOf(*begun);
    if (verdict.failure) co_return NativeResult{.failed = true, .reason = *verdict.failure};
    // A verdict with neither a failure nor a token lets the launch go on without a keeper, which
    // is why later code has to accept null.
    if (verdict.token) {
      keeper = std::make_unique<SourceLeaseKeeper>(orchestrator.executor, parts_.leases, parts_.termination.Ownership(),
                                                   clock_, settings_.lease, orchestrator.shutdown, *verdict.token,
                                                   *entry.session_id, logger_);
    }
  }
  std::exception_ptr failure;
  NativeResult result;
  // The exception is held back so that the keeper can be disposed with an await first; letting it
  // pass directly would skip that.
  try {
    result = co_await RelaunchAsync(entry, consent, hold, token, keeper.get());
  } catch (...) {
    failure = std::current_exception();
  }
  // The lease ends with the call, unless a process that outlived the
  // resume holds it.
  if (keeper) co_await keeper->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Launches, waits until the agent has proved that it stays up, and only then rewrites the ledger
// and deletes the ring. Until that point a failure leaves the entry and its ring for another try.
asio::awaitable<BootResume::NativeResult> BootResume::RelaunchAsync(const ResumeLedgerEntry& entry,
                                                                    const LaunchConsentDecision& consent,
                                                                    LaunchHold& hold, CancelToken token,
                                                                    SourceLeaseKeeper* keeper) {
  const OrchestratorResumeParts& orchestrator = parts_.orchestrator;
  const std::shared_ptr<IHostedAgentRuntimeFactory> factory = FactoryFor(entry.vendor.value_or(""));
  // An agent that was waiting for its user comes back waiting, if the vendor can resume without a
  // prompt on this transport. Participants are excluded.
  const bool idle = !entry.participant && entry.awaiting_input.value_or(false) && factory &&
                    factory->ResumesIdleWithoutPrompt(entry.transport.value_or(""));

  LaunchAgentCommand command = BuildResumeCommand(entry, LastAlive(entry, settings_.last_heartbeat),
                                                  parts_.connection.CurrentConnectionId());
  if (idle) command.prompt = std::string();
  // The ring is read before the launch, so that the agent shows it from the
  // moment it is published.
  const std::string ring_path = parts_.ledger.Main().RingPath(entry.agent_id);
  std::optional<std::string> ring = co_await ReadRingAsync(ring_path);

  std::shared_ptr<AgentInstance> agent;
  // The callback borrows agent and ring from this frame, so it may run only while this coroutine
  // is alive. It sets up the agent on publication, before the launch call has returned.
  AgentCallback on_agent = [this, &agent, &ring, idle](const std::shared_ptr<AgentInstance>& published) {
    agent = published;
    // Input that arrives from now on finds the agent (or the queue held
    // before it came back).
    parts_.entries.StopAwaiting(published->id);
    // Until it proves it stays up, its end keeps the entry.
    published->resume_pending = true;
    if (ring) ReplayRing(published->output_buffer, *ring);
    // It comes back waiting for its user, as it was.
    if (idle && published->activity_clock) published->activity_clock->SetAwaitingInput(true, false);
  };
  ResumeLaunch resume = ResumeLaunchOf(entry, entry, token);
  resume.starts_waiting = idle;
  Result<CommandOutcome> outcome =
      co_await parts_.pipeline.LaunchResumedAsync(std::move(command), resume, consent, hold, token, on_agent);
  // Given up before the readiness wait, so that the hold does not last through the time the agent
  // takes to prove itself.
  hold.Dispose();
  // This has to precede the lines below: it returns a result for a failed outcome and for a
  // missing agent, so both may be dereferenced afterwards.
  if (std::optional<NativeResult> refused = LaunchRefusal(entry, resume, agent, outcome, keeper)) co_return *refused;
  // An outcome other than an executed launch counts as not passed, without waiting.
  const bool passed = outcome->kind == CommandOutcomeKind::kLaunchExecuted && co_await SurvivesReadinessAsync(agent, token);
  if (std::optional<NativeResult> ended = co_await EndUnreadyAsync(entry, agent, passed, keeper)) co_return *ended;
  // If cleanup or shutdown has already begun, the flag stays set and the agent's end still keeps
  // the entry for a later resume.
  if (!agent->IsCleanupStarted() && !orchestrator.shutdown.IsCancelled()) agent->resume_pending = false;
  co_await parts_.entries.WriteResumedLedgerAsync(agent, entry);
  // The ring goes last, after the resumed entry has been written. A failed removal is ignored, as
  // the agent is already up.
  co_await RunOnPool([&ring_path] {
    std::error_code ignored;
    std::filesystem::remove(ring_path, ignored);
  });
  // Runs on its own after this coroutine has ended, so it takes the agent and the entry by value.
  if (idle) Spawn(orchestrator.executor, "ResumeNudge " + agent->id, NudgeIfWorkWasLostAsync(agent, entry));
  co_return NativeResult{};
}

// Still the person's session, running where nothing can reach it: the
// lease stays with it until it ends.
BootResume::NativeResult BootResume::KeepSurvivor(const ResumeLedgerEntry& entry, const ProcessEvidence& survivor,
                                                  SourceLeaseKeeper* keeper) {
  logger_.Log(kLogInPlaceRetireUnconfirmed, entry.agent_id);
  // This has to happen before NativeResumeAsync disposes of the keeper, which would otherwise end
  // the lease while the process is still running.
  if (keeper) keeper->KeepUntilExit(survivor);
  return NativeResult{.failed = true, .reason = "runtime_unstopped"};
}

// Turns the end of a launch into a reason, or nothing when there is an agent to go on with. The
// order is the precedence: withdrawal, lost lease, refused account, refused registration, failed
// call, rejected command, no agent.
std::optional<BootResume::NativeResult> BootResume::LaunchRefusal(const ResumeLedgerEntry& entry,
                                                                  const ResumeLaunch& resume,
                                                                  const std::shared_ptr<AgentInstance>& agent,
                                                                  const Result<CommandOutcome>& outcome,
                                                                  SourceLeaseKeeper* keeper) {
  if (!agent && !IsResuming(entry.agent_id)) return NativeResult{.failed = true, .reason = "stopped"};
  // Applies when no process is left running. With a survivor or a live runtime, the lost lease is
  // dealt with further on, where the process can be stopped or kept.
  if (LeaseLost(keeper) && !resume.survivor && (!agent || agent->runtime->HasExited())) {
    return NativeResult{.failed = true, .reason = "source_lease_lost"};
  }
  if (resume.account_refusal) return NativeResult{.failed = true, .reason = *resume.account_refusal};
  if (resume.refused_registration) {
    // A requested stop explains the refused registration, so it goes before the survivor and
    // before the refusal's own reason.
    if (agent && agent->stop_requested) return NativeResult{.failed = true, .reason = "stopped"};
    if (resume.survivor) return KeepSurvivor(entry, *resume.survivor, keeper);
    const bool run_ended = *resume.refused_registration == "run_ended";
    return NativeResult{.failed = true, .reason = run_ended ? "run_ended" : "registration_refused"};
  }
  if (!outcome) {
    if (outcome.error().IsCancelled()) return NativeResult{.failed = true, .reason = "stopped"};
    return NativeResult{.failed = true, .reason = "launch_rejected"};
  }
  if (outcome->kind == CommandOutcomeKind::kLaunchRejected) {
    // Running out of capacity keeps its own reason, "daemon_capacity"; any other rejection becomes
    // "launch_rejected".
    const bool capacity = outcome->reject_reason == CommandRejectedReason::kDaemonCapacity;
    return NativeResult{.failed = true, .reason = capacity ? "daemon_capacity" : "launch_rejected"};
  }
  if (!agent) return NativeResult{.failed = true, .reason = "runtime_exited"};
  return std::nullopt;
}

// Decides whether a published agent may stay; nothing returned means that it does. Stop and
// withdrawal are looked at before the lease and readiness, so that an agent nobody wants any more
// is not reported as a failure.
asio::awaitable<std::optional<BootResume::NativeResult>> BootResume::EndUnreadyAsync(
    const ResumeLedgerEntry& entry, const std::shared_ptr<AgentInstance>& agent, bool passed,
    SourceLeaseKeeper* keeper) {
  const OrchestratorResumeParts& orchestrator = parts_.orchestrator;
  if (agent->stop_requested) co_return NativeResult{.failed = true, .reason = "stopped"};
  // Given up on meanwhile (a participant past its recovery window): the
  // agent that came back late does not stay.
  if (!IsResuming(entry.agent_id)) {
    // The comparison is by instance: an agent that has already left the table, or whose id now
    // belongs to another instance, is not stopped here.
    if (parts_.orchestrator.table.Find(agent->id) == agent) co_await orchestrator.run_end.StopAgentCoreAsync(agent);
    co_return NativeResult{.failed = true, .reason = "stopped"};
  }
  if (LeaseLost(keeper)) {
    // If termination cannot be confirmed, control falls out of the branch and the agent is kept,
    // even when it did not pass readiness.
    if (co_await parts_.termination.TerminateConfirmedAsync(agent)) {
      co_return NativeResult{.failed = true, .reason = "source_lease_lost"};
    }
    // Still the person's session: it stays, as if it had come up.
    logger_.Log(kLogInPlaceRetireUnconfirmed, agent->id);
  } else if (!passed) {
    const bool stopped = co_await parts_.termination.TerminateConfirmedAsync(agent);
    if (!stopped) {
      // Without evidence of a surviving process, an unconfirmed stop is treated like a confirmed
      // one and gives "runtime_exited" with the exit code.
      if (std::optional<ProcessEvidence> survivor = parts_.termination.SurvivorOf(*agent)) {
        co_return KeepSurvivor(entry, *survivor, keeper);
      }
    }
    co_return NativeResult{.failed = true, .reason = "runtime_exited", .exit_code = agent->runtime->ExitCode()};
  }
  co_return std::nullopt;
}

std::optional<std::string> BootResume::DirectoryRefusal(const ResumeLedgerEntry& entry) const {
  // A worktree the daemon owns is not borrowed from anyone and needs no permission; an entry
  // without a launch descriptor names no directory to check.
  if (!entry.launch || entry.launch->work == WorkLocation::kOwnedWorktree) return std::nullopt;
  const BorrowAuthResult borrowed = parts_.borrow.AuthorizeBorrow(entry.launch->worktree_path);
  // A session resumed in place comes back only in the very directory it ran
  // in.
  const bool moved =
      entry.launch->work == WorkLocation::kInPlace && borrowed.canonical_cwd != entry.launch->worktree_path;
  if (!borrowed.allowed || moved) return std::string(resume_refusal::kDirectoryNotAllowed);
  return std::nullopt;
}

// Watches an agent that came back idle for signs in its transcript that work was lost, and if
// there are some sends it one message to carry on.
asio::awaitable<void> BootResume::NudgeIfWorkWasLostAsync(std::shared_ptr<AgentInstance> agent,
                                                          ResumeLedgerEntry entry) {
  const std::shared_ptr<IHostedAgentRuntimeFactory> factory = FactoryFor(entry.vendor.value_or(""));
  if (!factory) co_return;
  const CancelToken shutdown = parts_.orchestrator.shutdown;
  // Once the agent is no longer waiting, someone has given it work, and a nudge would get in the
  // way.
  auto awaiting = [&agent] {
    return agent->activity_clock && agent->activity_clock->AwaitingInput() && !agent->IsCleanupStarted();
  };
  try {
    for (int32_t check = 1; awaiting(); ++check) {
      if (agent->transcript_path && factory->ReportsLostWork(*agent->transcript_path)) {
        const std::string nudge = ResumeNudge::Build(LastAlive(entry, settings_.last_heartbeat),
                                                     entry.launch ? entry.launch->prompt : std::nullopt);
        const InputDeliveryOutcome delivered = co_await parts_.orchestrator.steering.DeliverInputAsync(
            agent, nudge, std::nullopt, std::nullopt, false, false);
        if (delivered.kind == InputDeliveryKind::kDropped) {
          logger_.Log(kLogResumeNudgeDropped, agent->id, delivered.reason.value_or(""));
        } else {
          logger_.Log(kLogResumeNudgedLostWork, agent->id);
        }
        co_return;
      }
      // Tested before the wait, so there is no pause after the last check. With a readiness of 10
      // s the checks come 5 s apart, and three of them would fall at 0, 5 and 10 s.
      if (check >= kLostWorkChecks) co_return;
      if (!co_await clock_.Wait(settings_.readiness / 2, shutdown)) co_return;
    }
  } catch (const std::exception&) {
    if (!shutdown.IsCancelled()) logger_.Log(kLogResumeNudgeDropped, agent->id, "fault");
  }
}

asio::awaitable<bool> BootResume::SurvivesReadinessAsync(const std::shared_ptr<AgentInstance>& agent,
                                                         CancelToken token) {
  co_return co_await AgentSurvivesReadinessAsync(parts_.orchestrator.table, agent, clock_, settings_.readiness,
                                                 std::move(token));
}

// True when the same agent instance is still running and in the table at the deadline. With a
// readiness of zero, one look decides.
asio::awaitable<bool> AgentSurvivesReadinessAsync(const AgentTable& table, const std::shared_ptr<AgentInstance>& agent,
                                                  const Clock& clock, std::chrono::nanoseconds readiness,
                                                  CancelToken token) {
  const Clock::SteadyTime deadline = clock.SteadyNow() + readiness;
  while (true) {
    // Looked at before the deadline, so an agent that exits during the last wait still fails.
    // Comparing instances also catches another agent that took over the id.
    if (agent->runtime->HasExited() || table.Find(agent->id) != agent) co_return false;
    const Clock::SteadyTime now = clock.SteadyNow();
    if (now >= deadline) co_return true;
    // The wait is cut to the deadline: with a readiness of 5 s and a poll of 2 s, the looks come
    // at 0, 2, 4 and 5 s.
    const Clock::SteadyTime next = std::min<Clock::SteadyTime>(deadline, now + BootResume::kReadinessPoll);
    if (!co_await clock.WaitUntil(next, token)) co_return false;
  }
}

// ResumeInterruptedAsync must ask this before it clears last_error, since the first reason is
// recognised by that field alone. The blocked candidates are fetched anew, so a reason can go away
// once the process is resolved.
std::optional<std::string> BootResume::ResumeBlockedReason(const ResumeLedgerEntry& entry) const {
  if (entry.last_error == ResumeLedgerStore::kNewerDaemonReason) return std::string(ResumeLedgerStore::kNewerDaemonReason);
  for (const UnresolvedStartupCandidate& candidate : parts_.reaper.BlockedCandidates()) {
    if (candidate.agent_id == entry.agent_id) return std::string("predecessor_process_unresolved");
  }
  return std::nullopt;
}

// Counts from the entry passed in and not from the stored file, so two calls with the same entry
// that has 1 attempt both write 2.
std::optional<ResumeLedgerEntry> BootResume::RecordFailedAttempt(const ResumeLedgerEntry& entry,
                                                                 const std::string& last_error) {
  ResumeLedgerEntry failed = entry;
  failed.attempts += 1;
  failed.last_error = last_error;
  failed.updated_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  parts_.entries.ReplaceLedger(failed);
  return failed;
}

// A failure to write is logged and not passed on, so callers carry on as if the entry had been
// marked.
void BootResume::InterruptEntry(const std::string& agent_id, const std::string& reason) {
  Result<int> marked = parts_.ledger.Main().MarkInterrupted(
      reason, [&agent_id](const ResumeLedgerEntry& entry) { return entry.agent_id == agent_id; });
  if (!marked) logger_.Log(AgentResumeLedger::kLogLedgerFailed, "interrupting", agent_id);
}

// None covers three cases alike: a file that cannot be read, an entry that is not there, and one
// without an error.
std::optional<std::string> BootResume::ReadStoredLastError(const std::string& agent_id) const {
  Result<std::optional<ResumeLedgerEntry>> read =
      ResumeLedgerStore::ReadFile(parts_.ledger.Main().EntryPath(agent_id), UnreadableEntry::kLeave);
  if (!read || !*read) return std::nullopt;
  return (*read)->last_error;
}

// Lists agents that exist in the ledger or as a claim but not in the table: those being resumed
// first, then the interrupted ones, with the oldest first in both groups.
std::vector<LedgerOnlyAgent> BootResume::LedgerOnlyAgents() const {
  auto by_creation = [](const LedgerOnlyAgent& a, const LedgerOnlyAgent& b) {
    return a.entry.created_at.utc_ticks < b.entry.created_at.utc_ticks;
  };
  // One snapshot serves both loops, so an entry that is claimed while its file still says
  // interrupted is listed once, as resuming.
  const std::map<std::string, ResumeLedgerEntry> being_resumed = parts_.entries.Resuming();
  std::vector<LedgerOnlyAgent> resuming;
  for (const auto& [id, entry] : being_resumed) {
    if (!parts_.orchestrator.table.Find(id)) resuming.push_back({entry, "Resuming", "resuming"});
  }
  std::stable_sort(resuming.begin(), resuming.end(), by_creation);
  std::vector<LedgerOnlyAgent> interrupted;
  Result<std::vector<ResumeLedgerEntry>> entries = parts_.ledger.Main().ReadAll(UnreadableEntry::kLeave);
  // An unreadable ledger costs the interrupted entries; those being resumed come from memory and
  // are still returned.
  if (!entries) {
    logger_.Log(kLogLedgerUnreadable);
  } else {
    for (ResumeLedgerEntry& entry : *entries) {
      if (entry.state != ResumeState::kInterrupted || being_resumed.contains(entry.agent_id) ||
          parts_.orchestrator.table.Find(entry.agent_id)) {
        continue;
      }
      // Copied out before the entry is moved on the next line. An error of "daemon_capacity" is
      // shown as "interrupted (daemon_capacity)".
      const std::string error = entry.last_error.value_or("");
      interrupted.push_back({std::move(entry), "Interrupted", error.empty() ? "interrupted" : "interrupted (" + error + ")"});
    }
  }
  std::stable_sort(interrupted.begin(), interrupted.end(), by_creation);
  resuming.insert(resuming.end(), std::make_move_iterator(interrupted.begin()),
                  std::make_move_iterator(interrupted.end()));
  return resuming;
}

// Answers with a word for the requester, such as "unknown", "not_interrupted" or
// "blocked:predecessor_process_unresolved"; an error is returned just for a failed read or write.
// "resuming" says that the attempt has been accepted, and how it ends is found in the log and the
// ledger.
asio::awaitable<Result<std::string>> BootResume::ResumeInterruptedAsync(std::string agent_id) {
  const ResumeLedgerStore& store = parts_.ledger.Main();
  Result<std::optional<ResumeLedgerEntry>> read = co_await RunOnPool(
      [&store, &agent_id] { return ResumeLedgerStore::ReadFile(store.EntryPath(agent_id), UnreadableEntry::kLeave); });
  if (!read) co_return read.error();
  if (!*read) co_return std::string("unknown");
  ResumeLedgerEntry entry = std::move(**read);
  // Participants are turned away with the same word, whatever their state.
  if (entry.state != ResumeState::kInterrupted || entry.participant) co_return std::string("not_interrupted");
  if (std::optional<std::string> blocked = ResumeBlockedReason(entry)) co_return "blocked:" + *blocked;
  const auto now = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  entry.state = ResumeState::kResuming;
  entry.resuming_at = now;
  entry.last_error.reset();
  entry.updated_at = now;
  // The claim decides, before anything is awaited: a request read beside
  // this one, or the start-up's sort reading the entry once it is marked,
  // finds it taken and starts no second launch.
  if (!parts_.entries.BeginResuming(entry)) co_return std::string("not_interrupted");
  Result<void> written = co_await RunOnPool([&store, &entry] { return store.Write(entry); });
  if (!written) {
    // The claim is given back, or the entry would count as being resumed with no attempt behind it
    // and later requests would be refused.
    parts_.entries.StopResuming(agent_id);
    co_return written.error();
  }
  parts_.orchestrator.notifier.Pulse();
  auto once_connected = [](BootResume* self, ResumeLedgerEntry entry, CancelToken token) -> asio::awaitable<void> {
    // Waits for ResumeOnBootAsync to open the gate. The attempt then runs outside the boot
    // workers, so the concurrency setting does not hold it back.
    if (!co_await self->server_connected_->Wait(token)) co_return;
    co_await self->RunResumeThroughLaneAsync(std::move(entry), std::move(token));
  };
  Spawn(parts_.orchestrator.executor, "resume " + agent_id,
        once_connected(this, std::move(entry), parts_.orchestrator.shutdown));
  co_return std::string("resuming");
}

}  // namespace drav
