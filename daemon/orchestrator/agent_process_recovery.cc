/*
 * Ends agent processes that earlier daemon runs left behind, and retries the kills of processes
 * held in quarantine. AgentProcessRecovery owns the stores, the ledger, the reaper and the
 * quarantine, and lets one sweep of each kind run at a time. A reaper pass settles the stored
 * marker candidates first, then the pid records of other epochs, and last scans the environments
 * of running processes for leftovers neither store led to. Wherever a leftover is settled, its
 * resolution goes into the ledger before its record or marker is deleted, so a failed ledger write
 * leaves something on disk to retry from. The discovery state and the quarantine entries each sit
 * behind a mutex that is not held across a co_await.
 */
#include "daemon/orchestrator/agent_process_recovery.h"

#include <stdexcept>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "core/async/thread_pool.h"
#include "core/process/proc_stat.h"
#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// The call sites pass their values in the order of the placeholders, so a change to a message's
// placeholders has to be made at its Log calls too.
constexpr LogMessage kRecoveryLogMarkerKillNotConfirmed{
    739663629, LogLevel::kWarning, "MarkerKillNotConfirmed",
    "OrphanReaper: marker kill of {AgentId} (pid {Pid}) not confirmed — retry next tick"};
constexpr LogMessage kRecoveryLogIdentityUnavailable{
    686515758, LogLevel::kWarning, "IdentityUnavailableRecord",
    "OrphanReaper: identity_unavailable record for {AgentId} (pid {Pid}, age {Age}) unresolved by the record pass — "
    "the env-marker scan may still reap it on Linux; macOS requires a manual kill"};
constexpr LogMessage kRecoveryLogLegacyUnresolvable{
    391452748, LogLevel::kWarning, "LegacyUnresolvableRecord",
    "OrphanReaper: legacy_unresolvable record for {AgentId} (pid {Pid}, age {Age}) — spared every pass "
    "(cross-scheme token); manually verify and kill the pid"};
constexpr LogMessage kRecoveryLogAlreadyExited{
    1342058937, LogLevel::kInformation, "PriorAgentExited",
    "OrphanReaper: agent {AgentId} (pid {Pid}) of a prior daemon run had already exited; cleared its record"};
constexpr LogMessage kRecoveryLogStoppedForResume{
    761806652, LogLevel::kInformation, "PriorAgentStoppedForResume",
    "OrphanReaper: agent {AgentId} (pid {Pid}) was stopped by the prior daemon run to be resumed; cleared its record"};
constexpr LogMessage kRecoveryLogReaped{182131642, LogLevel::kInformation, "PriorAgentReaped",
                                "OrphanReaper: reaped leftover agent {AgentId} (pid {Pid}) from a prior daemon run"};
constexpr LogMessage kRecoveryLogStillRunningAfterResumeStop{
    1031425856, LogLevel::kWarning, "PriorAgentRunningAfterResumeStop",
    "OrphanReaper: agent {AgentId} (pid {Pid}) was still running after the prior daemon run stopped it to be "
    "resumed; ended it"};
constexpr LogMessage kRecoveryLogMarkerResolved{
    120227248, LogLevel::kInformation, "MarkerCandidateResolved",
    "OrphanReaper: resolved marker-candidate {AgentId} (pid {Pid}) of a prior daemon incarnation"};
constexpr LogMessage kRecoveryLogCandidateWriteFailed{
    323282545, LogLevel::kWarning, "MarkerCandidateWriteFailed",
    "OrphanReaper: marker-candidate source write failed for pid {Pid} — discovery stays incomplete this pass "
    "(retried next heartbeat)"};
constexpr LogMessage kRecoveryLogResolutionNotRecorded{
    498577098, LogLevel::kWarning, "ResolutionNotRecorded",
    "OrphanReaper: could not record the resolution of {AgentId}: {Error} — retried next pass"};
constexpr LogMessage kRecoveryLogScanFailed{
    1433575624, LogLevel::kWarning, "EnvScanFailed",
    "OrphanReaper: process enumeration failed — skipping env-marker scan this tick"};
constexpr LogMessage kRecoveryLogQuarantineRetryFailed{
    2097182711, LogLevel::kWarning, "QuarantineRetryFailed", "AgentKillQuarantine: retry failed for {AgentId} (pid {Pid})"};
constexpr LogMessage kRecoveryLogQuarantineNotRecorded{
    1239754940, LogLevel::kWarning, "QuarantineResolutionNotRecorded",
    "AgentKillQuarantine: could not record the resolution of {AgentId}: {Error}"};
constexpr LogMessage kRecoveryLogMarkerPassFaulted{
    14, LogLevel::kWarning, "MarkerReconciliationFaulted",
    "OrphanReaper: marker-candidate reconciliation faulted for {AgentId} (pid {Pid}) — retained for next boot"};
constexpr LogMessage kRecoveryLogRecordPassFaulted{15, LogLevel::kWarning, "RecordPassReapFailed",
                                                   "OrphanReaper: record-pass reap failed for {AgentId} (pid {Pid})"};
constexpr LogMessage kRecoveryLogMarkerReapFaulted{
    16, LogLevel::kWarning, "EnvMarkerReapFailed",
    "OrphanReaper: env-marker reap failed for pid {Pid} — source retained, retried next boot"};
constexpr LogMessage kRecoveryLogSweepFaulted{17, LogLevel::kWarning, "OrphanSweepFaulted",
                                              "OrphanReaper sweep faulted — continuing"};
constexpr LogMessage kRecoveryLogQuarantineSweepFaulted{18, LogLevel::kWarning, "QuarantineSweepFaulted",
                                                        "quarantine retry sweep faulted — continuing"};

json::DateTimeOffset RecoveryDateTime(std::chrono::system_clock::time_point time) {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// In ticks, which span every date a record can hold (a damaged record may
// carry year 1), so the difference cannot overflow.
std::string RecordAgeText(const Clock& clock, const json::DateTimeOffset& since) {
  // The age is cut to whole seconds: 90.7 seconds give "90s". A start time ahead of the clock
  // gives a negative age, such as "-5s", not an error.
  const int64_t ticks = RecoveryDateTime(clock.UtcNow()).utc_ticks - since.utc_ticks;
  return std::to_string(ticks / json::DateTimeOffset::kTicksPerSecond) + "s";
}

}  // namespace

// ---- OrphanReaper

OrphanReaper::OrphanReaper(Options options) : options_(std::move(options)) {}

StartupDiscovery OrphanReaper::CurrentDiscovery() const {
  // The copy is made under the lock that ReapOnceAsync writes under, so a caller gets a scan state
  // and a scan time that belong together.
  std::lock_guard lock(mutex_);
  return discovery_;
}

bool OrphanReaper::StoppedForResume(std::string_view agent_id) const {
  return options_.resume_plans.StoppedForResume(agent_id);
}

// Records the outcome under the record's own epoch, not the running one. For an agent that is
// being resumed the flow run id and role are left out of the entry. The callers delete the pid
// record only when this succeeds; an error has to reach them, or the leftover would be forgotten
// without a trace.
Result<void> OrphanReaper::NoteRecordResolved(const AgentPidRecord& record) {
  const bool resumed = options_.resume_plans.Resuming(record.agent_id);
  auto stored = options_.ledger.Upsert(record.agent_id, record.daemon_epoch,
                                        resumed ? std::nullopt : record.flow_run_id,
                                        resumed ? std::nullopt : record.flow_role);
  if (!stored) return stored.error();
  return {};
}

// The two flags pick one of four messages. For example, killed with stopped_for_resume means the
// earlier run had stopped the agent for a resume and its process was still there, which is logged
// as a warning; not killed with stopped_for_resume is the expected course and only informational.
void OrphanReaper::LogRecordResolved(const AgentPidRecord& record, bool killed, bool stopped_for_resume) const {
  const Logger& log = options_.logger;
  if (!killed) {
    log.Log(stopped_for_resume ? kRecoveryLogStoppedForResume : kRecoveryLogAlreadyExited, record.agent_id, record.pid);
  } else {
    log.Log(stopped_for_resume ? kRecoveryLogStillRunningAfterResumeStop : kRecoveryLogReaped, record.agent_id, record.pid);
  }
}

// Settles a candidate whose process is gone. The marker goes last: when the ledger write fails,
// both the marker and any pid record stay, and the next pass over the markers comes back here.
void OrphanReaper::EmitAndClear(const MarkerCandidate& candidate) {
  Result<void> noted;
  // Only the record of this very leftover: the agent may run again in this
  // run under the same id, with a record of its own.
  std::optional<AgentPidRecord> record = options_.records.Find(candidate.agent_id);
  // Both pid and epoch must match. With a candidate of pid 4100 and epoch "e1" and a record of pid
  // 5200 and epoch "e2", the record is left alone and the ledger gets the candidate's id with "e1"
  // and no flow fields, since a marker carries none.
  if (record && (record->pid != candidate.pid || record->daemon_epoch != candidate.old_epoch)) record.reset();
  if (record) {
    noted = NoteRecordResolved(*record);
    if (noted) options_.records.Delete(candidate.agent_id);
  } else if (auto stored = options_.ledger.Upsert(candidate.agent_id, candidate.old_epoch, std::nullopt, std::nullopt);
             !stored) {
    noted = stored.error();
  }
  if (!noted) {
    options_.logger.Log(kRecoveryLogResolutionNotRecorded, candidate.agent_id, noted.error().message);
    return;
  }
  options_.markers.Delete(candidate.agent_id);
  options_.logger.Log(kRecoveryLogMarkerResolved, candidate.agent_id, candidate.pid);
}

// Brings one candidate to an end, or leaves its marker for a later pass. Called for stored
// candidates and for those a scan has just written. Only a dead process or a confirmed kill clears
// the marker.
boost::asio::awaitable<void> OrphanReaper::ResolveMarkerCandidateAsync(const MarkerCandidate& candidate,
                                                                       CancelToken cancel) {
  const pid_t pid = candidate.pid;
  // A process that is already gone needs no kill, but its resolution still has to be recorded.
  if (!ProcessIdentity::IsAlive(pid)) {
    EmitAndClear(candidate);
    co_return;
  }
  // Read again right before the kill: the pid may have been reused since
  // the candidate was found.
  const std::optional<std::string> environment = ProcessIdentity::ReadEnvironment(pid);
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  // Without both the environment and the start token the process cannot be tied to the candidate,
  // so nothing is killed and the marker stays.
  if (!environment || !token) co_return;
  // All three markers must agree. A process that has the same agent id but a newer epoch, as after
  // a relaunch under that id, is therefore not killed for the old candidate.
  if (ProcessIdentity::FindEnvValue(*environment, kAgentIdMarker) != candidate.agent_id ||
      ProcessIdentity::FindEnvValue(*environment, kDaemonIdMarker) != candidate.daemon_id ||
      ProcessIdentity::FindEnvValue(*environment, kDaemonEpochMarker) != candidate.old_epoch) {
    co_return;
  }
  if (co_await ProcessReaper::KillConfirmAsync(pid, *token, candidate.agent_id, options_.logger, options_.clock,
                                               cancel)) {
    // Reached only after a confirmed kill. A cancelled attempt falls through both branches: it
    // keeps the marker and is not logged as a failed kill.
    EmitAndClear(candidate);
  } else if (!cancel.IsCancelled()) {
    options_.logger.Log(kRecoveryLogMarkerKillNotConfirmed, candidate.agent_id, pid);
  }
}

namespace {

// Whether a marked process is still held by another running daemon of the
// same name (a second configuration home under this user): walking up from
// it through its own agent's tree (the ancestors carrying the same daemon id
// and epoch), the first ancestor outside that tree is a live process running
// the daemon's program. A dead daemon's processes have been handed to init
// or a subreaper instead. Anything unreadable answers false, as before.
bool HeldByAnotherLiveDaemon(pid_t pid, std::string_view daemon_id, std::string_view epoch, pid_t self,
                             const std::optional<std::string>& daemon_program) {
  // Without this daemon's own command name there is nothing to compare an ancestor with.
  if (!daemon_program) return false;
  pid_t current = pid;
  // Parents are read one at a time while processes come and go, so the walk is bounded. A chain
  // longer than 64 steps counts as not held.
  for (int depth = 0; depth < 64; ++depth) {
    const std::optional<ProcStat> stat = ReadProcStat(current);
    if (!stat) return false;
    const pid_t parent = stat->parent_pid;
    // Reaching init means the tree was orphaned, and reaching this daemon means no other one holds
    // it. Both leave the process open to reaping.
    if (parent <= 1 || parent == self) return false;
    const std::optional<std::string> environment = ProcessIdentity::ReadEnvironment(parent);
    // Example: pid 900 has parent 850 with the same daemon id and epoch, so the walk moves up to
    // 850. Its parent 800 lacks those markers, so the walk ends there and 800's command name
    // decides.
    if (environment && ProcessIdentity::FindEnvValue(*environment, kDaemonIdMarker) == daemon_id &&
        ProcessIdentity::FindEnvValue(*environment, kDaemonEpochMarker) == epoch) {
      current = parent;
      continue;
    }
    // The first parent not shown to be in the agent's tree settles the answer, with no look
    // further up. A parent whose environment cannot be read also ends up here and is judged by its
    // command name.
    return ProcessIdentity::CommandName(parent) == daemon_program && ProcessIdentity::IsAlive(parent);
  }
  return false;
}

}  // namespace

// Only looks and kills nothing; it is given all it needs as arguments because it runs on a pool
// thread. It returns processes of this user that carry this daemon's id, another epoch and a
// non-empty agent id.
std::vector<MarkerCandidate> OrphanReaper::ScanProcesses(uid_t uid, std::string_view daemon_id,
                                                         std::string_view epoch, const std::vector<pid_t>& skip) {
  std::vector<MarkerCandidate> found;
  const pid_t self = ::getpid();
  const std::optional<std::string> daemon_program = ProcessIdentity::CommandName(self);
  for (const pid_t pid : ProcessIdentity::EnumeratePids(uid)) {
    // The daemon itself must never become a candidate, and the skipped pids are those the caller
    // handles by their records.
    if (pid == self || std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;
    // Most processes carry no marker of this daemon: one read of the
    // environment rules them out before anything else is asked of them.
    const std::optional<std::string> first_look = ProcessIdentity::ReadEnvironment(pid);
    if (!first_look || ProcessIdentity::FindEnvValue(*first_look, kDaemonIdMarker) != daemon_id) continue;
    if (!ProcessIdentity::IsAlive(pid)) continue;
    // Read again between two looks at the start token, so that the markers
    // are those of the process the token names.
    const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
    // Without a token the closing comparison could not show that the pid still names the same
    // process.
    if (!token) continue;
    const std::optional<std::string> environment = ProcessIdentity::ReadEnvironment(pid);
    if (!environment) continue;
    std::optional<std::string> their_daemon = ProcessIdentity::FindEnvValue(*environment, kDaemonIdMarker);
    // The id is checked again because the first look came before the token was taken; the pid may
    // have passed to another process in between.
    if (their_daemon != daemon_id) continue;
    std::optional<std::string> their_epoch = ProcessIdentity::FindEnvValue(*environment, kDaemonEpochMarker);
    std::optional<std::string> agent_id = ProcessIdentity::FindEnvValue(*environment, kAgentIdMarker);
    // The epoch separates leftovers from live agents. With a running epoch "e2", a process marked
    // "e1" is taken, while one marked "e2" belongs to this run and must be left alone. A process
    // without an epoch or agent id cannot be attributed, so it is passed over.
    if (!their_epoch || *their_epoch == epoch || !agent_id || agent_id->empty()) continue;
    if (HeldByAnotherLiveDaemon(pid, *their_daemon, *their_epoch, self, daemon_program)) continue;
    // The pid may have changed hands while it was read.
    if (ProcessStartToken::ForPid(pid) != token) continue;
    found.push_back({.agent_id = std::move(*agent_id),
                     .daemon_id = std::move(*their_daemon),
                     .old_epoch = std::move(*their_epoch),
                     .pid = pid});
  }
  return found;
}

// True means that the enumeration worked, each candidate found was written to the marker store and
// nothing was cancelled. It does not mean that each process is dead: a written candidate that
// survives is taken up again from its marker.
boost::asio::awaitable<bool> OrphanReaper::ScanEnvMarkersAsync(CancelToken cancel) {
  std::vector<pid_t> skip;
  for (const AgentPidRecord& record : options_.records.ReadAll()) {
    // A record with a present identity can be settled by the record pass. The pids of other
    // records stay in the scan, because the environment markers may identify what the record
    // cannot.
    if (record.identity_kind == PidIdentityKind::kPresent) skip.push_back(record.pid);
  }
  std::vector<MarkerCandidate> found;
  try {
    // The scan reads many processes and would hold up the executor, so it runs on the pool. The
    // lambda refers to skip and to the options; they stay valid because this coroutine waits for
    // the result.
    found = co_await RunOnPool(
        [uid = options_.uid, &daemon_id = options_.daemon_id, &epoch = options_.epoch, &skip] {
          return ScanProcesses(uid, daemon_id, epoch, skip);
        });
  } catch (const std::exception&) {
    options_.logger.Log(kRecoveryLogScanFailed);
    co_return false;
  }
  // One failed write makes the whole scan incomplete without ending it. If the second of three
  // candidates cannot be written, the first and third are still resolved and the result is false.
  bool complete = true;
  for (const MarkerCandidate& candidate : found) {
    if (cancel.IsCancelled()) co_return false;
    // Written before the kill is tried, so that a crash in between still leaves the candidate on
    // disk.
    if (auto written = options_.markers.Write(candidate); !written) {
      // Unrecorded, a kill could be lost to a crash: left for the next sweep.
      options_.logger.Log(kRecoveryLogCandidateWriteFailed, candidate.pid);
      complete = false;
      continue;
    }
    try {
      co_await ResolveMarkerCandidateAsync(candidate, cancel);
    } catch (const std::exception&) {
      // This does not clear the complete flag, since the marker is already stored and the next
      // pass starts from it.
      options_.logger.Log(kRecoveryLogMarkerReapFaulted, candidate.pid);
    }
  }
  co_return complete && !cancel.IsCancelled();
}

boost::asio::awaitable<void> OrphanReaper::ReapRecordAsync(const AgentPidRecord& record, CancelToken cancel) {
  // Asked before the reaping, because afterwards a process that was just ended looks the same as
  // one that had exited long ago. The answer only chooses the log message. A missing identity is
  // compared as an empty one.
  const bool killed = ProcessReaper::Classify(record.pid, record.start_identity.value_or("")) ==
                      PidClassification::kSameProcess;
  if (co_await ProcessReaper::ReapByRecordAsync(record, options_.logger, options_.clock, cancel)) {
    // The ledger comes before the delete: if the write fails, the record stays and the next pass
    // repeats the step.
    const Result<void> noted = NoteRecordResolved(record);
    if (!noted) {
      options_.logger.Log(kRecoveryLogResolutionNotRecorded, record.agent_id, noted.error().message);
      co_return;
    }
    options_.records.Delete(record.agent_id);
    LogRecordResolved(record, killed, StoppedForResume(record.agent_id));
  } else if (!cancel.IsCancelled()) {
    // The record is kept and reported with its age. Cancellation is left out above, as it says
    // nothing about whether the record can be resolved.
    const std::string age = RecordAgeText(options_.clock, record.spawned_at);
    if (record.identity_kind == PidIdentityKind::kIdentityUnavailable) {
      options_.logger.Log(kRecoveryLogIdentityUnavailable, record.agent_id, record.pid, age);
    } else {
      options_.logger.Log(kRecoveryLogLegacyUnresolvable, record.agent_id, record.pid, age);
    }
  }
}

boost::asio::awaitable<void> OrphanReaper::ReapOnceAsync(CancelToken cancel) {
  {
    std::lock_guard lock(mutex_);
    // Only the initial state becomes pending. Later passes leave the previous result readable
    // until they have one of their own.
    if (discovery_.marker_scan_state == MarkerScanState::kNotApplicable) {
      discovery_.marker_scan_state = MarkerScanState::kPending;
    }
  }
  // The stored candidates come first, so what an earlier pass or run had found but not finished is
  // retried before the new scan. A failure in one candidate does not stop the others.
  for (const MarkerCandidate& candidate : options_.markers.ReadAll()) {
    if (cancel.IsCancelled()) co_return;
    try {
      co_await ResolveMarkerCandidateAsync(candidate, cancel);
    } catch (const std::exception&) {
      options_.logger.Log(kRecoveryLogMarkerPassFaulted, candidate.agent_id, candidate.pid);
    }
  }
  for (const AgentPidRecord& record : options_.records.ReadAll()) {
    if (cancel.IsCancelled()) co_return;
    // Records of the running epoch belong to agents this daemon started itself; reaping them would
    // end live work.
    if (record.daemon_epoch == options_.epoch) continue;
    try {
      co_await ReapRecordAsync(record, cancel);
    } catch (const std::exception&) {
      // One record's failure never stops the pass over the others.
      options_.logger.Log(kRecoveryLogRecordPassFaulted, record.agent_id, record.pid);
    }
  }
  if (cancel.IsCancelled()) co_return;
  const bool complete = co_await ScanEnvMarkersAsync(cancel);
  // A cancelled scan also returns false, so this check keeps it from being stored as a failed one.
  // The earlier state stays as it was.
  if (cancel.IsCancelled()) co_return;
  std::lock_guard lock(mutex_);
  if (complete) {
    // State and time are replaced together. The failure branch changes only the state, so the time
    // of the last successful scan survives.
    discovery_ = {.marker_scan_state = MarkerScanState::kComplete,
                  .last_successful_scan_at = RecoveryDateTime(options_.clock.UtcNow())};
  } else {
    discovery_.marker_scan_state = MarkerScanState::kFailed;
  }
}

// Built afresh from both stores at each call, so an entry disappears once its record or marker is
// deleted. An agent with both an old record and a marker is listed twice, with different reasons.
std::vector<UnresolvedStartupCandidate> OrphanReaper::BlockedCandidates() const {
  std::vector<UnresolvedStartupCandidate> blocked;
  for (const AgentPidRecord& record : options_.records.ReadAll()) {
    if (record.daemon_epoch == options_.epoch) continue;
    // This is the reason for every record except one whose identity is known but cannot be
    // compared with the running process.
    StartupCandidateUnresolvedReason reason = StartupCandidateUnresolvedReason::kIdentityUnresolvable;
    if (record.identity_kind != PidIdentityKind::kIdentityUnavailable &&
        ProcessReaper::Classify(record.pid, record.start_identity.value_or("")) ==
            PidClassification::kUncomparable) {
      reason = StartupCandidateUnresolvedReason::kLegacyUnresolvable;
    }
    blocked.push_back(
        {.agent_id = record.agent_id, .reason = reason, .flow_run_id = record.flow_run_id, .flow_role = record.flow_role});
  }
  for (const MarkerCandidate& candidate : options_.markers.ReadAll()) {
    blocked.push_back({.agent_id = candidate.agent_id,
                       .reason = StartupCandidateUnresolvedReason::kPendingMarker,
                       .flow_run_id = std::nullopt,
                       .flow_role = std::nullopt});
  }
  return blocked;
}

// ---- AgentKillQuarantine

void AgentKillQuarantine::Put(Entry entry) {
  std::lock_guard lock(mutex_);
  // The key is copied out first, because entry is moved from in the next call. Each agent id has
  // one entry, and a later Put replaces the earlier one.
  std::string key = entry.agent_id;
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

size_t AgentKillQuarantine::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Gives out copies without the pid and the identity token, which only the retries use.
std::vector<QuarantinedAgentInfo> AgentKillQuarantine::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<QuarantinedAgentInfo> list;
  for (const auto& [id, entry] : entries_) {
    list.push_back({.id = id,
                    .kind = entry.kind,
                    .created_at = entry.created_at,
                    .flow_run_id = entry.flow_run_id,
                    .flow_role = entry.flow_role});
  }
  return list;
}

// Tries each quarantined kill once and returns the entries it took out. The caller must record
// them, as they are no longer held here.
boost::asio::awaitable<std::vector<AgentKillQuarantine::Entry>> AgentKillQuarantine::RetryAllAsync(
    CancelToken cancel) {
  std::vector<Entry> snapshot;
  {
    // The retries run over a copy, so that Put, Count and Snapshot are not blocked while a kill is
    // awaited.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) snapshot.push_back(entry);
  }
  std::vector<Entry> removed;
  for (const Entry& entry : snapshot) {
    // Leaves the loop instead of returning empty-handed: entries removed before the cancellation
    // still have to reach the caller.
    if (cancel.IsCancelled()) break;
    bool gone = false;
    try {
      gone = co_await ProcessReaper::KillConfirmAsync(entry.pid, entry.identity, entry.agent_id, logger_, clock_,
                                                      cancel);
    } catch (const std::exception&) {
      logger_.Log(kRecoveryLogQuarantineRetryFailed, entry.agent_id, entry.pid);
      // The entry stays in quarantine for the next retry, and the remaining ones still get their
      // turn.
      continue;
    }
    if (!gone) continue;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(entry.agent_id);
    // The whole entry is compared, not just its id. If Put replaced pid 300 by pid 340 for the
    // same agent during the wait, the confirmed end of 300 must not release 340.
    if (found != entries_.end() && found->second == entry) {
      entries_.erase(found);
      removed.push_back(entry);
    }
  }
  co_return removed;
}

// ---- AgentProcessRecovery

AgentProcessRecovery::AgentProcessRecovery(Options options, Shared<const IResumePlans> resume_plans)
    : options_(std::move(options)),
      resume_plans_(std::move(resume_plans)),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.OrphanReaper")),
      records_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentPidRecordStore"),
               (fs::path(options_.state_directory) / "agents").string()),
      markers_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.MarkerCandidateStore"),
               (fs::path(options_.state_directory) / "marker-candidates").string()),
      ledger_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ResolvedCandidatesLedger"),
              options_.state_directory, options_.clock),
      reaper_(OrphanReaper::Options{
          .records = records_,
          .markers = markers_,
          .daemon_id = options_.daemon_id,
          .epoch = options_.epoch,
          .logger = logger_,
          .clock = options_.clock,
          .ledger = ledger_,
          .resume_plans = *resume_plans_,
          .uid = options_.uid}),
      quarantine_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentKillQuarantine"), options_.clock) {}

boost::asio::awaitable<void> AgentProcessRecovery::ReapOrphansOnceAsync(CancelToken cancel) {
  // An overlapping call returns at once and does not wait for the sweep in progress, so its
  // completion does not mean that a sweep has finished.
  if (reaping_.exchange(true)) co_return;
  // Declared only after the flag was won, so a call turned away above cannot clear it for the
  // running sweep. The destructor resets it on every way out, exceptions included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{reaping_};
  try {
    co_await reaper_.ReapOnceAsync(cancel);
  } catch (const std::exception&) {
    if (!cancel.IsCancelled()) logger_.Log(kRecoveryLogSweepFaulted);
  }
}

boost::asio::awaitable<void> AgentProcessRecovery::RetryQuarantineOnceAsync(CancelToken cancel) {
  // The count is asked first, so an empty quarantine leaves the flag untouched. The exchange must
  // stay the last test: a call that set the flag and then returned here would block all later
  // retries.
  if (quarantine_.Count() == 0 || retrying_.exchange(true)) co_return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{retrying_};
  std::vector<AgentKillQuarantine::Entry> gone;
  try {
    gone = co_await quarantine_.RetryAllAsync(cancel);
  } catch (const std::exception&) {
    if (!cancel.IsCancelled()) logger_.Log(kRecoveryLogQuarantineSweepFaulted);
    co_return;
  }
  for (const AgentKillQuarantine::Entry& entry : gone) {
    // Stored under the running epoch. At this point the entry has already left the quarantine, and
    // ReapOnceAsync skips records of this epoch, which is why a failed write waits for the next
    // run.
    if (auto stored = ledger_.Upsert(entry.agent_id, options_.epoch, entry.flow_run_id, entry.flow_role); !stored) {
      // The record stays, so the next run's reaper resolves it again.
      logger_.Log(kRecoveryLogQuarantineNotRecorded, entry.agent_id, stored.error().message);
      continue;
    }
    records_.Delete(entry.agent_id);
  }
}

boost::asio::awaitable<Result<bool>> AgentProcessRecovery::TryStopByPidRecordAsync(std::string agent_id, CancelToken cancel) {
  std::optional<AgentPidRecord> record = records_.Find(agent_id);
  // No record means there is nothing to stop, which counts as success.
  if (!record) co_return Result<bool>(true);
  co_return co_await StopByPidRecordAsync(std::move(*record), std::move(cancel));
}

// True means the process was settled and its resolution recorded, false that the reaping did not
// settle it. An error means that it was settled but the ledger refused the entry; the record is
// then kept. Callers have to tell false from an error.
boost::asio::awaitable<Result<bool>> AgentProcessRecovery::StopByPidRecordAsync(AgentPidRecord record, CancelToken cancel) {
  if (!co_await ProcessReaper::ReapByRecordAsync(record, logger_, options_.clock, cancel)) {
    co_return Result<bool>(false);
  }
  // Keeps the record's flow run id and role as they are, whereas NoteRecordResolved drops them for
  // an agent being resumed.
  auto stored = ledger_.Upsert(record.agent_id, record.daemon_epoch, record.flow_run_id, record.flow_role);
  if (!stored) co_return Result<bool>(stored.error());
  records_.Delete(record.agent_id);
  co_return Result<bool>(true);
}

}  // namespace drav
