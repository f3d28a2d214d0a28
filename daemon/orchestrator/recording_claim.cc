/*
 * Carries out the bookkeeping around an agent's launch: claiming its recording, opening its
 * journal and removing it after a failed start, saving the end of its terminal output, and
 * recording its process id and start identity. A collaborator passed as null or empty switches its
 * step off. Trouble while discarding a journal or saving a capture does not reach the caller,
 * whereas a pid record that cannot be written is returned as an error. FailWedgedLaunchAsync ties
 * the capture, the reports and the termination together in a fixed order.
 */
#include "daemon/orchestrator/recording_claim.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/base/round_trip_time.h"
#include "core/base/sha256_hex.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/decision_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/harness/disabled_sessions.h"
#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace {

constexpr LogMessage kLogJournalDiscardFailed{2084884010, LogLevel::kWarning, "StepFailed", "Error {Step} for agent {AgentId}"};
constexpr LogMessage kLogCapturedFailedLaunch{454142081, LogLevel::kInformation, "CapturedFailedLaunch",
                                              "Captured failed-launch terminal tail for agent {AgentId} at {Path}"};
constexpr LogMessage kLogWedgedLaunch{
    350800686, LogLevel::kError, "WedgedLaunch",
    "Agent {AgentId} wedged on an unattended consent/trust dialog — failing the launch fast: {Reason}"};
constexpr LogMessage kLogErrorStoppingAgent{156271737, LogLevel::kError, "ErrorStoppingAgent", "Error stopping agent {AgentId}"};

constexpr std::string_view kJournalDiscardStep = "deleting transcript journal (failed-launch)";

}  // namespace

// Returns the claimed source, or nothing when the recording is not claimed. The local checks come
// first, the hook question next and the claim itself last, so a request that a check turns down
// leaves no claim behind.
boost::asio::awaitable<std::optional<RecordedSource>> ClaimRecordingAsync(IRecordingClaimant* recorder,
                                                                          RecordingClaimRequest request,
                                                                          CancelToken shutdown) {
  if (request.is_private) co_return std::nullopt;
  if (recorder == nullptr || !recorder->Enabled()) co_return std::nullopt;
  // The vendor is matched without regard to case; the recorded source later gets the harness's own
  // vendor id and not the text of the request.
  const HostedVendorTraits traits = HostedVendorTraits::OfIgnoringCase(request.vendor);
  if (!traits.claims_recording_at_launch) co_return std::nullopt;
  // The canonical id is what the source records; the marker name derived from it is used only to
  // build the file name.
  std::optional<std::string> session = SessionIdNames::Canonical(request.session_id);
  if (!session) co_return std::nullopt;
  // A session id that could name another place never becomes a file name.
  std::optional<std::string> file_stem = SessionIdNames::MarkerName(*session);
  if (!file_stem) co_return std::nullopt;
  if (co_await recorder->LeftToHooksAsync(request.cwd)) co_return std::nullopt;

  RecordedSource source;
  source.agent_id = request.agent_id;
  source.session_id = *session;
  // A stem of s1 gives the project directory followed by /s1.jsonl. A missing working directory is
  // passed on as an empty string.
  source.transcript_path =
      recorder->ClaudeProjectDir(request.account, request.cwd.value_or("")) + "/" + *file_stem + ".jsonl";
  source.vendor = std::string(HarnessNames::VendorId(traits.harness));
  source.cwd = request.cwd;
  source.skip_title = request.skip_title;
  // When the claim is refused the source is dropped, so a returned source means that the claim
  // succeeded.
  if (!co_await recorder->ClaimAsync(source, shutdown)) co_return std::nullopt;
  co_return source;
}

// Finishes the journal first and then deletes its file under the path's lock. The journal is a raw
// pointer used across suspensions, so the caller must keep it alive until this completes.
boost::asio::awaitable<void> DiscardFailedLaunchJournalAsync(IDiscardableJournal* journal, std::string agent_id,
                                                             JournalPathLocks& locks, Logger logger) {
  if (journal == nullptr || !journal->IsOpen()) co_return;
  try {
    // A journal that could not be completed keeps its file; only the failure is logged.
    if (!co_await journal->CompleteAsync()) {
      logger.Log(kLogJournalDiscardFailed, kJournalDiscardStep, agent_id);
      co_return;
    }
    // A journal that found its file already there leaves it to its owner.
    if (!journal->CreatedItsFile()) co_return;
    const std::string path = journal->Path();
    Result<std::optional<JournalPathLocks::Lease>> lease = co_await locks.AcquireAsync(path, kJournalLockWait);
    // An error or no lease within the wait leaves the file in place, because deleting without the
    // lock could pull it from under another holder.
    if (!lease || !*lease) co_return;
    // A file that is already gone counts as deleted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) logger.Log(kLogJournalDiscardFailed, kJournalDiscardStep, agent_id);
  } catch (const std::exception&) {
    logger.Log(kLogJournalDiscardFailed, kJournalDiscardStep, agent_id);
  }
}

LaunchJournals::LaunchJournals(boost::asio::any_io_executor executor, const Clock& clock, JournalPathLocks& locks,
                               std::string state_directory)
    : executor_(std::move(executor)),
      clock_(clock),
      locks_(locks),
      state_directory_(std::move(state_directory)),
      journal_logger_(LoggerFactory::Instance().CreateLogger("drav.Recording.TranscriptJournal")),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LaunchJournals")) {}

std::shared_ptr<TranscriptJournal> LaunchJournals::ForAgent(const std::string& agent_id) {
  // Stateless, and kept for the process: a writer may outlive this object.
  static const FileJournalAppender kAppender;
  return TranscriptJournal::ForAgent(JournalServices{executor_, clock_, journal_logger_, locks_, kAppender},
                                     state_directory_, AgentFileNames::For(agent_id));
}

boost::asio::awaitable<void> LaunchJournals::DiscardFailedLaunchAsync(std::shared_ptr<TranscriptJournal> journal,
                                                                      std::string agent_id) {
  // This coroutine's own shared pointer keeps the journal alive while the inner one works with the
  // raw pointer.
  co_await DiscardFailedLaunchJournalAsync(journal.get(), std::move(agent_id), locks_, logger_);
}

// A launch with no output is a startup failure whatever the two times say. Otherwise the span from
// creation to the last output decides, and a span exactly equal to the window is no longer a
// startup failure.
bool IsStartupFailure(std::chrono::system_clock::time_point created_at,
                      std::chrono::system_clock::time_point last_output_at, bool has_received_output) {
  if (!has_received_output) return true;
  return last_output_at - created_at < kStartupWindow;
}

FailedLaunchLog::FailedLaunchLog(const Clock& clock, std::string directory, size_t tail_bytes)
    : clock_(clock), directory_(std::move(directory)), tail_bytes_(tail_bytes) {}

// Hashing gives a hex name whatever the id contains, so a slash in it cannot lead out of the
// directory. A missing id and an empty one give the same name.
std::string FailedLaunchLog::SafeName(std::optional<std::string_view> agent_id) {
  return Sha256Hex(agent_id.value_or(std::string_view()));
}

// Returns the path of the capture, or nothing when the directory or the file could not be written.
// The name depends on the agent id alone, so a second capture for the same agent goes to the same
// path.
std::optional<std::string> FailedLaunchLog::Persist(std::optional<std::string_view> agent_id, std::string_view output,
                                                    std::string_view reason) const {
  if (!OwnerOnlyDirectory::Ensure(directory_)) return std::nullopt;
  // Keeps the end of the output, where the failure shows: with a limit of 4, "abcdef" becomes
  // "cdef". The cut counts bytes, so it may fall inside a multi-byte character or an escape
  // sequence.
  const std::string_view tail = output.size() > tail_bytes_ ? output.substr(output.size() - tail_bytes_) : output;
  std::string content;
  // The extra 256 bytes are only a reservation for the header lines; a longer reason makes the
  // string grow.
  content.reserve(tail.size() + 256);
  content += "# drav failed-launch capture\n";
  content += "# time:   " + FormatRoundTripUtc(clock_.UtcNow()) + "\n";
  content += "# agent:  " + std::string(agent_id.value_or(std::string_view())) + "\n";
  content += "# reason: " + std::string(reason) + "\n";
  content += "# --- last " + std::to_string(tail.size()) + " bytes of PTY output follow ---\n";
  content += tail;

  const std::string name = SafeName(agent_id) + ".log";
  const std::string path = directory_ + "/" + name;
  AtomicWriteOptions options;
  // Terminal output can hold whatever the program printed, so the file is readable by its owner
  // only.
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = DashedTemporaryName;
  if (!WriteFileAtomic(path, content, options)) return std::nullopt;
  return path;
}

// Capturing is best effort: callers get no result, and the path is logged only when a file was
// written.
void PersistFailedLaunchLog(const FailedLaunchLog* log, const Logger& logger, std::string_view agent_id,
                            const TerminalOutputBuffer& output, std::string_view reason) {
  if (log == nullptr) return;
  if (std::optional<std::string> path = log->Persist(agent_id, output.Snapshot(), reason)) {
    logger.Log(kLogCapturedFailedLaunch, agent_id, *path);
  }
}

// Records and reports the failure before it awaits the terminate, so a slow or failing terminate
// cannot hold back the capture or the reports. Reading is cancelled last, in both the normal and
// the caught case.
boost::asio::awaitable<void> FailWedgedLaunchAsync(WedgedLaunchAgent agent, std::string reason, std::string screen,
                                                   const FailedLaunchLog* log, ILaunchFailureReports* reports,
                                                   std::optional<std::string> daemon_instance_id, Logger logger) {
  logger.Log(kLogWedgedLaunch, agent.id, reason);
  // The screen is appended before the capture is taken, so the dialog that blocked the launch is
  // part of the saved tail.
  agent.output.Append(screen);
  PersistFailedLaunchLog(log, logger, agent.id, agent.output, reason);
  agent.steps.MarkFailed(kConsentDialogWedge);
  // A silent agent skips the reports only; it is still marked failed, terminated and cut off from
  // reading.
  if (!agent.server_silent && reports != nullptr) {
    reports->StartLaunchFailed(agent.id, reason);
    reports->StartStatusFailed(agent.id);
    AgentRunStopped stopped;
    stopped.reason = "failed";
    stopped.daemon_instance_id = std::move(daemon_instance_id);
    reports->QueueRunStopped(agent.id, std::move(stopped));
  }
  try {
    if (agent.runtime) co_await agent.runtime->TerminateAsync(std::chrono::nanoseconds(kWedgeTerminateGrace));
  } catch (const std::exception&) {
    logger.Log(kLogErrorStoppingAgent, agent.id);
  }
  // Even when the terminate failed: the pump's end finalises the run, whose
  // clean-up stops the process.
  agent.steps.CancelReading();
}

PidRecordAgent PidRecordAgent::Of(const AgentLaunchFacts& facts) {
  return PidRecordAgent{.id = facts.id,
                        .kind = LaunchKindName(facts.kind),
                        .vendor = facts.vendor,
                        .flow_run_id = facts.flow_run_id,
                        .flow_role = facts.flow_role};
}

// Yields the recorded identity after a write, an empty optional when there is no store or the
// process is already gone, and an error when the write fails or a live process has no readable
// identity. Callers must treat the error as a failed launch.
Result<std::optional<std::string>> PersistPidRecordOrThrow(const PidRecordDaemon& daemon, const PidRecordAgent& agent,
                                                           int pid, std::optional<std::string> start_identity) {
  if (!daemon.store) return std::optional<std::string>();
  auto write = [&](std::string identity, PidIdentityKind kind) -> Result<std::optional<std::string>> {
    AgentPidRecord record;
    record.agent_id = agent.id;
    record.pid = pid;
    // Copied and not moved, because the same string is handed back to the caller after the write.
    record.start_identity = identity;
    record.identity_kind = kind;
    record.kind = agent.kind;
    record.vendor = agent.vendor;
    record.flow_run_id = agent.flow_run_id;
    record.flow_role = agent.flow_role;
    record.daemon_id = daemon.daemon_id;
    record.daemon_epoch = daemon.daemon_epoch;
    record.spawned_at = json::DateTimeOffset::FromUnixNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(daemon.clock.get().UtcNow().time_since_epoch()).count());
    if (Result<void> written = daemon.store->get().Write(record); !written) return written.error();
    return std::optional<std::string>(std::move(identity));
  };
  if (start_identity) {
    // An identity that is given but empty means that it is known to be unavailable. It is recorded
    // as such, with no new capture attempted, and comes back as an empty string, which differs
    // from the empty optional for no record.
    const PidIdentityKind kind =
        start_identity->empty() ? PidIdentityKind::kIdentityUnavailable : PidIdentityKind::kPresent;
    return write(std::move(*start_identity), kind);
  }
  // Zero and negative values do not name a single process, so no start token is looked up for
  // them.
  if (pid >= 1) {
    if (std::optional<std::string> captured = ProcessStartToken::ForPid(pid)) {
      return write(std::move(*captured), PidIdentityKind::kPresent);
    }
  }
  // A pid can be reused after its process ends, so a record without a start identity could later
  // point at an unrelated process. That is why a live process fails here, while one that has
  // already exited leaves nothing to record and counts as success.
  if (ProcessIdentity::IsAlive(pid)) {
    return Error::Make(RecordingClaimReason::kStartIdentityUnavailable, "Could not capture start-identity for live agent " +
                                                              agent.id + " (pid " + std::to_string(pid) +
                                                              ") — failing launch closed");
  }
  return std::optional<std::string>();
}

Result<void> LaunchPidRecord::Record(pid_t pid) {
  // Passing no identity makes the function capture one from the pid. The identity it returns is
  // dropped here, and only success or failure is passed on.
  Result<std::optional<std::string>> written = PersistPidRecordOrThrow(daemon_, agent_, pid, std::nullopt);
  if (!written) return written.error();
  return Result<void>();
}

void LaunchPidRecord::Clear() {
  // The record is removed by agent id, the same id that Record stores in it, so the pid is not
  // needed.
  if (daemon_.store) daemon_.store->get().Delete(agent_.id);
}

}  // namespace drav
